// Polling into node data, the client commands and the high-level get, against
// the fake connection.
#include "session/client_session.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <cmath>
#include <cstring>
#include <functional>
#include <memory>
#include <thread>

#include "foundation/client_exception.h"
#include "foundation/node_path.h"
#include "foundation/qz_exception.h"
#include "nodedata/qz_data.h"
#include "nodedata/qz_event.h"
#include "session/client_command.h"
#include "session/device_timestamp_table.h"
#include "session/testsupport/largest_allocation.h"
#include "session/testsupport/session_fixture.h"
#include "foundation/testsupport/log_messages.h"

namespace vorlix {
namespace {

using ::testing::ElementsAre;
using ::testing::IsEmpty;
using ::testing::SizeIs;
using testsupport::asyncReplyEvent;
using testsupport::demodEvent;
using testsupport::doubleEvent;
using testsupport::doubleVectorEvents;
using testsupport::timestampedDoubleEvent;

constexpr const char* kDemod0 = "/dev8/demods/0/sample";
constexpr const char* kDemod1 = "/dev8/demods/1/sample";

template <class T>
const qzData<T>& as(const std::shared_ptr<QzNode>& node) {
  const auto* typed = dynamic_cast<const qzData<T>*>(node.get());
  EXPECT_NE(typed, nullptr);
  return *typed;
}

template <class T>
std::vector<uint64_t> timestamps(const QzNode& node) {
  std::vector<uint64_t> result;
  for (const auto& chunk : dynamic_cast<const qzData<T>&>(node).chunks()) {
    for (const T& sample : chunk->samples) result.push_back(sample.timestamp);
  }
  return result;
}

std::vector<double> vectorValues(const CoreVectorData& vector) {
  std::vector<double> values(vector.data()->size() / 8);
  std::memcpy(values.data(), vector.data()->data(), values.size() * 8);
  return values;
}

std::vector<testsupport::ScriptedEvent> demodVectorEvents(const std::string& path);

class PollTest : public testsupport::SessionFixture {
 protected:
  void SetUp() override {
    fake_->doubles["/dev8/system/properties/timebase"] = 1.0 / 60e6;
    fake_->doubles["/qz/clockbase"] = 60e6;
    connect();
  }
  void queue(testsupport::ScriptedEvent event) { fake_->events.push_back(std::move(event)); }
  void queue(const std::vector<testsupport::ScriptedEvent>& events) {
    for (const auto& event : events) queue(event);
  }

  testing::LogMessages log_;
};

TEST_F(PollTest, RecordingTimeMustBePositive) {
  vorlix::testing::TemporaryDirectory folder;
  session_->enableLogging(LOG_ALL, folder.path() + "/poll.log");
  VORLIX_EXPECT_THROW_TEXT(session_->poll(0, 10, 0), QZException, "Recording time must be positive.");
  EXPECT_THROW(session_->poll(-1, 10, 0), QZException);
  EXPECT_EQ(fake_->pollCalls, 0u);
  EXPECT_EQ(testsupport::readFile(folder.path() + "/poll.log"), "");
}

// A recording time that is no number of seconds is refused before anything is
// polled (by poll also before anything is logged); one too large for the clock polls (until, here, the
// connection fails) instead of returning at once.
TEST_F(PollTest, RecordingTimeMustBeFiniteAndHugeOnesPoll) {
  vorlix::testing::TemporaryDirectory folder;
  session_->enableLogging(LOG_ALL, folder.path() + "/poll.log");
  CoreNodeTree tree;
  for (double invalid : {std::nan(""), HUGE_VAL, -HUGE_VAL}) {
    SCOPED_TRACE(invalid);
    VORLIX_EXPECT_THROW_TEXT(session_->poll(invalid, 10, 0), QZException, "Recording time must be finite.");
  }
  EXPECT_EQ(testsupport::readFile(folder.path() + "/poll.log"), "");
  for (double invalid : {std::nan(""), HUGE_VAL, -HUGE_VAL}) {
    SCOPED_TRACE(invalid);
    VORLIX_EXPECT_THROW_TEXT(session_->pollAndAppend(invalid, 10, tree, 0), QZException,
                             "Recording time must be finite.");
  }
  EXPECT_EQ(fake_->pollCalls, 0u);

  for (double huge : {1e300, 9.3e9}) {
    SCOPED_TRACE(huge);
    fake_->pollCalls = 0;
    for (int quiet = 0; quiet < 2; ++quiet) fake_->failNext("poll", [] {});
    fake_->failNext("poll", [] { VORLIX_THROW(ApiConnectionException("gone")); });
    EXPECT_THROW(session_->poll(huge, 1, 0), ApiConnectionException);
    EXPECT_EQ(fake_->pollCalls, 3u);
    fake_->pollCalls = 0;
    for (int quiet = 0; quiet < 2; ++quiet) fake_->failNext("poll", [] {});
    fake_->failNext("poll", [] { VORLIX_THROW(ApiConnectionException("gone")); });
    EXPECT_THROW(session_->pollAndAppend(huge, 1, tree, 0), ApiConnectionException);
    EXPECT_EQ(fake_->pollCalls, 3u);
  }
}

// Each wait for an event lasts at most the caller's time-out, and never beyond the
// end of the recording time: the waits shrink as it comes, and the poll ends with
// it (the fake's last wait, of time-out 0, takes a millisecond). The same holds
// for the modules' polling into a tree of their own.
TEST_F(PollTest, NothingArrivingGivesAnEmptyTreeAfterTheRecordingTime) {
  for (const bool intoOwnTree : {false, true}) {
    for (const int64_t timeout : {5, 1000}) {
      SCOPED_TRACE(timeout);
      SCOPED_TRACE(intoOwnTree ? "pollAndAppend" : "poll");
      fake_->pollTimeouts.clear();
      const int64_t start = now_;
      CoreNodeTree tree;
      if (intoOwnTree) {
        session_->pollAndAppend(0.03, timeout, tree, 0);
      } else {
        tree = session_->poll(0.03, timeout, 0);
      }
      const int64_t elapsed = now_ - start;
      EXPECT_TRUE(tree.empty());
      EXPECT_GE(elapsed, 30'000'000);
      EXPECT_LE(elapsed, 31'000'000);
      const auto& waits = fake_->pollTimeouts;
      ASSERT_FALSE(waits.empty());
      const int64_t longest = std::min<int64_t>(timeout, 30);
      EXPECT_THAT(waits, ::testing::Each(::testing::AllOf(::testing::Ge(0), ::testing::Le(longest))));
      EXPECT_TRUE(std::is_sorted(waits.rbegin(), waits.rend()));
      EXPECT_LT(waits.back(), 30);
    }
  }
}

TEST_F(PollTest, EventsOfAPathInAnyLetterCaseFormOneNode) {
  queue(demodEvent(kDemod0, {1000, 1100}));
  queue(demodEvent("/DEV8/DEMODS/0/SAMPLE", {1200}));
  testsupport::ScriptedEvent nothing = doubleEvent("/dev8/oscs/0/freq", 1);
  nothing.count = 0;
  queue(nothing);
  nothing = doubleEvent("/dev8/oscs/1/freq", 1);
  nothing.valueType = 0;
  queue(nothing);
  const CoreNodeTree tree = session_->poll(0.02, 1, 0);
  ASSERT_THAT(tree, SizeIs(1));
  EXPECT_EQ(tree.begin()->first, kDemod0);
  EXPECT_THAT(timestamps<CoreDemodSample>(*tree.begin()->second), ElementsAre(1000, 1100, 1200));
  EXPECT_EQ(tree.begin()->second->timeBase(), 1.0 / 60e6);
  EXPECT_EQ(session_->pollHolderCount(), 0u);
}

TEST_F(PollTest, TheTimeBaseIsReadOncePerDevice) {
  queue(demodEvent(kDemod0, {1000}));
  queue(demodEvent(kDemod1, {1000}));
  queue(timestampedDoubleEvent("/dev8/oscs/0/freq", 5, 1e6));
  session_->poll(0.02, 1, 0);
  queue(demodEvent(kDemod0, {1100}));
  session_->poll(0.02, 1, 0);
  EXPECT_EQ(fake_->count("getDoubleData /dev8/system/properties/timebase"), 1u);
}

// Fixes the process-wide start instant at least 2 ms ago.
void startTheServerClock() {
  microsecondsSinceStart();
  std::this_thread::sleep_for(std::chrono::milliseconds(2));
}

TEST_F(PollTest, ValuesWithoutTimestampTakeTheNewestDemodulatorTimestamp) {
  startTheServerClock();
  queue(doubleEvent("/dev8/oscs/0/freq", 1.0));
  queue(demodEvent(kDemod0, {1000, 2000}));
  queue(doubleEvent("/dev8/oscs/1/freq", 2.0));
  queue(doubleEvent("/qz/debug/level", 3.0));
  const CoreNodeTree tree = session_->poll(0.02, 1, 0);
  EXPECT_THAT(timestamps<CoreDouble>(*tree.at("/dev8/oscs/0/freq")), ElementsAre(1));
  EXPECT_THAT(timestamps<CoreDouble>(*tree.at("/dev8/oscs/1/freq")), ElementsAre(2000));
  const uint64_t serverTime = timestamps<CoreDouble>(*tree.at("/qz/debug/level")).at(0);
  EXPECT_LE(serverTime, static_cast<uint64_t>(microsecondsSinceStart()));
  EXPECT_GE(serverTime, 2000u);
}

// A value whose path has no time base to be had is lost, and the poll ends with
// the failure: no holder is made for the path. A value of another path polled
// before it waits for the next poll, and the next node of the path starts with
// the loss flag. Nothing of a failed or unusable read is kept: the path's next
// value asks again, and gets its node once the answer is good. A path below no
// device has no time base at all.
TEST_F(PollTest, AValueWhoseTimeBaseCannotBeReadEndsThePollAndIsLost) {
  struct Case {
    const char* name;
    const char* path;
    std::function<void()> failOnce;  // the first read fails so, the next reads the node
    std::function<void(const std::function<void()>&)> expectFailure;
    size_t reads;     // of the time base, over both polls of the path
    bool readAgain;   // the second value of the path gets its node
  };
  const std::string other = "/dev8/oscs/1/freq";
  session_->getTimeBase(other);  // known
  fake_->doubles["/dev5/system/properties/timebase"] = 1.0 / 40e6;
  fake_->doubles["/dev6/system/properties/timebase"] = 1.0 / 40e6;
  fake_->doubles["/dev4/system/properties/timebase"] = -1;
  const auto notFound = [](const auto& call) { EXPECT_THROW(call(), ApiNotFoundException); };
  const Case cases[] = {
      {"time-out", "/dev5/oscs/0/freq", [] { VORLIX_THROW(ApiTimeoutException()); },
       [](const auto& call) { EXPECT_THROW(call(), ApiTimeoutException); }, 2, true},
      {"node that comes later", "/dev6/oscs/0/freq",
       [] { VORLIX_THROW(ApiNotFoundException("/dev6/system/properties/timebase")); }, notFound, 2, true},
      {"missing node", "/dev9/oscs/0/freq", nullptr, notFound, 2, false},
      {"unusable value", "/dev4/oscs/0/freq", nullptr,
       [](const auto& call) {
         VORLIX_EXPECT_THROW_TEXT(call(), QZAPIException,
                                  "The time base of '/dev4/' cannot be used: '/dev4/system/properties/timebase' "
                                  "reads -1.");
       },
       2, false},
      {"no device", "/local/value", nullptr,
       [](const auto& call) {
         VORLIX_EXPECT_THROW_TEXT(call(), QZAPIException, "Could not extract base path from '/local/value'.");
       },
       0, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    fake_->calls.clear();
    if (c.failOnce) fake_->failNext("getDoubleData", c.failOnce);
    queue(timestampedDoubleEvent(other, 4, 0.5));
    queue(timestampedDoubleEvent(c.path, 5, 1.0));
    c.expectFailure([&] { session_->poll(0.02, 1, 0); });
    EXPECT_EQ(session_->pollHolderCount(), 1u);  // the other path's

    queue(timestampedDoubleEvent(c.path, 6, 2.0));
    CoreNodeTree tree;
    if (c.readAgain) {
      tree = session_->poll(0.02, 1, 0);
      ASSERT_EQ(tree.count(c.path), 1u);
      EXPECT_THAT(timestamps<CoreDouble>(*tree.at(c.path)), ElementsAre(6));
      EXPECT_TRUE(as<CoreDouble>(tree.at(c.path)).chunks().back()->continuousTime.dataloss);
      EXPECT_EQ(tree.at(c.path)->timeBase(), 1.0 / 40e6);
    } else {
      c.expectFailure([&] { session_->poll(0.02, 1, 0); });
      tree = session_->poll(0.02, 1, 0);
      EXPECT_EQ(tree.count(c.path), 0u);
    }
    ASSERT_EQ(tree.count(other), 1u);
    EXPECT_THAT(timestamps<CoreDouble>(*tree.at(other)), ElementsAre(4));
    EXPECT_EQ(fake_->count("getDoubleData"), c.reads);
  }
  EXPECT_THAT(log_.startingWith("[warning]"), IsEmpty());
}

// Every other road that makes a node for a path ends with the failure of its
// time base read, and makes no node: pollEvent (the next node of the path says
// that a value was lost), the modules' polls into a tree of their own (also for a
// demodulator vector, whose spacing needs the time base), and both roads of the
// high-level get. A demodulator vector's node waits for the device's highest
// demodulator rate too, which its spacing is converted with when it is handed
// out.
TEST_F(PollTest, EveryRoadToANewNodeEndsWhenTheTimeBaseCannotBeRead) {
  const std::string freq = "/dev5/oscs/0/freq";
  const std::string vector = "/dev5/qachannels/0/spectroscopy/result/data/wave";
  fake_->doubles["/dev5/system/properties/timebase"] = 1.0 / 40e6;
  fake_->doubles["/dev5/system/properties/maxdemodrate"] = 7.5e6;
  const auto timeOut = [this] { fake_->failNext("getDoubleData", [] { VORLIX_THROW(ApiTimeoutException()); }); };

  timeOut();
  queue(timestampedDoubleEvent(freq, 5, 1.0));
  EXPECT_THROW(session_->pollEvent(10), ApiTimeoutException);
  queue(timestampedDoubleEvent(freq, 6, 2.0));
  const std::shared_ptr<QzNode> next = session_->pollEvent(10);
  EXPECT_EQ(next->timeBase(), 1.0 / 40e6);
  EXPECT_TRUE(as<CoreDouble>(next).chunks().back()->continuousTime.dataloss);

  // The rate is read with the time base, before the vector's node is made.
  fake_->calls.clear();
  timeOut();
  queue(demodVectorEvents(vector));
  EXPECT_THROW(session_->poll(0.02, 1, 0), ApiTimeoutException);
  EXPECT_THAT(fake_->calls, ::testing::Contains("getDoubleData /dev5/system/properties/maxdemodrate"));
  queue(demodVectorEvents(vector));
  const CoreNodeTree polled = session_->poll(0.02, 1, 0);
  ASSERT_EQ(polled.count(vector), 1u);
  EXPECT_TRUE(as<DorvanDemodulatorVectorData>(polled.at(vector)).chunks().back()->samples.at(0).timeBaseApplied());

  for (const char* path : {"/dev6/oscs/0/freq", "/dev7/qachannels/0/spectroscopy/result/data/wave"}) {
    SCOPED_TRACE(path);
    const std::string device = std::string(path).substr(0, 5);
    fake_->doubles[device + "/system/properties/timebase"] = 1.0 / 40e6;
    fake_->doubles[device + "/system/properties/maxdemodrate"] = 7.5e6;
    timeOut();
    CoreNodeTree tree;
    if (std::string(path).find("wave") != std::string::npos) {
      queue(demodVectorEvents(path));
    } else {
      queue(timestampedDoubleEvent(path, 5, 1.0));
    }
    EXPECT_THROW(session_->pollAndAppend(0.02, 1, tree, 0), ApiTimeoutException);
    EXPECT_TRUE(tree.empty());
  }

  fake_->highLevelGetSupport = true;
  fake_->nodeEvents = {timestampedDoubleEvent("/dev3/oscs/0/freq", 10, 1.0)};
  EXPECT_THROW(session_->get(NodePaths("/dev3/oscs/0/freq"), 0), ApiNotFoundException);
  fake_->highLevelGetSupport = false;
  fake_->listings["/dev4/oscs/0/freq"] = {"/dev4/oscs/0/freq"};
  fake_->onAsyncGet = [this](const std::string& path, uint32_t tag) {
    queue(timestampedDoubleEvent(path, 10, 1.0));
    queue(asyncReplyEvent(path, {{6, 0, tag}}));
  };
  EXPECT_THROW(session_->get(NodePaths("/dev4/oscs/0/freq"), 0), ApiNotFoundException);
}

// Subscribing reads the time base of the path's device before the stream starts
// (once it runs, the reply would wait behind its data, inside the first poll); the
// first poll then asks nothing. Paths without a device ask nothing, and a failed
// read is quiet until the path's first value comes, which reports it once. A read
// that times out ends the subscription unsent with the time-out, and the next
// subscription asks again. An asynchronous subscription waits for nothing: it reads
// nothing ahead, and its first value brings the read.
TEST_F(PollTest, SubscribingReadsTheDevicesTimeBaseBeforeTheStreamStarts) {
  struct Case {
    const char* name;
    const char* subscribed;
    const char* timeBaseNode;  // the read expected before the subscription, if any
  };
  const Case cases[] = {
      {"device path", "/DEV8/DEMODS/0/SAMPLE", "/dev8/system/properties/timebase"},
      {"server path", "/qz/debug/level", "/qz/clockbase"},
      {"no device", "/local/value", nullptr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    fake_->calls.clear();
    session_->subscribe(NodePath(c.subscribed));
    const std::string subscribeCall = fake_->calls.back();
    EXPECT_THAT(subscribeCall, ::testing::StartsWith("subscribe "));
    if (c.timeBaseNode != nullptr) {
      EXPECT_THAT(fake_->calls, ElementsAre("getDoubleData " + std::string(c.timeBaseNode), subscribeCall));
    } else {
      EXPECT_THAT(fake_->calls, ElementsAre(subscribeCall));
    }
  }
  fake_->calls.clear();
  queue(demodEvent(kDemod0, {1000}));
  const CoreNodeTree tree = session_->poll(0.01, 1, 0);
  EXPECT_EQ(tree.at(kDemod0)->timeBase(), 1.0 / 60e6);
  EXPECT_EQ(fake_->count("getDoubleData"), 0u);

  // Asynchronous: only the subscription goes out; the first value reads the time base.
  fake_->doubles["/dev6/system/properties/timebase"] = 1.0 / 50e6;
  fake_->calls.clear();
  session_->asyncSubscribe(NodePath("/dev6/demods/*/sample"), 7);
  EXPECT_THAT(fake_->calls, ElementsAre("asyncSubscribe /dev6/demods/*/sample on 7"));
  queue(demodEvent("/dev6/demods/0/sample", {1000}));
  EXPECT_EQ(session_->poll(0.01, 1, 0).at("/dev6/demods/0/sample")->timeBase(), 1.0 / 50e6);
  EXPECT_EQ(fake_->count("getDoubleData /dev6/system/properties/timebase"), 1u);

  // A device whose time base cannot be read (yet): each subscription asks and
  // goes on quietly; the first value asks again and brings the failure, and once
  // the node is there the next value gets the time base.
  fake_->calls.clear();
  session_->subscribe(NodePath("/dev9/demods/0/sample"));
  session_->subscribe(NodePath("/dev9/demods/1/sample"));
  EXPECT_THAT(fake_->calls, ElementsAre("getDoubleData /dev9/system/properties/timebase",
                                        "subscribe /dev9/demods/0/sample",
                                        "getDoubleData /dev9/system/properties/timebase",
                                        "subscribe /dev9/demods/1/sample"));
  EXPECT_THAT(log_.startingWith("[warning]"), IsEmpty());
  queue(demodEvent("/dev9/demods/0/sample", {10}));
  EXPECT_THROW(session_->poll(0.01, 1, 0), ApiNotFoundException);
  EXPECT_EQ(fake_->count("getDoubleData /dev9/system/properties/timebase"), 3u);
  fake_->doubles["/dev9/system/properties/timebase"] = 1.0 / 45e6;
  queue(demodEvent("/dev9/demods/0/sample", {20}));
  EXPECT_EQ(session_->poll(0.01, 1, 0).at("/dev9/demods/0/sample")->timeBase(), 1.0 / 45e6);

  // A read that times out: the time-out, nothing subscribed; the next
  // subscription reads again and brings the device's own time base.
  fake_->doubles["/dev5/system/properties/timebase"] = 1.0 / 40e6;
  fake_->failNext("getDoubleData", [] { VORLIX_THROW(ApiTimeoutException()); });
  fake_->calls.clear();
  EXPECT_THROW(session_->subscribe(NodePath("/dev5/demods/0/sample")), ApiTimeoutException);
  EXPECT_THAT(fake_->calls, ElementsAre("getDoubleData /dev5/system/properties/timebase"));
  session_->subscribe(NodePath("/dev5/demods/0/sample"));
  EXPECT_EQ(fake_->count("getDoubleData /dev5/system/properties/timebase"), 2u);
  EXPECT_EQ(fake_->count("subscribe /dev5/demods/0/sample"), 1u);
  queue(demodEvent("/dev5/demods/0/sample", {10}));
  EXPECT_EQ(session_->poll(0.01, 1, 0).at("/dev5/demods/0/sample")->timeBase(), 1.0 / 40e6);

  // Without a connection nothing is read.
  session_->disconnect();
  fake_->calls.clear();
  session_->subscribe(NodePath("/dev7/demods/0/sample"));
  EXPECT_EQ(fake_->count("getDoubleData"), 0u);
}

// A read of the time base that timed out in a poll ends the poll; the server may
// answer now, so the next subscription asks again, and the values polled then
// carry the device's time base.
TEST_F(PollTest, ASubscriptionAfterATimedOutReadInAPollAsksAgain) {
  fake_->doubles["/dev5/system/properties/timebase"] = 1.0 / 40e6;
  fake_->failNext("getDoubleData", [] { VORLIX_THROW(ApiTimeoutException()); });
  queue(demodEvent("/dev5/demods/0/sample", {10}));
  EXPECT_THROW(session_->poll(0.01, 1, 0), ApiTimeoutException);
  fake_->calls.clear();
  session_->subscribe(NodePath("/dev5/demods/1/sample"));
  EXPECT_THAT(fake_->calls,
              ElementsAre("getDoubleData /dev5/system/properties/timebase", "subscribe /dev5/demods/1/sample"));
  queue(demodEvent("/dev5/demods/0/sample", {20}));
  EXPECT_EQ(session_->poll(0.01, 1, 0).at("/dev5/demods/0/sample")->timeBase(), 1.0 / 40e6);
}

// On every road that makes a node, a time base whose read failed or gave no
// usable value is asked for again at the path's next value: nothing of it is
// kept, so the first good answer makes the node, and is kept from then on. Only
// the values whose own read failed are lost.
enum class NodeRoad { poll, pollEvent, pollAndAppend, serverGet, getByPolling };

std::string roadName(NodeRoad road) {
  static const char* const kNames[] = {"poll", "pollEvent", "pollAndAppend", "serverGet", "getByPolling"};
  return kNames[static_cast<int>(road)];
}

void PrintTo(NodeRoad road, std::ostream* out) { *out << roadName(road); }

class EveryRoadTest : public PollTest, public ::testing::WithParamInterface<NodeRoad> {
 protected:
  // One value of the path through the road; the time base of its node.
  double valueThroughTheRoad(const std::string& path, uint64_t timestamp) {
    const auto event = timestampedDoubleEvent(path, timestamp, 1.0);
    switch (GetParam()) {
      case NodeRoad::poll:
        queue(event);
        return session_->poll(0.02, 1, 0).at(path)->timeBase();
      case NodeRoad::pollEvent:
        queue(event);
        return session_->pollEvent(10)->timeBase();
      case NodeRoad::pollAndAppend: {
        queue(event);
        CoreNodeTree tree;
        session_->pollAndAppend(0.02, 1, tree, 0);
        return tree.at(path)->timeBase();
      }
      case NodeRoad::serverGet:
        fake_->highLevelGetSupport = true;
        fake_->nodeEvents = {event};
        return session_->get(NodePaths(path), 0).at(0)->timeBase();
      case NodeRoad::getByPolling:
        fake_->listings[path] = {path};
        fake_->onAsyncGet = [this, event](const std::string& requested, uint32_t tag) {
          queue(event);
          queue(asyncReplyEvent(requested, {{6, 0, tag}}));
        };
        return session_->get(NodePaths(path), 0).at(0)->timeBase();
    }
    return 0;
  }
};

TEST_P(EveryRoadTest, AFailedOrUnusableTimeBaseIsAskedAgainAtTheNextValue) {
  const std::string path = "/dev9/oscs/0/freq";
  const std::string node = "/dev9/system/properties/timebase";
  const auto reads = [&] { return fake_->count("getDoubleData " + node); };
  EXPECT_THROW(valueThroughTheRoad(path, 10), ApiNotFoundException);
  EXPECT_THROW(valueThroughTheRoad(path, 20), ApiNotFoundException);
  EXPECT_EQ(reads(), 2u);
  fake_->doubles[node] = 0;
  VORLIX_EXPECT_THROW_TEXT(valueThroughTheRoad(path, 30), QZAPIException,
                           "The time base of '/dev9/' cannot be used: '" + node + "' reads 0.");
  EXPECT_EQ(reads(), 3u);
  fake_->doubles[node] = 1.0 / 60e6;
  EXPECT_EQ(valueThroughTheRoad(path, 40), 1.0 / 60e6);
  EXPECT_EQ(valueThroughTheRoad(path, 50), 1.0 / 60e6);
  EXPECT_EQ(reads(), 4u);
}

INSTANTIATE_TEST_SUITE_P(Roads, EveryRoadTest,
                         ::testing::Values(NodeRoad::poll, NodeRoad::pollEvent, NodeRoad::pollAndAppend,
                                           NodeRoad::serverGet, NodeRoad::getByPolling),
                         [](const auto& info) { return roadName(info.param); });

// A demodulator vector's node needs the device's highest demodulator rate as
// well: a failed read of it ends the call and is asked again at the next value;
// an unusable rate lets the vectors come with their spacing unconverted (and is
// asked again); a good one is kept.
TEST_F(PollTest, TheRateOfAVectorIsAskedAgainUntilItIsGood) {
  const std::string vectorPath = "/dev8/qachannels/0/spectroscopy/result/data/wave";
  const std::string node = "/dev8/system/properties/maxdemodrate";
  const auto pollVector = [&] {
    queue(demodVectorEvents(vectorPath));
    return session_->poll(0.01, 1, 0);
  };
  const auto converted = [&](const CoreNodeTree& tree) {
    return as<DorvanDemodulatorVectorData>(tree.at(vectorPath)).chunks().back()->samples.at(0).timeBaseApplied();
  };
  for (int poll = 0; poll < 2; ++poll) EXPECT_THROW(pollVector(), ApiNotFoundException);
  EXPECT_EQ(fake_->count("getDoubleData " + node), 2u);

  fake_->doubles[node] = 0;
  for (int poll = 0; poll < 2; ++poll) EXPECT_FALSE(converted(pollVector()));
  EXPECT_THAT(log_.startingWith("[warning] Demodulator vectors of '" + vectorPath + "' keep their sample spacing"),
              SizeIs(1));
  const size_t unusableReads = fake_->count("getDoubleData " + node);
  EXPECT_GE(unusableReads, 4u);

  fake_->doubles[node] = 7.5e6;
  for (int poll = 0; poll < 2; ++poll) EXPECT_TRUE(converted(pollVector()));
  EXPECT_EQ(fake_->count("getDoubleData " + node), unusableReads + 1);
}

// A stream's holder starts with room for what the stream brings in the rest of
// the poll; the next poll takes that storage over once the caller has let go of
// the tree, and never while the caller still holds it.
TEST_F(PollTest, AStreamReusesTheStorageOfTheLastPollOnlyWhenTheCallerLetGo) {
  // 5,000 samples per second at 60 MHz: 12,000 ticks apart.
  uint64_t next = 0;
  const auto queueSamples = [&](size_t n) {
    std::vector<uint64_t> stamps(n);
    for (uint64_t& stamp : stamps) stamp = 12000 * next++;
    queue(demodEvent(kDemod0, stamps));
  };
  const auto samplesOf = [](const CoreNodeTree& tree) -> const std::vector<CoreDemodSample>& {
    return as<CoreDemodSample>(tree.at(kDemod0)).chunks().back()->samples;
  };
  const CoreDemodSample* storage = nullptr;
  {
    queueSamples(1000);
    const CoreNodeTree tree = session_->poll(0.2, 1, 0);
    // Room for about 0.2 s more at 5,000 per second.
    EXPECT_GE(samplesOf(tree).capacity(), 1000u + 700u);
    storage = samplesOf(tree).data();
  }
  queueSamples(1000);
  const CoreNodeTree kept = session_->poll(0.2, 1, 0);
  EXPECT_EQ(storage, samplesOf(kept).data());
  EXPECT_EQ(samplesOf(kept).front().timestamp, 12000u * 1000);

  queueSamples(1000);
  const CoreNodeTree third = session_->poll(0.2, 1, 0);
  EXPECT_NE(samplesOf(kept).data(), samplesOf(third).data());
  ASSERT_EQ(samplesOf(kept).size(), 1000u);
  EXPECT_EQ(samplesOf(kept).front().timestamp, 12000u * 1000);
  EXPECT_EQ(samplesOf(third).front().timestamp, 12000u * 2000);
}

// A module's reader empties the handed-out tree on its own thread and lets go of
// it without telling the polling thread; the next poll may only touch the node's
// storage once it has synchronised with all that reader did (ThreadSanitizer
// reports the race otherwise).
TEST_F(PollTest, AHandedOutNodeReleasedOnAnotherThreadIsTakenOverAfterItsLastUse) {
  queue(demodEvent(kDemod0, {12000, 24000, 36000}));
  CoreNodeTree tree = session_->poll(0.02, 1, 0);
  ASSERT_EQ(tree.count(kDemod0), 1u);
  const std::weak_ptr<QzNode> handedOut = tree.at(kDemod0);
  std::thread reader([taken = std::move(tree)]() mutable {
    auto into = std::make_shared<qzData<CoreDemodSample>>(true);
    const std::shared_ptr<QzNode> node = taken.at(kDemod0);
    node->transfer(into, node->chunkCount());
    taken.clear();
  });
  // Only the session's reference left; the count is read without ordering.
  while (handedOut.use_count() != 1) std::this_thread::yield();
  queue(demodEvent(kDemod0, {48000, 60000}));
  const CoreNodeTree next = session_->poll(0.02, 1, 0);
  reader.join();
  EXPECT_THAT(timestamps<CoreDemodSample>(*next.at(kDemod0)), ElementsAre(48000, 60000));
}

TEST_F(PollTest, AlignmentDropsLeadingSamplesUntilTheDemodulatorsStartTogether) {
  queue(demodEvent(kDemod0, {1000, 1100, 1200, 1300}));
  queue(demodEvent(kDemod1, {1200, 1300}));
  const CoreNodeTree tree = session_->poll(0.02, 1, kPollFlagAlign);
  EXPECT_THAT(timestamps<CoreDemodSample>(*tree.at(kDemod0)), ElementsAre(1200, 1300));
  EXPECT_THAT(timestamps<CoreDemodSample>(*tree.at(kDemod1)), ElementsAre(1200, 1300));
}

TEST_F(PollTest, WithoutAlignmentEverySampleStays) {
  queue(demodEvent(kDemod0, {1000, 1100, 1200, 1300}));
  queue(demodEvent(kDemod1, {1200, 1300}));
  const CoreNodeTree tree = session_->poll(0.02, 1, 0);
  EXPECT_THAT(timestamps<CoreDemodSample>(*tree.at(kDemod0)), ElementsAre(1000, 1100, 1200, 1300));
}

TEST_F(PollTest, SampleLossIsDetectedOrThrownAsTheFlagsSay) {
  queue(demodEvent(kDemod0, {1000, 1100, 1200}));
  queue(demodEvent(kDemod0, {1400, 1500}));  // 1300 missing
  CoreNodeTree tree = session_->poll(0.02, 1, kPollFlagDetect);
  EXPECT_TRUE(as<CoreDemodSample>(tree.at(kDemod0)).chunks().back()->continuousTime.dataloss);

  queue(demodEvent(kDemod1, {1000, 1100, 1200}));
  queue(demodEvent(kDemod1, {1400, 1500}));
  VORLIX_EXPECT_THROW_TEXT(session_->poll(0.02, 1, kPollFlagDetect | kPollFlagThrow), QZAPISampleLoss,
                           "Sample loss in '/dev8/demods/1/sample' detected.");
  // The holder keeps its data; the next poll hands it out.
  EXPECT_EQ(session_->pollHolderCount(), 1u);
  tree = session_->poll(0.01, 1, 0);
  EXPECT_THAT(timestamps<CoreDemodSample>(*tree.at(kDemod1)), ::testing::Contains(1000));
}

TEST_F(PollTest, AVectorIncompleteAtTheEndOfAPollComesWithTheNext) {
  std::vector<double> values(30);
  for (size_t i = 0; i < values.size(); ++i) values[i] = static_cast<double>(i);
  const auto blocks = doubleVectorEvents("/dev8/awgs/0/waveform/waves/0", values, 10);
  ASSERT_EQ(blocks.size(), 3u);
  queue(blocks[0]);
  queue(blocks[1]);
  EXPECT_TRUE(session_->poll(0.02, 1, 0).empty());
  EXPECT_EQ(session_->pollHolderCount(), 1u);
  queue(blocks[2]);
  const CoreNodeTree tree = session_->poll(0.02, 1, 0);
  const auto& node = as<CoreVectorData>(tree.at("/dev8/awgs/0/waveform/waves/0"));
  ASSERT_EQ(node.chunks().back()->samples.size(), 1u);
  EXPECT_EQ(vectorValues(node.chunks().back()->samples[0]), values);
}

TEST_F(PollTest, PollEventNeverTouchesTheHolders) {
  EXPECT_NE(dynamic_cast<QzNodeNone*>(session_->pollEvent(1).get()), nullptr);
  queue(demodEvent(kDemod0, {1000, 1100}));
  queue(demodEvent(kDemod1, {1000}));
  fake_->failNext("poll", [] {});
  fake_->failNext("poll", [] { VORLIX_THROW(ApiTimeoutException()); });
  EXPECT_THROW(session_->poll(1, 1, 0), ApiTimeoutException);
  ASSERT_EQ(session_->pollHolderCount(), 1u);
  const auto node = session_->pollEvent(1);
  EXPECT_EQ(node->path(), kDemod1);
  EXPECT_EQ(session_->pollHolderCount(), 1u);
  EXPECT_EQ(session_->deviceTimestamps().timestampFor(NodePath(kDemod0)), 1000u);
}

TEST_F(PollTest, PollDataExOnlyFillsTheCallersRecord) {
  queue(doubleEvent("/dev8/oscs/0/freq", 2.5));
  auto event = std::make_unique<QZEvent>();
  EXPECT_EQ(session_->pollDataEx(*event, 1), 8u);
  EXPECT_EQ(event->valueType, 1u);
  EXPECT_STREQ(event->path, "/dev8/oscs/0/freq");
  EXPECT_EQ(session_->pollHolderCount(), 0u);
  EXPECT_TRUE(session_->deviceTimestamps().entries().empty());
}

// ---------------------------------------------------------------------------
// Hostile vector totals

TEST_F(PollTest, AHostileVectorTotalIsRefusedWithoutALargeAllocation) {
  testsupport::VectorBlockSpec spec;
  spec.totalElements = uint64_t{1} << 60;
  spec.elements.resize(80);
  queue(testsupport::vectorBlockEvent("/dev8/awgs/0/waveform/waves/1", spec));
  spec.blockNumber = 1;
  spec.blockOffset = 10;
  spec.last = true;
  queue(testsupport::vectorBlockEvent("/dev8/awgs/0/waveform/waves/1", spec));
  CoreNodeTree tree;
  {
    testsupport::LargestAllocation largest;
    try {
      tree = session_->poll(0.02, 1, 0);
    } catch (const QZException&) {
      // Refusing the transfer by an exception is as good as dropping it.
    }
    // Nothing beyond the reassembly's bounded reserve.
    EXPECT_LE(largest.bytes(), size_t{8} << 20);
  }
  for (const auto& [path, node] : tree) {
    for (const auto& chunk : as<CoreVectorData>(node).chunks()) {
      for (const auto& vector : chunk->samples) EXPECT_FALSE(vector.isValid());
    }
  }
}

// A transfer announcing a large total (within the largest transfer) is not
// reserved at its first block: the buffer grows with the blocks that come.
TEST_F(PollTest, AVectorBufferGrowsWithItsBlocks) {
  testsupport::VectorBlockSpec spec;
  spec.elementType = 0;  // uint8
  spec.totalElements = CoreVectorData::kMaxTransferBytes;
  spec.elements.resize(8);
  queue(testsupport::vectorBlockEvent("/dev8/awgs/0/waveform/waves/1", spec));
  testsupport::LargestAllocation largest;
  EXPECT_TRUE(session_->poll(0.02, 1, 0).empty());
  EXPECT_EQ(session_->pollHolderCount(), 1u);
  EXPECT_LE(largest.bytes(), size_t{8} << 20);
}

// ---------------------------------------------------------------------------
// Client commands

class CommandTest : public PollTest {};

TEST_F(CommandTest, PollAndAppendWithoutDataLeavesTheTreeAndStillFinishes) {
  CoreNodeTree tree;
  const int64_t before = session_->lastPollAndAppendTime();
  session_->pollAndAppend(0.02, 5, tree, 0);
  EXPECT_TRUE(tree.empty());
  EXPECT_GE(session_->lastPollAndAppendTime(), before + 20'000'000);
  EXPECT_EQ(session_->lastPollAndAppendTime(), now_);
}

TEST_F(CommandTest, PollAndAppendGrowsTheCallersTreeAcrossCalls) {
  CoreNodeTree tree;
  queue(demodEvent(kDemod0, {1000, 1100}));
  session_->pollAndAppend(0.01, 1, tree, 0);
  queue(demodEvent(kDemod0, {1200}));
  session_->pollAndAppend(0.01, 1, tree, 0);
  ASSERT_THAT(tree, SizeIs(1));
  EXPECT_THAT(timestamps<CoreDemodSample>(*tree.at(kDemod0)), ElementsAre(1000, 1100, 1200));
  EXPECT_EQ(tree.at(kDemod0)->timeBase(), 1.0 / 60e6);
  EXPECT_EQ(tree.at(kDemod0)->path(), kDemod0);
}

TEST_F(CommandTest, ANewDemodulatorNodeAlignsTheTreeOnce) {
  CoreNodeTree tree;
  queue(demodEvent(kDemod0, {1000, 1100, 1200, 1300}));
  queue(demodEvent(kDemod1, {1200, 1300}));
  session_->pollAndAppend(0.02, 1, tree, 0);
  EXPECT_THAT(timestamps<CoreDemodSample>(*tree.at(kDemod0)), ElementsAre(1200, 1300));
}

TEST_F(CommandTest, ValuesWithoutTimestampAreStampedOneTickApart) {
  startTheServerClock();
  CoreNodeTree tree;
  queue(demodEvent(kDemod0, {1000}));
  queue(doubleEvent("/dev8/oscs/0/freq", 1.0));
  queue(doubleEvent("/dev8/oscs/0/freq", 2.0));
  queue(doubleEvent("/qz/debug/level", 3.0));
  session_->pollAndAppend(0.02, 1, tree, 0);
  EXPECT_THAT(timestamps<CoreDouble>(*tree.at("/dev8/oscs/0/freq")), ElementsAre(1000, 1001));
  EXPECT_GE(timestamps<CoreDouble>(*tree.at("/qz/debug/level")).at(0), 2000u);

  // A newer demodulator sample gives the next value its timestamp.
  queue(demodEvent(kDemod0, {5000}));
  queue(doubleEvent("/dev8/oscs/0/freq", 3.0));
  session_->pollAndAppend(0.02, 1, tree, 0);
  EXPECT_THAT(timestamps<CoreDouble>(*tree.at("/dev8/oscs/0/freq")), ElementsAre(1000, 1001, 5000));

  // A node already later than its device: reported, and still the device's timestamp.
  tree.at("/dev8/oscs/0/freq")->setLastTimestamp(9000);
  queue(doubleEvent("/dev8/oscs/0/freq", 4.0));
  session_->pollAndAppend(0.02, 1, tree, 0);
  EXPECT_EQ(log_.count("[status] Timestamp inversion on path /dev8/oscs/0/freq"), 1u);
  EXPECT_EQ(timestamps<CoreDouble>(*tree.at("/dev8/oscs/0/freq")).back(), 5000u);
}

// A reply carries its request's path, which may be a streamed node: it goes to the
// reply tracking only and never into the tree.
TEST_F(CommandTest, ReplyEventsAreMatchedAndNeverBecomeNodes) {
  CoreNodeTree tree;
  queue(asyncReplyEvent("/dev8/sigouts/0/on", {{3, 0, 41}}));
  session_->pollAndAppend(0.02, 1, tree, 0);
  EXPECT_EQ(log_.count("[error] ASYNC: no request tracking with tag=41, cmd=3 on path '/dev8/sigouts/0/on'."), 1u);
  EXPECT_EQ(tree.count("/dev8/sigouts/0/on"), 0u);
}

TEST_F(CommandTest, EquisampledPathsAreMarkedWhole) {
  CoreNodeTree tree;
  queue(timestampedDoubleEvent("/dev8/pids/0/stream/value", 100, 1));
  queue(timestampedDoubleEvent("/dev8/pids/0/stream/values", 100, 1));
  session_->pollAndAppend(0.02, 1, tree, 0);
  EXPECT_TRUE(tree.at("/dev8/pids/0/stream/value")->equisampled());
  EXPECT_FALSE(tree.at("/dev8/pids/0/stream/values")->equisampled());
}

TEST_F(CommandTest, AVectorOverTwoCallsArrivesOnceAndPartialOnesAreForgotten) {
  const char* wave = "/dev8/awgs/0/waveform/waves/0";
  std::vector<double> values{1, 2, 3, 4, 5, 6};
  const auto blocks = doubleVectorEvents(wave, values, 2);
  CoreNodeTree tree;
  queue(blocks[0]);
  queue(blocks[1]);
  session_->pollAndAppend(0.02, 1, tree, 0);
  EXPECT_TRUE(tree.empty());
  queue(blocks[2]);
  session_->pollAndAppend(0.02, 1, tree, 0);
  ASSERT_THAT(tree, SizeIs(1));
  const auto& node = as<CoreVectorData>(tree.at(wave));
  ASSERT_EQ(node.chunks().back()->samples.size(), 1u);
  EXPECT_EQ(vectorValues(node.chunks().back()->samples[0]), values);

  // The first blocks of a vector are dropped with the path's deserializer.
  const auto again = doubleVectorEvents(wave, values, 2, 2000);
  queue(again[0]);
  session_->pollAndAppend(0.02, 1, tree, 0);
  fake_->unsubscribeResult = {"/DEV8/AWGS/0/WAVEFORM/WAVES/0"};
  session_->unsubscribe(NodePath(wave));
  queue(again[1]);
  queue(again[2]);
  session_->pollAndAppend(0.02, 1, tree, 0);
  EXPECT_EQ(node.chunks().back()->samples.size(), 1u);

  queue(again[0]);
  session_->pollAndAppend(0.02, 1, tree, 0);
  EXPECT_EQ(session_->deserializerCount(), 1u);
  session_->disconnect();
  EXPECT_EQ(session_->deserializerCount(), 0u);
}

// Blocks of one event lie 304 bytes apart: each is read inside its own slot, and
// only the last runs on to the end of the valid bytes. A block whose element count
// reaches into the next block's header is refused on both roads, never read as data.
TEST_F(CommandTest, VectorBlocksOfOneEventAreReadInsideTheirSlots) {
  const std::string wave = "/dev8/awgs/0/waveform/waves/0";
  const auto blocks = doubleVectorEvents(wave, {1, 2, 3}, 1);
  ASSERT_EQ(blocks.size(), 3u);
  testsupport::VectorBlockSpec last;  // the last block of a second vector, beyond its slot
  last.timestamp = 2000;
  last.blockNumber = 1;
  last.totalElements = 4;
  last.blockOffset = 1;
  last.last = true;
  const double tail[] = {5, 6, 7};
  last.elements.resize(sizeof(tail));
  std::memcpy(last.elements.data(), tail, sizeof(tail));
  const auto second = doubleVectorEvents(wave, {4, 0, 0, 0}, 1, 2000);
  const auto inSlots = testsupport::inOneEvent({blocks[0], blocks[1], blocks[2], second[0],
                                                testsupport::vectorBlockEvent(wave, last)});
  const auto beyondItsSlot = testsupport::inOneEvent({testsupport::claiming(blocks[0], 2), blocks[1], blocks[2]});
  const std::string refusal =
      "Vector block 0 of node '" + wave + "' claims 16 data bytes, more than the 8 of its slot.";

  CoreNodeTree tree;
  queue(inSlots);
  session_->pollAndAppend(0.02, 1, tree, 0);
  const auto& node = as<CoreVectorData>(tree.at(wave));
  ASSERT_EQ(node.chunks().back()->samples.size(), 2u);
  EXPECT_EQ(vectorValues(node.chunks().back()->samples[0]), (std::vector<double>{1, 2, 3}));
  EXPECT_EQ(vectorValues(node.chunks().back()->samples[1]), (std::vector<double>{4, 5, 6, 7}));
  queue(beyondItsSlot);
  VORLIX_EXPECT_THROW_TEXT(session_->pollAndAppend(0.02, 1, tree, 0), QZAPIException, refusal);
  EXPECT_EQ(node.chunks().back()->samples.size(), 2u);

  // The session's own poll drops it as lost.
  queue(inSlots);
  queue(beyondItsSlot);
  const CoreNodeTree polled = session_->poll(0.02, 1, 0);
  const auto& pollNode = as<CoreVectorData>(polled.at(wave));
  ASSERT_EQ(pollNode.chunks().back()->samples.size(), 2u);
  EXPECT_EQ(vectorValues(pollNode.chunks().back()->samples[0]), (std::vector<double>{1, 2, 3}));
  EXPECT_TRUE(pollNode.chunks().back()->continuousTime.dataloss);
  EXPECT_THAT(log_.startingWith("[warning] A value of '" + wave + "' was dropped as lost: " + refusal), SizeIs(1));
}

TEST_F(CommandTest, DorvanVectorsBecomeNodesOfTheirOwnTypes) {
  fake_->doubles["/dev8/system/properties/maxdemodrate"] = 60e6 / 8;
  CoreNodeTree tree;
  queue(doubleVectorEvents("/dev8/qachannels/0/readout/result/data/0/wave", {1, 2, 3, 4}, 2, 1000, 70));
  queue(doubleVectorEvents("/dev8/qachannels/0/spectroscopy/result/data/wave", {1, 2}, 2, 1000, 72));
  session_->pollAndAppend(0.02, 1, tree, 0);
  const auto& logger = as<DorvanResultLoggerVectorData>(tree.at("/dev8/qachannels/0/readout/result/data/0/wave"));
  ASSERT_EQ(logger.chunks().back()->samples.size(), 1u);
  EXPECT_EQ(logger.chunks().back()->samples[0].elementCount(), 4u);
  EXPECT_EQ(logger.chunks().back()->continuousTime.lastTimestamp, 1000u);
  const auto& demod = as<DorvanDemodulatorVectorData>(tree.at("/dev8/qachannels/0/spectroscopy/result/data/wave"));
  ASSERT_EQ(demod.chunks().back()->samples.size(), 1u);
  EXPECT_EQ(fake_->count("getDoubleData /dev8/system/properties/maxdemodrate"), 1u);
}

// A Dorvan demodulator vector with a header of version 0.1 whose sample spacing
// is 3 samples at the highest demodulator rate.
std::vector<testsupport::ScriptedEvent> demodVectorEvents(const std::string& path) {
  testsupport::VectorBlockSpec spec;
  spec.valueType = 72;
  spec.elementType = QZ_VECTOR_ELEMENT_TYPE_UINT32;
  spec.extraHeaderInfo = 12 | (1u << 16);  // 12 header words, version 0.1
  spec.totalElements = 16;
  spec.last = true;
  spec.elements.resize(64);
  const uint64_t first = 1000;
  const uint32_t spacing = 3;
  std::memcpy(spec.elements.data(), &first, 8);
  std::memcpy(spec.elements.data() + 8, &spacing, 4);
  return {testsupport::vectorBlockEvent(path, spec)};
}

TEST_F(CommandTest, DorvanDemodulatorVectorsCarryTheirSpacingInTicksOnBothRoads) {
  // 60 MHz clock and 7.5 MSa/s at most: 8 ticks per sample.
  fake_->doubles["/dev8/system/properties/maxdemodrate"] = 7.5e6;
  const std::string path = "/dev8/qachannels/0/spectroscopy/result/data/wave";
  CoreNodeTree tree;
  queue(demodVectorEvents(path));
  session_->pollAndAppend(0.02, 1, tree, 0);
  const auto& appended = as<DorvanDemodulatorVectorData>(tree.at(path)).chunks().back()->samples.at(0);
  EXPECT_EQ(appended.parsedHeader().timestampdiff, 24u);
  EXPECT_TRUE(appended.timeBaseApplied());

  queue(demodVectorEvents(path));
  const CoreNodeTree polled = session_->poll(0.02, 1, 0);
  EXPECT_EQ(as<DorvanDemodulatorVectorData>(polled.at(path)).chunks().back()->samples.at(0).parsedHeader().timestampdiff,
            24u);

  // Without a usable rate the vector keeps its spacing, and arrives all the same.
  fake_->doubles["/dev6/system/properties/timebase"] = 1.0 / 60e6;
  fake_->doubles["/dev6/system/properties/maxdemodrate"] = 0;
  queue(demodVectorEvents("/dev6/qachannels/0/spectroscopy/result/data/wave"));
  session_->pollAndAppend(0.02, 1, tree, 0);
  const auto& kept =
      as<DorvanDemodulatorVectorData>(tree.at("/dev6/qachannels/0/spectroscopy/result/data/wave")).chunks().back()->samples.at(0);
  EXPECT_EQ(kept.parsedHeader().timestampdiff, 3u);
  EXPECT_FALSE(kept.timeBaseApplied());
  EXPECT_THAT(log_.startingWith("[warning] Demodulator vectors of '/dev6/"), SizeIs(1));
}

// The value whose time base cannot be read is lost, and the call ends with the
// failure; the tree keeps what came before it.
TEST_F(CommandTest, AFailedTimeBaseLookupEndsTheCall) {
  CoreNodeTree tree;
  queue(demodEvent(kDemod0, {10, 20}));
  queue(demodEvent("/dev7/demods/0/sample", {10, 20}));
  EXPECT_THROW(session_->pollAndAppend(0.02, 1, tree, 0), ApiNotFoundException);
  EXPECT_EQ(tree.count(kDemod0), 1u);
  EXPECT_EQ(tree.count("/dev7/demods/0/sample"), 0u);
}

// ---------------------------------------------------------------------------
// High-level get

class GetTest : public PollTest {};

TEST_F(GetTest, TheServersOwnGetIsUsedWhenItHasOne) {
  fake_->highLevelGetSupport = true;
  fake_->nodeEvents = {timestampedDoubleEvent("/dev8/oscs/0/freq", 10, 1.0),
                       timestampedDoubleEvent("/DEV8/OSCS/0/FREQ", 20, 2.0),
                       doubleEvent("/dev8/oscs/1/freq", 3.0)};
  session_->deviceTimestamps().entryFor("dev8").timestamp = 777;
  const auto nodes = session_->get(NodePaths("/dev8/oscs/*/freq"), 0);
  ASSERT_THAT(nodes, SizeIs(2));
  EXPECT_EQ(nodes[0]->path(), "/dev8/oscs/0/freq");
  EXPECT_THAT(timestamps<CoreDouble>(*nodes[0]), ElementsAre(10, 20));
  EXPECT_THAT(timestamps<CoreDouble>(*nodes[1]), ElementsAre(777));
  EXPECT_EQ(nodes[1]->timeBase(), 1.0 / 60e6);
  EXPECT_EQ(fake_->count("listNodes"), 0u);
  EXPECT_EQ(fake_->count("asyncGetValueAsPollData"), 0u);
}

class GetByPollingTest : public PollTest {
 protected:
  // Answers every tagged get with the node's value and a reply.
  void answerGets() {
    fake_->onAsyncGet = [this](const std::string& path, uint32_t tag) {
      queue(timestampedDoubleEvent(path, 10, static_cast<double>(tag)));
      queue(asyncReplyEvent(path, {{6, 0, tag}}));
    };
  }
};

TEST_F(GetByPollingTest, ListsRequestsAndCollectsInListingOrder) {
  answerGets();
  fake_->listings["/dev8/oscs"] = {"/dev8/oscs/1/freq", "/DEV8/OSCS/0/FREQ"};
  fake_->listings["/dev8/oscs/0/freq"] = {"/dev8/oscs/0/freq"};
  const auto nodes = session_->get(NodePaths("/dev8/oscs,/dev8/oscs/0/freq"), 0);
  ASSERT_THAT(nodes, SizeIs(2));
  EXPECT_EQ(nodes[0]->path(), "/dev8/oscs/1/freq");
  EXPECT_EQ(nodes[1]->path(), "/dev8/oscs/0/freq");
  EXPECT_EQ(fake_->count("getNodeEvents"), 0u);
  EXPECT_EQ(fake_->calls[0], "listNodes /dev8/oscs 7");
  EXPECT_THAT(log_.startingWith("[error]"), IsEmpty());
  EXPECT_THAT(log_.startingWith("[warning]"), IsEmpty());
}

TEST_F(GetByPollingTest, AWildcardMatchingNothingReturnsAtOnce) {
  const int64_t start = now_;
  EXPECT_TRUE(session_->get(NodePaths("/dev8/nothing/*"), 0).empty());
  EXPECT_EQ(now_, start);
  EXPECT_EQ(fake_->pollCalls, 0u);
}

TEST_F(GetByPollingTest, FromTheEleventhRequestOnOneValueIsTakenPerRequest) {
  answerGets();
  for (int i = 0; i < 11; ++i) fake_->listings["/dev8/n"].push_back("/dev8/n/" + std::to_string(i));
  const auto nodes = session_->get(NodePaths("/dev8/n"), 0);
  EXPECT_THAT(nodes, SizeIs(11));
  const std::vector<int64_t> first(fake_->pollTimeouts.begin(), fake_->pollTimeouts.begin() + 2);
  EXPECT_THAT(first, ElementsAre(0, 100));
}

TEST_F(GetByPollingTest, AMissingValueEndsTheCallAfterTheIdleLimit) {
  fake_->onAsyncGet = [this](const std::string& path, uint32_t tag) {
    if (path == "/dev8/oscs/1/freq") return;
    queue(timestampedDoubleEvent(path, 10, 1));
    queue(asyncReplyEvent(path, {{6, 0, tag}}));
  };
  fake_->listings["/dev8/oscs/*/freq"] = {"/dev8/oscs/0/freq", "/dev8/oscs/1/freq"};
  const int64_t start = now_;
  const auto nodes = session_->getByPolling(NodePaths("/dev8/oscs/*/freq"), 2000, 50, 0);
  EXPECT_GE(now_ - start, 50'000'000);
  EXPECT_LT(now_ - start, 2'000'000'000);
  ASSERT_THAT(nodes, SizeIs(1));
  EXPECT_EQ(nodes[0]->path(), "/dev8/oscs/0/freq");
  // One warning whose second line names the missing node.
  EXPECT_EQ(log_.count("[warning] Unable to get node(s):\n/dev8/oscs/1/freq"), 1u);
}

TEST_F(GetByPollingTest, AnErrorReplyGivesUpItsPathAtOnce) {
  fake_->onAsyncGet = [this](const std::string& path, uint32_t tag) {
    queue(asyncReplyEvent(path, {{6, 0x4003, tag}}));
  };
  fake_->listings["/dev8/gone"] = {"/dev8/gone"};
  const int64_t start = now_;
  EXPECT_TRUE(session_->get(NodePaths("/dev8/gone"), 0).empty());
  EXPECT_LT(now_ - start, 100'000'000);  // no wait for an event ran out
  EXPECT_THAT(log_.startingWith("[error] Get: got error=16387"), SizeIs(1));
  EXPECT_THAT(log_.startingWith("[warning] Unable"), IsEmpty());
}

TEST_F(GetByPollingTest, TheTamberServerKeepsOnlySettingsOnlyAndSkipsUnreadableNodes) {
  answerGets();
  fake_->tamberServer = true;
  fake_->taggedGets = false;
  fake_->listings["/dev8"] = {"/dev8/scopes/0/wave", "/dev8/oscs/0/freq"};
  const auto nodes = session_->get(NodePaths("/dev8"), 0xFF);
  ASSERT_THAT(nodes, SizeIs(1));
  EXPECT_EQ(fake_->calls[0], "listNodes /dev8 15");
  EXPECT_EQ(fake_->count("asyncGetValueAsPollData"), 1u);
}

TEST_F(GetByPollingTest, AVectorStaysPendingUntilItsLastBlock) {
  const char* wave = "/dev8/awgs/0/waveform/waves/0";
  fake_->listings[wave] = {wave};
  const std::vector<double> values{1, 2, 3, 4, 5};
  fake_->onAsyncGet = [&](const std::string& path, uint32_t tag) {
    queue(doubleVectorEvents(path, values, 2));
    queue(asyncReplyEvent(path, {{6, 0, tag}}));
  };
  const auto nodes = session_->get(NodePaths(wave), 0);
  ASSERT_THAT(nodes, SizeIs(1));
  const auto& node = dynamic_cast<const qzData<CoreVectorData>&>(*nodes[0]);
  ASSERT_EQ(node.chunks().back()->samples.size(), 1u);
  EXPECT_EQ(vectorValues(node.chunks().back()->samples[0]), values);
}

TEST_F(GetByPollingTest, ValuesOfOtherSubscribedNodesGoToTheNextPoll) {
  fake_->onAsyncGet = [this](const std::string& path, uint32_t tag) {
    queue(demodEvent(kDemod0, {1000, 1100}));
    queue(timestampedDoubleEvent(path, 10, 1));
    queue(demodEvent(kDemod0, {1200}));
    queue(asyncReplyEvent(path, {{6, 0, tag}}));
  };
  fake_->listings["/dev8/oscs/0/freq"] = {"/dev8/oscs/0/freq"};
  EXPECT_THAT(session_->get(NodePaths("/dev8/oscs/0/freq"), 0), SizeIs(1));
  EXPECT_EQ(session_->pollHolderCount(), 1u);
  const CoreNodeTree tree = session_->poll(0.01, 1, 0);
  EXPECT_THAT(timestamps<CoreDemodSample>(*tree.at(kDemod0)), ElementsAre(1000, 1100, 1200));
}

// Values of other nodes that a get takes off the queue are kept with the default
// poll flags, whatever the last poll asked for, and nothing about them fails the
// get: neither a sample loss in their stream nor a value of an unknown type.
TEST_F(GetByPollingTest, OtherNodesValuesNeverFailTheGet) {
  const std::string freq = "/dev8/oscs/0/freq";
  fake_->listings[freq] = {freq};
  EXPECT_TRUE(session_->poll(0.01, 1, kPollFlagDetect | kPollFlagThrow).empty());
  testsupport::ScriptedEvent unknown = doubleEvent("/dev8/other", 1.0);
  unknown.valueType = 99;
  fake_->onAsyncGet = [&](const std::string& path, uint32_t tag) {
    queue(demodEvent(kDemod0, {1000, 1100, 1200}));
    queue(demodEvent(kDemod0, {1500, 1600}));  // samples lost
    queue(unknown);
    queue(timestampedDoubleEvent(path, 10, 1));
    queue(asyncReplyEvent(path, {{6, 0, tag}}));
  };
  EXPECT_THAT(session_->get(NodePaths(freq), 0), SizeIs(1));
  EXPECT_THAT(log_.startingWith("[warning] A value of '/dev8/other' that arrived during a get was dropped: "),
              SizeIs(1));
  const CoreNodeTree tree = session_->poll(0.01, 1, 0);
  EXPECT_THAT(timestamps<CoreDemodSample>(*tree.at(kDemod0)), ElementsAre(1000, 1100, 1200, 1500, 1600));
  EXPECT_FALSE(as<CoreDemodSample>(tree.at(kDemod0)).chunks().back()->continuousTime.dataloss);

  // A holder that a failed poll left with THROW keeps its flags; its sample
  // loss does not leave the get either.
  queue(demodEvent(kDemod1, {1000, 1100, 1200}));
  queue(demodEvent(kDemod1, {1500, 1600}));
  EXPECT_THROW(session_->poll(0.01, 1, kPollFlagDetect | kPollFlagThrow), QZAPISampleLoss);
  fake_->onAsyncGet = [&](const std::string& path, uint32_t tag) {
    queue(demodEvent(kDemod1, {1700}));
    queue(timestampedDoubleEvent(path, 10, 1));
    queue(asyncReplyEvent(path, {{6, 0, tag}}));
  };
  EXPECT_THAT(session_->get(NodePaths(freq), 0), SizeIs(1));
  EXPECT_THAT(timestamps<CoreDemodSample>(*session_->poll(0.01, 1, 0).at(kDemod1)),
              ElementsAre(1000, 1100, 1200, 1500, 1600, 1700));
}

// On a session that never polls, the values that gets hand on are bounded: a
// holder drops its older values once it took the limit, keeps the newest and
// says so once.
TEST_F(GetByPollingTest, ValuesHandedOnByGetsAreBounded) {
  const std::string freq = "/dev8/oscs/0/freq";
  fake_->listings[freq] = {freq};
  constexpr uint64_t kEventSamples = 8192;  // 512 KiB per event
  uint64_t next = 0;
  fake_->onAsyncGet = [&](const std::string& path, uint32_t tag) {
    std::vector<uint64_t> stamps(kEventSamples);
    for (uint64_t& stamp : stamps) stamp = 100 * next++;
    queue(demodEvent(kDemod0, stamps));
    queue(timestampedDoubleEvent(path, 10, 1));
    queue(asyncReplyEvent(path, {{6, 0, tag}}));
  };
  const uint64_t perEventBytes = kEventSamples * sizeof(CoreDemodSample);
  const int gets = static_cast<int>(2 * ClientSession::kMaxHandedOffBytes / perEventBytes) + 3;
  for (int get = 0; get < gets; ++get) ASSERT_THAT(session_->get(NodePaths(freq), 0), SizeIs(1));
  EXPECT_THAT(log_.startingWith("[warning] Values of subscribed nodes that a get received wait"), SizeIs(1));
  const CoreNodeTree tree = session_->poll(0.01, 1, 0);
  const std::vector<uint64_t> held = timestamps<CoreDemodSample>(*tree.at(kDemod0));
  EXPECT_LE(held.size() * sizeof(CoreDemodSample), ClientSession::kMaxHandedOffBytes);
  EXPECT_GE(held.size() * sizeof(CoreDemodSample), perEventBytes);
  EXPECT_EQ(held.back(), 100 * (next - 1));  // the newest
  for (size_t i = 1; i < held.size(); ++i) ASSERT_EQ(held[i] - held[i - 1], 100u);
}

TEST_F(GetByPollingTest, OverlappingItemsYieldOneNode) {
  answerGets();
  fake_->listings["/dev8/oscs/*/freq"] = {"/dev8/oscs/0/freq"};
  fake_->listings["/dev8/oscs/0/freq"] = {"/dev8/oscs/0/freq"};
  EXPECT_THAT(session_->get(NodePaths("/dev8/oscs/*/freq,/dev8/oscs/0/freq"), 0), SizeIs(1));
}

}  // namespace
}  // namespace vorlix
