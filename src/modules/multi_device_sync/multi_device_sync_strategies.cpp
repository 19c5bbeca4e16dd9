#include "modules/multi_device_sync/multi_device_sync_strategies.h"

#include <boost/algorithm/string/classification.hpp>
#include <boost/algorithm/string/split.hpp>

#include <algorithm>
#include <charconv>
#include <cmath>
#include <vector>

#include "foundation/node_path.h"
#include "foundation/qz_exception.h"
#include "nodedata/core_node_tree.h"
#include "session/client_session.h"

namespace vorlix {

namespace {

using Module = MultiDeviceSyncModule;

constexpr const char* kSyncDone = "Sync Done. Monitoring...";
constexpr const char* kTimePattern = "/$device$/status/time";
constexpr const char* kTimestampPattern = "/$device$/raw/mds/timestamp";
constexpr int32_t kSyncing = Module::syncing;
constexpr int32_t kMonitoring = Module::monitoring;
// Turns step 3 of the Lorn sequence lets pass before it reports done.
constexpr uint64_t kLornSettlingTurns = 50;
constexpr int64_t kLornOscResetPauseMs = 1000;

// Writes the value to the template's node of every device, in list order.
void setAll(Module& module, const char* pattern, int64_t value) {
  for (size_t i = 0; i < module.deviceCount(); ++i) module.session().setInt(NodePath(module.devicePath(i, pattern)), value);
}

bool parseDecimal(const std::string& text, int32_t& value) {
  const char* end = text.data() + text.size();
  const auto [stop, error] = std::from_chars(text.data(), end, value);
  return !text.empty() && error == std::errc() && stop == end;
}

}  // namespace

std::pair<int32_t, int32_t> parseRevision(const std::string& text) {
  std::vector<std::string> pieces;
  boost::algorithm::split(pieces, text, boost::algorithm::is_any_of("."), boost::algorithm::token_compress_on);
  int32_t major = 0;
  int32_t minor = 0;
  if (pieces.size() < 2 || !parseDecimal(pieces[0], major) || !parseDecimal(pieces[1], minor)) return {-1, -1};
  return {major, minor};
}

// ---------------------------------------------------------------------------
// Tamber

int32_t Module::MultiDeviceSyncStrategyTamber::synchronize() {
  Module& module = *module_;
  ClientSession& session = module.session();
  const size_t count = module.deviceCount();
  session.setInt(NodePath(module.devicePath(0, "/$device$/system/extclk")), 0);
  session.setInt(NodePath(module.devicePath(0, "/$device$/system/syncenable")), 0);
  session.sync();
  double syncTime = 0.0;
  for (size_t i = 0; i < count; ++i) {
    const double seconds = static_cast<double>(session.getInt(NodePath(module.devicePath(i, kTimePattern)))) *
                           module.timeBase();
    syncTime = std::max(syncTime, seconds);
  }
  syncTime += 1.0;
  for (size_t i = 1; i < count; ++i) {
    session.setInt(NodePath(module.devicePath(i, "/$device$/system/extclk")), 1);
    session.setInt(NodePath(module.devicePath(i, "/$device$/system/syncenable")), 1);
    session.setDouble(NodePath(module.devicePath(i, "/$device$/system/synctime")), syncTime);
  }
  session.sync();
  session.setDouble(NodePath(module.devicePath(0, "/$device$/system/synctime")), syncTime);
  session.setInt(NodePath(module.devicePath(0, "/$device$/system/syncreset")), 1);
  session.sync();
  session.setInt(NodePath(module.devicePath(0, "/$device$/system/syncreset")), 0);
  session.sync();
  module.setMessage(kSyncDone);
  module.checkAtNextTurn();
  return kMonitoring;
}

bool Module::MultiDeviceSyncStrategyTamber::monitor() { return module_->checkTimestamps(0.1); }

void Module::MultiDeviceSyncStrategyTamber::syncOscillatorPhases() {
  module_->setMessage("Osc sync not supported on Tamber.");
}

// ---------------------------------------------------------------------------
// Lorn

int32_t Module::MultiDeviceSyncStrategyLorn::synchronize() {
  switch (step_) {
    case 0:
      configure();
      step_ = 1;
      return kSyncing;
    case 1:
      waitForSyncPulse();
      return kSyncing;
    case 2:
      loadTimestamps();
      return kSyncing;
    default:
      if (module_->strategyTurns() > kLornSettlingTurns) {
        module_->setMessage(kSyncDone);
        module_->checkAtNextTurn();
        warnHardwareRevision();
        return kMonitoring;
      }
      ++module_->strategyTurns();
      return kSyncing;
  }
}

void Module::MultiDeviceSyncStrategyLorn::configure() {
  Module& module = *module_;
  ClientSession& session = module.session();
  for (size_t i = 0; i < module.deviceCount(); ++i) {
    session.setInt(NodePath(module.devicePath(i, "/$device$/raw/mds/enable")), 0);
    session.setInt(NodePath(module.devicePath(i, "/$device$/raw/mds/source")), 1);
  }
  for (size_t i = 1; i < module.deviceCount(); ++i) {
    session.setInt(NodePath(module.devicePath(i, "/$device$/system/extclk")), 1);
  }
  session.setInt(NodePath(module.devicePath(0, "/$device$/raw/mds/drive")), 1);
  for (size_t i = 0; i < module.deviceCount(); ++i) {
    session.setInt(NodePath(module.devicePath(i, "/$device$/raw/mds/enable")), 1);
    session.setInt(NodePath(module.devicePath(i, "/$device$/raw/mds/epsilonlow")), 15);
    session.setInt(NodePath(module.devicePath(i, "/$device$/raw/mds/epsilonhigh")), 15);
  }
  module.setMessage("Waiting for sync pulse on all devices.");
}

void Module::MultiDeviceSyncStrategyLorn::waitForSyncPulse() {
  Module& module = *module_;
  ClientSession& session = module.session();
  for (size_t i = 0; i < module.deviceCount(); ++i) {
    if (session.getInt(NodePath(module.devicePath(i, "/$device$/raw/mds/syncvalid"))) != 1) return;
  }
  int64_t& maximum = module.maximumTimestamp();
  maximum = 0;
  for (size_t i = 0; i < module.deviceCount(); ++i) {
    maximum = std::max(maximum, session.getInt(NodePath(module.devicePath(i, kTimestampPattern))));
  }
  session.subscribe(NodePath(module.devicePath(0, kTimestampPattern)));
  module.setMessage("Waiting for pulse to start sync.");
  step_ = 2;
}

void Module::MultiDeviceSyncStrategyLorn::loadTimestamps() {
  Module& module = *module_;
  ClientSession& session = module.session();
  CoreNodeTree polled;
  session.pollAndAppend(0.02, 20, polled, 0);
  if (polled.empty()) return;
  session.unsubscribe(NodePath(module.devicePath(0, kTimestampPattern)));
  // Two seconds ahead, in timestamp ticks.
  const int64_t value = module.maximumTimestamp() + static_cast<int64_t>(std::trunc(2.0 / module.timeBase()));
  setAll(module, kTimestampPattern, value);
  setAll(module, "/$device$/raw/mds/dspreset", 1);
  module.setMessage("Waiting for synchronization to complete.");
  module.strategyTurns() = 0;
  step_ = 3;
}

bool Module::MultiDeviceSyncStrategyLorn::monitor() {
  Module& module = *module_;
  if (!module.checkTimestamps(0.5)) return false;
  try {
    for (size_t i = 0; i < module.deviceCount(); ++i) {
      if (module.session().getInt(NodePath(module.devicePath(i, "/$device$/raw/mds/armed"))) != 1) {
        module.setMessage("Device " + module.serial(i) + " not able to synchronize.");
        return false;
      }
    }
  } catch (const QZException&) {
    module.setMessage("Unable to get armed state from all devices.");
    return false;
  }
  return true;
}

void Module::MultiDeviceSyncStrategyLorn::release() {
  Module& module = *module_;
  for (size_t i = 0; i < module.deviceCount(); ++i) {
    for (const char* pattern : {"/$device$/raw/mds/enable", "/$device$/raw/mds/source", "/$device$/raw/mds/drive"}) {
      module.session().setInt(NodePath(module.devicePath(i, pattern)), 0);
    }
  }
}

void Module::MultiDeviceSyncStrategyLorn::syncOscillatorPhases() {
  Module& module = *module_;
  for (size_t i = 0; i < module.deviceCount(); ++i) {
    module.session().setInt(NodePath(module.devicePath(i, "/$device$/raw/mds/oscresetmask")), 4294967295LL);
    module.session().setInt(NodePath(module.devicePath(i, "/$device$/raw/mds/oscreset")), 1);
  }
  module.pause(kLornOscResetPauseMs);
}

void Module::MultiDeviceSyncStrategyLorn::warnHardwareRevision() {
  Module& module = *module_;
  std::vector<std::string> revisions;
  for (size_t i = 0; i < module.deviceCount(); ++i) {
    revisions.push_back(module.session().getString(NodePath(module.devicePath(i, "/$device$/system/boardrevisions/0"))));
  }
  size_t old = 0;
  for (const std::string& text : revisions) {
    const auto [major, minor] = parseRevision(text);
    if (major < 1 || (major == 1 && minor < 4)) ++old;
  }
  const bool allEqual = std::adjacent_find(revisions.begin(), revisions.end(), std::not_equal_to<>()) == revisions.end();
  if (old > 0 && !allEqual) {
    module.appendMessage("\nWarning: found " + std::to_string(old) + " out of " + std::to_string(revisions.size()) +
                         " devices with hardware revision < 1.4. Degraded precision is expected.");
  }
}

}  // namespace vorlix
