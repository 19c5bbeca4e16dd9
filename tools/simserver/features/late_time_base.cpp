// A device whose time base is not there yet, as one still starting up:
//   --late-timebase devN:N  the first N reads of "/devN/system/properties/timebase"
//       (over all connections) find no such node; from the next read on it is
//       there with its value. Repeatable, one device each.
#include <cstdint>
#include <map>
#include <optional>
#include <string>

#include "simserver/features/feature.h"
#include "simserver/sim_server.h"

namespace vorlix::simserver {

namespace {

constexpr const char* kOption = "--late-timebase";
constexpr const char* kTimeBase = "/system/properties/timebase";

// "devN:N" as the time-base path of the device and the reads that miss it.
bool parseLate(const std::string& text, std::string& path, uint64_t& misses) {
  const size_t colon = text.rfind(':');
  if (colon == std::string::npos || colon == 0 || text.find('/') != std::string::npos) return false;
  if (!parseUnsigned(text.substr(colon + 1), UINT32_MAX, misses)) return false;
  path = "/" + toLower(text.substr(0, colon)) + kTimeBase;
  return true;
}

class LateTimeBase : public Feature {
 public:
  explicit LateTimeBase(const SimServer& server) {
    for (const std::string& text : allFeatureArguments(server.options(), kOption)) {
      std::string path;
      uint64_t misses = 0;
      if (parseLate(text, path, misses)) late_[path].misses = misses;
    }
  }

  // The node is out of the tree while reads are still to miss it, and back for
  // the first read after them (tree locked: the state needs no lock of its own).
  void beforeAccess(SimNodeTree& tree, const std::string& path) override {
    const auto found = late_.find(path);
    if (found == late_.end()) return;
    Late& late = found->second;
    if (late.misses == 0) {
      if (late.node) tree.add(path, std::move(*late.node));
      late.node.reset();
      return;
    }
    --late.misses;
    if (!late.node) late.node = tree.take(path);
  }

 private:
  struct Late {
    uint64_t misses = 0;
    std::optional<SimNode> node;  // while it is out of the tree
  };
  std::map<std::string, Late> late_;
};

bool storeLate(SimServerOptions& options, const std::string& argument, bool first) {
  std::string path;
  uint64_t misses = 0;
  return parseLate(argument, path, misses) && storeFeatureArgument(options, kOption, argument, first);
}

}  // namespace

FeatureInfo lateTimeBaseFeature() {
  return {"late time base",
          {{kOption, "devN:N",
            "the first N reads of the device's system/properties/timebase (over all connections) find no such node; "
            "later ones find it with its value (repeatable)",
            &storeLate}},
          [](SimServer& server) -> std::unique_ptr<Feature> { return std::make_unique<LateTimeBase>(server); }};
}

}  // namespace vorlix::simserver
