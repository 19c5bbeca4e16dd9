// The data acquisition module's parameters, subscriptions and read hand-over
// through the session facade, against the simulated data server on loopback.
#include "modules/daq/data_acquisition_module.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cmath>
#include <memory>
#include <string>
#include <thread>
#include <variant>
#include <vector>

#include "connection/testsupport/sim_server_process.h"
#include "foundation/exception_carrier.h"
#include "foundation/testsupport/log_messages.h"
#include "modules/daq/signal_selection.h"
#include "modules/factory/module_kinds.h"
#include "modules/framework/testsupport/test_module.h"
#include "nodedata/core_node_tree.h"
#include "nodedata/qz_data.h"
#include "session/api_session.h"
#include "session/path_signal_pair.h"
#include "session/testsupport/session_fixture.h"
#include "session/testsupport/sim_facade.h"

namespace vorlix {
namespace {

using testsupport::failureText;
using Value = std::variant<int64_t, double, std::string>;

constexpr const char* kDevice = "dev1";
constexpr const char* kSample = "/dev1/demods/0/sample";

class DataAcquisitionModuleTest : public ::testing::Test {
 protected:
  void SetUp() override {
    installModuleKinds();
    simserver::SimServerOptions options;
    options.devices = {kDevice};
    server_ = vorlix::testing::startSimServer(options);
    facade_ = testsupport::openBinaryFacade(server_->port());
    handle_ = facade_->modCreate("dataAcquisitionModule");
    module_ = std::dynamic_pointer_cast<DataAcquisitionModule>(facade_->module(handle_));
    ASSERT_NE(module_, nullptr);
  }
  void TearDown() override {
    module_.reset();
    if (facade_ && handle_ != 0) facade_->modClear(handle_);
  }

  void set(const std::string& path, const Value& value) {
    if (const auto* i = std::get_if<int64_t>(&value)) facade_->modSetInt(handle_, path, *i);
    if (const auto* d = std::get_if<double>(&value)) facade_->modSetDouble(handle_, path, *d);
    if (const auto* s = std::get_if<std::string>(&value)) facade_->modSetString(handle_, path, *s);
  }
  Value get(const std::string& path, const Value& like) {
    if (std::holds_alternative<int64_t>(like)) return facade_->modGetInt(handle_, path);
    if (std::holds_alternative<double>(like)) return facade_->modGetDouble(handle_, path);
    return facade_->modGetString(handle_, path);
  }
  int64_t getInt(const std::string& path) { return facade_->modGetInt(handle_, path); }
  // The failure of the sets made so far: a set's failure reaches the call after
  // the one that waited for it.
  std::string failureOfSets() {
    std::string text = failureText([&] { getInt("grid/cols"); });
    if (text.empty()) text = failureText([&] { getInt("grid/cols"); });
    return text;
  }
  double getDouble(const std::string& path) { return facade_->modGetDouble(handle_, path); }

  testsupport::TemporaryHome home_;
  std::unique_ptr<simserver::SimServer> server_;
  std::unique_ptr<ApiSession> facade_;
  uint64_t handle_ = 0;
  std::shared_ptr<DataAcquisitionModule> module_;
};

TEST_F(DataAcquisitionModuleTest, NewModuleReadsItsDefaults) {
  const std::vector<std::pair<std::string, Value>> defaults = {
      {"grid/mode", int64_t{4}},       {"spectrum/overlapped", int64_t{1}}, {"holdoff/time", 0.2},
      {"delay", -0.001},               {"duration", 0.01},                  {"pulse/max", 0.001},
      {"grid/cols", int64_t{512}},     {"historylength", int64_t{100000}},  {"flags", int64_t{8}},
      {"buffersize", 1.0},             {"buffercount", int64_t{2}},         {"refreshrate", 5.0},
      {"fft/window", int64_t{1}},      {"spectrum/frequencyspan", 13000.0}, {"type", int64_t{1}},
      {"edge", int64_t{1}},            {"count", int64_t{1}},               {"enable", int64_t{0}},
      {"eventcount/mode", int64_t{1}}, {"grid/rows", int64_t{1}},           {"grid/repetitions", int64_t{1}},
      {"triggernode", std::string()},  {"device", std::string()},
  };
  for (const auto& [path, value] : defaults) EXPECT_EQ(get(path, value), value) << path;
  // The 44 parameters of the module and the 7 of its save part.
  CoreNodeTree tree;
  facade_->modRead(handle_, tree);
  EXPECT_EQ(tree.size(), 51u);
  EXPECT_TRUE(facade_->modFinished(handle_));
  EXPECT_EQ(facade_->modProgress(handle_), 0.0);
}

TEST_F(DataAcquisitionModuleTest, FlagsKeepTheDetectBitAndWarnOfTheBitsIgnored) {
  const std::string align = "Flag 'align' (2) is not supported by dataAcquisitionModule and will be ignored.";
  const std::string fill = "Flag 'fill' (1) is not supported by dataAcquisitionModule and will be ignored.";
  struct Case {
    int64_t written;
    int64_t read;
    std::vector<std::string> warnings;
  };
  for (const Case& c : std::vector<Case>{{0, 8, {}}, {3, 11, {align, fill}}, {2, 10, {align}}, {9, 9, {fill}}}) {
    SCOPED_TRACE(c.written);
    vorlix::testing::LogMessages log;
    set("flags", int64_t{-1});  // a value of its own before each case
    getInt("flags");
    log.take();
    set("flags", c.written);
    EXPECT_EQ(getInt("flags"), c.read);
    std::vector<std::string> warnings;
    for (const std::string& entry : log.take()) {
      if (entry.rfind("[warning] Flag", 0) == 0) warnings.push_back(entry.substr(10));
    }
    EXPECT_EQ(warnings, c.warnings);
  }
}

// The refresh interval follows the rate, no shorter than 0.1 s; the buffer
// count holds delay and duration with 0.1 s to spare.
TEST_F(DataAcquisitionModuleTest, RefreshRateAndDurationSizeTheBuffers) {
  set("device", std::string(kDevice));
  struct Case {
    const char* path;
    double written;
    double rate;
    double bufferSize;
    int64_t bufferCount;
    const char* clamp;
  };
  const std::vector<Case> cases = {
      // (0.001 + 0.01 + 0.1) / 0.1 rounded up, plus one.
      {"refreshrate", 1000.0, 200.0, 0.1, 3,
       "A refresh rate larger than 200.0 Hz is not beneficial due to large processing load. Will clamp refresh rate."},
      {"refreshrate", 5.0, 5.0, 0.2, 2, nullptr},
      {"refreshrate", 0.01, 0.1, 10.0, 2,
       "A refresh rate smaller than 0.1 Hz is not beneficial due to long refresh times. Will clamp refresh rate."},
      {"refreshrate", 5.0, 5.0, 0.2, 2, nullptr},
      // (0.001 + 5 + 0.1) / 0.2 rounded up, plus one.
      {"duration", 5.0, 5.0, 0.2, 27, nullptr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.path) + " " + std::to_string(c.written));
    vorlix::testing::LogMessages log;
    facade_->modSetDouble(handle_, c.path, c.written);
    EXPECT_EQ(getDouble("refreshrate"), c.rate);
    EXPECT_DOUBLE_EQ(getDouble("buffersize"), c.bufferSize);
    EXPECT_EQ(getInt("buffercount"), c.bufferCount);
    if (c.clamp != nullptr) {
      EXPECT_TRUE(log.contains("warning", c.clamp));
    }
  }
  EXPECT_EQ(getDouble("duration"), 5.0);
}

TEST_F(DataAcquisitionModuleTest, DelayAndDurationStayInsideTheBufferedWindow) {
  // A new module buffers 2 × 1 s: the window reaches 0.9 s back.
  set("delay", -100.0);
  EXPECT_DOUBLE_EQ(getDouble("delay"), -0.9);
  EXPECT_EQ(getInt("buffercount"), 2);

  // A duration below one tick per column is raised to it once the time base is known.
  set("device", std::string(kDevice));
  vorlix::testing::LogMessages log;
  set("duration", 0.0);
  EXPECT_DOUBLE_EQ(getDouble("duration"), 512 * facade_->getDouble("/dev1/system/properties/timebase"));
  EXPECT_EQ(log.startingWith("[warning] Duration must not be smaller or equal to zero").size(), 1u);
}

TEST_F(DataAcquisitionModuleTest, GridSizeSetsAreCorrectedOrPutBack) {
  struct Step {
    const char* path;
    int64_t written;
    const char* checked;
    int64_t read;
  };
  const std::vector<Step> steps = {
      {"grid/cols", 1, "grid/cols", 2},
      {"grid/rows", 0, "grid/rows", 1},
      {"grid/repetitions", 0, "grid/repetitions", 1},
      {"spectrum/enable", 1, "spectrum/enable", 1},
      {"grid/cols", 10000000, "grid/cols", 8388608},
      // 8388608 columns allow 4 rows of 2^25 cells; 5 are put back.
      {"grid/rows", 5, "grid/rows", 1},
      {"grid/cols", 512, "grid/cols", 512},
      {"grid/rows", 16381, "grid/rows", 16381},
      {"grid/cols", 2048, "grid/cols", 2048},
      {"grid/cols", 4096, "grid/cols", 2048},
  };
  for (const Step& s : steps) {
    SCOPED_TRACE(std::string(s.path) + " " + std::to_string(s.written));
    set(s.path, s.written);
    EXPECT_EQ(getInt(s.checked), s.read);
  }
  vorlix::testing::LogMessages log;
  set("grid/cols", int64_t{4096});
  EXPECT_EQ(getInt("grid/cols"), 2048);
  EXPECT_TRUE(log.contains("warning",
                           "A grid of 16381 rows and 4096 columns exceeds 33554432 cells; '/grid/cols' stays at 2048."));
  EXPECT_EQ(module_->triggerParams().gridCols, 2048u);
}

TEST_F(DataAcquisitionModuleTest, SwitchesAndSpanCorrectTheirNeighbours) {
  set("grid/waterfall", int64_t{1});
  EXPECT_EQ(getInt("grid/rowrepetition"), 1);

  set("forcetrigger", int64_t{1});
  EXPECT_EQ(getInt("forcetrigger"), 0);

  set("refreshrate", 100.0);
  set("spectrum/frequencyspan", 5.0);
  EXPECT_EQ(getDouble("refreshrate"), 2.5);
  EXPECT_DOUBLE_EQ(getDouble("buffersize"), 0.4);

  set("hysteresis", 0.5);
  set("grid/direction", int64_t{2});
  EXPECT_EQ(getInt("grid/direction"), 2);  // the sets have been applied
  EXPECT_EQ(module_->triggerParams().hysteresis, 0.5);
  EXPECT_EQ(module_->triggerParams().gridDirection, 2);
  set("bits", int64_t{-5});
  EXPECT_EQ(getInt("bits"), 0);
  set("bits", int64_t{1} << 40);
  EXPECT_EQ(getInt("bits"), 4294967295);
}

TEST_F(DataAcquisitionModuleTest, IllFormedDeviceSerialFailsTheNextCall) {
  set("device", std::string("dev12a"));
  EXPECT_EQ(failureOfSets(), "Device serial 'dev12a' is ill formed");
  EXPECT_EQ(facade_->modGetString(handle_, "device"), "dev12a");
  set("device", std::string());
  EXPECT_EQ(failureOfSets(), "");
  set("device", std::string("DEV1"));
  EXPECT_EQ(failureOfSets(), "");
}

// A window the worker cannot make is refused at the set (it would end the
// worker thread), the accepted one staying.
TEST_F(DataAcquisitionModuleTest, WindowThatNamesNoWindowIsRefused) {
  for (const int64_t window : {int64_t{0}, int64_t{4}, int64_t{16}, int64_t{18}}) {
    set("fft/window", window);
    EXPECT_EQ(getInt("fft/window"), window);
  }
  set("fft/window", int64_t{1});
  for (const int64_t window : {int64_t{5}, int64_t{7}, int64_t{15}, int64_t{19}, int64_t{1} << 40}) {
    SCOPED_TRACE(window);
    set("fft/window", window);
    EXPECT_EQ(failureOfSets(), "Unknown FFT window function.");
    EXPECT_EQ(getInt("fft/window"), 1);
  }
}

TEST_F(DataAcquisitionModuleTest, DemodulatorSignalsSubscribeTheirSideNodesOnce) {
  facade_->modSubscribe(handle_, std::string(kSample) + ".xiy.fft.abs");
  facade_->modSubscribe(handle_, std::string(kSample) + ".r.avg");
  const auto& infos = module_->demodInfos();
  ASSERT_EQ(infos.count("dev1"), 1u);
  ASSERT_EQ(infos.at("dev1").size(), 1u);
  const DemodInfo& info = infos.at("dev1")[0];
  EXPECT_TRUE(info.subscribed);
  EXPECT_EQ(info.order, 4);
  EXPECT_EQ(info.timeConstant, 0.0081);
  const auto& records = module_->subscriptions();
  for (const char* side : {"order", "timeconstant", "rate"}) {
    const auto found = records.find(std::string("/dev1/demods/0/") + side);
    ASSERT_NE(found, records.end()) << side;
    EXPECT_TRUE(found->second.internal);
    EXPECT_FALSE(found->second.user);
    EXPECT_EQ(found->second.signals.size(), 1u);
  }
  ASSERT_EQ(records.count(kSample), 1u);
  EXPECT_EQ(signalIndicesOf(records.at(kSample)), (std::vector<uint64_t>{2, 0, 1}));

  // The side nodes go with the last signal of the demodulator.
  facade_->modUnsubscribe(handle_, std::string(kSample) + ".r.avg");
  EXPECT_EQ(records.count("/dev1/demods/0/rate"), 1u);
  facade_->modUnsubscribe(handle_, std::string(kSample) + ".xiy.fft.abs");
  EXPECT_FALSE(infos.at("dev1")[0].subscribed);
  for (const char* gone : {kSample, "/dev1/demods/0/order", "/dev1/demods/0/timeconstant", "/dev1/demods/0/rate"}) {
    EXPECT_EQ(records.count(gone), 0u) << gone;
  }
}

TEST_F(DataAcquisitionModuleTest, UnsupportedSignalIsRefusedWithItsReason) {
  vorlix::testing::LogMessages log;
  facade_->modSubscribe(handle_, std::string(kSample) + ".x.fft");
  EXPECT_TRUE(log.contains("error",
                           "The signal selector 'fft' must be followed by a complex selector, one of 'real', 'imag', "
                           "'abs', or 'phase'. Signal ignored."));
  EXPECT_TRUE(log.contains("warning", "Subscription to /dev1/demods/0/sample.x.fft rejected by the module."));
  EXPECT_TRUE(module_->demodInfos().empty());
  const auto& records = module_->subscriptions();
  const auto found = records.find(kSample);
  EXPECT_TRUE(found == records.end() || found->second.signals.empty());
}

// Spectra need a power of two of columns and the demodulator rate at the span.
TEST_F(DataAcquisitionModuleTest, ExecuteWithSpectraSetsColumnsAndRates) {
  set("device", std::string(kDevice));
  set("grid/cols", int64_t{1000});
  set("spectrum/enable", int64_t{1});
  facade_->modSubscribe(handle_, std::string(kSample) + ".xiy.fft.abs");
  vorlix::testing::LogMessages log;
  facade_->modExecute(handle_);
  EXPECT_EQ(getInt("grid/cols"), 512);
  EXPECT_EQ(getInt("enable"), 1);
  EXPECT_FALSE(facade_->modFinished(handle_));
  EXPECT_TRUE(log.contains("status", "Found frequency domain signal. Will change column size to 512."));
  EXPECT_EQ(facade_->getDouble("/dev1/demods/0/rate"), 13000.0);

  // A demodulator subscribed while acquiring gets its side nodes and its rate.
  facade_->modSubscribe(handle_, "/dev1/demods/1/sample.r");
  ASSERT_EQ(module_->demodInfos().at("dev1").size(), 2u);
  EXPECT_TRUE(module_->demodInfos().at("dev1")[1].subscribed);
  EXPECT_EQ(module_->subscriptions().count("/dev1/demods/1/rate"), 1u);
  EXPECT_EQ(facade_->getDouble("/dev1/demods/1/rate"), 13000.0);
  EXPECT_FALSE(facade_->modFinished(handle_));

  // An automatic bandwidth: order 4, 3 dB bandwidth 13000 / (4 · 2^(40/24)).
  set("spectrum/autobandwidth", int64_t{1});
  EXPECT_EQ(getInt("spectrum/autobandwidth"), 0);
  const double bandwidth = 13000.0 / (4.0 * std::pow(2.0, 40.0 / 24.0));
  EXPECT_NEAR(facade_->getDouble("/dev1/demods/0/timeconstant"), 0.434979442046082 / (2 * M_PI * bandwidth), 1e-12);

  set("enable", int64_t{0});
  EXPECT_EQ(getInt("enable"), 0);
  EXPECT_TRUE(facade_->modFinished(handle_));
  set("enable", int64_t{1});
  EXPECT_EQ(getInt("enable"), 1);
  EXPECT_FALSE(facade_->modFinished(handle_));
}

// Without a device there is no time base: the module keeps polling and
// schedules no frame (its tick conversions would divide by zero).
TEST_F(DataAcquisitionModuleTest, WithoutADeviceTheModulePollsAndSchedulesNothing) {
  set("type", int64_t{0});
  set("endless", int64_t{1});
  set("refreshrate", 200.0);
  facade_->modSubscribe(handle_, std::string(kSample) + ".x");
  facade_->modExecute(handle_);
  for (int refresh = 0; refresh < 20; ++refresh) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
    CoreNodeTree tree;
    facade_->modRead(handle_, tree);
    EXPECT_EQ(tree.find(std::string(kSample) + ".x"), tree.end());
  }
  EXPECT_FALSE(facade_->modFinished(handle_));
}

TEST_F(DataAcquisitionModuleTest, TriggerNodeMustBeAbsolute) {
  set("triggernode", std::string("dev1/demods/0/sample.x"));
  EXPECT_EQ(failureText([&] { facade_->modExecute(handle_); }),
            "The parameter 'trigger/triggernode' must be an absolute path.");
  // Enabling restarts like execute: a failed restart does not start acquiring.
  set("enable", int64_t{1});
  EXPECT_EQ(failureOfSets(), "The parameter 'trigger/triggernode' must be an absolute path.");
  EXPECT_TRUE(facade_->modFinished(handle_));
  set("enable", int64_t{0});

  // An absolute node is subscribed for the module; from the next restart on it
  // names the device. (A trigger input bit takes the hardware trigger: a level
  // trigger has no value to read from it.)
  set("type", int64_t{6});
  set("triggernode", std::string("/dev1/demods/0/sample.trigin1"));
  facade_->modExecute(handle_);
  EXPECT_EQ(module_->triggerParams().triggerPath, kSample);
  EXPECT_EQ(module_->triggerParams().source, 254);
  const auto& records = module_->subscriptions();
  ASSERT_EQ(records.count(kSample), 1u);
  EXPECT_TRUE(records.at(kSample).internal);

  // Tracking kinds grid the device's low-pass pseudo node.
  set("triggernode", std::string("/dev1/demods/0/sample.x"));
  set("type", int64_t{4});
  EXPECT_EQ(facade_->modGetString(handle_, "device"), "dev1");
  ASSERT_EQ(records.count("/dev1/trigger/lowpass"), 1u);
  EXPECT_TRUE(records.at("/dev1/trigger/lowpass").user);
  facade_->modFinish(handle_);
  EXPECT_EQ(records.count(kSample), 0u);
}

// A module thread that does not come to the hand-over in time fails the read;
// the reader's tree stays its own and the next read is served.
TEST_F(DataAcquisitionModuleTest, ReadThatIsNotServedInTimeFails) {
  module_->setReadTimeout(std::chrono::milliseconds(20));
  {
    std::unique_lock<std::mutex> held(module_->stateMutex());
    // The next turn clears the history under the state mutex, and waits there.
    set("clearhistory", int64_t{1});
    CoreNodeTree tree;
    tree["/mine"] = std::make_shared<qzData<CoreDouble>>(true);
    EXPECT_EQ(failureText([&] { facade_->modRead(handle_, tree); }), "Timeout during read.");
    EXPECT_EQ(tree.count("/mine"), 1u);
  }
  module_->setReadTimeout(DataAcquisitionModule::kReadTimeout);
  CoreNodeTree tree;
  facade_->modRead(handle_, tree);
  EXPECT_EQ(getInt("clearhistory"), 0);
}

// A module without its thread, for the hooks that no served path reaches.
class DataAcquisitionModuleHooks : public DataAcquisitionModule {
 public:
  using DataAcquisitionModule::DataAcquisitionModule;
  using DataAcquisitionModule::subscribeDetail;
};

TEST(DataAcquisitionModuleHooksTest, DemodulatorIndexAbove255IsRefused) {
  testsupport::TemporaryHome home;
  testsupport::ManualClockSession session;
  threading::ExceptionCarrier carrier(10);
  auto module = std::make_shared<DataAcquisitionModuleHooks>(carrier, *session.session, "", "");
  session.fake->calls.clear();
  EXPECT_FALSE(module->subscribeDetail(PathSignalPair("/dev1/demods/256/sample", "r"), false).accepted);
  EXPECT_TRUE(module->subscribeDetail(PathSignalPair("/dev1/demods/256/sample", "r"), true).accepted);
  EXPECT_TRUE(module->demodInfos().empty());
  EXPECT_TRUE(session.fake->calls.empty());
}

}  // namespace
}  // namespace vorlix
