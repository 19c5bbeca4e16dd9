/*
 * Reacts to parameter changes of a frequency or node sweep and hands its results to readers.
 * Parameter reactions run on the module thread: they copy the new value into a field, correct it
 * against the limits read from the devices and the other settings, write corrections back to the
 * parameter and usually reset a running sweep. The device reaction has to come before the
 * frequency checks, because it fills the limits they compare with. Readers on API threads ask the
 * loop for results through a mutex, a condition and two flags, and take the results themselves
 * once the measurement has ended.
 */
#include "modules/sweeper/general_sweeper.h"

#include <boost/algorithm/string/predicate.hpp>
#include <boost/algorithm/string/trim.hpp>
#include <boost/regex.hpp>

#include <algorithm>
#include <cmath>
#include <limits>

#include "foundation/client_exception.h"
#include "foundation/demodulator_filter.h"
#include "foundation/logger.h"
#include "foundation/node_path.h"
#include "foundation/qz_exception.h"
#include "foundation/timing.h"
#include "modules/framework/module_param.h"
#include "modules/framework/read_hand_over.h"
#include "modules/sweeper/device_utils.h"
#include "modules/sweeper/sweeper_factory.h"
#include "modules/sweeper/sweeper_parameter_table.h"
#include "nodedata/qz_event.h"
#include "session/client_session.h"
#include "session/device_type_lookup.h"
#include "session/path_helpers.h"

namespace vorlix::detail {

namespace {

// NaN marks a time that is not known. It compares unequal even to itself, so a reader has to test
// it with std::isnan, as doTimestamp does.
constexpr double kNoTime = std::numeric_limits<double>::quiet_NaN();
// The gap kept between start and stop when one is moved past the other.
constexpr double kStartStopGap = 0.01;
// The start or stop that replaces a value below the devices' smallest frequency.
constexpr double kLowestFrequency = 10.0;
// The bandwidth forced where a sweep needs a positive one.
constexpr double kMinimalBandwidth = 10.0;
// These two are values of the bandwidthcontrol parameter. The code also allows for others:
// onChangeBandwidth asks for a positive bandwidth in every mode but the automatic one, yet lets a
// bandwidth change alone cause a reset only in the fixed mode.
constexpr int32_t kFixedBandwidth = 1;
constexpr int32_t kAutomaticBandwidth = 2;
// The doTimestamp calls between two refreshes of the remaining time.
constexpr uint64_t kTimestampCallsPerRefresh = 10;

// Here, as in the three functions below, the function-local static compiles the expression once,
// on the first call, and C++ makes that initialization thread-safe.
const boost::regex& devicePrefixPattern() {
  static const boost::regex pattern("^/dev[0-9]+/", boost::regex::icase);
  return pattern;
}
// The plus sign demands at least one character, so an empty node fails the match just as one with
// a wildcard or a space does.
const boost::regex& gridNodeCharacters() {
  static const boost::regex pattern("^[a-z0-9/]+$", boost::regex::icase);
  return pattern;
}
// It has no anchors because the caller uses regex_match, which must cover the whole text. The
// index is a single digit: "OSCS/3/freq" matches, "oscs/10/freq" does not.
const boost::regex& oscillatorFrequencyPattern() {
  static const boost::regex pattern("oscs/[0-9]/freq", boost::regex::icase);
  return pattern;
}
// The capture group holds the trigger index, 0 to 3, from which onChangeGridNode builds the
// trigger mask.
const boost::regex& awgTriggerPattern() {
  static const boost::regex pattern("^awgs/[0-9]/sweep/awgtrigs/([0-3])$", boost::regex::icase);
  return pattern;
}

const SweeperParamDescriptor& descriptor(const char* name) { return sweeperParameter(name); }
double defaultDouble(const char* name) { return descriptor(name).defaultDouble(); }
int64_t defaultInt(const char* name) { return descriptor(name).defaultInt(); }

}  // namespace

// The steady clock does not jump when the system time is set, but its zero point is arbitrary.
// Only differences between two of these values mean anything.
int64_t GeneralSweeper::steadyNanoseconds() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

// Fields take their start values from the same descriptor table that registerParameters uses for
// the parameter defaults, so both agree before any reaction has run. Registration comes last,
// since it passes on the addresses and, for the strings, the contents of these fields.
GeneralSweeper::GeneralSweeper(const std::string& name, threading::ExceptionCarrier& carrier, ClientSession& session,
                               const std::string& directory, const std::string& saveContext)
    : BasicCoreModule(name, carrier, session, directory, saveContext),
      device_(descriptor("device").defaultString()),
      gridNode_(descriptor("gridnode").defaultString()),
      start_(defaultDouble("start")),
      stop_(defaultDouble("stop")),
      loopCount_(static_cast<uint64_t>(defaultInt("loopcount"))),
      endless_(defaultInt("endless") != 0),
      sampleCount_(static_cast<uint64_t>(defaultInt("samplecount"))),
      settlingTime_(defaultDouble("settling/time")),
      settlingTc_(defaultDouble("settling/tc")),
      settlingInaccuracy_(defaultDouble("settling/inaccuracy")),
      phaseUnwrap_(defaultInt("phaseunwrap") != 0),
      scan_(defaultInt("scan")),
      maxBandwidth_(defaultDouble("maxbandwidth")),
      bandwidthOverlap_(defaultInt("bandwidthoverlap") != 0),
      omegaSuppression_(defaultDouble("omegasuppression")),
      averagingTc_(defaultDouble("averaging/tc")),
      averagingSample_(static_cast<uint64_t>(defaultInt("averaging/sample"))),
      averagingTime_(defaultDouble("averaging/time")),
      sincFilter_(defaultInt("sincfilter") != 0),
      awgControl_(defaultInt("awgcontrol") != 0),
      filterMode_(static_cast<int32_t>(defaultInt("filtermode"))),
      xMapping_(defaultInt("xmapping")),
      order_(defaultInt("order")),
      sweepBandwidth_(defaultDouble("bandwidth")),
      bandwidthControl_(static_cast<int32_t>(defaultInt("bandwidthcontrol"))),
      eventBuffer_(std::make_unique<QZEvent>()),
      results_(*chunkNameGenerator),
      totalTime_(kNoTime),
      remainingTime_(kNoTime),
      save_(carrier, *this, this->directory(), name, "sweeper") {
  historyLength = static_cast<uint64_t>(defaultInt("historylength"));
  registerParameters();
}

// Defined here, where nodedata/qz_event.h is included, because destroying the owned QZEvent needs
// its complete type.
GeneralSweeper::~GeneralSweeper() = default;

// Ties each parameter to its field and its reaction. Bound parameters refer straight to the field,
// so their reactions read the field. Parameters with a void reference leave the field alone: their
// reactions fetch the value themselves and can still compare it with the old one. The references
// hold raw field addresses, so the fields must live as long as the parameters use them.
void GeneralSweeper::registerParameters() {
  ModuleParamRegistrar params = registrar();
  BasicCoreModule* const base = this;
  // Used for settings that need no correction but make the results gathered so far unfit to be
  // continued. Parameters registered with nullptr get no reaction here, so a change to them causes
  // no reset through this table.
  const auto reset = [base] { base->resetIfRunning(); };
  const auto on = [this](void (GeneralSweeper::*reaction)()) { return [this, reaction] { (this->*reaction)(); }; };
  const auto doubleParam = [&](std::shared_ptr<ModuleParamDouble>& out, const char* name,
                               std::unique_ptr<ModuleValueRefBase<double>> binding, std::function<void()> reaction) {
    const SweeperParamDescriptor& d = descriptor(name);
    params.makeDouble(out, name, d.doubleLimits(), d.defaultDouble(), std::move(binding), std::move(reaction), d.flags);
  };
  const auto intParam = [&](std::shared_ptr<ModuleParamInt>& out, const char* name,
                            std::unique_ptr<ModuleValueRefBase<long long>> binding, std::function<void()> reaction) {
    const SweeperParamDescriptor& d = descriptor(name);
    params.makeInt(out, name, d.intLimits(), d.defaultInt(), std::move(binding), std::move(reaction), d.flags);
  };
  // The reference type is built from the field's own type, which lets bool, int32_t and uint64_t
  // fields all sit behind the one integer parameter type.
  const auto bound = [](auto& field) { return std::make_unique<ModuleValueIntRef<std::decay_t<decltype(field)>>>(&field); };
  const auto boundDouble = [](double& field) { return std::make_unique<ModuleValueRef<double>>(&field); };
  const auto unboundInt = [] { return std::make_unique<ModuleValueRefVoid<long long>>(); };

  params.makeString(deviceParam_, "device", device_, std::make_unique<ModuleValueRef<std::string>>(&device_),
                    on(&GeneralSweeper::onChangeDeviceList), descriptor("device").flags);
  params.makeString(gridNodeParam_, "gridnode", gridNode_, std::make_unique<ModuleValueRef<std::string>>(&gridNode_),
                    on(&GeneralSweeper::onChangeGridNode), descriptor("gridnode").flags);
  doubleParam(startParam_, "start", boundDouble(start_), on(&GeneralSweeper::onChangeStart));
  doubleParam(stopParam_, "stop", boundDouble(stop_), on(&GeneralSweeper::onChangeStop));
  intParam(loopCountParam_, "loopcount", bound(loopCount_), reset);
  intParam(endlessParam_, "endless", bound(endless_), nullptr);
  intParam(sampleCountParam_, "samplecount", bound(sampleCount_), reset);
  doubleParam(settlingTimeParam_, "settling/time", boundDouble(settlingTime_), reset);
  doubleParam(settlingTcParam_, "settling/tc", boundDouble(settlingTc_), on(&GeneralSweeper::onChangeSettlingTc));
  doubleParam(settlingInaccuracyParam_, "settling/inaccuracy", boundDouble(settlingInaccuracy_),
              on(&GeneralSweeper::onChangeSettlingInaccuracy));
  // Left unbound so that onChangeXMapping still finds the old mapping in xMapping_. The same holds
  // for order, bandwidth and bandwidthcontrol below.
  intParam(xMappingParam_, "xmapping", unboundInt(), on(&GeneralSweeper::onChangeXMapping));
  intParam(phaseUnwrapParam_, "phaseunwrap", bound(phaseUnwrap_), reset);
  intParam(scanParam_, "scan", bound(scan_), reset);
  intParam(orderParam_, "order", unboundInt(), on(&GeneralSweeper::onChangeOrder));
  doubleParam(bandwidthParam_, "bandwidth", std::make_unique<ModuleValueRefVoid<double>>(),
              on(&GeneralSweeper::onChangeBandwidth));
  doubleParam(maxBandwidthParam_, "maxbandwidth", boundDouble(maxBandwidth_), reset);
  intParam(bandwidthOverlapParam_, "bandwidthoverlap", bound(bandwidthOverlap_), reset);
  doubleParam(omegaSuppressionParam_, "omegasuppression", boundDouble(omegaSuppression_), reset);
  doubleParam(averagingTcParam_, "averaging/tc", boundDouble(averagingTc_), reset);
  intParam(averagingSampleParam_, "averaging/sample", bound(averagingSample_), reset);
  doubleParam(averagingTimeParam_, "averaging/time", boundDouble(averagingTime_), reset);
  intParam(bandwidthControlParam_, "bandwidthcontrol", unboundInt(), on(&GeneralSweeper::onChangeBandwidth));
  intParam(sincFilterParam_, "sincfilter", bound(sincFilter_), reset);
  intParam(clearHistoryParam_, "clearhistory", bound(clearHistory_), reset);
  intParam(historyLengthParam_, "historylength", bound(historyLength), nullptr);
  doubleParam(remainingTimeParam_, "remainingtime", std::make_unique<ModuleValueRefVoid<double>>(), nullptr);
  intParam(awgControlParam_, "awgcontrol", bound(awgControl_), reset);
  intParam(filterModeParam_, "filtermode", bound(filterMode_), nullptr);
}

std::shared_ptr<CoreModule> makeGeneralSweeper(const std::string& name, threading::ExceptionCarrier& carrier,
                                               ClientSession& session, const std::string& directory,
                                               const std::string& saveContext) {
  return SharedMaker<GeneralSweeper>::make(name, carrier, session, directory, saveContext);
}

// ---------------------------------------------------------------------------
// Device records (module thread)

void GeneralSweeper::onChangeDeviceList() {
  // An empty list keeps the present records, types and limits. Otherwise the records are rebuilt
  // from nothing, so devices dropped from the list no longer narrow the limits.
  if (!device_.empty()) {
    devices_.clear();
    onChangeDevice();
  }
  resetIfRunning();
}

// Reads types, resolution and limits for the listed devices. The limits end up as the range that
// all of them share, because one grid is applied to the whole group.
void GeneralSweeper::onChangeDevice() {
  VORLIX_LOG(debug) << "Device list change: " << device_;
  const std::vector<std::string> serials = splitDevices(device_);
  const std::set<DeviceFamily> previous = familiesOf(deviceTypes_);
  deviceTypes_ = deviceTypesOf(serials, session());
  const std::set<DeviceFamily> current = familiesOf(deviceTypes_);
  // The family check comes before any record is added or any device node is read. An empty list
  // passes, as all_of is true for an empty range.
  if (!std::all_of(current.begin(), current.end(), isGeneralSweeperFamily)) {
    throwUnsupportedFamiliesChange(previous, current);
  }
  // The family of a serial, from the types just read.
  const auto familyOf = [&](const std::string& serial) {
    for (size_t i = 0; i < serials.size(); ++i) {
      if (boost::algorithm::iequals(boost::algorithm::trim_copy(serials[i]), serial)) return deviceTypes_[i].getFamily();
    }
    return getDeviceType(session(), serial).getFamily();
  };
  for (const std::string& written : serials) {
    const std::string serial = boost::algorithm::trim_copy(written);
    // Records added earlier in this loop count as known too, so a list such as "dev10, DEV10"
    // gives one record, under the first spelling.
    const bool known = std::any_of(devices_.begin(), devices_.end(), [&](const SweeperDevice& device) {
      return boost::algorithm::iequals(device.serial, serial);
    });
    if (known) continue;
    SweeperDevice record;
    record.serial = serial;
    devices_.push_back(std::move(record));
  }
  for (size_t i = 0; i < devices_.size(); ++i) {
    SweeperDevice& device = devices_[i];
    const std::string base = "/" + device.serial + "/";
    device.timeBase = session().getTimeBase(toLowerPath(base));
    device.frequencyResolution = 2.0 / device.timeBase * SweeperDevice::kFrequencyStep;
    device.family = familyOf(device.serial);
    device.isTamber = device.family == DeviceFamily::Tamber;
    // For this family the resolution comes from the sample clock node and replaces the value
    // worked out from the time base just above.
    if (device.family == DeviceFamily::Pralo) {
      device.frequencyResolution =
          session().getDouble(NodePath(base + "raw/system/sampleclk")) * 2.0 * SweeperDevice::kFrequencyStep;
    }
    const double minFrequency = session().getDouble(NodePath(base + "system/properties/minfreq"));
    const double maxFrequency = session().getDouble(NodePath(base + "system/properties/maxfreq"));
    const bool negativeFrequency = session().getInt(NodePath(base + "system/properties/negativeFreq")) != 0;
    const double minTimeConstant = session().getDouble(NodePath(base + "system/properties/mintimeconstant"));
    // The first device sets the limits outright, so nothing from an earlier list survives. Each
    // further device can only tighten them: with 1 to 100 Hz and 5 to 50 Hz the result is 5 to 50
    // Hz, and negative frequencies stay allowed only if every device allows them.
    if (i == 0) {
      minFrequency_ = minFrequency;
      maxFrequency_ = maxFrequency;
      negativeFrequencyAllowed_ = negativeFrequency;
      minTimeConstant_ = minTimeConstant;
    } else {
      minFrequency_ = std::max(minFrequency_, minFrequency);
      maxFrequency_ = std::min(maxFrequency_, maxFrequency);
      negativeFrequencyAllowed_ = negativeFrequencyAllowed_ && negativeFrequency;
      minTimeConstant_ = std::max(minTimeConstant_, minTimeConstant);
    }
    VORLIX_LOG(debug) << "Frequency resolution (" << device.serial << "): " << device.frequencyResolution << "Hz";
  }
  // The shared maximum may now lie below the stop value set earlier. This test does not depend on
  // the kind of grid node.
  if (maxFrequency_ < stop_) setStop(maxFrequency_);
  VORLIX_LOG(debug) << "Max frequency: " << maxFrequency_ << "Hz, min timeconstant: " << minTimeConstant_ << "s";
}

// ---------------------------------------------------------------------------
// Grid reactions (module thread)

void GeneralSweeper::onChangeGridNode() {
  const std::string device = deviceFromPath(gridNode_);
  // The device has to be taken out before the next line strips the prefix it is read from. A path
  // without a device leaves the device parameter as it is.
  if (!device.empty()) deviceParam_->set(device);
  gridNode_ = boost::regex_replace(gridNode_, devicePrefixPattern(), "", boost::format_first_only);
  // The exception carries the parameter's value rather than the stripped field.
  if (!boost::regex_match(gridNode_, gridNodeCharacters())) VORLIX_THROW(ApiNotFoundException(gridNodeParam_->value()));
  gridIsOscillatorFrequency_ = boost::regex_match(gridNode_, oscillatorFrequencyPattern());
  boost::smatch awgTrigger;
  gridIsAwgTrigger_ = boost::regex_match(gridNode_, awgTrigger, awgTriggerPattern());
  if (gridIsAwgTrigger_) {
    // Sweeping an AWG trigger needs AWG control, so it is switched on here in both the field and
    // the parameter. Choosing another node later does not switch it off again.
    if (!awgControl_) {
      awgControl_ = true;
      awgControlParam_->setInt(1);
    }
    // The pattern admits a single digit from 0 to 3, so subtracting '0' is enough. Trigger 2 gives
    // 1 << 12, which is 4096; trigger 0 gives 1 << 10, the same 1024 that other nodes get below.
    const int trigger = awgTrigger[1].str()[0] - '0';
    fastMode_ = false;
    awgTriggerMask_ = 1u << (trigger + 10);
  } else {
    awgTriggerMask_ = 1024;
  }
  resetIfRunning();
}

// Sets field and parameter together, so that the checks that follow in the same reaction already
// see the corrected value. setStop does the same for the stop value.
void GeneralSweeper::setStart(double value) {
  start_ = value;
  startParam_->setDouble(value);
}

void GeneralSweeper::setStop(double value) {
  stop_ = value;
  stopParam_->setDouble(value);
}

// The order matters: limiting the start value can push it past the stop value, so the two are put
// in order afterwards, and the rules for non-positive grids come last because they depend on the
// final range.
void GeneralSweeper::onChangeStart() {
  if (gridIsOscillatorFrequency_) {
    const char* const smaller = "Sweep start value smaller than minimal possible frequency. Will adjust start value.";
    const char* const larger = "Sweep start value larger than maximal possible frequency. Will adjust start value.";
    // With negative frequencies allowed, the limits apply to the magnitude and the sign is kept.
    // For a minimum of 1 Hz, a start of -0.2 becomes -1; for a maximum of 100 Hz, -250 becomes
    // -100.
    if (negativeFrequencyAllowed_) {
      if (minFrequency_ > std::fabs(start_)) {
        setStart(std::copysign(minFrequency_, start_));
        VORLIX_LOG(warning) << smaller;
      } else if (std::fabs(start_) > maxFrequency_) {
        setStart(std::copysign(maxFrequency_, start_));
        VORLIX_LOG(warning) << larger;
      }
    } else if (minFrequency_ > start_) {
      setStart(kLowestFrequency);
      VORLIX_LOG(warning) << smaller;
    } else if (start_ > maxFrequency_) {
      setStart(maxFrequency_);
      VORLIX_LOG(warning) << larger;
    }
  }
  adjustStartStop(true);
  forceNonPositiveGridRules(false);
  resetIfRunning();
}

void GeneralSweeper::onChangeStop() {
  if (gridIsOscillatorFrequency_) {
    const char* const smaller = "Sweep stop value smaller than minimal possible frequency. Will adjust stop value.";
    const char* const larger = "Sweep stop value larger than maximal possible frequency. Will adjust stop value.";
    if (negativeFrequencyAllowed_) {
      if (minFrequency_ > std::fabs(stop_)) {
        setStop(std::copysign(minFrequency_, stop_));
        VORLIX_LOG(warning) << smaller;
      } else if (std::fabs(stop_) > maxFrequency_) {
        setStop(std::copysign(maxFrequency_, stop_));
        VORLIX_LOG(warning) << larger;
      }
    } else if (minFrequency_ > std::fabs(stop_)) {
      setStop(kLowestFrequency);
      VORLIX_LOG(warning) << smaller;
    } else if (stop_ > maxFrequency_) {
      setStop(maxFrequency_);
      VORLIX_LOG(warning) << larger;
    }
  }
  adjustStartStop(false);
  forceNonPositiveGridRules(false);
  resetIfRunning();
}

// Restores start < stop by moving the value the user did not just change; adjustStop tells which
// one that is. Equal values count as out of order too.
void GeneralSweeper::adjustStartStop(bool adjustStop) {
  if (start_ < stop_) return;
  if (adjustStop) {
    double stop = start_ + kStartStopGap;
    // Without room above the start value, the start has to give way as well. For a maximum of 100
    // Hz and a start of 100, stop becomes 100 and start 99.99; a start of 50 with a stop of 40
    // simply gives a stop of 50.01.
    if (gridIsOscillatorFrequency_ && stop > maxFrequency_) {
      stop = maxFrequency_;
      setStart(maxFrequency_ - kStartStopGap);
    }
    setStop(stop);
    VORLIX_LOG(warning) << "Sweep start value greater than or equal to stop value. Will adjust stop value.";
  } else {
    double start = stop_ - kStartStopGap;
    if (gridIsOscillatorFrequency_ && start < minFrequency_) {
      start = minFrequency_;
      setStop(minFrequency_ + kStartStopGap);
    }
    setStart(start);
    VORLIX_LOG(warning) << "Sweep stop value less than or equal to start value. Will adjust start value.";
  }
}

// A grid with a value at or below zero allows linear mapping and a fixed,
// positive bandwidth only; each test is made anew after the previous step.
void GeneralSweeper::forceNonPositiveGridRules(bool fixedBandwidthFirst) {
  if (fixedBandwidthFirst) {
    if (gridIsOscillatorFrequency_ && gridHasNonPositiveValue()) forceFixedBandwidth();
    if (gridHasNonPositiveValue()) forceMinimalBandwidth();
    if (gridHasNonPositiveValue()) forceLinearMapping();
  } else {
    if (gridHasNonPositiveValue()) forceLinearMapping();
    if (gridIsOscillatorFrequency_ && gridHasNonPositiveValue()) forceFixedBandwidth();
    if (gridHasNonPositiveValue()) forceMinimalBandwidth();
  }
}

void GeneralSweeper::forceLinearMapping() {
  // Mapping 1 is the one that cannot take values at or below zero; 0 is linear. A mapping that is
  // already linear brings no warning and no parameter write.
  if (xMapping_ != 1) return;
  VORLIX_LOG(warning) << "For negative grid values only linear sweeps are supported. Will switch to linear mode.";
  xMapping_ = 0;
  xMappingParam_->setInt(0);
}

void GeneralSweeper::forceFixedBandwidth() {
  if (bandwidthControl_ != kAutomaticBandwidth) return;
  VORLIX_LOG(warning) << "For negative or zero frequencies auto bandwidth mode is not supported. "
                      << "Will switch to fixed bandwidth mode.";
  bandwidthControl_ = kFixedBandwidth;
  bandwidthControlParam_->setInt(kFixedBandwidth);
}

// Applies in whatever bandwidth mode is set, so a grid that is not an oscillator frequency keeps
// its automatic mode but still ends up with a positive bandwidth.
void GeneralSweeper::forceMinimalBandwidth() {
  if (sweepBandwidth_ > 0) return;
  VORLIX_LOG(warning) << "When using negative frequencies a bandwidth setting smaller "
                      << "or equal to zero is not supported. Will force a minimal bandwidth of 10Hz. "
                      << "Set the bandwidth to a positive value to avoid this message.";
  sweepBandwidth_ = kMinimalBandwidth;
  bandwidthParam_->setDouble(kMinimalBandwidth);
}

// ---------------------------------------------------------------------------
// Filter reactions (module thread)

void GeneralSweeper::onChangeBandwidth() {
  const int32_t oldControl = bandwidthControl_;
  bandwidthControl_ = static_cast<int32_t>(bandwidthControlParam_->value());
  bool changed = oldControl != bandwidthControl_;
  const double oldBandwidth = sweepBandwidth_;
  sweepBandwidth_ = bandwidthParam_->value();
  // The bandwidth counts as a change only in fixed mode. In any other mode a new value is stored
  // without resetting the sweep on its own account.
  if (bandwidthControl_ == kFixedBandwidth) changed = changed || valuesDiffer(oldBandwidth, sweepBandwidth_);

  if (gridHasNonPositiveValue()) {
    forceNonPositiveGridRules(true);
  } else {
    bool keep = false;
    // Tells two causes of a non-positive bandwidth apart. Going from automatic to fixed with a
    // bandwidth of 0 respects the new mode and sets 10 Hz. Writing 0 while the mode is already
    // fixed is answered below by switching to automatic.
    if (oldControl == kAutomaticBandwidth && bandwidthControl_ != kAutomaticBandwidth) {
      if (sweepBandwidth_ > 0) {
        keep = true;
      } else {
        sweepBandwidth_ = kMinimalBandwidth;
        bandwidthParam_->setDouble(kMinimalBandwidth);
      }
    }
    if (!keep && sweepBandwidth_ <= 0 && bandwidthControl_ != kAutomaticBandwidth) {
      VORLIX_LOG(warning) << "Bandwidth is smaller or equal to zero. Will switch to auto bandwidth mode. "
                          << "Set the bandwidth to a positive value to avoid this message.";
      bandwidthControl_ = kAutomaticBandwidth;
      bandwidthControlParam_->setInt(kAutomaticBandwidth);
    }
  }
  if (changed) resetIfRunning();
}

void GeneralSweeper::onChangeOrder() {
  const int64_t oldOrder = order_;
  order_ = orderParam_->value();
  if (oldOrder == order_) return;
  // Order 0 is kept away from DemodulatorFilter here and below, so a change to or from 0 leaves
  // the bandwidth as it is.
  if (bandwidthControl_ == kFixedBandwidth && oldOrder != 0 && order_ != 0) {
    // The new order keeps the time constant of the fixed bandwidth.
    const double timeConstant = DemodulatorFilter(oldOrder).timeConstantToBandwidthNEBW(sweepBandwidth_);
    sweepBandwidth_ = DemodulatorFilter(order_).timeConstantToBandwidthNEBW(timeConstant);
    bandwidthParam_->setDouble(sweepBandwidth_);
  }
  // The inaccuracy is the setting that is kept; the settling factor in time constants depends on
  // the filter order and has to be worked out again from it.
  if (order_ != 0) {
    settlingTc_ = DemodulatorFilter(order_).settlingTimeFactor(settlingInaccuracy_);
    settlingTcParam_->setDouble(settlingTc_);
  }
  resetIfRunning();
}

// Recomputes the settling factor for the present filter order. Order 0 leaves the factor
// unchanged.
void GeneralSweeper::onChangeSettlingInaccuracy() {
  if (order_ == 0) return;
  settlingTc_ = DemodulatorFilter(order_).settlingTimeFactor(settlingInaccuracy_);
  settlingTcParam_->setDouble(settlingTc_);
}

void GeneralSweeper::onChangeSettlingTc() {
  // A first-order filter has exp(-t/tc) of a step left after time t. A setting of 4.6 time
  // constants thus becomes an inaccuracy of about 0.01, whatever order is set.
  settlingInaccuracy_ = std::exp(-settlingTc_);
  settlingInaccuracyParam_->setDouble(settlingInaccuracy_);
  VORLIX_LOG(warning) << "Sweeper: Deprecated usage of tc settling time specification. "
                      << "Use settling/inaccuracy instead. "
                      << "Will use first order settling behavior to convert " << settlingTc_ << "tc to "
                      << settlingInaccuracy_ << " inaccuracy setting.";
  resetIfRunning();
}

void GeneralSweeper::onChangeXMapping() {
  const int64_t oldMapping = xMapping_;
  xMapping_ = xMappingParam_->value();
  if (gridHasNonPositiveValue()) forceLinearMapping();
  // Compared only after the forced correction: asking for mapping 1 on a grid with non-positive
  // values goes from 0 to 1 and back to 0, and the running sweep is left undisturbed.
  if (oldMapping != xMapping_) resetIfRunning();
}

// ---------------------------------------------------------------------------
// Module thread

void GeneralSweeper::onLoopStart() {
  // Affects the calling thread, so it has to run on the module thread itself.
  setPriorityOfCurrentThread(timeCritical);
  save_.start();
}

void GeneralSweeper::setTurnEndHook(std::function<void()> hook) {
  turnEndHook_ = std::move(hook);
  // The release store comes after the hook is assigned. A thread that reads the flag as true with
  // acquire ordering therefore also sees the complete hook.
  turnEndHookSet_.store(true, std::memory_order_release);
}

// Answers one read request. It is run for the reader by the loop or, when the loop is not there to
// do so, by the reading thread itself through the callback in readSpecifics.
void GeneralSweeper::serveRead() {
  const DeviceType deviceType = deviceTypes_.empty() ? DeviceType() : deviceTypes_.front();
  // Saving comes before the hand-over, while results_ still holds what is about to be passed on,
  // and outside the transfer lock. Without devices, a default DeviceType is used.
  results_.saveOnRead(save_, deviceType);
  {
    std::lock_guard<std::mutex> guard(transferMutex);
    // A sweep that goes on keeps writing the chunks in progress; one that is over
    // hands everything over.
    results_.transferTo(transferTree_, !measurementEnded());
    // Both flags change under the same mutex as the tree, so a waiting reader that sees
    // transferDone also finds the tree filled. The notification follows once the lock is released,
    // so the woken thread need not wait for it.
    transferRequested = false;
    transferDone = true;
  }
  transferCondition.notify_all();
}

// ---------------------------------------------------------------------------
// API threads

double GeneralSweeper::doProgress() {
  // Read once, so that the zero test and the division use the same count. Before any points are
  // planned the progress is 0; 25 of 100 points give 0.25.
  const uint64_t points = pointCount_;
  return points == 0 ? 0.0 : static_cast<double>(pointsDone_.load()) / static_cast<double>(points);
}

bool GeneralSweeper::doTimestamp(uint64_t& lastSeen) {
  bool awgControl = false;
  {
    // The lock covers just this read of the parameter and is released before the remaining time is
    // worked out.
    std::lock_guard<std::mutex> guard(paramMutex());
    awgControl = awgControlParam_->value() != 0;
  }
  // The counter is reset to 0 and raised to 1 within the refreshing call; ten further calls bring
  // it to 11, and the one after them refreshes again. AWG control and a finished sweep get no
  // refresh.
  if (!awgControl && !finishedFlag && timestampCalls_ > kTimestampCallsPerRefresh) {
    const double remaining = remainingTime_;
    if (!std::isnan(remaining)) {
      // The division is done on integers, so elapsed time counts in whole seconds: 2.9 s gives 2.
      const double elapsed = static_cast<double>((steadyNanoseconds() - lastClock_) / 1000000000);
      if (remaining > elapsed) {
        remainingTimeParam_->setDouble(remaining * speedFactor_ - elapsed);
        // Advances the timestamp passed to the helper below in step with the new remaining time.
        ++lastValidFrom_;
      }
    }
    // Reset even if no time was known or the estimate has run out, so the next attempt also waits
    // its ten calls.
    timestampCalls_ = 0;
  }
  ++timestampCalls_;
  return doTimestampHelper(lastSeen, lastValidFrom_);
}

void GeneralSweeper::readSpecifics(CoreNodeTree& tree) {
  // Finished, or the loop has ended (a lost connection): the results are taken here.
  if (measurementEnded()) {
    std::lock_guard<std::mutex> guard(moduleMutex());
    // A pending request to clear the history is carried out before the transfer, so the dropped
    // chunks do not reach the reader. The flag is cleared so that it acts once.
    if (clearHistory_) {
      results_.trimChunks(0);
      clearHistory_ = false;
    }
    // Passing false hands over everything, including chunks that were still in progress, as the
    // measurement will not continue them.
    results_.transferTo(tree, false);
    return;
  }
  // The loop hands the results over; a loop that ends meanwhile, or none at all,
  // leaves the serving to this thread.
  handOverForRead({transferMutex, transferCondition, transferRequested, transferDone}, tree, transferTree_,
                  ReaderTree::kLent, kReadTimeout, [this] { return isRunning(); }, "sweeper",
                  [this] { serveRead(); });
}

void GeneralSweeper::saveLookupImpl(const CoreNodeTree& tree, const std::string& fileName,
                                    const FileFormatProperties& properties, const DeviceType& deviceType) {
  save_.saveLookup(tree, fileName, properties, deviceType);
}

}  // namespace vorlix::detail
