// The recorder module through the session facade, against the simulated data
// server on loopback streaming a known tone (and trigger marks); and on a
// session of its own whose connection drops values it holds unpolled.
#include "modules/recorder/recorder_module.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cmath>
#include <future>
#include <memory>
#include <ostream>
#include <set>
#include <string>
#include <vector>

#include "connection/binmsg/binmsg_connection.h"
#include "connection/broker/testsupport/test_orchestrator.h"
#include "connection/testsupport/sim_server_process.h"
#include "foundation/exception_carrier.h"
#include "foundation/node_path.h"
#include "modules/factory/module_kinds.h"
#include "modules/framework/testsupport/test_module.h"
#include "nodedata/qz_data.h"
#include "session/api_session.h"
#include "session/client_session.h"
#include "session/core_module_factory.h"
#include "session/module_broker_connection.h"
#include "session/testsupport/sim_facade.h"
#include "session/worker_thread_connection.h"

namespace vorlix {
namespace {

using testsupport::failureText;
using testsupport::waitFor;

constexpr const char* kDevice = "dev1";
constexpr const char* kSample = "/dev1/demods/0/sample";
// 12800 ticks of the 210 MHz clock between samples.
constexpr uint64_t kSpacing = 12800;
constexpr double kClock = 210e6;

class RecorderModuleTest : public ::testing::Test {
 protected:
  void start(std::vector<std::string> marks = {}) {
    installModuleKinds();
    simserver::SimServerOptions options;
    options.devices = {kDevice};
    options.demodTone = {0.1, 10.0};
    options.startValues = {{"/dev1/demods/0/rate", std::to_string(kClock / kSpacing)}};
    if (!marks.empty()) options.featureArguments["--trigger-every"] = marks;
    server_ = vorlix::testing::startSimServer(options);
    facade_ = testsupport::openBinaryFacade(server_->port());
    handle_ = facade_->modCreate("trigger");
  }
  void TearDown() override {
    if (facade_ && handle_ != 0) facade_->modClear(handle_);
  }
  // Subscribes the demodulator, executes and waits for the module to finish;
  // returns what one read then gives for the sample node.
  const qzData<CoreDemodSample>& runToEnd() {
    facade_->modSetString(handle_, "device", kDevice);
    // Short periods keep the test quick.
    facade_->modSetDouble(handle_, "buffersize", 0.2);
    facade_->modSubscribe(handle_, kSample);
    facade_->modExecute(handle_);
    EXPECT_TRUE(waitFor([&] { return facade_->modFinished(handle_); }, std::chrono::seconds(30)));
    facade_->modRead(handle_, tree_);
    const auto node = tree_.find(kSample);
    EXPECT_NE(node, tree_.end());
    static const qzData<CoreDemodSample> none(true);
    if (node == tree_.end()) return none;
    return dynamic_cast<const qzData<CoreDemodSample>&>(*node->second);
  }

  testsupport::TemporaryHome home_;
  std::unique_ptr<simserver::SimServer> server_;
  std::unique_ptr<ApiSession> facade_;
  uint64_t handle_ = 0;
  CoreNodeTree tree_;
};

TEST_F(RecorderModuleTest, AnalogEdgeFrameHoldsTheRisingCrossingAfterTheDelay) {
  start();
  facade_->modSetString(handle_, "0/triggernode", "/dev1/demods/0/sample.x");
  facade_->modSetInt(handle_, "0/type", 1);
  facade_->modSetInt(handle_, "0/edge", 1);
  facade_->modSetDouble(handle_, "0/level", 0.0);
  facade_->modSetDouble(handle_, "0/hysteresis", 0.01);
  facade_->modSetInt(handle_, "0/count", 1);
  const auto& node = runToEnd();
  EXPECT_EQ(1.0, facade_->modProgress(handle_));
  ASSERT_EQ(1u, node.chunks().size());
  const auto& chunk = *node.chunks()[0];
  ASSERT_TRUE(chunk.header);
  EXPECT_TRUE(chunk.header->isFinished());
  const uint64_t start = chunk.header->createdtimestamp;
  const auto& samples = chunk.samples;
  ASSERT_GE(samples.size(), 100u);
  // One neighbour before the start; the frame spans the duration.
  EXPECT_LE(samples.front().timestamp, start);
  EXPECT_GE(samples.back().timestamp + kSpacing, start + static_cast<uint64_t>(0.01 * kClock));
  size_t rising = 0;
  for (size_t i = 1; i < samples.size(); ++i) {
    if (samples[i - 1].timestamp >= start && samples[i - 1].x < 0 && samples[i].x >= 0) {
      rising = i;
      break;
    }
  }
  ASSERT_NE(0u, rising) << "no rising crossing in the frame";
  const double crossing = static_cast<double>(samples[rising].timestamp - start);
  EXPECT_NEAR(0.001 * kClock, crossing, static_cast<double>(kSpacing));
  EXPECT_EQ(1u, tree_.count("/dev1/trigger/0/lowpass"));
}

TEST_F(RecorderModuleTest, HardwareTriggerFrameStartsBeforeTheMarkedSample) {
  start({"1000,4"});
  facade_->modSetString(handle_, "0/triggernode", "/dev1/demods/0/sample.trigin1");
  facade_->modSetInt(handle_, "0/type", 6);
  const auto& node = runToEnd();
  ASSERT_EQ(1u, node.chunks().size());
  const auto& chunk = *node.chunks()[0];
  const uint64_t marked = chunk.header->createdtimestamp + 210000;  // 0.001 s of ticks
  bool found = false;
  for (const CoreDemodSample& s : chunk.samples) {
    if (s.timestamp == marked) {
      found = true;
      EXPECT_EQ(4u, s.trigger);
    } else {
      EXPECT_EQ(0u, s.trigger) << s.timestamp;
    }
  }
  EXPECT_TRUE(found) << "no sample at the trigger time";
}

// A read that times out withdraws its request and leaves the caller its own
// tree: the frame then reaches the next read instead of being handed over to
// no one. With no wait at all the first read almost always times out; when the
// module thread is quicker, that read holds the frame.
TEST_F(RecorderModuleTest, ReadThatTimesOutLosesNoResults) {
  start({"1000,4"});
  const auto module = std::dynamic_pointer_cast<RecorderModule>(facade_->module(handle_));
  ASSERT_NE(module, nullptr);
  facade_->modSetString(handle_, "0/triggernode", "/dev1/demods/0/sample.trigin1");
  facade_->modSetInt(handle_, "0/type", 6);
  facade_->modSetString(handle_, "device", kDevice);
  facade_->modSetDouble(handle_, "buffersize", 0.2);
  facade_->modSubscribe(handle_, kSample);
  facade_->modExecute(handle_);
  ASSERT_TRUE(waitFor([&] { return facade_->modFinished(handle_); }, std::chrono::seconds(30)));

  const auto chunksIn = [](const CoreNodeTree& tree) -> size_t {
    const auto node = tree.find(kSample);
    return node == tree.end() ? 0 : dynamic_cast<const qzData<CoreDemodSample>&>(*node->second).chunks().size();
  };
  module->setReadTimeout(std::chrono::milliseconds(0));
  CoreNodeTree first;
  first["/mine"] = std::make_shared<qzData<CoreDouble>>(true);
  const std::string failure = failureText([&] { facade_->modRead(handle_, first); });
  module->setReadTimeout(RecorderModule::kReadTimeout);
  if (!failure.empty()) {
    EXPECT_EQ("Timeout during read.", failure);
    EXPECT_EQ(1u, first.count("/mine"));
    EXPECT_EQ(0u, chunksIn(first));
  }
  CoreNodeTree second;
  facade_->modRead(handle_, second);
  EXPECT_EQ(1u, chunksIn(first) + chunksIn(second));
}

TEST_F(RecorderModuleTest, ContinuousGridsFollowOneFrameLengthApart) {
  start();
  // A trigger node gives the module its low-pass node, which arrives empty.
  facade_->modSetString(handle_, "0/triggernode", "/dev1/demods/0/sample.x");
  facade_->modSetInt(handle_, "0/type", 0);
  facade_->modSetInt(handle_, "0/grid/mode", 1);
  facade_->modSetInt(handle_, "0/grid/cols", 512);
  facade_->modSetInt(handle_, "0/count", 3);
  facade_->modSetDouble(handle_, "0/duration", 0.01);
  const auto& node = runToEnd();
  ASSERT_EQ(3u, node.chunks().size());
  std::vector<uint64_t> starts;
  for (const auto& chunk : node.chunks()) {
    ASSERT_TRUE(chunk->header);
    EXPECT_EQ(512u, chunk->header->gridcols);
    EXPECT_EQ(512u, chunk->samples.size());
    starts.push_back(chunk->header->createdtimestamp);
  }
  // The server's clock starts at 1e9 ticks: the first grid starts at data.
  EXPECT_GE(starts[0], 1'000'000'000u);
  EXPECT_EQ(4101u * 512, starts[1] - starts[0]);
  EXPECT_EQ(4101u * 512, starts[2] - starts[1]);
}

// The same module run again and again, as a user repeats a measurement: every
// run cuts its own grids from data of that run, whatever grid mode, and whether
// or not the caller read the results in between.
struct RepeatedRunCase {
  int64_t gridMode;
  bool readBetween;
};

void PrintTo(const RepeatedRunCase& c, std::ostream* out) {
  *out << "grid mode " << c.gridMode << (c.readBetween ? ", read after each run" : ", read at the end");
}

class RecorderRepeatedRuns : public RecorderModuleTest, public ::testing::WithParamInterface<RepeatedRunCase> {};

TEST_P(RecorderRepeatedRuns, EveryRunCutsGridsOfItsOwnData) {
  constexpr int kRuns = 3;
  constexpr int64_t kCount = 2;
  constexpr uint64_t kCols = 64;
  const RepeatedRunCase& c = GetParam();
  start();
  facade_->modSetString(handle_, "device", kDevice);
  facade_->modSetDouble(handle_, "buffersize", 0.2);
  facade_->modSetInt(handle_, "0/type", 0);
  facade_->modSetInt(handle_, "0/grid/mode", c.gridMode);
  facade_->modSetInt(handle_, "0/grid/cols", static_cast<int64_t>(kCols));
  facade_->modSetInt(handle_, "0/count", kCount);
  facade_->modSetDouble(handle_, "0/duration", 0.01);
  facade_->modSubscribe(handle_, kSample);

  std::vector<std::shared_ptr<qzDataChunk<CoreDemodSample>>> grids;  // in the order handed out
  const auto take = [&] {
    CoreNodeTree tree;
    facade_->modRead(handle_, tree);
    const auto node = tree.find(kSample);
    ASSERT_NE(node, tree.end());
    const auto& chunks = dynamic_cast<const qzData<CoreDemodSample>&>(*node->second).chunks();
    grids.insert(grids.end(), chunks.begin(), chunks.end());
  };
  for (int run = 0; run < kRuns; ++run) {
    facade_->modExecute(handle_);
    ASSERT_TRUE(waitFor([&] { return facade_->modFinished(handle_); }, std::chrono::seconds(30))) << "run " << run;
    if (c.readBetween) take();
  }
  if (!c.readBetween) take();

  // Each grid holds measured samples, all of them later than those of the grid
  // before: no run cuts a grid from data of an earlier one.
  ASSERT_EQ(grids.size(), static_cast<size_t>(kRuns * kCount));
  uint64_t previousLast = 0;
  for (size_t g = 0; g < grids.size(); ++g) {
    SCOPED_TRACE("grid " + std::to_string(g));
    const qzDataChunk<CoreDemodSample>& chunk = *grids[g];
    ASSERT_TRUE(chunk.header);
    ASSERT_EQ(chunk.samples.size(), kCols);
    for (const CoreDemodSample& sample : chunk.samples) {
      ASSERT_GT(sample.timestamp, previousLast);
      ASSERT_TRUE(std::isfinite(sample.x)) << sample.timestamp;
    }
    previousLast = chunk.samples.back().timestamp;
  }
}

INSTANTIATE_TEST_SUITE_P(Cases, RecorderRepeatedRuns,
                         ::testing::Values(RepeatedRunCase{1, true}, RepeatedRunCase{1, false},
                                           RepeatedRunCase{2, true}, RepeatedRunCase{2, false},
                                           RepeatedRunCase{4, true}, RepeatedRunCase{4, false}),
                         [](const ::testing::TestParamInfo<RepeatedRunCase>& info) {
                           return "Mode" + std::to_string(info.param.gridMode) +
                                  (info.param.readBetween ? "ReadEachRun" : "ReadAtTheEnd");
                         });

// What the handlers make of parameter writes. Each case starts from a fresh module.
TEST_F(RecorderModuleTest, BufferSizeDurationAndDelayKeepTheFrameInsideThePeriod) {
  start();
  struct Case {
    const char* name;
    std::vector<std::pair<const char*, double>> writes;
    double bufferSize, delay, duration;
  };
  const Case cases[] = {
      {"LongDurationRaisesTheBuffer", {{"0/duration", 2.0}}, 2.2, -0.001, 2.0},
      {"DelayCountsIn", {{"0/delay", 5.0}, {"0/duration", 0.5}}, 5.875, 5.0, 0.5},
      {"SmallestBuffer", {{"buffersize", 0.05}}, 0.1, 0.0, 0.0},
      {"NoEmptyFrames", {{"0/duration", 0.0}}, 1.0, -0.001, 1e-6},
      {"ShortDurationShrinksTheBufferAgain", {{"0/duration", 2.0}, {"0/duration", 0.01}}, 1.0, -0.001, 0.01},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const uint64_t handle = facade_->modCreate("trigger");
    for (const auto& [path, value] : c.writes) facade_->modSetDouble(handle, path, value);
    EXPECT_NEAR(c.bufferSize, facade_->modGetDouble(handle, "buffersize"), 1e-12);
    EXPECT_NEAR(c.delay, facade_->modGetDouble(handle, "0/delay"), 1e-12);
    EXPECT_NEAR(c.duration, facade_->modGetDouble(handle, "0/duration"), 1e-12);
    facade_->modClear(handle);
  }
}

TEST_F(RecorderModuleTest, GridSizeAndTriggerNodeChecks) {
  start();
  facade_->modSetInt(handle_, "0/grid/cols", 0);
  EXPECT_EQ(1, facade_->modGetInt(handle_, "0/grid/cols"));
  facade_->modSetInt(handle_, "0/grid/rows", -3);
  EXPECT_EQ(1, facade_->modGetInt(handle_, "0/grid/rows"));
  facade_->modSetInt(handle_, "0/grid/repetitions", 0);
  EXPECT_EQ(1, facade_->modGetInt(handle_, "0/grid/repetitions"));
  // 2^25 cells are the most a grid may have.
  facade_->modSetInt(handle_, "0/grid/cols", 65536);
  facade_->modSetInt(handle_, "0/grid/rows", 512);
  EXPECT_EQ(512, facade_->modGetInt(handle_, "0/grid/rows"));
  facade_->modSetInt(handle_, "0/grid/rows", 513);
  EXPECT_EQ(512, facade_->modGetInt(handle_, "0/grid/rows"));
  facade_->modSetInt(handle_, "0/grid/cols", 65537);
  EXPECT_EQ(65536, facade_->modGetInt(handle_, "0/grid/cols"));

  facade_->modSetString(handle_, "0/triggernode", "dev1/demods/0/sample.x");
  EXPECT_TRUE(waitFor([&] {
    return failureText([&] { facade_->modGetInt(handle_, "0/type"); }) ==
           "The parameter 'trigger/0/triggernode' must be an absolute path.";
  }));
  facade_->modSetString(handle_, "0/triggernode", "/dev1/auxins/0/sample.x");
  EXPECT_TRUE(waitFor([&] {
    return failureText([&] { facade_->modGetInt(handle_, "0/type"); }) ==
           "Illegal source path/signal for trigger: /dev1/auxins/0/sample.x.";
  }));

  const uint64_t deprecated = facade_->modCreate("trigger");
  facade_->modSetString(deprecated, "0/path", "demods/0/sample");
  EXPECT_TRUE(waitFor([&] {
    return failureText([&] { facade_->modGetInt(deprecated, "0/type"); }) ==
           "Device has not been set. The parameter 'trigger/device' must be set to a device ID in order for the "
           "recorder module to work.";
  }));
  // The module applies settings in the order they were made: once the device is
  // taken, so is the path before it.
  facade_->modSetString(deprecated, "0/path", "Demods/1/Sample");
  facade_->modSetString(deprecated, "device", "DEV1");
  EXPECT_TRUE(waitFor([&] { return failureText([&] { facade_->modGetInt(deprecated, "0/type"); }).empty(); }));
  // The trigger settings belong to the module thread: read them once it has ended.
  auto& module = dynamic_cast<RecorderModule&>(*facade_->module(deprecated));
  module.stopAndJoin();
  EXPECT_EQ(module.triggerParams().triggerPath, "/dev1/demods/1/sample");
  facade_->modClear(deprecated);
}

// ---------------------------------------------------------------------------
// Values the module's own connection drops

// A stream that keeps the connection busy, and a node that sends a value each
// time it is set: its values have no spacing a hole could be seen by, so only
// the connection can tell that some were dropped.
constexpr const char* kStream = "/dev1234/demods/0/sample";
constexpr const char* kSetNode = "/dev1234/oscs/0/freq";
// A node of the second device: subscribing it reads dev5678's time base, which
// the server answers kSlowRead late, on the module thread.
constexpr const char* kOtherDevice = "/dev5678/oscs/0/freq";
constexpr const char* kOtherTimeBase = "/dev5678/system/properties/timebase";
constexpr std::chrono::milliseconds kSlowRead{500};
// Far shorter than the slow read: the time the connection waits for a poll, or
// the bytes of values it holds unpolled.
constexpr std::chrono::milliseconds kNoPoll{100};
constexpr uint64_t kReadBound = 8 << 10;
constexpr auto kFailLimit = std::chrono::seconds(60);
constexpr double kBefore = 1000.0;
constexpr double kAfter = 9000.0;

enum class Kind { binary, broker };
enum class Drop { noPoll, readBound };

struct DroppedValues {
  Kind kind;
  Drop drop;
  std::string name;
};

void PrintTo(const DroppedValues& c, std::ostream* out) { *out << c.name; }

// The values of kSetNode a recorder handed out, and how many of its chunks said
// that values were lost.
struct HandedValues {
  std::set<double> seen;
  size_t markedChunks = 0;  // chunks that say dataloss, those without values too

  void add(const qzData<CoreDouble>& node) {
    for (const auto& chunk : node.chunks()) {
      markedChunks += chunk->continuousTime.dataloss ? 1 : 0;
      for (const CoreDouble& sample : chunk->samples) seen.insert(sample.value);
    }
  }
  bool has(double value) const { return seen.count(value) != 0; }
};

// A recorder on a session of its own (a binary connection to the server, or the
// broker's connections to each device's, as a module's session of a server
// object connected through the broker has them), recording continuously and
// handing out a period at a time. The connection drops the values nobody polled
// after kNoPoll, or once they hold kReadBound bytes.
class RecorderDroppedValuesTest : public ::testing::TestWithParam<DroppedValues> {
 protected:
  RecorderDroppedValuesTest() {
    installModuleKinds();
    simserver::SimServerOptions options;
    options.devices = {"dev1234", "dev5678"};
    options.faults.slowGetPath = kOtherTimeBase;
    options.faults.slowGetDelay = kSlowRead;
    server_ = vorlix::testing::startSimServer(options);

    BinmsgTimeouts timeouts;
    if (GetParam().drop == Drop::noPoll) {
      timeouts.noPoll = kNoPoll;
    } else {
      timeouts.noPoll = std::chrono::hours(1);
      timeouts.transport.readBufferBytes = kReadBound;
    }
    if (GetParam().kind == Kind::binary) {
      session_ = std::make_unique<ClientSession>("127.0.0.1", server_->port(), std::make_unique<BinmsgConnection>(timeouts),
                                                 QZ_API_LEVEL_6);
    } else {
      orchestrator_ = std::make_unique<testsupport::TestOrchestrator>();
      for (const std::string& device : options.devices) {
        orchestrator_->setKernel(device, testsupport::TestKernel{"127.0.0.1", server_->port(), 0});
      }
      session_ = std::make_unique<ClientSession>(
          "127.0.0.1", orchestrator_->port(),
          std::make_unique<WorkerThreadConnection>([timeouts] { return std::make_unique<ModuleBrokerConnection>(timeouts); }),
          QZ_API_LEVEL_6);
    }
    session_->connect();
    setter_ = std::make_unique<ClientSession>("127.0.0.1", server_->port(), std::make_unique<BinmsgConnection>(),
                                              QZ_API_LEVEL_6);
    setter_->connect();
    module_ = makeRecorderModule(carrier_, *session_, 0.0, 1, "", "");
  }
  ~RecorderDroppedValuesTest() override {
    try {
      module_->stopAndJoin();
    } catch (const std::exception& error) {
      ADD_FAILURE() << error.what();
    }
  }

  // Reads until the recorder has handed out `value` of kSetNode.
  void readUntil(double value) {
    const auto until = std::chrono::steady_clock::now() + kFailLimit;
    while (!handed_.has(value) && std::chrono::steady_clock::now() < until) {
      CoreNodeTree tree;
      module_->read(tree);
      if (const auto node = tree.find(kSetNode); node != tree.end()) {
        handed_.add(dynamic_cast<const qzData<CoreDouble>&>(*node->second));
      }
    }
    ASSERT_TRUE(handed_.has(value)) << value;
  }

  testsupport::TemporaryHome home_;
  std::unique_ptr<simserver::SimServer> server_;
  std::unique_ptr<testsupport::TestOrchestrator> orchestrator_;
  std::unique_ptr<ClientSession> session_;
  std::unique_ptr<ClientSession> setter_;
  threading::ExceptionCarrier carrier_{16};
  std::shared_ptr<CoreModule> module_;
  HandedValues handed_;
};

// While the recorder records, a node of the second device is subscribed: the
// module thread waits for that device's time base, and meanwhile the node is set
// again and again, and the connection drops the values it holds unpolled: the
// chunk of the node that takes the next value says dataloss.
TEST_P(RecorderDroppedValuesTest, AValueTheConnectionDroppedIsMarkedInWhatTheRecorderHandsOut) {
  module_->setString("device", "dev1234");
  module_->setDouble("buffersize", 0.2);
  module_->setInt("0/type", 0);
  module_->setInt("0/grid/mode", 0);
  module_->subscribe(kStream);
  module_->subscribe(kSetNode);
  module_->execute();
  setter_->setDouble(NodePath(kSetNode), kBefore);
  ASSERT_NO_FATAL_FAILURE(readUntil(kBefore));

  auto subscribing = std::async(std::launch::async, [this] { module_->subscribe(kOtherDevice); });
  double set = kBefore;
  while (subscribing.wait_for(std::chrono::seconds(0)) != std::future_status::ready) {
    setter_->setDouble(NodePath(kSetNode), ++set);
  }
  subscribing.get();
  setter_->setDouble(NodePath(kSetNode), kAfter);
  ASSERT_NO_FATAL_FAILURE(readUntil(kAfter));

  // Values set while the module thread waited are missing (the server sends the
  // newest value of a node it could not send at once, so not each hole is a
  // drop), and what the recorder handed out since says that values were lost.
  size_t missing = 0;
  for (double value = kBefore + 1; value <= set; ++value) missing += handed_.has(value) ? 0 : 1;
  EXPECT_GE(missing, 1u) << set - kBefore << " values set";
  EXPECT_GE(handed_.markedChunks, 1u) << missing << " of " << set - kBefore << " values set are missing";
}

INSTANTIATE_TEST_SUITE_P(Connections, RecorderDroppedValuesTest,
                         ::testing::Values(DroppedValues{Kind::binary, Drop::noPoll, "binary_noPoll"},
                                           DroppedValues{Kind::binary, Drop::readBound, "binary_readBound"},
                                           DroppedValues{Kind::broker, Drop::noPoll, "broker_noPoll"},
                                           DroppedValues{Kind::broker, Drop::readBound, "broker_readBound"}),
                         [](const auto& info) { return info.param.name; });

}  // namespace
}  // namespace vorlix
