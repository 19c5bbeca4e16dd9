// Multi-device synchronisation: the group lock below /qz/mds/groups/<n>/ that
// sessions coordinate through, the clocks of Tamber, Lorn, Vesk and Pralo devices
// (types whose name begins so), and the synchronisation nodes of Tamber and Lorn
// devices (those of Vesk and Pralo: multi_device_sync_engine.cpp).
//
// Group lock: LOCKED, STATUS, DEVICES and KEEPALIVE exist for every group number
// from their first use. Writing 1 to KEEPALIVE of a free group makes LOCKED 1
// after --group-lock-delay (never when negative), the writing connection holding
// it; only the holder's KEEPALIVE refreshes it; the holder's silence for
// --group-lock-expiry seconds or its disconnect sets LOCKED 0, keeping STATUS and
// DEVICES; writing 0 to LOCKED frees the group. A client cannot write a nonzero
// LOCKED, so a group has one holder at most.
//
// Device clocks: "status/time" counts ticks of the server's clock base, shifted and
// skewed per device by --device-clock devN:OFFSET,DRIFT (seconds, seconds per
// second); a start value of "status/time" (--node) stops that clock at it. Tamber: a 1 written to "system/syncreset" sets the clock of that device,
// and of every device that follows the external clock with sync enabled, to its
// "system/synctime". Lorn: "raw/mds/syncvalid" reads 1 while "raw/mds/enable" and
// "raw/mds/source" are both 1; then "raw/mds/timestamp" takes the device time at
// every sync pulse (every --mds-pulse-period ms); a timestamp written by a client
// sets "raw/mds/armed" to 1 and becomes the device time at the next 1 written to
// "raw/mds/dspreset". "system/boardrevisions/0" reads "1.5" unless --node says
// otherwise.
#include <chrono>
#include <cmath>
#include <map>
#include <optional>
#include <set>
#include <stdexcept>

#include "simserver/features/feature.h"
#include "simserver/sim_server.h"

namespace vorlix::simserver {

namespace {

using Clock = std::chrono::steady_clock;

constexpr const char* kGroupsPrefix = "/qz/mds/groups/";
constexpr const char* kLockDelayOption = "--group-lock-delay";
constexpr const char* kLockExpiryOption = "--group-lock-expiry";
constexpr const char* kDeviceClockOption = "--device-clock";
constexpr const char* kPulsePeriodOption = "--mds-pulse-period";

struct DeviceClockSpec {
  std::string serial;
  double offset = 0;  // seconds
  double drift = 0;   // seconds per second
};

// "devN:OFFSET,DRIFT" (DRIFT optional).
std::optional<DeviceClockSpec> parseDeviceClock(const std::string& text) {
  const size_t colon = text.find(':');
  if (colon == std::string::npos || colon == 0) return std::nullopt;
  DeviceClockSpec spec;
  spec.serial = toLower(text.substr(0, colon));
  const std::string values = text.substr(colon + 1);
  const size_t comma = values.find(',');
  if (!parseReal(values.substr(0, comma), spec.offset)) return std::nullopt;
  if (comma != std::string::npos && !parseReal(values.substr(comma + 1), spec.drift)) return std::nullopt;
  if (spec.drift <= -1.0) return std::nullopt;
  return spec;
}

class MultiDeviceSync;

// Frees what its connection holds when the connection ends, and lets pulses and
// lock time-outs happen while the connection waits for pushed values.
class MultiDeviceSyncSession : public FeatureSession {
 public:
  MultiDeviceSyncSession(MultiDeviceSync& feature, uint64_t session) : feature_(feature), session_(session) {}
  ~MultiDeviceSyncSession() override;
  void tick(std::vector<OutFrame>& out) override;

 private:
  MultiDeviceSync& feature_;
  uint64_t session_;
};

class MultiDeviceSync : public Feature {
 public:
  explicit MultiDeviceSync(SimServer& server) : server_(server) {
    const SimServerOptions& options = server.options();
    int64_t delay = 0;
    if (const std::string* text = lastFeatureArgument(options, kLockDelayOption)) parseSigned(*text, delay);
    lockDelay_ = std::chrono::milliseconds(delay);
    double expiry = 30;
    if (const std::string* text = lastFeatureArgument(options, kLockExpiryOption)) parseReal(*text, expiry);
    lockExpiry_ = std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(expiry));
    int64_t period = 1000;
    if (const std::string* text = lastFeatureArgument(options, kPulsePeriodOption)) parseSigned(*text, period);
    pulsePeriodTicks_ = static_cast<double>(period) * 1e-3 * options.clockbase;
    for (const auto& [path, value] : options.startValues) {
      if (pathEndsWith(toLower(path), "/status/time")) stopped_.insert(serialOfPath(toLower(path)));
    }
    for (const std::string& text : allFeatureArguments(options, kDeviceClockOption)) {
      const DeviceClockSpec spec = *parseDeviceClock(text);
      DeviceClock& clock = clocks_[spec.serial];
      clock.rate = 1.0 + spec.drift;
      clock.originDevice = spec.offset * options.clockbase;
    }
  }

  void addNodes(SimNodeTree& tree, const DeviceSpec& device) override {
    const bool tamber = device.type.rfind("Tamber", 0) == 0;
    const bool lorn = device.type.rfind("Lorn", 0) == 0;
    // Vesk and Pralo devices have the clock; their engine is a feature of its own.
    const bool clocked = tamber || lorn || device.type.rfind("Vesk", 0) == 0 || device.type.rfind("Pralo", 0) == 0;
    if (!clocked) return;
    const std::string base = "/" + device.serial;
    clocks_[device.serial];  // the default clock unless --device-clock gave one
    if (tamber) {
      tamber_.insert(device.serial);
      tree.add(base + "/system/syncenable", integerNode(0));
      tree.add(base + "/system/synctime", realNode(0));
      tree.add(base + "/system/syncreset", integerNode(0));
    } else if (lorn) {
      lorn_[device.serial];
      for (const char* name : {"enable", "source", "drive", "epsilonlow", "epsilonhigh", "dspreset", "oscresetmask",
                               "oscreset", "timestamp", "armed"}) {
        tree.add(base + "/raw/mds/" + name, integerNode(0));
      }
      tree.add(base + "/raw/mds/syncvalid", integerNode(0, true));
      tree.add(base + "/system/boardrevisions/0", textNode("1.5"));
    }
  }

  void beforeAccess(SimNodeTree& tree, const std::string& path) override {
    if (path.rfind(kGroupsPrefix, 0) == 0) addGroup(tree, path);
    advance(tree);
    if (pathEndsWith(path, "/status/time")) {
      const std::string serial = serialOfPath(path);
      if (clocks_.count(serial) != 0 && stopped_.count(serial) == 0) {
        if (SimNode* node = tree.find(path)) node->integer = std::llround(deviceTime(serial, server_.nowTicks()));
      }
    }
  }

  void checkSet(SetRequest& set) override {
    if (isGroupNode(set.path, "locked") && set.number() != 0) {
      set.refuse(0x8000, "The data server sets LOCKED; write 0 to free the group.");
    }
  }

  void afterSet(const SetRequest& set) override {
    SimNodeTree& tree = server_.tree();
    if (set.path.rfind(kGroupsPrefix, 0) == 0) {
      groupWritten(tree, set);
      return;
    }
    const std::string serial = serialOfPath(set.path);
    const uint64_t now = server_.nowTicks();
    if (tamber_.count(serial) != 0 && pathEndsWith(set.path, "/system/syncreset") && set.number() == 1) {
      for (const std::string& device : tamber_) {
        const bool follows = integerOf(tree, device, "/system/extclk") == 1 &&
                             integerOf(tree, device, "/system/syncenable") == 1;
        if (device != serial && !follows) continue;
        const SimNode* syncTime = tree.find("/" + device + "/system/synctime");
        setClock(device, now, syncTime->real * tree.clockbase());
      }
      return;
    }
    const auto lorn = lorn_.find(serial);
    if (lorn == lorn_.end()) return;
    const std::string base = "/" + serial + "/raw/mds/";
    if (set.path == base + "enable" || set.path == base + "source") {
      const bool valid = integerOf(tree, serial, "/raw/mds/enable") == 1 && integerOf(tree, serial, "/raw/mds/source") == 1;
      SimNode* syncValid = tree.find(base + "syncvalid");
      if (syncValid->integer != (valid ? 1 : 0)) {
        syncValid->integer = valid ? 1 : 0;
        ++syncValid->changeCount;
        // The first pulse after the device sees the sync signal comes a period later.
        lorn->second.lastPulse = pulseIndex(now);
      }
    } else if (set.path == base + "timestamp") {
      lorn->second.loaded = set.node.integer;
      SimNode* armed = tree.find(base + "armed");
      armed->integer = 1;
      ++armed->changeCount;
    } else if (set.path == base + "dspreset" && set.number() == 1 && lorn->second.loaded) {
      setClock(serial, now, static_cast<double>(*lorn->second.loaded));
      lorn->second.loaded.reset();
    }
  }

  std::unique_ptr<FeatureSession> openSession(uint64_t session) override {
    return std::make_unique<MultiDeviceSyncSession>(*this, session);
  }

  // Tree locked: grants and expiries of the group locks, pulses of the Lorn devices.
  void advance() { advance(server_.tree()); }
  void advance(SimNodeTree& tree) {
    const auto now = Clock::now();
    for (auto& [key, group] : groups_) {
      SimNode* locked = tree.find(key + "/locked");
      if (group.holder == 0 && group.requester != 0 && now >= group.requested + lockDelay_) {
        group.holder = group.requester;
        group.requester = 0;
        group.lastKeepAlive = now;
        locked->integer = 1;
        ++locked->changeCount;
      } else if (group.holder != 0 && now - group.lastKeepAlive > lockExpiry_) {
        free(tree, key, group);
      }
    }
    if (pulsePeriodTicks_ <= 0) return;
    const uint64_t ticks = server_.nowTicks();
    const int64_t pulse = pulseIndex(ticks);
    for (auto& [serial, lorn] : lorn_) {
      if (pulse <= lorn.lastPulse || integerOf(tree, serial, "/raw/mds/syncvalid") != 1) continue;
      lorn.lastPulse = pulse;
      SimNode* timestamp = tree.find("/" + serial + "/raw/mds/timestamp");
      timestamp->integer = std::llround(deviceTime(serial, static_cast<double>(pulse) * pulsePeriodTicks_));
      ++timestamp->changeCount;
    }
  }

  // The connection ended: what it held or asked for is free (tree not locked).
  void sessionEnded(uint64_t session) {
    std::lock_guard<std::mutex> lock(server_.tree().mutex());
    for (auto& [key, group] : groups_) {
      if (group.requester == session) group.requester = 0;
      if (group.holder == session) free(server_.tree(), key, group);
    }
  }

 private:
  struct Group {
    uint64_t holder = 0;     // the connection holding the group (0: free)
    uint64_t requester = 0;  // the connection whose request waits for the delay
    Clock::time_point requested;
    Clock::time_point lastKeepAlive;
  };
  struct DeviceClock {
    double rate = 1.0;
    double originServer = 0;  // server ticks
    double originDevice = 0;  // device ticks at originServer
  };
  struct LornState {
    int64_t lastPulse = 0;
    std::optional<int64_t> loaded;
  };

  // "/qz/mds/groups/<n>" of a path below it; empty when the level is no number.
  static std::string groupKey(const std::string& path) {
    const size_t start = std::string(kGroupsPrefix).size();
    const size_t end = std::min(path.find('/', start), path.size());
    if (end == start) return {};
    for (size_t i = start; i < end; ++i) {
      if (path[i] < '0' || path[i] > '9') return {};
    }
    return path.substr(0, end);
  }

  static bool isGroupNode(const std::string& path, const char* leaf) {
    const std::string key = groupKey(path);
    return !key.empty() && path == key + "/" + leaf;
  }

  static int64_t integerOf(SimNodeTree& tree, const std::string& serial, const char* relative) {
    const SimNode* node = tree.find("/" + serial + relative);
    return node ? node->integer : 0;
  }

  void addGroup(SimNodeTree& tree, const std::string& path) {
    const std::string key = groupKey(path);
    if (key.empty() || groups_.count(key) != 0) return;
    groups_[key];
    // Start values may have made some of them already.
    for (auto& [leaf, node] : {std::pair<const char*, SimNode>{"/locked", integerNode(0)},
                               {"/status", integerNode(0)},
                               {"/devices", textNode("", false)},
                               {"/keepalive", integerNode(0)}}) {
      if (tree.find(key + leaf) == nullptr) tree.add(key + leaf, node);
    }
  }

  void groupWritten(SimNodeTree& tree, const SetRequest& set) {
    const std::string key = groupKey(set.path);
    const auto found = groups_.find(key);
    if (found == groups_.end()) return;
    Group& group = found->second;
    if (set.path == key + "/locked") {
      free(tree, key, group);
    } else if (set.path == key + "/keepalive" && set.number() == 1) {
      if (group.holder == set.session) {
        group.lastKeepAlive = Clock::now();
      } else if (group.holder == 0 && group.requester == 0 && lockDelay_.count() >= 0) {
        group.requester = set.session;
        group.requested = Clock::now();
        advance(tree);
      }
    }
  }

  static void free(SimNodeTree& tree, const std::string& key, Group& group) {
    group.holder = 0;
    group.requester = 0;
    SimNode* locked = tree.find(key + "/locked");
    if (locked->integer != 0) {
      locked->integer = 0;
      ++locked->changeCount;
    }
  }

  int64_t pulseIndex(uint64_t ticks) const {
    return pulsePeriodTicks_ > 0 ? static_cast<int64_t>(static_cast<double>(ticks) / pulsePeriodTicks_) : 0;
  }

  double deviceTime(const std::string& serial, double serverTicks) const {
    const DeviceClock& clock = clocks_.at(serial);
    return clock.originDevice + (serverTicks - clock.originServer) * clock.rate;
  }

  void setClock(const std::string& serial, uint64_t serverTicks, double deviceTicks) {
    DeviceClock& clock = clocks_[serial];
    clock.originServer = static_cast<double>(serverTicks);
    clock.originDevice = deviceTicks;
  }

  SimServer& server_;
  std::chrono::milliseconds lockDelay_{0};
  Clock::duration lockExpiry_{};
  double pulsePeriodTicks_ = 0;
  // All below under the tree mutex.
  std::map<std::string, Group> groups_;
  std::map<std::string, DeviceClock> clocks_;
  std::set<std::string> tamber_;
  std::set<std::string> stopped_;
  std::map<std::string, LornState> lorn_;
};

MultiDeviceSyncSession::~MultiDeviceSyncSession() { feature_.sessionEnded(session_); }

void MultiDeviceSyncSession::tick(std::vector<OutFrame>& /*out*/) { feature_.advance(); }

}  // namespace

FeatureInfo multiDeviceSyncFeature() {
  return {"multi-device sync",
          {{kLockDelayOption, "MS",
            "a KEEPALIVE of 1 on a free group makes LOCKED 1 after this many milliseconds (default 0; negative: "
            "never)",
            [](SimServerOptions& options, const std::string& argument, bool first) {
              int64_t value = 0;
              return parseSigned(argument, value) && storeFeatureArgument(options, kLockDelayOption, argument, first);
            }},
           {kLockExpiryOption, "S",
            "a group whose holder writes no KEEPALIVE for this many seconds is freed (default 30)",
            [](SimServerOptions& options, const std::string& argument, bool first) {
              double value = 0;
              return parseReal(argument, value) && value >= 0 && storeFeatureArgument(options, kLockExpiryOption, argument, first);
            }},
           {kDeviceClockOption, "devN:OFFSET[,DRIFT]",
            "the clock of a Tamber, Lorn, Vesk or Pralo device runs OFFSET seconds ahead and DRIFT seconds per second fast "
            "(repeatable)",
            [](SimServerOptions& options, const std::string& argument, bool first) {
              return parseDeviceClock(argument).has_value() && storeFeatureArgument(options, kDeviceClockOption, argument, first);
            }},
           {kPulsePeriodOption, "MS",
            "Lorn devices see a sync pulse every this many milliseconds (default 1000; 0: never)",
            [](SimServerOptions& options, const std::string& argument, bool first) {
              int64_t value = 0;
              return parseSigned(argument, value) && value >= 0 && storeFeatureArgument(options, kPulsePeriodOption, argument, first);
            }}},
          [](SimServer& server) -> std::unique_ptr<Feature> { return std::make_unique<MultiDeviceSync>(server); },
          "Tamber, Lorn, Vesk and Pralo types: a device clock; Tamber types: system/syncenable"};
}

}  // namespace vorlix::simserver
