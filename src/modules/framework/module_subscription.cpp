/*
 * Tracks, per signal name, which of two sides holds a subscription, as independent bits in one
 * state. Adding or removing a signal changes only its entry; the record's consumers and side flags
 * stay stale until refresh rebuilds them.
 */
#include "modules/framework/module_subscription.h"

#include "session/path_signal_pair.h"

namespace vorlix {

ModuleSigInfo::~ModuleSigInfo() = default;

void ModuleSigInfo::addConsumers(std::vector<void*>& /*consumers*/) {}

std::pair<bool, SignalEntry&> SubscriptionRecord::addSignal(const std::string& name, bool internal) {
  auto [found, inserted] = signals.try_emplace(name);
  SignalEntry& entry = found->second;
  if (inserted) entry.name = name;
  const int side = internal ? SignalEntry::kByModule : SignalEntry::kByCaller;
  // With state 1, a module subscription gives 3 and reports true; repeating it reports false,
  // since subscriptions are not counted.
  if ((entry.state & side) != 0) return {false, entry};
  entry.state |= side;
  return {true, entry};
}

std::pair<SignalEntry*, bool> SubscriptionRecord::removeSignal(const std::string& name, bool internal) {
  const auto found = signals.find(name);
  if (found == signals.end()) return {nullptr, false};
  SignalEntry& entry = found->second;
  const int side = internal ? SignalEntry::kByModule : SignalEntry::kByCaller;
  if ((entry.state & side) == 0) return {&entry, false};
  // Clearing the caller's bit from 3 leaves 2, still subscribed. Even at 0 the entry stays in the
  // map with its detail, so the returned pointer remains valid.
  entry.state &= ~side;
  return {&entry, true};
}

bool SubscriptionRecord::anySubscribed() const {
  for (const auto& [name, entry] : signals) {
    if (entry.state != 0) return true;
  }
  return false;
}

void SubscriptionRecord::refresh() {
  consumers.clear();
  internal = false;
  user = false;
  for (const auto& [name, entry] : signals) {
    if (entry.state == 0) continue;
    // Runs once per entry, even when both sides subscribe; pointers added by several details are
    // not deduplicated here.
    if (entry.detail) entry.detail->addConsumers(consumers);
    if ((entry.state & SignalEntry::kByModule) != 0) internal = true;
    if ((entry.state & SignalEntry::kByCaller) != 0) user = true;
  }
}

std::string pathSignalText(const PathSignalPair& pair) {
  // Path "/dev8/demods/0/sample" with signal "x" gives "/dev8/demods/0/sample.x"; an empty signal
  // adds no trailing dot.
  return pair.signalText().empty() ? pair.path() : pair.path() + "." + pair.signalText();
}

}  // namespace vorlix
