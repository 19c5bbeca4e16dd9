// Faulty ELF progress of AWG cores (their nodes are awg_cores.cpp's):
// "--elf-progress-fault nan" makes a core's ELF progress read NaN once an image
// is complete; "--elf-progress-fault wander" makes it move at every read without
// ever reaching 100 (40, 41, 40, 41, ...).
#include <cmath>
#include <limits>
#include <mutex>
#include <set>
#include <string>

#include "simserver/features/feature.h"
#include "simserver/sim_server.h"

namespace vorlix::simserver {

namespace {

constexpr const char* kFaultOption = "--elf-progress-fault";
// The wander toggle compares for equality with this value, which is reliable because 40 and 41 are
// exact as doubles.
constexpr double kWanderLow = 40.0;

enum class ProgressFault { none, nan, wander };

// Leaves `fault` untouched when the text is unknown. "none" is not accepted either: no fault is
// expressed by not giving the option.
bool parseFault(const std::string& text, ProgressFault& fault) {
  if (text == "nan") {
    fault = ProgressFault::nan;
  } else if (text == "wander") {
    fault = ProgressFault::wander;
  } else {
    return false;
  }
  return true;
}

// The fault is fixed at construction and can be read without a lock afterwards. The mutex guards
// only the set of wandering paths, not the nodes.
class ElfProgressFaults : public Feature {
 public:
  explicit ElfProgressFaults(SimServer& server) : server_(server) {
    // The result can be ignored because the option's handler stores only text that parses; without
    // the option the fault stays `none`.
    if (const std::string* text = lastFeatureArgument(server.options(), kFaultOption)) parseFault(*text, fault_);
  }

  // Called with the tree locked, after the AWG cores feature has set the progress.
  void afterSet(const SetRequest& set) override {
    if (fault_ == ProgressFault::none || set.node.kind != NodeKind::vector || !pathEndsWith(set.path, "/elf/data")) {
      return;
    }
    // Cuts the four characters of "data" and keeps the slash, so ".../elf/data" becomes
    // ".../elf/progress".
    const std::string progress = set.path.substr(0, set.path.size() - 4) + "progress";
    SimNode* node = server_.tree().find(progress);
    if (node == nullptr) return;
    node->real = fault_ == ProgressFault::nan ? std::numeric_limits<double>::quiet_NaN() : kWanderLow;
    ++node->changeCount;
    // NaN needs this one write only, whereas a wandering node must be recognised again at later
    // accesses. A repeated upload sets it back to 40 and leaves the set as it is.
    if (fault_ == ProgressFault::wander) {
      std::lock_guard<std::mutex> lock(mutex_);
      wandering_.insert(progress);
    }
  }

  // Flips the stored value between 40 and 41, for paths that afterSet has registered; other nodes
  // stay as they are.
  void beforeAccess(SimNodeTree& tree, const std::string& path) override {
    if (fault_ != ProgressFault::wander) return;
    {
      std::lock_guard<std::mutex> lock(mutex_);
      if (wandering_.count(path) == 0) return;
    }
    if (SimNode* node = tree.find(path)) node->real = node->real == kWanderLow ? kWanderLow + 1 : kWanderLow;
  }

 private:
  SimServer& server_;
  ProgressFault fault_ = ProgressFault::none;
  std::mutex mutex_;
  std::set<std::string> wandering_;
};

}  // namespace

FeatureInfo elfProgressFaultsFeature() {
  return {"elf progress faults",
          {{kFaultOption, "FAULT",
            "what an AWG core's ELF progress reports after an upload instead: nan, or wander (moves at every read, "
            "never reaching 100)",
            [](SimServerOptions& options, const std::string& argument, bool first) {
              ProgressFault fault = ProgressFault::none;
              // The parsed fault is thrown away, as parsing serves only as the check here; the
              // short circuit keeps bad text from being stored.
              return parseFault(argument, fault) && storeFeatureArgument(options, kFaultOption, argument, first);
            }}},
          [](SimServer& server) -> std::unique_ptr<Feature> { return std::make_unique<ElfProgressFaults>(server); }};
}

}  // namespace vorlix::simserver
