/*
 * Polls the session for events and builds scope records from them. Each turn of `run` handles
 * pending commands, turns the polled event into a wave in `waveFromEvent`, hands that to the shot
 * assembly of its path in `processWave`, and then sums up progress and record count. Parameters
 * are bound to the fields of `settings_`, from which the processors are made, and many of them
 * reset a running module when changed. Assemblies are dropped on a reset, while history nodes
 * stay. The API threads read the outcome through `progress_` and `dataTimestamp_`.
 */
#include "modules/scope/scope_module.h"

#include <algorithm>

#include "foundation/logger.h"
#include "foundation/node_path.h"
#include "foundation/placeholder_replacer.h"
#include "foundation/qz_exception.h"
#include "foundation/time_tracker.h"
#include "foundation/timing.h"
#include "modules/framework/module_param.h"
#include "modules/scope/scope_event_handler.h"
#include "modules/scope/scope_maker.h"
#include "modules/scope/scope_processor.h"
#include "modules/scope/scope_shot_assembly.h"
#include "nodedata/event_reader.h"
#include "nodedata/fft_window.h"
#include "nodedata/qz_data.h"
#include "nodedata/qz_event.h"
#include "session/client_session.h"
#include "session/path_helpers.h"
#include "session/path_signal_pair.h"

namespace vorlix {
namespace {

// Pause after a poll without a scope event; an event that arrives just after such a poll waits
// about this long.
constexpr int64_t kIdleSleepMs = 20;

// Gate for `run`: a type missing here never reaches `waveFromEvent`, so a new entry in
// `eventHandlers_` needs its value type added here too.
bool isScopeEventType(uint32_t type) {
  return type == QZ_VALUE_TYPE_INTEGER_DATA || type == QZ_VALUE_TYPE_SCOPE_WAVE_OLD ||
         type == QZ_VALUE_TYPE_SCOPE_WAVE || type == QZ_VALUE_TYPE_SCOPE_WAVE_EX ||
         type == QZ_VALUE_TYPE_DORVAN_SCOPE_VECTOR_DATA;
}

}  // namespace

ScopeModule::ScopeModule(threading::ExceptionCarrier& carrier, ClientSession& session, const std::string& directory,
                         const std::string& saveContext)
    : HistoryCoreModule("scopeModule", carrier, session, directory, saveContext, "scopeModule", "scope"),
      timeTracker_(SharedMaker<TimeTracker>::make()),
      event_(std::make_unique<QZEvent>()) {
  ModuleParamRegistrar params = registrar();
  const auto whole = ModuleParamLimits<int64_t>::none();
  // The registrar takes an object and a member function of it; `resetIfRunning` belongs to the
  // base class, so the base pointer goes with it.
  auto* base = static_cast<BasicCoreModule*>(this);
  const auto reset = &BasicCoreModule::resetIfRunning;
  // Bound without a callback, like `averager/restart` below: a change lands in `settings_` but
  // does not by itself reset a running module.
  params.makeUInt64Ref(historyLengthParam_, "historylength", whole, settings_.historyLength, ModuleParam::kNormal);
  params.makeBoolRefNotify(clearHistoryParam_, "clearhistory", whole, settings_.clearHistory, this,
                           &ScopeModule::onChangeClearHistory, ModuleParam::kNormal);
  params.makeInt(recordsParam_, "records", whole, 0, ModuleParam::kReadOnly);
  params.makeInt(errorParam_, "error", whole, 0, ModuleParam::kReadOnly);
  params.makeDoubleRefNotify(externalScalingParam_, "externalscaling", ModuleParamLimits<double>::none(),
                             settings_.externalScaling, base, reset, ModuleParam::kNormal);
  // Mode, resampling and window go through their own callbacks, which check the new value before
  // they reset.
  params.makeInt(modeParam_, "mode", whole, settings_.mode,
                 std::make_unique<ModuleValueIntRef<int32_t>>(&settings_.mode), [this] { onChangeMode(); },
                 ModuleParam::kNormal);
  params.makeBoolRefNotify(lastReplaceParam_, "lastreplace", whole, settings_.lastReplace, base, reset,
                           ModuleParam::kNormal);
  params.makeInt(weightParam_, "averager/weight", whole, settings_.averagerWeight,
                 std::make_unique<ModuleValueIntRef<int64_t>>(&settings_.averagerWeight),
                 [this] { resetIfRunning(); }, ModuleParam::kNormal);
  params.makeBoolRef(restartParam_, "averager/restart", whole, settings_.averagerRestart, ModuleParam::kNormal);
  params.makeInt(resamplingParam_, "averager/resamplingmode", whole, settings_.resamplingMode,
                 std::make_unique<ModuleValueIntRef<int32_t>>(&settings_.resamplingMode),
                 [this] { onChangeResampling(); }, ModuleParam::kNormal);
  params.makeInt(windowParam_, "fft/window", whole, settings_.fftWindow,
                 std::make_unique<ModuleValueIntRef<int32_t>>(&settings_.fftWindow), [this] { onChangeWindow(); },
                 ModuleParam::kNormal);
  params.makeBoolRefNotify(powerParam_, "fft/power", whole, settings_.fftPower, base, reset, ModuleParam::kNormal);
  params.makeBoolRefNotify(densityParam_, "fft/spectraldensity", whole, settings_.fftSpectralDensity, base, reset,
                           ModuleParam::kNormal);
  eventHandlers_.emplace(QZ_VALUE_TYPE_DORVAN_SCOPE_VECTOR_DATA,
                         std::make_unique<ScopeModuleDorvanqaEventHandler>());
}

// Defined where QZEvent is a complete type, which the unique_ptr holding it needs for deletion.
ScopeModule::~ScopeModule() = default;

std::shared_ptr<CoreModule> makeScopeModule(const ModuleMakerArguments& arguments) {
  return SharedMaker<ScopeModule>::make(arguments.carrier, arguments.session, arguments.directory,
                                        arguments.saveContext);
}

// ---------------------------------------------------------------------------
// Parameter callbacks (module thread)

void ScopeModule::checkRange(std::shared_ptr<ModuleParamInt>& param, int32_t& field, int32_t& accepted, bool valid) {
  // The new value is already in `field` when this runs, so `accepted` is the only record of the
  // last valid one. With mode 2 accepted, a write of 7 puts 2 back into both parameter and field
  // and the run goes on without a reset; a write of 3 is remembered and resets.
  if (!valid) {
    param->set(static_cast<int64_t>(accepted), true);
    field = accepted;
    return;
  }
  accepted = field;
  resetIfRunning();
}

void ScopeModule::onChangeMode() {
  checkRange(modeParam_, settings_.mode, acceptedMode_, settings_.mode >= 0 && settings_.mode <= 3);
}

void ScopeModule::onChangeResampling() {
  checkRange(resamplingParam_, settings_.resamplingMode, acceptedResampling_,
             settings_.resamplingMode == 0 || settings_.resamplingMode == 1);
}

void ScopeModule::onChangeWindow() {
  // Only windows the FFT knows: another value would fail every mode-3 record.
  checkRange(windowParam_, settings_.fftWindow, acceptedWindow_, isFftWindowType(settings_.fftWindow));
}

void ScopeModule::onChangeClearHistory() {
  // Writing 0 clears nothing and must not reset a running module either.
  if (!settings_.clearHistory) return;
  // The reset is requested while the flag is still up, because `resetState` looks at it to decide
  // whether the history goes; the parameter returns to 0 only afterwards.
  resetIfRunning();
  clearHistoryParam_->set(int64_t{0}, false);
}

// ---------------------------------------------------------------------------
// Module thread

void ScopeModule::resetState() {
  // Half-built shots and their processors go with the assemblies; `processWave` makes new ones
  // from the current settings when the next wave arrives.
  assemblies_.clear();
  if (settings_.clearHistory) {
    // Empties the nodes but keeps their map entries, so known paths remain in the history.
    for (auto& [path, node] : history()) node->setChunkCount(0);
    settings_.clearHistory = false;
  }
  progress_ = 0.0;
}

void ScopeModule::onFinish() { assemblies_.clear(); }

void ScopeModule::run() {
  timeTracker_->update();
  processCommands();
  // Publishes the count found at the end of an earlier turn. The flag keeps the parameter from
  // being written on turns without a change.
  if (settings_.recordsChanged) {
    settings_.recordsChanged = false;
    recordsParam_->set(settings_.records, false);
  }
  if (settings_.errorChanged) {
    settings_.errorChanged = false;
    errorParam_->set(settings_.error, true);
  }

  QZEvent& event = *event_;
  // The event object is reused from turn to turn, so what it holds is valid only until the next
  // poll.
  const uint64_t validBytes = session().pollValue(event, 0).bytes;
  if (isScopeEventType(event.valueType) && event.count != 0) {
    // A finished module still polls and drops scope events instead of leaving them queued.
    if (!finishedFlag) {
      const std::string received(detail::eventPath(event));
      // History and assemblies are keyed by the lower-case path, while the event handlers keep
      // their buffers under the path as received.
      const std::string path = toLowerPath(received);
      const double timeBase = session().getTimeBase(path);
      CoreScopeWave wave;
      bool invalid = false;
      if (waveFromEvent(path, timeBase, validBytes, wave, invalid)) {
        const bool whole = event.valueType == QZ_VALUE_TYPE_DORVAN_SCOPE_VECTOR_DATA;
        processWave(path, wave, whole, timeBase);
      } else if (invalid) {
        // Only a refused event spoils the shot in progress. An event that merely yields no wave
        // leaves it alone, and a path without an assembly has nothing to lose.
        if (const auto found = assemblies_.find(path); found != assemblies_.end()) found->second->invalidateShot();
      }
    }
  } else {
    sleepMilliseconds(kIdleSleepMs);
  }

  double progressSum = 0.0;
  int64_t records = 0;
  // Progress is the mean over the paths, the record count their maximum: two paths at 0.5 and 1.0
  // with 3 and 5 records give 0.75 and 5.
  for (const auto& [path, assembly] : assemblies_) {
    progressSum += assembly->processor().progress();
    records = std::max(records, assembly->processor().recordCount());
  }
  progress_ = assemblies_.empty() ? 0.0 : progressSum / static_cast<double>(assemblies_.size());
  if (records != settings_.records) {
    settings_.records = records;
    settings_.recordsChanged = true;
  }

  finishTurn(settings_.lastReplace);
}

bool ScopeModule::waveFromEvent(const std::string& path, double timeBase, uint64_t validBytes, CoreScopeWave& wave,
                                bool& invalid) {
  // True means `wave` is filled. False with `invalid` unset means the event was used up without
  // giving a wave, such as a time update or a vector still incomplete; `invalid` is set only when
  // reading the event threw.
  const QZEvent& event = *event_;
  const uint32_t type = event.valueType;
  try {
    const detail::EventReader in(event, validBytes);
    switch (type) {
      case QZ_VALUE_TYPE_INTEGER_DATA: {
        // An integer event carries the device time; its newest value is kept for the old wave
        // format below.
        qzData<CoreInteger> values(false);
        values.setChunkCount(1);
        values.appendData(event, validBytes);
        approximateTimestamps_[deviceFromPath(path)] = static_cast<uint64_t>(values.currentValue().value);
        return false;
      }
      case QZ_VALUE_TYPE_SCOPE_WAVE_OLD: {
        wave = CoreScopeWave(type, in.data(), in.available(), timeBase, false);
        // At these API levels the wave is stamped with the last known device time, which then
        // moves on by one so that shots between two time updates stay distinct: 1000, then 1001.
        // Without a known time the wave is still delivered, with the stamps it came with.
        if (session().apiLevel() <= 1) {
          const std::string device = deviceFromPath(path);
          const auto found = approximateTimestamps_.find(device);
          if (found == approximateTimestamps_.end()) {
            VORLIX_LOG(warning) << "Unknown approximate TS for device " << device;
          } else {
            wave.timestamp = wave.startTimestamp = wave.triggertimestamp = found->second;
            ++found->second;
          }
        }
        return true;
      }
      case QZ_VALUE_TYPE_SCOPE_WAVE:
      case QZ_VALUE_TYPE_SCOPE_WAVE_EX:
        wave = CoreScopeWave(type, in.data(), in.available(), timeBase, false);
        return true;
      default: {
        const auto handler = eventHandlers_.find(type);
        if (handler == eventHandlers_.end()) return false;
        std::optional<CoreScopeWave> converted = handler->second->convert(event, validBytes, timeBase);
        if (!converted) return false;
        wave = std::move(*converted);
        return true;
      }
    }
  } catch (const QZAPIException& error) {
    // A record shorter than its header claims: the shot it belongs to is lost.
    VORLIX_LOG(error) << "Scope event of " << path << " refused: " << error.what();
    invalid = true;
    return false;
  }
}

void ScopeModule::processWave(const std::string& path, const CoreScopeWave& wave, bool whole, double timeBase) {
  // A new path gets its node here, created as ScopeHistory; the static cast below depends on that
  // type.
  auto& slot = history()[path];
  if (!slot) {
    auto node = std::make_shared<detail::ScopeHistory>(true);
    node->setTimeBase(timeBase);
    node->setFlag(true);
    slot = node;
  }
  auto node = std::static_pointer_cast<detail::ScopeHistory>(slot);
  auto& assembly = assemblies_[path];
  // The processor is chosen by the value type of the first wave on this path and is kept until the
  // assemblies are cleared.
  if (!assembly) {
    assembly = std::make_unique<detail::ScopeShotAssembly>(makeScopeProcessor(
        settings_, node, chunkNameGenerator, timeTracker_, static_cast<QZValueType_enum>(event_->valueType)));
  }
  if (assembly->addWave(wave, whole)) {
    if (const auto handler = eventHandlers_.find(event_->valueType); handler != eventHandlers_.end()) {
      // Needs the received spelling, not `path`: a buffer stored under "/DEV8/x" would not be
      // found as "/dev8/x".
      handler->second->release(std::string(detail::eventPath(*event_)));
    }
    restartParam_->set(int64_t{0}, false);
  }
  // An empty node has no last chunk to ask, so the time stamp keeps its former value.
  if (!node->chunks().empty()) dataTimestamp_ = node->lastChunkTimestamp();
}

SubscribeDetail ScopeModule::subscribeDetail(const PathSignalPair& pathSignal, bool internal) {
  if (internal) return {};
  const std::string device = deviceFromPath(pathSignal.path());
  if (device.empty()) return {};
  setDeviceType(deviceProperty("/" + device));
  // Old waves take their stamps from the device time at these levels, so for "dev1" the node
  // "/dev1/status/time" is subscribed as well.
  if (session().apiLevel() <= 1) {
    const std::string timePath = PlaceholderReplacer("device", device).replace("/$device$/status/time");
    subscribeDevicePath(timePath, true);
    // Seeds the time with a direct read, so that a wave arriving before the first time event
    // already finds one.
    approximateTimestamps_[device] = static_cast<uint64_t>(session().getInt(NodePath(timePath)));
  }
  return {};
}

// ---------------------------------------------------------------------------
// API threads

double ScopeModule::doProgress() { return progress_; }

bool ScopeModule::doTimestamp(uint64_t& lastSeen) { return doTimestampHelper(lastSeen, dataTimestamp_); }

}  // namespace vorlix
