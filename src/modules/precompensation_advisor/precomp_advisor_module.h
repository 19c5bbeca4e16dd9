// PrecompAdvisor: the module "precompensationAdvisor", which helps to choose the
// output precompensation of one AWG channel. It runs the instrument's chain of
// precompensation stages (eight exponentials, a high-pass compensation, a bounce
// correction and a 40-coefficient FIR filter; precomp_filter_model.h) on an
// input wave and publishes three read-only waves: "wave/output/initialwave" (the
// input), "wave/output/forwardwave" (through the enabled stages: what the AWG
// puts out) and "wave/output/backwardwave" (through their inverses: the signal
// path the settings compensate), with the total latency in "latency/value".
//
// Every computation starts from a parameter change; the stage parameters are
// snapped to what the instrument's quantised coefficients realise and written
// back. The input wave is a step, an impulse, the user's vector resampled to the
// simulation's rate, or an AWG wave read from the device (precomp_input_waves.h).
// The module writes nothing to a device: with "device" set, every turn polls for
// 0.1 s, follows the device's sample clock ("samplingfreq") and, while the source
// is the AWG nodes, loads the selected wave from the descriptor lists it sees.
// A descriptor list or wave the module cannot use is logged and ignored.
//
// Threads: the callbacks, run and the device work on the module thread (the
// constructor's first input wave on the creating thread); the API threads read
// parameters under the parameter mutex. Failures of session calls inside a
// callback reach the caller of a later module operation (BasicCoreModule); an
// empty "device" makes the device paths invalid, so setting "device" to "" or
// asking for a descriptor list without a device fails that way.
#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "foundation/shared_maker.h"
#include "modules/framework/basic_core_module.h"
#include "modules/precompensation_advisor/precomp_filter_model.h"

namespace vorlix {

class ModuleParamCoreAdvisorWave;
class ModuleParamDouble;
class ModuleParamInt;
class ModuleParamString;

class PrecompAdvisor : public BasicCoreModule, public SharedMaker<PrecompAdvisor> {
 public:
  // Registers the parameters and builds the first input wave (a 1500-sample step
  // at 2.4e9 Sa/s) with its unfiltered output waves. Throws what BasicCoreModule
  // throws.
  PrecompAdvisor(threading::ExceptionCarrier& carrier, ClientSession& session, const std::string& directory,
                 const std::string& saveContext);
  ~PrecompAdvisor() override;

  // For tests that run turns without waiting: the pause of a turn (5 ms).
  void setSleep(std::function<void(int64_t)> sleep) { sleep_ = std::move(sleep); }

  void onLoopStart() override;
  // One turn: commands, 5 ms pause, and with a device the poll that follows the
  // sample clock and the descriptor list. Throws what the session throws.
  void run() override;

  // Module thread. Loads the selected AWG wave when the polled tree holds a
  // usable descriptor list of the selected AWG core; anything else is logged.
  // Throws what the session throws.
  void precompensationAdvisor(const CoreNodeTree& tree);
  // Module thread. Reads the selected AWG wave, decodes the channel into the
  // device wave and publishes it. Throws what the session throws.
  void loadDeviceWave(uint32_t channels, bool markers);

 protected:
  // 0.5 at any time: the module has no measurement to progress.
  double doProgress() override;

 private:
  // Change callbacks.
  void onFilterEnableChanged();
  void onExponentialChanged();
  void onHighpassChanged();
  void onBounceChanged();
  void onFirCoefficientsChanged();
  void onLatencyEnableChanged();
  void onSamplingFreqChanged();
  void selectInputWave();
  void onAwgIndexChanged();
  void onWaveIndexChanged();
  void onDeviceChanged();

  void clampWaveLength();
  void setStepInitialWave();
  void setImpulseInitialWave();
  bool resampleSourceWave();
  void requestWaveDescriptors();
  void setDeviceInitialWave();
  void publishInitialWave(const std::vector<double>& grid, const std::vector<double>& x);

  precomp::ChainSettings chainSettings() const;
  void updateLatency();
  void calculateWaves();
  void applyLatency();

  double fs() const;
  // A device path template filled with the device and the indices.
  std::string devicePath(const std::string& pattern) const;

  std::vector<double> deviceWave_;
  std::function<void(int64_t)> sleep_;

  std::array<std::shared_ptr<ModuleParamInt>, precomp::kExponentialCount> exponentialEnable_;
  std::array<std::shared_ptr<ModuleParamDouble>, precomp::kExponentialCount> exponentialTimeConstant_;
  std::array<std::shared_ptr<ModuleParamDouble>, precomp::kExponentialCount> exponentialAmplitude_;
  std::shared_ptr<ModuleParamInt> highpassEnable_;
  std::shared_ptr<ModuleParamDouble> highpassTimeConstant_;
  std::shared_ptr<ModuleParamInt> bounceEnable_;
  std::shared_ptr<ModuleParamDouble> bounceDelay_;
  std::shared_ptr<ModuleParamDouble> bounceAmplitude_;
  std::shared_ptr<ModuleParamInt> firEnable_;
  std::shared_ptr<ModuleParamVector<double>> firCoefficients_;
  std::shared_ptr<ModuleParamVector<double>> inputVector_;
  std::shared_ptr<ModuleParamDouble> inputSamplingFreq_;
  std::shared_ptr<ModuleParamDouble> inputDelay_;
  std::shared_ptr<ModuleParamDouble> inputGain_;
  std::shared_ptr<ModuleParamDouble> inputOffset_;
  std::shared_ptr<ModuleParamString> statusString_;
  std::shared_ptr<ModuleParamInt> waveLength_;
  std::shared_ptr<ModuleParamInt> source_;
  std::shared_ptr<ModuleParamInt> awgIndex_;
  std::shared_ptr<ModuleParamInt> waveIndex_;
  std::shared_ptr<ModuleParamCoreAdvisorWave> initialWave_;
  std::shared_ptr<ModuleParamCoreAdvisorWave> forwardWave_;
  std::shared_ptr<ModuleParamCoreAdvisorWave> backwardWave_;
  std::shared_ptr<ModuleParamInt> latencyEnable_;
  std::shared_ptr<ModuleParamDouble> latencyValue_;
  std::shared_ptr<ModuleParamDouble> samplingFreq_;
  std::shared_ptr<ModuleParamString> device_;
};

}  // namespace vorlix
