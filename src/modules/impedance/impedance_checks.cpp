// The impedance module's checks of a compensation: the load values before a
// step starts, and every measured trace against the load it should show.
#include <cmath>
#include <cstdio>
#include <limits>
#include <numbers>
#include <string>

#include "foundation/logger.h"
#include "foundation/qz_exception.h"
#include "modules/impedance/impedance_module.h"
#include "session/value_text.h"

namespace vorlix {

namespace {

constexpr double kTwoPi = 2.0 * std::numbers::pi;
// Bits of a sample's flag word that mark an input underflow.
constexpr uint32_t kUnderflowFlags = 0x1000040;
// Lowest band edge of the estimates, Hz; resistances are estimated below 100 kHz only.
constexpr double kMinBandEdge = 2000.0;
constexpr double kResistanceBandLimit = 100000.0;

// The mean of a sum over `count` points; NaN without points.
double mean(double sum, int count) { return count > 0 ? sum / count : std::numeric_limits<double>::quiet_NaN(); }

// "<label> = <value scaled> <prefix><unit><tail>", or "<label> = NaN<nanTail>".
std::string estimateText(const char* format, const char* nanText, double value, const char* unit) {
  if (std::isnan(value)) return nanText;
  const SiPrefix prefix = siPrefix(value, unit);
  char text[128];
  std::snprintf(text, sizeof text, format, value * prefix.scale, prefix.prefix.c_str());
  return text;
}

}  // namespace

// Averages a resistance over the points below a band edge and a capacitance or inductance over the
// decade above it, reports both through inform(), and only then compares the resistance with the
// load. The reactive estimate is reported but not enforced. Frequencies must rise, because the
// first point at ten times the edge or beyond ends the loop.
void ImpedanceModule::validateTrace(const std::vector<double>& frequency, const std::vector<double>& realz,
                                    const std::vector<double>& imagz, const std::pair<double, double>& expectedLoad,
                                    const std::vector<uint64_t>& flags, bool twoTerminal, bool enforce) {
  const auto [r, c] = expectedLoad;
  // The negated comparison also skips a NaN capacitance.
  if (!(c < 1e-11)) return;
  const bool internal = mode_ == 16;
  // An internal two-terminal trace may show 100 Ohm more than the load, so the limits that use
  // this offset move up by that much.
  const double offset = twoTerminal && internal ? 100.0 : 0.0;
  const size_t points = std::min({frequency.size(), realz.size(), imagz.size()});

  // Loads above 100 Ohm are judged as R parallel to C, the others as R in series with L; exactly
  // 100 Ohm is series.
  const bool parallel = r > 100.0;
  double resistanceSum = 0.0;
  double reactiveSum = 0.0;
  int resistanceCount = 0;
  int reactiveCount = 0;
  bool underflow = false;
  if (parallel) {
    // Where a 10 pF parallel capacitance would equal R, but not below 2 kHz.
    const double crossover = 1.0 / (r * kTwoPi * 1e-11);
    // A load of 1 kOhm gives an edge near 15.9 MHz, 1 MOhm one near 15.9 kHz, and an open of 1e18
    // Ohm falls back to 2 kHz.
    const double edge = crossover > kMinBandEdge ? crossover : kMinBandEdge;
    for (size_t j = 0; j < points; ++j) {
      const double f = frequency[j];
      const double re = realz[j];
      const double im = imagz[j];
      if (f < edge) {
        if (f < kResistanceBandLimit) {
          if (std::fabs(re) >= 1e-12) {
            // The real part of 1/Z is re / |Z|^2, and its inverse is the parallel resistance. A
            // real part near zero is left out because it would blow up the mean.
            resistanceSum += (re * re + im * im) / std::fabs(re);
            ++resistanceCount;
          }
          // The flags may be shorter than the trace; a point without one counts as no underflow.
          if (j < flags.size() && (static_cast<uint32_t>(flags[j]) & kUnderflowFlags) != 0) underflow = true;
        }
      } else if (f < 10.0 * edge) {
        if (im < 0.0) {
          // The imaginary part of 1/Z, -im / |Z|^2, equals 2 pi f C, so dividing by 2 pi f leaves
          // C. Points that are not capacitive stay out of the mean.
          reactiveSum += -im / ((re * re + im * im) * kTwoPi * f);
          ++reactiveCount;
        }
      } else {
        break;
      }
    }
  } else {
    const double crossover = r * kTwoPi * 1e-6;
    const double edge = r != 0.0 && crossover > kMinBandEdge ? crossover : kMinBandEdge;
    for (size_t j = 0; j < points; ++j) {
      const double f = frequency[j];
      if (f < edge) {
        if (f < kResistanceBandLimit) {
          resistanceSum += realz[j];
          ++resistanceCount;
        }
      } else if (f < 10.0 * edge) {
        if (imagz[j] > 0.0) {
          reactiveSum += imagz[j] / (kTwoPi * f);
          ++reactiveCount;
        }
      } else {
        break;
      }
    }
  }
  const double resistance = mean(resistanceSum, resistanceCount);
  const double reactive = mean(reactiveSum, reactiveCount);

  std::string message = internal ? std::string(twoTerminal ? "2T" : "4T") + " measurement " : "Measurement ";
  const char* ohm = "&#8486;";
  if (parallel) {
    message += estimateText("Rp = %0.2f %s&#8486;, ", "Rp = NaN ", resistance, ohm);
  } else {
    message += estimateText("Rs = %0.2f %s&#8486;, ", "Rs = NaN ", resistance, ohm);
  }
  {
    const SiPrefix prefix = siPrefix(r, ohm);
    char text[128];
    std::snprintf(text, sizeof text, "(target %0.0f %s&#8486;), ", r * prefix.scale, prefix.prefix.c_str());
    message += text;
  }
  if (parallel) {
    message += estimateText("Cp = %0.3f %sF", "Cp = NaN", reactive, "F");
  } else {
    message += estimateText("Ls = %0.3f %sH", "Ls = NaN", reactive, "H");
  }
  if (internal) {
    const SiPrefix current = siPrefix(stepCurrentRange_, "A");
    const SiPrefix voltage = siPrefix(stepVoltageRange_, "V");
    char text[128];
    std::snprintf(text, sizeof text, ", (%0.2f%sA / %0.2f%sV).", stepCurrentRange_ * current.scale,
                  current.prefix.c_str(), stepVoltageRange_ * voltage.scale, voltage.prefix.c_str());
    message += text;
  }
  // Reported before any throw, so that a failing trace still leaves its estimates in the message
  // list.
  inform(message);

  // Without a point in the resistance band the mean is NaN and there is nothing to enforce.
  if (!enforce || resistanceCount == 0) return;
  if (underflow) {
    VORLIX_THROW(QZException(
        "Detected a voltage underflow indicating an open terminal on the DUT.Often observed if a 4T carrier is used "
        "for open calibration by mistake."));
  }
  const double target = offset + r;
  // Load steps, and all steps of mode 8, hold the resistance within 5 %: 1000 Ohm accepts 950 to
  // 1050.
  if (mode_ == 8 || step_ == 2 || step_ == 3) {
    if (resistance > target * 1.05 || resistance < target * 0.95) {
      VORLIX_THROW(QZException(std::string("Measurement value out of tolerance. ") +
                               (r < 1000.0 ? "Try to use a calibration resistor > 1k&#8486;." : "")));
    }
  } else if (r > 1e6) {
    // Only a floor applies here: expectedLoad() gives an open as 1e18 Ohm, which no estimate has
    // to reach.
    if (resistance < 950000.0) VORLIX_THROW(QZException("Too small measurement value during calibration."));
  } else if (resistance > (offset + 10.0) * 1.05) {
    // The ceiling does not depend on r: it is 10.5 Ohm, or 115.5 Ohm with the two-terminal offset.
    VORLIX_THROW(QZException("Too big measurement value during calibration."));
  }
}

// switchState() calls this before a step starts; false sends the request to the failure state,
// with the reasons left in the messages.
bool ImpedanceModule::checkLoadValues() {
  if (mode_ != 8 && !highImpedanceLoad_) return true;
  // With the high-impedance load in a mode that has the load bit, only loads_[3] is judged and R1
  // to R3 are not compared.
  if (highImpedanceLoad_ && (mode_ & 4) != 0 && !currentInputAux_) {
    if (loads_[3].first < 98000.0) {
      inform("Second load is too small. Please use a resistor >= 100k&#8486; for second load.");
      return false;
    }
    return true;
  }
  // Parallel capacitances this large make the resistances meaningless to compare.
  for (int n = 0; n < 3; ++n) {
    if (loads_[n].second > 1e-10) return true;
  }
  bool failed = false;
  for (int n = 1; n <= 3; ++n) {
    const double value = loads_[n - 1].first;
    if (value < 0.1) {
      inform("Load R" + std::to_string(n) + " is too close to the Short. Please set it above 100m&#8486;.");
      failed = true;
    }
    if (value > 1e8) {
      inform("Load R" + std::to_string(n) + " is too close to the Open. Please set it below 100M&#8486;.");
      failed = true;
    }
  }
  const double r1 = loads_[0].first;
  const double r2 = loads_[1].first;
  const double r3 = loads_[2].first;
  // Close means less than a decade apart in either direction: 10 / 20 = 0.5 is close, while a
  // ratio of exactly 10 passes.
  const auto close = [](double ratio) { return ratio > 0.1 && ratio < 10.0; };
  if (r2 > 0.0 && close(r1 / r2)) {
    inform("Load values R1 and R2 are too close to each other.");
    failed = true;
  }
  if (r3 > 0.0) {
    if (close(r1 / r3)) {
      inform("Load values R1 and R3 are too close to each other.");
      failed = true;
    }
    if (close(r2 / r3)) {
      inform("Load values R2 and R3 are too close to each other.");
      return false;
    }
  }
  return !failed;
}

}  // namespace vorlix
