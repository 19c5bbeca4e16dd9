// What a module keeps per subscribed device node: which signals of the node are
// subscribed, by a caller, by the module itself or by both, and what the module
// kind attached to each accepted signal.
//
// Threads: records are changed and read on the module thread only.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

namespace vorlix {

class PathSignalPair;

// A module kind's per-signal detail; it names the objects that consume the
// node's data.
class ModuleSigInfo {
 public:
  virtual ~ModuleSigInfo();
  // Adds the pointers this detail needs to a record's consumer list.
  virtual void addConsumers(std::vector<void*>& consumers);
};

struct SignalEntry {
  // Bits of `state`.
  static constexpr int kByCaller = 1;
  static constexpr int kByModule = 2;

  int state = 0;
  std::string name;
  std::shared_ptr<ModuleSigInfo> detail;
};

// A module kind's answer to a new signal subscription.
struct SubscribeDetail {
  bool accepted = true;
  std::shared_ptr<ModuleSigInfo> detail;
};

struct SubscriptionRecord {
  std::vector<void*> consumers;
  bool internal = false;  // some signal is subscribed by the module itself
  bool user = false;      // some signal is subscribed by a caller
  std::string path;
  std::string device;  // "dev8" for /dev8/demods/0/sample, else empty
  uint64_t word0 = 0;  // for the module kinds' use
  uint64_t word1 = 0;
  std::unordered_map<std::string, SignalEntry> signals;

  // Subscribes the signal for one side; added is false when that side had it
  // already.
  std::pair<bool, SignalEntry&> addSignal(const std::string& name, bool internal);
  // Unsubscribes the signal for one side; the entry (null when the record never
  // had the signal) and whether its state changed.
  std::pair<SignalEntry*, bool> removeSignal(const std::string& name, bool internal);
  // Whether any signal is still subscribed by either side.
  bool anySubscribed() const;
  // Rebuilds the consumers and the two side flags from the signals.
  void refresh();
};

// "path.signal", or the path alone for the node without a signal.
std::string pathSignalText(const PathSignalPair& pair);

}  // namespace vorlix
