// The preparation of a general sweep: parameter checks, the survey of the
// devices' channels, the choice of fast or synchronous mode, the filter set-up of
// the bandwidth control and the plan of every point.
#include <boost/algorithm/string/predicate.hpp>
#include <boost/regex.hpp>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstring>
#include <limits>

#include "foundation/demodulator_filter.h"
#include "foundation/hw_time_constant.h"
#include "foundation/logger.h"
#include "foundation/node_path.h"
#include "foundation/qz_exception.h"
#include "modules/framework/module_param.h"
#include "modules/sweeper/device_utils.h"
#include "modules/sweeper/general_sweeper.h"
#include "modules/sweeper/sweep_plan.h"
#include "nodedata/event_reader.h"
#include "nodedata/qz_event.h"
#include "session/client_session.h"
#include "session/path_helpers.h"

namespace vorlix::detail {

// What the demodulator survey leaves for the plan.
struct DemodSurvey {
  // Start value of a minimum search and at the same time its cap: it stays 1e6 when no demodulator
  // is in use or none reports a lower rate. planSweep divides by it to get the time for the
  // averaging samples.
  double smallestRate = 1e6;
  uint32_t smallestHarmonic = std::numeric_limits<uint32_t>::max();
  // Tells a harmonic that was read from the start value above. While it is false, planSweep hands
  // 0 to the point plan instead of the huge start value.
  bool harmonicFound = false;
};

namespace {

// Settings of bandwidthControl_. With 0 the filters on the device are taken as they are, with 2
// the bandwidth is derived from the frequencies. Other values mean a fixed bandwidth, given in
// sweepBandwidth_.
constexpr int32_t kManualBandwidth = 0;
constexpr int32_t kAutomaticBandwidth = 2;
// How many events the preparation of a synchronous sweep polls to learn the nodes.
constexpr int kLearningPolls = 10;
// Longest wait of one poll. Learning stops at the first poll that brings nothing, so a quiet
// device costs about one timeout and not ten.
constexpr int64_t kPollTimeoutMs = 500;
// The range-stepping times set on devices whose impedance channels auto-range.
constexpr double kInvalidateTime = 0.08;
// Filter orders the sweep plans for.
constexpr int64_t kMaxFilterOrder = 8;

// resetState uses it with regex_match, so the whole path must fit: "oscs/3/freq" counts in upper
// or lower case, but "/oscs/3/freq" and "oscs/12/freq" do not. The static local compiles the
// pattern once.
const boost::regex& sweptOscillatorNode() {
  static const boost::regex pattern("oscs/[0-9]/freq", boost::regex::icase);
  return pattern;
}

// Builds the absolute path of a channel's node: serial "dev1", kind "demods", index 3 and node
// "rate" give "/dev1/demods/3/rate".
std::string channelPath(const SweeperDevice& device, const char* kind, uint64_t index, const char* node) {
  return "/" + device.serial + "/" + kind + "/" + std::to_string(index) + "/" + node;
}

// Ratio of the signal frequency to the cutoff of a cascade of `order` first-order low-passes,
// turned round so that frequency times factor gives the cutoff that reaches the suppression in dB.
// For 80 dB and order 4, 10^(80/40) - 1 = 99 and the factor is about 0.1. Without a wanted
// suppression the factor is so large that the result never limits the bandwidth.
double dampingFactor(double omegaSuppression, int64_t order) {
  return omegaSuppression > 0
             ? 1.0 / std::sqrt(std::pow(10.0, omegaSuppression / (10.0 * static_cast<double>(order))) - 1.0)
             : 1e9;
}

}  // namespace

// Runs before anything is read from or written to a device, so a sweep with bad parameters is
// refused without changing the instrument.
void GeneralSweeper::checkSweepParameters() const {
  if (device_.empty()) {
    VORLIX_THROW(QZAPIException("Device has not been set. The parameter 'device' must be set to a device ID in order "
                                "for the sweeper module to work."));
  }
  // The message reads backwards; callers rely on its text.
  if (start_ >= stop_) VORLIX_THROW(QZAPIException("Sweep stop value is larger than start value."));
  if (sampleCount_ < 2) VORLIX_THROW(QZAPIException("At least two samples must be recorded in a sweep."));
  if (settlingTime_ < 0) VORLIX_THROW(QZAPIException("Sweep settling time must be equal or larger zero."));
}

// Sizes the channel lists to what each device reports. resize keeps entries left from an earlier
// sweep, hence the explicit reset of every channel before the later surveys fill them.
void GeneralSweeper::surveyChannels() {
  for (SweeperDevice& device : devices_) {
    device.demods.resize(countDeviceNodes(device.serial, "demods"));
    device.imps.resize(countDeviceNodes(device.serial, "imps"));
    device.boxcars.resize(countDeviceNodes(device.serial, "boxcars"));
    for (auto& demod : device.demods) demod.reset();
    for (auto& imp : device.imps) imp.reset();
    for (auto& boxcar : device.boxcars) boxcar.reset();
  }
}

// Subscribes the swept node where its values are needed in the data stream: on Pralo devices when
// an oscillator frequency is swept, and on any device when the sinc filter is requested. Other
// devices are passed over.
void GeneralSweeper::subscribeGridNodes() {
  for (SweeperDevice& device : devices_) {
    if (gridIsOscillatorFrequency_ && device.family == DeviceFamily::Pralo) {
      VORLIX_LOG(status) << "Device is an Pralo.";
    } else if (!sincFilter_) {
      continue;
    }
    // The grid node is the same for all devices, so an empty one ends the whole loop and not just
    // this device.
    if (gridNode_.empty()) {
      VORLIX_LOG(warning) << "Tried to subscribe to an empty grid node.";
      return;
    }
    device.gridPath = NodePath("/" + device.serial + "/" + gridNode_).str();
    subscribeDevicePath(device.gridPath, true);
  }
}

// Finds out which oscillator is swept and which demodulators follow it. It needs the provisional
// fastMode_ set just before, and its hasActiveChannel flags then decide whether resetState keeps
// that mode.
void GeneralSweeper::surveyOscillatorsAndImpedance() {
  if (fastMode_) {
    // Split at "/", a run of "/" counting as one.
    std::vector<std::string> parts;
    std::string part;
    // The added "/" flushes the last part, so "oscs/3/freq" gives "oscs", "3" and "freq" and the
    // swept oscillator becomes 3.
    for (const char c : gridNode_ + "/") {
      if (c != '/') {
        part += c;
      } else if (!part.empty()) {
        parts.push_back(std::move(part));
        // A moved-from string has an unspecified value, so it is cleared before the next part is
        // collected.
        part.clear();
      }
    }
    if (parts.size() >= 3 && !parts[1].empty() && std::all_of(parts[1].begin(), parts[1].end(), ::isdigit)) {
      sweptOscillator_ = std::stoull(parts[1]);
      VORLIX_LOG(debug) << "Oscillator index " << sweptOscillator_ << " for path " << gridNode_;
    } else {
      VORLIX_LOG(warning) << "Oscillator index not found for path " << gridNode_;
    }
  }
  for (SweeperDevice& device : devices_) {
    device.hasActiveChannel = false;
    for (uint64_t d = 0; d < device.demods.size(); ++d) {
      SweeperDemodState& demod = device.demods[d];
      try {
        // One failed read is taken to mean that the device has no oscselect nodes at all. The
        // handler then fills every demodulator of the device from a table, including those already
        // read, and leaves the loop.
        demod.oscillator = session().getInt(NodePath(channelPath(device, "demods", d, "oscselect")));
      } catch (const QZAPIException&) {
        // Devices without oscselect nodes tie their demodulators to fixed oscillators.
        static constexpr int64_t kTamberTable[8] = {0, 0, 0, 1, 1, 1, 0, 1};
        static constexpr int64_t kOtherTable[8] = {0, 0, 0, 0, 1, 1, 1, 1};
        if (!device.isTamber) {
          VORLIX_LOG(error) << "All newer devices should have a valid oscselect node for the demodulators.";
        }
        const int64_t* table = device.isTamber ? kTamberTable : kOtherTable;
        for (uint64_t i = 0; i < device.demods.size(); ++i) {
          SweeperDemodState& fallback = device.demods[i];
          // Beyond the table a demodulator counts as not following the sweep.
          const bool known = i < 8;
          if (known) fallback.oscillator = table[i];
          fallback.active = fastMode_ && known && static_cast<uint64_t>(table[i]) == sweptOscillator_;
          device.hasActiveChannel = device.hasActiveChannel || (fallback.active && fallback.subscribed);
        }
        break;
      }
      // The sign is tested before the cast because a negative index would turn into a huge
      // unsigned one. In synchronous mode no demodulator is marked active here.
      demod.active = fastMode_ && demod.oscillator >= 0 && static_cast<uint64_t>(demod.oscillator) == sweptOscillator_;
      device.hasActiveChannel = device.hasActiveChannel || (demod.active && demod.subscribed);
    }
    twoTerminal_ = false;
    // Impedance nodes are optional. If a read fails, the flags set up to then stay, the remaining
    // impedance channels of this device are skipped and the survey goes on with the next device.
    try {
      for (uint64_t c = 0; c < device.imps.size(); ++c) {
        SweeperImpedanceState& imp = device.imps[c];
        // The enable flag is read for every impedance channel, the remaining nodes only for
        // subscribed ones.
        imp.enabled = session().getInt(NodePath(channelPath(device, "imps", c, "enable"))) == 1;
        if (!imp.subscribed) continue;
        const int64_t oscillator = session().getInt(NodePath(channelPath(device, "imps", c, "demod/oscselect")));
        const int64_t voltage = session().getInt(NodePath(channelPath(device, "imps", c, "voltage/demodselect")));
        const int64_t current = session().getInt(NodePath(channelPath(device, "imps", c, "current/demodselect")));
        const int64_t mode = session().getInt(NodePath(channelPath(device, "imps", c, "mode")));
        twoTerminal_ = twoTerminal_ || mode == 1;
        // Marks a demodulator as feeding an impedance channel, which lets later steps treat it as
        // in use and keeps configureBandwidth from changing its sinc setting. An index outside the
        // list is ignored. hasActiveChannel is set even if the demodulator runs on another
        // oscillator, so a subscribed impedance channel is enough to keep fast mode.
        const auto use = [&](int64_t index) {
          if (index < 0 || static_cast<uint64_t>(index) >= device.demods.size()) return;
          SweeperDemodState& demod = device.demods[static_cast<uint64_t>(index)];
          demod.active = demod.active || (fastMode_ && oscillator == demod.oscillator);
          demod.usedByImpedance = true;
          device.hasActiveChannel = true;
        };
        // Mode 0 measures with a voltage and a current demodulator. In other modes, among them the
        // two-terminal mode 1, only the current demodulator takes part.
        if (mode == 0) use(voltage);
        use(current);
        imp.demodRate = session().getDouble(NodePath(channelPath(device, "imps", c, "demod/rate")));
        // currentDemod is unsigned, so a negative selection is stored as 0. surveyImpedanceRanging
        // checks it against the list size before using it.
        imp.currentDemod = current < 0 ? 0 : static_cast<uint64_t>(current);
      }
    } catch (const QZAPIException&) {
      VORLIX_LOG(warning) << "Cannot access impedance registers.";
    }
  }
}

// Settles the filters by one of three routes. Manual control only reads the device, fast mode sets
// the order and makes sure data flows, and synchronous mode also sets sinc and one common time
// constant. All routes leave demod.rate filled for the demodulators in use, which
// surveyDemodulators relies on.
void GeneralSweeper::configureBandwidth() {
  const auto demodNode = [](const SweeperDevice& device, uint64_t d, const char* node) {
    return NodePath(channelPath(device, "demods", d, node));
  };
  if (bandwidthControl_ == kManualBandwidth) {
    double largestTc = 0.0;
    int64_t largestTcOrder = 1;
    // Starts below zero so that even a demodulator with a time constant of 0 supplies a settling
    // factor.
    double largestSettling = -1.0;
    for (SweeperDevice& device : devices_) {
      for (uint64_t d = 0; d < device.demods.size(); ++d) {
        SweeperDemodState& demod = device.demods[d];
        if (demod.inUse()) {
          const double tc = session().getDouble(demodNode(device, d, "timeconstant"));
          demod.rate = session().getDouble(demodNode(device, d, "rate"));
          const int64_t order = session().getInt(demodNode(device, d, "order"));
          const double factor = DemodulatorFilter(order).settlingTimeFactor(settlingInaccuracy_);
          // Two maxima are tracked apart. The longest time constant determines sweepBandwidth_,
          // while the longest settling, factor times time constant, determines settlingFactor_.
          // They may come from different demodulators, since a higher order settles more slowly at
          // the same time constant.
          if (tc > largestTc) {
            largestTc = tc;
            largestTcOrder = order;
          }
          if (factor * tc > largestSettling) {
            largestSettling = factor * tc;
            settlingFactor_ = factor;
          }
        }
        // Publishes the factor found as the module parameter. The member is updated first, so both
        // agree once the parameter is set, and an unchanged value causes no write.
        if (settlingTc_ != settlingFactor_) {
          settlingTc_ = settlingFactor_;
          settlingTcParam_->setDouble(settlingFactor_);
        }
      }
    }
    if (largestTc == 0) {
      VORLIX_LOG(error) << "Timeconstant is zero. This condition is illegal and could "
                        << "only be triggered if no demodulator is subscribed.";
    }
    sweepBandwidth_ = DemodulatorFilter(largestTcOrder).timeConstantToBandwidthNEBW(largestTc);
    return;
  }
  if (fastMode_) {
    // One demodulator in use with a rate above 0.01 is enough to leave all rates alone. Only if
    // there is none are all demodulators in use raised to 200, because a sweep without samples
    // could not finish its points.
    bool anyFastRate = false;
    for (SweeperDevice& device : devices_) {
      for (uint64_t d = 0; d < device.demods.size(); ++d) {
        SweeperDemodState& demod = device.demods[d];
        if (demod.inUse()) session().setInt(demodNode(device, d, "order"), filterOrder_);
        // The rate is read after the order has been written, and for unused demodulators too, so
        // the stored state covers the whole device.
        demod.rate = session().getDouble(demodNode(device, d, "rate"));
        demod.order = filterOrder_;
        if (demod.inUse() && demod.rate > 0.01) anyFastRate = true;
      }
    }
    if (!anyFastRate) {
      VORLIX_LOG(warning) << "All subscribed demodulator sampling rates are smaller than 10mHz. "
                          << "Will force higher value.";
      for (SweeperDevice& device : devices_) {
        for (uint64_t d = 0; d < device.demods.size(); ++d) {
          if (!device.demods[d].inUse()) continue;
          session().setDouble(demodNode(device, d, "rate"), 200.0);
          device.demods[d].rate = 200.0;
        }
      }
    }
    return;
  }
  // Synchronous mode: a bandwidth that damps every demodulator's own frequency.
  const DemodulatorFilter filter(filterOrder_);
  const double damping = dampingFactor(omegaSuppression_, filterOrder_);
  // A fixed bandwidth of zero or less cannot be used and is handled as automatic.
  const bool autoBandwidth = bandwidthControl_ == kAutomaticBandwidth || sweepBandwidth_ <= 0;
  // Upper limit of the automatic bandwidth. The loop below only lowers it, so the slowest
  // demodulator decides for all of them.
  if (autoBandwidth) sweepBandwidth_ = 2000.0;
  for (SweeperDevice& device : devices_) {
    for (uint64_t d = 0; d < device.demods.size(); ++d) {
      SweeperDemodState& demod = device.demods[d];
      if (!demod.inUse()) continue;
      const double f =
          session().getDouble(NodePath("/" + device.serial + "/oscs/" + std::to_string(demod.oscillator) + "/freq"));
      // Written as a negation so that NaN is skipped as well as zero and negative values. A
      // frequency of zero would pull the common bandwidth down to zero.
      if (!(f > 0)) continue;
      const double omega = f * damping * filter.factorNEBW();
      // The sinc setting of an impedance demodulator is only read, never changed. It still takes
      // part in the choice of the bandwidth.
      if (demod.usedByImpedance) {
        demod.sinc = session().getInt(demodNode(device, d, "sinc")) == 1;
      } else {
        // With automatic control the sinc filter is used below 50 Hz. With a fixed bandwidth it is
        // used when the low-pass would have to be narrower than requested to damp the signal
        // frequency. Both need the sinc option to be on.
        demod.sinc = sincFilter_ && (autoBandwidth ? f < 50 : omega < sweepBandwidth_);
        session().setInt(demodNode(device, d, "sinc"), demod.sinc ? 1 : 0);
      }
      // With sinc the limit is the frequency itself, at most 50: 30 Hz gives 30. Without it the
      // limit is the bandwidth that reaches the wanted suppression.
      if (autoBandwidth) sweepBandwidth_ = std::min(sweepBandwidth_, demod.sinc ? std::min(f, 50.0) : omega);
    }
  }
  const double tc = filter.timeConstantToBandwidthNEBW(sweepBandwidth_);
  for (SweeperDevice& device : devices_) {
    for (uint64_t d = 0; d < device.demods.size(); ++d) {
      if (!device.demods[d].inUse()) continue;
      session().setInt(demodNode(device, d, "order"), filterOrder_);
      session().setDouble(demodNode(device, d, "timeconstant"), tc);
    }
    // A second pass, so that the rates are read back only after all filter settings of this device
    // have been written.
    for (uint64_t d = 0; d < device.demods.size(); ++d) {
      device.demods[d].rate = session().getDouble(demodNode(device, d, "rate"));
      device.demods[d].order = filterOrder_;
    }
  }
}

// Reads the filters back from the devices, so that the plan rests on the values in force and not
// on those requested. It must follow configureBandwidth, which fills demod.rate and changes the
// nodes read here.
void GeneralSweeper::surveyDemodulators(DemodSurvey& survey) {
  sincActive_ = false;
  for (SweeperDevice& device : devices_) {
    for (uint64_t d = 0; d < device.demods.size(); ++d) {
      SweeperDemodState& demod = device.demods[d];
      if (demod.inUse()) {
        demod.timeConstant = session().getDouble(NodePath(channelPath(device, "demods", d, "timeconstant")));
        demod.order = session().getInt(NodePath(channelPath(device, "demods", d, "order")));
        demod.harmonic = session().getInt(NodePath(channelPath(device, "demods", d, "harmonic")));
        const int64_t sinc = session().getInt(NodePath(channelPath(device, "demods", d, "sinc")));
        demod.bandwidth = DemodulatorFilter(demod.order).timeConstantToBandwidthNEBW(demod.timeConstant);
        demod.sinc = sinc == 1;
        // When the sweep controls the bandwidth in fast mode, sinc filters are switched off on the
        // device and in the stored state. anySincFilter_ then stays false for the point plan.
        if (bandwidthControl_ != kManualBandwidth && fastMode_) {
          session().setInt(NodePath(channelPath(device, "demods", d, "sinc")), 0);
          demod.sinc = false;
        } else {
          anySincFilter_ = anySincFilter_ || sinc != 0;
          if (demod.active) sincActive_ = sincActive_ || anySincFilter_;
        }
        if (demod.rate < survey.smallestRate) survey.smallestRate = demod.rate;
        const auto harmonic = static_cast<uint32_t>(demod.harmonic);
        if (harmonic < survey.smallestHarmonic) {
          survey.smallestHarmonic = harmonic;
          survey.harmonicFound = true;
        }
      }
      VORLIX_LOG(debug) << "D" << d << " " << device.serial << ": subscribed=" << demod.subscribed
                        << ", active=" << demod.active << ", sinc=" << demod.sinc << ", harm=" << demod.harmonic
                        << ", order=" << demod.order << ", rate=" << demod.rate << ", tc=" << demod.timeConstant;
    }
  }
}

// Prepares a new sweep from the current parameters. The order matters: channels are counted before
// they are surveyed, the mode is final before filters are written, and the filters are set before
// they are read back for the plan.
void GeneralSweeper::resetState() {
  VORLIX_LOG(debug) << "Sweep execute, averaging " << averagingSample_ << " samples " << averagingTime_ << " s or "
                    << averagingTc_ << " x tc, settling " << settlingTime_ << "s or " << settlingTc_ << " x tc ("
                    << settlingInaccuracy_ << ")";
  checkSweepParameters();
  surveyChannels();
  subscribeGridNodes();
  // Provisional, from the path alone. The survey on the next line needs it to mark active
  // demodulators, and it is withdrawn below if no device has an active channel.
  fastMode_ = boost::regex_match(gridNode_, sweptOscillatorNode());
  surveyOscillatorsAndImpedance();

  if (!gridIsOscillatorFrequency_) {
    VORLIX_LOG(status) << "Sweeper will run in slower synchronous set mode "
                       << "as sweep parameter is not a oscillator frequency.";
  } else if (std::none_of(devices_.begin(), devices_.end(),
                          [](const SweeperDevice& device) { return device.hasActiveChannel; })) {
    fastMode_ = false;
    VORLIX_LOG(warning) << "Sweeper will run in slower synchronous set mode. "
                        << "Enable controlled demodulators to get fast mode.";
  }

  bool anyDemodInUse = false;
  for (const SweeperDevice& device : devices_) {
    const auto [found, demod] = firstUsedDemod(device);
    if (!found) continue;
    anyDemodInUse = true;
    // Zero means not yet determined. The probe is skipped once a value is stored, and also under
    // manual control, where the sweep leaves the filters alone.
    if (minTimeConstant_ == 0 && bandwidthControl_ != kManualBandwidth) minTimeConstant_ = probeMinTimeConstant(demod);
  }

  filterOrder_ = order_;
  // Order 0 means taking the order from the device: the first device with a used demodulator
  // supplies it. If there is none, or it reports 0, order 4 is used.
  if (order_ == 0) {
    filterOrder_ = 0;
    for (const SweeperDevice& device : devices_) {
      const auto [found, demod] = firstUsedDemod(device);
      if (!found) continue;
      filterOrder_ = session().getInt(NodePath(channelPath(device, "demods", demod, "order")));
      break;
    }
    if (filterOrder_ == 0) filterOrder_ = 4;
  }
  if (filterOrder_ < 0) VORLIX_THROW(QZAPIException("Order must be larger than zero."));

  if (fastMode_) {
    for (SweeperDevice& device : devices_) {
      if (!device.imps.empty()) triggerImpedanceAutoSuppress(device, 0);
    }
  }
  // Default for the chosen order. It has to be set before configureBandwidth, which replaces it
  // under manual control with the factor of the slowest demodulator.
  settlingFactor_ = DemodulatorFilter(filterOrder_).settlingTimeFactor(settlingInaccuracy_);
  anySincFilter_ = false;
  configureBandwidth();
  VORLIX_LOG(debug) << "Sweep fast: " << fastMode_ << ", bandwidth control: " << bandwidthControl_
                    << ", bw: " << sweepBandwidth_;
  DemodSurvey survey;
  surveyDemodulators(survey);
  for (int64_t n = 1; n <= kMaxFilterOrder; ++n) {
    // Widest bandwidth for order n, given by the shortest time constant and, under automatic
    // control, also capped by maxBandwidth_. Order 1 is stored at index 0.
    double limit = DemodulatorFilter(n).timeConstantToBandwidthNEBW(minTimeConstant_);
    if (bandwidthControl_ == kAutomaticBandwidth) limit = std::min(limit, maxBandwidth_);
    maxBandwidthPerOrder_[static_cast<size_t>(n - 1)] = limit;
  }
  planSweep(survey, anyDemodInUse);
}

// Turns the survey into settings per point, brings them into scan order, resets the progress
// counters and readies the devices for the first point. Everything up to the scan ordering works
// on the ascending grid.
void GeneralSweeper::planSweep(const DemodSurvey& survey, bool anyDemodInUse) {
  const bool logarithmic = xMapping_ == 1;
  logAutoBandwidth_ = logarithmic && bandwidthControl_ == kAutomaticBandwidth;
  std::vector<double> grid = makeSweepGrid(start_, stop_, sampleCount_, logarithmic);

  PointPlanSettings settings;
  settings.fastMode = fastMode_;
  settings.bandwidthControl = bandwidthControl_;
  settings.sincFilter = sincFilter_;
  settings.anySincFilter = anySincFilter_;
  settings.bandwidthOverlap = bandwidthOverlap_;
  settings.filterOrder = filterOrder_;
  settings.sweepBandwidth = sweepBandwidth_;
  settings.maxBandwidth = maxBandwidthPerOrder_;
  settings.omegaSuppression = omegaSuppression_;
  settings.smallestHarmonic = survey.harmonicFound ? survey.smallestHarmonic : 0;
  settings.demodInUse = anyDemodInUse;
  settings.settlingTime = settlingTime_;
  settings.settlingFactor = settlingFactor_;
  settings.averagingTc = averagingTc_;

  // Boxcars: a boxcar on a fixed oscillator needs two of its windows; one on the
  // swept oscillator two of its periods of each point.
  try {
    for (const SweeperDevice& device : devices_) {
      for (uint64_t b = 0; b < device.boxcars.size(); ++b) {
        if (!device.boxcars[b].subscribed) continue;
        const bool enabled = session().getInt(NodePath(channelPath(device, "boxcars", b, "enable"))) == 1;
        const int64_t periods = session().getInt(NodePath(channelPath(device, "boxcars", b, "periods")));
        const int64_t oscillator = session().getInt(NodePath(channelPath(device, "boxcars", b, "oscselect")));
        const double f =
            session().getDouble(NodePath("/" + device.serial + "/oscs/" + std::to_string(oscillator) + "/freq"));
        if (fastMode_ && oscillator >= 0 && static_cast<uint64_t>(oscillator) == sweptOscillator_) {
          settings.boxcarFollows = true;
          settings.followPeriods = static_cast<double>(periods);
        } else if (f > 0) {
          // The longest window wins. With 100 periods at 1000 Hz, two windows take 0.2 s.
          settings.boxcarTime = std::max(settings.boxcarTime, 2.0 * static_cast<double>(periods) / f);
        }
        // Only a warning: a disabled boxcar still counts in the timing above.
        if (!enabled) {
          VORLIX_LOG(warning) << "Boxcar " << b << " is subscribed but not enabled.";
        }
      }
    }
  } catch (const QZAPIException&) {
    VORLIX_LOG(warning) << "Cannot access boxcar registers.";
  }

  const double bandwidthOverhead = bandwidthControl_ == kManualBandwidth ? 0.005
                                   : bandwidthControl_ == kAutomaticBandwidth ? 0.007
                                                                              : 0.006;
  // Estimated seconds per point on top of settling and averaging in the plan. In fast mode with
  // automatic bandwidth, 10 samples at a rate of 1000 give 0.015 + 0.01 + 0.007 = 0.032 s.
  perPointOverhead_ = (fastMode_ ? 0.015 : 0.1) +
                      (anyDemodInUse ? static_cast<double>(averagingSample_) / survey.smallestRate : 0.0) +
                      bandwidthOverhead;
  // The time constants of the first device's family serve the whole plan. The empty case is
  // guarded because front() on an empty vector is undefined.
  const HwTimeConstant hardware(devices_.empty() ? DeviceFamily::Vesk : timeConstantFamily(devices_.front().family));

  if (!fastMode_) {
    for (const SweeperDevice& device : devices_) {
      for (uint64_t d = 0; d < device.demods.size(); ++d) {
        const SweeperDemodState& demod = device.demods[d];
        if (!demod.subscribed || !demod.sinc) continue;
        const int64_t oscillator = session().getInt(NodePath(channelPath(device, "demods", d, "oscselect")));
        const int64_t harmonic = session().getInt(NodePath(channelPath(device, "demods", d, "harmonic")));
        const double f =
            session().getDouble(NodePath("/" + device.serial + "/oscs/" + std::to_string(oscillator) + "/freq"));
        // The sinc window is one period of the demodulated harmonic, and the longest is kept:
        // harmonic 2 at 25 Hz needs 1 / 50 = 0.02 s.
        if (f > 0) settings.sincWindow = std::max(settings.sincWindow, 1.0 / (static_cast<double>(harmonic) * f));
      }
    }
  }

  storePlan(planSweepPoints(grid, settings, hardware));
  // The grid is moved only after planSweepPoints has read it. surveyImpedanceRanging then needs
  // grid_ in place for the one-period pass.
  grid_ = std::move(grid);

  surveyImpedanceRanging();
  readFrequencyLimits();
  VORLIX_LOG(debug) << "Used settlingTimeFactor " << settlingFactor_;

  // All vectors per point go through the same reordering, so that one index still means the same
  // point in each. This must follow surveyImpedanceRanging, which rewrites the plan in grid order.
  applyScanOrder(grid_, scan_);
  applyScanOrder(pointBandwidth_, scan_);
  applyScanOrder(pointTimeConstant_, scan_);
  applyScanOrder(pointSettlingTime_, scan_);
  applyScanOrder(pointSinc_, scan_);
  applyScanOrder(pointOnePeriod_, scan_);
  applyScanOrder(pointAveragingTc_, scan_);
  // Only the planned time is doubled here. The overhead per point is added further down from the
  // final number of points.
  if (scan_ == kScanBidirectional) totalTime_ *= 2;
  // Taken after the reordering, so that the vectors assigned below match the final grid.
  const uint64_t n = grid_.size();
  measureOrder_ = buildMeasureOrder(n, scan_);

  pointSetTimestamp_.assign(n, 0);
  pointValidFrom_.assign(n, 0);
  for (SweeperDevice& device : devices_) device.pointValidFrom.assign(n, 0);
  pointSkipped_.assign(n, false);
  loopsDone_ = 0;
  phase_ = 0;
  pointsDone_ = 0;
  pointCount_ = n;
  currentIndex_ = measureOrder_.at(0);
  pointsSet_ = 0;
  awgTracker_ = AwgSweepTracker(awgTriggerMask_, gridIsAwgTrigger_);
  // NaN is unequal to every value, so a comparison with the first time constant cannot take it for
  // unchanged.
  lastTimeConstant_ = std::numeric_limits<double>::quiet_NaN();

  if (fastMode_) {
    for (SweeperDevice& device : devices_) {
      if (!device.imps.empty()) triggerImpedanceAutoSuppress(device, 0);
    }
    for (const SweeperDevice& device : devices_) {
      const NodePath gridPath("/" + device.serial + "/" + gridNode_);
      gridValue_ = session().getDouble(gridPath);
      // The first set of the sweep must be a change that the device reports.
      if (std::fabs(grid_[currentIndex_] - gridValue_) < device.frequencyResolution) {
        // Moves the oscillator one percent away: a first point of 1000 Hz is preceded by 1010 Hz.
        session().setDouble(gridPath, grid_[currentIndex_] * 1.01);
      }
    }
  }
  echoAllDevices();

  if (results_.anyNodeEmpty() || results_.allChunksStarted()) results_.growChunks();
  results_.trimChunks(historyLength);
  // Must come before the learning step, which registers only nodes that have no entry yet.
  statistics_.clear();
  if (!fastMode_) learnSubscribedNodes();
  if (awgControl_) restartAwgSweep();
  totalTime_ = static_cast<double>(n) * perPointOverhead_ + totalTime_;
  remainingTime_ = totalTime_;
  // A sweep under AWG control does not start its clock here. Otherwise elapsed time counts from
  // the end of the preparation.
  if (!awgControl_) {
    speedFactor_ = 1.0;
    startClock_ = steadyNanoseconds();
    lastClock_ = startClock_.load();
  }
}

// Takes over the vectors of a plan and overwrites totalTime_. It therefore has to run before the
// time is doubled for a bidirectional scan and before the overhead is added.
void GeneralSweeper::storePlan(PointPlan&& plan) {
  pointBandwidth_ = std::move(plan.bandwidth);
  pointTimeConstant_ = std::move(plan.timeConstant);
  pointSettlingTime_ = std::move(plan.settlingTime);
  pointSinc_ = std::move(plan.sinc);
  pointOnePeriod_ = std::move(plan.onePeriod);
  pointAveragingTc_ = std::move(plan.averagingTc);
  totalTime_ = plan.totalTime;
}

// Collects how the enabled and subscribed impedance channels choose their ranges. Flags that ask
// for any channel start false, those that ask for all channels start true and stay so when there
// is no such channel.
void GeneralSweeper::surveyImpedanceRanging() {
  autoRangeActive_ = false;
  currentInputSelectBelow8_ = true;
  voltageInputSelectBelow8_ = true;
  anyAutoRange_ = false;
  onePeriodActive_ = false;
  double minRate = 860000.0;
  try {
    for (const SweeperDevice& device : devices_) {
      for (uint64_t c = 0; c < device.imps.size(); ++c) {
        const SweeperImpedanceState& imp = device.imps[c];
        if (!imp.enabled || !imp.subscribed) continue;
        const int64_t autoRange = session().getInt(NodePath(channelPath(device, "imps", c, "auto/inputrange")));
        const int64_t currentInput = session().getInt(NodePath(channelPath(device, "imps", c, "current/inputselect")));
        const int64_t voltageInput = session().getInt(NodePath(channelPath(device, "imps", c, "voltage/inputselect")));
        autoRangeActive_ = autoRangeActive_ || autoRange == 1;
        // Wider than the flag above: a setting of 2 counts here but not as autoRangeActive_.
        // readFrequencyLimits depends on this one.
        anyAutoRange_ = anyAutoRange_ || autoRange != 0;
        currentInputSelectBelow8_ = currentInputSelectBelow8_ && currentInput < 8;
        voltageInputSelectBelow8_ = voltageInputSelectBelow8_ && voltageInput < 8;
        if (session().getInt(NodePath(channelPath(device, "imps", c, "oneperiod/enable"))) == 1) {
          if (imp.currentDemod < device.demods.size()) {
            // The slowest current demodulator among the one-period channels sets the rate for the
            // extra settling pass.
            minRate = std::min(minRate, device.demods[imp.currentDemod].rate);
          }
          onePeriodActive_ = true;
        }
      }
      if (fastMode_ && autoRangeActive_) {
        VORLIX_LOG(status) << "Found impedance in auto range mode. Will set invalidation time to " << kInvalidateTime
                           << "s.";
        for (const char* node : {"raw/sigins/0/rangestep/invalidatetime", "raw/currins/0/rangestep/invalidatetime",
                                 "raw/sigins/0/rangestep/minacquisitiontime",
                                 "raw/currins/0/rangestep/minacquisitiontime"}) {
          session().setDouble(NodePath("/" + device.serial + "/" + node), kInvalidateTime);
        }
      }
    }
    // This stands inside the try block, so a failed node access above also leaves out the
    // one-period pass and keeps the plan already stored.
    if (onePeriodActive_) {
      // A copy: should the pass throw, the plan stays as it was.
      PointPlan plan{pointBandwidth_, pointTimeConstant_, pointSettlingTime_, pointSinc_, pointOnePeriod_,
                     pointAveragingTc_, totalTime_};
      OnePeriodSettings settings;
      settings.filterOrder = filterOrder_;
      settings.bandwidthControl = bandwidthControl_;
      settings.maxBandwidth = maxBandwidth_;
      settings.filterMode = filterMode_;
      settings.settlingInaccuracy = settlingInaccuracy_;
      settings.settlingTime = settlingTime_;
      settings.averagingTc = averagingTc_;
      applyOnePeriodSettling(plan, grid_, minRate, settings);
      storePlan(std::move(plan));
    }
  } catch (const QZAPIException&) {
    VORLIX_LOG(warning) << "Cannot access impedance registers.";
  }
}

// Loads pairs of range and highest frequency from the first device. It depends on anyAutoRange_
// and twoTerminal_, so both impedance surveys must have run. Without automatic ranging the table
// is left untouched.
void GeneralSweeper::readFrequencyLimits() {
  if (!anyAutoRange_ || devices_.empty()) return;
  frequencyLimits_.clear();
  const SweeperDevice& device = devices_.front();
  const std::string terminals = twoTerminal_ ? "freqlimit2T" : "freqlimit4T";
  try {
    for (int index = 0; index < 8; ++index) {
      const std::string base = "/" + device.serial + "/system/impedance/" + terminals + "/" + std::to_string(index);
      const double frequency = session().getDouble(NodePath(base + "/freq"));
      const double range = session().getDouble(NodePath(base + "/range"));
      frequencyLimits_.emplace_back(range, frequency);
    }
  } catch (const QZAPIException&) {
    VORLIX_LOG(warning) << "Cannot access frequency limit registers. Use Fallback values.";
    // Replaces whatever was read before the failure, so device values and fallback values never
    // mix. Entries not filled below stay zero, and the table keeps its eight rows.
    frequencyLimits_.assign(8, {0.0, 0.0});
    frequencyLimits_[0] = {0.01, 1e7};
    frequencyLimits_[1] = {0.001, 1e6};
    if (twoTerminal_) {
      frequencyLimits_[2] = {1e-4, 5e4};
      frequencyLimits_[3] = {1e-5, 1e3};
    } else {
      frequencyLimits_[2] = {1e-5, 1e3};
    }
    VORLIX_LOG(status) << "Sweeper: wrote standard frequency limits.";
  }
}

// Registers the subscribed nodes before a synchronous sweep starts, by polling until nothing
// arrives or the number of polls is used up.
void GeneralSweeper::learnSubscribedNodes() {
  for (int i = 0; i < kLearningPolls; ++i) {
    const PolledValue polled = session().pollValue(*eventBuffer_, kPollTimeoutMs);
    // The poll has refilled the buffer, so reading has to begin at its start again.
    eventPosition_ = 0;
    if (polled.check == PolledValue::none) break;
    // Lost data names no node to register. The poll still counts, which keeps the loop finite.
    if (polled.check == PolledValue::lost) continue;
    // Comes before the lookup, so that a node whose value type changed loses its old entry and is
    // registered anew.
    dropRetypedStatistics(polled);
    if (statistics_.find(polled.key) == statistics_.end()) updateStatsList(polled.key);
  }
}

}  // namespace vorlix::detail
