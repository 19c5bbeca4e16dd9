// PidAdvisor: the module "pidAdvisor", which helps set up one PID controller of an
// instrument (or, with "pid/type" "pll", the PLL of a Tamber device). It models the
// control loop (pid_model.h), advises P, I, D and the derivative-filter time
// constant for a target bandwidth ("calculate", pid_fitter.h), tunes the gains on
// the running device by measuring the PID's error stream ("tune", pid_tuner.h),
// computes bandwidth, phase margin, stability, Bode and step response of the
// current gains ("response", and unasked after every change while "auto" is 1),
// and writes the settings to the device ("todevice").
//
// A turn: the queued parameter sets, the device check, then the work of the state
// (Idle, Tune, Advise, Responses, AutoResponses, Publish, ToDevice, Error); under
// the module mutex an idle module takes the next command and a computed one
// publishes, so a reader never sees half a publication. A step taken for the
// next turn does not begin when its command was set back to 0, or the module
// was asked to stop, in between: it ends as a stopped one, through Error;
// "todevice" drops to 0 as it is taken, and its writes are then made.
//
// Threads: everything here runs on the module thread; API threads set and read
// parameters. Every parameter set from an API thread raises the interrupt flag,
// which ends a running step-response integration or tuner measurement. advise,
// tune, calculateResponses and toDevice log their own failures and return false;
// nothing they throw leaves the module thread. Only a tune that lost the
// connection to the data server also hands that failure to the caller's next
// module call and ends the loop (execute starts it again).
#pragma once

#include <complex>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "foundation/shared_maker.h"
#include "modules/framework/basic_core_module.h"
#include "modules/pid_advisor/pid_model.h"

namespace vorlix {

class ModuleParamCoreAdvisorWave;
class ModuleParamDouble;
class ModuleParamInt;
class ModuleParamString;

enum class PidAdvisorState {
  idle = 0,
  tune = 1,
  advise = 2,
  responses = 3,
  autoResponses = 4,
  publish = 5,
  toDevice = 6,
  error = 7,
};

class PidAdvisor : public BasicCoreModule, public SharedMaker<PidAdvisor> {
 public:
  // Registers the 46 parameters; the module starts finished and idle. Throws what
  // BasicCoreModule throws.
  PidAdvisor(threading::ExceptionCarrier& carrier, ClientSession& session, const std::string& directory,
             const std::string& saveContext);
  ~PidAdvisor() override;

  // For tests that run turns without waiting: every pause of a turn.
  void setSleep(std::function<void(int64_t)> sleep) { sleep_ = std::move(sleep); }

  void onLoopStart() override;
  // One turn (module thread).
  void run() override;

  // Reads the device's PID (or PLL) input, output and channels and notes a change
  // (module thread). Nothing happens while "device" is empty; a failed read logs
  // "Could not access device in PID advisor." and keeps the earlier values.
  void checkDevice();
  // The device parameters, filled from "/$device$/features/devtype" on the first
  // call that reads it (a Tamber device with "pid/type" "pll" counts as TamberPLL);
  // later calls return them unchanged. Throws what the read throws and
  // QZAPIException "Unknown device type." (the name is kept, so it is not read
  // again).
  const detail::DeviceParams& updateDeviceParams();

  // The four operations of the state machine; each returns false after a logged
  // failure. A tune whose connection is lost hands the failure to the exception
  // carrier before it returns and ends the loop after the turn; an interrupted
  // tune only logs.
  bool advise();
  bool tune();
  bool calculateResponses();
  bool toDevice();
  // Chooses the frequency and the time grid of the plots from the loop delay and
  // the sum of time constants (seconds) and the last bandwidth.
  void computeGrids(double delay, double sumTimeConstants);

  PidAdvisorState state() const noexcept { return state_; }
  const detail::AdvisorParams& advisorParams() const noexcept { return params_; }

 protected:
  double doProgress() override;
  void resetState() override;

 private:
  // Change callbacks (module thread).
  void onParamChanged();
  void onPChanged();
  void onIChanged();
  void onDChanged();
  void onDLimitChanged();
  void onTypeChanged();
  // Quantises a gain for the PLL and sets its parameter to the rounded value.
  void quantizeGain(double& member, ModuleParamDouble& param, double (*quantizer)(double&));

  bool isPll() const;
  // Under the module mutex: the step of an idle turn, and the publication.
  void takeCommand(bool& idleTurn);
  void publish();
  // The Error state: the commands fall back to 0.
  void dropCommands();

  std::function<void(int64_t)> sleep_;
  PidAdvisorState state_ = PidAdvisorState::idle;
  detail::AdvisorParams params_;
  detail::DeviceParams deviceParams_;
  // The device type name that selected deviceParams_; empty until read.
  std::string deviceTypeName_;
  bool changed_ = false;
  bool calculatePending_ = false;
  bool responsePending_ = false;

  // Results of the last response computation.
  double bandwidth_ = 0.0;
  bool targetFail_ = false;
  double phaseMargin_ = 0.0;
  double phaseMarginThreshold_ = 60.0;
  double phaseMarginFrequency_ = 0.0;
  bool stable_ = false;
  std::vector<double> frequencyGrid_;
  std::vector<double> timeGrid_;
  std::vector<std::complex<double>> bodeValues_;
  std::vector<std::pair<double, double>> stepResponse_;

  std::shared_ptr<ModuleParamInt> tfInputParam_;
  std::shared_ptr<ModuleParamInt> tfOutputParam_;
  std::shared_ptr<ModuleParamInt> tfClosedLoopParam_;
  std::shared_ptr<ModuleParamString> typeParam_;
  std::shared_ptr<ModuleParamDouble> pParam_;
  std::shared_ptr<ModuleParamDouble> iParam_;
  std::shared_ptr<ModuleParamDouble> dParam_;
  std::shared_ptr<ModuleParamDouble> dLimitParam_;
  std::shared_ptr<ModuleParamDouble> rateParam_;
  std::shared_ptr<ModuleParamInt> modeParam_;
  std::shared_ptr<ModuleParamDouble> targetBandwidthParam_;
  std::shared_ptr<ModuleParamInt> autoBandwidthParam_;
  std::shared_ptr<ModuleParamInt> autoLimitParam_;
  std::shared_ptr<ModuleParamDouble> demodTimeConstantParam_;
  std::shared_ptr<ModuleParamInt> demodOrderParam_;
  std::shared_ptr<ModuleParamInt> demodHarmonicParam_;
  std::shared_ptr<ModuleParamInt> dutSourceParam_;
  std::shared_ptr<ModuleParamDouble> dutDelayParam_;
  std::shared_ptr<ModuleParamDouble> dutGainParam_;
  std::shared_ptr<ModuleParamDouble> dutBandwidthParam_;
  std::shared_ptr<ModuleParamDouble> dutCenterParam_;
  std::shared_ptr<ModuleParamDouble> dutDampingParam_;
  std::shared_ptr<ModuleParamDouble> dutQParam_;
  std::shared_ptr<ModuleParamDouble> freqStartParam_;
  std::shared_ptr<ModuleParamDouble> freqStopParam_;
  std::shared_ptr<ModuleParamDouble> timeStartParam_;
  std::shared_ptr<ModuleParamDouble> timeStopParam_;
  std::shared_ptr<ModuleParamDouble> bwParam_;
  std::shared_ptr<ModuleParamInt> targetFailParam_;
  std::shared_ptr<ModuleParamCoreAdvisorWave> bodeParam_;
  std::shared_ptr<ModuleParamCoreAdvisorWave> impulseParam_;
  std::shared_ptr<ModuleParamCoreAdvisorWave> stepParam_;
  std::shared_ptr<ModuleParamDouble> pmParam_;
  std::shared_ptr<ModuleParamDouble> pmFreqParam_;
  std::shared_ptr<ModuleParamInt> stableParam_;
  std::shared_ptr<ModuleParamInt> autoParam_;
  std::shared_ptr<ModuleParamInt> calculateParam_;
  std::shared_ptr<ModuleParamInt> tuneParam_;
  std::shared_ptr<ModuleParamString> deviceParam_;
  std::shared_ptr<ModuleParamInt> indexParam_;
  std::shared_ptr<ModuleParamDouble> progressParam_;
  std::shared_ptr<ModuleParamInt> advancedModeParam_;
  std::shared_ptr<ModuleParamInt> responseParam_;
  std::shared_ptr<ModuleParamInt> toDeviceParam_;
  std::shared_ptr<ModuleParamInt> tunerModeParam_;
  std::shared_ptr<ModuleParamDouble> tunerAverageTimeParam_;
};

}  // namespace vorlix
