/*
 * Feeds synthetic traces of known impedance to validateTrace() and tables of load settings to
 * checkLoadValues(), then compares the thrown text, the return value and the message list with
 * fixed strings. Configured sets up a module through its parameters and stops its loop, after
 * which the test thread calls the checks directly. Trace supplies the measured vectors, and
 * verdict() turns a call into a string that a table can hold. The traces are built so that the
 * estimates come out at known values, which puts cases just inside and just outside each limit.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <limits>
#include <numbers>
#include <string>
#include <utility>
#include <vector>

#include "foundation/qz_exception.h"
#include "foundation/testsupport/expect_throw.h"
#include "foundation/testsupport/log_messages.h"
#include "modules/impedance/impedance_module.h"
#include "modules/impedance/testsupport/impedance_test_module.h"

namespace vorlix {
namespace {

constexpr double kTwoPi = 2.0 * std::numbers::pi;
constexpr const char* kTooBig = "Too big measurement value during calibration.";
constexpr const char* kTooSmall = "Too small measurement value during calibration.";
// The trailing space belongs to the text: the module appends the hint, or nothing, directly after
// it.
constexpr const char* kOutOfTolerance = "Measurement value out of tolerance. ";
constexpr const char* kHint = "Try to use a calibration resistor > 1k&#8486;.";
constexpr const char* kUnderflow =
    "Detected a voltage underflow indicating an open terminal on the DUT.Often observed if a 4T carrier is used for "
    "open calibration by mistake.";

// A module whose parameters were set through the module's own road, then stopped
// so that the checks run on the test thread.
class Configured {
 public:
  // Paths under "loads/" are set as doubles and the others as integers, so a fractional value for
  // another path would be cut. The settings are applied in the order given.
  explicit Configured(const std::vector<std::pair<std::string, double>>& settings) {
    running_.start();
    for (const auto& [path, value] : settings) {
      if (path.rfind("loads/", 0) == 0) {
        running_.module().setDouble(path, value);
      } else {
        running_.module().setInt(path, static_cast<int64_t>(value));
      }
    }
    running_.module().getInt("mode");  // waits for the sets
    running_.stop();
  }
  ImpedanceModule& operator*() { return running_.module(); }
  ImpedanceModule* operator->() { return &running_.module(); }

 private:
  testsupport::ImpedanceTestModule running_;
};

// A trace over a fixed grid whose impedance a function gives.
struct Trace {
  // With the 2 kHz edge the first four points feed the resistance, 3 to 10 kHz feed the
  // capacitance or inductance, and 50 kHz ends the loop. A 1 kOhm load moves the edge to about
  // 15.9 MHz, so the eight points below 100 kHz all count for the resistance. Tests address flags
  // by position in this list.
  std::vector<double> frequency{100, 500, 1000, 1500, 3000, 5000, 10000, 50000, 1e6};
  std::vector<double> realz;
  std::vector<double> imagz;
  // Sized from `frequency`, which must therefore stay declared before it.
  std::vector<uint64_t> flags = std::vector<uint64_t>(frequency.size(), 0);

  // Calls `z` twice for each frequency, so it must return the same value both times.
  explicit Trace(const std::function<std::pair<double, double>(double)>& z) {
    for (const double f : frequency) {
      realz.push_back(z(f).first);
      imagz.push_back(z(f).second);
    }
  }
};

// With an imaginary part of zero no point counts for the capacitance or inductance, which prints
// as NaN.
Trace resistive(double r) {
  return Trace([r](double) { return std::pair{r, 0.0}; });
}

std::string lastMessage(ImpedanceModule& module) {
  return module.messages().empty() ? "" : module.messages().back().second;
}

// What validateTrace throws, "" when it passes.
std::string verdict(ImpedanceModule& module, const Trace& trace, std::pair<double, double> load,
                    bool twoTerminal = false, bool enforce = true) {
  return testing::thrownText<QZException>([&] {
    module.validateTrace(trace.frequency, trace.realz, trace.imagz, load, trace.flags, twoTerminal, enforce);
  });
}

// Passing cases are compared with this text, so it must match what thrownText() returns when
// nothing is thrown.
constexpr const char* kPassed = "<no exception>";

// The step stays 0 even for the open cases: outside mode 8 and steps 2 and 3, the expected load
// alone chooses between the floor of 950 kOhm and the ceiling of 10.5 Ohm.
TEST(ImpedanceValidateTraceTest, ShortAndOpenSteps) {
  Configured module({{"mode", 7}, {"step", 0}});
  struct Case {
    const char* name;
    Trace trace;
    std::pair<double, double> load;
    std::string expected;
  };
  // The capacitive case pairs 1e9 Ohm with a load of 0 Ohm, which would be far too big if the
  // capacitance did not end the check first.
  const Case cases[] = {
      {"short within 5 % of 10 Ohm", resistive(10.4), {0.0, 0.0}, kPassed},
      {"short above", resistive(10.6), {0.0, 0.0}, kTooBig},
      {"open at 1 MOhm", resistive(1e6), {1e18, 0.0}, kPassed},
      {"open below 950 kOhm", resistive(9e5), {1e18, 0.0}, kTooSmall},
      // Points above the band edge do not count for the resistance.
      {"short high above 2 kHz only",
       Trace([](double f) { return std::pair{f < 2000 ? 10.0 : 1000.0, 0.0}; }), {0.0, 0.0}, kPassed},
      // A capacitance of 10 pF or more is not checked at all.
      {"capacitive load", resistive(1e9), {0.0, 1e-11}, kPassed},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(verdict(*module, c.trace, c.load), c.expected);
  }
}

TEST(ImpedanceValidateTraceTest, LoadStepsHoldFivePercentAroundTheLoad) {
  Configured module({{"mode", 7}, {"step", 2}});
  struct Case {
    double load;
    double measured;
    std::string expected;
  };
  const std::string outWithHint = std::string(kOutOfTolerance) + kHint;
  // A 500 Ohm load accepts 475 to 525 Ohm, and 400 fails with the hint because the load is below 1
  // kOhm; 1000 Ohm itself gets no hint. For 100.5 Ohm the upper limit is about 105.5, so 110
  // fails.
  const Case cases[] = {
      {1000, 950.5, kPassed},  {1000, 1049.5, kPassed},     {1000, 949, kOutOfTolerance},
      {1000, 1051, kOutOfTolerance}, {500, 400, outWithHint}, {500, 510, kPassed},
      // 100 Ohm is measured with the series model, 100.5 Ohm with the parallel one.
      {100, 104, kPassed},     {100.5, 110, outWithHint},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.load) + " Ohm measured as " + std::to_string(c.measured));
    EXPECT_EQ(verdict(*module, resistive(c.measured), {c.load, 0.0}), c.expected);
  }
  // An unenforced call still reports its estimate, which the next line reads.
  EXPECT_EQ(verdict(*module, resistive(100), {100.0, 0.0}, false, false), kPassed);
  EXPECT_EQ(lastMessage(*module).substr(0, 17), "Measurement Rs = ");
  verdict(*module, resistive(100.5), {100.5, 0.0});
  EXPECT_EQ(lastMessage(*module).substr(0, 17), "Measurement Rp = ");
}

TEST(ImpedanceValidateTraceTest, UnderflowFlagsBelowTheBandEdgeFailTheParallelModel) {
  Configured module({{"mode", 7}, {"step", 1}});
  // Each of the two mask bits must be enough on its own. The 1 MOhm trace passes the open's floor,
  // so only the flag can make it fail.
  for (const uint64_t flag : {uint64_t{0x40}, uint64_t{0x1000000}}) {
    Trace below = resistive(1e6);
    below.flags[2] = flag;  // 1 kHz
    EXPECT_EQ(verdict(*module, below, {1e18, 0.0}), kUnderflow);
    Trace above = resistive(1e6);
    above.flags[5] = flag;  // 5 kHz: above the 2 kHz edge
    EXPECT_EQ(verdict(*module, above, {1e18, 0.0}), kPassed);
    // The series model does not read the flags.
    EXPECT_EQ(verdict(*module, resistive(5.0), {0.0, 0.0}), kPassed);
    Trace series = resistive(5.0);
    series.flags[2] = flag;
    EXPECT_EQ(verdict(*module, series, {0.0, 0.0}), kPassed);
  }
  // Without enforcement the flags report nothing either.
  Trace below = resistive(1e6);
  below.flags[0] = 0x40;
  EXPECT_EQ(verdict(*module, below, {1e18, 0.0}, false, false), kPassed);
}

TEST(ImpedanceValidateTraceTest, MessagesShowTheEstimatesWithUnitPrefixes) {
  Configured module({{"mode", 7}, {"step", 0}});
  testing::LogMessages log;
  // 10.4 Ohm in series with 2 uH.
  const Trace shortTrace([](double f) { return std::pair{10.4, kTwoPi * f * 2e-6}; });
  // The reactance grows with f, so dividing by 2 pi f gives 2 uH at each of the points from 3 to
  // 10 kHz, and their mean is the same.
  EXPECT_EQ(verdict(*module, shortTrace, {0.0, 0.0}), kPassed);
  EXPECT_EQ(lastMessage(*module), "Measurement Rs = 10.40 &#8486;, (target 0 &#8486;), Ls = 2.000 &#956;H");
  // The log gets the unit entities in ASCII.
  EXPECT_TRUE(log.contains("status", "Measurement Rs = 10.40 Ohm, (target 0 Ohm), Ls = 2.000 uH"));

  // 2 MOhm parallel to 3 pF.
  const Trace openTrace([](double f) {
    const std::complex<double> z = 1.0 / (1.0 / 2e6 + std::complex<double>(0.0, kTwoPi * f * 3e-12));
    return std::pair{z.real(), z.imag()};
  });
  // The trace is built from the admittance, and the parallel formulas invert it again: they return
  // 2 MOhm and 3 pF although the real part of Z falls with frequency.
  EXPECT_EQ(verdict(*module, openTrace, {1e18, 0.0}), kPassed);
  EXPECT_EQ(lastMessage(*module), "Measurement Rp = 2.00 M&#8486;, (target 1000 P&#8486;), Cp = 3.000 pF");

  // No point below the band edge: nothing estimated, nothing enforced.
  Trace high = resistive(1.0);
  // The lowest point now lies at 2.0001 MHz, past ten times the 2 kHz edge, so the loop ends at
  // once. The 1 Ohm trace would otherwise fail as an open.
  for (double& f : high.frequency) f += 2e6;
  EXPECT_EQ(verdict(*module, high, {1e18, 0.0}), kPassed);
  EXPECT_EQ(lastMessage(*module), "Measurement Rp = NaN (target 1000 P&#8486;), Cp = NaN");
  // A failing trace keeps its estimate in the list before the failure.
  const size_t before = module->messages().size();
  EXPECT_EQ(verdict(*module, resistive(20.0), {0.0, 0.0}), kTooBig);
  EXPECT_EQ(module->messages().size(), before + 1);
}

TEST(ImpedanceValidateTraceTest, InternalCalibrationNamesTheTerminalsAndRanges) {
  Configured module({{"mode", 16}, {"step", 0}});
  module->setStepRanges(1e-2, 0.3);
  // The two-terminal short may show the 100 Ohm of the terminal path.
  EXPECT_EQ(verdict(*module, resistive(115.0), {0.0, 0.0}, true), kPassed);
  EXPECT_EQ(lastMessage(*module),
            "2T measurement Rs = 115.00 &#8486;, (target 0 &#8486;), Ls = NaN, (10.00mA / 300.00mV).");
  // The two-terminal ceiling is (100 + 10) * 1.05 = 115.5 Ohm, between 115 and 116; with four
  // terminals it is 10.5, so 11 fails.
  EXPECT_EQ(verdict(*module, resistive(116.0), {0.0, 0.0}, true), kTooBig);
  EXPECT_EQ(verdict(*module, resistive(11.0), {0.0, 0.0}, false), kTooBig);
  EXPECT_EQ(lastMessage(*module).substr(0, 15), "4T measurement ");
}

TEST(ImpedanceCheckLoadValuesTest, RefusesLoadsThatCannotBeTold) {
  struct Case {
    const char* name;
    std::vector<std::pair<std::string, double>> settings;
    bool accepted;
    std::vector<std::string> messages;
  };
  const std::vector<std::pair<std::string, double>> lll = {{"mode", 8}, {"loads/0/r", 10}};
  const auto with = [&](std::vector<std::pair<std::string, double>> more) {
    std::vector<std::pair<std::string, double>> settings = lll;
    settings.insert(settings.end(), more.begin(), more.end());
    return settings;
  };
  // The large capacitance case has R1 and R2 at 10 and 20 Ohm, which would be refused without the
  // 2e-10 F. The second load passes at 99 kOhm because the floor is 98 kOhm, although the message
  // asks for 100.
  const Case cases[] = {
      {"R1 and R2 at a ratio of 0.5", with({{"loads/1/r", 20}, {"loads/2/r", 100000}}), false,
       {"Load values R1 and R2 are too close to each other."}},
      {"decades apart", with({{"loads/1/r", 1000}, {"loads/2/r", 100000}}), true, {}},
      {"a large capacitance skips the checks", with({{"loads/1/r", 20}, {"loads/1/c", 2e-10}}), true, {}},
      {"R1 on the short, R3 on the open",
       {{"mode", 8}, {"loads/0/r", 0.05}, {"loads/1/r", 1000}, {"loads/2/r", 2e8}},
       false,
       {"Load R1 is too close to the Short. Please set it above 100m&#8486;.",
        "Load R3 is too close to the Open. Please set it below 100M&#8486;."}},
      {"R2 and R3 close", with({{"loads/1/r", 1000}, {"loads/2/r", 2000}}), false,
       {"Load values R2 and R3 are too close to each other."}},
      {"second load of 99 kOhm", {{"mode", 7}, {"highimpedanceload", 1}, {"loads/3/r", 99000}}, true, {}},
      {"second load of 97 kOhm", {{"mode", 7}, {"highimpedanceload", 1}, {"loads/3/r", 97000}}, false,
       {"Second load is too small. Please use a resistor >= 100k&#8486; for second load."}},
      {"no check without mode 8 or the high-impedance load", {{"mode", 7}, {"loads/1/r", 10}}, true, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Configured module(c.settings);
    // Drops whatever the setup reported, so that the list compared below holds only the texts of
    // checkLoadValues().
    module->clearMessages();
    EXPECT_EQ(module->checkLoadValues(), c.accepted);
    std::vector<std::string> texts;
    for (const auto& [severity, text] : module->messages()) texts.push_back(text);
    EXPECT_EQ(texts, c.messages);
  }
}

}  // namespace
}  // namespace vorlix
