/*
 * Scores trial gains on the running instrument for a search that minimises the returned cost. The
 * constructor subscribes to the PID error stream and the destructor ends that subscription.
 * readStartVector has to run before the first trial, because the values it stores are what
 * bounded() limits the trials to. Each call of the object then writes the limited gains, collects
 * error samples and returns a cost from their mean and variance. The stop flag belongs to the
 * caller, is kept by pointer and must outlive the tuner.
 */
#include "modules/pid_advisor/pid_tuner.h"

#include <algorithm>
#include <array>
#include <boost/algorithm/string/predicate.hpp>
#include <cmath>
#include <cstring>
#include <sstream>

#include "foundation/logger.h"
#include "foundation/node_path.h"
#include "foundation/qz_exception.h"
#include "nodedata/qz_event.h"
#include "session/client_session.h"

namespace vorlix::detail {
namespace {

constexpr const char* kErrorStream = "/$device$/pids/$pid$/stream/error";
constexpr const char* kStreamRate = "/$device$/pids/$pid$/stream/rate";
// Only a request: each trial reads the node back and sizes its measurement from the rate found
// there.
constexpr double kRequestedStreamRate = 220000.0;
// The stop flag is checked between polls, so this also bounds how long a silent stream holds up a
// stop.
constexpr int64_t kPollTimeoutMs = 200;
// A trial stays within this factor of its start value.
constexpr double kTrialFactor = 10.0;
// Value type of an event of plain doubles; the other types carry a timestamp first.
constexpr uint32_t kPlainDouble = 1;
// Eight bytes of timestamp followed by an eight-byte double.
constexpr size_t kTimestampedSampleBytes = 16;

struct GainNode {
  int64_t bit;
  const char* path;
  const char* label;
};
// The order must match gainsOfMode and setGainsOfMode, because gain vectors carry no names, only
// positions.
constexpr std::array<GainNode, 4> kGainNodes{{
    {kModeP, "/$device$/pids/$pid$/p", " P = "},
    {kModeI, "/$device$/pids/$pid$/i", " I = "},
    {kModeD, "/$device$/pids/$pid$/d", " D = "},
    {kModeDLimit, "/$device$/pids/$pid$/dlimittimeconstant", " D Limit TC = "},
}};

// The gain nodes the mode selects, in vector order.
std::vector<GainNode> nodesOfMode(int64_t mode) {
  // Position k counts the selected gains, not the table rows: mode 5 gives P and D, so D is
  // element 1.
  std::vector<GainNode> nodes;
  for (const GainNode& node : kGainNodes) {
    if ((mode & node.bit) != 0) nodes.push_back(node);
  }
  return nodes;
}

}  // namespace

Tuner::Tuner(ClientSession& session, const std::string& device, uint64_t pidIndex, const DeviceParams& deviceParams,
             const AdvisorParams& params, const std::atomic<bool>& stopFlag)
    : session_(session),
      device_(device),
      pidIndex_(pidIndex),
      replacer_("device", device),
      deviceParams_(deviceParams),
      params_(params),
      stopFlag_(&stopFlag),
      event_(std::make_shared<QZEvent>()) {
  // Must come before the first path() call, as the patterns also contain the pid placeholder.
  replacer_.setUnsigned("pid", pidIndex);
  session_.subscribe(NodePath(path(kErrorStream)));
  session_.setDouble(NodePath(path(kStreamRate)), kRequestedStreamRate);
}

Tuner::Tuner(const Tuner& other) = default;

Tuner::~Tuner() {
  try {
    session_.unsubscribe(NodePath(path(kErrorStream)));
  } catch (...) {
    VORLIX_LOG(warning) << "Could not unsubscribe PID stream.";
  }
}

std::string Tuner::path(const std::string& pattern) const { return replacer_.replace(pattern); }

std::vector<double> Tuner::readStartVector() {
  // The start values come from the device and not from params_, and a repeated call replaces the
  // old bounds.
  start_.clear();
  for (const GainNode& node : nodesOfMode(params_.tunerMode)) {
    start_.push_back(session_.getDouble(NodePath(path(node.path))));
  }
  return start_;
}

std::vector<double> Tuner::bounded(const std::vector<double>& gains) const {
  std::vector<double> trial = gains;
  const std::vector<GainNode> nodes = nodesOfMode(params_.tunerMode);
  for (size_t k = 0; k < trial.size() && k < nodes.size(); ++k) {
    double value = trial[k];
    if (k < start_.size()) {
      const double start = start_[k];
      // A gain that starts at 0 has no range to scale, so it stays switched off for the whole
      // search.
      if (start == 0.0) {
        value = 0.0;
      } else {
        // min and max keep the bounds ordered for negative gains, as std::clamp requires: a start
        // of -2 gives -20 to -0.2.
        const double low = std::min(start / kTrialFactor, start * kTrialFactor);
        const double high = std::max(start / kTrialFactor, start * kTrialFactor);
        value = std::isfinite(value) ? std::clamp(value, low, high) : start;
      }
    }
    // Applied last, so the device interval wins over the factor of ten. A value of 0 is exempt. At
    // a maxRate of 14062500 Hz the interval is about 103 ns to 2.33 ms.
    if (nodes[k].bit == kModeDLimit && value != 0.0 && deviceParams_.maxRate > 0.0) {
      const auto [low, high] = derivativeLimitInterval(deviceParams_.maxRate);
      value = std::isfinite(value) ? std::clamp(value, low, high) : low;
    }
    // The negated comparison is also true for NaN, so a NaN trial is replaced too.
    if (!(value == trial[k])) {
      VORLIX_LOG(debug) << "PID tuner: trial" << nodes[k].label << trial[k] << " clamped to " << value << ".";
      trial[k] = value;
    }
  }
  return trial;
}

// Writes the values as given, without the limits that operator() applies.
void Tuner::writeGains(const std::vector<double>& gains) {
  const std::vector<GainNode> nodes = nodesOfMode(params_.tunerMode);
  for (size_t k = 0; k < gains.size() && k < nodes.size(); ++k) {
    session_.setDouble(NodePath(path(nodes[k].path)), gains[k]);
  }
}

double Tuner::operator()(const std::vector<double>& gains) {
  // Every trial, also one that measures little, gives a stop its chance.
  if (stopFlag_->load()) throw QZInterruptException();
  const std::vector<double> trial = bounded(gains);
  const std::vector<GainNode> nodes = nodesOfMode(params_.tunerMode);
  std::ostringstream text;
  for (size_t k = 0; k < trial.size() && k < nodes.size(); ++k) {
    session_.setDouble(NodePath(path(nodes[k].path)), trial[k]);
    text << nodes[k].label << trial[k];
  }
  VORLIX_LOG(debug) << text.str();
  session_.sync();

  // At 220000 samples per second and the default 0.05 s this asks for 11000 samples.
  const double samples = session_.getDouble(NodePath(path(kStreamRate))) * params_.tunerAverageTime;
  // A measurement shorter than one sample still takes one: a trial that measured
  // nothing would cost the same as every other, and the search would never end.
  const uint64_t n = samples >= 1.0 && std::isfinite(samples) ? static_cast<uint64_t>(samples) : 1;
  const std::string errorPath = path(kErrorStream);
  uint64_t count = 0;
  double mean = 0.0;
  double m2 = 0.0;
  while (count < n) {
    if (stopFlag_->load()) throw QZInterruptException();
    QZEvent& event = *event_;
    session_.pollValue(event, kPollTimeoutMs);
    // Going round again leads back to the stop check. The loop has no time limit of its own.
    if (event.valueType == 0 || event.count == 0) continue;
    // The session may deliver events of other nodes. strnlen copes with a path that fills its
    // array without a terminator.
    if (!boost::algorithm::iequals(std::string(event.path, strnlen(event.path, sizeof(event.path))), errorPath)) {
      continue;
    }
    const auto* bytes = static_cast<const uint8_t*>(event.value);
    const size_t stride = event.valueType == kPlainDouble ? sizeof(double) : kTimestampedSampleBytes;
    const size_t offset = event.valueType == kPlainDouble ? 0 : sizeof(uint64_t);
    // Samples beyond n in the last event are dropped.
    for (uint32_t s = 0; s < event.count && count < n; ++s) {
      double value = 0.0;
      std::memcpy(&value, bytes + s * stride + offset, sizeof(value));
      ++count;
      // Running mean and squared deviation, without storing samples: 1 then 3 gives mean 2 and m2
      // = (3 - 2) · 2 = 2.
      const double delta = value - mean;
      mean += delta / static_cast<double>(count);
      m2 += (value - mean) * delta;
    }
  }
  // n is at least 1, so count is not 0 here. For samples 1 and 3 the variance is 1 and the cost 1
  // + 4 = 5, so both noise and a constant offset make a trial worse.
  const double variance = m2 / static_cast<double>(count);
  return variance * variance + mean * mean;
}

}  // namespace vorlix::detail
