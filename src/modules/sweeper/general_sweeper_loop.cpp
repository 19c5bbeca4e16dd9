// The measurement loop of a general sweep, the operations on the devices that it
// and the preparation share, and the subscriptions and statistics of the
// measured nodes.
#include <boost/algorithm/string/case_conv.hpp>
#include <boost/algorithm/string/join.hpp>
#include <boost/algorithm/string/predicate.hpp>
#include <boost/regex.hpp>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstring>
#include <limits>

#include "foundation/demodulator_filter.h"
#include "foundation/logger.h"
#include "foundation/node_path.h"
#include "foundation/number_conversions.h"
#include "foundation/qz_exception.h"
#include "foundation/timing.h"
#include "modules/framework/module_param.h"
#include "modules/sweeper/device_utils.h"
#include "modules/sweeper/event_statistics.h"
#include "modules/sweeper/general_sweeper.h"
#include "nodedata/checked_append.h"
#include "nodedata/core_pwa_wave.h"
#include "nodedata/core_scope_wave.h"
#include "nodedata/core_vector_data.h"
#include "nodedata/event_reader.h"
#include "nodedata/qz_event.h"
#include "nodedata/sweep_point.h"
#include "session/client_session.h"
#include "session/path_helpers.h"
#include "session/path_signal_pair.h"

namespace vorlix::detail {

namespace {

constexpr int32_t kManualBandwidth = 0;
// The longest wait of one poll in run. Commands, saves and a waiting read are served between
// polls, so this has to stay well below the 8 s that a read waits for its results.
constexpr int64_t kPollTimeoutMs = 500;
constexpr int64_t kIdleSleepMs = 1;
constexpr int64_t kFinishedSleepMs = 10;
// Channel indices a subscription may name; larger ones are refused.
constexpr uint64_t kMaxChannelIndex = 255;
// Byte sizes and offsets of the sample records read here.
constexpr size_t kDemodSampleSize = 64;
constexpr size_t kImpedanceSampleSize = 80;
constexpr size_t kCounterSampleSize = 16;
// Demodulator and impedance records keep the frequency at byte 24 and the trigger bits at byte 44,
// so one constant serves both types. The 16-byte counter record has its bits at byte 12 instead.
constexpr size_t kFrequencyOffset = 24;
constexpr size_t kTriggerOffset = 44;
constexpr size_t kCounterTriggerOffset = 12;
constexpr size_t kTimestampedValueSize = 16;

// The states of handleEvent. Each point goes from kStartPoint to kSetPoint, then through one of
// the three waiting phases (fast, synchronous or AWG) to kCollect and back to kStartPoint;
// kSweepComplete follows once no grid point is left. kStartPoint has to stay 0, the value phase_
// is initialised with.
enum Phase : int32_t {
  kStartPoint = 0,
  kSetPoint = 1,
  kAwaitFrequency = 2,
  kAwaitSynchronousSet = 3,
  kAwgPoint = 4,
  kCollect = 5,
  kSweepComplete = 6,
};

// Group 1 is the channel's path with its trailing slash, group 2 the channel index. The static is
// compiled on the first call and shared from then on; the same holds for the patterns below.
const boost::regex& boxcarPattern() {
  static const boost::regex pattern("(\\/dev[0-9]+\\/boxcars\\/([0-9]+)\\/)sample$", boost::regex::icase);
  return pattern;
}
const boost::regex& impedancePattern() {
  static const boost::regex pattern("(\\/dev[0-9]+\\/imps\\/([0-9]+)\\/)sample$", boost::regex::icase);
  return pattern;
}
const boost::regex& demodPattern() {
  static const boost::regex pattern("(\\/dev[0-9]+\\/demods\\/([0-9]+)\\/)sample$", boost::regex::icase);
  return pattern;
}
// The groups differ from the sample patterns above: group 2 is the device serial and group 3 the
// oscillator index.
const boost::regex& oscillatorEventPattern() {
  static const boost::regex pattern("(\\/(dev[0-9]+)\\/oscs\\/([0-9]+)\\/)freq$", boost::regex::icase);
  return pattern;
}

// Records of `size` bytes the event holds, never more than its data area.
uint64_t recordCount(const QZEvent& event, size_t size) {
  return std::min<uint64_t>(event.count, kQZEventDataSize / size);
}

template <class T>
T fieldAt(const QZEvent& event, uint64_t record, size_t size, size_t offset) {
  // Copied with memcpy because a record in the event's byte area need not be aligned for T. The
  // caller has to keep record below recordCount, as nothing is checked here.
  T value;
  std::memcpy(&value, event.data + record * size + offset, sizeof(T));
  return value;
}

// The last value of a double or integer event (plain or timestamped); NaN for
// an event without one.
double lastNumber(const QZEvent& event) {
  // A timestamped record is 16 bytes, the time first and the value at byte 8; a plain record is
  // the 8-byte value alone. An event with no complete record leaves the switch and gives NaN,
  // which the filter order check in updateStatsList relies on.
  switch (event.valueType) {
    case QZ_VALUE_TYPE_DOUBLE_DATA:
      if (recordCount(event, 8) == 0) break;
      return fieldAt<double>(event, recordCount(event, 8) - 1, 8, 0);
    case QZ_VALUE_TYPE_INTEGER_DATA:
      if (recordCount(event, 8) == 0) break;
      return static_cast<double>(fieldAt<int64_t>(event, recordCount(event, 8) - 1, 8, 0));
    case QZ_VALUE_TYPE_DOUBLE_DATA_TS:
      if (recordCount(event, kTimestampedValueSize) == 0) break;
      return fieldAt<double>(event, recordCount(event, kTimestampedValueSize) - 1, kTimestampedValueSize, 8);
    case QZ_VALUE_TYPE_INTEGER_DATA_TS:
      if (recordCount(event, kTimestampedValueSize) == 0) break;
      return static_cast<double>(
          fieldAt<int64_t>(event, recordCount(event, kTimestampedValueSize) - 1, kTimestampedValueSize, 8));
    default:
      break;
  }
  return std::numeric_limits<double>::quiet_NaN();
}

bool isDemodLike(uint32_t valueType) {
  return valueType == QZ_VALUE_TYPE_DEMOD_SAMPLE || valueType == QZ_VALUE_TYPE_IMPEDANCE_SAMPLE;
}

// A channel index of a subscribed path; false for one the sweeper refuses.
bool channelIndex(const std::string& text, uint64_t& index) {
  // At most three characters reach stoull, so it cannot overflow: "255" is accepted, "256" is
  // parsed and refused, "1000" is refused unparsed. The limit also bounds the channel vectors that
  // subscribeDetail resizes to index + 1.
  if (text.empty() || text.size() > 3) return false;
  index = std::stoull(text);
  return index <= kMaxChannelIndex;
}

}  // namespace

// ---------------------------------------------------------------------------
// Operations on every device

std::string GeneralSweeper::devicePath(const SweeperDevice& device, const std::string& relative) const {
  return NodePath("/" + device.serial + "/" + relative).str();
}

void GeneralSweeper::setDoubleOnAllDevices(const std::string& relative, double value) {
  for (const SweeperDevice& device : devices_) session().setDouble(NodePath(devicePath(device, relative)), value);
}

void GeneralSweeper::setIntOnAllDevices(const std::string& relative, int64_t value) {
  for (const SweeperDevice& device : devices_) session().setInt(NodePath(devicePath(device, relative)), value);
}

void GeneralSweeper::asyncSetDoubleOnAllDevices(const std::string& relative, double value) {
  for (const SweeperDevice& device : devices_) session().asyncSetDouble(NodePath(devicePath(device, relative)), value);
}

void GeneralSweeper::asyncSetIntOnAllDevices(const std::string& relative, int64_t value) {
  for (const SweeperDevice& device : devices_) session().asyncSetInt(NodePath(devicePath(device, relative)), value);
}

// Sets the devices one after another, each confirmed before the next is written, so the time spent
// grows with the number of devices. An exception from the session ends the loop and leaves the
// later devices unset.
void GeneralSweeper::syncSetDoubleOnAllDevices(const std::string& relative, double value) {
  for (const SweeperDevice& device : devices_) {
    const NodePath path(devicePath(device, relative));
    if (device.isTamber) {
      // The echo confirms the set; the value comes back as an event.
      session().setDouble(path, value);
      session().echoDevice(device.serial);
      session().getAsEvent(path);
    } else {
      session().syncSetDouble(path, value);
    }
  }
}

void GeneralSweeper::echoAllDevices() {
  for (const SweeperDevice& device : devices_) session().echoDevice(device.serial);
}

// Counts the names listed directly under a branch of one device. Empty names are left out, so a
// reply that holds nothing but an empty string counts as 0 rather than 1.
uint64_t GeneralSweeper::countDeviceNodes(const std::string& serial, const std::string& branch) {
  const std::vector<std::string> names = session().listNodes(NodePaths(NodePath("/" + serial + "/" + branch).str()), 0);
  return static_cast<uint64_t>(
      std::count_if(names.begin(), names.end(), [](const std::string& name) { return !name.empty(); }));
}

// Returns after the set is confirmed, so that probeMinTimeConstant can read the clamped value back
// at once. Unlike syncSetDoubleOnAllDevices it asks for no event, since its caller reads the value
// itself.
void GeneralSweeper::writeTimeConstantAndConfirm(const SweeperDevice& device, const std::string& path, double value) {
  if (device.isTamber) {
    session().setDouble(NodePath(path), value);
    session().echoDevice(device.serial);
  } else {
    session().syncSetDouble(NodePath(path), value);
  }
}

double GeneralSweeper::probeMinTimeConstant(uint64_t demod) {
  double largest = 0.0;
  for (const SweeperDevice& device : devices_) {
    const std::string path = devicePath(device, "demods/" + std::to_string(demod) + "/timeconstant");
    const double restore = order_ != 0 ? DemodulatorFilter(order_).timeConstantToBandwidthNEBW(sweepBandwidth_)
                                       : session().getDouble(NodePath(path));
    // The device clamps the request to the shortest time constant it realises.
    writeTimeConstantAndConfirm(device, path, 1e-12);
    // The largest of the clamped values wins, because a sweep uses one time constant for every
    // device: with minima of 1e-7 s and 3e-7 s the result is 3e-7 s. Without devices it stays 0.
    largest = std::max(largest, session().getDouble(NodePath(path)));
    writeTimeConstantAndConfirm(device, path, restore);
  }
  return largest;
}

// Finds the lowest demodulator index in use. When the first member is false, the 0 beside it is a
// filler and not a channel.
std::pair<bool, uint64_t> GeneralSweeper::firstUsedDemod(const SweeperDevice& device) const {
  for (uint64_t d = 0; d < device.demods.size(); ++d) {
    if (device.demods[d].inUse()) return {true, d};
  }
  return {false, 0};
}

// Serials are compared without regard to case, as event paths arrive in lower case. The result
// points into devices_, so it must be looked up again after anything that rebuilds the device
// list.
SweeperDevice* GeneralSweeper::findDevice(const std::string& serial) {
  if (serial.empty()) return nullptr;
  for (SweeperDevice& device : devices_) {
    if (boost::algorithm::iequals(device.serial, serial)) return &device;
  }
  return nullptr;
}

void GeneralSweeper::triggerImpedanceAutoSuppress(SweeperDevice& device, uint64_t timestamp) {
  for (uint64_t c = 0; c < device.imps.size(); ++c) {
    if (!device.imps[c].enabled) continue;
    session().asyncSetInt(NodePath(devicePath(device, "imps/" + std::to_string(c) + "/auto/suppress")), 1);
  }
  // The holdoff is ten seconds in ticks of this device: with a time base of 1e-6 s it ends
  // 10,000,000 ticks after timestamp. It is set even when no impedance channel is enabled, so the
  // callers do not come back for every event.
  device.autoSuppressHoldoff = timestamp + static_cast<uint64_t>(truncateToInt64(10.0 / device.timeBase));
}

void GeneralSweeper::stepImpedanceRanges() {
  for (const SweeperDevice& device : devices_) {
    if (device.family == DeviceFamily::Tamber) continue;
    // The try block is per device, so one that lacks a node does not keep the next ones from being
    // stepped. Within a device the first failure skips its remaining steps.
    try {
      // The preparation of the first point only: the min/max record is reset once per sweep,
      // before the ranges are stepped.
      if (pointsDone_ == 0) {
        if (device.family == DeviceFamily::Lorn) session().setDouble(NodePath(devicePath(device, "currins/0/range")), 1e-6);
        session().setInt(NodePath(devicePath(device, "raw/impedance/minmaxreset")), 1);
      }
      if (currentInputSelectBelow8_) session().setInt(NodePath(devicePath(device, "currins/0/autorange")), 1);
      if (voltageInputSelectBelow8_) session().setInt(NodePath(devicePath(device, "sigins/0/autorange")), 1);
    } catch (const QZException&) {
      // A device without these nodes is left as it is.
    }
  }
}

void GeneralSweeper::restartAwgSweep() {
  try {
    // The order matters: disable, take the device times, configure, and enable last, so that the
    // AWG never runs with half of the new settings.
    setIntOnAllDevices("raw/awgs/0/sweeps/0/enable", 0);
    // The AWG stands still now: whatever is stamped before this moment belongs to
    // the run before, however late it is polled.
    for (SweeperDevice& device : devices_) {
      try {
        device.awgRestartTimestamp =
            static_cast<uint64_t>(session().getInt(NodePath(devicePath(device, "status/time"))));
      } catch (const QZException& e) {
        // Zero makes the filter in trackAwgSweep let every sample of this device through, as no
        // timestamp is smaller.
        device.awgRestartTimestamp = 0;
        VORLIX_LOG(debug) << "No device time of " << device.serial << " for the AWG restart: " << e.what();
      }
    }
    setDoubleOnAllDevices("raw/awgs/0/sweeps/0/duration", 100.0);
    // With the AWG trigger as grid, one run steps through sampleCount_ points by itself. Otherwise
    // the run has a count of 1 on the grid node, and setPoint writes each grid value to it.
    setIntOnAllDevices("raw/awgs/0/sweeps/0/mode", gridIsAwgTrigger_ ? 0 : 1);
    if (gridIsAwgTrigger_) {
      setIntOnAllDevices("raw/awgs/0/sweeps/0/count", static_cast<int64_t>(sampleCount_));
    } else {
      setIntOnAllDevices("raw/awgs/0/sweeps/0/count", 1);
      for (const SweeperDevice& device : devices_) {
        session().setString(NodePath(devicePath(device, "raw/awgs/0/sweeps/0/node")), devicePath(device, gridNode_));
      }
    }
    setIntOnAllDevices("raw/awgs/0/sweeps/0/enable", 1);
  } catch (const QZException&) {
    VORLIX_LOG(warning) << "Could not restart AWG. Is the AWG available on the specified device?";
  }
}

// ---------------------------------------------------------------------------
// Recognising a set in the samples

bool GeneralSweeper::confirmFrequencyChange(double target, uint64_t channel, SweeperDevice& device) {
  const uint64_t i = currentIndex_;
  // Settling time in ticks of the given device, rounded up so that no sample from before the end
  // of settling counts: 0.0015 s at a time base of 0.001 s gives 2 ticks.
  const auto settlingTicks = [&](const SweeperDevice& of) {
    return static_cast<uint64_t>(truncateToInt64(std::ceil(pointSettlingTime_.at(i) / of.timeBase)));
  };
  // The first sample at the new frequency tells when the device changed: later
  // events of a device that has shown it must not move that time.
  if (!device.frequencyConfirmed) {
    if (!findFrequencyChange(target, channel, device)) return false;
    device.frequencyConfirmed = true;
    if (i < device.pointValidFrom.size()) device.pointValidFrom[i] = device.confirmTimestamp + settlingTicks(device);
  }
  // Devices without an active channel are not waited for, unless they are Pralo devices, since
  // they would deliver no samples that show the frequency. A single device has just been confirmed
  // above and needs no check.
  if (devices_.size() > 1) {
    const bool allConfirmed = std::all_of(devices_.begin(), devices_.end(), [](const SweeperDevice& other) {
      const bool counts = other.hasActiveChannel || other.family == DeviceFamily::Pralo;
      return !counts || other.frequencyConfirmed;
    });
    if (!allConfirmed) return false;
  }
  // The point counts as set when the slowest device has changed. With changes seen at ticks 1000
  // and 1400 and 200 ticks of settling, the devices' own valid-from times are 1200 and 1600, and
  // the shared one is 1600.
  uint64_t setTimestamp = 0;
  for (const SweeperDevice& other : devices_) setTimestamp = std::max(setTimestamp, other.confirmTimestamp);
  pointSetTimestamp_.at(i) = setTimestamp;
  // collectPoints works on positions below pointsSet_, so this increment is what releases the
  // point for collection.
  ++pointsSet_;
  pointValidFrom_.at(i) = setTimestamp + settlingTicks(device);
  phase_ = kCollect;
  return true;
}

// Looks for the target in the current event in two steps: the last sample must be at the new
// frequency, then the first matching sample gives the time of the change. An event that ends at
// another frequency is rejected even if an earlier sample matches.
bool GeneralSweeper::findFrequencyChange(double target, uint64_t channel, SweeperDevice& device) {
  const QZEvent& event = *eventBuffer_;
  size_t size = 0;
  const SweeperDemodState* demod = nullptr;
  if (event.valueType == QZ_VALUE_TYPE_DEMOD_SAMPLE) {
    size = kDemodSampleSize;
    demod = &device.demods.at(channel);
  } else if (event.valueType == QZ_VALUE_TYPE_IMPEDANCE_SAMPLE) {
    size = kImpedanceSampleSize;
    demod = &device.demods.at(device.imps.at(channel).currentDemod);
  } else if (event.valueType == QZ_VALUE_TYPE_DOUBLE_DATA_TS) {
    return findOscillatorFrequencyChange(target, device);
  } else {
    return false;
  }
  const uint64_t count = recordCount(event, size);
  if (count == 0 || !demod->active) return false;
  const double harmonic = static_cast<double>(demod->harmonic);
  // Samples carry the demodulation frequency, so target and tolerance are both scaled by the
  // harmonic: for a target of 1000 Hz at harmonic 2 with a resolution of 0.001 Hz, samples within
  // 0.002 Hz of 2000 Hz match.
  const double tolerance = harmonic * device.frequencyResolution;
  const double frequency = harmonic * target;
  // The negated comparison also rejects a NaN frequency, for which a plain "greater or equal" test
  // would be false and let the event pass.
  if (!(std::fabs(frequency - fieldAt<double>(event, count - 1, size, kFrequencyOffset)) < tolerance)) return false;
  for (uint64_t s = 0; s < count; ++s) {
    if (std::fabs(frequency - fieldAt<double>(event, s, size, kFrequencyOffset)) < tolerance) {
      device.confirmTimestamp = fieldAt<uint64_t>(event, s, size, 0);
      return true;
    }
  }
  return false;
}

bool GeneralSweeper::findOscillatorFrequencyChange(double target, SweeperDevice& device) {
  const QZEvent& event = *eventBuffer_;
  const std::string path = std::string(eventPath(event));
  // Only this device's own grid node can confirm its set; a timestamped double of another node is
  // no evidence.
  if (!boost::algorithm::iequals(path, device.gridPath)) return false;
  const uint64_t count = recordCount(event, kTimestampedValueSize);
  if (count == 0) return false;
  const double last = fieldAt<double>(event, count - 1, kTimestampedValueSize, 8);
  VORLIX_LOG(debug) << "Frequency value " << path << ": " << last;
  if (!(std::fabs(target - last) < device.frequencyResolution)) return false;
  for (uint64_t s = 0; s < count; ++s) {
    if (std::fabs(target - fieldAt<double>(event, s, kTimestampedValueSize, 8)) < device.frequencyResolution) {
      device.confirmTimestamp = fieldAt<uint64_t>(event, s, kTimestampedValueSize, 0);
      break;
    }
  }
  VORLIX_LOG(debug) << "Found frequency change on oscillator " << path << " " << target;
  return true;
}

// Extracts time and trigger bits from the samples of this run and hands them to the tracker
// together with the plan. Types that carry no trigger bits return false and leave the sweep's
// progress as it is.
bool GeneralSweeper::trackAwgSweep(const SweeperDevice& device) {
  const QZEvent& event = *eventBuffer_;
  size_t size = 0;
  size_t bitsOffset = kTriggerOffset;
  switch (event.valueType) {
    case QZ_VALUE_TYPE_DEMOD_SAMPLE:
      size = kDemodSampleSize;
      break;
    case QZ_VALUE_TYPE_IMPEDANCE_SAMPLE:
      size = kImpedanceSampleSize;
      break;
    case QZ_VALUE_TYPE_CNT_SAMPLE:
      size = kCounterSampleSize;
      bitsOffset = kCounterTriggerOffset;
      break;
    default:
      return false;
  }
  // Samples of the AWG run before the last restart still carry its trigger
  // bits and point counter: they say nothing about this run.
  const uint64_t count = recordCount(event, size);
  std::vector<TriggerSample> samples;
  samples.reserve(count);
  for (uint64_t s = 0; s < count; ++s) {
    const uint64_t timestamp = fieldAt<uint64_t>(event, s, size, 0);
    if (timestamp < device.awgRestartTimestamp) continue;
    samples.push_back({timestamp, fieldAt<uint32_t>(event, s, size, bitsOffset)});
  }
  return awgTracker_.track(samples, device.timeBase,
                           AwgTrackedPlan{measureOrder_, pointSettlingTime_, pointSetTimestamp_, pointValidFrom_,
                                          pointSkipped_, pointsSet_});
}

// ---------------------------------------------------------------------------
// The loop

void GeneralSweeper::run() {
  processCommands();
  {
    // A read of the finished sweep clears the history under the same mutex.
    std::lock_guard<std::mutex> guard(moduleMutex());
    // A one-shot request: the history is dropped, then the member and after it the parameter go
    // back to 0, so the next turn does not clear again.
    if (clearHistory_) {
      if (!results_.empty()) results_.trimChunks(0);
      clearHistory_ = false;
      clearHistoryParam_->setInt(0);
    }
  }
  if (finishedFlag) {
    // A finished sweep polls no more events, but the loop keeps turning every 10 ms so that
    // commands, saves and reads are still served.
    sleepMilliseconds(kFinishedSleepMs);
  } else {
    const PolledValue polled = session().pollValue(*eventBuffer_, kPollTimeoutMs);
    // Each polled event starts at its first record; kAwaitSynchronousSet compares this position
    // with the event's count.
    eventPosition_ = 0;
    if (eventBuffer_->valueType == QZ_VALUE_TYPE_NONE || eventBuffer_->count == 0) {
      if (polled.check == PolledValue::none) sleepMilliseconds(kIdleSleepMs);
    } else {
      dropRetypedStatistics(polled);
      handleEvent(polled.key);
    }
  }
  // The save needs one device type; the first device stands for the list, and a default type is
  // used while the list is empty.
  const DeviceType deviceType = deviceTypes_.empty() ? DeviceType() : deviceTypes_.front();
  results_.processSave(save_, deviceType);
  // Served after the event has been handled, so the results handed over include the points this
  // turn completed.
  if (transferRequested) serveRead();
  if (turnEndHookSet_.load(std::memory_order_acquire)) turnEndHook_();
}

void GeneralSweeper::dropRetypedStatistics(const PolledValue& polled) {
  // Statistics made for values of another type: the path's values take new ones.
  if (polled.check == PolledValue::retyped && statistics_.erase(polled.key) != 0) {
    logDroppedValue(*eventBuffer_, wrongValueTypeText(polled.earlierType));
  }
}

void GeneralSweeper::handleEvent(const std::string& path) {
  const QZEvent& event = *eventBuffer_;
  auto found = statistics_.find(path);
  if (found != statistics_.end() && found->second.valueType != event.valueType) {
    // A value of another type than the node's cannot be averaged with its samples.
    logDroppedValue(event, wrongValueTypeText(event.valueType));
    return;
  }
  // updateStatsList runs only for paths without statistics yet. A null result means that the node
  // is not measured: raw nodes, filter orders, the grid node itself and samples of the wrong type.
  SweepStatisticsEntry* entry = found != statistics_.end() ? &found->second : updateStatsList(path);
  if (entry == nullptr) {
    // An oscillator's own value can still confirm the set of a fast sweep.
    boost::smatch match;
    if (phase_ == kAwaitFrequency && !gridNode_.empty() && boost::algorithm::iends_with(path, gridNode_) &&
        boost::regex_search(path, match, oscillatorEventPattern())) {
      SweeperDevice* device = findDevice(match[2].str());
      if (device != nullptr) {
        const uint64_t oscillator = std::stoull(match[3].str());
        const bool result = confirmFrequencyChange(gridTarget_, oscillator, *device);
        VORLIX_LOG(debug) << "Oscillator " << oscillator << " on device " << device->serial << " result " << result;
      }
    }
    return;
  }
  EventStatistics& statistics = *entry->statistics;
  if (statistics.timestamped()) {
    if (event.valueType == QZ_VALUE_TYPE_DEMOD_SAMPLE) lastDemodTimestamp_ = statistics.lastTimestamp();
  } else {
    // Values without a time of their own borrow the latest demodulator time known here, so that
    // their points still carry a device timestamp.
    statistics.setLastTimestamp(lastDemodTimestamp_);
  }
  SweeperDevice& device = devices_.at(statistics.deviceIndex());

  bool again = true;
  // One event may pass through several phases: the event that confirms a frequency is also
  // searched for samples of that point, and one that completes a point goes on through kStartPoint
  // to set the next. The loop ends when a phase needs a new event.
  while (again) {
    again = false;
    switch (phase_) {
      case kStartPoint:
        if (pointsDone_ < grid_.size()) {
          // pointsDone_ counts positions in the measuring order, not grid indices: with the order
          // {0, 2, 1} and one point done, the next grid index is 2.
          currentIndex_ = measureOrder_.at(pointsDone_);
          phase_ = kSetPoint;
        } else {
          phase_ = kSweepComplete;
        }
        again = true;
        break;
      case kSetPoint:
        // The loop stops here on purpose: the current event was recorded before the set and cannot
        // show its effect.
        setPoint(*entry);
        break;
      case kAwaitFrequency:
        again = confirmFrequencyChange(gridTarget_, statistics.channelIndex(), device);
        if (!again) collectAhead(*entry);
        break;
      case kAwaitSynchronousSet: {
        if (event.valueType == QZ_VALUE_TYPE_NONE || eventPosition_ >= event.count) break;
        switch (event.valueType) {
          // These types carry no timestamp, so they cannot date the set; the phase is kept and the
          // next event is tried.
          case QZ_VALUE_TYPE_DOUBLE_DATA:
          case QZ_VALUE_TYPE_INTEGER_DATA:
          case QZ_VALUE_TYPE_SCOPE_WAVE_OLD:
          case QZ_VALUE_TYPE_BYTE_ARRAY:
          case QZ_VALUE_TYPE_TREE_CHANGE_DATA_OLD:
            break;
          case QZ_VALUE_TYPE_DEMOD_SAMPLE:
          case QZ_VALUE_TYPE_AUXIN_SAMPLE:
          case QZ_VALUE_TYPE_DIO_SAMPLE:
          case QZ_VALUE_TYPE_PWA_WAVE:
          case QZ_VALUE_TYPE_DOUBLE_DATA_TS:
          case QZ_VALUE_TYPE_INTEGER_DATA_TS:
          case QZ_VALUE_TYPE_SCOPE_WAVE:
          case QZ_VALUE_TYPE_SCOPE_WAVE_EX:
          case QZ_VALUE_TYPE_BYTE_ARRAY_TS:
          case QZ_VALUE_TYPE_CNT_SAMPLE:
          case QZ_VALUE_TYPE_TREE_CHANGE_DATA:
          case QZ_VALUE_TYPE_ASYNC_REPLY:
          case QZ_VALUE_TYPE_VECTOR_DATA:
          case QZ_VALUE_TYPE_IMPEDANCE_SAMPLE: {
            // The types above begin with an 8-byte timestamp, and that of the first record is
            // taken as the time of the set. At 5000 ticks, with 0.25 s of settling and a time base
            // of 0.001 s, samples count from tick 5250.
            const uint64_t i = currentIndex_;
            uint64_t first = 0;
            std::memcpy(&first, event.data, sizeof(first));
            pointSetTimestamp_.at(i) = first;
            pointValidFrom_.at(i) =
                first + static_cast<uint64_t>(truncateToInt64(pointSettlingTime_.at(i) / device.timeBase));
            ++pointsSet_;
            phase_ = kCollect;
            again = true;
            break;
          }
          default:
            VORLIX_THROW(QZException("Unknown event type."));
        }
        break;
      }
      case kAwgPoint:
        // The AWG sets the points itself; the samples' trigger bits tell which.
        // Samples count once it has set a point that is not done yet, that is
        // when the last position it reached was set rather than passed over:
        // before that collecting could complete nothing, and the collect phase
        // no longer watches the triggers.
        trackAwgSweep(device);
        if (pointsSet_ > pointsDone_ && !pointSkipped_.at(measureOrder_.at(pointsSet_ - 1))) {
          phase_ = kCollect;
          again = true;
        }
        break;
      case kCollect:
        collectPoints(path, *entry);
        again = phase_ == kStartPoint;
        break;
      case kSweepComplete:
        completeSweep();
        break;
      default:
        break;
    }
  }

  // Points below 10 Hz can last longer than the holdoff, so the suppression is repeated here
  // during the point. At higher frequencies the trigger in setPoint is enough.
  if (fastMode_ && !device.imps.empty() && currentIndex_ < grid_.size() && grid_[currentIndex_] < 10 &&
      statistics.lastTimestamp() >= device.autoSuppressHoldoff) {
    triggerImpedanceAutoSuppress(device, statistics.lastTimestamp());
  }
}

void GeneralSweeper::setPoint(SweepStatisticsEntry& entry) {
  const uint64_t i = currentIndex_;
  const double value = grid_.at(i);
  for (SweeperDevice& device : devices_) {
    // Must be cleared before the new frequency goes out; otherwise confirmFrequencyChange would
    // take the previous point's confirmation for this one.
    device.frequencyConfirmed = false;
    for (SweeperDemodState& demod : device.demods) {
      if (!demod.inUse()) continue;
      // An unknown rate counts as 0, which leaves averagingSample_ as the sole requirement.
      const double rate = std::isnan(demod.rate) ? 0.0 : demod.rate;
      const auto byTime = static_cast<uint64_t>(std::max(0.0, rate * averagingTime_));
      // The largest of three demands decides. At 1000 samples/s, an averaging time of 0.25 s asks
      // for 250 samples and 15 time constants of 0.001 s ask for 15, so with a minimum count of 20
      // the result is 250. Negative products are raised to 0 before the cast to unsigned.
      const auto byTc = static_cast<uint64_t>(std::max(0.0, averagingTc_ * pointAveragingTc_.at(i) * rate + 0.5));
      demod.averagingSamples = std::max({averagingSample_, byTime, byTc});
      // Turns a demand of 0 into 1, as a point needs at least one sample.
      if (demod.averagingSamples < 2) demod.averagingSamples = 1;
      if (demod.usedByImpedance && pointOnePeriod_.at(i) && filterMode_ == 0) demod.averagingSamples = 1;
    }
  }

  try {
    if (anyAutoRange_ && currentInputSelectBelow8_ && !frequencyLimits_.empty()) {
      // The search expects the limits in falling order of frequency. With limits of 1e6, 1e5 and
      // 1e4, a value of 5e4 selects the third entry, whose band reaches from above 1e4 up to and
      // including 1e5.
      const auto band = std::find_if(frequencyLimits_.begin(), frequencyLimits_.end(),
                                     [&](const auto& limit) { return limit.second < value; });
      if (band != frequencyLimits_.end()) {
        const size_t k = static_cast<size_t>(band - frequencyLimits_.begin());
        const double minRange = band->first == 0 ? 1e-7 : band->first;
        // The minimum range is written again only when the band changes. gridValue_ still holds
        // the previous point here; before the first point is done there is nothing to compare
        // with, so the range is always written.
        const bool sameBand = pointsDone_ != 0 && gridValue_ > band->second &&
                              (k == 0 || gridValue_ <= frequencyLimits_[k - 1].second);
        if (!sameBand) asyncSetDoubleOnAllDevices("raw/currins/0/rangestep/minrange", minRange);
      }
    }
    if (autoRangeActive_ && pointsDone_ != 0) {
      // With both inputs on selections below 8, a single joint trigger steps current and voltage
      // together; otherwise just the one that qualifies is triggered. The first point is left out
      // because stepImpedanceRanges handles it.
      if (currentInputSelectBelow8_) {
        asyncSetIntOnAllDevices(voltageInputSelectBelow8_ ? "raw/impedance/rangesteptrigger"
                                                          : "currins/0/rangestep/trigger",
                                1);
      } else if (voltageInputSelectBelow8_) {
        asyncSetIntOnAllDevices("sigins/0/rangestep/trigger", 1);
      }
    }
  } catch (const QZException&) {
    // Range stepping is a help, not a condition of the sweep.
  }

  if (fastMode_ && bandwidthControl_ != kManualBandwidth) {
    const bool sinc = pointSinc_.at(i);
    if (sinc != sincActive_) {
      for (const SweeperDevice& device : devices_) {
        for (uint64_t d = 0; d < device.demods.size(); ++d) {
          if (!device.demods[d].inUse()) continue;
          session().setInt(NodePath(devicePath(device, "demods/" + std::to_string(d) + "/sinc")), sinc ? 1 : 0);
        }
      }
      // The echo makes sure that every device has switched its sinc filter before time constants
      // and frequency follow.
      echoAllDevices();
      sincActive_ = sinc;
    }
    const double timeConstant = pointTimeConstant_.at(i);
    if (!(timeConstant == lastTimeConstant_)) {
      // Moving up, the frequency goes first so that the shorter time constant
      // never meets the old, lower frequency.
      if (logAutoBandwidth_ && value > gridValue_) asyncSetDoubleOnAllDevices(gridNode_, value * 1.01);
      for (const SweeperDevice& device : devices_) {
        for (uint64_t d = 0; d < device.demods.size(); ++d) {
          if (!device.demods[d].inUse()) continue;
          session().asyncSetDouble(NodePath(devicePath(device, "demods/" + std::to_string(d) + "/timeconstant")),
                                   timeConstant);
        }
      }
      lastTimeConstant_ = timeConstant;
    }
  }

  if (awgControl_) {
    // With the trigger as grid the AWG advances by itself and nothing is written; the phase then
    // just watches the trigger bits.
    if (!gridIsAwgTrigger_) asyncSetDoubleOnAllDevices("raw/awgs/0/sweeps/0/value", value);
    phase_ = kAwgPoint;
  } else if (fastMode_) {
    if (autoRangeActive_ && pointsDone_ == 0) {
      // The ranges of the first point are stepped at one percent above its frequency. The exact
      // value is set afterwards, and it is this value that gridTarget_ waits for.
      syncSetDoubleOnAllDevices(gridNode_, value * 1.01);
      stepImpedanceRanges();
    }
    if (sincActive_) {
      syncSetDoubleOnAllDevices(gridNode_, value);
    } else {
      asyncSetDoubleOnAllDevices(gridNode_, value);
    }
    // The target is the requested value at first. In a sinc sweep updateStatsList replaces it with
    // the value the device reports as applied, which may be rounded.
    gridTarget_ = value;
    phase_ = kAwaitFrequency;
  } else {
    if (!devices_.empty()) session().setDouble(NodePath(devicePath(devices_.front(), gridNode_)), value);
    if (autoRangeActive_ && pointsDone_ == 0) stepImpedanceRanges();
    // Waits for the devices to have processed the set, because the first timestamped event handled
    // in the next phase is taken as proof of it.
    echoAllDevices();
    phase_ = kAwaitSynchronousSet;
  }
  // Updated last, since the range band and the direction check above compare the new value with
  // the previous point's.
  gridValue_ = value;

  if (fastMode_) {
    EventStatistics& statistics = *entry.statistics;
    SweeperDevice& device = devices_.at(statistics.deviceIndex());
    // A holdoff of 0 means that suppression has not been triggered yet, so it starts at once;
    // later triggers wait until the ten seconds are over.
    if (!device.imps.empty() &&
        (device.autoSuppressHoldoff == 0 || statistics.lastTimestamp() >= device.autoSuppressHoldoff)) {
      triggerImpedanceAutoSuppress(device, statistics.lastTimestamp());
    }
  }
}

// An impedance node is resolved through its channel to the demodulator that currently measures it.
// Indices beyond the known devices, channels or demodulators give null, and the callers then fall
// back to the general sample count.
const SweeperDemodState* GeneralSweeper::measuringDemod(const SweepStatisticsEntry& entry) const {
  const EventStatistics& statistics = *entry.statistics;
  if (statistics.deviceIndex() >= devices_.size()) return nullptr;
  const SweeperDevice& device = devices_[statistics.deviceIndex()];
  uint64_t demod = statistics.channelIndex();
  if (entry.valueType == QZ_VALUE_TYPE_IMPEDANCE_SAMPLE) {
    if (demod >= device.imps.size()) return nullptr;
    demod = device.imps[demod].currentDemod;
  } else if (entry.valueType != QZ_VALUE_TYPE_DEMOD_SAMPLE) {
    return nullptr;
  }
  return demod < device.demods.size() ? &device.demods[demod] : nullptr;
}

void GeneralSweeper::collectPoints(const std::string& path, SweepStatisticsEntry& entry) {
  EventStatistics& statistics = *entry.statistics;
  uint64_t g = statistics.pointIndex();
  bool completed = false;
  // A node can be several points behind, for example when an AWG has set more than one, so a
  // single event may complete more than one point.
  while (g < pointsSet_) {
    const uint64_t i = measureOrder_.at(g);
    if (pointSkipped_.at(i)) {
      statistics.reset();
    } else {
      const SweeperDemodState* demod = measuringDemod(entry);
      const uint64_t target = demod != nullptr ? demod->averagingSamples : averagingSample_;
      // False means that the samples so far do not complete the point; the node stays at it and
      // goes on with its next event.
      if (!statistics.process(*eventBuffer_, validFrom(entry, i), target)) break;
      writeSweepPoint(path, i, entry);
      statistics.reset();
      completed = true;
    }
    ++g;
    statistics.setPointIndex(g);
    // The next point searches the same event from its start again; its valid-from time keeps the
    // earlier samples out.
    statistics.setNextIndex(0);
  }
  if (!completed) return;

  // The sweep moves on once every node that completes points has this one.
  uint64_t done = pointsSet_;
  for (const auto& [otherPath, other] : statistics_) {
    if (!other.completesPoints) continue;
    if (other.valueType == QZ_VALUE_TYPE_DEMOD_SAMPLE) {
      const SweeperDemodState* demod = measuringDemod(other);
      if (demod == nullptr || !demod->subscribed) continue;
    }
    done = std::min(done, other.statistics->pointIndex());
  }
  // Nodes still behind keep the sweep at this point: setting it again would
  // count it twice.
  if (done <= pointsDone_) return;

  double remaining = remainingTime_;
  for (uint64_t p = pointsDone_; p < done; ++p) {
    const uint64_t i = measureOrder_.at(p);
    // Takes the planned time of each finished point off the estimate. A one-period point at 10 Hz
    // with 5 averaging time constants of 0.01 s, 0.002 s overhead and 0.048 s settling takes off
    // 0.1 + 0.05 + 0.002 + 0.048 = 0.2 s. The frequency test keeps the division away from zero and
    // negative values.
    if (pointOnePeriod_.at(i) && grid_.at(i) > 2e-7) remaining -= 1.0 / grid_[i];
    remaining -= pointAveragingTc_.at(i) * averagingTc_ + perPointOverhead_ + pointSettlingTime_.at(i);
  }
  remaining = std::max(remaining, 0.0);
  remainingTime_ = remaining;
  if (!awgControl_) {
    lastClock_ = steadyNanoseconds();
    // Whole seconds, cut by the integer division. The speed factor changes only after more than 10
    // s of both real and planned time, so early jitter does not distort it: 30 s spent on 20
    // planned seconds gives 1.5, and 40 s remaining are then reported as 60 s.
    const double elapsed = static_cast<double>((lastClock_ - startClock_) / 1000000000);
    if (elapsed > 10 && totalTime_ - remaining > 10) speedFactor_ = elapsed / (totalTime_ - remaining);
    timestampCalls_ = 0;
    remainingTimeParam_->setDouble(remaining * speedFactor_);
  } else {
    remainingTimeParam_->setDouble(remaining);
  }
  lastValidFrom_ = pointValidFrom_.at(measureOrder_.at(done - 1));
  results_.setNodeTimestamp(path, lastValidFrom_);
  // Moves the sweep on. Back in kStartPoint, handleEvent picks the next point from this count
  // while still handling the same event.
  pointsDone_ = done;
  phase_ = kStartPoint;
}

void GeneralSweeper::collectAhead(SweepStatisticsEntry& entry) {
  EventStatistics& statistics = *entry.statistics;
  // Other node types have no valid-from time of their own, and the shared one of this point is not
  // known yet, so their samples have to wait.
  if (!isDemodLike(entry.valueType) || statistics.deviceIndex() >= devices_.size()) return;
  const SweeperDevice& device = devices_[statistics.deviceIndex()];
  // Only a node that has every earlier point: its accumulator is this point's.
  const uint64_t i = currentIndex_;
  // pointsSet_ is raised only once every device is confirmed, so until then it is the position of
  // the point being set; a node at that position has finished everything before it.
  if (!device.frequencyConfirmed || statistics.pointIndex() != pointsSet_ || pointsSet_ >= measureOrder_.size() ||
      measureOrder_[pointsSet_] != i) {
    return;
  }
  const SweeperDemodState* demod = measuringDemod(entry);
  statistics.process(*eventBuffer_, validFrom(entry, i), demod != nullptr ? demod->averagingSamples : averagingSample_);
  // The next event is read from its start; a point already complete stays so
  // until the sweep takes it.
  statistics.setNextIndex(0);
}

uint64_t GeneralSweeper::validFrom(const SweepStatisticsEntry& entry, uint64_t index) const {
  const uint64_t deviceIndex = entry.statistics->deviceIndex();
  if (isDemodLike(entry.valueType) && deviceIndex < devices_.size()) {
    const std::vector<uint64_t>& own = devices_[deviceIndex].pointValidFrom;
    // Zero marks a point for which this device has recorded no time, as after completeSweep has
    // cleared the list; the shared time applies then.
    if (index < own.size() && own[index] != 0) return own[index];
  }
  return pointValidFrom_.at(index);
}

void GeneralSweeper::completeSweep() {
  // The module's stamp is that of the sweep's last point, taken before the
  // progress lists are cleared; it never moves back, as a watcher only takes a
  // later stamp for news.
  const uint64_t sweepValidFrom = std::max(lastValidFrom_.load(), pointValidFrom_.at(currentIndex_));
  std::fill(pointSetTimestamp_.begin(), pointSetTimestamp_.end(), 0);
  std::fill(pointValidFrom_.begin(), pointValidFrom_.end(), 0);
  for (SweeperDevice& device : devices_) std::fill(device.pointValidFrom.begin(), device.pointValidFrom.end(), 0);
  std::fill(pointSkipped_.begin(), pointSkipped_.end(), false);
  ++loopsDone_;
  results_.finishChunks();
  // The sweep just finished is already counted, so a loop count of 1 ends after the first. The
  // early return leaves the counters and the phase as they are, and run stops polling because of
  // finishedFlag.
  if (!endless_ && loopsDone_ >= loopCount_) {
    lastValidFrom_ = sweepValidFrom;
    finishedFlag = true;
    return;
  }
  pointsDone_ = 0;
  currentIndex_ = measureOrder_.at(0);
  pointsSet_ = 0;
  awgTracker_.reset();
  // The node positions have to go back together with pointsSet_ and pointsDone_, as collectPoints
  // compares them; a node left at the old end would skip the whole new sweep.
  for (auto& [path, entry] : statistics_) {
    entry.statistics->setPointIndex(0);
    entry.statistics->setNextIndex(0);
  }
  if (bandwidthControl_ == kManualBandwidth) {
    // Put back the filters of the survey.
    for (const SweeperDevice& device : devices_) {
      for (uint64_t d = 0; d < device.demods.size(); ++d) {
        const SweeperDemodState& demod = device.demods[d];
        if (!demod.subscribed) continue;
        const std::string base = "demods/" + std::to_string(d) + "/";
        session().asyncSetInt(NodePath(devicePath(device, base + "order")), demod.order);
        session().asyncSetDouble(NodePath(devicePath(device, base + "timeconstant")), demod.timeConstant);
      }
    }
  }
  // Follows the tracker's reset: the restart also takes new device times, by which late samples of
  // the previous run are recognised and dropped.
  if (awgControl_) restartAwgSweep();
  phase_ = kStartPoint;
  remainingTime_ = totalTime_;
  if (!awgControl_) {
    // Real time and planned time are compared anew in each sweep, so one slow sweep does not
    // colour the estimate of the next.
    speedFactor_ = 1.0;
    startClock_ = steadyNanoseconds();
    lastClock_ = startClock_.load();
  }
  // The next sweep's chunks count against the history as at the start of a
  // run: an endless or looping sweep keeps no more sweeps than that either.
  results_.growChunks();
  results_.trimChunks(historyLength);
}

void GeneralSweeper::writeSweepPoint(const std::string& path, uint64_t index, const SweepStatisticsEntry& entry) {
  const EventStatistics& statistics = *entry.statistics;
  SweepPointInfo info;
  info.timeBase = devices_.empty() ? SweeperDevice::kDefaultTimeBase : devices_.front().timeBase;
  info.gridValue = grid_.at(index);
  info.bandwidth = pointBandwidth_.at(index);
  // Only demodulator and impedance points have a time constant, a settling time
  // and a set time; other waves with such columns show them as absent.
  info.tc = std::numeric_limits<double>::quiet_NaN();
  info.tcmeas = info.tc;
  info.settling = info.tc;
  info.settimestamp = 0;
  const bool demodLike = isDemodLike(entry.valueType);
  if (demodLike) {
    info.tc = pointTimeConstant_.at(index);
    info.tcmeas = pointTimeConstant_.at(index);
    info.settling = pointSettlingTime_.at(index);
    info.settimestamp = pointSetTimestamp_.at(index);
    // With manual bandwidth the sweep leaves the filters alone, so bandwidth and time constant
    // come from the measuring demodulator's own record and not from the plan.
    if (bandwidthControl_ == kManualBandwidth) {
      if (const SweeperDemodState* demod = measuringDemod(entry)) {
        info.bandwidth = demod->bandwidth;
        info.tc = demod->timeConstant;
      }
    }
  }
  info.timestamp = statistics.lastTimestamp();
  info.nexttimestamp = validFrom(entry, index);
  info.sampleCount = grid_.size();
  info.gridIndex = index;
  info.scan = static_cast<uint64_t>(scan_);
  info.bandwidthControl = bandwidthControl_;
  info.hasPhase = demodLike;
  info.sincFilter = sincFilter_;
  info.phaseUnwrap = phaseUnwrap_;
  results_.addPoint(path, statistics, info);
}

// ---------------------------------------------------------------------------
// Statistics and subscriptions

SweepStatisticsEntry* GeneralSweeper::updateStatsList(const std::string& path) {
  const QZEvent& event = *eventBuffer_;
  if (boost::algorithm::icontains(path, "raw")) return nullptr;
  if (boost::algorithm::iends_with(path, "order")) {
    const double order = lastNumber(event);
    // The planned time constants belong to one filter order, so a change during an automatic fast
    // sweep makes the plan invalid and restarts it. The events come from the order nodes that
    // subscribeDetail subscribes internally; a NaN is ignored.
    if (fastMode_ && bandwidthControl_ != kManualBandwidth && !std::isnan(order) &&
        static_cast<int64_t>(order) != filterOrder_) {
      VORLIX_LOG(status) << "Detected a demodulator filter order change during the sweep.";
      resetIfRunning();
    }
    return nullptr;
  }
  if (!gridNode_.empty() && boost::algorithm::iends_with(path, gridNode_)) {
    // The value the device applied; a sinc sweep waits for it.
    if (fastMode_ && sincActive_) gridTarget_ = lastNumber(event);
    return nullptr;
  }

  // Demodulator and impedance samples come as one type each: a value of another
  // type for their paths is dropped, so that their statistics take the right one.
  if ((boost::regex_search(path, demodPattern()) && event.valueType != QZ_VALUE_TYPE_DEMOD_SAMPLE) ||
      (boost::regex_search(path, impedancePattern()) && event.valueType != QZ_VALUE_TYPE_IMPEDANCE_SAMPLE)) {
    logDroppedValue(event, wrongValueTypeText(event.valueType));
    return nullptr;
  }

  // Samples of a channel: its device's position and the channel index (the
  // fourth part of the path).
  const auto channelOf = [&](uint64_t& deviceIndex, uint64_t& channel) {
    // The first device and channel 0 are the fallback when the path names no known serial or has
    // no numeric fourth part.
    deviceIndex = 0;
    channel = 0;
    const std::string serial = deviceFromPath(path);
    for (uint64_t d = 0; d < devices_.size(); ++d) {
      if (boost::algorithm::iequals(devices_[d].serial, serial)) deviceIndex = d;
    }
    std::vector<std::string> parts;
    size_t begin = 0;
    while (true) {
      const size_t end = path.find('/', begin);
      // Splitting at each slash keeps the empty part before the first one: "/dev1/demods/0/sample"
      // gives "", "dev1", "demods", "0", "sample", so the channel is parts[3]. The limit of nine
      // digits below keeps stoull in range.
      parts.push_back(path.substr(begin, end == std::string::npos ? std::string::npos : end - begin));
      if (end == std::string::npos) break;
      begin = end + 1;
    }
    if (parts.size() >= 4 && !parts[3].empty() && parts[3].size() <= 9 &&
        std::all_of(parts[3].begin(), parts[3].end(), ::isdigit)) {
      channel = std::stoull(parts[3]);
    }
  };

  SweepStatisticsEntry entry;
  entry.valueType = event.valueType;
  uint64_t deviceIndex = 0;
  uint64_t channel = 0;
  switch (event.valueType) {
    case QZ_VALUE_TYPE_DOUBLE_DATA:
      // The flag tells whether the type carries its own timestamps; for false, handleEvent
      // supplies the time of the last demodulator sample.
      entry.statistics = std::make_shared<BasicEventStatistics<double>>(false);
      break;
    case QZ_VALUE_TYPE_INTEGER_DATA:
      entry.statistics = std::make_shared<BasicEventStatistics<long long>>(false);
      break;
    case QZ_VALUE_TYPE_DEMOD_SAMPLE:
      channelOf(deviceIndex, channel);
      entry.statistics = std::make_shared<BasicEventStatistics<CoreDemodSample>>(true, deviceIndex, channel, phaseUnwrap_);
      break;
    case QZ_VALUE_TYPE_SCOPE_WAVE_OLD:
      entry.statistics = std::make_shared<BasicEventStatistics<CoreScopeWave>>(false);
      break;
    case QZ_VALUE_TYPE_AUXIN_SAMPLE:
      entry.statistics = std::make_shared<BasicEventStatistics<CoreAuxInSample>>(true);
      break;
    case QZ_VALUE_TYPE_DIO_SAMPLE:
      entry.statistics = std::make_shared<BasicEventStatistics<CoreDioSample>>(true);
      break;
    case QZ_VALUE_TYPE_BYTE_ARRAY:
      entry.statistics = std::make_shared<BasicEventStatistics<std::string>>(false);
      break;
    case QZ_VALUE_TYPE_PWA_WAVE:
      entry.statistics = std::make_shared<BasicEventStatistics<CorePwaWave>>(true);
      break;
    case QZ_VALUE_TYPE_TREE_CHANGE_DATA_OLD:
      entry.statistics = std::make_shared<BasicEventStatistics<CoreTreeChange>>(false);
      break;
    case QZ_VALUE_TYPE_DOUBLE_DATA_TS:
      entry.statistics = std::make_shared<BasicEventStatistics<double>>(true);
      break;
    case QZ_VALUE_TYPE_INTEGER_DATA_TS:
      entry.statistics = std::make_shared<BasicEventStatistics<long long>>(true);
      break;
    case QZ_VALUE_TYPE_SCOPE_WAVE:
    case QZ_VALUE_TYPE_SCOPE_WAVE_EX:
      entry.statistics = std::make_shared<BasicEventStatistics<CoreScopeWave>>(true);
      break;
    case QZ_VALUE_TYPE_BYTE_ARRAY_TS:
      // The node's string type depends on the session's API level: plain strings below 6,
      // CoreString from 6 on.
      if (session().apiLevel() < 6) {
        entry.statistics = std::make_shared<BasicEventStatistics<std::string>>(true);
      } else {
        entry.statistics = std::make_shared<BasicEventStatistics<CoreString>>(true);
      }
      break;
    case QZ_VALUE_TYPE_CNT_SAMPLE:
      entry.statistics = std::make_shared<BasicEventStatistics<CoreCounterSample>>(true);
      break;
    case QZ_VALUE_TYPE_TREE_CHANGE_DATA:
      entry.statistics = std::make_shared<BasicEventStatistics<CoreTreeChange>>(true);
      break;
    case QZ_VALUE_TYPE_ASYNC_REPLY:
      entry.statistics = std::make_shared<BasicEventStatistics<CoreAsyncReply>>(true);
      break;
    case QZ_VALUE_TYPE_VECTOR_DATA:
      entry.statistics = std::make_shared<BasicEventStatistics<CoreVectorData>>(true);
      break;
    case QZ_VALUE_TYPE_IMPEDANCE_SAMPLE:
      channelOf(deviceIndex, channel);
      entry.statistics =
          std::make_shared<BasicEventStatistics<CoreImpedanceSample>>(true, deviceIndex, channel, phaseUnwrap_);
      break;
    default:
      VORLIX_THROW(QZException("Unknown event type."));
  }
  // Only averaged samples ever complete a point; the rest are kept out of the
  // count that moves the sweep on.
  switch (event.valueType) {
    case QZ_VALUE_TYPE_DOUBLE_DATA:
    case QZ_VALUE_TYPE_INTEGER_DATA:
    case QZ_VALUE_TYPE_DEMOD_SAMPLE:
    case QZ_VALUE_TYPE_AUXIN_SAMPLE:
    case QZ_VALUE_TYPE_DOUBLE_DATA_TS:
    case QZ_VALUE_TYPE_INTEGER_DATA_TS:
    case QZ_VALUE_TYPE_CNT_SAMPLE:
    case QZ_VALUE_TYPE_IMPEDANCE_SAMPLE:
      entry.completesPoints = true;
      break;
    default:
      entry.completesPoints = false;
      break;
  }
  // Pointers to elements of a std::map stay valid when others are inserted, so the caller may keep
  // using the entry for the rest of the event.
  return &statistics_.try_emplace(path, std::move(entry)).first->second;
}

SubscribeDetail GeneralSweeper::subscribeDetail(const PathSignalPair& pathSignal, bool internal) {
  if (internal) return {};
  const std::string& path = pathSignal.path();
  const std::string serial = deviceFromPath(path);
  SweeperDevice* device = findDevice(serial);
  if (device == nullptr && !serial.empty()) {
    VORLIX_LOG(warning) << "Tried to subscribe a node '" << path << "' of device '" << serial
                        << "' which is not found in the active device list. Will add it";
    std::vector<std::string> serials;
    if (!device_.empty()) serials = splitDevices(device_);
    serials.push_back(serial);
    // The member is written before the parameter, so the parameter sees no change and its reaction
    // does not run; that is why onChangeDevice is called explicitly. The device has to be looked
    // up again afterwards, because the records may have been rebuilt.
    device_ = boost::algorithm::join(serials, ",");
    deviceParam_->set(device_);
    onChangeDevice();
    device = findDevice(serial);
  }
  if (device == nullptr) return {};

  boost::smatch match;
  uint64_t index = 0;
  if (boost::regex_match(path, match, boxcarPattern())) {
    // A refused channel returns before any vector is resized, so a huge index in a path cannot
    // allocate memory.
    if (!channelIndex(match[2].str(), index)) return {false, nullptr};
    if (index >= device->boxcars.size()) device->boxcars.resize(index + 1);
    device->boxcars[index].subscribed = true;
  } else if (boost::regex_match(path, match, impedancePattern())) {
    if (!channelIndex(match[2].str(), index)) return {false, nullptr};
    if (index >= device->imps.size()) device->imps.resize(index + 1);
    device->imps[index].subscribed = true;
  } else if (boost::regex_match(path, match, demodPattern())) {
    if (!channelIndex(match[2].str(), index)) return {false, nullptr};
    if (index >= device->demods.size()) device->demods.resize(index + 1);
    device->demods[index].subscribed = true;
    const std::string orderPath = devicePath(*device, "demods/" + std::to_string(index) + "/order");
    // An internal subscription, which returns at the top of this method when it comes back through
    // it. It delivers the order changes that updateStatsList watches for.
    subscribeDevicePath(orderPath, true);
  }
  return {};
}

void GeneralSweeper::unsubscribeDetail(const PathSignalPair& pathSignal, const std::shared_ptr<ModuleSigInfo>& /*detail*/,
                                       bool internal) {
  const std::string& path = pathSignal.path();
  // The wildcard is handled before the internal check, so it clears the flags for internal calls
  // too. Clearing gridPath also keeps late oscillator values from confirming a set.
  if (path == "*" || path == "/*") {
    for (SweeperDevice& device : devices_) {
      device.hasActiveChannel = false;
      for (auto& demod : device.demods) demod.subscribed = false;
      for (auto& imp : device.imps) imp.subscribed = false;
      for (auto& boxcar : device.boxcars) boxcar.subscribed = false;
      device.gridPath.clear();
    }
    return;
  }
  if (internal) return;
  const std::string serial = deviceFromPath(path);
  SweeperDevice* device = findDevice(serial);
  if (device == nullptr) {
    if (!serial.empty()) {
      VORLIX_LOG(error) << "Tried to unsubscribe a node '" << path << "' of device '" << serial
                        << "' which is not found in the active device list.";
    } else {
      VORLIX_LOG(error) << "Tried to unsubscribe a node '" << path << "', but was not able to extract the device serial.";
    }
    return;
  }
  const std::string deviceSerial = device->serial;
  boost::smatch match;
  uint64_t index = 0;
  if (boost::regex_match(path, match, boxcarPattern())) {
    // Unlike subscribing, this never grows the vector: a channel without a record has nothing to
    // clear.
    if (channelIndex(match[2].str(), index) && index < device->boxcars.size()) device->boxcars[index].subscribed = false;
  } else if (boost::regex_match(path, match, impedancePattern())) {
    if (channelIndex(match[2].str(), index) && index < device->imps.size()) device->imps[index].subscribed = false;
  } else if (boost::regex_match(path, match, demodPattern())) {
    if (channelIndex(match[2].str(), index) && index < device->demods.size()) {
      device->demods[index].subscribed = false;
      // Takes back the internal order subscription that subscribeDetail made for this demodulator,
      // so the two stay paired.
      unsubscribeDevicePath(devicePath(*device, "demods/" + std::to_string(index) + "/order"), true);
    }
  }
  if (!gridNode_.empty()) unsubscribeDevicePath(NodePath("/" + deviceSerial + "/" + gridNode_).str(), true);
}

}  // namespace vorlix::detail
