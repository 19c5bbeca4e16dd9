// End to end: ClientSession over the binary protocol against the simulated data
// server on loopback.
#include "session/client_session.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <signal.h>

#include <algorithm>
#include <cctype>
#include <chrono>
#include <cstring>
#include <fstream>
#include <map>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "connection/binmsg/binmsg_connection.h"
#include "connection/binmsg/binmsg_payload.h"
#include "connection/binmsg/message_type.h"
#include "connection/broker/broker_connection.h"
#include "connection/broker/testsupport/test_orchestrator.h"
#include "connection/testsupport/binmsg_test_client.h"
#include "connection/testsupport/sim_server_process.h"
#include "foundation/client_exception.h"
#include "foundation/node_path.h"
#include "foundation/qz_exception.h"
#include "foundation/testsupport/log_capture.h"
#include "foundation/testsupport/log_messages.h"
#include "foundation/testsupport/thread_state.h"
#include "foundation/testsupport/wait_for.h"
#include "nodedata/qz_data.h"
#include "session/testsupport/largest_allocation.h"
#include "session/testsupport/session_fixture.h"
#include "simserver/start_options.h"

namespace vorlix {
namespace {

using ::testing::HasSubstr;
using ::testing::SizeIs;
using ::testing::StartsWith;

constexpr const char* kDemod0 = "/dev1234/demods/0/sample";
constexpr const char* kDemod1 = "/dev1234/demods/1/sample";
constexpr double kClockbase = 210e6;

std::string connectFailure(ClientSession& session) {
  try {
    session.connect();
  } catch (const QZAPIException& error) {
    EXPECT_EQ(error.getCode(), 0x8000);
    return error.what();
  } catch (const std::exception& error) {
    return std::string("unexpected exception: ") + error.what();
  }
  return "connected";
}

TEST(SessionSimConnectTest, FailuresNameHostPortAndLevel) {
  // Nobody listens on a port whose server has gone.
  uint16_t deadPort = 0;
  { deadPort = vorlix::testing::startSimServer()->port(); }
  ClientSession nobody("127.0.0.1", deadPort, QZ_API_LEVEL_6);
  EXPECT_THAT(connectFailure(nobody), StartsWith("Could not connect to a Kestrane data server on host '127.0.0.1' "
                                                 "and port " + std::to_string(deadPort) +
                                                 ". Make sure that the server is running, host / port names are "
                                                 "correct, API / DataServer versions match."));

  auto server = vorlix::testing::startSimServer();
  const std::string port = std::to_string(server->port());
  ClientSession level("127.0.0.1", server->port(), static_cast<QZAPIVersion_enum>(3));
  EXPECT_EQ(connectFailure(level), "Unsupported API level for specified server on host '127.0.0.1' and port " + port +
                                       ". Make sure that the selected API level 3 is supported.");

  simserver::SimServerOptions old;
  old.revision = 20000;
  auto oldServer = vorlix::testing::startSimServer(old);
  ClientSession tooOld("127.0.0.1", oldServer->port(), QZ_API_LEVEL_6);
  EXPECT_EQ(connectFailure(tooOld), "Could not connect to a Kestrane data server on host '127.0.0.1' and port " +
                                        std::to_string(oldServer->port()) +
                                        ". Make sure that the server is running, host / port names are correct, API "
                                        "/ DataServer versions match.");

  simserver::SimServerOptions refusing;
  refusing.faults.helloErrorCode = 0x800C;
  refusing.faults.helloErrorText = "no more clients";
  auto refusingServer = vorlix::testing::startSimServer(refusing);
  ClientSession refused("127.0.0.1", refusingServer->port(), QZ_API_LEVEL_6);
  const std::string text = connectFailure(refused);
  EXPECT_THAT(text, StartsWith("Could not connect to a Kestrane data server on host '127.0.0.1' and port " +
                               std::to_string(refusingServer->port()) +
                               ". Make sure that the server is running, host / port names are correct, API / "
                               "DataServer versions match. "));
  EXPECT_THAT(text, HasSubstr("no more clients"));

  // The session stays usable: it connects once the server is there.
  ClientSession good("127.0.0.1", server->port(), QZ_API_LEVEL_6);
  good.connect();
  EXPECT_EQ(good.getInt(NodePath("/qz/about/revision")), 220835048);
}

class SessionSimTest : public ::testing::Test {
 protected:
  explicit SessionSimTest(simserver::SimServerOptions options = {})
      : server_(vorlix::testing::startSimServer(std::move(options))),
        session_("127.0.0.1", server_->port(), QZ_API_LEVEL_6) {
    session_.connect();
  }

  // Demodulator streams at the rate, with spacing clockbase / rate ticks.
  void stream(int demod, double rate) {
    const std::string base = "/dev1234/demods/" + std::to_string(demod);
    session_.setInt(NodePath(base + "/enable"), 1);
    session_.setDouble(NodePath(base + "/rate"), rate);
  }

  std::unique_ptr<simserver::SimServer> server_;
  ClientSession session_;
  vorlix::testing::TemporaryDirectory folder_;
};

TEST_F(SessionSimTest, GetsAndSetsOfNumbersInEveryMode) {
  const NodePath freq("/dev1234/oscs/0/freq");
  session_.setDouble(freq, 1.25e5);
  EXPECT_EQ(session_.getDouble(freq), 1.25e5);
  const NodePath on("/DEV1234/SIGOUTS/0/ON");
  session_.setInt(on, 1);
  EXPECT_EQ(session_.getInt(on), 1);
  // The server clamps the rate and acknowledges what it took.
  EXPECT_EQ(session_.syncSetDouble(NodePath("/dev1234/demods/0/rate"), 20e6), 14.0625e6);
  EXPECT_EQ(session_.syncSetInt(NodePath("/dev1234/demods/0/order"), 3), 3);
  session_.asyncSetDouble(freq, 2.5e5);
  session_.asyncSetInt(on, 0);
  session_.sync();
  EXPECT_EQ(session_.getDouble(freq), 2.5e5);
  EXPECT_EQ(session_.getInt(on), 0);
  EXPECT_THROW(session_.getDouble(NodePath("/dev1234/nothing")), ApiNotFoundException);
}

TEST_F(SessionSimTest, GetsAndSetsOfTextsBytesComplexValuesAndVectors) {
  const NodePath name("/dev1234/system/name");
  session_.setString(name, "bench 3");
  EXPECT_EQ(session_.getString(name), "bench 3");
  session_.syncSetByte(name, {'a', 0, 'b'});
  EXPECT_EQ(session_.getByte(name), (std::vector<uint8_t>{'a', 0, 'b'}));
  const NodePath gain("/dev1234/sigouts/0/complexgain");
  session_.setComplex(gain, {0.5, -0.25});
  EXPECT_EQ(session_.getComplex(gain), std::complex<double>(0.5, -0.25));
  const std::vector<double> values{1, 2, 3};
  session_.setVector(NodePath("/dev1234/awgs/0/waveform/waves/0"), values.data(), QZ_VECTOR_ELEMENT_TYPE_DOUBLE,
                     values.size());
  {
    std::lock_guard<std::mutex> lock(server_->tree().mutex());
    const std::string& written = server_->tree().find("/dev1234/awgs/0/waveform/waves/0")->bytes;
    ASSERT_EQ(written.size(), 24u);
    double last = 0;
    std::memcpy(&last, written.data() + 16, 8);
    EXPECT_EQ(last, 3.0);
  }
  const CoreDemodSample sample = session_.getSample(NodePath(kDemod0));
  EXPECT_GT(sample.timestamp, 0u);
}

TEST_F(SessionSimTest, ATransactionSetsItsValuesTogether) {
  session_.beginTransaction();
  session_.transactionalSetDouble(NodePath("/dev1234/oscs/0/freq"), 1e5);
  session_.transactionalSetDouble(NodePath("/dev1234/oscs/1/freq"), 2e5);
  session_.transactionalSetInt(NodePath("/dev1234/sigouts/0/on"), 1);
  session_.endTransaction();
  EXPECT_EQ(session_.getDouble(NodePath("/dev1234/oscs/1/freq")), 2e5);
  EXPECT_EQ(session_.getInt(NodePath("/dev1234/sigouts/0/on")), 1);
}

// Timestamps of all demodulator samples of a node.
std::vector<uint64_t> demodTimestamps(const QzNode& node) {
  std::vector<uint64_t> result;
  for (const auto& chunk : dynamic_cast<const qzData<CoreDemodSample>&>(node).chunks()) {
    for (const CoreDemodSample& sample : chunk->samples) result.push_back(sample.timestamp);
  }
  return result;
}

// Every step between neighbours equals the spacing.
void expectEquallySpaced(const std::vector<uint64_t>& timestamps, uint64_t spacing) {
  ASSERT_FALSE(timestamps.empty());
  for (size_t i = 1; i < timestamps.size(); ++i) {
    ASSERT_EQ(timestamps[i] - timestamps[i - 1], spacing) << "at sample " << i;
  }
}

TEST_F(SessionSimTest, ADemodulatorStreamPolledIntoANodeTree) {
  stream(0, 10000);
  stream(1, 10000);
  session_.enableLogging(LOG_GET_DOUBLE, folder_.path() + "/get.log");
  session_.subscribe(NodePath("/dev1234/demods/*/sample"));
  const uint64_t startTicks = server_->nowTicks();
  CoreNodeTree first = session_.poll(0.15, 20, 0);
  CoreNodeTree second = session_.poll(0.15, 20, 0);
  ASSERT_TRUE(first.count(kDemod0));
  ASSERT_TRUE(first.count(kDemod1));
  const auto a = demodTimestamps(*first.at(kDemod0));
  const auto b = demodTimestamps(*second.at(kDemod0));
  expectEquallySpaced(a, 21000);
  expectEquallySpaced(b, 21000);
  EXPECT_EQ(b.front(), a.back() + 21000);  // nothing lost between the polls
  EXPECT_GE(a.front(), startTicks - 21000 * 1024);
  EXPECT_LE(b.back(), server_->nowTicks());
  EXPECT_GT(a.size() + b.size(), 1000u);
  EXPECT_EQ(first.at(kDemod0)->timeBase(), 1 / kClockbase);
  // The time base of the device was read once for both streams and both polls.
  const std::string log = testsupport::readFile(folder_.path() + "/get.log");
  size_t reads = 0;
  for (size_t at = log.find("system/properties/timebase"); at != std::string::npos;
       at = log.find("system/properties/timebase", at + 1)) {
    ++reads;
  }
  EXPECT_EQ(reads, 1u) << log;
}

// The replies to tagged requests carry the request's path: they go to the reply
// tracking and never into node data, so neither a stream nor a value shares a node
// with them.
TEST_F(SessionSimTest, AsynchronousRepliesNeverBecomeNodeData) {
  const NodePath freq("/dev1234/oscs/0/freq");
  session_.setDouble(freq, 3.5e5);
  session_.asyncGetValueAsPollData(freq, 21);
  const auto value = session_.pollEvent(1000);
  ASSERT_NE(dynamic_cast<const qzData<CoreDouble>*>(value.get()), nullptr);
  EXPECT_EQ(dynamic_cast<const qzData<CoreDouble>&>(*value).chunks().back()->samples.at(0).value, 3.5e5);
  // The reply that follows the value is no node.
  EXPECT_NE(dynamic_cast<const QzNodeNone*>(session_.pollEvent(1000).get()), nullptr);

  stream(0, 10000);
  session_.asyncSubscribe(NodePath(kDemod0), 22);
  session_.asyncGetValueAsPollData(freq, 23);
  const CoreNodeTree tree = session_.poll(0.15, 20, 0);
  ASSERT_TRUE(tree.count(kDemod0));
  expectEquallySpaced(demodTimestamps(*tree.at(kDemod0)), 21000);
  ASSERT_TRUE(tree.count(freq.str()));
  const auto& polled = dynamic_cast<const qzData<CoreDouble>&>(*tree.at(freq.str()));
  ASSERT_EQ(polled.chunks().back()->samples.size(), 1u);
  EXPECT_EQ(polled.chunks().back()->samples.at(0).value, 3.5e5);
}

TEST_F(SessionSimTest, PollAndAppendKeepsAppendingToTheCallersTree) {
  stream(0, 5000);
  session_.subscribe(NodePath(kDemod0));
  CoreNodeTree tree;
  session_.pollAndAppend(0.1, 20, tree, 0);
  const size_t afterFirst = demodTimestamps(*tree.at(kDemod0)).size();
  session_.pollAndAppend(0.1, 20, tree, 0);
  const auto all = demodTimestamps(*tree.at(kDemod0));
  EXPECT_GT(all.size(), afterFirst);
  expectEquallySpaced(all, 42000);
  // The client commands stamp values without timestamp by the device's demodulator data.
  session_.subscribe(NodePath("/dev1234/oscs/0/freq"));
  session_.setDouble(NodePath("/dev1234/oscs/0/freq"), 7e5);
  session_.pollAndAppend(0.1, 20, tree, 0);
  ASSERT_TRUE(tree.count("/dev1234/oscs/0/freq"));
}

TEST_F(SessionSimTest, UnsubscribeEndsTheStream) {
  stream(0, 5000);
  session_.subscribe(NodePath(kDemod0));
  EXPECT_FALSE(session_.poll(0.05, 20, 0).empty());
  session_.unsubscribe(NodePath("/dev1234/demods/*/sample"));
  session_.sync();
  EXPECT_TRUE(session_.poll(0.05, 20, 0).empty());
}

// Sessions whose connections wait kReply for a reply, on a server that answers
// each request kSlowReply late, well within that time-out (yet both requests of a
// subscription take longer than one time-out), and on one that has stopped
// reading. A subscription waits for each of its requests in turn: the read of the
// device's time base ahead of it and the subscription itself.
constexpr std::chrono::milliseconds kReply{1100};
constexpr std::chrono::milliseconds kSlowReply{600};
// The reply time-out on a server that does not answer.
constexpr std::chrono::milliseconds kStalledReply{500};
// The devices of the slow server tick at this rate, not at the default time base's.
constexpr double kSlowClockbase = 60e6;

simserver::SimServerOptions slowServer() {
  simserver::SimServerOptions options;
  options.devices = {"dev1234", "dev5678"};
  options.clockbase = kSlowClockbase;
  options.faults.replyDelay = kSlowReply;
  return options;
}

// Only the reply time-out is short; the others (the connect among them) are the
// usual long ones.
std::unique_ptr<BinmsgConnection> shortReplyConnection() {
  BinmsgTimeouts timeouts;
  timeouts.reply = kReply;
  return std::make_unique<BinmsgConnection>(timeouts);
}

using Clock = std::chrono::steady_clock;

// How long the call took.
template <class Call>
Clock::duration timed(Call&& call) {
  const auto start = Clock::now();
  call();
  return Clock::now() - start;
}

// How long a test polls for values that should come before it fails.
constexpr std::chrono::seconds kFailLimit{60};

// Polls until every path has brought values (at most kFailLimit); their nodes.
std::map<std::string, std::shared_ptr<QzNode>> pollUntilEach(ClientSession& session,
                                                             const std::vector<std::string>& paths) {
  std::map<std::string, std::shared_ptr<QzNode>> first;
  const auto until = Clock::now() + kFailLimit;
  while (first.size() < paths.size() && Clock::now() < until) {
    for (auto& [path, node] : session.poll(0.02, 20, 0)) first.emplace(path, node);
  }
  return first;
}

// On the slow server a synchronous subscription waits for both its requests and
// succeeds; an asynchronous one waits for neither. The first values of both have
// the device's own time base.
TEST(SessionSimSlowServerTest, SubscriptionsSucceedWhenEachReplyComesInTime) {
  auto server = vorlix::testing::startSimServer(slowServer());
  ClientSession session("127.0.0.1", server->port(), shortReplyConnection(), QZ_API_LEVEL_6);
  session.connect();
  const std::string synchronous = "/dev1234/demods/0/sample";
  const std::string asynchronous = "/dev5678/demods/0/sample";
  EXPECT_GE(timed([&] { session.subscribe(NodePath(synchronous)); }), 2 * kSlowReply);
  EXPECT_LT(timed([&] { session.asyncSubscribe(NodePath(asynchronous), 3); }), kSlowReply);
  const auto first = pollUntilEach(session, {synchronous, asynchronous});
  for (const std::string& path : {synchronous, asynchronous}) {
    SCOPED_TRACE(path);
    ASSERT_TRUE(first.count(path));
    EXPECT_EQ(first.at(path)->timeBase(), 1 / kSlowClockbase);
  }
}

// Through the broker, the data server's connection opened for the read ahead
// serves the subscription too, each request with its own reply time-out.
TEST(SessionSimSlowServerTest, ASubscriptionThroughTheBrokerSucceedsWhenEachReplyComesInTime) {
  auto server = vorlix::testing::startSimServer(slowServer());
  testsupport::TestOrchestrator orchestrator;
  orchestrator.setKernel("dev1234", testsupport::TestKernel{"127.0.0.1", server->port(), 0});
  ClientSession session(
      "127.0.0.1", orchestrator.port(),
      std::make_unique<BrokerClientConnection>([](ClientWireProtocol) { return shortReplyConnection(); }),
      QZ_API_LEVEL_6);
  session.connect();
  session.subscribe(NodePath(kDemod0));
  const auto first = pollUntilEach(session, {kDemod0});
  ASSERT_TRUE(first.count(kDemod0));
  EXPECT_EQ(first.at(kDemod0)->timeBase(), 1 / kSlowClockbase);
}

// On a server that has stopped reading, a synchronous subscription gives up after
// one reply time-out, the read ahead included (not after two), every time it is
// tried; an asynchronous one returns at once. The session connects with the usual
// reply time-out (the acceptance waits for a reply too) and waits kStalledReply
// from then on.
TEST(SessionSimSlowServerTest, OnAStalledServerASubscriptionGivesUpAfterOneReplyTimeOut) {
  simserver::SimServerOptions options;
  options.faults.stopReading = true;
  auto server = vorlix::testing::startSimServer(options);
  auto connection = std::make_unique<BinmsgConnection>();
  BinmsgConnection& binmsg = *connection;
  ClientSession session("127.0.0.1", server->port(), std::move(connection), QZ_API_LEVEL_6);
  session.connect();
  binmsg.setReplyTimeout(kStalledReply);
  for (const char* path : {kDemod0, kDemod1}) {
    SCOPED_TRACE(path);
    const auto took = timed([&] { EXPECT_THROW(session.subscribe(NodePath(path)), ApiTimeoutException); });
    EXPECT_GE(took, kStalledReply);
    EXPECT_LT(took, 2 * kStalledReply);
  }
  EXPECT_LT(timed([&] { session.asyncSubscribe(NodePath(kDemod0), 4); }), kStalledReply);
}

// A server, as a process of its own, that stalls just after an asynchronous
// subscription: it stops itself once the stream's first two value frames are out,
// and goes on when the test resumes it. Its device's time base is not the
// default one. While it is stopped, the session waits kStalledReply for a reply (the
// time-out under test); otherwise it waits the usual time, and a second session
// sets the stream up. The first call of each road that makes node data reads the
// device's time base, which times out: the call ends with the time-out and the
// value is lost (the next node of the path says so, where the road tells). Once
// the server goes on, the values carry the device's time base. Also through the
// broker.
enum class Road { poll, pollEvent, pollAndAppend };

struct StalledSubscription {
  const char* name;
  Road road;
  bool broker;
};

void PrintTo(const StalledSubscription& c, std::ostream* out) { *out << c.name; }

class SessionSimStalledSubscriptionTest : public ::testing::TestWithParam<StalledSubscription> {
 protected:
  static constexpr double kTimeBase = 2.5e-8;

  SessionSimStalledSubscriptionTest()
      : server_({"--device", "dev1234", "--node", "/dev1234/system/properties/timebase=2.5e-8",
                 "--stop-before-value", std::string(kDemod0) + ":3"}),
        setup_("127.0.0.1", server_.port(), QZ_API_LEVEL_6) {
    setup_.connect();
    setup_.setInt(NodePath("/dev1234/demods/0/enable"), 1);
    setup_.setDouble(NodePath("/dev1234/demods/0/rate"), 1000);
    const auto keep = [this](std::unique_ptr<BinmsgConnection> connection) {
      connection_ = connection.get();
      return connection;
    };
    if (GetParam().broker) {
      orchestrator_ = std::make_unique<testsupport::TestOrchestrator>();
      orchestrator_->setKernel("dev1234", testsupport::TestKernel{"127.0.0.1", server_.port(), 0});
      session_ = std::make_unique<ClientSession>(
          "127.0.0.1", orchestrator_->port(),
          std::make_unique<BrokerClientConnection>(
              [keep](ClientWireProtocol) { return keep(std::make_unique<BinmsgConnection>()); }),
          QZ_API_LEVEL_6);
    } else {
      session_ = std::make_unique<ClientSession>("127.0.0.1", server_.port(),
                                                 keep(std::make_unique<BinmsgConnection>()), QZ_API_LEVEL_6);
    }
    session_->connect();
  }
  ~SessionSimStalledSubscriptionTest() override { resume(); }

  void waitStopped() {
    paused_ = true;
    ASSERT_TRUE(vorlix::testing::waitFor([&] { return vorlix::testing::processState(server_.pid()) == 'T'; },
                                         kFailLimit));
  }
  void resume() {
    if (paused_) kill(server_.pid(), SIGCONT);
    paused_ = false;
  }

  // The demodulator samples of kDemod0 that one call of the road brings; null
  // when none came.
  std::shared_ptr<QzNode> pollOnce(std::chrono::milliseconds wait) {
    const double seconds = std::chrono::duration<double>(wait).count();
    std::shared_ptr<QzNode> node;
    switch (GetParam().road) {
      case Road::poll: {
        const CoreNodeTree tree = session_->poll(seconds, 50, 0);
        if (tree.count(kDemod0) != 0) node = tree.at(kDemod0);
        break;
      }
      case Road::pollEvent:
        // The answer to the subscription comes first, as no node.
        for (int event = 0; event < 3 && dynamic_cast<const qzData<CoreDemodSample>*>(node.get()) == nullptr;
             ++event) {
          node = session_->pollEvent(wait.count());
        }
        break;
      case Road::pollAndAppend: {
        CoreNodeTree tree;
        session_->pollAndAppend(seconds, 50, tree, 0);
        if (tree.count(kDemod0) != 0) node = tree.at(kDemod0);
        break;
      }
    }
    return dynamic_cast<const qzData<CoreDemodSample>*>(node.get()) != nullptr ? node : nullptr;
  }

  vorlix::testing::SimServerProcess server_;
  ClientSession setup_;
  std::unique_ptr<testsupport::TestOrchestrator> orchestrator_;
  BinmsgConnection* connection_ = nullptr;
  std::unique_ptr<ClientSession> session_;
  bool paused_ = false;
};

TEST_P(SessionSimStalledSubscriptionTest, TheFirstPollFailsAndLaterValuesCarryTheDevicesTimeBase) {
  session_->asyncSubscribe(NodePath(kDemod0), 5);
  ASSERT_NO_FATAL_FAILURE(waitStopped());
  ASSERT_NE(connection_, nullptr);
  connection_->setReplyTimeout(kStalledReply);
  // The first value is on its way: the call does not wait for its recording time.
  EXPECT_THROW(pollOnce(std::chrono::seconds(5)), ApiTimeoutException);

  resume();
  connection_->setReplyTimeout(BinmsgTimeouts().reply);
  std::shared_ptr<QzNode> first;
  const auto until = Clock::now() + kFailLimit;
  while (!first && Clock::now() < until) first = pollOnce(std::chrono::milliseconds(50));
  ASSERT_TRUE(first);
  EXPECT_EQ(first->timeBase(), kTimeBase);
  if (GetParam().road != Road::pollAndAppend) {
    EXPECT_TRUE(dynamic_cast<const qzData<CoreDemodSample>&>(*first).chunks().front()->continuousTime.dataloss);
  }
  for (int i = 0; i < 3; ++i) {
    if (const auto later = pollOnce(std::chrono::milliseconds(50))) EXPECT_EQ(later->timeBase(), kTimeBase);
  }
}

INSTANTIATE_TEST_SUITE_P(
    Roads, SessionSimStalledSubscriptionTest,
    ::testing::Values(StalledSubscription{"poll", Road::poll, false},
                      StalledSubscription{"pollEvent", Road::pollEvent, false},
                      StalledSubscription{"pollAndAppend", Road::pollAndAppend, false},
                      StalledSubscription{"pollThroughTheBroker", Road::poll, true}),
    [](const auto& info) { return std::string(info.param.name); });

// A device whose time base is not there yet when it is subscribed (the server's
// first reads of it find no such node, as of a device still starting up) joins
// while another device streams. Nothing is kept of a read that failed: the next
// value asks again. Counted in samples, on every road, over the binary protocol
// and through the broker: the streaming device loses no sample, and the joining
// one only the values of a call whose own read failed. With one miss only the
// read ahead of the subscription fails, and no call; with two, the read of the
// first value too, and that call fails, once (the get road's get, which takes no
// stream value). Every node carries its device's own time base.
enum class ValueRoad { poll, pollEvent, pollAndAppend, get };

struct LateTimeBase {
  const char* name;
  ValueRoad road;
  bool broker;
  int misses;
};

void PrintTo(const LateTimeBase& c, std::ostream* out) { *out << c.name; }

class SessionSimLateTimeBaseTest : public ::testing::TestWithParam<LateTimeBase> {
 protected:
  static constexpr const char* kStreaming = "/dev1/demods/0/sample";
  static constexpr const char* kJoining = "/dev2/demods/0/sample";
  static constexpr double kJoiningTimeBase = 2.5e-8;
  // 2,000 samples per second on the server's 210 MHz clock; at most 16 in a frame.
  static constexpr uint64_t kSpacing = 105000;
  static constexpr uint64_t kFrameSamples = 16;

  static simserver::SimServerOptions options() {
    simserver::SimServerOptions options;
    bool help = false;
    const std::string error = simserver::parseStartOptions(
        {"--device", "dev1", "--device", "dev2", "--node", "/dev2/system/properties/timebase=2.5e-8",
         "--samples-per-frame", std::to_string(kFrameSamples), "--late-timebase",
         "dev2:" + std::to_string(GetParam().misses)},
        options, help);
    EXPECT_EQ(error, "");
    return options;
  }

  SessionSimLateTimeBaseTest()
      : server_(vorlix::testing::startSimServer(options())), setup_("127.0.0.1", server_->port(), QZ_API_LEVEL_6) {
    setup_.connect();
    for (const char* device : {"/dev1", "/dev2"}) {
      setup_.setInt(NodePath(device + std::string("/demods/0/enable")), 1);
      setup_.setDouble(NodePath(device + std::string("/demods/0/rate")), 2000);
    }
    if (GetParam().broker) {
      orchestrator_ = std::make_unique<testsupport::TestOrchestrator>();
      for (const char* device : {"dev1", "dev2"}) {
        orchestrator_->setKernel(device, testsupport::TestKernel{"127.0.0.1", server_->port(), 0});
      }
      session_ = std::make_unique<ClientSession>(
          "127.0.0.1", orchestrator_->port(),
          std::make_unique<BrokerClientConnection>(
              [](ClientWireProtocol) { return std::make_unique<BinmsgConnection>(); }),
          QZ_API_LEVEL_6);
    } else {
      session_ = std::make_unique<ClientSession>("127.0.0.1", server_->port(), QZ_API_LEVEL_6);
    }
    session_->connect();
  }

  // One call of the road; what it brought is kept. The get road gets a node of
  // the joining device once it has joined, then polls the streams.
  void callRoad() {
    switch (GetParam().road) {
      case ValueRoad::poll:
        for (const auto& [path, node] : session_->poll(0.02, 20, 0)) keep(node);
        break;
      case ValueRoad::pollEvent:
        keep(session_->pollEvent(20));
        break;
      case ValueRoad::pollAndAppend:
        // Into one tree, as a module's: what came before a failure stays in it.
        session_->pollAndAppend(0.02, 20, tree_, 0);
        break;
      case ValueRoad::get: {
        if (joined_) {
          const auto nodes = session_->get(NodePaths("/dev2/oscs/0/freq"), 0);
          EXPECT_THAT(nodes, SizeIs(1));
          for (const auto& node : nodes) EXPECT_EQ(node->timeBase(), kJoiningTimeBase);
        }
        for (const auto& [path, node] : session_->poll(0.02, 20, 0)) keep(node);
        break;
      }
    }
  }

  void keep(const std::shared_ptr<QzNode>& node) {
    if (dynamic_cast<const qzData<CoreDemodSample>*>(node.get()) == nullptr) return;
    taken_[node->path()].push_back(node);
  }

  // Every node of the path brought so far, in order.
  std::vector<std::shared_ptr<QzNode>> nodesOf(const std::string& path) const {
    if (GetParam().road == ValueRoad::pollAndAppend) {
      if (tree_.count(path) == 0) return {};
      return {tree_.at(path)};
    }
    const auto found = taken_.find(path);
    return found == taken_.end() ? std::vector<std::shared_ptr<QzNode>>{} : found->second;
  }

  std::vector<uint64_t> timestampsOf(const std::string& path) const {
    std::vector<uint64_t> all;
    for (const auto& node : nodesOf(path)) {
      const auto some = demodTimestamps(*node);
      all.insert(all.end(), some.begin(), some.end());
    }
    return all;
  }

  std::unique_ptr<simserver::SimServer> server_;
  ClientSession setup_;
  std::unique_ptr<testsupport::TestOrchestrator> orchestrator_;
  std::unique_ptr<ClientSession> session_;
  std::map<std::string, std::vector<std::shared_ptr<QzNode>>> taken_;
  CoreNodeTree tree_;
  bool joined_ = false;
};

TEST_P(SessionSimLateTimeBaseTest, NoValueIsLostForAReadThatFailedBefore) {
  const LateTimeBase& c = GetParam();
  const auto until = Clock::now() + kFailLimit;
  session_->subscribe(NodePath(kStreaming));
  while (timestampsOf(kStreaming).size() < 20 && Clock::now() < until) callRoad();

  const uint64_t before = server_->nowTicks();
  session_->subscribe(NodePath(kJoining));
  const uint64_t after = server_->nowTicks();
  joined_ = true;
  int failures = 0;
  // A failure beyond the expected ones ends the test at once.
  while (timestampsOf(kJoining).size() < 200 && failures < c.misses && Clock::now() < until) {
    try {
      callRoad();
    } catch (const ApiNotFoundException& error) {
      ++failures;
      EXPECT_THAT(error.what(), HasSubstr("/dev2/system/properties/timebase"));
    }
  }
  EXPECT_EQ(failures, c.misses - 1);

  const auto streaming = timestampsOf(kStreaming);
  const auto joining = timestampsOf(kJoining);
  ASSERT_GE(joining.size(), 200u);
  expectEquallySpaced(streaming, kSpacing);
  expectEquallySpaced(joining, kSpacing);
  EXPECT_GE(joining.front(), before);
  // The joining stream starts at its subscription: its first value was lost only
  // where a call taking it failed, and then no more than that frame. A module's
  // tree aligns its demodulator streams when one joins instead, trimming the
  // heads to a common start, within the call that brought the new stream: where
  // the other stream had not reached the new one's start by that call's end (a
  // slow machine, the broker), the tree keeps both as they came.
  const bool firstValueFailed = c.misses == 2 && c.road != ValueRoad::get;
  const bool joinedWhole = joining.front() <= after + (firstValueFailed ? kFrameSamples * kSpacing : 0);
  if (c.road == ValueRoad::pollAndAppend) {
    const uint64_t headsApart =
        std::max(joining.front(), streaming.front()) - std::min(joining.front(), streaming.front());
    EXPECT_TRUE(headsApart < kSpacing || joinedWhole)
        << "heads " << headsApart << " ticks apart, the joining stream from " << joining.front()
        << ", subscribed by " << after;
  } else {
    EXPECT_TRUE(joinedWhole) << joining.front() << " > " << after;
  }
  for (const auto& node : nodesOf(kStreaming)) EXPECT_EQ(node->timeBase(), 1 / kClockbase);
  for (const auto& node : nodesOf(kJoining)) EXPECT_EQ(node->timeBase(), kJoiningTimeBase);
  if (c.road == ValueRoad::poll || c.road == ValueRoad::pollEvent) {
    const auto& first = dynamic_cast<const qzData<CoreDemodSample>&>(*nodesOf(kJoining).front());
    EXPECT_EQ(first.chunks().front()->continuousTime.dataloss, firstValueFailed);
  }
}

INSTANTIATE_TEST_SUITE_P(
    Roads, SessionSimLateTimeBaseTest,
    ::testing::Values(LateTimeBase{"poll", ValueRoad::poll, false, 1},
                      LateTimeBase{"pollEvent", ValueRoad::pollEvent, false, 1},
                      LateTimeBase{"pollAndAppend", ValueRoad::pollAndAppend, false, 1},
                      LateTimeBase{"get", ValueRoad::get, false, 1},
                      LateTimeBase{"pollAfterTwoMisses", ValueRoad::poll, false, 2},
                      LateTimeBase{"pollEventAfterTwoMisses", ValueRoad::pollEvent, false, 2},
                      LateTimeBase{"pollAndAppendAfterTwoMisses", ValueRoad::pollAndAppend, false, 2},
                      LateTimeBase{"getAfterTwoMisses", ValueRoad::get, false, 2},
                      LateTimeBase{"pollThroughTheBroker", ValueRoad::poll, true, 1},
                      LateTimeBase{"pollEventThroughTheBroker", ValueRoad::pollEvent, true, 1},
                      LateTimeBase{"pollAndAppendThroughTheBroker", ValueRoad::pollAndAppend, true, 1},
                      LateTimeBase{"getThroughTheBroker", ValueRoad::get, true, 1},
                      LateTimeBase{"pollThroughTheBrokerAfterTwoMisses", ValueRoad::poll, true, 2},
                      LateTimeBase{"getThroughTheBrokerAfterTwoMisses", ValueRoad::get, true, 2}),
    [](const auto& info) { return std::string(info.param.name); });

class SessionSimLossTest : public SessionSimTest {
 protected:
  static simserver::SimServerOptions skipping() {
    simserver::SimServerOptions options;
    options.faults.skipSampleEvery = 200;
    options.maxSamplesPerFrame = 64;
    return options;
  }
  SessionSimLossTest() : SessionSimTest(skipping()) {}
};

TEST_F(SessionSimLossTest, SkippedSamplesAreDetected) {
  stream(0, 10000);
  session_.subscribe(NodePath(kDemod0));
  const CoreNodeTree tree = session_.poll(0.2, 20, kPollFlagDetect);
  const auto& node = dynamic_cast<const qzData<CoreDemodSample>&>(*tree.at(kDemod0));
  EXPECT_TRUE(node.chunks().back()->continuousTime.dataloss);
  VORLIX_EXPECT_THROW_TEXT(session_.poll(0.5, 20, kPollFlagDetect | kPollFlagThrow), QZAPISampleLoss,
                           "Sample loss in '/dev1234/demods/0/sample' detected.");
}

// Frames of a demodulator stream that are no value of its node, from a faulty
// server: a value frame of another type (a byte array, 7, or a timestamped double,
// 32, over the data of demodulator samples; a vector, 67, carrying that data), the
// first of the stream or a later one, or a vector block that does not decode in
// place of a frame.
struct BadFrame {
  const char* option;
  const char* fault;  // N:TYPE or N:FORM
  const char* warning;
  size_t gaps;  // the dropped samples leave a gap, unless they were the first
};

const BadFrame kBadFrames[] = {
    {"--wrong-type-frame", "1:7", "too short for a byte array", 0},
    {"--wrong-type-frame", "1:32", "its value type 32 is not that of the node.", 0},
    {"--wrong-type-frame", "1:67", "its value type 67 is not that of the node.", 0},
    {"--wrong-type-frame", "4:7", "its value type 7 is not that of the node.", 1},
    {"--wrong-type-frame", "4:32", "its value type 32 is not that of the node.", 1},
    {"--undecodable-vector-block", "1:short", "it does not decode: Corrupted data", 0},
    {"--undecodable-vector-block", "4:short", "it does not decode: Corrupted data", 1},
    {"--undecodable-vector-block", "4:truncated", "it does not decode: Corrupted data", 1},
    {"--undecodable-vector-block", "4:elementtype", "it does not decode: QZAPILengthException", 1},
};

void PrintTo(const BadFrame& bad, std::ostream* out) { *out << bad.option << " " << bad.fault; }

// A session streaming demodulator 0 at 10 kSa/s from a server that sends the bad
// frame, subscribed.
class BadFrameSession {
 public:
  explicit BadFrameSession(const BadFrame& bad) {
    simserver::SimServerOptions options;
    bool help = false;
    EXPECT_EQ(simserver::parseStartOptions({bad.option, std::string(kDemod0) + ":" + bad.fault}, options, help), "");
    server_ = vorlix::testing::startSimServer(options);
    session_ = std::make_unique<ClientSession>("127.0.0.1", server_->port(), QZ_API_LEVEL_6);
    session_->connect();
    session_->setInt(NodePath("/dev1234/demods/0/enable"), 1);
    session_->setDouble(NodePath("/dev1234/demods/0/rate"), 10000);
    session_->subscribe(NodePath(kDemod0));
  }
  ClientSession& operator*() { return *session_; }
  ClientSession* operator->() { return session_.get(); }

 private:
  std::unique_ptr<simserver::SimServer> server_;
  std::unique_ptr<ClientSession> session_;
};

bool anyLoss(const qzData<CoreDemodSample>& node) {
  return std::any_of(node.chunks().begin(), node.chunks().end(),
                     [](const auto& chunk) { return chunk->continuousTime.dataloss; });
}

// Steps between neighbours that are not the stream's spacing.
size_t gapsIn(const std::vector<uint64_t>& timestamps) {
  size_t gaps = 0;
  for (size_t i = 1; i < timestamps.size(); ++i) gaps += timestamps[i] - timestamps[i - 1] != 21000 ? 1 : 0;
  return gaps;
}

void expectOneWarning(testing::LogMessages& log, const BadFrame& bad) {
  const auto warnings = log.startingWith("[warning] A value of '/dev1234/demods/0/sample' was dropped as lost: ");
  ASSERT_EQ(warnings.size(), 1u);
  EXPECT_THAT(warnings[0], HasSubstr(bad.warning));
}

class SessionSimBadFrameTest : public ::testing::TestWithParam<BadFrame> {};

// The bad frame is dropped with a warning and counted as lost once; the holder
// keeps (or takes) the node's own type and every later frame arrives, poll after
// poll.
TEST_P(SessionSimBadFrameTest, PollsDropABadFrameAsLost) {
  const BadFrame& bad = GetParam();
  testing::freshLogThrottle();
  testing::LogMessages log(logging::Severity::warning);
  BadFrameSession session(bad);
  std::vector<uint64_t> timestamps;
  int lossPolls = 0;
  // A poll that took nothing storable of the path (only the dropped frame, or no
  // frame yet on a slow build) has no node; its loss comes with the next one.
  // The first poll is long, so that a first frame of another type is followed by
  // the frames that show it to be the faulty one. Polls until 16 have brought
  // samples, at most 500 (10 s).
  int pollsWithSamples = 0;
  for (int i = 0; i < 500 && pollsWithSamples < 16; ++i) {
    const CoreNodeTree tree = session->poll(i == 0 ? 0.5 : 0.02, 10, 0);
    if (tree.count(kDemod0) == 0) continue;
    ++pollsWithSamples;
    const auto* node = dynamic_cast<const qzData<CoreDemodSample>*>(tree.at(kDemod0).get());
    ASSERT_NE(node, nullptr) << "poll " << i;
    if (anyLoss(*node)) ++lossPolls;
    const auto polled = demodTimestamps(*node);
    timestamps.insert(timestamps.end(), polled.begin(), polled.end());
  }
  EXPECT_EQ(pollsWithSamples, 16);
  EXPECT_EQ(lossPolls, 1);
  EXPECT_EQ(gapsIn(timestamps), bad.gaps);
  expectOneWarning(log, bad);
}

// One event at a time: a bad frame gives no node (a first frame of another type
// cannot be told from a good one until the next frame, and is handed out as it
// came); the next node of the path carries the loss.
TEST_P(SessionSimBadFrameTest, PollEventDropsABadFrameAsLost) {
  const BadFrame& bad = GetParam();
  testing::freshLogThrottle();
  testing::LogMessages log(logging::Severity::warning);
  BadFrameSession session(bad);
  std::vector<uint64_t> timestamps;
  int otherNodes = 0;
  int lossNodes = 0;
  int demodNodes = 0;
  for (int i = 0; i < 2000 && demodNodes < 12; ++i) {
    const std::shared_ptr<QzNode> node = session->pollEvent(10);
    if (dynamic_cast<const QzNodeNone*>(node.get()) != nullptr) continue;
    const auto* demod = dynamic_cast<const qzData<CoreDemodSample>*>(node.get());
    if (demod == nullptr) {
      ++otherNodes;
      EXPECT_EQ(demodNodes, 0) << "event " << i;
      continue;
    }
    ++demodNodes;
    if (anyLoss(*demod)) ++lossNodes;
    const auto polled = demodTimestamps(*demod);
    timestamps.insert(timestamps.end(), polled.begin(), polled.end());
  }
  EXPECT_EQ(demodNodes, 12);
  EXPECT_LE(otherNodes, std::string(bad.fault) == "1:32" || std::string(bad.fault) == "1:67" ? 1 : 0);
  EXPECT_EQ(lossNodes, 1);
  EXPECT_EQ(gapsIn(timestamps), bad.gaps);
  expectOneWarning(log, bad);
}

INSTANTIATE_TEST_SUITE_P(Frames, SessionSimBadFrameTest, ::testing::ValuesIn(kBadFrames), [](const auto& info) {
  std::string name = std::string(info.param.option + 2) + "_" + info.param.fault;
  for (char& c : name) c = std::isalnum(static_cast<unsigned char>(c)) ? c : '_';
  return name;
});

// One block of a vector value frame (value type 67) as a device sends it.
std::vector<uint8_t> vectorBlockFrame(const std::string& path, uint32_t blocks, uint32_t index, uint32_t totalBytes,
                                      const std::vector<double>& elements, uint32_t offsetBytes) {
  std::vector<uint8_t> payload;
  appendU16(payload, 67);
  appendU32(payload, 1);
  appendString(payload, path);
  appendU64(payload, 5000);  // timestamp
  appendU16(payload, static_cast<uint16_t>(32 + 8 * elements.size()));
  for (const uint32_t word : {blocks, index, uint32_t{QZ_VECTOR_ELEMENT_TYPE_DOUBLE}, totalBytes, 0u,
                              offsetBytes / 4, 0u, 0u}) {
    appendU32(payload, word);
  }
  for (double element : elements) appendDouble(payload, element);
  return payload;
}

// Block `block` (0 to 2) of a vector of 30 doubles sent in three blocks of 10.
std::vector<uint8_t> blockOfThree(const std::string& path, const std::vector<double>& values, uint32_t block) {
  const auto begin = values.begin() + static_cast<std::ptrdiff_t>(10 * block);
  return vectorBlockFrame(path, 3, block, 240, std::vector<double>(begin, begin + 10), 80 * block);
}

// The vector of the last chunk of the path's node, when it is the only one
// there; nullptr, with a failure, otherwise.
const CoreVectorData* onlyVector(const CoreNodeTree& tree, const std::string& path) {
  const auto found = tree.find(path);
  const auto* node = found == tree.end() ? nullptr : dynamic_cast<const qzData<CoreVectorData>*>(found->second.get());
  if (node == nullptr || node->chunks().empty() || node->chunks().back()->samples.size() != 1) {
    ADD_FAILURE() << "no single vector of " << path;
    return nullptr;
  }
  return &node->chunks().back()->samples[0];
}

std::vector<double> elementsOf(const CoreVectorData& vector) {
  std::vector<double> elements(vector.elementCount());
  std::memcpy(elements.data(), vector.data()->data(), sizeof(double) * elements.size());
  return elements;
}

void inject(simserver::SimServer& server, const std::vector<std::vector<uint8_t>>& frames) {
  for (const auto& frame : frames) server.inject(toWire(MessageType::Value), 0, frame);
}

// Polls until a vector under reassembly waits in the session (at most 5 s).
void pollUntilAPartialVectorWaits(ClientSession& session) {
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(5);
  while (session.pollHolderCount() == 0 && std::chrono::steady_clock::now() < until) {
    EXPECT_TRUE(session.poll(0.02, 10, 0).empty());
  }
  ASSERT_EQ(session.pollHolderCount(), 1u);
}

TEST_F(SessionSimTest, AVectorInThreeBlocksOverTwoPollsArrivesComplete) {
  const std::string path = "/dev1234/awgs/0/waveform/waves/1";
  std::vector<double> values(30);
  for (size_t i = 0; i < values.size(); ++i) values[i] = 0.5 * static_cast<double>(i);
  inject(*server_, {blockOfThree(path, values, 0), blockOfThree(path, values, 1)});
  pollUntilAPartialVectorWaits(session_);
  inject(*server_, {blockOfThree(path, values, 2)});
  CoreNodeTree tree;
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(5);
  while (tree.empty() && std::chrono::steady_clock::now() < until) tree = session_.poll(0.02, 10, 0);
  const CoreVectorData* vector = onlyVector(tree, path);
  ASSERT_NE(vector, nullptr);
  EXPECT_EQ(elementsOf(*vector), values);
  EXPECT_EQ(vector->timestamp(), 5000u);
}

TEST_F(SessionSimTest, AHostileVectorTotalIsRefusedWithoutALargeAllocation) {
  const std::string path = "/dev1234/awgs/0/waveform/waves/1";
  testsupport::LargestAllocation largest;
  inject(*server_, {vectorBlockFrame(path, 1000, 0, 0xFFFFFFF8u, std::vector<double>(10, 1.0), 0),
                    vectorBlockFrame(path, 1000, 999, 0xFFFFFFF8u, std::vector<double>(10, 1.0), 0xFFFFFFF8u - 80)});
  // The first block starts a transfer that never completes; nothing is handed out.
  pollUntilAPartialVectorWaits(session_);
  EXPECT_TRUE(session_.poll(0.05, 10, 0).empty());
  EXPECT_LE(largest.bytes(), size_t{8} << 20);
}

// A session whose data server goes and comes back on the same port with other
// settings (restarted, or another instrument behind the same serial) connects
// again from what a disconnect leaves: no value of the first poll after connect
// carries what the session took from the old server.
class SessionSimRestartTest : public ::testing::Test {
 protected:
  static constexpr const char* kProbe = "/dev1234/probe/value";

  // A server in place of the one before, on its port; the first one makes the
  // session and connects it.
  void start(simserver::SimServerOptions options) {
    server_.reset();
    options.port = port_;
    server_ = std::make_unique<simserver::SimServer>(std::move(options));
    server_->start();
    if (session_) return;
    port_ = server_->port();
    session_ = std::make_unique<ClientSession>("127.0.0.1", port_, QZ_API_LEVEL_6);
    session_->connect();
  }
  static simserver::SimServerOptions withProbe(const std::string& value) {
    simserver::SimServerOptions options;
    options.startValues = {{kProbe, value}};
    return options;
  }
  void streamDemod0() {
    session_->setInt(NodePath("/dev1234/demods/0/enable"), 1);
    session_->setDouble(NodePath("/dev1234/demods/0/rate"), 10000);
    session_->subscribe(NodePath(kDemod0));
  }
  // The poll that meets the loss of the server fails and leaves the session
  // without a transport.
  void expectLoss() {
    EXPECT_ANY_THROW(session_->poll(5, 20, 0));
    EXPECT_FALSE(session_->connection().isConnected());
  }
  // Polls until the path has a node (at most 5 s).
  CoreNodeTree pollFor(const std::string& path) {
    CoreNodeTree tree;
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    while (tree.count(path) == 0 && std::chrono::steady_clock::now() < until) tree = session_->poll(0.02, 10, 0);
    return tree;
  }

  uint16_t port_ = 0;
  std::unique_ptr<simserver::SimServer> server_;
  std::unique_ptr<ClientSession> session_;
};

// What the poll that met the loss took waits in the session for the next poll:
// values of the old server, with its time base. They do not join the new
// server's values.
TEST_F(SessionSimRestartTest, TheFirstPollAfterALossCarriesOnlyTheNewServersTimeBase) {
  simserver::SimServerOptions closing;
  closing.maxSamplesPerFrame = 16;
  closing.faults.closeAfterValueFrames = 8;
  start(closing);
  streamDemod0();
  expectLoss();
  ASSERT_EQ(session_->pollHolderCount(), 1u);

  simserver::SimServerOptions slower;
  slower.clockbase = 60e6;
  start(slower);
  session_->connect();
  streamDemod0();
  const CoreNodeTree tree = session_->poll(0.1, 20, 0);
  ASSERT_TRUE(tree.count(kDemod0));
  EXPECT_EQ(tree.at(kDemod0)->timeBase(), 1 / 60e6);
  expectEquallySpaced(demodTimestamps(*tree.at(kDemod0)), 6000);
}

// A vector partly received from the old server is not completed by blocks of
// the new one.
TEST_F(SessionSimRestartTest, AVectorPartlyReceivedBeforeALossIsNotCompletedByTheNewServer) {
  const std::string path = "/dev1234/awgs/0/waveform/waves/1";
  start({});
  const std::vector<double> old(30, 1.0);
  inject(*server_, {blockOfThree(path, old, 0), blockOfThree(path, old, 1)});
  pollUntilAPartialVectorWaits(*session_);
  server_.reset();
  expectLoss();

  start({});
  session_->connect();
  std::vector<double> values(30);
  for (size_t i = 0; i < values.size(); ++i) values[i] = static_cast<double>(i);
  // A last block alone completes nothing; the whole vector that follows arrives
  // as it was sent.
  inject(*server_, {blockOfThree(path, values, 2), blockOfThree(path, values, 0), blockOfThree(path, values, 1),
                    blockOfThree(path, values, 2)});
  const CoreNodeTree tree = pollFor(path);
  const CoreVectorData* vector = onlyVector(tree, path);
  ASSERT_NE(vector, nullptr);
  EXPECT_EQ(elementsOf(*vector), values);
}

// The value type the old server's frames gave a path is not the new server's
// to keep: its values of another type arrive.
TEST_F(SessionSimRestartTest, ANodeOfAnotherTypeOnTheNewServerDeliversItsValues) {
  start(withProbe("1.5"));
  // Two frames agree on the type.
  for (int frame = 0; frame < 2; ++frame) {
    session_->getAsEvent(NodePath(kProbe));
    const CoreNodeTree tree = pollFor(kProbe);
    ASSERT_TRUE(tree.count(kProbe));
    ASSERT_NE(dynamic_cast<const qzData<CoreDouble>*>(tree.at(kProbe).get()), nullptr);
  }
  server_.reset();
  expectLoss();

  start(withProbe("7"));
  session_->connect();
  session_->getAsEvent(NodePath(kProbe));
  const CoreNodeTree tree = pollFor(kProbe);
  ASSERT_TRUE(tree.count(kProbe));
  const auto* node = dynamic_cast<const qzData<CoreInteger>*>(tree.at(kProbe).get());
  ASSERT_NE(node, nullptr);
  EXPECT_EQ(node->chunks().back()->samples.back().value, 7);
  EXPECT_FALSE(node->chunks().front()->continuousTime.dataloss);
}

TEST_F(SessionSimTest, TheHighLevelGet) {
  const auto nodes = session_.get(NodePaths("/dev1234/oscs/*/freq,/dev1234/sigouts/0/on"), 0);
  ASSERT_THAT(nodes, SizeIs(3));
  EXPECT_EQ(nodes[0]->path(), "/dev1234/oscs/0/freq");
  EXPECT_EQ(nodes[2]->path(), "/dev1234/sigouts/0/on");
  EXPECT_EQ(nodes[1]->lastValue(), 2e5);
  EXPECT_EQ(nodes[0]->timeBase(), 1 / kClockbase);
}

// A server without a get of its own: the session lists the nodes, asks for each
// as poll data and collects the values, while a demodulator streams.
class SessionSimOldServerTest : public SessionSimTest {
 protected:
  static simserver::SimServerOptions old() {
    simserver::SimServerOptions options;
    options.revision = 60000;
    return options;
  }
  SessionSimOldServerTest() : SessionSimTest(old()) {}
};

TEST_F(SessionSimOldServerTest, TheHighLevelGetByPolling) {
  ASSERT_FALSE(session_.connection().hasHighLevelGetSupport());
  stream(0, 2000);
  session_.subscribe(NodePath(kDemod0));
  std::this_thread::sleep_for(std::chrono::milliseconds(20));
  const uint64_t ticksBeforeGet = server_->nowTicks();
  const auto nodes = session_.get(NodePaths("/dev1234/oscs/*/freq,/dev1234/sigouts/*/on"), 0);
  ASSERT_THAT(nodes, SizeIs(4));
  EXPECT_EQ(nodes[0]->path(), "/dev1234/oscs/0/freq");
  EXPECT_EQ(nodes[0]->lastValue(), 1e5);
  EXPECT_EQ(nodes[3]->path(), "/dev1234/sigouts/1/on");
  // The stream's values that the get took off the queue reach the next poll:
  // it starts before the get, with no sample missing.
  const CoreNodeTree tree = session_.poll(0.05, 20, 0);
  const auto timestamps = demodTimestamps(*tree.at(kDemod0));
  expectEquallySpaced(timestamps, 105000);
  EXPECT_LT(timestamps.front(), ticksBeforeGet);
}

TEST_F(SessionSimTest, DeviceInformation) {
  EXPECT_EQ(session_.getTimeBase("/dev1234/demods/0/sample"), 1 / kClockbase);
  EXPECT_EQ(session_.getTimeBase("/qz/about/revision"), 1 / kClockbase);
  EXPECT_EQ(session_.getMaxDemodRate("/DEV1234/demods/0/sample"), 14.0625e6);
  EXPECT_EQ(session_.getDeviceFamilyFromPath("/dev1234/demods/0/rate"), "Vesk");
}

TEST_F(SessionSimTest, RtProgramFromAMemFile) {
  const std::string file = folder_.path() + "/rt.mem";
  std::ofstream(file) << "// RT program\n0A 0B 0C\n@10 FF /* the end */\n";
  session_.programRt("dev1234", file);
  std::lock_guard<std::mutex> lock(server_->tree().mutex());
  const std::string written = server_->tree().find("/dev1234/cpus/0/program")->bytes;
  ASSERT_EQ(written.size(), 17u);
  EXPECT_EQ(written[0], '\x0A');
  EXPECT_EQ(written[2], '\x0C');
  EXPECT_EQ(written[3], '\0');
  EXPECT_EQ(written[16], '\xFF');
}

}  // namespace
}  // namespace vorlix
