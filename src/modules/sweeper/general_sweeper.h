// detail::GeneralSweeper: the sweeper implementation for devices of the Tamber,
// Vesk, Lorn, Pralo and HWMOCK families, made by detail::makeSweeperModule behind
// the sweeper facade. It registers the 28 sweeper parameters (each bound to its
// member, with its reaction) and the save parameters, keeps one record per device
// of its device list, keeps start and stop inside the devices' frequency range
// and in order, and moves the bandwidth control, the grid mapping and the
// settling specification away from combinations a sweep does not support; each
// correction is written back to its parameter and logged as a warning.
//
// A reaction that corrects a value writes the member first and then sets the
// parameter, so a bound parameter reports no change and its reaction does not run
// again; the unbound xmapping, order, bandwidth and bandwidthcontrol run theirs
// nested.
//
// The sweep itself (preparation on execute, the measurement loop and the
// subscribed nodes' statistics) builds on the members here: resetState prepares,
// run measures between processCommands and the read hand-over.
//
// Threads: the reactions, run and resetState on the module thread; readSpecifics,
// doProgress and doTimestamp on API threads under the module's API mutex.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "foundation/device_type.h"
#include "foundation/shared_maker.h"
#include "modules/framework/basic_core_module.h"
#include "modules/framework/module_save.h"
#include "modules/sweeper/sweep_result_tree.h"
#include "modules/sweeper/sweeper_device.h"
#include "nodedata/core_node_tree.h"

namespace vorlix {

struct QZEvent;

namespace detail {

class GeneralSweeper : public BasicCoreModule, public SharedMaker<GeneralSweeper> {
 public:
  // How long a read waits for the loop to hand its results over.
  static constexpr std::chrono::seconds kReadTimeout{8};

  GeneralSweeper(const std::string& name, threading::ExceptionCarrier& carrier, ClientSession& session,
                 const std::string& directory, const std::string& saveContext);
  ~GeneralSweeper() override;

  void onLoopStart() override;
  void run() override;

  // The device records and what they give (module thread; for tests).
  const std::vector<SweeperDevice>& devices() const noexcept { return devices_; }
  double minFrequency() const noexcept { return minFrequency_; }
  double maxFrequency() const noexcept { return maxFrequency_; }
  bool negativeFrequencyAllowed() const noexcept { return negativeFrequencyAllowed_; }
  double minTimeConstant() const noexcept { return minTimeConstant_; }
  bool gridIsOscillatorFrequency() const noexcept { return gridIsOscillatorFrequency_; }
  bool gridIsAwgTrigger() const noexcept { return gridIsAwgTrigger_; }
  uint32_t awgTriggerMask() const noexcept { return awgTriggerMask_; }

 protected:
  double doProgress() override;
  bool doTimestamp(uint64_t& lastSeen) override;
  void readSpecifics(CoreNodeTree& tree) override;
  void resetState() override;
  void saveImpl(const std::string& fileName) override;

  // The grid and how far the sweep has come (the sweep plan fills them).
  std::vector<double> grid_;
  std::atomic<uint64_t> pointsDone_{0};

 private:
  void registerParameters();

  // ---- Parameter reactions (module thread).
  void onChangeDeviceList();
  void onChangeDevice();
  void onChangeGridNode();
  void onChangeStart();
  void onChangeStop();
  void adjustStartStop(bool adjustStop);
  void forceNonPositiveGridRules(bool fixedBandwidthFirst);
  void onChangeBandwidth();
  void onChangeOrder();
  void onChangeSettlingInaccuracy();
  void onChangeSettlingTc();
  void onChangeXMapping();
  void forceMinimalBandwidth();
  void forceFixedBandwidth();
  void forceLinearMapping();
  bool gridHasNonPositiveValue() const noexcept { return start_ <= 0 || stop_ <= 0; }
  // "Set P := v": the member first, then the parameter with its notification.
  void setStart(double value);
  void setStop(double value);

  // Hands the results over to a waiting read (module thread).
  void serveRead();

  // ---- Members bound to parameters (descriptor defaults from construction on).
  std::string device_;
  std::string gridNode_;
  double start_;
  double stop_;
  uint64_t loopCount_;
  bool endless_;
  uint64_t sampleCount_;
  double settlingTime_;
  double settlingTc_;
  double settlingInaccuracy_;
  bool phaseUnwrap_;
  int64_t scan_;
  double maxBandwidth_;
  bool bandwidthOverlap_;
  double omegaSuppression_;
  double averagingTc_;
  uint64_t averagingSample_;
  double averagingTime_;
  bool sincFilter_;
  bool clearHistory_ = false;
  bool awgControl_;
  int32_t filterMode_;
  // Written only by their reactions.
  int64_t xMapping_;
  int64_t order_;
  double sweepBandwidth_;
  int32_t bandwidthControl_;

  // ---- Other state.
  std::unique_ptr<QZEvent> eventBuffer_;
  uint64_t eventPosition_ = 0;
  std::vector<SweeperDevice> devices_;
  std::vector<DeviceType> deviceTypes_;
  double minFrequency_ = 0.0;
  double maxFrequency_ = 100000000.0;
  bool negativeFrequencyAllowed_ = false;
  double minTimeConstant_ = 0.0;
  SweepResultTree results_;
  CoreNodeTree transferTree_;
  bool gridIsOscillatorFrequency_ = true;
  bool gridIsAwgTrigger_ = false;
  uint32_t awgTriggerMask_ = 1024;
  bool fastMode_ = false;
  int64_t filterOrder_ = 1;
  std::atomic<uint64_t> lastValidFrom_{0};
  std::atomic<uint64_t> timestampCalls_{0};
  double totalTime_;
  std::atomic<double> remainingTime_;
  std::atomic<int64_t> startClock_{0};
  std::atomic<int64_t> lastClock_{0};
  std::atomic<double> speedFactor_{1.0};
  bool currentInputSelectBelow8_ = true;
  bool voltageInputSelectBelow8_ = true;
  ModuleSave save_;

  // ---- Parameter handles.
  std::shared_ptr<ModuleParamString> deviceParam_;
  std::shared_ptr<ModuleParamString> gridNodeParam_;
  std::shared_ptr<ModuleParamDouble> startParam_;
  std::shared_ptr<ModuleParamDouble> stopParam_;
  std::shared_ptr<ModuleParamInt> loopCountParam_;
  std::shared_ptr<ModuleParamInt> endlessParam_;
  std::shared_ptr<ModuleParamInt> sampleCountParam_;
  std::shared_ptr<ModuleParamDouble> settlingTimeParam_;
  std::shared_ptr<ModuleParamDouble> settlingTcParam_;
  std::shared_ptr<ModuleParamDouble> settlingInaccuracyParam_;
  std::shared_ptr<ModuleParamInt> xMappingParam_;
  std::shared_ptr<ModuleParamInt> phaseUnwrapParam_;
  std::shared_ptr<ModuleParamInt> scanParam_;
  std::shared_ptr<ModuleParamInt> orderParam_;
  std::shared_ptr<ModuleParamDouble> bandwidthParam_;
  std::shared_ptr<ModuleParamDouble> maxBandwidthParam_;
  std::shared_ptr<ModuleParamInt> bandwidthOverlapParam_;
  std::shared_ptr<ModuleParamDouble> omegaSuppressionParam_;
  std::shared_ptr<ModuleParamDouble> averagingTcParam_;
  std::shared_ptr<ModuleParamInt> averagingSampleParam_;
  std::shared_ptr<ModuleParamDouble> averagingTimeParam_;
  std::shared_ptr<ModuleParamInt> bandwidthControlParam_;
  std::shared_ptr<ModuleParamInt> sincFilterParam_;
  std::shared_ptr<ModuleParamInt> clearHistoryParam_;
  std::shared_ptr<ModuleParamInt> historyLengthParam_;
  std::shared_ptr<ModuleParamDouble> remainingTimeParam_;
  std::shared_ptr<ModuleParamInt> awgControlParam_;
  std::shared_ptr<ModuleParamInt> filterModeParam_;
};

}  // namespace detail
}  // namespace vorlix
