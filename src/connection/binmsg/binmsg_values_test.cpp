// Gets, sets, transactions, high-level gets, vectors and the Tamber echo of the
// binary connection against the simulated data server on loopback.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <functional>
#include <future>
#include <memory>
#include <numeric>
#include <optional>
#include <sstream>
#include <thread>

#include "connection/binmsg/binmsg_connection.h"
#include "foundation/testsupport/log_messages.h"
#include "connection/testsupport/binmsg_test_client.h"
#include "connection/testsupport/sim_server_process.h"
#include "foundation/client_exception.h"
#include "foundation/node_path.h"
#include "foundation/qz_exception.h"
#include "nodedata/core_vector_data.h"
#include "nodedata/make_node.h"
#include "nodedata/qz_data.h"
#include "nodedata/qz_event.h"
#include "nodedata/qz_vector_data.h"
#include "foundation/testsupport/expect_throw.h"

namespace vorlix {
namespace {

using namespace std::chrono_literals;
using testing::connectTo;
using testing::shortTimeouts;
using testing::withRevision;
using simserver::SimServer;
using simserver::SimServerOptions;

// Waits until the server has seen `count` requests; returns their types.
std::vector<uint16_t> requestTypes(const SimServer& server, size_t count) {
  // Looks every 5 ms for at most 400 rounds, about two seconds, and then returns whatever has
  // arrived. A caller that expected more fails in its own comparison instead of hanging.
  for (int i = 0; i < 400 && server.requestTypes().size() < count; ++i) std::this_thread::sleep_for(5ms);
  return server.requestTypes();
}

// Copies the node while the tree's mutex is held, so the result stays usable after the lock is
// gone. A path that is not in the tree gives a default SimNode, which shows up in a test as a
// wrong value, not as a crash.
simserver::SimNode node(SimServer& server, const std::string& path) {
  std::lock_guard<std::mutex> lock(server.tree().mutex());
  const simserver::SimNode* found = server.tree().find(path);
  return found ? *found : simserver::SimNode{};
}

// Lets the set cases compare integer, double and complex acknowledgements as plain strings. An
// empty optional gives "none", a double of -2.5 gives "-2.5" and a complex value gives
// "(1.5,-0.5)".
template <class T>
std::string text(const std::optional<T>& value) {
  if (!value) return "none";
  std::ostringstream out;
  out << *value;
  return out.str();
}

// Copies by iterator range, so NUL bytes inside the string are kept.
std::vector<uint8_t> bytesOf(const std::string& s) { return std::vector<uint8_t>(s.begin(), s.end()); }

// The tests start their own servers, so a value written by one is not seen by another. On a fresh
// server this node reads 4, and many tests end with that read to show that requests and replies
// still match after an error.
const NodePath kOrder("/dev1234/demods/0/order");
const NodePath kPhase("/dev1234/demods/0/phaseshift");
const NodePath kGain("/dev1234/sigouts/0/complexgain");
const NodePath kName("/dev1234/system/name");
const NodePath kWave("/dev1234/awgs/0/waveform/waves/0");

// Reads each kind of node through its matching getter, then through getters that do not fit. Every
// misfit has its own error text, so the texts are compared in full.
TEST(BinmsgValues, GetsEveryKind) {
  auto server = testing::startSimServer();
  auto connection = connectTo(*server);
  connection->setDoubleData(kPhase, -2.7, SetValueMode::sync);
  // An integer get of a double node cuts towards zero: -2.7 gives -2, where rounding or flooring
  // would give -3.
  EXPECT_EQ(connection->getIntegerData(kPhase), -2);
  EXPECT_EQ(connection->getDoubleData(kOrder), 4.0);
  EXPECT_EQ(connection->getComplexData(kGain), std::complex<double>(1.0, 0.0));
  connection->setString(kName, "bench A", SetValueMode::sync);
  // The node was written as a string and is read back as bytes: both calls work on the same
  // content, without a terminating NUL.
  EXPECT_EQ(connection->getBinaryData(kName), bytesOf("bench A"));

  uint8_t sample[64] = {};
  connection->getSample(NodePath("/dev1234/demods/0/sample"), sample, sizeof(sample), QZ_VALUE_TYPE_DEMOD_SAMPLE);
  uint64_t timestamp = 0;
  // The timestamp is the first eight bytes of the sample. It is copied out because a byte array
  // promises no alignment for a 64-bit read.
  std::memcpy(&timestamp, sample, 8);
  EXPECT_GT(timestamp, 0u);

  // Same node and same buffer as the successful call above; only the requested value type differs,
  // so the type alone causes the refusal.
  EXPECT_THROW(connection->getSample(NodePath("/dev1234/demods/0/sample"), sample, sizeof(sample), 1),
               ApiNotFoundException);
  EXPECT_EQ(vorlix::testing::thrownText([&] { connection->getComplexData(kPhase); }),
            "Illegal data type during processing of complex get command data. Complex data is only supported for "
            "complex node types.");
  EXPECT_EQ(vorlix::testing::thrownText([&] { connection->getBinaryData(kOrder); }), "Illegal data type of reply of binary get command.");
  EXPECT_EQ(vorlix::testing::thrownText([&] { connection->getDoubleData(kName); }), "Illegal data type during processing of get command data.");
  EXPECT_THROW(connection->getBinaryData(NodePath("/dev1234/nothing")), ApiNotFoundException);
  // Still in step after the refusals.
  EXPECT_EQ(connection->getIntegerData(kOrder), 4);
}

struct SetCase {
  // Label of the case in failure messages; the mode number is appended to it.
  std::string name;
  // Performs the set; returns the result as text.
  std::function<std::string(BinmsgConnection&, SetValueMode)> set;
  // Reads the value from the server's own tree and not through the connection, so a fault in the
  // get path cannot hide a fault in the set path.
  std::function<std::string(SimServer&)> stored;
  std::string acknowledged;  // normal and sync mode
  // What `stored` must return once the set has taken effect. It must differ from the value on a
  // fresh server, because the transactional run also checks that it is not there yet.
  std::string stored_;
  // Request type expected in normal, async and transactional mode; sync mode is checked against
  // `syncType`. A vector uses 31 in both.
  uint16_t type;
  uint16_t syncType;
};

// Runs each case in each mode against a server and connection of its own, so that a value left by
// an earlier mode can never pass for the result of the current one.
TEST(BinmsgValues, SetsEveryKindInEveryMode) {
  // The vector cases capture this by reference, so it has to outlive `cases`. Its three doubles
  // make the 24 bytes that are compared below.
  const std::vector<double> wave = {0.5, -1.25, 3.0};
  // A double of 2.6 set on the integer node is stored and acknowledged as 3. Sets therefore round
  // to the nearest integer, unlike the integer get, which cuts -2.7 to -2.
  const std::vector<SetCase> cases = {
      {"integer", [](BinmsgConnection& c, SetValueMode m) { return text(c.setIntegerData(kOrder, 7, m)); },
       [](SimServer& s) { return std::to_string(node(s, kOrder.str()).integer); }, "7", "7", 7, 19},
      {"double", [](BinmsgConnection& c, SetValueMode m) { return text(c.setDoubleData(kPhase, -2.5, m)); },
       [](SimServer& s) { return text(std::optional<double>(node(s, kPhase.str()).real)); }, "-2.5", "-2.5", 8, 20},
      {"double to an integer node",
       [](BinmsgConnection& c, SetValueMode m) { return text(c.setDoubleData(kOrder, 2.6, m)); },
       [](SimServer& s) { return std::to_string(node(s, kOrder.str()).integer); }, "3", "3", 8, 20},
      {"complex",
       [](BinmsgConnection& c, SetValueMode m) { return text(c.setComplexData(kGain, {1.5, -0.5}, m)); },
       [](SimServer& s) { return text(std::optional<std::complex<double>>(node(s, kGain.str()).complex)); },
       "(1.5,-0.5)", "(1.5,-0.5)", 48, 49},
      {"bytes",
       [](BinmsgConnection& c, SetValueMode m) {
         // The explicit length of 4 keeps the NUL and the "z" behind it; built from the literal
         // alone, the string would end after "xy".
         c.setBinaryData(kName, bytesOf(std::string("xy\0z", 4)), m);
         return std::string("none");
       },
       [](SimServer& s) { return node(s, kName.str()).bytes; }, "none", std::string("xy\0z", 4), 9, 21},
      {"string",
       [](BinmsgConnection& c, SetValueMode m) {
         // Strings and byte arrays share the expected request types 9 and 21, and neither hands
         // back an acknowledged value.
         c.setString(kName, "lab 3", m);
         return std::string("none");
       },
       [](SimServer& s) { return node(s, kName.str()).bytes; }, "none", "lab 3", 9, 21},
      {"vector",
       [&wave](BinmsgConnection& c, SetValueMode m) {
         c.setVector(kWave, wave.data(), QZ_VECTOR_ELEMENT_TYPE_DOUBLE, wave.size(), m);
         return std::string("none");
       },
       [&wave](SimServer& s) {
         const std::string bytes = node(s, kWave.str()).bytes;
         // Compares the raw bytes, so element order and byte order must both survive the trip.
         return bytes == std::string(reinterpret_cast<const char*>(wave.data()), 24) ? "wave" : "other";
       },
       "none", "wave", 31, 31},
  };
  const std::vector<SetValueMode> modes = {SetValueMode::normal, SetValueMode::sync, SetValueMode::async,
                                           SetValueMode::transactional};
  for (const auto& c : cases) {
    for (const SetValueMode mode : modes) {
      // Names case and mode in each failure, since the same checks run for every combination.
      const std::string label = c.name + " mode " + std::to_string(static_cast<int>(mode));
      auto server = testing::startSimServer();
      auto connection = connectTo(*server);
      // The transaction has to be open before the set, or the check that nothing is applied early
      // would have no meaning.
      if (mode == SetValueMode::transactional) connection->beginTransaction();
      const std::string result = c.set(*connection, mode);
      if (mode == SetValueMode::transactional) {
        // The integer node starts at 4, for example, so seeing 7 here would mean that the set did
        // not wait for the end of the transaction.
        EXPECT_NE(c.stored(*server), c.stored_) << label << ": applied before the transaction ended";
        connection->endTransaction();
      }
      // An async set returns without waiting for the server. The sync makes sure it has been
      // processed before the tree is read.
      if (mode == SetValueMode::async) connection->sync();
      // Just these two modes wait for the acknowledgement and can return its value; async and
      // transactional sets return an empty optional.
      const bool waits = mode == SetValueMode::normal || mode == SetValueMode::sync;
      EXPECT_EQ(result, waits ? c.acknowledged : "none") << label;
      EXPECT_EQ(c.stored(*server), c.stored_) << label;
      const auto types = server->requestTypes();
      const uint16_t expectedType = mode == SetValueMode::sync ? c.syncType : c.type;
      // Searches the whole list instead of comparing it, because sync() and the transaction calls
      // add requests of their own.
      EXPECT_NE(std::find(types.begin(), types.end(), expectedType), types.end()) << label;
    }
  }
}

// With this older revision the optional stays empty in normal and sync mode alike. An empty result
// is no failure: both gets read back the new values, 6 and (2,1).
TEST(BinmsgValues, SetsReturnNoAcknowledgedValueBelow22_2) {
  auto server = testing::startSimServer(withRevision(220100000));
  auto connection = connectTo(*server);
  EXPECT_FALSE(connection->setIntegerData(kOrder, 6, SetValueMode::sync));
  EXPECT_FALSE(connection->setComplexData(kGain, {2, 1}, SetValueMode::normal));
  EXPECT_EQ(connection->getIntegerData(kOrder), 6);
  EXPECT_EQ(connection->getComplexData(kGain), std::complex<double>(2, 1));
}

// Covers both directions of a mismatch: complex sets of a double node, which throw, and a double
// set of the complex node, which succeeds without a number.
TEST(BinmsgValues, ComplexSetsOfOtherNodesAreRefused) {
  auto server = testing::startSimServer();
  auto connection = connectTo(*server);
  const std::string expected =
      "Writing to the complex node '/dev1234/demods/0/phaseshift' with set double or integer is not supported. Use "
      "setComplex instead.";
  // Acknowledged with a double value, and refused by the server (0x801C).
  EXPECT_EQ(vorlix::testing::thrownText([&] { connection->setComplexData(kPhase, {1.0, 0.0}, SetValueMode::sync); }), expected);
  // The non-zero imaginary part takes the other of the two routes named above. Both must end in
  // the same text, so that a caller need not tell them apart.
  EXPECT_EQ(vorlix::testing::thrownText([&] { connection->setComplexData(kPhase, {1.0, 2.0}, SetValueMode::sync); }), expected);
  // A double set of a complex node is acknowledged with the complex value: no number.
  EXPECT_FALSE(connection->setDoubleData(kGain, 4.0, SetValueMode::sync));
  // The set did take effect although it returned nothing: 4.0 is stored with an imaginary part of
  // zero.
  EXPECT_EQ(connection->getComplexData(kGain), std::complex<double>(4.0, 0.0));
}

// Makes the server answer a byte set with a chosen status and checks which exception type the
// client turns it into.
TEST(BinmsgValues, ByteSetStatusesBecomeTheirExceptions) {
  // 200 bytes: a line feed, the byte 0x01 and 198 letters. That is long enough to be shortened in
  // the message, and it holds bytes that must be escaped there.
  std::string caller(200, 'k');
  caller[0] = '\n';
  caller[1] = '\x01';
  struct Case {
    uint32_t status;
    int64_t countOffset;
    std::function<void(const std::exception&)> check;
  };
  const std::vector<Case> cases = {
      {0, 0, [](const std::exception& e) { EXPECT_NE(dynamic_cast<const ApiNotFoundException*>(&e), nullptr); }},
      {3, 0,
       [](const std::exception& e) {
         // A failed ASSERT leaves just this lambda, which keeps the code below from running on the
         // wrong exception; the loop over the cases goes on.
         ASSERT_NE(dynamic_cast<const ApiInvalidKeywordException*>(&e), nullptr);
         const std::string what = e.what();
         // The text is cut to 64 bytes before it is escaped: the line feed, 0x01 and 62 letters.
         // Cutting after escaping would leave fewer letters, since the two control characters grow
         // to six characters.
         EXPECT_NE(what.find("Keyword '\\n\\x01" + std::string(62, 'k') + "...'"), std::string::npos) << what;
         // A run of 63 letters would mean that more than the first 64 bytes got into the message.
         EXPECT_EQ(what.find(std::string(63, 'k')), std::string::npos) << what;
       }},
      {4, 0,
       [](const std::exception& e) { EXPECT_NE(dynamic_cast<const ApiTypeMismatchException*>(&e), nullptr); }},
      {7, 0, [](const std::exception& e) { EXPECT_NE(dynamic_cast<const ApiInternalException*>(&e), nullptr); }},
      {1, -1, [](const std::exception& e) { EXPECT_NE(dynamic_cast<const ApiInternalException*>(&e), nullptr); }},
  };
  for (const auto& c : cases) {
    SimServerOptions options;
    options.faults.setBytesStatus = c.status;
    options.faults.setBytesCountOffset = c.countOffset;
    auto server = testing::startSimServer(options);
    auto connection = connectTo(*server);
    try {
      connection->setBinaryData(kName, bytesOf(caller), SetValueMode::normal);
      // Records the missing exception without leaving the test, so the remaining statuses are
      // still tried.
      ADD_FAILURE() << "status " << c.status << ": no exception";
    } catch (const std::exception& e) {
      // The checks do not know which case they belong to; the trace adds the status to whatever
      // they report.
      SCOPED_TRACE("status " + std::to_string(c.status));
      c.check(e);
    }
    // A refused set must leave the connection in step: the next request gets its own reply.
    EXPECT_EQ(connection->getIntegerData(kOrder), 4);
  }
}

// Byte arrays, listings and JSON listings larger than an event's data area come and
// go whole: they are frames that never become events. Only the protocol's length
// field bounds what setBinaryData sends.
TEST(BinmsgValues, ByteArraysAndListingsLargerThanAnEventTravelWhole) {
  auto server = testing::startSimServer();
  {
    std::lock_guard<std::mutex> lock(server->tree().mutex());
    // The paths are 255 to 259 bytes long, so the names alone come to about 5.2 million bytes.
    for (int i = 0; i < 20000; ++i) {
      server->tree().add("/dev1234/big/" + std::to_string(i) + "/" + std::string(240, 'n'), simserver::SimNode{});
    }
  }
  // Megabytes to list and to copy: no time-out should decide this test.
  BinmsgTimeouts timeouts = shortTimeouts();
  timeouts.reply = 60s;
  auto connection = connectTo(*server, QZ_API_LEVEL_6, timeouts);
  std::vector<uint8_t> bytes(6 << 20);
  // The pattern repeats only after 256 bytes, because 7 and 256 share no factor. A piece that is
  // lost or moved by a smaller distance changes the content and not just the size.
  for (size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<uint8_t>(i * 7);
  connection->setBinaryData(kName, bytes, SetValueMode::normal);
  // Checks the server's copy first, so that a later mismatch can be put down to the way back.
  EXPECT_EQ(node(*server, kName.str()).bytes.size(), bytes.size());
  EXPECT_EQ(connection->getBinaryData(kName), bytes);

  const auto listed = connection->listNodes(NodePaths("/dev1234/big"), 7);
  ASSERT_EQ(listed.size(), 20000u);
  EXPECT_EQ(listed.front(), "/dev1234/big/0/" + std::string(240, 'n'));
  const std::string json = connection->listNodesJson(NodePaths("/dev1234/big"), 7);
  EXPECT_GT(json.size(), 5u << 20);
  // Looks for the last node added, since a listing that was cut short could still hold the first
  // ones.
  EXPECT_NE(json.find("\"/dev1234/big/19999/" + std::string(240, 'n') + "\""), std::string::npos);
  EXPECT_TRUE(connection->isConnected());
  // Checked by arithmetic alone, without sending anything near that size: a 20-byte path leaves
  // 4294967295 - 38 = 4294967257 bytes for the data.
  EXPECT_EQ(BinmsgConnection::maxBinaryDataBytes(20), 0xFFFFFFFFull - 12 - 2 - 20 - 4);
}

// A frame above its cap still ends the connection: a subscription value beyond
// the event area is fatal, while a value of the same size that answers a request
// is within its own cap (and poll drops it as no subscription value).
TEST(BinmsgValues, ValuesBeyondTheirCapEndTheConnection) {
  auto server = testing::startSimServer();
  auto connection = connectTo(*server);
  auto event = std::make_unique<QZEvent>();
  std::vector<uint8_t> payload = {7, 0, 1, 0, 0, 0, 4, 0, '/', 'a', '/', 'b'};
  // Grows the frame to 5 MiB by padding it with zeros behind its first twelve bytes.
  payload.resize(5 << 20, 0);
  // Reference 9 makes this frame an answer to a request. The second injection sends the same bytes
  // with reference 0, so the reference alone decides between dropped and fatal.
  server->inject(15, 9, payload);
  connection->poll(*event, 200);
  EXPECT_TRUE(connection->isConnected());
  // The large frame has been read to its end, or this reply would not be found behind it.
  EXPECT_EQ(connection->getIntegerData(kOrder), 4);
  server->inject(15, 0, payload);
  try {
    // A poll may return before the whole frame is in, so up to 20 polls of 100 ms are allowed
    // until the error shows.
    for (int i = 0; i < 20; ++i) connection->poll(*event, 100);
    FAIL() << "no protocol error";
  } catch (const QZIOException& e) {
    EXPECT_NE(std::string(e.what()).find("Serious protocol error."), std::string::npos) << e.what();
  }
  EXPECT_FALSE(connection->isConnected());
}

// Checks a whole transaction on the wire for two server revisions: the frames that open and close
// it, their references, and that it all leaves in one write.
TEST(BinmsgValues, TransactionFramesFollowTheServerVersion) {
  struct Case {
    uint32_t revision;
    uint16_t begin, end;
  };
  for (const Case c : {Case{220435000, 52, 53}, Case{220200000, 50, 50}}) {
    auto server = testing::startSimServer(withRevision(c.revision));
    auto connection = connectTo(*server);
    // A known start makes the references predictable: the next request that takes one gets 101.
    connection->setMessageReferenceCounter(100);
    // Counts the writes started so far, so that those of the transaction can be told from the ones
    // made while connecting.
    const uint64_t writes = connection->transport()->writesStarted();
    connection->beginTransaction();
    for (const double value : {1.0, 2.0, 3.0}) {
      EXPECT_FALSE(connection->setDoubleData(NodePath("/dev1234/oscs/0/freq"), value, SetValueMode::transactional));
    }
    connection->endTransaction();
    // Begin, three sets and end are queued together and go out in a single write. A flush in
    // between would raise the count further.
    EXPECT_EQ(connection->transport()->writesStarted(), writes + 1) << c.revision;
    EXPECT_EQ(server->requestTypes(), (std::vector<uint16_t>{c.begin, 8, 8, 8, c.end})) << c.revision;
    // The begin frame carries reference 0 and uses up no number. The three sets take 101 to 103
    // and the end takes 104.
    EXPECT_EQ(server->requestReferences(), (std::vector<uint16_t>{0, 101, 102, 103, 104})) << c.revision;
    // The sets are applied in the order they were made, so the last value, 3.0, stays.
    EXPECT_EQ(node(*server, "/dev1234/oscs/0/freq").real, 3.0);
  }
}

// A transactional set does not wait for an answer, so it cannot report a refusal itself.
TEST(BinmsgValues, ErrorOfATransactionalSetIsRaisedByTheEnd) {
  auto server = testing::startSimServer();
  auto connection = connectTo(*server);
  connection->beginTransaction();
  // This call must return normally even though the server will refuse it; an exception here would
  // escape the try block and fail the test.
  connection->setDoubleData(NodePath("/qz/clockbase"), 1, SetValueMode::transactional);
  try {
    connection->endTransaction();
    FAIL();
  } catch (const ApiServerException& e) {
    EXPECT_EQ(e.getCode(), 0x8013u);
  }
  EXPECT_EQ(connection->getIntegerData(kOrder), 4);
}

// Keeps every reported fraction in order. The tests read the list after setVector has returned or
// thrown.
class Progress : public ProgressCallback {
 public:
  void progress(double fraction) override { fractions.push_back(fraction); }
  std::vector<double> fractions;
};

// Answers "no" to the given number of questions and "yes" to each one after that. With 3, the
// fourth question is the first to cancel.
class CancelAfter : public CancelCallback {
 public:
  explicit CancelAfter(int questions) : left_(questions) {}
  // Compares before it decrements: 3, 2 and 1 give false, then 0 and everything below give true.
  bool cancelRequested() override { return left_-- <= 0; }

 private:
  int left_;
};

// Follows one vector through its blocks: number and type of the requests, their shared reference,
// the stored bytes and the progress reported on the way.
TEST(BinmsgValues, SetVectorWritesBlocksUnderOneReference) {
  auto server = testing::startSimServer();
  auto connection = connectTo(*server);
  auto progress = std::make_shared<Progress>();
  connection->setProgressCallback(progress);
  std::vector<double> data(3000);
  // Counts up from 0.25, so no two elements are equal and a swapped or repeated block would show
  // in the comparison.
  std::iota(data.begin(), data.end(), 0.25);
  connection->setVector(kWave, data.data(), QZ_VECTOR_ELEMENT_TYPE_DOUBLE, data.size(), SetValueMode::normal);

  const auto types = server->requestTypes();
  const auto references = server->requestReferences();
  // 3000 doubles at 128 a block make 23 full blocks and one of 56, which is 24 requests.
  ASSERT_EQ(types, std::vector<uint16_t>(24, 31));
  EXPECT_EQ(references, std::vector<uint16_t>(24, references.front()));
  const std::string stored = node(*server, kWave.str()).bytes;
  ASSERT_EQ(stored.size(), data.size() * 8);
  EXPECT_EQ(std::memcmp(stored.data(), data.data(), stored.size()), 0);
  // One report of 0.0 before the first block and one after each of the 24 blocks.
  ASSERT_EQ(progress->fractions.size(), 25u);
  EXPECT_EQ(progress->fractions.front(), 0.0);
  // Entry 23 follows the 23 full blocks: 23 * 128 = 2944 elements.
  EXPECT_DOUBLE_EQ(progress->fractions[23], 2944.0 / 3000.0);
  EXPECT_EQ(progress->fractions.back(), 1.0);
  EXPECT_TRUE(std::is_sorted(progress->fractions.begin(), progress->fractions.end()));
}

TEST(BinmsgValues, SetVectorEdgeCases) {
  auto server = testing::startSimServer();
  auto connection = connectTo(*server);
  // An empty vector is one block of no elements.
  connection->setVector(kWave, nullptr, QZ_VECTOR_ELEMENT_TYPE_UINT16, 0, SetValueMode::normal);
  // The request is sent even without elements, because that is what empties the node on the
  // server.
  EXPECT_EQ(server->requestTypes().size(), 1u);
  EXPECT_TRUE(node(*server, kWave.str()).bytes.empty());
  // Text stops at its first NUL.
  const char text[] = "hello\0world";
  // The size passed is 12, counting the inner and the final NUL, yet only the five bytes before
  // the first NUL are stored.
  connection->setVector(kWave, text, QZ_VECTOR_ELEMENT_TYPE_ASCIIZ, sizeof(text), SetValueMode::sync);
  EXPECT_EQ(node(*server, kWave.str()).bytes, "hello");
  // Unknown element types.
  EXPECT_THROW(connection->setVector(kWave, text, static_cast<QZVectorElementType_enum>(9), 4, SetValueMode::normal),
               ApiLengthException);
  // The server refuses a read-only node.
  try {
    // The refusal comes from the server and carries its code, while the unknown element type above
    // is reported with a different exception type.
    connection->setVector(NodePath("/dev1234/features/serial"), text, QZ_VECTOR_ELEMENT_TYPE_ASCIIZ, 5,
                          SetValueMode::normal);
    FAIL();
  } catch (const ApiServerException& e) {
    EXPECT_EQ(e.getCode(), 0x8013u);
  }
  EXPECT_EQ(connection->getIntegerData(kOrder), 4);
}

// An error reply to a block in the middle must end the call with the server's code, even if the
// blocks before it were accepted.
TEST(BinmsgValues, SetVectorReportsARefusedBlock) {
  SimServerOptions options;
  options.faults.failVectorBlock = 5;
  auto server = testing::startSimServer(options);
  auto connection = connectTo(*server);
  // 8000 bytes, enough for the vector to reach its fifth block.
  std::vector<uint32_t> data(2000, 7);
  try {
    connection->setVector(kWave, data.data(), QZ_VECTOR_ELEMENT_TYPE_UINT32, data.size(), SetValueMode::normal);
    FAIL();
  } catch (const ApiServerException& e) {
    EXPECT_EQ(e.getCode(), 0x8000u);
  }
}

TEST(BinmsgValues, CancelledSetVectorFlushesWhatWasWrittenAndThrows) {
  auto server = testing::startSimServer();
  auto connection = connectTo(*server);
  // Allows three blocks; the question before the fourth cancels the vector.
  auto cancel = std::make_shared<CancelAfter>(3);
  auto progress = std::make_shared<Progress>();
  connection->setCancelCallback(cancel);
  connection->setProgressCallback(progress);
  std::vector<double> data(3000, 1.0);
  EXPECT_THROW(connection->setVector(kWave, data.data(), QZ_VECTOR_ELEMENT_TYPE_DOUBLE, data.size(),
                                     SetValueMode::normal),
               QZInterruptException);
  // The exception does not wait for the server to see the blocks, so the helper gives them time to
  // arrive. Three requests show that the blocks already queued were sent and not thrown away.
  EXPECT_EQ(requestTypes(*server, 3), std::vector<uint16_t>(3, 31));
  // Three blocks of 128 elements were written, so progress stops at 384 of 3000.
  EXPECT_DOUBLE_EQ(progress->fractions.back(), 384.0 / 3000.0);
  // The acknowledgements of the cancelled vector do not disturb later requests.
  connection->setCancelCallback({});
  // The callback had to be removed first: it keeps answering "yes" and would cancel the next
  // vector too.
  EXPECT_EQ(connection->getIntegerData(kOrder), 4);
  connection->setVector(kWave, data.data(), QZ_VECTOR_ELEMENT_TYPE_DOUBLE, 10, SetValueMode::normal);
  // Ten doubles replace the partly written vector, leaving 80 bytes and nothing of the old
  // content.
  EXPECT_EQ(node(*server, kWave.str()).bytes.size(), 80u);
}

// The flag is atomic because the test thread sets it while setVector asks for it on another
// thread.
class CancelFlag : public CancelCallback {
 public:
  bool cancelRequested() override { return requested; }
  std::atomic<bool> requested{false};
};

// A server that stops reading stalls the vector's blocks: the stall is logged once
// and after the write limit the vector fails and the connection is dropped, as any
// stalled write does; it never waits without end. On a loaded machine an earlier
// block may stall for a moment too: each stall is logged once, and each but the
// last is logged as recovered.
TEST(BinmsgValues, SetVectorToAServerThatStopsReadingFailsAfterTheStallLimit) {
  // Created before the connection, so that it is already collecting when the stall is logged.
  testing::LogMessages log;
  SimServerOptions options;
  options.faults.stopReading = true;
  auto server = testing::startSimServer(options);
  auto connection = testing::connectWithShortStallLimits(*server);
  // Only the escape of the test from an endless wait; the test fails if it is used.
  auto escape = std::make_shared<CancelFlag>();
  connection->setCancelCallback(escape);
  const std::vector<double> data(2'000'000, 1.0);  // 16 MB, far beyond the socket buffers
  // Runs on its own thread so that this one can watch the time. The exception is turned into text
  // there, which lets the checks below tell the kinds apart.
  auto outcome = std::async(std::launch::async, [&]() -> std::string {
    try {
      connection->setVector(kWave, data.data(), QZ_VECTOR_ELEMENT_TYPE_DOUBLE, data.size(), SetValueMode::normal);
      return "returned";
    } catch (const QZIOException& e) {
      return std::string("QZIOException: ") + e.what();
    } catch (const std::exception& e) {
      return std::string("other: ") + e.what();
    }
  });
  if (outcome.wait_for(10s) != std::future_status::ready) {
    // Without this, get() below would block for as long as setVector does, and so would the
    // destructor of a future made by std::async.
    escape->requested = true;
    ADD_FAILURE() << "setVector went on waiting after the stall limit";
  }
  const std::string result = outcome.get();
  // A search that may match only at position 0 is a test for the prefix; the number of
  // milliseconds behind it varies from run to run.
  EXPECT_EQ(result.rfind("QZIOException: TCP Write did not finish within ", 0), 0u) << result;
  EXPECT_FALSE(connection->isConnected());
  const size_t stalls = log.count("[error] Timeout during TCP Write.");
  EXPECT_GE(stalls, 1u);
  EXPECT_EQ(log.count("[error] Recovered from timeout during TCP Write."), stalls - 1)
      << ::testing::PrintToString(log.messages());
  // The final failure is logged once, however many stalls came before it.
  EXPECT_EQ(log.startingWith("[error] TCP Write did not finish within ").size(), 1u);
}

// A vector written by one connection arrives at a subscriber in blocks that the node
// data model puts together again.
TEST(BinmsgValues, VectorValuesArriveAsBlocksThatReassemble) {
  SimServerOptions options;
  // 4096 bytes hold 1024 floats, so 5000 floats arrive as four full blocks and one of 904.
  options.vectorBlockBytes = 4096;
  auto server = testing::startSimServer(options);
  auto reader = connectTo(*server);
  auto writer = connectTo(*server);
  reader->subscribe(kWave);
  std::vector<float> data(5000);
  std::iota(data.begin(), data.end(), -3.5f);
  writer->setVector(kWave, data.data(), QZ_VECTOR_ELEMENT_TYPE_FLOAT, data.size(), SetValueMode::normal);

  auto event = std::make_unique<QZEvent>();
  std::unique_ptr<QzNode> built;
  int blocks = 0;
  // Ends after five blocks or 200 polls of 20 ms, about four seconds, so a missing block fails the
  // count below instead of hanging.
  for (int i = 0; i < 200 && blocks < 5; ++i) {
    const uint64_t bytes = reader->poll(*event, 20);
    // No value came within this poll. The block count must not advance, since the expected block
    // number depends on it.
    if (event->valueType == 0) continue;
    ASSERT_EQ(event->valueType, QZ_VALUE_TYPE_VECTOR_DATA);
    QZVectorData header;
    // Takes the header alone; the elements follow it in the event's data.
    std::memcpy(static_cast<void*>(&header), event->data, kQZVectorDataHeaderBytes);
    EXPECT_EQ(header.blockNumber, static_cast<uint32_t>(blocks));
    EXPECT_EQ(header.totalElements, 5000u);
    // Offsets count elements and not bytes: the third block starts at 2048.
    EXPECT_EQ(header.blockOffset, blocks * 1024u);
    EXPECT_EQ(header.blockElements, blocks < 4 ? 1024u : 904u);
    // The flag is set on the last block and on no other, which marks the end of the vector.
    EXPECT_EQ(header.flags, blocks < 4 ? 0 : 1);
    // The size returned by poll covers header and elements; for the last block that is the header
    // plus 904 * 4 = 3616 bytes.
    EXPECT_EQ(bytes, kQZVectorDataHeaderBytes + header.blockElements * 4);
    // The node is made from the first block, but that block still has to be appended like the
    // others, as making the node does not store its data.
    if (!built) built = makeNode(*event, QZ_API_LEVEL_6);
    built->appendData(*event, bytes);
    ++blocks;
  }
  ASSERT_EQ(blocks, 5);
  auto* vectors = dynamic_cast<qzData<CoreVectorData>*>(built.get());
  ASSERT_NE(vectors, nullptr);
  const auto& samples = vectors->chunks().back()->samples;
  // All five blocks have to end up in one sample; five samples would mean that they were stored
  // side by side and not joined.
  ASSERT_EQ(samples.size(), 1u);
  ASSERT_EQ(samples.front().data()->size(), data.size() * 4);
  EXPECT_EQ(std::memcmp(samples.front().data()->data(), data.data(), data.size() * 4), 0);
}

// The returned events are filled only when asked, in any order and more than once.
TEST(BinmsgValues, HighLevelGetFillsEventsOnDemand) {
  auto server = testing::startSimServer();
  auto connection = connectTo(*server);
  const auto events = connection->getNodeEvents(NodePaths("/dev1234/demods/0/order,/dev1234/oscs/1/freq"), 0);
  ASSERT_EQ(events.size(), 2u);
  auto first = std::make_unique<QZEvent>();
  auto second = std::make_unique<QZEvent>();
  // Fills the second event before the first and does so twice, so populate must not use up what it
  // holds.
  const uint64_t bytes = events[1]->populate(*first);
  EXPECT_EQ(events[1]->populate(*second), bytes);
  EXPECT_STREQ(first->path, "/dev1234/oscs/1/freq");
  EXPECT_EQ(first->valueType, QZ_VALUE_TYPE_DOUBLE_DATA_TS);
  // Eight bytes of timestamp and eight of value; the value is read from offset 8 below.
  ASSERT_EQ(bytes, 16u);
  EXPECT_EQ(std::memcmp(first->data, second->data, bytes), 0);
  double value = 0;
  std::memcpy(&value, first->data + 8, 8);
  EXPECT_EQ(value, 200e3);
  // The events outlive the connection.
  connection->disconnect();
  // Event 0 is filled here for the first time, so its value must have been held since the get and
  // not fetched now.
  EXPECT_EQ(events[0]->populate(*first), 16u);
  EXPECT_STREQ(first->path, "/dev1234/demods/0/order");
}

// The failing path stands between two good ones. The call goes through the list, logs the bad node
// and only then throws a general error.
TEST(BinmsgValues, HighLevelGetWithAFailingNodeLogsAndFailsAtTheEnd) {
  testing::LogMessages log;
  auto server = testing::startSimServer();
  auto connection = connectTo(*server);
  EXPECT_EQ(vorlix::testing::thrownText([&] {
              connection->getNodeEvents(NodePaths("/dev1234/demods/0/order,/DEV1234/Nothing,/dev1234/oscs/0/freq"), 0);
            }),
            "Getting one or more nodes from the data server failed. Refer to the log file for details.");
  // The list holds exactly one entry, so the good nodes log no error. The path appears in lower
  // case although it was asked for in mixed case.
  EXPECT_EQ(log.messages("error"), std::vector<std::string>{"Getting node '/dev1234/nothing' failed with error 16387."});
  EXPECT_EQ(connection->getIntegerData(kOrder), 4);
}

// A server that never answers the get must cause a time-out and a second request that calls the
// first one off.
TEST(BinmsgValues, HighLevelGetWithoutCountAbortsItsRequest) {
  SimServerOptions options;
  options.faults.silentGetNodes = true;
  auto server = testing::startSimServer(options);
  BinmsgTimeouts timeouts = shortTimeouts();
  timeouts.reply = 80ms;
  auto connection = connectTo(*server, QZ_API_LEVEL_6, timeouts);
  // Starting from 6, the get takes reference 7 and the request that follows the time-out takes 8.
  connection->setMessageReferenceCounter(6);
  EXPECT_THROW(connection->getNodeEvents(NodePaths("/dev1234/demods/0/order"), 0), ApiTimeoutException);
  // The second request is sent after the time-out, so the helper waits until the server has
  // recorded both.
  EXPECT_EQ(requestTypes(*server, 2), (std::vector<uint16_t>{37, 40}));
  EXPECT_EQ(server->requestReferences(), (std::vector<uint16_t>{7, 8}));
}

TEST(BinmsgValues, PathsOfValueFramesAreLimitedTo255Bytes) {
  auto server = testing::startSimServer();
  const std::string base = "/dev1234/long/";
  // The base has 14 characters, so 241 letters make a path of exactly 255 bytes; the other path
  // gets 242 and is one byte over.
  const std::string longest = base + std::string(255 - base.size(), 'a');
  const std::string tooLong = base + std::string(256 - base.size(), 'b');
  {
    std::lock_guard<std::mutex> lock(server->tree().mutex());
    simserver::SimNode value;
    value.kind = simserver::NodeKind::integer;
    server->tree().add(longest, value);
    server->tree().add(tooLong, value);
  }
  auto connection = connectTo(*server);
  auto event = std::make_unique<QZEvent>();
  auto accepted = connection->getNodeEvents(NodePaths(longest), 0);
  ASSERT_EQ(accepted.size(), 1u);
  accepted[0]->populate(*event);
  EXPECT_EQ(std::string(event->path), longest);
  auto refused = connection->getNodeEvents(NodePaths(tooLong), 0);
  // The get itself still succeeds for the long path. The limit applies when the event is filled,
  // as that is where the path has to fit.
  ASSERT_EQ(refused.size(), 1u);
  EXPECT_EQ(vorlix::testing::thrownText([&] { refused[0]->populate(*event); }),
            "The node path contained in the message sequence is too large.");
  // Through poll the same path is refused as too long for the event.
  connection->getValueAsPollData(NodePath(tooLong));
  // The value arrives some time after the request, so up to 50 polls of 10 ms are made until one
  // of them meets it and throws.
  EXPECT_THROW(
      {
        for (int i = 0; i < 50; ++i) connection->poll(*event, 10);
      },
      ApiLengthException);
}

// Uses a connection that was never opened; each call has to check for that before it does anything
// else.
TEST(BinmsgValues, TransactionsAndSyncNeedAConnection) {
  BinmsgConnection connection;
  EXPECT_THROW(connection.beginTransaction(), ApiConnectionException);
  EXPECT_THROW(connection.endTransaction(), ApiConnectionException);
  EXPECT_THROW(connection.sync(), ApiConnectionException);
  EXPECT_THROW(connection.echoDevice("dev1234"), ApiConnectionException);
  // The arguments are those of a valid empty vector, so the missing connection is the only reason
  // to throw.
  EXPECT_THROW(connection.setVector(kWave, nullptr, QZ_VECTOR_ELEMENT_TYPE_UINT8, 0, SetValueMode::normal),
               ApiConnectionException);
}

// Server setup shared by the Tamber tests: two devices, so that work done per device shows up
// twice in the request lists.
SimServerOptions tamberServer() {
  SimServerOptions options = withRevision(34346);
  options.tamber = true;
  options.devices = {"dev1234", "dev77"};
  return options;
}

TEST(BinmsgValues, TamberSyncEchoesEveryDevice) {
  auto server = testing::startSimServer(tamberServer());
  auto connection = connectTo(*server, QZ_API_LEVEL_1);
  connection->sync();
  // List the root, then subscribe and write per device, then unsubscribe per device.
  EXPECT_EQ(server->requestTypes(), (std::vector<uint16_t>{2, 11, 7, 11, 7, 13, 13}));
  // Equal numbers show that the device has answered the value written by this sync.
  EXPECT_EQ(node(*server, "/dev77/status/echoread").integer, node(*server, "/dev77/status/echowrite").integer);
  // No echo subscription stays.
  EXPECT_TRUE(connection->listNodes(NodePaths("/dev1234"), 39).empty());
}

TEST(BinmsgValues, TamberTransactionsAndEcho) {
  auto server = testing::startSimServer(tamberServer());
  auto connection = connectTo(*server, QZ_API_LEVEL_1);
  connection->beginTransaction();
  // Opening a transaction sends nothing to this server.
  EXPECT_TRUE(server->requestTypes().empty());
  // Transactional sets are plain sets towards this server.
  EXPECT_EQ(connection->setIntegerData(kOrder, 2, SetValueMode::transactional), 2);
  connection->endTransaction();
  // The first 7 is the set. The rest is the same sequence as that of sync(), so ending the
  // transaction echoes every device.
  EXPECT_EQ(server->requestTypes(), (std::vector<uint16_t>{7, 2, 11, 7, 11, 7, 13, 13}));

  // The server's list keeps growing, so the requests of the echo are taken from this position on.
  const size_t before = server->requestTypes().size();
  connection->echoDevice("DEV77");
  const auto types = server->requestTypes();
  // One device gives one subscribe, one write and one unsubscribe, with no listing before them.
  // The name given in capitals still reaches the right device.
  EXPECT_EQ(std::vector<uint16_t>(types.begin() + before, types.end()), (std::vector<uint16_t>{11, 7, 13}));
  EXPECT_EQ(node(*server, "/dev77/status/echoread").integer, node(*server, "/dev77/status/echowrite").integer);
}

// The subscriptions made for the echo have to go away on the error path too, or the device would
// keep sending their values.
TEST(BinmsgValues, TamberEchoTimeOutRemovesItsSubscriptions) {
  SimServerOptions options = tamberServer();
  options.faults.silentEcho = true;
  auto server = testing::startSimServer(options);
  BinmsgTimeouts timeouts = shortTimeouts();
  // Shortens just the echo limit, so the time-out comes from the missing echo and not from a
  // missing reply.
  timeouts.echo = 60ms;
  auto connection = connectTo(*server, QZ_API_LEVEL_1, timeouts);
  EXPECT_THROW(connection->sync(), ApiTimeoutException);
  // The same list as for a successful sync: both unsubscribes are sent although no echo came.
  EXPECT_EQ(server->requestTypes(), (std::vector<uint16_t>{2, 11, 7, 11, 7, 13, 13}));
  EXPECT_TRUE(connection->listNodes(NodePaths("/dev1234"), 39).empty());
  EXPECT_TRUE(connection->listNodes(NodePaths("/dev77"), 39).empty());
}

TEST(BinmsgValues, EchoTowardsTheDataServerIsASync) {
  auto server = testing::startSimServer();
  auto connection = connectTo(*server);
  connection->echoDevice("dev1234");
  // A single request, without the subscribe and write steps that the Tamber server needs.
  EXPECT_EQ(server->requestTypes(), std::vector<uint16_t>{26});
}

}  // namespace
}  // namespace vorlix
