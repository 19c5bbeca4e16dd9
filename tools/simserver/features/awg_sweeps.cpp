// The AWG sweep of instruments with the option "AWG": the nodes a sweeper writes
// to let the AWG drive a sweep, under "raw/awgs/0/sweeps/0/" (enable, duration,
// mode, count, value, node), and the trigger the AWG raises for each point it
// sets (awg_sweeps.h), which the demodulator samples carry.
//
// Writing enable := 1 starts a sweep of the mode written before. Mode 0 steps
// through `count` points by itself, half a point after the start, one point
// length (--awg-sweep-point) each, the point counter in the trigger field. Mode 1
// sets one point for each write of `value` while enabled, half a point after the
// write. The trigger is high in the first quarter of each point. Writing enable := 0
// ends the sweep.
#include "simserver/features/awg_sweeps.h"

#include <algorithm>
#include <map>
#include <mutex>

#include "simserver/features/feature.h"
#include "simserver/features/feature_registry.h"
#include "simserver/sim_server.h"

namespace vorlix::simserver {

namespace {

constexpr const char* kPointOption = "--awg-sweep-point";
constexpr double kDefaultPointSeconds = 0.05;
constexpr const char* kSweepBranch = "/raw/awgs/0/sweeps/0/";
constexpr uint32_t kTriggerBit = 1u << 10;  // the AWG's trigger 1
constexpr uint64_t kCounterLimit = (1u << 14) - 1;

bool parsePointSeconds(const std::string& text, double& seconds) {
  double parsed = 0;
  if (!parseReal(text, parsed) || parsed <= 0 || parsed > 3600) return false;
  seconds = parsed;
  return true;
}

class AwgSweeps : public Feature {
 public:
  explicit AwgSweeps(SimServer& server) : server_(server) {
    double seconds = kDefaultPointSeconds;
    if (const std::string* text = lastFeatureArgument(server.options(), kPointOption)) {
      parsePointSeconds(*text, seconds);
    }
    pointTicks_ = std::max<uint64_t>(4, static_cast<uint64_t>(seconds * server.options().clockbase));
  }

  void addNodes(SimNodeTree& tree, const DeviceSpec& device) override {
    if (!device.hasOption("AWG")) return;
    const std::string base = "/" + device.serial + kSweepBranch;
    tree.add(base + "enable", integerNode(0));
    tree.add(base + "duration", realNode(0));
    tree.add(base + "mode", integerNode(0));
    tree.add(base + "count", integerNode(1));
    tree.add(base + "value", realNode(0));
    tree.add(base + "node", textNode("", false));
  }

  // Called with the tree locked.
  void afterSet(const SetRequest& set) override {
    const std::string serial = serialOfPath(set.path);
    const std::string base = "/" + serial + kSweepBranch;
    if (set.path.compare(0, base.size(), base) != 0) return;
    const std::string node = set.path.substr(base.size());
    SimNodeTree& tree = server_.tree();
    const auto integer = [&](const char* name) {
      const SimNode* found = tree.find(base + name);
      return found != nullptr ? found->integer : 0;
    };
    const uint64_t now = server_.nowTicks();
    std::lock_guard<std::mutex> lock(mutex_);
    AwgSweepSchedule& schedule = schedules_[serial];
    if (node == "enable") {
      schedule = AwgSweepSchedule{};
      schedule.pointTicks = pointTicks_;
      if (set.node.integer == 1 && integer("mode") == 0) {
        schedule.start = now + pointTicks_ / 2;
        schedule.points = static_cast<uint64_t>(std::max<int64_t>(0, integer("count")));
      }
    } else if (node == "value" && integer("enable") == 1 && integer("mode") == 1) {
      schedule.valuePoints.push_back(now + pointTicks_ / 2);
    }
  }

  AwgSweepSchedule schedule(const std::string& serial) const {
    std::lock_guard<std::mutex> lock(mutex_);
    const auto found = schedules_.find(serial);
    return found == schedules_.end() ? AwgSweepSchedule{} : found->second;
  }

 private:
  SimServer& server_;
  uint64_t pointTicks_;
  mutable std::mutex mutex_;
  std::map<std::string, AwgSweepSchedule> schedules_;  // by serial
  // Last: it goes first, before anything the registry may still ask for.
  FeatureRegistry<AwgSweeps>::Entry registered_{server_, *this};
};

}  // namespace

uint32_t AwgSweepSchedule::bitsAt(uint64_t timestamp) const noexcept {
  if (pointTicks == 0) return 0;
  const uint64_t high = pointTicks / 4;
  if (points > 0 && timestamp >= start) {
    const uint64_t point = (timestamp - start) / pointTicks;
    if (point < points && (timestamp - start) % pointTicks < high) {
      return kTriggerBit | static_cast<uint32_t>(std::min(point, kCounterLimit) << 18);
    }
  }
  for (const uint64_t begin : valuePoints) {
    if (timestamp >= begin && timestamp - begin < high) return kTriggerBit;
  }
  return 0;
}

AwgSweepSchedule awgSweepSchedule(const SimServer& server, const std::string& path) {
  const std::string serial = serialOfPath(path);
  return FeatureRegistry<AwgSweeps>::ask(server, AwgSweepSchedule{},
                                         [&](AwgSweeps& feature) { return feature.schedule(serial); });
}

FeatureInfo awgSweepsFeature() {
  return {"awg sweeps",
          {{kPointOption, "SECONDS",
            "length of one point of an AWG-driven sweep; its trigger is high in the first quarter (default 0.05)",
            [](SimServerOptions& options, const std::string& argument, bool first) {
              double seconds = 0;
              return parsePointSeconds(argument, seconds) &&
                     storeFeatureArgument(options, kPointOption, argument, first);
            }}},
          [](SimServer& server) -> std::unique_ptr<Feature> { return std::make_unique<AwgSweeps>(server); },
          "option AWG: an AWG-driven sweep under raw/awgs/0/sweeps/0/"};
}

}  // namespace vorlix::simserver
