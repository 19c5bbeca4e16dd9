/*
 * Drives BinmsgConnection through its public calls against a simulated server and compares what
 * the client reports with what the server recorded. A typical test sets SimServerOptions, starts a
 * server, connects with shortened time-outs, then issues requests or polls and checks values,
 * exceptions, captured log lines or the request types the server saw. The cases run from the
 * handshake and its version gates through requests and polling to dropped data and broken
 * connections. Timing matters in many of them: a sleep lets frames arrive or a deadline pass
 * before the next request looks at the queue, and the loops carry a limit so that a missing event
 * ends in a failed check.
 */
#include "connection/binmsg/binmsg_connection.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstring>
#include <memory>
#include <thread>

#include "foundation/testsupport/log_messages.h"
#include "connection/testsupport/binmsg_test_client.h"
#include "connection/testsupport/sim_server_process.h"
#include "foundation/client_exception.h"
#include "foundation/node_path.h"
#include "foundation/qz_exception.h"
#include "foundation/version_triple.h"
#include "nodedata/qz_event.h"

namespace vorlix {
namespace {

using namespace std::chrono_literals;
using testing::connectTo;
using testing::shortTimeouts;
using testing::withRevision;
using simserver::FaultOptions;
using simserver::SimServerOptions;

// The client line carries this number after the letter r. One expectation below spells the line
// out with its digits, so a change here has to be made there as well.
constexpr uint32_t kOwnPacked = 369658088;  // 22 << 24 | 8 << 16 | 35048

// Holds the event record that poll fills, on the heap. Some loops read valueType before their
// first poll, so they rely on the record starting out with 0 there, which is also what poll leaves
// when nothing arrived.
struct Event {
  std::unique_ptr<QZEvent> record = std::make_unique<QZEvent>();
  QZEvent& operator*() { return *record; }
};

TEST(BinmsgConnection, NewConnectionIsUnconnectedWithDefaults) {
  BinmsgConnection connection;
  EXPECT_FALSE(connection.isConnected());
  EXPECT_EQ(connection.apiLevel(), QZ_API_LEVEL_1);
  EXPECT_FALSE(connection.isTamberServer());
  EXPECT_FALSE(connection.hasTransactionSupport());
  EXPECT_FALSE(connection.hasHighLevelGetSupport());
  EXPECT_TRUE(connection.checksServerRevision());
  // Without a transport a request has to fail at once with the connection error, and so does a
  // poll, even one with a time-out of 0.
  EXPECT_THROW(connection.getDoubleData(NodePath("/qz/clockbase")), ApiConnectionException);
  Event event;
  EXPECT_THROW(connection.poll(*event, 0), ApiConnectionException);
}

// Pins what the client sends and which features it switches on, for pairs of server revision and
// API level. Levels 0 and 1 get the line without v4, levels 4 to 6 the line with it, while the
// feature flags follow the server revision alone: the newest server grants the same three at level
// 0 as at level 6.
TEST(BinmsgConnection, ProtocolLineAndGatesFollowLevelAndServerVersion) {
  const std::string below4 = "proto bin r" + std::to_string(kOwnPacked);
  const std::string from4 = "proto bin v4 r" + std::to_string(kOwnPacked);
  struct Case {
    uint32_t revision;
    QZAPIVersion_enum level;
    std::string line;
    bool acknowledged, transactions, newerFrames;
  };
  // A revision reads as two digits of major version, two of minor and five of build: 220435000 is
  // 22.4.35000, and 63300 is 0.0.63300. The rows bracket the limits of the gates: transactions
  // begin between 50000 and 63300, acknowledged sets after 63300 and by 22.2.0, and the newer
  // transaction frames after 22.2.0 and by 22.4.35000.
  const std::vector<Case> cases = {
      {220835048, QZ_API_LEVEL_6, from4, true, true, true},
      {220835048, QZ_API_LEVEL_5, from4, true, true, true},
      {220835048, QZ_API_LEVEL_4, from4, true, true, true},
      {220835048, QZ_API_LEVEL_1, below4, true, true, true},
      {220835048, QZ_API_LEVEL_0, below4, true, true, true},
      {220435000, QZ_API_LEVEL_6, from4, true, true, true},
      {220200000, QZ_API_LEVEL_6, from4, true, true, false},
      {63300, QZ_API_LEVEL_6, from4, false, true, false},
      {50000, QZ_API_LEVEL_6, from4, false, false, false},
  };
  EXPECT_EQ(from4, "proto bin v4 r369658088");
  // A fresh server per case keeps its record of client lines down to the single line of this
  // connection, so the comparison with a one-element vector also shows that the line is sent once.
  for (const auto& c : cases) {
    auto server = testing::startSimServer(withRevision(c.revision));
    auto connection = connectTo(*server, c.level);
    EXPECT_TRUE(connection->isConnected());
    EXPECT_EQ(connection->apiLevel(), c.level);
    EXPECT_EQ(server->clientLines(), std::vector<std::string>{c.line}) << c.revision << " level " << c.level;
    EXPECT_EQ(connection->serverVersion(), VersionTriple::fromRevision(c.revision));
    EXPECT_EQ(connection->hasAcknowledgedSetValues(), c.acknowledged) << c.revision;
    EXPECT_EQ(connection->hasTransactionSupport(), c.transactions) << c.revision;
    // High-level get has no column of its own: it is expected to be present exactly when
    // transactions are.
    EXPECT_EQ(connection->hasHighLevelGetSupport(), c.transactions) << c.revision;
    EXPECT_EQ(connection->hasNewerTransactionFrames(), c.newerFrames) << c.revision;
    EXPECT_FALSE(connection->isTamberServer());
  }
}

TEST(BinmsgConnection, WarnsAboutMissingServerFeatures) {
  // The capture has to exist before the connection is made, because the warnings are written
  // during connect.
  testing::LogMessages log;
  auto server = testing::startSimServer(withRevision(50000));
  auto connection = connectTo(*server);
  EXPECT_TRUE(log.contains("warning", "Data Server does not return acknowledged values for syncSet."));
  EXPECT_TRUE(log.contains("warning", "Data Server without support of transactions and high-level get."));
}

// The gates belong to the session and not to the object. Connecting again without a disconnect
// must work them out afresh, or the client would send transaction requests to a server that does
// not know them.
TEST(BinmsgConnection, ReconnectingToAnOlderServerClearsTheGates) {
  auto current = testing::startSimServer();
  auto older = testing::startSimServer(withRevision(50000));
  auto connection = connectTo(*current);
  ASSERT_TRUE(connection->hasTransactionSupport());
  connection->connect("127.0.0.1", older->port(), QZ_API_LEVEL_6);
  EXPECT_FALSE(connection->hasTransactionSupport());
  EXPECT_FALSE(connection->hasHighLevelGetSupport());
  EXPECT_FALSE(connection->hasAcknowledgedSetValues());
  // The revision read back proves that requests now go to the second server, since the first one
  // would answer with another number.
  EXPECT_EQ(connection->getIntegerData(NodePath("/qz/about/revision")), 50000);
}

// Tests the minimum revision on both sides of its limit for the two kinds of server: 26999 is
// refused and 27000 accepted, 34345 refused and 34346 accepted for Tamber. A refusal must leave
// the object unconnected and log both versions.
TEST(BinmsgConnection, RefusesServersBelowTheMinimumRevision) {
  struct Case {
    bool tamber;
    uint32_t revision;
    bool accepted;
    std::string logLine;
  };
  const std::vector<Case> cases = {
      {false, 26999, false, "Data Server v0.0.26999 is below minimum v0.0.27000 required by API 22.8.35048"},
      {false, 27000, true, ""},
      {true, 34345, false, "Data Server v0.0.34345 is below minimum v0.0.34346 required by API 22.8.35048"},
      {true, 34346, true, ""},
  };
  for (const auto& c : cases) {
    testing::LogMessages log;
    SimServerOptions options = withRevision(c.revision);
    options.tamber = c.tamber;
    auto server = testing::startSimServer(options);
    BinmsgConnection connection(shortTimeouts());
    if (c.accepted) {
      // Level 1 is used because both kinds of server accept it. A Tamber server refuses level 4,
      // which would hide the result of the revision check.
      connection.connect("127.0.0.1", server->port(), QZ_API_LEVEL_1);
      EXPECT_TRUE(connection.isConnected());
      EXPECT_EQ(connection.isTamberServer(), c.tamber);
    } else {
      EXPECT_THROW(connection.connect("127.0.0.1", server->port(), QZ_API_LEVEL_1), ApiConnectionException);
      EXPECT_FALSE(connection.isConnected());
      EXPECT_EQ(connection.apiLevel(), QZ_API_LEVEL_1);
      EXPECT_TRUE(log.contains("error", c.logLine)) << c.revision;
    }
  }
}

// A Tamber server gets the short client lines without a revision, has acknowledged sets but
// neither transactions nor high-level get, and takes levels 0 and 1. Its revision 34346 is the
// lowest one accepted, so the acknowledged sets here do not depend on the version limit that
// applies to a Data Server.
TEST(BinmsgConnection, TamberServerRules) {
  SimServerOptions options = withRevision(34346);
  options.tamber = true;
  auto server = testing::startSimServer(options);

  auto levelOne = connectTo(*server, QZ_API_LEVEL_1);
  EXPECT_TRUE(levelOne->isTamberServer());
  EXPECT_TRUE(levelOne->hasAcknowledgedSetValues());
  EXPECT_FALSE(levelOne->hasTransactionSupport());
  EXPECT_FALSE(levelOne->hasHighLevelGetSupport());

  auto levelZero = connectTo(*server, QZ_API_LEVEL_0);
  EXPECT_TRUE(levelZero->isTamberServer());
  EXPECT_EQ(server->clientLines(), (std::vector<std::string>{"proto bin", "proto bin 0"}));

  // Level 4 is a valid level for a Data Server, so this refusal can come only after the greeting
  // has told which kind of server answers. The flag for Tamber, which is known by then, must be
  // cleared again along with the transport.
  BinmsgConnection levelFour(shortTimeouts());
  EXPECT_THROW(levelFour.connect("127.0.0.1", server->port(), QZ_API_LEVEL_4), ApiLevelException);
  EXPECT_FALSE(levelFour.isConnected());
  EXPECT_FALSE(levelFour.isTamberServer());
  EXPECT_EQ(levelFour.apiLevel(), QZ_API_LEVEL_1);
}

TEST(BinmsgConnection, RefusesUnsupportedLevelsBeforeOpeningASocket) {
  auto server = testing::startSimServer();
  for (const uint32_t level : {2u, 3u, 7u}) {
    BinmsgConnection connection(shortTimeouts());
    EXPECT_THROW(connection.connect("127.0.0.1", server->port(), static_cast<QZAPIVersion_enum>(level)),
                 ApiLevelException);
  }
  // Gives the server time to notice a socket that was opened by mistake. Without the pause the
  // checks for no client line and no session could pass simply because they ran too early.
  std::this_thread::sleep_for(20ms);
  EXPECT_TRUE(server->clientLines().empty());
  EXPECT_EQ(server->sessionCount(), 0u);
}

// Connects to a good server first and then to one that spoils the handshake, with the same object.
// The second connect must throw and must not leave the first session, its level or a half-open
// transport behind.
TEST(BinmsgConnection, FailedConnectLeavesNothingConnected) {
  struct Case {
    const char* name;
    SimServerOptions options;
  };
  std::vector<Case> cases;
  {
    SimServerOptions o;
    o.greeting = "Welcome to something else";
    cases.push_back({"unknown greeting", o});
  }
  {
    SimServerOptions o;
    // The greeting is 38 + 1100 = 1138 characters long, beyond the 1024 of 1 KiB, so it tests the
    // limit on the length of the line.
    o.greeting = "qzDataServer V22.08 revision 220835048" + std::string(1100, 'x');
    cases.push_back({"greeting over 1 KiB", o});
  }
  {
    SimServerOptions o;
    o.faults.sendNoGreeting = true;
    cases.push_back({"no greeting", o});
  }
  {
    SimServerOptions o;
    o.faults.sendNoAcceptance = true;
    cases.push_back({"no acceptance", o});
  }
  {
    SimServerOptions o;
    o.faults.helloErrorCode = 0x801D;
    o.faults.helloErrorText = "Too many connections";
    cases.push_back({"error frame", o});
  }
  // Two different waits are shortened: readLine ends the case in which no greeting comes, and
  // reply ends the one in which the greeting comes but the acceptance does not.
  BinmsgTimeouts timeouts = shortTimeouts();
  timeouts.reply = 150ms;
  timeouts.transport.readLine = 150ms;
  for (auto& c : cases) {
    auto good = testing::startSimServer();
    auto bad = testing::startSimServer(c.options);
    BinmsgConnection connection(timeouts);
    // The short time-outs are for the bad server: a loaded machine may greet later
    // than they allow, and the good connect is then tried again.
    const auto goodUntil = std::chrono::steady_clock::now() + 60s;
    while (!connection.isConnected() && std::chrono::steady_clock::now() < goodUntil) {
      try {
        connection.connect("127.0.0.1", good->port(), QZ_API_LEVEL_6);
      } catch (const QZException&) {
      }
    }
    ASSERT_TRUE(connection.isConnected()) << c.name;
    const auto start = std::chrono::steady_clock::now();
    EXPECT_ANY_THROW(connection.connect("127.0.0.1", bad->port(), QZ_API_LEVEL_4)) << c.name;
    // The short time-outs applied, not the default ones of 15 s (a busy machine
    // may take a few seconds for the rest).
    EXPECT_LT(std::chrono::steady_clock::now() - start, 10s) << c.name;
    EXPECT_FALSE(connection.isConnected()) << c.name;
    // The good session ran at level 6 and the failed attempt asked for level 4, so a 1 here shows
    // that the level went back to its default and was neither kept nor taken from the attempt.
    EXPECT_EQ(connection.apiLevel(), QZ_API_LEVEL_1) << c.name;
  }
}

// Checks the kind of exception for three ways a handshake can end: an unknown greeting is a
// connection error, an error frame from the server is a server error that keeps its code and text,
// and silence after the client line is a time-out.
TEST(BinmsgConnection, HandshakeFailuresRaiseTheirExceptions) {
  {
    testing::LogMessages log;
    SimServerOptions o;
    o.greeting = "hello\tthere \x01";
    auto server = testing::startSimServer(o);
    BinmsgConnection connection(shortTimeouts());
    EXPECT_THROW(connection.connect("127.0.0.1", server->port(), QZ_API_LEVEL_6), ApiConnectionException);
    // The greeting holds a real tab and a control byte. The log must show them as visible escapes,
    // here a backslash with t and a backslash with x01, so that text from a server cannot disturb
    // the log line.
    EXPECT_TRUE(log.contains("error", "Data Server hello string is not recognized: 'hello\\tthere \\x01'"));
  }
  {
    SimServerOptions o;
    o.faults.helloErrorCode = 0x801D;
    o.faults.helloErrorText = "Too many connections";
    auto server = testing::startSimServer(o);
    BinmsgConnection connection(shortTimeouts());
    try {
      connection.connect("127.0.0.1", server->port(), QZ_API_LEVEL_6);
      FAIL();
    } catch (const ApiServerException& e) {
      EXPECT_EQ(e.getCode(), 0x801Du);
      EXPECT_NE(std::string(e.what()).find("Extended information: Too many connections"), std::string::npos);
    }
  }
  {
    SimServerOptions o;
    o.faults.sendNoAcceptance = true;
    auto server = testing::startSimServer(o);
    BinmsgTimeouts timeouts = shortTimeouts();
    timeouts.reply = 100ms;
    BinmsgConnection connection(timeouts);
    EXPECT_THROW(connection.connect("127.0.0.1", server->port(), QZ_API_LEVEL_6), ApiTimeoutException);
  }
}

TEST(BinmsgConnection, ConnectToAClosedPortFailsWithSocketException) {
  uint16_t port = 0;
  {
    // The server is started just to obtain a port number. It goes out of scope at the end of this
    // block, before the connect, so that nobody should be listening on that port.
    auto server = testing::startSimServer();
    port = server->port();
  }
  BinmsgConnection connection(shortTimeouts());
  EXPECT_THROW(connection.connect("127.0.0.1", port, QZ_API_LEVEL_6), QZSocketException);
  EXPECT_FALSE(connection.isConnected());
}

// A host name that does not resolve fails with the library's own text: the name and
// the resolver's reason, nothing of Boost's source locations. The name's label is
// longer than a DNS label may be, so the resolver refuses it without a query.
TEST(BinmsgConnection, UnresolvableHostNameFailsWithTheNameAndReason) {
  // The first label has 70 characters, where DNS allows 63.
  const std::string host = std::string(70, 'a') + ".invalid";
  BinmsgConnection connection(shortTimeouts());
  try {
    connection.connect(host, 8005, QZ_API_LEVEL_6);
    FAIL() << "connected to " << host;
  } catch (const QZSocketException& error) {
    const std::string text = error.what();
    // Searching backwards from position 0 can match only at the very start, so this tests that the
    // text begins with the prefix. What follows it is the resolver's reason, which differs between
    // systems and is therefore not compared.
    EXPECT_EQ(0u, text.rfind("Cannot resolve the host name '" + host + "': ", 0)) << text;
    EXPECT_EQ(std::string::npos, text.find(".hpp")) << text;
    EXPECT_EQ(std::string::npos, text.find("asio")) << text;
  }
  EXPECT_FALSE(connection.isConnected());
}

// Covers the conversions between the client's number types and the nodes. A set that waits returns
// the value the server actually applied, which may differ from the one sent, so a caller has to
// use the result and not its own argument.
TEST(BinmsgConnection, GetsAndSetsNumbers) {
  auto server = testing::startSimServer();
  auto connection = connectTo(*server);
  EXPECT_EQ(connection->getIntegerData(NodePath("/qz/about/revision")), 220835048);
  EXPECT_DOUBLE_EQ(connection->getDoubleData(NodePath("/qz/clockbase")), 210e6);
  EXPECT_DOUBLE_EQ(connection->getDoubleData(NodePath("/dev1234/demods/0/order")), 4.0);

  EXPECT_EQ(connection->setDoubleData(NodePath("/dev1234/demods/0/phaseshift"), -2.7, SetValueMode::sync), -2.7);
  // Reading a real value as an integer cuts towards zero: -2.7 gives -2, where rounding down or to
  // the nearest would give -3.
  EXPECT_EQ(connection->getIntegerData(NodePath("/dev1234/demods/0/phaseshift")), -2);
  EXPECT_EQ(connection->setIntegerData(NodePath("/dev1234/demods/0/order"), 8, SetValueMode::normal), 8);
  // The server adjusts what it is sent and the acknowledged value shows it: 2.6 for an integer
  // node comes back as 3, and a rate of 1e9 comes back as 14.0625e6.
  EXPECT_EQ(connection->setDoubleData(NodePath("/dev1234/demods/0/order"), 2.6, SetValueMode::sync), 3.0);
  EXPECT_EQ(connection->setDoubleData(NodePath("/dev1234/demods/0/rate"), 1e9, SetValueMode::sync), 14.0625e6);
  // An asynchronous set waits for no reply, so it has no value to return. The read after it
  // travels over the same connection behind the set and must already see 1e6.
  EXPECT_FALSE(connection->setDoubleData(NodePath("/dev1234/oscs/0/freq"), 1e6, SetValueMode::async));
  EXPECT_DOUBLE_EQ(connection->getDoubleData(NodePath("/dev1234/oscs/0/freq")), 1e6);

  EXPECT_THROW(connection->getDoubleData(NodePath("/dev1234/nothing")), ApiNotFoundException);
  EXPECT_THROW(connection->setDoubleData(NodePath("/dev1234/nothing"), 1, SetValueMode::normal), ApiNotFoundException);
  // The node exists but cannot be written, so the error is the server's general one with code
  // 0x8013, not the exception for a path that was not found.
  try {
    connection->setDoubleData(NodePath("/qz/clockbase"), 1, SetValueMode::normal);
    FAIL();
  } catch (const ApiServerException& e) {
    EXPECT_EQ(e.getCode(), 0x8013u);
  }
  // Still usable after the failures.
  EXPECT_EQ(connection->getIntegerData(NodePath("/dev1234/demods/0/order")), 3);
}

// Revision 220100000 is 22.1.0, just below the version that acknowledges sets. The synchronous set
// then returns an empty optional, which does not mean failure: the value was written, as the read
// shows.
TEST(BinmsgConnection, SetsBelow22_2ReturnNoAcknowledgedValue) {
  auto server = testing::startSimServer(withRevision(220100000));
  auto connection = connectTo(*server);
  EXPECT_FALSE(connection->setDoubleData(NodePath("/dev1234/demods/0/phaseshift"), 1.5, SetValueMode::sync));
  EXPECT_DOUBLE_EQ(connection->getDoubleData(NodePath("/dev1234/demods/0/phaseshift")), 1.5);
}

TEST(BinmsgConnection, MessageReferencesWrapFromFfffToOne) {
  auto server = testing::startSimServer();
  auto connection = connectTo(*server);
  // The counter holds the reference used last, so the next request takes 0xFFFF. The one after it
  // must skip 0 and take 1, which gives the sequence 0xFFFF, 1, 2 on the server.
  connection->setMessageReferenceCounter(0xFFFE);
  EXPECT_EQ(connection->getIntegerData(NodePath("/dev1234/demods/0/order")), 4);
  EXPECT_EQ(connection->getIntegerData(NodePath("/dev1234/demods/0/order")), 4);
  EXPECT_EQ(connection->getIntegerData(NodePath("/dev1234/demods/0/order")), 4);
  EXPECT_EQ(server->requestReferences(), (std::vector<uint16_t>{0xFFFF, 1, 2}));
}

// TCP keeps no message boundaries, so a frame may arrive split at any byte, even within its
// length. With single bytes delivered, every split occurs, both in a short numeric reply and in a
// listing with several paths.
TEST(BinmsgConnection, FramesDeliveredOneByteAtATimeAreReassembled) {
  SimServerOptions options;
  options.faults.byteByByte = true;
  auto server = testing::startSimServer(options);
  auto connection = connectTo(*server);
  EXPECT_DOUBLE_EQ(connection->getDoubleData(NodePath("/dev1234/sigins/0/range")), 1.0);
  const auto nodes = connection->listNodes(NodePaths("/dev1234/oscs"), 3);
  EXPECT_EQ(nodes, (std::vector<std::string>{"/dev1234/oscs/0", "/dev1234/oscs/0/freq", "/dev1234/oscs/1",
                                             "/dev1234/oscs/1/freq"}));
}

TEST(BinmsgConnection, SubscribeThenPollDeliversEquisampledDemodulatorSamples) {
  auto server = testing::startSimServer();
  auto connection = connectTo(*server);
  // The clock base is 210e6 ticks per second, so a rate of 105000 samples per second puts 210e6 /
  // 105000 = 2000 ticks between two timestamps. That is the step checked below.
  connection->setDoubleData(NodePath("/dev1234/demods/0/rate"), 105000, SetValueMode::sync);
  connection->subscribe(NodePath("/dev1234/demods/0/sample"));
  Event event;
  std::vector<uint64_t> timestamps;
  const auto until = std::chrono::steady_clock::now() + 3s;
  while (timestamps.size() < 2000 && std::chrono::steady_clock::now() < until) {
    const uint64_t bytes = connection->poll(*event, 100);
    // A poll that finds nothing within its 100 ms leaves valueType at 0. This is normal between
    // two frames, so the loop goes on until it has 2000 samples or its 3 s are over.
    if ((*event).valueType == 0) continue;
    ASSERT_EQ((*event).valueType, QZ_VALUE_TYPE_DEMOD_SAMPLE);
    ASSERT_STREQ((*event).path, "/dev1234/demods/0/sample");
    // A demodulator sample takes 64 bytes, and poll returns the size of the payload: an event with
    // 10 samples gives 640. The timestamp is at offset 0 of a sample and the frequency at offset
    // 24. They are copied out with memcpy because data is a plain byte buffer.
    ASSERT_EQ(bytes, uint64_t{(*event).count} * 64);
    // The value pointer must point into the record's own buffer, so the samples can be read
    // through either of the two for as long as the record lives.
    ASSERT_EQ((*event).value, static_cast<void*>((*event).data));
    for (uint32_t i = 0; i < (*event).count; ++i) {
      uint64_t timestamp = 0;
      std::memcpy(&timestamp, (*event).data + i * 64, 8);
      timestamps.push_back(timestamp);
      double frequency = 0;
      std::memcpy(&frequency, (*event).data + i * 64 + 24, 8);
      ASSERT_EQ(frequency, 100e3);
    }
  }
  ASSERT_GE(timestamps.size(), 2000u);
  // The constant step runs across the borders between events, so a lost, repeated or reordered
  // frame would show up here just as a gap within one event would.
  for (size_t i = 1; i < timestamps.size(); ++i) ASSERT_EQ(timestamps[i] - timestamps[i - 1], 2000u);

  const auto unsubscribed = connection->unsubscribe(NodePath("/dev1234/demods/0/sample"));
  EXPECT_EQ(unsubscribed, std::vector<std::string>{"/dev1234/demods/0/sample"});
  // Samples sent before the unsubscribe may still be queued or on their way. The sync discards
  // them, and without it the following poll could still deliver some.
  connection->sync();
  EXPECT_EQ(connection->poll(*event, 50), 0u);
  EXPECT_EQ((*event).valueType, 0u);
}

TEST(BinmsgConnection, PollWithoutDataReturnsNothing) {
  auto server = testing::startSimServer();
  auto connection = connectTo(*server);
  Event event;
  (*event).valueType = 99;
  (*event).count = 99;
  // Both fields were filled with 99 beforehand, so the zeros show that poll resets the record
  // itself when it has nothing to deliver. Callers that reuse one record depend on this.
  EXPECT_EQ(connection->poll(*event, 0), 0u);
  EXPECT_EQ((*event).valueType, 0u);
  EXPECT_EQ((*event).count, 0u);
}

// Uses two connections, so that the change is made by another client than the subscriber. The
// first event delivered must already hold 12345, which means that subscribing alone does not push
// the value the node had before.
TEST(BinmsgConnection, SubscribedSettingsArePushedWhenChanged) {
  auto server = testing::startSimServer();
  auto reader = connectTo(*server);
  auto writer = connectTo(*server);
  reader->subscribe(NodePath("/dev1234/oscs/0/freq"));
  writer->setDoubleData(NodePath("/dev1234/oscs/0/freq"), 12345, SetValueMode::normal);
  Event event;
  // Polls up to 20 times for 100 ms, thus about 2 s, and stops at the first event that carries a
  // value.
  for (int i = 0; i < 20 && (*event).valueType == 0; ++i) reader->poll(*event, 100);
  ASSERT_EQ((*event).valueType, QZ_VALUE_TYPE_DOUBLE_DATA_TS);
  double value = 0;
  std::memcpy(&value, (*event).data + 8, 8);
  EXPECT_EQ(value, 12345);
}

// The subscription is confirmed by the server, so a wrong path fails in the call itself and not in
// a later poll. The error is a server error with code 0x4003, unlike a read of an unknown path,
// which raises the exception for nodes not found.
TEST(BinmsgConnection, SubscribingAnUnknownPathRaisesTheServerError) {
  auto server = testing::startSimServer();
  auto connection = connectTo(*server);
  try {
    connection->subscribe(NodePath("/dev1234/nothing/here"));
    FAIL();
  } catch (const ApiServerException& e) {
    EXPECT_EQ(e.getCode(), 0x4003u);
  }
}

TEST(BinmsgConnection, ListsNodes) {
  auto server = testing::startSimServer();
  auto connection = connectTo(*server);
  // With flags 0 the result holds the bare names of the direct children. Other flags change its
  // form: the listing below returns a full path, in lower case although the request spelled the
  // device in capitals.
  EXPECT_EQ(connection->listNodes(NodePaths("/dev1234/demods/0"), 0),
            (std::vector<std::string>{"adcselect", "enable", "frequency", "harmonic", "order", "oscselect",
                                      "phaseshift", "rate", "sample", "sinc", "timeconstant", "trigger"}));
  EXPECT_EQ(connection->listNodes(NodePaths("/DEV1234/demods/0"), 2 | 16),
            std::vector<std::string>{"/dev1234/demods/0/sample"});
  EXPECT_EQ(server->requestTypes().size(), 2u);
  try {
    connection->listNodes(NodePaths("/dev1234/demods/0,/dev1234/demods/1"), 0);
    FAIL();
  } catch (const QZAPIException& e) {
    EXPECT_STREQ(e.what(), "Multiple path expressions are not allowed in listNodes().");
    EXPECT_EQ(e.getCode(), 0x801Cu);
  }
  // The count of requests is still 2, so the expression with two paths was refused in the client
  // before anything was sent.
  EXPECT_EQ(server->requestTypes().size(), 2u);
  const std::string json = connection->listNodesJson(NodePaths("/dev1234/demods/0/rate"), 0);
  EXPECT_NE(json.find("\"/dev1234/demods/0/rate\""), std::string::npos);
}

// An asynchronous set has nobody waiting for its error, so the error frame stays queued until a
// later request looks for errors. That request throws the oldest one and logs the others as
// discarded, in the order of arrival, although it did not cause them itself.
TEST(BinmsgConnection, RaisesTheFirstOfSeveralQueuedErrorsAndLogsTheOthers) {
  testing::LogMessages log;
  auto server = testing::startSimServer();
  auto connection = connectTo(*server);
  // Asynchronous sets of read-only nodes: their error frames wait in the queue.
  connection->setDoubleData(NodePath("/qz/clockbase"), 1, SetValueMode::async);
  connection->setDoubleData(NodePath("/dev1234/system/properties/timebase"), 1, SetValueMode::async);
  connection->setDoubleData(NodePath("/dev1234/demods/0/frequency"), 1, SetValueMode::async);
  // Lets the three error frames reach the client's socket. If the read began earlier, it could
  // find just some of them and the counts below would vary.
  std::this_thread::sleep_for(50ms);
  try {
    connection->getDoubleData(NodePath("/dev1234/demods/0/order"));
    FAIL();
  } catch (const ApiServerException& e) {
    EXPECT_NE(std::string(e.what()).find("/qz/clockbase"), std::string::npos);
  }
  std::vector<std::string> logged;
  for (const auto& line : log.messages("error")) {
    if (line.find("discarded") != std::string::npos) logged.push_back(line);
  }
  EXPECT_EQ(logged.size(), 2u);
  EXPECT_NE(logged.at(0).find("/dev1234/system/properties/timebase"), std::string::npos);
  EXPECT_NE(logged.at(1).find("/dev1234/demods/0/frequency"), std::string::npos);
}

// Adds to the previous test that raising an error uses up the queued ones: the first read fails
// for the sake of an earlier set, and the same read then succeeds.
TEST(BinmsgConnection, FirstQueuedErrorIsRaisedByTheNextWait) {
  auto server = testing::startSimServer();
  auto connection = connectTo(*server);
  connection->setDoubleData(NodePath("/qz/clockbase"), 1, SetValueMode::async);
  connection->setDoubleData(NodePath("/dev1234/demods/0/frequency"), 1, SetValueMode::async);
  std::this_thread::sleep_for(50ms);
  try {
    connection->getDoubleData(NodePath("/dev1234/demods/0/order"));
    FAIL();
  } catch (const ApiServerException& e) {
    EXPECT_EQ(e.getCode(), 0x8013u);
    EXPECT_NE(std::string(e.what()).find("/qz/clockbase"), std::string::npos);
  }
  EXPECT_EQ(connection->getIntegerData(NodePath("/dev1234/demods/0/order")), 4);
}

TEST(BinmsgConnection, UnpolledValuesAreDroppedWhileARequestWaits) {
  testing::LogMessages log;
  auto server = testing::startSimServer();
  BinmsgTimeouts timeouts = shortTimeouts();
  timeouts.noPoll = 50ms;
  auto connection = connectTo(*server, QZ_API_LEVEL_6, timeouts);
  connection->subscribe(NodePath("/dev1234/demods/0/sample"));
  // The pause of 120 ms is longer than the no-poll time of 50 ms, so the samples count as
  // abandoned when the read begins to wait. It must drop them but spare its own reply, and the
  // warning gives the time in seconds, 0.05.
  std::this_thread::sleep_for(120ms);
  EXPECT_EQ(connection->getIntegerData(NodePath("/dev1234/demods/0/order")), 4);
  EXPECT_TRUE(log.contains("warning", "No poll within 0.05 sec. Dropped pending data to avoid memory overflow."));
  EXPECT_TRUE(log.contains("debug", "Dropped pending data for paths: /dev1234/demods/0/sample"));
}

TEST(BinmsgConnection, ConnectsAfterIdlingLongerThanTheNoPollTime) {
  auto server = testing::startSimServer();
  BinmsgTimeouts timeouts = shortTimeouts();
  // Long enough for a handshake on a loaded machine, short against the idle time.
  timeouts.noPoll = 200ms;
  BinmsgConnection connection(timeouts);
  // Idling for 300 ms exceeds the no-poll time of 200 ms before any connection exists. Time spent
  // unconnected must not count as time without a poll, neither for a new object nor, further down,
  // after a disconnect.
  std::this_thread::sleep_for(300ms);
  connection.connect("127.0.0.1", server->port(), QZ_API_LEVEL_6);
  EXPECT_TRUE(connection.isConnected());
  connection.disconnect();
  std::this_thread::sleep_for(300ms);
  connection.connect("127.0.0.1", server->port(), QZ_API_LEVEL_6);
  EXPECT_TRUE(connection.isConnected());
}

// The handshake waits for its acceptance however long nobody polls: an acceptance
// that comes later than the no-poll time is taken, not dropped as unpolled data.
TEST(BinmsgConnection, ConnectsWhenTheAcceptanceComesAfterTheNoPollTime) {
  SimServerOptions options;
  options.faults.acceptDelay = 300ms;
  auto server = testing::startSimServer(options);
  // Both times are shorter than the 300 ms the server delays its acceptance: 100 ms passes several
  // times over during the wait and 250 ms once. The reply time-out has to be longer than the delay
  // for the connect to succeed.
  for (const auto noPoll : {100ms, 250ms}) {
    BinmsgTimeouts timeouts = shortTimeouts();
    timeouts.noPoll = noPoll;
    BinmsgConnection connection(timeouts);
    connection.connect("127.0.0.1", server->port(), QZ_API_LEVEL_6);
    EXPECT_TRUE(connection.isConnected()) << noPoll.count();
    EXPECT_EQ(connection.getIntegerData(NodePath("/dev1234/demods/0/order")), 4);
  }
}

// However fast a stream arrives while nobody consumes it, what its frames hold
// stays within the read buffers' bound (and what the reads posted before it was
// reached bring): reading pauses and TCP slows the server down. A request still
// gets its reply (the unpolled values are dropped once they hold the bound), and a
// poller then takes the stream whole.
TEST(BinmsgConnection, ReadBuffersStayWithinTheirBound) {
  SimServerOptions options;
  options.flood = true;
  auto server = testing::startSimServer(options);
  BinmsgTimeouts timeouts = shortTimeouts();
  timeouts.transport.readBufferBytes = 2 << 20;
  timeouts.noPoll = 100ms;
  auto connection = connectTo(*server, QZ_API_LEVEL_6, timeouts);
  // What the reads posted before the bound was reached bring beyond it: a buffer
  // each, and the copy of a frame split between two of them.
  const uint64_t heldLimit = (2u << 20) + IoSessionRaw::kPendingReads * (IoSessionRaw::kReadBufferSize + (128u << 10));
  // Nobody polls from here until the read has its reply, so the flood runs into the bound of 2 MiB
  // and the request has to free buffers to reach the reply behind the stream.
  connection->subscribe(NodePath("/dev1234/demods/0/sample"));
  // Megabytes of the stream pile up in the socket ahead of the reply.
  std::this_thread::sleep_for(50ms);
  EXPECT_EQ(connection->getIntegerData(NodePath("/dev1234/demods/0/order")), 4);
  EXPECT_LE(connection->transport()->readBytesHeld(), heldLimit);

  Event event;
  // Zero means that no sample has been seen yet. The first timestamp cannot be predicted, because
  // the request before has dropped an unknown part of the stream. From then on successive samples
  // must be 125440 ticks apart without a gap.
  uint64_t next = 0;
  for (int i = 0; i < 200; ++i) {
    connection->poll(*event, 2000);
    ASSERT_EQ((*event).valueType, QZ_VALUE_TYPE_DEMOD_SAMPLE);
    for (uint32_t k = 0; k < (*event).count; ++k) {
      uint64_t timestamp = 0;
      std::memcpy(&timestamp, (*event).data + k * 64, 8);
      if (next != 0) {
        ASSERT_EQ(timestamp, next) << "event " << i << " sample " << k;
      }
      next = timestamp + 125440;
    }
    // Checked after each event and not just at the end, since the amount held may rise above the
    // limit for a moment while the poller lags behind the server.
    ASSERT_LE(connection->transport()->readBytesHeld(), heldLimit);
  }
}

// The unpolled values that fill the read buffers' bound while a request waits are
// dropped at once, with a warning, long before the no-poll time: the reply behind
// them is read, and every request answers.
TEST(BinmsgConnection, UnpolledValuesHoldingTheReadBoundAreDroppedWhileARequestWaits) {
  testing::LogMessages log;
  auto server = testing::startSimServer();
  BinmsgTimeouts timeouts = shortTimeouts();
  // An hour rules out the drop by time, so the bound of 24 KiB is what triggers here. Both numbers
  // return in the warning, as 3600 sec and as 24 KiB.
  timeouts.noPoll = 1h;
  timeouts.transport.readBufferBytes = 24 << 10;
  auto connection = connectTo(*server, QZ_API_LEVEL_6, timeouts);
  connection->subscribe(NodePath("/dev1234/demods/0/sample"));
  const std::string warning =
      "Unpolled data reached 24 KiB of read buffers in less than 3600 sec without poll. Dropped pending data to "
      "avoid memory overflow.";
  const auto until = std::chrono::steady_clock::now() + 60s;
  // A single request may be answered before enough samples have piled up. At 210e6 / 125440, about
  // 1674 samples per second of 64 bytes, 24 KiB of samples take roughly 0.23 s, so the read is
  // repeated until the warning appears.
  while (!log.contains("warning", warning) && std::chrono::steady_clock::now() < until) {
    ASSERT_EQ(connection->getIntegerData(NodePath("/dev1234/demods/0/order")), 4);
  }
  EXPECT_TRUE(log.contains("warning", warning));
  EXPECT_TRUE(log.contains("debug", "Dropped pending data for paths: /dev1234/demods/0/sample"));
}

// A request made while the caller's poll runs (the polls nest) waits for its reply
// without dropping what the poll takes, however far past the no-poll time: every
// value of the stream is polled afterwards.
TEST(BinmsgConnection, ARequestInsideAPollDropsNothing) {
  SimServerOptions options;
  options.faults.slowGetPath = "/dev1234/oscs/0/freq";
  // The reply is held back for 300 ms, six times the no-poll time of 50 ms, so a request outside a
  // poll would drop the samples that arrive meanwhile.
  options.faults.slowGetDelay = 300ms;
  auto server = testing::startSimServer(options);
  BinmsgTimeouts timeouts = shortTimeouts();
  timeouts.noPoll = 50ms;
  auto connection = connectTo(*server, QZ_API_LEVEL_6, timeouts);
  connection->subscribe(NodePath("/dev1234/demods/0/sample"));

  Event event;
  std::vector<uint64_t> timestamps;
  const auto pollSamples = [&] {
    connection->poll(*event, 20);
    if ((*event).valueType != QZ_VALUE_TYPE_DEMOD_SAMPLE) return;
    for (uint32_t k = 0; k < (*event).count; ++k) {
      // The new element is created first and the copy goes straight into it, since emplace_back
      // returns a reference to it.
      std::memcpy(&timestamps.emplace_back(), (*event).data + k * 64, 8);
    }
  };
  const auto until = std::chrono::steady_clock::now() + 60s;
  while (timestamps.empty() && std::chrono::steady_clock::now() < until) pollSamples();
  // Two beginnings followed by one end leave one poll running. The second read is made in that
  // state, so it would lose samples if the first endPoll already counted as the end of both.
  connection->beginPoll();
  connection->beginPoll();
  EXPECT_EQ(connection->getDoubleData(NodePath("/dev1234/oscs/0/freq")), 100e3);
  connection->endPoll();
  EXPECT_EQ(connection->getDoubleData(NodePath("/dev1234/oscs/0/freq")), 100e3);
  connection->endPoll();
  // Everything streamed until now, during the two reads.
  const uint64_t through = server->nowTicks();
  while (timestamps.back() < through && std::chrono::steady_clock::now() < until) pollSamples();
  ASSERT_GE(timestamps.back(), through);
  // One dropped frame would leave a step larger than 125440 somewhere between the first sample and
  // the time taken after the two reads.
  for (size_t i = 1; i < timestamps.size(); ++i) {
    ASSERT_EQ(timestamps[i] - timestamps[i - 1], 125440u) << "sample " << i << " of " << timestamps.size();
  }
}

// The end of a poll counts as the latest poll, also when the connection did not
// hear of its beginning (it was made while the poll ran): a request right after it
// drops nothing as unpolled, however long before the connection was idle.
TEST(BinmsgConnection, AnEndOfPollWithoutItsBeginningCountsAsTheLatestPoll) {
  testing::LogMessages log;
  auto server = testing::startSimServer();
  BinmsgTimeouts timeouts = shortTimeouts();
  timeouts.noPoll = 500ms;
  auto connection = connectTo(*server, QZ_API_LEVEL_6, timeouts);
  connection->subscribe(NodePath("/dev1234/demods/0/sample"));
  // 600 ms without a poll exceed the no-poll time of 500 ms, so the read below would drop the
  // samples and warn if endPoll did not restart that time.
  std::this_thread::sleep_for(600ms);
  connection->endPoll();
  EXPECT_EQ(connection->getIntegerData(NodePath("/dev1234/demods/0/order")), 4);
  EXPECT_TRUE(log.startingWith("[warning] No poll within").empty());
}

// The subscription values that the connection drops to bound its memory, on
// either drop, are reported by path, once; what a sync drops is no loss.
TEST(BinmsgConnection, ValuesDroppedUnpolledAreReportedOnce) {
  struct Case {
    const char* name;
    std::chrono::milliseconds noPoll;
    uint64_t readBound;
  };
  const std::string demod = "/dev1234/demods/0/sample";
  // Each case leaves one cause possible. The first has a short no-poll time and the default read
  // bound, the second a bound of 24 KiB and a no-poll time of an hour.
  for (const Case& c : {Case{"no poll", 50ms, TransportLimits().readBufferBytes}, Case{"read bound", 1h, 24 << 10}}) {
    SCOPED_TRACE(c.name);
    auto server = testing::startSimServer();
    BinmsgTimeouts timeouts = shortTimeouts();
    timeouts.noPoll = c.noPoll;
    timeouts.transport.readBufferBytes = c.readBound;
    auto connection = connectTo(*server, QZ_API_LEVEL_6, timeouts);
    connection->subscribe(NodePath(demod));
    std::vector<std::string> dropped;
    const auto until = std::chrono::steady_clock::now() + 60s;
    while (dropped.empty() && std::chrono::steady_clock::now() < until) {
      ASSERT_EQ(connection->getIntegerData(NodePath("/dev1234/demods/0/order")), 4);
      dropped = connection->takeDroppedPaths();
    }
    EXPECT_EQ(dropped, std::vector<std::string>{demod});
    // Taking the paths also clears them. No request runs between the two calls, so nothing new can
    // have been dropped and the second result must be empty.
    EXPECT_TRUE(connection->takeDroppedPaths().empty());
  }

  auto server = testing::startSimServer();
  BinmsgTimeouts timeouts = shortTimeouts();
  // With an hour of no-poll time and the default bound, sync is what discards the queued samples
  // here. The caller asked for that, so no path may be reported as lost.
  timeouts.noPoll = 1h;
  auto connection = connectTo(*server, QZ_API_LEVEL_6, timeouts);
  connection->subscribe(NodePath(demod));
  std::this_thread::sleep_for(50ms);
  connection->sync();
  EXPECT_TRUE(connection->takeDroppedPaths().empty());
}

// A request made inside a poll while the stream fills the read buffers' bound
// (the server as fast as the socket takes it, the reply held back): the oldest
// values are dropped, and reported, so that reading goes on and the reply arrives
// within its time-out; the stream is polled on afterwards.
TEST(BinmsgConnection, ARequestInsideAPollReadsItsReplyBesideAStreamThatFillsTheBound) {
  SimServerOptions options;
  options.flood = true;
  options.faults.slowGetPath = "/dev1234/oscs/0/freq";
  options.faults.slowGetDelay = 300ms;
  auto server = testing::startSimServer(options);
  BinmsgTimeouts timeouts = shortTimeouts();
  timeouts.noPoll = 50ms;
  timeouts.transport.readBufferBytes = 2 << 20;
  auto connection = connectTo(*server, QZ_API_LEVEL_6, timeouts);
  const uint64_t heldLimit = (2u << 20) + IoSessionRaw::kPendingReads * (IoSessionRaw::kReadBufferSize + (128u << 10));
  connection->subscribe(NodePath("/dev1234/demods/0/sample"));
  Event event;
  // Makes sure that the stream is flowing before the poll scope begins, so that the slow read
  // really competes with it for the buffers.
  connection->poll(*event, 2000);
  ASSERT_EQ((*event).valueType, QZ_VALUE_TYPE_DEMOD_SAMPLE);

  connection->beginPoll();
  // The reply comes after 300 ms, by which time the flood can fill the 2 MiB. Waiting for a poll
  // to free buffers would block for good, as the poll is waiting for this very request, so old
  // samples have to give way.
  EXPECT_EQ(connection->getDoubleData(NodePath("/dev1234/oscs/0/freq")), 100e3);
  EXPECT_LE(connection->transport()->readBytesHeld(), heldLimit);
  connection->endPoll();
  EXPECT_EQ(connection->takeDroppedPaths(), std::vector<std::string>{"/dev1234/demods/0/sample"});
  // Checks just that samples still arrive. Their timestamps are not compared, because the drop has
  // left a gap in the stream.
  for (int i = 0; i < 20; ++i) {
    connection->poll(*event, 2000);
    ASSERT_EQ((*event).valueType, QZ_VALUE_TYPE_DEMOD_SAMPLE);
  }
}

TEST(BinmsgConnection, MalformedFrameLengthsDropTheConnection) {
  for (const auto fault : {FaultOptions::AfterSubscribe::shortLengthFrame, FaultOptions::AfterSubscribe::oversizedLengthFrame}) {
    SimServerOptions options;
    options.faults.afterSubscribe = fault;
    auto server = testing::startSimServer(options);
    auto connection = connectTo(*server);
    try {
      // The malformed frame may be read while the subscription is still waiting or in one of the
      // polls after it, so both stand in the try block. After a wrong length the start of the next
      // frame is unknown, which is why the connection cannot go on.
      connection->subscribe(NodePath("/dev1234/oscs/0/freq"));
      Event event;
      for (int i = 0; i < 50; ++i) connection->poll(*event, 20);
      FAIL() << "no protocol error";
    } catch (const QZIOException& e) {
      EXPECT_NE(std::string(e.what()).find("Serious protocol error."), std::string::npos);
    }
    EXPECT_FALSE(connection->isConnected());
  }
}

TEST(BinmsgConnection, ServerClosingMidStreamEndsPollWithConnectionReset) {
  SimServerOptions options;
  options.faults.closeAfterValueFrames = 3;
  auto server = testing::startSimServer(options);
  auto connection = connectTo(*server);
  connection->setDoubleData(NodePath("/dev1234/demods/0/rate"), 10000, SetValueMode::sync);
  connection->subscribe(NodePath("/dev1234/demods/0/sample"));
  Event event;
  int values = 0;
  try {
    for (int i = 0; i < 200; ++i) {
      connection->poll(*event, 20);
      // Counts the events that carried a value. The server closes after three value frames, and
      // all three must be delivered before the loss is reported, so data received ahead of the
      // close is not thrown away.
      values += (*event).valueType != 0 ? 1 : 0;
    }
    FAIL() << "no reset";
  } catch (const QZIOConnectionResetException& e) {
    EXPECT_STREQ(e.what(),
                 "Connection lost. Remote error boost::system::errc::no_such_file_or_directory during waitAsync() of Read.");
  }
  EXPECT_EQ(values, 3);
  // The loss is permanent: the connection dropped itself and every later call
  // fails at once with the connection error, none waits for its time-out.
  EXPECT_FALSE(connection->isConnected());
  EXPECT_THROW(connection->poll(*event, 20), ApiConnectionException);
  EXPECT_THROW(connection->poll(*event, 20), ApiConnectionException);
  EXPECT_THROW(connection->getDoubleData(NodePath("/dev1234/demods/0/rate")), ApiConnectionException);
  EXPECT_THROW(connection->getDoubleData(NodePath("/dev1234/demods/0/rate")), ApiConnectionException);
  EXPECT_THROW(connection->subscribe(NodePath("/dev1234/demods/1/sample")), ApiConnectionException);
}

TEST(BinmsgConnection, StalledWritesFailAndDropTheConnection) {
  SimServerOptions options;
  options.faults.stopReading = true;
  auto server = testing::startSimServer(options);
  auto connection = testing::connectWithShortStallLimits(*server);
  // The path is 28 + 2000 = 2028 bytes long, so the loop could send over 400 MB. That is far more
  // than socket buffers take while the server does not read, and the writes must stall long before
  // the loop ends. Asynchronous sets wait for no reply, so the failure can come from writing
  // alone.
  const std::string path = "/dev1234/demods/0/phaseshift" + std::string(2000, 'x');
  const auto start = std::chrono::steady_clock::now();
  EXPECT_THROW(
      {
        for (int i = 0; i < 200000; ++i) connection->setDoubleData(NodePath(path), 1, SetValueMode::async);
      },
      QZIOException);
  EXPECT_LT(std::chrono::steady_clock::now() - start, 10s);
  EXPECT_FALSE(connection->isConnected());
}

TEST(BinmsgConnection, DeviceOperationsAndSync) {
  auto server = testing::startSimServer();
  auto connection = connectTo(*server);
  connection->connectDevice("dev1234", "1GbE", "");
  connection->disconnectDevice("dev1234");
  connection->updateDevices();
  connection->echoDevice("DEV1234");
  try {
    connection->connectDevice("dev9", "1GbE", "");
    FAIL();
  } catch (const ApiServerException& e) {
    EXPECT_EQ(e.getCode(), 0x8014u);
  }
  const auto types = server->requestTypes();
  // One request type per call, in the order of the calls. The type 22 stands at both ends because
  // the connect of the unknown device is sent too and refused by the server with 0x8014, not by
  // the client.
  EXPECT_EQ(types, (std::vector<uint16_t>{22, 24, 17, 26, 22}));
}

TEST(BinmsgConnection, GetValueAsPollDataArrivesThroughPoll) {
  auto server = testing::startSimServer();
  auto connection = connectTo(*server);
  // Asks for the value but takes it from the poll queue instead of returning it. The two answers
  // must come out in the order of the requests, although one request waits for its confirmation
  // and the other is asynchronous.
  connection->getValueAsPollData(NodePath("/dev1234/sigins/0/range"));
  EXPECT_TRUE(connection->asyncGetValueAsPollData(NodePath("/dev1234/demods/0/order"), 7));
  Event event;
  std::vector<std::string> paths;
  for (int i = 0; i < 20 && paths.size() < 2; ++i) {
    connection->poll(*event, 50);
    if ((*event).valueType != 0) paths.emplace_back((*event).path);
  }
  EXPECT_EQ(paths, (std::vector<std::string>{"/dev1234/sigins/0/range", "/dev1234/demods/0/order"}));
  EXPECT_THROW(connection->getValueAsPollData(NodePath("/dev1234/nothing")), ApiNotFoundException);
}

TEST(BinmsgConnection, DisconnectResetsLevelAndQueue) {
  auto server = testing::startSimServer();
  auto connection = connectTo(*server, QZ_API_LEVEL_5);
  connection->subscribe(NodePath("/dev1234/demods/0/sample"));
  // Lets samples arrive, so that there is something to discard. Values left over from the old
  // session would otherwise be seen by the next one, whose references start a new sequence of
  // requests.
  std::this_thread::sleep_for(20ms);
  connection->disconnect();
  EXPECT_FALSE(connection->isConnected());
  EXPECT_EQ(connection->apiLevel(), QZ_API_LEVEL_1);
  EXPECT_TRUE(connection->receiveQueue().empty());
  connection->connect("127.0.0.1", server->port(), QZ_API_LEVEL_6);
  EXPECT_EQ(connection->getIntegerData(NodePath("/dev1234/demods/0/order")), 4);
}

TEST(BinmsgConnection, OverlongPathIsRefusedBeforeWriting) {
  auto server = testing::startSimServer();
  auto connection = connectTo(*server);
  // The path has 65537 bytes, two more than a 16-bit length can express. The server must see no
  // request at all, and the read afterwards shows that no part of the refused message stays behind
  // to spoil the next one.
  EXPECT_THROW(connection->subscribe(NodePath("/a" + std::string(65535, 'b'))), ApiLengthException);
  EXPECT_TRUE(server->requestTypes().empty());
  EXPECT_EQ(connection->getIntegerData(NodePath("/dev1234/demods/0/order")), 4);
}

}  // namespace
}  // namespace vorlix
