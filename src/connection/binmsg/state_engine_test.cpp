#include "connection/binmsg/state_engine.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <deque>
#include <string>
#include <vector>

#include "foundation/qz_exception.h"

namespace vorlix {
namespace {

using session_protocol::StateEngine;

std::vector<uint8_t> frame(uint16_t type, uint16_t reference, const std::vector<uint8_t>& payload) {
  const auto header = writeFrameHeader(type, reference, payload.size());
  std::vector<uint8_t> bytes(header.begin(), header.end());
  bytes.insert(bytes.end(), payload.begin(), payload.end());
  return bytes;
}

std::vector<uint8_t> withPath(const std::string& path, const std::vector<uint8_t>& block) {
  std::string text;
  text += static_cast<char>(path.size() & 0xFF);
  text += static_cast<char>(path.size() >> 8);
  text += path;
  text.append(block.begin(), block.end());
  return std::vector<uint8_t>(text.begin(), text.end());
}

std::vector<uint8_t> rawHeader(uint16_t type, uint32_t length, uint16_t reference = 0) {
  return {static_cast<uint8_t>(type), static_cast<uint8_t>(type >> 8), 0, 0, static_cast<uint8_t>(length),
          static_cast<uint8_t>(length >> 8), static_cast<uint8_t>(length >> 16), static_cast<uint8_t>(length >> 24),
          static_cast<uint8_t>(reference), static_cast<uint8_t>(reference >> 8), 0, 0};
}

// Feeds a byte stream to an engine in the given chunk sizes (the last chunk takes
// the rest), each chunk in a read buffer of its own id. The buffers live as long
// as the feeder, so frames may point into them.
struct Feeder {
  Feeder() = default;
  explicit Feeder(uint64_t spareBytes) : engine(0x8000, spareBytes) {}

  StateEngine engine{0x8000};
  ReceiveDeque deque;
  std::vector<ReadBufferBase> buffers;
  std::vector<bool> kept;

  void feed(const std::vector<uint8_t>& stream, std::vector<size_t> chunks) {
    size_t at = 0;
    buffers.reserve(buffers.size() + chunks.size() + 1);
    for (size_t i = 0; at < stream.size(); ++i) {
      const size_t n = i < chunks.size() ? std::min(chunks[i], stream.size() - at) : stream.size() - at;
      ReadBufferBase& buffer = buffers.emplace_back();
      buffer.bytes.assign(stream.begin() + static_cast<long>(at), stream.begin() + static_cast<long>(at + n));
      buffer.received = n;
      kept.push_back(engine.process(buffer, deque, static_cast<uint16_t>(buffers.size() - 1)));
      at += n;
    }
  }
};

std::string block(const SessionRawSequence& f) {
  return f.data ? std::string(reinterpret_cast<const char*>(f.data), f.size) : std::string();
}

TEST(StateEngine, CutsFramesOfEveryShape) {
  struct Case {
    const char* name;
    std::vector<uint8_t> stream;
    uint16_t type;
    std::string path;
    std::string block;
  };
  const std::vector<Case> cases = {
      {"header only", frame(4, 7, {}), 4, "", ""},
      {"empty path", frame(2, 7, withPath("", {})), 2, "", ""},
      {"path without block", frame(2, 7, withPath("/dev1/a", {})), 2, "/dev1/a", ""},
      {"path and one block byte", frame(2, 7, withPath("/dev1/a", {'x'})), 2, "/dev1/a", "x"},
      {"empty path and a block", frame(2, 7, withPath("", {'a', 'b'})), 2, "", "ab"},
      {"value frame keeps its path in the block", frame(15, 7, withPath("/p", {'v'})), 15, "",
       std::string("\x02\x00/pv", 5)},
      {"error frame", frame(16, 7, {1, 0}), 16, "", std::string("\x01\x00", 2)},
  };
  for (const auto& c : cases) {
    // Whole, then split at every position into two read buffers, then byte by byte.
    std::vector<std::vector<size_t>> splits = {{c.stream.size()}, std::vector<size_t>(c.stream.size(), 1)};
    for (size_t cut = 1; cut < c.stream.size(); ++cut) splits.push_back({cut});
    for (const auto& split : splits) {
      Feeder f;
      f.feed(c.stream, split);
      ASSERT_EQ(f.deque.size(), 1u) << c.name;
      const auto& got = f.deque.front();
      EXPECT_EQ(got.type, c.type) << c.name;
      EXPECT_EQ(got.reference, 7) << c.name;
      EXPECT_EQ(got.path, c.path) << c.name;
      EXPECT_EQ(block(got), c.block) << c.name << " split " << split.size();
      EXPECT_EQ(got.size, c.block.size()) << c.name;
      EXPECT_EQ(f.engine.state(), StateEngine::header) << c.name;
    }
  }
}

TEST(StateEngine, BlockInOneBufferStaysInPlaceAndSplitBlockIsCopiedOnce) {
  const std::string payload(3000, 'q');
  const auto stream = frame(3, 9, std::vector<uint8_t>(payload.begin(), payload.end()));
  {
    Feeder f;
    f.feed(stream, {stream.size()});
    ASSERT_EQ(f.deque.size(), 1u);
    EXPECT_EQ(f.deque.front().data, f.buffers[0].start() + 12);
    EXPECT_EQ(f.deque.front().bufferId, 0);
    EXPECT_TRUE(f.kept[0]);
  }
  {
    Feeder f;
    f.feed(stream, {5, 1000, 1000});  // header split 5 + 7, block over three buffers
    ASSERT_EQ(f.deque.size(), 1u);
    EXPECT_EQ(f.deque.front().bufferId, 0x8000);
    EXPECT_EQ(block(f.deque.front()), payload);
    EXPECT_EQ(f.kept, (std::vector<bool>{false, false, false, false}));
    for (const auto& buffer : f.buffers) EXPECT_EQ(buffer.received, 0u);  // reset at once
  }
}

TEST(StateEngine, ManyFramesByteByByteMatchWholeParse) {
  std::vector<uint8_t> stream;
  for (uint16_t i = 0; i < 50; ++i) {
    const auto f = i % 3 == 0   ? frame(15, i, std::vector<uint8_t>(i * 7u, static_cast<uint8_t>(i)))
                   : i % 3 == 1 ? frame(11, i, withPath("/dev/" + std::to_string(i), {}))
                                : frame(12, i, {});
    stream.insert(stream.end(), f.begin(), f.end());
  }
  Feeder whole;
  whole.feed(stream, {stream.size()});
  Feeder bytes;
  bytes.feed(stream, std::vector<size_t>(stream.size(), 1));
  ASSERT_EQ(whole.deque.size(), 50u);
  ASSERT_EQ(bytes.deque.size(), 50u);
  for (size_t i = 0; i < 50; ++i) {
    EXPECT_EQ(whole.deque[i].sequence, i);
    EXPECT_EQ(bytes.deque[i].type, whole.deque[i].type);
    EXPECT_EQ(bytes.deque[i].reference, whole.deque[i].reference);
    EXPECT_EQ(bytes.deque[i].path, whole.deque[i].path);
    EXPECT_EQ(block(bytes.deque[i]), block(whole.deque[i]));
  }
}

TEST(StateEngine, ShortPathLengthsAreLoggedAndSkipped) {
  // Length 13 for a frame with a path: no frame, the next byte starts a new header.
  auto stream = rawHeader(2, 13);
  const auto next = frame(12, 3, {});
  stream.insert(stream.end(), next.begin(), next.end());
  Feeder f;
  f.feed(stream, {stream.size()});
  ASSERT_EQ(f.deque.size(), 1u);
  EXPECT_EQ(f.deque.front().type, 12);

  // A path length running past the frame length.
  auto shortBlock = rawHeader(2, 15);
  shortBlock.push_back(5);
  shortBlock.push_back(0);
  shortBlock.push_back('x');
  Feeder g;
  g.feed(shortBlock, {shortBlock.size()});
  EXPECT_TRUE(g.deque.empty());
}

TEST(StateEngine, FrameLengthOutsideTheAllowedRangeIsFatal) {
  for (const uint32_t length : {0u, 5u, 11u, kMaxFrameLength + 1, 0xFFFFFFFFu}) {
    for (const uint16_t type : {uint16_t{15}, uint16_t{2}}) {
      Feeder f;
      EXPECT_THROW(f.feed(rawHeader(type, length), {12}), QZIOException) << length;
      EXPECT_TRUE(f.engine.failed());
      // Whatever follows is refused as well.
      EXPECT_THROW(f.feed(frame(12, 1, {}), {12}), QZIOException);
      EXPECT_TRUE(f.deque.empty());
    }
  }
  Feeder largest;
  auto stream = rawHeader(15, kMaxFrameLength);
  stream.resize(kMaxFrameLength, 0);
  largest.feed(stream, {stream.size()});
  ASSERT_EQ(largest.deque.size(), 1u);
  EXPECT_EQ(largest.deque.front().size, kMaxFrameLength - 12);
}

// Listings, JSON listings, values that answer a request and byte-array sets never
// become events: their cap is what the spare buffers may hold, not the event area.
// A subscription value keeps the event cap, and every cap is still fatal.
TEST(StateEngine, LargeFramesHaveTheCapOfTheSpareBuffers) {
  constexpr uint64_t kSpare = 8 << 20;
  struct Case {
    uint16_t type;
    uint16_t reference;
    uint64_t cap;
  };
  const std::vector<Case> cases = {
      {3, 5, kSpare + 12},  {36, 5, kSpare + 12}, {15, 5, kSpare + 12},      {9, 5, kSpare + 12},
      {21, 5, kSpare + 12}, {15, 0, kMaxFrameLength}, {16, 5, kMaxFrameLength}, {2, 5, kMaxFrameLength},
  };
  for (const auto& c : cases) {
    StateEngine engine(0x8000, kSpare);
    EXPECT_EQ(engine.maxFrameLength(c.type, c.reference), c.cap) << c.type << " " << c.reference;
  }
  // A listing of 6 MiB, spread over read buffers of 1 MiB, arrives whole.
  std::vector<uint8_t> text(6 << 20, 'a');
  text.back() = 0;
  const auto listing = frame(3, 5, text);
  Feeder large(kSpare);
  large.feed(listing, std::vector<size_t>(7, 1 << 20));
  ASSERT_EQ(large.deque.size(), 1u);
  EXPECT_EQ(large.deque.front().size, text.size());
  EXPECT_GE(large.deque.front().bufferId, 0x8000);
  // One byte above the cap is fatal for a listing; the event cap for a subscription value.
  for (const auto& header : {rawHeader(3, kSpare + 13, 5), rawHeader(15, kMaxFrameLength + 1, 0)}) {
    Feeder f(kSpare);
    EXPECT_THROW(f.feed(header, {12}), QZIOException);
    EXPECT_TRUE(f.engine.failed());
  }
}

TEST(TemporaryBuffers, SlotsAreReusedTrimmedAndBounded) {
  TemporaryBuffers buffers(0x8000, 100);
  std::vector<uint8_t> bytes(40, 1);
  EXPECT_EQ(buffers.swapIn(bytes), 0x8000);
  EXPECT_TRUE(bytes.empty());
  bytes.assign(40, 2);
  EXPECT_EQ(buffers.swapIn(bytes), 0x8001);
  EXPECT_EQ(buffers.data(0x8001)[0], 2);
  EXPECT_EQ(buffers.bytesHeld(), 80u);
  bytes.assign(40, 3);
  EXPECT_THROW(buffers.swapIn(bytes), QZIOInternalException);  // would hold 120 bytes
  buffers.release(0x8000);
  EXPECT_EQ(buffers.swapIn(bytes), 0x8000);  // the freed slot first

  TemporaryBuffers many(0x8000);
  std::vector<uint8_t> one(1, 0);
  for (int i = 0; i < 0x8000; ++i) {
    one.assign(1, 0);
    many.swapIn(one);
  }
  one.assign(1, 0);
  try {
    many.swapIn(one);
    FAIL();
  } catch (const QZIOInternalException& e) {
    EXPECT_STREQ(e.what(), "Temporary buffer id is too large.");
  }
  for (uint32_t id = 0x8000; id <= 0xFFFF; ++id) many.release(static_cast<uint16_t>(id));
  EXPECT_EQ(many.slotCount(), 4u);
}

TEST(StateEngine, SplitBlocksBeyondTheTemporaryBoundAreFatal) {
  StateEngine engine(0x8000, 1000);
  ReceiveDeque deque;
  const auto stream = frame(3, 1, std::vector<uint8_t>(2000, 7));
  ReadBufferBase first;
  first.bytes.assign(stream.begin(), stream.begin() + 100);
  first.received = 100;
  ReadBufferBase second;
  second.bytes.assign(stream.begin() + 100, stream.end());
  second.received = second.bytes.size();
  engine.process(first, deque, 0);
  EXPECT_THROW(engine.process(second, deque, 1), QZIOInternalException);
  EXPECT_TRUE(engine.failed());
}

// Frames fed through an engine into read buffers of chosen ids (an id may be fed
// again, as a read goes into the rest of a buffer), and the buffers the engine
// gives back.
struct Releasing {
  StateEngine engine{0x8000};
  ReceiveDeque deque;
  std::deque<ReadBufferBase> buffers;
  std::vector<uint16_t> given;
  bool keepZero = false;  // buffer 0 must stay: a read still fills it

  void feed(uint16_t id, const std::vector<uint8_t>& bytes) {
    ReadBufferBase& buffer = buffers.emplace_back();
    buffer.bytes.assign(bytes.begin(), bytes.end());
    buffer.received = bytes.size();
    engine.process(buffer, deque, id);
  }
  void release() {
    engine.releaseConsumed(deque, [this](uint16_t id) {
      if (id == 0 && keepZero) return false;
      given.push_back(id);
      return true;
    });
  }
};

std::vector<uint8_t> frames(size_t count, size_t payload) {
  std::vector<uint8_t> bytes;
  for (size_t i = 0; i < count; ++i) {
    const auto one = frame(3, 0, std::vector<uint8_t>(payload, static_cast<uint8_t>(i)));
    bytes.insert(bytes.end(), one.begin(), one.end());
  }
  return bytes;
}

TEST(ReleaseConsumed, GivesBackWholeBuffersAndPopsInOrder) {
  Releasing r;
  r.feed(0, frames(2, 4));
  r.feed(1, frames(3, 4));
  for (size_t i = 2; i < 5; ++i) r.deque[i].markConsumed();
  r.deque[0].markConsumed();
  r.release();
  EXPECT_EQ(r.given, std::vector<uint16_t>{1});
  EXPECT_EQ(r.deque.size(), 5u);  // frame 1 still holds the front

  r.deque[1].markConsumed();
  r.release();
  EXPECT_EQ(r.given, (std::vector<uint16_t>{1, 0}));
  EXPECT_TRUE(r.deque.empty());
}

TEST(ReleaseConsumed, ReusedBufferBehindItsReleasedFramesIsGivenBackAgain) {
  Releasing r;
  r.feed(1, frames(1, 4));  // not consumed: keeps everything behind it
  r.feed(0, frames(2, 4));
  r.deque[1].markConsumed();
  r.deque[2].markConsumed();
  r.release();
  r.feed(0, frames(1, 4));  // buffer 0 was read again
  r.deque[3].markConsumed();
  r.release();
  EXPECT_EQ(r.given, (std::vector<uint16_t>{0, 0}));
  EXPECT_EQ(r.deque.size(), 4u);
}

// A later read may go into the rest of a buffer, so its frames need not follow
// each other: the buffer goes back once all of them are consumed, and not while
// the owner keeps it. A frame split between two buffers lies in a spare buffer,
// which the engine gives back itself.
TEST(ReleaseConsumed, ABufferGoesBackOnlyWhenAllItsFramesAreConsumed) {
  Releasing r;
  const auto split = frame(3, 0, std::vector<uint8_t>(40, 9));
  auto first = frames(1, 4);
  first.insert(first.end(), split.begin(), split.begin() + 20);
  auto second = std::vector<uint8_t>(split.begin() + 20, split.end());
  const auto more = frames(1, 4);
  second.insert(second.end(), more.begin(), more.end());
  r.feed(0, first);
  r.feed(1, second);
  r.feed(0, frames(1, 4));  // the rest of buffer 0
  ASSERT_EQ(r.deque.size(), 4u);
  ASSERT_EQ(r.deque[1].bufferId, 0x8000);
  EXPECT_GT(r.engine.temporaryBuffers().bytesHeld(), 0u);

  for (size_t i = 0; i < 3; ++i) r.deque[i].markConsumed();
  r.release();
  EXPECT_EQ(r.given, std::vector<uint16_t>{1});
  EXPECT_EQ(r.engine.temporaryBuffers().bytesHeld(), 0u);
  EXPECT_EQ(r.deque.size(), 4u);  // buffer 0 still holds the front

  r.deque[3].markConsumed();
  r.keepZero = true;
  r.release();
  EXPECT_EQ(r.given, std::vector<uint16_t>{1});
  EXPECT_EQ(r.deque.size(), 4u);

  r.keepZero = false;
  r.release();
  EXPECT_EQ(r.given, (std::vector<uint16_t>{1, 0}));
  EXPECT_TRUE(r.deque.empty());
}

// Replies consumed behind a value nobody consumes cannot be popped, nor can a
// buffer go back while such a value lies in it: once they make most of a long
// queue they leave it, the buffers go back as their frames are consumed, and a
// reader keeps its place. Nothing moves while a handle holds a frame.
TEST(ReleaseConsumed, ConsumedFramesBehindAnUnconsumedOneLeaveTheQueue) {
  Releasing r;
  r.feed(1, frames(1, 4));  // a value nobody consumes
  const uint64_t first = r.deque.front().sequence;
  ReceiveDequeCursor reader;
  uint64_t second = 0;  // another value, on which the reader stands
  size_t longest = 0;
  const size_t batches = 3 * StateEngine::kCompactionMinimum / 8;
  for (size_t i = 0; i < batches; ++i) {
    // Reads go into the rest of the value's buffer as well as into another one.
    r.feed(i % 2 == 0 ? 1 : 0, frames(8, 4));
    for (size_t k = r.deque.size() - 8; k < r.deque.size(); ++k) r.deque[k].markConsumed();
    if (i == batches / 2) {
      SessionRawSequence& value = r.deque[r.deque.size() - 3];
      value.flags = 0;
      second = value.sequence;
      reader.update(r.deque);
      while (reader.next(r.deque).sequence != second) {
      }
      reader.stepBack();
    }
    r.release();
    longest = std::max(longest, r.deque.size());
  }
  EXPECT_LT(longest, StateEngine::kCompactionMinimum + 8);
  ASSERT_GE(r.deque.size(), 2u);
  EXPECT_EQ(r.deque.front().sequence, first);
  EXPECT_GT(std::count(r.given.begin(), r.given.end(), 0), 0);
  EXPECT_EQ(std::count(r.given.begin(), r.given.end(), 1), 0);
  reader.update(r.deque);
  ASSERT_TRUE(reader.hasMore(r.deque));
  EXPECT_EQ(reader.next(r.deque).sequence, second);

  {
    // A handle points into the queue: it stays as it is, however long.
    UniqueSessionRawSequence held(r.deque.front());
    for (size_t i = 0; i < StateEngine::kCompactionMinimum / 4; ++i) {
      r.feed(0, frames(8, 4));
      for (size_t k = r.deque.size() - 8; k < r.deque.size(); ++k) r.deque[k].markConsumed();
      r.release();
    }
    EXPECT_GT(r.deque.size(), StateEngine::kCompactionMinimum);
    EXPECT_EQ(held->sequence, first);
    EXPECT_EQ(&*held, &r.deque.front());
  }
  for (SessionRawSequence& frame : r.deque) frame.markConsumed();
  r.release();
  EXPECT_TRUE(r.deque.empty());
  EXPECT_EQ(std::count(r.given.begin(), r.given.end(), 1), 1);
}

TEST(ReceiveDequeCursor, KeepsItsFrameWhileTheFrontIsPopped) {
  ReceiveDeque deque;
  for (uint64_t i = 0; i < 6; ++i) deque.emplace_back().sequence = i;
  ReceiveDequeCursor cursor;
  cursor.update(deque);
  cursor.next(deque);
  cursor.next(deque);
  cursor.next(deque);
  deque.pop_front();
  deque.pop_front();
  cursor.update(deque);
  ASSERT_TRUE(cursor.hasMore(deque));
  EXPECT_EQ(cursor.next(deque).sequence, 3u);
  for (int i = 0; i < 4; ++i) deque.pop_front();
  cursor.update(deque);
  EXPECT_EQ(cursor.index(), 0u);
}

TEST(ReceiveDequeCursor, KeepsItsPlaceWhenFramesLeaveTheMiddle) {
  ReceiveDeque deque;
  for (uint64_t i = 0; i < 10; ++i) deque.emplace_back().sequence = i;
  ReceiveDequeCursor cursor;
  cursor.update(deque);
  for (int i = 0; i < 4; ++i) cursor.next(deque);
  deque.erase(deque.begin() + 2, deque.begin() + 6);  // 0 1 6 7 8 9
  cursor.update(deque);
  EXPECT_EQ(cursor.next(deque).sequence, 6u);
  cursor.stepBack();
  deque.erase(deque.begin());  // 1 6 7 8 9
  cursor.update(deque);
  EXPECT_EQ(cursor.index(), 1u);
  EXPECT_EQ(cursor.next(deque).sequence, 6u);
  EXPECT_EQ(indexOfSequence(deque, 0), 0u);
  EXPECT_EQ(indexOfSequence(deque, 2), 1u);
  EXPECT_EQ(indexOfSequence(deque, 9), 4u);
  EXPECT_EQ(indexOfSequence(deque, 10), 5u);
}

// Ascending lookups, each from where the one before ended, find what a lookup
// from scratch finds: frames present and missing, next to each other and far
// apart, and past the end.
TEST(ReceiveDequeCursor, LookupsFromTheLastPlaceFindWhatAFreshLookupFinds) {
  ReceiveDeque deque;
  for (uint64_t sequence : {3, 4, 5, 9, 20, 21, 40, 41, 42, 43, 44, 45, 46, 47, 100}) {
    deque.emplace_back().sequence = sequence;
  }
  const std::vector<std::vector<uint64_t>> runs = {
      {3, 4, 5, 6, 7, 8, 9, 10},  // present one after another, then missing
      {0, 1, 2, 3},               // before the front
      {5, 21, 47},                // far apart
      {9, 41, 45, 99, 100, 101},  // up to and past the end
      {4, 40, 41, 42, 43, 44, 45, 46, 47, 48}};
  for (const std::vector<uint64_t>& run : runs) {
    size_t from = indexOfSequence(deque, run.front());
    for (size_t i = 1; i < run.size(); ++i) {
      from = indexOfSequenceFrom(deque, run[i], from);
      EXPECT_EQ(from, indexOfSequence(deque, run[i])) << run.front() << " ... " << run[i];
    }
  }
}

TEST(WriteFrameHeader, IsLittleEndianWithTotalLength) {
  const auto header = writeFrameHeader(0x0102, 0xA0B0, 0x10000);
  const std::vector<uint8_t> expected = {0x02, 0x01, 0, 0, 0x0C, 0x00, 0x01, 0x00, 0xB0, 0xA0, 0, 0};
  EXPECT_EQ(std::vector<uint8_t>(header.begin(), header.end()), expected);
}

}  // namespace
}  // namespace vorlix
