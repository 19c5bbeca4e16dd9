// DataAcquisitionModule: the module "dataAcquisitionModule" (kind 12). The
// caller sets "device", subscribes signals (a node path, "." and a signal text,
// signal_selection.h) and executes; the module cuts the streamed data into
// frames around software or hardware trigger events (or consecutive frames with
// "type" 0), resamples each frame onto "grid/cols" columns (DataResampler),
// turns frequency-domain signals into spectra on its FFT worker
// (detail::FFTCalc) and collects frames as rows of grids, which read() and the
// save thread receive.
//
// Parameters beside save/...: enable, buffersize (read-only), refreshrate,
// buffercount (read-only), flags, device, clearhistory, historylength, endless,
// triggered (read-only), forcetrigger, awgcontrol, preview, fft/absolute,
// fft/window, spectrum/enable, spectrum/frequencyspan, spectrum/autobandwidth,
// spectrum/overlapped, triggernode, type, edge, count, level, hysteresis,
// findlevel, holdoff/count, holdoff/time, delay, duration, bandwidth, bits,
// bitmask, pulse/min, pulse/max, eventcount/mode and grid/mode, cols, rows,
// repetitions, rowrepetition, direction, waterfall, overwrite. Refused sets:
// a grid beyond kMaxGridCells cells and an "fft/window" that names no window
// are put back (the window with QZAPIException "Unknown FFT window function.");
// a "device" that is no serial throws "Device serial '<text>' is ill formed"
// and keeps the text.
//
// Subscribing a demodulator's sample node also subscribes, for the module
// itself, its "order", "timeconstant" and "rate" nodes (demodulator indices up
// to kMaxDemodIndex; beyond, the subscription is refused).
//
// Threads: run, resetState, the parameter callbacks and the subscription hooks
// on the module thread (a callback's exception reaches the caller at its next
// set, get or read); doTrigger, doProgress, doTimestamp and readSpecifics on
// API threads. The FFT worker exchanges frames only through
// detail::MetaDataQueues. A module whose loop ended (a lost connection) keeps
// its grids: a read takes them all, a save writes them.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "foundation/device_type.h"
#include "foundation/shared_maker.h"
#include "modules/common/demod_info.h"
#include "modules/common/trigger_settings.h"
#include "modules/daq/fft_calc.h"
#include "modules/daq/grid_assembler.h"
#include "modules/daq/trigger_frames.h"
#include "modules/framework/basic_core_module.h"
#include "modules/framework/module_save.h"
#include "nodedata/core_node_tree.h"
#include "nodedata/trigger_params.h"

namespace vorlix {

struct QZEvent;
class qzTrigger;

class DataAcquisitionModule : public BasicCoreModule, public SharedMaker<DataAcquisitionModule> {
 public:
  // How long a read waits for the module thread to hand its results over.
  static constexpr std::chrono::milliseconds kReadTimeout{8000};
  // Seconds of data kept beyond a frame, and the shortest refresh interval.
  static constexpr double kProcessingMargin = 0.1;
  static constexpr double kMinRefreshInterval = 0.1;
  // Most cells (rows × columns) of one grid: every cell keeps running statistics.
  static constexpr uint64_t kMaxGridCells = uint64_t{1} << 25;
  // Most columns (a power of two, as spectra need).
  static constexpr int64_t kMaxSpectrumColumns = 8388608;
  // Demodulator indices a subscription may name.
  static constexpr uint64_t kMaxDemodIndex = 255;
  // Bits of "flags".
  static constexpr int64_t kFlagFill = 1;
  static constexpr int64_t kFlagAlign = 2;
  static constexpr int64_t kFlagDetect = 8;
  // "grid/mode" without resampling of the fastest signal.
  static constexpr int64_t kGridModeExact = 4;

  DataAcquisitionModule(threading::ExceptionCarrier& carrier, ClientSession& session, const std::string& directory,
                        const std::string& saveContext);
  ~DataAcquisitionModule() override;

  // Time-critical priority, the FFT worker as a child, the save thread.
  void onLoopStart() override;
  // One turn: commands, history clearing, the acquisition or (finished) one
  // short poll, the save and a pending read hand-over.
  void run() override;

  // For tests, before the module runs: the monotonic clock in nanoseconds and
  // how long a read waits.
  void setClock(std::function<int64_t()> clock);
  void setReadTimeout(std::chrono::milliseconds timeout) noexcept { readTimeout_ = timeout; }
  // Grids completed since the measurement (re)started; any thread (tests wait
  // for one before they look at the results).
  uint64_t completedGridsForTesting() const noexcept { return completedGrids_.load(); }
  // Taken by the module thread around history clearing and the span update of
  // a demodulator rate change (tests hold it to hold the module thread).
  std::mutex& stateMutex() noexcept { return stateMutex_; }

  // Module thread (tests read them while the module is idle).
  const TriggerParams& triggerParams() const noexcept { return params_; }
  // Per device serial (lower case), the demodulators by index.
  const std::map<std::string, std::vector<DemodInfo>>& demodInfos() const noexcept { return demodInfos_; }

  // ---- Buffer sizing, duration checks and spectrum device writes (module
  // thread; parameter callbacks and the acquisition loop call them).
  // Refresh interval from "refreshrate", buffer count from delay and duration.
  void updateBufferSize();
  // Keeps delay and delay + duration inside the buffered window.
  void checkDelayAndDuration();
  // Raises "duration" to columns × time base.
  void checkDurationMinimum();
  // Every data node and the ring of refresh timestamps to the buffer count.
  void resizeBuffers();
  // In spectrum mode: the rate of every demodulator with side nodes to the span.
  void forceSpectrumRates();
  // In spectrum mode with "spectrum/autobandwidth": the time constants that fit
  // the span.
  void applyAutoBandwidth();

  // ---- Signal selection and subscriptions (module thread).
  // The trigger node into the trigger settings, subscribed for the module.
  // Throws QZAPIException "The parameter 'trigger/triggernode' must be an
  // absolute path." for a node path without leading "/".
  void transferTriggerSettings();
  // For the tracking trigger types 4 and 7: a record for the device's
  // "trigger/lowpass" pseudo node, so that it is gridded like a subscribed node.
  void ensureLowpassSubscription(const std::string& device, int64_t type);
  // With any frequency-domain signal subscribed: columns to a power of two.
  void adjustColumnsForSpectra();

 protected:
  void doTrigger() override;
  double doProgress() override;
  bool doTimestamp(uint64_t& lastSeen) override;
  void readSpecifics(CoreNodeTree& tree) override;
  void onFinish() override;
  SubscribeDetail subscribeDetail(const PathSignalPair& pathSignal, bool internal) override;
  void unsubscribeDetail(const PathSignalPair& pathSignal, const std::shared_ptr<ModuleSigInfo>& detail,
                         bool internal) override;
  void resetState() override;
  void saveLookupImpl(const CoreNodeTree& tree, const std::string& fileName, const FileFormatProperties& properties,
                      const DeviceType& deviceType) override;
  // Without the module thread: a clearhistory request.
  void serveStoppedRequests() override;

 private:
  // ---- The per-turn acquisition (data_acquisition_loop.cpp), called by run
  // while acquiring: recordData polls one event (true when one arrived) and
  // stores it, processTriggers turns pending triggers into frames for the FFT
  // worker once per refresh interval, assembleGrids writes finished frames
  // into the result grids.
  bool recordData();
  void processTriggers();
  void assembleGrids();
  // A data node for `path`, with the polled event appended when `append`.
  // False when the value to append could not be stored (no node is made then).
  bool addDataNode(const std::string& path, uint32_t valueType, bool append, uint64_t dataBytes);
  // An event of a demodulator's rate, order or time-constant node.
  void handleSideNode(const std::string& path, uint64_t dataBytes);
  // "/<device>/trigger/lowpass", the node of the trigger's filtered input.
  std::string lowpassPath() const;
  // Empties every result node, the frame queues and the accumulators; the next
  // frame opens a grid in row 0.
  void clearResults();

  // Parameter callbacks.
  void onChangeEnable();
  void onChangeFlags();
  void onChangeDevice();
  void onChangeEndless();
  void onChangeForceTrigger();
  void onChangeWindow();
  void onChangeSpectrumEnable();
  void onChangeFrequencySpan();
  void onChangeAutoBandwidth();
  void onChangeOverlapped();
  void onChangeHysteresis();
  void onChangeGridMode();
  void onChangeGridCols();
  void onChangeGridRows();
  void onChangeWaterfall();
  void onChangeGridDirection();
  void onChangeCount();
  // False (the value put back, a warning logged) when rows × columns would
  // exceed kMaxGridCells.
  bool acceptGridSize(bool columns);
  // The settings doProgress reads on API threads.
  void publishProgressSettings();

  // Module thread, end of a turn: hands the results to a waiting reader (all of
  // them once the measurement has ended); the reader itself when no module
  // thread runs.
  void serveRead();
  // Module thread, start of a turn (and the caller without one): clears the
  // results when clearhistory asks, and drops it back to 0.
  void serveClearHistory();
  // Stops the continuous scheduler; it starts again at the next turn.
  void stopScheduler() noexcept { scheduler_.stop(); }
  // The demodulators of a device (serial in any case), null when none is known.
  std::vector<DemodInfo>* demodsOf(const std::string& device);

  // ---- Acquisition state (module thread unless atomic).
  std::shared_ptr<QZEvent> pollEvent_;
  // Data nodes (raw samples, a ring of buffercount chunks per node), results
  // (one node per selected signal, a chunk per grid), the tree a read swaps
  // in, and the software trigger of each node path.
  CoreNodeTree dataNodes_;
  CoreNodeTree results_;
  CoreNodeTree transfer_;
  std::map<std::string, std::shared_ptr<qzTrigger>> triggers_;
  std::deque<TriggerEvent> pending_;
  DeviceType deviceType_;
  DeviceFamily deviceFamily_ = DeviceFamily::Tamber;
  // Seconds per device tick; 0 until a device is set.
  double timeBase_ = 0.0;
  std::shared_ptr<detail::MetaDataQueues> queues_;
  std::map<std::string, GridAccumulator> accumulators_;
  std::shared_ptr<detail::FFTCalc> fftCalc_;
  std::map<std::string, std::vector<DemodInfo>> demodInfos_;
  TriggerParams params_;
  // Newest sample timestamp seen (device ticks).
  uint64_t lastDataTimestamp_ = 1;
  // Refresh clock, nanoseconds of the monotonic clock.
  std::function<int64_t()> clock_;
  int64_t refreshStart_ = 0;
  int64_t lastRefresh_ = 0;
  int64_t nextRefresh_ = 0;
  // Data timestamps of the last buffercount - 1 refreshes, and the current index.
  std::vector<uint64_t> refreshTimestamps_;
  size_t refreshIndex_ = 0;
  ContinuousScheduler scheduler_;
  // Smallest sample spacing of the data nodes (ticks), when known.
  uint64_t minSpacing_ = 0;
  bool minSpacingKnown_ = false;
  uint64_t currentRow_ = 0;
  bool gridComplete_ = true;
  // Progress: triggers in the current grid, fraction of the current row,
  // completed grids; written by the module thread, read by doProgress.
  std::atomic<uint64_t> triggersInGrid_{0};
  std::atomic<double> rowFraction_{0.0};
  std::atomic<uint64_t> completedGrids_{0};
  // Data timestamp of the newest assembled frame, for doTimestamp.
  std::atomic<uint64_t> moduleTimestamp_{0};
  // Writes finished frames into results_ with the grid state above.
  GridAssembler assembler_{queues_, GridAssemblyState{results_, accumulators_, currentRow_, gridComplete_,
                                                      triggersInGrid_, rowFraction_, completedGrids_,
                                                      moduleTimestamp_}};
  double loadFactor_ = 1.0;
  std::atomic<bool> forceTriggerPending_{false};
  bool triggeredIndicator_ = false;
  // Set while transferTriggerSettings or a demodulator's side-node
  // (un)subscription runs: those subscriptions must not restart the module
  // (the caller restarts it once, or is the restart).
  bool resetGuard_ = false;
  // Set while resetState runs: its own "enable" write must not restart again.
  bool inReset_ = false;
  std::mutex stateMutex_;
  std::chrono::milliseconds readTimeout_ = kReadTimeout;

  // ---- Parameter fields.
  bool enable_ = false;
  double bufferSize_ = 1.0;
  double refreshRate_ = 5.0;
  int64_t bufferCount_ = 2;
  int64_t flags_ = kFlagDetect;
  std::string device_;
  bool clearHistory_ = false;
  bool endless_ = false;
  bool forceTrigger_ = false;
  bool awgControl_ = false;
  bool preview_ = false;
  bool fftAbsolute_ = false;
  int32_t window_ = 1;
  // The last window accepted, put back when a set names none.
  int32_t acceptedWindow_ = 1;
  bool spectrumEnable_ = false;
  double frequencySpan_ = 13000.0;
  bool autoBandwidth_ = false;
  bool overlapped_ = true;
  bool waterfall_ = false;
  bool overwrite_ = false;
  // The grid size last accepted, put back when a set exceeds kMaxGridCells.
  int64_t acceptedCols_ = 512;
  int64_t acceptedRows_ = 1;
  // Copies for doProgress.
  std::atomic<uint64_t> progressRows_{1};
  std::atomic<uint64_t> progressRepetitions_{1};
  std::atomic<uint64_t> progressCount_{1};
  std::atomic<bool> progressEndless_{false};

  ModuleSave save_;
  // The parameters the recorder has as well (its trigger settings under "0/");
  // each kind registers them with bindings, limits and actions of its own.
  TriggerModuleHandles module_;
  TriggerSettingHandles trigger_;
  std::shared_ptr<ModuleParamInt> enableParam_;
  std::shared_ptr<ModuleParamDouble> refreshRateParam_;
  std::shared_ptr<ModuleParamInt> bufferCountParam_;
  std::shared_ptr<ModuleParamInt> previewParam_;
  std::shared_ptr<ModuleParamInt> fftAbsoluteParam_;
  std::shared_ptr<ModuleParamInt> windowParam_;
  std::shared_ptr<ModuleParamInt> spectrumEnableParam_;
  std::shared_ptr<ModuleParamDouble> frequencySpanParam_;
  std::shared_ptr<ModuleParamInt> autoBandwidthParam_;
  std::shared_ptr<ModuleParamInt> overlappedParam_;
  std::shared_ptr<ModuleParamInt> waterfallParam_;
  std::shared_ptr<ModuleParamInt> overwriteParam_;
};

}  // namespace vorlix
