/*
 * Sets up the data acquisition module, keeps its settings consistent and drives its loop. The
 * constructor binds parameters to fields; their change actions correct dependent settings, resize
 * the buffers or restart the acquisition through resetState, which drops nodes, triggers and
 * results. Each turn of run takes commands, records and assembles data, saves, and answers a
 * waiting read last. Two flags stop restarts from feeding themselves: resetGuard_ turns resetState
 * into a no-op while it changes subscriptions, and inReset_ keeps the enable action from starting
 * another one. Readers get results by way of transfer_, under transferMutex.
 */
#include "modules/daq/data_acquisition_module.h"

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <limits>

#include "foundation/demodulator_filter.h"
#include "foundation/logger.h"
#include "foundation/node_path.h"
#include "foundation/number_conversions.h"
#include "foundation/placeholder_replacer.h"
#include "foundation/qz_exception.h"
#include "foundation/time_tracker.h"
#include "foundation/timing.h"
#include "modules/common/trigger_settings.h"
#include "modules/daq/data_acquisition_maker.h"
#include "modules/daq/signal_selection.h"
#include "modules/framework/module_param.h"
#include "modules/framework/read_hand_over.h"
#include "nodedata/chunk_header.h"
#include "nodedata/fft_window.h"
#include "nodedata/qz_event.h"
#include "nodedata/qz_trigger.h"
#include "session/client_session.h"
#include "session/path_helpers.h"
#include "session/path_signal_pair.h"

namespace vorlix {
namespace {

constexpr int64_t kFinishedPollTimeoutMs = 5;
constexpr int64_t kFinishedIdleSleepMs = 20;
constexpr int64_t kShortSleepMs = 1;

// demodPath fills in both placeholders: device "DEV12" and demodulator 3 give
// "/dev12/demods/3/timeconstant".
constexpr const char* kTimeConstantPath = "/$device$/demods/$demod$/timeconstant";
constexpr const char* kOrderPath = "/$device$/demods/$demod$/order";
constexpr const char* kRatePath = "/$device$/demods/$demod$/rate";

int64_t secondsToNanoseconds(double seconds) { return truncateToInt64(seconds * 1e9); }

// A node path of a demodulator, lower case.
std::string demodPath(const char* pattern, const std::string& device, uint64_t demod) {
  PlaceholderReplacer replacer("device", device);
  replacer.setUnsigned("demod", demod);
  return toLowerPath(replacer.replace(pattern));
}

// Raises a flag for the lifetime of a scope and puts back what it was, however
// the scope is left.
class FlagGuard {
 public:
  // Remembers the earlier value, so an inner guard leaves the flag raised until the outermost one
  // ends.
  explicit FlagGuard(bool& flag) : flag_(flag), before_(flag) { flag_ = true; }
  ~FlagGuard() { flag_ = before_; }
  FlagGuard(const FlagGuard&) = delete;
  FlagGuard& operator=(const FlagGuard&) = delete;

 private:
  bool& flag_;
  const bool before_;
};

// The largest power of two not above n, at least 4.
int64_t spectrumColumns(int64_t n) {
  // 1000 gives 512 and 1024 stays 1024, while 2 and 3 give 4, which is above n. Comparing with n /
  // 2 keeps the doubling from overflowing.
  int64_t c = 4;
  while (c <= n / 2) c *= 2;
  return c;
}

}  // namespace

// Registration takes the initial values from the fields, so params_ and the buffer fields have to
// be filled before the first parameter is made.
DataAcquisitionModule::DataAcquisitionModule(threading::ExceptionCarrier& carrier, ClientSession& session,
                                             const std::string& directory, const std::string& saveContext)
    : BasicCoreModule("dataAcquisitionModule", carrier, session, directory, saveContext),
      pollEvent_(std::make_shared<QZEvent>()),
      queues_(std::make_shared<detail::MetaDataQueues>()),
      clock_(monotonicNanoseconds),
      save_(carrier, *this, this->directory(), "dataAcquisitionModule", "DAQ") {
  refreshStart_ = clock_();
  lastRefresh_ = refreshStart_;
  nextRefresh_ = lastRefresh_ + secondsToNanoseconds(bufferSize_);
  // One timestamp fewer than there are chunks. The chunk count is kept at 2 or more by
  // updateBufferSize, so the ring is not empty and the modulo in processTriggers has a divisor.
  refreshTimestamps_.assign(static_cast<size_t>(bufferCount_ - 1), 1);
  initTriggerParams(params_, 0);
  // The worker shares ownership of the queues that processTriggers fills; onLoopStart adds it as a
  // child of the module.
  fftCalc_ = detail::FFTCalc::make(carrier, queues_);

  ModuleParamRegistrar p = registrar();
  const auto whole = ModuleParamLimits<int64_t>::none();
  const auto anyDouble = ModuleParamLimits<double>::none();
  const ModuleParamLimits<int64_t> bit{0, 1};
  const ModuleParamLimits<double> positive{0.0, std::numeric_limits<double>::max()};
  constexpr int64_t kInt64Max = std::numeric_limits<int64_t>::max();
  constexpr int32_t kNormal = ModuleParam::kNormal;
  constexpr int32_t kReadOnly = ModuleParam::kReadOnly;
  // For settings that are turned into other objects: the trigger node becomes a path and a
  // subscription, the type a cached trigger. Only a restart builds those anew.
  auto restart = [this] { resetIfRunning(); };
  p.makeIntNotify(enableParam_, "enable", bit, 0, this, &DataAcquisitionModule::onChangeEnable, kNormal);
  // Read-only, like buffercount below: updateBufferSize derives both from the refresh rate, the
  // delay and the duration.
  p.makeDouble(module_.bufferSize, "buffersize", anyDouble, bufferSize_, kReadOnly);
  p.makeDoubleRefNotify(refreshRateParam_, "refreshrate",
                        makeDoubleLimits(0.1, 200.0,
                                         "A refresh rate smaller than %3$.1f Hz is not beneficial due to long refresh "
                                         "times. Will clamp refresh rate.",
                                         "A refresh rate larger than %3$.1f Hz is not beneficial due to large "
                                         "processing load. Will clamp refresh rate."),
                        refreshRate_, this, &DataAcquisitionModule::updateBufferSize, kNormal);
  p.makeInt(bufferCountParam_, "buffercount", whole, bufferCount_, kReadOnly);
  p.makeIntNotify(module_.flags, "flags", whole, flags_, this, &DataAcquisitionModule::onChangeFlags, kNormal);
  p.makeString(module_.device, "device", device_, this, &DataAcquisitionModule::onChangeDevice, kNormal);
  p.makeBoolRef(module_.clearHistory, "clearhistory", bit, clearHistory_, kNormal);
  p.makeUInt64Ref(module_.historyLength, "historylength", {0, 1000000}, historyLength, kNormal);
  p.makeBoolRefNotify(module_.endless, "endless", bit, endless_, this, &DataAcquisitionModule::onChangeEndless,
                      kNormal);
  p.makeInt(module_.triggered, "triggered", bit, 0, kReadOnly);
  p.makeBoolRefNotify(module_.forceTrigger, "forcetrigger", bit, forceTrigger_, this,
                      &DataAcquisitionModule::onChangeForceTrigger, kNormal);
  p.makeBoolRef(module_.awgControl, "awgcontrol", bit, awgControl_, kNormal);
  p.makeBoolRef(previewParam_, "preview", bit, preview_, kNormal);
  p.makeBoolRef(fftAbsoluteParam_, "fft/absolute", bit, fftAbsolute_, kNormal);
  p.makeIntNotify(windowParam_, "fft/window", {0, kInt64Max}, window_, this, &DataAcquisitionModule::onChangeWindow,
                  kNormal);
  p.makeBoolRefNotify(spectrumEnableParam_, "spectrum/enable", bit, spectrumEnable_, this,
                      &DataAcquisitionModule::onChangeSpectrumEnable, kNormal);
  p.makeDoubleRefNotify(frequencySpanParam_, "spectrum/frequencyspan", makeDoubleLimits(0.1, 6e8), frequencySpan_,
                        this, &DataAcquisitionModule::onChangeFrequencySpan, kNormal);
  p.makeBoolRefNotify(autoBandwidthParam_, "spectrum/autobandwidth", bit, autoBandwidth_, this,
                      &DataAcquisitionModule::onChangeAutoBandwidth, kNormal);
  p.makeBoolRefNotify(overlappedParam_, "spectrum/overlapped", bit, overlapped_, this,
                      &DataAcquisitionModule::onChangeOverlapped, kNormal);
  using S = TriggerSetting;
  constexpr auto kUnsigned = TriggerBinding::kUnsigned;
  constexpr auto kNone = TriggerBinding::kNone;
  const ModuleParamLimits<double> tenVolts = makeDoubleLimits(-10.0, 10.0);
  // Rows bound kNone leave the field to their action: the hysteresis goes through setHysteresis,
  // and the grid mode has to be compared with the old one first. Rows without an action, such as
  // level or edge, need none because the trigger reads the fields live. Settings not listed here,
  // such as source and hwTriggerBits, have no parameter; transferTriggerSettings derives those two
  // from the trigger node.
  registerTriggerSettings(
      p, params_, trigger_,
      {
          {.setting = S::triggerNode, .path = "triggernode", .onChange = restart},
          {.setting = S::type, .path = "type", .binding = kUnsigned, .whole = {0, 8}, .onChange = restart},
          {.setting = S::edge, .path = "edge", .binding = kUnsigned, .whole = {1, 3}},
          {.setting = S::count, .path = "count", .binding = kUnsigned, .whole = {1, kInt64Max},
           .onChange = [this] { onChangeCount(); }},
          {.setting = S::level, .path = "level", .real = tenVolts},
          {.setting = S::hysteresis, .path = "hysteresis", .binding = kNone, .real = tenVolts,
           .onChange = [this] { onChangeHysteresis(); }},
          {.setting = S::findLevel, .path = "findlevel", .whole = bit},
          {.setting = S::holdoffCount, .path = "holdoff/count", .binding = kUnsigned, .whole = {0, kInt64Max}},
          {.setting = S::holdoffTime, .path = "holdoff/time", .real = positive},
          {.setting = S::delay, .path = "delay", .onChange = [this] { checkDelayAndDuration(); }},
          {.setting = S::duration, .path = "duration", .real = positive, .onChange = [this] { updateBufferSize(); }},
          {.setting = S::bandwidth, .path = "bandwidth", .real = positive},
          {.setting = S::bits, .path = "bits", .binding = kUnsigned},
          {.setting = S::bitMask, .path = "bitmask"},
          {.setting = S::pulseMin, .path = "pulse/min", .real = positive},
          {.setting = S::pulseMax, .path = "pulse/max", .real = positive},
          {.setting = S::eventCountMode, .path = "eventcount/mode", .binding = kUnsigned},
          {.setting = S::gridMode, .path = "grid/mode", .binding = kNone, .whole = {1, 4},
           .onChange = [this] { onChangeGridMode(); }},
          {.setting = S::gridCols, .path = "grid/cols", .whole = {2, kMaxSpectrumColumns},
           .onChange = [this] { onChangeGridCols(); }},
          {.setting = S::gridRows, .path = "grid/rows", .whole = {1, 16381},
           .onChange = [this] { onChangeGridRows(); }},
          {.setting = S::gridRepetitions, .path = "grid/repetitions", .whole = {1, kInt64Max},
           .onChange = [this] { publishProgressSettings(); }},
          {.setting = S::rowRepetition, .path = "grid/rowrepetition", .whole = bit,
           .onChange = [this] { onChangeWaterfall(); }},
          {.setting = S::gridDirection, .path = "grid/direction", .binding = kNone, .whole = {0, 2},
           .onChange = [this] { onChangeGridDirection(); }},
      });
  p.makeBoolRefNotify(waterfallParam_, "grid/waterfall", bit, waterfall_, this,
                      &DataAcquisitionModule::onChangeWaterfall, kNormal);
  p.makeBoolRef(overwriteParam_, "grid/overwrite", bit, overwrite_, kNormal);
  // Exact mode from the start, through the callback like any later set.
  trigger_.gridMode->set(kGridModeExact, false);
  // The sizes acceptGridSize falls back to when it refuses a new one.
  acceptedCols_ = params_.gridCols;
  acceptedRows_ = params_.gridRows;
  publishProgressSettings();
}

DataAcquisitionModule::~DataAcquisitionModule() = default;

std::shared_ptr<CoreModule> makeDataAcquisitionModule(const ModuleMakerArguments& arguments) {
  return SharedMaker<DataAcquisitionModule>::make(arguments.carrier, arguments.session, arguments.directory,
                                                  arguments.saveContext);
}

void DataAcquisitionModule::setClock(std::function<int64_t()> clock) {
  // Times of the old clock mean nothing to the new one, so the refresh schedule starts over from
  // the new clock's present.
  clock_ = std::move(clock);
  refreshStart_ = clock_();
  lastRefresh_ = refreshStart_;
  nextRefresh_ = lastRefresh_ + secondsToNanoseconds(bufferSize_);
}

// ---------------------------------------------------------------------------
// Parameter callbacks (module thread)

void DataAcquisitionModule::onChangeEnable() {
  // Disabling only ends the acquisition. The results stay until they are read or cleared.
  if (enableParam_->value() == 0) {
    finishedFlag = true;
    return;
  }
  // resetState publishes enable itself and is running already.
  if (inReset_) return;
  // As execute: acquiring only once the restart has succeeded.
  resetState();
  finishedFlag = false;
}

// The detect flag cannot be switched off: a value of 0 comes back as kFlagDetect. The unsupported
// flags are warned about but stay in the value.
void DataAcquisitionModule::onChangeFlags() {
  int64_t flags = module_.flags->value();
  if ((flags & kFlagAlign) != 0) {
    VORLIX_LOG(warning) << "Flag 'align' (" << kFlagAlign << ") is not supported by " << getName()
                        << " and will be ignored.";
  }
  if ((flags & kFlagFill) != 0) {
    VORLIX_LOG(warning) << "Flag 'fill' (" << kFlagFill << ") is not supported by " << getName()
                        << " and will be ignored.";
  }
  if ((flags & kFlagDetect) == 0) {
    // Silent: the warnings above have been given for this value already.
    flags |= kFlagDetect;
    module_.flags->set(flags, true);
  }
  flags_ = flags;
}

void DataAcquisitionModule::onChangeDevice() {
  // An empty device keeps the type and time base of the previous one.
  if (device_.empty()) return;
  // Checked before the type and the time base are touched, so a bad serial leaves both as they
  // were.
  if (!isDeviceId(device_)) VORLIX_THROW(QZAPIException("Device serial '" + device_ + "' is ill formed"));
  const std::string device = toLowerPath(device_);
  deviceType_ = deviceProperty("/" + device);
  deviceFamily_ = deviceType_.getFamily();
  // A time base above 0 is what lets processTriggers begin to schedule and cut frames.
  timeBase_ = session().getDouble(NodePath(PlaceholderReplacer("device", device).replace(
      "/$device$/system/properties/timebase")));
}

void DataAcquisitionModule::onChangeEndless() {
  params_.endless = endless_;
  publishProgressSettings();
}

void DataAcquisitionModule::onChangeCount() { publishProgressSettings(); }

void DataAcquisitionModule::onChangeForceTrigger() {
  if (!forceTrigger_) return;
  // Only a note for processTriggers, which places the trigger at the latest data timestamp. The
  // parameter then falls back to 0 silently, so that the next 1 is a change again.
  forceTriggerPending_ = true;
  module_.forceTrigger->set(int64_t{0}, true);
}

void DataAcquisitionModule::onChangeWindow() {
  const int64_t value = windowParam_->value();
  // The range is tested before the cast because the parameter's limits allow 64-bit values:
  // 4294967296 would narrow to 0 and pass for window type 0.
  if (value > std::numeric_limits<int32_t>::max() || !isFftWindowType(static_cast<int32_t>(value))) {
    // Refused here rather than in the FFT worker, where it would end the thread.
    windowParam_->set(static_cast<int64_t>(acceptedWindow_), true);
    VORLIX_THROW(QZAPIException("Unknown FFT window function."));
  }
  window_ = static_cast<int32_t>(value);
  acceptedWindow_ = window_;
}

void DataAcquisitionModule::onChangeSpectrumEnable() {
  // The limits of grid/cols keep the columns at or below what spectra allow.
  if (spectrumEnable_) resetIfRunning();
}

void DataAcquisitionModule::onChangeFrequencySpan() {
  // Brings the refresh rate to half the span, within its own limits: a span of 5 Hz under a
  // refresh rate of 10 Hz gives 2.5 Hz. Not silent, so the buffers are resized as well.
  if (frequencySpan_ < refreshRate_) refreshRateParam_->set(frequencySpan_ / 2, false);
  if (spectrumEnable_) resetIfRunning();
}

void DataAcquisitionModule::onChangeAutoBandwidth() {
  if (!autoBandwidth_) return;
  // A one-time action that behaves like a button. The flag must still be set during the call,
  // which tests it, and is cleared silently only afterwards.
  applyAutoBandwidth();
  autoBandwidthParam_->set(int64_t{0}, true);
  resetIfRunning();
}

// The schedule made so far rests on the old overlap setting.
void DataAcquisitionModule::onChangeOverlapped() { stopScheduler(); }

void DataAcquisitionModule::onChangeHysteresis() { params_.setHysteresis(trigger_.hysteresis->value()); }

void DataAcquisitionModule::onChangeGridMode() {
  const auto mode = static_cast<int32_t>(trigger_.gridMode->value());
  // Forgetting the spacing makes the next refresh treat it as new. Otherwise a switch to exact
  // mode at an unchanged sampling rate would never adapt the duration.
  if (mode != params_.gridMode) minSpacingKnown_ = false;
  params_.gridMode = mode;
}

void DataAcquisitionModule::onChangeGridDirection() {
  params_.gridDirection = static_cast<int32_t>(trigger_.gridDirection->value());
}

// Checks the number of cells after one side of the grid has changed. On refusal the parameter goes
// back silently to the last accepted size, and the caller must stop, as nothing has changed.
bool DataAcquisitionModule::acceptGridSize(bool columns) {
  ModuleParamInt& param = columns ? *trigger_.gridCols : *trigger_.gridRows;
  int64_t& accepted = columns ? acceptedCols_ : acceptedRows_;
  const int64_t value = param.value();
  const int64_t other = columns ? acceptedRows_ : acceptedCols_;
  // Divides rather than multiplies, so that large values cannot overflow. Were the limit 1000
  // cells, 300 rows would allow 1000 / 300 = 3 columns, and a fourth would be refused.
  if (static_cast<uint64_t>(value) > kMaxGridCells / static_cast<uint64_t>(std::max<int64_t>(other, 1))) {
    VORLIX_LOG(warning) << "A grid of " << (columns ? other : value) << " rows and " << (columns ? value : other)
                        << " columns exceeds " << kMaxGridCells << " cells; '" << param.path() << "' stays at "
                        << accepted << ".";
    param.set(accepted, true);
    return false;
  }
  accepted = value;
  return true;
}

void DataAcquisitionModule::onChangeGridCols() {
  // The limits keep the columns within 2 .. kMaxSpectrumColumns, with or
  // without spectra; the cell count is checked here.
  if (!acceptGridSize(true)) return;
  const int64_t columns = trigger_.gridCols->value();
  // In exact mode the duration follows the columns: 200 columns at 1000 ticks of 10 ns give 2 ms.
  // Until the spacing is known the duration stays, and processTriggers sets it later. In the other
  // modes it only has to stay above the minimum.
  if (params_.gridMode != kGridModeExact) {
    checkDurationMinimum();
  } else if (minSpacingKnown_) {
    const double duration = static_cast<double>(columns) * static_cast<double>(minSpacing_) * timeBase_;
    VORLIX_LOG(status) << "Updating duration to " << duration << "s (" << minSpacing_ << ")"
                       << " due to a column size change.";
    trigger_.duration->set(duration, false);
  }
  resetIfRunning();
}

void DataAcquisitionModule::onChangeGridRows() {
  if (!acceptGridSize(false)) return;
  publishProgressSettings();
  resetIfRunning();
}

void DataAcquisitionModule::onChangeWaterfall() {
  // A waterfall needs row repetition. This set runs the present function once more, as it is also
  // the action of that setting; by then the field is true, so it goes no deeper. Switching row
  // repetition off during a waterfall switches it on again the same way.
  if (waterfall_ && !params_.rowRepetition) trigger_.rowRepetition->set(int64_t{1}, false);
  resetIfRunning();
}

// doProgress runs on API threads and reads these copies instead of params_. Each action that
// changes one of the four sources has to call this.
void DataAcquisitionModule::publishProgressSettings() {
  progressRows_ = params_.gridRows;
  progressRepetitions_ = params_.gridRepetitions;
  // At least 1, because doProgress divides by it.
  progressCount_ = static_cast<uint64_t>(std::max<int64_t>(params_.count, 1));
  progressEndless_ = params_.endless;
}

// ---------------------------------------------------------------------------
// Buffer sizing, duration checks and spectrum device writes (module thread)

void DataAcquisitionModule::updateBufferSize() {
  // Comes first because the duration enters the chunk count. If it raises the duration, that
  // parameter's action runs this function in full once more, and the inner call finds the minimum
  // met.
  checkDurationMinimum();
  if (refreshRate_ > 0.0) {
    bufferSize_ = std::max(1.0 / refreshRate_, kMinRefreshInterval);
    module_.bufferSize->set(bufferSize_, true);
  }
  // The chunks have to span delay and duration together. With a delay of -0.5 s, a duration of 1
  // s, a margin of 0.05 s and an interval of 0.2 s, 1.55 / 0.2 rounds up to 8, and one more makes
  // 9.
  const double needed = std::ceil((std::abs(params_.delay) + params_.duration + kProcessingMargin) / bufferSize_);
  const int64_t count = std::max<int64_t>(truncateToInt64(needed) + 1, 2);
  if (count != bufferCount_) {
    bufferCount_ = count;
    bufferCountParam_->set(count, true);
    resizeBuffers();
  }
  checkDelayAndDuration();
  stopScheduler();
  // The running interval is measured anew from the last refresh, so a changed refresh rate applies
  // at once.
  nextRefresh_ = lastRefresh_ + secondsToNanoseconds(bufferSize_);
  VORLIX_LOG(status) << "Updated the Data Acquisition Module buffer size automatically to " << bufferSize_
                     << "s in order to match the requested recording time.";
}

// Fits delay and duration into the time the present buffers cover. A change of the delay alone
// comes straight here without a resize, so the delay is cut to the buffers, not the buffers grown
// to the delay.
void DataAcquisitionModule::checkDelayAndDuration() {
  const double window = static_cast<double>(bufferCount_ - 1) * bufferSize_ - kProcessingMargin;
  if (params_.delay < -window) trigger_.delay->set(-window, false);
  if (params_.delay + params_.duration > window) {
    VORLIX_LOG(status) << "Readjustment of duration " << window << " " << params_.delay + params_.duration;
    // The duration is cut first, then the delay takes what is left: in a window of 1.5 s, a delay
    // of 1 s with a duration of 2 s becomes 0 s and 1.5 s. Both are computed before the first set,
    // since setting the delay enters this function again.
    const double duration = std::min(params_.duration, window);
    const double delay = std::min(params_.delay, window - duration);
    trigger_.delay->set(delay, false);
    trigger_.duration->set(duration, false);
  }
}

void DataAcquisitionModule::checkDurationMinimum() {
  // One tick per column at least: 100 columns at 10 ns need 1 us. Without a time base the minimum
  // is 0 and a duration of 0 or more passes.
  const double minimum = static_cast<double>(params_.gridCols) * timeBase_;
  if (params_.duration < minimum) {
    VORLIX_LOG(warning) << "Duration must not be smaller or equal to zero and must be at least the device time base "
                           "times the number of grid columns. Will change it to "
                        << minimum;
    trigger_.duration->set(minimum, false);
  }
}

void DataAcquisitionModule::resizeBuffers() {
  for (auto& [path, node] : dataNodes_) node->setChunkCount(static_cast<uint64_t>(bufferCount_));
  // The entry of the current index (the oldest) moves to the front.
  if (!refreshTimestamps_.empty()) {
    // With timestamps 50, 60, 30, 40 and index 2 the order becomes 30, 40, 50, 60, so that index 0
    // below is the oldest again.
    std::rotate(refreshTimestamps_.begin(),
                refreshTimestamps_.begin() + static_cast<std::ptrdiff_t>(refreshIndex_ % refreshTimestamps_.size()),
                refreshTimestamps_.end());
  }
  refreshTimestamps_.resize(static_cast<size_t>(bufferCount_ - 1), 1);
  refreshIndex_ = 0;
  stopScheduler();
}

// Null for a device without known demodulators. The pointer leads into demodInfos_ itself, so
// changes through it last. Keys are looked up in lower case.
std::vector<DemodInfo>* DataAcquisitionModule::demodsOf(const std::string& device) {
  const auto found = demodInfos_.find(toLowerPath(device));
  return found == demodInfos_.end() ? nullptr : &found->second;
}

void DataAcquisitionModule::forceSpectrumRates() {
  if (!spectrumEnable_) return;
  try {
    for (const auto& [device, demods] : demodInfos_) {
      for (uint64_t i = 0; i < demods.size(); ++i) {
        // The sampling rate is the width of the spectrum, so the span is written as the rate. The
        // first failing write ends the loop for the remaining demodulators, but the restart goes
        // on.
        if (demods[i].subscribed) session().setDouble(NodePath(demodPath(kRatePath, device, i)), frequencySpan_);
      }
    }
  } catch (const QZAPIException&) {
    VORLIX_LOG(warning) << "Failed to force device nodes for spectrum operation.";
  }
}

void DataAcquisitionModule::applyAutoBandwidth() {
  if (!spectrumEnable_ || !autoBandwidth_) return;
  try {
    for (const auto& [device, demods] : demodInfos_) {
      for (uint64_t i = 0; i < demods.size(); ++i) {
        const DemodInfo& info = demods[i];
        // An order of 0 would divide by zero below.
        if (!info.subscribed || info.order == 0) continue;
        // The filter falls by 6 dB per octave and order, so 40 / (6 * order) is the number of
        // octaves for 40 dB. For order 4 these are 1.67 octaves, a factor of 3.17; a span of 1000
        // Hz then gives 1000 / (4 * 3.17), about 79 Hz.
        const double bandwidth =
            frequencySpan_ / (4.0 * std::pow(2.0, 40.0 / (6.0 * static_cast<double>(info.order))));
        const double timeConstant = DemodulatorFilter(info.order).timeConstantToBandwidth3dB(bandwidth);
        session().setDouble(NodePath(demodPath(kTimeConstantPath, device, i)), timeConstant);
        VORLIX_LOG(status) << "Forcing tc " << timeConstant << "s, order " << info.order << ", rate "
                           << frequencySpan_ << "Hz.";
      }
    }
  } catch (const QZAPIException&) {
    VORLIX_LOG(warning) << "Failed to force device nodes for spectrum operation.";
  }
}

// ---------------------------------------------------------------------------
// Signal selection and subscriptions (module thread)

SubscribeDetail DataAcquisitionModule::subscribeDetail(const PathSignalPair& pathSignal, bool internal) {
  const std::string& path = pathSignal.path();
  // The module's own subscriptions are accepted unparsed and end here, so the side nodes
  // subscribed below do not lead to further ones.
  if (internal) {
    auto info = std::make_shared<DataAcquisitionModuleSigInfo>();
    // The text up to the first dot: "x.avg" gives "x". Without a dot the whole text is taken.
    info->name = pathSignal.signalText().substr(0, pathSignal.signalText().find('.'));
    return {.accepted = true, .detail = info};
  }
  std::shared_ptr<DataAcquisitionModuleSigInfo> info = parseSignal(path, pathSignal.signalText());
  if (!info) return {.accepted = false, .detail = nullptr};
  if (const std::optional<uint64_t> index = demodIndexFromPath(path)) {
    // Tested before the resize below, because the index from the path decides how long the list
    // gets.
    if (*index > kMaxDemodIndex) {
      VORLIX_LOG(warning) << "Demodulator index " << *index << " of " << path << " is above " << kMaxDemodIndex
                          << ".";
      return {.accepted = false, .detail = nullptr};
    }
    const std::string device = deviceFromPath(path);
    std::vector<DemodInfo>& demods = demodInfos_[device];
    if (demods.size() < *index + 1) {
      demods.resize(*index + 1);
      demods[*index].timeConstant = session().getDouble(NodePath(demodPath(kTimeConstantPath, device, *index)));
      demods[*index].order = session().getInt(NodePath(demodPath(kOrderPath, device, *index)));
      VORLIX_LOG(debug) << "DemodInfos for " << device << ", size = " << demods.size();
    }
    // The side nodes are subscribed once per demodulator, however many of its signals are
    // selected. Their events reach handleSideNode.
    if (!demods[*index].subscribed) {
      demods[*index].subscribed = true;
      // The subscription that asked restarts the module once it is recorded.
      const FlagGuard guard(resetGuard_);
      for (const char* side : {kOrderPath, kTimeConstantPath, kRatePath}) {
        subscribeDevicePath(demodPath(side, device, *index), true);
      }
    }
  }
  return {.accepted = true, .detail = info};
}

void DataAcquisitionModule::unsubscribeDetail(const PathSignalPair& pathSignal,
                                              const std::shared_ptr<ModuleSigInfo>& /*detail*/, bool internal) {
  if (internal) return;
  // Covers all demodulators at once, so only the flags are cleared.
  if (isRootWildcard(pathSignalText(pathSignal))) {
    for (auto& [device, demods] : demodInfos_) {
      for (DemodInfo& info : demods) info.subscribed = false;
    }
    return;
  }
  // With a signal text a single signal goes and others of the demodulator may remain, so the side
  // nodes stay.
  if (!pathSignal.signalText().empty()) return;
  const std::string& path = pathSignal.path();
  const std::optional<uint64_t> index = demodIndexFromPath(path);
  if (!index) return;
  const std::string device = deviceFromPath(path);
  std::vector<DemodInfo>* demods = demodsOf(device);
  if (demods == nullptr || *index >= demods->size() || !(*demods)[*index].subscribed) return;
  (*demods)[*index].subscribed = false;
  // The unsubscription that asked restarts the module once it is done.
  const FlagGuard guard(resetGuard_);
  for (const char* side : {kOrderPath, kTimeConstantPath, kRatePath}) {
    unsubscribeDevicePath(demodPath(side, device, *index), true);
  }
}

// Turns the trigger node text into the path, source and hardware bits that the trigger works with,
// and moves the internal subscription along. resetState calls this, and the guard keeps the
// subscription changes from calling it back.
void DataAcquisitionModule::transferTriggerSettings() {
  const FlagGuard guard(resetGuard_);

  const std::string previous = params_.triggerPath;
  if (!params_.triggerNode.empty()) {
    const PathSignalPair pair(params_.triggerNode);
    const std::string path = toLowerPath(pair.path());
    // Thrown before triggerPath is assigned, so the earlier path and its subscription stay in
    // force.
    if (path.empty() || path[0] != '/') {
      VORLIX_THROW(QZAPIException("The parameter 'trigger/triggernode' must be an absolute path."));
    }
    params_.triggerPath = path;
    const uint64_t source = signalIndexFromNode(path, pair.signalName());
    // Both are written on each pass, so bits left from an earlier hardware trigger do not stay
    // behind: another source gives 0.
    params_.source = static_cast<int64_t>(source);
    params_.hwTriggerBits =
        source == kHardwareTriggerSource ? static_cast<int64_t>(hwTriggerIndexFromNode(path, pair.signalName())) : 0;
    subscribeDevicePath(path, true);
  } else {
    params_.triggerPath.clear();
  }
  // The old path goes only after the new one is subscribed, and only if they differ; otherwise
  // this would remove the subscription just made.
  if (!previous.empty() && previous != params_.triggerPath) unsubscribeDevicePath(previous, true);
  ensureLowpassSubscription(device_, params_.type);
}

// Only the two tracking types use the lowpass record. An existing subscription of that path,
// whoever made it, is left as it is.
void DataAcquisitionModule::ensureLowpassSubscription(const std::string& device, int64_t type) {
  if (type != static_cast<int64_t>(TriggerType::trackingEdge) &&
      type != static_cast<int64_t>(TriggerType::trackingPulse)) {
    return;
  }
  if (device.empty()) return;
  const std::string path = toLowerPath(PlaceholderReplacer("device", device).replace("/$device$/trigger/lowpass"));
  if (subscriptions().count(path) != 0) return;
  SubscriptionRecord& record = ownRecord(path);
  auto [added, signal] = record.addSignal("", false);
  // An active signal needs a detail, as adjustColumnsForSpectra asks each one whether it is a
  // spectrum.
  if (added) signal.detail = std::make_shared<DataAcquisitionModuleSigInfo>();
  record.refresh();
}

void DataAcquisitionModule::adjustColumnsForSpectra() {
  bool frequencyDomain = false;
  for (const auto& [path, record] : subscriptions()) {
    for (const auto& [name, entry] : record.signals) {
      if (entry.state != 0 && DataAcquisitionModuleSigInfo::get(entry.detail).fft) frequencyDomain = true;
    }
  }
  if (!frequencyDomain) return;
  // Spectra need a power of two as their length. Columns that already are one return below without
  // a change, so a repeated restart leaves them alone.
  const int64_t columns = spectrumColumns(trigger_.gridCols->value());
  if (columns == trigger_.gridCols->value()) return;
  trigger_.gridCols->set(columns, false);
  VORLIX_LOG(status) << "Found frequency domain signal. Will change column size to " << columns << ".";
}

// ---------------------------------------------------------------------------
// Module thread

void DataAcquisitionModule::onLoopStart() {
  // Applies to the calling thread, so it has to be done here and not in the constructor.
  setPriorityOfCurrentThread(timeCritical);
  addChild(fftCalc_);
  save_.start();
}

// Throws away what was acquired and prepares a fresh start from the current settings. It publishes
// enable but leaves finishedFlag alone: whoever wants to acquire lowers that once this has
// returned without an exception.
void DataAcquisitionModule::resetState() {
  if (resetGuard_) return;
  const FlagGuard guard(inReset_);

  if (!params_.triggerPath.empty()) {
    const std::string device = deviceFromPath(params_.triggerPath);
    // The device of the trigger path wins over the one set before. This comes ahead of the
    // transfer below, which uses device_ for the lowpass path, and its action reads the new
    // device's time base.
    if (!device.empty()) module_.device->set(device, false);
  }
  transferTriggerSettings();
  adjustColumnsForSpectra();

  triggersInGrid_ = 0;
  completedGrids_ = 0;
  rowFraction_ = 0.0;
  // Also empties the queues and the half-filled rows, so that no frame of the old settings ends up
  // in a new grid.
  clearResults();
  results_.clear();
  dataNodes_.clear();
  minSpacingKnown_ = false;
  minSpacing_ = 0;
  pending_.clear();
  stopScheduler();
  // The next event of each path makes its trigger anew, from the current type and value type.
  triggers_.clear();
  loadFactor_ = 1.0;
  // Not silent, so onChangeEnable runs; it returns at once because inReset_ is set.
  enableParam_->set(int64_t{1}, false);

  if (!device_.empty()) {
    const std::string device = toLowerPath(device_);
    if (std::vector<DemodInfo>* demods = demodsOf(device)) {
      for (uint64_t i = 0; i < demods->size(); ++i) {
        DemodInfo& info = (*demods)[i];
        if (!info.subscribed) continue;
        // The filter values may have changed since they were cached, so the subscribed
        // demodulators are read again.
        info.timeConstant = session().getDouble(NodePath(demodPath(kTimeConstantPath, device, i)));
        info.order = session().getInt(NodePath(demodPath(kOrderPath, device, i)));
      }
    }
  }
  forceSpectrumRates();
  if (!device_.empty()) session().echoDevice(device_);
}

void DataAcquisitionModule::onFinish() {
  if (!params_.triggerPath.empty()) unsubscribeDevicePath(params_.triggerPath, true);
}

// Commands come first, so that changed settings hold for the data of the same turn. Saving and the
// read come last and see the grids just assembled.
void DataAcquisitionModule::run() {
  processCommands();
  serveClearHistory();

  if (finishedFlag) {
    // No refresh takes the indicator back once the acquisition has ended, so it is done here, and
    // published only if it was still up.
    if (module_.triggered->value() != 0) {
      triggeredIndicator_ = false;
      module_.triggered->set(int64_t{0}, true);
    }
    // Keeps the connection drained while nothing is acquired.
    QZEvent& event = *pollEvent_;
    session().pollValue(event, kFinishedPollTimeoutMs);
    const bool arrived = event.valueType != QZ_VALUE_TYPE_NONE && event.count != 0;
    // Waits 20 ms when the line is quiet but only 1 ms when something came, as more may be
    // waiting.
    sleepMilliseconds(arrived ? kShortSleepMs : kFinishedIdleSleepMs);
  } else {
    const bool arrived = recordData();
    processTriggers();
    assembleGrids();
    if (!arrived) sleepMilliseconds(kShortSleepMs);
  }

  save_.process(results_, deviceType_);
  if (transferRequested) serveRead();
}

void DataAcquisitionModule::serveClearHistory() {
  if (!clearHistory_) return;
  {
    // Emptying the results is kept under the state lock, as is the restart for a changed rate in
    // handleSideNode.
    std::lock_guard<std::mutex> guard(stateMutex_);
    if (!results_.empty()) clearResults();
  }
  // Lowered only after the clearing, so the parameter reads 1 until the history is really gone.
  clearHistory_ = false;
  module_.clearHistory->set(int64_t{0}, true);
}

void DataAcquisitionModule::serveStoppedRequests() { serveClearHistory(); }

void DataAcquisitionModule::serveRead() {
  // Before the swap, while results_ still holds everything the read will take.
  save_.saveOnRead(results_, deviceType_);
  {
    std::lock_guard<std::mutex> guard(transferMutex);
    // The swap hands over without copying. What an earlier read left in transfer_ lands in
    // results_ and is dropped by the next line.
    std::swap(results_, transfer_);
    results_.clear();
    // An unfinished grid goes on filling in the module; the reader has a copy.
    const bool keepAll = endless_ && overwrite_;
    for (const auto& [path, node] : transfer_) {
      if (node->empty()) continue;
      const std::shared_ptr<ChunkHeader> header = node->getLastChunkHeader();
      // The last chunk is cloned, not shared, because the module goes on writing into it. An
      // endless overwriting grid keeps it even when finished; a node without a chunk header counts
      // as unfinished.
      if (keepAll || !header || !header->isFinished()) results_.emplace(path, node->cloneLastChunk());
    }
    // An ended measurement hands everything over.
    if (measurementEnded()) clearResults();
    // Both flags change under the lock and the waiting reader is woken after it is released, so it
    // finds them set and the mutex free.
    transferRequested = false;
    transferDone = true;
  }
  transferCondition.notify_all();
}

// The nodes stay in the map without chunks. The queues, the accumulators and the row position have
// to go with them, or the next grid would continue a row that no longer exists.
void DataAcquisitionModule::clearResults() {
  for (auto& [path, node] : results_) node->setChunkCount(0);
  queues_->clear();
  accumulators_.clear();
  currentRow_ = 0;
  gridComplete_ = true;
}

// ---------------------------------------------------------------------------
// API threads

void DataAcquisitionModule::doTrigger() { forceTriggerPending_ = true; }

double DataAcquisitionModule::doProgress() {
  // At least one cell, as it divides below.
  const double cells =
      static_cast<double>(std::max<uint64_t>(progressRows_, 1) * std::max<uint64_t>(progressRepetitions_, 1));
  // With 4 rows, 2 repetitions, 2 triggers done and half a row, this is 2.5 / 8 = 0.3125. One
  // finished grid of a count of 2 then gives 1.3125 / 2, about 0.66, while endless mode reports
  // the grid alone.
  const double grid = (static_cast<double>(triggersInGrid_) + rowFraction_) / cells;
  const double progress =
      progressEndless_ ? grid : (static_cast<double>(completedGrids_) + grid) / static_cast<double>(progressCount_);
  return std::min(progress, 1.0);
}

bool DataAcquisitionModule::doTimestamp(uint64_t& lastSeen) { return doTimestampHelper(lastSeen, moduleTimestamp_); }

void DataAcquisitionModule::readSpecifics(CoreNodeTree& tree) {
  // serveRead answers through the same mutex, condition and flags at the end of a turn of run. The
  // tree is only lent to the reader, and transfer_ goes on owning the nodes.
  handOverForRead({transferMutex, transferCondition, transferRequested, transferDone}, tree, transfer_,
                  ReaderTree::kLent, readTimeout_, [this] { return isRunning(); }, "data acquisition module",
                  [this] { serveRead(); });
}

void DataAcquisitionModule::saveLookupImpl(const CoreNodeTree& tree, const std::string& fileName,
                                           const FileFormatProperties& properties, const DeviceType& deviceType) {
  save_.saveLookup(tree, fileName, properties, deviceType);
}

}  // namespace vorlix
