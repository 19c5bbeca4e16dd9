// RecorderModule: the module "trigger" (created as "record" or "trigger"), which
// records frames of streamed node data around software triggers. The caller
// subscribes device sample nodes and executes; each turn polls one event into
// the buffered data node of its path and feeds the trigger of that path
// (trigger_types.h); values lost before it (dropped by the poll, or unpolled
// by the connection) set the loss flag of the chunk their path's node is
// filling, which a continuous recording hands out as it is. Once per buffer
// period ("buffersize" seconds) the module cuts a frame of every buffered node
// around each queued trigger whose frame has arrived, optionally resampled onto
// a grid of "0/grid/cols" columns and "0/grid/rows" rows, and appends it to the
// node's result. With "endless" 0 it finishes after "0/count" triggers (or
// grids).
//
// Parameters beside save/...: buffersize, flags, device, clearhistory,
// historylength, endless, triggered (read-only), forcetrigger, awgcontrol and,
// under "0/", the trigger settings of TriggerParams (triggernode; the
// deprecated path, source and hwtrigsource; type, edge, count, level,
// hysteresis, findlevel, holdoff/count, holdoff/time, delay, duration,
// bandwidth, bits, bitmask, retrigger, pulse/min, pulse/max, eventcount/mode and
// grid/mode, operation, cols, rows, repetitions, direction). A trigger setting
// change empties the queue of pending triggers, and so does every execute(). Grids are limited to
// kMaxGridCells cells: a rows or columns set beyond it is put back.
//
// Threads: run, resetState and the parameter handlers on the module thread
// (a handler's exception reaches the caller at its next call); doTrigger,
// doProgress, doTimestamp and readSpecifics on API threads. Results pass to read
// through BasicCoreModule's transfer handshake. A module whose loop ended (a
// lost connection) keeps what it recorded: a read takes it all, a save writes it.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <string>

#include "foundation/device_type.h"
#include "foundation/shared_maker.h"
#include "modules/common/trigger_settings.h"
#include "modules/framework/basic_core_module.h"
#include "modules/framework/module_save.h"
#include "nodedata/core_node_tree.h"
#include "nodedata/grid_settings.h"
#include "nodedata/trigger_params.h"

namespace vorlix {

struct PolledValue;
struct QZEvent;
class qzTrigger;

class RecorderModule : public BasicCoreModule, public SharedMaker<RecorderModule> {
 public:
  // Seconds of data kept beyond a frame, and the least buffer size.
  static constexpr double kProcessingMargin = 0.1;
  // Most cells (rows × columns) of one grid.
  static constexpr uint64_t kMaxGridCells = uint64_t{1} << 25;
  // Most frames queued by the continuous grid before the turn gives up.
  static constexpr size_t kMaxPendingContinuous = 10000;
  static constexpr std::chrono::seconds kReadTimeout{8};

  // `bufferSize` below 1 s gives 1 s; `flags`: bit 0 fill gaps, bit 1 align
  // timestamped data, bit 3 detect sample loss.
  RecorderModule(threading::ExceptionCarrier& carrier, ClientSession& session, const std::string& directory,
                 const std::string& saveContext, double bufferSize, uint32_t flags);
  ~RecorderModule() override;

  void onLoopStart() override;
  // One turn: commands, one poll, the trigger, forced and continuous frames, the
  // frames of the period at its end, then the save and a pending read.
  void run() override;

  // For tests, before the module runs: the monotonic clock in nanoseconds.
  void setClock(std::function<int64_t()> clock);
  // For tests: how long a read waits (API threads).
  void setReadTimeout(std::chrono::milliseconds timeout) noexcept { readTimeout_ = timeout; }
  // Frames, or grids on a grid, completed since the measurement (re)started;
  // any thread (tests wait for one before they look at the results).
  uint64_t completedTriggersForTesting() const noexcept { return completedTriggers_.load(); }
  // The trigger settings (module thread; for tests).
  const TriggerParams& triggerParams() const noexcept { return params_; }

 protected:
  void doTrigger() override;
  double doProgress() override;
  bool doTimestamp(uint64_t& lastSeen) override;
  void readSpecifics(CoreNodeTree& tree) override;
  void resetState() override;
  void saveLookupImpl(const CoreNodeTree& tree, const std::string& fileName, const FileFormatProperties& properties,
                      const DeviceType& deviceType) override;
  // Without the module thread: a clearhistory request.
  void serveStoppedRequests() override;

 private:
  struct GridState {
    ChunkMetaData meta;
    // Passes over all rows since the grid began.
    uint64_t repetitions = 0;
  };

  // Parameter handlers (module thread).
  void onTriggerSettingChanged();
  void onTypeChanged();
  void onTriggerNodeChanged();
  void onEndlessChanged();
  void onHysteresisChanged();
  void onGridModeChanged();
  void onGridOperationChanged();
  void onGridDirectionChanged();
  void onGridColsChanged();
  void onGridRowsChanged();
  void onGridRepetitionsChanged();
  void onDeviceChanged();
  void onBufferSizeParamChanged();
  void onDurationChanged();
  void onBufferSizeChanged(bool bufferSizeSet);
  void onForceTrigger();
  // Resolves the trigger path and source from the trigger node or the
  // deprecated parameters, then empties the pending queue.
  void commonEnding();
  void transferTriggerNodeSettings();
  // A rows or columns set: back to 1 when ≤ 0, back to the previous value when
  // the grid would exceed kMaxGridCells; else copied into the settings.
  void onGridSizeChanged(bool columns);

  // Loop steps (module thread).
  void processEvent(const PolledValue& polled);
  // False when the value to append could not be stored (no node is made then).
  bool addNode(const std::string& path, uint32_t valueType, bool append, uint64_t validBytes);
  void updateDataTimestamp(const std::string& path, QzNode& node);
  bool alignNodes();
  std::shared_ptr<qzTrigger> makeTrigger(const std::string& path, uint32_t valueType);
  void queueContinuousGrid();
  void buildFrames(int64_t now);
  // Returns false when the module finished with this trigger.
  bool buildFrame(const TriggerEvent& trigger, bool firstOfPeriod, int64_t delayTicks);
  void clearHistory();
  // Start of a turn (and the caller without a module thread): clears the
  // history when clearhistory asks, and drops it back to 0.
  void serveClearHistory();
  // End of a turn: hands the results to a waiting reader (all of them once the
  // measurement has ended); the reader itself when no module thread runs.
  void serveRead();
  // The low-pass node of the trigger path's device ("" without a device level);
  // follows every change of the trigger path.
  void updateLowpassPath();

  std::unique_ptr<QZEvent> pollEvent_;
  double bufferSize_;
  CoreNodeTree dataNodes_;
  CoreNodeTree results_;
  CoreNodeTree transfer_;
  std::chrono::milliseconds readTimeout_ = kReadTimeout;
  std::map<std::string, std::shared_ptr<qzTrigger>> triggers_;
  uint32_t flags_;
  DeviceFamily deviceFamily_ = DeviceFamily::Tamber;
  DeviceType deviceType_;
  // Seconds per tick of the device; 0 until a device is set, and while 0 no
  // frames are built.
  double deviceTimeBase_ = 0.0;
  std::map<std::string, GridState> gridStates_;
  std::function<int64_t()> clock_;
  int64_t periodStart_ = 0;
  int64_t periodEnd_ = 0;
  std::atomic<bool> forceTrigger_{false};
  bool aligned_ = false;
  uint64_t dataTimestamp_ = 1;
  uint64_t previousDataTimestamp_ = 1;
  std::atomic<uint64_t> finishedTimestamp_{0};
  uint64_t frameCount_ = 0;
  uint64_t savedFrameCount_ = 0;
  std::atomic<uint64_t> completedTriggers_{0};
  std::atomic<uint64_t> rowIndex_{0};
  bool triggered_ = false;
  bool awgControl_ = false;
  bool endless_ = false;
  bool clearHistory_ = false;
  bool continuousStarted_ = false;
  uint64_t nextFrameTime_ = 0;
  uint64_t frameLength_ = 0;
  std::string device_;
  TriggerParams params_;
  std::string lowpassPath_;
  // Copies for doProgress on API threads.
  std::atomic<int64_t> countForProgress_{1};
  std::atomic<uint32_t> rowsForProgress_{1};
  std::atomic<bool> endlessForProgress_{false};
  // Grid size last accepted, put back when a set exceeds kMaxGridCells.
  int64_t acceptedCols_ = 512;
  int64_t acceptedRows_ = 1;
  uint64_t triggerNumber_ = 0;
  std::deque<TriggerEvent> pending_;

  // The parameters the data acquisition module has as well (its trigger
  // settings without "0/"); each kind registers them with bindings, limits and
  // actions of its own.
  TriggerModuleHandles module_;
  TriggerSettingHandles trigger_;
  ModuleSave save_;
};

}  // namespace vorlix
