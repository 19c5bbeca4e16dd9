// The compensation data moves and the impedance stream against the simulated data
// server on loopback: the user compensation read in many vector blocks through the
// binary protocol, the upload, and the loads the simulated analyser measures.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <signal.h>

#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <fstream>
#include <functional>
#include <memory>
#include <mutex>
#include <ostream>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <boost/filesystem/operations.hpp>

#include "connection/binmsg/binmsg_connection.h"
#include "connection/testsupport/binmsg_test_client.h"
#include "connection/testsupport/sim_server_process.h"
#include "foundation/exception_carrier.h"
#include "foundation/node_path.h"
#include "foundation/testsupport/log_capture.h"
#include "foundation/testsupport/thread_state.h"
#include "modules/framework/testsupport/test_module.h"
#include "modules/impedance/freq_limits_min_range.h"
#include "modules/impedance/impedance_module.h"
#include "modules/impedance/user_compensation.h"
#include "modules/sweeper/sweeper.h"
#include "nodedata/core_node_tree.h"
#include "nodedata/core_samples.h"
#include "nodedata/qz_data.h"
#include "nodedata/qz_event.h"
#include "session/client_session.h"
#include "session/testsupport/session_fixture.h"
#include "session/testsupport/sim_facade.h"
#include "simserver/sim_server.h"
#include "simserver/start_options.h"

namespace vorlix {
namespace {

// A wait that a test does not examine, ms: never reached on a machine however
// busy (the server's transfers a byte at a time slow down many times over there).
constexpr int64_t kLongWaitMs = 60000;
// How long a test waits for what its code under test does before it fails.
constexpr std::chrono::seconds kFailLimit{60};

class ImpedanceSimTest : public ::testing::Test {
 protected:
  void start(const std::vector<std::string>& arguments) {
    simserver::SimServerOptions options;
    bool help = false;
    ASSERT_EQ(simserver::parseStartOptions(arguments, options, help), "");
    server_ = testing::startSimServer(options);
    session_ = std::make_unique<ClientSession>("127.0.0.1", server_->port(), QZ_API_LEVEL_6);
    session_->connect();
  }

  // Each wait for a block is long: a test that asks how a read gives up sets its own.
  UserCompensationContext context() {
    UserCompensationContext context{
        *session_,
        "dev1",
        mutex_,
        [this] { return std::make_pair(directory_.path(), filename_); },
        [this](int32_t severity, const std::string& text) { messages_.emplace_back(severity, text); },
        [this] { messages_.clear(); },
        stop_,
        rest_,
    };
    context.pollTimeoutMs = kLongWaitMs;
    return context;
  }

  // The bytes the server holds in a vector node.
  std::string serverBytes(const std::string& path) {
    std::lock_guard<std::mutex> lock(server_->tree().mutex());
    const simserver::SimNode* node = server_->tree().find(path);
    return node == nullptr ? std::string() : node->bytes;
  }

  // Impedance samples polled for a while.
  std::vector<CoreImpedanceSample> samples(const std::string& path) {
    std::vector<CoreImpedanceSample> got;
    for (int attempt = 0; attempt < 100 && got.size() < 5; ++attempt) {
      const CoreNodeTree tree = session_->poll(0.05, 10, 0);
      const auto found = tree.find(path);
      if (found == tree.end()) continue;
      const auto* node = dynamic_cast<const qzData<CoreImpedanceSample>*>(found->second.get());
      if (node == nullptr) continue;
      for (const auto& chunk : node->chunks()) got.insert(got.end(), chunk->samples.begin(), chunk->samples.end());
    }
    return got;
  }

  std::unique_ptr<simserver::SimServer> server_;
  std::unique_ptr<ClientSession> session_;
  testing::TemporaryDirectory directory_;
  std::string filename_ = "a/b&c";
  std::mutex mutex_;
  std::atomic<bool> stop_{false};
  TransferRest rest_;
  std::vector<std::pair<int32_t, std::string>> messages_;
};

TEST_F(ImpedanceSimTest, SavesTheUserCompensationReadInManyBlocks) {
  start({"--device", "dev1:LornIA:IA", "--vector-block-bytes", "1024"});
  std::vector<uint8_t> content(10000);
  for (size_t i = 0; i < content.size(); ++i) content[i] = static_cast<uint8_t>(i * 7);
  session_->setVector(NodePath("/dev1/system/impedance/calib/user/data"), content.data(), QZ_VECTOR_ELEMENT_TYPE_UINT8,
                      content.size());
  session_->setInt(NodePath("/dev1/system/impedance/calib/user/valid"), 1);

  ASSERT_TRUE(saveUserCompensation(context())) << (messages_.empty() ? "" : messages_.back().second);
  const std::string written = testsupport::readFile(directory_.path() + "/ab&amp;c.cal");
  EXPECT_EQ(std::vector<uint8_t>(written.begin(), written.end()), content);
}

const char* const kDataPath = "/dev1/system/impedance/calib/user/data";

// A bad block in the device data read costs that save only. The device's 10000
// bytes come in ten blocks of 1024 bytes, so the N-th value frame of the node is
// block N - 11 of the second read. Nothing of that transfer waits for the next
// read, which writes the exact bytes the device holds.
struct BadBlock {
  const char* name;
  std::vector<std::string> fault;
};

void PrintTo(const BadBlock& c, std::ostream* os) { *os << c.name; }

class ImpedanceSimBadBlockTest : public ImpedanceSimTest, public ::testing::WithParamInterface<BadBlock> {};

TEST_P(ImpedanceSimBadBlockTest, FailsThatSaveOnly) {
  std::vector<std::string> arguments = {"--device", "dev1:LornIA:IA", "--vector-block-bytes", "1024"};
  arguments.insert(arguments.end(), GetParam().fault.begin(), GetParam().fault.end());
  start(arguments);
  std::vector<uint8_t> content(10000);
  for (size_t i = 0; i < content.size(); ++i) content[i] = static_cast<uint8_t>(i * 7);
  session_->setVector(NodePath(kDataPath), content.data(), QZ_VECTOR_ELEMENT_TYPE_UINT8, content.size());
  session_->setInt(NodePath("/dev1/system/impedance/calib/user/valid"), 1);

  filename_ = "first";
  ASSERT_TRUE(saveUserCompensation(context())) << (messages_.empty() ? "" : messages_.back().second);
  filename_ = "second";
  EXPECT_FALSE(saveUserCompensation(context()));
  EXPECT_EQ(messages_, (std::vector<std::pair<int32_t, std::string>>{
                           {2, "Cannot read compensation data. Failed to save compensation data."}}));
  auto event = std::make_unique<QZEvent>();
  EXPECT_EQ(session_->pollValue(*event, 0).check, PolledValue::none) << "left behind: " << event->path;
  for (const char* name : {"third", "fourth"}) {
    filename_ = name;
    ASSERT_TRUE(saveUserCompensation(context())) << name << ": " << (messages_.empty() ? "" : messages_.back().second);
    // Compared whole: ten thousand bytes would flood the report.
    EXPECT_TRUE(testsupport::readFile(directory_.path() + "/" + name + ".cal") == serverBytes(kDataPath)) << name;
  }
  EXPECT_FALSE(boost::filesystem::exists(directory_.path() + "/second.cal"));
}

std::vector<std::string> fault(const char* option, const std::string& rest) {
  return {option, std::string(kDataPath) + ":" + rest};
}

INSTANTIATE_TEST_SUITE_P(
    Faults, ImpedanceSimBadBlockTest,
    ::testing::Values(BadBlock{"wrongTypeMiddle", fault("--wrong-type-frame", "13:32")},
                      BadBlock{"wrongTypeFirst", fault("--wrong-type-frame", "11:32")},
                      BadBlock{"wrongTypeLast", fault("--wrong-type-frame", "20:32")},
                      // A stray first block of another vector amid the transfer.
                      BadBlock{"strayFirstBlock", fault("--wrong-type-frame", "13:67")},
                      BadBlock{"undecodableShort", fault("--undecodable-vector-block", "13:short")},
                      BadBlock{"undecodableTruncated", fault("--undecodable-vector-block", "13:truncated")},
                      BadBlock{"undecodableElementType", fault("--undecodable-vector-block", "13:elementtype")}),
    [](const auto& info) { return std::string(info.param.name); });

// A read that waits in vain for the rest of a transfer fails by time-out; the next
// save of the same session writes the device's bytes.
TEST_F(ImpedanceSimTest, ASaveAfterATimedOutReadWritesTheDeviceBytes) {
  // One block of 1000 bytes; the second read gets the first block of a vector
  // twice as long whose second block never comes.
  start({"--device", "dev1:LornIA:IA", "--vector-block-bytes", "1024", "--wrong-type-frame",
         std::string(kDataPath) + ":2:67"});
  std::vector<uint8_t> content(1000);
  for (size_t i = 0; i < content.size(); ++i) content[i] = static_cast<uint8_t>(i * 3);
  session_->setVector(NodePath(kDataPath), content.data(), QZ_VECTOR_ELEMENT_TYPE_UINT8, content.size());
  session_->setInt(NodePath("/dev1/system/impedance/calib/user/valid"), 1);
  filename_ = "first";
  ASSERT_TRUE(saveUserCompensation(context()));
  filename_ = "second";
  UserCompensationContext shortWait = context();
  shortWait.pollTimeoutMs = 20;
  EXPECT_FALSE(saveUserCompensation(shortWait));
  filename_ = "third";
  ASSERT_TRUE(saveUserCompensation(context())) << (messages_.empty() ? "" : messages_.back().second);
  EXPECT_EQ(testsupport::readFile(directory_.path() + "/third.cal"), serverBytes(kDataPath));
}

// A stop of the module ends the device read before its next wait, while the
// server still sends the transfer one byte at a time: the save fails as stopped
// at once, without waiting behind the rest of the transfer. The next read of the
// session, asked while the interrupt flag of a parameter write is up (which
// must not cut it), passes over that rest and writes the device's bytes.
TEST_F(ImpedanceSimTest, AStopEndsTheReadBeforeItsNextWait) {
  start({"--device", "dev1:LornIA:IA", "--vector-block-bytes", "1024", "--byte-by-byte"});
  std::vector<uint8_t> content(3000);
  for (size_t i = 0; i < content.size(); ++i) content[i] = static_cast<uint8_t>(i * 5);
  session_->setVector(NodePath(kDataPath), content.data(), QZ_VECTOR_ELEMENT_TYPE_UINT8, content.size());
  session_->setInt(NodePath("/dev1/system/impedance/calib/user/valid"), 1);

  filename_ = "stopped";
  UserCompensationContext stopping = context();
  // Long waits (a block one byte at a time takes a third of a second, many
  // seconds on a busy machine): the stop is asked before every wait, and comes
  // once the first block is in.
  int asked = 0;
  stopping.stopped = [&] { return ++asked >= 2; };
  EXPECT_FALSE(saveUserCompensation(stopping));
  // No wait after the stop: no further block, and the rest of the transfer (the
  // two blocks still to come, over half a second) is still on its way.
  EXPECT_EQ(asked, 2);
  EXPECT_TRUE(rest_.pending());
  EXPECT_EQ(messages_, (std::vector<std::pair<int32_t, std::string>>{
                           {2, "Reading the compensation data was interrupted. Failed to save compensation data."}}));
  EXPECT_FALSE(boost::filesystem::exists(directory_.path() + "/stopped.cal"));

  filename_ = "next";
  stop_ = true;
  UserCompensationContext next = context();
  ASSERT_TRUE(saveUserCompensation(next)) << (messages_.empty() ? "" : messages_.back().second);
  const std::string written = testsupport::readFile(directory_.path() + "/next.cal");
  EXPECT_EQ(std::vector<uint8_t>(written.begin(), written.end()), content);
}

TEST_F(ImpedanceSimTest, LoadReachesTheUserNodeAndStoresIt) {
  start({"--device", "dev1:LornIA:IA"});
  const std::string text =
      testsupport::readFile(VORLIX_SOURCE_DIR "/src/modules/impedance/testdata/one_trace.cal");
  filename_ = "mine";
  std::ofstream(directory_.path() + "/mine.cal", std::ios::binary) << text;
  // The file belongs to another device; user compensation moves between devices.
  ASSERT_TRUE(loadUserCompensation(context())) << (messages_.empty() ? "" : messages_.back().second);
  EXPECT_FALSE(serverBytes("/dev1/raw/impedance/calib/user/binarydata").empty());
  EXPECT_TRUE(serverBytes("/dev1/raw/impedance/calib/internal/binarydata").empty());
  EXPECT_EQ(session_->getInt(NodePath("/dev1/system/impedance/calib/internal/store")), 1);
}

TEST_F(ImpedanceSimTest, TheAnalyserMeasuresTheLoadsAttachedOneAfterTheOther) {
  start({"--device", "dev1:LornIA:IA", "--imp-loads", "0,open,1000:1e-9"});
  const std::string sample = "/dev1/imps/0/sample";
  session_->setDouble(NodePath("/dev1/oscs/0/freq"), 1000.0);
  session_->subscribe(NodePath(sample));
  const auto enable = NodePath("/dev1/sigouts/0/enables/0");
  // Switched on once: the short, a few milliohm at most.
  session_->setInt(enable, 1);
  session_->sync();
  auto got = samples(sample);
  ASSERT_FALSE(got.empty());
  EXPECT_LT(std::abs(got.back().realz), 0.01);
  EXPECT_DOUBLE_EQ(got.back().frequency, 1000.0);
  // A write of 0 attaches nothing; the next 1 attaches the open.
  session_->setInt(enable, 0);
  session_->setInt(enable, 1);
  session_->sync();
  got = samples(sample);
  ASSERT_FALSE(got.empty());
  EXPECT_GT(std::hypot(got.back().realz, got.back().imagz), 1e6);
  // Then 1 kOhm with 1 nF in parallel: at 1 kHz the capacitance barely shows.
  session_->setInt(enable, 1);
  session_->sync();
  got = samples(sample);
  ASSERT_FALSE(got.empty());
  EXPECT_NEAR(got.back().realz, 1000.0, 2.0);
  EXPECT_LT(got.back().imagz, 0.0);
}

TEST_F(ImpedanceSimTest, TheOpenLimitsHoldDuringTheGuardOnly) {
  start({"--device", "dev1:LornIA:IA"});
  const NodePath raw("/dev1/raw/impedance/calib/freqlimit4T/2/freq");
  const double own = session_->getDouble(NodePath("/dev1/system/impedance/freqlimit4T/2/freq"));
  {
    SetOpenFreqLimits guard("dev1", *session_);
    EXPECT_EQ(session_->getDouble(raw), 2000.0);
    EXPECT_EQ(guard.saved4T()[2].second, own);
  }
  EXPECT_EQ(session_->getDouble(raw), own);
}

// An impedance module on a session of its own to the simulated server, a child
// process that pauses (SIGSTOP) and resumes, with a second session that sets the
// server up. The module's session waits the usual reply time-out. A test pauses
// the server from the module thread, where none of the session's requests is on
// its way, at a moment it names (pauseAt): the module's requests from then on,
// until the resume, wait kCutReply for their replies, so that the first one fails
// by a time-out however busy the machine, and nothing before it does. The server
// may also stop itself (--stop-before-value).
class ImpedancePausedServerTest : public ::testing::Test {
 protected:
  // The module's reply time-out from a pause the module thread made until the resume.
  static constexpr std::chrono::milliseconds kCutReply{250};

  // Where the module thread pauses the server, once: at its next sleep (an idle
  // turn's pause), as the request its turn took is decided (before it begins),
  // or as a compensation step begins (after the step's writes to the device).
  enum class PauseMoment { none, sleep, decision, step };

  explicit ImpedancePausedServerTest(const std::vector<std::string>& arguments)
      : server_(arguments), setup_("127.0.0.1", server_.port(), QZ_API_LEVEL_6) {
    setup_.connect();
    auto connection = std::make_unique<BinmsgConnection>();
    connection_ = connection.get();
    session_ = std::make_unique<ClientSession>("127.0.0.1", server_.port(), std::move(connection), QZ_API_LEVEL_6);
    session_->connect();
    module_ = SharedMaker<ImpedanceModule>::make(carrier_, *session_, std::string(), std::string());
    module_->setSleep([this](int64_t) {
      pauseIfDue(PauseMoment::sleep);
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    });
    module_->setStepDecisionHookForTesting([this] { pauseIfDue(PauseMoment::decision); });
    ImpedanceModule::CompensationOps ops;
    ops.runCalibrationStep = [this](ImpedanceModule::CalibrationStep step, const std::atomic<bool>& interrupt) {
      pauseIfDue(PauseMoment::step);
      return module_->runCalibrationStep(step, interrupt);
    };
    module_->setCompensationOps(std::move(ops));
  }
  ~ImpedancePausedServerTest() override {
    resume();
    try {
      module_->stopAndJoin();
    } catch (const std::exception& error) {
      ADD_FAILURE() << error.what();
    }
  }

  // From the test thread: the module thread pauses the server at `moment`.
  void pauseAt(PauseMoment moment) { pauseAt_ = moment; }
  // Module thread: pauses the server when `moment` is the one asked for.
  void pauseIfDue(PauseMoment moment) {
    PauseMoment due = moment;
    if (!pauseAt_.compare_exchange_strong(due, PauseMoment::none)) return;
    connection_->setReplyTimeout(kCutReply);
    kill(server_.pid(), SIGSTOP);
    waitStopped();
  }
  // Returns once the server has stopped, paused by the module thread or by
  // itself (--stop-before-value).
  void waitStopped() {
    paused_ = true;
    EXPECT_TRUE(testsupport::waitFor([&] { return testing::processState(server_.pid()) == 'T'; },
                                     kFailLimit));
  }
  // The server goes on, and the module's requests wait the usual time again.
  void resume() {
    if (!paused_.exchange(false)) return;
    connection_->setReplyTimeout(BinmsgTimeouts().reply);
    kill(server_.pid(), SIGCONT);
  }
  // The device's user compensation, valid.
  void setUserCompensation(const std::vector<uint8_t>& content) {
    setup_.setVector(NodePath(kDataPath), content.data(), QZ_VECTOR_ELEMENT_TYPE_UINT8, content.size());
    setup_.setInt(NodePath("/dev1/system/impedance/calib/user/valid"), 1);
  }
  // Starts the module on dev1, saving into the temporary folder; returns once
  // the module has taken the device.
  void startModule() {
    module_->start();
    module_->setString("device", "dev1");
    module_->setString("path", directory_.path());
    module_->execute();
    // A read waits for the writes queued before it.
    EXPECT_EQ(module_->getString("device"), "dev1");
  }
  // Asks for a request and waits until the module has ended it; `meanwhile`
  // runs once the module has taken the writes.
  void request(const std::string& flag, const std::function<void()>& meanwhile = {}) {
    module_->setInt(flag, 1);
    if (meanwhile) {
      EXPECT_EQ(module_->getInt(flag), 1);
      meanwhile();
    }
    ASSERT_TRUE(testsupport::waitFor([&] { return module_->getInt(flag) == 0; }, kFailLimit)) << flag;
  }
  // Starts the loop again, as the next execute of the API does, and executes.
  void restart() {
    module_->restartIfStopped();
    module_->execute();
  }
  // A save under `name` writes exactly `content` and says so.
  void expectSaved(const std::string& name, const std::vector<uint8_t>& content) {
    module_->setString("filename", name);
    request("save");
    EXPECT_EQ(module_->getString("message"), "Successfully saved user compensation as '" + name + ".cal'.");
    // Compared whole: thousands of bytes would flood the report.
    EXPECT_TRUE(testsupport::readFile(directory_.path() + "/" + name + ".cal") ==
                std::string(content.begin(), content.end()))
        << name;
  }

  testsupport::TemporaryHome home_;
  testing::TemporaryDirectory directory_;
  testing::SimServerProcess server_;
  ClientSession setup_;
  BinmsgConnection* connection_ = nullptr;
  std::unique_ptr<ClientSession> session_;
  threading::ExceptionCarrier carrier_{16};
  std::shared_ptr<ImpedanceModule> module_;
  std::atomic<PauseMoment> pauseAt_{PauseMoment::none};
  std::atomic<bool> paused_{false};
};

// A save or load cut by a failure of the module's loop: the server is paused past
// the module session's reply time-out (kCutReply from the pause), and resumed once
// the module has ended the request. The module thread pauses it as the save or
// load begins, or, for a request the module has not taken (it is finished, and
// only watches the device), at its next sleep while the request waits.
struct CutRequest {
  const char* name;
  const char* flag;
  const char* filename;
  bool taken;
  const char* message;  // how `message` starts afterwards
};

void PrintTo(const CutRequest& c, std::ostream* os) { *os << c.name; }

class ImpedanceCutRequestTest : public ImpedancePausedServerTest, public ::testing::WithParamInterface<CutRequest> {
 protected:
  ImpedanceCutRequestTest()
      : ImpedancePausedServerTest({"--device", "dev1:LornIA:IA", "--vector-block-bytes", "1024"}) {}
};

TEST_P(ImpedanceCutRequestTest, EndsTheRequestAndHandsTheFailureOverOnce) {
  const CutRequest& c = GetParam();
  std::vector<uint8_t> content(3000);
  for (size_t i = 0; i < content.size(); ++i) content[i] = static_cast<uint8_t>(i * 11);
  setUserCompensation(content);
  std::ofstream(directory_.path() + "/mine.cal", std::ios::binary)
      << testsupport::readFile(VORLIX_SOURCE_DIR "/src/modules/impedance/testdata/one_trace.cal");
  startModule();
  module_->setString("filename", "pre");
  request("save");
  ASSERT_EQ(module_->getString("message"), "Successfully saved user compensation as 'pre.cal'.");

  module_->setString("filename", c.filename);
  if (c.taken) {
    pauseAt(PauseMoment::decision);
    request(c.flag);
  } else {
    module_->finish();
    request(c.flag, [this] { pauseAt(PauseMoment::sleep); });
  }
  // Handed over before the flag dropped, and once.
  EXPECT_EQ(carrier_.size(), 1U);
  resume();
  EXPECT_THAT(testsupport::failureText([&] { carrier_.rethrowOldest(); }), ::testing::HasSubstr("Command timed out"));
  EXPECT_EQ(carrier_.size(), 0U);
  const std::string message = module_->getString("message");
  EXPECT_THAT(message, ::testing::StartsWith(c.message));
  EXPECT_THAT(message, ::testing::HasSubstr("Command timed out"));
  EXPECT_THAT(message, ::testing::Not(::testing::HasSubstr("Successfully")));

  // The loop ended with the failure; started again, it saves the device's bytes.
  restart();
  expectSaved("after", content);
}

INSTANTIATE_TEST_SUITE_P(
    Requests, ImpedanceCutRequestTest,
    ::testing::Values(CutRequest{"save", "save", "cut", true, "Failed to save user compensation: "},
                      CutRequest{"load", "load", "mine", true, "Failed to load user compensation: "},
                      CutRequest{"waitingSave", "save", "cut", false, "Failed to save user compensation: "},
                      CutRequest{"waitingLoad", "load", "mine", false, "Failed to load user compensation: "}),
    [](const auto& info) { return std::string(info.param.name); });

// A compensation step cut by a failure of the module's loop ends its request as
// a save or load does: `calibrate` back to 0 with the failure in `message`, the
// failure handed over once, before the flag dropped; `finished()` reads as after
// a step that fails, and after the next execute a new step runs. The module
// thread pauses the server past its session's reply time-out (kCutReply from the
// pause) as the step it took is decided (the step begins, and its first request
// fails), at its next sleep while the request waits in a finished module, or
// inside the step, whose own failure the module then reports as its end. A
// transfer to the device (here of an incomplete compensation) that waits ends
// the same way.
struct CutStep {
  const char* name;
  const char* flag;
  enum { taken, waiting, insideStep } when;
  const char* message;  // what `message` holds afterwards
};

void PrintTo(const CutStep& c, std::ostream* os) { *os << c.name; }

class ImpedanceCutStepTest : public ImpedancePausedServerTest, public ::testing::WithParamInterface<CutStep> {
 protected:
  ImpedanceCutStepTest() : ImpedancePausedServerTest({"--device", "dev1:LornIA:IA"}) {}
};

TEST_P(ImpedanceCutStepTest, EndsTheRequestAndHandsTheFailureOverOnce) {
  const CutStep& c = GetParam();
  startModule();
  module_->setInt("mode", 4);
  module_->setDouble("freq/start", 1e5);
  module_->setDouble("freq/stop", 2e5);
  module_->setInt("freq/samplecount", 3);
  switch (c.when) {
    case CutStep::taken:
      pauseAt(PauseMoment::decision);
      request(c.flag);
      break;
    case CutStep::waiting:
      module_->finish();
      request(c.flag, [this] { pauseAt(PauseMoment::sleep); });
      break;
    case CutStep::insideStep:
      pauseAt(PauseMoment::step);
      request(c.flag);
      break;
  }
  // Handed over before the flag dropped, and once.
  EXPECT_EQ(carrier_.size(), 1U);
  resume();
  EXPECT_THAT(testsupport::failureText([&] { carrier_.rethrowOldest(); }), ::testing::HasSubstr("Command timed out"));
  EXPECT_EQ(carrier_.size(), 0U);
  EXPECT_EQ(module_->getInt("calibrate"), 0);
  EXPECT_EQ(module_->getInt("todevice"), 0);
  EXPECT_EQ(module_->getInt("status"), 0);
  EXPECT_EQ(module_->finished(), c.when == CutStep::waiting);
  const std::string message = module_->getString("message");
  EXPECT_THAT(message, ::testing::HasSubstr(c.message));
  EXPECT_THAT(message, ::testing::HasSubstr("Command timed out"));
  // Said once, also when the step failed by the failure itself.
  EXPECT_EQ(message.find("Command timed out"), message.rfind("Command timed out")) << message;

  // The loop ended with the failure; after the next execute a new request runs
  // (a step fails, as no load answers it; the compensation is not complete).
  restart();
  EXPECT_FALSE(module_->finished());
  request(c.flag);
  if (std::string(c.flag) == "calibrate") {
    EXPECT_THAT(module_->getString("message"), ::testing::HasSubstr("Started calibration step"));
  }
  EXPECT_EQ(carrier_.size(), 0U);
}

INSTANTIATE_TEST_SUITE_P(
    Moments, ImpedanceCutStepTest,
    ::testing::Values(CutStep{"taken", "calibrate", CutStep::taken, "Calibration failed. QZAPITimeoutException"},
                      CutStep{"waiting", "calibrate", CutStep::waiting, "Calibration failed. QZAPITimeoutException"},
                      CutStep{"insideStep", "calibrate", CutStep::insideStep,
                              "Calibration failed. QZAPITimeoutException"},
                      CutStep{"waitingTransfer", "todevice", CutStep::waiting,
                              "Transfer to device. QZAPITimeoutException"}),
    [](const auto& info) { return std::string(info.param.name); });

// A compensation step whose sweep the internal sweeper cannot finish ends as a
// step cut by a failure does (`calibrate` back to 0, the failure in `message`,
// handed over once), and a step after the next execute runs to its end with a
// new sweeper. The server measures a short at every step; the module runs mode
// SOL over a short sweep. Mid-sweep (the step's first wait for its sweeper), the
// server is killed, so that the sweeper's loop ends by the lost connection
// (then the module is retired: no thread of it is left), or the sweeper is
// stopped without a failure (the step alone fails, nothing is handed over). Or a
// first step runs to its end, and the module thread pauses the server past its
// session's reply time-out (kCutReply from the pause) as the next step begins:
// the cut ends the module's loop, which stops the sweeper with it.
struct LostSweep {
  const char* name;
  enum { killed, sweeperStopped, cutInLaterStep } what;
  const char* message;  // what `message` holds afterwards, beside the failure handed over
};

void PrintTo(const LostSweep& c, std::ostream* os) { *os << c.name; }

class ImpedanceLostSweepTest : public ImpedancePausedServerTest, public ::testing::WithParamInterface<LostSweep> {
 protected:
  ImpedanceLostSweepTest()
      : ImpedancePausedServerTest({"--device", "dev1:LornIA:IA", "--imp-loads", "0", "--node", "/dev1/demods/2/enable=1",
                                   "--node", "/dev1/imps/0/voltage/demodselect=2"}) {
    // The step's waits for its sweeper are the 100 ms pauses.
    module_->setSleep([this](int64_t milliseconds) {
      if (milliseconds == 100) {
        std::function<void()> act;
        {
          std::lock_guard<std::mutex> lock(mutex_);
          act = std::exchange(midSweep_, {});
        }
        if (act) act();
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    });
  }

  // Runs on the module thread at the step's first wait for its sweeper.
  void atMidSweep(std::function<void()> act) {
    std::lock_guard<std::mutex> lock(mutex_);
    midSweep_ = std::move(act);
  }

  static size_t moduleThreads() {
    size_t count = 0;
    for (const auto& task : boost::filesystem::directory_iterator("/proc/self/task")) {
      const std::string name = testsupport::readFile(task.path().string() + "/comm");
      if (name == "impedanceModule\n" || name == "sweep\n") ++count;
    }
    return count;
  }

  std::mutex mutex_;
  std::function<void()> midSweep_;
};

TEST_P(ImpedanceLostSweepTest, EndsTheStepAndANewSweeperMeasuresTheNext) {
  const LostSweep& c = GetParam();
  const size_t threadsBefore = moduleThreads();
  startModule();
  module_->setInt("mode", 7);
  module_->setDouble("freq/start", 1e5);
  module_->setDouble("freq/stop", 2e5);
  module_->setInt("freq/samplecount", 3);
  switch (c.what) {
    case LostSweep::killed: atMidSweep([this] { server_.stop(SIGKILL); }); break;
    case LostSweep::sweeperStopped: atMidSweep([this] { module_->sweeper().stop(); }); break;
    case LostSweep::cutInLaterStep:
      request("calibrate");
      ASSERT_THAT(module_->getString("message"), ::testing::HasSubstr("Calibration step SHORT successfully finished."));
      // The short again.
      module_->setInt("step", 0);
      pauseAt(PauseMoment::step);
      break;
  }
  request("calibrate");
  const std::string message = module_->getString("message");
  EXPECT_THAT(message, ::testing::HasSubstr(c.message));
  if (c.what == LostSweep::sweeperStopped) {
    EXPECT_EQ(carrier_.size(), 0U);
  } else {
    // Handed over before the flag dropped, and once; `message` names it.
    EXPECT_EQ(carrier_.size(), 1U);
    resume();
    const std::string failure = testsupport::failureText([&] { carrier_.rethrowOldest(); });
    EXPECT_THAT(message, ::testing::HasSubstr("Calibration failed. " + failure));
    EXPECT_EQ(message.find(failure), message.rfind(failure)) << message;
    EXPECT_EQ(carrier_.size(), 0U);
  }
  EXPECT_EQ(module_->getInt("status"), 0);
  if (c.what == LostSweep::killed) {
    module_->retire();
    EXPECT_EQ(moduleThreads(), threadsBefore);
    return;
  }

  restart();
  request("calibrate");
  EXPECT_THAT(module_->getString("message"), ::testing::HasSubstr("Calibration step SHORT successfully finished."));
  EXPECT_EQ(module_->getInt("status"), 1);
  EXPECT_EQ(carrier_.size(), 0U);
}

INSTANTIATE_TEST_SUITE_P(
    Moments, ImpedanceLostSweepTest,
    ::testing::Values(LostSweep{"killed", LostSweep::killed, "Calibration failed. "},
                      LostSweep{"sweeperStopped", LostSweep::sweeperStopped,
                                "Calibration failed. The internal sweeper stopped before its sweep was done."},
                      LostSweep{"cutInLaterStep", LostSweep::cutInLaterStep,
                                "Calibration failed. QZAPITimeoutException"}),
    [](const auto& info) { return std::string(info.param.name); });

// The rest of a compensation transfer that stays silent past the reply time-out
// of a stalled server. The server stops itself before the N-th block of the first
// read's transfer (2 KB in 8 blocks, a byte at a time): before any block, or
// mid-transfer. The read
// gives up (after its wait for a block, 500 ms) and its request ends; the rest
// stays silent past its limit (1 s here), which ends the loop by a time-out,
// handed over once. Resumed, the server sends the rest. Then new data on the
// device, and after the next execute a save writes the device's exact bytes: the
// rest is still taken before anything waits behind it, and no read takes a block
// of an earlier transfer as its own. The module's requests wait the usual reply
// time-out, and the reads after the resume wait long for each block.
struct StalledTransfer {
  const char* name;
  int stopBeforeBlock;
};

void PrintTo(const StalledTransfer& c, std::ostream* os) { *os << c.name; }

class ImpedanceStalledTransferTest : public ImpedancePausedServerTest,
                                     public ::testing::WithParamInterface<StalledTransfer> {
 protected:
  ImpedanceStalledTransferTest()
      : ImpedancePausedServerTest({"--device", "dev1:LornIA:IA", "--vector-block-bytes", "256", "--byte-by-byte",
                                   "--stop-before-value",
                                   std::string(kDataPath) + ":" + std::to_string(GetParam().stopBeforeBlock)}) {
    module_->setRestSilenceLimit(1000);
  }
};

TEST_P(ImpedanceStalledTransferTest, TheNextSaveAfterTheResumeWritesTheDeviceBytes) {
  std::vector<uint8_t> earlier(2048);
  std::vector<uint8_t> current(2048);
  for (size_t i = 0; i < earlier.size(); ++i) {
    earlier[i] = static_cast<uint8_t>(i * 13);
    current[i] = static_cast<uint8_t>(i * 7 + 1);
  }
  setUserCompensation(earlier);
  startModule();
  module_->setString("filename", "first");
  module_->setInt("save", 1);
  waitStopped();
  ASSERT_TRUE(testsupport::waitFor([&] { return module_->getInt("save") == 0; }, kFailLimit));
  EXPECT_EQ(module_->getString("message"), "Cannot read compensation data. Failed to save compensation data.");
  EXPECT_TRUE(testsupport::waitFor([&] { return carrier_.size() == 1; }, kFailLimit));
  resume();
  EXPECT_THAT(testsupport::failureText([&] { carrier_.rethrowOldest(); }), ::testing::HasSubstr("Command timed out"));

  // The loop has ended: nothing uses the rest now.
  module_->setRestSilenceLimit(kLongWaitMs);
  module_->setReadBlockWait(kLongWaitMs);
  setUserCompensation(current);
  restart();
  expectSaved("second", current);
  EXPECT_FALSE(boost::filesystem::exists(directory_.path() + "/first.cal"));
  EXPECT_EQ(carrier_.size(), 0U);
}

INSTANTIATE_TEST_SUITE_P(Moments, ImpedanceStalledTransferTest,
                         ::testing::Values(StalledTransfer{"beforeTheTransfer", 1},
                                           StalledTransfer{"midTransfer", 3}),
                         [](const auto& info) { return std::string(info.param.name); });

// A request set while the loop stays ended by a failure ends with that failure,
// as one the failure cut: no loop takes it until the next execute, after which a
// request runs again. The failure: the module thread pauses the server past its
// session's reply time-out (kCutReply from the pause) at its next sleep, while
// it only watches the device.
struct RequestAfterTheEnd {
  const char* flag;
  const char* message;  // how `message` starts afterwards
};

void PrintTo(const RequestAfterTheEnd& c, std::ostream* os) { *os << c.flag; }

class ImpedanceRequestAfterTheEndTest : public ImpedancePausedServerTest,
                                        public ::testing::WithParamInterface<RequestAfterTheEnd> {
 protected:
  ImpedanceRequestAfterTheEndTest() : ImpedancePausedServerTest({"--device", "dev1:LornIA:IA"}) {}
};

TEST_P(ImpedanceRequestAfterTheEndTest, EndsWithTheFailureThatEndedTheLoop) {
  const RequestAfterTheEnd& c = GetParam();
  std::vector<uint8_t> content(300, 7);
  setUserCompensation(content);
  startModule();
  pauseAt(PauseMoment::sleep);
  ASSERT_TRUE(testsupport::waitFor([&] { return carrier_.size() == 1; }, kFailLimit));
  resume();
  EXPECT_THAT(testsupport::failureText([&] { carrier_.rethrowOldest(); }), ::testing::HasSubstr("Command timed out"));

  module_->setInt(c.flag, 1);
  EXPECT_EQ(module_->getInt(c.flag), 0);
  const std::string message = module_->getString("message");
  EXPECT_THAT(message, ::testing::StartsWith(c.message));
  EXPECT_THAT(message, ::testing::HasSubstr("Command timed out"));
  EXPECT_EQ(carrier_.size(), 0U);

  restart();
  expectSaved("mine", content);
}

INSTANTIATE_TEST_SUITE_P(
    Requests, ImpedanceRequestAfterTheEndTest,
    ::testing::Values(RequestAfterTheEnd{"save", "Failed to save user compensation: "},
                      RequestAfterTheEnd{"load", "Failed to load user compensation: "},
                      RequestAfterTheEnd{"calibrate", "Calibration failed. "},
                      RequestAfterTheEnd{"todevice", "Transfer to device. "}),
    [](const auto& info) { return std::string(info.param.flag); });

// A user compensation read that gives up while the server still sends the rest
// of the transfer does not wait behind that rest: `save` drops to 0 with the
// failure while the server stays paused, and a stop at any moment of the save
// ends the loop at once, without a failure and leaving no thread. The server
// sends the transfer in blocks of 256 bytes a byte at a time: 64 KB (over 20 s,
// longer on a busy machine) where the test stops the module, 4 KB (about two
// seconds) where the next save reads it whole. Paused once the first block is out
// (it stops itself there, so that the pause comes within the read, whatever the
// machine's speed), it sends nothing for the read's 500 ms wait for a block, and
// the read gives up. A stop that waited for the transfer would not end before the
// module's join gives up (10 s): the server stays paused or the transfer goes on
// far longer, and the rest of a transfer may stay silent for a minute. The
// module's session waits the usual 15 s for a reply. After the rest has passed,
// the next save writes the device's bytes.
struct SlowSave {
  const char* name;
  bool pause;        // once the first block is out
  int64_t resumeMs;  // after the pause began; 0: paused until the end
  int64_t stopMs;    // after the read began, after the pause began, or after the read gave up
  bool afterGivingUp;
};

void PrintTo(const SlowSave& c, std::ostream* os) { *os << c.name; }

class ImpedanceSlowSaveTest : public ImpedancePausedServerTest, public ::testing::WithParamInterface<SlowSave> {
 protected:
  ImpedanceSlowSaveTest() : ImpedancePausedServerTest(serverArguments(GetParam())) {
    module_->setRestSilenceLimit(kLongWaitMs);
    ImpedanceModule::CompensationOps ops;
    ops.saveUserCompensation = [this] {
      if (!began_) {
        std::lock_guard<std::mutex> lock(mutex_);
        beganAt_ = Clock::now();
        began_ = true;
      }
      return module_->saveUserCompensation();
    };
    module_->setCompensationOps(std::move(ops));
  }

  static std::vector<std::string> serverArguments(const SlowSave& c) {
    std::vector<std::string> arguments = {"--device", "dev1:LornIA:IA", "--vector-block-bytes", "256",
                                          "--byte-by-byte"};
    if (c.pause) arguments.insert(arguments.end(), {"--stop-before-value", std::string(kDataPath) + ":2"});
    return arguments;
  }

  using Clock = std::chrono::steady_clock;
  Clock::time_point beganAt() {
    std::lock_guard<std::mutex> lock(mutex_);
    return beganAt_;
  }

  std::mutex mutex_;
  Clock::time_point beganAt_;
  std::atomic<bool> began_{false};
};

TEST_P(ImpedanceSlowSaveTest, DoesNotWaitBehindTheRestOfTheTransfer) {
  using std::chrono::milliseconds;
  const SlowSave& c = GetParam();
  std::vector<uint8_t> content(c.stopMs < 0 ? 4096 : 65536);
  for (size_t i = 0; i < content.size(); ++i) content[i] = static_cast<uint8_t>(i * 13);
  setUserCompensation(content);
  startModule();
  module_->setString("filename", "slow");
  module_->setInt("save", 1);
  ASSERT_TRUE(testsupport::waitFor([&] { return began_.load(); }, kFailLimit));
  Clock::time_point from = beganAt();
  if (c.pause) {
    waitStopped();
    const Clock::time_point pausedAt = Clock::now();
    from = pausedAt;
    if (c.afterGivingUp) {
      // The read gives up after its 500 ms wait, and the save ends at most one
      // more such wait later. The server stays paused while this waits: a save
      // that waited behind the rest of the transfer would not end.
      EXPECT_TRUE(testsupport::waitFor([&] { return module_->getInt("save") == 0; }, milliseconds(kLongWaitMs)));
      EXPECT_EQ(module_->getString("message"), "Cannot read compensation data. Failed to save compensation data.");
      from = Clock::now();
    }
    if (c.resumeMs > 0) {
      std::this_thread::sleep_until(pausedAt + milliseconds(c.resumeMs));
      resume();
    }
  }
  if (c.stopMs < 0) {
    // No stop: once the rest has passed, the next save reads the whole transfer
    // (its waits for a block are long: they are not what this asks).
    module_->setReadBlockWait(kLongWaitMs);
    expectSaved("next", content);
  } else {
    std::this_thread::sleep_until(from + milliseconds(c.stopMs));
    EXPECT_EQ(testsupport::failureText([&] { module_->stopAndJoin(); }), "");
    EXPECT_FALSE(module_->isRunning());
    EXPECT_FALSE(module_->sweeper().isRunning());
  }
  EXPECT_FALSE(boost::filesystem::exists(directory_.path() + "/slow.cal"));
  EXPECT_EQ(carrier_.size(), 0U);
}

INSTANTIATE_TEST_SUITE_P(
    Moments, ImpedanceSlowSaveTest,
    ::testing::Values(SlowSave{"stopWhileReading", false, 0, 300, false},
                      SlowSave{"stopWhileTheReadWaits", true, 0, 200, false},
                      SlowSave{"stopOnceTheReadGaveUp", true, 0, 100, true},
                      SlowSave{"stopWhileTheRestArrives", true, 1200, 300, true},
                      SlowSave{"saveAgainAfterTheRest", true, 1200, -1, true}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(ImpedanceSimOptions, RefusesMalformedLoadsAndBlockSizes) {
  for (const std::vector<std::string>& arguments :
       {std::vector<std::string>{"--imp-loads", "1k"}, {"--imp-loads", "10:"}, {"--imp-loads", "-5"},
        {"--imp-loads", "open,,1"}, {"--vector-block-bytes", "0"}, {"--vector-block-bytes", "70000"}}) {
    simserver::SimServerOptions options;
    bool help = false;
    EXPECT_NE(simserver::parseStartOptions(arguments, options, help), "") << arguments[1];
  }
}

}  // namespace
}  // namespace vorlix
