/*
 * Brings several devices onto a common clock and timestamp, with one sequence per device family:
 * Tamber, Lorn, Vesk and Pralo. Tamber finishes within a single synchronize call, while the others
 * keep a step number and do one step per call, returning kSyncing until they end in kMonitoring
 * or, for Vesk and Pralo, kStop. Vesk and Pralo share a step machine whose wait step polls the
 * devices between commands and whose error step ends the sequence on the following call. Device 0
 * leads in each family, so the order of the module's device list matters throughout. The
 * strategies share the module's turn counter, which has to be zeroed before each counted wait.
 */
#include "modules/multi_device_sync/multi_device_sync_strategies.h"

#include <boost/algorithm/string/classification.hpp>
#include <boost/algorithm/string/split.hpp>

#include <algorithm>
#include <charconv>
#include <cmath>
#include <optional>
#include <vector>

#include "foundation/logger.h"
#include "foundation/node_path.h"
#include "foundation/qz_exception.h"
#include "nodedata/core_node_tree.h"
#include "session/client_session.h"

namespace vorlix {

namespace {

using Module = MultiDeviceSyncModule;

constexpr const char* kSyncDone = "Sync Done. Monitoring...";
// Together with kSyncing and kMonitoring, this is what synchronize returns: syncing while steps
// remain, monitoring once the sequence is complete, stop when an error ended it.
constexpr int32_t kStop = Module::stop;
// Holds a tick count, not seconds: Tamber multiplies it by the module's time base, while Vesk and
// Pralo calculate in ticks directly.
constexpr const char* kTimePattern = "/$device$/status/time";
constexpr const char* kTimestampPattern = "/$device$/raw/mds/timestamp";
constexpr int32_t kSyncing = Module::syncing;
constexpr int32_t kMonitoring = Module::monitoring;
// Turns step 3 of the Lorn sequence lets pass before it reports done.
constexpr uint64_t kLornSettlingTurns = 50;
constexpr int64_t kLornOscResetPauseMs = 1000;

constexpr const char* kStartPattern = "/$device$/raw/mds/start";
constexpr const char* kTriggerPattern = "/$device$/raw/mds/trigger";
constexpr const char* kIndexPattern = "/$device$/raw/mds/index";
constexpr const char* kTrigDelayPattern = "/$device$/raw/mds/trigdelay";
constexpr const char* kPraloModePattern = "/$device$/raw/system/mds/mode";
constexpr const char* kRefClockStatusPattern = "/$device$/system/clocks/referenceclock/status";
constexpr const char* kRefClockSourcePattern = "/$device$/system/clocks/referenceclock/source";
// Both bits are read from the trigger node. The chain check tests this one after each pulse, and
// the oscillator phase sync tests the other.
constexpr int64_t kActivityBit = 1;
constexpr int64_t kSyncPulseBit = 2;
// The common future timestamp lies this many ticks above the latest device time.
constexpr uint64_t kTimestampLead = uint64_t{1} << 37;
// Counted in turns by waitForDevices, which divides by 100, so 5000 becomes a limit of 50 turns.
constexpr uint32_t kReadyTimeoutMs = 5000;
constexpr int64_t kTurnMs = 100;
constexpr int64_t kPulsePauseMs = 500;
// Readings of the reference clock status in step 0 of Pralo; the next ends it.
constexpr int kReferenceClockReadings = 101;
// Passes of the external lock wait, one per turn, beyond the first.
constexpr uint64_t kPraloLockPasses = 200;
// Trigger delay added per hop the pulse still has to go round a Pralo ring.
constexpr int64_t kPraloHopDelay = 3333;
constexpr const char* kLockWaitMessage = "Wait until all devices are locked to external clock...";
// The parenthesis stays open here; each failure in checkTriggerChain appends its reason and closes
// it.
constexpr const char* kChainError = "Error: Check if devices are correctly connected! (";

// Writes the value to the template's node of every device, in list order; a sync
// write (waiting for the acknowledgement) when asked.
void setAll(Module& module, const char* pattern, int64_t value, bool sync = false) {
  for (size_t i = 0; i < module.deviceCount(); ++i) {
    const NodePath path(module.devicePath(i, pattern));
    if (sync) {
      module.session().syncSetInt(path, value);
    } else {
      module.session().setInt(path, value);
    }
  }
}

// Succeeds only if the whole text is one number that fits 32 bits. The comparison of stop with end
// rejects trailing characters, so "4b" fails, as do an empty piece and an overflowing one.
bool parseDecimal(const std::string& text, int32_t& value) {
  const char* end = text.data() + text.size();
  const auto [stop, error] = std::from_chars(text.data(), end, value);
  return !text.empty() && error == std::errc() && stop == end;
}

}  // namespace

// Takes the first two dot-separated numbers and ignores any further ones, so "1.4.2" gives {1, 4}.
// Adjacent dots count as one separator. Text with fewer than two pieces, or with a piece that is
// not a number, gives {-1, -1}, which sorts below every real revision.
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
    // Converted to seconds because synctime is written as a double in seconds, unlike the tick
    // values the other families load.
    const double seconds = static_cast<double>(session.getInt(NodePath(module.devicePath(i, kTimePattern)))) *
                           module.timeBase();
    syncTime = std::max(syncTime, seconds);
  }
  // The target has to lie ahead of every device's present time. With devices at 12.3 s and 15.0 s,
  // the largest is 15.0 and all of them are given 16.0.
  syncTime += 1.0;
  // The followers get their clock, enable flag and target time before device 0 is touched again,
  // so they are prepared when its syncreset goes to 1 below.
  for (size_t i = 1; i < count; ++i) {
    session.setInt(NodePath(module.devicePath(i, "/$device$/system/extclk")), 1);
    session.setInt(NodePath(module.devicePath(i, "/$device$/system/syncenable")), 1);
    session.setDouble(NodePath(module.devicePath(i, "/$device$/system/synctime")), syncTime);
  }
  session.sync();
  session.setDouble(NodePath(module.devicePath(0, "/$device$/system/synctime")), syncTime);
  session.setInt(NodePath(module.devicePath(0, "/$device$/system/syncreset")), 1);
  session.sync();
  // Returns the flag to 0 so that syncreset acts as a pulse and a later run can raise it again.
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
      // loadTimestamps zeroed the counter, so calls that find 0 to 50 only count up, and the 52nd
      // call, which finds 51, reports completion.
      if (module_->strategyTurns() > kLornSettlingTurns) {
        module_->setMessage(kSyncDone);
        module_->checkAtNextTurn();
        // Has to come after setMessage, because the warning is appended to the completion message.
        warnHardwareRevision();
        return kMonitoring;
      }
      ++module_->strategyTurns();
      return kSyncing;
  }
}

// Enable is dropped on all devices before source, clock and drive are changed, and raised again
// only once these are set. Device 0 drives the line and is the only one not told to use an
// external clock here.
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
    // One device without a valid sync is enough to leave; step_ stays 1, so the next call checks
    // all of them again from the start.
    if (session.getInt(NodePath(module.devicePath(i, "/$device$/raw/mds/syncvalid"))) != 1) return;
  }
  int64_t& maximum = module.maximumTimestamp();
  // The maximum lives in the module and outlasts this call, so a value left by an earlier run
  // would otherwise win over the current readings.
  maximum = 0;
  for (size_t i = 0; i < module.deviceCount(); ++i) {
    maximum = std::max(maximum, session.getInt(NodePath(module.devicePath(i, kTimestampPattern))));
  }
  // Step 2 detects the next pulse by polling this node, so the subscription must exist before
  // step_ moves on.
  session.subscribe(NodePath(module.devicePath(0, kTimestampPattern)));
  module.setMessage("Waiting for pulse to start sync.");
  step_ = 2;
}

void Module::MultiDeviceSyncStrategyLorn::loadTimestamps() {
  Module& module = *module_;
  ClientSession& session = module.session();
  CoreNodeTree polled;
  session.pollAndAppend(0.02, 20, polled, 0);
  // Nothing has arrived yet. The subscription stays in place and step_ stays 2, so the next call
  // polls again.
  if (polled.empty()) return;
  session.unsubscribe(NodePath(module.devicePath(0, kTimestampPattern)));
  // Two seconds ahead, in timestamp ticks.
  const int64_t value = module.maximumTimestamp() + static_cast<int64_t>(std::trunc(2.0 / module.timeBase()));
  // Every device gets the same future value before any dspreset is written. The value builds on
  // the maximum gathered in step 1, not on a new reading.
  setAll(module, kTimestampPattern, value);
  setAll(module, "/$device$/raw/mds/dspreset", 1);
  module.setMessage("Waiting for synchronization to complete.");
  // Step 3 counts its settling turns from here.
  module.strategyTurns() = 0;
  step_ = 3;
}

// Checks the timestamps first and the armed flags only if they agree. A QZException while reading
// the flags is turned into a message and a false result; one thrown by checkTimestamps is outside
// the try block and passes to the caller.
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
    // The value is 2^32 - 1, a mask with all 32 bits set. It is written before oscreset on the
    // same device, so the mask is in place when the reset is requested.
    module.session().setInt(NodePath(module.devicePath(i, "/$device$/raw/mds/oscresetmask")), 4294967295LL);
    module.session().setInt(NodePath(module.devicePath(i, "/$device$/raw/mds/oscreset")), 1);
  }
  module.pause(kLornOscResetPauseMs);
}

// Warns only about a mixed set: at least one device is below 1.4 and the revision texts are not
// all the same. For "1.3" and "1.4" it reports 1 out of 2, while two devices at "1.3" give no
// warning.
void Module::MultiDeviceSyncStrategyLorn::warnHardwareRevision() {
  Module& module = *module_;
  std::vector<std::string> revisions;
  for (size_t i = 0; i < module.deviceCount(); ++i) {
    revisions.push_back(module.session().getString(NodePath(module.devicePath(i, "/$device$/system/boardrevisions/0"))));
  }
  size_t old = 0;
  for (const std::string& text : revisions) {
    const auto [major, minor] = parseRevision(text);
    // A revision that could not be parsed arrives as -1 and is therefore counted as old.
    if (major < 1 || (major == 1 && minor < 4)) ++old;
  }
  // Looks for the first neighbouring pair that differs; finding none means all texts are equal.
  // The raw texts are compared, so "1.4" and "1.4.0" count as different.
  const bool allEqual = std::adjacent_find(revisions.begin(), revisions.end(), std::not_equal_to<>()) == revisions.end();
  if (old > 0 && !allEqual) {
    module.appendMessage("\nWarning: found " + std::to_string(old) + " out of " + std::to_string(revisions.size()) +
                         " devices with hardware revision < 1.4. Degraded precision is expected.");
  }
}

// ---------------------------------------------------------------------------
// The step machine of Vesk and Pralo

int32_t Module::MultiDeviceSyncStrategySteps::synchronize() {
  Module& module = *module_;
  // The result is dropped here; only the call at the end of the turn can change the outcome to
  // kStop.
  module.takeDeviceError();
  int32_t result = kSyncing;
  if (step_ == errorStep_) {
    result = kStop;
  } else if (step_ == waitStep_) {
    waitForDevices();
  } else {
    result = runStep();
  }
  // A device that reported an error ends the synchronisation in this turn.
  return module.takeDeviceError() ? kStop : result;
}

// Parks the sequence in the wait step until all devices are ready, then continues at next. Callers
// issue their device commands first and must not change step_ afterwards, as that would cancel the
// wait.
void Module::MultiDeviceSyncStrategySteps::armWait(std::string timeoutText, uint32_t timeoutMs, int32_t next) {
  timeoutText_ = std::move(timeoutText);
  timeoutMs_ = timeoutMs;
  nextStep_ = next;
  step_ = waitStep_;
  // The counter is shared with externalLockWait, so turns spent there would otherwise shorten this
  // wait.
  module_->strategyTurns() = 0;
}

void Module::MultiDeviceSyncStrategySteps::waitForDevices() {
  Module& module = *module_;
  // Readiness is tested before the timeout, so devices that become ready in the very last turn
  // still succeed. The next step itself runs on the following call.
  if (module.allDevicesReady()) {
    step_ = nextStep_;
    return;
  }
  // The division turns milliseconds into turns of 100 ms. For 5000 the limit is 50: calls that
  // find 0 to 50 keep waiting, and one that finds 51 fails.
  if (module.strategyTurns() > timeoutMs_ / 100) fail(timeoutText_);
  ++module.strategyTurns();
}

// Only records the failure; the caller must return without setting step_ again, or the error would
// be lost.
void Module::MultiDeviceSyncStrategySteps::fail(const std::string& message) {
  module_->setMessage(message);
  step_ = errorStep_;
}

void Module::MultiDeviceSyncStrategySteps::calibrateTriggerLines(int32_t next) {
  module_->setMessage("Trigger line delay calibration...");
  module_->setStartAll(2);
  armWait("Timeout during trigger cable delay calibration. Please check the trigger cables.", kReadyTimeoutMs, next);
}

void Module::MultiDeviceSyncStrategySteps::measureTriggerLines(int32_t next) {
  module_->setMessage("Measuring trigger line delay...");
  module_->setStartAll(3);
  armWait("Timeout during delay measurement.", kReadyTimeoutMs, next);
}

void Module::MultiDeviceSyncStrategySteps::prepareTimestampSync(int32_t next) {
  module_->setMessage("Preparing to synchronize timestamps...");
  // Leaving at once matters: armWait would overwrite the error step with the wait step.
  if (!module_->prepareTimestamps()) {
    enterErrorStep();
    return;
  }
  armWait("Timeout during prepare timestamp sync.", kReadyTimeoutMs, next);
}

void Module::MultiDeviceSyncStrategySteps::armTimestampSync(int32_t next) {
  module_->setMessage("Arming trigger...");
  module_->armTrigger();
  armWait("Timeout during arming of timestamp synchronization.", kReadyTimeoutMs, next);
}

void Module::MultiDeviceSyncStrategySteps::startMonitoringStep(int32_t next) {
  module_->setMessage("Starting monitoring...");
  module_->startMonitoring();
  armWait("Timeout during finalization.", kReadyTimeoutMs, next);
}

int32_t Module::MultiDeviceSyncStrategySteps::done() {
  module_->setMessage("Synchronization done. Monitoring...");
  module_->checkAtNextTurn();
  return kMonitoring;
}

// Does one pass per call and returns true once every device is locked. With a limit of 50, calls
// that find the counter at 0 to 50 test the locks and the next one fails. False means either "not
// yet" or "failed", so callers advance only on true and otherwise leave step_ alone.
bool Module::MultiDeviceSyncStrategySteps::externalLockWait(uint64_t limit) {
  Module& module = *module_;
  if (module.strategyTurns() <= limit) {
    ++module.strategyTurns();
    for (size_t i = 0; i < module.deviceCount(); ++i) {
      if (!module.isExternalClockLocked(i)) return false;
    }
    return true;
  }
  // fail sets the heading of the message first; the loop then adds one line for each device that
  // is still not locked.
  fail("Timeout during external lock wait. The following device(s) did not lock in time:");
  for (size_t i = 0; i < module.deviceCount(); ++i) {
    if (!module.isExternalClockLocked(i)) module.appendMessage("\nDevice " + module.serial(i));
  }
  return false;
}

// Stores each measured delay in the device record for setTriggerDelays to sum. On false the error
// step is already entered, although records of earlier devices may have been updated.
bool Module::MultiDeviceSyncStrategySteps::readDelays() {
  Module& module = *module_;
  for (size_t i = 0; i < module.deviceCount(); ++i) {
    const int64_t delay = module.session().getInt(NodePath(module.devicePath(i, "/$device$/raw/mds/measure")));
    // The range is checked on the 64-bit value, before the cast below could cut it down to 32
    // bits.
    if (!module.checkDelayRange(delay, i)) {
      enterErrorStep();
      return false;
    }
    module.deviceRecords().at(i).delay = static_cast<int32_t>(delay);
    const std::string text = "Got delay of " + std::to_string(delay) + " for device " + std::to_string(i);
    module.setMessage(text);
    VORLIX_LOG(status) << text;
  }
  return true;
}

// Tests the whole set, so a caller that writes only after true never leaves some devices with new
// delays and others with old ones.
bool Module::MultiDeviceSyncStrategySteps::checkDelays(const std::vector<int64_t>& delays) {
  for (size_t i = 0; i < delays.size(); ++i) {
    if (!module_->checkDelayRange(delays[i], i)) {
      enterErrorStep();
      return false;
    }
  }
  return true;
}

uint64_t Module::MultiDeviceSyncStrategySteps::largestTime() {
  Module& module = *module_;
  uint64_t largest = 0;
  for (size_t i = 0; i < module.deviceCount(); ++i) {
    const auto time = static_cast<uint64_t>(module.session().getInt(NodePath(module.devicePath(i, kTimePattern))));
    VORLIX_LOG(debug) << "Timestamp device " << module.serial(i) << ":" << time;
    largest = std::max(largest, time);
  }
  return largest;
}

void Module::MultiDeviceSyncStrategySteps::writeTimestamp(size_t device, const char* pattern, uint64_t value) {
  Module& module = *module_;
  const std::string path = module.devicePath(device, pattern);
  module.session().syncSetInt(NodePath(path), static_cast<int64_t>(value));
  VORLIX_LOG(debug) << path << " = " << value;
}

// Both families pass the node to which their step 0 wrote 1, so any other reading means the device
// has left the external clock. The first such device is named and the rest are not read.
bool Module::MultiDeviceSyncStrategySteps::allClocksRead(const char* pattern) {
  Module& module = *module_;
  for (size_t i = 0; i < module.deviceCount(); ++i) {
    if (module.session().getInt(NodePath(module.devicePath(i, pattern))) != 1) {
      module.setMessage("Lost external clock with " + module.serial(i) + ".");
      return false;
    }
  }
  return true;
}

// ---------------------------------------------------------------------------
// Vesk

namespace {
// The wait and error numbers must not be reused as cases in runStep, because synchronize
// intercepts them before runStep is called.
constexpr int32_t kVeskWaitStep = 10;
constexpr int32_t kVeskErrorStep = 13;
// Passes of the external lock wait, one per turn, beyond the first.
constexpr uint64_t kVeskLockPasses = 50;
// Gives a limit of 120 turns in waitForDevices, against 50 for the other waits.
constexpr uint32_t kSlowClocksTimeoutMs = 12000;
// Ticks the timestamp pulse takes from one device to the next.
constexpr uint64_t kVeskHopTicks = 8;
}  // namespace

Module::MultiDeviceSyncStrategyVesk::MultiDeviceSyncStrategyVesk(MultiDeviceSyncModule& module)
    : MultiDeviceSyncStrategySteps(module, kVeskWaitStep, kVeskErrorStep) {}

int32_t Module::MultiDeviceSyncStrategyVesk::runStep() {
  Module& module = *module_;
  switch (step_) {
    case 0:
      module.setMessage(kLockWaitMessage);
      setAll(module, "/$device$/system/extclk", 1, true);
      module.strategyTurns() = 0;
      step_ = 1;
      return kSyncing;
    case 1:
      // On a timeout externalLockWait has already moved to the error step, so step_ may be set
      // only on success.
      if (externalLockWait(kVeskLockPasses)) step_ = 3;
      return kSyncing;
    case 3:
      calibrateTriggerLines(4);
      return kSyncing;
    case 4:
      measureTriggerLines(5);
      return kSyncing;
    case 5:
      // Sets step_ to 6 itself, or leaves the error step in place if a delay is out of range.
      setTriggerDelays();
      return kSyncing;
    case 6:
      module.setMessage("Synchronizing slower clocks...");
      for (size_t i = 0; i < module.deviceCount(); ++i) {
        module.session().syncSetInt(NodePath(module.devicePath(i, kStartPattern)), i == 0 ? 5 : 6);
      }
      armWait("Timeout during phase synchronization.", kSlowClocksTimeoutMs, 7);
      return kSyncing;
    case 7:
      prepareTimestampSync(8);
      return kSyncing;
    case 8:
      armTimestampSync(9);
      return kSyncing;
    case 9:
      module.setMessage("Synchronizing timestamps...");
      loadTimestamps();
      armWait("Timeout during timestamp synchronization.", kReadyTimeoutMs, 11);
      return kSyncing;
    case 11:
      startMonitoringStep(12);
      return kSyncing;
    case 12:
      return done();
    default:
      enterErrorStep();
      return kStop;
  }
}

void Module::MultiDeviceSyncStrategyVesk::setTriggerDelays() {
  Module& module = *module_;
  if (!readDelays()) return;
  // Device i waits for the pulse through devices 1 to i; summed in 64 bits.
  std::vector<int64_t> delays(module.deviceCount(), 0);
  int64_t sum = 0;
  for (size_t i = 1; i < delays.size(); ++i) {
    // Device 0's own delay is left out of the sum. Measured delays of 5, 10 and 20 give trigger
    // delays of 0, 10 and 30.
    sum += module.deviceRecords()[i].delay;
    delays[i] = sum;
  }
  if (!checkDelays(delays)) return;
  for (size_t i = 1; i < delays.size(); ++i) {
    module.session().syncSetInt(NodePath(module.devicePath(i, kTrigDelayPattern)), delays[i]);
  }
  step_ = 6;
}

void Module::MultiDeviceSyncStrategyVesk::loadTimestamps() {
  Module& module = *module_;
  const size_t count = module.deviceCount();
  // All times are read before the first write, so every device's value is derived from the same
  // base.
  const uint64_t base = largestTime() + kTimestampLead;
  for (size_t j = 0; j < count; ++j) {
    // Device j >= 1 sees the pulse after j - 1 hops of 8 ticks. Device 0 sees it only
    // when it closes the ring, after N hops, and the trigger delays align every device
    // to that return: its offset is N - 1, one hop beyond the last device. Computed
    // without wrap-around: "(j - 1) modulo N" in unsigned arithmetic would give N - 1
    // for device 0 only when N is a power of two (0 for three devices).
    const uint64_t offset = j == 0 ? count - 1 : j - 1;
    // For three devices the offsets are 2, 0 and 1, which gives base + 16, base and base + 8.
    writeTimestamp(j, "/$device$/raw/mds/timestamp", base + kVeskHopTicks * offset);
    if (j >= 1) module.session().syncSetInt(NodePath(module.devicePath(j, kStartPattern)), 8);
  }
  // Device 0 comes last: by now all timestamps are loaded and the other devices have their start
  // value of 8.
  module.session().syncSetInt(NodePath(module.devicePath(0, kStartPattern)), 7);
}

bool Module::MultiDeviceSyncStrategyVesk::monitor() {
  return module_->checkTimestamps(0.5) && allClocksRead("/$device$/system/extclk");
}

void Module::MultiDeviceSyncStrategyVesk::release() { module_->setStartAll(0); }

// Clears ready and start on all devices before any index is written, then numbers the devices by
// their place in the list.
void Module::MultiDeviceSyncStrategyVesk::prepare() {
  Module& module = *module_;
  for (size_t i = 0; i < module.deviceCount(); ++i) {
    module.session().syncSetInt(NodePath(module.devicePath(i, "/$device$/raw/mds/ready")), 0);
    module.session().syncSetInt(NodePath(module.devicePath(i, kStartPattern)), 0);
  }
  for (size_t i = 0; i < module.deviceCount(); ++i) {
    module.session().setInt(NodePath(module.devicePath(i, kIndexPattern)), static_cast<int64_t>(i));
  }
}

void Module::MultiDeviceSyncStrategyVesk::syncOscillatorPhases() {
  module_->setMessage("Osc sync not supported on Vesk.");
}

// ---------------------------------------------------------------------------
// Pralo

namespace {
// Steps of the Pralo sequence that are not plain numbers in the code below.
constexpr int32_t kPraloWaitStep = 11;
// Like the wait step, 14 has no case in runStep, since synchronize handles it first.
constexpr int32_t kPraloErrorStep = 14;
}  // namespace

Module::MultiDeviceSyncStrategyPralo::MultiDeviceSyncStrategyPralo(MultiDeviceSyncModule& module)
    : MultiDeviceSyncStrategySteps(module, kPraloWaitStep, kPraloErrorStep) {}

int32_t Module::MultiDeviceSyncStrategyPralo::runStep() {
  Module& module = *module_;
  switch (step_) {
    case 0:
      module.setMessage(kLockWaitMessage);
      // This wait happens inside a single call. On failure the error step is already set, and
      // returning kSyncing lets the next call report kStop.
      if (!waitForReferenceClock()) return kSyncing;
      setAll(module, kRefClockSourcePattern, 1, true);
      module.strategyTurns() = 0;
      step_ = 1;
      return kSyncing;
    case 1:
      if (externalLockWait(kPraloLockPasses)) {
        // The mode is switched on only after every device has locked, and before the trigger chain
        // is examined in step 2.
        setAll(module, kPraloModePattern, 1, true);
        step_ = 2;
      }
      return kSyncing;
    case 2:
      checkTriggerChain();
      return kSyncing;
    case 4:
      calibrateTriggerLines(5);
      return kSyncing;
    case 5:
      measureTriggerLines(6);
      return kSyncing;
    case 6:
      setTriggerDelays();
      return kSyncing;
    case 7:
      step_ = 8;
      return kSyncing;
    case 8:
      prepareTimestampSync(9);
      return kSyncing;
    case 9:
      armTimestampSync(10);
      return kSyncing;
    case 10:
      module.setMessage("Synchronizing timestamps...");
      loadTimestamps();
      // No wait step is armed here, unlike in Vesk's step 9; loadTimestamps contains fixed pauses
      // instead.
      step_ = 12;
      return kSyncing;
    case 12:
      startMonitoringStep(13);
      return kSyncing;
    case 13:
      return done();
    default:
      enterErrorStep();
      return kStop;
  }
}

// Loops until every device reads status 0, pausing 100 ms after each reading, including the
// successful one. Busy readings 1 to 101 are tolerated and the 102nd fails, which is about 10
// seconds of pauses.
bool Module::MultiDeviceSyncStrategyPralo::waitForReferenceClock() {
  Module& module = *module_;
  for (int reading = 1;; ++reading) {
    bool busy = false;
    for (size_t i = 0; i < module.deviceCount() && !busy; ++i) {
      busy = module.session().getInt(NodePath(module.devicePath(i, kRefClockStatusPattern))) != 0;
    }
    if (busy) {
      VORLIX_LOG(debug) << "Waiting for reference clock to finish.";
    }
    if (busy && reading > kReferenceClockReadings) {
      fail("Timeout while waiting for extclock to be ready.");
      return false;
    }
    module.pause(kTurnMs);
    if (!busy) return true;
  }
}

// Finds the wiring by pulsing one device at a time and seeing which single device notices. For
// four devices wired 0, 2, 1, 3 and back to 0, ordered grows to {0, 2, 1, 3}, and the closing
// pulse from device 3 must reach device 0. Any failure leaves the list and the indices unchanged.
void Module::MultiDeviceSyncStrategyPralo::checkTriggerChain() {
  Module& module = *module_;
  ClientSession& session = module.session();
  const size_t count = module.deviceCount();
  auto clearTriggers = [&] { setAll(module, kTriggerPattern, 0); };

  // Follow the pulse from device 0 from device to device.
  std::vector<size_t> ordered = {0};
  while (ordered.size() < count) {
    for (size_t i = 0; i < count; ++i) {
      session.setInt(NodePath(module.devicePath(i, kStartPattern)), 17);
      session.setInt(NodePath(module.devicePath(i, kTriggerPattern)), 0);
    }
    clearTriggers();
    // The pulse comes from the device found last, so each round extends the chain by one hop.
    session.setInt(NodePath(module.devicePath(ordered.back(), kTriggerPattern)), 1);
    module.pause(kPulsePauseMs);
    std::optional<size_t> found;
    for (size_t i = 0; i < count; ++i) {
      if ((session.getInt(NodePath(module.devicePath(i, kTriggerPattern))) & kActivityBit) == 0) continue;
      // Exactly one device may respond; a second one means the pulse is not passed along a simple
      // chain.
      if (found) {
        fail(std::string(kChainError) + "activity found at more than 1 device)");
        return;
      }
      found = i;
    }
    if (!found) {
      fail(std::string(kChainError) + "no activity found)");
      return;
    }
    // A device found twice closes a loop that leaves devices out.
    if (std::find(ordered.begin(), ordered.end(), *found) != ordered.end()) {
      fail(std::string(kChainError) + "loop not closed)");
      return;
    }
    ordered.push_back(*found);
  }

  // The closing pulse comes from the last device of the list as given, which is
  // documented as the connection order; it must reach device 0 and only it.
  clearTriggers();
  clearTriggers();
  session.syncSetInt(NodePath(module.devicePath(count - 1, kTriggerPattern)), 1);
  module.pause(kPulsePauseMs);
  bool closed = false;
  for (size_t i = 0; i < count; ++i) {
    if ((session.getInt(NodePath(module.devicePath(i, kTriggerPattern))) & kActivityBit) == 0) continue;
    if (closed) {
      fail(std::string(kChainError) + "activity found at more than 1 device)");
      return;
    }
    // A device other than 0 saw the pulse while device 0 did not; closed stays false and the check
    // below reports it.
    if (i != 0) break;
    closed = true;
  }
  // Nobody seeing it means an open end as much as another device seeing it.
  if (!closed) {
    fail(std::string(kChainError) + "loop not closed)");
    return;
  }
  for (size_t k = 0; k < count; ++k) {
    // The entries of ordered are positions in the old list, so the indices have to be written
    // before reorderDevices changes what a position refers to. In the example above, old device 2
    // gets index 1 and old device 1 gets index 2.
    session.setInt(NodePath(module.devicePath(ordered[k], kIndexPattern)), static_cast<int64_t>(k));
  }
  module.reorderDevices(ordered);
  // From here on, position i in the module's list is also the i-th device along the ring, which
  // the delay sums in setTriggerDelays depend on.
  step_ = 4;
  module.pause(kTurnMs);
}

void Module::MultiDeviceSyncStrategyPralo::setTriggerDelays() {
  Module& module = *module_;
  if (!readDelays()) return;
  const size_t count = module.deviceCount();
  const std::vector<DeviceRecord>& records = module.deviceRecords();
  // Device i waits for the pulse to come round to device 0 through the devices
  // after it, and 3333 for each of the N - i hops still to go. In 64 bits: the
  // devices take 32-bit values only, checked before anything is written.
  int64_t total = 0;
  for (const DeviceRecord& record : records) total += record.delay;
  std::vector<int64_t> delays(count, 0);
  int64_t before = 0;
  for (size_t i = 1; i < count; ++i) {
    before += records[i].delay;
    // For delays of 5, 10 and 20 the total is 35. Device 1 gets 35 + 2 * 3333 - 10 = 6691 and
    // device 2 gets 35 + 3333 - 30 = 3338. Device 0's own delay stays in every sum, as the last
    // hop leads back to it.
    delays[i] = total + static_cast<int64_t>(count - i) * kPraloHopDelay - before;
  }
  if (!checkDelays(delays)) return;
  // Starts at 0, so device 0 is explicitly given a delay of 0.
  for (size_t i = 0; i < count; ++i) {
    module.session().syncSetInt(NodePath(module.devicePath(i, kTrigDelayPattern)), delays[i]);
    VORLIX_LOG(status) << "Set delay of " << delays[i] << " for device " << i;
  }
  step_ = 7;
}

void Module::MultiDeviceSyncStrategyPralo::loadTimestamps() {
  Module& module = *module_;
  const uint64_t value = largestTime() + kTimestampLead;
  // Every device gets the same value, without the per-hop offsets Vesk adds.
  for (size_t i = 0; i < module.deviceCount(); ++i) writeTimestamp(i, "/$device$/RAW/SYSTEM/MDS/TIMESTAMP", value);
  module.pause(kPulsePauseMs);
  // Written to device 0 only, after all timestamps are loaded and the pause has passed.
  module.session().syncSetInt(NodePath(module.devicePath(0, kStartPattern)), 7);
  module.pause(kPulsePauseMs);
}

// Judges by the clock source alone; timestamps are not compared here as they are for the other
// families.
bool Module::MultiDeviceSyncStrategyPralo::monitor() { return allClocksRead(kRefClockSourcePattern); }

void Module::MultiDeviceSyncStrategyPralo::release() {
  setAll(*module_, kPraloModePattern, 0, true);
  module_->setStartAll(0);
}

// Works only from the state in which every device's start node reads 9; otherwise it leaves a
// message and changes nothing on the devices. Devices are first set to 13 or 14, then device 0
// gets 15, and the sync pulse bit must afterwards be set on all of them, device 0 included.
void Module::MultiDeviceSyncStrategyPralo::syncOscillatorPhases() {
  Module& module = *module_;
  ClientSession& session = module.session();
  const size_t count = module.deviceCount();
  module.setMessage("");
  for (size_t i = 0; i < count; ++i) {
    if (session.getInt(NodePath(module.devicePath(i, kStartPattern))) != 9) {
      module.setMessage("Not all devices were ready for oscillator linking, stopped\n");
      return;
    }
  }
  for (size_t i = 0; i < count; ++i) session.syncSetInt(NodePath(module.devicePath(i, kStartPattern)), i == 0 ? 13 : 14);
  module.pause(kPulsePauseMs);
  session.syncSetInt(NodePath(module.devicePath(0, kStartPattern)), 15);
  module.pause(kPulsePauseMs);
  bool allSeen = true;
  for (size_t i = 0; i < count; ++i) {
    if ((session.getInt(NodePath(module.devicePath(i, kTriggerPattern))) & kSyncPulseBit) == 0) allSeen = false;
  }
  if (allSeen) {
    module.setMessage("Osc phase sync done.\n");
  } else {
    module.setMessage("Not all devices received sync. pulse, review cabling and retry!\n");
    module.setStartAll(18);
  }
  // Monitoring is started again after success and failure alike, since the start values written
  // above took the devices out of the state they were in.
  module.startMonitoring();
  // Appended so that the result line set above, which ends in a line break, stays visible.
  module.appendMessage("Monitoring...");
}

}  // namespace vorlix
