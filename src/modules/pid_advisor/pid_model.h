// The PID advisor's model of an instrument's control loop: a ring of five
// continuous-time systems in series (Input, Demodulator, PID, Output and the
// device under test), built from the constants of one instrument family
// (detail::DeviceParams) and the advisor's parameter block (detail::AdvisorParams).
// Also the gain quantisers of the Tamber PLL hardware.
//
// Values only; used on the advisor module's thread, but any thread may build and
// read its own models.
#pragma once

#include <array>
#include <cstdint>
#include <map>
#include <string>
#include <utility>
#include <vector>

#include "control/transfer_fn.h"

namespace vorlix {

// Signal-type codes of a PID input or output index. The model gives input type 1
// (a filtered input that bypasses the demodulator) and output types 0 to 4 a
// behaviour of their own and treats every other code alike.
enum PidInputSignalType_enum : int32_t {};
enum PidOutputSignalType_enum : int32_t {};

namespace detail {

// The module's parameter block that every computation copies. Each member mirrors
// the advisor parameter named beside it.
struct AdvisorParams {
  int64_t tfInput = 1;                      // tf/input
  int64_t tfOutput = 1;                     // tf/output
  int64_t tfClosedLoop = 1;                 // tf/closedloop
  std::string pidType = "pid";              // pid/type
  double p = 1.0;                           // pid/p
  double i = 100000.0;                      // pid/i
  double d = 0.0;                           // pid/d
  double dLimitTimeConstant = 0.0;          // pid/dlimittimeconstant
  double rate = 14060000.0;                 // pid/rate
  int64_t inputSignal = 0;
  int64_t outputSignal = 0;
  bool sameChannel = false;
  int64_t pidMode = 3;                      // pid/mode
  double targetBandwidth = 10000.0;         // pid/targetbw
  double effectiveTargetBandwidth = 10000.0;
  int64_t autoBandwidth = 1;                // pid/autobw
  int64_t autoLimit = 1;                    // pid/autolimit
  bool restartGuess = true;
  bool pllAutoTimeConstant = false;
  int64_t dutSource = 0;                    // dut/source
  double dutDelay = 0.0;                    // dut/delay
  double dutGain = 1.0;                     // dut/gain
  double dutBandwidth = 1000.0;             // dut/bw
  double dutCenterFrequency = 100000.0;     // dut/fcenter
  double dutDamping = 0.707;                // dut/damping
  double dutQ = 10.0;                       // dut/q
  int64_t demodHarmonic = 1;                // demod/harmonic
  double demodTimeConstant = 0.0001;        // demod/timeconstant
  int64_t demodOrder = 4;                   // demod/order
  double minTimeConstant = 1e-8;
  double displayTimeStart = 0.0;            // display/timestart
  double displayTimeStop = 60.0;            // display/timestop
  double displayFreqStart = 0.01;           // display/freqstart
  double displayFreqStop = 10000.0;         // display/freqstop
  bool advancedMode = false;                // advancedmode
  int64_t tunerMode = 3;                    // tuner/mode
  double tunerAverageTime = 0.05;           // tuner/averagetime
};

// The constants of one instrument family that shape the loop model.
struct DeviceParams {
  double inputFilterDelay = 0.0;       // s, Input system of input type 1
  double inputFilterFrequency = 0.0;   // Hz, its second-order low-pass corner
  double outputFilterDelay = 0.0;      // s, Output system of output type 3
  double outputFilterFrequency = 0.0;  // Hz, its second-order low-pass corner
  double inputDelay = 0.0;             // s, Input system of every other input type
  double demodulatorDelay = 0.0;       // s, Demodulator system when it filters
  double outputDelay = 0.0;            // s, output types 0, 1, 2 and 4
  double outputExtraDelay = 0.0;       // s, added for output types 1 and 2
  double maxDerivativeBandwidth = 0.0; // Hz, bounds the derivative filter
  double maxRate = 0.0;                // Hz, highest PID sampling rate
  double systemBandwidth = 0.0;        // Hz, gives the starting dominant time constant
  bool invertPhase = false;            // phase-gain DUT models use -360
  std::string deviceType;
  std::map<int64_t, PidInputSignalType_enum> inputSignalTypes;
  std::map<int64_t, PidOutputSignalType_enum> outputSignalTypes;

  // Fills every member from the device type name: "Vesk…" and "Lorn…" (exact
  // case), "TamberPLL" (any case), "Tamber…" or "DEFAULT" (any case), tried in that
  // order. Throws QZAPIException "Unknown device type." (after an error log line)
  // for any other name; the name is then kept with empty tables and the numeric
  // values of the set held before.
  void setDeviceType(const std::string& name);
};

// The five systems of the loop for one parameter set, and the bookkeeping of time
// constants met while building them. Immutable after construction.
class PidModel {
 public:
  static constexpr size_t kSystemCount = 5;

  // Throws QZException for an input or output index the device type lacks.
  PidModel(const DeviceParams& device, const AdvisorParams& params);

  // Throw QZException for an index absent from the device's table.
  PidInputSignalType_enum getInputSignalType(int64_t index) const;
  PidOutputSignalType_enum getOutputSignalType(int64_t index) const;

  // 0 Input, 1 Demodulator, 2 PID, 3 Output, 4 DUT. Throws QZException
  // "Unknown system index in PID model." above 4.
  const control::TransferFn& getSystemByIdx(uint64_t index) const;

  // The series product from point tf/input to point tf/output and the rest of the
  // ring; with wholeLoop the whole ring from the PID on and unity.
  control::TransferFn forwardPath(bool wholeLoop) const;
  control::TransferFn feedbackPath(bool wholeLoop) const;

  double sumTimeConstants() const noexcept { return sumTimeConstants_; }
  uint64_t integratorCount() const noexcept { return integratorCount_; }
  uint64_t dominantOrder() const noexcept { return dominantOrder_; }
  double dominantTimeConstant() const noexcept { return dominantTimeConstant_; }

  const AdvisorParams& params() const noexcept { return params_; }

 private:
  // Adds `sum` to sumTimeConstants and makes `constant` dominant (with its filter
  // order) when it is the largest so far.
  void offer(double sum, double constant, uint64_t order);
  control::TransferFn series(int64_t first, int64_t last) const;

  DeviceParams device_;
  AdvisorParams params_;
  double sumTimeConstants_ = 0.0;
  uint64_t integratorCount_ = 0;
  uint64_t dominantOrder_ = 1;
  double dominantTimeConstant_ = 0.0;
  std::array<control::TransferFn, kSystemCount> systems_;
};

// Bits of a mode word ("pid/mode", "tuner/mode") that select the gains a search
// varies, in vector order.
inline constexpr int64_t kModeP = 1;
inline constexpr int64_t kModeI = 2;
inline constexpr int64_t kModeD = 4;
inline constexpr int64_t kModeDLimit = 8;

// The gains the mode selects, in the order P, I, D, derivative-filter time constant.
std::vector<double> gainsOfMode(const AdvisorParams& params, int64_t mode);
// Stores the values into the gains the mode selects, in the same order; extra
// values are ignored, missing ones leave their gain alone.
void setGainsOfMode(AdvisorParams& params, int64_t mode, const std::vector<double>& values);

// The interval the device takes for the derivative-filter time constant:
// 1/(ln 2 · maxRate) to 32767.499997457/maxRate.
std::pair<double, double> derivativeLimitInterval(double maxRate);

}  // namespace detail

// Round a gain in place to what the Tamber PLL hardware can hold and return it.
// Values below 1e-20 (negative ones included) become 0.
double quantizePllP(double& value);
double quantizePllI(double& value);
double quantizePllD(double& value);

}  // namespace vorlix
