// The per-turn acquisition of the data acquisition module: recording polled
// events into the data nodes and feeding the trigger, turning pending triggers
// into frames once per refresh interval, and writing finished frames into the
// result grids.
#include "modules/daq/data_acquisition_module.h"

#include <boost/regex.hpp>

#include <algorithm>
#include <optional>
#include <stdexcept>

#include "foundation/logger.h"
#include "foundation/number_conversions.h"
#include "modules/common/trigger_selection.h"
#include "modules/daq/data_nodes.h"
#include "modules/daq/signal_selection.h"
#include "modules/framework/module_param.h"
#include "nodedata/checked_append.h"
#include "nodedata/event_reader.h"
#include "modules/framework/module_value_ref.h"
#include "nodedata/qz_data.h"
#include "nodedata/qz_event.h"
#include "nodedata/qz_trigger.h"
#include "session/client_session.h"
#include "session/path_helpers.h"

namespace vorlix {
namespace {

// Bounds how long a turn waits for data, and with it how late commands and reads are served while
// nothing arrives.
constexpr int64_t kPollTimeoutMs = 500;

int64_t nanosecondsOf(double seconds) { return truncateToInt64(seconds * 1e9); }

// The device, demodulator index and kind of a demodulator side node.
struct SideNode {
  // Stays `other` for a path the pattern does not match, which handleSideNode answers with a
  // restart.
  enum Kind { rate, order, timeConstant, other } kind = other;
  std::string device;
  uint64_t demod = 0;
};

// The last value of a side node's event, read through a node of its type; none
// when the event cannot be stored there (dropped with a warning).
template <class Sample>
std::optional<double> lastValueOf(const QZEvent& event, uint64_t dataBytes, QZAPIVersion_enum apiLevel) {
  // A throwaway node: it is there to convert the event's samples to the stored type and is gone
  // when the value has been read.
  qzData<Sample> value(true);
  value.growBy(1);
  if (!appendOrDrop(value, event, dataBytes, apiLevel)) return std::nullopt;
  return value.lastValue();
}

// The whole path must match, in lower case: "/dev12/demods/3/rate" gives device "dev12", demod 3
// and kind rate, while "/dev12/demods/3/sample" gives `other`.
SideNode classifySideNode(const std::string& path) {
  static const boost::regex pattern("/(dev[0-9]+)/demods/([0-9]+)/(rate|order|timeconstant)");
  boost::smatch match;
  SideNode side;
  if (!boost::regex_match(path, match, pattern)) return side;
  side.device = match[1].str();
  try {
    // The pattern puts no bound on the digits, so the index may not fit 64 bits; the kind is then
    // still `other`.
    side.demod = std::stoull(match[2].str());
  } catch (const std::out_of_range&) {
    return side;
  }
  const std::string level = match[3].str();
  side.kind = level == "rate" ? SideNode::rate : level == "order" ? SideNode::order : SideNode::timeConstant;
  return side;
}

}  // namespace

std::string DataAcquisitionModule::lowpassPath() const { return "/" + toLowerPath(device_) + "/trigger/lowpass"; }

// Returns false only when the poll brought nothing, which lets run sleep. Lost, dropped and
// unexpected values count as arrived, so the loop comes straight back for the next one.
bool DataAcquisitionModule::recordData() {
  QZEvent& event = *pollEvent_;
  const PolledValue polled = session().pollValue(event, kPollTimeoutMs);
  const uint64_t bytes = polled.bytes;
  const std::string& path = polled.key;
  if (polled.check == PolledValue::lost) {
    if (const auto found = dataNodes_.find(path); found != dataNodes_.end()) markSampleLoss(*found->second);
    return true;
  }
  if (event.valueType == QZ_VALUE_TYPE_NONE || event.count == 0) return false;
  // A new type matters only if the path has a node or a trigger built for the old one. The restart
  // removes both, so the lookup below misses and a node of the new type is made.
  if (polled.check == PolledValue::retyped && (dataNodes_.count(path) != 0 || triggers_.count(path) != 0)) {
    // What the acquisition made of the path's earlier values, of another type, is
    // no measurement: it starts again with this value.
    logDroppedValue(event, wrongValueTypeText(polled.earlierType));
    VORLIX_LOG(status) << "Received a value of another type for '" << path << "' - restarting.";
    resetState();
    // Nor are the timestamps read from them.
    lastDataTimestamp_ = 1;
    std::fill(refreshTimestamps_.begin(), refreshTimestamps_.end(), 1);
  }

  // A value that cannot be stored is dropped (and counted as lost) before it
  // reaches a node or the trigger.
  const auto found = dataNodes_.find(path);
  if (found != dataNodes_.end()) {
    if (!appendOrDrop(*found->second, event, bytes, session().apiLevel())) return true;
    moveLastDataTimestamp(*found->second, deviceFamily_, lastDataTimestamp_);
  } else {
    const auto record = subscriptions().find(path);
    if (record != subscriptions().end() && record->second.user) {
      if (dataNodes_.empty() && !device_.empty()) {
        // Made together with the first data node and left empty: the event at hand belongs to
        // another path, hence no append.
        addDataNode(lowpassPath(), QZ_VALUE_TYPE_DOUBLE_DATA_TS, false, 0);
      }
      if (!addDataNode(path, event.valueType, true, bytes)) return true;
      // The values of the earlier type are not in this node, so it starts out marked as having
      // lost samples.
      if (polled.check == PolledValue::retyped) markSampleLoss(*dataNodes_.at(path));
    } else if (record != subscriptions().end() && record->second.internal) {
      // The trigger path is subscribed internally too, but it is no side node: classified as
      // `other`, each of its events would restart the module.
      if (path != params_.triggerPath) handleSideNode(path, bytes);
    } else {
      VORLIX_LOG(warning) << "Found not subscribed node '" << path << "'.";
      return true;
    }
  }

  // Continuous acquisition takes its frames from the scheduler in processTriggers and needs no
  // trigger object.
  if (params_.type == static_cast<int64_t>(TriggerType::continuous)) return true;
  const bool triggerPath = path == params_.triggerPath;
  // The first event of a path inserts a null entry, filled here and kept until the next restart.
  // That is why a change of the trigger type has to restart the module. Paths other than the
  // trigger path get the plain trigger and are never processed below.
  std::shared_ptr<qzTrigger>& trigger = triggers_[path];
  if (!trigger) {
    const double timeBase = session().getTimeBase(path);
    trigger = triggerPath ? makeModuleTrigger(event.valueType, params_.type, timeBase, params_,
                                              TriggerSelectionTable::kDataAcquisition)
                          : std::make_shared<qzTrigger>(timeBase, params_);
  }
  if (!triggerPath) return true;
  // The triggers a whole measurement takes: a count of 2 with 3 repetitions of 4 rows gives 24.
  const uint64_t limit = static_cast<uint64_t>(params_.count) * params_.gridRepetitions * params_.gridRows;
  trigger->process(event, bytes, pending_, limit, lastDataTimestamp_);
  // The level search is one-shot: its result goes into the fields, the search is switched off, and
  // the parameters follow silently, so that no change action runs. The hysteresis field has to be
  // set by hand here because its parameter is not bound to it.
  if (params_.findLevel && trigger->takeFoundLevel()) {
    params_.level = trigger->autoLevel();
    params_.setHysteresis(trigger->autoHysteresis());
    params_.findLevel = false;
    trigger_.findLevel->set(int64_t{0}, true);
    trigger_.level->set(params_.level, true);
    trigger_.hysteresis->set(params_.hysteresis, true);
  }
  return true;
}

// Makes the node of a path and replaces one that is there. With `append` the current poll event
// becomes its first content, and false means that the event did not fit and no node was stored.
bool DataAcquisitionModule::addDataNode(const std::string& path, uint32_t valueType, bool append, uint64_t bytes) {
  std::shared_ptr<QzNode> node = makeDataNode(path, valueType, session().apiLevel(), session().getTimeBase(path),
                                              static_cast<uint64_t>(bufferCount_), (flags_ & kFlagDetect) != 0);
  // A node made for a value that cannot be stored is not kept: the next value of
  // the path makes the node of its own type.
  if (append && !appendOrDrop(*node, *pollEvent_, bytes, session().apiLevel())) return false;
  moveLastDataTimestamp(*node, deviceFamily_, lastDataTimestamp_);
  dataNodes_[path] = std::move(node);
  return true;
}

// Reacts to internally subscribed nodes. A new rate becomes the frequency span, a new order or
// time constant updates the cached DemodInfo, and a node of another kind restarts the module.
void DataAcquisitionModule::handleSideNode(const std::string& path, uint64_t bytes) {
  const SideNode side = classifySideNode(path);
  auto restarting = [&] { VORLIX_LOG(status) << "Received update for '" << path << "' - restarting."; };
  if (side.kind == SideNode::rate) {
    restarting();
    std::vector<DemodInfo>* demods = demodsOf(side.device);
    if (!demods || side.demod >= demods->size() || !(*demods)[side.demod].subscribed || !spectrumEnable_) return;
    const std::optional<double> read = lastValueOf<CoreDouble>(*pollEvent_, bytes, session().apiLevel());
    if (!read) return;
    const double rate = *read;
    VORLIX_LOG(status) << "Detected sampling rate change on subscribed demodulator " << path << ": " << rate << " Hz";
    // forceSpectrumRates writes the span to this very node during a restart, so the device's
    // report of an equal rate must not restart again. A different rate becomes the span, and the
    // next restart writes that value back.
    if (valuesDiffer(rate, frequencySpan_)) {
      std::lock_guard<std::mutex> guard(stateMutex_);
      // Not silent: the change action lowers the refresh rate if the new span is below it.
      frequencySpanParam_->set(rate, false);
      resetState();
    }
    return;
  }
  if (side.kind == SideNode::other) {
    restarting();
    resetState();
    return;
  }
  std::vector<DemodInfo>* demods = demodsOf(side.device);
  // The index comes from the path and may lie beyond the demodulators known so far.
  if (demods && side.demod < demods->size()) {
    DemodInfo& info = (*demods)[side.demod];
    if (side.kind == SideNode::order) {
      const std::optional<double> order = lastValueOf<CoreInteger>(*pollEvent_, bytes, session().apiLevel());
      if (!order) return;
      info.order = static_cast<int64_t>(*order);
    } else {
      const std::optional<double> timeConstant = lastValueOf<CoreDouble>(*pollEvent_, bytes, session().apiLevel());
      if (!timeConstant) return;
      info.timeConstant = *timeConstant;
    }
  }
  if (spectrumEnable_ && autoBandwidth_) {
    restarting();
    resetState();
  }
  for (const auto& [nodePath, record] : subscriptions()) {
    // Signals in state 0 do not count, nor do those whose detail is missing or of another type,
    // for which the cast gives null.
    const bool frequencyDomain = std::any_of(record.signals.begin(), record.signals.end(), [](const auto& entry) {
      const auto* info = dynamic_cast<const DataAcquisitionModuleSigInfo*>(entry.second.detail.get());
      return entry.second.state != 0 && info && info->fft;
    });
    if (frequencyDomain) {
      restarting();
      resetState();
    }
  }
}

// Runs each turn, but in two parts. Forced and scheduled triggers are queued and the indicator is
// raised at once; cutting frames and moving the data ring on wait for the end of the refresh
// interval.
void DataAcquisitionModule::processTriggers() {
  // Without a time base no tick conversion means anything: nothing is
  // scheduled until a device is set (the data still goes into the nodes).
  if (!(timeBase_ > 0.0)) return;
  // The request can come from an API thread, so it is tested and cleared in one step. It stays
  // pending while there is no time base, because the return above comes first.
  if (forceTriggerPending_.exchange(false)) pending_.push_back(TriggerEvent{lastDataTimestamp_, 0});

  const uint64_t columns = std::max<uint64_t>(params_.gridCols, 1);
  if (params_.type == static_cast<int64_t>(TriggerType::continuous)) {
    const uint64_t ticks = frameGrid(params_.duration, params_.delay, columns, timeBase_, false).ticksPerColumn;
    const bool overlapped = spectrumEnable_ && overlapped_;
    // Rounded to the nearest whole number and at least 1: an interval of 0.2 s with ticks worth
    // 0.01 s gives 20. Zero ticks would divide by zero and give 1 instead.
    const uint64_t perRefresh =
        ticks > 0 ? static_cast<uint64_t>(std::max<int64_t>(
                        truncateToInt64(bufferSize_ / (static_cast<double>(ticks) * timeBase_) + 0.5), 1))
                  : 1;
    scheduler_.schedule(lastDataTimestamp_, pending_, ticks, columns, perRefresh, overlapped,
                        continuousBacklog(static_cast<uint64_t>(bufferCount_), bufferSize_, params_.duration));
  }
  // Raised at the first pending trigger and held until the refresh below, so a short trigger stays
  // visible for the rest of the interval.
  if (!pending_.empty() && !triggeredIndicator_) {
    triggeredIndicator_ = true;
    module_.triggered->set(int64_t{1}, true);
  }

  refreshStart_ = clock_();
  if (refreshStart_ <= nextRefresh_) return;

  if (!device_.empty()) {
    const auto lowpass = dataNodes_.find(lowpassPath());
    if (lowpass != dataNodes_.end() && dynamic_cast<qzData<CoreDouble>*>(lowpass->second.get())) {
      for (auto& [path, trigger] : triggers_) trigger->moveLowpassRecord(*lowpass->second);
    }
  }

  // No value leaves everything as it is, and 0 is only logged. A spacing that differs from the
  // known one is what moves the duration in exact mode.
  if (const std::optional<uint64_t> spacing = minimumSampleSpacing(dataNodes_)) {
    if (*spacing == 0) {
      VORLIX_LOG(status) << "Rate change detected.";
    } else if (!minSpacingKnown_ || *spacing != minSpacing_) {
      minSpacing_ = *spacing;
      minSpacingKnown_ = true;
      if (params_.gridMode == kGridModeExact) {
        // One sample per column: a spacing of 1000 ticks of 10 ns with 100 columns gives 1 ms.
        const double duration = static_cast<double>(*spacing) * static_cast<double>(columns) * timeBase_;
        VORLIX_LOG(status) << "Updating duration to " << duration << "s (" << *spacing << ")"
                           << " to get samples on grid.";
        // Silent, because the change action would resize the buffers at once; updateBufferSize is
        // called below, after the frames cut for the old duration are gone.
        trigger_.duration->set(duration, true);
        // Continuous frames queued so far were cut for the old duration: they
        // would overlap the frames of the new one.
        if (params_.type == static_cast<int64_t>(TriggerType::continuous)) pending_.clear();
        queues_->clear();
        accumulators_.clear();
        currentRow_ = 0;
        gridComplete_ = true;
        updateBufferSize();
      }
    }
  }

  const int64_t delayTicks = truncateToInt64(params_.delay / timeBase_);
  const uint64_t halfMargin = static_cast<uint64_t>(std::max<int64_t>(truncateToInt64(kProcessingMargin / timeBase_), 0)) / 2;
  // The entry at the current index is the oldest refresh timestamp (see resizeBuffers).
  size_t ready = readyTriggers(pending_, delayTicks, halfMargin, refreshTimestamps_[refreshIndex_ % refreshTimestamps_.size()]);
  const uint64_t budget = frameBudget(params_.gridRows, params_.gridRepetitions, historyLength, loadFactor_);
  if (ready > budget) {
    // Ready triggers stand at the front, oldest first, so the oldest are given up: with 7 ready
    // and a budget of 5, the first 2 go.
    pending_.erase(pending_.begin(), pending_.begin() + static_cast<std::ptrdiff_t>(ready - budget));
    ready = budget;
  }
  // A preview is cut only before the first full frame of a measurement. Its trigger stays queued,
  // so the complete frame still follows once its data is there.
  const bool previewFrame = preview_ && ready == 0 && triggersInGrid_ == 0 && completedGrids_ == 0 && !pending_.empty();

  FrameRequest request;
  request.grid = frameGrid(params_.duration, params_.delay, columns, timeBase_, params_.gridMode == kGridModeExact);
  request.columns = columns;
  request.gridMode = params_.gridMode;
  request.fftWindow = window_;
  request.preview = previewFrame;
  const DemodInfoLookup demodInfo = [this](const std::string& samplePath) -> const DemodInfo* {
    const std::optional<uint64_t> index = demodIndexFromPath(samplePath);
    std::vector<DemodInfo>* demods = demodsOf(deviceFromPath(samplePath));
    // Null for a path without a demodulator index or for a demodulator that is not known.
    return index && demods && *index < demods->size() ? &(*demods)[*index] : nullptr;
  };
  for (size_t i = 0; i < (previewFrame ? 1 : ready); ++i) {
    request.trigger = pending_.front();
    queues_->pushProcessing(buildTriggerFrame(request, dataNodes_, subscriptions(), demodInfo), budget);
    if (!previewFrame) pending_.pop_front();
  }

  // Only now, after the frames were built from the nodes and the oldest timestamp was used above.
  advanceDataRing(dataNodes_, refreshTimestamps_, refreshIndex_, lastDataTimestamp_);
  lastRefresh_ = nextRefresh_;
  // Counted from the start of this refresh, not from when it was due, so a late turn is not
  // followed by a burst of refreshes.
  nextRefresh_ = refreshStart_ + nanosecondsOf(bufferSize_);
  module_.triggered->set(int64_t{triggeredIndicator_ ? 1 : 0}, true);
  triggeredIndicator_ = false;
  // The milliseconds this refresh took set the load factor, which limits the frame budget of the
  // next one.
  loadFactor_ = nextLoadFactor(loadFactor_, (clock_() - refreshStart_) / 1'000'000);
}

void DataAcquisitionModule::assembleGrids() {
  // Copied afresh each turn, so a setting such as overwrite needs no change action to take effect.
  GridAssemblySettings& s = assembler_.settings();
  s.rows = params_.gridRows;
  s.columns = params_.gridCols;
  s.repetitions = params_.gridRepetitions;
  s.rowRepetition = params_.rowRepetition;
  s.direction = params_.gridDirection;
  s.waterfall = waterfall_;
  s.overwrite = overwrite_;
  s.endless = params_.endless;
  s.count = static_cast<uint64_t>(std::max<int64_t>(params_.count, 1));
  s.historyLength = historyLength;
  s.awgControl = awgControl_;
  s.gridMode = params_.gridMode;
  s.gridOperation = params_.gridOperation;
  s.spectrumEnable = spectrumEnable_;
  s.spectrumOverlapped = overlapped_;
  s.fftAbsolute = fftAbsolute_;
  s.delay = params_.delay;
  GridAssemblyInput input{timeBase_, lastDataTimestamp_, chunkNameGenerator.get(), &subscriptions()};
  // Only ever raised here; a restart through the enable parameter lowers it again.
  if (assembler_.assembleGrids(input)) finishedFlag = true;
}

}  // namespace vorlix
