// The synchronisation engine of Vesk and Pralo devices (types whose name begins
// "Vesk" or "Pralo"): the nodes below /devN/raw/mds/ that the multi-device sync
// module drives, the trigger cables between the devices and the reference clock.
// Their clocks ("status/time") are those of multi_device_sync.cpp.
//
// Ready: a write to "raw/mds/start" clears bit 4 of "raw/mds/ready", which is set
// again after --mds-ready-after reads of it, never when the value written is one of
// --mds-stall; a device named by --mds-error reports bit 8 there at every read.
// "raw/mds/measure" reads the delay given by --mds-measure (default 0).
//
// Trigger cables, one --trigger-link FROM:TO each (a device may feed several, or
// none: an open end): "raw/mds/trigger" holds bits the device saw. A write of 1
// sends a pulse that sets bit 1 on every device the writer feeds, a write of 0
// clears the writer's bits; the writer's own bits stay as they were otherwise. A
// start value of 15 sends the oscillator sync pulse round the cables from the
// writer: bit 2 on every device it reaches (the writer when the pulse comes back),
// except one named by --mds-no-pulse; start values 13 and 14 clear bit 2.
//
// Clocks: Pralo "system/clocks/referenceclock/status" reads 1 (busy) for
// --refclock-lock-after reads from the start and after every write to
// "system/clocks/referenceclock/source", 0 afterwards. A Vesk "system/extclk" written
// 1 reads 0 for that many reads, then 1.
#include <deque>
#include <map>
#include <set>

#include "simserver/features/feature.h"
#include "simserver/sim_server.h"

namespace vorlix::simserver {

namespace {

constexpr const char* kReadyAfterOption = "--mds-ready-after";
constexpr const char* kStallOption = "--mds-stall";
constexpr const char* kErrorOption = "--mds-error";
constexpr const char* kMeasureOption = "--mds-measure";
constexpr const char* kRefclockOption = "--refclock-lock-after";
constexpr const char* kLinkOption = "--trigger-link";
constexpr const char* kNoPulseOption = "--mds-no-pulse";

constexpr int64_t kReadyBit = 4;
constexpr int64_t kErrorBit = 8;
constexpr int64_t kActivityBit = 1;
constexpr int64_t kSyncPulseBit = 2;
constexpr int64_t kOscPulseStart = 15;

constexpr uint64_t kCountLimit = 1000000000;

// "A:B" split at the first ':', both sides non-empty; A lower case.
bool splitPair(const std::string& text, std::string& first, std::string& second) {
  const size_t colon = text.find(':');
  if (colon == std::string::npos || colon == 0 || colon + 1 == text.size()) return false;
  first = toLower(text.substr(0, colon));
  second = text.substr(colon + 1);
  return true;
}

bool storeSerial(SimServerOptions& options, const char* name, const std::string& argument, bool first) {
  return !argument.empty() && argument.find('/') == std::string::npos &&
         storeFeatureArgument(options, name, argument, first);
}

uint64_t countOption(const SimServerOptions& options, const char* name) {
  uint64_t value = 0;
  if (const std::string* text = lastFeatureArgument(options, name)) parseUnsigned(*text, kCountLimit, value);
  return value;
}

class MultiDeviceSyncEngine : public Feature {
 public:
  explicit MultiDeviceSyncEngine(SimServer& server)
      : server_(server),
        readyAfter_(countOption(server.options(), kReadyAfterOption)), lockAfter_(countOption(server.options(), kRefclockOption)) {
    const SimServerOptions& options = server.options();
    for (const std::string& text : allFeatureArguments(options, kStallOption)) {
      int64_t value = 0;
      parseSigned(text, value);
      stallValues_.insert(value);
    }
    for (const std::string& text : allFeatureArguments(options, kErrorOption)) errors_.insert(toLower(text));
    for (const std::string& text : allFeatureArguments(options, kNoPulseOption)) noPulse_.insert(toLower(text));
    for (const std::string& text : allFeatureArguments(options, kMeasureOption)) {
      std::string serial, value;
      splitPair(text, serial, value);
      parseSigned(value, measures_[serial]);
    }
    for (const std::string& text : allFeatureArguments(options, kLinkOption)) {
      std::string from, to;
      splitPair(text, from, to);
      links_[from].push_back(toLower(to));
    }
  }

  void addNodes(SimNodeTree& tree, const DeviceSpec& device) override {
    const bool pralo = device.type.rfind("Pralo", 0) == 0;
    if (!pralo && device.type.rfind("Vesk", 0) != 0) return;
    Engine& engine = engines_[device.serial];
    engine.pralo = pralo;
    engine.lockCountdown = lockAfter_;
    const std::string base = "/" + device.serial;
    for (const char* name : {"start", "trigger", "trigdelay", "index"}) tree.add(base + "/raw/mds/" + name, integerNode(0));
    tree.add(base + "/raw/mds/ready", integerNode(kReadyBit));
    const auto measure = measures_.find(device.serial);
    tree.add(base + "/raw/mds/measure", integerNode(measure == measures_.end() ? 0 : measure->second, true));
    if (pralo) {
      tree.add(base + "/raw/system/mds/mode", integerNode(0));
      tree.add(base + "/raw/system/mds/timestamp", integerNode(0));
      tree.add(base + "/system/clocks/referenceclock/status", integerNode(lockAfter_ > 0 ? 1 : 0, true));
      tree.add(base + "/system/clocks/referenceclock/source", integerNode(0));
    } else {
      tree.add(base + "/raw/mds/timestamp", integerNode(0));
    }
  }

  void beforeAccess(SimNodeTree& tree, const std::string& path) override {
    const auto found = engines_.find(serialOfPath(path));
    if (found == engines_.end()) return;
    Engine& engine = found->second;
    const std::string base = "/" + found->first;
    if (path == base + "/raw/mds/ready") {
      bool ready = !engine.stalled;
      if (engine.readyCountdown > 0) {
        --engine.readyCountdown;
        ready = false;
      }
      update(tree, path, (ready ? kReadyBit : 0) | (errors_.count(found->first) != 0 ? kErrorBit : 0));
    } else if (engine.pralo && path == base + "/system/clocks/referenceclock/status") {
      update(tree, path, countDown(engine.lockCountdown) ? 1 : 0);
    } else if (!engine.pralo && path == base + "/system/extclk" && engine.extclkRequested) {
      const bool waiting = countDown(engine.lockCountdown);
      update(tree, path, waiting ? 0 : 1);
      engine.extclkRequested = waiting;
    }
  }

  void checkSet(SetRequest& set) override {
    const auto found = engines_.find(serialOfPath(set.path));
    // The bits before the write: a pulse or another value leaves them.
    if (found != engines_.end() && set.path == "/" + found->first + "/raw/mds/trigger") {
      found->second.triggerBits = set.node.integer;
    }
  }

  void afterSet(const SetRequest& set) override {
    SimNodeTree& tree = server_.tree();
    const auto found = engines_.find(serialOfPath(set.path));
    if (found == engines_.end()) return;
    const std::string& serial = found->first;
    Engine& engine = found->second;
    const std::string base = "/" + serial;
    const int64_t value = static_cast<int64_t>(set.number());
    if (set.path == base + "/raw/mds/start") {
      engine.readyCountdown = readyAfter_;
      engine.stalled = stallValues_.count(value) != 0;
      if (value == 13 || value == 14) setBits(tree, serial, bitsOf(tree, serial) & ~kSyncPulseBit);
      if (value == kOscPulseStart) sendSyncPulse(tree, serial);
    } else if (set.path == base + "/raw/mds/trigger") {
      setBits(tree, serial, value == 0 ? 0 : engine.triggerBits);
      if (value == 1) {
        for (const std::string& fed : linksOf(serial)) setBits(tree, fed, bitsOf(tree, fed) | kActivityBit);
      }
    } else if (engine.pralo && set.path == base + "/system/clocks/referenceclock/source") {
      engine.lockCountdown = lockAfter_;
    } else if (!engine.pralo && set.path == base + "/system/extclk") {
      engine.extclkRequested = value == 1 && lockAfter_ > 0;
      if (engine.extclkRequested) {
        engine.lockCountdown = lockAfter_;
        update(tree, set.path, 0);
      }
    }
  }

 private:
  struct Engine {
    bool pralo = false;
    uint64_t readyCountdown = 0;
    bool stalled = false;
    uint64_t lockCountdown = 0;
    bool extclkRequested = false;
    int64_t triggerBits = 0;
  };

  // One read of a clock that is still locking: true while it is.
  static bool countDown(uint64_t& countdown) {
    if (countdown == 0) return false;
    --countdown;
    return true;
  }

  static void update(SimNodeTree& tree, const std::string& path, int64_t value) {
    SimNode* node = tree.find(path);
    if (node == nullptr || node->integer == value) return;
    node->integer = value;
    ++node->changeCount;
  }

  static int64_t bitsOf(SimNodeTree& tree, const std::string& serial) {
    const SimNode* node = tree.find("/" + serial + "/raw/mds/trigger");
    return node ? node->integer : 0;
  }

  void setBits(SimNodeTree& tree, const std::string& serial, int64_t bits) {
    if (engines_.count(serial) != 0) update(tree, "/" + serial + "/raw/mds/trigger", bits);
  }

  const std::vector<std::string>& linksOf(const std::string& serial) const {
    static const std::vector<std::string> none;
    const auto found = links_.find(serial);
    return found == links_.end() ? none : found->second;
  }

  // Bit 2 on every device the pulse reaches from `from` along the cables.
  void sendSyncPulse(SimNodeTree& tree, const std::string& from) {
    std::set<std::string> reached;
    std::deque<std::string> next(linksOf(from).begin(), linksOf(from).end());
    while (!next.empty()) {
      const std::string device = next.front();
      next.pop_front();
      if (!reached.insert(device).second) continue;
      for (const std::string& fed : linksOf(device)) next.push_back(fed);
    }
    for (const std::string& device : reached) {
      if (noPulse_.count(device) == 0) setBits(tree, device, bitsOf(tree, device) | kSyncPulseBit);
    }
  }

  SimServer& server_;
  const uint64_t readyAfter_;
  const uint64_t lockAfter_;
  std::set<int64_t> stallValues_;
  std::set<std::string> errors_;
  std::set<std::string> noPulse_;
  std::map<std::string, int64_t> measures_;
  std::map<std::string, std::vector<std::string>> links_;
  // Under the tree mutex.
  std::map<std::string, Engine> engines_;
};

}  // namespace

FeatureInfo multiDeviceSyncEngineFeature() {
  return {"multi-device sync engine",
          {{kReadyAfterOption, "N",
            "a Vesk or Pralo device reports ready after this many reads of raw/mds/ready once raw/mds/start was "
            "written (default 0)",
            [](SimServerOptions& options, const std::string& argument, bool first) {
              uint64_t value = 0;
              return parseUnsigned(argument, kCountLimit, value) &&
                     storeFeatureArgument(options, kReadyAfterOption, argument, first);
            }},
           {kStallOption, "V", "a Vesk or Pralo device never reports ready after start value V (repeatable)",
            [](SimServerOptions& options, const std::string& argument, bool first) {
              int64_t value = 0;
              return parseSigned(argument, value) && storeFeatureArgument(options, kStallOption, argument, first);
            }},
           {kErrorOption, "devN", "the device reports the error bit 8 in raw/mds/ready (repeatable)",
            [](SimServerOptions& options, const std::string& argument, bool first) {
              return storeSerial(options, kErrorOption, argument, first);
            }},
           {kMeasureOption, "devN:D", "raw/mds/measure of the device reads D (repeatable; default 0)",
            [](SimServerOptions& options, const std::string& argument, bool first) {
              std::string serial, text;
              int64_t value = 0;
              return splitPair(argument, serial, text) && parseSigned(text, value) &&
                     storeFeatureArgument(options, kMeasureOption, argument, first);
            }},
           {kRefclockOption, "N",
            "the reference clock of a Pralo device (the external clock of a Vesk device) locks after this many "
            "reads (default 0)",
            [](SimServerOptions& options, const std::string& argument, bool first) {
              uint64_t value = 0;
              return parseUnsigned(argument, kCountLimit, value) &&
                     storeFeatureArgument(options, kRefclockOption, argument, first);
            }},
           {kLinkOption, "FROM:TO", "a trigger cable from the output of device FROM to device TO (repeatable)",
            [](SimServerOptions& options, const std::string& argument, bool first) {
              std::string from, to;
              return splitPair(argument, from, to) && storeFeatureArgument(options, kLinkOption, argument, first);
            }},
           {kNoPulseOption, "devN", "the device never sees the oscillator sync pulse (repeatable)",
            [](SimServerOptions& options, const std::string& argument, bool first) {
              return storeSerial(options, kNoPulseOption, argument, first);
            }}},
          [](SimServer& server) -> std::unique_ptr<Feature> { return std::make_unique<MultiDeviceSyncEngine>(server); },
          "Vesk and Pralo types: the multi-device sync engine under raw/mds/"};
}

}  // namespace vorlix::simserver
