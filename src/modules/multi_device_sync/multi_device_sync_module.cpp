/*
 * Drives a group of devices through a state machine that synchronises them and then watches that
 * they stay so. Ownership is settled through the group's LOCKED, STATUS, KEEPALIVE and DEVICES
 * nodes, which other sessions see too. Each turn of run() carries out the step for state_, reacts
 * to a withdrawn start and chooses the next step. prepareDevices() picks a strategy by device
 * family and must succeed before syncing or monitoring is entered. Failures lead to the stop
 * state, which reports the error, releases the strategy and returns to idle.
 */
#include "modules/multi_device_sync/multi_device_sync_module.h"

#include <boost/algorithm/string/classification.hpp>
#include <boost/algorithm/string/split.hpp>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <limits>
#include <mutex>

#include "foundation/logger.h"
#include "foundation/node_path.h"
#include "foundation/qz_exception.h"
#include "foundation/timing.h"
#include "modules/framework/module_param.h"
#include "modules/multi_device_sync/multi_device_sync_maker.h"
#include "modules/multi_device_sync/multi_device_sync_strategies.h"
#include "session/client_session.h"
#include "session/device_type_lookup.h"

namespace vorlix {

namespace {

constexpr const char* kGroupTemplate = "/QZ/MDS/GROUPS/$group$/";
constexpr const char* kTimePattern = "/$device$/status/time";
constexpr const char* kTimeBasePattern = "/$device$/system/properties/timebase";
constexpr const char* kStartPattern = "/$device$/raw/mds/start";
constexpr const char* kReadyPattern = "/$device$/raw/mds/ready";
constexpr const char* kTrigDelayPattern = "/$device$/raw/mds/trigdelay";
// Both are masks on the ready node's value and are tested separately: 12 carries both, and
// allDevicesReady() then answers false because of the error.
constexpr int64_t kReadyBit = 4;
constexpr int64_t kErrorBit = 8;
// Pieces of the default pause: a stopping module ends a long pause at the next one.
constexpr int64_t kPausePieceMs = 100;

const char* statusName(int64_t value) {
  switch (value) {
    case MultiDeviceSyncModule::kStatusError: return "STATUS_ERROR";
    case MultiDeviceSyncModule::kStatusNew: return "STATUS_NEW";
    case MultiDeviceSyncModule::kStatusSync: return "STATUS_SYNC";
    case MultiDeviceSyncModule::kStatusAlive: return "STATUS_ALIVE";
    default: return "unknown status";
  }
}

// A steady clock, so that a change of the system time cannot shorten or stretch the wait for the
// group lock.
int64_t steadyMilliseconds() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

}  // namespace

// Compressing merges neighbouring commas, but one at either end still yields an empty piece, which
// the loop drops: ",a,,b," gives a and b. An empty text gives an empty list.
std::vector<std::string> splitDeviceList(const std::string& text) {
  std::vector<std::string> pieces;
  boost::algorithm::split(pieces, text, boost::algorithm::is_any_of(","), boost::algorithm::token_compress_on);
  std::vector<std::string> devices;
  for (auto& piece : pieces) {
    if (!piece.empty()) devices.push_back(std::move(piece));
  }
  return devices;
}

MultiDeviceSyncModule::MultiDeviceSyncModule(threading::ExceptionCarrier& carrier, ClientSession& session,
                                             const std::string& directory, const std::string& saveContext)
    : BasicCoreModule("multiDeviceSyncModule", carrier, session, directory, saveContext) {
  timing_.nowMs = steadyMilliseconds;
  timing_.sleep = [this](int64_t milliseconds) {
    // In pieces, so that clearing the module does not wait out a long pause.
    for (int64_t left = milliseconds; left > 0 && !isStopped(); left -= kPausePieceMs) {
      // The last piece is only what is left: 250 ms are slept as 100, 100 and 50.
      sleepMilliseconds(std::min(left, kPausePieceMs));
    }
  };
  // The turn reads startFlag_ and phaseSync_ directly but resets them through their parameters.
  // Status and message are read-only to users; only the module's own calls change them.
  ModuleParamRegistrar params = registrar();
  const int32_t normal = ModuleParam::kNormal;
  params.makeInt(groupParam_, "group", {-1, std::numeric_limits<int64_t>::max()}, int64_t{-1},
                 std::make_unique<ModuleValueRefVoid<long long>>(), [this] { onGroupChanged(); }, normal);
  params.makeString(devicesParam_, "devices", devicesText_, this, &MultiDeviceSyncModule::onDevicesChanged, normal);
  params.makeBoolRef(startParam_, "start", {0, 1}, startFlag_, normal);
  params.makeInt(statusParam_, "status", ModuleParamLimits<int64_t>::none(), 0, ModuleParam::kReadOnly);
  params.makeString(messageParam_, "message", "", std::make_unique<ModuleValueRefVoid<std::string>>(), {},
                    ModuleParam::kReadOnly);
  params.makeInt(recoverParam_, "recover", {0, 1}, 0, normal);
  params.makeBoolRef(phaseSyncParam_, "phasesync", {0, 1}, phaseSync_, normal);
}

MultiDeviceSyncModule::~MultiDeviceSyncModule() = default;

// An empty function keeps the one in place, whereas the lock time-out is taken over whatever it
// holds.
void MultiDeviceSyncModule::setTiming(Timing timing) {
  if (timing.sleep) timing_.sleep = std::move(timing.sleep);
  if (timing.nowMs) timing_.nowMs = std::move(timing.nowMs);
  timing_.lockTimeoutMs = timing.lockTimeoutMs;
}

void MultiDeviceSyncModule::onLoopStart() { setPriorityOfCurrentThread(normal); }

double MultiDeviceSyncModule::doProgress() { return 0.0; }

bool MultiDeviceSyncModule::doTimestamp(uint64_t& /*lastSeen*/) { return true; }

// Waits go through timing_, so a sleep given to setTiming() replaces those of the turn and of the
// lock request alike.
void MultiDeviceSyncModule::pause(int64_t milliseconds) { timing_.sleep(milliseconds); }

// For group 3 the leaf LOCKED gives /QZ/MDS/GROUPS/3/LOCKED. Until onGroupChanged() has created
// the replacer, the placeholder stays in the path.
std::string MultiDeviceSyncModule::groupPath(const char* leaf) const {
  const std::string pattern = std::string(kGroupTemplate) + leaf;
  return groupReplacer_ ? groupReplacer_->replace(pattern) : pattern;
}

std::string MultiDeviceSyncModule::devicePath(size_t device, const std::string& pattern) const {
  return devices_.at(device).replace(pattern);
}

const std::string& MultiDeviceSyncModule::serial(size_t device) const { return serials_.at(device); }

void MultiDeviceSyncModule::setMessage(const std::string& text) {
  VORLIX_LOG(debug) << text;
  messageParam_->set(text);
}

void MultiDeviceSyncModule::appendMessage(const std::string& text) {
  VORLIX_LOG(debug) << text;
  messageParam_->set(messageParam_->value() + text);
}

// Compares each device with its neighbour only, so three devices take two comparisons, 0 with 1
// and 1 with 2. The two stamps are read one after the other, so the time between the reads is part
// of the difference and the tolerance has to allow for it. A node that cannot be read counts as a
// failed check. Needs timeBase_ from prepareDevices().
bool MultiDeviceSyncModule::checkTimestamps(double tolerance) {
  try {
    for (size_t i = 0; i + 1 < devices_.size(); ++i) {
      const double first = static_cast<double>(session().getInt(NodePath(devicePath(i, kTimePattern)))) * timeBase_;
      const double second =
          static_cast<double>(session().getInt(NodePath(devicePath(i + 1, kTimePattern)))) * timeBase_;
      const double difference = std::fabs(first - second);
      if (difference > tolerance) {
        char text[64];
        std::snprintf(text, sizeof text, "%f", difference);
        setMessage(std::string("Timestamp mismatch detected (") + text + "). ");
        return false;
      }
    }
  } catch (const QZException&) {
    setMessage("Unable to get timestamp from all devices.");
    return false;
  }
  return true;
}

// order[n] is the old index of the device that moves to place n: {2, 0, 1} turns a, b, c into c,
// a, b. The new lists are built aside, so an index out of range throws before the members change.
void MultiDeviceSyncModule::reorderDevices(const std::vector<size_t>& order) {
  std::vector<PlaceholderReplacer> devices;
  std::vector<std::string> serials;
  for (const size_t index : order) {
    devices.push_back(devices_.at(index));
    serials.push_back(serials_.at(index));
  }
  devices_ = std::move(devices);
  serials_ = std::move(serials);
}

// ---------------------------------------------------------------------------
// The synchronisation engine of Vesk and Pralo devices

void MultiDeviceSyncModule::setStartAll(int64_t value) {
  for (size_t i = 0; i < devices_.size(); ++i) session().syncSetInt(NodePath(devicePath(i, kStartPattern)), value);
}

// The place in the list decides the role: device 0 gets a start value of its own and the others
// share one, so the order must be settled before this call.
void MultiDeviceSyncModule::armTrigger() {
  for (size_t i = 0; i < devices_.size(); ++i) {
    session().syncSetInt(NodePath(devicePath(i, kStartPattern)), i == 0 ? 11 : 12);
  }
}

void MultiDeviceSyncModule::startMonitoring() { setStartAll(9); }

// Does not stop at the first device that is not ready, so an error on a later one is still logged
// and noted. deviceError_ is only raised here, not cleared.
bool MultiDeviceSyncModule::allDevicesReady() {
  bool ready = true;
  for (size_t i = 0; i < devices_.size(); ++i) {
    const int64_t value = session().getInt(NodePath(devicePath(i, kReadyPattern)));
    if ((value & kReadyBit) == 0) {
      VORLIX_LOG(debug) << serials_[i] << " does not have the state " << kReadyBit << " - has " << value % 256 << " ("
                        << value << ")";
      ready = false;
    }
    if ((value & kErrorBit) != 0) {
      VORLIX_LOG(debug) << "Error received from " << serials_[i];
      ready = false;
      deviceError_ = true;
    }
  }
  return ready;
}

// For Pralo both nodes must agree, and the source is read only when the status is 0. families_ is
// filled by prepareDevices(), so that has to run first.
bool MultiDeviceSyncModule::isExternalClockLocked(size_t device) {
  if (families_.at(device) == DeviceFamily::Pralo) {
    return session().getInt(NodePath(devicePath(device, "/$device$/system/clocks/referenceclock/status"))) == 0 &&
           session().getInt(NodePath(devicePath(device, "/$device$/system/clocks/referenceclock/source"))) == 1;
  }
  return session().getInt(NodePath(devicePath(device, "/$device$/system/extclk"))) == 1;
}

bool MultiDeviceSyncModule::checkDelayRange(int64_t delay, size_t device) {
  if (delay >= std::numeric_limits<int32_t>::min() && delay <= std::numeric_limits<int32_t>::max()) return true;
  setMessage("Error: Trigger delay out of range for device " + std::to_string(device));
  return false;
}

// Returns false, with the message set by checkDelayRange(), before any node is written if a delay
// does not fit 32 bits.
bool MultiDeviceSyncModule::prepareTimestamps() {
  const size_t count = devices_.size();
  const bool vesk = family_ == DeviceFamily::Vesk;
  // Device f >= 1 waits for the pulse to come back to device 0 through the devices
  // after it: the delay of device 0 plus those of devices f + 1 to N - 1. Summed in
  // 64 bits and checked before anything is written.
  std::vector<int64_t> delays(count, 0);
  if (vesk) {
    int64_t sum = 0;
    // With four devices of delays d0 to d3, device 3 waits d0, device 2 waits d0 + d3 and device 1
    // waits d0 + d3 + d2. The modulo makes the last device begin with d0. The list must not be
    // empty, as count - 1 would wrap; prepareDevices() demands two devices.
    for (size_t f = count - 1; f >= 1; --f) {
      sum += deviceRecords_.at((f + 1) % count).delay;
      if (!checkDelayRange(sum, f)) return false;
      delays[f] = sum;
    }
  }
  // Goes from the last device to the first, for three devices 2, 1, 0, so those waiting for the
  // pulse have their delay and start value before device 0 gets its own.
  for (size_t k = 0; k < count; ++k) {
    const size_t f = count - 1 - k;
    if (vesk) {
      if (f != 0) {
        VORLIX_LOG(status) << "Setting delay for device " << f << " to " << delays[f];
      }
      // Device 0 is written as well, with 0, which replaces a delay left from an earlier run.
      session().setInt(NodePath(devicePath(f, kTrigDelayPattern)), delays[f]);
    }
    session().syncSetInt(NodePath(devicePath(f, kStartPattern)), 10);
  }
  return true;
}

// ---------------------------------------------------------------------------
// The turn

void MultiDeviceSyncModule::run() {
  // Parameter changes are taken in first, so this turn already acts on them. A finished module
  // does nothing beyond that.
  processCommands();
  if (finishedFlag) {
    pause(kFinishedSleepMs);
    return;
  }
  // The state the turn began with. The check for a withdrawn start below needs it, because
  // synchronize() may already have moved state_ on to monitoring or stop.
  const State before = state_;
  switch (before) {
    case idle:
      startSync();
      break;
    case syncing:
      // Not once `start` was set back to 0, or the module asked to stop, since
      // the last turn chose it: the release below follows.
      if (tryBeginChosenStep([this] { return startFlag_; })) state_ = static_cast<State>(strategy_->synchronize());
      break;
    case stop:
      // Comes before start is reset: reportStatus() repeats an error that is already shown only
      // while startFlag_ is set. Start then goes to 0, so that idle does not try again by itself.
      reportStatus(kStatusError);
      if (strategy_) strategy_->release();
      startParam_->setInt(0);
      state_ = idle;
      // When requestGroup() gave up, the lock was not granted to this module, so it is left alone.
      // The mark is cleared for the next attempt.
      if (!groupNotGranted_) session().setInt(NodePath(groupPath("LOCKED")), 0);
      groupNotGranted_ = false;
      break;
    case monitoring:
      // After a check, kMonitorTurns turns pass without one and the next turn checks again.
      if (++monitorCounter_ > kMonitorTurns) {
        monitorCounter_ = 0;
        if (strategy_->monitor()) {
          reportStatus(kStatusAlive);
        } else {
          state_ = stop;
        }
      }
      break;
  }
  // Start was taken back by the user: a normal end that reports a new status, not an error. A turn
  // that began in stop is left out, since it has already released everything.
  if (!startFlag_ && (before == syncing || before == monitoring)) {
    setMessage("");
    reportStatus(kStatusNew);
    if (strategy_) strategy_->release();
    session().setInt(NodePath(groupPath("LOCKED")), 0);
    state_ = idle;
  }
  // Chosen at the end of the turn and begun in the next, so commands that arrive in between can
  // still call it off.
  if (state_ == syncing) chooseStep();
  if (state_ == syncing || state_ == monitoring) {
    if (++keepAliveCounter_ > kKeepAliveTurns) {
      session().setInt(NodePath(groupPath("KEEPALIVE")), 1);
      keepAliveCounter_ = 0;
    }
  }
  // A one-time request: the flag is reset even when there is no strategy yet, so it is dropped and
  // not kept for later.
  if (phaseSync_) {
    if (strategy_) strategy_->syncOscillatorPhases();
    phaseSyncParam_->setInt(0);
  }
  pause(kTurnSleepMs);
}

// Runs on each idle turn, also without start, so that the parameters follow a group held by
// another session. Stays in idle unless a start or a recovery gets through or fails.
void MultiDeviceSyncModule::startSync() {
  if (session().getInt(NodePath(groupPath("LOCKED"))) != 0) {
    setMessage("Devices are synchronized by another session.");
    // Set directly and not through reportStatus(), which would also write the STATUS node of a
    // group that belongs to someone else.
    statusParam_->setInt(session().getInt(NodePath(groupPath("STATUS"))));
    adoptGroupDevices();
    pause(kBusyGroupPauseMs);
    return;
  }
  const int64_t groupStatus = session().getInt(NodePath(groupPath("STATUS")));
  // Such a status on an unlocked group was left by a holder that is gone. With recover set the
  // group is taken over, otherwise the status is reset on start.
  const bool held = groupStatus == kStatusSync || groupStatus == kStatusAlive;
  if (recoverParam_->value() != 0 && held) {
    regainGroup(groupStatus);
    return;
  }
  if (!startFlag_ && groupStatus == kStatusNew && !messageParam_->value().empty()) messageParam_->set("");
  if (!startFlag_) return;
  if (recoverParam_->value() == 0 && held) reportStatus(kStatusNew);
  // Done before the group is requested, so an unusable device list does not take the lock.
  if (!prepareDevices()) {
    state_ = stop;
    return;
  }
  setMessage("Starting Multi-Device Sync.");
  // groupStatus is the value read before the reset above. If STATUS was alive, this turn writes
  // new and ends here, still idle; the next turn reads new and goes on to the request.
  if (groupStatus != kStatusError && groupStatus != kStatusNew) return;
  if (!requestGroup()) {
    state_ = stop;
    return;
  }
  reportStatus(kStatusSync);
  // Published for other sessions, which take the list over in adoptGroupDevices().
  session().setString(NodePath(groupPath("DEVICES")), devicesText_);
  state_ = syncing;
  strategy_->prepare();
}

// The order matters: the lock comes first, then the group's device list, then prepareDevices(),
// which works on the list just adopted. Only a group that was alive goes on to monitoring.
void MultiDeviceSyncModule::regainGroup(int64_t groupStatus) {
  if (!requestGroup()) {
    state_ = stop;
    return;
  }
  VORLIX_LOG(debug) << "Regaining group control.";
  if (!adoptGroupDevices()) {
    state_ = stop;
    return;
  }
  if (groupStatus == kStatusSync) {
    // The holder vanished in the middle of a synchronisation.
    setMessage("Error during synchronization.");
    state_ = stop;
    return;
  }
  if (!prepareDevices()) {
    state_ = stop;
    return;
  }
  // Recovery needs no start from the user, but monitoring does: with the flag at 0 the next turn
  // would release the group again.
  startParam_->setInt(1);
  reportStatus(kStatusAlive);
  setMessage("Multi-Device Sync done. Monitoring...");
  checkAtNextTurn();
  state_ = monitoring;
}

// Writes the keep-alive and waits for LOCKED to become non-zero; the grant comes from elsewhere,
// as nothing here sets it. LOCKED is read before the deadline is tested, so even a time-out of 0
// looks once. A stopping module gives up the same way as a time-out.
bool MultiDeviceSyncModule::requestGroup() {
  session().setInt(NodePath(groupPath("KEEPALIVE")), 1);
  const int64_t deadline = timing_.nowMs() + timing_.lockTimeoutMs;
  while (session().getInt(NodePath(groupPath("LOCKED"))) == 0) {
    if (timing_.nowMs() >= deadline || isStopped()) {
      setMessage("Error: Timeout while waiting for the group lock.");
      groupNotGranted_ = true;
      return false;
    }
    pause(kLockPollMs);
  }
  return true;
}

bool MultiDeviceSyncModule::adoptGroupDevices() {
  const std::string text = session().getString(NodePath(groupPath("DEVICES")));
  // The text comes from another session: serials only, so that no device path is
  // built from it that points elsewhere in the tree.
  for (const std::string& item : splitDeviceList(text)) {
    if (!isDeviceId(item)) {
      setMessage("Error: Invalid device list in group.");
      return false;
    }
  }
  // Reached only when every serial passed, so a bad list leaves the present devices unchanged. An
  // empty text passes too, and prepareDevices() then refuses it for having fewer than two devices.
  devicesParam_->set(text);
  return true;
}

// Skips the write only if the parameter and the group node both hold the value already. An error
// while start is set is written regardless, so a second failed start is reported again. Locks
// moduleMutex() itself, so the caller must not hold it.
void MultiDeviceSyncModule::reportStatus(int64_t value) {
  if (statusParam_->value() == value && session().getInt(NodePath(groupPath("STATUS"))) == value &&
      !(value == kStatusError && startFlag_)) {
    return;
  }
  std::lock_guard<std::mutex> guard(moduleMutex());
  VORLIX_LOG(debug) << "New Status " << statusName(value);
  statusParam_->setInt(value);
  session().setInt(NodePath(groupPath("STATUS")), value);
}

bool MultiDeviceSyncModule::prepareDevices() {
  // Dropped first, so every failure below leaves no strategy; this is why the stop state tests for
  // one before releasing it.
  strategy_.reset();
  if (devices_.size() < 2) {
    setMessage("Error: Too few devices detected!");
    return false;
  }
  families_.clear();
  DeviceFamily reference = DeviceFamily::none;
  try {
    for (const std::string& device : serials_) {
      const DeviceFamily family = getDeviceType(session(), device).getFamily();
      families_.push_back(family);
      if (reference == DeviceFamily::none) {
        reference = family;
      } else if (family != reference) {
        setMessage("Error: Devices are of incompatible types!");
        return false;
      }
    }
  } catch (const QZException&) {
    setMessage("Error: Could not connect all devices.");
    return false;
  }
  family_ = reference;
  // Device 0's time base scales the timestamps of all devices in checkTimestamps().
  timeBase_ = session().getDouble(NodePath(devicePath(0, kTimeBasePattern)));
  switch (family_) {
    case DeviceFamily::Tamber:
      strategy_ = std::make_shared<MultiDeviceSyncStrategyTamber>(*this);
      return true;
    case DeviceFamily::Vesk:
      strategy_ = std::make_shared<MultiDeviceSyncStrategyVesk>(*this);
      return true;
    case DeviceFamily::Lorn:
      strategy_ = std::make_shared<MultiDeviceSyncStrategyLorn>(*this);
      return true;
    case DeviceFamily::Pralo:
      strategy_ = std::make_shared<MultiDeviceSyncStrategyPralo>(*this);
      return true;
    default:
      setMessage("Error: Unkown device family " + toString(family_));
      return false;
  }
}

void MultiDeviceSyncModule::onGroupChanged() {
  groupReplacer_.emplace("group", "");
  groupReplacer_->setSigned("group", groupParam_->value());
}

// The three lists run in parallel, index i meaning the same device in each. Delays start afresh
// with every change of the list, while families_ waits for prepareDevices().
void MultiDeviceSyncModule::onDevicesChanged() {
  devices_.clear();
  serials_.clear();
  deviceRecords_.clear();
  for (std::string& device : splitDeviceList(devicesText_)) {
    devices_.emplace_back("device", device);
    // Moved from only after the replacer above has read it.
    serials_.push_back(std::move(device));
    deviceRecords_.push_back(DeviceRecord{});
  }
}

std::shared_ptr<CoreModule> makeMultiDeviceSyncModule(const ModuleMakerArguments& arguments) {
  return SharedMaker<MultiDeviceSyncModule>::make(arguments.carrier, arguments.session, arguments.directory,
                                                  arguments.saveContext);
}

}  // namespace vorlix
