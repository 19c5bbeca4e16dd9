// Scope shots streamed by the simulated data server, reassembled by poll.
#include "connection/binmsg/scope_frame_assembler.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cmath>
#include <cstring>
#include <memory>
#include <string>

#include "connection/binmsg/binmsg_connection.h"
#include "foundation/testsupport/log_messages.h"
#include "connection/testsupport/sim_server_process.h"
#include "foundation/node_path.h"
#include "nodedata/core_scope_wave.h"
#include "nodedata/qz_event.h"

namespace vorlix {
namespace {

using namespace std::chrono_literals;
using simserver::ScopeStreamOptions;
using simserver::SimServerOptions;

const char* const kScope = "/dev1234/scopes/0/wave";

// Copies the bytes out, since a field in the byte vector need not be aligned for T. Nothing checks
// the range: offset + sizeof(T) must not exceed data.size().
template <class T>
T at(const std::vector<uint8_t>& data, size_t offset) {
  T value{};
  std::memcpy(&value, data.data() + offset, sizeof(T));
  return value;
}

// A copy of one polled event that stays valid when the next poll overwrites the shared QZEvent.
// The accessors read the record by fixed byte offsets, which depend on the value type.
struct Delivered {
  uint32_t valueType = 0;
  std::string path;
  std::vector<uint8_t> data;  // the valid bytes of the event

  // The samples follow a header of 24 bytes for value type 4, 88 for 35 and 376 for the extended
  // record.
  size_t sampleOffset() const { return valueType == 4 ? 24 : valueType == 35 ? 88 : 376; }
  // Byte 83 is 5 when samples take 32 bits, as 24-bit encodings do. Value type 4 has no such byte
  // in its header, so it must be ruled out first.
  bool wide() const { return valueType != 4 && data[83] == 5; }
  // The newer records count samples per channel, and bytes 24 and 25 flag the enabled channels.
  // With both set, a stored count of 384 means 768 interleaved samples.
  uint64_t sampleCount() const {
    if (valueType == 4) return at<uint32_t>(data, 20);
    const uint64_t perChannel = at<uint32_t>(data, 84);
    return data[24] && data[25] ? perChannel * 2 : perChannel;
  }
  uint32_t sample(uint64_t i) const {
    return wide() ? at<uint32_t>(data, sampleOffset() + 4 * i) : at<uint16_t>(data, sampleOffset() + 2 * i);
  }
};

// The 10 s default equals the assembler's own, so only a test that passes a shorter time sees a
// continuation run out.
BinmsgTimeouts timeouts(std::chrono::milliseconds continuation = 10000ms) {
  BinmsgTimeouts t;
  t.reply = 60s;  // no test here waits for a reply in vain: only a hang would end it
  t.scopeContinuation = continuation;
  return t;
}

// Pairs a simulated server that streams the given shots with a connection polling them. Members
// are destroyed in reverse order, so the connection goes away before the server it talks to.
class ScopeStream {
 public:
  explicit ScopeStream(const ScopeStreamOptions& scope, QZAPIVersion_enum level = QZ_API_LEVEL_6,
                       std::chrono::milliseconds continuation = 10000ms) {
    SimServerOptions options;
    options.scope = scope;
    server_ = testing::startSimServer(options);
    connection_ = std::make_unique<BinmsgConnection>(timeouts(continuation));
    connection_->connect("127.0.0.1", server_->port(), level);
  }
  void subscribe() { connection_->subscribe(NodePath(kScope)); }
  BinmsgConnection& connection() { return *connection_; }
  simserver::SimServer& server() { return *server_; }

  // Polls until `count` events arrived or the limit passed (which only ends a test
  // that would otherwise hang, or bounds a wait for events that must not come).
  std::vector<Delivered> poll(size_t count, std::chrono::milliseconds limit = 60s) {
    std::vector<Delivered> events;
    const auto until = std::chrono::steady_clock::now() + limit;
    while (events.size() < count && std::chrono::steady_clock::now() < until) {
      const uint64_t bytes = connection_->poll(*event_, 10);
      // A value type of 0 means that this poll produced no event, so the loop tries again until
      // the limit.
      if (event_->valueType == 0) continue;
      EXPECT_EQ(event_->count, 1u);
      EXPECT_EQ(event_->value, static_cast<void*>(event_->data));
      // Only the `bytes` that poll reported as valid are copied. The rest of the event buffer may
      // hold leftovers from an earlier delivery.
      events.push_back({event_->valueType, event_->path, std::vector<uint8_t>(event_->data, event_->data + bytes)});
    }
    return events;
  }

 private:
  std::unique_ptr<simserver::SimServer> server_;
  std::unique_ptr<BinmsgConnection> connection_;
  std::unique_ptr<QZEvent> event_ = std::make_unique<QZEvent>();
};

// What the decoder must make of a raw sample of the encoding.
uint32_t decoded(uint32_t raw, uint16_t encoding) {
  // Narrow samples move to the top of their output word: 12-bit 0xABC becomes 0xABC0, and 24-bit
  // 0x123456 becomes 0x12345600. 16-bit samples stay as they are.
  switch (encoding) {
    case 1:
    case 5:
      return (raw << 4) & 0xFFFF;
    case 2:
    case 6:
      return raw;
    default:
      return raw << 8;
  }
}

// The samples of shot `sequence` from sample `first` on, with frames listed in
// `zeroFrames` replaced by zeros.
void expectSamples(const std::vector<uint32_t>& got, const ScopeStreamOptions& o, uint32_t sequence,
                   uint64_t first = 0, uint64_t zeroFrom = 0, uint64_t zeroTo = 0) {
  // The length of `got` is not checked here and an empty vector passes, so callers compare sample
  // counts themselves.
  for (uint64_t i = 0; i < got.size(); ++i) {
    const uint64_t index = first + i;
    // The zero range is half open and uses the same numbering as `index`, so it is shifted by
    // `first` too.
    const uint32_t expected =
        index >= zeroFrom && index < zeroTo ? 0 : decoded(simserver::scopeRawSample(sequence, index, o.encoding), o.encoding);
    if (got[i] != expected) {
      ADD_FAILURE() << "sample " << index << ": " << got[i] << " != " << expected;
      // Stops at the first mismatch, since a shift by one sample would otherwise report nearly
      // every later one.
      return;
    }
  }
}

std::vector<uint32_t> samplesOf(const std::vector<Delivered>& events) {
  std::vector<uint32_t> all;
  for (const auto& e : events) {
    for (uint64_t i = 0; i < e.sampleCount(); ++i) all.push_back(e.sample(i));
  }
  return all;
}

TEST(ScopeReassembly, ShotsInEveryEncodingAndPacketForm) {
  struct Case {
    uint16_t encoding;
    bool olderForm;
    uint32_t dwords;
    double clock;
  };
  // The older form carries no encoding, so the payload sizes are chosen for the parser to infer
  // it. 48 dwords are 192 bytes, a multiple of 64, which selects encoding 1; 100 dwords are 400
  // bytes, which is not, and gives encoding 2.
  const std::vector<Case> cases = {
      {1, false, 96, 1.8e9}, {2, false, 96, 1.8e9}, {3, false, 96, 1.8e9}, {5, false, 96, 1.8e9},
      {6, false, 96, 1.8e9}, {7, false, 96, 1.8e9}, {1, true, 48, 1.8e9},  {2, true, 100, 60e6},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE("encoding " + std::to_string(c.encoding) + (c.olderForm ? " older form" : ""));
    ScopeStreamOptions o;
    o.encoding = c.encoding;
    o.olderForm = c.olderForm;
    // Deliberately not c.clock: the older form has no clock field, and the parser supplies 60 MHz
    // for encoding 2 by itself.
    o.clock = 1.8e9;
    o.dwordsPerFrame = c.dwords;
    o.totalFrames = 8;
    // Eight frames do not divide by three, so the shot comes as packets of 3, 3 and 2 frames and
    // the last one is short.
    o.framesPerPacket = 3;
    // Rate is an exponent: 2 means 1 << 2 = 4 clock ticks per sample, the factor 4 in the
    // timestamp and sample time checks below.
    o.rate = 2;
    o.control = 1 | 1 << 2 | 3 << 4 | 5 << 12;  // channel 0, trigger enabled, inputs 3 and 5
    // Bit 12 lies above the three nibbles that channelInput and triggerInput read, so inputs 3 and
    // 5 must come out unchanged even in the extended encodings.
    o.inputExtension = 1 << 12;
    o.gain0 = 0.5f;
    o.segment = 9;
    o.channel0Offset = 0x1122334455667788ull;
    o.extensionValue = 0xBEEF;
    ScopeStream stream(o);
    stream.subscribe();
    const auto events = stream.poll(1);
    ASSERT_EQ(events.size(), 1u);
    const Delivered& e = events[0];
    const uint64_t perFrame = simserver::scopeStreamSamplesPerFrame(o);
    const bool wide = c.encoding == 3 || c.encoding == 7;
    EXPECT_EQ(e.valueType, QZ_VALUE_TYPE_SCOPE_WAVE_EX);
    EXPECT_EQ(e.path, kScope);
    ASSERT_EQ(e.sampleCount(), 8 * perFrame);
    EXPECT_EQ(e.data.size(), 376 + 8 * perFrame * (wide ? 4 : 2));
    expectSamples(samplesOf(events), o, 1);
    // The wave's timestamp lies one sample after its last sample, the trigger on its first.
    EXPECT_EQ(at<uint64_t>(e.data, 0), at<uint64_t>(e.data, 8) + 8 * perFrame * 4);
    EXPECT_DOUBLE_EQ(at<double>(e.data, 16), 4 / c.clock);
    EXPECT_EQ(e.data[24], 1);
    EXPECT_EQ(e.data[25], 0);
    EXPECT_EQ(e.data[28], 3);
    EXPECT_EQ(e.data[32], 1);
    EXPECT_EQ(e.data[33], 5);
    EXPECT_EQ(e.data[36], c.encoding >= 5 ? 1 : 0);
    // The gain is scaled to the full range of the delivered word, 2^31 for 32-bit samples and 2^15
    // for 16-bit ones, because decoding left-aligns the raw values.
    EXPECT_FLOAT_EQ(at<float>(e.data, 44), wide ? 0.5f / 2147483648.0f : 0.5f / 32768.0f);
    EXPECT_EQ(at<uint32_t>(e.data, 60), 1u);
    EXPECT_EQ(at<uint32_t>(e.data, 64), 9u);
    EXPECT_EQ(at<uint32_t>(e.data, 68), 0u);
    EXPECT_EQ(at<uint64_t>(e.data, 72), 8 * perFrame);
    EXPECT_EQ(e.data[80], 0);  // one event for the whole shot
    EXPECT_EQ(e.data[81], 1);
    EXPECT_EQ(e.data[82], 0);
    EXPECT_EQ(e.data[83], wide ? 5 : 4);
    // The channel offset and the extension value exist only in the longer header of encodings 5 to
    // 7. The other encodings must report zero, although the options set both.
    EXPECT_EQ(at<uint64_t>(e.data, 88), c.encoding >= 5 ? o.channel0Offset : 0u);
    EXPECT_EQ(at<uint32_t>(e.data, 120), c.encoding >= 5 ? 0xBEEFu : 0u);
    // The node data model reads the record.
    CoreScopeWave wave(e.valueType, e.data.data(), e.data.size(), 1 / 1.8e9, false);
    EXPECT_EQ(wave.sampleCount, 8 * perFrame);
    EXPECT_EQ(wave.sequencenumber, 1u);
  }
}

// The same two-channel shot is requested at two API levels. Level 4 must give the 88-byte record
// with both channels, level 1 the 24-byte record with channel 0 alone.
TEST(ScopeReassembly, ApiLevelsSelectTheRecord) {
  ScopeStreamOptions o;
  o.encoding = 2;
  o.totalFrames = 4;
  o.framesPerPacket = 4;
  o.control = 3;  // both channels
  const uint64_t perFrame = simserver::scopeStreamSamplesPerFrame(o);
  {
    ScopeStream stream(o, QZ_API_LEVEL_4);
    stream.subscribe();
    const auto events = stream.poll(1);
    ASSERT_EQ(events.size(), 1u);
    EXPECT_EQ(events[0].valueType, QZ_VALUE_TYPE_SCOPE_WAVE);
    // perFrame counts both channels together, so four frames hold 4 * perFrame samples, or 2 *
    // perFrame for each channel.
    EXPECT_EQ(at<uint32_t>(events[0].data, 84), 2 * perFrame);  // per channel
    EXPECT_EQ(events[0].data.size(), 88 + 4 * perFrame * 2);
    expectSamples(samplesOf(events), o, 1);
  }
  {
    ScopeStream stream(o, QZ_API_LEVEL_1);
    stream.subscribe();
    const auto events = stream.poll(1);
    ASSERT_EQ(events.size(), 1u);
    const Delivered& e = events[0];
    EXPECT_EQ(e.valueType, QZ_VALUE_TYPE_SCOPE_WAVE_OLD);
    EXPECT_DOUBLE_EQ(at<double>(e.data, 0), 1 / 1.8e9);
    ASSERT_EQ(e.sampleCount(), 2 * perFrame);  // channel 0 only
    EXPECT_EQ(e.data.size(), 24 + 2 * perFrame * 2);
    // Channels alternate in the raw data, so sample i of channel 0 is raw sample 2 * i. Encoding 2
    // is not shifted, which allows comparing with the raw value directly.
    for (uint64_t i = 0; i < e.sampleCount(); ++i) {
      ASSERT_EQ(e.sample(i), simserver::scopeRawSample(1, 2 * i, 2)) << i;
    }
  }
}

TEST(ScopeReassembly, LostLeadingPacketBecomesZeros) {
  ScopeStreamOptions o;
  o.encoding = 1;
  o.totalFrames = 8;
  o.framesPerPacket = 2;
  // Packet 0 carries frames 0 and 1, so the first packet to arrive starts at frame 2 and the
  // assembler has to make up the two frames before it.
  o.lostPackets = {0};
  ScopeStream stream(o);
  stream.subscribe();
  const auto events = stream.poll(1);
  ASSERT_EQ(events.size(), 1u);
  const uint64_t perFrame = simserver::scopeStreamSamplesPerFrame(o);
  // The event keeps the full shot length, which leaves the samples that did arrive at their proper
  // positions.
  EXPECT_EQ(events[0].sampleCount(), 8 * perFrame);
  EXPECT_EQ(events[0].data[81], 1);
  EXPECT_EQ(events[0].data[82], 1);  // holds inserted zeros
  expectSamples(samplesOf(events), o, 1, 0, 0, 2 * perFrame);
}

TEST(ScopeReassembly, GapInsideOneDeliveryIsAContinuityViolation) {
  testing::LogMessages log;
  ScopeStreamOptions o;
  o.encoding = 6;
  o.totalFrames = 8;
  o.framesPerPacket = 2;
  // Frames 2 and 3 go missing after frames 0 and 1 were already taken in, so the gap falls in the
  // middle of a collection and not at its start.
  o.lostPackets = {1};
  o.shots = 2;
  ScopeStream stream(o);
  stream.subscribe();
  const auto events = stream.poll(3);
  ASSERT_EQ(events.size(), 3u);
  const uint64_t perFrame = simserver::scopeStreamSamplesPerFrame(o);
  // The frames before the gap; the rest of the shot as zeros; the second shot.
  EXPECT_EQ(events[0].sampleCount(), 2 * perFrame);
  // Byte 81 is set only on the event that completes a shot, and the frames before the gap do not.
  EXPECT_EQ(events[0].data[81], 0);
  expectSamples(samplesOf({events[0]}), o, 1);
  EXPECT_EQ(events[1].sampleCount(), 6 * perFrame);
  EXPECT_EQ(events[1].data[81], 1);
  EXPECT_EQ(events[1].data[82], 1);
  // Offset 68 numbers the events of one shot from 0, so the zeros continue the same shot as its
  // second block.
  EXPECT_EQ(at<uint32_t>(events[1].data, 68), 1u);
  // The zero range spans all the samples given, so the shot pattern is never consulted and
  // numbering them from 0 does no harm.
  expectSamples(samplesOf({events[1]}), o, 1, 0, 0, 6 * perFrame);
  // The second shot loses the same packet.
  EXPECT_EQ(at<uint32_t>(events[2].data, 60), 2u);
  EXPECT_EQ(events[2].sampleCount(), 2 * perFrame);
  expectSamples(samplesOf({events[2]}), o, 2);
  EXPECT_TRUE(log.contains("warning", "Detected scope frame counter continuity violation. Frames will be ignored."));
}

// 320 frames of 16384 samples are 5242880 samples or 10 MiB, more than one event takes. The shot
// must arrive as three consecutive blocks that join without loss or overlap.
TEST(ScopeReassembly, LargeShotArrivesInSeveralEventsWithZerosForLostPackets) {
  ScopeStreamOptions o;
  o.encoding = 2;
  o.dwordsPerFrame = 8192;  // 16384 samples per frame
  o.totalFrames = 320;
  o.framesPerPacket = 16;
  // Packet 7 holds frames 112 to 127 (7 * 16 onwards), which is the zero range expected below.
  o.lostPackets = {7};
  const uint64_t perFrame = simserver::scopeStreamSamplesPerFrame(o);
  ScopeStream stream(o);
  stream.subscribe();
  const auto events = stream.poll(3);
  ASSERT_EQ(events.size(), 3u);
  for (size_t k = 0; k < events.size(); ++k) {
    EXPECT_EQ(at<uint32_t>(events[k].data, 68), k);
    EXPECT_EQ(events[k].data[80], 1);
    EXPECT_EQ(events[k].data[81], k == 2 ? 1 : 0);
    // The flag for inserted zeros belongs to a single event: only the middle block, where the lost
    // frames fall, may carry it.
    EXPECT_EQ(events[k].data[82], k == 1 ? 1 : 0);
  }
  // Joining the blocks before comparing also checks their borders, where a skipped or repeated
  // sample would shift everything after it.
  const auto all = samplesOf(events);
  ASSERT_EQ(all.size(), 320 * perFrame);
  expectSamples(all, o, 1, 0, 112 * perFrame, 128 * perFrame);
  // Each event's timestamp lies one sample after its own last sample.
  EXPECT_EQ(at<uint64_t>(events[0].data, 0), at<uint64_t>(events[0].data, 8) + events[0].sampleCount());
}

TEST(ScopeReassembly, LevelOneTakesOnlyTheFirstEventOfALargeShot) {
  testing::LogMessages log;
  ScopeStreamOptions o;
  o.encoding = 2;
  o.dwordsPerFrame = 8192;
  o.totalFrames = 320;
  o.framesPerPacket = 16;
  ScopeStream stream(o, QZ_API_LEVEL_1);
  stream.subscribe();
  const auto events = stream.poll(1);
  ASSERT_EQ(events.size(), 1u);
  // Asks for events that must not come, so this poll runs for its full 800 ms. That also gives the
  // rest of the shot time to arrive and be discarded with the warning checked below.
  EXPECT_TRUE(stream.poll(2, 800ms).empty());
  expectSamples(samplesOf(events), o, 1);
  EXPECT_TRUE(log.contains("warning", "API v1 doesn't support block transfer, not fitting scope data discarded."));
}

// With one frame per shot there is no end to wait for, so what has been collected is delivered
// once the queue has been looked through. The frame counter has 24 bits and runs from 0xFFFFFF to
// 0, which must not count as a gap.
TEST(ScopeReassembly, SingleFramesAreDeliveredEachRoundAcrossTheCounterWrap) {
  ScopeStreamOptions o;
  o.encoding = 3;
  o.totalFrames = 1;
  o.framesPerPacket = 3;
  o.firstFrameNumber = 0xFFFFFE;
  o.shots = 2;
  // The pause keeps the two packets apart, so that each is delivered as its own event of three
  // frames.
  o.interval = 30ms;
  const uint64_t perFrame = simserver::scopeStreamSamplesPerFrame(o);
  ScopeStream stream(o);
  stream.subscribe();
  const auto events = stream.poll(2);
  ASSERT_EQ(events.size(), 2u);
  for (size_t k = 0; k < 2; ++k) {
    // Byte 80 tells the delivery kinds apart: 0 for a whole shot, 1 for a block of a larger shot,
    // 3 for single frames.
    EXPECT_EQ(events[k].data[80], 3);
    EXPECT_EQ(events[k].data[81], 1);
    ASSERT_EQ(events[k].sampleCount(), 3 * perFrame);
  }
  // Frames 0xFFFFFE, 0xFFFFFF, 0, then 1, 2, 3.
  const auto first = samplesOf({events[0]});
  // Raw samples are numbered by frame counter times samples per frame, so the expected numbering
  // drops back to 0 at the wrap, after two frames.
  expectSamples({first.begin(), first.begin() + 2 * perFrame}, o, 1, 0xFFFFFEull * perFrame);
  expectSamples({first.begin() + 2 * perFrame, first.end()}, o, 1, 0);
  expectSamples(samplesOf({events[1]}), o, 1, perFrame);
}

TEST(ScopeReassembly, StalledShotIsDeliveredAfterTheContinuationTimeout) {
  testing::LogMessages log;
  ScopeStreamOptions o;
  o.encoding = 2;
  o.totalFrames = 8;
  o.framesPerPacket = 2;
  // This is the last packet, frames 6 and 7. No later packet follows to reveal the gap, so only
  // the timeout can release the six frames already held.
  o.lostPackets = {3};
  ScopeStream stream(o, QZ_API_LEVEL_6, 60ms);
  stream.subscribe();
  const auto events = stream.poll(1);
  ASSERT_EQ(events.size(), 1u);
  const uint64_t perFrame = simserver::scopeStreamSamplesPerFrame(o);
  EXPECT_EQ(events[0].sampleCount(), 6 * perFrame);
  // The shot stays marked incomplete and ends after the received samples; the missing tail is not
  // filled with zeros.
  EXPECT_EQ(events[0].data[81], 0);
  expectSamples(samplesOf(events), o, 1);
  EXPECT_TRUE(log.contains("error", "Scope continuation was not received within timeout (10s), returning pending samples."));
}

TEST(ScopeReassembly, BrokenPacketsAreDroppedWithAWarning) {
  ScopeStreamOptions o;
  o.encoding = 2;
  o.totalFrames = 2;
  o.framesPerPacket = 2;
  // One valid packet of two 436-byte frames, a 52-byte header plus 384 bytes of samples each. The
  // helpers below copy it and damage a single property, so each case reaches the check it is meant
  // for.
  const auto good = simserver::buildScopeShot(kScope, o, 1, 1000000).at(0);
  const size_t packetAt = 8 + std::strlen(kScope);  // the packet after the value header
  auto withCount = [&](uint32_t count) {
    auto p = good;
    // The frame count is the 32-bit field at offset 2 of the value header, after the 16-bit value
    // type.
    std::memcpy(p.data() + 2, &count, 4);
    return p;
  };
  auto withFrameSize = [&](uint16_t size) {
    auto p = good;
    // The frame size follows the 2-byte encoding and the 8-byte clock, hence the offset of 10.
    std::memcpy(p.data() + packetAt + 10, &size, 2);
    return p;
  };
  // The first 16-bit word is 8 or more and is therefore read as an older-form frame size. Size 9
  // matches neither encoding rule: 9 - 52 = -43 is no multiple of 64, and 9 is no multiple of 4.
  auto olderWithSize = [&](uint16_t size) {
    std::vector<uint8_t> p(good.begin(), good.begin() + packetAt);
    p.push_back(static_cast<uint8_t>(size));
    p.push_back(static_cast<uint8_t>(size >> 8));
    p.resize(p.size() + 2 * size, 0);  // two frames
    return p;
  };
  auto triggerAfterEnd = [&] {
    auto p = good;
    const uint32_t high = 0xFFFFFFFF;
    // The 12 skips encoding, clock and frame size; offset 40 of the frame header holds the upper
    // half of the trigger timestamp. All ones there put the trigger far behind the last sample.
    std::memcpy(p.data() + packetAt + 12 + 40, &high, 4);
    return p;
  };
  // Size 20 is below the 52-byte header and size 52 leaves no samples, so the two sizes reach the
  // "too short" and the "empty" check.
  auto oneFrameOfSize = [&](uint16_t size) {
    auto p = withFrameSize(size);
    const uint32_t one = 1;
    std::memcpy(p.data() + 2, &one, 4);
    return p;
  };
  const std::string block = std::to_string(good.size());
  struct Case {
    std::vector<uint8_t> payload;
    std::string warning;
  };
  // The good packet has 872 bytes of frames. Three frames need 1308 and two frames of 500 need
  // 1000, so neither fits. The late trigger is listed twice because one such packet logs two
  // warnings.
  const std::vector<Case> cases = {
      {withCount(3), "Scope packet of 3 frames of 436 bytes does not fit into its frame of " + block +
                         " bytes and will be ignored."},
      {withCount(0x7FFFFFFF), "Scope packet of 2147483647 frames of 436 bytes does not fit into its frame of " +
                                  block + " bytes and will be ignored."},
      {withFrameSize(500),
       "Scope packet of 2 frames of 500 bytes does not fit into its frame of " + block + " bytes and will be ignored."},
      {olderWithSize(9), "Illegal length of scope frame. 2 frames will be ignored."},
      {oneFrameOfSize(20), "Too short scope frame. 1 frames will be ignored."},
      {oneFrameOfSize(52), "Detected empty scope frame. 1 frames will be ignored."},
      {triggerAfterEnd(), "Trigger position is beyond the scope shot last sample! Considering frame as invalid."},
      {triggerAfterEnd(), "Detected invalid scope frame. 2 frames will be ignored."},
  };
  SimServerOptions options;
  auto server = testing::startSimServer(options);
  BinmsgConnection connection(timeouts());
  connection.connect("127.0.0.1", server->port(), QZ_API_LEVEL_6);
  auto event = std::make_unique<QZEvent>();
  // The packets arrive when the server thread gets to send them: poll until each
  // has been dealt with, however long that takes on a busy machine.
  const auto pollUntil = [&](auto done) {
    uint64_t bytes = 0;
    const auto until = std::chrono::steady_clock::now() + 60s;
    while (std::chrono::steady_clock::now() < until) {
      bytes = connection.poll(*event, 10);
      // An event also ends the wait, so a broken packet that is wrongly delivered shows up at once
      // in the value type check.
      if (event->valueType != 0 || done()) break;
    }
    return bytes;
  };
  for (const auto& c : cases) {
    // A new log for each case keeps a warning from an earlier case from satisfying this one.
    testing::LogMessages log;
    server->inject(15, 0, c.payload);
    pollUntil([&] { return log.contains("warning", c.warning); });
    EXPECT_EQ(event->valueType, 0u) << c.warning;
    EXPECT_TRUE(log.contains("warning", c.warning)) << c.warning;
  }
  // The connection still reassembles a good shot.
  server->inject(15, 0, good);
  // The condition never holds, so only a delivered event or the 60 s limit ends this wait.
  const uint64_t bytes = pollUntil([] { return false; });
  EXPECT_EQ(event->valueType, QZ_VALUE_TYPE_SCOPE_WAVE_EX);
  EXPECT_EQ(bytes, 376u + 2 * simserver::scopeStreamSamplesPerFrame(o) * 2);
}

// A packet whose frame counter claims millions of lost frames must neither spin poll
// nor fill events with zeros that the shot's length does not ask for.
TEST(ScopeReassembly, ImplausibleFrameCounterDoesNotStallPoll) {
  ScopeStreamOptions o;
  o.encoding = 1;
  o.dwordsPerFrame = 3 * 20000;
  o.totalFrames = 6;
  o.framesPerPacket = 2;
  auto packet = simserver::buildScopeShot(kScope, o, 1, 1ull << 40).at(0);
  // Start of the first frame: 8 bytes of value header, the path, then 12 bytes for encoding, clock
  // and frame size.
  const size_t frames = 8 + std::strlen(kScope) + 12;
  const uint32_t frameSize = 52 + o.dwordsPerFrame * 4;
  for (uint32_t k = 0; k < 2; ++k) {
    const uint32_t number = 0xFF0002 + k;
    const uint32_t zero = 0;
    std::memcpy(packet.data() + frames + k * frameSize + 8, &number, 4);
    std::memcpy(packet.data() + frames + k * frameSize + 20, &zero, 4);  // length
  }
  auto server = testing::startSimServer();
  BinmsgConnection connection(timeouts());
  connection.connect("127.0.0.1", server->port(), QZ_API_LEVEL_6);
  server->inject(15, 0, packet);
  auto event = std::make_unique<QZEvent>();
  const auto start = std::chrono::steady_clock::now();
  for (int i = 0; i < 10; ++i) connection.poll(*event, 10);
  EXPECT_LT(std::chrono::steady_clock::now() - start, 2s);
  // A node read that still gets its answer shows that the connection survived the packet.
  EXPECT_EQ(connection.getIntegerData(NodePath("/dev1234/demods/0/order")), 4);
}

}  // namespace
}  // namespace vorlix
