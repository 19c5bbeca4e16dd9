/*
 * Keeps the state that software triggers share and translates trigger nodes into source indices or
 * hardware bits. holdoffExpired judges a sample time against what fire, fireAt and skip recorded,
 * so each accepted trigger moves the reference for the next one. findLevel gathers a value range
 * over several calls until a level stands, and takeFoundLevel hands it over once and restarts the
 * search. Settings are read through the params_ reference at each use, so a change by the module
 * takes effect on the next call. The node translations lowercase their input, sort the path into a
 * group and throw for a pair the group does not know.
 */
#include "nodedata/qz_trigger.h"

#include <boost/algorithm/string/case_conv.hpp>
#include <boost/algorithm/string/predicate.hpp>

#include <algorithm>
#include <array>
#include <string>

#include "foundation/number_conversions.h"
#include "foundation/path_patterns.h"
#include "foundation/qz_exception.h"
#include "nodedata/qz_data.h"
#include "nodedata/select_signal.h"

namespace vorlix {
namespace {

// Seconds of data the automatic level search looks at.
constexpr double kLevelSearchSeconds = 0.1;

// Ticks of `seconds`, negative durations (and ones beyond the range) as 0.
uint64_t nonNegativeTicks(double seconds, double timeBase) noexcept {
  // With 0.1 s at 1 ms per tick this gives 100 ticks.
  const int64_t ticks = truncateToInt64(seconds / timeBase);
  return ticks > 0 ? static_cast<uint64_t>(ticks) : 0;
}

std::string pairText(std::string_view path, std::string_view signal) {
  std::string text(path);
  // Without a signal the dot is left out too, so error texts show the bare path.
  if (!signal.empty()) {
    text += '.';
    text += signal;
  }
  return text;
}

[[noreturn]] void illegalSource(std::string_view path, std::string_view signal) {
  VORLIX_THROW(QZAPIException("Illegal source path/signal for trigger: " + pairText(path, signal) + "."));
}

[[noreturn]] void illegalHwSource(std::string_view path, std::string_view signal) {
  VORLIX_THROW(QZAPIException("Illegal source path/signal for HW trigger: " + pairText(path, signal) + "."));
}

// regex_match has to cover the whole path, so "/dev1/demods/0/sample/x" is not taken for a
// demodulator sample.
bool fullMatch(const std::string& path, const boost::regex& pattern) { return boost::regex_match(path, pattern); }

enum class NodeGroup { demodOrImp, auxin, counter, triggerStream, none };

// Expects a lowercased path, which both callers prepare.
NodeGroup groupOf(const std::string& lowerPath) {
  if (fullMatch(lowerPath, patterns::demodSamplePath()) || fullMatch(lowerPath, patterns::impedanceSamplePath())) {
    return NodeGroup::demodOrImp;
  }
  if (fullMatch(lowerPath, patterns::auxinSamplePath())) return NodeGroup::auxin;
  if (fullMatch(lowerPath, patterns::counterSamplePath())) return NodeGroup::counter;
  if (fullMatch(lowerPath, patterns::triggerStreamSamplePath())) return NodeGroup::triggerStream;
  return NodeGroup::none;
}

// Hardware bits of one signal name per node group; 0 where the group has none.
struct HwBits {
  const char* signal;
  uint64_t demodOrImp;
  uint64_t counter;
  uint64_t triggerStream;
};

// A bit means something only together with its group: trigin1 is 4 on a demodulator but 1 on a
// trigger stream. Signals may also share a bit within a group, as trigin3 and trigdio0 do with bit
// 1. Names have to be lowercase, because the lookup compares them with a lowercased signal.
constexpr HwBits kHwBits[] = {
    {"trigin1", 4, 4, 1},
    {"trigin2", 8, 8, 2},
    {"trigin3", 1, 1, 4},
    {"trigin4", 2, 2, 8},
    {"trigin5", 0, 0, 16},
    {"trigin6", 0, 0, 32},
    {"trigin7", 0, 0, 64},
    {"trigin8", 0, 0, 128},
    {"trigdio0", 1, 0, 0},
    {"trigdio1", 2, 0, 0},
    {"trigout1", 64, 0, 0},
    {"trigout2", 128, 0, 0},
    {"trigout3", 16, 0, 0},
    {"trigout4", 32, 0, 0},
    {"trigdemod1phase", 256, 0, 0},
    {"trigdemod4phase", 256, 0, 0},
    {"trigdemod2phase", 512, 0, 0},
    {"trigdemod8phase", 512, 0, 0},
    {"trigawgtrig1", 1024, 1024, 1},
    {"trigawgtrig2", 2048, 2048, 2},
    {"trigawgtrig3", 4096, 4096, 4},
    {"trigawgtrig4", 8192, 8192, 8},
    {"trigawgmarker1", 16384, 0, 0},
    {"trigawgmarker2", 32768, 0, 0},
    {"trigawgmarker3", 65536, 0, 0},
    {"trigawgmarker4", 131072, 0, 0},
    {"triginhd1", 0, 1, 0},
    {"triginhd2", 0, 2, 0},
    {"triginhd3", 0, 4, 0},
    {"triginhd4", 0, 8, 0},
    {"triginhd5", 0, 16, 0},
    {"triginhd6", 0, 32, 0},
    {"triginhd7", 0, 64, 0},
    {"triginhd8", 0, 128, 0},
    {"trigmiss1", 0, 0, 1},
    {"trigmiss2", 0, 0, 2},
    {"trigmiss3", 0, 0, 4},
    {"trigmiss4", 0, 0, 8},
    {"trigmiss5", 0, 0, 16},
    {"trigmiss6", 0, 0, 32},
    {"trigmiss7", 0, 0, 64},
    {"trigmiss8", 0, 0, 128},
};

}  // namespace

// ---------------------------------------------------------------------------
// qzTrigger

qzTrigger::qzTrigger(double timeBase, TriggerParams& params) : params_(params), timeBase_(timeBase) {}

qzTrigger::~qzTrigger() = default;

void qzTrigger::process(const QZEvent& /*event*/, uint64_t /*dataBytes*/, std::deque<TriggerEvent>& /*queue*/,
                        uint64_t /*limit*/, uint64_t /*dataTimestamp*/) {}

bool qzTrigger::holdoffExpired(uint64_t t) const {
  if (!firedOnce_) return true;
  // A count of 0 or less switches this condition off. With a count of 2, the third condition after
  // a trigger is the first that may pass.
  if (params_.holdoffCount > 0 && skippedCount_ < static_cast<uint64_t>(params_.holdoffCount)) return false;
  const int64_t holdoff = truncateToInt64(params_.holdoffTime / timeBase_);
  // A negative hold-off time lets every later sample through.
  return holdoff < 0 || t - lastTriggerTime_ > static_cast<uint64_t>(holdoff);
}

// Changes state, so call it in sample order: the first call fixes the end of the delay, and the
// first one past that end switches the check off for good.
bool qzTrigger::inStartDelay(uint64_t t) {
  if (!startDelayActive_) return false;
  if (startDelayFirstSample_) {
    startDelayFirstSample_ = false;
    if (params_.delay < 0.0) {
      // A delay of -0.001 s at 0.1 ms per tick is 10 ticks, so a first sample at 100 sets the end
      // to 110. The delay setting is not read again after this, so later changes do not move the
      // end.
      startDelayEnd_ = t + nonNegativeTicks(-params_.delay, timeBase_);
      return true;
    }
    startDelayActive_ = false;
    return false;
  }
  // The end tick itself still belongs to the delay: with an end of 110, the sample at 111 is the
  // first one let through.
  if (timestampDelta(startDelayEnd_, t) <= 0) return true;
  startDelayActive_ = false;
  return false;
}

void qzTrigger::findLevel(uint64_t t, double v) {
  // The first sample seeds both extremes and the time origin, so nothing of an earlier search
  // leaks into this one.
  if (searchCount_ == 0) {
    searchStart_ = t;
    searchMinimum_ = searchMaximum_ = v;
    searchWindow_ = nonNegativeTicks(kLevelSearchSeconds, timeBase_);
  } else {
    searchMinimum_ = std::min(searchMinimum_, v);
    searchMaximum_ = std::max(searchMaximum_, v);
    // The comparison is strict: with a window of 100 ticks started at 1000, the sample at 1101
    // completes the search. Until takeFoundLevel resets the count, further samples keep widening
    // the range and refresh the result.
    if (t - searchStart_ > searchWindow_) {
      const double span = searchMaximum_ - searchMinimum_;
      // Edge 1 or 2 takes a tenth of the span, other settings a fifth: a range of -1 to 3 gives
      // 0.4 or 0.8.
      foundHysteresis_ = span * (params_.edge == 1 || params_.edge == 2 ? 0.1 : 0.2);
      const bool tracking = params_.type == static_cast<int64_t>(TriggerType::trackingEdge) ||
                            params_.type == static_cast<int64_t>(TriggerType::trackingPulse);
      // Tracking types get level 0, the others the middle of the range, which is 1 for -1 to 3.
      foundLevel_ = tracking ? 0.0 : (searchMaximum_ + searchMinimum_) * 0.5;
      levelFound_ = true;
    }
  }
  ++searchCount_;
}

void qzTrigger::fire(uint64_t t, double d, uint64_t previousTimestamp, double previousDifference,
                     bool interpolate) {
  firedOnce_ = true;
  skippedCount_ = 0;
  // Equal differences would divide by zero, so the sample's own time is kept then.
  if (interpolate && d != previousDifference) {
    const double span = static_cast<double>(t - previousTimestamp);
    // For a difference of -1 at time 100 and 3 at time 104, the offset is 4 * -1 / 4 = -1 and the
    // crossing lands at 101. The negative offset becomes a huge unsigned number, and the
    // subtraction wraps back to the right time.
    t = previousTimestamp - static_cast<uint64_t>(truncateToInt64(span * previousDifference /
                                                                  (d - previousDifference)));
  }
  // Hold-off is measured from the interpolated time, not from the sample that revealed the
  // crossing.
  lastTriggerTime_ = t;
}

void qzTrigger::fireAt(uint64_t t) noexcept {
  firedOnce_ = true;
  skippedCount_ = 0;
  lastTriggerTime_ = t;
}

bool qzTrigger::takeFoundLevel() {
  if (!params_.findLevel || !levelFound_) return false;
  levelFound_ = false;
  // A zero count makes the next findLevel call start afresh. The found level and hysteresis stay
  // readable for the module.
  searchCount_ = 0;
  return true;
}

void qzTrigger::moveLowpassRecord(QzNode& node) {
  if (auto* doubles = dynamic_cast<qzData<CoreDouble>*>(&node)) {
    // lastDataChunk needs a chunk to return, so an empty node gets one first.
    if (doubles->chunks().empty()) doubles->growBy(1);
    auto& samples = doubles->lastDataChunk().samples;
    for (const auto& [t, value] : lowpassRecord_) samples.push_back(CoreDouble{t, value});
  }
  // Also runs when the node holds another type; the recorded values are then dropped.
  lowpassRecord_.clear();
}

// Takes its time from lastTriggerTime_, so fire or fireAt has to run first or the event carries
// the previous trigger's time.
void qzTrigger::appendBefore(std::deque<TriggerEvent>& queue, uint64_t limit, uint32_t word) const {
  if (params_.endless || queue.size() <= limit) queue.push_back(TriggerEvent{lastTriggerTime_, word});
}

bool qzTrigger::appendAfter(std::deque<TriggerEvent>& queue, uint64_t limit, uint64_t t, uint32_t word) const {
  queue.push_back(TriggerEvent{t, word});
  // With a limit of 1000, the 1000th entry is the first to ask for a stop; endless mode does not
  // ask.
  return !params_.endless && queue.size() >= limit;
}

// ---------------------------------------------------------------------------
// Value getters

double getDemodSampleValue(const CoreDemodSample& sample, int64_t source) {
  // The range check comes before the cast, which would turn a negative source into a huge index.
  if (source < 0 || source > 8) VORLIX_THROW(QZAPIException("Illegal source for demodulator trigger."));
  return selectSignal(sample, static_cast<uint64_t>(source));
}

double getImpedanceSampleValue(const CoreImpedanceSample& sample, int64_t source) {
  if (source < 0 || source > 7) VORLIX_THROW(QZAPIException("Illegal source for impedance trigger."));
  return selectSignal(sample, static_cast<uint64_t>(source));
}

double getAuxInSampleValue(const CoreAuxInSample& sample, int64_t source) {
  if (source != 6 && source != 7) VORLIX_THROW(QZAPIException("Illegal source for auxin trigger."));
  // Sources 6 and 7 keep the numbers that auxiliary inputs have on a demodulator and map to
  // signals 0 and 1 of this sample.
  return selectSignal(sample, static_cast<uint64_t>(source - 6));
}

// ---------------------------------------------------------------------------
// Trigger node translations

uint64_t signalIndexFromNode(std::string_view path, std::string_view signal) {
  const std::string lowerPath = boost::algorithm::to_lower_copy(std::string(path));
  const std::string s = boost::algorithm::to_lower_copy(std::string(signal));
  switch (groupOf(lowerPath)) {
    case NodeGroup::demodOrImp:
      if (s == "x" || s == "realz") return 0;
      if (s == "y" || s == "imagz") return 1;
      if (s == "r" || s == "absz") return 2;
      if (s == "theta" || s == "angle" || s == "phasez") return 3;
      if (s.starts_with("freq")) return 4;
      if (s == "phase") return 5;
      if (s == "auxin0" || s == "param0") return 6;
      if (s == "auxin1" || s == "param1") return 7;
      if (s == "dio") return 8;
      // Only the prefix is checked here; whether the hardware signal exists is decided by
      // hwTriggerIndexFromNode.
      if (s.starts_with("trig")) return kHardwareTriggerSource;
      break;
    case NodeGroup::auxin:
      if (s == "auxin0") return 6;
      if (s == "auxin1") return 7;
      break;
    case NodeGroup::counter:
      if (s == "value") return 9;
      if (s.starts_with("trig")) return kHardwareTriggerSource;
      break;
    case NodeGroup::triggerStream:
      // A trigger stream accepts whatever signal is given, even an empty one.
      return kHardwareTriggerSource;
    case NodeGroup::none:
      break;
  }
  // Reached by each break above. The message uses the caller's spelling, not the lowercased copy.
  illegalSource(path, signal);
}

uint64_t hwTriggerIndexFromNode(std::string_view path, std::string_view signal) {
  const std::string lowerPath = boost::algorithm::to_lower_copy(std::string(path));
  const std::string s = boost::algorithm::to_lower_copy(std::string(signal));
  const NodeGroup group = groupOf(lowerPath);
  const auto found = std::find_if(std::begin(kHwBits), std::end(kHwBits),
                                  [&s](const HwBits& entry) { return s == entry.signal; });
  if (found != std::end(kHwBits)) {
    // Stays 0 for auxiliary input and unknown paths, so these end in the same error as a signal
    // the group lacks.
    uint64_t bits = 0;
    if (group == NodeGroup::demodOrImp) bits = found->demodOrImp;
    if (group == NodeGroup::counter) bits = found->counter;
    if (group == NodeGroup::triggerStream) bits = found->triggerStream;
    if (bits != 0) return bits;
  }
  illegalHwSource(path, signal);
}

}  // namespace vorlix
