// Value frames as a faulty data server sends them, each fault chosen by the
// subscribed node PATH and the number N of the value frame pushed for it (counted
// from 1 on each connection); with EVERY, every EVERY-th frame after the N-th too.
// Repeatable.
//   --wrong-type-frame PATH:N:TYPE[:EVERY]  the frame carries the value type TYPE in
//       place of its own, its count and data unchanged; a vector TYPE (67, 69 to 72)
//       carries the data as the first block of a vector of bytes twice as long,
//       whose second block never comes.
//   --undecodable-vector-block PATH:N:FORM[:EVERY]  the frame is replaced by a vector
//       frame (value type 67) whose one block cannot be decoded: FORM "short" has a
//       length below the 32-byte block header, "truncated" claims more data than
//       the frame holds, "elementtype" has the element type 99.
#include <boost/algorithm/string/classification.hpp>
#include <boost/algorithm/string/split.hpp>

#include <algorithm>
#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "connection/binmsg/binmsg_payload.h"
#include "foundation/vector_element_type.h"
#include "nodedata/qz_event.h"
#include "simserver/features/feature.h"
#include "simserver/sim_server.h"

namespace vorlix::simserver {

namespace {

constexpr const char* kWrongTypeOption = "--wrong-type-frame";
constexpr const char* kUndecodableOption = "--undecodable-vector-block";
constexpr uint32_t kBlockHeaderBytes = 32;

enum class Undecodable { none, shortBlock, truncated, elementType };

struct FrameFault {
  std::string path;  // lower case
  uint64_t number = 0;
  uint64_t every = 0;          // 0: the one frame only
  uint16_t valueType = 0;      // --wrong-type-frame
  Undecodable undecodable = Undecodable::none;  // --undecodable-vector-block

  bool alters(uint64_t frame) const noexcept {
    if (frame == number) return true;
    return every != 0 && frame > number && (frame - number) % every == 0;
  }
};

bool parseForm(const std::string& text, Undecodable& form) {
  if (text == "short") {
    form = Undecodable::shortBlock;
  } else if (text == "truncated") {
    form = Undecodable::truncated;
  } else if (text == "elementtype") {
    form = Undecodable::elementType;
  } else {
    return false;
  }
  return true;
}

// "PATH:N:WHAT[:EVERY]"; WHAT is the value type, or with `undecodable` the form.
bool parseFault(const std::string& text, bool undecodable, FrameFault& fault) {
  if (text.empty() || text[0] != '/') return false;
  std::vector<std::string> fields;
  boost::algorithm::split(fields, text, boost::algorithm::is_any_of(":"));
  if (fields.size() != 3 && fields.size() != 4) return false;
  uint64_t number = 0;
  uint64_t every = 0;
  if (!parseUnsigned(fields[1], UINT32_MAX, number) || number == 0) return false;
  if (fields.size() == 4 && (!parseUnsigned(fields[3], UINT32_MAX, every) || every == 0)) return false;
  if (undecodable) {
    if (!parseForm(fields[2], fault.undecodable)) return false;
  } else {
    uint64_t valueType = 0;
    if (!parseUnsigned(fields[2], UINT16_MAX, valueType) || valueType == 0) return false;
    fault.valueType = static_cast<uint16_t>(valueType);
  }
  fault.path = toLower(fields[0]);
  fault.number = number;
  fault.every = every;
  return true;
}

// A vector value frame of one block: the header words after the timestamp and the
// block length, then the data.
std::vector<uint8_t> vectorFrame(uint16_t valueType, const std::string& path, uint16_t blockLength,
                                 const std::vector<uint32_t>& headerWords, const uint8_t* data, size_t size) {
  std::vector<uint8_t> payload = valueHeader(valueType, 1, path);
  appendU64(payload, 0);  // timestamp
  appendU16(payload, blockLength);
  for (const uint32_t word : headerWords) appendU32(payload, word);
  payload.insert(payload.end(), data, data + size);
  return payload;
}

// The data of the frame as the first block of a vector of bytes twice as long.
std::vector<uint8_t> asFirstVectorBlock(uint16_t valueType, const std::string& path, const uint8_t* data,
                                        size_t size) {
  const size_t bytes = std::min<size_t>(size, UINT16_MAX - kBlockHeaderBytes);
  const auto total = static_cast<uint32_t>(2 * bytes);
  return vectorFrame(valueType, path, static_cast<uint16_t>(kBlockHeaderBytes + bytes),
                     {2, 0, QZ_VECTOR_ELEMENT_TYPE_UINT8, total, 0, 0, 0, 0}, data, bytes);
}

std::vector<uint8_t> undecodableBlock(Undecodable form, const std::string& path) {
  const std::vector<uint8_t> eight(8, 0);
  switch (form) {
    case Undecodable::shortBlock:
      // Sixteen bytes follow where the header needs 32.
      return vectorFrame(QZ_VALUE_TYPE_VECTOR_DATA, path, 16, {0, 0, 0, 0}, nullptr, 0);
    case Undecodable::truncated:
      // Claims 64 data bytes and holds 8.
      return vectorFrame(QZ_VALUE_TYPE_VECTOR_DATA, path, kBlockHeaderBytes + 64,
                         {1, 0, QZ_VECTOR_ELEMENT_TYPE_DOUBLE, 64, 0, 0, 0, 0}, eight.data(), eight.size());
    case Undecodable::elementType:
    case Undecodable::none:
      break;
  }
  return vectorFrame(QZ_VALUE_TYPE_VECTOR_DATA, path, kBlockHeaderBytes + 8, {1, 0, 99, 8, 0, 0, 0, 0},
                     eight.data(), eight.size());
}

class FaultySession : public FeatureSession {
 public:
  explicit FaultySession(const std::vector<FrameFault>& faults) : faults_(faults) {
    for (const FrameFault& fault : faults_) counts_.emplace(fault.path, 0);
  }

  void tick(std::vector<OutFrame>& out) override {
    for (OutFrame& frame : out) {
      if (frame.type != MessageType::Value || frame.reference != 0 || frame.payload.size() < 6) continue;
      const uint8_t* cursor = frame.payload.data() + 6;  // past value type and count
      const uint8_t* end = frame.payload.data() + frame.payload.size();
      const std::string sent = readString(cursor, end);
      const std::string path = toLower(sent);
      const auto counted = counts_.find(path);
      if (counted == counts_.end()) continue;
      const uint64_t number = ++counted->second;
      for (const FrameFault& fault : faults_) {
        if (fault.path != path || !fault.alters(number)) continue;
        if (fault.undecodable != Undecodable::none) {
          frame.payload = undecodableBlock(fault.undecodable, sent);
        } else if (isVectorValueType(fault.valueType)) {
          frame.payload = asFirstVectorBlock(fault.valueType, sent, cursor, static_cast<size_t>(end - cursor));
        } else {
          frame.payload[0] = static_cast<uint8_t>(fault.valueType & 0xFF);
          frame.payload[1] = static_cast<uint8_t>(fault.valueType >> 8);
        }
        break;
      }
    }
  }

 private:
  const std::vector<FrameFault>& faults_;
  std::map<std::string, uint64_t> counts_;  // value frames seen, by altered path
};

class ValueFrameFaults : public Feature {
 public:
  explicit ValueFrameFaults(const SimServer& server) {
    for (const bool undecodable : {false, true}) {
      for (const std::string& text :
           allFeatureArguments(server.options(), undecodable ? kUndecodableOption : kWrongTypeOption)) {
        FrameFault fault;
        if (parseFault(text, undecodable, fault)) faults_.push_back(fault);
      }
    }
  }

  std::unique_ptr<FeatureSession> openSession(uint64_t /*session*/) override {
    if (faults_.empty()) return nullptr;
    return std::make_unique<FaultySession>(faults_);
  }

 private:
  std::vector<FrameFault> faults_;
};

template <bool undecodable>
bool storeFault(SimServerOptions& options, const std::string& argument, bool first) {
  FrameFault fault;
  return parseFault(argument, undecodable, fault) &&
         storeFeatureArgument(options, undecodable ? kUndecodableOption : kWrongTypeOption, argument, first);
}

}  // namespace

FeatureInfo valueFrameFaultsFeature() {
  return {"value frame faults",
          {{kWrongTypeOption, "PATH:N:TYPE[:EVERY]",
            "the N-th value frame pushed for PATH on each connection (and every EVERY-th after it) carries value "
            "type TYPE, its data unchanged; a vector TYPE (67, 69 to 72) carries the data as the first block of a "
            "vector of bytes that never completes (repeatable)",
            &storeFault<false>},
           {kUndecodableOption, "PATH:N:FORM[:EVERY]",
            "the N-th value frame pushed for PATH on each connection (and every EVERY-th after it) is replaced by a "
            "vector frame whose block does not decode: FORM short (length below the 32-byte header), truncated "
            "(less data than claimed) or elementtype (element type 99) (repeatable)",
            &storeFault<true>}},
          [](SimServer& server) -> std::unique_ptr<Feature> { return std::make_unique<ValueFrameFaults>(server); }};
}

}  // namespace vorlix::simserver
