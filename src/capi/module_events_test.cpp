// The QZModuleEvent blocks made from module result chunks: block making, reuse
// and growth, the head, and the records of every node data type.
#include "capi/module_events.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <functional>
#include <memory>
#include <new>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include "foundation/client_exception.h"
#include "foundation/qz_exception.h"
#include "foundation/testsupport/expect_throw.h"
#include "nodedata/chunk_header.h"
#include "nodedata/qz_data.h"
#include "nodedata/sweep_point.h"
#include "session/pointer_repository.h"

namespace vorlix {
namespace {

// Builds nodes by hand, sends them through CoreNodeToQZModuleEventVisitor and reads the resulting
// block back as raw C records. The fixture keeps one slot and one repository for a whole test, so
// consecutive conversions in a test meet the block the previous one left, and the order of the
// calls matters. The expected value types, offsets and sizes are written as literal numbers, which
// pins the binary layout a C caller sees. The later tests cover refusals, where the slot and its
// block must come through unchanged.
constexpr const char* kPath = "/dev1234/demods/0/sample";

// One chunk of the samples, with a header when given.
template <class T>
std::shared_ptr<qzData<T>> nodeOf(bool timestamped, std::vector<T> samples,
                                  std::shared_ptr<ChunkHeader> header = nullptr) {
  // A chunk without a given header keeps the one qzDataChunk starts with; the tests rely on that
  // case giving a zero chunk header in the block.
  qzDataChunk<T> chunk;
  chunk.samples = std::move(samples);
  if (header) chunk.header = std::move(header);
  return std::make_shared<qzData<T>>(timestamped, chunk);
}

// Gives each sample values derived from its index, so a record read back shows which sample it
// came from: sample 99 has timestamp 1099, x 99 and y -99.
std::vector<CoreDemodSample> demodSamples(size_t n) {
  std::vector<CoreDemodSample> samples(n);
  for (size_t i = 0; i < n; ++i) {
    samples[i].timestamp = 1000 + i;
    samples[i].x = static_cast<double>(i);
    samples[i].y = -static_cast<double>(i);
    samples[i].dio = static_cast<uint32_t>(i);
    samples[i].auxin1 = 0.5;
  }
  return samples;
}

// Owns the repository and the slot that the conversions of a test share. A test that makes blocks
// through a slot of its own has to release them itself, since the destructor looks at slot_ alone.
class ModuleEventTest : public ::testing::Test {
 protected:
  // Releases the block the test left in the slot. The contains check keeps a pointer this
  // repository does not track away from deallocate, and the null check covers tests that end
  // without a block.
  ~ModuleEventTest() override {
    if (slot_ != nullptr && repository_.contains(slot_)) repository_.deallocate(slot_);
  }

  // Converts chunk `index` of the node into the test's slot.
  QZModuleEvent* convert(const QzNode& node, uint64_t index = 0, const std::string& path = kPath) {
    // A new visitor is made per call because path and index are fixed at construction. The slot
    // outlives it, which is how a second call comes to reuse or replace the first block.
    CoreNodeToQZModuleEventVisitor visitor(path, index, &slot_, repository_);
    node.accept(visitor);
    // Read after the visit, since the conversion may have put another block into the slot.
    // Pointers from an earlier call are stale once the block has been replaced.
    return slot_;
  }

  // Views the records of the current block as an array of Record. Nothing checks the type or the
  // index: the caller must pick the Record that belongs to the block's valueType and stay below
  // its count. The reference points into the block, so it must not be used after a conversion that
  // replaces it.
  template <class Record>
  const Record& record(size_t i = 0) const {
    return reinterpret_cast<const Record*>(slot_->data)[i];
  }
  const uint8_t* bytes() const { return reinterpret_cast<const uint8_t*>(slot_); }

  PointerRepository repository_;
  QZModuleEvent* slot_ = nullptr;
};

TEST_F(ModuleEventTest, NewBlockHoldsHeadChunkHeaderAndRecords) {
  // The name has 40 characters, more than the C header takes, so the same header also exercises
  // the cut to 31.
  auto header = std::make_shared<ChunkHeader>(77, std::string(40, 'n'));
  header->systemtime = 12345;
  header->flags = 0x39;
  header->gridcols = 8;
  header->nenbw = 1.5;
  const auto node = nodeOf(true, demodSamples(8), header);
  QZModuleEvent* event = convert(*node);

  ASSERT_NE(event, nullptr);
  EXPECT_TRUE(repository_.contains(event));
  // Eight samples of 64 bytes after 472 bytes of head make 984 bytes, which fits the smallest
  // block.
  EXPECT_EQ(event->allocatedSize, 1024u);
  // Both pointers lead into the block itself: the chunk header starts at byte 288 and the records
  // at 472, which leaves 184 bytes for the header.
  EXPECT_EQ(reinterpret_cast<uint8_t*>(event->header), bytes() + 288);
  EXPECT_EQ(reinterpret_cast<uint8_t*>(event->value), bytes() + 472);
  EXPECT_EQ(event->valueType, 3u);
  EXPECT_EQ(event->count, 8u);
  EXPECT_STREQ(event->path, kPath);
  // The rest of the path field must be zero to its end, not just at the terminator, so no leftover
  // bytes of the block reach the caller.
  for (size_t i = std::strlen(kPath); i < sizeof event->path; ++i) ASSERT_EQ(event->path[i], 0) << i;

  const ::QZChunkHeader& copied = *event->header;
  EXPECT_EQ(copied.systemtime, 12345u);
  EXPECT_EQ(copied.createdtimestamp, 77u);
  EXPECT_EQ(copied.flags, 0x39u);
  EXPECT_EQ(copied.gridcols, 8u);
  EXPECT_EQ(copied.nenbw, 1.5);
  // Constructing a string from the field stops at its first zero, so this also proves that the cut
  // name is terminated.
  EXPECT_EQ(std::string(copied.name), std::string(31, 'n'));
  EXPECT_EQ(copied.reserved0, 0u);
  EXPECT_EQ(copied.reserved1, 0u);

  for (uint32_t i = 0; i < 8; ++i) {
    const ::QZDemodSample& sample = record<::QZDemodSample>(i);
    EXPECT_EQ(sample.timestamp, 1000u + i);
    EXPECT_EQ(sample.x, static_cast<double>(i));
    EXPECT_EQ(sample.y, -static_cast<double>(i));
    EXPECT_EQ(sample.dio, i);
    EXPECT_EQ(sample.auxin1, 0.5);
  }
}

TEST_F(ModuleEventTest, BlocksAreReusedAndGrowInPowersOfTwo) {
  const auto small = nodeOf(true, demodSamples(8));
  const auto large = nodeOf(true, demodSamples(100));  // 6400 + 472 bytes needed
  QZModuleEvent* first = convert(*small);
  ASSERT_EQ(first->allocatedSize, 1024u);

  // 100 samples need 6400 + 472 = 6872 bytes. The 1024 byte block is too small, and doubling
  // passes 2048 and 4096 before 8192 holds them.
  QZModuleEvent* grown = convert(*large);
  EXPECT_EQ(grown->allocatedSize, 8192u);
  EXPECT_EQ(grown->count, 100u);
  EXPECT_EQ(record<::QZDemodSample>(99).timestamp, 1099u);
  EXPECT_TRUE(repository_.contains(grown));
  // The old block can be released before the new one is allocated, so the allocator may hand out
  // the same address again. Only with different addresses can the old pointer be expected to be
  // unknown to the repository.
  if (grown != first) {
    EXPECT_FALSE(repository_.contains(first));
  }
  // Holds in both cases: growing replaces the tracked block and does not add a second one.
  EXPECT_EQ(repository_.size(), 1u);

  // Back to a small chunk: the large block is kept, its head rewritten.
  grown->chunkHeader.flags = 0xFFFF;
  // The flags set just before act as a marker. This node has no chunk header, so the conversion
  // has to overwrite them with zero even though the block itself is kept.
  QZModuleEvent* reused = convert(*small);
  EXPECT_EQ(reused, grown);
  EXPECT_EQ(reused->allocatedSize, 8192u);
  EXPECT_EQ(reused->count, 8u);
  EXPECT_EQ(reused->chunkHeader.flags, 0u);

  // A second slot gets a block of its own; an empty chunk still takes the smallest block.
  QZModuleEvent* other = nullptr;
  // The slot is bound when the visitor is built, so writing to another slot takes another visitor.
  // It shares the repository, which then tracks two blocks.
  CoreNodeToQZModuleEventVisitor visitor(kPath, 0, &other, repository_);
  nodeOf(true, std::vector<CoreDemodSample>{})->accept(visitor);
  ASSERT_NE(other, nullptr);
  EXPECT_NE(other, reused);
  EXPECT_EQ(other->allocatedSize, 1024u);
  EXPECT_EQ(other->count, 0u);
  EXPECT_EQ(other->valueType, 3u);
  EXPECT_EQ(repository_.size(), 2u);
  // This block is not in slot_, so the destructor would not release it.
  repository_.deallocate(other);
}

TEST_F(ModuleEventTest, BlockSizeIsTheSmallestPowerOfTwoTimes1024ThatHoldsTheChunk) {
  struct Case {
    size_t samples;  // 64 bytes each, 472 bytes of head
    uint64_t size;
  };
  // The cases sit on both sides of the limits: 8 samples need 984 bytes and 9 need 1048, 24 need
  // 2008 and 25 need 2072. 1000 samples need 64472 bytes, which fits 65536.
  for (const Case& c :
       {Case{0, 1024}, Case{8, 1024}, Case{9, 2048}, Case{24, 2048}, Case{25, 4096}, Case{1000, 65536}}) {
    // Starts from NULL in each round; with a block carried over, a larger one from an earlier case
    // would be kept and hide the computed size.
    QZModuleEvent* event = nullptr;
    CoreNodeToQZModuleEventVisitor visitor(kPath, 0, &event, repository_);
    nodeOf(true, demodSamples(c.samples))->accept(visitor);
    EXPECT_EQ(event->allocatedSize, c.size) << c.samples;
    repository_.deallocate(event);
  }
}

// Scalar samples: value type, record size and the fields at their offsets.
TEST_F(ModuleEventTest, ScalarRecords) {
  CoreDouble d{11, 2.5};
  CoreInteger n{12, -7};
  // Without timestamps the records are bare doubles, so the second value directly follows the
  // first. The sample's timestamp 11 is dropped.
  convert(*nodeOf(false, std::vector<CoreDouble>{d, d}));
  EXPECT_EQ(slot_->valueType, 1u);
  EXPECT_EQ(slot_->count, 2u);
  EXPECT_EQ(record<double>(1), 2.5);

  // The same sample type in a node marked as timestamped gets another value type and a wider
  // record: 32 instead of 1, with the timestamp beside the value.
  convert(*nodeOf(true, std::vector<CoreDouble>{d}));
  EXPECT_EQ(slot_->valueType, 32u);
  EXPECT_EQ(record<QZDoubleDataTS>().timestamp, 11u);
  EXPECT_EQ(record<QZDoubleDataTS>().value, 2.5);

  convert(*nodeOf(false, std::vector<CoreInteger>{n}));
  EXPECT_EQ(slot_->valueType, 2u);
  EXPECT_EQ(record<int64_t>(), -7);

  // Reading the third record checks the distance between records as well as the fields within one.
  convert(*nodeOf(true, std::vector<CoreInteger>{n, n, n}));
  EXPECT_EQ(slot_->valueType, 33u);
  EXPECT_EQ(slot_->count, 3u);
  EXPECT_EQ(record<QZIntegerDataTS>(2).timestamp, 12u);
  EXPECT_EQ(record<QZIntegerDataTS>(2).value, -7);

  // Complex values always carry their timestamp.
  convert(*nodeOf(false, std::vector<CoreComplex>{{13, 1.0, -1.0}}));
  EXPECT_EQ(slot_->valueType, 34u);
  EXPECT_EQ(record<QZComplexData>().timestamp, 13u);
  EXPECT_EQ(record<QZComplexData>().imag, -1.0);

  CoreDioSample dio;
  dio.timestamp = 14;
  dio.dio = 0xA5;
  convert(*nodeOf(true, std::vector<CoreDioSample>{dio}));
  EXPECT_EQ(slot_->valueType, 6u);
  // The reserved word is written as zero, whatever the block held before.
  std::memset(slot_->data, 0xFF, 16);
  // The block is large enough and is reused, so the 0xFF bytes are still in place when this
  // conversion writes its record over them.
  convert(*nodeOf(true, std::vector<CoreDioSample>{dio}));
  EXPECT_EQ(record<::QZDIOSample>().dio, 0xA5u);
  EXPECT_EQ(record<::QZDIOSample>().reserved, 0u);

  convert(*nodeOf(true, std::vector<CoreAuxInSample>{{15, 0.25, 0.75}}));
  EXPECT_EQ(slot_->valueType, 5u);
  EXPECT_EQ(record<::QZAuxInSample>().ch1, 0.75);

  convert(*nodeOf(true, std::vector<CoreCounterSample>{{16, 5, 6}}));
  EXPECT_EQ(slot_->valueType, 46u);
  EXPECT_EQ(record<QZCounterSample>().counter, 5u);
  EXPECT_EQ(record<QZCounterSample>().trigger, 6u);

  // The distinct numbers reveal swapped fields: 18 has to arrive as sampletick and the last one,
  // 5, as sequenceindex.
  convert(*nodeOf(true, std::vector<CoreTriggerSample>{{17, 18, 1, 2, 3, 4, 5}}));
  EXPECT_EQ(slot_->valueType, 47u);
  EXPECT_EQ(record<QZTriggerSample>().sampletick, 18u);
  EXPECT_EQ(record<QZTriggerSample>().sequenceindex, 5u);

  CoreAsyncReply reply;
  reply.timestamp = 19;
  reply.sampletimestamp = 20;
  reply.command = 3;
  // The C record keeps the low 16 bits of the result code, so 0x12348010 arrives as 0x8010.
  reply.resultcode = 0x12348010;
  reply.tag = 99;
  convert(*nodeOf(true, std::vector<CoreAsyncReply>{reply}));
  EXPECT_EQ(slot_->valueType, 50u);
  EXPECT_EQ(record<QZAsyncReply>().command, 3u);
  EXPECT_EQ(record<QZAsyncReply>().resultcode, 0x8010u);
  EXPECT_EQ(record<QZAsyncReply>().tag, 99u);

  CoreImpedanceSample impedance;
  impedance.timestamp = 21;
  impedance.flags = 7;
  impedance.bias = -2.0;
  convert(*nodeOf(true, std::vector<CoreImpedanceSample>{impedance}));
  EXPECT_EQ(slot_->valueType, 68u);
  EXPECT_EQ(record<QZImpedanceSample>().flags, 7u);
  EXPECT_EQ(record<QZImpedanceSample>().bias, -2.0);
}

TEST_F(ModuleEventTest, TreeChangesCutTheirNamesTo31Characters) {
  const CoreTreeChange change{22, 2, std::string(40, 'a')};
  // The second entry has a short name, which checks that the next record starts at the right place
  // after a name that was cut.
  convert(*nodeOf(false, std::vector<CoreTreeChange>{change, {23, 1, "b"}}));
  EXPECT_EQ(slot_->valueType, 16u);
  EXPECT_EQ(slot_->count, 2u);
  EXPECT_EQ(record<QZTreeChange>().action, 2u);
  EXPECT_EQ(std::string(record<QZTreeChange>().name), std::string(31, 'a'));
  EXPECT_STREQ(record<QZTreeChange>(1).name, "b");

  convert(*nodeOf(true, std::vector<CoreTreeChange>{change}));
  EXPECT_EQ(slot_->valueType, 48u);
  EXPECT_EQ(record<QZTreeChangeTS>().timestamp, 22u);
  EXPECT_EQ(std::string(record<QZTreeChangeTS>().name), std::string(31, 'a'));
}

TEST_F(ModuleEventTest, TextsAreOneByteArray) {
  // A byte string keeps embedded zeros; a plain text stops at its first zero and
  // the rest of its length reads as zeros.
  const std::string withZero("a\0c", 3);
  // The record is a 4 byte length followed by the text, hence the offset 4 below. The length
  // counts the embedded zero, so a caller must use it and not search for a terminator.
  convert(*nodeOf(false, std::vector<CoreString>{{30, withZero}}));
  EXPECT_EQ(slot_->valueType, 7u);
  EXPECT_EQ(slot_->count, 1u);
  EXPECT_EQ(record<QZByteArray>().length, 3u);
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(slot_->data) + 4, 3), withZero);

  // With a timestamp of 8 bytes ahead of the length, the text starts at byte 12.
  convert(*nodeOf(true, std::vector<CoreString>{{30, "xyz"}}));
  EXPECT_EQ(slot_->valueType, 38u);
  EXPECT_EQ(record<QZByteArrayTS>().timestamp, 30u);
  EXPECT_EQ(record<QZByteArrayTS>().length, 3u);
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(slot_->data) + 12, 3), "xyz");

  qzDataChunk<std::string> chunk;
  chunk.samples = {std::string("q\0r", 3)};
  // A plain std::string sample carries no timestamp of its own, so the record takes the last
  // timestamp of the chunk's continuous time, here 31.
  chunk.continuousTime.lastTimestamp = 31;
  // Fills the block with nonzero bytes first. The zeros expected after the "q" then have to come
  // from the conversion and not from what the block happened to hold.
  std::memset(slot_->data, 0xFF, 32);
  // The length stays 3 although copying stops after one character: the "r" behind the zero is lost
  // and reads as zero.
  convert(qzData<std::string>(true, chunk));
  EXPECT_EQ(slot_->valueType, 38u);
  EXPECT_EQ(record<QZByteArrayTS>().timestamp, 31u);
  EXPECT_EQ(record<QZByteArrayTS>().length, 3u);
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(slot_->data) + 12, 3), std::string("q\0\0", 3));

  convert(qzData<std::string>(false, chunk));
  EXPECT_EQ(slot_->valueType, 7u);
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(slot_->data) + 4, 3), std::string("q\0\0", 3));
}

TEST_F(ModuleEventTest, ScopeWaveHeaderAndStoredSamples) {
  CoreScopeWave wave;
  wave.timestamp = 40;
  wave.triggertimestamp = 41;
  wave.dt = 1e-6;
  // Two enabled channels with 4 samples each match the 8 stored values, so here the description of
  // the wave and its data agree. The next test covers a wave where they do not.
  wave.channelenable = {1, 0, 1, 0};
  wave.channelinput = {3, 0, 4, 0};
  wave.triggerenable = 1;
  wave.channelscaling = {0.5f, 1.0f, 2.0f, 4.0f};
  wave.channeloffset = {0.1, 0.2, 0.3, 0.4};
  wave.sequencenumber = 5;
  wave.segmentCount = 3;
  wave.totalsamples = 4;
  wave.sampleformat = 1;
  wave.sampleCount = 4;
  wave.dataInt32 = {1, -2, 3, -4, 5, -6, 7, -8};
  convert(*nodeOf(true, std::vector<CoreScopeWave>{wave}));

  EXPECT_EQ(slot_->valueType, 36u);
  EXPECT_EQ(slot_->count, 1u);
  const QZScopeWave& out = record<QZScopeWave>();
  EXPECT_EQ(out.timestamp, 40u);
  EXPECT_EQ(out.triggertimestamp, 41u);
  EXPECT_EQ(out.dt, 1e-6);
  EXPECT_EQ(out.channelenable[2], 1u);
  EXPECT_EQ(out.channelinput[2], 4u);
  EXPECT_EQ(out.triggerenable, 1u);
  EXPECT_EQ(out.channelscaling[3], 4.0f);
  EXPECT_EQ(out.channeloffset[1], 0.2);
  EXPECT_EQ(out.sequencenumber, 5u);
  EXPECT_EQ(out.totalsegments, 3u);
  EXPECT_EQ(out.totalsamples, 4u);
  EXPECT_EQ(out.sampleformat, 1u);
  EXPECT_EQ(out.samplecount, 4u);
  std::vector<int32_t> samples(8);
  // The record exposes its samples as bytes, so they are copied into typed storage before
  // comparing: 8 values of 4 bytes make 32.
  std::memcpy(samples.data(), out.data, 32);
  EXPECT_EQ(samples, (std::vector<int32_t>{1, -2, 3, -4, 5, -6, 7, -8}));
}

// A wave that stores more samples than its enabled channels and total samples
// account for gets a block that holds them all, and nothing is written beyond it.
TEST_F(ModuleEventTest, ScopeBlockIsSizedFromTheStoredSamples) {
  CoreScopeWave wave;
  // With no channel enabled, a size computed from channels times samples would be 0 bytes of data,
  // giving 472 + 376 = 848 and a 1024 byte block for 60000 bytes of samples.
  wave.channelenable = {0, 0, 0, 0};
  wave.totalsamples = 1;
  wave.sampleformat = 0;
  wave.dataInt16.resize(30000);
  for (size_t i = 0; i < wave.dataInt16.size(); ++i) wave.dataInt16[i] = static_cast<int16_t>(i);
  convert(*nodeOf(true, std::vector<CoreScopeWave>{wave}));

  // 472 bytes of head, 376 of wave header and 60000 of samples make 60848, so the block has to be
  // 65536 bytes.
  const uint64_t needed = 472 + 376 + 2 * wave.dataInt16.size();
  EXPECT_GE(slot_->allocatedSize, needed);
  EXPECT_EQ(slot_->allocatedSize, 65536u);
  const auto* samples = reinterpret_cast<const int16_t*>(record<QZScopeWave>().data);
  EXPECT_EQ(samples[0], 0);
  // The last index still fits a signed 16 bit value, so the final sample proves that the copy ran
  // to the end.
  EXPECT_EQ(samples[29999], static_cast<int16_t>(29999));
}

TEST_F(ModuleEventTest, ScopeSampleFormatsSelectTheStoredVector) {
  CoreScopeWave wave;
  // All three vectors are filled with different contents, so the first byte of the output tells
  // which one was copied.
  wave.dataInt16 = {1, 2};
  wave.dataInt32 = {3, 4, 5};
  wave.dataFloat = {6.5f};
  struct Case {
    uint8_t format;
    uint64_t bytes;
    uint8_t first;
  };
  // Formats 0 and 4 take the 16 bit values, 1 and 5 the 32 bit ones, 2 and 6 the floats. The
  // expected first byte is the low byte of the first value on a little-endian machine; for 6.5f
  // that is 0.
  for (const Case& c : {Case{0, 4, 1}, Case{4, 4, 1}, Case{1, 12, 3}, Case{5, 12, 3}, Case{2, 4, 0}, Case{6, 4, 0}}) {
    wave.sampleformat = c.format;
    convert(*nodeOf(true, std::vector<CoreScopeWave>{wave}));
    EXPECT_EQ(record<QZScopeWave>().data[0], c.first) << int(c.format);
    // A zero byte alone would say little about the float case, so the whole value is read back.
    if (c.format % 4 == 2) {
      float value = 0;
      std::memcpy(&value, record<QZScopeWave>().data, sizeof value);
      EXPECT_EQ(value, 6.5f);
    }
  }
  // 3 and 7 select no vector. 200 is refused although its remainder by 4 is 0, so the range of the
  // format counts and not just its low bits.
  for (uint8_t format : {3, 7, 200}) {
    wave.sampleformat = format;
    EXPECT_THROW(convert(*nodeOf(true, std::vector<CoreScopeWave>{wave})), ApiCommandException) << int(format);
  }
}

TEST_F(ModuleEventTest, PulseWidthWaveWithItsBins) {
  CorePwaWave wave;
  wave.timestamp = 50;
  // Deliberately different from the number of bins: samplecount is passed on as it is, while
  // binCount comes from the size of the bin vector.
  wave.samplecount = 51;
  wave.frequency = 1e3;
  wave.harmonic = 2;
  wave.commensurable = 1;
  wave.bins.resize(3);
  wave.bins[2].binphase = 0.5;
  wave.bins[2].y = -1.0;
  wave.bins[2].countbin = 9;
  convert(*nodeOf(true, std::vector<CorePwaWave>{wave}));
  EXPECT_EQ(slot_->valueType, 8u);
  const QZPwaWave& out = record<QZPwaWave>();
  EXPECT_EQ(out.samplecount, 51u);
  EXPECT_EQ(out.harmonic, 2u);
  EXPECT_EQ(out.binCount, 3u);
  EXPECT_EQ(out.frequency, 1e3);
  EXPECT_EQ(out.commensurable, 1u);
  EXPECT_EQ(out.reserved, 0u);
  EXPECT_EQ(out.bins[2].binphase, 0.5);
  EXPECT_EQ(out.bins[2].y, -1.0);
  EXPECT_EQ(out.bins[2].countbin, 9u);
}

TEST_F(ModuleEventTest, AdvisorAndSpectrumWavesByColumn) {
  // The wave stores whole columns and the C record stores rows, so row 1 must collect the second
  // entry of each column: grid 2, x 4 and y 6.
  CoreAdvisorWave advisor(0, 3, {1.0, 2.0}, {3.0, 4.0}, {5.0, 6.0});
  advisor.timestamp = 60;
  convert(*nodeOf(true, std::vector<CoreAdvisorWave>{advisor}));
  EXPECT_EQ(slot_->valueType, 66u);
  const QZAdvisorWave& a = record<QZAdvisorWave>();
  EXPECT_EQ(a.timestamp, 60u);
  EXPECT_EQ(a.samplecount, 2u);
  EXPECT_EQ(a.flags, 3u);
  EXPECT_EQ(a.data[1].grid, 2.0);
  EXPECT_EQ(a.data[1].x, 4.0);
  EXPECT_EQ(a.data[1].y, 6.0);

  CoreSpectrumWave spectrum(1, 3);
  spectrum.timestamp = 61;
  spectrum.window = 2;
  spectrum.overlap = 0.5;
  spectrum.getSignal("grid") = {10, 11, 12};
  spectrum.getSignal("r") = {20, 21, 22};
  convert(*nodeOf(true, std::vector<CoreSpectrumWave>{spectrum}));
  EXPECT_EQ(slot_->valueType, 65u);
  const QZSpectrumWave& s = record<QZSpectrumWave>();
  EXPECT_EQ(s.samplecount, 3u);
  EXPECT_EQ(s.window, 2u);
  EXPECT_EQ(s.overlap, 0.5);
  EXPECT_EQ(s.data[2].grid, 12.0);
  EXPECT_EQ(s.data[2].r, 22.0);
  // The filter column was not assigned, and it reads as NaN, which a caller can tell apart from a
  // measured zero.
  EXPECT_TRUE(std::isnan(s.data[2].filter));
}

TEST_F(ModuleEventTest, SweeperWavesInTheLayoutOfTheirSampleFormat) {
  // The alternative held by the point statistics decides the record layout: 0 gives sample format
  // 0, 1 gives format 1 and 4 gives format 2.
  CoreSweeperWave single(SweepPointStatistics(std::in_place_index<0>), 2, 1, 2, 3);
  single.getDoubleSignal("grid") = {1.0, 2.0};
  single.getDoubleSignal("pwr") = {7.0, 8.0};
  single.getIntegerSignal("count") = {4, 5};
  convert(*nodeOf(true, std::vector<CoreSweeperWave>{single}));
  EXPECT_EQ(slot_->valueType, 64u);
  const QZSweeperWave& w0 = record<QZSweeperWave>();
  EXPECT_EQ(w0.samplecount, 2u);
  EXPECT_EQ(w0.sampleformat, 0u);
  EXPECT_EQ(w0.sweepmode, 2u);
  EXPECT_EQ(w0.bandwidthmode, 3u);
  // The data area is untyped bytes; sampleformat tells the caller which record type to read it as.
  const auto* values = reinterpret_cast<const QZSweeperValueSample*>(w0.data);
  EXPECT_EQ(values[1].grid, 2.0);
  EXPECT_EQ(values[1].count, 5u);
  EXPECT_EQ(values[1].pwr, 8.0);

  CoreSweeperWave demod(SweepPointStatistics(std::in_place_index<1>), 1, 0, 0, 0);
  demod.getDoubleSignal("auxin1pwr") = {3.5};
  demod.getIntegerSignal("nexttimestamp") = {77};
  convert(*nodeOf(true, std::vector<CoreSweeperWave>{demod}));
  const auto* d = reinterpret_cast<const QZSweeperDemodSample*>(record<QZSweeperWave>().data);
  EXPECT_EQ(record<QZSweeperWave>().sampleformat, 1u);
  EXPECT_EQ(d->nexttimestamp, 77u);
  EXPECT_EQ(d->auxin1pwr, 3.5);

  CoreSweeperWave impedance(SweepPointStatistics(std::in_place_index<4>), 1, 0, 0, 0);
  impedance.getDoubleSignal("biaspwr") = {9.5};
  // The C field for the flags has 32 bits, so the bit above them is dropped and 3 remains.
  impedance.getIntegerSignal("flags") = {0x100000003ull};
  convert(*nodeOf(true, std::vector<CoreSweeperWave>{impedance}));
  const auto* z = reinterpret_cast<const QZSweeperImpedanceSample*>(record<QZSweeperWave>().data);
  EXPECT_EQ(record<QZSweeperWave>().sampleformat, 2u);
  EXPECT_EQ(z->biaspwr, 9.5);
  EXPECT_EQ(z->flags, 3u);

  // Alternative 2 has no C layout, so the conversion throws instead of choosing a similar one.
  CoreSweeperWave xy(SweepPointStatistics(std::in_place_index<2>), 1, 0, 0, 0);
  VORLIX_EXPECT_THROW_TEXT(convert(*nodeOf(true, std::vector<CoreSweeperWave>{xy})), QZAPIException,
                           "Unsupported conversion of Dorvan demodulator data.");
}

TEST_F(ModuleEventTest, NodesWithoutDataGiveAnEmptyEvent) {
  // Even without data the event is a complete block with its path set, so a caller can read the
  // head without a special case.
  convert(QzNodeNone());
  EXPECT_EQ(slot_->valueType, 0u);
  EXPECT_EQ(slot_->count, 0u);
  EXPECT_STREQ(slot_->path, kPath);
  const ::QZChunkHeader zero{};
  // Compares the header's bytes as a whole, which includes the reserved words that a comparison by
  // field could miss.
  EXPECT_EQ(std::memcmp(&slot_->chunkHeader, &zero, sizeof zero), 0);

  // Vector data has no C form: the slot stays as it was.
  QZModuleEvent* before = slot_;
  qzDataChunk<CoreVectorData> chunk;
  // One sample is present, so the untouched slot is due to the data type and not to an empty
  // chunk.
  chunk.samples.resize(1);
  convert(qzData<CoreVectorData>(true, chunk));
  EXPECT_EQ(slot_, before);
  QZModuleEvent* empty = nullptr;
  CoreNodeToQZModuleEventVisitor visitor(kPath, 0, &empty, repository_);
  qzData<CoreVectorData>(true, chunk).accept(visitor);
  // With a NULL slot no block is made either, so a caller has to expect NULL after a conversion
  // that did not throw.
  EXPECT_EQ(empty, nullptr);
}

TEST_F(ModuleEventTest, LongPathsAreCutTo255BytesAndAZero) {
  // The path has 300 characters, 45 more than the field can take beside its terminator.
  const std::string path = "/" + std::string(299, 'p');
  convert(*nodeOf(true, demodSamples(1)), 0, path);
  EXPECT_EQ(std::string(slot_->path), path.substr(0, 255));
  EXPECT_EQ(slot_->path[255], 0);
  // The records keep their fixed offset; a long path must not spill into the fields behind it.
  EXPECT_EQ(reinterpret_cast<uint8_t*>(slot_->value), bytes() + 472);
}

// Refusals that leave the slot and its block as they were.
TEST_F(ModuleEventTest, RefusedChunksLeaveTheSlotUntouched) {
  const auto node = nodeOf(true, demodSamples(2));
  // The added chunk has no samples. Index 1 is therefore valid and gives count 0, while index 2
  // equals the chunk count and is the first one refused.
  node->growBy(1);  // chunks 0 and 1
  convert(*node, 1);
  QZModuleEvent* block = slot_;
  ASSERT_NE(block, nullptr);
  EXPECT_EQ(block->count, 0u);
  // Marks the head with a count that no conversion here would write. Finding it again after a
  // refusal shows that the checks run before the block is touched.
  block->count = 1234;

  struct Case {
    const char* name;
    std::function<void()> call;
    uint32_t code;
  };
  CoreScopeWave wave;
  const std::vector<Case> cases = {
      {"index at the count", [&] { convert(*node, 2); }, 0x800E},
      {"index far beyond", [&] { convert(*node, ~uint64_t{0}); }, 0x800E},
      {"no chunks", [&] { convert(qzData<CoreDouble>(true)); }, 0x800E},
      {"two waves",
       [&] {
         // The C form of a wave holds exactly one, so a chunk with two is refused rather than cut
         // to the first.
         convert(*nodeOf(true, std::vector<CoreScopeWave>{wave, wave}));
       },
       0x800E},
      {"no text", [&] { convert(*nodeOf(true, std::vector<CoreString>{})); }, 0x800E},
  };
  for (const Case& c : cases) {
    try {
      c.call();
      ADD_FAILURE() << c.name << ": no exception";
    } catch (const QZException& error) {
      EXPECT_EQ(error.getCode(), c.code) << c.name;
    }
    // The pointer and the marker are both checked, since a block could be kept in the slot and
    // still have its head rewritten.
    EXPECT_EQ(slot_, block) << c.name;
    EXPECT_EQ(block->count, 1234u) << c.name;
  }

  // The same with an empty slot: nothing is made.
  slot_ = nullptr;
  EXPECT_THROW(convert(*node, 2), ApiCommandException);
  EXPECT_EQ(slot_, nullptr);
  // Puts the block back so that the fixture's destructor releases it.
  slot_ = block;
}

TEST_F(ModuleEventTest, BlocksOfAnotherRepositoryAreRefused) {
  PointerRepository other;
  auto* foreign = static_cast<QZModuleEvent*>(other.allocate(1024));
  // The block claims 1024 bytes and one sample needs 536, so its size would allow reuse. The
  // refusal thus rests on ownership, which has to be checked before the size.
  foreign->allocatedSize = 1024;
  foreign->count = 77;
  QZModuleEvent* slot = foreign;
  CoreNodeToQZModuleEventVisitor visitor(kPath, 0, &slot, repository_);
  EXPECT_THROW(nodeOf(true, demodSamples(1))->accept(visitor), std::bad_alloc);
  EXPECT_EQ(slot, foreign);
  EXPECT_EQ(foreign->count, 77u);
  // The refusal comes before anything is allocated, so no block is left behind in the visitor's
  // repository.
  EXPECT_EQ(repository_.size(), 0u);
  // Has to go back to the repository that gave it out; the fixture's repository does not track it.
  other.deallocate(foreign);
}

}  // namespace
}  // namespace vorlix
