/*
 * Records frames of the subscribed nodes around triggers. Each pass of run() polls one value,
 * appends it to that path's node in dataNodes_ and feeds it to that path's trigger, which queues
 * events in pending_. Once per buffer period buildFrames() cuts the events that are old enough out
 * of dataNodes_ into results_, then shifts the buffers by one chunk; serveRead() hands results_ to
 * a waiting reader. Parameter handlers refresh params_ and the derived paths, and drop the queued
 * events. The frame, grid and trigger counters tie these steps together, so resetState() and
 * clearHistory() each reset their own share of them.
 */
#include "modules/recorder/recorder_module.h"

#include <boost/regex.hpp>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstring>

#include "foundation/chunk_name_generator.h"
#include "foundation/logger.h"
#include "foundation/number_conversions.h"
#include "foundation/path_patterns.h"
#include "foundation/placeholder_replacer.h"
#include "foundation/qz_exception.h"
#include "foundation/timing.h"
#include "modules/common/trigger_selection.h"
#include "modules/framework/module_param.h"
#include "modules/framework/read_hand_over.h"
#include "modules/recorder/recorder_maker.h"
#include "nodedata/chunk_header.h"
#include "nodedata/event_reader.h"
#include "nodedata/checked_append.h"
#include "nodedata/make_node.h"
#include "nodedata/qz_event.h"
#include "nodedata/trigger_types.h"
#include "session/client_session.h"
#include "foundation/node_path.h"
#include "session/path_helpers.h"
#include "session/path_signal_pair.h"

namespace vorlix {
namespace {

// Upper bound for one poll while recording. Commands and the end of the buffer period are looked
// at between polls, so without data both can wait this long.
constexpr int64_t kPollTimeoutMs = 500;
constexpr int64_t kFinishedPollTimeoutMs = 5;
constexpr int64_t kFinishedIdleSleepMs = 20;
constexpr int64_t kShortSleepMs = 1;
constexpr double kDefaultBufferSize = 1.0;

int64_t steadyNanoseconds() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

// Truncates to whole microseconds before scaling, so 1.0000005 s becomes 1000000000 ns.
int64_t secondsToNanoseconds(double seconds) { return truncateToInt64(seconds * 1e6) * 1000; }

// Device ticks of `seconds`, truncated (0 while the time base is unknown).
int64_t ticksOf(double seconds, double timeBase) { return timeBase > 0.0 ? truncateToInt64(seconds / timeBase) : 0; }

// The device level of a node path ("/dev1/demods/0/sample" gives "dev1"): the
// first level that begins with "dev" and a digit.
std::string deviceLevel(const std::string& path) {
  size_t start = 0;
  while (start < path.size()) {
    const size_t slash = path.find('/', start);
    // On the last level slash is npos; the count is then larger than what is left and substr takes
    // the rest. The leading slash of an absolute path yields an empty first level, which the size
    // test below rejects.
    const std::string level = path.substr(start, slash - start);
    if (level.size() > 3 && level.compare(0, 3, "dev") == 0 && std::isdigit(static_cast<unsigned char>(level[3]))) {
      return level;
    }
    if (slash == std::string::npos) break;
    start = slash + 1;
  }
  return {};
}

bool isDemodOrImpedancePath(const std::string& path) {
  return boost::regex_match(path, patterns::demodSamplePath()) ||
         boost::regex_match(path, patterns::impedanceSamplePath());
}

}  // namespace

RecorderModule::RecorderModule(threading::ExceptionCarrier& carrier, ClientSession& session,
                               const std::string& directory, const std::string& saveContext, double bufferSize,
                               uint32_t flags)
    : BasicCoreModule("trigger", carrier, session, directory, saveContext),
      pollEvent_(std::make_unique<QZEvent>()),
      bufferSize_(std::max(bufferSize, kDefaultBufferSize)),
      flags_(flags),
      clock_(steadyNanoseconds),
      save_(carrier, *this, this->directory(), "trigger", "recorder") {
  // The defaults have to be in params_ before the trigger settings are registered on it further
  // down.
  initTriggerParams(params_, 0);
  periodStart_ = clock_();
  periodEnd_ = periodStart_ + secondsToNanoseconds(bufferSize_);

  ModuleParamRegistrar p = registrar();
  const auto whole = ModuleParamLimits<int64_t>::none();
  const auto anyDouble = ModuleParamLimits<double>::none();
  constexpr int32_t kNormal = ModuleParam::kNormal;
  constexpr int32_t kReadOnly = 2;
  constexpr int32_t kDeprecated = 4;

  p.makeDoubleRefNotify(module_.bufferSize, "buffersize", anyDouble, bufferSize_, this,
                        &RecorderModule::onBufferSizeParamChanged, kNormal);
  p.makeUInt32RefNotify(module_.flags, "flags", whole, flags_, this, &RecorderModule::onTriggerSettingChanged, kNormal);
  p.makeString(module_.device, "device", device_, this, &RecorderModule::onDeviceChanged, kNormal);
  p.makeBoolRefNotify(module_.clearHistory, "clearhistory", whole, clearHistory_, this,
                      &RecorderModule::onTriggerSettingChanged, kNormal);
  p.makeUIntRefNotify(module_.historyLength, "historylength", whole, historyLength, this,
                      &RecorderModule::onTriggerSettingChanged, kNormal);
  p.makeBoolRefNotify(module_.endless, "endless", whole, endless_, this, &RecorderModule::onEndlessChanged, kNormal);
  p.makeInt(module_.triggered, "triggered", whole, 0, kReadOnly);
  p.makeIntNotify(module_.forceTrigger, "forcetrigger", whole, 0, this, &RecorderModule::onForceTrigger, kNormal);
  p.makeBoolRefNotify(module_.awgControl, "awgcontrol", whole, awgControl_, this,
                      &RecorderModule::onTriggerSettingChanged, kNormal);
  using S = TriggerSetting;
  constexpr auto kNone = TriggerBinding::kNone;
  // Two kinds of reaction: changed only refreshes what is derived from the settings, while
  // nodeChanged may also clear the history and restart a running measurement.
  const auto changed = [this] { onTriggerSettingChanged(); };
  const auto nodeChanged = [this] { onTriggerNodeChanged(); };
  // Settings bound with kNone do not reach params_ by themselves: their handlers check or convert
  // the value and store it. hwtrigsource has no handler of its own and is picked up by
  // onTriggerNodeChanged().
  registerTriggerSettings(
      p, params_, trigger_,
      {
          {.setting = S::triggerNode, .path = "0/triggernode", .binding = kNone, .onChange = nodeChanged},
          {.setting = S::path, .path = "0/path", .binding = kNone, .onChange = nodeChanged, .flags = kDeprecated},
          {.setting = S::source, .path = "0/source", .binding = kNone, .onChange = nodeChanged, .flags = kDeprecated},
          {.setting = S::type, .path = "0/type", .onChange = [this] { onTypeChanged(); }},
          {.setting = S::edge, .path = "0/edge", .onChange = changed},
          {.setting = S::count, .path = "0/count", .onChange = changed},
          {.setting = S::level, .path = "0/level", .onChange = changed},
          {.setting = S::hysteresis, .path = "0/hysteresis", .binding = kNone,
           .onChange = [this] { onHysteresisChanged(); }},
          {.setting = S::findLevel, .path = "0/findlevel", .onChange = changed},
          {.setting = S::holdoffCount, .path = "0/holdoff/count", .onChange = changed},
          {.setting = S::holdoffTime, .path = "0/holdoff/time", .onChange = changed},
          {.setting = S::delay, .path = "0/delay", .onChange = changed},
          {.setting = S::duration, .path = "0/duration", .binding = kNone, .onChange = [this] { onDurationChanged(); }},
          {.setting = S::bandwidth, .path = "0/bandwidth", .onChange = changed},
          {.setting = S::bits, .path = "0/bits", .onChange = changed},
          {.setting = S::bitMask, .path = "0/bitmask", .onChange = changed},
          {.setting = S::hwTriggerBits, .path = "0/hwtrigsource", .binding = kNone, .flags = kDeprecated},
          {.setting = S::retrigger, .path = "0/retrigger", .onChange = changed},
          {.setting = S::pulseMin, .path = "0/pulse/min", .onChange = changed},
          {.setting = S::pulseMax, .path = "0/pulse/max", .onChange = changed},
          {.setting = S::eventCountMode, .path = "0/eventcount/mode", .onChange = changed},
          {.setting = S::gridMode, .path = "0/grid/mode", .binding = kNone,
           .onChange = [this] { onGridModeChanged(); }},
          {.setting = S::gridOperation, .path = "0/grid/operation", .binding = kNone,
           .onChange = [this] { onGridOperationChanged(); }},
          {.setting = S::gridCols, .path = "0/grid/cols", .binding = kNone,
           .onChange = [this] { onGridColsChanged(); }},
          {.setting = S::gridRows, .path = "0/grid/rows", .binding = kNone,
           .onChange = [this] { onGridRowsChanged(); }},
          {.setting = S::gridRepetitions, .path = "0/grid/repetitions",
           .onChange = [this] { onGridRepetitionsChanged(); }},
          {.setting = S::gridDirection, .path = "0/grid/direction", .binding = kNone,
           .onChange = [this] { onGridDirectionChanged(); }},
      });
  // endless is registered with the module's own parameters on endless_, so the copy the triggers
  // and frames read is set by hand, here and in onEndlessChanged().
  params_.endless = endless_;
}

RecorderModule::~RecorderModule() = default;

// The general duration argument of the maker becomes the buffer size, which the constructor raises
// to at least 1 s.
std::shared_ptr<CoreModule> makeRecorderModule(const ModuleMakerArguments& arguments) {
  return SharedMaker<RecorderModule>::make(arguments.carrier, arguments.session, arguments.directory,
                                           arguments.saveContext, arguments.duration, arguments.flags);
}

void RecorderModule::setClock(std::function<int64_t()> clock) {
  clock_ = std::move(clock);
  // The running period was measured on the old clock, so it is started again; times of two clocks
  // cannot be compared.
  periodStart_ = clock_();
  periodEnd_ = periodStart_ + secondsToNanoseconds(bufferSize_);
}

// ---------------------------------------------------------------------------
// Parameter handlers (module thread)

void RecorderModule::commonEnding() {
  // doProgress() runs on API threads and reads these copies instead of params_, which belongs to
  // the module thread.
  countForProgress_ = params_.count;
  rowsForProgress_ = params_.gridRows;
  endlessForProgress_ = params_.endless;
  transferTriggerNodeSettings();
  // Events still queued were found with the previous settings and would be cut with the new ones,
  // for instance with another delay or duration.
  pending_.clear();
}

void RecorderModule::onTriggerSettingChanged() { commonEnding(); }

void RecorderModule::onTypeChanged() {
  // Only a request: serveClearHistory() empties the results at the start of a pass of run(), and
  // also puts the clearhistory parameter back to 0.
  clearHistory_ = true;
  resetIfRunning();
  commonEnding();
}

void RecorderModule::onTriggerNodeChanged() {
  const std::string node = trigger_.triggerNode->value();
  bool changed = node != params_.triggerNode;
  params_.triggerNode = node;
  // The older path, source and hwtrigsource parameters count only while triggernode is empty.
  // Otherwise transferTriggerNodeSettings() derives the same values from the node.
  if (params_.triggerNode.empty()) {
    params_.source = trigger_.source->value();
    params_.hwTriggerBits = trigger_.hwTriggerBits->value();
    const std::string path = trigger_.path->value();
    changed = changed || path != params_.path;
    params_.path = path;
  }
  // Writing the node or path already in use must not cost the user the history or restart the run.
  if (!changed) return;
  clearHistory_ = true;
  resetIfRunning();
  commonEnding();
}

void RecorderModule::onEndlessChanged() {
  params_.endless = endless_;
  commonEnding();
}

void RecorderModule::onHysteresisChanged() {
  params_.setHysteresis(trigger_.hysteresis->value());
  commonEnding();
}

void RecorderModule::onGridModeChanged() {
  params_.gridMode = static_cast<int32_t>(trigger_.gridMode->value());
  commonEnding();
}

void RecorderModule::onGridOperationChanged() {
  params_.gridOperation = static_cast<int32_t>(trigger_.gridOperation->value());
  commonEnding();
}

void RecorderModule::onGridDirectionChanged() {
  params_.gridDirection = static_cast<int32_t>(trigger_.gridDirection->value());
  commonEnding();
}

void RecorderModule::onGridColsChanged() { onGridSizeChanged(true); }

void RecorderModule::onGridRowsChanged() { onGridSizeChanged(false); }

void RecorderModule::onGridSizeChanged(bool columns) {
  ModuleParamInt& param = columns ? *trigger_.gridCols : *trigger_.gridRows;
  const int64_t value = param.value();
  if (value <= 0) {
    // The write back runs this handler again with 1.
    param.set(int64_t{1}, false);
    return;
  }
  int64_t& accepted = columns ? acceptedCols_ : acceptedRows_;
  const int64_t other = columns ? acceptedRows_ : acceptedCols_;
  // Dividing the limit, rather than multiplying the two sizes, keeps a huge value from overflowing
  // the check.
  const uint64_t limit = kMaxGridCells / static_cast<uint64_t>(other);
  if (static_cast<uint64_t>(value) > limit) {
    VORLIX_LOG(warning) << "A grid of " << (columns ? other : value) << " rows and " << (columns ? value : other)
                        << " columns exceeds " << kMaxGridCells << " cells; '" << param.path()
                        << "' stays at " << accepted << ".";
    // Silent, since the accepted size is already in params_ and has nothing left to apply.
    param.set(accepted, true);
    return;
  }
  // The accepted size is both the fallback for a later refused write and the other factor when the
  // opposite dimension is checked.
  accepted = value;
  (columns ? params_.gridCols : params_.gridRows) = static_cast<uint32_t>(std::min<int64_t>(value, UINT32_MAX));
  commonEnding();
}

void RecorderModule::onGridRepetitionsChanged() {
  if (trigger_.gridRepetitions->value() <= 0) {
    // This write notifies, so the handler runs again with 1 and reaches commonEnding() then.
    trigger_.gridRepetitions->set(int64_t{1}, false);
    return;
  }
  commonEnding();
}

void RecorderModule::onDeviceChanged() {
  // An empty device keeps the type, family and time base of the one before. The time base matters
  // most: while it is 0, buildFrames() cuts no frames and the continuous grid does not start.
  if (!device_.empty()) {
    const std::string devicePath = toLowerPath("/" + device_);
    deviceType_ = deviceProperty(devicePath);
    deviceFamily_ = deviceType_.getFamily();
    PlaceholderReplacer replacer("device", device_);
    deviceTimeBase_ = session().getDouble(NodePath(replacer.replace("/$device$/system/properties/timebase")));
  }
  commonEnding();
}

void RecorderModule::onBufferSizeParamChanged() { onBufferSizeChanged(true); }

void RecorderModule::onDurationChanged() { onBufferSizeChanged(false); }

// The write backs here are silent: this handler has already applied them, and
// running it again from its own writes could not settle (a duration the fit
// check cuts to 0 would be raised to 1 us and cut again).
void RecorderModule::onBufferSizeChanged(bool bufferSizeSet) {
  if (bufferSizeSet) {
    if (bufferSize_ < kProcessingMargin) module_.bufferSize->set(kProcessingMargin, true);
    // A new size applies to the period under way, counted from its start, so a smaller buffer can
    // make the period end at once.
    periodEnd_ = periodStart_ + secondsToNanoseconds(bufferSize_);
  }
  // A negative delay reaches back into buffered data, so it may go back no further than the buffer
  // size less the margin.
  if (params_.delay < kProcessingMargin - bufferSize_) trigger_.delay->set(kProcessingMargin - bufferSize_, true);

  const double duration = trigger_.duration->value();
  const bool durationChanged = duration != params_.duration;
  params_.duration = duration;
  // The buffer follows the duration only when the duration itself changed; a buffer size set by
  // the user is otherwise kept, and the frame is fitted to it below.
  if (durationChanged) {
    if (params_.duration <= 0.0) {
      VORLIX_LOG(warning) << "Duration must not be smaller or equal zero. Will change it to 1 us.";
      params_.duration = 1e-6;
      trigger_.duration->set(params_.duration, true);
    }
    // Duration and delay get a reserve of 5 percent plus the margin: 2 s with a delay of 0.5 s
    // need 2.625 s and the margin. A negative delay does not reduce the need.
    const double needed =
        std::max(kProcessingMargin, (params_.duration + std::max(params_.delay, 0.0)) * 1.05 + kProcessingMargin);
    // Small frames leave a buffer of up to 1 s alone. A larger buffer is set anew each time, so it
    // also shrinks again, down to 1 s, when the duration gets shorter.
    if (needed > 1.0 || bufferSize_ > 1.0) {
      module_.bufferSize->set(std::max(needed, 1.0), true);
      periodEnd_ = periodStart_ + secondsToNanoseconds(bufferSize_);
      VORLIX_LOG(status) << "Updated the SW trigger buffer size automatically to " << bufferSize_
                         << "s in order to match the requested recording time.";
    }
  }

  // The frame must fit beside the margin. The duration is cut first, then the delay gets what is
  // left: with room 0.9, a duration of 0.8 and a delay of 0.3, the duration stays and the delay
  // becomes 0.1; a duration of 1.2 becomes 0.9 and the delay 0.
  const double room = bufferSize_ - kProcessingMargin;
  if (room < params_.duration + params_.delay) {
    params_.duration = std::min(params_.duration, room);
    const double delay = std::min(params_.delay, room - params_.duration);
    trigger_.delay->set(delay, true);
    trigger_.duration->set(params_.duration, true);
  }
  commonEnding();
}

void RecorderModule::onForceTrigger() {
  if (module_.forceTrigger->value() == 0) return;
  forceTrigger_ = true;
  // Back to 0 at once and silently, so the next write of 1 forces another trigger. The request
  // itself waits in forceTrigger_ until run() takes it.
  module_.forceTrigger->set(int64_t{0}, true);
}

void RecorderModule::transferTriggerNodeSettings() {
  if (!params_.triggerNode.empty()) {
    const PathSignalPair pair(params_.triggerNode);
    const std::string path = toLowerPath(pair.path());
    if (path.empty() || path[0] != '/') {
      VORLIX_THROW(QZAPIException("The parameter 'trigger/0/triggernode' must be an absolute path."));
    }
    const uint64_t source = signalIndexFromNode(path, pair.signalName());
    // The bit index has a meaning only for the hardware trigger source; for other signals it is 0.
    const uint64_t bits = source == kHardwareTriggerSource ? hwTriggerIndexFromNode(path, pair.signalName()) : 0;
    params_.triggerPath = path;
    params_.source = static_cast<int64_t>(source);
    params_.hwTriggerBits = static_cast<int64_t>(bits);
    updateLowpassPath();
    return;
  }
  const std::string& path = params_.path;
  // A path without a leading slash is taken below the device: device "dev1" and path
  // "demods/0/sample" give "/dev1/demods/0/sample". That is why only relative paths need the
  // device to be set.
  const bool relative = !path.empty() && path[0] != '/';
  if (relative && device_.empty()) {
    VORLIX_THROW(QZAPIException("Device has not been set. The parameter 'trigger/device' must be set to a device ID "
                                "in order for the recorder module to work."));
  }
  if (relative) {
    PlaceholderReplacer replacer("device", device_);
    replacer.set("relativepath", path);
    params_.triggerPath = toLowerPath(replacer.replace("/$device$/$relativepath$"));
  } else {
    params_.triggerPath = toLowerPath(path);
  }
  updateLowpassPath();
}

// ---------------------------------------------------------------------------
// Module thread

void RecorderModule::onLoopStart() {
  // The priority applies to the calling thread, so it has to be set from the loop itself and not
  // from the constructor.
  setPriorityOfCurrentThread(timeCritical);
  save_.start();
}

void RecorderModule::resetState() {
  // The counters of a run start again, but results_ and triggerNumber_ stay: earlier frames remain
  // readable until clearHistory() removes them.
  frameCount_ = 0;
  savedFrameCount_ = 0;
  completedTriggers_ = 0;
  rowIndex_ = 0;
  // Makes queueContinuousGrid() anchor its first frame to the data of the new run.
  continuousStarted_ = false;
  nextFrameTime_ = 0;
  gridStates_.clear();
  triggers_.clear();
  // Triggers queued but not cut when the last run reached its count point into
  // data that is gone by now: a new run starts from an empty queue.
  pending_.clear();
  if (!device_.empty()) session().echoDevice(device_);
}

void RecorderModule::clearHistory() {
  // The nodes stay in the map with no chunks. triggerNumber_ goes to 0 along with them, because
  // addNode() gives a new result node that many chunks to line up with the others.
  for (auto& [path, node] : results_) node->setChunkCount(0);
  triggerNumber_ = 0;
  // Without its state each path counts as new at the next frame and opens a grid of its own,
  // instead of adding rows to a chunk that is gone.
  gridStates_.clear();
}

void RecorderModule::run() {
  processCommands();
  serveClearHistory();

  QZEvent& event = *pollEvent_;
  // After the end of a measurement values are still polled but not used, so that they do not pile
  // up in the session.
  if (finishedFlag) {
    if (module_.triggered->value() != 0) {
      triggered_ = false;
      module_.triggered->set(int64_t{0}, true);
    }
    session().pollValue(event, kFinishedPollTimeoutMs);
    const bool arrived = event.valueType != QZ_VALUE_TYPE_NONE && event.count != 0;
    sleepMilliseconds(arrived ? kShortSleepMs : kFinishedIdleSleepMs);
  } else {
    const PolledValue polled = session().pollValue(event, kPollTimeoutMs);
    const bool arrived = event.valueType != QZ_VALUE_TYPE_NONE && event.count != 0;
    // Values lost before this one (dropped unpolled by the connection, or this
    // one dropped by the poll) mark the chunk each path's node is filling.
    const auto markLoss = [this](const std::string& path) {
      if (const auto found = dataNodes_.find(path); found != dataNodes_.end()) markSampleLoss(*found->second);
    };
    // Losses are marked before the new value is appended, while the chunk that misses the values
    // is still the one being filled.
    for (const std::string& path : polled.lostBefore) markLoss(path);
    if (polled.check == PolledValue::lost) markLoss(polled.key);
    if (arrived) processEvent(polled);
    // Taken after the value was processed, so a forced trigger carries the newest data time.
    // exchange takes the request and clears it in one step, which keeps a request from an API
    // thread from being lost in between.
    if (forceTrigger_.exchange(false)) pending_.push_back(TriggerEvent{dataTimestamp_, 0});
    // The grid starts from data of this run, not from a timestamp left by an earlier one.
    if (params_.type == static_cast<int64_t>(TriggerType::continuous) && params_.gridMode != 0 &&
        (continuousStarted_ || arrived)) {
      queueContinuousGrid();
    }
    if (!triggered_ && !pending_.empty()) {
      triggered_ = true;
      module_.triggered->set(int64_t{1}, true);
    }
    const int64_t now = clock_();
    // Frames are cut once per period and not per event, since buildFrames() also retires the
    // oldest buffer chunk.
    if (now > periodEnd_) buildFrames(now);
    if (!arrived) sleepMilliseconds(kShortSleepMs);
  }

  // Saving comes before the read, which moves the results out of results_; both are also served
  // after the measurement has finished.
  save_.process(results_, deviceType_);
  if (transferRequested) serveRead();
}

void RecorderModule::processEvent(const PolledValue& polled) {
  QZEvent& event = *pollEvent_;
  const uint64_t validBytes = polled.bytes;
  const std::string& path = polled.key;
  if (polled.check == PolledValue::retyped && dataNodes_.count(path) != 0) {
    // What the recorder made of the path's earlier values, of another type, is no
    // measurement: the run starts again with this value.
    logDroppedValue(event, wrongValueTypeText(polled.earlierType));
    VORLIX_LOG(status) << "Received a value of another type for '" << path << "' - restarting.";
    // Both nodes are of the old type. With them gone the value takes the path of a first value
    // below and addNode() makes nodes of the new type; resetState() drops the old trigger for the
    // same reason.
    dataNodes_.erase(path);
    results_.erase(path);
    resetState();
    dataTimestamp_ = 1;
    previousDataTimestamp_ = 1;
  }
  bool ignored = false;
  if (const auto found = dataNodes_.find(path); found == dataNodes_.end()) {
    // Paths containing "raw" get neither a node nor a trigger, so they are never part of a frame.
    if (path.find("raw") != std::string::npos) {
      ignored = true;
    } else if (!addNode(path, event.valueType, true, validBytes)) {
      return;
    } else if (polled.check == PolledValue::retyped) {
      markSampleLoss(*dataNodes_.at(path));
    }
  } else {
    // A value that cannot be stored is dropped (and counted as lost) before it
    // reaches the trigger.
    QzNode& node = *found->second;
    if (!appendOrDrop(node, event, validBytes, session().apiLevel())) return;
    updateDataTimestamp(path, node);
    // Until all nodes could be aligned, each stored value brings another try; afterwards only
    // addNode() aligns again.
    if ((flags_ & 2u) != 0 && !aligned_) aligned_ = alignNodes();
  }

  // The low-pass node is made here and not polled: its samples come from the triggers, moved over
  // in buildFrames().
  if (!lowpassPath_.empty() && dataNodes_.find(lowpassPath_) == dataNodes_.end()) {
    addNode(lowpassPath_, QZ_VALUE_TYPE_DOUBLE_DATA_TS, false, 0);
  }

  if (ignored || params_.type == static_cast<int64_t>(TriggerType::continuous)) return;
  // Events wanted for the whole measurement: 2 grids of 4 rows with 3 repetitions need 24.
  // Widening the first factor makes the whole product 64 bits wide.
  const uint64_t limit = static_cast<uint64_t>(params_.count) * params_.gridRepetitions * params_.gridRows;
  auto found = triggers_.find(path);
  if (found == triggers_.end()) {
    // Each path gets a trigger object, made with its first value, but only the trigger path gets
    // one that looks for the configured condition. The first value is processed as well and not
    // just used for the type.
    std::shared_ptr<qzTrigger> trigger = makeTrigger(path, event.valueType);
    trigger->process(event, validBytes, pending_, limit, dataTimestamp_);
    triggers_.emplace(path, std::move(trigger));
    return;
  }
  qzTrigger& trigger = *found->second;
  trigger.process(event, validBytes, pending_, limit, dataTimestamp_);
  // The search for a level ends here. params_ is set first, then the parameters are written with
  // notification, so their handlers run commonEnding() and the events queued with the old level
  // are dropped.
  if (params_.findLevel && path == params_.triggerPath && trigger.takeFoundLevel()) {
    params_.level = trigger.autoLevel();
    params_.setHysteresis(trigger.autoHysteresis());
    params_.findLevel = false;
    trigger_.findLevel->set(int64_t{0}, false);
    trigger_.level->set(params_.level, false);
    trigger_.hysteresis->set(params_.hysteresis, false);
  }
}

void RecorderModule::updateLowpassPath() {
  const std::string device = deviceLevel(params_.triggerPath);
  // Cleared first, so a trigger path without a device level leaves no low-pass path of an earlier
  // device. With index 0, "/dev1/demods/0/sample" gives "/dev1/trigger/0/lowpass".
  lowpassPath_.clear();
  if (device.empty()) return;
  PlaceholderReplacer replacer("device", device);
  replacer.setUnsigned("index", params_.index);
  lowpassPath_ = replacer.replace("/$device$/trigger/$index$/lowpass");
}

bool RecorderModule::addNode(const std::string& path, uint32_t valueType, bool append, uint64_t validBytes) {
  std::shared_ptr<QzNode> node = makeNode(static_cast<QZValueType_enum>(valueType), session().apiLevel());
  if (boost::regex_match(path, patterns::pidStreamPath()) || boost::regex_match(path, patterns::boxcarSamplePath())) {
    node->setEquisampled(true);
  }
  node->setTimeBase(session().getTimeBase(path));
  std::shared_ptr<QzNode> result = node->cloneEmpty();
  // A path that first delivers after 5 recorded frames gets 5 empty chunks, so its next chunk has
  // the same position as the sixth of the other paths.
  result->setChunkCount(triggerNumber_);
  result->setFlag(true);
  // One chunk is being filled and one holds the previous period. A frame can therefore begin
  // before the latest shift and still find its samples.
  node->setChunkCount(2);
  node->setDetectSampleLoss((flags_ & 8u) != 0);
  node->setFillGaps((flags_ & 1u) != 0);
  // A node made empty (the low-pass node) has no time yet: it must not move the
  // data timestamp back to 0. A node made for a value that cannot be stored is
  // not kept: the next value of the path makes the node of its own type.
  if (append) {
    if (!appendOrDrop(*node, *pollEvent_, validBytes, session().apiLevel())) return false;
    updateDataTimestamp(path, *node);
  }
  results_[path] = std::move(result);
  dataNodes_[path] = node;
  if ((flags_ & 2u) != 0) aligned_ = alignNodes();
  return true;
}

void RecorderModule::updateDataTimestamp(const std::string& path, QzNode& node) {
  if (node.timestamped()) {
    // On the Tamber family only demodulator and impedance samples move the data time; other
    // timestamped nodes leave it alone.
    if (deviceFamily_ != DeviceFamily::Tamber || isDemodOrImpedancePath(path)) {
      dataTimestamp_ = node.lastChunkTimestamp();
    }
  } else {
    // Values without a time stamp take the newest data time, so that they can be cut by time like
    // the rest.
    node.setLastTimestamp(dataTimestamp_);
  }
}

bool RecorderModule::alignNodes() {
  uint64_t timestamp = 0;
  // The nodes share one timestamp and a later node may still change it, so the first pass only
  // settles it and its results are ignored. The second pass aligns to the settled value.
  for (auto& [path, node] : dataNodes_) node->alignToTimestamp(timestamp);
  bool aligned = true;
  // The call stands before the && so that each node is aligned even after one has failed.
  for (auto& [path, node] : dataNodes_) aligned = node->alignToTimestamp(timestamp) && aligned;
  return aligned;
}

std::shared_ptr<qzTrigger> RecorderModule::makeTrigger(const std::string& path, uint32_t valueType) {
  const double timeBase = session().getTimeBase(path);
  // Paths other than the trigger path get the plain qzTrigger, whatever the configured type.
  if (path != params_.triggerPath) return std::make_shared<qzTrigger>(timeBase, params_);
  return makeModuleTrigger(valueType, params_.type, timeBase, params_, TriggerSelectionTable::kRecorder);
}

void RecorderModule::queueContinuousGrid() {
  if (deviceTimeBase_ <= 0.0) return;
  if (continuousStarted_) {
    // Queues each frame that lies wholly before the newest data. The time is advanced first, so an
    // event carries the end of its frame: from 1000 with length 300 and data up to 1700, events at
    // 1300 and 1600 are queued and 1900 has to wait.
    while (nextFrameTime_ + frameLength_ < dataTimestamp_) {
      // Bounds the queue when frames are much shorter than a buffer period, as it is only emptied
      // at the end of one.
      if (pending_.size() > kMaxPendingContinuous) {
        VORLIX_THROW(QZException("Too many pending frame events during continuous grid transfer."));
      }
      nextFrameTime_ += frameLength_;
      pending_.push_back(TriggerEvent{nextFrameTime_, 0});
    }
    return;
  }
  // Columns are whole ticks and the frame is a multiple of them, so frames follow each other
  // without drift against the grid: 1001 ticks in 10 columns give columns of 100 and a frame of
  // 1000.
  const int64_t columnTicks = ticksOf(params_.duration / params_.gridCols, deviceTimeBase_);
  frameLength_ = static_cast<uint64_t>(std::max<int64_t>(columnTicks, 0)) * params_.gridCols;
  nextFrameTime_ = dataTimestamp_;
  continuousStarted_ = true;
}

void RecorderModule::buildFrames(int64_t now) {
  // The low-pass samples must reach their node before the frames are cut, or the frames of this
  // period would miss them.
  if (const auto lowpass = dataNodes_.find(lowpassPath_); lowpass != dataNodes_.end() && !triggers_.empty()) {
    for (auto& [path, trigger] : triggers_) trigger->moveLowpassRecord(*lowpass->second);
    lowpass->second->setLastTimestamp(dataTimestamp_);
  }

  if (deviceTimeBase_ > 0.0) {
    const int64_t delayTicks = ticksOf(params_.delay, deviceTimeBase_);
    const uint64_t halfMargin = static_cast<uint64_t>(std::max<int64_t>(ticksOf(kProcessingMargin, deviceTimeBase_), 0)) / 2;
    size_t ready = 0;
    // An event is ready when its frame start, less half the margin, is not after the data time at
    // the end of the previous period; the period since then gave the rest of the frame time to
    // arrive. A negative delay wraps in the unsigned sum and still comes out right: 1000 with a
    // delay of -200 gives 800. The count stops at the first event that is not ready, which keeps
    // the order.
    while (ready < pending_.size() &&
           pending_[ready].timestamp + static_cast<uint64_t>(delayTicks) - halfMargin <= previousDataTimestamp_) {
      ++ready;
    }
    const uint64_t most = std::max<uint64_t>(params_.gridRows, 1) * historyLength;
    // More frames than the history can hold would be cut only to be thrown away, so the oldest
    // events go first: with 4 rows and a history of 10, 43 ready events lose their first 3.
    if (ready > most) {
      const size_t surplus = ready - static_cast<size_t>(most);
      pending_.erase(pending_.begin(), pending_.begin() + static_cast<std::ptrdiff_t>(surplus));
      ready -= surplus;
    }
    for (size_t i = 0; i < ready; ++i) {
      // A copy, because buildFrame() removes the front of the queue while it still uses the event.
      // When it reports the end of the measurement, the events left over stay queued until
      // resetState().
      const TriggerEvent trigger = pending_.front();
      if (!buildFrame(trigger, i == 0, delayTicks)) break;
    }
  }

  // Only after the frames are cut, since this recycles the older chunk they may begin in.
  shiftNodeTree(dataNodes_);
  // Continuous recording without a grid cuts nothing: the buffered data of the period goes to the
  // results, and all paths share one header.
  if (params_.type == static_cast<int64_t>(TriggerType::continuous) && params_.gridMode == 0) {
    transferNodeTree(dataNodes_, results_, 1);
    growNodeTree(dataNodes_);
    auto header = std::make_shared<ChunkHeader>(dataTimestamp_, chunkNameGenerator->next(dataTimestamp_));
    header->triggernumber = frameCount_;
    header->setFlag(ChunkHeader::kFinished, true);
    header->gridmode = static_cast<uint32_t>(params_.gridMode);
    header->gridrepetitions = 1;
    for (auto& [path, node] : results_) {
      if (node->chunkCount() > 0) node->setLastChunkHeader(header);
    }
    finishedTimestamp_ = dataTimestamp_;
  }

  periodStart_ = periodEnd_;
  // Counted from now and not from the planned end, so a late pass does not shorten the next
  // period.
  periodEnd_ = now + secondsToNanoseconds(bufferSize_);
  // Set after the cutting, because the readiness test above needs the data time of one period ago.
  previousDataTimestamp_ = dataTimestamp_;
  module_.triggered->set(int64_t{triggered_ ? 1 : 0}, true);
  savedFrameCount_ = frameCount_;
  // The parameter was set from this flag just before, so it stays 1 through the period after a
  // trigger and falls to 0 at the end of a period without one.
  triggered_ = false;
}

bool RecorderModule::buildFrame(const TriggerEvent& trigger, bool firstOfPeriod, int64_t delayTicks) {
  const uint64_t t = trigger.timestamp;
  const uint64_t start = t + static_cast<uint64_t>(delayTicks);
  const double tb = deviceTimeBase_;
  const uint64_t rows = params_.gridRows;
  const uint64_t cols = params_.gridCols;
  bool recorded = false;
  // Declared outside the loop over the paths: once one path starts a new grid, the paths after it
  // do so for the same event.
  bool newGrid = false;
  bool rowCompleted = params_.gridMode == 0;
  uint64_t row = rowIndex_;

  for (auto& [path, data] : dataNodes_) {
    std::shared_ptr<QzNode>& result = results_[path];
    // A path without a result node gets one padded with empty chunks, as in addNode(), so that the
    // chunk positions agree across paths.
    if (!result) {
      result = data->cloneEmpty();
      result->setChunkCount(triggerNumber_);
      result->setFlag(true);
      result->setEquisampled(data->equisampled());
    }
    if (params_.gridMode != 0) {
      const int64_t columnTicks = ticksOf(params_.duration / static_cast<double>(cols), tb);
      // The delay is scaled to the truncated columns rather than converted directly, so it keeps
      // its place in the grid: a delay of -0.5 s for a duration of 1 s and 10 columns of 100 ticks
      // gives -500 ticks.
      const int64_t offsetTicks = truncateToInt64(params_.delay / params_.duration * static_cast<double>(cols) *
                                                  static_cast<double>(columnTicks));
      const uint64_t gridStart = t + static_cast<uint64_t>(offsetTicks);
      if (awgControl_) {
        // With AWG control the row comes from the bits of the trigger word above the lowest 18,
        // not from counting: a word of 786432 is row 3.
        row = trigger.word >> 18;
      } else if (result->chunkCount() == 0) {
        row = 0;
      }
      // rowIndex_ is one past the last row written, so after row 3 of 4 it is 4 and wraps to 0
      // here.
      if (rows > 0 && row >= rows) row %= rows;
      auto [state, isNew] = gridStates_.try_emplace(path);
      // A grid is complete only when row 0 comes up again after the wanted repetitions, so it is
      // closed by the first trigger that follows it.
      if (row == 0 && state->second.repetitions >= params_.gridRepetitions) newGrid = true;
      bool skip = false;
      if (newGrid) {
        rowCompleted = true;
        if (result->chunkCount() > 0) {
          if (auto header = result->getLastChunkHeader()) {
            header->setFlag(ChunkHeader::kFinished, true);
            header->changedtimestamp = start;
          }
        }
        // The trigger that closes the last wanted grid must not open another. With count 1, one
        // repetition and 4 rows, triggers one to four fill the rows and the fifth only marks the
        // grid finished and ends the measurement.
        skip = !params_.endless && completedTriggers_ + 1 >= static_cast<uint64_t>(params_.count);
      }
      if (!skip) {
        if (newGrid || isNew) state->second.repetitions = 0;
        const bool made = result->makeDataChunkResampled(
            data.get(), state->second.meta, gridStart, static_cast<uint64_t>(columnTicks), t, cols,
            static_cast<GridMode>(params_.gridMode), static_cast<GridOperation>(params_.gridOperation),
            newGrid || isNew, row, rows, static_cast<GridDirection>(params_.gridDirection));
        // A repetition counts when its last row is written, so skipped rows in between do not hold
        // it up.
        if (row + 1 >= rows) ++state->second.repetitions;
        // The header belongs to the whole grid and is attached only when a chunk was made. Rows
        // that go into the existing chunk neither replace it nor count as a recorded frame.
        if (made) {
          auto header = std::make_shared<ChunkHeader>(start, chunkNameGenerator->next(start));
          header->triggernumber = frameCount_;
          header->setFlag(ChunkHeader::kFinished, false);
          header->gridrows = params_.gridRows;
          header->gridcols = params_.gridCols;
          header->gridmode = static_cast<uint32_t>(params_.gridMode);
          header->gridoperation = static_cast<uint32_t>(params_.gridOperation);
          header->griddirection = static_cast<uint32_t>(params_.gridDirection);
          header->gridrepetitions = params_.gridRepetitions;
          header->gridcoldelta = static_cast<double>(columnTicks) * tb;
          header->gridcoloffset = static_cast<double>(offsetTicks) * tb;
          header->gridrowdelta = 1.0;
          header->gridrowoffset = 0.0;
          result->setLastChunkHeader(header);
          recorded = true;
        }
        // Each row, not just the first, updates the change time and the active row of the grid's
        // header.
        if (auto header = result->getLastChunkHeader()) {
          header->changedtimestamp = start;
          header->activerow = static_cast<uint32_t>(row);
        }
      }
    } else {
      row = 0;
      const uint64_t end = start + static_cast<uint64_t>(ticksOf(params_.duration, tb));
      // With retrigger on, only the first event of a period starts a frame of its own; the events
      // after it extend that chunk.
      const bool made = !params_.retrigger || firstOfPeriod ? result->makeDataChunk(data.get(), start, end, t, true)
                                                            : result->appendToDataChunk(data.get(), start, end, t, true);
      if (made) {
        auto header = std::make_shared<ChunkHeader>(start, chunkNameGenerator->next(start));
        header->triggernumber = frameCount_;
        header->setFlag(ChunkHeader::kFinished, true);
        header->gridmode = static_cast<uint32_t>(params_.gridMode);
        header->gridrepetitions = 1;
        result->setLastChunkHeader(header);
      }
      recorded = true;
    }
    if (result->chunkCount() > 0) result->setLastChunkTimestamp(previousDataTimestamp_);
  }

  rowIndex_ = row + 1;
  pending_.pop_front();
  if (recorded) {
    ++triggerNumber_;
    ++frameCount_;
  }
  // The bound by frameCount_ keeps a closed grid or frame from being counted before anything was
  // recorded.
  if (rowCompleted && completedTriggers_ < frameCount_) ++completedTriggers_;
  finishedTimestamp_ = dataTimestamp_;
  // The end is tested only when a frame or grid was completed, so a count reached by other means
  // does not cut a grid short.
  if (rowCompleted && !params_.endless && completedTriggers_ >= static_cast<uint64_t>(params_.count)) {
    finishedFlag = true;
    return false;
  }
  return true;
}

void RecorderModule::serveClearHistory() {
  if (!clearHistory_) return;
  {
    std::lock_guard<std::mutex> guard(paramMutex());
    if (!results_.empty()) clearHistory();
  }
  clearHistory_ = false;
  module_.clearHistory->set(int64_t{0}, true);
}

void RecorderModule::serveStoppedRequests() { serveClearHistory(); }

void RecorderModule::serveRead() {
  // Has to come before the swap, while the results about to be handed over are still in results_.
  save_.saveOnRead(results_, deviceType_);
  {
    std::lock_guard<std::mutex> guard(transferMutex);
    std::swap(results_, transfer_);
    results_.clear();
    // The last chunk of each path is copied back so that a grid in progress can go on filling
    // while the reader has its own chunk.
    for (const auto& [path, node] : transfer_) results_.emplace(path, node->cloneLastChunk());
    // An ended measurement hands everything over.
    if (params_.gridMode == 0 || measurementEnded()) clearHistory();
    // Both flags change under the mutex together with transfer_, so the reader woken below finds
    // the tree complete.
    transferRequested = false;
    transferDone = true;
  }
  transferCondition.notify_all();
}

// ---------------------------------------------------------------------------
// API threads

void RecorderModule::doTrigger() { forceTrigger_ = true; }

double RecorderModule::doProgress() {
  const double rows = rowsForProgress_;
  // rowIndex_ can equal the number of rows, which is why the result is limited to 1 below. One
  // finished grid of 2 and 2 of 4 rows give (1 + 0.5) / 2 = 0.75; an endless run reports only the
  // share of the current grid.
  const double fraction = rows >= 2 ? static_cast<double>(rowIndex_) / rows : 0.0;
  if (endlessForProgress_) return fraction;
  const double count = static_cast<double>(countForProgress_);
  return std::min(1.0, (static_cast<double>(completedTriggers_) + fraction) / count);
}

// finishedTimestamp_ moves when frames are built and not with each polled value, so callers see a
// change only when there may be something new to read.
bool RecorderModule::doTimestamp(uint64_t& lastSeen) { return doTimestampHelper(lastSeen, finishedTimestamp_); }

void RecorderModule::readSpecifics(CoreNodeTree& tree) {
  // The tree is passed over through transfer_, which serveRead() fills before it sets transferDone
  // and wakes the condition.
  handOverForRead({transferMutex, transferCondition, transferRequested, transferDone}, tree, transfer_,
                  ReaderTree::kLent, readTimeout_, [this] { return isRunning(); }, "recorder",
                  [this] { serveRead(); });
}

void RecorderModule::saveLookupImpl(const CoreNodeTree& tree, const std::string& fileName,
                                    const FileFormatProperties& properties, const DeviceType& deviceType) {
  save_.saveLookup(tree, fileName, properties, deviceType);
}

}  // namespace vorlix
