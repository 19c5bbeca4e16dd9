// Compensation steps of the impedance module running its own loop on a scripted
// session, with a sweeper double that delivers the sweep results the test asks
// for. The double's hooks run on the module thread, so they may change what the
// scripted device answers at a chosen moment of a step.
#include "modules/impedance/impedance_module.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <complex>
#include <condition_variable>
#include <cstring>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "connection/testsupport/sim_server_process.h"
#include "foundation/exception_carrier.h"
#include "foundation/testsupport/log_messages.h"
#include "modules/framework/testsupport/test_module.h"
#include "modules/sweeper/sweeper.h"
#include "nodedata/core_node_tree.h"
#include "nodedata/core_sweeper_wave.h"
#include "nodedata/qz_data.h"
#include "nodedata/sweep_point.h"
#include "session/client_session.h"
#include "session/testsupport/fake_client_connection.h"

namespace vorlix {
namespace {

using testsupport::FakeClientConnection;

// What a sweep of the double delivers; the test may change the waves.
struct SweepResult {
  CoreSweeperWave impedance;
  CoreSweeperWave currentDemod;
  CoreSweeperWave voltageDemod;
  bool withImpedance = true;
};

class SweeperDouble : public Sweeper {
 public:
  SweeperDouble(threading::ExceptionCarrier& carrier, ClientSession& session) : Sweeper(carrier, session, "", "") {}

  bool isStopped() const override { return false; }
  void onLoopStart() override {}

  // ---- Set by the test (under the lock when the module runs).
  std::mutex mutex;
  std::condition_variable changed;
  // The impedance every sweep measures, by sweep count (from 1).
  std::function<std::complex<double>(uint64_t sweep)> impedance = [](uint64_t) { return std::complex<double>(); };
  // Changes the result of a sweep before it is read (module thread).
  std::function<void(uint64_t sweep, SweepResult& result)> alter;
  // Keeps every sweep running until released.
  bool hold = false;

  // ---- Read by the test.
  uint64_t sweeps = 0;
  std::vector<std::string> sets;
  std::vector<std::string> subscribed;

 protected:
  void doExecute() override {
    std::lock_guard<std::mutex> lock(mutex);
    ++sweeps;
    polls_ = 0;
    changed.notify_all();
  }
  bool doFinished() override {
    std::lock_guard<std::mutex> lock(mutex);
    return !hold && ++polls_ > 1;
  }
  double doProgress() override { return 0.5; }
  void doFinish() override {}
  void doSubscribe(const std::string& path) override {
    std::lock_guard<std::mutex> lock(mutex);
    subscribed.push_back(path);
  }
  void doSet(const std::string& path, double value) override { record(path, std::to_string(value)); }
  void doSet(const std::string& path, int64_t value) override {
    record(path, std::to_string(value));
    if (path == "sweep/samplecount") points_ = static_cast<uint64_t>(value);
  }
  void doSet(const std::string& path, const std::string& value) override { record(path, value); }
  void doRead(CoreNodeTree& tree) override {
    std::lock_guard<std::mutex> lock(mutex);
    SweepResult result{wave(std::in_place_index<4>), wave(std::in_place_index<1>), wave(std::in_place_index<1>)};
    const std::complex<double> z = impedance(sweeps);
    for (uint64_t k = 0; k < points_; ++k) {
      result.impedance.getDoubleSignal("realz")[k] = z.real();
      result.impedance.getDoubleSignal("imagz")[k] = z.imag();
      for (CoreSweeperWave* w : {&result.impedance, &result.currentDemod, &result.voltageDemod}) {
        w->getDoubleSignal("grid")[k] = 1000.0 * std::pow(1000.0, static_cast<double>(k) / (points_ - 1.0));
      }
      result.currentDemod.getDoubleSignal("x")[k] = 1e-3;
      result.currentDemod.getDoubleSignal("y")[k] = 0.0;
      result.voltageDemod.getDoubleSignal("x")[k] = 0.1;
      result.voltageDemod.getDoubleSignal("y")[k] = 0.0;
    }
    if (alter) alter(sweeps, result);
    if (result.withImpedance) tree["/dev1/imps/0/sample"] = node(result.impedance);
    tree["/dev1/demods/0/sample"] = node(result.currentDemod);
    tree["/dev1/demods/2/sample"] = node(result.voltageDemod);
  }

 private:
  void record(const std::string& path, const std::string& value) {
    std::lock_guard<std::mutex> lock(mutex);
    sets.push_back(path + "=" + value);
  }
  template <size_t Kind>
  CoreSweeperWave wave(std::in_place_index_t<Kind> kind) const {
    return CoreSweeperWave(SweepPointStatistics(kind, false), points_, 0, 0, 0);
  }
  static std::shared_ptr<QzNode> node(const CoreSweeperWave& wave) {
    auto data = std::make_shared<qzData<CoreSweeperWave>>(true);
    data->chunks().push_back(std::make_shared<qzDataChunk<CoreSweeperWave>>());
    data->chunks().back()->samples.push_back(wave);
    return data;
  }

  uint64_t polls_ = 0;
  uint64_t points_ = 0;
};

// The nodes a compensation of a LornIA reads, as the scripted device answers them.
void scriptLornIA(FakeClientConnection& fake) {
  auto text = [](const std::string& value) { return std::vector<uint8_t>(value.begin(), value.end()); };
  fake.bytes["/dev1/features/devtype"] = text("LornIA");
  fake.bytes["/dev1/features/options"] = text("IA");
  fake.bytes["/dev1/system/boardrevisions/0"] = text("1.0");
  fake.doubles["/dev1/system/properties/maxfreq"] = 5e6;
  for (const char* name : {"/imps/0/mode", "/imps/0/voltage/inputselect", "/imps/0/current/inputselect",
                           "/imps/0/current/demodselect", "/imps/0/output/demod", "/imps/0/output/select",
                           "/imps/0/voltage/invert", "/imps/0/current/invert", "/imps/0/auto/inputrange",
                           "/imps/0/calib/internal/enable", "/imps/0/calib/user/enable"}) {
    fake.integers[std::string("/dev1") + name] = 0;
  }
  fake.integers["/dev1/imps/0/voltage/demodselect"] = 2;
  fake.integers["/dev1/system/impedance/filter"] = 1;
  fake.integers["/dev1/system/impedance/calib/cablelength"] = 1;
  fake.doubles["/dev1/system/compdelay/delays/0"] = 0.0;
  fake.doubles["/dev1/system/compdelay/delays/1"] = 0.0;
  fake.doubles["/dev1/sigouts/0/amplitudes/0"] = 0.3;
  fake.doubles["/dev1/sigouts/0/range"] = 1.0;
  for (int i = 0; i < 8; ++i) {
    for (const char* kind : {"4T", "2T"}) {
      const std::string at = std::string("/dev1/system/impedance/freqlimit") + kind + "/" + std::to_string(i) + "/";
      fake.doubles[at + "freq"] = 1000.0 * (8 - i);
      fake.doubles[at + "range"] = 1e-2 / std::pow(10.0, i);
    }
  }
}

class CalibrationStepTest : public ::testing::Test {
 protected:
  CalibrationStepTest() {
    // The module's second session connects for real; the sweeper on it is
    // replaced by the double.
    server_ = testing::startSimServer();
    auto connection = std::make_unique<FakeClientConnection>();
    fake_ = connection.get();
    scriptLornIA(*fake_);
    session_ = std::make_unique<ClientSession>("127.0.0.1", server_->port(), std::move(connection), QZ_API_LEVEL_6);
    session_->connect();
    module_ = SharedMaker<ImpedanceModule>::make(carrier_, *session_, std::string(), std::string());
    module_->setSleep([](int64_t) { std::this_thread::sleep_for(std::chrono::microseconds(200)); });
    sweeper_ = std::make_shared<SweeperDouble>(carrier_, module_->sweeperSession());
    module_->setSweeper(sweeper_);
    // Short, open and 1 kOhm as the steps expect them.
    sweeper_->impedance = [this](uint64_t) { return load_; };
  }
  ~CalibrationStepTest() override {
    if (started_) module_->stopAndJoin();
  }

  // SOL from 1 kHz to 1 MHz, 5 points, then the module runs.
  void start() {
    module_->setString("device", "dev1");
    module_->setInt("mode", 7);
    module_->setDouble("freq/start", 1000.0);
    module_->setDouble("freq/stop", 1e6);
    module_->setInt("freq/samplecount", 5);
    module_->start();
    started_ = true;
    module_->execute();
  }

  // Runs step `step` with the load the device measures and waits until it ended.
  void runStep(int64_t step, std::complex<double> load) {
    {
      std::lock_guard<std::mutex> lock(sweeper_->mutex);
      load_ = load;
    }
    module_->setInt("step", step);
    module_->setInt("calibrate", 1);
    waitUntil([&] { return module_->getInt("calibrate") == 0; });
  }

  static void waitUntil(const std::function<bool()>& done) {
    for (int turn = 0; turn < 20000 && !done(); ++turn) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    ASSERT_TRUE(done());
  }

  std::string message() { return module_->getString("message"); }

  testsupport::TemporaryHome home_;
  threading::ExceptionCarrier carrier_{16};
  std::unique_ptr<simserver::SimServer> server_;
  FakeClientConnection* fake_ = nullptr;
  std::unique_ptr<ClientSession> session_;
  std::shared_ptr<ImpedanceModule> module_;
  std::shared_ptr<SweeperDouble> sweeper_;
  std::complex<double> load_;
  bool started_ = false;
};

TEST_F(CalibrationStepTest, StepsOfSOLMeasureEveryRangeAndFinish) {
  start();
  runStep(0, {0.01, 0.0});
  EXPECT_NE(message().find("Calibration step SHORT successfully finished."), std::string::npos) << message();
  runStep(1, {1e9, 0.0});
  EXPECT_NE(message().find("Calibration step OPEN successfully finished."), std::string::npos) << message();
  runStep(2, {1000.0, 0.0});
  EXPECT_NE(message().find("Calibration step LOAD successfully finished."), std::string::npos) << message();
  EXPECT_EQ(module_->getInt("status"), 7);
  module_->stopAndJoin();
  started_ = false;

  // Standard precision, the three sample nodes, and the measured values in the
  // traces of the ranges.
  EXPECT_NE(std::find(sweeper_->sets.begin(), sweeper_->sets.end(), "sweep/maxbandwidth=10.000000"),
            sweeper_->sets.end());
  EXPECT_NE(std::find(sweeper_->sets.begin(), sweeper_->sets.end(), "sweep/gridnode=oscs/0/freq"),
            sweeper_->sets.end());
  EXPECT_EQ(std::vector<std::string>(sweeper_->subscribed.begin(), sweeper_->subscribed.begin() + 3),
            (std::vector<std::string>{"/dev1/imps/0/sample", "/dev1/demods/2/sample", "/dev1/demods/0/sample"}));
  const CalibTraces& data = module_->calibTraces();
  ASSERT_FALSE(data.traces.empty());
  // One sweep for every range a step needs, one drive switch-on per step.
  uint64_t needed = 0;
  for (uint64_t step = 0; step < 3; ++step) {
    for (const auto& range : module_->normalRanges()) needed += range.needsTrace(step) ? 1 : 0;
  }
  EXPECT_EQ(sweeper_->sweeps, needed);
  EXPECT_EQ(fake_->count("setIntegerData /dev1/sigouts/0/enables/0 1 normal"), 3u);
  EXPECT_EQ(data.traces[0].SHORT[4], (std::complex<double>{0.01, 0.0}));
  EXPECT_EQ(data.traces[0].OPEN[0], (std::complex<double>{1e9, 0.0}));
  EXPECT_DOUBLE_EQ(data.traces[0].FREQUENCY[4], 1e6);
  // The open was measured with the open limits, and the device got its own back.
  const std::string openLimit = "setDoubleData /dev1/raw/impedance/calib/freqlimit4T/2/freq 2000";
  EXPECT_TRUE(std::any_of(fake_->calls.begin(), fake_->calls.end(),
                          [&](const std::string& call) { return call.rfind(openLimit, 0) == 0; }));
  EXPECT_DOUBLE_EQ(fake_->doubles["/dev1/raw/impedance/calib/freqlimit4T/2/freq"], 6000.0);
}

struct FaultCase {
  const char* name;
  std::function<void(uint64_t sweep, SweepResult& result)> alter;
  const char* reason;
};

void PrintTo(const FaultCase& c, std::ostream* os) { *os << c.name; }

class CalibrationFaultTest : public CalibrationStepTest, public ::testing::WithParamInterface<FaultCase> {};

TEST_P(CalibrationFaultTest, AnIncompleteSweepFailsTheStep) {
  sweeper_->alter = GetParam().alter;
  start();
  runStep(0, {0.01, 0.0});
  EXPECT_NE(message().find(std::string("Calibration failed. ") + GetParam().reason), std::string::npos) << message();
  EXPECT_EQ(module_->getInt("status"), 0);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, CalibrationFaultTest,
    ::testing::Values(
        FaultCase{"shortRealz",
                  [](uint64_t, SweepResult& r) { r.impedance.getDoubleSignal("realz").resize(3); },
                  "The sweep of /dev1/imps/0/sample delivered 3 points of realz for a trace of 5 points."},
        FaultCase{"longCurrentY",
                  [](uint64_t, SweepResult& r) { r.currentDemod.getDoubleSignal("y").resize(9); },
                  "The sweep of /dev1/demods/0/sample delivered 9 points of y for a trace of 5 points."},
        FaultCase{"noImpedanceNode", [](uint64_t, SweepResult& r) { r.withImpedance = false; },
                  "The sweep delivered no data for /dev1/imps/0/sample."}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(CalibrationStepTest, AParameterSetDuringASweepInterruptsTheStep) {
  sweeper_->hold = true;
  start();
  module_->setInt("step", 0);
  module_->setInt("calibrate", 1);
  {
    std::unique_lock<std::mutex> lock(sweeper_->mutex);
    sweeper_->changed.wait(lock, [&] { return sweeper_->sweeps > 0; });
  }
  module_->setString("comment", "anything");
  waitUntil([&] { return module_->getInt("calibrate") == 0; });
  EXPECT_NE(message().find("Calibration interrupted."), std::string::npos) << message();
  EXPECT_EQ(module_->getInt("status"), 0);
}

TEST_F(CalibrationStepTest, TerminalModeChangedBetweenStepsIsSetBack) {
  // The user switches to two-terminal before the next step: at the next write of
  // an integer, which is the drive switch-on of step 1 (the double's hook and the
  // scripted device both run on the module thread). The step sets it back before
  // it measures.
  sweeper_->alter = [this](uint64_t sweep, SweepResult&) {
    if (sweep == 1) fake_->failNext("setIntegerData", [this] { fake_->integers["/dev1/imps/0/mode"] = 1; });
  };
  start();
  runStep(0, {0.01, 0.0});
  ASSERT_EQ(module_->getInt("status"), 1);
  runStep(1, {1e9, 0.0});
  const std::string text = message();
  EXPECT_NE(text.find("Reseted following parameters as they were changed between compensation steps:\n"
                      "Please do not change 2T/4T mode during compensation."),
            std::string::npos)
      << text;
  EXPECT_NE(text.find("Calibration step OPEN successfully finished."), std::string::npos) << text;
  EXPECT_EQ(module_->getInt("status"), 3);
}

TEST_F(CalibrationStepTest, TerminalModeChangedDuringAStepInvalidatesTheCompensation) {
  sweeper_->alter = [this](uint64_t sweep, SweepResult&) {
    if (sweep == 1) fake_->integers["/dev1/imps/0/mode"] = 1;
  };
  start();
  runStep(0, {0.01, 0.0});
  EXPECT_NE(message().find("Calibration data were invalidated as some settings changed during compensation.\n"
                           "Please do not change 2T/4T mode during compensation."),
            std::string::npos)
      << message();
  EXPECT_EQ(module_->getInt("status"), 0);
}


// ---- Transfer of the finished compensation

namespace transfer {

uint32_t word(const std::vector<uint8_t>& image, size_t offset) {
  uint32_t value = 0;
  std::memcpy(&value, image.data() + offset, 4);
  return value;
}

// The image without its TIME text (bytes 40 to 72).
std::vector<uint8_t> withoutTime(std::vector<uint8_t> image) {
  std::fill(image.begin() + 40, image.begin() + 72, 0);
  return image;
}

}  // namespace transfer

TEST_F(CalibrationStepTest, ACompleteCompensationGoesToTheDeviceTheSameEachTime) {
  start();
  runStep(0, {0.01, 0.0});
  runStep(1, {1e9, 0.0});
  runStep(2, {1000.0, 0.0});
  for (int transfer = 0; transfer < 2; ++transfer) {
    module_->setInt("todevice", 1);
    waitUntil([&] { return module_->getInt("todevice") == 0; });
  }
  EXPECT_NE(message().find("Transfer to device succeeded."), std::string::npos) << message();
  module_->stopAndJoin();
  started_ = false;

  ASSERT_EQ(fake_->vectors.size(), 2u);
  const auto& first = fake_->vectors[0];
  EXPECT_EQ(first.path, "/dev1/raw/impedance/calib/user/binarydata");
  EXPECT_EQ(first.elementType, QZ_VECTOR_ELEMENT_TYPE_UINT8);
  EXPECT_EQ(transfer::word(first.bytes, 0), first.bytes.size());
  EXPECT_EQ(transfer::word(first.bytes, 12), 7u);
  EXPECT_EQ(transfer::word(first.bytes, 16), module_->calibTraces().traces.size());
  // A second transfer sets the ranges again instead of appending them.
  EXPECT_EQ(transfer::withoutTime(fake_->vectors[1].bytes), transfer::withoutTime(first.bytes));
  for (const CalibTrace& trace : module_->calibTraces().traces) EXPECT_EQ(trace.CURRENTRANGES.size(), 1u);

  // Then the device switches to the user compensation, in this order.
  std::vector<std::string> switches;
  for (const std::string& call : fake_->calls) {
    if (call.rfind("setIntegerData /dev1/imps/0/", 0) == 0) switches.push_back(call);
  }
  ASSERT_GE(switches.size(), 5u);
  EXPECT_EQ(std::vector<std::string>(switches.end() - 5, switches.end()),
            (std::vector<std::string>{"setIntegerData /dev1/imps/0/enable 1 normal",
                                      "setIntegerData /dev1/imps/0/calib/internal/enable 1 normal",
                                      "setIntegerData /dev1/imps/0/calib/user/enable 1 normal",
                                      "setIntegerData /dev1/imps/0/auto/inputrange 1 normal",
                                      "setIntegerData /dev1/imps/0/auto/bw 1 normal"}));
}

TEST_F(CalibrationStepTest, ATransferWithoutDataSendsNothing) {
  // Before any compensation.
  EXPECT_FALSE(module_->transferToDevice());
  EXPECT_EQ(module_->messages().back(),
            (std::pair<int32_t, std::string>{1, "No calibration data available. Perform calibration first."}));

  // A compensation whose image is empty: the device is not switched to it.
  start();
  runStep(0, {0.01, 0.0});
  module_->stopAndJoin();
  started_ = false;
  module_->calibTraces().traces.clear();
  const size_t calls = fake_->calls.size();
  EXPECT_FALSE(module_->transferToDevice());
  EXPECT_EQ(module_->messages().back(), (std::pair<int32_t, std::string>{2, "Transfer to device failed."}));
  EXPECT_TRUE(fake_->vectors.empty());
  EXPECT_TRUE(std::none_of(fake_->calls.begin() + static_cast<std::ptrdiff_t>(calls), fake_->calls.end(),
                           [](const std::string& call) { return call.rfind("setIntegerData", 0) == 0; }));
}

// The boards' internal open reference is not known: a transfer of an internal
// compensation says so in the log, once per module.
TEST_F(CalibrationStepTest, AnInternalTransferWithoutOpenReferenceWarnsOnce) {
  testing::LogMessages log(logging::Severity::warning);
  module_->setString("device", "dev1");
  module_->calibTraces().MODE = static_cast<decltype(module_->calibTraces().MODE)>(16);
  const std::string text =
      "[warning] Impedance module: no internal open reference for this board; the measured open trace is transferred.";
  for (int transfer = 0; transfer < 2; ++transfer) module_->transferToDevice();
  EXPECT_EQ(log.count(text), 1u);
}

}  // namespace
}  // namespace vorlix
