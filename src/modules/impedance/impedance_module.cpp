#include "modules/impedance/impedance_module.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <exception>
#include <limits>
#include <mutex>
#include <string>
#include <utility>

#include "foundation/client_exception.h"
#include "foundation/device_type.h"
#include "foundation/exception_carrier.h"
#include "foundation/logger.h"
#include "foundation/node_path.h"
#include "foundation/placeholder_replacer.h"
#include "foundation/qz_exception.h"
#include "foundation/qz_folder.h"
#include "foundation/text_utils.h"
#include "foundation/timing.h"
#include "modules/framework/module_param.h"
#include "modules/impedance/impedance_maker.h"
#include "modules/impedance/user_compensation.h"
#include "modules/sweeper/sweeper.h"
#include "session/client_session.h"
#include "session/core_module_factory.h"
#include "session/device_type_lookup.h"
#include "session/value_text.h"

namespace vorlix {

namespace {

constexpr int32_t kStateIdle = 0;
constexpr int32_t kStateInternalStep = 1;
constexpr int32_t kStateInternalStepDone = 2;
constexpr int32_t kStateUserStep = 3;
constexpr int32_t kStateUserStepDone = 4;
constexpr int32_t kStateTransfer = 5;
constexpr int32_t kStateTransferDone = 6;

std::atomic<int64_t> readBlockWaitOfNewModules{0};
constexpr int32_t kStateSave = 7;
constexpr int32_t kStateSaveDone = 8;
constexpr int32_t kStateLoad = 9;
constexpr int32_t kStateLoadDone = 10;
constexpr int32_t kStateFailure = 11;

constexpr int64_t kModeLoadBit = 4;
constexpr int64_t kModeLLL = 8;
constexpr int64_t kModeInternal = 16;
constexpr double kDefaultOpenCapacitance = 6.57e-15;
// Failures of the internal sweeper that wait for a turn: it fails at most once
// a loop.
constexpr uint64_t kSweeperFailureCapacity = 16;

// The status bit of a step; none for a step outside 0..62.
int64_t stepBit(int64_t step) { return step >= 0 && step < 63 ? int64_t{1} << step : 0; }

// Runs `work` against the device; when the data server answers that a node the
// work needs is missing or refused (a serial that names no device, a device
// without impedance unit), `refused` is told instead of the module thread
// ending. Every other failure, a lost connection among them, leaves as before.
template <class Work, class Refused>
void onDevice(Work&& work, Refused&& refused) {
  try {
    work();
  } catch (const ApiNotFoundException& error) {
    refused(error);
  } catch (const ApiServerException& error) {
    refused(error);
  }
}

// The folder of user compensation files: the settings folder of the device settings.
std::string defaultCompensationFolder() {
  return QzFolder::makeProductPath("WebServer", QzFolder::qzFolder(QzFolder::userSettings), "setting").string();
}

}  // namespace

void ImpedanceModule::setReadBlockWaitOfNewModules(int64_t milliseconds) noexcept {
  readBlockWaitOfNewModules = milliseconds;
}

ImpedanceModule::ImpedanceModule(threading::ExceptionCarrier& carrier, ClientSession& session,
                                 const std::string& directory, const std::string& saveContext)
    : BasicCoreModule("impedanceModule", carrier, session, directory, saveContext),
      sleep_([](int64_t milliseconds) { sleepMilliseconds(milliseconds); }),
      sweeperFailures_(std::make_unique<threading::ExceptionCarrier>(kSweeperFailureCapacity)),
      transferRest_(std::make_unique<TransferRest>()),
      readBlockWaitMs_(readBlockWaitOfNewModules.load()) {
  sweeperSession_ = makeModuleSession(session.host(), session.port(), session.apiLevel(),
                                      connectionKindOf(session.connection()));
  makeSweeper();
  ops_.runCalibrationStep = [this](CalibrationStep step, const std::atomic<bool>& interrupt) {
    return runCalibrationStep(step, interrupt);
  };
  ops_.transferToDevice = [this] { return transferToDevice(); };
  ops_.saveUserCompensation = [this] { return saveUserCompensation(); };
  ops_.loadUserCompensation = [this] { return loadUserCompensation(); };

  ModuleParamRegistrar params = registrar();
  const int32_t normal = ModuleParam::kNormal;
  const int32_t readOnly = ModuleParam::kReadOnly;
  const auto none = ModuleParamLimits<int64_t>::none();
  const auto anyDouble = ModuleParamLimits<double>::none();
  const auto noText = [] { return std::make_unique<ModuleValueRefVoid<std::string>>(); };

  params.makeString(directoryParam_, "directory", this->directory(), this->directory(), normal);
  params.makeBoolRef(calibrateParam_, "calibrate", {0, 1}, calibrate_, normal);
  params.makeString(deviceParam_, "device", device_, this, &ImpedanceModule::onDeviceChange, normal);
  params.makeInt(stepParam_, "step", none, 0, std::make_unique<ModuleValueIntRef<int64_t>>(&step_), {}, normal);
  params.makeIntNotify(modeParam_, "mode", none, 0, this, &ImpedanceModule::onModeChange, normal);
  params.makeInt(statusParam_, "status", none, 0, readOnly);
  for (int n = 0; n < 4; ++n) {
    params.makeDouble(loadRParams_[n], "loads/" + std::to_string(n) + "/r", anyDouble, loads_[n].first,
                      makeModuleValueRef(loads_[n].first), [this, n] { onLoadChange(n); }, normal);
  }
  const double defaultCapacitances[4] = {0.0, kDefaultOpenCapacitance, kDefaultOpenCapacitance,
                                         kDefaultOpenCapacitance};
  for (int n = 0; n < 4; ++n) {
    params.makeDouble(loadCParams_[n], "loads/" + std::to_string(n) + "/c", anyDouble, defaultCapacitances[n],
                      makeModuleValueRef(loads_[n].second), [this, n] { onLoadChange(n); }, normal);
  }
  const auto sweepSettingsChanged = [this] { onSweepSettingsChange(); };
  params.makeDouble(startParam_, "freq/start", anyDouble, 0.0, makeModuleValueRef(start_), sweepSettingsChanged,
                    normal);
  params.makeDouble(stopParam_, "freq/stop", anyDouble, 0.0, makeModuleValueRef(stop_), sweepSettingsChanged, normal);
  params.makeInt(sampleCountParam_, "freq/samplecount", none, 201,
                 std::make_unique<ModuleValueIntRef<int64_t>>(&sampleCount_), sweepSettingsChanged, normal);
  params.makeIntNotify(highImpedanceLoadParam_, "highimpedanceload", none, 0, this, &ImpedanceModule::onModeChange,
                       normal);
  params.makeIntNotify(openStepParam_, "openstep", none, 0, this, &ImpedanceModule::onModeChange, normal);
  params.makeInt(expectedStatusParam_, "expectedstatus", none, 0, normal);
  params.makeString(messageParam_, "message", "", noText(), {}, readOnly);
  params.makeString(commentParam_, "comment", "", noText(), {}, normal);
  params.makeBoolRef(validationParam_, "validation", none, validation_, normal);
  params.makeInt(precisionParam_, "precision", none, 0, std::make_unique<ModuleValueRefVoid<long long>>(),
                 [this] { precision_ = static_cast<int32_t>(precisionParam_->value()); }, normal);
  params.makeBoolRef(toDeviceParam_, "todevice", {0, 1}, toDevice_, normal);
  params.makeDouble(progressParam_, "progress", anyDouble, 0.0, readOnly);
  params.makeInt(saveParam_, "save", {0, 1}, 0, normal);
  params.makeInt(loadParam_, "load", {0, 1}, 0, normal);
  params.makeString(fileNameParam_, "filename", "", noText(), {}, normal);
  params.makeString(pathParam_, "path", defaultCompensationFolder(), noText(), {}, normal);
}

ImpedanceModule::~ImpedanceModule() {
  // The sweeper works on the sweeper session: it ends before the session does.
  if (sweeper_) {
    removeChild(sweeper_.get());
    try {
      sweeper_->stopAndJoin();
    } catch (const std::exception& error) {
      VORLIX_LOG(warning) << "Impedance module: the internal sweeper did not stop: " << error.what();
    }
    sweeper_.reset();
  }
  sweeperSession_.reset();
  dropSweeperFailures();
}

void ImpedanceModule::setCompensationOps(CompensationOps ops) {
  if (ops.runCalibrationStep) ops_.runCalibrationStep = std::move(ops.runCalibrationStep);
  if (ops.transferToDevice) ops_.transferToDevice = std::move(ops.transferToDevice);
  if (ops.saveUserCompensation) ops_.saveUserCompensation = std::move(ops.saveUserCompensation);
  if (ops.loadUserCompensation) ops_.loadUserCompensation = std::move(ops.loadUserCompensation);
}

void ImpedanceModule::setRestSilenceLimit(int64_t milliseconds) { transferRest_->setSilenceLimit(milliseconds); }

void ImpedanceModule::onLoopStart() {
  loopFailure_ = nullptr;
  // The sweeper was stopped with the last loop: it cannot start again.
  if (loopStarted_) {
    replaceSweeper();
  } else {
    addChild(sweeper_);
    loopStarted_ = true;
  }
  dropSweeperFailures();
  setPriorityOfCurrentThread(normal);
}

void ImpedanceModule::makeSweeper() {
  sweeper_ = SharedMaker<Sweeper>::make(*sweeperFailures_, *sweeperSession_, directory(), saveContext());
}

void ImpedanceModule::replaceSweeper() {
  removeChild(sweeper_.get());
  sweeper_->stopAndJoin();
  makeSweeper();
  addChild(sweeper_);
}

void ImpedanceModule::readySweeper() {
  if (!sweeper_->isStopped()) return;
  replaceSweeper();
  // What the old one handed over is no step's.
  forwardSweeperFailures();
}

void ImpedanceModule::forwardSweeperFailures() {
  while (std::exception_ptr failure = sweeperFailures_->popOldest()) exceptionCarrier().push(failure);
}

void ImpedanceModule::dropSweeperFailures() {
  // Failures of a sweeper stopped with the module's loop: that loop's own end
  // was handed over.
  while (std::exception_ptr failure = sweeperFailures_->popOldest()) {
    VORLIX_LOG(warning) << "Impedance module: the internal sweeper failed as the module's loop ended: "
                        << failureText(failure);
  }
}

double ImpedanceModule::doProgress() { return progress_; }

void ImpedanceModule::pause(int64_t milliseconds) { sleep_(milliseconds); }

std::string ImpedanceModule::devicePath(const std::string& pattern) const {
  PlaceholderReplacer replacer("device", device_);
  replacer.setSigned("sigout", output_);
  replacer.setSigned("amplitude", outputDemod_);
  return replacer.replace(pattern);
}

// ---------------------------------------------------------------------------
// Status, loads and messages

int64_t ImpedanceModule::expectedStatus(int64_t mode, bool highImpedanceLoad) {
  int64_t status = 0;
  switch (mode) {
    case 1:
    case 2:
    case 3:
    case 4:
    case 5:
    case 6: status = mode; break;
    case 7:
    case kModeLLL: status = 7; break;
    case kModeInternal: status = 13; break;
    default: break;
  }
  if (highImpedanceLoad && (mode & kModeLoadBit) != 0) status |= 8;
  return status;
}

std::pair<double, double> ImpedanceModule::expectedLoad(uint64_t step) const {
  if (mode_ == kModeLLL && step < 2) return loads_[step];
  if (mode_ == kModeInternal && step == 1) {
    return {internalOpenResistance_, openCapacitance_ + internalOpenCapacitance_};
  }
  switch (step) {
    case 0: return {0.0, 0.0};
    case 1: return {1e18, 0.0};
    case 2: return loads_[2];
    case 3: return loads_[3];
    default: return {0.0, 0.0};
  }
}

int64_t ImpedanceModule::nextStep() const {
  const int64_t expected = expectedStatusParam_->value();
  if (statusBits_ != expected && expected != 0) {
    for (int64_t i = 0; i < 4; ++i) {
      if ((expected & stepBit(i)) != 0 && (statusBits_ & stepBit(i)) == 0) return i;
    }
  }
  return std::min<int64_t>(step_, 3);
}

void ImpedanceModule::addMessage(int32_t severity, const std::string& text) { messages_.emplace_back(severity, text); }

void ImpedanceModule::inform(const std::string& text) {
  addMessage(kInformation, text);
  VORLIX_LOG(status) << unitToAscii(text);
}

std::string ImpedanceModule::messageText(bool withProgress) const {
  std::string text;
  for (const auto& [severity, line] : messages_) {
    if (!text.empty()) text += '\n';
    text += line;
  }
  if (withProgress) {
    char line[64];
    std::snprintf(line, sizeof line, "Progress: %.0f%%", messageProgress_ * 100.0);
    if (!messages_.empty()) text += '\n';
    text += line;
  }
  return text;
}

void ImpedanceModule::publishMessage(bool withProgress) { messageParam_->set(messageText(withProgress)); }

// ---------------------------------------------------------------------------
// Parameter change callbacks

void ImpedanceModule::onDeviceChange() {
  statusBits_ = 0;
  if (device_.empty()) {
    // No device: nothing to read; a compensation needs a device first.
    internalRanges_.clear();
    normalRanges_.clear();
    highImpedanceRanges_.clear();
    internalOpenReference_.clear();
    return;
  }
  deviceFamily_ = static_cast<int32_t>(getDeviceType(session(), device_).getFamily());
  if (static_cast<DeviceFamily>(deviceFamily_) == DeviceFamily::Lorn) {
    const std::vector<uint8_t> bytes = session().getByte(NodePath(devicePath("/$device$/system/boardrevisions/0")));
    boardRevision_.assign(bytes.begin(), bytes.end());
  }
  buildCalibRanges();
  applyDeviceFrequencyRange();
}

void ImpedanceModule::applyDeviceFrequencyRange() {
  maxFrequency_ = session().getDouble(NodePath(devicePath("/$device$/system/properties/maxfreq")));
  double start = 1000.0;
  double stop = 1e8;
  switch (static_cast<DeviceFamily>(deviceFamily_)) {
    case DeviceFamily::Tamber: break;
    case DeviceFamily::Lorn:
      start = 80.0;
      stop = maxFrequency_ > 1e7 ? 1e7 : maxFrequency_;
      break;
    case DeviceFamily::Vesk:
      VORLIX_LOG(warning) << "Impedance Analyzer not implemented for Vesk device family";
      break;
    default: VORLIX_LOG(error) << "Illegal device type"; break;
  }
  // Both values first, then the sweep settings callback once: it judges the new
  // pair, and the family defaults written into the members meanwhile are
  // replaced by what the parameters hold.
  const bool changed = startParam_->value() != start || stopParam_->value() != stop;
  startParam_->setSilent(start);
  stopParam_->setSilent(stop);
  start_ = startParam_->value();
  stop_ = stopParam_->value();
  sampleCount_ = sampleCountParam_->value();
  if (changed) onSweepSettingsChange();
  expectedStatusParam_->setInt(expectedStatus(mode_, highImpedanceLoad_));
}

void ImpedanceModule::onModeChange() {
  const int64_t requested = modeParam_->value();
  int64_t effective = requested;
  if (openStepParam_->value() != 0) {
    if (requested == 1) effective = 3;
    if (requested == 4) effective = 6;
    if (requested == 5) effective = 7;
  }
  const bool highImpedance = highImpedanceLoadParam_->value() != 0;
  const bool highImpedanceBefore = std::exchange(highImpedanceLoad_, highImpedance);
  if (mode_ == requested && highImpedance == highImpedanceBefore && requested == effective) return;

  const int32_t previous = mode_;
  mode_ = static_cast<int32_t>(effective);
  clearMessages();
  statusBits_ = 0;
  const int64_t expected = expectedStatus(effective, highImpedance);
  expectedStatusParam_->setInt(expected);
  for (int64_t i = 0; i < 4; ++i) {
    if ((expected & stepBit(i)) != 0) {
      stepParam_->setInt(i);
      break;
    }
  }
  if (previous == kModeInternal && effective != kModeInternal) {
    for (auto& param : loadCParams_) param->setDouble(0.0);
  } else if (previous != kModeInternal && effective == kModeInternal) {
    loadCParams_[0]->setDouble(0.0);
    for (int n = 1; n < 4; ++n) loadCParams_[n]->setDouble(kDefaultOpenCapacitance);
  }
}

void ImpedanceModule::onSweepSettingsChange() {
  if (statusBits_ != 0) {
    clearMessages();
    inform("Calibration data were invalidated due to change in calibration settings.");
    statusBits_ = 0;
  }
  if (stop_ > maxFrequency_) {
    const SiPrefix prefix = siPrefix(maxFrequency_, "Hz");
    char text[128];
    std::snprintf(text, sizeof text, "Please choose a stop frequency below %0.0f %sHz.", maxFrequency_ * prefix.scale,
                  prefix.prefix.c_str());
    inform(text);
  }
  if (sampleCount_ > kMaxSampleCount) {
    sampleCount_ = kMaxSampleCount;
    sampleCountParam_->setSilent(kMaxSampleCount);
    inform("Maximum 1500 points are allowed for the user compensation.");
  }
}

void ImpedanceModule::onLoadChange(int index) { statusBits_ &= ~stepBit(index); }

// ---------------------------------------------------------------------------
// The turn

void ImpedanceModule::readInputSelection() {
  const int64_t terminalMode = session().getInt(NodePath(devicePath("/$device$/imps/0/mode")));
  if (terminalMode != lastTerminalMode_) {
    lastTerminalMode_ = terminalMode;
    // The third load follows the terminal mode as long as it holds its default.
    const double load = loadRParams_[2]->value();
    if (terminalMode == 0 && std::fabs(load - 100000.0) <= 1e-12) {
      loadRParams_[2]->setDouble(1000.0);
    } else if (terminalMode == 1 && std::fabs(load - 1000.0) <= 1e-12) {
      loadRParams_[2]->setDouble(100000.0);
    }
  }
  voltageInputSelect_ =
      static_cast<int32_t>(session().getInt(NodePath(devicePath("/$device$/imps/0/voltage/inputselect"))));
  currentInputSelect_ =
      static_cast<int32_t>(session().getInt(NodePath(devicePath("/$device$/imps/0/current/inputselect"))));
}

void ImpedanceModule::run() {
  processCommands();
  forwardSweeperFailures();
  std::exception_ptr failure;
  bool acted = false;
  try {
    acted = runOnDevice();
  } catch (...) {
    failure = std::current_exception();
  }
  // A step that the sweeper's failure cut ends the loop with that failure; one of
  // the module's own session in the same turn (the same server lost) is logged.
  if (stepCutBySweeper_) {
    if (failure) {
      VORLIX_LOG(warning) << "Impedance module: " << failureText(failure);
    }
    failure = std::exchange(stepCutBySweeper_, nullptr);
  }
  if (failure) {
    acted = endCutRequest(failure);
    loopFailure_ = failure;
  }
  // A failure is handed over before the request's flag drops, so that a caller
  // who sees the flag back at 0 and looks for a failure finds this one. It ends
  // the loop, as any failure of a turn does.
  endLoopWithFailure(failure);
  if (!acted) return;
  std::lock_guard<std::mutex> guard(moduleMutex());
  switchState();
  publishMessage(false);
  statusParam_->setInt(statusBits_);
}

bool ImpedanceModule::runOnDevice() {
  // The server sends the rest of a compensation read before it answers any
  // request: the turn takes the rest instead of waiting behind it, so that the
  // commands and a stop are served meanwhile.
  if (transferRest_->pending() && !transferRest_->take(session(), kRestWaitMs)) return false;
  if (!device_.empty()) {
    onDevice([this] { readInputSelection(); },
             [this](const std::exception& error) {
               VORLIX_LOG_THROTTLED(warning, 5)
                   << "Impedance module: the impedance unit of " << device_ << " cannot be read: " << error.what();
             });
  }
  if (finishedFlag || device_.empty()) {
    pause(kIdleSleepMs);
    return false;
  }
  onDevice([this] { runAction(); }, [this](const std::exception& error) { failAction(error); });
  return true;
}

bool ImpedanceModule::endFileRequest() {
  if (actionState_ == kStateSave) {
    actionState_ = kStateSaveDone;
  } else if (actionState_ == kStateLoad) {
    actionState_ = kStateLoadDone;
  } else {
    return false;
  }
  return true;
}

void ImpedanceModule::failAction(const std::exception& error) {
  const std::string text = "The device " + device_ + " refused the compensation: " + error.what();
  VORLIX_LOG(warning) << "Impedance module: " << text;
  addMessage(kError, text);
  // Save and load end through their done states whatever came of them.
  if (!endFileRequest()) actionState_ = kStateFailure;
}

bool ImpedanceModule::endCutRequest(const std::exception_ptr& failure) {
  // A request not yet taken is cut as well: the loop that would take it ends.
  // The state switch's order tells which.
  if (actionState_ == kStateIdle) {
    if (calibrateParam_->value() == 1 || toDeviceParam_->value() == 1) {
      actionState_ = kStateFailure;
    } else if (saveParam_->value() == 1) {
      actionState_ = kStateSave;
    } else if (loadParam_->value() == 1) {
      actionState_ = kStateLoad;
    }
  }
  std::string what;
  switch (actionState_) {
    case kStateInternalStep:
    case kStateInternalStepDone:
    case kStateUserStep:
    case kStateUserStepDone: what = "Calibration failed. "; break;
    case kStateTransfer: what = "Transfer to device. "; break;
    case kStateFailure:
      // A step or the transfer not yet taken, or one that failed already and
      // whose end the failure cut.
      what = calibrateParam_->value() == 1 ? "Calibration failed. " : "Transfer to device. ";
      break;
    case kStateSave: what = "Failed to save user compensation: "; break;
    case kStateLoad: what = "Failed to load user compensation: "; break;
    default: return false;
  }
  const std::string text = what + failureText(failure);
  VORLIX_LOG(error) << "Impedance module: " << text;
  if (endFileRequest()) {
    // As the save and the load clear them when they start.
    clearMessages();
  } else {
    // As a step or transfer that fails: the failure state finishes the sweeper
    // and drops `calibrate` and `todevice`, the step's status bit stays clear
    // and its messages stay. A step that failed by the same failure said so.
    actionState_ = kStateFailure;
    if (!messages_.empty() && messages_.back().second == text) return true;
  }
  addMessage(kError, text);
  return true;
}

bool ImpedanceModule::tryBeginRequest() {
  const auto flag = [this]() -> const ModuleParamInt* {
    switch (actionState_) {
      case kStateInternalStep:
      case kStateUserStep: return calibrateParam_.get();
      case kStateTransfer: return toDeviceParam_.get();
      case kStateSave: return saveParam_.get();
      case kStateLoad: return loadParam_.get();
      default: return nullptr;
    }
  };
  if (flag() == nullptr) return true;
  if (tryBeginChosenStep([&] { return flag()->value() != 0; })) return true;
  // Ends unbegun as a stopped one ends: a step or the transfer fails, a save or
  // a load is done.
  if (!endFileRequest()) actionState_ = kStateFailure;
  return false;
}

void ImpedanceModule::runAction() {
  if (!tryBeginRequest()) return;
  switch (actionState_) {
    case kStateInternalStep:
    case kStateUserStep: runStep(); break;
    case kStateTransfer:
      actionState_ = ops_.transferToDevice() ? kStateTransferDone : kStateFailure;
      break;
    case kStateSave:
      // Its messages report how it went; the request ends either way.
      ops_.saveUserCompensation();
      actionState_ = kStateSaveDone;
      break;
    case kStateLoad:
      ops_.loadUserCompensation();
      actionState_ = kStateLoadDone;
      break;
    case kStateIdle: pause(kIdleSleepMs); break;
    default: break;
  }
}

void ImpedanceModule::switchState() {
  switch (actionState_) {
    case kStateIdle:
      if (calibrateParam_->value() == 1) {
        clearMessages();
        if (checkLoadValues()) {
          progressParam_->setDouble(progress_);
          actionState_ = modeParam_->value() == kModeInternal ? kStateInternalStep : kStateUserStep;
        } else {
          actionState_ = kStateFailure;
        }
      } else if (toDeviceParam_->value() == 1) {
        const int64_t expected = expectedStatusParam_->value();
        VORLIX_LOG(status) << "Status " << statusBits_ << ", expected " << expected;
        actionState_ = statusBits_ == expected ? kStateTransfer : kStateFailure;
      } else if (saveParam_->value() == 1) {
        actionState_ = kStateSave;
      } else if (loadParam_->value() == 1) {
        actionState_ = kStateLoad;
      }
      if (actionState_ != kStateIdle && actionState_ != kStateFailure) chooseStep();
      break;
    case kStateInternalStepDone:
    case kStateUserStepDone:
      progressParam_->setDouble(progress_);
      messageProgress_ = progress_;
      calibrateParam_->setInt(0);
      actionState_ = kStateIdle;
      statusBits_ |= stepBit(step_);
      stepParam_->setInt(nextStep());
      break;
    case kStateTransferDone:
      toDeviceParam_->setInt(0);
      actionState_ = kStateIdle;
      break;
    case kStateSaveDone:
      saveParam_->setInt(0);
      actionState_ = kStateIdle;
      break;
    case kStateLoadDone:
      loadParam_->setInt(0);
      actionState_ = kStateIdle;
      break;
    case kStateFailure:
      // A sweeper that never got its device has no sweep to finish and refuses
      // the call; neither that nor a finish that fails ends the module.
      try {
        sweeper_->finish();
      } catch (const QZAPIException& error) {
        VORLIX_LOG(debug) << "Impedance module: the internal sweeper did not finish: " << error.what();
      }
      calibrateParam_->setInt(0);
      toDeviceParam_->setInt(0);
      actionState_ = kStateIdle;
      break;
    default: break;
  }
}

void ImpedanceModule::serveStoppedRequests() {
  // No loop takes a request until execute() starts one again: a request set
  // while the loop stays ended by a failure is cut by it as well.
  if (!loopFailure_ || !endCutRequest(loopFailure_)) return;
  std::lock_guard<std::mutex> guard(moduleMutex());
  switchState();
  publishMessage(false);
  statusParam_->setInt(statusBits_);
}

void ImpedanceModule::runStep() {
  statusBits_ &= ~stepBit(step_);
  const bool first = statusBits_ == 0;
  if (first) prepareCompensation();
  session().setInt(NodePath(devicePath("/$device$/sigouts/$sigout$/enables/$amplitude$")), 1);
  if (first) {
    savedAmplitude_ = session().getDouble(NodePath(devicePath("/$device$/sigouts/$sigout$/amplitudes/$amplitude$")));
    savedRange_ = session().getDouble(NodePath(devicePath("/$device$/sigouts/$sigout$/range")));
  }
  if (actionState_ == kStateInternalStep) {
    session().setInt(NodePath(devicePath("/$device$/imps/0/calib/internal/enable")), 0);
  } else if (!currentInputAux_ && !voltageInputAux_) {
    session().setInt(NodePath(devicePath("/$device$/imps/0/calib/internal/enable")), 1);
  }
  session().setInt(NodePath(devicePath("/$device$/imps/0/calib/user/enable")), 0);

  if (ops_.runCalibrationStep(static_cast<CalibrationStep>(step_), interruptRequested)) {
    actionState_ = actionState_ == kStateInternalStep ? kStateInternalStepDone : kStateUserStepDone;
  } else {
    actionState_ = kStateFailure;
  }
  if (savedAmplitude_ != 0.0) {
    session().setDouble(NodePath(devicePath("/$device$/sigouts/$sigout$/range")), savedRange_);
    session().setDouble(NodePath(devicePath("/$device$/sigouts/$sigout$/amplitudes/$amplitude$")), savedAmplitude_);
  }
}

void ImpedanceModule::prepareCompensation() {
  ClientSession& device = session();
  voltageDemod_ = device.getInt(NodePath(devicePath("/$device$/imps/0/voltage/demodselect")));
  currentDemod_ = device.getInt(NodePath(devicePath("/$device$/imps/0/current/demodselect")));
  outputDemod_ = device.getInt(NodePath(devicePath("/$device$/imps/0/output/demod")));
  output_ = device.getInt(NodePath(devicePath("/$device$/imps/0/output/select")));
  std::vector<double> compensationDelays;
  if (static_cast<DeviceFamily>(deviceFamily_) != DeviceFamily::Tamber) {
    compensationDelays.push_back(device.getDouble(NodePath(devicePath("/$device$/system/compdelay/delays/0"))));
    compensationDelays.push_back(device.getDouble(NodePath(devicePath("/$device$/system/compdelay/delays/1"))));
  }
  device.setInt(NodePath(devicePath("/$device$/imps/0/enable")), 1);
  if (device.getInt(NodePath(devicePath("/$device$/system/impedance/filter"))) == 0) {
    device.setInt(NodePath(devicePath("/$device$/system/impedance/application")), 0);
  }
  // The parameters keep what the user chose; the sweep stays below the device's limit.
  if (stop_ > maxFrequency_) stop_ = maxFrequency_;
  if (start_ > maxFrequency_ - 10.0) start_ = maxFrequency_ - 10.0;
  voltageInvert_ = device.getInt(NodePath(devicePath("/$device$/imps/0/voltage/invert"))) != 0;
  currentInvert_ = device.getInt(NodePath(devicePath("/$device$/imps/0/current/invert"))) != 0;

  calibTraces_ = CalibTraces();
  calibTraces_.DEVICE = device_;
  calibTraces_.COMPDELAY = compensationDelays;
  calibTraces_.defaultFreqLimits();

  size_t traceCount = 0;
  if (actionState_ == kStateInternalStep) {
    device.setInt(NodePath(devicePath("/$device$/imps/0/mode")), 0);
    device.setInt(NodePath(devicePath("/$device$/imps/0/auto/inputrange")), 0);
    device.setInt(NodePath(devicePath("/$device$/imps/0/auto/bw")), 0);
    calibTraces_.MODE = QZ_IMPEDANCE_CALIB_MODE_INTERNAL;
    traceCount = internalRanges_.size();
  } else {
    currentInputAux_ = currentInputSelect_ > 7;
    voltageInputAux_ = voltageInputSelect_ > 7;
    device.setInt(NodePath(devicePath("/$device$/imps/0/auto/inputrange")), 1);
    device.setInt(NodePath(devicePath("/$device$/imps/0/auto/bw")), 0);
    calibTraces_.MODE = static_cast<ImpedanceCalibMode_enum>(mode_);
    // One trace per entry of the list the steps walk: the high-impedance list
    // only for modes with a load step.
    if (highImpedanceLoad_ && (mode_ & kModeLoadBit) != 0 && !currentInputAux_) {
      traceCount = highImpedanceRanges_.size();
    } else if (mode_ == kModeLLL || mode_ == 3 || currentInputAux_) {
      traceCount = 1;
    } else {
      traceCount = normalRanges_.size();
    }
  }
  const auto points = static_cast<uint64_t>(std::max<int64_t>(sampleCountParam_->value(), 0));
  for (size_t i = 0; i < traceCount; ++i) {
    CalibTrace trace(std::string(), points);
    trace.SHORTRL = trace.SHORT2TRL = expectedLoad(0);
    trace.OPENRC = trace.OPEN2TRC = expectedLoad(1);
    trace.LOADRC = trace.LOAD2TRC = expectedLoad(2);
    calibTraces_.traces.push_back(std::move(trace));
  }
}

std::shared_ptr<CoreModule> makeImpedanceModule(const ModuleMakerArguments& arguments) {
  return SharedMaker<ImpedanceModule>::make(arguments.carrier, arguments.session, arguments.directory,
                                            arguments.saveContext);
}

}  // namespace vorlix
