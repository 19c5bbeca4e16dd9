/*
 * Exercises ClientSession against a fake connection that records each operation as a line of text,
 * answers reads from maps keyed by node path and can be told to fail a coming call. A test fills
 * the maps or arms a failure, calls the session, then compares the recorded lines, the returned
 * value, the exception text or the log file. Tests that need an open session first call the
 * fixture's connect(), which leaves no line in the record, so later counts start from zero. The
 * program upload tests at the end add generated files as input, and one test uses a real binary
 * connection without transport instead of the fake.
 */
#include "session/client_session.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cmath>
#include <complex>
#include <filesystem>
#include <fstream>
#include <functional>

#include "connection/binmsg/binmsg_connection.h"
#include "connection/client_connection.h"
#include "foundation/client_exception.h"
#include "foundation/node_path.h"
#include "foundation/qz_exception.h"
#include "foundation/testsupport/log_capture.h"
#include "session/device_timestamp_table.h"
#include "session/device_type_lookup.h"
#include "session/testsupport/session_fixture.h"
#include "foundation/testsupport/log_messages.h"

namespace vorlix {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using testsupport::FakeClientConnection;
using testsupport::readFile;

// Adds a temporary folder to the session fixture. GoogleTest builds a new fixture object for each
// test, so log files of the same name in two tests, such as tx.log, do not meet.
class ClientSessionTest : public testsupport::SessionFixture {
 protected:
  // Builds a path in the test's folder without creating anything, so a name with subfolders that
  // do not exist can be used to provoke an open failure.
  std::string logFile(const std::string& name) const { return folder_.path() + "/" + name; }
  vorlix::testing::TemporaryDirectory folder_;
};

// Building a session must stay free of traffic: the empty call record shows that host, port, level
// and the revision check flag are answered from the session itself.
TEST_F(ClientSessionTest, ConstructionTouchesNoConnection) {
  EXPECT_THAT(fake_->calls, IsEmpty());
  EXPECT_FALSE(session_->isOpen());
  EXPECT_EQ(session_->host(), "localhost");
  EXPECT_EQ(session_->port(), 8005);
  EXPECT_EQ(session_->apiLevel(), QZ_API_LEVEL_6);
  EXPECT_TRUE(session_->checksServerRevision());
}

// Whatever std::exception the connection raises during connect, the caller sees a QZAPIException
// with code 0x8000 whose text names host and port. Only the unsupported level gets its own
// wording; the other causes share one.
TEST_F(ClientSessionTest, ConnectFailuresNameHostPortAndLevel) {
  // Common start of three expected texts. A socket error or a plain std::exception appends its own
  // message after a space, while the "no route" of the ApiConnectionException is dropped.
  const std::string refused =
      "Could not connect to a Kestrane data server on host 'localhost' and port 8005. Make sure that the server is "
      "running, host / port names are correct, API / DataServer versions match.";
  const struct {
    std::function<void()> thrower;
    std::string text;
  } cases[] = {
      {[] { VORLIX_THROW(ApiLevelException()); },
       "Unsupported API level for specified server on host 'localhost' and port 8005. Make sure that the selected API "
       "level 6 is supported."},
      {[] { VORLIX_THROW(ApiConnectionException("no route")); }, refused},
      {[] { VORLIX_THROW(QZSocketException("Connection refused")); }, refused + " Connection refused"},
      {[] { throw std::runtime_error("resolve failed"); }, refused + " resolve failed"},
  };
  for (const auto& c : cases) {
    // The armed failure serves one connect, so it is set again for every row. The session is
    // already open from the second row on and still has to try the connection.
    fake_->failNext("connect", c.thrower);
    try {
      session_->connect();
      ADD_FAILURE() << "no exception for " << c.text;
    } catch (const QZAPIException& error) {
      EXPECT_EQ(error.what(), c.text);
      EXPECT_EQ(error.getCode(), 0x8000);
    }
    // The session counts as open even though connect threw, so isOpen() does not tell whether the
    // connection was established.
    EXPECT_TRUE(session_->isOpen());
  }
  // Anything that is no std::exception passes unchanged.
  fake_->failNext("connect", [] { throw 42; });
  EXPECT_THROW(session_->connect(), int);
}

// When the connection is already up, connect() just marks the session open. Clearing belongs to a
// real connect, so the timestamp entry made beforehand must survive.
TEST_F(ClientSessionTest, ConnectOnAConnectedConnectionOnlyOpens) {
  fake_->connected = true;
  session_->deviceTimestamps().entryFor("dev1").timestamp = 77;
  session_->connect();
  EXPECT_TRUE(session_->isOpen());
  EXPECT_EQ(fake_->count("connect"), 0u);
  EXPECT_EQ(session_->deviceTimestamps().entries().size(), 1u);
}

// State read from one connection must not leak into the next. Both the timestamp table and the
// kept time bases are filled, then checked after a disconnect and a new connect.
TEST_F(ClientSessionTest, ReconnectEmptiesTheTimestampTableAndTheTimeBases) {
  fake_->doubles["/dev8/system/properties/timebase"] = 1e-8;
  connect();
  EXPECT_EQ(session_->getTimeBase("/dev8/demods/0/sample"), 1e-8);
  session_->deviceTimestamps().entryFor("dev8").timestamp = 500;
  session_->disconnect();
  session_->disconnect();  // a second one does nothing
  EXPECT_EQ(fake_->count("disconnectAndClear"), 1u);
  EXPECT_FALSE(session_->isOpen());
  session_->connect();
  // The count is 1 and not 2 because the fixture's connect() is not in the record; this is the
  // reconnect alone.
  EXPECT_EQ(fake_->count("connect"), 1u);
  EXPECT_TRUE(session_->deviceTimestamps().entries().empty());
  // The path names another demodulator of the same device, which would be answered without a read
  // if the old time base were still kept. The second getDoubleData shows that it was dropped.
  EXPECT_EQ(session_->getTimeBase("/dev8/demods/1/sample"), 1e-8);
  EXPECT_EQ(fake_->count("getDoubleData"), 2u);
}

TEST_F(ClientSessionTest, CommandsCallTheirConnectionOperationInTheirMode) {
  connect();
  fake_->doubles["/dev1/a"] = 1.5;
  fake_->integers["/dev1/b"] = -3;
  fake_->complexes["/dev1/c"] = {1, 2};
  // The zero byte in the middle checks that getString keeps the full length. The expected string
  // is built with an explicit length of 3, because a conversion from the literal alone would stop
  // after the x.
  fake_->bytes["/dev1/d"] = {'x', 0, 'y'};
  // Known already: subscribing reads nothing else.
  fake_->doubles["/dev1/system/properties/timebase"] = 1e-8;
  session_->getTimeBase("/dev1/n");
  const NodePath path("/dev1/n");
  const std::vector<uint8_t> bytes{1, 2, 3};
  // Pairs a session command with the one line it must leave in the record. For sets the last word
  // is the mode, and for byte arrays the number before it is the element count, 3 for the bytes
  // above. An asynchronous unsubscribe goes through the same connection operation as the
  // subscribe, told apart by on and off.
  const struct {
    std::function<void(ClientSession&)> command;
    std::string call;
  } cases[] = {
      {[](ClientSession& s) { EXPECT_EQ(s.getDouble(NodePath("/dev1/a")), 1.5); }, "getDoubleData /dev1/a"},
      {[](ClientSession& s) { EXPECT_EQ(s.getInt(NodePath("/dev1/b")), -3); }, "getIntegerData /dev1/b"},
      {[](ClientSession& s) { EXPECT_EQ(s.getComplex(NodePath("/dev1/c")), std::complex<double>(1, 2)); },
       "getComplexData /dev1/c"},
      {[](ClientSession& s) { EXPECT_EQ(s.getByte(NodePath("/dev1/d")).size(), 3u); }, "getBinaryData /dev1/d"},
      {[](ClientSession& s) { EXPECT_EQ(s.getString(NodePath("/dev1/d")), std::string("x\0y", 3)); },
       "getBinaryData /dev1/d"},
      {[&](ClientSession& s) { s.getAsEvent(path); }, "getValueAsPollData /dev1/n"},
      {[&](ClientSession& s) { EXPECT_TRUE(s.asyncGetValueAsPollData(path, 9)); }, "asyncGetValueAsPollData /dev1/n 9"},
      {[](ClientSession& s) { s.listNodes(NodePaths("/dev1"), 3); }, "listNodes /dev1 3"},
      {[](ClientSession& s) { s.listNodesJson(NodePaths("/dev1"), 3); }, "listNodesJson /dev1 3"},
      {[&](ClientSession& s) { s.setDouble(path, 2.5); }, "setDoubleData /dev1/n 2.5 normal"},
      {[&](ClientSession& s) { s.setInt(path, 7); }, "setIntegerData /dev1/n 7 normal"},
      {[&](ClientSession& s) { s.setComplex(path, {1, -1}); }, "setComplexData /dev1/n 1,-1 normal"},
      {[&](ClientSession& s) { s.setByte(path, bytes); }, "setBinaryData /dev1/n 3 normal"},
      {[&](ClientSession& s) { s.setString(path, "t"); }, "setString /dev1/n t normal"},
      {[&](ClientSession& s) { s.syncSetDouble(path, 2.5); }, "setDoubleData /dev1/n 2.5 sync"},
      {[&](ClientSession& s) { s.syncSetInt(path, 7); }, "setIntegerData /dev1/n 7 sync"},
      {[&](ClientSession& s) { s.syncSetByte(path, bytes); }, "setBinaryData /dev1/n 3 sync"},
      {[&](ClientSession& s) { s.syncSetString(path, "t"); }, "setString /dev1/n t sync"},
      {[&](ClientSession& s) { s.asyncSetDouble(path, 2.5); }, "setDoubleData /dev1/n 2.5 async"},
      {[&](ClientSession& s) { s.asyncSetInt(path, 7); }, "setIntegerData /dev1/n 7 async"},
      {[&](ClientSession& s) { s.asyncSetByteArray(path, bytes); }, "setBinaryData /dev1/n 3 async"},
      {[&](ClientSession& s) { s.asyncSetString(path, "t"); }, "setString /dev1/n t async"},
      {[&](ClientSession& s) { s.subscribe(path); }, "subscribe /dev1/n"},
      {[&](ClientSession& s) { s.unsubscribe(path); }, "unsubscribe /dev1/n"},
      {[&](ClientSession& s) { s.asyncSubscribe(path, 4); }, "asyncSubscribe /dev1/n on 4"},
      {[&](ClientSession& s) { s.asyncUnsubscribe(path, 4); }, "asyncSubscribe /dev1/n off 4"},
      {[](ClientSession& s) { s.connectDevice("dev1", "1GbE", "p"); }, "connectDevice dev1 1GbE p"},
      {[](ClientSession& s) { s.disconnectDevice("dev1"); }, "disconnectDevice dev1"},
      {[](ClientSession& s) { s.echoDevice("dev1"); }, "echoDevice dev1"},
      {[](ClientSession& s) { s.updateDevices(); }, "updateDevices"},
      {[](ClientSession& s) { s.sync(); }, "sync"},
      {[](ClientSession& s) { s.setCancelCallback({}); }, "setCancelCallback"},
      {[](ClientSession& s) { s.setProgressCallback({}); }, "setProgressCallback"},
  };
  for (const auto& c : cases) {
    // The rows share one session, so the record is emptied first. ElementsAre then also fails on
    // an additional call, not just on a wrong one.
    fake_->calls.clear();
    c.command(*session_);
    EXPECT_THAT(fake_->calls, ElementsAre(c.call));
  }
}

// A synchronous set returns what the server acknowledged, which may differ from the request: 20e6
// comes back as 14.0625e6 and 9 as 8. Without an acknowledged value, as in the first two calls,
// the requested one is returned.
TEST_F(ClientSessionTest, SyncSetsReturnTheAcknowledgedOrTheRequestedValue) {
  connect();
  EXPECT_EQ(session_->syncSetDouble(NodePath("/dev1/rate"), 20e6), 20e6);
  EXPECT_EQ(session_->syncSetInt(NodePath("/dev1/order"), 9), 9);
  fake_->acknowledgedDouble = 14.0625e6;
  fake_->acknowledgedInteger = 8;
  EXPECT_EQ(session_->syncSetDouble(NodePath("/dev1/rate"), 20e6), 14.0625e6);
  EXPECT_EQ(session_->syncSetInt(NodePath("/dev1/order"), 9), 8);
}

// The node path decides whether getSample is allowed. Upper case is accepted and passed on as
// written, while a scope path is refused before the connection is asked.
TEST_F(ClientSessionTest, GetSampleOnlyForDemodulatorPaths) {
  connect();
  session_->enableLogging(LOG_GET_DEMOD, logFile("get.log"));
  fake_->sample.resize(64);
  const uint64_t timestamp = 123456;
  const double x = 0.25;
  // Lays out the raw sample as the session must decode it: the timestamp in bytes 0 to 7 and x in
  // bytes 8 to 15. Copying bytes avoids writing other types through the byte buffer's pointer.
  std::memcpy(fake_->sample.data(), &timestamp, 8);
  std::memcpy(fake_->sample.data() + 8, &x, 8);
  const CoreDemodSample sample = session_->getSample(NodePath("/DEV1/DEMODS/0/SAMPLE"));
  EXPECT_EQ(sample.timestamp, timestamp);
  EXPECT_EQ(sample.x, x);
  EXPECT_THAT(fake_->calls, ElementsAre("getSample /DEV1/DEMODS/0/SAMPLE 64 3"));

  VORLIX_EXPECT_THROW_TEXT(session_->getSample(NodePath("/dev1/scopes/0/wave")), QZAPIException,
                           "getSample is only supported for demod samples.");
  EXPECT_EQ(fake_->count("getSample"), 1u);
  // The refused request is in the log all the same, so the log line is written before the path is
  // checked.
  EXPECT_THAT(readFile(logFile("get.log")), HasSubstr("/dev1/scopes/0/wave"));

  session_->getDio(NodePath("/dev1/dios/0/input"));
  session_->getAuxInSample(NodePath("/dev1/auxins/0/sample"));
  // Index 1 relies on the refused scope request having left no record; the accepted demodulator
  // sample is at index 0.
  EXPECT_EQ(fake_->calls[1], "getSample /dev1/dios/0/input 16 6");
  EXPECT_EQ(fake_->calls[2], "getSample /dev1/auxins/0/sample 24 5");
}

// Without support on the connection, begin and end do nothing beyond asking, and the sets between
// them go out in normal mode at once. Callers can therefore use the same code on both kinds of
// connection, but get no grouping here.
TEST_F(ClientSessionTest, TransactionsFallBackToPlainSetsWithoutSupport) {
  connect();
  fake_->transactionSupport = false;
  session_->enableLogging(LOG_ALL, logFile("tx.log"));
  session_->beginTransaction();
  session_->transactionalSetDouble(NodePath("/dev1/a"), 1);
  session_->transactionalSetInt(NodePath("/dev1/b"), 2);
  session_->transactionalSetComplex(NodePath("/dev1/c"), {3, 0});
  session_->transactionalSetBytes(NodePath("/dev1/d"), {1});
  session_->endTransaction();
  // Support is asked for in every call and not remembered: once in begin, once before each of the
  // four sets and once in end, six times in all.
  EXPECT_THAT(fake_->calls, ElementsAre("hasTransactionSupport", "hasTransactionSupport", "setDoubleData /dev1/a 1 normal",
                                        "hasTransactionSupport", "setIntegerData /dev1/b 2 normal",
                                        "hasTransactionSupport", "setComplexData /dev1/c 3,0 normal",
                                        "hasTransactionSupport", "setBinaryData /dev1/d 1 normal",
                                        "hasTransactionSupport"));
  const std::string text = readFile(logFile("tx.log"));
  // The log must show what was really done. With everything selected for logging, the fallback
  // sets may appear, but no begin, end or transactional wording.
  EXPECT_THAT(text, ::testing::Not(HasSubstr("transaction")));

  // The same session switches over without a reconnect, because support is asked for anew. The set
  // is now recorded as transactional between begin and end.
  fake_->transactionSupport = true;
  fake_->calls.clear();
  session_->beginTransaction();
  session_->transactionalSetDouble(NodePath("/dev1/a"), 1);
  session_->endTransaction();
  EXPECT_THAT(fake_->calls, ElementsAre("hasTransactionSupport", "beginTransaction", "hasTransactionSupport",
                                        "setDoubleData /dev1/a 1 transactional", "hasTransactionSupport",
                                        "endTransaction"));
}

// The question about support comes first, as its answer decides which command is logged. If it
// throws, neither a log line nor a set may follow.
TEST_F(ClientSessionTest, AConnectionThatCannotAnswerTransactionSupportFailsBeforeLogging) {
  connect();
  session_->enableLogging(LOG_ALL, logFile("tx.log"));
  fake_->failNext("hasTransactionSupport", [] { VORLIX_THROW(QZException("hasTransactionSupport: Not implemented.")); });
  VORLIX_EXPECT_THROW_TEXT(session_->transactionalSetDouble(NodePath("/dev1/a"), 1), QZException,
                           "hasTransactionSupport: Not implemented.");
  EXPECT_EQ(fake_->count("setDoubleData"), 0u);
  EXPECT_EQ(readFile(logFile("tx.log")), "");
}

// A binary connection without transport: the guarded commands do nothing, the
// others fail after their log line.
TEST(ClientSessionGuardTest, GuardedCommandsDoNothingWithoutTransport) {
  vorlix::testing::TemporaryDirectory folder;
  // The connection is handed over without ever having been connected, so it has no transport. The
  // session owns it from here on.
  ClientSession session("localhost", 1, std::make_unique<BinmsgConnection>(), QZ_API_LEVEL_6);
  session.enableLogging(LOG_ALL, folder.path() + "/guard.log");
  session.connectDevice("dev1", "1GbE", "");
  session.disconnectDevice("dev1");
  session.updateDevices();
  // Checked before the failing commands run, since those add lines to the same file. The empty
  // file also shows that enabling the log writes nothing by itself.
  EXPECT_EQ(testsupport::readFile(folder.path() + "/guard.log"), "");
  EXPECT_THROW(session.echoDevice("dev1"), ApiConnectionException);
  EXPECT_THROW(session.sync(), ApiConnectionException);
  EXPECT_THROW(session.subscribe(NodePath("/dev1/demods/0/sample")), ApiConnectionException);
  EXPECT_THROW(session.getDouble(NodePath("/dev1/oscs/0/freq")), ApiConnectionException);
  const std::string log = testsupport::readFile(folder.path() + "/guard.log");
  EXPECT_THAT(log, HasSubstr("echoDevice"));
  EXPECT_THAT(log, HasSubstr("/dev1/oscs/0/freq"));
  // One search covers two commands, because "disconnectDevice" contains "connectDevice".
  EXPECT_THAT(log, ::testing::Not(HasSubstr("connectDevice")));
}

TEST_F(ClientSessionTest, LoggingOnAndOff) {
  // The missing parent folders are not created; the call fails and the later enableLogging with a
  // usable path still works.
  VORLIX_EXPECT_THROW_TEXT(session_->enableLogging(LOG_ALL, logFile("missing/folder/x.log")), QZException,
                           "Cannot open log file.");
  connect();
  // The flag selects which commands are logged, so the integer set below must leave no trace. The
  // value 0.75 is written after logging was turned off, which makes it easy to tell from the
  // logged 0.5.
  session_->enableLogging(LOG_SET_DOUBLE, logFile("a.log"));
  session_->setLogFormat(LOG_STYLE_PYTHON);
  session_->setDouble(NodePath("/dev1/a"), 0.5);
  session_->setInt(NodePath("/dev1/b"), 1);  // not selected
  session_->disableLogging();
  session_->setDouble(NodePath("/dev1/a"), 0.75);
  const std::string text = readFile(logFile("a.log"));
  EXPECT_THAT(text, HasSubstr("daq.setDouble('/dev1/a', 0.5)"));
  EXPECT_THAT(text, ::testing::Not(HasSubstr("/dev1/b")));
  EXPECT_THAT(text, ::testing::Not(HasSubstr("0.75")));
  // The connect line names the connection.
  EXPECT_THAT(text, HasSubstr("localhost"));
}

// Data received by poll but not yet delivered is held per node. A synchronous unsubscribe learns
// from the connection which nodes were really dropped and removes what is held for them, so old
// data does not turn up in a later poll.
TEST_F(ClientSessionTest, UnsubscribeDropsTheDataOfTheUnsubscribedNodes) {
  fake_->doubles["/dev1/system/properties/timebase"] = 1.0 / 60e6;
  connect();
  fake_->events.push_back(testsupport::demodEvent("/dev1/demods/0/sample", {100, 200}));
  fake_->events.push_back(testsupport::demodEvent("/dev1/demods/1/sample", {100, 200}));
  fake_->events.push_back(testsupport::demodEvent("/dev1/demods/2/sample", {100, 200}));
  // Queued actions are used up one per poll. The empty ones let a poll go through, so three of
  // them line up with the three events before the fourth action throws.
  fake_->failNext("poll", [] {});
  // The fourth poll fails: the data received so far stays with the session.
  int polls = 0;
  fake_->failNext("poll", [] {});
  fake_->failNext("poll", [] {});
  fake_->failNext("poll", [&polls] {
    ++polls;
    VORLIX_THROW(ApiConnectionException());
  });
  EXPECT_THROW(session_->poll(10, 10, 0), ApiConnectionException);
  // The failing action ran once: the session passes the error on instead of polling again.
  EXPECT_EQ(polls, 1);
  EXPECT_EQ(session_->pollHolderCount(), 3u);

  // The connection's answer names two of the three nodes, one in upper case, so matching against
  // the held nodes must ignore case. The wildcard itself is not used to decide what is dropped.
  fake_->unsubscribeResult = {"/DEV1/DEMODS/0/SAMPLE", "/dev1/demods/1/sample"};
  session_->asyncUnsubscribe(NodePath("/dev1/demods/*/sample"), 1);
  // The asynchronous form leaves the held data alone, although the same path and the same prepared
  // answer are in place.
  EXPECT_EQ(session_->pollHolderCount(), 3u);
  session_->unsubscribe(NodePath("/dev1/demods/*/sample"));
  // Three held nodes less the two named ones leaves demodulator 2.
  EXPECT_EQ(session_->pollHolderCount(), 1u);
}

// A vector may be converted before it is written, depending on the node path and the device
// family. The cases are a node that needs no conversion, a waveform node on a family that does, a
// wrong element type, and the same waveform node on another family.
TEST_F(ClientSessionTest, VectorsAreWrittenThroughTheNodesPreprocessor) {
  connect();
  session_->enableLogging(LOG_SET_VECTOR, logFile("v.log"));
  const std::vector<double> plain{1, 2, 3};
  session_->setVector(NodePath("/dev8/awgs/0/waveform/waves/0"), plain.data(), QZ_VECTOR_ELEMENT_TYPE_DOUBLE, 3);
  ASSERT_EQ(fake_->vectors.size(), 1u);
  EXPECT_EQ(fake_->vectors[0].elementType, QZ_VECTOR_ELEMENT_TYPE_DOUBLE);
  EXPECT_EQ(fake_->vectors[0].count, 3u);
  EXPECT_EQ(fake_->count("getBinaryData"), 0u);  // no family lookup for nodes without preprocessor

  // The feature nodes answer with bytes, here spelling the type DorvanQA2 with an empty option
  // list. The session derives the family from them when it writes to the waveform node.
  fake_->bytes["/DEV8/features/devtype"] = {'D', 'o', 'r', 'v', 'a', 'n', 'Q', 'A', '2'};
  fake_->bytes["/DEV8/features/options"] = {};
  const std::vector<std::complex<double>> wave{{0.5, -0.5}, {0, 1}};
  const NodePath waveNode("/dev8/qachannels/0/generator/waveforms/3/wave");
  session_->setVector(waveNode, wave.data(), QZ_VECTOR_ELEMENT_TYPE_COMPLEX_DOUBLE, 2);
  ASSERT_EQ(fake_->vectors.size(), 2u);
  EXPECT_EQ(fake_->vectors[1].elementType, QZ_VECTOR_ELEMENT_TYPE_UINT32);
  // Two complex elements become four 32-bit words, real part before imaginary part.
  EXPECT_EQ(fake_->vectors[1].count, 4u);
  std::vector<int32_t> words(4);
  std::memcpy(words.data(), fake_->vectors[1].bytes.data(), 16);
  // Full scale 1 maps to 131071, which is 2 to the power 17 less 1. Half of that is 65535.5 and
  // rounds to 65536, with the sign kept for -0.5. Reading the words as signed makes the negative
  // one visible.
  EXPECT_THAT(words, ElementsAre(65536, -65536, 0, 131071));
  // The log records the vector as the caller passed it, two complex doubles, and not the four
  // converted words.
  EXPECT_THAT(readFile(logFile("v.log")), HasSubstr("vector_complex_double_2"));

  VORLIX_EXPECT_THROW_TEXT(
      session_->setVector(waveNode, plain.data(), QZ_VECTOR_ELEMENT_TYPE_DOUBLE, 3), QZTypeMismatchException,
      "The vector elements for Dorvan waveforms must be of type complex.");
  // The type error is raised before anything is sent, so the number of written vectors is
  // unchanged.
  EXPECT_EQ(fake_->vectors.size(), 2u);

  // Another family's node of the same path gets the elements unchanged.
  fake_->bytes["/DEV8/features/devtype"] = {'V', 'e', 's', 'k', 'L', 'I'};
  // The new type takes effect without a reconnect, so the family is asked for again at this write
  // and not kept from the earlier one.
  session_->setVector(waveNode, wave.data(), QZ_VECTOR_ELEMENT_TYPE_COMPLEX_DOUBLE, 2);
  EXPECT_EQ(fake_->vectors.back().elementType, QZ_VECTOR_ELEMENT_TYPE_COMPLEX_DOUBLE);

  // Vectors follow the same fallback as the scalar transactional sets: without support they are
  // written in normal mode.
  fake_->transactionSupport = false;
  session_->transactionalSetVector(NodePath("/dev8/awgs/0/waveform/waves/0"), plain.data(),
                                   QZ_VECTOR_ELEMENT_TYPE_DOUBLE, 3);
  EXPECT_EQ(fake_->vectors.back().mode, SetValueMode::normal);
}

// ---------------------------------------------------------------------------
// Device information

TEST_F(ClientSessionTest, TimeBasesAreReadOncePerBase) {
  connect();
  // For a device the time base is read directly in seconds. The server node holds a clock rate
  // instead, so its reciprocal is taken: 210e6 gives 1/210e6.
  fake_->doubles["/dev8/system/properties/timebase"] = 1.0 / 60e6;
  fake_->doubles["/qz/clockbase"] = 210e6;
  EXPECT_EQ(session_->getTimeBase("/dev8/demods/0/sample"), 1.0 / 60e6);
  EXPECT_EQ(session_->getTimeBase("/dev8/oscs/0/freq"), 1.0 / 60e6);
  EXPECT_EQ(session_->getTimeBase("/qz/about/revision"), 1.0 / 210e6);
  EXPECT_EQ(session_->getTimeBase("/session/x"), 1.0 / 210e6);
  // The first path component is the key under which a time base is kept. The two dev8 paths share
  // one read, whereas /qz/ and /session/ are kept apart and so read the same clock node once each.
  EXPECT_THAT(fake_->calls, ElementsAre("getDoubleData /dev8/system/properties/timebase",
                                        "getDoubleData /qz/clockbase", "getDoubleData /qz/clockbase"));
  VORLIX_EXPECT_THROW_TEXT(session_->getTimeBase("/local/x"), QZAPIException,
                           "Could not extract base path from '/local/x'.");
}

// A time base that cannot be used (none, negative, not finite; from the server's
// clock rate, its reciprocal) fails the call with the node and the value it read,
// and is not kept: the next call asks again and keeps a good answer.
TEST_F(ClientSessionTest, AnUnusableTimeBaseFailsNamingTheNodeAndIsAskedAgain) {
  connect();
  // Consecutive rows use the same base with different bad values. This works because a rejected
  // value is not stored; otherwise the second row would see the first row's result.
  const struct {
    const char* path;
    const char* node;
    double value;
    const char* text;
  } cases[] = {
      {"/dev3/a", "/dev3/system/properties/timebase", 0, "The time base of '/dev3/' cannot be used: "
                                                          "'/dev3/system/properties/timebase' reads 0."},
      {"/dev3/a", "/dev3/system/properties/timebase", -2.5e-8, "The time base of '/dev3/' cannot be used: "
                                                               "'/dev3/system/properties/timebase' reads -2.5e-08."},
      {"/dev3/a", "/dev3/system/properties/timebase", std::nan(""), "The time base of '/dev3/' cannot be used: "
                                                                    "'/dev3/system/properties/timebase' reads nan."},
      {"/dev3/a", "/dev3/system/properties/timebase", HUGE_VAL, "The time base of '/dev3/' cannot be used: "
                                                                "'/dev3/system/properties/timebase' reads inf."},
      {"/qz/a", "/qz/clockbase", 0, "The time base of '/qz/' cannot be used: '/qz/clockbase' reads 0."},
      {"/session/a", "/qz/clockbase", -60e6, "The time base of '/session/' cannot be used: '/qz/clockbase' reads "
                                             "-6e+07."},
      // Positive, yet its reciprocal overflows.
      {"/qz/a", "/qz/clockbase", 1e-320, "The time base of '/qz/' cannot be used: '/qz/clockbase' reads 1e-320."},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    fake_->doubles[c.node] = c.value;
    fake_->calls.clear();
    // Calling twice shows that the rejection is repeated with a fresh read, hence the count of 2
    // below.
    for (int call = 0; call < 2; ++call) {
      VORLIX_EXPECT_THROW_TEXT(session_->getTimeBase(c.path), QZAPIException, c.text);
    }
    EXPECT_EQ(fake_->count("getDoubleData " + std::string(c.node)), 2u);
  }
  fake_->doubles["/dev3/system/properties/timebase"] = 1.0 / 60e6;
  fake_->doubles["/qz/clockbase"] = 100e6;
  fake_->calls.clear();
  for (int call = 0; call < 2; ++call) {
    EXPECT_EQ(session_->getTimeBase("/dev3/a"), 1.0 / 60e6);
    EXPECT_EQ(session_->getTimeBase("/qz/a"), 1e-8);
  }
  // Two rounds over two bases leave just two reads, so the good values are kept even after a
  // series of bad ones.
  EXPECT_THAT(fake_->calls, ElementsAre("getDoubleData /dev3/system/properties/timebase", "getDoubleData /qz/clockbase"));
}

// A read that failed is not remembered: the next call asks the server again,
// whatever the failure, and a good answer is kept. The same for the rate.
TEST_F(ClientSessionTest, AFailedReadIsAskedAgainAtTheNextCall) {
  connect();
  const std::function<void()> failures[] = {
      [] { VORLIX_THROW(ApiNotFoundException("/dev3/system/properties/timebase")); },
      [] { VORLIX_THROW(ApiServerException(0x8004, "busy")); },
      [] { VORLIX_THROW(ApiTimeoutException()); },
  };
  for (const auto& failure : failures) {
    // Makes the next read fail with the given exception, whatever the map holds. The attempt is
    // still recorded, which the count further down depends on.
    fake_->failNext("getDoubleData", failure);
    EXPECT_THROW(session_->getTimeBase("/dev3/a"), QZAPIException);
  }
  EXPECT_THROW(session_->getTimeBase("/dev3/a"), ApiNotFoundException);  // not there yet
  fake_->doubles["/dev3/system/properties/timebase"] = 1.0 / 60e6;
  EXPECT_EQ(session_->getTimeBase("/dev3/b"), 1.0 / 60e6);
  EXPECT_EQ(session_->getTimeBase("/dev3/c"), 1.0 / 60e6);
  // Three armed failures, one missing node and one good read make five; the call for /dev3/c is
  // answered without a read.
  EXPECT_EQ(fake_->count("getDoubleData /dev3/system/properties/timebase"), 5u);

  EXPECT_THROW(session_->getMaxDemodRate("/dev3/a"), ApiNotFoundException);
  fake_->doubles["/dev3/system/properties/maxdemodrate"] = 0;
  // A rate of 0 is returned rather than raised, unlike a time base of 0, but it is not kept
  // either. The three reads below are the missing node, the 0 and the 7.5e6.
  EXPECT_EQ(session_->getMaxDemodRate("/dev3/a"), 0);
  fake_->doubles["/dev3/system/properties/maxdemodrate"] = 7.5e6;
  EXPECT_EQ(session_->getMaxDemodRate("/dev3/a"), 7.5e6);
  EXPECT_EQ(session_->getMaxDemodRate("/dev3/b"), 7.5e6);
  EXPECT_EQ(fake_->count("getDoubleData /dev3/system/properties/maxdemodrate"), 3u);
}

// A connection made again may lead to another server, or the same serial behind
// another device: the time bases and rates read before are asked for again. A
// connect on a connection that is still connected keeps them.
TEST_F(ClientSessionTest, ConnectingAgainForgetsTheTimeBasesAndRates) {
  connect();
  fake_->doubles["/dev3/system/properties/timebase"] = 1.0 / 60e6;
  fake_->doubles["/dev3/system/properties/maxdemodrate"] = 7.5e6;
  fake_->doubles["/qz/clockbase"] = 60e6;
  // Reads one value for each kind of kept entry: device time base, the two server bases and the
  // device rate. With nothing kept, one run costs four reads.
  const auto read = [&] {
    return std::vector<double>{session_->getTimeBase("/dev3/a"), session_->getTimeBase("/qz/a"),
                               session_->getTimeBase("/session/a"), session_->getMaxDemodRate("/dev3/a")};
  };
  EXPECT_EQ(read(), (std::vector<double>{1.0 / 60e6, 1.0 / 60e6, 1.0 / 60e6, 7.5e6}));

  // The server's values change while the session still holds the old ones, so the result of the
  // next run tells whether it came from the session or from the server.
  fake_->doubles["/dev3/system/properties/timebase"] = 1.0 / 210e6;
  fake_->doubles["/dev3/system/properties/maxdemodrate"] = 14.0625e6;
  fake_->doubles["/qz/clockbase"] = 210e6;
  session_->connect();
  EXPECT_EQ(read(), (std::vector<double>{1.0 / 60e6, 1.0 / 60e6, 1.0 / 60e6, 7.5e6}));
  session_->disconnect();
  session_->connect();
  EXPECT_EQ(read(), (std::vector<double>{1.0 / 210e6, 1.0 / 210e6, 1.0 / 210e6, 14.0625e6}));
  // Four reads in the first run and four after the real reconnect. The run after the repeated
  // connect added none.
  EXPECT_EQ(fake_->count("getDoubleData"), 8u);
}

TEST_F(ClientSessionTest, MaximalDemodulatorRateIsReadOncePerDevice) {
  connect();
  fake_->doubles["/dev8/system/properties/maxdemodrate"] = 14.0625e6;
  // The serial is written in upper case here and in lower case in the next call. The single read
  // shows that both spellings lead to the same kept rate.
  EXPECT_EQ(session_->getMaxDemodRate("/DEV8/demods/0/sample"), 14.0625e6);
  EXPECT_EQ(session_->getMaxDemodRate("/dev8/demods/1/sample"), 14.0625e6);
  EXPECT_EQ(fake_->count("getDoubleData"), 1u);
  // A path without a device has no demodulator rate, so it is an error here and not an empty
  // result as for the device family.
  EXPECT_THROW(session_->getMaxDemodRate("/qz/x"), QZIllegalPathException);
}

TEST_F(ClientSessionTest, DeviceFamilyFromTheDevicesFeatureNodes) {
  testing::LogMessages log;
  connect();
  // A path outside a device gives an empty family without asking the server, whereas a wildcard in
  // the device part is an error, since no single device could be asked.
  EXPECT_EQ(session_->getDeviceFamilyFromPath("/qz/about/revision"), "");
  EXPECT_THAT(fake_->calls, IsEmpty());
  VORLIX_EXPECT_THROW_TEXT(session_->getDeviceFamilyFromPath("/dev*/demods/0"), QZException,
                           "Device ID must not contain wildcards.");

  // Replaces what the device reports. The feature nodes are read again at every family lookup, so
  // a new report counts at once. Options are codes separated by line breaks.
  const auto report = [&](const std::string& type, const std::string& options) {
    fake_->bytes["/DEV8/features/devtype"] = std::vector<uint8_t>(type.begin(), type.end());
    fake_->bytes["/DEV8/features/options"] = std::vector<uint8_t>(options.begin(), options.end());
  };
  report("LornLI", "MD\nPID");
  EXPECT_EQ(session_->getDeviceFamilyFromPath("/dev8/demods/0/rate"), "Lorn");
  EXPECT_THAT(log.startingWith("[warning]"), IsEmpty());
  // An empty type is treated as a device that does not say what it is: empty family, a debug
  // message, and no upgrade warning.
  report("", "");
  EXPECT_EQ(session_->getDeviceFamilyFromPath("/dev8/demods/0/rate"), "");
  EXPECT_EQ(log.count("[debug] Unexpected empty device type received from the data server."), 1u);
  report("FutureLI", "");
  session_->getDeviceFamilyFromPath("/dev8/demods/0/rate");
  report("VeskLI", "AWG\nMD\nXQZ");
  session_->getDeviceFamilyFromPath("/dev8/demods/0/rate");
  // Compares the whole list of warnings, so the known LornLI, its options and the empty type must
  // have added none. For VeskLI just XQZ is named, as AWG and MD are recognized.
  EXPECT_THAT(log.startingWith("[warning]"),
              ElementsAre("[warning] The type of device DEV8 ('FutureLI') is unknown to Tellis. Consider upgrading to "
                          "a newer Tellis version.",
                          "[warning] Unrecognized option(s) for device DEV8: XQZ. Consider upgrading to a newer Tellis "
                          "version."));
}

TEST_F(ClientSessionTest, OptionCodesReportedTwiceAreNoUnrecognizedOptions) {
  testing::LogMessages log;
  connect();
  const auto family = [&](const std::string& type, const std::string& options) {
    fake_->bytes["/DEV8/features/devtype"] = std::vector<uint8_t>(type.begin(), type.end());
    fake_->bytes["/DEV8/features/options"] = std::vector<uint8_t>(options.begin(), options.end());
    return session_->getDeviceFamilyFromPath("/dev8/demods/0/rate");
  };
  // Known codes listed twice must not be left over as unrecognized when the reported options are
  // compared with the known ones.
  EXPECT_EQ(family("VeskLI", "MF\nPID\nMF\nPID"), "Vesk");
  EXPECT_THAT(log.startingWith("[warning]"), IsEmpty());
  // An unknown code listed twice is named once in the warning.
  family("VeskLI", "XQZ\nMF\nXQZ\nMF");
  EXPECT_THAT(log.startingWith("[warning]"),
              ElementsAre("[warning] Unrecognized option(s) for device DEV8: XQZ. Consider upgrading to a newer Tellis "
                          "version."));
}

TEST_F(ClientSessionTest, LazyDeviceTypeReadsOnceAndRetriesAFailure) {
  connect();
  // Creating the object reads nothing; the first get() does. It is given a plain pointer to the
  // session, which the fixture keeps alive beyond this local object.
  LazyDeviceType lazy(session_.get(), "dev2");
  // The feature nodes do not exist yet, so the read fails. The same object must recover once they
  // are filled in below.
  EXPECT_THROW(lazy.get(), ApiNotFoundException);
  fake_->bytes["/dev2/features/devtype"] = {'V', 'e', 's', 'k', 'L', 'I'};
  fake_->bytes["/dev2/features/options"] = {};
  EXPECT_EQ(lazy.get().getType(), DeviceTypeCode::VeskLI);
  // Taken after the first successful get() and compared again after the next, so the test does not
  // depend on how many reads one lookup takes.
  const size_t reads = fake_->count("getBinaryData");
  EXPECT_EQ(lazy.get().getType(), DeviceTypeCode::VeskLI);
  EXPECT_EQ(fake_->count("getBinaryData"), reads);
  // Built from a known type, the object needs no session and answers directly.
  LazyDeviceType given(DeviceType("DorvanQA2", std::vector<std::string>{}));
  EXPECT_EQ(given.get().getFamily(), DeviceFamily::Dorvan);
}

// ---------------------------------------------------------------------------
// RT program upload

class ProgramRtTest : public ClientSessionTest {
 protected:
  // Writes the content to a new file and returns its path. The stream is a temporary, so it is
  // flushed and closed at the end of that statement, before the session opens the file. Binary
  // mode keeps the line breaks as given.
  std::string memFile(const std::string& content) {
    const std::string path = folder_.path() + "/p" + std::to_string(files_++) + ".mem";
    std::ofstream(path, std::ios::binary) << content;
    return path;
  }
  // Numbers the files within one test, p0.mem, p1.mem and so on, so a later file does not
  // overwrite an earlier one.
  int files_ = 0;
};

// The file is read and parsed in full before the device is asked for its memory size. The empty
// record at the end covers all three kinds of failure.
TEST_F(ProgramRtTest, FileErrorsTouchNoNode) {
  connect();
  const std::string missing = folder_.path() + "/missing.mem";
  VORLIX_EXPECT_THROW_TEXT(session_->programRt("dev8", missing), QZException,
                           "Can't read mem file " + missing + ". IO error.");
  const std::string syntax = memFile("01 02 zz\n");
  VORLIX_EXPECT_THROW_TEXT(session_->programRt("dev8", syntax), QZException,
                           "Can't read mem file " + syntax + ". Syntax error in file.");
  // The @ sets the address of the bytes that follow. A single byte at FFFF makes an image of 65536
  // bytes, so the length is judged by the highest address and not by the size of the file.
  const std::string tooLong = memFile("@FFFF 01\n");
  VORLIX_EXPECT_THROW_TEXT(session_->programRt("dev8", tooLong), QZException,
                           "Can't read mem file " + tooLong + ". Too long file.");
  EXPECT_THAT(fake_->calls, IsEmpty());
}

TEST_F(ProgramRtTest, TheProgramMustFitTheDevicesMemory) {
  connect();
  // The same node serves two purposes: read as an integer it gives the memory size in bytes, and
  // written as binary it takes the program.
  fake_->integers["/dev8/cpus/0/program"] = 4;
  // Bytes 01 and 02 go to addresses 0 and 1, then @3 skips to address 3. The gap at 2 is filled
  // with zero, giving 1, 2, 0, 4, which is exactly the four bytes available; the limit itself is
  // allowed.
  const std::string fits = memFile("// four bytes\n01 02\n@3 04\n");
  session_->programRt("dev8", fits);
  EXPECT_THAT(fake_->calls, ElementsAre("getIntegerData /dev8/cpus/0/program", "setBinaryData /dev8/cpus/0/program 4 normal"));
  EXPECT_THAT(fake_->binaryWrites.back(), ElementsAre(1, 2, 0, 4));

  // One byte over the limit. The size is compared before the write, so the count of binary writes
  // stays at 1.
  const std::string fiveBytes = memFile("01 02 03 04 05");
  VORLIX_EXPECT_THROW_TEXT(session_->programRt("dev8", fiveBytes), QZException,
                           "Program is too large. Available RAM size 4bytes, needed 5bytes.");
  EXPECT_EQ(fake_->count("setBinaryData"), 1u);

  // A file holding just a comment is a valid empty program. It is still written, as zero bytes,
  // and not skipped.
  session_->programRt("dev8", memFile("/* nothing */\n"));
  EXPECT_TRUE(fake_->binaryWrites.back().empty());
}

}  // namespace
}  // namespace vorlix
