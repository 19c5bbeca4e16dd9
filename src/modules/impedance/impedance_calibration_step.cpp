// One step of an impedance compensation: the settings snapshot, the device-state
// guards, the sweep of every range the step needs and the copy of each sweep into
// the trace of its range.
#include "modules/impedance/impedance_module.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <exception>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "foundation/device_type.h"
#include "foundation/exception_carrier.h"
#include "foundation/logger.h"
#include "foundation/node_path.h"
#include "foundation/placeholder_replacer.h"
#include "foundation/qz_exception.h"
#include "modules/framework/module_param.h"
#include "modules/impedance/calib_trace_fill.h"
#include "modules/impedance/freq_limits_min_range.h"
#include "modules/sweeper/sweeper.h"
#include "nodedata/core_node_tree.h"
#include "nodedata/core_sweeper_wave.h"
#include "nodedata/qz_data.h"
#include "session/client_session.h"

namespace vorlix {

namespace {

// Pause between setting the ranges of a trace and starting its sweep.
constexpr int64_t kSettleMs = 500;
constexpr int64_t kAmplifierSettleMs = 500;
constexpr int64_t kSweepPollMs = 100;
// Counted in poll turns: 128 turns of 100 ms put at least 12.8 s between two debug lines.
constexpr uint64_t kProgressLogEvery = 128;
constexpr double kProgressStep = 0.01;
// The open and load values are bits and are tested with &, so one mode can hold both. kModeLLL and
// kModeInternal are compared as whole values.
constexpr int32_t kModeOpenBit = 2;
constexpr int32_t kModeLoadBit = 4;
constexpr int32_t kModeLLL = 8;
constexpr int32_t kModeInternal = 16;
constexpr double kInternalAmplitude = 0.3;

const char* const kImpedanceSample = "/$device$/imps/0/sample";
const char* const kVoltageDemodSample = "/$device$/demods/$vDemod$/sample";
const char* const kCurrentDemodSample = "/$device$/demods/$cDemod$/sample";

// The settings a compensation must keep, in checking order.
enum class Compare { relative, boolean, int32 };
// One setting to watch. The message starts with a line break because the messages of all changed
// settings are appended to one headline.
struct SettingSpec {
  const char* path;
  const char* message;
  Compare compare;
};
// Also the number of snapshot values in use: settingsSnapshot_.values[i] belongs to kSettings[i],
// so table and snapshot must keep the same order and length.
constexpr size_t kCompensationSettings = 9;
const SettingSpec kSettings[kCompensationSettings] = {
    {"/$device$/imps/0/mode", "\nPlease do not change 2T/4T mode during compensation.", Compare::relative},
    {"/$device$/imps/0/auto/inputrange", "\nPlease do not enable or disable autoranging during compensation.",
     Compare::relative},
    {"/$device$/system/impedance/calib/cablelength", "\nPlease do not change the cable length during compensation.",
     Compare::relative},
    {"/$device$/imps/0/calib/internal/enable",
     "\nPlease do not enable or disable internal calibration during compensation.", Compare::relative},
    {"/$device$/imps/0/calib/user/enable", "\nPlease do not enable or disable user compensation during compensation.",
     Compare::relative},
    {"/$device$/imps/0/voltage/invert", "\nPlease do not enable or disable voltage invert during compensation.",
     Compare::boolean},
    {"/$device$/imps/0/current/invert", "\nPlease do not enable or disable current invert during compensation.",
     Compare::boolean},
    {"/$device$/imps/0/voltage/inputselect", "\nPlease do not change the voltage input during compensation.",
     Compare::int32},
    {"/$device$/imps/0/current/inputselect", "\nPlease do not change the current input during compensation.",
     Compare::int32},
};

// Compares a recorded value with the present one in the way the setting needs. As booleans 1 and 2
// are equal; as int32 only the low 32 bits count.
bool settingChanged(Compare compare, int64_t recorded, int64_t current) {
  switch (compare) {
    case Compare::relative:
      // The tolerance scales with the recorded value: recorded 1 against 0 differs by 1, far above
      // 1e-12. With recorded 0 the tolerance is 0, so any other value is a change.
      return std::abs(static_cast<double>(recorded) - static_cast<double>(current)) >
             1e-12 * static_cast<double>(recorded);
    case Compare::boolean:
      return (recorded != 0) != (current != 0);
    case Compare::int32:
      return static_cast<int32_t>(recorded) != static_cast<int32_t>(current);
  }
  return false;
}

// A device state held for a while: `make` writes the nodes, `end` writes them
// back. end() reports its failure; the destructor ends the guard only when end()
// did not run, and never throws (a failure is logged), so that a failure of the
// measurement inside the guard is the one that reaches the caller.
class DeviceStateGuard {
 public:
  using Writes = std::vector<std::pair<std::string, int64_t>>;
  // Writes the nodes of `make` in order and keeps `end` for later. The base class works on
  // finished paths, so the replacer used to build them need not outlive the constructor call.
  DeviceStateGuard(ClientSession& session, const char* name, const Writes& make, Writes end)
      : session_(session), name_(name), end_(std::move(end)) {
    try {
      for (const auto& [path, value] : make) session_.setInt(NodePath(path), value);
    } catch (...) {
      // Leave nothing half made.
      endQuietly();
      // A constructor that throws gets no destructor call, so the end writes have to run before
      // the exception travels on.
      throw;
    }
  }
  ~DeviceStateGuard() { endQuietly(); }
  // A copy would write the end values a second time, possibly while the original still holds the
  // state.
  DeviceStateGuard(const DeviceStateGuard&) = delete;
  DeviceStateGuard& operator=(const DeviceStateGuard&) = delete;

  // Call this on the normal path: a failed write then reaches the caller and fails the step, while
  // the destructor would only log it.
  void end() {
    if (ended_) return;
    // Set before the writes, so that a write that throws is not tried again by the destructor.
    ended_ = true;
    for (const auto& [path, value] : end_) session_.setInt(NodePath(path), value);
  }

 private:
  void endQuietly() noexcept {
    try {
      end();
    } catch (const std::exception& e) {
      VORLIX_LOG(error) << "Impedance module: " << name_ << " could not restore the device: " << e.what();
    } catch (...) {
      VORLIX_LOG(error) << "Impedance module: " << name_ << " could not restore the device.";
    }
  }

  // Held by reference, so the session must outlive the guard.
  ClientSession& session_;
  // Not copied; the derived guards pass string literals, which live long enough.
  const char* name_;
  Writes end_;
  bool ended_ = false;
};

class VoltageInputOffGuard : public DeviceStateGuard {
 public:
  VoltageInputOffGuard(ClientSession& session, const PlaceholderReplacer& paths)
      : DeviceStateGuard(session, "VoltageInputOffGuard", {{paths.replace("/$device$/sigins/0/on"), 0}},
                         {{paths.replace("/$device$/sigins/0/on"), 1}}) {}
};

class TwoTerminalModeGuard : public DeviceStateGuard {
 public:
  TwoTerminalModeGuard(ClientSession& session, const PlaceholderReplacer& paths)
      : DeviceStateGuard(session, "TwoTerminalModeGuard", {{paths.replace("/$device$/imps/0/mode"), 1}},
                         {{paths.replace("/$device$/imps/0/mode"), 0}}) {}
};

class InputRangeAutoOffGuard : public DeviceStateGuard {
 public:
  InputRangeAutoOffGuard(ClientSession& session, const PlaceholderReplacer& paths)
      : DeviceStateGuard(session, "InputRangeAutoOffGuard",
                         {{paths.replace("/$device$/imps/0/auto/inputrange"), 0},
                          {paths.replace("/$device$/sigins/0/autorange"), 1}},
                         {{paths.replace("/$device$/imps/0/auto/inputrange"), 1}}) {}
};

// The sweeper wave of the last chunk of a node of the read, or a failure that
// names what is missing.
const CoreSweeperWave& sweepWave(const CoreNodeTree& tree, const std::string& path) {
  // The returned reference points into the tree, so the tree must outlive it. A missing path, a
  // node of another type and an empty chunk each raise an exception that names the path.
  const auto found = tree.find(path);
  if (found == tree.end() || !found->second) VORLIX_THROW(QZException("The sweep delivered no data for " + path + "."));
  const auto* node = dynamic_cast<const qzData<CoreSweeperWave>*>(found->second.get());
  if (node == nullptr || node->chunks().empty() || node->chunks().back()->samples.empty()) {
    VORLIX_THROW(QZException("The sweep delivered no sweep result for " + path + "."));
  }
  return node->chunks().back()->samples.back();
}

// A column of a sweep must hold a value for every point of the trace.
template <class T>
const std::vector<T>& fullColumn(const std::vector<T>& column, const char* name, const std::string& path,
                                 size_t points) {
  // Columns shorter or longer than the trace are both refused, since the trace's lists are to stay
  // parallel to its frequencies.
  if (column.size() != points) {
    VORLIX_THROW(QZException("The sweep of " + path + " delivered " + std::to_string(column.size()) + " points of " +
                             name + " for a trace of " + std::to_string(points) + " points."));
  }
  return column;
}

}  // namespace

const std::vector<detail::CalibRange>& ImpedanceModule::compensationRanges() const {
  // The first match wins. The internal mode is 16 and lacks the load bit 4, so it never gets the
  // high-impedance list. With the current on an auxiliary input that list is passed over too.
  if (highImpedanceLoad_ && (mode_ & kModeLoadBit) != 0 && !currentInputAux_) return highImpedanceRanges_;
  if (mode_ == kModeInternal) return internalRanges_;
  return normalRanges_;
}

void ImpedanceModule::recordCompensationSettings() {
  PlaceholderReplacer paths("device", device_);
  for (size_t i = 0; i < kCompensationSettings; ++i) {
    // Read from the device, not from module members, so that later comparisons see changes made by
    // other clients.
    settingsSnapshot_.values[i] = session().getInt(NodePath(paths.replace(kSettings[i].path)));
  }
  settingsSnapshot_.recorded = true;
  // Inputs above 7 count as auxiliary. The flags are set only when a compensation starts, and the
  // choice of ranges, the number of sweeps and the validation depend on them.
  voltageInputAux_ = voltageInputSelect_ > 7;
  currentInputAux_ = currentInputSelect_ > 7;
}

// Compares the device with the snapshot. With restore, differing settings are written back and the
// result is false; without it nothing is written and a difference returns true, which makes the
// running step fail.
bool ImpedanceModule::checkCompensationSettings(bool restore) {
  PlaceholderReplacer paths("device", device_);
  std::string changes;
  bool changed = false;
  bool restored = false;
  for (size_t i = 0; i < kCompensationSettings; ++i) {
    const NodePath path(paths.replace(kSettings[i].path));
    const int64_t recorded = settingsSnapshot_.values[i];
    if (!settingChanged(kSettings[i].compare, recorded, session().getInt(path))) continue;
    changes += kSettings[i].message;
    if (restore) {
      session().setInt(path, recorded);
      restored = true;
    } else {
      changed = true;
    }
  }
  if (changed) {
    clearMessages();
    // With the bits at 0 the next step takes a new snapshot instead of restoring the old one.
    statusBits_ = 0;
    const std::string text = "Calibration data were invalidated as some settings changed during compensation." + changes;
    addMessage(kInformation, text);
    VORLIX_LOG(status) << text;
    return true;
  }
  if (restored) {
    const std::string text = "Reseted following parameters as they were changed between compensation steps:" + changes;
    addMessage(kInformation, text);
    VORLIX_LOG(status) << text;
  }
  return false;
}

// Sets the gains, input ranges and drive amplitude for one range and returns the amplitude, which
// the caller needs to scale the demodulator values. expectedR is the first value of the step's
// expected load; 0 stands for a short.
double ImpedanceModule::applyCalibRange(const detail::CalibRange& range, double expectedR) {
  ClientSession& device = session();
  double amplitude = device.getDouble(NodePath(devicePath("/$device$/sigouts/$sigout$/amplitudes/$amplitude$")));
  // The internal calibration ignores the user's amplitude and starts from 0.3; the limits below
  // can only lower it.
  if (mode_ == kModeInternal) amplitude = kInternalAmplitude;
  const double currentRange = range.currentRange;
  const double voltageRange = range.voltageRange;
  switch (static_cast<DeviceFamily>(deviceFamily_)) {
    case DeviceFamily::Tamber: {
      const NodePath currentGain(devicePath("/$device$/kolvanes/0/tamp/0/currentgain"));
      // Gains are written only when they differ, because each write costs a settling pause of 500
      // ms. Neighbouring ranges with the same gains avoid that wait.
      if (device.getInt(currentGain) != range.currentGain) {
        device.setInt(currentGain, range.currentGain);
        pause(kAmplifierSettleMs);
      }
      const NodePath voltageGain(devicePath("/$device$/kolvanes/0/tamp/0/voltagegain"));
      if (device.getInt(voltageGain) != range.voltageGain) {
        device.setInt(voltageGain, range.voltageGain);
        pause(kAmplifierSettleMs);
      }
      const NodePath offset(devicePath("/$device$/kolvanes/0/tamp/0/offset"));
      const double oldOffset = device.getDouble(offset);
      // Compared with a tolerance, as the offset is a floating-point value read back from the
      // device.
      if (std::abs(oldOffset - range.taOffset) > 1e-7) {
        device.setDouble(offset, range.taOffset);
        VORLIX_LOG(status) << "Changed TA offset from " << oldOffset << " to " << range.taOffset;
        pause(kAmplifierSettleMs);
      }
      const double inputRange = range.currentInputRange;
      // On Tamber the amplified current arrives at signal input 0 and the voltage at input 1. Lorn
      // has a current input of its own, and signal input 0 takes the voltage.
      device.setDouble(NodePath(devicePath("/$device$/sigins/0/range")), inputRange);
      device.setDouble(NodePath(devicePath("/$device$/sigins/1/range")), voltageRange);
      setStepRanges(inputRange, voltageRange);
      if (mode_ == kModeInternal) {
        VORLIX_LOG(status) << "Current input range set to " << inputRange << ", voltage input range set to "
                           << voltageRange << ".";
      }
      // Keeps the current within half its range, with 50 added to the load. A short at 0.01 A
      // allows 0.5 x 0.01 x 50 = 0.25, so the internal 0.3 is reduced to 0.25.
      amplitude = std::min(amplitude, 0.5 * currentRange * (expectedR + 50));
      // Limits the voltage across the load in the same way; the test avoids a division by zero for
      // a short. With 100 ohms and the 0.05 V range the limit is 0.5 x 0.05 x 150 / 100 = 0.0375.
      if (expectedR != 0) amplitude = std::min(amplitude, 0.5 * voltageRange * (expectedR + 50) / expectedR);
      device.setDouble(NodePath(devicePath("/$device$/sigouts/$sigout$/amplitudes/$amplitude$")), amplitude);
      break;
    }
    case DeviceFamily::Lorn:
      device.setDouble(NodePath(devicePath("/$device$/currins/0/range")), currentRange);
      device.setDouble(NodePath(devicePath("/$device$/sigins/0/range")), voltageRange);
      setStepRanges(currentRange, voltageRange);
      if (mode_ == kModeInternal) {
        VORLIX_LOG(status) << "Current input range set to " << currentRange << ", voltage input range set to "
                           << voltageRange << ".";
      }
      // Same limits as for Tamber, but with 90 % of the range and 100 added to the load. A short
      // at 0.001 A gives 0.9 x 0.001 x 100 = 0.09.
      amplitude = std::min(amplitude, 0.9 * currentRange * (expectedR + 100));
      if (expectedR != 0) amplitude = std::min(amplitude, 0.9 * voltageRange * (expectedR + 100) / expectedR);
      device.setDouble(NodePath(devicePath("/$device$/sigouts/$sigout$/amplitudes/$amplitude$")), amplitude);
      // Leaves the amplitude at 90 % of the output range: 0.09 asks for a range of 0.1.
      device.setDouble(NodePath(devicePath("/$device$/sigouts/$sigout$/range")), amplitude / 0.9);
      break;
    case DeviceFamily::Vesk:
      VORLIX_LOG(warning) << "Impedance Analyzer not implemented for Vesk device family.";
      break;
    default:
      VORLIX_LOG(error) << "Illegal device type.";
      break;
  }
  return amplitude;
}

// Sweeps one range and stores the result in the trace of the same index. Failures and interrupts
// leave as exceptions, which runCalibrationStep() turns into messages; tracesDone is advanced for
// the caller's progress count.
bool ImpedanceModule::measureCalibrationTrace(CalibrationStep step, uint64_t rangeIndex,
                                              const detail::CalibRange& range, bool twoTerminal, uint64_t& tracesDone,
                                              uint64_t tracesTotal, const std::atomic<bool>& interrupt,
                                              bool validate) {
  if (rangeIndex >= calibTraces_.traces.size()) {
    VORLIX_THROW(QZException("The compensation holds no trace for range " + std::to_string(rangeIndex) + "."));
  }
  PlaceholderReplacer paths("device", device_);
  paths.setSigned("vDemod", voltageDemod_);
  paths.setSigned("cDemod", currentDemod_);
  const std::pair<double, double> load = expectedLoad(step);
  const double amplitude = applyCalibRange(range, load.first);

  pause(kSettleMs);
  sweeper_->execute();
  // At least 1, so that the progress never divides by zero.
  const double total = static_cast<double>(std::max<uint64_t>(tracesTotal, 1));
  // Taken before the count goes up, so it covers only earlier sweeps. With 3 of 12 done and this
  // sweep half way, the progress is 0.5 / 12 + 0.25, about 0.29.
  const double base = static_cast<double>(tracesDone) / total;
  ++tracesDone;
  if (!sweeper_->finished()) {
    double lastPublished = 0.0;
    for (uint64_t turn = 0;; ++turn) {
      // Checked once per poll turn, so a stop request is noticed after roughly 100 ms. The
      // exception unwinds through the caller's guards, which put the device state back.
      if (interrupt.load()) VORLIX_THROW(QZInterruptException());
      pause(kSweepPollMs);
      const double sweepProgress = sweeper_->progress();
      const double overall = sweepProgress / total + base;
      progress_ = overall;
      if (turn % kProgressLogEvery == 0) {
        char line[96];
        std::snprintf(line, sizeof line, "Calibration progress %0.0f%% (%0.0f%%)", overall * 100, sweepProgress * 100);
        VORLIX_LOG(debug) << line;
      }
      {
        std::lock_guard<std::mutex> lock(moduleMutex());
        // Publishes only after more than one percent of growth; otherwise every poll would send a
        // message. The lock covers the parameter and the message together.
        if (overall > lastPublished + kProgressStep) {
          progressParam_->setDouble(overall);
          messageProgress_ = overall;
          publishMessage(true);
          lastPublished = overall;
        }
      }
      // Asked before the stopped state, so a sweeper that finished and then stopped still counts
      // as a success.
      if (sweeper_->finished()) break;
      // A sweeper whose loop has ended finishes no sweep: by the failure it handed
      // over (kept for the turn) or by a stop.
      if (sweeper_->isStopped() && !sweeper_->isRunning()) {
        if (std::exception_ptr failure = sweeperFailures_->popOldest()) {
          // Kept in a member because runCalibrationStep() catches the exception and would
          // otherwise leave only its text behind.
          stepCutBySweeper_ = failure;
          std::rethrow_exception(failure);
        }
        VORLIX_THROW(QZException("The internal sweeper stopped before its sweep was done."));
      }
    }
  }

  // Has to live until the end of the method: the waves and columns below are references into it.
  CoreNodeTree result;
  sweeper_->read(result);
  CalibTrace& trace = calibTraces_.traces[rangeIndex];
  // The point count comes from the trace before the sweep. All columns are checked against it
  // before the first assignment, so an incomplete sweep leaves the trace as it was.
  const size_t points = trace.FREQUENCY.size();
  const std::string impedancePath = paths.replace(kImpedanceSample);
  const std::string currentPath = paths.replace(kCurrentDemodSample);
  const std::string voltagePath = paths.replace(kVoltageDemodSample);
  const CoreSweeperWave& impedance = sweepWave(result, impedancePath);
  const CoreSweeperWave& current = sweepWave(result, currentPath);
  const CoreSweeperWave& voltage = sweepWave(result, voltagePath);
  const auto& realz = fullColumn(impedance.getDoubleSignal("realz"), "realz", impedancePath, points);
  const auto& imagz = fullColumn(impedance.getDoubleSignal("imagz"), "imagz", impedancePath, points);
  const auto& grid = fullColumn(impedance.getDoubleSignal("grid"), "grid", impedancePath, points);
  const auto& flags = fullColumn(impedance.getIntegerSignal("flags"), "flags", impedancePath, points);
  const auto& currentX = fullColumn(current.getDoubleSignal("x"), "x", currentPath, points);
  const auto& currentY = fullColumn(current.getDoubleSignal("y"), "y", currentPath, points);
  const auto& voltageX = fullColumn(voltage.getDoubleSignal("x"), "x", voltagePath, points);
  const auto& voltageY = fullColumn(voltage.getDoubleSignal("y"), "y", voltagePath, points);

  trace.FREQUENCY = grid;
  auto subtractShortOffset = [&](CalibComplexList& list) {
    for (auto& z : list) z -= shortOffset_;
  };
  auto illegalStep = [&] {
    VORLIX_LOG(error) << "Illegal impedance calibration step.";
    addMessage(kError, "Illegal impedance calibration step.");
  };
  // Internal two-terminal sweeps fill only the 2PT lists directly from the impedance. The other
  // branch fills the four-terminal lists and works out 2PT values from the demodulated current.
  if (twoTerminal && mode_ == kModeInternal) {
    switch (step) {
      case firstLoad:
        assignComplex(trace.SHORT2PT, realz, imagz);
        subtractShortOffset(trace.SHORT2PT);
        trace.SHORT2TRL = load;
        break;
      case secondLoad:
        break;
      case thirdLoad:
      case fourthLoad:
        assignComplex(trace.LOAD2PT, realz, imagz);
        trace.LOAD2TRC = load;
        break;
      default:
        illegalStep();
    }
  } else {
    // Factor for the quotients below, built from both gains and the drive amplitude. Gains 1000
    // and 10 with amplitude 0.3 give 3000, or -3000 when the current input is inverted.
    double a = static_cast<double>(range.currentGain * range.voltageGain);
    if (currentInvert_) a = -a;
    a *= amplitude;
    switch (step) {
      case firstLoad:
        assignComplex(trace.SHORT, realz, imagz);
        // The offset belongs to the internal calibration; user compensations keep the measured
        // short.
        if (mode_ == kModeInternal) subtractShortOffset(trace.SHORT);
        assignComplex(trace.COMMONMODE, voltageX, voltageY);
        // Undoes the inverted voltage input, so the stored values keep one sign convention.
        if (voltageInvert_) {
          for (auto& z : trace.COMMONMODE) z = -z;
        }
        trace.SHORTRL = load;
        trace.SHORT2TRL = load;
        assignQuotient(trace.SHORT2PT, a, currentX, currentY);
        break;
      case secondLoad:
        assignComplex(trace.OPEN, realz, imagz);
        trace.OPENRC = load;
        break;
      case thirdLoad:
      case fourthLoad:
        assignComplex(trace.LOAD, realz, imagz);
        trace.LOADRC = load;
        trace.LOAD2TRC = load;
        assignQuotient(trace.LOAD2PT, a, currentX, currentY);
        break;
      default:
        illegalStep();
    }
  }
  if (validate) {
    // Values from an auxiliary input are stored, but the last argument switches their validation
    // off.
    validateTrace(grid, realz, imagz, load, flags, twoTerminal, validation_ && !currentInputAux_ && !voltageInputAux_);
  }
  return true;
}

// Runs one step from the settings check to the final message. It returns true only when every
// sweep was stored and no watched setting changed meanwhile; the exceptions caught below become
// messages and false.
bool ImpedanceModule::runCalibrationStep(CalibrationStep step, const std::atomic<bool>& interrupt) {
  try {
    // Set status bits together with a snapshot mean that a compensation is under way, so its
    // settings are restored. Otherwise this step starts one and records them.
    if (statusBits_ != 0 && settingsSnapshot_.recorded) {
      checkCompensationSettings(true);
    } else {
      recordCompensationSettings();
    }
    progressParam_->setDouble(0.0);
    const std::string name = impedanceStep2String(static_cast<ImpedanceCalibMode_enum>(mode_), step);
    VORLIX_LOG(status) << "Started calibration step " << name << ".";
    addMessage(kInformation, "Started calibration step " + name + ".");
    messageProgress_ = progressParam_->value();
    publishMessage(true);

    const std::vector<detail::CalibRange>& ranges = compensationRanges();
    PlaceholderReplacer paths("device", device_);
    paths.setSigned("vDemod", voltageDemod_);
    paths.setSigned("cDemod", currentDemod_);
    const int64_t terminalMode = session().getInt(NodePath(paths.replace("/$device$/imps/0/mode")));

    readySweeper();
    // Any non-zero precision_ selects the stricter set: smaller bandwidth and inaccuracy, longer
    // averaging, for instance 0.5 instead of 0.1.
    const bool high = precision_ != 0;
    sweeper_->setString("sweep/device", device_);
    sweeper_->setString("sweep/gridnode", "oscs/0/freq");
    sweeper_->setDouble("sweep/start", startParam_->value());
    sweeper_->setDouble("sweep/stop", stopParam_->value());
    sweeper_->setInt("sweep/samplecount", sampleCountParam_->value());
    // One loop per execute(), so each range yields a single sweep and the poll loop can wait for
    // its end.
    sweeper_->setInt("sweep/loopcount", 1);
    sweeper_->setInt("sweep/xmapping", 1);
    sweeper_->setInt("sweep/scan", 0);
    sweeper_->setDouble("sweep/bandwidth", 0.0);
    sweeper_->setDouble("sweep/maxbandwidth", high ? 2.0 : 10.0);
    sweeper_->setInt("sweep/bandwidthoverlap", 1);
    sweeper_->setDouble("sweep/omegasuppression", high ? 200.0 : 160.0);
    sweeper_->setDouble("sweep/settling/time", 0.001);
    sweeper_->setDouble("sweep/settling/inaccuracy", high ? 4.5e-6 : 4.5e-5);
    sweeper_->setDouble("sweep/averaging/tc", high ? 50.0 : 20.0);
    sweeper_->setInt("sweep/averaging/sample", 20);
    sweeper_->setDouble("sweep/averaging/time", high ? 0.5 : 0.1);
    // These three paths must match those measureCalibrationTrace() reads back; both places fill in
    // the same device and demodulator numbers.
    sweeper_->subscribe(paths.replace(kImpedanceSample));
    sweeper_->subscribe(paths.replace(kVoltageDemodSample));
    sweeper_->subscribe(paths.replace(kCurrentDemodSample));

    // A list longer than the compensation's traces (modes that keep a single
    // trace) is walked only as far as there are traces.
    const size_t walked = std::min(ranges.size(), calibTraces_.traces.size());
    // In these modes one sweep makes up the step, so the progress is counted against 1.
    const bool singleTrace = mode_ == kModeLLL || currentInputAux_;
    const bool lorn = static_cast<DeviceFamily>(deviceFamily_) == DeviceFamily::Lorn;
    uint64_t total = 1;
    if (!singleTrace) {
      total = 0;
      for (size_t i = 0; i < walked; ++i) total += ranges[i].needsTrace(step) ? 1 : 0;
    }
    if (mode_ == kModeInternal) {
      if (lorn) {
        // The two-terminal pass adds its own sweeps. With 36 traces the first Lorn step has 9
        // four-terminal and 3 two-terminal shorts, so each sweep is worth 1/12.
        for (size_t i = 0; i < walked; ++i) total += ranges[i].needsTrace2T(step) ? 1 : 0;
      }
      session().setInt(NodePath(paths.replace("/$device$/imps/0/mode")), 0);
    }

    uint64_t done = 0;
    for (size_t i = 0; i < walked; ++i) {
      const detail::CalibRange& range = ranges[i];
      // Ranges with a rule for this step get no sweep here; their trace is derived from others.
      if (!range.needsTrace(step)) continue;
      const bool twoTerminal = terminalMode == 1;
      if (step == secondLoad && (mode_ & kModeOpenBit) != 0) {
        // Different frequency limits hold for this open sweep only and are put back before the
        // next range.
        SetOpenFreqLimits limits(device_, session());
        measureCalibrationTrace(step, i, range, twoTerminal, done, total, interrupt, true);
        limits.restore();
      } else if (lorn && (step == thirdLoad || step == fourthLoad) && (mode_ & kModeLoadBit) != 0 &&
                 !currentInputAux_) {
        InputRangeAutoOffGuard autoRange(session(), paths);
        measureCalibrationTrace(step, i, range, twoTerminal, done, total, interrupt, true);
        // Ended explicitly after each sweep, so a failed restore stops the step instead of only
        // being logged.
        autoRange.end();
      } else {
        measureCalibrationTrace(step, i, range, twoTerminal, done, total, interrupt, true);
        // The Lorn user list asks for a load at each of its three ranges; stopping after the first
        // keeps to the single sweep counted above.
        if (singleTrace && step == thirdLoad) break;
      }
    }
    if (lorn && mode_ == kModeInternal) {
      // Both states are held over the whole pass, not per range. They end in reverse order, as the
      // destructors would do after an exception.
      VoltageInputOffGuard inputOff(session(), paths);
      TwoTerminalModeGuard twoTerminalMode(session(), paths);
      for (size_t i = 0; i < walked; ++i) {
        if (ranges[i].needsTrace2T(step)) {
          measureCalibrationTrace(step, i, ranges[i], true, done, total, interrupt, true);
        }
      }
      twoTerminalMode.end();
      inputOff.end();
    }

    // Must come after the guards have ended: they write the terminal mode and the automatic input
    // range, which are among the compared settings, and their own values would pass for a change
    // by the user.
    if (checkCompensationSettings(false)) return false;
    const std::string text = "Calibration step " + name + " successfully finished.";
    VORLIX_LOG(status) << text;
    addMessage(kInformation, text);
    return true;
  } catch (const QZInterruptException&) {
    // A requested stop is reported as information, not as an error.
    VORLIX_LOG(debug) << "Impedance module: Calibration interrupted.";
    addMessage(kInformation, "Calibration interrupted.");
  } catch (const QZException& e) {
    const std::string text = std::string("Calibration failed. ") + e.what();
    VORLIX_LOG(error) << text;
    addMessage(kError, text);
  } catch (...) {
    VORLIX_LOG(warning) << "Impedance module: Calibration failed.";
    addMessage(kError, "Calibration failed.");
  }
  // Reached only after a handled exception; the caller sees the same false as for changed settings
  // and finds the cause in the messages.
  return false;
}

}  // namespace vorlix
