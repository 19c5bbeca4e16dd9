// Scope waves built from the three record formats, with copying and viewing,
// the sample limits and the refusal of records that claim more than arrived.
#include "nodedata/core_scope_wave.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <string>
#include <vector>

#include "foundation/qz_exception.h"
#include "nodedata/qz_event.h"
#include "foundation/testsupport/log_messages.h"
#include "nodedata/testsupport/node_test_util.h"

namespace vorlix {
namespace {

using Strings = std::vector<std::string>;

// A record of value type 4, 35 or 36 in a buffer as large as an event's data area.
class Record {
 public:
  // The buffer starts zero-filled, so a field that a test does not set reads as 0. The tests rely
  // on this for unset samples, flags and channel enables.
  explicit Record(uint32_t valueType) : valueType_(valueType), bytes_(kQZEventDataSize) {
    // Header size by format: 376 bytes for the extended record, 88 for value type 35 and 24 for
    // the old one. The samples begin right behind it.
    header_ = valueType == QZ_VALUE_TYPE_SCOPE_WAVE_EX ? 376 : valueType == QZ_VALUE_TYPE_SCOPE_WAVE ? 88 : 24;
  }

  // The argument's type decides how many bytes are written, which is why callers spell out
  // uint32_t{...} or put<uint8_t>: a plain int literal would overwrite four bytes. Offsets are not
  // checked against the buffer.
  template <class V>
  Record& put(size_t at, V value) {
    // memcpy allows fields at offsets that are not aligned for V.
    std::memcpy(bytes_.data() + at, &value, sizeof(V));
    return *this;
  }
  // Sample i (of the format's size) after the header.
  template <class S>
  Record& sample(size_t i, S value) {
    // In an extended record, sample 2 of type int32_t lands at 376 + 2 * 4 = 384.
    return put(header_ + i * sizeof(S), value);
  }
  Record& channels(uint8_t c0, uint8_t c1, uint8_t c2, uint8_t c3) {
    return put(24, c0).put(25, c1).put(26, c2).put(27, c3);
  }
  Record& format(uint8_t value) { return put<uint8_t>(83, value); }
  // The old header keeps its sample count at byte 20, the two newer ones at byte 84. Set the count
  // per channel: the wave multiplies it by the number of enabled channels.
  Record& count(uint32_t value) { return put(valueType_ == QZ_VALUE_TYPE_SCOPE_WAVE_OLD ? 20 : 84, value); }

  // Valid bytes: the whole area unless set.
  CoreScopeWave wave(bool copy = true, uint64_t valid = kQZEventDataSize, double timeBase = 0.25) const {
    // With copy = false the wave points into bytes_, so the record has to outlive it and later
    // put() calls show through the view.
    return CoreScopeWave(valueType_, bytes_.data(), valid, timeBase, copy);
  }
  const uint8_t* samples() const { return bytes_.data() + header_; }

 private:
  uint32_t valueType_;
  size_t header_;
  std::vector<uint8_t> bytes_;
};

bool aligned16(const void* p) { return reinterpret_cast<uintptr_t>(p) % 16 == 0; }

// Spacing, scaling and offset start as NaN, so a value that no record supplied cannot be mistaken
// for a real 0.
TEST(ScopeWave, DefaultWave) {
  const CoreScopeWave wave;
  EXPECT_TRUE(std::isnan(wave.dt));
  EXPECT_TRUE(std::isnan(wave.channelscaling[3]));
  EXPECT_TRUE(std::isnan(wave.channeloffset[0]));
  EXPECT_EQ(1u, wave.segmentCount);
  EXPECT_EQ(0.0, wave.timeBase);
  EXPECT_EQ(nullptr, wave.viewInt16);
  EXPECT_EQ(0.5, CoreScopeWave(0.5).timeBase);
}

TEST(ScopeWave, RecordOfValueType35) {
  Record record(QZ_VALUE_TYPE_SCOPE_WAVE);
  // Channels 0 and 2 are enabled, with a gap between them, so the wave must count the flags and
  // not stop at the first disabled channel.
  record.put(0, uint64_t{1000}).put(8, uint64_t{990}).put(16, 0.5).channels(1, 0, 1, 0);
  record.put<uint8_t>(28, 7).put<uint8_t>(32, 1).put<uint8_t>(33, 2).put<uint8_t>(36, 3).put<uint8_t>(40, 4);
  record.put(44, 1.5f).put(60, uint32_t{11}).put(64, uint32_t{12}).put(68, uint32_t{13}).put(72, uint64_t{400});
  record.put<uint8_t>(80, 5).put<uint8_t>(81, 6).put<uint8_t>(82, 8).format(0).count(100);
  // 200 samples are 100 per channel times 2 enabled channels, with values from -100 to 99 that
  // make the first and last easy to tell.
  for (int i = 0; i < 200; ++i) record.sample(i, static_cast<int16_t>(i - 100));
  const CoreScopeWave wave = record.wave();
  EXPECT_EQ(1000u, wave.timestamp);
  EXPECT_EQ(990u, wave.triggertimestamp);
  // dt 0.5 divided by the time base 0.25 gives 2 ticks.
  EXPECT_EQ(2, wave.dtTicks());
  EXPECT_EQ(800u, wave.startTimestamp);
  EXPECT_EQ(2u, wave.channelCount);
  EXPECT_EQ(7u, wave.channelinput[0]);
  EXPECT_EQ(1u, wave.triggerenable);
  EXPECT_EQ(2u, wave.triggerinput);
  EXPECT_EQ(3u, wave.channelbwlimit[0]);
  EXPECT_EQ(4u, wave.channelmath[0]);
  EXPECT_EQ(1.5f, wave.channelscaling[0]);
  // This format has no offsets, since its header ends at byte 88 where the extended one stores
  // them. The wave reports 0.0 here, not the NaN of a default wave.
  EXPECT_EQ(0.0, wave.channeloffset[3]);
  EXPECT_EQ(0u, wave.segmentCount);
  EXPECT_EQ(11u, wave.sequencenumber);
  EXPECT_EQ(13u, wave.blocknumber);
  EXPECT_EQ(400u, wave.totalsamples);
  EXPECT_EQ(5u, wave.datatransfermode);
  EXPECT_EQ(6u, wave.blockmarker);
  EXPECT_TRUE(wave.usesTotalSamples());
  ASSERT_EQ(200u, wave.dataInt16.size());
  EXPECT_EQ(-100, wave.dataInt16[0]);
  EXPECT_EQ(99, wave.dataInt16[199]);
  EXPECT_TRUE(aligned16(wave.dataInt16.data()));
  EXPECT_EQ(2u, wave.enabledChannelCount(4));
  // The argument limits how many channels are looked at: among the first two only channel 0 is
  // enabled.
  EXPECT_EQ(1u, wave.enabledChannelCount(2));
  EXPECT_EQ(400u, wave.samplesPerSegment());  // no segment count: one segment
  // The size includes the owned samples, 200 * 2 bytes.
  EXPECT_EQ(sizeof(CoreScopeWave) + 400, wave.sizeInBytes());
}

// With no channel enabled, a nonzero count is still read as one channel, so 50 gives 50 samples. A
// count of 0 gives no channel at all.
TEST(ScopeWave, ChannelCounts) {
  struct Case {
    std::array<uint8_t, 4> enabled;
    uint32_t count;
    uint32_t channels;
    size_t samples;
  };
  const Case cases[] = {{{1, 0, 1, 0}, 100, 2, 200}, {{0, 0, 0, 0}, 50, 1, 50}, {{0, 0, 0, 0}, 0, 0, 0},
                        {{1, 1, 1, 1}, 3, 4, 12}};
  for (const Case& c : cases) {
    Record record(QZ_VALUE_TYPE_SCOPE_WAVE);
    record.channels(c.enabled[0], c.enabled[1], c.enabled[2], c.enabled[3]).count(c.count);
    const CoreScopeWave wave = record.wave();
    EXPECT_EQ(c.channels, wave.channelCount);
    EXPECT_EQ(c.samples, wave.dataInt16.size());
  }
}

TEST(ScopeWave, ExtendedRecordAndFormats) {
  Record record(QZ_VALUE_TYPE_SCOPE_WAVE_EX);
  // The offsets are doubles from byte 88 on, 8 bytes per channel, and the segment count sits at
  // byte 120. 1000 total samples in 4 segments make 250 each.
  record.channels(1, 0, 0, 0).put(88, 0.25).put(96, -0.5).put(120, uint32_t{4}).put(72, uint64_t{1000});
  // 70000 does not fit into 16 bits, so it survives only if the samples are read as int32. Sample
  // 1 is left at the buffer's 0.
  record.format(1).count(3).sample(0, int32_t{-7}).sample(2, int32_t{70000});
  const CoreScopeWave ints = record.wave();
  EXPECT_EQ(0.25, ints.channeloffset[0]);
  EXPECT_EQ(-0.5, ints.channeloffset[1]);
  EXPECT_EQ(4u, ints.segmentCount);
  EXPECT_EQ(250u, ints.samplesPerSegment());
  EXPECT_EQ(1u, ints.sampleFormat());
  EXPECT_EQ((CoreScopeWave::Samples<int32_t>{-7, 0, 70000}), ints.dataInt32);
  EXPECT_TRUE(ints.dataInt16.empty());
  EXPECT_TRUE(aligned16(ints.dataInt32.data()));

  // The low two bits select the sample type, here 2 for float, while bit 2 is a separate flag.
  // sampleFormat() therefore reports 2 although the field holds 6.
  record.format(2 | 4).sample(1, 2.5f);
  const CoreScopeWave floats = record.wave();
  ASSERT_EQ(3u, floats.dataFloat.size());
  EXPECT_EQ(2.5f, floats.dataFloat[1]);
  EXPECT_EQ(2u, floats.sampleFormat());
  EXPECT_TRUE(floats.sampleFormatBit2());
  EXPECT_FALSE(floats.sampleFormatBit2Clear());
  // Three float samples of 4 bytes each.
  EXPECT_EQ(sizeof(CoreScopeWave) + 12, floats.sizeInBytes());
}

TEST(ScopeWave, OldRecord) {
  Record record(QZ_VALUE_TYPE_SCOPE_WAVE_OLD);
  // The 32-bit words carry more than the fields take from them: 0x0203 yields channel input 0x03,
  // 0x0104 yields trigger input 0x04 and 0xFFFF yields bandwidth limit 0xFF.
  record.put(0, 1e-6).put(8, uint32_t{0x0203}).put(12, uint32_t{0x0104}).put(16, uint32_t{0xFFFF}).count(2);
  record.sample(0, int16_t{7}).sample(1, int16_t{-8});
  const CoreScopeWave wave = record.wave(true, kQZEventDataSize, 0.5);
  EXPECT_EQ(1e-6, wave.dt);
  EXPECT_EQ(0x03u, wave.channelinput[0]);
  EXPECT_EQ(0x04u, wave.triggerinput);
  EXPECT_EQ(0xFFu, wave.channelbwlimit[0]);
  EXPECT_EQ(1u, wave.flags);
  EXPECT_EQ(1u, wave.channelCount);
  EXPECT_EQ(1u, wave.channelenable[0]);
  EXPECT_EQ(0.0, wave.channeloffset[0]);
  // An old record describes channel 0 alone, so the other channels keep the NaN of a default wave.
  EXPECT_TRUE(std::isnan(wave.channeloffset[1]));
  EXPECT_EQ(1u, wave.blockmarker);
  EXPECT_EQ(0.0, wave.timeBase);  // old records carry no time base
  EXPECT_EQ(0u, wave.timestamp);
  EXPECT_EQ(2u, wave.totalsamples);
  EXPECT_EQ((CoreScopeWave::Samples<int16_t>{7, -8}), wave.dataInt16);
  // A nonzero word is not enough to set flags: 0xFFFF gave 1 above, but 2 gives 0.
  record.put(16, uint32_t{2});
  EXPECT_EQ(0u, record.wave().flags);
}

class ScopeLogTest : public ::testing::Test {
 protected:
  // Collects the messages logged during a test. Each take() is expected to return just those since
  // the previous take(), so every step can be checked by itself.
  testing::LogMessages log_;
};

TEST_F(ScopeLogTest, SampleLimitsFollowTheRecordsOwnFormat) {
  Record record(QZ_VALUE_TYPE_SCOPE_WAVE);
  // 400000 samples on 3 channels are 1200000. As int32 they would need 4800000 bytes, more than
  // the data area of 4194304, so the count is cut. As int16 they need 2400000 and pass unchanged
  // below.
  record.channels(1, 1, 1, 0).count(400000).format(1);
  EXPECT_EQ(CoreScopeWave::kMaxSamplesInt32, record.wave().dataInt32.size());
  EXPECT_EQ(Strings{"[warning] Bad sample count 1200000 in scope event, truncating to the max event size."},
            log_.take());
  record.format(0);
  EXPECT_EQ(1200000u, record.wave().dataInt16.size());
  EXPECT_TRUE(log_.take().empty());

  // Format 3 selects no sample type. Construction does not throw: it logs two errors, one while
  // the limit is chosen and one when the samples would be taken, and leaves the three vectors
  // empty.
  record.format(3);
  const CoreScopeWave undefined = record.wave();
  EXPECT_TRUE(undefined.dataInt16.empty() && undefined.dataInt32.empty() && undefined.dataFloat.empty());
  EXPECT_EQ((Strings{"[error] Unknown sample format 3, assuming Int16 = 0.",
                     "[error] Unknown sampleFormat 3, data was not processed."}),
            log_.take());
  // The messages show the whole field, 7, and not just its low two bits. Viewing logs the same
  // pair as copying.
  record.format(7);
  record.wave(false);
  EXPECT_EQ((Strings{"[error] Unknown sample format 7, assuming Int16 = 0.",
                     "[error] Unknown sampleFormat 7, data was not processed."}),
            log_.take());

  Record old(QZ_VALUE_TYPE_SCOPE_WAVE_OLD);
  // Index 2097139 is the last one kept: 24 header bytes plus 2097140 samples of 2 bytes fill the
  // 4194304 bytes exactly. Its value 5 must come out as the last sample.
  old.count(3000000).sample(2097139, int16_t{5});
  const CoreScopeWave cut = old.wave();
  ASSERT_EQ(CoreScopeWave::kMaxSamplesOld, cut.dataInt16.size());
  EXPECT_EQ(5, cut.dataInt16.back());
  EXPECT_EQ(CoreScopeWave::kMaxSamplesOld, cut.sampleCount);
  EXPECT_EQ(Strings{"[error] Bad sample count 3000000 in scope event (v1), truncating to the max event size."},
            log_.take());
}

// The sample count comes from the sender: a record whose samples run past the
// bytes that arrived is refused before anything is copied or viewed.
TEST(ScopeWave, RecordsLongerThanTheValidBytesAreRefused) {
  // Each case owns its record, and the table is not const because the counts are filled in after
  // it is built.
  struct Case {
    const char* name;
    Record record;
    uint64_t valid;
    const char* text;
  };
  Case cases[] = {
      {"copied samples", Record(QZ_VALUE_TYPE_SCOPE_WAVE), 88 + 199,
       "Scope record of value type 35 needs 288 bytes, but the event holds only 287."},
      {"viewed samples", Record(QZ_VALUE_TYPE_SCOPE_WAVE), 88 + 199,
       "Scope record of value type 35 needs 288 bytes, but the event holds only 287."},
      {"extended header", Record(QZ_VALUE_TYPE_SCOPE_WAVE_EX), 375,
       "Scope record of value type 36 needs 376 bytes, but the event holds only 375."},
      // The int16 limit would let the samples of an extended record run past the
      // data area.
      {"extended record at the limit", Record(QZ_VALUE_TYPE_SCOPE_WAVE_EX), kQZEventDataSize,
       "Scope record of value type 36 needs 4194584 bytes, but the event holds only 4194304."},
      {"old header", Record(QZ_VALUE_TYPE_SCOPE_WAVE_OLD), 23,
       "Scope record of value type 4 needs 24 bytes, but the event holds only 23."},
      {"old samples", Record(QZ_VALUE_TYPE_SCOPE_WAVE_OLD), 24 + 3,
       "Scope record of value type 4 needs 28 bytes, but the event holds only 27."},
  };
  // Cases 0 and 1 need 88 + 100 * 2 = 288 bytes and get one less. Cases 2 and 4 need no count, as
  // their valid bytes end inside the header.
  cases[0].record.channels(1, 0, 0, 0).count(100);
  cases[1].record.channels(1, 0, 0, 0).count(100);
  // The int16 limit is 2097104 samples, or 4194208 bytes. Behind an 88-byte header that makes
  // 4194296 and fits; behind 376 bytes it makes 4194584 and does not. The truncation alone
  // therefore cannot replace the length check.
  cases[3].record.channels(1, 0, 0, 0).count(static_cast<uint32_t>(CoreScopeWave::kMaxSamplesInt16));
  cases[5].record.count(2);
  for (size_t i = 0; i < std::size(cases); ++i) {
    SCOPED_TRACE(cases[i].name);
    // Only case 1 asks for a view; the refusal must be the same whether samples are copied or not.
    VORLIX_EXPECT_THROW_TEXT(cases[i].record.wave(i != 1, cases[i].valid), QZAPIException, cases[i].text);
  }
}

TEST(ScopeWave, ViewPointsIntoTheRecord) {
  Record record(QZ_VALUE_TYPE_SCOPE_WAVE);
  record.channels(1, 0, 0, 0).count(3).format(0);
  const CoreScopeWave view = record.wave(false);
  EXPECT_EQ(reinterpret_cast<const int16_t*>(record.samples()), view.viewInt16);
  EXPECT_TRUE(view.dataInt16.empty());
  // Viewed samples are not owned, so they add nothing to the size.
  EXPECT_EQ(sizeof(CoreScopeWave), view.sizeInBytes());
  record.format(2);
  // The pointer stays usable after the temporary wave is gone, because it refers to the record's
  // buffer.
  EXPECT_EQ(reinterpret_cast<const float*>(record.samples()), record.wave(false).viewFloat);
  record.format(1);
  EXPECT_EQ(reinterpret_cast<const int32_t*>(record.samples()), record.wave(false).viewInt32);

  Record old(QZ_VALUE_TYPE_SCOPE_WAVE_OLD);
  old.count(2);
  EXPECT_EQ(reinterpret_cast<const int16_t*>(old.samples()), old.wave(false).viewInt16);
}

TEST(ScopeWave, CopyMoveAndHeaderOnly) {
  Record record(QZ_VALUE_TYPE_SCOPE_WAVE);
  record.put(0, uint64_t{5000}).channels(1, 0, 0, 0).count(4).sample(3, int16_t{9});
  CoreScopeWave wave = record.wave();
  // Set by hand next to the copied samples, to show that a copy duplicates the owned vector but
  // takes over a view as a bare pointer.
  wave.viewFloat = reinterpret_cast<const float*>(record.samples());

  const CoreScopeWave copy(wave);
  EXPECT_EQ(wave.dataInt16, copy.dataInt16);
  EXPECT_NE(wave.dataInt16.data(), copy.dataInt16.data());
  EXPECT_TRUE(aligned16(copy.dataInt16.data()));
  EXPECT_EQ(wave.viewFloat, copy.viewFloat);
  EXPECT_EQ(5000u, copy.timestamp);
  EXPECT_EQ(0.25, copy.timeBase);

  CoreScopeWave assigned;
  assigned = copy;
  EXPECT_EQ(copy.dataInt16, assigned.dataInt16);

  // The address is noted before the moves. Finding it again in moved and then in target shows that
  // the buffer was handed on and not copied.
  const int16_t* storage = wave.dataInt16.data();
  CoreScopeWave moved(std::move(wave));
  EXPECT_EQ(storage, moved.dataInt16.data());
  EXPECT_TRUE(wave.dataInt16.empty());  // NOLINT(bugprone-use-after-move)
  // The target already holds samples, so the move assignment has to replace them.
  CoreScopeWave target = record.wave();
  target = std::move(moved);
  EXPECT_EQ(storage, target.dataInt16.data());
  EXPECT_TRUE(moved.dataInt16.empty());  // NOLINT(bugprone-use-after-move)

  // The header keeps sampleCount at 4 although it carries no samples, so the count must not be
  // used as the length of dataInt16.
  const CoreScopeWave header = CoreScopeWave::copyHeader(target);
  EXPECT_EQ(5000u, header.timestamp);
  EXPECT_EQ(0.25, header.timeBase);
  EXPECT_EQ(4u, header.sampleCount);
  EXPECT_TRUE(header.dataInt16.empty());
  EXPECT_EQ(nullptr, header.viewFloat);

  CoreScopeWave reused = record.wave();
  const size_t capacity = reused.dataInt16.capacity();
  // Gives clearData a view to reset; left in place, it would still point at samples that have been
  // cleared.
  reused.viewInt16 = reused.dataInt16.data();
  CoreScopeWave other(2.0);
  other.timestamp = 77;
  // The header fields come from other, while the vector is emptied but keeps its capacity, so the
  // next fill of that size needs no allocation.
  reused.clearData(other);
  EXPECT_EQ(77u, reused.timestamp);
  EXPECT_EQ(2.0, reused.timeBase);
  EXPECT_TRUE(reused.dataInt16.empty());
  EXPECT_EQ(capacity, reused.dataInt16.capacity());
  EXPECT_EQ(nullptr, reused.viewInt16);
}

TEST(ScopeWave, SampleSpacingInTicks) {
  CoreScopeWave wave(1.0 / 60e6);
  // In exact arithmetic 1e-6 * 60e6 is 60. The conversion to ticks truncates and does not round,
  // so the result is one lower.
  wave.dt = 1e-6;
  EXPECT_EQ(59, wave.dtTicks());  // the quotient lies just below 60
  // A time base of 0, as old records have, gives 0 ticks and no division result. A NaN spacing
  // gives 0 too, since converting NaN to an integer is undefined.
  wave.timeBase = 0.0;
  EXPECT_EQ(0, wave.dtTicks());
  wave.dt = std::nan("");
  wave.timeBase = 1.0;
  EXPECT_EQ(0, wave.dtTicks());
  wave.totalsamples = 1000;
  wave.segmentCount = 4;
  EXPECT_EQ(250u, wave.samplesPerSegment());
}

}  // namespace
}  // namespace vorlix
