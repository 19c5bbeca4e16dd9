// ClientSession beside a running stream, against the simulated data server on
// loopback, over a binary connection and through the broker: requests answer while
// nobody polls, a request made inside a poll leaves what the poll takes, and what
// the connection drops to bound its memory is marked as lost where it is missing.
#include "session/client_session.h"

#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <optional>
#include <utility>
#include <string>
#include <vector>

#include "connection/binmsg/binmsg_connection.h"
#include "connection/broker/broker_connection.h"
#include "connection/broker/testsupport/test_orchestrator.h"
#include "connection/testsupport/sim_server_process.h"
#include "foundation/client_exception.h"
#include "foundation/node_path.h"
#include "foundation/qz_exception.h"
#include "foundation/testsupport/expect_throw.h"
#include "nodedata/qz_data.h"
#include "simserver/sim_server.h"

namespace vorlix {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

constexpr const char* kDemodA = "/dev1234/demods/0/sample";
constexpr const char* kDemodB = "/dev5678/demods/0/sample";
constexpr const char* kTimeBaseB = "/dev5678/system/properties/timebase";
// Device ticks between two samples at the demodulators' default rate.
constexpr uint64_t kSpacing = 125440;
constexpr double kTimeBaseA = 1 / 210e6;
// dev5678's own time base, which tells its values from dev1234's.
constexpr double kOwnTimeBaseB = 2.5e-8;
// How long a test waits for what should come before it fails.
constexpr std::chrono::seconds kFailLimit{60};

enum class Kind { binary, broker };

// A session over the kind of connection to the server (both devices through one
// binary connection, or each through a connection of the broker's), whose binary
// connections have the given time-outs.
class StreamSession {
 public:
  StreamSession(Kind kind, const simserver::SimServer& server, const BinmsgTimeouts& timeouts) {
    auto make = [this, timeouts] {
      auto connection = std::make_unique<BinmsgConnection>(timeouts);
      connections_.push_back(connection.get());
      return connection;
    };
    if (kind == Kind::binary) {
      session_ = std::make_unique<ClientSession>("127.0.0.1", server.port(), make(), QZ_API_LEVEL_6);
    } else {
      orchestrator_ = std::make_unique<testsupport::TestOrchestrator>();
      for (const auto& device : server.options().devices) {
        orchestrator_->setKernel(device, testsupport::TestKernel{"127.0.0.1", server.port(), 0});
      }
      session_ = std::make_unique<ClientSession>(
          "127.0.0.1", orchestrator_->port(),
          std::make_unique<BrokerClientConnection>([make](ClientWireProtocol) { return make(); }), QZ_API_LEVEL_6);
    }
    session_->connect();
  }

  ClientSession& operator*() { return *session_; }
  ClientSession* operator->() { return session_.get(); }
  // The binary connections made so far.
  const std::vector<BinmsgConnection*>& connections() const { return connections_; }
  void setReplyTimeout(std::chrono::milliseconds timeout) {
    for (BinmsgConnection* connection : connections_) connection->setReplyTimeout(timeout);
  }

 private:
  std::vector<BinmsgConnection*> connections_;
  std::unique_ptr<testsupport::TestOrchestrator> orchestrator_;
  std::unique_ptr<ClientSession> session_;
};

std::string kindName(Kind kind) { return kind == Kind::binary ? "binary" : "broker"; }

// ---------------------------------------------------------------------------
// Requests beside a subscription nobody polls

// The read buffers of the test's connections may hold this much: a stream at the
// default rate fills them in a fraction of a second.
constexpr uint64_t kReadBound = 16 << 10;
// What the reads posted before the bound was reached may bring beyond it: a buffer
// each, and the copy of a frame split between two of them (of the stream's frames
// at most 1024 samples).
constexpr uint64_t kPostedReadsBring = IoSessionRaw::kPendingReads * (IoSessionRaw::kReadBufferSize + (128 << 10));

struct Unpolled {
  Kind kind;
  // The demodulator streams at its default rate, or as fast as the socket takes
  // it (the fastest stream of the server).
  bool flood;
  std::string name;
};

void PrintTo(const Unpolled& c, std::ostream* out) { *out << c.name; }

class SessionUnpolledStreamTest : public ::testing::TestWithParam<Unpolled> {};

// Requests made in a loop beside a stream that nobody polls get their replies
// however long the loop runs: the values that pile up are dropped once they fill
// the read buffers' bound, long before the no-poll time, and the replies behind
// them are read. What frames hold stays within the bound (and what the reads
// posted before it was reached bring). The stream goes on for a poll afterwards.
TEST_P(SessionUnpolledStreamTest, RequestsAnswerWhileFramesStayWithinTheReadBound) {
  simserver::SimServerOptions options;
  options.flood = GetParam().flood;
  auto server = vorlix::testing::startSimServer(options);
  BinmsgTimeouts timeouts;
  timeouts.noPoll = 1h;
  timeouts.transport.readBufferBytes = kReadBound;
  StreamSession session(GetParam().kind, *server, timeouts);
  session->subscribe(NodePath(kDemodA));
  ASSERT_EQ(session.connections().size(), 1u);
  const BinmsgConnection& connection = *session.connections().front();

  // Until the stream has brought the bound many times over.
  const NodePath node("/dev1234/oscs/0/freq");
  const uint64_t start = connection.transport()->engine().bytesProcessed();
  const auto brought = [&] { return connection.transport()->engine().bytesProcessed() - start; };
  const auto until = Clock::now() + kFailLimit;
  int requests = 0;
  while ((brought() < 16 * kReadBound || requests < 100) && Clock::now() < until) {
    const double value = 1000 + requests;
    ASSERT_EQ(session->syncSetDouble(node, value), value);
    ASSERT_EQ(session->getDouble(node), value);
    ASSERT_LE(connection.transport()->readBytesHeld(), kReadBound + kPostedReadsBring);
    ++requests;
  }
  EXPECT_GE(brought(), 16 * kReadBound) << requests << " requests";

  std::shared_ptr<QzNode> sample;
  while (!sample && Clock::now() < until) {
    const CoreNodeTree tree = session->poll(0.02, 20, 0);
    if (tree.count(kDemodA) != 0) sample = tree.at(kDemodA);
  }
  EXPECT_TRUE(sample);
}

INSTANTIATE_TEST_SUITE_P(
    Streams, SessionUnpolledStreamTest,
    ::testing::Values(Unpolled{Kind::binary, false, "binaryDefaultRate"}, Unpolled{Kind::binary, true, "binaryFlood"},
                      Unpolled{Kind::broker, false, "brokerDefaultRate"}, Unpolled{Kind::broker, true, "brokerFlood"}),
    [](const auto& info) { return info.param.name; });

// ---------------------------------------------------------------------------
// A slow time-base read inside a poll

// The time-base read of dev5678 is answered kSlowRead late, while dev1234 streams
// on; nobody polls for kNoPoll is far shorter.
constexpr std::chrono::milliseconds kSlowRead{400};
constexpr std::chrono::milliseconds kNoPoll{100};
// The reply time-out while the read is to fail.
constexpr std::chrono::milliseconds kShortReply{150};

enum class Road { poll, pollEvent, pollAndAppend };

struct SlowRead {
  Road road;
  Kind kind;
  bool fails;  // the read takes longer than the reply time-out
  std::string name;
};

void PrintTo(const SlowRead& c, std::ostream* out) { *out << c.name; }

// The timestamps of each device's demodulator samples, as the roads bring them.
struct Samples {
  std::vector<uint64_t> a;
  std::vector<uint64_t> b;

  void add(const QzNode& node) {
    const auto* demod = dynamic_cast<const qzData<CoreDemodSample>*>(&node);
    if (demod == nullptr) return;
    // pollEvent's node has no path: the time base tells the device.
    std::vector<uint64_t>& into = node.timeBase() == kOwnTimeBaseB ? b : a;
    EXPECT_TRUE(node.timeBase() == kOwnTimeBaseB || node.timeBase() == kTimeBaseA) << node.timeBase();
    for (const auto& chunk : demod->chunks()) {
      for (const CoreDemodSample& sample : chunk->samples) into.push_back(sample.timestamp);
    }
  }
};

// Where a device's samples leave out some: the index after which the gap lies and
// its size in samples; none when all follow each other.
std::optional<std::pair<size_t, uint64_t>> firstGap(const std::vector<uint64_t>& timestamps) {
  for (size_t i = 1; i < timestamps.size(); ++i) {
    if (timestamps[i] - timestamps[i - 1] != kSpacing) {
      return std::make_pair(i - 1, (timestamps[i] - timestamps[i - 1]) / kSpacing - 1);
    }
  }
  return std::nullopt;
}

class SessionSlowTimeBaseReadTest : public ::testing::TestWithParam<SlowRead> {
 protected:
  static simserver::SimServerOptions serverOptions() {
    simserver::SimServerOptions options;
    options.devices = {"dev1234", "dev5678"};
    options.startValues = {{kTimeBaseB, "2.5e-8"}};
    options.faults.slowGetPath = kTimeBaseB;
    options.faults.slowGetDelay = kSlowRead;
    return options;
  }
  static BinmsgTimeouts timeouts() {
    BinmsgTimeouts timeouts;
    timeouts.noPoll = kNoPoll;
    return timeouts;
  }

  SessionSlowTimeBaseReadTest()
      : server_(vorlix::testing::startSimServer(serverOptions())), session_(GetParam().kind, *server_, timeouts()) {}

  // One call of the road; what it brought goes into samples_.
  void pollOnce() {
    switch (GetParam().road) {
      case Road::poll:
        for (const auto& [path, node] : session_->poll(0.05, 50, 0)) samples_.add(*node);
        break;
      case Road::pollEvent:
        samples_.add(*session_->pollEvent(50));
        break;
      case Road::pollAndAppend:
        // The caller's tree keeps what each call appends, even of a call that fails.
        session_->pollAndAppend(0.05, 50, appended_, 0);
        break;
    }
  }
  Samples collected() {
    Samples all = samples_;
    for (const auto& [path, node] : appended_) all.add(*node);
    return all;
  }
  size_t samplesOfB() { return collected().b.size(); }

  std::unique_ptr<simserver::SimServer> server_;
  StreamSession session_;
  Samples samples_;
  CoreNodeTree appended_;
};

// dev1234 streams and is polled; dev5678 is subscribed asynchronously, so that the
// first value of its stream makes the poll read its time base, which the server
// answers late while dev1234 streams on. However long the read waits, nothing that
// the poll takes is dropped: every sample of dev1234 arrives, and every one of
// dev5678 from its first polled value on. A read that times out fails the call
// and loses that value of dev5678 only; it is read again at its next value.
TEST_P(SessionSlowTimeBaseReadTest, NothingThePollTakesIsDropped) {
  session_->subscribe(NodePath(kDemodA));
  session_->asyncSubscribe(NodePath(kDemodB), 7);
  const auto until = Clock::now() + kFailLimit;
  if (GetParam().fails) {
    session_.setReplyTimeout(kShortReply);
    bool failed = false;
    while (!failed && Clock::now() < until) {
      try {
        pollOnce();
      } catch (const ApiTimeoutException&) {
        failed = true;
      }
    }
    ASSERT_TRUE(failed);
    EXPECT_EQ(samplesOfB(), 0u);
    session_.setReplyTimeout(BinmsgTimeouts().reply);
  }
  // dev5678's first value comes once its read has been answered; then everything
  // streamed until then, of both devices.
  while (samplesOfB() == 0 && Clock::now() < until) pollOnce();
  const uint64_t through = server_->nowTicks();
  const auto reached = [this, through] {
    const Samples all = collected();
    return !all.a.empty() && !all.b.empty() && all.a.back() >= through && all.b.back() >= through;
  };
  while (!reached() && Clock::now() < until) pollOnce();

  ASSERT_TRUE(reached());
  const Samples samples = collected();
  // dev1234 streamed all through the read.
  EXPECT_GE(samples.a.back() - samples.a.front(), kSpacing * 600) << "dev1234 streamed for less than the slow read";
  for (const auto& [name, timestamps] : {std::pair{"dev1234", samples.a}, std::pair{"dev5678", samples.b}}) {
    const auto gap = firstGap(timestamps);
    EXPECT_FALSE(gap) << name << ": " << gap->second << " samples missing after sample " << gap->first << " of "
                      << timestamps.size();
  }
}

std::vector<SlowRead> slowReads() {
  std::vector<SlowRead> cases;
  for (const auto& [road, roadName] : {std::pair{Road::poll, "poll"}, std::pair{Road::pollEvent, "pollEvent"},
                                       std::pair{Road::pollAndAppend, "pollAndAppend"}}) {
    for (const Kind kind : {Kind::binary, Kind::broker}) {
      for (const bool fails : {false, true}) {
        cases.push_back({road, kind, fails,
                         std::string(roadName) + "_" + kindName(kind) + (fails ? "_readFails" : "_readInTime")});
      }
    }
  }
  return cases;
}

INSTANTIATE_TEST_SUITE_P(Roads, SessionSlowTimeBaseReadTest, ::testing::ValuesIn(slowReads()),
                         [](const auto& info) { return info.param.name; });

// A server without a get of its own: the high-level get asks for each node as poll
// data and polls for the values. The time base of the node's device is read for
// the first of them, late, while another device streams: the get takes the
// stream's values off the queue for the next poll, and none is dropped while the
// read waits.
TEST(SessionSlowTimeBaseReadByGetTest, TheGetByPollingDropsNothingItTakes) {
  simserver::SimServerOptions options;
  options.revision = 60000;
  options.devices = {"dev1234", "dev5678"};
  options.startValues = {{kTimeBaseB, "2.5e-8"}};
  options.faults.slowGetPath = kTimeBaseB;
  options.faults.slowGetDelay = kSlowRead;
  auto server = vorlix::testing::startSimServer(options);
  BinmsgTimeouts timeouts;
  timeouts.noPoll = kNoPoll;
  StreamSession session(Kind::binary, *server, timeouts);
  ASSERT_FALSE(session->connection().hasHighLevelGetSupport());
  session->subscribe(NodePath(kDemodA));
  Samples samples;
  const auto until = Clock::now() + kFailLimit;
  while (samples.a.empty() && Clock::now() < until) {
    for (const auto& [path, node] : session->poll(0.02, 20, 0)) samples.add(*node);
  }

  const auto nodes = session->get(NodePaths("/dev5678/oscs/0/freq"), 0);
  ASSERT_EQ(nodes.size(), 1u);
  EXPECT_EQ(nodes[0]->lastValue(), 1e5);
  EXPECT_EQ(nodes[0]->timeBase(), kOwnTimeBaseB);
  const uint64_t through = server->nowTicks();
  while (samples.a.back() < through && Clock::now() < until) {
    for (const auto& [path, node] : session->poll(0.02, 20, 0)) samples.add(*node);
  }
  ASSERT_GE(samples.a.back(), through);
  const auto gap = firstGap(samples.a);
  EXPECT_FALSE(gap) << gap->second << " samples missing after sample " << gap->first << " of " << samples.a.size();
}

// ---------------------------------------------------------------------------
// Values the connection drops to bound its memory

// Follows one device's demodulator samples as a road brings them, chunk by chunk:
// a hole is a sample more than one spacing after the one before it, and it must
// lie in a chunk that carries the loss flag.
struct HoleCount {
  uint64_t samples = 0;
  uint64_t last = 0;
  uint64_t holes = 0;
  uint64_t unmarked = 0;  // holes in chunks without the loss flag
  uint64_t missing = 0;   // samples the holes leave out

  void add(const qzData<CoreDemodSample>& node) {
    for (const auto& chunk : node.chunks()) {
      for (const CoreDemodSample& sample : chunk->samples) {
        if (samples > 0 && sample.timestamp - last != kSpacing) {
          ++holes;
          missing += (sample.timestamp - last) / kSpacing - 1;
          if (!chunk->continuousTime.dataloss) ++unmarked;
        }
        last = sample.timestamp;
        ++samples;
      }
    }
  }
};

// The hole counts of both devices, told apart by their time bases (pollEvent's
// node has no path).
struct Holes {
  HoleCount a;
  HoleCount b;

  void add(const QzNode& node) {
    const auto* demod = dynamic_cast<const qzData<CoreDemodSample>*>(&node);
    if (demod == nullptr) return;
    EXPECT_TRUE(node.timeBase() == kOwnTimeBaseB || node.timeBase() == kTimeBaseA) << node.timeBase();
    (node.timeBase() == kOwnTimeBaseB ? b : a).add(*demod);
  }
};

std::string roadName(Road road) {
  switch (road) {
    case Road::poll:
      return "poll";
    case Road::pollEvent:
      return "pollEvent";
    case Road::pollAndAppend:
      return "pollAndAppend";
  }
  return "";
}

// Polls on one road with the given flags and counts the holes of what it brought.
// pollAndAppend appends to one tree of the caller's, as a module does (a node new
// in it aligns the tree).
class RoadPoller {
 public:
  RoadPoller(ClientSession& session, Road road, uint32_t flags) : session_(session), road_(road), flags_(flags) {}

  void once() {
    switch (road_) {
      case Road::poll:
        for (const auto& [path, node] : session_.poll(0.05, 50, flags_)) holes_.add(*node);
        break;
      case Road::pollEvent:
        holes_.add(*session_.pollEvent(50));
        break;
      case Road::pollAndAppend:
        session_.pollAndAppend(0.05, 50, appended_, flags_);
        break;
    }
  }
  Holes holes() const {
    Holes all = holes_;
    for (const auto& [path, node] : appended_) all.add(*node);
    return all;
  }

 private:
  ClientSession& session_;
  Road road_;
  uint32_t flags_;
  Holes holes_;
  CoreNodeTree appended_;
};

enum class Drop { noPoll, readBound };

struct DroppedValues {
  Road road;
  Kind kind;
  Drop drop;
  std::string name;
};

// The flags of a road's polls: DETECT for poll, whose nodes start anew with every
// call; none for pollAndAppend, whose node of the caller's tree would find a hole
// inside it by itself with DETECT (the modules append with none).
uint32_t roadFlags(Road road) { return road == Road::poll ? kPollFlagDetect : kPollFlagDefault; }

void PrintTo(const DroppedValues& c, std::ostream* out) { *out << c.name; }

class SessionDroppedValuesTest : public ::testing::TestWithParam<DroppedValues> {
 protected:
  // Dropped after 100 ms without a poll, or once they fill a small read bound.
  static BinmsgTimeouts timeouts() {
    BinmsgTimeouts timeouts;
    if (GetParam().drop == Drop::noPoll) {
      timeouts.noPoll = kNoPoll;
    } else {
      timeouts.noPoll = 1h;
      timeouts.transport.readBufferBytes = kReadBound;
    }
    return timeouts;
  }

  SessionDroppedValuesTest() : server_(vorlix::testing::startSimServer()), session_(GetParam().kind, *server_, timeouts()) {}

  // Requests without a poll, until the connection has dropped values of the
  // stream: past the no-poll time, or until the stream has brought the read bound
  // many times over.
  void requestsWithoutPoll() {
    const BinmsgConnection& connection = *session_.connections().front();
    const uint64_t start = connection.transport()->engine().bytesProcessed();
    const auto brought = [&] { return connection.transport()->engine().bytesProcessed() - start; };
    const auto noPollOver = Clock::now() + 4 * kNoPoll;
    const auto until = Clock::now() + kFailLimit;
    const auto done = [&] {
      return GetParam().drop == Drop::noPoll ? Clock::now() >= noPollOver : brought() >= 16 * kReadBound;
    };
    while (!done() && Clock::now() < until) {
      ASSERT_EQ(session_->getDouble(NodePath("/dev1234/oscs/0/freq")), 1e5);
    }
  }

  std::unique_ptr<simserver::SimServer> server_;
  StreamSession session_;
};

// A stream polled, then requests without a poll until the connection drops its
// unpolled values (nobody polled for the no-poll time, or they filled the read
// bound), then polled again on every road: the holes are counted in samples, and
// each lies in a chunk that says `dataloss`.
TEST_P(SessionDroppedValuesTest, EveryHoleADropMakesIsMarked) {
  session_->subscribe(NodePath(kDemodA));
  RoadPoller poller(*session_, GetParam().road, roadFlags(GetParam().road));
  const auto until = Clock::now() + kFailLimit;
  while (poller.holes().a.samples == 0 && Clock::now() < until) poller.once();
  ASSERT_GT(poller.holes().a.samples, 0u);

  requestsWithoutPoll();
  const uint64_t through = server_->nowTicks();
  while (poller.holes().a.last < through && Clock::now() < until) poller.once();

  const HoleCount a = poller.holes().a;
  ASSERT_GE(a.last, through);
  EXPECT_GE(a.holes, 1u);
  EXPECT_EQ(a.unmarked, 0u) << a.holes << " holes of " << a.missing << " samples in " << a.samples << " samples";
}

std::vector<DroppedValues> droppedValues() {
  std::vector<DroppedValues> cases;
  for (const Road road : {Road::poll, Road::pollEvent, Road::pollAndAppend}) {
    for (const Kind kind : {Kind::binary, Kind::broker}) {
      for (const auto& [drop, dropName] : {std::pair{Drop::noPoll, "noPoll"}, std::pair{Drop::readBound, "readBound"}}) {
        cases.push_back({road, kind, drop, roadName(road) + "_" + kindName(kind) + "_" + dropName});
      }
    }
  }
  return cases;
}

INSTANTIATE_TEST_SUITE_P(Roads, SessionDroppedValuesTest, ::testing::ValuesIn(droppedValues()),
                         [](const auto& info) { return info.param.name; });

class SessionDroppedValuesRaiseTest : public SessionDroppedValuesTest {};

// With DETECT and THROW, the first poll after a drop raises the sample-loss error.
TEST_P(SessionDroppedValuesRaiseTest, ThePollAfterADropRaisesTheSampleLossWhenAskedTo) {
  constexpr uint32_t kDetectThrow = kPollFlagDetect | kPollFlagThrow;
  session_->subscribe(NodePath(kDemodA));
  RoadPoller poller(*session_, Road::poll, kDetectThrow);
  const auto until = Clock::now() + kFailLimit;
  while (poller.holes().a.samples == 0 && Clock::now() < until) poller.once();
  ASSERT_GT(poller.holes().a.samples, 0u);

  requestsWithoutPoll();
  VORLIX_EXPECT_THROW_TEXT(session_->poll(0.05, 50, kDetectThrow), QZAPISampleLoss,
                           std::string("Sample loss in '") + kDemodA + "' detected.");
}

INSTANTIATE_TEST_SUITE_P(Drops, SessionDroppedValuesRaiseTest, ::testing::ValuesIn([] {
                           std::vector<DroppedValues> cases = droppedValues();
                           std::erase_if(cases, [](const DroppedValues& c) { return c.road != Road::poll; });
                           return cases;
                         }()),
                         [](const auto& info) { return info.param.name; });

// ---------------------------------------------------------------------------
// A slow time-base read inside a poll beside the fastest stream

// Both devices stream as fast as the socket takes them; the time-base read of
// dev5678, made inside the poll that meets its first value, is answered
// kFloodSlowRead late, well within the reply time-out, while the read buffers'
// bound is small.
constexpr std::chrono::milliseconds kFloodSlowRead{200};
constexpr uint64_t kFloodReadBound = 4 << 20;
constexpr std::chrono::milliseconds kFloodReply{5000};

struct FastStream {
  Road road;
  Kind kind;
  std::string name;
};

void PrintTo(const FastStream& c, std::ostream* out) { *out << c.name; }

class SessionSlowReadBesideAFastStreamTest : public ::testing::TestWithParam<FastStream> {};

// The stream fills the bound long before the reply comes: the oldest values are
// dropped, so that the reply behind them is read. No call fails, both devices
// deliver, and every hole the drops make lies in a chunk that says `dataloss`.
TEST_P(SessionSlowReadBesideAFastStreamTest, NoPollFailsAndBothDevicesDeliver) {
  simserver::SimServerOptions options;
  options.flood = true;
  options.devices = {"dev1234", "dev5678"};
  options.startValues = {{kTimeBaseB, "2.5e-8"}};
  options.faults.slowGetPath = kTimeBaseB;
  options.faults.slowGetDelay = kFloodSlowRead;
  auto server = vorlix::testing::startSimServer(options);
  BinmsgTimeouts timeouts;
  timeouts.reply = kFloodReply;
  timeouts.transport.readBufferBytes = kFloodReadBound;
  StreamSession session(GetParam().kind, *server, timeouts);
  session->subscribe(NodePath(kDemodA));
  session->asyncSubscribe(NodePath(kDemodB), 7);

  RoadPoller poller(*session, GetParam().road, roadFlags(GetParam().road));
  const auto until = Clock::now() + kFailLimit;
  while (poller.holes().b.samples == 0 && Clock::now() < until) ASSERT_NO_THROW(poller.once());
  const uint64_t afterRead = poller.holes().a.last;
  for (int i = 0; i < 2 && Clock::now() < until; ++i) ASSERT_NO_THROW(poller.once());

  const Holes holes = poller.holes();
  ASSERT_GT(holes.b.samples, 0u);
  EXPECT_GT(holes.a.last, afterRead);
  EXPECT_GE(holes.a.holes + holes.b.holes, 1u) << "the bound was never full";
  for (const auto& [name, count] : {std::pair{"dev1234", holes.a}, std::pair{"dev5678", holes.b}}) {
    EXPECT_EQ(count.unmarked, 0u) << name << ": " << count.holes << " holes of " << count.missing << " samples in "
                                  << count.samples << " samples";
  }
}

INSTANTIATE_TEST_SUITE_P(
    Roads, SessionSlowReadBesideAFastStreamTest,
    ::testing::ValuesIn([] {
      std::vector<FastStream> cases;
      for (const Road road : {Road::poll, Road::pollEvent, Road::pollAndAppend}) {
        for (const Kind kind : {Kind::binary, Kind::broker}) {
          cases.push_back({road, kind, roadName(road) + "_" + kindName(kind)});
        }
      }
      return cases;
    }()),
    [](const auto& info) { return info.param.name; });

}  // namespace
}  // namespace vorlix
