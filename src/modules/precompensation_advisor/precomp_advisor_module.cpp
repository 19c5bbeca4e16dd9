/*
 * Turns parameter changes into three published waves and a latency figure. A change callback first
 * corrects the value it was called for, then picks or keeps the initial wave, and ends in
 * updateLatency followed by calculateWaves; that order matters because calculateWaves reads the
 * stored latency when it shifts the forward wave. The initial wave parameter is the shared state
 * between the input sources and the filter model, so a source that fails leaves the last one in
 * use. With a device set, run feeds the same callbacks from polled clock and descriptor data.
 */
#include "modules/precompensation_advisor/precomp_advisor_module.h"

#include <algorithm>
#include <limits>

#include "foundation/logger.h"
#include "foundation/node_path.h"
#include "foundation/placeholder_replacer.h"
#include "foundation/timing.h"
#include "modules/framework/module_param.h"
#include "modules/precompensation_advisor/precomp_advisor_maker.h"
#include "modules/precompensation_advisor/precomp_input_waves.h"
#include "nodedata/core_node_tree.h"
#include "nodedata/qz_data.h"
#include "session/client_session.h"

namespace vorlix {
namespace {

// Keeps the loop from spinning when no device is set, because run then returns before the poll
// that would otherwise pace it.
constexpr int64_t kTurnSleepMs = 5;
constexpr double kPollSeconds = 0.1;
constexpr int64_t kPollTimeoutMs = 50;
constexpr uint32_t kGetFlags = 1;
// Result type and flag of every published wave.
constexpr uint8_t kWaveType = 1;
constexpr uint8_t kWaveFlags = 0;

// These numbers are what clients write to "wave/input/source", so renumbering them changes the
// meaning of existing settings. A value outside the four falls back to the step in
// selectInputWave.
constexpr int64_t kSourceStep = 0;
constexpr int64_t kSourceImpulse = 1;
constexpr int64_t kSourceNodes = 2;
constexpr int64_t kSourceManual = 3;

constexpr const char* kClockPath = "/$device$/system/clocks/sampleclock/freq";
// $index$ here and $AWGindex$ in the wave path both receive the core number, which is half the
// output index, not the output index itself.
constexpr const char* kDescriptorsPath = "/$device$/awgs/$index$/waveform/descriptors";
constexpr const char* kWavePath = "/$device$/awgs/$AWGindex$/waveform/waves/$waveIndex$";

constexpr double kLargest = std::numeric_limits<double>::max();
constexpr ModuleParamLimits<int64_t> kSwitch{0, 1};
constexpr ModuleParamLimits<double> kAnyDouble{-kLargest, kLargest};
// Zero lies inside this range: the bounce delay needs it, since a delay far below one sample snaps
// to 0.
constexpr ModuleParamLimits<double> kPositive{0, kLargest};

// The unsigned char parameter is needed because std::tolower is undefined for negative values
// other than EOF, which a plain char can hold for non-ASCII bytes.
std::string lowerCase(std::string text) {
  std::transform(text.begin(), text.end(), text.begin(), [](unsigned char c) { return std::tolower(c); });
  return text;
}

// Passed for every parameter registered with a value reference here. The module therefore keeps no
// second copy of a setting and reads the current one through the parameter object's value().
template <class T>
std::unique_ptr<ModuleValueRefBase<T>> unbound() {
  return std::make_unique<ModuleValueRefVoid<T>>();
}

// The newest vector sample of a node, or nothing (with the reason) when the node
// holds none.
const CoreVectorData* lastVector(const QzNode& node, std::string& problem) {
  const auto* data = dynamic_cast<const qzData<CoreVectorData>*>(&node);
  if (data == nullptr) {
    problem = "the node holds no vector data";
    return nullptr;
  }
  if (data->chunks().empty()) {
    problem = "the node holds no data chunk";
    return nullptr;
  }
  const auto& samples = data->chunks().back()->samples;
  // An empty last chunk returns null with the problem text left empty, and both callers use that
  // to skip the warning. The returned pointer refers into the node, so the tree or node list that
  // owns it must outlive its use.
  return samples.empty() ? nullptr : &samples.back();
}

}  // namespace

PrecompAdvisor::PrecompAdvisor(threading::ExceptionCarrier& carrier, ClientSession& session,
                               const std::string& directory, const std::string& saveContext)
    : BasicCoreModule("precompensationAdvisor", carrier, session, directory, saveContext),
      sleep_(sleepMilliseconds) {
  ModuleParamRegistrar params = registrar();
  // Binds a member function to this module as a change callback. The raw this means that a
  // callback must not run after the module is destroyed.
  const auto call = [this](void (PrecompAdvisor::*handler)()) { return [this, handler] { (this->*handler)(); }; };
  // Length and source are registered without limits because selectInputWave corrects them itself:
  // a short length is raised to the minimum, and an unknown source becomes the step rather than
  // the nearest valid number.
  const auto whole = ModuleParamLimits<int64_t>::none();
  for (int n = 0; n < precomp::kExponentialCount; ++n) {
    PlaceholderReplacer replacer("expindex", std::to_string(n));
    params.makeInt(exponentialEnable_[n], replacer.replace("exponentials/$expindex$/enable"), kSwitch, 0,
                   unbound<long long>(), call(&PrecompAdvisor::onFilterEnableChanged), ModuleParam::kNormal);
    params.makeDouble(exponentialTimeConstant_[n], replacer.replace("exponentials/$expindex$/timeconstant"),
                      kAnyDouble, 1e-6, unbound<double>(), call(&PrecompAdvisor::onExponentialChanged),
                      ModuleParam::kNormal);
    params.makeDouble(exponentialAmplitude_[n], replacer.replace("exponentials/$expindex$/amplitude"), kAnyDouble, 0,
                      unbound<double>(), call(&PrecompAdvisor::onExponentialChanged), ModuleParam::kNormal);
  }
  params.makeInt(highpassEnable_, "highpass/0/enable", kSwitch, 0, unbound<long long>(),
                 call(&PrecompAdvisor::onFilterEnableChanged), ModuleParam::kNormal);
  params.makeDouble(highpassTimeConstant_, "highpass/0/timeconstant", kAnyDouble, 1e-6, unbound<double>(),
                    call(&PrecompAdvisor::onHighpassChanged), ModuleParam::kNormal);
  params.makeInt(bounceEnable_, "bounces/0/enable", kSwitch, 0, unbound<long long>(),
                 call(&PrecompAdvisor::onFilterEnableChanged), ModuleParam::kNormal);
  params.makeDouble(bounceDelay_, "bounces/0/delay", kPositive, 5e-9, unbound<double>(),
                    call(&PrecompAdvisor::onBounceChanged), ModuleParam::kNormal);
  params.makeDouble(bounceAmplitude_, "bounces/0/amplitude", {-1, 1}, 0, unbound<double>(),
                    call(&PrecompAdvisor::onBounceChanged), ModuleParam::kNormal);
  params.makeInt(firEnable_, "fir/enable", kSwitch, 0, unbound<long long>(),
                 call(&PrecompAdvisor::onFilterEnableChanged), ModuleParam::kNormal);
  // A leading 1 followed by zeros is the identity filter, so enabling the FIR stage before
  // coefficients are chosen does not alter the shape of the wave.
  std::vector<double> identity(precomp::kFirCoefficientCount, 0.0);
  identity.front() = 1;
  params.makeVector(firCoefficients_, "fir/coefficients", identity, unbound<std::vector<double>>(),
                    call(&PrecompAdvisor::onFirCoefficientsChanged), ModuleParam::kNormal);
  params.makeVector(inputVector_, "wave/input/inputvector", {}, unbound<std::vector<double>>(),
                    call(&PrecompAdvisor::selectInputWave), ModuleParam::kNormal);
  params.makeDouble(inputSamplingFreq_, "wave/input/samplingfreq", kPositive, 2.4e9, unbound<double>(),
                    call(&PrecompAdvisor::selectInputWave), ModuleParam::kNormal);
  params.makeDouble(inputDelay_, "wave/input/delay", kAnyDouble, 0, unbound<double>(),
                    call(&PrecompAdvisor::selectInputWave), ModuleParam::kNormal);
  params.makeDouble(inputGain_, "wave/input/gain", kAnyDouble, 1, unbound<double>(),
                    call(&PrecompAdvisor::selectInputWave), ModuleParam::kNormal);
  params.makeDouble(inputOffset_, "wave/input/offset", kAnyDouble, 0, unbound<double>(),
                    call(&PrecompAdvisor::selectInputWave), ModuleParam::kNormal);
  params.makeString(statusString_, "wave/input/statusstring", "", unbound<std::string>(), {},
                    ModuleParam::kReadOnly);
  params.makeInt(waveLength_, "wave/input/length", whole, 1500, unbound<long long>(),
                 call(&PrecompAdvisor::selectInputWave), ModuleParam::kNormal);
  params.makeInt(source_, "wave/input/source", whole, kSourceStep, unbound<long long>(),
                 call(&PrecompAdvisor::selectInputWave), ModuleParam::kNormal);
  params.makeInt(awgIndex_, "wave/input/awgindex", {0, 8}, 0, unbound<long long>(),
                 call(&PrecompAdvisor::onAwgIndexChanged), ModuleParam::kNormal);
  params.makeInt(waveIndex_, "wave/input/waveindex", {0, 16000}, 0, unbound<long long>(),
                 call(&PrecompAdvisor::onWaveIndexChanged), ModuleParam::kNormal);
  params.makeAdvisorWave(initialWave_, "wave/output/initialwave", ModuleParam::kReadOnly);
  params.makeAdvisorWave(forwardWave_, "wave/output/forwardwave", ModuleParam::kReadOnly);
  params.makeAdvisorWave(backwardWave_, "wave/output/backwardwave", ModuleParam::kReadOnly);
  params.makeInt(latencyEnable_, "latency/enable", kSwitch, 0, unbound<long long>(),
                 call(&PrecompAdvisor::onLatencyEnableChanged), ModuleParam::kNormal);
  params.makeDouble(latencyValue_, "latency/value", kPositive, 0, unbound<double>(), {}, ModuleParam::kReadOnly);
  // Read-only applies to clients; run still sets this parameter when the device clock is reported,
  // and the callback then refits the stages and the input wave to the new rate.
  params.makeDouble(samplingFreq_, "samplingfreq", kPositive, 2.4e9, unbound<double>(),
                    call(&PrecompAdvisor::onSamplingFreqChanged), ModuleParam::kReadOnly);
  params.makeString(device_, "device", "", unbound<std::string>(), call(&PrecompAdvisor::onDeviceChanged),
                    ModuleParam::kNormal);
  // Must stay after the last registration: it reads the source, length and rate, all stage
  // settings and the latency switch, and writes the output waves, so each of those parameter
  // objects has to exist.
  selectInputWave();
}

PrecompAdvisor::~PrecompAdvisor() = default;

void PrecompAdvisor::onLoopStart() { setPriorityOfCurrentThread(normal); }

double PrecompAdvisor::doProgress() { return 0.5; }

double PrecompAdvisor::fs() const { return samplingFreq_->value(); }

// Two outputs share one AWG core, hence the division by two: with device dev1234, output 3 and
// wave 0, the wave template becomes /dev1234/awgs/1/waveform/waves/0. Which of the core's channels
// is meant is lost here, so loadDeviceWave hands the undivided output index to the decoder.
std::string PrecompAdvisor::devicePath(const std::string& pattern) const {
  PlaceholderReplacer replacer("device", device_->value());
  replacer.setSigned("index", awgIndex_->value() / 2);
  replacer.setSigned("AWGindex", awgIndex_->value() / 2);
  replacer.setSigned("waveIndex", waveIndex_->value());
  return replacer.replace(pattern);
}

// ---------------------------------------------------------------------------
// The loop turn and the device

void PrecompAdvisor::run() {
  // Commands come before the poll, so a device, output or source set by a client already applies
  // to the paths looked up in this turn.
  processCommands();
  sleep_(kTurnSleepMs);
  if (device_->value().empty()) return;
  CoreNodeTree tree;
  // One poll serves both the clock and the descriptor list. The tree lives for this turn alone, so
  // whatever is needed later has to be copied out of it.
  session().pollAndAppend(kPollSeconds, kPollTimeoutMs, tree, 0);
  // Polled paths are lower case whatever case the device was given in.
  const std::string clock = devicePath(kClockPath);
  if (tree.find(lowerCase(NodePath(clock).str())) != tree.end()) {
    // The polled event is just the trigger; the value itself is read from the session. A changed
    // rate runs onSamplingFreqChanged, so the stages are refitted before a descriptor list from
    // the same poll is handled below.
    samplingFreq_->set(session().getDouble(NodePath(clock)), false);
  }
  if (source_->value() == kSourceNodes) precompensationAdvisor(tree);
}

void PrecompAdvisor::onDeviceChanged() {
  // The wildcard drops the clock subscription of whichever device was selected before, whose name
  // is no longer known at this point. It has to precede the new subscription, which it would match
  // as well.
  session().unsubscribe(NodePath("/*/system/clocks/sampleclock/freq"));
  const NodePath clock(devicePath(kClockPath));
  session().subscribe(clock);
  // Asks for the present clock value as an event, so that a later poll reports it even if the
  // clock does not change after the subscription.
  session().getAsEvent(clock);
  onAwgIndexChanged();
}

void PrecompAdvisor::onAwgIndexChanged() {
  if (device_->value().empty()) return;
  // Removes the subscription on any core of this device before adding the selected one, so that
  // lists from a formerly selected core stop arriving.
  session().unsubscribe(NodePath(devicePath("/$device$/awgs/*/waveform/descriptors")));
  session().subscribe(NodePath(devicePath(kDescriptorsPath)));
}

void PrecompAdvisor::onWaveIndexChanged() { requestWaveDescriptors(); }

// Does not wait for the answer: the list arrives as an event in a later poll, where run passes it
// to precompensationAdvisor.
void PrecompAdvisor::requestWaveDescriptors() { session().getAsEvent(NodePath(devicePath(kDescriptorsPath))); }

// Works through the list in stages (find, parse, select, check, load) and returns at the first
// that fails, leaving the device wave and the published waves as they were.
void PrecompAdvisor::precompensationAdvisor(const CoreNodeTree& tree) {
  const auto found = tree.find(lowerCase(NodePath(devicePath(kDescriptorsPath)).str()));
  if (found == tree.end()) return;
  std::string problem;
  const CoreVectorData* value = lastVector(*found->second, problem);
  if (value == nullptr) {
    if (!problem.empty()) VORLIX_LOG(warning) << "precompensationAdvisor: ignoring the AWG wave descriptors: " << problem;
    return;
  }
  const std::string text(value->data()->begin(), value->data()->end());
  const precomp::DescriptorList list = precomp::parseDescriptorList(text);
  if (list.parseError) {
    // The text comes from the device and can be very large, so boundedText limits how much of it
    // reaches the log.
    VORLIX_LOG(error) << "Error parsing JSON: (" << precomp::boundedText(text)
                      << ") in precompensationAdvisor. Message: " << *list.parseError;
    return;
  }
  if (list.problem) {
    VORLIX_LOG(warning) << "precompensationAdvisor: ignoring the AWG wave descriptors: " << *list.problem;
    return;
  }
  const auto count = static_cast<int64_t>(list.waveforms.size());
  if (count == 0) {
    VORLIX_LOG(warning) << "No AWG waves on the device.";
    return;
  }
  // An index past the end selects the last wave: index 5 in a list of three becomes 2. The write
  // runs onWaveIndexChanged, which requests the list again, while this call goes on with the
  // corrected index. The empty list was ruled out above, so count - 1 is not negative.
  if (waveIndex_->value() >= count) waveIndex_->set(count - 1, false);
  const precomp::DescriptorEntryResult entry =
      precomp::readDescriptorEntry(list.waveforms[static_cast<size_t>(waveIndex_->value())]);
  if (!entry.entry) {
    VORLIX_LOG(warning) << "precompensationAdvisor: ignoring the AWG wave descriptors: " << entry.problem;
    return;
  }
  // Checked on the announced length before the wave is fetched, so an oversized wave costs no
  // transfer. loadDeviceWave checks again on the bytes it receives, since the two can differ.
  if (entry.entry->length > precomp::kMaxWaveLength) {
    VORLIX_LOG(warning) << "AWG wave is too long to be loaded into Precompensation Advisor. Length: "
                        << entry.entry->length << ". Maximum allowed: " << precomp::kMaxWaveLength;
    return;
  }
  // Every list naming a wave with channels loads it again; one without never.
  if (entry.entry->channels != 0) loadDeviceWave(entry.entry->channels, entry.entry->markers);
}

// The sample count comes from the received bytes, not from the length in the descriptor list. If
// nothing usable arrives, deviceWave_ keeps its previous content and the steps at the end publish
// that again, or leave the initial wave alone when no device wave was ever decoded.
void PrecompAdvisor::loadDeviceWave(uint32_t channels, bool markers) {
  const std::vector<std::unique_ptr<QzNode>> nodes =
      session().get(NodePaths(normalizePathList(devicePath(kWavePath))), kGetFlags);
  std::string problem;
  const CoreVectorData* value = nodes.empty() ? nullptr : lastVector(*nodes.front(), problem);
  if (value != nullptr) {
    const std::vector<uint8_t>& bytes = *value->data();
    const uint64_t count = precomp::awgWaveSampleCount(bytes.size(), channels, markers);
    if (count > static_cast<uint64_t>(precomp::kMaxWaveLength)) {
      VORLIX_LOG(warning) << "AWG wave is too long to be loaded into Precompensation Advisor. Length: " << count
                          << ". Maximum allowed: " << precomp::kMaxWaveLength;
    } else if (channels != 0) {
      deviceWave_ = precomp::decodeAwgWave(bytes, channels, markers, awgIndex_->value());
      // The length parameter has a minimum that the wave does not: 50 samples set the length to
      // 200, yet the published wave keeps its 50. The cast cannot overflow because count was
      // checked against the maximum above.
      waveLength_->set(std::max<int64_t>(precomp::kMinWaveLength, static_cast<int64_t>(count)), false);
    }
  } else if (!problem.empty()) {
    VORLIX_LOG(warning) << "precompensationAdvisor: ignoring the AWG wave: " << problem;
  }
  // Done after the length is written, because that write can run selectInputWave, which computes
  // the outputs from the initial wave still in place. These three calls then replace them with
  // results for the new device wave.
  setDeviceInitialWave();
  updateLatency();
  calculateWaves();
}

// ---------------------------------------------------------------------------
// Input waves

void PrecompAdvisor::selectInputWave() {
  switch (source_->value()) {
    case kSourceStep:
      clampWaveLength();
      setStepInitialWave();
      break;
    case kSourceImpulse:
      clampWaveLength();
      setImpulseInitialWave();
      break;
    case kSourceNodes:
      requestWaveDescriptors();
      break;
    case kSourceManual:
      if (resampleSourceWave()) {
        statusString_->set("OK", false);
      } else {
        VORLIX_LOG(warning) << "precompensationAdvisor: " << statusString_->value();
      }
      break;
    default:
      // Its callback builds the step and the output waves.
      source_->set(kSourceStep, false);
      return;
  }
  updateLatency();
  calculateWaves();
}

// Passes true, unlike the sets in this file that rely on the callback running, because
// selectInputWave is usually the caller and would otherwise be entered again.
void PrecompAdvisor::clampWaveLength() { waveLength_->set(precomp::clampWaveLength(waveLength_->value()), true); }

void PrecompAdvisor::publishInitialWave(const std::vector<double>& grid, const std::vector<double>& x) {
  initialWave_->setWave(CoreAdvisorWave(kWaveType, kWaveFlags, grid, x, std::vector<double>(grid.size(), 0.0)));
}

void PrecompAdvisor::setStepInitialWave() {
  const precomp::InputWave wave = precomp::stepWave(waveLength_->value(), fs());
  publishInitialWave(wave.grid, wave.x);
}

void PrecompAdvisor::setImpulseInitialWave() {
  const precomp::InputWave wave = precomp::impulseWave(waveLength_->value(), fs());
  publishInitialWave(wave.grid, wave.x);
}

// Returns false with the reason in the status string and the initial wave untouched. On success
// the caller sets the status to "OK".
bool PrecompAdvisor::resampleSourceWave() {
  const precomp::ResampleResult result = precomp::resampleSourceWave(
      {inputVector_->value(), inputSamplingFreq_->value(), inputGain_->value(), inputOffset_->value(),
       inputDelay_->value(), fs()});
  if (!result.refusal.empty()) {
    statusString_->set(result.refusal, false);
    if (result.clampLength) clampWaveLength();
    return false;
  }
  publishInitialWave(result.wave.grid, result.wave.x);
  // A changed length runs selectInputWave again. That pass resamples the same inputs to the same
  // length, so the nesting ends there.
  waveLength_->set(static_cast<int64_t>(result.wave.x.size()), false);
  return true;
}

void PrecompAdvisor::setDeviceInitialWave() {
  if (deviceWave_.empty()) return;
  std::vector<double> grid(deviceWave_.size());
  // Device waves start at time 0, so sample i lies at i / fs; at 2.4e9 Sa/s, sample 240 is at 100
  // ns.
  for (size_t i = 0; i < grid.size(); ++i) grid[i] = static_cast<double>(i) / fs();
  publishInitialWave(grid, deviceWave_);
}

// ---------------------------------------------------------------------------
// The filter model on the parameters

void PrecompAdvisor::onFilterEnableChanged() {
  updateLatency();
  calculateWaves();
}

// Refits all the exponentials whichever one changed, since the callback is not told which. Time
// constant and amplitude are snapped as a pair, so writing one can move the other.
void PrecompAdvisor::onExponentialChanged() {
  for (int n = 0; n < precomp::kExponentialCount; ++n) {
    const precomp::ExponentialSetting snapped =
        precomp::snapExponential(exponentialTimeConstant_[n]->value(), exponentialAmplitude_[n]->value(), fs());
    exponentialTimeConstant_[n]->set(snapped.timeConstant, true);
    exponentialAmplitude_[n]->set(snapped.amplitude, true);
  }
  updateLatency();
  calculateWaves();
}

void PrecompAdvisor::onHighpassChanged() {
  const double snapped = precomp::snapHighpassTimeConstant(highpassTimeConstant_->value(), fs());
  // Snapping a snapped value must return exactly the same value; otherwise this write would call
  // back into itself without end. The same holds for the bounce delay below.
  if (snapped != highpassTimeConstant_->value()) {
    // The callback runs again on the snapped value and computes from it.
    highpassTimeConstant_->set(snapped, false);
  } else if (highpassEnable_->value() == 1) {
    updateLatency();
    calculateWaves();
  }
}

void PrecompAdvisor::onBounceChanged() {
  const double snapped = precomp::snapBounceDelay(bounceDelay_->value(), fs());
  // An amplitude change on an enabled stage finds the delay already snapped and goes straight to
  // the recalculation.
  if (snapped != bounceDelay_->value() || bounceEnable_->value() == 0) {
    bounceDelay_->set(snapped, false);
  } else {
    updateLatency();
    calculateWaves();
  }
}

void PrecompAdvisor::onFirCoefficientsChanged() {
  std::vector<double> bounded = precomp::boundFirCoefficients(firCoefficients_->value());
  // The bounded vector must not contain NaN: NaN compares unequal to itself, so this test would
  // stay true and the callback would repeat endlessly.
  if (bounded != firCoefficients_->value()) {
    // The callback runs again, finds the bounded vector and computes from it.
    firCoefficients_->set(std::move(bounded), false);
    return;
  }
  updateLatency();
  calculateWaves();
}

void PrecompAdvisor::onLatencyEnableChanged() { applyLatency(); }

// The realisable stage values depend on the rate, so they are refitted first and the input wave is
// rebuilt last, on the new time grid and with settled stages. The FIR coefficients are left out
// because their bounds do not involve the rate.
void PrecompAdvisor::onSamplingFreqChanged() {
  onExponentialChanged();
  onHighpassChanged();
  onBounceChanged();
  selectInputWave();
}

// Takes one snapshot of the stage parameters, so that the forward and backward chains in
// calculateWaves run on identical settings.
precomp::ChainSettings PrecompAdvisor::chainSettings() const {
  precomp::ChainSettings settings;
  settings.fs = fs();
  for (int n = 0; n < precomp::kExponentialCount; ++n) {
    settings.exponentialEnabled[n] = exponentialEnable_[n]->value() == 1;
    settings.timeConstant[n] = exponentialTimeConstant_[n]->value();
    settings.amplitude[n] = exponentialAmplitude_[n]->value();
  }
  settings.highpassEnabled = highpassEnable_->value() == 1;
  settings.highpassTimeConstant = highpassTimeConstant_->value();
  settings.bounceEnabled = bounceEnable_->value() == 1;
  settings.bounceDelay = bounceDelay_->value();
  settings.bounceAmplitude = bounceAmplitude_->value();
  settings.firEnabled = firEnable_->value() == 1;
  settings.firCoefficients = firCoefficients_->value();
  return settings;
}

void PrecompAdvisor::updateLatency() {
  // The model counts latency in samples and the parameter is in seconds: 160 samples at 2.4e9 Sa/s
  // give about 66.7 ns.
  latencyValue_->set(static_cast<double>(precomp::latencySamples(chainSettings())) / fs(), false);
}

// The chains filter their vector in place, so each direction starts from its own copy of the
// initial samples. The backward wave is not derived from the forward one.
void PrecompAdvisor::calculateWaves() {
  const precomp::ChainSettings settings = chainSettings();
  const CoreAdvisorWave& initial = initialWave_->value();
  const std::vector<double>& grid = initial.getSignal("grid");
  const std::vector<double> zeros(grid.size(), 0.0);

  std::vector<double> forward = initial.getSignal("x");
  precomp::forwardChain(settings, forward);
  forwardWave_->setWave(CoreAdvisorWave(kWaveType, kWaveFlags, grid, forward, zeros));
  // Has to follow the forward wave's publication, because applyLatency reads that wave back and
  // republishes it with a shifted grid.
  if (latencyEnable_->value() == 1) applyLatency();

  std::vector<double> backward = initial.getSignal("x");
  precomp::backwardChain(settings, backward);
  backwardWave_->setWave(CoreAdvisorWave(kWaveType, kWaveFlags, grid, backward, zeros));
}

// Starts from the initial wave's grid rather than the forward wave's, so repeated calls do not add
// up the shift, and calling it with the switch off restores the unshifted axis.
void PrecompAdvisor::applyLatency() {
  std::vector<double> grid = initialWave_->value().getSignal("grid");
  if (latencyEnable_->value() == 1) {
    const double latency = latencyValue_->value();
    for (double& t : grid) t += latency;
  }
  const CoreAdvisorWave& forward = forwardWave_->value();
  forwardWave_->setWave(CoreAdvisorWave(kWaveType, kWaveFlags, grid, forward.getSignal("x"), forward.getSignal("y")));
}

std::shared_ptr<CoreModule> makePrecompAdvisorModule(const ModuleMakerArguments& arguments) {
  return SharedMaker<PrecompAdvisor>::make(arguments.carrier, arguments.session, arguments.directory,
                                           arguments.saveContext);
}

}  // namespace vorlix
