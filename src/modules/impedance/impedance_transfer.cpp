// The impedance module's transfer of a finished compensation to the device and
// its user compensation files: the module side of user_compensation.h.
#include "modules/impedance/impedance_module.h"

#include <algorithm>
#include <exception>
#include <string>
#include <utility>
#include <vector>

#include <boost/date_time/posix_time/posix_time.hpp>

#include "foundation/logger.h"
#include "foundation/node_path.h"
#include "foundation/qz_exception.h"
#include "foundation/text_utils.h"
#include "modules/framework/module_param.h"
#include "modules/impedance/freq_limits_min_range.h"
#include "modules/impedance/user_compensation.h"
#include "session/client_session.h"

namespace vorlix {

namespace {

// These values are compared with calibTraces_.MODE cast to int32_t. Three are matched as whole
// values, while kModeLoadBit is tested as a bit, so modes 5, 6 and 7 count as having it and 3, 8
// and 16 do not.
constexpr int32_t kModeSO = 3;
constexpr int32_t kModeLoadBit = 4;
constexpr int32_t kModeLLL = 8;
constexpr int32_t kModeInternal = 16;

}  // namespace

bool ImpedanceModule::uploadCalibrationData(const std::vector<uint8_t>& /*text*/, const std::vector<uint8_t>& image,
                                            bool internal) {
  // The vorlix:: qualifier is required: inside the class the plain name finds this member first,
  // which hides the free function.
  return vorlix::uploadCalibrationData(session(), device_, internal, image, interruptRequested);
}

// Completes the measured traces, serializes them, uploads the image and only then writes the
// device settings. The order matters, because the image is a snapshot of calibTraces_ and later
// edits to it would not be sent. An exception from any of these steps becomes a log entry, a
// message and a false result. False can therefore also come after a successful upload, when one of
// the settings throws.
bool ImpedanceModule::transferToDevice() {
  try {
    if (calibTraces_.MODE == QZ_IMPEDANCE_CALIB_MODE_NONE) {
      VORLIX_LOG(warning) << "No calibration data available. Perform calibration first.";
      addMessage(kWarning, "No calibration data available. Perform calibration first.");
      return false;
    }
    VORLIX_LOG(status) << "Transfer to device ...";
    addMessage(kInformation, "Transfer to device ...");

    // Refreshed on every transfer from the current parameters, so a comment edited after the
    // measurement is still included.
    calibTraces_.TIME = timeToString(boost::posix_time::second_clock::local_time(), false);
    calibTraces_.COMMENT = commentParam_->value();
    calibTraces_.START = startParam_->value();
    calibTraces_.STOP = stopParam_->value();
    calibTraces_.POINTS = sampleCountParam_->value();
    calibTraces_.CURRENTINPUT = currentInputSelect_;
    calibTraces_.VOLTAGEINPUT = voltageInputSelect_;

    const std::vector<detail::CalibRange>& ranges = compensationRanges();
    const int32_t mode = static_cast<int32_t>(calibTraces_.MODE);
    // The flag set below silences the warning on later transfers, as this method does not clear it
    // again.
    if (mode == kModeInternal && internalOpenReference_.empty() && !openReferenceWarned_) {
      // The open reference tables of the boards are not known here: the
      // measured open trace goes to the device as it is.
      VORLIX_LOG(warning) << "Impedance module: no internal open reference for this board; the measured open trace is "
                             "transferred.";
      openReferenceWarned_ = true;
    }
    // In these modes, or with an auxiliary current input, at most one trace is completed. With 8
    // ranges and 5 traces the limit below gives 5, or 1 in mode 3; with no traces it gives 0 and
    // the loop is skipped.
    size_t traces = (mode == kModeLLL || mode == kModeSO || currentInputAux_) ? 1 : ranges.size();
    // Only ranges that have a trace (a compensation of another size) are completed.
    traces = std::min({traces, ranges.size(), calibTraces_.traces.size()});
    for (size_t i = 0; i < traces; ++i) {
      const detail::CalibRange& range = ranges[i];
      calibTraces_.calculateShort4T(i, range.short4TRule);
      calibTraces_.calculateOpen4T(i, range.open4TRule);
      calibTraces_.calculateLoad4T(i, range.load4TRule);
      calibTraces_.calculateShort2T(i, range.short2TRule);
      calibTraces_.calculateLoad2T(i, range.load2TRule);
      CalibTrace& trace = calibTraces_.traces[i];
      // Set, not appended: a second transfer of the same compensation sends the
      // same ranges.
      trace.CURRENTRANGES = {range.currentRange};
      trace.VOLTAGERANGES = {range.voltageRange};
      trace.VOLTAGECHANNEL = static_cast<uint32_t>(voltageInputSelect_);
      trace.CURRENTCHANNEL = static_cast<uint32_t>(currentInputSelect_);
      trace.OUTPUTCHANNEL = 0;
      trace.EXTVOLTAGEGAIN = 1.0F;
      // Both gains are folded into the current side, which is why the voltage gain above is fixed
      // at 1: gains of 10 and 2 are stored as 20.
      trace.EXTCURRENTGAIN = static_cast<float>(range.currentGain * range.voltageGain);
      trace.VOLTAGEOFFSET = 0.0;
      trace.CURRENTOFFSET = range.taOffset;
      // Runs after the calculate calls, so that the OPEN written here is the one serialized. The
      // reference needs one entry per LOAD point; with another length OPEN stays as it is.
      if (mode == kModeInternal && !internalOpenReference_.empty() &&
          internalOpenReference_.size() == trace.LOAD.size()) {
        const double r = trace.LOADRC.first;
        for (size_t k = 0; k < trace.OPEN.size() && k < trace.LOAD.size(); ++k) {
          // For example, LOAD 50, reference 0.2 and r 100 give an OPEN of 0.1.
          trace.OPEN[k] = trace.LOAD[k] * internalOpenReference_[k] / r;
        }
      }
    }
    if ((mode & kModeLoadBit) != 0) {
      const int64_t terminalMode = session().getInt(NodePath(devicePath("/$device$/imps/0/mode")));
      // The search starts from the limits the compensation began with, so that a
      // second transfer finds the same limits.
      calibTraces_.defaultFreqLimits();
      // Must come before the writers below, so that the limits held in calibTraces_ are final when
      // it is serialized.
      findFreqLimitsMinRange(calibTraces_, terminalMode == 1, stop_);
    }

    std::vector<uint8_t> text;
    std::vector<uint8_t> image;
    calibTraces_.writeCalibTraceJSON(text);
    calibTraces_.writeCalibTraceBinary(image);
    if (!uploadCalibrationData(text, image, mode == kModeInternal)) {
      // Nothing was sent: the device must not be switched to data it never got.
      VORLIX_LOG(warning) << "Impedance module: Transfer to device failed.";
      addMessage(kError, "Transfer to device failed.");
      return false;
    }

    ClientSession& device = session();
    device.setInt(NodePath(devicePath("/$device$/imps/0/enable")), 1);
    // With either input auxiliary this node is not written at all; it is not set to 0.
    if (!currentInputAux_ && !voltageInputAux_) {
      device.setInt(NodePath(devicePath("/$device$/imps/0/calib/internal/enable")), 1);
    }
    if (mode != kModeInternal) device.setInt(NodePath(devicePath("/$device$/imps/0/calib/user/enable")), 1);
    device.setInt(NodePath(devicePath("/$device$/imps/0/auto/inputrange")), 1);
    device.setInt(NodePath(devicePath("/$device$/imps/0/auto/bw")), 1);
    addMessage(kInformation, "Transfer to device succeeded.");
    return true;
  } catch (const QZException& e) {
    VORLIX_LOG(error) << "Impedance module: Transfer to device. " << e.what();
    addMessage(kError, std::string("Transfer to device. ") + e.what());
  } catch (...) {
    VORLIX_LOG(warning) << "Impedance module: Transfer to device failed.";
    addMessage(kError, "Transfer to device failed.");
  }
  // Reached only from the two handlers, since each path through the try block returns by itself.
  return false;
}

namespace {

// Builds the context shared by saving and loading. The initializers are positional, so their order
// must match the members of UserCompensationContext. The callbacks hold the module by reference,
// so the module must outlive the context and everything copied from it.
UserCompensationContext fileContext(ImpedanceModule& module, ClientSession& session, const std::string& device,
                                    std::mutex& mutex, std::function<std::pair<std::string, std::string>()> names,
                                    const std::atomic<bool>& stop, TransferRest& rest, int64_t blockWaitMs) {
  UserCompensationContext context{
      session,
      device,
      mutex,
      std::move(names),
      [&module](int32_t severity, const std::string& text) { module.addMessage(severity, text); },
      [&module] { module.clearMessages(); },
      stop,
      rest,
      [&module] { return module.isStopped(); },
  };
  // Zero or a negative wait keeps the context's own default timeout.
  if (blockWaitMs > 0) context.pollTimeoutMs = blockWaitMs;
  return context;
}

}  // namespace

bool ImpedanceModule::saveUserCompensation() {
  // The names callback reads both parameters when it is called, not when the context is built. The
  // qualified call is needed here too, because the plain name would find this member, which takes
  // no arguments.
  return vorlix::saveUserCompensation(fileContext(
      *this, session(), device_, moduleMutex(),
      [this] { return std::make_pair(pathParam_->value(), fileNameParam_->value()); }, interruptRequested,
      *transferRest_, readBlockWaitMs_));
}

// Uses the same context as saving, so both directions share the mutex, the stop flag and the
// transferRest_ object.
bool ImpedanceModule::loadUserCompensation() {
  return vorlix::loadUserCompensation(fileContext(
      *this, session(), device_, moduleMutex(),
      [this] { return std::make_pair(pathParam_->value(), fileNameParam_->value()); }, interruptRequested,
      *transferRest_, readBlockWaitMs_));
}

}  // namespace vorlix
