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
// The sweep: resetState surveys the devices' demodulators, impedance channels
// and boxcars, chooses fast mode (the grid is an oscillator frequency that a
// subscribed demodulator follows: the set is confirmed from the samples) or
// synchronous mode (each set awaited), configures the filters and plans every
// point; run takes one polled event per turn, sets the next point, waits for it
// to take effect and settle, averages the subscribed nodes' samples into their
// statistics and writes one point of a sweeper wave per node. The sweep advances
// only while subscribed nodes deliver data. With several devices in fast mode a
// point is set once every device has shown its frequency; each device's samples
// count from its own valid-from time (its first sample at the new frequency plus
// the settling time), also while the sweep still waits for another device, and
// its waves report that time as nexttimestamp.
//
// A read takes the results over from the loop through the module framework's
// read hand-over; a read of a sweep whose loop has ended (a lost connection, a
// stop), or ends while the read waits for it, takes them on its own thread at
// once.
//
// Threads: the reactions, run and resetState on the module thread; readSpecifics,
// doProgress and doTimestamp on API threads under the module's API mutex.
#pragma once

#include <array>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "foundation/device_type.h"
#include "foundation/shared_maker.h"
#include "modules/framework/basic_core_module.h"
#include "modules/framework/module_save.h"
#include "modules/sweeper/awg_sweep_tracker.h"
#include "modules/sweeper/sweep_result_tree.h"
#include "modules/sweeper/sweeper_device.h"
#include "nodedata/core_node_tree.h"

namespace vorlix {

struct PolledValue;
struct QZEvent;

namespace detail {

class EventStatistics;
struct DemodSurvey;
struct PointPlan;

// The statistics of one result node, and whether its points ever complete (nodes
// whose samples are not averaged, such as scope waves, never do and must not
// hold the sweep back).
struct SweepStatisticsEntry {
  std::shared_ptr<EventStatistics> statistics;
  uint32_t valueType = 0;  // of the node's events
  bool completesPoints = true;
};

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
  // The plan of the prepared sweep (module thread; for tests).
  bool fastMode() const noexcept { return fastMode_; }
  int64_t filterOrder() const noexcept { return filterOrder_; }
  const std::vector<double>& grid() const noexcept { return grid_; }
  const std::vector<uint64_t>& measureOrder() const noexcept { return measureOrder_; }
  double totalTime() const noexcept { return totalTime_; }
  // A read waits for the loop to hand the results over (any thread; for tests).
  bool readPending() const noexcept { return transferRequested.load(); }
  // For tests: `hook` runs on the module thread at the end of every turn, after
  // the turn's look for a pending read. Set it once, before or while the loop
  // runs.
  void setTurnEndHook(std::function<void()> hook);
  // Sweeps completed since the measurement (re)started; any thread (tests wait
  // for one before they look at the results).
  uint64_t completedSweepsForTesting() const noexcept { return loopsDone_.load(); }

  // The smallest time constant every device realises for that demodulator: each
  // device's is set to 1e-12 s, read back as clamped and restored (module
  // thread). Passes on the session's failures.
  double probeMinTimeConstant(uint64_t demod);

 protected:
  double doProgress() override;
  bool doTimestamp(uint64_t& lastSeen) override;
  void readSpecifics(CoreNodeTree& tree) override;
  void resetState() override;
  void saveLookupImpl(const CoreNodeTree& tree, const std::string& fileName, const FileFormatProperties& properties,
                      const DeviceType& deviceType) override;
  SubscribeDetail subscribeDetail(const PathSignalPair& pathSignal, bool internal) override;
  void unsubscribeDetail(const PathSignalPair& pathSignal, const std::shared_ptr<ModuleSigInfo>& detail,
                         bool internal) override;

  // The grid and how far the sweep has come (the sweep plan fills them).
  std::vector<double> grid_;
  std::atomic<uint64_t> pointsDone_{0};
  std::atomic<uint64_t> pointCount_{0};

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

  // Hands the results over to a waiting read: on the module thread, or on the
  // reading API thread when no loop runs.
  void serveRead();

  // ---- Preparation (module thread).
  void checkSweepParameters() const;
  void surveyChannels();
  void subscribeGridNodes();
  void surveyOscillatorsAndImpedance();
  void configureBandwidth();
  void surveyDemodulators(DemodSurvey& survey);
  void planSweep(const DemodSurvey& survey, bool anyDemodInUse);
  void storePlan(PointPlan&& plan);
  // Nanoseconds of the monotonic clock: the calibration of the time estimate.
  static int64_t steadyNanoseconds();
  void surveyImpedanceRanging();
  void readFrequencyLimits();
  void learnSubscribedNodes();

  // ---- Point operations (module thread).
  std::string devicePath(const SweeperDevice& device, const std::string& relative) const;
  void setDoubleOnAllDevices(const std::string& relative, double value);
  void setIntOnAllDevices(const std::string& relative, int64_t value);
  void asyncSetDoubleOnAllDevices(const std::string& relative, double value);
  void asyncSetIntOnAllDevices(const std::string& relative, int64_t value);
  void syncSetDoubleOnAllDevices(const std::string& relative, double value);
  void writeTimeConstantAndConfirm(const SweeperDevice& device, const std::string& path, double value);
  void echoAllDevices();
  uint64_t countDeviceNodes(const std::string& serial, const std::string& branch);
  bool confirmFrequencyChange(double target, uint64_t channel, SweeperDevice& device);
  bool findFrequencyChange(double target, uint64_t channel, SweeperDevice& device);
  bool findOscillatorFrequencyChange(double target, SweeperDevice& device);
  bool trackAwgSweep(const SweeperDevice& device);
  void stepImpedanceRanges();
  void triggerImpedanceAutoSuppress(SweeperDevice& device, uint64_t timestamp);
  void restartAwgSweep();
  std::pair<bool, uint64_t> firstUsedDemod(const SweeperDevice& device) const;
  SweeperDevice* findDevice(const std::string& serial);

  // ---- Measurement loop (module thread).
  // The polled event of the lower-case path `path`.
  void handleEvent(const std::string& path);
  void setPoint(SweepStatisticsEntry& entry);
  void collectPoints(const std::string& path, SweepStatisticsEntry& entry);
  // While other devices have yet to show the point's frequency, the samples of a
  // device that has shown it already go into its nodes' statistics.
  void collectAhead(SweepStatisticsEntry& entry);
  // The device time from which a node's samples count for grid point `index`:
  // its device's own in fast mode, else the sweep's.
  uint64_t validFrom(const SweepStatisticsEntry& entry, uint64_t index) const;
  void completeSweep();
  void writeSweepPoint(const std::string& path, uint64_t index, const SweepStatisticsEntry& entry);
  SweepStatisticsEntry* updateStatsList(const std::string& path);
  void dropRetypedStatistics(const PolledValue& polled);
  // The demodulator that measures a demodulator or impedance node; null for
  // other nodes.
  const SweeperDemodState* measuringDemod(const SweepStatisticsEntry& entry) const;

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
  std::function<void()> turnEndHook_;
  std::atomic<bool> turnEndHookSet_{false};

  // ---- The sweep plan, one entry per grid point (resetState).
  std::vector<double> pointBandwidth_;
  std::vector<double> pointTimeConstant_;
  std::vector<double> pointSettlingTime_;
  std::vector<bool> pointSinc_;
  std::vector<bool> pointOnePeriod_;
  std::vector<double> pointAveragingTc_;
  std::vector<uint64_t> pointSetTimestamp_;
  std::vector<uint64_t> pointValidFrom_;
  std::vector<bool> pointSkipped_;
  std::vector<uint64_t> measureOrder_;
  uint64_t sweptOscillator_ = 0;
  double settlingFactor_ = 0.0;
  bool sincActive_ = false;
  bool twoTerminal_ = false;
  bool anySincFilter_ = false;
  std::array<double, 8> maxBandwidthPerOrder_{};
  bool logAutoBandwidth_ = false;
  double perPointOverhead_ = 0.0;
  bool autoRangeActive_ = false;
  bool anyAutoRange_ = false;
  bool onePeriodActive_ = false;
  std::vector<std::pair<double, double>> frequencyLimits_;  // (current range, frequency limit)

  // ---- The measurement loop's state.
  int32_t phase_ = 0;
  uint64_t pointsSet_ = 0;
  uint64_t currentIndex_ = 0;
  std::atomic<uint64_t> loopsDone_{0};
  double lastTimeConstant_ = 0.0;
  double gridValue_ = 0.0;
  double gridTarget_ = 0.0;
  uint64_t lastDemodTimestamp_ = 0;
  AwgSweepTracker awgTracker_{1024, false};
  // Statistics per lower-cased result path, made on a node's first event.
  std::map<std::string, SweepStatisticsEntry> statistics_;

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
