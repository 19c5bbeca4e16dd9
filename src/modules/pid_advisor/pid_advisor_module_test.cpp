// The module's turns run on the test thread with recorded pauses, on a session
// connected to the simulated data server (a VeskLI, a TamberLI and a LornLI with
// PID controllers): the parameters and their callbacks, the device check, the state
// machine, the responses, the device writes and how a failed tune ends. The face
// tests (src/python/pid_advisor_test.py) run advise and tune end to end.
#include "modules/pid_advisor/pid_advisor_module.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cmath>
#include <limits>
#include <ostream>
#include <string>
#include <thread>
#include <tuple>
#include <vector>

#include "connection/testsupport/sim_server_process.h"
#include "foundation/client_exception.h"
#include "foundation/exception_carrier.h"
#include "foundation/qz_exception.h"
#include "foundation/testsupport/log_messages.h"
#include "modules/framework/module_param.h"
#include "modules/framework/testsupport/step_window.h"
#include "modules/framework/testsupport/test_module.h"
#include "nodedata/core_node_tree.h"
#include "nodedata/qz_data.h"
#include "session/client_session.h"
#include "session/testsupport/sim_facade.h"

namespace vorlix {
namespace {

using ::testing::Contains;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::IsEmpty;

constexpr double kVeskMaxRate = 14062500.0;
const std::vector<int64_t> kFinishedTurn{10, 5};
const std::vector<int64_t> kIdleTurn{10, 100};
const std::vector<int64_t> kBusyTurn{5};

class DrivenPidAdvisor : public PidAdvisor {
 public:
  using PidAdvisor::PidAdvisor;
  void markExecuted() {
    finishedFlag = false;
    resetState();
  }
};

// The devices every case serves, with the server's faults left to the case.
simserver::SimServerOptions withDevices(simserver::FaultOptions faults = {}) {
  simserver::SimServerOptions options;
  options.devices = {"dev1234", "dev2:TamberLI:PID", "dev3:LornLI:PID"};
  options.faults = faults;
  return options;
}

class PidAdvisorTest : public ::testing::Test {
 protected:
  explicit PidAdvisorTest(const simserver::SimServerOptions& options = withDevices()) {
    server_ = vorlix::testing::startSimServer(options);
    session_ = std::make_unique<ClientSession>("127.0.0.1", server_->port(), QZ_API_LEVEL_6);
    session_->connect();
    module_ = std::make_shared<DrivenPidAdvisor>(carrier_, *session_, "", "");
    module_->setSleep([this](int64_t ms) { sleeps_.push_back(ms); });
  }

  std::vector<int64_t> turn() {
    sleeps_.clear();
    module_->run();
    return sleeps_;
  }
  // Turns until a turn starts and ends idle (at most `limit`).
  void settle(int limit = 10) {
    for (int k = 0; k < limit; ++k) {
      const std::vector<int64_t> pauses = turn();
      if (pauses.front() == kIdleTurn.front() && module_->state() == PidAdvisorState::idle) return;
    }
    ADD_FAILURE() << "the module did not settle";
  }
  void useDevice(const std::string& device) {
    module_->setString("device", device);
    turn();
  }
  double get(const std::string& path) { return module_->getDouble(path); }
  int64_t getInt(const std::string& path) { return module_->getInt(path); }
  CoreAdvisorWave wave(const std::string& name) {
    const CoreNodeTree tree = module_->get(name);
    return dynamic_cast<const qzData<CoreAdvisorWave>&>(*tree.at("/" + name)).lastDataChunk().samples.back();
  }
  double deviceValue(const std::string& path) {
    std::lock_guard<std::mutex> lock(server_->tree().mutex());
    const simserver::SimNode* node = server_->tree().find(path);
    if (node == nullptr) return std::numeric_limits<double>::quiet_NaN();
    return node->kind == simserver::NodeKind::integer ? static_cast<double>(node->integer) : node->real;
  }
  void setDeviceValue(const std::string& path, double value) {
    std::lock_guard<std::mutex> lock(server_->tree().mutex());
    simserver::SimNode* node = server_->tree().find(path);
    ASSERT_NE(node, nullptr) << path;
    if (node->kind == simserver::NodeKind::integer) {
      node->integer = static_cast<int64_t>(value);
    } else {
      node->real = value;
    }
  }

  vorlix::testing::LogMessages log_{logging::Severity::debug};
  testsupport::TemporaryHome home_;
  std::unique_ptr<simserver::SimServer> server_;
  threading::ExceptionCarrier carrier_{16};
  std::unique_ptr<ClientSession> session_;
  std::shared_ptr<DrivenPidAdvisor> module_;
  std::vector<int64_t> sleeps_;
};

// The 46 parameters with their defaults; exactly the results and progress are
// read-only.
TEST_F(PidAdvisorTest, ParametersAndDefaults) {
  const std::vector<std::pair<std::string, double>> defaults{
      {"/tf/input", 1},        {"/tf/output", 1},           {"/tf/closedloop", 1},     {"/pid/p", 1},
      {"/pid/i", 100000},      {"/pid/d", 0},               {"/pid/dlimittimeconstant", 0},
      {"/pid/rate", 14060000}, {"/pid/mode", 3},            {"/pid/targetbw", 10000},  {"/pid/autobw", 1},
      {"/pid/autolimit", 1},   {"/demod/timeconstant", 1e-4}, {"/demod/order", 4},     {"/demod/harmonic", 1},
      {"/dut/source", 0},      {"/dut/delay", 0},           {"/dut/gain", 1},          {"/dut/bw", 1000},
      {"/dut/fcenter", 1e5},   {"/dut/damping", 0.707},     {"/dut/q", 10},            {"/display/freqstart", 0.01},
      {"/display/freqstop", 1e4}, {"/display/timestart", 0}, {"/display/timestop", 60}, {"/bw", 0},
      {"/targetfail", 0},      {"/pm", 0},                  {"/pmfreq", 0},            {"/stable", 0},
      {"/auto", 1},            {"/calculate", 0},           {"/tune", 0},              {"/index", 0},
      {"/progress", 0},        {"/advancedmode", 0},        {"/response", 0},          {"/todevice", 0},
      {"/tuner/mode", 3},      {"/tuner/averagetime", 0.05}};
  ASSERT_EQ(module_->params().size(), 46u);
  for (const auto& [path, value] : defaults) EXPECT_EQ(get(path), value) << path;
  EXPECT_EQ(module_->getString("pid/type"), "pid");
  EXPECT_EQ(module_->getString("device"), "");
  for (const auto& [path, param] : module_->params()) {
    const bool readOnly = path == "/bw" || path == "/targetfail" || path == "/bode" || path == "/impulse" ||
                          path == "/step" || path == "/pm" || path == "/pmfreq" || path == "/stable" ||
                          path == "/progress";
    EXPECT_EQ(param->isReadOnly(), readOnly) << path;
  }
  EXPECT_THAT(wave("impulse").getSignal("grid"), IsEmpty());
}

// The derivative limit is clamped to the device's interval (0 stays 0); with
// pid/type "pll" the gains are rounded to the PLL's steps; without a readable
// device the limit stays as written, with a warning.
TEST_F(PidAdvisorTest, GainCallbacks) {
  module_->setDouble("pid/dlimittimeconstant", 1.0);
  turn();
  EXPECT_EQ(get("pid/dlimittimeconstant"), 1.0);
  EXPECT_THAT(log_.messages("warning"), Contains(HasSubstr("PID Advisor: Parameter could not be clamped")));

  useDevice("dev1234");
  const std::vector<std::pair<double, double>> limits{
      {1e-9, 1.4426950408889 / kVeskMaxRate}, {1.0, 32767.499997457 / kVeskMaxRate}, {0.0, 0.0}, {1e-3, 1e-3}};
  for (const auto& [written, stored] : limits) {
    module_->setDouble("pid/dlimittimeconstant", written);
    turn();
    EXPECT_EQ(get("pid/dlimittimeconstant"), stored) << written;
    EXPECT_EQ(module_->advisorParams().dLimitTimeConstant, stored) << written;
  }

  module_->setDouble("pid/p", 0.5);
  turn();
  EXPECT_EQ(get("pid/p"), 0.5);
  module_->setString("pid/type", "PLL");
  turn();
  EXPECT_EQ(get("pid/p"), std::round(0.5 * 920.35) / 920.35);
  const std::vector<std::tuple<std::string, double, double>> gains{
      {"pid/p", 0.5, std::round(0.5 * 920.35) / 920.35},
      {"pid/i", 10.0, std::round(10.0 * 1.02322) / 1.02322},
      {"pid/d", -1.0, 0.0},
  };
  for (const auto& [path, written, stored] : gains) {
    module_->setDouble(path, written);
    turn();
    EXPECT_EQ(get(path), stored) << path;
  }
}

// The device check reads the PID's input and output (a change restarts the
// guess and, when running, the responses); "pll" takes input 3 and output 0; a
// device that cannot be read keeps the values with a warning.
TEST_F(PidAdvisorTest, DeviceCheck) {
  setDeviceValue("/dev1234/pids/2/input", 4);
  setDeviceValue("/dev1234/pids/2/output", 2);
  module_->setInt("index", 2);
  useDevice("dev1234");
  EXPECT_EQ(module_->advisorParams().inputSignal, 4);
  EXPECT_EQ(module_->advisorParams().outputSignal, 2);
  EXPECT_EQ(module_->advisorParams().minTimeConstant, 30e-9);

  // The device has one PLL.
  module_->setInt("index", 0);
  module_->setString("pid/type", "pll");
  turn();
  EXPECT_EQ(module_->advisorParams().inputSignal, 3);
  EXPECT_EQ(module_->advisorParams().outputSignal, 0);
  EXPECT_FALSE(module_->advisorParams().pllAutoTimeConstant);

  module_->setString("pid/type", "pid");
  setDeviceValue("/dev1234/pids/0/input", 5);
  turn();
  EXPECT_EQ(module_->advisorParams().inputSignal, 5);
  log_.take();
  useDevice("dev99");
  EXPECT_EQ(module_->advisorParams().inputSignal, 5);
  EXPECT_THAT(log_.take(), Contains("[warning] Could not access device in PID advisor."));
}

// A Tamber device with "pll" gets the TamberPLL set, kept when the type changes;
// before the type is read the device's name is read again.
TEST_F(PidAdvisorTest, DeviceParamsAreReadOnce) {
  EXPECT_ANY_THROW(module_->updateDeviceParams());
  useDevice("dev2");
  module_->setString("pid/type", "pll");
  turn();
  EXPECT_EQ(module_->updateDeviceParams().deviceType, "TamberPLL");
  EXPECT_EQ(module_->updateDeviceParams().maxRate, 35e6 / 19.0);
  module_->setString("pid/type", "pid");
  turn();
  EXPECT_EQ(module_->updateDeviceParams().deviceType, "TamberPLL");
}

// Before execute nothing is computed; execute with auto 1 publishes every result
// unasked; the grids follow the bandwidth.
TEST_F(PidAdvisorTest, ExecutePublishesTheResponses) {
  useDevice("dev1234");
  EXPECT_EQ(turn(), kFinishedTurn);
  EXPECT_EQ(get("bw"), 0.0);
  module_->markExecuted();
  EXPECT_EQ(turn(), (std::vector<int64_t>{10, 5}));
  EXPECT_EQ(module_->state(), PidAdvisorState::autoResponses);
  EXPECT_EQ(turn(), kBusyTurn);
  EXPECT_EQ(module_->state(), PidAdvisorState::idle);
  const double bw = get("bw");
  EXPECT_GT(bw, 0.0);
  EXPECT_EQ(getInt("targetfail"), 10000.0 > bw ? 1 : 0);
  const CoreAdvisorWave bode = wave("bode");
  const CoreAdvisorWave step = wave("step");
  EXPECT_EQ(bode.sampleformat, 0);
  EXPECT_EQ(step.sampleformat, 1);
  ASSERT_EQ(bode.getSignal("grid").size(), 500u);
  ASSERT_EQ(step.getSignal("grid").size(), 250u);
  EXPECT_NEAR(bode.getSignal("grid").back(), 100.0 * std::min(bw, 6e8 / 100.0), 1e-12 * 100.0 * bw);
  EXPECT_NEAR(bode.getSignal("grid").front(), bode.getSignal("grid").back() / 1e5, 1e-12 * bw);
  EXPECT_EQ(get("display/freqstop"), bode.getSignal("grid").back());
  EXPECT_EQ(get("display/timestop"), step.getSignal("grid").back());
  EXPECT_THAT(step.getSignal("y"), ::testing::Each(0.0));
  EXPECT_EQ(turn(), kIdleTurn);

  // With auto 0 a change computes nothing.
  module_->setInt("auto", 0);
  module_->setDouble("pid/p", 2.0);
  turn();
  turn();
  EXPECT_EQ(get("bw"), bw);
}

// Advanced mode plots the given ranges, ordered and widened; an empty time range
// and a rate of 0 are logged failures that publish nothing.
TEST_F(PidAdvisorTest, RangesAndFailedResponses) {
  useDevice("dev1234");
  module_->markExecuted();
  settle();
  module_->setInt("auto", 0);
  module_->setInt("advancedmode", 1);
  module_->setDouble("display/freqstart", 1000);
  module_->setDouble("display/freqstop", 10);
  module_->setDouble("display/timestart", 0.5);
  module_->setDouble("display/timestop", 0.5);
  module_->setInt("response", 1);
  settle();
  EXPECT_EQ(getInt("response"), 0);
  EXPECT_EQ(get("display/freqstart"), 10.0);
  EXPECT_DOUBLE_EQ(get("display/freqstop"), 1000.0);
  EXPECT_EQ(get("display/timestart"), 0.5);
  EXPECT_DOUBLE_EQ(get("display/timestop"), 0.55);

  const double pm = get("pm");
  log_.take();
  module_->setDouble("display/timestart", 0);
  module_->setDouble("display/timestop", 0);
  module_->setInt("response", 1);
  settle();
  module_->setInt("advancedmode", 0);
  module_->setDouble("pid/rate", 0);
  module_->setInt("response", 1);
  settle();
  EXPECT_EQ(getInt("response"), 0);
  EXPECT_EQ(get("pm"), pm);
  std::vector<std::string> failures;
  for (const std::string& text : log_.messages("warning")) {
    if (text.starts_with("PID Advisor: calculation was incomplete")) failures.push_back(text);
  }
  EXPECT_EQ(failures.size(), 2u);
  EXPECT_THAT(failures.back(), HasSubstr("PID rate must be above 0 Hz."));
}

// calculate chooses the rate for the target and writes the fitted gains; with an
// unreadable device it falls back to 0 without results.
TEST_F(PidAdvisorTest, CalculateChoosesTheRate) {
  module_->setString("device", "dev99");
  module_->markExecuted();
  module_->setInt("calculate", 1);
  settle();
  EXPECT_EQ(getInt("calculate"), 0);
  EXPECT_EQ(get("bw"), 0.0);

  useDevice("dev1234");
  module_->setInt("pid/mode", 1);
  module_->setDouble("pid/targetbw", 100);
  module_->setDouble("pid/i", 50.0);
  module_->setInt("calculate", 1);
  settle(20);
  EXPECT_EQ(getInt("calculate"), 0);
  EXPECT_EQ(get("pid/rate"), kVeskMaxRate / 8);
  EXPECT_EQ(get("pid/i"), 50.0);
  EXPECT_NE(get("pid/p"), 1.0);
  EXPECT_EQ(get("progress"), 1.0);
}

// toDevice on a Tamber PID writes neither rate nor derivative limit, and with
// dut/source 4 the range; an unbounded bandwidth writes no limit (warning); the
// PLL branch turns the PLL's automatics off.
TEST_F(PidAdvisorTest, ToDevice) {
  useDevice("dev2");
  module_->markExecuted();
  settle();
  module_->setDouble("pid/p", 0.25);
  module_->setInt("dut/source", 4);
  module_->setDouble("dut/fcenter", 5e5);
  settle();
  setDeviceValue("/dev2/pids/0/rate", 7.0);
  module_->setInt("todevice", 1);
  turn();
  EXPECT_EQ(getInt("todevice"), 0);
  turn();
  EXPECT_EQ(deviceValue("/dev2/pids/0/p"), 0.25);
  EXPECT_EQ(deviceValue("/dev2/pids/0/rate"), 7.0);
  EXPECT_EQ(deviceValue("/dev2/pids/0/center"), 5e5);
  EXPECT_EQ(deviceValue("/dev2/pids/0/range"), 2.0 * get("bw"));

  for (const char* path : {"pid/p", "pid/i", "pid/d"}) module_->setDouble(path, 0.0);
  settle();
  EXPECT_EQ(get("bw"), std::numeric_limits<double>::max());
  setDeviceValue("/dev2/pids/0/range", 1.0);
  log_.take();
  module_->setInt("todevice", 1);
  settle();
  EXPECT_EQ(deviceValue("/dev2/pids/0/range"), 1.0);
  EXPECT_THAT(log_.take(), Contains(HasSubstr("[warning] PID Advisor: the loop bandwidth is not finite")));

  setDeviceValue("/dev2/plls/0/autopid", 1);
  module_->setString("pid/type", "pll");
  module_->setDouble("demod/timeconstant", 2e-5);
  module_->setInt("todevice", 1);
  settle();
  EXPECT_EQ(deviceValue("/dev2/plls/0/autopid"), 0.0);
  EXPECT_EQ(deviceValue("/dev2/plls/0/timeconstant"), 2e-5);
}

// The advice for a VCO (dut/source 5) has a closed loop with a pole in the right
// half-plane on every family: it fails the target and is not stable, however
// wide its bandwidth, and its step response over 0.3 s shows why.
TEST_F(PidAdvisorTest, AnUnstableAdviceFailsTheTarget) {
  for (const char* device : {"dev1234", "dev2", "dev3"}) {
    SCOPED_TRACE(device);
    useDevice(device);
    module_->markExecuted();
    module_->setInt("dut/source", 5);
    settle();
    log_.take();
    module_->setInt("calculate", 1);
    settle(20);
    EXPECT_EQ(getInt("calculate"), 0);
    EXPECT_EQ(getInt("targetfail"), 1);
    EXPECT_EQ(getInt("stable"), 0);
    EXPECT_THAT(log_.take(),
                Contains(HasSubstr("[warning] PID Advisor: the closed loop is unstable, it has a pole at")));

    module_->setInt("advancedmode", 1);
    module_->setDouble("display/timestart", 0.0);
    module_->setDouble("display/timestop", 0.3);
    module_->setInt("response", 1);
    settle();
    EXPECT_GT(std::abs(wave("step").getSignal("x").back()), 2.0);
    module_->setInt("advancedmode", 0);
  }
  // The loop of the default settings is stable and logs nothing of the kind.
  useDevice("dev1234");
  module_->setInt("dut/source", 0);
  module_->setDouble("pid/p", 1.0);
  module_->setDouble("pid/i", 100000.0);
  turn();
  log_.take();
  module_->setInt("response", 1);
  settle();
  EXPECT_THAT(log_.take(), ::testing::Not(Contains(HasSubstr("closed loop is unstable"))));
  EXPECT_EQ(getInt("stable"), 1);
}

// How a tune ends when it fails: by a lost connection, wherever the loss meets
// it, or by a failure of another kind on a connection that stays.
struct TuneFailure {
  const char* name;
  simserver::FaultOptions faults;
  // The server is stopped once the module has settled, before the tune.
  bool serverStoppedFirst;
  const char* device;
  // The failure is handed to the caller's next module call.
  bool handed;
};

void PrintTo(const TuneFailure& failure, std::ostream* stream) { *stream << failure.name; }

simserver::FaultOptions closingAfterValueFrames(int64_t frames) {
  simserver::FaultOptions faults;
  faults.closeAfterValueFrames = frames;
  return faults;
}

simserver::FaultOptions closingAfterSubscribe() {
  simserver::FaultOptions faults;
  faults.afterSubscribe = simserver::FaultOptions::AfterSubscribe::closeSocket;
  return faults;
}

class PidAdvisorTuneFailureTest : public PidAdvisorTest, public ::testing::WithParamInterface<TuneFailure> {
 protected:
  PidAdvisorTuneFailureTest() : PidAdvisorTest(withDevices(GetParam().faults)) {}
};

// Every failed tune logs that it was aborted and drops tune to 0. A tune that the
// lost connection ended also hands that failure over, once, for the caller's next
// module call (the loss of the binary connection reaches the caller as a device
// failure); any other failure stays in the log.
TEST_P(PidAdvisorTuneFailureTest, ALostConnectionReachesTheCaller) {
  const TuneFailure& failure = GetParam();
  useDevice(failure.device);
  module_->markExecuted();
  settle();
  module_->setDouble("tuner/averagetime", 10.0);
  if (failure.serverStoppedFirst) server_->stop();
  log_.take();
  module_->setInt("tune", 1);
  turn();
  ASSERT_EQ(module_->state(), PidAdvisorState::tune);
  turn();
  EXPECT_EQ(module_->state(), PidAdvisorState::idle);
  EXPECT_EQ(getInt("tune"), 0);
  EXPECT_THAT(log_.take(), Contains("[warning] PID Advisor: calculation was incomplete - tuning aborted"));
  ASSERT_EQ(carrier_.size(), failure.handed ? 1u : 0u);
  if (!failure.handed) return;
  try {
    carrier_.rethrowOldest();
  } catch (const QZDeviceException&) {
  } catch (const ApiConnectionException&) {
  } catch (const std::exception& error) {
    ADD_FAILURE() << "not the loss: " << error.what();
  }
  EXPECT_EQ(carrier_.size(), 0u);
}

INSTANTIATE_TEST_SUITE_P(
    Endings, PidAdvisorTuneFailureTest,
    ::testing::Values(TuneFailure{"LostWhileMeasuring", closingAfterValueFrames(2), false, "dev1234", true},
                      TuneFailure{"LostAtTheSubscription", closingAfterSubscribe(), false, "dev1234", true},
                      TuneFailure{"LostBeforeTheTune", {}, true, "dev1234", true},
                      TuneFailure{"UnknownDevice", {}, false, "dev99", false}),
    [](const ::testing::TestParamInfo<TuneFailure>& info) { return std::string(info.param.name); });

// A command withdrawn between the turn that chose its step and the step's
// beginning, by a write of 0 or by a stop of the module, does not begin the
// step: the command reads 0 and a new request afterwards runs. A command left
// alone runs. The withdrawal lands at the start of the next turn, or as the
// step is decided, after that turn took its writes. `calculate` chooses advise
// and, once advise is done, the responses. The module runs its own loop, its
// pauses a millisecond each; a read waits long for the writes before it (a
// tune holds the module thread until a write interrupts it, which a loaded
// machine takes its time to reach).
using testsupport::StepMoment;
using testsupport::Withdrawal;

struct WithdrawnStep {
  const char* name;
  const char* command;
  const char* step;  // tune, advise or responses
  int passing;       // steps chosen before the one withdrawn
  Withdrawal withdrawal;
};

void PrintTo(const WithdrawnStep& c, std::ostream* stream) { *stream << c.name; }

class PidAdvisorWithdrawnTest : public PidAdvisorTest,
                                public ::testing::WithParamInterface<std::tuple<WithdrawnStep, StepMoment>> {
 protected:
  PidAdvisorWithdrawnTest() {
    module_->setHandoverTimeouts(testsupport::kLongHandoverTimeouts);
    module_->setSleep([this](int64_t) {
      ++pauses_;
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    });
    window_ = std::make_unique<testsupport::StepWindow>(*module_, std::get<0>(GetParam()).passing,
                                                        std::get<1>(GetParam()));
    module_->start();
    module_->setString("device", "dev1234");
    module_->setInt("auto", 0);
    module_->setDouble("tuner/averagetime", 0.0);
    module_->execute();
  }
  ~PidAdvisorWithdrawnTest() override {
    window_->close();
    module_->stopAndJoin();
  }

  // Whether the step has begun: tune and advise say so first; the responses
  // publish the bandwidth or say that they were interrupted.
  bool began(const std::string& step) {
    if (step == "tune") return !log_.startingWith("[status] PID tuning").empty();
    if (step == "advise") return !log_.startingWith("[status] PID Advisor advise").empty();
    return module_->getDouble("bw") != 0.0 || !log_.startingWith("[debug] PID Advisor: calculation").empty();
  }
  // Waits until the step of the command has begun, then ends a tune (which goes
  // on turn after turn) and waits until the command reads 0.
  void awaitRun(const WithdrawnStep& c) {
    ASSERT_TRUE(testsupport::waitFor([&] { return began(c.step); })) << c.step;
    if (std::string(c.command) == "tune") module_->setInt("tune", 0);
    ASSERT_TRUE(testsupport::waitFor([&] { return module_->getInt(c.command) == 0; })) << c.command;
  }

  std::unique_ptr<testsupport::StepWindow> window_;
  std::atomic<int> pauses_{0};
};

TEST_P(PidAdvisorWithdrawnTest, DoesNotBeginTheStep) {
  const WithdrawnStep& c = std::get<0>(GetParam());
  module_->setInt(c.command, 1);
  ASSERT_TRUE(window_->waitOpen());
  const int pauses = pauses_.load();
  window_->withdraw(c.withdrawal, [&] { module_->setInt(c.command, 0); });
  if (c.withdrawal == Withdrawal::none) {
    awaitRun(c);
    return;
  }
  // Until the turn that would have begun the step has ended (the loop with it,
  // after a stop), or the step shows.
  ASSERT_TRUE(testsupport::waitFor(
      [&] { return pauses_.load() >= pauses + 2 || !module_->isRunning() || began(c.step); }));
  EXPECT_FALSE(began(c.step));
  EXPECT_EQ(module_->getInt(c.command), 0);
  EXPECT_EQ(carrier_.size(), 0u);

  if (c.withdrawal == Withdrawal::stop) {
    module_->restartIfStopped();
    module_->execute();
  }
  module_->setInt(c.command, 1);
  awaitRun(c);
}

INSTANTIATE_TEST_SUITE_P(
    Steps, PidAdvisorWithdrawnTest,
    ::testing::Combine(
        ::testing::Values(WithdrawnStep{"tune", "tune", "tune", 0, Withdrawal::none},
                          WithdrawnStep{"tuneSetTo0", "tune", "tune", 0, Withdrawal::zero},
                          WithdrawnStep{"tuneStopped", "tune", "tune", 0, Withdrawal::stop},
                          WithdrawnStep{"advise", "calculate", "advise", 0, Withdrawal::none},
                          WithdrawnStep{"adviseSetTo0", "calculate", "advise", 0, Withdrawal::zero},
                          WithdrawnStep{"adviseStopped", "calculate", "advise", 0, Withdrawal::stop},
                          WithdrawnStep{"adviceResponsesSetTo0", "calculate", "responses", 1, Withdrawal::zero},
                          WithdrawnStep{"adviceResponsesStopped", "calculate", "responses", 1, Withdrawal::stop},
                          WithdrawnStep{"responses", "response", "responses", 0, Withdrawal::none},
                          WithdrawnStep{"responsesSetTo0", "response", "responses", 0, Withdrawal::zero},
                          WithdrawnStep{"responsesStopped", "response", "responses", 0, Withdrawal::stop}),
        ::testing::Values(StepMoment::turnAfterChoice, StepMoment::decision)),
    testsupport::CaseAtMomentName());

}  // namespace
}  // namespace vorlix
