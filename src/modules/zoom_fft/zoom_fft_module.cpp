/*
 * Turns the sample events of one device's demodulators into zoom FFT spectra and hands them to
 * readers. Each pass of run polls at most one event into pollEvent_; its lower-cased path picks an
 * engine from engines_, and processSamples writes that engine's newest spectrum into results_
 * under the same path. resetState builds the engines from the subscribed flags in demodInfos_ and
 * from the current parameters, so it has to run before samples can find an engine. results_ and
 * transfer_ are shared with the API threads: serveRead moves spectra from the first to the second
 * for a waiting reader.
 */
#include "modules/zoom_fft/zoom_fft_module.h"

#include <boost/regex.hpp>

#include <charconv>
#include <cmath>

#include "foundation/logger.h"
#include "foundation/node_path.h"
#include "foundation/path_patterns.h"
#include "foundation/placeholder_replacer.h"
#include "foundation/qz_exception.h"
#include "foundation/text_utils.h"
#include "foundation/timing.h"
#include "modules/framework/module_param.h"
#include "modules/framework/read_hand_over.h"
#include "modules/zoom_fft/binary_fft.h"
#include "modules/zoom_fft/zoom_fft_maker.h"
#include "nodedata/checked_append.h"
#include "nodedata/core_spectrum_wave.h"
#include "nodedata/core_samples.h"
#include "nodedata/qz_data.h"
#include "nodedata/qz_event.h"
#include "session/client_session.h"
#include "session/device_type_lookup.h"
#include "session/path_helpers.h"
#include "session/path_signal_pair.h"

namespace vorlix {
namespace {

constexpr int64_t kPollTimeoutMs = 500;
// Without a device, or once finished, run does not poll, so this pause keeps its loop from
// spinning.
constexpr int64_t kIdleSleepMs = 10;
constexpr int64_t kEmptyPollSleepMs = 1;
constexpr size_t kInitialDemodInfos = 8;

const char* const kSamplePath = "/$device$/demods/$demod$/sample";
const char* const kTimeConstantPath = "/$device$/demods/$demod$/timeconstant";
const char* const kOrderPath = "/$device$/demods/$demod$/order";

// A node path of a demodulator, in lower case whatever the case of the device text.
std::string demodPath(const char* pattern, const std::string& device, uint64_t demod) {
  // Device "DEV1234" and index 0 turn the sample pattern into "/dev1234/demods/0/sample". The
  // lower case matters because these strings become keys of engines_, which run looks up with a
  // lower-cased event path.
  PlaceholderReplacer replacer("device", device);
  replacer.setUnsigned("demod", demod);
  return toLowerPath(replacer.replace(pattern));
}

// The demodulator index of a sample path that matches the pattern, when it is
// one a module may subscribe.
struct SampleMatch {
  bool matched = false;
  bool acceptable = false;
  uint64_t index = 0;
};
// Separates the cases its callers treat differently. A path that is no demodulator sample leaves
// both flags false; index 300 sets matched but not acceptable, and so does a number too large for
// 64 bits, since from_chars then reports an error. Use index only when acceptable is true.
SampleMatch matchSamplePath(const std::string& path) {
  SampleMatch result;
  boost::smatch groups;
  if (!boost::regex_search(path, groups, patterns::demodSampleGroups())) return result;
  result.matched = groups[1].matched && groups[2].matched;
  VORLIX_LOG(status) << "what1: " << groups[1].str() << ", what2: " << groups[2].str();
  if (!result.matched) return result;
  const std::string digits = groups[2].str();
  // from_chars stops at the first character that is no digit without reporting an error, so the
  // end pointer is compared as well.
  const auto [end, error] = std::from_chars(digits.data(), digits.data() + digits.size(), result.index);
  result.acceptable = error == std::errc() && end == digits.data() + digits.size() &&
                      result.index <= ZoomFFTModule::kMaxDemodIndex;
  return result;
}

}  // namespace

ZoomFFTModule::ZoomFFTModule(threading::ExceptionCarrier& carrier, ClientSession& session,
                             const std::string& directory, const std::string& saveContext)
    : BasicCoreModule("zoomFFT", carrier, session, directory, saveContext),
      pollEvent_(std::make_unique<QZEvent>()),
      timeBase_(kDefaultTimeBase),
      demodInfos_(kInitialDemodInfos),
      save_(carrier, *this, this->directory(), "zoomFFT", "zoomFFT") {
  ModuleParamRegistrar params = registrar();
  const auto whole = ModuleParamLimits<int64_t>::none();
  const auto anyDouble = ModuleParamLimits<double>::none();
  params.makeString(deviceParam_, "device", device_, this, &ZoomFFTModule::onChangeDevice, ModuleParam::kNormal);
  // The engines are given bit, mode, absolute, overlap and window when resetState constructs them,
  // so a change to one of these must cause a reset to reach a running measurement.
  params.makeUIntRefNotify(bitParam_, "bit", {whole.min, kMaxBit}, bit_, static_cast<BasicCoreModule*>(this),
                           &BasicCoreModule::resetIfRunning, ModuleParam::kNormal);
  params.makeDoubleRefNotify(overlapParam_, "overlap", anyDouble, overlap_, this, &ZoomFFTModule::onChangeOverlap,
                             ModuleParam::kNormal);
  params.makeUIntRefNotify(modeParam_, "mode", whole, mode_, static_cast<BasicCoreModule*>(this),
                           &BasicCoreModule::resetIfRunning, ModuleParam::kNormal);
  // loopcount and endless need no reset: processSamples looks at both after each complete
  // spectrum, so a new value counts from the next one.
  params.makeUInt64Ref(loopCountParam_, "loopcount", whole, loopCount_, ModuleParam::kNormal);
  params.makeBoolRef(endlessParam_, "endless", whole, endless_, ModuleParam::kNormal);
  params.makeBoolRefNotify(absoluteParam_, "absolute", whole, absolute_, static_cast<BasicCoreModule*>(this),
                           &BasicCoreModule::resetIfRunning, ModuleParam::kNormal);
  params.makeDoubleRefNotify(settlingTimeParam_, "settling/time", anyDouble, settlingTime_,
                             static_cast<BasicCoreModule*>(this), &BasicCoreModule::resetIfRunning,
                             ModuleParam::kNormal);
  params.makeDoubleRefNotify(settlingTcParam_, "settling/tc", anyDouble, settlingTc_,
                             static_cast<BasicCoreModule*>(this), &BasicCoreModule::resetIfRunning,
                             ModuleParam::kNormal);
  params.makeInt(windowParam_, "window", whole, window_, std::make_unique<ModuleValueIntRef<int32_t>>(&window_),
                 [this] { onChangeWindow(); }, ModuleParam::kNormal);
}

// Defined here because the header only forward-declares QZEvent, and destroying the unique_ptr to
// it needs the complete type.
ZoomFFTModule::~ZoomFFTModule() = default;

std::shared_ptr<CoreModule> makeZoomFFTModule(const ModuleMakerArguments& arguments) {
  return SharedMaker<ZoomFFTModule>::make(arguments.carrier, arguments.session, arguments.directory,
                                          arguments.saveContext);
}

// ---------------------------------------------------------------------------
// Parameter callbacks (module thread)

void ZoomFFTModule::onChangeDevice() {
  if (!device_.empty()) {
    // The time base goes into the engines at the next resetState, so it is fetched before the
    // reset below.
    timeBase_ = session().getTimeBase(toLowerPath("/" + device_ + "/"));
    deviceType_ = deviceProperty(toLowerPath("/" + device_));
  } else {
    VORLIX_LOG(warning) << "No device available. Will use default value.";
  }
  resetIfRunning();
}

// Keeps overlap within 0 to 0.99. A set of 1.5 writes 0.99 back, and the nested call finds it in
// range and does the one reset; the outer call does none.
void ZoomFFTModule::onChangeOverlap() {
  constexpr double kMaxOverlap = 0.99;
  // The write back runs this callback again with the value in range.
  if (overlap_ < 0.0) {
    overlapParam_->setDouble(0.0);
  } else if (overlap_ > kMaxOverlap) {
    overlapParam_->setDouble(kMaxOverlap);
  } else {
    resetIfRunning();
  }
}

// window_ already holds the new value when this runs, so a refusal has to put the old one back
// before it throws. With 3 accepted, a set of 7 restores 3, raises the error and leaves the
// running engines alone.
void ZoomFFTModule::onChangeWindow() {
  if (!isFftWindowType(window_)) {
    // Refused here rather than in the engine, where it would end the thread.
    windowParam_->set(static_cast<int64_t>(acceptedWindow_), true);
    VORLIX_THROW(QZAPIException("Unknown FFT window function."));
  }
  acceptedWindow_ = window_;
  resetIfRunning();
}

// ---------------------------------------------------------------------------
// Module thread

void ZoomFFTModule::onLoopStart() {
  setPriorityOfCurrentThread(timeCritical);
  save_.start();
}

// Starts a measurement from nothing: old engines, spectra and the loop count go, and each
// subscribed demodulator gets a new engine. Without a device no engine is built.
void ZoomFFTModule::resetState() {
  progress_ = 0.0;
  engines_.clear();
  if (!device_.empty()) {
    for (uint64_t i = 0; i < demodInfos_.size(); ++i) {
      DemodInfo& info = demodInfos_[i];
      if (!info.subscribed) continue;
      // Time constant and order are read from the device at each reset; later changes arrive as
      // events in processSideNode.
      info.timeConstant = session().getDouble(NodePath(demodPath(kTimeConstantPath, device_, i)));
      info.order = session().getInt(NodePath(demodPath(kOrderPath, device_, i)));
      engines_[demodPath(kSamplePath, device_, i)] = std::make_shared<detail::BinaryFFT>(
          bit_, mode_, absolute_, overlap_, i, info.timeConstant, info.order, timeBase_, window_);
      VORLIX_LOG(debug) << "Will execute zoomFFT on following demodulator " << i;
    }
    demodPrefix_ = toLowerPath("/" + device_ + "/demods");
  }
  results_.clear();
  loops_ = 0;
}

// Commands come first, so a changed parameter or subscription is applied before the next event is
// handled. The save and the read request at the end are served in every pass, also when the module
// is idle or finished.
void ZoomFFTModule::run() {
  processCommands();
  if (finishedFlag || device_.empty()) {
    sleepMilliseconds(kIdleSleepMs);
  } else {
    QZEvent& event = *pollEvent_;
    // A read request set during this wait is served only after it, so the 500 ms limit must stay
    // well below the 8 s of kReadTimeout.
    const uint64_t validBytes = session().pollValue(event, kPollTimeoutMs).bytes;
    if (event.valueType == QZ_VALUE_TYPE_NONE || event.count == 0) {
      sleepMilliseconds(kEmptyPollSleepMs);
    } else {
      // strnlen bounds the length, so a path that fills its whole buffer without a terminating
      // zero is still read correctly.
      const std::string path = toLowerPath(std::string(event.path, strnlen(event.path, kQZEventPathSize)));
      if (event.valueType == QZ_VALUE_TYPE_DEMOD_SAMPLE) {
        if (const auto found = engines_.find(path); found != engines_.end()) {
          processSamples(path, *found->second, validBytes);
        }
      } else if (path.rfind(demodPrefix_, 0) == 0) {
        processSideNode(path, validBytes);
      }
    }
  }
  save_.process(results_, deviceType_);
  if (transferRequested) serveRead();
}

// Feeds the engine and publishes a spectrum if one is due. Append and transform run before the
// lock is taken, so an API thread that needs moduleMutex does not wait for a long FFT.
void ZoomFFTModule::processSamples(const std::string& path, detail::BinaryFFT& engine, uint64_t validBytes) {
  engine.append(*pollEvent_, validBytes);
  if (!engine.transformDue()) return;
  engine.doFFT();

  std::lock_guard<std::mutex> guard(moduleMutex());
  auto found = results_.find(path);
  if (found == results_.end()) {
    auto node = std::make_shared<qzData<CoreSpectrumWave>>(true);
    node->setFlag(true);
    node->setEquisampled(true);
    found = results_.emplace(path, std::move(node)).first;
    lastSpectrumComplete_ = false;
  } else if (engine.complete() && lastSpectrumComplete_) {
    // Complete spectra never overwrite each other.
    for (auto& [key, node] : results_) node->growBy(1);
    lastSpectrumComplete_ = false;
  }
  auto& node = static_cast<qzData<CoreSpectrumWave>&>(*found->second);
  // A node made just above, or one without chunks, needs a chunk before back() is valid.
  if (node.chunks().empty()) node.growBy(1);
  auto& waves = node.chunks().back()->samples;
  // Sized by writeResult: a wave of 2^bit points would be cut at once.
  if (waves.empty()) waves.emplace_back(uint8_t{1}, uint64_t{0});
  // The last wave is written in place, so a 32-point preview replaces the 16-point one before it.
  engine.writeResult(waves.back());
  dataTimestamp_ = engine.lastTimestamp();

  if (engine.complete()) {
    ++loops_;
    lastSpectrumComplete_ = true;
    // The count is compared after the increment, so a loopcount of 0 ends after the first complete
    // spectrum, just as 1 does.
    if (!endless_ && loops_ >= loopCount_) {
      finishedFlag = true;
      VORLIX_LOG(status) << "Finished loop " << loops_.load() << " out of " << loopCount_;
    }
  }
  node.setLastTimestamp(dataTimestamp_);
  // A 16-point preview at bit 10 gives 16 / 1024, about 0.016; the full transform gives 1.
  progress_ = static_cast<double>(engine.fftLength()) / static_cast<double>(uint64_t{1} << bit_);
}

// Applies a change on the device to the engine of the same demodulator. The engine is found by
// rebuilding the sample path from the index in the event path; an event without a matching engine
// is ignored.
void ZoomFFTModule::processSideNode(const std::string& path, uint64_t validBytes) {
  // "", device, "demods", index, leaf
  std::vector<std::string> parts;
  for (size_t start = 0;;) {
    const size_t slash = path.find('/', start);
    // At the last part slash is npos, and the resulting huge length makes substr take the rest of
    // the path.
    parts.push_back(path.substr(start, slash - start));
    if (slash == std::string::npos) break;
    start = slash + 1;
  }
  if (parts.size() != 5) return;
  PlaceholderReplacer replacer("demodpath", demodPrefix_);
  replacer.set("demod", parts[3]);
  const auto found = engines_.find(replacer.replace("$demodpath$/$demod$/sample"));
  if (found == engines_.end()) return;
  detail::BinaryFFT& engine = *found->second;
  const std::string& leaf = parts[4];
  if (leaf == "timeconstant") {
    qzData<CoreDouble> values(true);
    values.setChunkCount(1);
    // If the event cannot be appended, the engine keeps its old value and is not restarted.
    if (!appendOrDrop(values, *pollEvent_, validBytes, session().apiLevel())) return;
    engine.setTimeConstant(values.lastValue());
    engine.restart();
  } else if (leaf == "order") {
    qzData<CoreInteger> values(true);
    values.setChunkCount(1);
    if (!appendOrDrop(values, *pollEvent_, validBytes, session().apiLevel())) return;
    engine.setFilterOrder(static_cast<int64_t>(values.lastValue()));
    engine.restart();
  } else if (leaf == "rate") {
    // Only the restart is needed here; the event's value is not used.
    engine.restart();
  }
}

// Hands the spectra to a waiting reader. The save runs first, because the swap below empties
// results_.
void ZoomFFTModule::serveRead() {
  save_.saveOnRead(results_, deviceType_);
  {
    // Take transferMutex before moduleMutex wherever both are needed; the opposite order elsewhere
    // could deadlock.
    std::lock_guard<std::mutex> transferGuard(transferMutex);
    std::lock_guard<std::mutex> guard(moduleMutex());
    if (!measurementEnded()) {
      std::swap(transfer_, results_);
      results_.clear();
      // An unfinished spectrum goes on being updated in the module.
      if (!lastSpectrumComplete_) {
        // The reader now owns the original nodes, so the module goes on with clones of their last
        // chunks and its next write cannot alter what was read.
        for (const auto& [path, node] : transfer_) results_.emplace(path, node->cloneLastChunk());
      }
    } else {
      transfer_.clear();
      // After the end the nodes stay in results_ and are shared with the reader, so a later read
      // finds them again.
      if (!results_.empty()) transfer_ = results_;
    }
    transferRequested = false;
    transferDone = true;
  }
  // Notified after both locks are released, so the woken reader does not block on them at once.
  transferCondition.notify_all();
}

// ---------------------------------------------------------------------------
// API threads

double ZoomFFTModule::doProgress() { return progress_; }

bool ZoomFFTModule::doTimestamp(uint64_t& lastSeen) { return doTimestampHelper(lastSeen, dataTimestamp_); }

// After the end the tree is filled directly under the module lock, without the handshake. An empty
// results_ leaves the caller's tree untouched.
void ZoomFFTModule::readSpecifics(CoreNodeTree& tree) {
  // A finished module, or one whose loop ended, keeps its spectra for every read.
  if (measurementEnded()) {
    std::lock_guard<std::mutex> guard(moduleMutex());
    if (!results_.empty()) tree = results_;
    return;
  }
  handOverForRead({transferMutex, transferCondition, transferRequested, transferDone}, tree, transfer_,
                  ReaderTree::kReplaced, kReadTimeout, [this] { return isRunning(); }, "zoom FFT",
                  [this] { serveRead(); });
}

// ---------------------------------------------------------------------------
// Subscriptions (module thread)

void ZoomFFTModule::beforeSubscribe(const std::string& /*path*/, bool /*internal*/) {
  // A failed sync is only logged, so it does not stop the subscription.
  try {
    session().sync();
  } catch (const QZAPIException&) {
    VORLIX_LOG(warning) << "Flush command failed.";
  }
}

// Records a sample subscription in the table and also subscribes the order and time constant of
// that demodulator, whose events processSideNode needs.
SubscribeDetail ZoomFFTModule::subscribeDetail(const PathSignalPair& pathSignal, bool internal) {
  if (internal) return {};
  const std::string& path = pathSignal.path();
  const SampleMatch match = matchSamplePath(path);
  if (!match.matched) return {};
  if (!match.acceptable) return {.accepted = false};
  // The index was checked against kMaxDemodIndex above, so the table never grows past 256 records
  // here. Index 10 enlarges 8 records to 11.
  if (demodInfos_.size() <= match.index) demodInfos_.resize(match.index + 1);
  demodInfos_[match.index].subscribed = true;
  const std::string device = deviceFromPath(path);
  subscribeDevicePath(demodPath(kOrderPath, device, match.index), true);
  subscribeDevicePath(demodPath(kTimeConstantPath, device, match.index), true);
  return {};
}

void ZoomFFTModule::unsubscribeDetail(const PathSignalPair& pathSignal,
                                      const std::shared_ptr<ModuleSigInfo>& /*detail*/, bool internal) {
  if (internal) return;
  const std::string& path = pathSignal.path();
  const SampleMatch match = matchSamplePath(path);
  if (!match.matched || !match.acceptable) return;
  // Only the flag is cleared: the table keeps its size, and engines_ is left as it is until
  // resetState rebuilds it from the flags.
  if (match.index < demodInfos_.size()) demodInfos_[match.index].subscribed = false;
  const std::string device = deviceFromPath(path);
  unsubscribeDevicePath(demodPath(kOrderPath, device, match.index), true);
  unsubscribeDevicePath(demodPath(kTimeConstantPath, device, match.index), true);
}

}  // namespace vorlix
