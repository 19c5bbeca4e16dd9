/*
 * Runs the blocking connection against a test server in the same process, reached over a loopback
 * port. Tests prepare nodes or failures on the server, call the connection, and compare the
 * results with the requests the server recorded and the messages that were logged. The client
 * takes in pushes while one of its calls runs the event loop, so a push is followed by a read of
 * /barrier before its effect is checked. Events are read by byte offset: a scalar sample is a
 * timestamp of 8 bytes followed by a value of 8 bytes.
 */
#include "connection/capnp/capnp_connection.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <unistd.h>

#include <chrono>
#include <cstring>
#include <functional>
#include <future>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "connection/capnp/testsupport/test_session_server.h"
#include "foundation/testsupport/log_messages.h"
#include "foundation/client_exception.h"
#include "foundation/node_path.h"
#include "nodedata/qz_event.h"
#include "foundation/testsupport/expect_throw.h"

namespace vorlix {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;
using testsupport::ServerError;
using testsupport::TestSample;
using testsupport::TestSessionServer;
using testsupport::TestValue;
using testsupport::TestVector;

// Copies the bytes out instead of casting the pointer, so the offset needs no alignment for T.
template <class T>
T at(const QZEvent& event, size_t offset) {
  T value;
  std::memcpy(&value, event.data + offset, sizeof(T));
  return value;
}

// Reads a text event: the timestamp at offset 0, the length as 32 bits at offset 8, the characters
// from offset 12.
std::string textOf(const QZEvent& event) {
  return std::string(reinterpret_cast<const char*>(event.data + 12), at<uint32_t>(event, 8));
}


class CapnpConnectionTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // On the heap because of its size: one test below receives 262144 samples of 16 bytes, 4 MiB,
    // in a single event.
    event_ = std::make_unique<QZEvent>();
    // The last argument is the node's timestamp, which comes back in the first 8 bytes of an
    // event.
    server_.setNode("/dev1234/demods/0/rate", TestValue(int64_t{1000}), 77);
    server_.setNode("/dev1234/oscs/0/freq", TestValue(1.5e6), 78);
    server_.setNode("/dev1234/features/serial", TestValue(std::string("dev1234")), 79);
    server_.setNode("/barrier", TestValue(int64_t{0}));
    connection_.connect("127.0.0.1", server_.port(), static_cast<QZAPIVersion_enum>(1));
  }

  // A round trip: the server answers after everything it pushed before, so the pushes
  // have been taken in when it returns.
  void barrier() { connection_.getIntegerData(NodePath("/barrier")); }

  // Pushes a batch and returns once the client has taken it in. The barrier lets the client's
  // event loop run; between calls on the connection nothing is received. An empty text from the
  // future means that the push was not refused.
  void push(const std::string& path, std::vector<TestSample> samples) {
    auto done = server_.push(path, std::move(samples));
    barrier();
    ASSERT_EQ(done.get(), "");
  }

  // With values queued, poll returns without using up the time-out. Tests that expect nothing pass
  // a few milliseconds instead of waiting the full second.
  uint64_t poll(int64_t timeoutMs = 1000) { return connection_.poll(*event_, timeoutMs); }

  // Members are destroyed in reverse order: the connection ends while its server is still there,
  // and the log outlives both and catches their last messages.
  testing::LogMessages log_{logging::Severity::trace};
  TestSessionServer server_;
  CapnProtoConnection connection_;
  std::unique_ptr<QZEvent> event_;
};

TEST(CapnpConnectionUnconnected, RefusesOperationsUntilConnected) {
  CapnProtoConnection connection;
  EXPECT_FALSE(connection.isConnected());
  // These three answers are constants and need no server.
  EXPECT_EQ(connection.apiLevel(), 6);
  EXPECT_FALSE(connection.checksServerRevision());
  EXPECT_TRUE(connection.hasHighLevelGetSupport());
  auto event = std::make_unique<QZEvent>();
  // One call for each way into the connection: a read, the three calls that go to the subscription
  // manager, and sync. Without the check in connection() they would use null pointers.
  const std::vector<std::function<void()>> calls = {
      [&] { connection.getDoubleData(NodePath("/dev1/x")); },
      [&] { connection.poll(*event, 1); },
      [&] { connection.subscribe(NodePath("/dev1/x")); },
      [&] { connection.unsubscribe(NodePath("/dev1/x")); },
      [&] { connection.sync(); },
  };
  for (const auto& call : calls) {
    EXPECT_THAT(vorlix::testing::thrownText<ApiConnectionException>(call), HasSubstr("Not connected to a data server."));
  }
}

TEST_F(CapnpConnectionTest, UnimplementedOperationsFailWithTheirTextsAndSendNothing) {
  struct Case {
    std::string text;
    std::function<void()> call;
    // Tells the two exception types apart: the callback setters throw a QZAPIException, the other
    // calls a plain QZException. Text and code 0x8000 are checked for both.
    bool apiException;
  };
  auto& c = connection_;
  const NodePath path("/dev1234/oscs/0/freq");
  const Case cases[] = {
      {"setCancelCallback: Not implemented.", [&] { c.setCancelCallback({}); }, true},
      {"setProgressCallback: Not implemented.", [&] { c.setProgressCallback({}); }, true},
      {"updateDevices: Not implemented.", [&] { c.updateDevices(); }, false},
      {"echoDevice: Not implemented.", [&] { c.echoDevice("dev1234"); }, false},
      {"listNodesJson: Not implemented.", [&] { c.listNodesJson(NodePaths("/dev1234"), 0); }, false},
      {"asyncGetValueAsPollData: Not implemented.", [&] { c.asyncGetValueAsPollData(path, 1); }, false},
      {"Not implemented.", [&] { c.getSample(path, nullptr, 0, 0); }, false},
      {"getComplexData: Not implemented.", [&] { c.getComplexData(path); }, false},
      {"setComplexData: Not implemented.", [&] { c.setComplexData(path, {1, 2}, SetValueMode::normal); }, false},
      {"hasTransactionSupport: Not implemented.", [&] { c.hasTransactionSupport(); }, false},
      {"beginTransaction: Not implemented.", [&] { c.beginTransaction(); }, false},
      {"endTransaction: Not implemented.", [&] { c.endTransaction(); }, false},
      {"asyncSubscribe: Not implemented.", [&] { c.asyncSubscribe(path, true, 1); }, false},
      {"getValueAsPollData: Not implemented.", [&] { c.getValueAsPollData(path); }, false},
      {"setDoubleData: Not implemented.", [&] { c.setDoubleData(path, 1, SetValueMode::normal); }, false},
      {"setDoubleData: Not implemented.", [&] { c.setDoubleData(path, 1, SetValueMode::sync); }, false},
      {"setDoubleData: Not implemented.", [&] { c.setDoubleData(path, 1, SetValueMode::async); }, false},
      {"setDoubleData: Not implemented.", [&] { c.setDoubleData(path, 1, SetValueMode::transactional); }, false},
  };
  for (const auto& testCase : cases) {
    try {
      testCase.call();
      ADD_FAILURE() << "no exception for " << testCase.text;
    } catch (const QZException& e) {
      EXPECT_EQ(std::string(e.what()), testCase.text);
      EXPECT_EQ(e.getCode(), 0x8000);
      EXPECT_EQ(dynamic_cast<const QZAPIException*>(&e) != nullptr, testCase.apiException) << testCase.text;
    }
  }
  // These two succeed and leave nothing but a debug message.
  c.connectDevice("dev1234", "1GbE", "");
  c.disconnectDevice("dev1234");
  EXPECT_TRUE(log_.contains("debug",
      "connectDevice called (devId: dev1234, interface: 1GbE). When using Morvik connectDevice does nothing. "));
  EXPECT_TRUE(
      log_.contains("debug", "disconnectDevice called (devId: dev1234). When using Morvik disconnectDevice does nothing. "));
  // Has no effect on the connection, in spite of its name.
  c.disconnectAndClear();
  EXPECT_TRUE(c.isConnected());
  EXPECT_FALSE(c.isTamberServer());
  // Checked after all the calls above, so it covers the refused ones as well as the ones that
  // merely log.
  EXPECT_TRUE(server_.requests().empty());
}

TEST_F(CapnpConnectionTest, GetsValuesOfTheirOwnKindOnly) {
  EXPECT_EQ(connection_.getIntegerData(NodePath("/dev1234/demods/0/rate")), 1000);
  EXPECT_EQ(connection_.getDoubleData(NodePath("/dev1234/oscs/0/freq")), 1.5e6);
  // Text can be read as bytes: the seven characters come back without a terminator.
  EXPECT_EQ(connection_.getBinaryData(NodePath("/dev1234/features/serial")),
            (std::vector<uint8_t>{'d', 'e', 'v', '1', '2', '3', '4'}));

  // Numbers are not converted into each other. An integer node read as a double fails, and the
  // message names the path and both types.
  const auto mismatch = vorlix::testing::thrownText<ApiInternalException>(
      [&] { connection_.getDoubleData(NodePath("/dev1234/demods/0/rate")); });
  EXPECT_THAT(mismatch, HasSubstr("Cannot get the value at path '/dev1234/demods/0/rate' as a double because it "
                                  "is of type int64_t and the two types are incompatible"));
  EXPECT_THAT(mismatch, HasSubstr("QZAPIInternalException"));
}

TEST_F(CapnpConnectionTest, ServerErrorsAndEmptyAnswersBecomeTypedExceptions) {
  // The server's code must survive the way through the promise and the held exception: 0x4006 goes
  // in here and comes out of getCode below.
  server_.failPath("/dev1234/locked", ServerError{0x4006, "Node is read-only."});
  server_.answerEmpty("/dev1234/empty");
  try {
    connection_.getIntegerData(NodePath("/dev1234/locked"));
    FAIL() << "no exception";
  } catch (const ApiServerException& e) {
    EXPECT_EQ(e.getCode(), 0x4006);
    EXPECT_THAT(e.what(), HasSubstr("Extended information: Node is read-only."));
  }
  // The reply to a set takes another branch of parse than the reply to a read, so the same refusal
  // is checked there too.
  EXPECT_THAT(vorlix::testing::thrownText<ApiServerException>([&] { connection_.setString(NodePath("/dev1234/locked"), "x", SetValueMode::normal); }),
              HasSubstr("Node is read-only."));
  // A reply without any result is neither success nor a server error; reads and sets both report
  // it as an internal exception.
  const std::string empty = "Received non-conformant response from server.";
  EXPECT_THAT(vorlix::testing::thrownText<ApiInternalException>([&] { connection_.getDoubleData(NodePath("/dev1234/empty")); }),
              HasSubstr(empty));
  EXPECT_THAT(vorlix::testing::thrownText<ApiInternalException>(
                  [&] { connection_.setIntegerData(NodePath("/dev1234/empty"), 1, SetValueMode::sync); }),
              HasSubstr(empty));
  // Two calls met the empty node, one read and one set, hence two equal warnings. The refusals by
  // the locked node add none.
  EXPECT_EQ(log_.messages("warning"),
            std::vector<std::string>(2, "Server returned an empty response, which is not allowed"));
  // The connection stays usable after failures.
  EXPECT_EQ(connection_.getIntegerData(NodePath("/dev1234/demods/0/rate")), 1000);
}

// Covers the sync and normal modes, which must look the same to the server: each request is
// recorded with mode=1.
TEST_F(CapnpConnectionTest, SetsAreSentSynchronousWhateverTheMode) {
  EXPECT_EQ(connection_.setIntegerData(NodePath("/dev1234/demods/0/rate"), 2000, SetValueMode::sync), std::nullopt);
  connection_.setString(NodePath("/dev1234/name"), "probe", SetValueMode::normal);
  // Empty binary data is still sent and makes a vector node without bytes, not an error.
  connection_.setBinaryData(NodePath("/dev1234/blob"), {}, SetValueMode::normal);
  const double wave[] = {1.0, -2.0, 3.5};
  connection_.setVector(NodePath("/dev1234/wave"), wave, static_cast<QZVectorElementType_enum>(5), 3,
                        SetValueMode::normal);
  // A null pointer is accepted with a count of 0; the element type 8 arrives nevertheless.
  connection_.setVector(NodePath("/dev1234/none"), nullptr, static_cast<QZVectorElementType_enum>(8), 0,
                        SetValueMode::normal);

  EXPECT_EQ(server_.node("/dev1234/demods/0/rate"), TestValue(int64_t{2000}));
  EXPECT_EQ(server_.node("/dev1234/name"), TestValue(std::string("probe")));
  EXPECT_EQ(server_.node("/dev1234/blob"), TestValue(TestVector{0, 0, 0, {}}));
  // Three doubles make 3 * 8 = 24 bytes, and the second field is the element type given to
  // setVector. The bytes are expected exactly as they lie in memory.
  TestVector expectedWave{0, 5, 0, std::vector<uint8_t>(24)};
  std::memcpy(expectedWave.data.data(), wave, 24);
  EXPECT_EQ(server_.node("/dev1234/wave"), TestValue(expectedWave));
  EXPECT_EQ(server_.node("/dev1234/none"), TestValue(TestVector{0, 8, 0, {}}));
  EXPECT_THAT(server_.requests(),
              ElementsAre("setValue /dev1234/demods/0/rate mode=1", "setValue /dev1234/name mode=1",
                          "setValue /dev1234/blob mode=1", "setValue /dev1234/wave mode=1",
                          "setValue /dev1234/none mode=1"));
}

TEST_F(CapnpConnectionTest, AsynchronousSetFailuresAreCollectedByTheNextSetWithoutFailingIt) {
  server_.failPath("/dev1234/locked", ServerError{0x4006, "Node is read-only."});
  // Returns without an exception although the server will refuse the set; the outcome waits in the
  // client's pending list.
  connection_.setIntegerData(NodePath("/dev1234/locked"), 1, SetValueMode::async);
  connection_.setIntegerData(NodePath("/dev1234/a"), 5, SetValueMode::async);
  EXPECT_EQ(server_.node("/dev1234/a"), std::nullopt);  // not sent before the loop runs
  // This set waits for the outcomes of locked, a and b together. The failure of locked is logged,
  // but the call returns the result of the last one, its own, and so succeeds.
  connection_.setIntegerData(NodePath("/dev1234/b"), 6, SetValueMode::normal);
  EXPECT_EQ(server_.node("/dev1234/a"), TestValue(int64_t{5}));
  EXPECT_EQ(server_.node("/dev1234/b"), TestValue(int64_t{6}));
  // Compared before sync is called, as sync would add a debug message of its own: this server has
  // no sync node.
  EXPECT_EQ(log_.messages("debug"), std::vector<std::string>{"Setting of path /dev1234/locked failed"});

  EXPECT_THAT(vorlix::testing::thrownText<ApiInternalException>(
                  [&] { connection_.setIntegerData(NodePath("/dev1234/c"), 7, SetValueMode::transactional); }),
              HasSubstr("Transactional set mode is not supported"));
  // Left pending on purpose across the refused set that follows, which must neither wait for it
  // nor lose it.
  connection_.setIntegerData(NodePath("/dev1234/d"), 8, SetValueMode::async);
  EXPECT_THAT(vorlix::testing::thrownText<ApiInternalException>(
                  [&] { connection_.setString(NodePath("/dev1234/c"), "x", SetValueMode::transactional); }),
              HasSubstr("Transactional set mode is not supported"));
  connection_.sync();  // waits for the pending asynchronous set
  EXPECT_EQ(server_.node("/dev1234/c"), std::nullopt);
  EXPECT_EQ(server_.node("/dev1234/d"), TestValue(int64_t{8}));
  // The refused sets must not have reached the server at all, so no request may name their path.
  auto requests = server_.requests();
  EXPECT_EQ(std::count_if(requests.begin(), requests.end(),
                          [](const std::string& r) { return r.find("/dev1234/c") != std::string::npos; }),
            0);
}

TEST_F(CapnpConnectionTest, ListsNodesInTheServersOrder) {
  EXPECT_THAT(connection_.listNodes(NodePaths("/dev1234/demods"), 3), ElementsAre("/dev1234/demods/0/rate"));
  // The expected order is neither alphabetical nor the order in which SetUp created the nodes, so
  // a client that sorted the list would fail here.
  EXPECT_THAT(connection_.listNodes(NodePaths("/dev1234"), 0),
              ElementsAre("/dev1234/oscs/0/freq", "/dev1234/features/serial", "/dev1234/demods/0/rate"));
  EXPECT_THAT(server_.requests(), ElementsAre("listNodes /dev1234/demods flags=3", "listNodes /dev1234 flags=0"));
  // An error for a listing is thrown by the call itself, unlike the one for getNodeEvents.
  server_.failPath("/nothing", ServerError{0x4003, "Path not found"});
  EXPECT_THAT(vorlix::testing::thrownText<ApiServerException>([&] { connection_.listNodes(NodePaths("/nothing"), 0); }),
              HasSubstr("Path not found"));
}

TEST_F(CapnpConnectionTest, LazyEventsFillEventsAsOftenAsAsked) {
  auto events = connection_.getNodeEvents(NodePaths("/dev1234/oscs/0/freq"), 5);
  ASSERT_EQ(events.size(), 1u);
  auto second = std::make_unique<QZEvent>();
  // 16 bytes are one sample: 8 for the timestamp and 8 for the double. Filling a second event from
  // the same source must give the same content.
  EXPECT_EQ(events[0]->populate(*event_), 16u);
  EXPECT_EQ(events[0]->populate(*second), 16u);
  for (const QZEvent* e : {event_.get(), second.get()}) {
    EXPECT_EQ(e->valueType, 32u);
    EXPECT_EQ(e->count, 1u);
    // Events carry the path in capitals, while the request keeps the caller's spelling.
    EXPECT_STREQ(e->path, "/DEV1234/OSCS/0/FREQ");
    EXPECT_EQ(at<uint64_t>(*e, 0), 78u);
    EXPECT_EQ(at<double>(*e, 8), 1.5e6);
  }
  // One request for two filled events: populate works on the answer already received and does not
  // ask again.
  EXPECT_THAT(server_.requests(), ElementsAre("getValue /dev1234/oscs/0/freq"));
  EXPECT_TRUE(log_.contains("debug", "Flags 5 will be ignored when getting path /dev1234/oscs/0/freq"));

  // A server error is reported when the event is filled, every time.
  server_.failPath("/dev1234/gone", ServerError{0x4003, "Path not found"});
  // This call succeeds although the path fails; the list holds one event that carries the error.
  auto failing = connection_.getNodeEvents(NodePaths("/dev1234/gone"), 0);
  ASSERT_EQ(failing.size(), 1u);
  for (int i = 0; i < 2; ++i) {
    // A leftover type from earlier use, so that the 0 expected below proves that a failing
    // populate clears the event.
    event_->valueType = 32;
    try {
      failing[0]->populate(*event_);
      ADD_FAILURE() << "no exception";
    } catch (const ApiServerException& e) {
      EXPECT_EQ(e.getCode(), 0x4003);
      EXPECT_THAT(e.what(), HasSubstr("Path not found"));
    }
    EXPECT_EQ(event_->valueType, 0u);
  }
}

// The events own a copy of their answer: they outlive a disconnect and the
// connection itself, and may end on another thread (as the module threads' sessions
// hand them on), without touching the connection's RPC system.
TEST_F(CapnpConnectionTest, LazyEventsOutliveTheConnectionAndEndOnAnyThread) {
  auto kept = connection_.getNodeEvents(NodePaths("/dev1234/oscs/0/freq"), 0);
  auto elsewhere = connection_.getNodeEvents(NodePaths("/dev1234/features/serial"), 0);
  ASSERT_EQ(kept.size(), 1u);
  ASSERT_EQ(elsewhere.size(), 1u);
  connection_.disconnect();
  EXPECT_EQ(kept[0]->populate(*event_), 16u);
  EXPECT_EQ(at<double>(*event_, 8), 1.5e6);

  // A connection of its own, destroyed as a whole while its event lives on, whereas connection_
  // above is just disconnected.
  auto own = std::make_unique<CapnProtoConnection>();
  own->connect("127.0.0.1", server_.port(), static_cast<QZAPIVersion_enum>(1));
  auto outliving = own->getNodeEvents(NodePaths("/dev1234/demods/0/rate"), 0);
  own.reset();
  EXPECT_EQ(outliving[0]->populate(*event_), 16u);
  EXPECT_EQ(at<int64_t>(*event_, 8), 1000);

  // Both lists move into the thread and are cleared there, so that the events are destroyed away
  // from the thread that ran the connection. The lambda is mutable because it changes what it
  // captured.
  std::thread([events = std::move(elsewhere), outliving = std::move(outliving)]() mutable {
    auto record = std::make_unique<QZEvent>();
    // The comma operator fills the record first and then passes it on to textOf.
    EXPECT_EQ(textOf((events[0]->populate(*record), *record)), "dev1234");
    events.clear();
    outliving.clear();
  }).join();
}

TEST_F(CapnpConnectionTest, PollTimesOutWithAClearedEvent) {
  // Stale content from an earlier delivery; a poll without values has to clear it, or a caller
  // would take it for new data.
  event_->valueType = 32;
  event_->count = 3;
  std::strcpy(event_->path, "/STALE");
  const auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(poll(30), 0u);
  // Checks for 25 ms instead of the full 30 to leave some room for the timer's resolution.
  EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(25));
  EXPECT_EQ(event_->valueType, 0u);
  EXPECT_EQ(event_->count, 0u);
  EXPECT_EQ(event_->path[0], 0);

  // The time-out counts from the call, however long the connection was idle before.
  std::this_thread::sleep_for(std::chrono::milliseconds(60));
  // The pause of 60 ms is longer than the time-out of 30 ms. A deadline counted from the loop's
  // last activity would already have passed, and poll would return at once.
  const auto again = std::chrono::steady_clock::now();
  EXPECT_EQ(poll(30), 0u);
  EXPECT_GE(std::chrono::steady_clock::now() - again, std::chrono::milliseconds(25));
}

TEST_F(CapnpConnectionTest, SubscribedPathsAreDeliveredInTurn) {
  connection_.subscribe(NodePath("/dev1234/b"));
  connection_.subscribe(NodePath("/dev1234/a"));
  connection_.subscribe(NodePath("/dev1234/a"));  // already subscribed: no request
  // Three calls but two requests: the repeated subscription is answered by the client itself.
  EXPECT_THAT(server_.requests(), ElementsAre("subscribe /dev1234/b", "subscribe /dev1234/a"));
  char host[1024] = {};
  ::gethostname(host, sizeof(host));
  // The subscriber id sent to the server is the local host name, the same for both requests.
  EXPECT_THAT(server_.subscriberIds(), ElementsAre(host, host));

  // A path keeps more values than one event takes (texts go one per event), and the
  // busier path must not starve the other.
  push("/dev1234/a", {{1, TestValue(std::string("a1"))}, {2, TestValue(std::string("a2"))},
                      {3, TestValue(std::string("a3"))}, {4, TestValue(std::string("a4"))}});
  push("/dev1234/b", {{1, TestValue(std::string("b1"))}, {2, TestValue(std::string("b2"))}});
  std::vector<std::string> delivered;
  for (int i = 0; i < 6; ++i) {
    const uint64_t bytes = poll();
    ASSERT_EQ(event_->valueType, 38u);
    // 12 bytes of timestamp and length, 2 characters, and one more byte behind the text.
    EXPECT_EQ(bytes, 12u + 2 + 1);
    delivered.push_back(std::string(event_->path) + "=" + textOf(*event_));
  }
  // The two paths take turns while both have values; after b2 the queue of b is empty, and a
  // delivers the rest without a gap.
  EXPECT_THAT(delivered, ElementsAre("/DEV1234/A=a1", "/DEV1234/B=b1", "/DEV1234/A=a2", "/DEV1234/B=b2",
                                     "/DEV1234/A=a3", "/DEV1234/A=a4"));
  EXPECT_EQ(poll(5), 0u);
}

TEST_F(CapnpConnectionTest, APathWithMoreScalarsThanOneEventTakesContinuesInTheNextPoll) {
  connection_.subscribe(NodePath("/dev1234/demods/0/x"));
  std::vector<TestSample> samples;
  // The timestamp equals the index, so a lost, repeated or misplaced sample would show at the
  // border between the two events.
  for (int i = 0; i < 300000; ++i) samples.push_back({static_cast<uint64_t>(i), TestValue(double(i))});
  push("/dev1234/demods/0/x", std::move(samples));
  // 262144 samples of 16 bytes fill the 4 MiB of one event; 300000 - 262144 = 37856 remain for the
  // next poll.
  EXPECT_EQ(poll(), 262144u * 16);
  EXPECT_EQ(event_->count, 262144u);
  EXPECT_EQ(poll(), 37856u * 16);
  EXPECT_EQ(event_->count, 37856u);
  EXPECT_EQ(at<uint64_t>(*event_, 0), 262144u);
  // The last sample of the second event has index 37855 there, and 262144 + 37855 = 299999. The 8
  // skips its timestamp.
  EXPECT_EQ(at<double>(*event_, 37855 * 16 + 8), 299999.0);
}

TEST_F(CapnpConnectionTest, RunsOfMixedKindsMakeOneEventPerRun) {
  connection_.subscribe(NodePath("/dev1234/mixed"));
  // An event holds values of one type, so the batch splits wherever the type changes: one double,
  // one integer, then two doubles.
  push("/dev1234/mixed", {{1, TestValue(1.5)}, {2, TestValue(int64_t{2})}, {3, TestValue(3.5)}, {4, TestValue(4.5)}});
  poll();
  EXPECT_EQ(event_->valueType, 32u);
  EXPECT_EQ(event_->count, 1u);
  poll();
  EXPECT_EQ(event_->valueType, 33u);
  EXPECT_EQ(at<int64_t>(*event_, 8), 2);
  poll();
  EXPECT_EQ(event_->count, 2u);
  // Offset 24 is the value of the second sample: 16 bytes for the first one and 8 for the
  // timestamp.
  EXPECT_EQ(at<double>(*event_, 24), 4.5);
}

TEST_F(CapnpConnectionTest, AValueThatCannotBeDeliveredIsReportedOnceAndDropped) {
  connection_.subscribe(NodePath("/dev1234/wave"));
  // The second field is the element type, and 9 is one that the client does not know. The push
  // itself is accepted; the error appears when the value's turn comes in poll.
  TestVector bad{67, 9, 0, {1, 2, 3}};
  push("/dev1234/wave", {{1, TestValue(std::string("before"))}, {2, TestValue(bad)}, {3, TestValue(std::string("after"))}});
  poll();
  EXPECT_EQ(textOf(*event_), "before");
  // The value before it was delivered intact by the previous poll, and the failing poll leaves a
  // cleared event behind.
  EXPECT_THAT(vorlix::testing::thrownText<ApiInternalException>([&] { poll(); }), HasSubstr("type indentifier '9'"));
  EXPECT_EQ(event_->valueType, 0u);
  // The bad value was dropped with its error. Were it kept, each further poll would fail and the
  // value after it would stay out of reach.
  poll();
  EXPECT_EQ(textOf(*event_), "after");
  EXPECT_EQ(poll(5), 0u);
}

TEST_F(CapnpConnectionTest, SyncDiscardsValuesOlderThanTheServersSyncPoint) {
  connection_.subscribe(NodePath("/dev1234/x"));
  push("/dev1234/x", {{10, TestValue(1.0)}, {20, TestValue(2.0)}, {30, TestValue(3.0)}});

  // Without a sync node nothing is discarded and sync still succeeds.
  connection_.sync();
  EXPECT_TRUE(log_.contains("debug", "Failed to fetch from the data-server the sync timestamp. The buffers of the "
                            "subscriptions won't be cleared."));
  // The three values queued before the failed sync are still there and come as one event.
  poll();
  EXPECT_EQ(event_->count, 3u);

  push("/dev1234/x", {{10, TestValue(1.0)}, {20, TestValue(2.0)}, {30, TestValue(3.0)}});
  // Value 999 and timestamp 20 differ on purpose: taking the value for the sync point would
  // discard all three samples.
  server_.setNode("/raw/stats/sync", TestValue(int64_t{999}), 20);
  connection_.sync();
  poll();
  ASSERT_EQ(event_->count, 2u);
  EXPECT_EQ(at<uint64_t>(*event_, 0), 20u);  // a value at the sync point stays
  EXPECT_EQ(at<uint64_t>(*event_, 16), 30u);

  // Values older than the sync point are refused, but not the newer ones of the same batch.
  push("/dev1234/x", {{15, TestValue(1.5)}, {25, TestValue(2.5)}, {19, TestValue(1.9)}, {35, TestValue(3.5)}});
  // The sync point stays in force for later pushes: of 15, 25, 19 and 35 the first and third lie
  // before 20 and are dropped, though they arrive after sync.
  poll();
  ASSERT_EQ(event_->count, 2u);
  EXPECT_EQ(at<uint64_t>(*event_, 0), 25u);
  EXPECT_EQ(at<uint64_t>(*event_, 16), 35u);
}

TEST_F(CapnpConnectionTest, UnsubscribeEndsTheStreamAtTheServersNextPush) {
  // Nothing is subscribed yet, so the list is empty; an unknown path is not an error.
  EXPECT_THAT(connection_.unsubscribe(NodePath("/dev1234/x")), ::testing::IsEmpty());
  connection_.subscribe(NodePath("/dev1234/x"));
  push("/dev1234/x", {{1, TestValue(1.0)}});
  EXPECT_THAT(connection_.unsubscribe(NodePath("/dev1234/x")), ElementsAre("/dev1234/x"));
  EXPECT_EQ(poll(5), 0u);  // queued values go with the subscription

  // The server still holds its handle, as unsubscribe sent no message. In call mode the push gets
  // its own reply, so the refusal is visible at once.
  auto refused = server_.push("/dev1234/x", {{2, TestValue(2.0)}}, TestSessionServer::PushMode::call);
  barrier();
  EXPECT_THAT(refused.get(), HasSubstr("Client requested to unsubscribe from node /dev1234/x"));
  EXPECT_EQ(poll(5), 0u);
  // Streamed by a data server, the refusal fails a later push of the stream.
  std::string streamed;
  // A streaming call can report success before its answer is known, so the error turns up at some
  // later push. The loop allows for 20 of them.
  for (int i = 0; i < 20 && streamed.empty(); ++i) {
    auto outcome = server_.push("/dev1234/x", {{2, TestValue(2.0)}});
    barrier();
    streamed = outcome.get();
  }
  EXPECT_THAT(streamed, HasSubstr("Client requested to unsubscribe from node /dev1234/x"));

  // Subscribing again opens a new stream.
  connection_.subscribe(NodePath("/dev1234/x"));
  // The count includes the refused first handle: subscribing again passes a new one instead of
  // reviving the old.
  EXPECT_EQ(server_.handleCount("/dev1234/x"), 2u);
  push("/dev1234/x", {{3, TestValue(3.0)}});
  poll();
  EXPECT_EQ(at<double>(*event_, 8), 3.0);
}

TEST_F(CapnpConnectionTest, WildcardsAndRefusedSubscriptions) {
  EXPECT_THAT(vorlix::testing::thrownText<ApiInternalException>([&] { connection_.subscribe(NodePath("/dev1234/*/x")); }),
              HasSubstr("Subscription using wildcards is not supported."));
  EXPECT_THAT(vorlix::testing::thrownText<ApiInternalException>([&] { connection_.unsubscribe(NodePath("/dev1234/demods/*")); }),
              HasSubstr("Unsubscribe using wildcards is not supported."));
  // Wildcards are rejected by the client, so the server has seen no request so far.
  EXPECT_TRUE(server_.requests().empty());

  server_.failPath("/dev1234/secret", ServerError{0x4003, "Path not found"});
  EXPECT_THAT(vorlix::testing::thrownText<ApiServerException>([&] { connection_.subscribe(NodePath("/dev1234/secret")); }),
              HasSubstr("Path not found"));
  // The handle reached the server with the request that failed. The client must have ended its
  // half, so a push on it is refused instead of queued.
  auto refused = server_.push("/dev1234/secret", {{1, TestValue(1.0)}}, TestSessionServer::PushMode::call);
  barrier();
  EXPECT_THAT(refused.get(), HasSubstr("Client requested to unsubscribe from node /dev1234/secret"));
  // The failed subscription was not recorded either, so there is nothing to remove.
  EXPECT_THAT(connection_.unsubscribe(NodePath("/dev1234/secret")), ::testing::IsEmpty());
}

TEST(CapnpConnectionQueue, AFullQueueDropsItsOldestValues) {
  testing::LogMessages log;
  TestSessionServer server;
  server.setNode("/barrier", TestValue(int64_t{0}));
  // The first limit allows three queued values per subscription; the batch below has five.
  CapnProtoConnection connection(SubscriptionQueueLimits{3, 1 << 20});
  connection.connect("127.0.0.1", server.port(), static_cast<QZAPIVersion_enum>(6));
  connection.subscribe(NodePath("/dev1/x"));
  auto pushed = server.push("/dev1/x", {{1, TestValue(1.0)}, {2, TestValue(2.0)}, {3, TestValue(3.0)},
                                        {4, TestValue(4.0)}, {5, TestValue(5.0)}});
  // Serves as the barrier of the fixture, which this test does without because it needs its own
  // queue limits.
  connection.getIntegerData(NodePath("/barrier"));
  ASSERT_EQ(pushed.get(), "");
  auto event = std::make_unique<QZEvent>();
  connection.poll(*event, 1000);
  ASSERT_EQ(event->count, 3u);
  // Values 1 and 2 are gone, and 3, 4 and 5 remain. Offset 32 is the timestamp of the third
  // sample.
  EXPECT_EQ(at<uint64_t>(*event, 0), 3u);
  EXPECT_EQ(at<uint64_t>(*event, 32), 5u);
  // Two values were dropped from one batch, but the warning appears once.
  EXPECT_EQ(log.messages("warning"),
            std::vector<std::string>{"Subscription queue of /dev1/x is full; the oldest values were dropped."});
}

TEST(CapnpConnectionFailures, AnUnreachableOrVanishingServerFailsTheWaitingOperation) {
  {
    CapnProtoConnection connection;
    uint16_t port = 0;
    {
      // Lives just long enough to learn a port that no server listens on afterwards.
      TestSessionServer gone;
      port = gone.port();
    }
    connection.connect("127.0.0.1", port, static_cast<QZAPIVersion_enum>(6));
    // Connecting does not wait for the server, so it succeeds here; the failure belongs to the
    // first read.
    EXPECT_TRUE(connection.isConnected());
    EXPECT_THAT(vorlix::testing::thrownText<ApiConnectionException>([&] { connection.getIntegerData(NodePath("/dev1/x")); }),
                HasSubstr("QZAPIConnectionException"));
  }
  {
    TestSessionServer server;
    // Keeps the read below waiting, so that the server goes away while the client is inside its
    // event loop.
    server.neverAnswer("/dev1/slow");
    CapnProtoConnection connection;
    connection.connect("127.0.0.1", server.port(), static_cast<QZAPIVersion_enum>(6));
    // Stops the server from a second thread because the main thread is blocked in the read; the 50
    // ms give the request time to get under way.
    std::thread stopper([&] {
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
      server.stop();
    });
    EXPECT_THAT(vorlix::testing::thrownText<ApiConnectionException>([&] { connection.getDoubleData(NodePath("/dev1/slow")); }),
                HasSubstr("QZAPIConnectionException"));
    // Joined before the block ends, as the thread uses the server by reference.
    stopper.join();
  }
}

TEST(CapnpConnectionReconnect, ConnectsAgainToAnotherServerWithoutTheOldSubscriptions) {
  TestSessionServer first;
  TestSessionServer second;
  // The same path with different values shows which server answered.
  first.setNode("/dev1/x", TestValue(int64_t{1}));
  second.setNode("/dev1/x", TestValue(int64_t{2}));
  CapnProtoConnection connection;
  connection.connect("127.0.0.1", first.port(), static_cast<QZAPIVersion_enum>(6));
  EXPECT_EQ(connection.getIntegerData(NodePath("/dev1/x")), 1);
  connection.subscribe(NodePath("/dev1/x"));
  connection.disconnect();
  EXPECT_FALSE(connection.isConnected());
  connection.connect("127.0.0.1", second.port(), static_cast<QZAPIVersion_enum>(6));
  EXPECT_EQ(connection.getIntegerData(NodePath("/dev1/x")), 2);
  // The subscription was made on the first server and ended with that connection; the second
  // connection starts with none.
  EXPECT_THAT(connection.unsubscribe(NodePath("/dev1/x")), ::testing::IsEmpty());
}

}  // namespace
}  // namespace vorlix
