/*
 * Exercises the simulated server at several levels: as a separate program driven by options and
 * signals, inside the test process over loopback, and without a socket through its node tree,
 * option parser, usage text and trace formatter. Socket tests start the server first and then
 * connect either with the full client connection or with RawClient, which builds requests by hand
 * and picks replies by reference number. Options go into the SimServer constructor, which makes
 * the devices and start values, so trees can be inspected and bad options refused without calling
 * start(). A test that looks into the tree directly holds the tree's mutex, since connection
 * threads share the tree.
 */
#include "simserver/sim_server.h"

#include <gtest/gtest.h>

#include <signal.h>

#include <chrono>
#include <cmath>
#include <cstring>
#include <map>
#include <thread>

#include "connection/binmsg/binmsg_connection.h"
#include "connection/binmsg/binmsg_payload.h"
#include "connection/binmsg/io_session_raw.h"
#include "connection/testsupport/binmsg_test_client.h"
#include "connection/testsupport/sim_server_process.h"
#include "foundation/client_exception.h"
#include "foundation/node_path.h"
#include "nodedata/event_reader.h"
#include "nodedata/qz_event.h"
#include "simserver/features/feature.h"
#include "simserver/start_options.h"
#include "simserver/trace_text.h"

namespace vorlix::simserver {
namespace {

using namespace std::chrono_literals;

TEST(SimServerProgram, ListensOnAnEphemeralPortAndStopsOnSignals) {
  // Both signals must lead to the same orderly exit, so the whole sequence runs once per signal
  // with a fresh process and a fresh ephemeral port.
  for (const int signal : {SIGTERM, SIGINT}) {
    testing::SimServerProcess process({"--revision", "220435000", "--device", "dev77"});
    ASSERT_GT(process.port(), 0);
    {
      // The block ends the connection before the process is signalled, so the exit code is that of
      // a server whose client has already gone.
      BinmsgConnection connection;
      connection.connect("localhost", process.port(), QZ_API_LEVEL_6);
      EXPECT_EQ(connection.getIntegerData(NodePath("/qz/about/revision")), 220435000);
      // The time base is the length of one clock tick in seconds, the reciprocal of the default
      // clock base of 210e6.
      EXPECT_DOUBLE_EQ(connection.getDoubleData(NodePath("/dev77/system/properties/timebase")), 1 / 210e6);
      EXPECT_TRUE(connection.hasNewerTransactionFrames());
    }
    EXPECT_EQ(process.stop(signal), 0);
  }
}

// Flood mode through the program's option: subscribed demodulators stream frames of
// the configured size as fast as the socket takes them, far ahead of the device
// clock, without gaps in the timestamps, and only the timestamps change between a
// frame and the one made from the same template.
TEST(SimServerProgram, FloodsSubscribedDemodulatorsFromFramesMadeAhead) {
  testing::SimServerProcess process({"--flood", "--samples-per-frame", "256"});
  BinmsgConnection connection;
  connection.connect("127.0.0.1", process.port(), QZ_API_LEVEL_6);
  connection.setIntegerData(NodePath("/dev1234/demods/1/enable"), 1, SetValueMode::sync);
  // At this rate a tick spacing of 210e6 / 14.0625e6 = 14.93 results, which the server rounds to
  // 15. Demodulator 0 keeps its default rate, so the two streams differ widely in speed on the
  // device clock.
  connection.setDoubleData(NodePath("/dev1234/demods/1/rate"), 14.0625e6, SetValueMode::sync);
  const std::vector<std::string> paths = {"/dev1234/demods/0/sample", "/dev1234/demods/1/sample"};
  // Ticks between samples: the clock base over the rate, rounded.
  const std::map<std::string, uint64_t> spacing = {{paths[0], 125440}, {paths[1], 15}};
  // The order matters for the test: demodulator 0 is already flooding when the second subscription
  // is made, so the second stream also shows that a full socket does not starve later requests.
  for (const auto& path : paths) connection.subscribe(NodePath(path));

  struct Seen {
    std::vector<std::vector<uint8_t>> frames;  // samples without their timestamps
    // Timestamp expected for the next sample of this stream; 0 means that no sample has been seen
    // yet, so the first one is taken as it comes.
    uint64_t nextTimestamp = 0;
  };
  std::map<std::string, Seen> seen;
  auto event = std::make_unique<QZEvent>();
  // The first stream has filled the socket before the second one starts.
  size_t events = 0;
  // The size check comes first because operator[] would insert an empty entry for a path that has
  // not streamed yet. Twenty frames per stream leave room for the comparison of frames 0, 1 and 8
  // below.
  auto enough = [&] { return seen.size() == 2 && seen[paths[0]].frames.size() >= 20 && seen[paths[1]].frames.size() >= 20; };
  // The event limit ends the loop if one stream never gets its turn; the size assertions after the
  // loop then report it.
  while (!enough() && events < 20000) {
    connection.poll(*event, 2000);
    ASSERT_EQ(event->valueType, QZ_VALUE_TYPE_DEMOD_SAMPLE);
    ASSERT_EQ(event->count, 256u);
    // The path of the event selects the stream, because frames of both demodulators arrive mixed
    // on one connection. An unexpected path makes spacing.at() throw below.
    const std::string path(detail::eventPath(*event));
    Seen& stream = seen[path];
    std::vector<uint8_t> values;
    for (uint32_t i = 0; i < event->count; ++i) {
      uint64_t timestamp = 0;
      // A sample takes 64 bytes and begins with its 8-byte timestamp. It is copied out with memcpy
      // because the event data is a plain byte buffer without a guarantee of alignment.
      std::memcpy(&timestamp, event->data + i * 64, 8);
      if (stream.nextTimestamp != 0) {
        ASSERT_EQ(timestamp, stream.nextTimestamp) << path << " sample " << i;
      }
      // The expectation runs on across frame borders, so a gap between two frames fails just like
      // one within a frame. For demodulator 0, a frame of 256 samples spans 256 * 125440 =
      // 32112640 ticks.
      stream.nextTimestamp = timestamp + spacing.at(path);
      // The remaining 56 bytes of the sample are kept without the timestamp, so that frames made
      // from the same template compare equal although their times differ.
      values.insert(values.end(), event->data + i * 64 + 8, event->data + i * 64 + 64);
    }
    stream.frames.push_back(std::move(values));
    ++events;
  }
  ASSERT_EQ(seen.size(), 2u);
  for (const auto& [path, stream] : seen) {
    ASSERT_GT(stream.frames.size(), 16u) << path;
    // Frames 0 and 8 match only if the templates repeat with a period that divides 8, while frames
    // 0 and 1 must differ. A change in the number of templates has to keep to that or adapt these
    // indices.
    EXPECT_EQ(stream.frames[0], stream.frames[8]) << path;
    EXPECT_NE(stream.frames[0], stream.frames[1]) << path;
  }
  // Slow demodulator 0 has sent 20 frames of 0.15 s each: seconds ahead of the clock
  // that a get reads.
  std::vector<uint8_t> sample(64);
  connection.getSample(NodePath(paths[0]), sample.data(), sample.size(), QZ_VALUE_TYPE_DEMOD_SAMPLE);
  uint64_t now = 0;
  std::memcpy(&now, sample.data(), 8);
  // The margin is 210000000 ticks, one second at the default clock base. Twenty frames cover about
  // 3.06 s of stream time, so the check holds as long as the test itself takes less than about two
  // seconds to receive them.
  EXPECT_GT(seen[paths[0]].nextTimestamp, now + 210000000ull);
}

TEST(SimNodeTree, ListsByFlags) {
  SimServerOptions options;
  options.devices = {"dev1"};
  options.revision = 1;
  // The server is never started: the constructor alone makes the device nodes, and the tree can be
  // used without a socket.
  SimServer server(options);
  SimNodeTree& tree = server.tree();
  struct Case {
    std::string path;
    uint32_t flags;
    std::vector<std::string> expected;
  };
  // Without listAbsolute the names come back relative to the listed branch, so the oscillators are
  // just "0" and "1". A recursive listing has branches as well as leaves, each branch ahead of its
  // own leaves, until listLeavesOnly drops the branches. Filters that leave nothing give an empty
  // list, not an error.
  const std::vector<Case> cases = {
      {"/dev1/oscs", 0, {"0", "1"}},
      {"/dev1/oscs", listAbsolute | listRecursive, {"/dev1/oscs/0", "/dev1/oscs/0/freq", "/dev1/oscs/1", "/dev1/oscs/1/freq"}},
      {"/dev1/oscs", listAbsolute | listRecursive | listLeavesOnly, {"/dev1/oscs/0/freq", "/dev1/oscs/1/freq"}},
      {"/dev1/demods/0", listAbsolute | listStreamingOnly, {"/dev1/demods/0/sample"}},
      {"/dev1/demods/*/sample", listAbsolute, {"/dev1/demods/0/sample", "/dev1/demods/1/sample", "/dev1/demods/2/sample",
                                               "/dev1/demods/3/sample", "/dev1/demods/4/sample", "/dev1/demods/5/sample",
                                               "/dev1/demods/6/sample", "/dev1/demods/7/sample"}},
      {"/dev1/system/properties", listSettingsOnly, {}},
      {"/dev1/demods/0/sample", listAbsolute | listExcludeStreaming, {}},
      {"/", 0, {"dev1", "qz"}},
  };
  std::lock_guard<std::mutex> lock(tree.mutex());
  for (const auto& c : cases) EXPECT_EQ(tree.list(c.path, c.flags, {}), c.expected) << c.path << " " << c.flags;
  // The last argument holds the subscribed paths. The other flags alone would give the frequencies
  // of both oscillators, as in the cases above; listSubscribedOnly keeps the one named here.
  EXPECT_EQ(tree.list("/dev1/oscs", listAbsolute | listRecursive | listLeavesOnly | listSubscribedOnly,
                      {"/dev1/oscs/1/freq"}),
            std::vector<std::string>{"/dev1/oscs/1/freq"});
}

// Features may name nodes in mixed case; the tree keeps them as it looks them up,
// so a get of their branch finds every node it matched.
TEST(SimNodeTree, NodesAddedInMixedCaseAreFoundByTheirMatches) {
  SimServerOptions options;
  options.devices = {"dev1"};
  options.revision = 1;
  SimServer server(options);
  SimNodeTree& tree = server.tree();
  std::lock_guard<std::mutex> lock(tree.mutex());
  tree.add("/dev1/testBranch/freqlimit4T/0/freq", realNode(1e6));
  const std::vector<std::string> matches = tree.match("/dev1/testbranch");
  // The node was added as "testBranch/freqlimit4T" and must come back in lower case, the form
  // under which it is stored. If match() returned the original spelling while lookups used lower
  // case, callers could get names that lead nowhere.
  ASSERT_EQ(matches, std::vector<std::string>{"/dev1/testbranch/freqlimit4t/0/freq"});
  for (const auto& name : matches) EXPECT_NE(tree.find(name), nullptr) << name;
  EXPECT_NE(tree.find("/DEV1/TESTBRANCH/FREQLIMIT4T/0/FREQ"), nullptr);
}

// Speaks frames directly, for requests the client connection does not make yet.
class RawClient {
 public:
  // Runs the handshake in its fixed order: read the greeting line, send the client line, then wait
  // for the acceptance, a frame of type 1 under reference 0. Once the constructor returns, a test
  // can send requests at once.
  explicit RawClient(uint16_t port) : transport_("127.0.0.1", port) {
    transport_.readLine();
    const std::string line = "proto bin v4 r369658088\n";
    transport_.transfer(reinterpret_cast<const uint8_t*>(line.data()), line.size());
    transport_.flush();
    EXPECT_EQ(next(0).type, 1);
  }

  // Tests append the fields of a request here and then call send() or queue(), which turn the
  // content into one frame. No test clears the buffer, so they rely on it being empty again after
  // each transfer.
  std::vector<uint8_t>& payload() { return transport_.scratchPayload(); }
  void send(MessageType type, uint16_t reference) {
    transport_.transfer(type, reference);
    transport_.flush();
  }
  // Leaves the frame unflushed, so that several requests can be put together and go out with the
  // flush of the next send().
  void queue(MessageType type, uint16_t reference) { transport_.transfer(type, reference); }

  struct Frame {
    uint16_t type;
    std::vector<uint8_t> block;
  };
  // The next frame with the reference; the bound only ends a test that would
  // otherwise hang.
  Frame next(uint16_t reference) {
    const auto until = std::chrono::steady_clock::now() + 60s;
    while (std::chrono::steady_clock::now() < until) {
      // Frames with other references stay in the deque for later calls. Replies to different
      // requests may therefore be read in any order, while those under one reference are returned
      // as they arrived. The block is copied out, so the result stays valid when readFrames() runs
      // again.
      for (auto& frame : deque_) {
        if (frame.isAvailable() && frame.reference == reference) {
          frame.markConsumed();
          return {frame.type, std::vector<uint8_t>(frame.data, frame.data + frame.size)};
        }
      }
      transport_.readFrames(deque_);
      std::this_thread::sleep_for(1ms);
    }
    ADD_FAILURE() << "no frame with reference " << reference;
    // The failure is already recorded; type 0 is none of the types the tests expect, so the
    // caller's own check fails too.
    return {0, {}};
  }
  // Takes the next n frames with the reference and keeps just their types; their blocks are
  // consumed and dropped.
  std::vector<uint16_t> types(uint16_t reference, size_t n) {
    std::vector<uint16_t> result;
    for (size_t i = 0; i < n; ++i) result.push_back(next(reference).type);
    return result;
  }

 private:
  IoSessionRaw transport_;
  ReceiveDeque deque_;
};

TEST(SimServer, SetsEveryValueKindWithAcknowledgements) {
  SimServer server;
  server.start();
  RawClient client(server.port());

  // Bytes: acknowledged with the number of bytes written.
  appendString(client.payload(), "/dev1234/system/name");
  // Byte arrays travel as a 32-bit length followed by the bare bytes, with no terminator.
  appendU32(client.payload(), 5);
  for (char c : std::string("hello")) client.payload().push_back(static_cast<uint8_t>(c));
  client.send(MessageType::SetBytes, 1);
  EXPECT_EQ(client.next(1).type, 10);
  auto value = client.next(1);
  ASSERT_EQ(value.type, 15);
  const uint8_t* cursor = value.block.data();
  const uint8_t* end = cursor + value.block.size();
  // Each read moves the cursor on, so the order of these checks is the layout of the block: 16-bit
  // value type, 32-bit count, path, then the 64-bit value, here the five bytes of "hello".
  EXPECT_EQ(readU16(cursor, end), 2);
  EXPECT_EQ(readU32(cursor, end), 1u);
  EXPECT_EQ(readString(cursor, end), "/dev1234/system/name");
  EXPECT_EQ(readU64(cursor, end), 5u);

  // Text read back as a timestamped byte array.
  appendString(client.payload(), "/dev1234/system/name");
  client.send(MessageType::Get, 2);
  EXPECT_EQ(client.next(2).type, 6);
  value = client.next(2);
  cursor = value.block.data();
  end = cursor + value.block.size();
  EXPECT_EQ(readU16(cursor, end), 38);
  // These three results are not checked, but the reads are needed to move the cursor past the
  // count, the path and the timestamp to the length of the text.
  readU32(cursor, end);
  readString(cursor, end);
  readU64(cursor, end);
  EXPECT_EQ(readU32(cursor, end), 5u);
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(cursor), 5), "hello");

  // A read-only node and an unknown node.
  appendString(client.payload(), "/dev1234/features/devtype");
  appendU32(client.payload(), 0);
  client.send(MessageType::SetBytes, 3);
  const auto error = client.next(3);
  EXPECT_EQ(error.type, 16);
  // An error block starts with its code, low byte first: 0x13 | 0x80 << 8 gives 0x8013.
  EXPECT_EQ(error.block[0] | error.block[1] << 8, 0x8013);
  appendString(client.payload(), "/dev1234/none");
  appendDouble(client.payload(), 1);
  client.send(MessageType::SetDouble, 4);
  const auto ack = client.next(4);
  EXPECT_EQ(ack.type, 10);
  // An unknown node is no error for a set: the request is acknowledged like any other, but with
  // four zero bytes. The read-only node above is refused with an error frame instead.
  EXPECT_EQ(ack.block, std::vector<uint8_t>(4, 0));
}

TEST(SimServer, AppliesTransactionsInBothFrameForms) {
  SimServer server;
  server.start();
  RawClient client(server.port());
  const std::vector<std::string> paths = {"/dev1234/demods/0/phaseshift", "/dev1234/demods/1/phaseshift",
                                          "/dev1234/demods/2/phaseshift"};
  // Both passes write to the same nodes, the first 10, 11 and 12, the second 20, 21 and 22, so
  // values left over from the first pass cannot satisfy the second.
  for (const bool newer : {true, false}) {
    if (newer) {
      client.queue(MessageType::BeginTransaction, 0);
    } else {
      // The older form uses one message type for both ends of the transaction and tells them apart
      // by a byte, 0 to open and 1 to close. The newer form has a message type for each end.
      client.payload().push_back(0);
      client.queue(MessageType::Transaction, 0);
    }
    for (size_t i = 0; i < paths.size(); ++i) {
      appendString(client.payload(), paths[i]);
      appendDouble(client.payload(), newer ? 10.0 + i : 20.0 + i);
      client.queue(MessageType::SetDouble, static_cast<uint16_t>(10 + i));
    }
    if (newer) {
      appendU64(client.payload(), 60);
      client.send(MessageType::EndTransaction, 20);
    } else {
      client.payload().push_back(1);
      client.send(MessageType::Transaction, 20);
    }
    // The answer to the closing frame is looked up before those of the sets. That says nothing
    // about their order on the wire, since next() leaves the frames of references 10 to 12
    // waiting.
    EXPECT_EQ(client.next(20).type, 51);
    for (uint16_t reference = 10; reference < 13; ++reference) {
      EXPECT_EQ(client.types(reference, 2), (std::vector<uint16_t>{10, 15}));
    }
    // The lock lasts to the end of the pass, so it is released before the next transaction is sent
    // and the connection thread can reach the tree again.
    std::lock_guard<std::mutex> lock(server.tree().mutex());
    EXPECT_EQ(server.tree().find(paths[2])->real, newer ? 12.0 : 22.0);
  }
}

TEST(SimServer, AnswersHighLevelGetsVectorsAndUnknownTypes) {
  SimServer server;
  server.start();
  RawClient client(server.port());
  appendString(client.payload(), "/dev1234/oscs/0/freq,/dev1234/nothing,/dev1234/sigins/0/range");
  appendU32(client.payload(), 0);
  client.send(MessageType::GetNodes, 7);
  const auto count = client.next(7);
  EXPECT_EQ(count.type, 38);
  // Two of the three paths exist, and the count, a 32-bit number with its low byte first, covers
  // just those. The two values follow, then the error for the missing path, although it was asked
  // for second, and a closing frame of type 39.
  EXPECT_EQ(count.block, (std::vector<uint8_t>{2, 0, 0, 0}));
  EXPECT_EQ(client.types(7, 4), (std::vector<uint16_t>{15, 15, 16, 39}));

  // Writes a vector of four elements in two blocks. Offsets and lengths count elements, not bytes:
  // offset 0 carries 1 and 2, offset 2 carries 3 and 4 and so lands at byte 4 of the node.
  for (uint64_t offset : {0u, 2u}) {
    appendString(client.payload(), "/dev1234/system/name");
    appendU64(client.payload(), 4);
    appendU64(client.payload(), offset);
    appendU32(client.payload(), 2);
    client.payload().push_back(1);  // uint16 elements
    appendU16(client.payload(), static_cast<uint16_t>(offset + 1));
    appendU16(client.payload(), static_cast<uint16_t>(offset + 2));
    client.send(MessageType::VectorBlock, 8);
    EXPECT_EQ(client.next(8).type, 32);
  }
  {
    std::lock_guard<std::mutex> lock(server.tree().mutex());
    // The length is given explicitly because the literal contains zero bytes; without it the
    // string would end after the first character. Each element is stored as two bytes, low byte
    // first.
    EXPECT_EQ(server.tree().find("/dev1234/system/name")->bytes, std::string("\1\0\2\0\3\0\4\0", 8));
  }
  // A message type that the server does not know is answered with an error under the request's own
  // reference, so the client is not left waiting.
  client.send(static_cast<MessageType>(99), 9);
  const auto error = client.next(9);
  EXPECT_EQ(error.type, 16);
  EXPECT_EQ(error.block[0] | error.block[1] << 8, 0x800E);
}

// Tagged subscriptions are answered by an asynchronous reply under the request's
// path that repeats the tag, with the result code.
TEST(SimServer, AnswersTaggedSubscriptionsWithAsynchronousReplies) {
  SimServer server;
  server.start();
  RawClient client(server.port());
  struct Case {
    MessageType type;
    std::string path;
    uint32_t tag;
    uint16_t command;
    uint16_t code;
  };
  // The reply names the kind of request, 2 for a subscription and 3 for its end. A missing node is
  // reported by a nonzero code inside the same kind of reply, not by an error frame.
  const std::vector<Case> cases = {
      {MessageType::AsyncSubscribe, "/dev1234/oscs/0/freq", 5, 2, 0},
      {MessageType::AsyncUnsubscribe, "/dev1234/oscs/0/freq", 6, 3, 0},
      {MessageType::AsyncSubscribe, "/dev1234/nothing", 7, 2, 0x4003},
  };
  for (const auto& c : cases) {
    appendString(client.payload(), c.path);
    appendU32(client.payload(), c.tag);
    // Every request goes out under reference 0, so the tag alone ties a reply to its request. Each
    // reply is read before the next request is sent, which keeps them from being mixed up.
    client.send(c.type, 0);
    const auto reply = client.next(0);
    ASSERT_EQ(reply.type, 15);
    const uint8_t* cursor = reply.block.data();
    const uint8_t* end = cursor + reply.block.size();
    EXPECT_EQ(readU16(cursor, end), 50);
    EXPECT_EQ(readU32(cursor, end), 1u);
    EXPECT_EQ(readString(cursor, end), c.path);
    readU64(cursor, end);
    readU64(cursor, end);
    EXPECT_EQ(readU16(cursor, end), c.command) << c.tag;
    EXPECT_EQ(readU16(cursor, end), c.code) << c.tag;
    EXPECT_EQ(readU32(cursor, end), c.tag);
  }
}

TEST(SimServer, TimestampsFollowTheClockBase) {
  SimServer server;
  server.start();
  const uint64_t first = server.nowTicks();
  std::this_thread::sleep_for(20ms);
  const uint64_t elapsed = server.nowTicks() - first;
  // The sleep of 20 ms is worth 4.2e6 ticks. The lower bound of 3.99e6 allows for rounding, while
  // the wide upper bound of one second tolerates a busy machine that wakes the thread late.
  EXPECT_GT(elapsed, 210e6 * 0.019);
  EXPECT_LT(elapsed, 210e6 * 1.0);
}

// Reads a text node through the byte-array getter and returns its bytes as a string.
std::string textOf(BinmsgConnection& connection, const std::string& path) {
  const std::vector<uint8_t> bytes = connection.getBinaryData(NodePath(path));
  return std::string(bytes.begin(), bytes.end());
}

// Each device reports the type and options it was given; the bare serial keeps the
// default lock-in.
TEST(SimServerDevices, ReportTheirTypeAndOptions) {
  struct Case {
    std::string spec;
    std::string serial;
    std::string type;
    std::string options;
  };
  // The serial is served in lower case, while the type keeps its spelling. Option codes are
  // separated by commas in the specification and by line feeds in the node; a device given a type
  // but no options reports an empty text, not the defaults of the bare serial.
  const std::vector<Case> cases = {
      {"dev1234", "dev1234", "VeskLI", "MF\nPID\nMOD"},
      {"dev2:TamberLI:PID", "dev2", "TamberLI", "PID"},
      {"DEV3:LornIA", "dev3", "LornIA", ""},
      {"dev4:DorvanQA2:QA,AWG,16W", "dev4", "DorvanQA2", "QA\nAWG\n16W"},
  };
  SimServerOptions options;
  // The default list already holds dev1234, which is also the first case; keeping it would make
  // the constructor throw for a repeated device.
  options.devices.clear();
  for (const auto& c : cases) options.devices.push_back(c.spec);
  auto server = testing::startSimServer(options);
  auto connection = testing::connectTo(*server);
  std::string connected;
  for (const auto& c : cases) {
    EXPECT_EQ(textOf(*connection, "/" + c.serial + "/features/devtype"), c.type) << c.spec;
    EXPECT_EQ(textOf(*connection, "/" + c.serial + "/features/options"), c.options) << c.spec;
    // Every device gets the same simulated hardware.
    EXPECT_EQ(connection->getIntegerData(NodePath("/" + c.serial + "/demods/0/enable")), 1) << c.spec;
    // Builds the expected list in the order in which the devices were given:
    // "dev1234,dev2,dev3,dev4".
    connected += (connected.empty() ? "" : ",") + c.serial;
  }
  EXPECT_EQ(textOf(*connection, "/qz/devices/connected"), connected);
}

TEST(SimServerDevices, RefuseMalformedAndRepeatedDevices) {
  // A part that is announced by a colon or comma must not be empty, a fourth part is refused, and
  // a serial cannot contain a slash, since it becomes the first element of the device's node
  // paths.
  for (const std::string spec : {"", ":VeskLI", "dev1:", "dev1::MF", "dev1:VeskLI:", "dev1:VeskLI:MF,,PID",
                                 "dev1:VeskLI:MF:PID", "dev/1"}) {
    EXPECT_THROW(parseDeviceSpec(spec), std::invalid_argument) << spec;
  }
  // Types and option codes outside the device model are refused by name.
  const struct {
    const char* spec;
    const char* why;
  } unknown[] = {{"dev1:NOPE", "unknown type 'NOPE'"},
                 {"dev1:veskli", "unknown type 'veskli'"},
                 {"dev1:unknown", "unknown type 'unknown'"},
                 {"dev1:none:MF", "unknown type 'none'"},
                 {"dev1:VeskLI:MF,AGW", "unknown option 'AGW'"}};
  for (const auto& c : unknown) {
    SimServerOptions parsed;
    bool help = false;
    // The parser reports a refusal by returning its text, and returns an empty string on success.
    // The type names are case-sensitive, as "veskli" shows.
    const std::string error = parseStartOptions({"--device", c.spec}, parsed, help);
    EXPECT_NE(std::string::npos, error.find(c.why)) << c.spec << ": " << error;
  }
  SimServerOptions options;
  options.devices = {"dev1:VeskLI", "DEV1:LornLI"};
  // Serials are compared without regard to case, so these two clash although their types differ.
  EXPECT_THROW(SimServer{options}, std::invalid_argument);
}

// Start values reach every node, read-only ones too, in the node's own kind; a
// missing node is made in the kind its text reads as.
TEST(SimServerStartValues, SetAnyNodeAndMakeMissingOnes) {
  SimServerOptions options;
  options.devices = {"dev1"};
  options.startValues = {
      {"/dev1/oscs/0/freq", "1e6"},
      {"/DEV1/Oscs/1/Freq", "250"},
      {"/dev1/system/properties/maxfreq", "5e8"},  // read-only
      {"/dev1/status/time", "42"},                 // read-only
      {"/dev1/demods/0/order", "3e0"},             // integral double into an integer
      {"/dev1/features/devtype", "LornIA"},        // read-only text
      {"/dev1/sigouts/0/complexgain", "0.5"},
      {"/dev1/made/integer", "-7"},
      {"/dev1/made/double", "2.5"},
      {"/dev1/made/text", "12abc"},
      {"/dev1/made/later", "1"},
      {"/dev1/made/later", "2"},  // the last one holds
  };
  auto server = testing::startSimServer(options);
  auto connection = testing::connectTo(*server);
  EXPECT_EQ(connection->getDoubleData(NodePath("/dev1/oscs/0/freq")), 1e6);
  EXPECT_EQ(connection->getDoubleData(NodePath("/dev1/oscs/1/freq")), 250.0);
  EXPECT_EQ(connection->getDoubleData(NodePath("/dev1/system/properties/maxfreq")), 5e8);
  EXPECT_EQ(connection->getIntegerData(NodePath("/dev1/status/time")), 42);
  EXPECT_EQ(connection->getIntegerData(NodePath("/dev1/demods/0/order")), 3);
  EXPECT_EQ(textOf(*connection, "/dev1/features/devtype"), "LornIA");
  // A single real number is accepted for a complex node and becomes the real part, with an
  // imaginary part of 0.
  EXPECT_EQ(connection->getComplexData(NodePath("/dev1/sigouts/0/complexgain")), std::complex<double>(0.5, 0));
  EXPECT_EQ(connection->getIntegerData(NodePath("/dev1/made/integer")), -7);
  EXPECT_EQ(connection->getDoubleData(NodePath("/dev1/made/double")), 2.5);
  // The text begins with digits, but a made node becomes a number only if the whole text reads as
  // one; this one is kept as text.
  EXPECT_EQ(textOf(*connection, "/dev1/made/text"), "12abc");
  EXPECT_EQ(connection->getIntegerData(NodePath("/dev1/made/later")), 2);
  // A made node is writable; a read-only node given a start value stays read-only.
  connection->setIntegerData(NodePath("/dev1/made/integer"), 5, SetValueMode::sync);
  EXPECT_EQ(connection->getIntegerData(NodePath("/dev1/made/integer")), 5);
  EXPECT_THROW(connection->setIntegerData(NodePath("/dev1/status/time"), 1, SetValueMode::sync), std::exception);
}

TEST(SimServerStartValues, RefuseTextsTheirNodeCannotTake) {
  // Numeric nodes refuse words and empty text, and an integer node refuses 1.5 although it takes
  // "3e0". The waveform and sample nodes refuse even a plain number, and a path without its
  // leading slash is not accepted.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"/dev1/oscs/0/freq", "fast"},
      {"/dev1/demods/0/order", "1.5"},
      {"/dev1/demods/0/order", ""},
      {"/dev1/awgs/0/waveform/waves/0", "1"},
      {"/dev1/demods/0/sample", "1"},
      {"dev1/oscs/0/freq", "1"},
  };
  for (const auto& [path, text] : cases) {
    // Every case gets a server of its own, so that one refusal cannot hide that another text was
    // taken.
    SimServerOptions options;
    options.devices = {"dev1"};
    options.startValues = {{path, text}};
    EXPECT_THROW(SimServer{options}, std::invalid_argument) << path << "=" << text;
  }
}

// The rate of a demodulator is clamped to what the device takes before it is written;
// the acknowledged value tells the client.
TEST(SimServerFeatures, DemodulatorRatesAreClamped) {
  auto server = testing::startSimServer();
  auto connection = testing::connectTo(*server);
  const NodePath rate("/dev1234/demods/0/rate");
  // A synchronous set returns the value that the server acknowledged, not the one sent: 1e9 comes
  // back as 14.0625e6, and 0 as the lower limit 0.1.
  EXPECT_EQ(connection->setDoubleData(rate, 1e9, SetValueMode::sync), 14.0625e6);
  EXPECT_EQ(connection->setDoubleData(rate, 0.0, SetValueMode::sync), 0.1);
  // The rate is a double node set with an integer here; 2000 lies within the limits and is kept
  // unchanged.
  connection->setIntegerData(rate, 2000, SetValueMode::sync);
  EXPECT_EQ(connection->getDoubleData(rate), 2000.0);
  // Other doubles are not clamped.
  EXPECT_EQ(connection->setDoubleData(NodePath("/dev1234/oscs/0/freq"), 1e9, SetValueMode::sync), 1e9);
}

// A late time base: the first reads of the device's time-base node, over all
// connections, find none; later ones find it with its value (a start value too).
// Other devices and nodes are untouched; malformed arguments are refused.
TEST(SimServerFeatures, ALateTimeBaseIsMissingForItsFirstReads) {
  SimServerOptions options;
  bool help = false;
  ASSERT_EQ(parseStartOptions({"--device", "dev1", "--device", "dev2", "--late-timebase", "DEV1:2", "--node",
                               "/dev1/system/properties/timebase=2.5e-8"},
                              options, help),
            "");
  auto server = testing::startSimServer(options);
  auto first = testing::connectTo(*server);
  auto second = testing::connectTo(*server);
  const NodePath timeBase("/dev1/system/properties/timebase");
  // This read must not use up one of the two misses that belong to dev1. If it did, the read of
  // the second connection below would already find the node. The read of maxdemodrate further down
  // guards the same rule for other nodes of dev1.
  EXPECT_EQ(second->getDoubleData(NodePath("/dev2/system/properties/timebase")), 1 / 210e6);
  EXPECT_THROW(first->getDoubleData(timeBase), ApiNotFoundException);
  EXPECT_EQ(first->getDoubleData(NodePath("/dev1/system/properties/maxdemodrate")), 14.0625e6);
  // The second miss is taken by the other connection: the count of 2 belongs to the server, not to
  // each client, so from here on both connections find the node.
  EXPECT_THROW(second->getDoubleData(timeBase), ApiNotFoundException);
  for (int read = 0; read < 2; ++read) {
    EXPECT_EQ(first->getDoubleData(timeBase), 2.5e-8);
    EXPECT_EQ(second->getDoubleData(timeBase), 2.5e-8);
  }

  for (const char* bad : {"dev1", "dev1:x", ":2", "/dev1:2", "dev1:-1"}) {
    SimServerOptions refused;
    EXPECT_NE(parseStartOptions({"--late-timebase", bad}, refused, help), "") << bad;
  }
}

// Enabled demodulators stream the tone of --demod-tone at their sample times and
// report their oscillator's frequency times their harmonic.
TEST(SimServerFeatures, DemodulatorsStreamTheTone) {
  SimServerOptions options;
  options.demodTone = {0.25, -3.5};
  // The reported frequency is the harmonic times the oscillator frequency, 3 * 1000 = 3000, and
  // does not depend on the frequency of the tone.
  options.startValues = {{"/dev1234/demods/0/harmonic", "3"}, {"/dev1234/oscs/0/freq", "1000"}};
  auto server = testing::startSimServer(options);
  auto connection = testing::connectTo(*server);
  connection->subscribe(NodePath("/dev1234/demods/0/sample"));
  auto event = std::make_unique<QZEvent>();
  uint32_t checked = 0;
  while (checked < 50) {
    connection->poll(*event, 2000);
    if (event->valueType != QZ_VALUE_TYPE_DEMOD_SAMPLE) continue;
    // Whole frames are checked, so the count may end above 50.
    for (uint32_t i = 0; i < event->count; ++i, ++checked) {
      uint64_t timestamp = 0;
      double x = 0, y = 0, frequency = 0;
      std::memcpy(&timestamp, event->data + i * 64, 8);
      std::memcpy(&x, event->data + i * 64 + 8, 8);
      std::memcpy(&y, event->data + i * 64 + 16, 8);
      std::memcpy(&frequency, event->data + i * 64 + 24, 8);
      // The phase comes from the absolute timestamp, not from the time since the subscription. At
      // timestamp 210e6, one second, the angle is -7 pi, so x is -0.25 and y is 0 but for
      // rounding.
      const double angle = 2 * M_PI * -3.5 * static_cast<double>(timestamp) / 210e6;
      EXPECT_NEAR(0.25 * std::cos(angle), x, 1e-9);
      EXPECT_NEAR(0.25 * std::sin(angle), y, 1e-9);
      EXPECT_EQ(3000.0, frequency);
    }
  }

  const struct {
    const char* argument;
    bool accepted;
  } cases[] = {{"1e-3,0.5", true}, {"2,-100", true}, {"2", false}, {"2,", false}, {"a,1", false}, {"1,2x", false},
               {"inf,1", false}};
  for (const auto& c : cases) {
    SimServerOptions parsed;
    bool help = false;
    const std::string error = parseStartOptions({"--demod-tone", c.argument}, parsed, help);
    EXPECT_EQ(c.accepted, error.empty()) << c.argument << ": " << error;
  }
}

// --help names every option, every device type and option code --device takes, and
// what the type- and option-dependent features add.
TEST(SimServerUsage, ListsEveryOptionDeviceTypeAndOptionCode) {
  const std::string usage = usageText();
  for (const StartOption& option : allStartOptions()) {
    // The character after the name is part of the search, a space before an argument or a line
    // feed for a plain switch, so an option is not found merely because a longer name begins with
    // it.
    EXPECT_NE(std::string::npos, usage.find(std::string("  ") + option.name + (option.argument ? " " : "\n")))
        << option.name;
  }
  // The words under a heading (its help, wrapped over lines indented by six).
  auto lineOf = [&](const std::string& head) {
    size_t at = usage.find("\n  " + head + "\n");
    if (at == std::string::npos) return std::string();
    // Steps over the line feed and two spaces before the heading and the line feed after it, to
    // the start of the first help line.
    at += head.size() + 4;
    // The words are surrounded by single spaces, so callers can search for " word " and match
    // whole words even at a line break or at either end. A heading without help lines gives just
    // this one space, a missing heading an empty string.
    std::string words = " ";
    while (at < usage.size() && usage.compare(at, 6, "      ") == 0) {
      const size_t end = usage.find('\n', at);
      words += usage.substr(at + 6, end - at - 6) + " ";
      at = end + 1;
    }
    return words;
  };
  const std::string types = lineOf("TYPE");
  for (const char* type : {"TamberLI", "VeskLI", "LornIA", "Pralo8", "DorvanQA2", "DorvanQC", "WendelLI", "HWMOCK"}) {
    EXPECT_NE(std::string::npos, types.find(std::string(" ") + type + " ")) << type;
  }
  EXPECT_EQ(std::string::npos, types.find(" unknown ")) << types;
  const std::string codes = lineOf("OPT");
  for (const std::string& code : deviceOptionCodes()) {
    EXPECT_NE(std::string::npos, codes.find(" " + code + " ")) << code;
  }
  // The number pins the table of option codes: adding or removing one means changing it here as
  // well.
  EXPECT_EQ(27u, deviceOptionCodes().size());
  for (const FeatureInfo& feature : allFeatures()) {
    if (feature.devices != nullptr) {
      // More than one character means that there is help below the heading, because a lone space
      // is what an empty one yields.
      EXPECT_GT(lineOf(feature.name).size(), 1u) << feature.name;
    }
  }
  EXPECT_NE(std::string::npos, lineOf("awg cores").find("option AWG")) << usage;
}

// --trigger-every N,BITS marks every N-th demodulator sample of a stream.
TEST(SimServerFeatures, TriggerMarksOnEveryNthDemodulatorSample) {
  SimServerOptions options;
  bool help = false;
  ASSERT_EQ("", parseStartOptions({"--trigger-every", "7,5"}, options, help));
  auto server = testing::startSimServer(options);
  auto connection = testing::connectTo(*server);
  connection->subscribe(NodePath("/dev1234/demods/0/sample"));
  auto event = std::make_unique<QZEvent>();
  std::vector<uint32_t> fields;
  while (fields.size() < 30) {
    connection->poll(*event, 2000);
    if (event->valueType != QZ_VALUE_TYPE_DEMOD_SAMPLE) continue;
    for (uint32_t i = 0; i < event->count; ++i) {
      uint32_t trigger = 0;
      // The trigger field is the 32-bit word at byte 44 of the 64-byte sample.
      std::memcpy(&trigger, event->data + i * 64 + 44, 4);
      fields.push_back(trigger);
    }
  }
  size_t first = 0;
  while (first < fields.size() && fields[first] == 0) ++first;
  // The stream may be at any point of the cycle when the first sample arrives, so the position of
  // the first mark is searched, not assumed. It must lie within the first seven samples; a stream
  // without marks would run to the end of the list and fail here.
  ASSERT_LT(first, 7u);
  for (size_t i = 0; i < fields.size(); ++i) {
    // With the first mark at index 6, for example, indices 13, 20 and 27 must carry 5 and the
    // others 0. The comparison with first comes before the subtraction, which would wrap around
    // for smaller indices.
    EXPECT_EQ((i >= first && (i - first) % 7 == 0) ? 5u : 0u, fields[i]) << i;
  }

  // The interval must be at least 1, both numbers are required, and the bits must fit 32 bits:
  // 4294967296 is one more than the largest such value.
  for (const char* refused : {"0,4", "7", "7,", "x,4", "7,4294967296", ",4"}) {
    SimServerOptions parsed;
    EXPECT_NE("", parseStartOptions({"--trigger-every", refused}, parsed, help)) << refused;
  }
}

TEST(SimServerTrace, PrintsTheValueOfEverySet) {
  struct Case {
    MessageType type;
    std::vector<uint8_t> block;
    std::string text;
  };
  auto block = [](auto fill) {
    std::vector<uint8_t> bytes;
    fill(bytes);
    return bytes;
  };
  auto text = [](const std::string& value) {
    std::vector<uint8_t> bytes;
    appendU32(bytes, static_cast<uint32_t>(value.size()));
    bytes.insert(bytes.end(), value.begin(), value.end());
    return bytes;
  };
  // The blocks hold what follows the path in a request. Blocks too short for their type give "?",
  // including a byte array that announces 10 bytes and holds none. In texts, line feeds,
  // backslashes and bytes outside ASCII are escaped, which keeps each request on one line of the
  // trace.
  const std::vector<Case> cases = {
      {MessageType::SetInteger, block([](auto& b) { appendU64(b, static_cast<uint64_t>(-5)); }), "-5"},
      {MessageType::SetIntegerSync, block([](auto& b) { appendU64(b, 1ull << 62); }), "4611686018427387904"},
      {MessageType::SetDouble, block([](auto& b) { appendDouble(b, 1e6); }), "1000000"},
      {MessageType::SetDoubleSync, block([](auto& b) { appendDouble(b, 0.1); }), "0.1"},
      {MessageType::SetDouble, block([](auto& b) { appendDouble(b, -2.5e-9); }), "-2.5e-09"},
      {MessageType::SetDouble, block([](auto& b) { appendDouble(b, 1e300); }), "1e+300"},
      {MessageType::SetComplex, block([](auto& b) { appendDouble(b, 0.5); appendDouble(b, -2); }), "(0.5-2j)"},
      {MessageType::SetComplexSync, block([](auto& b) { appendDouble(b, 0); appendDouble(b, 1.25); }), "(0+1.25j)"},
      {MessageType::SetBytes, text("two words"), "two words"},
      {MessageType::SetBytesSync, text("line\n\xC2\xB5\\"), "line\\n\\xC2\\xB5\\\\"},
      {MessageType::SetBytes, text(""), ""},
      {MessageType::SetBytes, block([](auto& b) { appendU32(b, 10); }), "?"},
      {MessageType::SetDouble, block([](auto& b) { appendU32(b, 1); }), "?"},
      {MessageType::VectorBlock,
       block([](auto& b) {
         // Total length 4, offset 2 and 2 elements, followed by the element type and four zero
         // bytes, which are two 16-bit elements. The text reads as type[elements]@offset/total and
         // leaves out the data.
         appendU64(b, 4);
         appendU64(b, 2);
         appendU32(b, 2);
         b.push_back(1);
         appendU32(b, 0);
       }),
       "uint16[2]@2/4"},
      {MessageType::VectorBlock, block([](auto& b) { appendU64(b, 4); }), "?"},
      {MessageType::Get, {}, ""},
      {MessageType::Subscribe, {}, ""},
  };
  for (const auto& c : cases) {
    // Requests without a value come with size 0, and data() of an empty vector may be null, so the
    // function has to go by the size.
    EXPECT_EQ(requestValueText(toWire(c.type), c.block.data(), c.block.size()), c.text) << toWire(c.type);
  }
}

}  // namespace
}  // namespace vorlix::simserver
