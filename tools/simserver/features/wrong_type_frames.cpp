// Value frames of the wrong type, as a faulty data server sends them:
// "--wrong-type-frame PATH:N:TYPE[:EVERY]" sends the N-th value frame pushed for
// the subscribed node PATH (counted from 1 on each connection), and with EVERY
// every EVERY-th frame after it, with the value type TYPE in place of its own, its
// count and data unchanged. Repeatable.
#include <boost/algorithm/string/classification.hpp>
#include <boost/algorithm/string/split.hpp>

#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "connection/binmsg/binmsg_payload.h"
#include "simserver/features/feature.h"
#include "simserver/sim_server.h"

namespace vorlix::simserver {

namespace {

constexpr const char* kWrongTypeOption = "--wrong-type-frame";

struct WrongFrame {
  std::string path;  // lower case
  uint64_t number = 0;
  uint16_t valueType = 0;
  uint64_t every = 0;  // 0: the one frame only

  bool alters(uint64_t frame) const noexcept {
    if (frame == number) return true;
    return every != 0 && frame > number && (frame - number) % every == 0;
  }
};

bool parseWrongFrame(const std::string& text, WrongFrame& frame) {
  if (text.empty() || text[0] != '/') return false;
  std::vector<std::string> fields;
  boost::algorithm::split(fields, text, boost::algorithm::is_any_of(":"));
  if (fields.size() != 3 && fields.size() != 4) return false;
  uint64_t number = 0;
  uint64_t valueType = 0;
  uint64_t every = 0;
  if (!parseUnsigned(fields[1], UINT32_MAX, number) || number == 0) return false;
  if (!parseUnsigned(fields[2], UINT16_MAX, valueType) || valueType == 0) return false;
  if (fields.size() == 4 && (!parseUnsigned(fields[3], UINT32_MAX, every) || every == 0)) return false;
  frame.path = toLower(fields[0]);
  frame.number = number;
  frame.valueType = static_cast<uint16_t>(valueType);
  frame.every = every;
  return true;
}

class WrongTypeSession : public FeatureSession {
 public:
  explicit WrongTypeSession(const std::vector<WrongFrame>& frames) : frames_(frames) {
    for (const WrongFrame& wrong : frames_) counts_.emplace(wrong.path, 0);
  }

  void tick(std::vector<OutFrame>& out) override {
    for (OutFrame& frame : out) {
      if (frame.type != MessageType::Value || frame.reference != 0 || frame.payload.size() < 6) continue;
      const uint8_t* cursor = frame.payload.data() + 6;  // past value type and count
      const std::string path = toLower(readString(cursor, frame.payload.data() + frame.payload.size()));
      const auto counted = counts_.find(path);
      if (counted == counts_.end()) continue;
      const uint64_t number = ++counted->second;
      for (const WrongFrame& wrong : frames_) {
        if (wrong.path != path || !wrong.alters(number)) continue;
        frame.payload[0] = static_cast<uint8_t>(wrong.valueType & 0xFF);
        frame.payload[1] = static_cast<uint8_t>(wrong.valueType >> 8);
      }
    }
  }

 private:
  const std::vector<WrongFrame>& frames_;
  std::map<std::string, uint64_t> counts_;  // value frames seen, by altered path
};

class WrongTypeFrames : public Feature {
 public:
  explicit WrongTypeFrames(const SimServer& server) {
    for (const std::string& text : allFeatureArguments(server.options(), kWrongTypeOption)) {
      WrongFrame frame;
      if (parseWrongFrame(text, frame)) frames_.push_back(frame);
    }
  }

  std::unique_ptr<FeatureSession> openSession(uint64_t /*session*/) override {
    if (frames_.empty()) return nullptr;
    return std::make_unique<WrongTypeSession>(frames_);
  }

 private:
  std::vector<WrongFrame> frames_;
};

}  // namespace

FeatureInfo wrongTypeFramesFeature() {
  return {"wrong type frames",
          {{kWrongTypeOption, "PATH:N:TYPE[:EVERY]",
            "the N-th value frame pushed for PATH on each connection (and every EVERY-th after it) carries value "
            "type TYPE, its data unchanged (repeatable)",
            [](SimServerOptions& options, const std::string& argument, bool first) {
              WrongFrame frame;
              return parseWrongFrame(argument, frame) && storeFeatureArgument(options, kWrongTypeOption, argument, first);
            }}},
          [](SimServer& server) -> std::unique_ptr<Feature> { return std::make_unique<WrongTypeFrames>(server); }};
}

}  // namespace vorlix::simserver
