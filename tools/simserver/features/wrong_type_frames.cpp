// Value frames of the wrong type, as a faulty data server sends them:
// "--wrong-type-frame PATH:N:TYPE" sends the N-th value frame pushed for the
// subscribed node PATH (counted from 1 on each connection) with the value type
// TYPE in place of its own, its count and data unchanged. Repeatable: each use
// alters one frame.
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
};

bool parseWrongFrame(const std::string& text, WrongFrame& frame) {
  const size_t second = text.rfind(':');
  if (second == std::string::npos || second == 0) return false;
  const size_t first = text.rfind(':', second - 1);
  if (first == std::string::npos || first == 0 || text[0] != '/') return false;
  uint64_t number = 0;
  uint64_t valueType = 0;
  if (!parseUnsigned(text.substr(first + 1, second - first - 1), UINT32_MAX, number) || number == 0) return false;
  if (!parseUnsigned(text.substr(second + 1), UINT16_MAX, valueType) || valueType == 0) return false;
  frame.path = toLower(text.substr(0, first));
  frame.number = number;
  frame.valueType = static_cast<uint16_t>(valueType);
  return true;
}

class WrongTypeSession : public FeatureSession {
 public:
  explicit WrongTypeSession(const std::vector<WrongFrame>& frames) : frames_(frames) {}

  void tick(std::vector<OutFrame>& out) override {
    for (OutFrame& frame : out) {
      if (frame.type != MessageType::Value || frame.reference != 0 || frame.payload.size() < 6) continue;
      const uint8_t* cursor = frame.payload.data() + 6;  // past value type and count
      const std::string path = toLower(readString(cursor, frame.payload.data() + frame.payload.size()));
      const auto counted = counts_.find(path);
      if (counted == counts_.end()) continue;
      const uint64_t number = ++counted->second;
      for (const WrongFrame& wrong : frames_) {
        if (wrong.path != path || wrong.number != number) continue;
        frame.payload[0] = static_cast<uint8_t>(wrong.valueType & 0xFF);
        frame.payload[1] = static_cast<uint8_t>(wrong.valueType >> 8);
      }
    }
  }

  bool subscribe(const std::string& path, const SimNode& /*node*/) override {
    for (const WrongFrame& wrong : frames_) {
      if (wrong.path == path) counts_.emplace(path, 0);
    }
    return false;  // the node's own feature streams it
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
          {{kWrongTypeOption, "PATH:N:TYPE",
            "the N-th value frame pushed for PATH on each connection carries value type TYPE, its data unchanged "
            "(repeatable)",
            [](SimServerOptions& options, const std::string& argument, bool first) {
              WrongFrame frame;
              return parseWrongFrame(argument, frame) && storeFeatureArgument(options, kWrongTypeOption, argument, first);
            }}},
          [](SimServer& server) -> std::unique_ptr<Feature> { return std::make_unique<WrongTypeFrames>(server); }};
}

}  // namespace vorlix::simserver
