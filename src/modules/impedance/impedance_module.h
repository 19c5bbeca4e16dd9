// ImpedanceModule: the module "impedanceModule" (kind 9), which runs the user
// compensation of an impedance analyzer. The user connects known loads (short,
// open, load, or three loads) one after the other and sets `calibrate` for each
// `step`; the module sweeps every current/voltage range of the compensation with
// an internal sweeper, keeps the traces in a CalibTraces object, and on request
// transfers a complete compensation to the instrument (`todevice`), or saves
// (`save`) and loads (`load`) user compensation files.
//
// The module owns a second ClientSession to the host, port and API level of its
// own session and an internal Sweeper on it; the sweeper's loop thread is a
// child of the module's runnable (started by onLoopStart, stopped with the
// module). A sweeper whose loop has ended cannot start again: the next step
// puts a new one in its place. The sweeper hands the failures that end its loop
// to the module: a step whose sweep they cut ends the module's loop with that
// failure, as a failure of its own would; one that no step waits for is handed
// on to the caller by the next turn.
//
// Each turn: the framework's commands, the terminal-mode watch, then the action
// of the action state (a step, the transfer, a save or a load), then, under the
// module mutex, the state switch that picks up the next request and the
// publication of `message` and `status`. Requests are checked in the order
// `calibrate`, `todevice`, `save`, `load`; one starts per turn. A request
// withdrawn before its turn begins it (its flag set back to 0, or the module
// asked to stop) ends unbegun, as a stopped one ends.
//
// A device that lacks what the module reads (a serial that names no device, a
// device without impedance unit) does not end the module thread: the watch's
// failure is logged (at most every 5 s), an action's failure is logged and
// added to `message` and ends its request; the module goes on serving and works
// once `device` names a device with an impedance unit. Other failures, a lost
// connection among them, end the thread as on every module; a request they cut
// (a step, the transfer, a save or a load) ends all the same, with the failure
// in `message`, and so does a request set while the loop stays ended by it.
//
// A user compensation read that ends before its transfer does leaves the rest of
// the transfer on its way (TransferRest): until it has passed, the turns take it
// off the module's session, a short wait each, instead of a request that would
// wait behind it, so that the module stays responsive to its commands and a stop.
// A rest that stays silent as long as a request waits for its reply ends the
// loop by a time-out; it is still expected when the loop runs again.
//
// The range lists (detail::CalibRange, three per device family) are built when
// `device` changes; the index of an entry in its list is the index of its trace.
//
// Threads: every member is used on the module thread (turns and parameter change
// callbacks), except where said otherwise; API threads reach the module through
// BasicCoreModule's operations. The setters for tests are called before the
// loop starts.
#pragma once

#include <atomic>
#include <complex>
#include <cstdint>
#include <exception>
#include <functional>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "foundation/shared_maker.h"
#include "modules/framework/basic_core_module.h"
#include "modules/impedance/calib_traces.h"

namespace vorlix {

class ModuleParamDouble;
class ModuleParamInt;
class ModuleParamString;
class Sweeper;
class TransferRest;

namespace detail {

// One current/voltage range pair of a compensation with the rules by which its
// traces are obtained. A rule is a list of trace indices into the same range
// list: empty means the trace is measured; (k) copies trace k; (k, a, b) makes
// trace k times trace a divided by trace b (CalibTraces' calculation rules).
struct CalibRange {
  // A Tamber range behind the external transimpedance amplifier: the current
  // input range is currentRange x currentGain x voltageGain.
  static CalibRange withAmplifier(float voltageRange, float currentRange, int64_t currentGain, int64_t voltageGain);
  // A range without amplifier: gains 1, current input range = currentRange.
  static CalibRange direct(float voltageRange, float currentRange);

  // Whether the four-terminal (two-terminal) trace of this range is measured in
  // `step`: steps 0 and 1 always qualify, a load step only when it is the
  // range's load step; and the rule of index min(step, 2) is empty.
  bool needsTrace(uint64_t step) const;
  bool needsTrace2T(uint64_t step) const;

  float voltageRange = 0.0F;       // V
  float currentRange = 0.0F;       // A at the device under test
  float currentInputRange = 0.0F;  // V at the current input
  int64_t currentGain = 1;
  int64_t voltageGain = 1;
  double taOffset = 0.0;
  std::vector<uint64_t> short4TRule;
  std::vector<uint64_t> open4TRule;
  std::vector<uint64_t> load4TRule;
  std::vector<uint64_t> short2TRule;
  std::vector<uint64_t> open2TRule;
  std::vector<uint64_t> load2TRule;
  // The load step (2 third load, 3 fourth load) whose measurement serves the
  // range's load trace.
  uint64_t loadStep4T = 2;
  uint64_t loadStep2T = 2;
};

}  // namespace detail

class ImpedanceModule : public BasicCoreModule, public SharedMaker<ImpedanceModule> {
 public:
  // Compensation steps: with `mode` they mean short, open, load and the fourth
  // (high-impedance) load, or the three loads of mode 8.
  enum CalibrationStep : int64_t { firstLoad = 0, secondLoad = 1, thirdLoad = 2, fourthLoad = 3 };

  // Severities of the message list.
  static constexpr int32_t kInformation = 0;
  static constexpr int32_t kWarning = 1;
  static constexpr int32_t kError = 2;

  // The idle pause of a turn, milliseconds.
  static constexpr int64_t kIdleSleepMs = 10;
  // The longest wait of a turn for the rest of a compensation read, milliseconds.
  static constexpr int64_t kRestWaitMs = 100;
  // Most points a compensation trace may have.
  static constexpr int64_t kMaxSampleCount = static_cast<int64_t>(kMaxCalibPoints);

  // The compensation operations the turn calls: by default the module's own
  // operations of the same name; tests replace them.
  struct CompensationOps {
    std::function<bool(CalibrationStep step, const std::atomic<bool>& interrupt)> runCalibrationStep;
    std::function<bool()> transferToDevice;
    std::function<bool()> saveUserCompensation;
    std::function<bool()> loadUserCompensation;
  };

  // Connects the sweeper session at once: QZAPIException when it cannot connect.
  ImpedanceModule(threading::ExceptionCarrier& carrier, ClientSession& session, const std::string& directory,
                  const std::string& saveContext);
  ~ImpedanceModule() override;

  // For tests, before the loop starts: the pause of a turn (milliseconds) and
  // replacements of the compensation operations.
  void setSleep(std::function<void(int64_t)> sleep) { sleep_ = std::move(sleep); }
  // Replaces the operations that `ops` holds; the others stay.
  void setCompensationOps(CompensationOps ops);
  // For tests, before the loop starts: how long the rest of a compensation read
  // may stay silent (milliseconds).
  void setRestSilenceLimit(int64_t milliseconds);
  // For tests, from any thread: how long a user compensation read that begins
  // afterwards waits for each block (milliseconds; 0, the start, is the usual
  // wait).
  void setReadBlockWait(int64_t milliseconds) noexcept { readBlockWaitMs_ = milliseconds; }

  // Adds the internal sweeper as a child runnable, a new one on every start after
  // the first (the last loop's was stopped with it); normal thread priority.
  // Failures of the sweeper that no turn of the last loop took are logged.
  void onLoopStart() override;
  // One turn. A failing node read or write ends the loop with the session's
  // exception, handed over before the turn publishes anything: the request
  // running or next to be taken ends (`calibrate` and `todevice`, or `save` or
  // `load`, back to 0, the failure in `message`).
  void run() override;

  // ---- Status and loads.
  // The complete status bits of a mode: 1..6 give themselves, 7 and 8 give 7,
  // 16 gives 13, others 0; with the high-impedance load, modes with a load step
  // (bit value 4) add bit 3.
  static int64_t expectedStatus(int64_t mode, bool highImpedanceLoad);
  // The nominal (R, C) of a step in the current mode.
  std::pair<double, double> expectedLoad(uint64_t step) const;
  // The step after a finished one: the lowest expected step not yet done, or
  // the current `step` when the compensation is complete (never above 3).
  int64_t nextStep() const;

  // ---- Message list (severity, text).
  void addMessage(int32_t severity, const std::string& text);
  // The texts joined by "\n"; with the progress line "Progress: NN%" appended.
  std::string messageText(bool withProgress) const;
  // Sets `message` to the message text.
  void publishMessage(bool withProgress);
  void clearMessages() { messages_.clear(); }
  const std::vector<std::pair<int32_t, std::string>>& messages() const noexcept { return messages_; }

  // ---- Range lists and family defaults (by device family and board revision;
  // reads no node).
  void buildCalibRanges();

  // ---- Checks.
  // Whether the load values allow a compensation to start (mode 8, or the
  // high-impedance load); refusals are added to the message list.
  bool checkLoadValues();
  // Estimates the resistance and the reactive part of a measured trace in fixed
  // frequency bands and adds them to the message list. Throws QZException when
  // `enforce` is set and the estimate does not fit the expected load (R, C).
  void validateTrace(const std::vector<double>& frequency, const std::vector<double>& realz,
                     const std::vector<double>& imagz, const std::pair<double, double>& expectedLoad,
                     const std::vector<uint64_t>& flags, bool twoTerminal, bool enforce);

  // ---- The compensation operations (module thread).
  // Measures every trace of `step`; true when the step completed. Never throws: a
  // failure that ended the internal sweeper's loop during a sweep is kept for the
  // turn, which ends the module's loop with it.
  bool runCalibrationStep(CalibrationStep step, const std::atomic<bool>& interrupt);
  // Completes the compensation and sends it to the device; never throws.
  bool transferToDevice();
  // Copies the device's user compensation into the file `path`/`filename`.cal.
  bool saveUserCompensation();
  // Reads that file and sends it to the device.
  bool loadUserCompensation();

  // ---- Pieces of a step and of the transfer (module thread).
  // One sweep of the range at `rangeIndex` of the compensation's list, copied into
  // its trace and, with `validate`, checked. tracesDone grows by one; the progress
  // counts it among tracesTotal. Throws QZInterruptException when `interrupt` is
  // set during the sweep, the failure that ended the sweeper's loop before its
  // sweep did (QZException when it stopped without one), QZException when the
  // sweep result lacks one of the three sample nodes or a column does not hold
  // one value per trace point, and what validateTrace throws.
  bool measureCalibrationTrace(CalibrationStep step, uint64_t rangeIndex, const detail::CalibRange& range,
                               bool twoTerminal, uint64_t& tracesDone, uint64_t tracesTotal,
                               const std::atomic<bool>& interrupt, bool validate);
  // Puts the device into the range (input ranges, amplifier gains, drive
  // amplitude) for a load of resistance expectedR; returns the drive amplitude.
  double applyCalibRange(const detail::CalibRange& range, double expectedR);
  // Takes the snapshot of the settings a compensation must keep.
  void recordCompensationSettings();
  // Compares the settings with the snapshot. restore: writes changed ones back
  // and says so in the message list (false). Otherwise a change invalidates the
  // compensation (status 0, message list replaced) and gives true.
  bool checkCompensationSettings(bool restore);
  // The range list the compensation walks: the high-impedance list with the
  // high-impedance load in a mode with a load step on the current input, the
  // internal list in mode 16, else the normal list.
  const std::vector<detail::CalibRange>& compensationRanges() const;
  // Writes the binary image to the device's internal or user compensation node;
  // false (nothing sent) for an empty image. Throws the session's exceptions and
  // QZException "File download interrupted.".
  bool uploadCalibrationData(const std::vector<uint8_t>& text, const std::vector<uint8_t>& image, bool internal);
  // For tests, before the loop starts: replaces the internal sweeper.
  void setSweeper(std::shared_ptr<Sweeper> sweeper) { sweeper_ = std::move(sweeper); }

  // ---- State (module thread; for the compensation operations and tests).
  double maxFrequency() const noexcept { return maxFrequency_; }
  int32_t mode() const noexcept { return mode_; }
  bool highImpedanceLoad() const noexcept { return highImpedanceLoad_; }
  double startFrequency() const noexcept { return start_; }
  double stopFrequency() const noexcept { return stop_; }
  int64_t sampleCount() const noexcept { return sampleCount_; }
  double internalOpenCapacitance() const noexcept { return internalOpenCapacitance_; }
  double internalOpenResistance() const noexcept { return internalOpenResistance_; }
  int32_t outputChannel() const noexcept { return outputChannel_; }
  const std::vector<std::complex<double>>& internalOpenReference() const noexcept { return internalOpenReference_; }
  const std::vector<detail::CalibRange>& internalRanges() const noexcept { return internalRanges_; }
  const std::vector<detail::CalibRange>& normalRanges() const noexcept { return normalRanges_; }
  const std::vector<detail::CalibRange>& highImpedanceRanges() const noexcept { return highImpedanceRanges_; }
  CalibTraces& calibTraces() noexcept { return calibTraces_; }
  Sweeper& sweeper() noexcept { return *sweeper_; }
  ClientSession& sweeperSession() noexcept { return *sweeperSession_; }
  // For tests: what a device change would have read, and the ranges a step
  // put the device into.
  void setDeviceFamily(int32_t family) noexcept { deviceFamily_ = family; }
  void setBoardRevision(std::string revision) { boardRevision_ = std::move(revision); }
  void setStepRanges(double currentRange, double voltageRange) noexcept {
    stepCurrentRange_ = currentRange;
    stepVoltageRange_ = voltageRange;
  }

 protected:
  double doProgress() override;
  // While the loop stays ended by a failure: a request set meanwhile ends with it.
  void serveStoppedRequests() override;

 private:
  // Parameter change callbacks.
  void onDeviceChange();
  void onModeChange();
  void onSweepSettingsChange();
  void onLoadChange(int index);
  // The terminal-mode watch and the input selects (every turn with a device).
  void readInputSelection();
  // The start and stop frequency of the device family; reads the maximum frequency.
  void applyDeviceFrequencyRange();
  // The terminal-mode watch and the action of a turn; false, after the idle
  // pause, while the module is finished or has no device, and after a wait for
  // the rest of a compensation read while that is on its way.
  bool runOnDevice();
  // The action of the action state at the start of a turn.
  void runAction();
  // Decides whether the request the last state switch took begins now (the
  // writes waiting are applied first): false, the request ended unbegun as a
  // stopped one, when its flag was set back to 0 or the module asked to stop
  // since. True for a state that is no request.
  bool tryBeginRequest();
  // The action failed because the device lacks a node it needs: logged, added
  // to the messages as an error, and the request ends (a step or the transfer
  // in the failure state).
  void failAction(const std::exception& error);
  // A save or load goes to its done state, whatever came of it; false (nothing
  // changed) for any other action.
  bool endFileRequest();
  // A failure that ends the loop cut the turn: the request running, or else the
  // one the state switch would take next, ends with the failure's text added to
  // the messages as an error. A save or load goes to its done state (its
  // messages cleared first, as it clears them when it starts), a step or the
  // transfer to the failure state. False (nothing changed) when there is none.
  bool endCutRequest(const std::exception_ptr& failure);
  // The step run of action states 1 and 3.
  void runStep();
  // Makes the internal sweeper on the sweeper session; its failures go to the
  // module.
  void makeSweeper();
  // A new internal sweeper as the module's child in place of one that cannot
  // start again (a stopped runnable stays stopped), the old one's threads joined
  // (JoinTimeoutException when they do not end).
  void replaceSweeper();
  // Before a step configures the internal sweeper: one whose loop has ended by
  // its own failure or a stop is replaced.
  void readySweeper();
  // Hands the failures of the internal sweeper that no step took on to the
  // caller, or, for those of a sweeper stopped with the module's loop, logs them.
  void forwardSweeperFailures();
  void dropSweeperFailures();
  // The first step of a compensation: reads the device set-up, resets the data.
  void prepareCompensation();
  // The state switch at the end of a turn (under the module mutex).
  void switchState();
  // A node path of a template with $device$, $sigout$ and $amplitude$ filled.
  std::string devicePath(const std::string& pattern) const;
  void pause(int64_t milliseconds);
  // Adds an information to the message list and logs it at status.
  void inform(const std::string& text);

  std::function<void(int64_t)> sleep_;
  CompensationOps ops_;

  int32_t actionState_ = 0;
  int32_t deviceFamily_ = 0;
  std::string boardRevision_;
  double maxFrequency_ = 1e12;
  std::vector<std::pair<int32_t, std::string>> messages_;
  double messageProgress_ = -1.0;
  std::string device_;
  bool calibrate_ = false;
  int64_t statusBits_ = 0;
  int32_t mode_ = 0;
  int64_t step_ = 0;
  std::pair<double, double> loads_[4] = {{10.0, 0.0}, {1e5, 0.0}, {1000.0, 0.0}, {1e6, 0.0}};
  bool toDevice_ = false;
  double start_ = 1000.0;
  double stop_ = 10000.0;
  int64_t sampleCount_ = 21;
  double internalOpenCapacitance_ = 6.3e-14;
  double openCapacitance_ = 6.57e-15;
  double shortOffset_ = 0.0;
  double internalOpenResistance_ = 1e10;
  int32_t voltageInputSelect_ = 0;
  int32_t currentInputSelect_ = 0;
  int32_t outputChannel_ = 0;
  bool currentInputAux_ = false;
  bool voltageInputAux_ = false;
  bool voltageInvert_ = false;
  bool currentInvert_ = false;
  int64_t voltageDemod_ = 2;
  int64_t currentDemod_ = 0;
  int64_t outputDemod_ = 0;
  int64_t output_ = 0;
  bool validation_ = true;
  int64_t lastTerminalMode_ = 0;
  int32_t precision_ = 0;
  bool highImpedanceLoad_ = false;
  CalibTraces calibTraces_;
  std::vector<std::complex<double>> internalOpenReference_;
  // Set once the missing internal open reference has been reported.
  bool openReferenceWarned_ = false;
  std::vector<detail::CalibRange> internalRanges_;
  std::vector<detail::CalibRange> normalRanges_;
  std::vector<detail::CalibRange> highImpedanceRanges_;
  double progress_ = 0.0;
  double savedAmplitude_ = 0.0;
  double savedRange_ = 1.0;
  // The current (A) and voltage (V) range the running step put the device into.
  double stepCurrentRange_ = 0.0;
  double stepVoltageRange_ = 0.0;
  // The settings a compensation must keep, as its first step found them (in the
  // order of checkCompensationSettings).
  struct CompensationSettings {
    int64_t values[9] = {};
    bool recorded = false;
  };
  CompensationSettings settingsSnapshot_;

  // Where the internal sweeper hands the failures that end its loop; before the
  // sweeper, which reaches it until it ends.
  std::unique_ptr<threading::ExceptionCarrier> sweeperFailures_;
  // The sweeper's failure that cut the running step, for the turn to end with.
  std::exception_ptr stepCutBySweeper_;
  // The failure that ended the loop, until it runs again.
  std::exception_ptr loopFailure_;
  // Set by the first loop start, which adopts the sweeper the constructor made.
  bool loopStarted_ = false;
  std::unique_ptr<ClientSession> sweeperSession_;
  std::shared_ptr<Sweeper> sweeper_;
  // The rest of a user compensation read of the module's session.
  std::unique_ptr<TransferRest> transferRest_;
  // How long a user compensation read waits for each block, ms; 0: as usual.
  std::atomic<int64_t> readBlockWaitMs_{0};

  std::shared_ptr<ModuleParamString> directoryParam_;
  std::shared_ptr<ModuleParamInt> calibrateParam_;
  std::shared_ptr<ModuleParamString> deviceParam_;
  std::shared_ptr<ModuleParamInt> stepParam_;
  std::shared_ptr<ModuleParamInt> modeParam_;
  std::shared_ptr<ModuleParamInt> statusParam_;
  std::shared_ptr<ModuleParamDouble> loadRParams_[4];
  std::shared_ptr<ModuleParamDouble> loadCParams_[4];
  std::shared_ptr<ModuleParamDouble> startParam_;
  std::shared_ptr<ModuleParamDouble> stopParam_;
  std::shared_ptr<ModuleParamInt> sampleCountParam_;
  std::shared_ptr<ModuleParamInt> highImpedanceLoadParam_;
  std::shared_ptr<ModuleParamInt> openStepParam_;
  std::shared_ptr<ModuleParamInt> expectedStatusParam_;
  std::shared_ptr<ModuleParamString> messageParam_;
  std::shared_ptr<ModuleParamString> commentParam_;
  std::shared_ptr<ModuleParamInt> validationParam_;
  std::shared_ptr<ModuleParamInt> precisionParam_;
  std::shared_ptr<ModuleParamInt> toDeviceParam_;
  std::shared_ptr<ModuleParamDouble> progressParam_;
  std::shared_ptr<ModuleParamInt> saveParam_;
  std::shared_ptr<ModuleParamInt> loadParam_;
  std::shared_ptr<ModuleParamString> fileNameParam_;
  std::shared_ptr<ModuleParamString> pathParam_;
};

}  // namespace vorlix
