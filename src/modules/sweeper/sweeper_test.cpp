// The sweeper module through the session facade, against the simulated data
// server on loopback: the choice of the implementation by the first device, the
// general sweeper's parameter reactions, the Dorvan sweeper's refusals, the
// general sweeper's reads when its server connection is lost, and its saves as
// the module goes.
#include "modules/sweeper/sweeper.h"

#include <gtest/gtest.h>
#include <signal.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <filesystem>
#include <future>
#include <memory>
#include <set>
#include <string>
#include <variant>
#include <vector>

#include "connection/testsupport/sim_server_process.h"
#include "foundation/demodulator_filter.h"
#include "foundation/node_path.h"
#include "foundation/testsupport/log_messages.h"
#include "foundation/testsupport/thread_state.h"
#include "modules/factory/module_kinds.h"
#include "modules/framework/testsupport/test_module.h"
#include "modules/sweeper/dorvan_sweeper.h"
#include "modules/sweeper/general_sweeper.h"
#include "nodedata/core_sweeper_wave.h"
#include "nodedata/qz_data.h"
#include "session/api_session.h"
#include "session/client_session.h"
#include "session/testsupport/sim_facade.h"

namespace vorlix {
namespace {

using testsupport::failureText;
using testsupport::waitFor;
using Value = std::variant<int64_t, double, std::string>;

const std::string kNotSet =
    "Device has not been set. The parameter 'device' must be set to a device ID in order for the sweeper module to "
    "work.";

// Vesk devices dev1 and dev2 (dev2 reaching 5 MHz only), a DorvanLI dev3 and a
// DorvanQA2 dev4.
class SweeperTest : public ::testing::Test {
 protected:
  void SetUp() override {
    installModuleKinds();
    simserver::SimServerOptions options;
    options.devices = {"dev1", "dev2", "dev3:DorvanLI", "dev4:DorvanQA2", "dev5:Pralo4", "dev6:TamberLI"};
    options.startValues = {{"/dev2/system/properties/maxfreq", "5e6"},
                           {"/dev5/raw/system/sampleclk", "1.8e9"},
                           {"/dev5/system/properties/mintimeconstant", "1e-6"},
                           {"/dev1/boxcars/255/sample", "0"},
                           {"/dev1/boxcars/256/sample", "0"}};
    server_ = vorlix::testing::startSimServer(options);
    facade_ = testsupport::openBinaryFacade(server_->port());
    handle_ = facade_->modCreate("sweep");
  }
  void TearDown() override {
    if (facade_) facade_->modClear(handle_);
  }

  void set(const std::string& path, const Value& value) {
    if (const auto* i = std::get_if<int64_t>(&value)) facade_->modSetInt(handle_, path, *i);
    if (const auto* d = std::get_if<double>(&value)) facade_->modSetDouble(handle_, path, *d);
    if (const auto* s = std::get_if<std::string>(&value)) facade_->modSetString(handle_, path, *s);
  }
  void expectValue(const std::string& path, const Value& expected) {
    if (const auto* i = std::get_if<int64_t>(&expected)) {
      EXPECT_EQ(facade_->modGetInt(handle_, path), *i) << path;
    } else if (const auto* d = std::get_if<double>(&expected)) {
      EXPECT_NEAR(facade_->modGetDouble(handle_, path), *d, 1e-9 * std::fabs(*d)) << path;
    } else {
      EXPECT_EQ(facade_->modGetString(handle_, path), std::get<std::string>(expected)) << path;
    }
  }
  // The failure a reaction left for the caller: a queued write fails on the
  // module thread and is raised by the call after the one that waited for it.
  std::string reactionFailure() {
    const auto call = [&] { facade_->modGetString(handle_, "device"); };
    const std::string first = failureText(call);
    return first.empty() ? failureText(call) : first;
  }
  std::shared_ptr<CoreModule> implementation() {
    return std::dynamic_pointer_cast<Sweeper>(facade_->module(handle_))->implementation();
  }

  testsupport::TemporaryHome home_;
  std::unique_ptr<simserver::SimServer> server_;
  std::unique_ptr<ApiSession> facade_;
  uint64_t handle_ = 0;
};

TEST_F(SweeperTest, WithoutADeviceOnlyTheListingsWork) {
  const std::shared_ptr<CoreModule> module = facade_->module(handle_);
  EXPECT_FALSE(module->isStopped());
  EXPECT_FALSE(module->isRunning());
  EXPECT_EQ(facade_->modListNodes(handle_, "settling/*", 0),
            (std::vector<std::string>{"/settling/inaccuracy", "/settling/tc", "/settling/time"}));
  EXPECT_EQ(failureText([&] { facade_->modGetDouble(handle_, "start"); }), kNotSet);
  EXPECT_EQ(failureText([&] { facade_->modProgress(handle_); }), kNotSet);
  EXPECT_EQ(failureText([&] { facade_->modSetDouble(handle_, "start", 5.0); }), kNotSet);
  // A grid node without a device names none: the null sweeper refuses it.
  EXPECT_EQ(failureText([&] { facade_->modSetString(handle_, "gridnode", "oscs/0/freq"); }), kNotSet);
}

TEST_F(SweeperTest, RefusedDeviceListsLeaveTheNullSweeper) {
  EXPECT_EQ(failureText([&] { facade_->modSetString(handle_, "device", "dev1,"); }),
            "One or more device serials in device list 'dev1,' is ill-formed");
  EXPECT_EQ(failureText([&] { facade_->modSetString(handle_, "device", "dev1,dev3"); }),
            "The sweep cannot sweep simultaneously a set of {Vesk,Dorvan} devices.");
  EXPECT_EQ(failureText([&] { facade_->modSubscribe(handle_, "demods/0/sample"); }),
            "Ill-formed path: demods/0/sample.");
  EXPECT_EQ(failureText([&] { facade_->modGetString(handle_, "device"); }), kNotSet);
}

TEST_F(SweeperTest, TheFirstDeviceSourceChoosesAndStartsTheImplementation) {
  facade_->modSubscribe(handle_, "/dev2/demods/0/sample");
  auto general = std::dynamic_pointer_cast<detail::GeneralSweeper>(implementation());
  ASSERT_NE(general, nullptr);
  EXPECT_TRUE(waitFor([&] { return facade_->module(handle_)->isRunning(); }));
  EXPECT_EQ(facade_->modGetString(handle_, "gridnode"), "oscs/0/freq");
  EXPECT_TRUE(std::isnan(facade_->modGetDouble(handle_, "remainingtime")));
  EXPECT_EQ(failureText([&] { facade_->modSetDouble(handle_, "remainingtime", 1.0); }),
            "Path remainingtime is read-only.");
  // Later device sources go to the implementation, which keeps its family.
  facade_->modSetString(handle_, "device", "dev1");
  EXPECT_EQ(implementation(), general);
  facade_->modSetString(handle_, "device", "dev1,dev3");
  EXPECT_EQ(reactionFailure(),
            "The sweep does not support changing the set of device families from {Vesk} to {Vesk,Dorvan}. A new "
            "sweep must be instantiated.");
}

// One record per device, each once; the limits are those every device can do.
TEST_F(SweeperTest, TheDeviceListMakesOneRecordPerDevice) {
  facade_->modSetString(handle_, "device", "dev5,DEV5,dev6");
  facade_->modGetString(handle_, "device");
  auto general = std::dynamic_pointer_cast<detail::GeneralSweeper>(implementation());
  ASSERT_NE(general, nullptr);
  const std::vector<SweeperDevice>& devices = general->devices();
  ASSERT_EQ(devices.size(), 2u);
  EXPECT_EQ(devices[0].family, DeviceFamily::Pralo);
  EXPECT_DOUBLE_EQ(devices[0].frequencyResolution, 1.8e9 * 2 * SweeperDevice::kFrequencyStep);
  EXPECT_FALSE(devices[0].isTamber);
  EXPECT_TRUE(devices[1].isTamber);
  EXPECT_DOUBLE_EQ(devices[1].frequencyResolution, 2 * 210e6 * SweeperDevice::kFrequencyStep);
  EXPECT_DOUBLE_EQ(general->minTimeConstant(), 1e-6);
  EXPECT_DOUBLE_EQ(general->maxFrequency(), 600e6);
  EXPECT_FALSE(general->negativeFrequencyAllowed());
}

TEST_F(SweeperTest, TheDorvanSweeperAcceptsOnlyItsOwnParameters) {
  facade_->modSetString(handle_, "device", "dev3");
  ASSERT_NE(std::dynamic_pointer_cast<detail::DorvanSweeper>(implementation()), nullptr);
  facade_->modSetDouble(handle_, "bandwidth", 100.0);  // no change, no reaction
  facade_->modSetDouble(handle_, "bandwidth", 200.0);
  EXPECT_EQ(reactionFailure(), "Unsupported node in the Dorvan sweeper.");
  EXPECT_EQ(failureText([&] { facade_->modProgress(handle_); }),
            "Unimplemented function in the Dorvan sweeper: doProgress");
  facade_->modSetString(handle_, "device", "dev3,dev3");
  EXPECT_EQ(reactionFailure(), "The sweep only supports a single device.");
  facade_->modSetString(handle_, "gridnode", "/dev8/oscs/1/freq");
  facade_->modGetString(handle_, "gridnode");
  auto dorvan = std::dynamic_pointer_cast<detail::DorvanSweeper>(implementation());
  EXPECT_TRUE(waitFor([&] { return dorvan->settings().gridNode == "oscs/1/freq"; }));
}

TEST_F(SweeperTest, TheDorvanSweeperRefusesOtherDorvanTypes) {
  facade_->modSetString(handle_, "device", "dev4");
  EXPECT_EQ(reactionFailure(), "The sweep does not support the device type: DorvanQA2.");
}

// One reaction each: the writes in order, then the values read back and the
// warning the last write logs (empty: none).
struct ReactionCase {
  const char* name;
  std::vector<std::pair<std::string, Value>> writes;
  std::vector<std::pair<std::string, Value>> reads;
  std::string warning;
};

class SweeperReactions : public SweeperTest, public ::testing::WithParamInterface<ReactionCase> {};

TEST_P(SweeperReactions, CorrectAndReport) {
  const ReactionCase& c = GetParam();
  vorlix::testing::LogMessages log(logging::Severity::warning);
  facade_->modSetString(handle_, "device", "dev1,dev2");
  for (const auto& [path, value] : c.writes) set(path, value);
  for (const auto& [path, value] : c.reads) expectValue(path, value);
  if (!c.warning.empty()) {
    EXPECT_TRUE(waitFor([&] { return log.contains("warning", c.warning); })) << c.warning;
  }
}

const double kOrderFourToEight =
    DemodulatorFilter(8).timeConstantToBandwidthNEBW(DemodulatorFilter(4).timeConstantToBandwidthNEBW(100.0));

INSTANTIATE_TEST_SUITE_P(
    Cases, SweeperReactions,
    ::testing::Values(
        ReactionCase{"StopWithinTheSmallestMaximum",
                     {{"stop", 10e6}},
                     {{"stop", 5e6}},
                     "Sweep stop value larger than maximal possible frequency. Will adjust stop value."},
        ReactionCase{"StartAtTheTopMovesBelowStop",
                     {{"stop", 10e6}, {"start", 5e6}},
                     {{"start", 4999999.99}, {"stop", 5e6}},
                     "Sweep start value greater than or equal to stop value. Will adjust stop value."},
        ReactionCase{"StartBelowTheMinimum",
                     {{"start", -5.0}},
                     {{"start", 10.0}},
                     "Sweep start value smaller than minimal possible frequency. Will adjust start value."},
        ReactionCase{"StopBelowStartForcesTheNonPositiveGridRules",
                     {{"xmapping", int64_t{1}}, {"bandwidth", -3.0}, {"stop", -5.0}},
                     {{"start", 0.0}, {"stop", 0.01}, {"xmapping", int64_t{0}}, {"bandwidthcontrol", int64_t{1}},
                      {"bandwidth", 10.0}},
                     "Sweep stop value less than or equal to start value. Will adjust start value."},
        ReactionCase{"SettlingTimeConstants",
                     {{"settling/tc", 4.0}},
                     {{"settling/inaccuracy", std::exp(-4.0)}},
                     "Sweeper: Deprecated usage of tc settling time specification. Use settling/inaccuracy instead. "
                     "Will use first order settling behavior to convert 4tc to 0.0183156 inaccuracy setting."},
        ReactionCase{"AwgTriggerGridNode",
                     {{"gridnode", std::string("awgs/0/sweep/awgtrigs/3")}},
                     {{"awgcontrol", int64_t{1}}},
                     ""},
        ReactionCase{"GridNodeNamesTheDevice",
                     {{"gridnode", std::string("/DEV2/oscs/1/freq")}},
                     {{"device", std::string("dev2")}, {"gridnode", std::string("/DEV2/oscs/1/freq")}},
                     ""},
        ReactionCase{"LeavingAutomaticBandwidthWithoutOne",
                     {{"bandwidth", -1.0}, {"bandwidthcontrol", int64_t{1}}},
                     {{"bandwidth", 10.0}, {"bandwidthcontrol", int64_t{1}}},
                     ""},
        ReactionCase{"FixedBandwidthOfZero",
                     {{"bandwidthcontrol", int64_t{1}}, {"bandwidth", 0.0}},
                     {{"bandwidthcontrol", int64_t{2}}},
                     "Bandwidth is smaller or equal to zero. Will switch to auto bandwidth mode. Set the bandwidth to "
                     "a positive value to avoid this message."},
        ReactionCase{"OrderKeepsTheTimeConstant",
                     {{"bandwidthcontrol", int64_t{1}}, {"order", int64_t{4}}, {"order", int64_t{8}}},
                     {{"bandwidth", kOrderFourToEight},
                      {"settling/tc", DemodulatorFilter(8).settlingTimeFactor(0.01)}},
                     ""}),
    [](const ::testing::TestParamInfo<ReactionCase>& info) { return std::string(info.param.name); });

TEST_F(SweeperTest, AGridNodeOutsideLettersDigitsAndSlashesIsRefused) {
  facade_->modSetString(handle_, "device", "dev1");
  facade_->modSetString(handle_, "gridnode", "oscs/*/freq");
  EXPECT_NE(reactionFailure().find("Path 'oscs/*/freq'."), std::string::npos);
}

// A finished sweep keeps the stamp of the point it measured last (a binary scan
// of 4 points ends with grid index 2), the latest of its points, so a watcher of
// the stamp sees the finish as news rather than a step back.
TEST_F(SweeperTest, AFinishedSweepKeepsTheStampOfItsLastPoint) {
  set("device", std::string("dev1"));
  set("gridnode", std::string("sigouts/0/offset"));
  set("start", 0.1);
  set("stop", 0.4);
  set("samplecount", int64_t{4});
  set("scan", int64_t{1});
  facade_->modSubscribe(handle_, "/dev1/demods/0/sample");
  uint64_t seen = 0;
  facade_->module(handle_)->timestampChanged(seen);
  facade_->modExecute(handle_);
  ASSERT_TRUE(waitFor([&] { return facade_->modFinished(handle_); }));
  CoreNodeTree tree;
  facade_->modRead(handle_, tree);
  ASSERT_EQ(tree.count("/dev1/demods/0/sample"), 1u);
  const auto& node = dynamic_cast<const qzData<CoreSweeperWave>&>(*tree.at("/dev1/demods/0/sample"));
  const std::vector<uint64_t>& validFrom = node.chunks().back()->samples.back().getIntegerSignal("nexttimestamp");
  ASSERT_EQ(validFrom.size(), 4u);
  EXPECT_TRUE(facade_->module(handle_)->timestampChanged(seen));
  EXPECT_EQ(seen, validFrom[2]);
  EXPECT_EQ(seen, *std::max_element(validFrom.begin(), validFrom.end()));
}

}  // namespace
}  // namespace vorlix

namespace vorlix {
namespace {

// Which demodulators follow the swept oscillator 1 when demodulators 0, 1 and 2
// take oscillators 1, 0 and 1: only a subscribed one that follows it makes the
// sweep fast.
struct SurveyCase {
  std::vector<int> subscribed;
  bool fast;
};

class SweepSurveyTest : public SweeperTest, public ::testing::WithParamInterface<SurveyCase> {};

TEST_P(SweepSurveyTest, OnlyASubscribedFollowerOfTheSweptOscillatorMakesTheSweepFast) {
  facade_->setInt("/dev1/demods/0/oscselect", 1);
  facade_->setInt("/dev1/demods/1/oscselect", 0);
  facade_->setInt("/dev1/demods/2/oscselect", 1);
  facade_->setInt("/dev1/demods/1/enable", 1);
  facade_->modSetString(handle_, "device", "dev1");
  facade_->modSetString(handle_, "gridnode", "oscs/1/freq");
  for (const int demod : GetParam().subscribed) {
    facade_->modSubscribe(handle_, "/dev1/demods/" + std::to_string(demod) + "/sample");
  }
  facade_->modExecute(handle_);
  auto general = std::dynamic_pointer_cast<detail::GeneralSweeper>(implementation());
  ASSERT_NE(general, nullptr);
  EXPECT_EQ(general->fastMode(), GetParam().fast);
  const SweeperDevice& device = general->devices().at(0);
  EXPECT_EQ(device.demods.size(), 8u);
  EXPECT_TRUE(device.demods[0].active);
  EXPECT_FALSE(device.demods[1].active);
  EXPECT_EQ(device.hasActiveChannel, GetParam().fast);
}

INSTANTIATE_TEST_SUITE_P(Cases, SweepSurveyTest,
                         ::testing::Values(SurveyCase{{0, 1}, true}, SurveyCase{{1}, false}));

// Order 0 takes the filter order of the first demodulator in use, and 4 when
// none is in use.
TEST_F(SweeperTest, OrderZeroTakesTheFirstUsedDemodulatorsOrder) {
  facade_->setInt("/dev1/demods/0/order", 2);
  facade_->modSetString(handle_, "device", "dev1");
  facade_->modSetString(handle_, "gridnode", "sigouts/0/offset");
  facade_->modSetDouble(handle_, "start", 0.1);
  facade_->modSetDouble(handle_, "stop", 0.2);
  facade_->modSetInt(handle_, "order", 0);
  facade_->modExecute(handle_);
  auto general = std::dynamic_pointer_cast<detail::GeneralSweeper>(implementation());
  ASSERT_NE(general, nullptr);
  EXPECT_EQ(general->filterOrder(), 4);
  facade_->modFinish(handle_);
  facade_->modSubscribe(handle_, "/dev1/demods/0/sample");
  facade_->modExecute(handle_);
  EXPECT_EQ(general->filterOrder(), 2);
}

// The probe writes the shortest time constant, reads back what each device
// applied, and puts each device's own value back.
TEST_F(SweeperTest, TheProbedTimeConstantIsTheLargestOfTheDevicesShortest) {
  facade_->setDouble("/dev1/demods/0/timeconstant", 0.01);
  facade_->setDouble("/dev5/demods/0/timeconstant", 0.02);
  facade_->modSetString(handle_, "device", "dev1,dev5");
  facade_->modSetInt(handle_, "order", 0);
  facade_->modGetInt(handle_, "order");  // the writes are applied
  auto general = std::dynamic_pointer_cast<detail::GeneralSweeper>(implementation());
  ASSERT_NE(general, nullptr);
  EXPECT_DOUBLE_EQ(general->probeMinTimeConstant(0), 1e-6);
  EXPECT_DOUBLE_EQ(facade_->getDouble("/dev1/demods/0/timeconstant"), 0.01);
  EXPECT_DOUBLE_EQ(facade_->getDouble("/dev5/demods/0/timeconstant"), 0.02);
}

// A subscribed demodulator beyond the surveyed ones grows the list and brings
// its order node along; unsubscribing takes the order node away again, and a
// channel index above 255 is refused without touching any list.
TEST_F(SweeperTest, SubscriptionsMarkTheirChannelsAndKeepTheOrderNodes) {
  facade_->modSetString(handle_, "device", "dev1");
  facade_->modSubscribe(handle_, "/dev1/demods/3/sample");
  auto general = std::dynamic_pointer_cast<detail::GeneralSweeper>(implementation());
  ASSERT_NE(general, nullptr);
  const auto& subscriptions = general->subscriptions();
  ASSERT_EQ(general->devices().at(0).demods.size(), 4u);
  EXPECT_TRUE(general->devices()[0].demods[3].subscribed);
  EXPECT_FALSE(general->devices()[0].demods[2].subscribed);
  EXPECT_EQ(subscriptions.count("/dev1/demods/3/order"), 1u);
  facade_->modUnsubscribe(handle_, "/dev1/demods/3/sample");
  EXPECT_FALSE(general->devices()[0].demods[3].subscribed);
  EXPECT_EQ(subscriptions.count("/dev1/demods/3/order"), 0u);
  facade_->modSubscribe(handle_, "/dev1/boxcars/255/sample");
  ASSERT_EQ(general->devices()[0].boxcars.size(), 256u);
  EXPECT_TRUE(general->devices()[0].boxcars[255].subscribed);
  facade_->modSubscribe(handle_, "/dev1/boxcars/256/sample");
  EXPECT_EQ(general->devices()[0].boxcars.size(), 256u);
  facade_->modSubscribe(handle_, "/dev1/demods/1/sample");
  facade_->modUnsubscribe(handle_, "*");
  EXPECT_FALSE(general->devices()[0].demods[1].subscribed);
  EXPECT_FALSE(general->devices()[0].boxcars[255].subscribed);
}

}  // namespace
}  // namespace vorlix

namespace vorlix {
namespace {

// A fast sweep of two devices whose data server answers every request late:
// each device shows a new frequency in its own samples, one event after the
// other, and the sweep waits for both. Every point of each device's wave must
// average the first samples after that device's own valid-from time, the time
// its wave reports. The demodulators stream a slow tone x + iy = e^(i 2 pi f t),
// so the mean of a window of N contiguous samples tells where the window starts:
// its angle is that of the first sample plus (N - 1) / 2 sample steps.
class TwoDeviceSweepTest : public ::testing::Test {
 protected:
  static constexpr double kClock = 210e6;
  static constexpr uint64_t kSpacing = 12800;  // ticks between two samples
  static constexpr double kToneFrequency = 2.0;
  static constexpr int64_t kAveraged = 50;

  void SetUp() override {
    installModuleKinds();
    simserver::SimServerOptions options;
    options.devices = {"dev1", "dev2"};
    options.demodTone = {1.0, kToneFrequency};
    options.faults.replyDelay = std::chrono::milliseconds(30);
    const std::string rate = std::to_string(kClock / static_cast<double>(kSpacing));
    options.startValues = {{"/dev1/demods/0/rate", rate}, {"/dev2/demods/0/rate", rate}};
    server_ = vorlix::testing::startSimServer(options);
    facade_ = testsupport::openBinaryFacade(server_->port());
    handle_ = facade_->modCreate("sweep");
  }
  void TearDown() override {
    if (facade_) facade_->modClear(handle_);
  }

  testsupport::TemporaryHome home_;
  std::unique_ptr<simserver::SimServer> server_;
  std::unique_ptr<ApiSession> facade_;
  uint64_t handle_ = 0;
};

TEST_F(TwoDeviceSweepTest, EachDeviceAveragesTheFirstSamplesAfterItsOwnValidFromTime) {
  facade_->modSetString(handle_, "device", "dev1,dev2");
  facade_->modSetString(handle_, "gridnode", "oscs/0/freq");
  facade_->modSetDouble(handle_, "start", 1000.0);
  facade_->modSetDouble(handle_, "stop", 4000.0);
  facade_->modSetInt(handle_, "samplecount", 4);
  facade_->modSetInt(handle_, "xmapping", 0);
  facade_->modSetInt(handle_, "averaging/sample", kAveraged);
  facade_->modSetDouble(handle_, "averaging/tc", 0.0);
  facade_->modSetDouble(handle_, "averaging/time", 0.0);
  const std::vector<std::string> samples = {"/dev1/demods/0/sample", "/dev2/demods/0/sample"};
  for (const std::string& sample : samples) facade_->modSubscribe(handle_, sample);
  facade_->modExecute(handle_);
  ASSERT_TRUE(waitFor([&] { return facade_->modFinished(handle_); }));
  CoreNodeTree tree;
  facade_->modRead(handle_, tree);

  const double period = kClock / kToneFrequency;  // ticks
  const double step = 2 * M_PI * kToneFrequency * static_cast<double>(kSpacing) / kClock;
  for (const std::string& sample : samples) {
    SCOPED_TRACE(sample);
    ASSERT_EQ(tree.count(sample), 1u);
    const auto& node = dynamic_cast<const qzData<CoreSweeperWave>&>(*tree.at(sample));
    ASSERT_FALSE(node.chunks().empty());
    ASSERT_FALSE(node.chunks().back()->samples.empty());
    const CoreSweeperWave& wave = node.chunks().back()->samples.back();
    const std::vector<double>& grid = wave.getDoubleSignal("grid");
    const std::vector<double>& x = wave.getDoubleSignal("x");
    const std::vector<double>& y = wave.getDoubleSignal("y");
    const std::vector<uint64_t>& count = wave.getIntegerSignal("count");
    const std::vector<uint64_t>& validFrom = wave.getIntegerSignal("nexttimestamp");
    ASSERT_EQ(grid.size(), 4u);
    for (size_t p = 0; p < grid.size(); ++p) {
      SCOPED_TRACE("grid point " + std::to_string(p));
      ASSERT_EQ(count.at(p), static_cast<uint64_t>(kAveraged));
      const double n = static_cast<double>(kAveraged);
      // N contiguous samples: the mean's length is that of the tone's N steps.
      EXPECT_NEAR(std::hypot(x.at(p), y.at(p)), std::sin(n * step / 2) / (n * std::sin(step / 2)), 1e-9);
      // The first sample of the window, as a tick within the tone's period.
      const double firstAngle = std::atan2(y.at(p), x.at(p)) - (n - 1) * step / 2;
      const double firstInPeriod = std::fmod(firstAngle / (2 * M_PI) * period, period);
      // How far after the valid-from time the window starts (within one period).
      double late = std::fmod(firstInPeriod - std::fmod(static_cast<double>(validFrom.at(p)), period), period);
      if (late < -period / 2) late += period;
      if (late > period / 2) late -= period;
      EXPECT_GE(late, -1.0) << "the window starts before the valid-from time " << validFrom.at(p);
      EXPECT_LE(late, static_cast<double>(kSpacing) + 1.0)
          << "the window starts " << late / static_cast<double>(kSpacing) << " samples after the valid-from time "
          << validFrom.at(p);
    }
  }
}

}  // namespace
}  // namespace vorlix

namespace vorlix {
namespace {

// An endless sweep of dev1 whose server connection is lost (the simulated
// server stops): a read that waits for the loop when the loss ends it, and a
// read that starts after the loop has ended, both return at once with
// everything measured since the reads made while the sweep ran, and a read after
// them brings no sweep again. The first case holds the module thread at the end
// of a turn, after its look for a pending read, until the read waits; the
// thread's next request then meets the lost connection and ends the loop,
// without a word to the reader.
struct LossMoment {
  const char* name;
  bool readWaitsWhenTheLoopEnds;
};
void PrintTo(const LossMoment& moment, std::ostream* out) { *out << moment.name; }

class SweepReadAtTheLossTest : public SweeperTest, public ::testing::WithParamInterface<LossMoment> {
 protected:
  static constexpr const char* kSample = "/dev1/demods/0/sample";

  // One chunk of the sweep results as a read returned it: its name ("" before
  // its first point) and each point's sample count (0: not measured).
  struct ReadChunk {
    std::string name;
    bool finished = false;
    std::vector<uint64_t> count;
  };
  // Holds the module thread once, at the end of the first turn after `armed`
  // is set, until `go`; shared with the module's turn-end hook.
  struct Hold {
    std::atomic<bool> armed{false};
    std::atomic<bool> held{false};
    std::atomic<bool> go{false};
  };

  void TearDown() override {
    hold_->go = true;
    SweeperTest::TearDown();
  }

  std::vector<ReadChunk> read() {
    CoreNodeTree tree;
    facade_->modRead(handle_, tree);
    return chunksOf(tree);
  }
  static std::vector<ReadChunk> chunksOf(const CoreNodeTree& tree) {
    std::vector<ReadChunk> chunks;
    const auto found = tree.find(kSample);
    if (found == tree.end()) return chunks;
    const auto& node = dynamic_cast<const qzData<CoreSweeperWave>&>(*found->second);
    for (const auto& chunk : node.chunks()) {
      ReadChunk read;
      read.name = chunk->header->exportsHeader() ? chunk->header->name : "";
      read.finished = chunk->header->isFinished();
      if (!chunk->samples.empty()) read.count = chunk->samples.back().getIntegerSignal("count");
      chunks.push_back(std::move(read));
    }
    return chunks;
  }

  std::shared_ptr<Hold> hold_ = std::make_shared<Hold>();
};

TEST_P(SweepReadAtTheLossTest, TheReadReturnsAtOnceWithWhatWasMeasured) {
  facade_->modSetString(handle_, "device", "dev1");
  facade_->modSetDouble(handle_, "start", 1e3);
  facade_->modSetDouble(handle_, "stop", 1e4);
  facade_->modSetInt(handle_, "samplecount", 4);
  facade_->modSetDouble(handle_, "settling/time", 0.0);
  facade_->modSetInt(handle_, "averaging/sample", 1);
  facade_->modSetInt(handle_, "endless", 1);
  facade_->modSubscribe(handle_, kSample);
  auto general = std::dynamic_pointer_cast<detail::GeneralSweeper>(implementation());
  ASSERT_NE(general, nullptr);
  detail::GeneralSweeper* const loop = general.get();
  loop->setTurnEndHook([hold = hold_, loop] {
    if (!hold->armed.exchange(false)) return;
    hold->held = true;
    waitFor([&] { return hold->go.load(); });
    // The thread's next request meets the lost connection.
    loop->session().getDouble(NodePath("/dev1/oscs/0/freq"));
  });
  facade_->modExecute(handle_);

  // Reads while the sweep runs, until one brought a finished sweep and a sweep
  // in progress with a measured point (the last chunk of each read).
  std::set<std::string> finishedBefore;
  ReadChunk inProgress;
  const auto measured = [](const ReadChunk& chunk) {
    return std::any_of(chunk.count.begin(), chunk.count.end(), [](uint64_t n) { return n != 0; });
  };
  ASSERT_TRUE(waitFor([&] {
    for (ReadChunk& chunk : read()) {
      if (chunk.finished) {
        EXPECT_TRUE(finishedBefore.insert(chunk.name).second) << "a finished sweep read twice: " << chunk.name;
      } else {
        inProgress = std::move(chunk);
      }
    }
    return !finishedBefore.empty() && measured(inProgress);
  }));

  std::vector<ReadChunk> afterLoss;
  if (GetParam().readWaitsWhenTheLoopEnds) {
    hold_->armed = true;
    ASSERT_TRUE(waitFor([&] { return hold_->held.load(); }));
    server_->stop();
    auto reading = std::async(std::launch::async, [this] { return read(); });
    ASSERT_TRUE(waitFor([&] { return loop->readPending(); }));
    hold_->go = true;
    afterLoss = reading.get();
    EXPECT_FALSE(loop->isRunning());
    // The loss reaches the caller once, with the call after the read.
    EXPECT_NE(failureText([&] { facade_->modFinished(handle_); }), "");
  } else {
    server_->stop();
    ASSERT_TRUE(waitFor([&] { return !loop->isRunning(); }));
    EXPECT_NE(failureText([&] { facade_->modFinished(handle_); }), "");
    afterLoss = read();
  }

  ASSERT_FALSE(afterLoss.empty()) << "the read after the loss brought no sweep";
  std::set<std::string> names;
  for (const ReadChunk& chunk : afterLoss) {
    EXPECT_EQ(finishedBefore.count(chunk.name), 0u) << "a sweep read before the loss came again: " << chunk.name;
    if (!chunk.name.empty()) {
      EXPECT_TRUE(names.insert(chunk.name).second) << "a sweep twice: " << chunk.name;
    }
  }
  // The sweep that was in progress at the last read goes on in this one, with
  // every point that read showed measured.
  EXPECT_EQ(afterLoss.front().name, inProgress.name);
  ASSERT_EQ(afterLoss.front().count.size(), inProgress.count.size());
  for (size_t p = 0; p < inProgress.count.size(); ++p) {
    if (inProgress.count[p] != 0) {
      EXPECT_NE(afterLoss.front().count[p], 0u) << "point " << p;
    }
  }

  // Everything was handed over, and the loss was raised once.
  EXPECT_TRUE(read().empty());
  EXPECT_EQ(failureText([&] { facade_->modFinished(handle_); }), "");
}

INSTANTIATE_TEST_SUITE_P(Moments, SweepReadAtTheLossTest,
                         ::testing::Values(LossMoment{"ReadWaitingWhenTheLoopEnds", true},
                                           LossMoment{"ReadAfterTheLoopEnded", false}),
                         [](const ::testing::TestParamInfo<LossMoment>& info) { return std::string(info.param.name); });

// A save() that returned while the sweep's loop waited in a request is written
// when the module goes, though the loop ends without another turn: the server
// is paused while the loop is in its request, the save is asked for, the server
// is killed (the request fails and ends the loop), and the module is cleared.
// The first clear raises the lost connection, which was queued before it, and
// leaves the module (as any failure queued before a clear does); the second
// ends it, and the save is written then.
TEST(SweeperEndTest, ASaveThatReturnedIsWrittenWhenTheLoopEndedWithoutTakingIt) {
  installModuleKinds();
  testsupport::TemporaryHome home;
  vorlix::testing::TemporaryDirectory directory;
  vorlix::testing::SimServerProcess server({"--device", "dev1"});
  std::unique_ptr<ApiSession> facade = testsupport::openBinaryFacade(server.port());
  const uint64_t handle = facade->modCreate("sweep");
  facade->modSetString(handle, "device", "dev1");
  facade->modSetString(handle, "save/directory", directory.path());
  facade->modSetInt(handle, "samplecount", 4);
  facade->modSetDouble(handle, "settling/time", 0.0);
  facade->modSetInt(handle, "averaging/sample", 1);
  facade->modSetInt(handle, "endless", 1);
  facade->modSubscribe(handle, "/dev1/demods/0/sample");
  auto general = std::dynamic_pointer_cast<detail::GeneralSweeper>(
      std::dynamic_pointer_cast<Sweeper>(facade->module(handle))->implementation());
  ASSERT_NE(general, nullptr);
  // At the end of the first turn after `armed`: waits for `go`, then asks the
  // server for a value (`requesting` just before).
  struct Hold {
    std::atomic<bool> armed{false}, held{false}, go{false}, requesting{false};
  };
  const auto hold = std::make_shared<Hold>();
  detail::GeneralSweeper* const loop = general.get();
  loop->setTurnEndHook([hold, loop] {
    if (!hold->armed.exchange(false)) return;
    hold->held = true;
    waitFor([&] { return hold->go.load(); });
    hold->requesting = true;
    loop->session().getDouble(NodePath("/dev1/oscs/0/freq"));
  });
  facade->modExecute(handle);
  ASSERT_TRUE(waitFor([&] { return facade->modProgress(handle) > 0.0; })) << "no point measured";

  hold->armed = true;
  ASSERT_TRUE(waitFor([&] { return hold->held.load(); }));
  kill(server.pid(), SIGSTOP);
  ASSERT_TRUE(waitFor([&] { return vorlix::testing::processState(server.pid()) == 'T'; }));
  hold->go = true;
  ASSERT_TRUE(waitFor([&] { return hold->requesting.load(); }));
  facade->modSave(handle, "accepted");
  server.stop(SIGKILL);
  ASSERT_TRUE(waitFor([&] { return !loop->isRunning(); }));
  const std::filesystem::path folder = std::filesystem::path(directory.path()) / "accepted_000";
  EXPECT_FALSE(std::filesystem::exists(folder));

  EXPECT_NE(failureText([&] { facade->modClear(handle); }), "");
  EXPECT_EQ(failureText([&] { facade->modClear(handle); }), "");
  EXPECT_EQ(failureText([&] { facade->module(handle); }), "No module found for the handle specified.");
  ASSERT_TRUE(std::filesystem::is_directory(folder));
  EXPECT_FALSE(std::filesystem::is_empty(folder));
}

}  // namespace
}  // namespace vorlix
