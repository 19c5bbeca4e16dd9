#include "modules/impedance/impedance_module.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <mutex>
#include <ostream>
#include <string>
#include <tuple>
#include <utility>
#include <vector>

#include "foundation/node_path.h"
#include "modules/framework/testsupport/step_window.h"
#include "modules/impedance/testsupport/impedance_test_module.h"
#include "session/client_session.h"
#include "session/testsupport/sim_facade.h"

namespace vorlix {
namespace {

using ::testing::HasSubstr;
using testsupport::waitFor;

const std::vector<std::string> kLorn = {"--device", "dev1:LornIA:IA", "--node", "/dev1/system/properties/maxfreq=5e6"};

// What the compensation operations saw, recorded on the module thread.
struct Operations {
  struct Step {
    int64_t step;
    size_t traces;
    size_t points;
    std::string device;
  };
  std::mutex mutex;
  std::vector<Step> steps;
  std::vector<std::string> calls;  // "step N", "transfer", "save", "load" in order
  std::atomic<bool> stepsSucceed{true};
  std::atomic<bool> transferSucceeds{true};

  std::vector<std::string> callList() {
    std::lock_guard<std::mutex> lock(mutex);
    return calls;
  }
  size_t count() { return callList().size(); }
};

class ImpedanceModuleTest : public ::testing::Test {
 protected:
  // A module on a server with the given devices, its compensation operations
  // recorded in ops_, its loop running; with `window`, held at the `moment`
  // between the turn that takes a request and the request's beginning (window_).
  void open(const std::vector<std::string>& arguments, bool window = false,
            testsupport::StepMoment moment = testsupport::StepMoment::turnAfterChoice) {
    running_ = std::make_unique<testsupport::ImpedanceTestModule>(arguments);
    ImpedanceModule::CompensationOps ops;
    ImpedanceModule* module = &running_->module();
    ops.runCalibrationStep = [this, module](ImpedanceModule::CalibrationStep step, const std::atomic<bool>&) {
      const CalibTraces& data = module->calibTraces();
      std::lock_guard<std::mutex> lock(ops_.mutex);
      ops_.steps.push_back({step, data.traces.size(), data.traces.empty() ? 0 : data.traces[0].FREQUENCY.size(),
                            data.DEVICE});
      ops_.calls.push_back("step " + std::to_string(step));
      // A step moves the drive amplitude; the module puts it back.
      module->session().setDouble(NodePath("/dev1/sigouts/0/amplitudes/0"), 0.7);
      return ops_.stepsSucceed.load();
    };
    ops.transferToDevice = [this] { return record("transfer", ops_.transferSucceeds.load()); };
    ops.saveUserCompensation = [this] { return record("save", true); };
    ops.loadUserCompensation = [this] { return record("load", true); };
    module->setCompensationOps(std::move(ops));
    if (window) window_ = std::make_unique<testsupport::StepWindow>(*module, 0, moment);
    running_->start();
  }
  bool record(const std::string& call, bool result) {
    std::lock_guard<std::mutex> lock(ops_.mutex);
    ops_.calls.push_back(call);
    return result;
  }

  ImpedanceModule& module() { return running_->module(); }
  int64_t param(const std::string& path) { return module().getInt(path); }
  double real(const std::string& path) { return module().getDouble(path); }
  std::string message() { return module().getString("message"); }
  // Sets `calibrate` and waits until the module took the request back.
  void calibrate() {
    const size_t before = ops_.count();
    module().setInt("calibrate", 1);
    ASSERT_TRUE(waitFor([&] { return param("calibrate") == 0; }));
    EXPECT_EQ(ops_.count(), before + 1);
  }
  void request(const std::string& path) {
    module().setInt(path, 1);
    ASSERT_TRUE(waitFor([&] { return param(path) == 0; })) << path;
  }

  std::unique_ptr<testsupport::ImpedanceTestModule> running_;
  Operations ops_;
  // Goes first, letting a held module thread go before the loop is stopped.
  std::unique_ptr<testsupport::StepWindow> window_;
};

TEST_F(ImpedanceModuleTest, FrequencyRangeFollowsTheDevice) {
  struct Case {
    std::string device;
    std::string maxFrequency;
    double start;
    double stop;
    std::string message;
  };
  const Case cases[] = {
      {"LornIA", "5e6", 80, 5e6, ""},
      {"LornIA", "5e8", 80, 1e7, ""},
      {"TamberLI", "6e8", 1000, 1e8, ""},
      {"TamberLI", "5e7", 1000, 1e8, "Please choose a stop frequency below 50 MHz."},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.device + " up to " + c.maxFrequency);
    open({"--device", "dev1:" + c.device + ":IA", "--node", "/dev1/system/properties/maxfreq=" + c.maxFrequency});
    EXPECT_EQ(real("freq/start"), 0.0);
    EXPECT_EQ(real("freq/stop"), 0.0);
    EXPECT_EQ(param("freq/samplecount"), 201);
    module().execute();
    module().setString("device", "dev1");
    EXPECT_EQ(real("freq/start"), c.start);
    EXPECT_EQ(real("freq/stop"), c.stop);
    EXPECT_EQ(param("expectedstatus"), 0);
    ASSERT_TRUE(running_->waitTurns());
    // Said once, although start and stop both changed.
    EXPECT_EQ(message(), c.message);
  }
}

TEST_F(ImpedanceModuleTest, SampleCountIsCappedAt1500) {
  open(kLorn);
  module().execute();
  module().setString("device", "dev1");
  module().setInt("freq/samplecount", 2000);
  EXPECT_EQ(param("freq/samplecount"), 1500);
  ASSERT_TRUE(waitFor([&] { return message() == "Maximum 1500 points are allowed for the user compensation."; }));
  module().setInt("freq/samplecount", 1500);
  module().setInt("freq/samplecount", 400);
  EXPECT_EQ(param("freq/samplecount"), 400);
}

TEST_F(ImpedanceModuleTest, TheThirdLoadFollowsTheTerminalModeWhileItKeepsItsDefault) {
  open(kLorn);
  module().setString("device", "dev1");
  running_->reader().setInt(NodePath("/dev1/imps/0/mode"), 1);
  ASSERT_TRUE(waitFor([&] { return real("loads/2/r") == 100000.0; }));
  running_->reader().setInt(NodePath("/dev1/imps/0/mode"), 0);
  ASSERT_TRUE(waitFor([&] { return real("loads/2/r") == 1000.0; }));
  // A value of the user's stays.
  module().setDouble("loads/2/r", 2000.0);
  running_->reader().setInt(NodePath("/dev1/imps/0/mode"), 1);
  ASSERT_TRUE(running_->waitTurns());
  EXPECT_EQ(real("loads/2/r"), 2000.0);
}

TEST_F(ImpedanceModuleTest, ModeSetsTheExpectedStatusAndTheFirstStep) {
  struct Case {
    int64_t mode;
    int64_t openStep;
    int64_t highImpedanceLoad;
    int64_t expectedStatus;
    int64_t step;
  };
  const Case cases[] = {
      {5, 1, 0, 7, 0}, {5, 1, 1, 15, 0}, {8, 0, 1, 7, 0}, {16, 0, 0, 13, 0},
      {4, 0, 1, 12, 2}, {6, 0, 0, 6, 1}, {4, 1, 0, 6, 1}, {12, 0, 0, 0, 3},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE("mode " + std::to_string(c.mode) + ", openstep " + std::to_string(c.openStep) +
                 ", highimpedanceload " + std::to_string(c.highImpedanceLoad));
    open({});
    module().setInt("step", 3);
    module().setInt("openstep", c.openStep);
    module().setInt("highimpedanceload", c.highImpedanceLoad);
    module().setInt("mode", c.mode);
    EXPECT_EQ(param("expectedstatus"), c.expectedStatus);
    EXPECT_EQ(param("step"), c.step);
    EXPECT_EQ(param("mode"), c.mode);
  }
}

TEST_F(ImpedanceModuleTest, InternalCalibrationModeSetsTheLoadCapacitances) {
  open({});
  for (int n = 0; n < 4; ++n) module().setDouble("loads/" + std::to_string(n) + "/c", 1e-12);
  module().setInt("mode", 16);
  EXPECT_EQ(real("loads/0/c"), 0.0);
  for (int n = 1; n < 4; ++n) EXPECT_EQ(real("loads/" + std::to_string(n) + "/c"), 6.57e-15) << n;
  module().setInt("mode", 7);
  for (int n = 0; n < 4; ++n) EXPECT_EQ(real("loads/" + std::to_string(n) + "/c"), 0.0) << n;
  // Between two user modes the capacitances stay.
  module().setDouble("loads/2/c", 1e-12);
  module().setInt("mode", 5);
  EXPECT_EQ(real("loads/2/c"), 1e-12);
}

TEST_F(ImpedanceModuleTest, StepsOfACompensationBuildTheStatus) {
  open(kLorn);
  module().setString("device", "dev1");
  module().setInt("mode", 7);
  module().execute();
  for (int64_t step = 0; step < 3; ++step) {
    SCOPED_TRACE(step);
    EXPECT_EQ(param("step"), step);
    calibrate();
    ASSERT_TRUE(waitFor([&] { return param("status") == (int64_t{2} << step) - 1; }));
  }
  EXPECT_EQ(param("step"), 2);  // complete: the step stays
  EXPECT_EQ(ops_.callList(), (std::vector<std::string>{"step 0", "step 1", "step 2"}));
  {
    std::lock_guard<std::mutex> lock(ops_.mutex);
    // The first step made one trace per range of the normal list, with the
    // sample count's points, for the device.
    EXPECT_EQ(ops_.steps[0].traces, 3U);
    EXPECT_EQ(ops_.steps[0].points, 201U);
    EXPECT_EQ(ops_.steps[0].device, "dev1");
    EXPECT_EQ(ops_.steps[2].traces, 3U);
  }
  // The device was prepared for a user compensation and its drive put back.
  EXPECT_EQ(running_->node("/dev1/imps/0/enable"), 1);
  EXPECT_EQ(running_->node("/dev1/imps/0/auto/inputrange"), 1);
  EXPECT_EQ(running_->node("/dev1/imps/0/calib/internal/enable"), 1);
  EXPECT_EQ(running_->node("/dev1/imps/0/calib/user/enable"), 0);
  EXPECT_EQ(running_->node("/dev1/system/impedance/application"), 0);
  EXPECT_EQ(running_->node("/dev1/sigouts/0/enables/0"), 1);
  EXPECT_EQ(running_->real("/dev1/sigouts/0/amplitudes/0"), 0.1);

  // A changed load invalidates the step that measured it.
  module().setDouble("loads/1/r", 200000.0);
  ASSERT_TRUE(waitFor([&] { return param("status") == 5; }));
  // Incomplete: nothing is transferred, and the request is taken back.
  request("todevice");
  EXPECT_EQ(ops_.count(), 3U);
  // The open again, then the transfer.
  EXPECT_EQ(param("step"), 2);
  module().setInt("step", 1);
  calibrate();
  ASSERT_TRUE(waitFor([&] { return param("status") == 7; }));
  request("todevice");
  EXPECT_EQ(ops_.callList().back(), "transfer");
  EXPECT_EQ(param("status"), 7);

  // New sweep settings invalidate the compensation.
  module().setDouble("freq/start", 100.0);
  ASSERT_TRUE(waitFor([&] { return param("status") == 0; }));
  ASSERT_TRUE(waitFor(
      [&] { return message() == "Calibration data were invalidated due to change in calibration settings."; }));
}

TEST_F(ImpedanceModuleTest, AFailedStepKeepsTheStepsBeforeIt) {
  open(kLorn);
  module().setString("device", "dev1");
  module().setInt("mode", 3);
  module().execute();
  calibrate();
  ASSERT_TRUE(waitFor([&] { return param("status") == 1; }));
  ops_.stepsSucceed = false;
  calibrate();
  ASSERT_TRUE(running_->waitTurns());
  EXPECT_EQ(param("status"), 1);
  EXPECT_EQ(param("step"), 1);
  // A failed transfer takes the request back as well.
  ops_.stepsSucceed = true;
  ops_.transferSucceeds = false;
  calibrate();
  ASSERT_TRUE(waitFor([&] { return param("status") == 3; }));
  request("todevice");
  EXPECT_EQ(ops_.callList().back(), "transfer");
  EXPECT_EQ(param("status"), 3);
}

TEST_F(ImpedanceModuleTest, RequestsRunOneAtATimeInTheirOrder) {
  open(kLorn);
  module().setString("device", "dev1");
  module().setInt("mode", 4);
  EXPECT_EQ(param("step"), 2);
  module().execute();
  // Set in one turn: the step first, the transfer of the now complete
  // compensation in a later turn, then the save and the load.
  for (const char* path : {"calibrate", "todevice", "save", "load"}) module().setInt(path, 1);
  ASSERT_TRUE(waitFor([&] { return ops_.count() == 4; }));
  ASSERT_TRUE(waitFor([&] { return param("load") == 0; }));
  EXPECT_EQ(ops_.callList(), (std::vector<std::string>{"step 2", "transfer", "save", "load"}));
  for (const char* path : {"calibrate", "todevice", "save"}) EXPECT_EQ(param(path), 0) << path;
  EXPECT_EQ(param("status"), 4);
}

TEST_F(ImpedanceModuleTest, NothingRunsBeforeExecute) {
  open(kLorn);
  module().setString("device", "dev1");
  module().setInt("mode", 7);
  module().setInt("calibrate", 1);
  ASSERT_TRUE(running_->waitTurns());
  EXPECT_EQ(ops_.count(), 0U);
  EXPECT_EQ(param("calibrate"), 1);
  // The pending request runs once the module is executed.
  module().execute();
  ASSERT_TRUE(waitFor([&] { return ops_.count() == 1; }));
}

// A request withdrawn between the turn that takes it and its beginning, by
// setting its flag back to 0 or by a stop of the module, does not begin: no
// operation runs, every request flag reads 0, the status stays, and a new
// request afterwards runs. A request left alone runs. The withdrawal lands at
// the start of the next turn, or as the request is decided, after that turn
// took its writes and read the device.
using testsupport::StepMoment;
using testsupport::Withdrawal;

struct WithdrawnRequest {
  const char* name;
  const char* flag;
  Withdrawal withdrawal;
};

void PrintTo(const WithdrawnRequest& c, std::ostream* os) { *os << c.name; }

class ImpedanceWithdrawnRequestTest
    : public ImpedanceModuleTest,
      public ::testing::WithParamInterface<std::tuple<WithdrawnRequest, StepMoment>> {};

TEST_P(ImpedanceWithdrawnRequestTest, DoesNotBegin) {
  const WithdrawnRequest& c = std::get<0>(GetParam());
  open(kLorn, true, std::get<1>(GetParam()));
  module().setString("device", "dev1");
  // A step of mode L; the transfer of mode 0, which expects no step.
  if (std::string(c.flag) == "calibrate") module().setInt("mode", 4);
  module().execute();
  module().setInt(c.flag, 1);
  ASSERT_TRUE(window_->waitOpen());
  window_->withdraw(c.withdrawal, [&] { module().setInt(c.flag, 0); });
  if (c.withdrawal == Withdrawal::none) {
    ASSERT_TRUE(waitFor([&] { return param(c.flag) == 0; }));
    EXPECT_EQ(ops_.count(), 1U);
    return;
  }
  if (c.withdrawal == Withdrawal::stop) {
    ASSERT_TRUE(waitFor([&] { return !module().isRunning(); }));
  } else {
    ASSERT_TRUE(running_->waitTurns(2));
  }
  EXPECT_EQ(ops_.count(), 0U);
  for (const char* path : {"calibrate", "todevice", "save", "load"}) EXPECT_EQ(param(path), 0) << path;
  EXPECT_EQ(param("status"), 0);

  if (c.withdrawal == Withdrawal::stop) {
    module().restartIfStopped();
    module().execute();
  }
  request(c.flag);
  EXPECT_EQ(ops_.count(), 1U);
}

INSTANTIATE_TEST_SUITE_P(
    Requests, ImpedanceWithdrawnRequestTest,
    ::testing::Combine(
        ::testing::Values(WithdrawnRequest{"calibrate", "calibrate", Withdrawal::none},
                          WithdrawnRequest{"calibrateSetTo0", "calibrate", Withdrawal::zero},
                          WithdrawnRequest{"calibrateStopped", "calibrate", Withdrawal::stop},
                          WithdrawnRequest{"todevice", "todevice", Withdrawal::none},
                          WithdrawnRequest{"todeviceSetTo0", "todevice", Withdrawal::zero},
                          WithdrawnRequest{"todeviceStopped", "todevice", Withdrawal::stop},
                          WithdrawnRequest{"save", "save", Withdrawal::none},
                          WithdrawnRequest{"saveSetTo0", "save", Withdrawal::zero},
                          WithdrawnRequest{"saveStopped", "save", Withdrawal::stop},
                          WithdrawnRequest{"load", "load", Withdrawal::none},
                          WithdrawnRequest{"loadSetTo0", "load", Withdrawal::zero},
                          WithdrawnRequest{"loadStopped", "load", Withdrawal::stop}),
        ::testing::Values(StepMoment::turnAfterChoice, StepMoment::decision)),
    testsupport::CaseAtMomentName());

TEST_F(ImpedanceModuleTest, RefusedLoadsEndTheRequestWithTheirReason) {
  open(kLorn);
  module().setString("device", "dev1");
  module().setInt("mode", 8);
  module().setDouble("loads/1/r", 20.0);
  module().execute();
  module().setInt("calibrate", 1);
  ASSERT_TRUE(waitFor([&] { return param("calibrate") == 0; }));
  EXPECT_EQ(ops_.count(), 0U);
  ASSERT_TRUE(waitFor([&] { return message() == "Load values R1 and R2 are too close to each other."; }));
}

TEST_F(ImpedanceModuleTest, CompensationHasOneTracePerRangeOfTheListItsStepsWalk) {
  struct Case {
    int64_t mode;
    int64_t highImpedanceLoad;
    size_t traces;
  };
  const Case cases[] = {
      {7, 0, 3}, {5, 1, 6}, {16, 0, 36}, {8, 0, 1}, {3, 0, 1},
      // Without a load step the high-impedance list is not walked.
      {1, 1, 3}, {2, 1, 3},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE("mode " + std::to_string(c.mode) + ", highimpedanceload " + std::to_string(c.highImpedanceLoad));
    open(kLorn);
    module().setString("device", "dev1");
    module().setInt("highimpedanceload", c.highImpedanceLoad);
    module().setInt("mode", c.mode);
    module().setInt("freq/samplecount", 50);
    module().execute();
    calibrate();
    std::lock_guard<std::mutex> lock(ops_.mutex);
    ASSERT_EQ(ops_.steps.size(), 1U);
    EXPECT_EQ(ops_.steps[0].traces, c.traces);
    EXPECT_EQ(ops_.steps[0].points, 50U);
    ops_.steps.clear();
    ops_.calls.clear();
  }
}

TEST_F(ImpedanceModuleTest, ANegativeSampleCountGivesTracesWithoutPoints) {
  open(kLorn);
  module().setString("device", "dev1");
  module().setInt("mode", 7);
  module().setInt("freq/samplecount", -5);
  module().execute();
  calibrate();
  std::lock_guard<std::mutex> lock(ops_.mutex);
  ASSERT_EQ(ops_.steps.size(), 1U);
  EXPECT_EQ(ops_.steps[0].traces, 3U);
  EXPECT_EQ(ops_.steps[0].points, 0U);
}

TEST_F(ImpedanceModuleTest, InternalCalibrationSwitchesTheCompensationSourcesOff) {
  open(kLorn);
  module().setString("device", "dev1");
  running_->reader().setInt(NodePath("/dev1/imps/0/calib/internal/enable"), 1);
  running_->reader().setInt(NodePath("/dev1/imps/0/auto/inputrange"), 1);
  module().setInt("mode", 16);
  module().execute();
  calibrate();
  EXPECT_EQ(running_->node("/dev1/imps/0/calib/internal/enable"), 0);
  EXPECT_EQ(running_->node("/dev1/imps/0/auto/inputrange"), 0);
  EXPECT_EQ(running_->node("/dev1/imps/0/mode"), 0);
  EXPECT_EQ(param("status"), 1);
  EXPECT_EQ(param("step"), 2);  // the internal calibration has no open step
}

TEST_F(ImpedanceModuleTest, AnEmptyDeviceReadsNothingAndClearsTheLists) {
  open(kLorn);
  module().setString("device", "dev1");
  module().setInt("mode", 7);
  module().execute();
  calibrate();
  ASSERT_TRUE(waitFor([&] { return param("status") == 1; }));
  module().setString("device", "");
  // No failure reaches the caller, and the loop goes on.
  EXPECT_EQ(testsupport::failureText([&] { module().getInt("status"); }), "");
  module().setInt("calibrate", 1);
  ASSERT_TRUE(running_->waitTurns());
  EXPECT_EQ(ops_.count(), 1U);
  EXPECT_TRUE(module().isRunning());
  running_->stop();
  EXPECT_TRUE(module().normalRanges().empty());
  EXPECT_TRUE(module().internalRanges().empty());
  EXPECT_TRUE(module().highImpedanceRanges().empty());
}

TEST_F(ImpedanceModuleTest, AnUnreadableDeviceFailsItsSet) {
  open(kLorn);
  module().setString("device", "dev9");
  EXPECT_TRUE(waitFor([&] { return !testsupport::failureText([&] { module().getInt("status"); }).empty(); }));
}

}  // namespace
}  // namespace vorlix
