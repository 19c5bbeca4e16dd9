#include "simserver/sim_server.h"

#include <gtest/gtest.h>

#include <signal.h>

#include <chrono>
#include <cstring>
#include <map>
#include <thread>

#include "connection/binmsg/binmsg_connection.h"
#include "connection/binmsg/binmsg_payload.h"
#include "connection/binmsg/io_session_raw.h"
#include "connection/testsupport/sim_server_process.h"
#include "foundation/node_path.h"
#include "nodedata/event_reader.h"
#include "nodedata/qz_event.h"

namespace vorlix::simserver {
namespace {

using namespace std::chrono_literals;

TEST(SimServerProgram, ListensOnAnEphemeralPortAndStopsOnSignals) {
  for (const int signal : {SIGTERM, SIGINT}) {
    testing::SimServerProcess process({"--revision", "220435000", "--device", "dev77"});
    ASSERT_GT(process.port(), 0);
    {
      BinmsgConnection connection;
      connection.connect("localhost", process.port(), QZ_API_LEVEL_6);
      EXPECT_EQ(connection.getIntegerData(NodePath("/qz/about/revision")), 220435000);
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
  connection.setDoubleData(NodePath("/dev1234/demods/1/rate"), 14.0625e6, SetValueMode::sync);
  const std::vector<std::string> paths = {"/dev1234/demods/0/sample", "/dev1234/demods/1/sample"};
  // Ticks between samples: the clock base over the rate, rounded.
  const std::map<std::string, uint64_t> spacing = {{paths[0], 125440}, {paths[1], 15}};
  for (const auto& path : paths) connection.subscribe(NodePath(path));

  struct Seen {
    std::vector<std::vector<uint8_t>> frames;  // samples without their timestamps
    uint64_t nextTimestamp = 0;
  };
  std::map<std::string, Seen> seen;
  auto event = std::make_unique<QZEvent>();
  // The first stream has filled the socket before the second one starts.
  size_t events = 0;
  auto enough = [&] { return seen.size() == 2 && seen[paths[0]].frames.size() >= 20 && seen[paths[1]].frames.size() >= 20; };
  while (!enough() && events < 20000) {
    connection.poll(*event, 2000);
    ASSERT_EQ(event->valueType, QZ_VALUE_TYPE_DEMOD_SAMPLE);
    ASSERT_EQ(event->count, 256u);
    const std::string path(detail::eventPath(*event));
    Seen& stream = seen[path];
    std::vector<uint8_t> values;
    for (uint32_t i = 0; i < event->count; ++i) {
      uint64_t timestamp = 0;
      std::memcpy(&timestamp, event->data + i * 64, 8);
      if (stream.nextTimestamp != 0) {
        ASSERT_EQ(timestamp, stream.nextTimestamp) << path << " sample " << i;
      }
      stream.nextTimestamp = timestamp + spacing.at(path);
      values.insert(values.end(), event->data + i * 64 + 8, event->data + i * 64 + 64);
    }
    stream.frames.push_back(std::move(values));
    ++events;
  }
  ASSERT_EQ(seen.size(), 2u);
  for (const auto& [path, stream] : seen) {
    ASSERT_GT(stream.frames.size(), 16u) << path;
    EXPECT_EQ(stream.frames[0], stream.frames[8]) << path;
    EXPECT_NE(stream.frames[0], stream.frames[1]) << path;
  }
  // Slow demodulator 0 has sent 20 frames of 0.15 s each: seconds ahead of the clock
  // that a get reads.
  std::vector<uint8_t> sample(64);
  connection.getSample(NodePath(paths[0]), sample.data(), sample.size(), QZ_VALUE_TYPE_DEMOD_SAMPLE);
  uint64_t now = 0;
  std::memcpy(&now, sample.data(), 8);
  EXPECT_GT(seen[paths[0]].nextTimestamp, now + 210000000ull);
}

TEST(SimNodeTree, ListsByFlags) {
  SimNodeTree tree({"dev1"}, 1, 210e6);
  struct Case {
    std::string path;
    uint32_t flags;
    std::vector<std::string> expected;
  };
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
  EXPECT_EQ(tree.list("/dev1/oscs", listAbsolute | listRecursive | listLeavesOnly | listSubscribedOnly,
                      {"/dev1/oscs/1/freq"}),
            std::vector<std::string>{"/dev1/oscs/1/freq"});
}

// Speaks frames directly, for requests the client connection does not make yet.
class RawClient {
 public:
  explicit RawClient(uint16_t port) : transport_("127.0.0.1", port) {
    transport_.readLine();
    const std::string line = "proto bin v4 r369658088\n";
    transport_.transfer(reinterpret_cast<const uint8_t*>(line.data()), line.size());
    transport_.flush();
    EXPECT_EQ(next(0).type, 1);
  }

  std::vector<uint8_t>& payload() { return transport_.scratchPayload(); }
  void send(MessageType type, uint16_t reference) {
    transport_.transfer(type, reference);
    transport_.flush();
  }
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
    return {0, {}};
  }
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
  appendU32(client.payload(), 5);
  for (char c : std::string("hello")) client.payload().push_back(static_cast<uint8_t>(c));
  client.send(MessageType::SetBytes, 1);
  EXPECT_EQ(client.next(1).type, 10);
  auto value = client.next(1);
  ASSERT_EQ(value.type, 15);
  const uint8_t* cursor = value.block.data();
  const uint8_t* end = cursor + value.block.size();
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
  EXPECT_EQ(error.block[0] | error.block[1] << 8, 0x8013);
  appendString(client.payload(), "/dev1234/none");
  appendDouble(client.payload(), 1);
  client.send(MessageType::SetDouble, 4);
  const auto ack = client.next(4);
  EXPECT_EQ(ack.type, 10);
  EXPECT_EQ(ack.block, std::vector<uint8_t>(4, 0));
}

TEST(SimServer, AppliesTransactionsInBothFrameForms) {
  SimServer server;
  server.start();
  RawClient client(server.port());
  const std::vector<std::string> paths = {"/dev1234/demods/0/phaseshift", "/dev1234/demods/1/phaseshift",
                                          "/dev1234/demods/2/phaseshift"};
  for (const bool newer : {true, false}) {
    if (newer) {
      client.queue(MessageType::BeginTransaction, 0);
    } else {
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
    EXPECT_EQ(client.next(20).type, 51);
    for (uint16_t reference = 10; reference < 13; ++reference) {
      EXPECT_EQ(client.types(reference, 2), (std::vector<uint16_t>{10, 15}));
    }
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
  EXPECT_EQ(count.block, (std::vector<uint8_t>{2, 0, 0, 0}));
  EXPECT_EQ(client.types(7, 4), (std::vector<uint16_t>{15, 15, 16, 39}));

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
    EXPECT_EQ(server.tree().find("/dev1234/system/name")->bytes, std::string("\1\0\2\0\3\0\4\0", 8));
  }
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
  const std::vector<Case> cases = {
      {MessageType::AsyncSubscribe, "/dev1234/oscs/0/freq", 5, 2, 0},
      {MessageType::AsyncUnsubscribe, "/dev1234/oscs/0/freq", 6, 3, 0},
      {MessageType::AsyncSubscribe, "/dev1234/nothing", 7, 2, 0x4003},
  };
  for (const auto& c : cases) {
    appendString(client.payload(), c.path);
    appendU32(client.payload(), c.tag);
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
  EXPECT_GT(elapsed, 210e6 * 0.019);
  EXPECT_LT(elapsed, 210e6 * 1.0);
}

}  // namespace
}  // namespace vorlix::simserver
