// Appending received events to the node of each sample type.
#include <gtest/gtest.h>

#include <cmath>
#include <cstddef>
#include <functional>

#include "foundation/qz_exception.h"
#include "nodedata/make_node.h"
#include "nodedata/qz_data.h"
#include "nodedata/qz_vector_data.h"
#include "nodedata/testsupport/node_test_util.h"
#include "nodedata/testsupport/test_event.h"

namespace vorlix {
namespace {

using testing::TestEvent;
using testing::vectorBlockEvent;

// Makes the node through makeNode and returns it as its concrete type, which also checks the class
// makeNode picks for the value type. The null check is an EXPECT because a fatal ASSERT needs a
// function that returns void. The node comes with a chunk, so a test can use lastDataChunk before
// anything was appended.
template <class T>
std::unique_ptr<qzData<T>> nodeFor(uint32_t valueType, QZAPIVersion_enum level = QZ_API_LEVEL_6) {
  std::unique_ptr<QzNode> node = makeNode(static_cast<QZValueType_enum>(valueType), level);
  auto* typed = dynamic_cast<qzData<T>*>(node.get());
  EXPECT_NE(nullptr, typed);
  // Both pointers name one object; giving it up here leaves the returned unique_ptr as its sole
  // owner, so it is deleted once.
  node.release();
  return std::unique_ptr<qzData<T>>(typed);
}

// Plain doubles carry no timestamp, so their samples get 0, and that 0 must not reach the chunk's
// last timestamp: the 55 set beforehand has to be there afterwards. The current value follows the
// last element, 3.5.
TEST(AppendData, UntimestampedDoublesLeaveTheLastTimestampAlone) {
  auto node = nodeFor<CoreDouble>(QZ_VALUE_TYPE_DOUBLE_DATA);
  node->lastDataChunk().continuousTime.lastTimestamp = 55;
  TestEvent event(QZ_VALUE_TYPE_DOUBLE_DATA, "/dev1/Sigouts/0/Amplitude");
  for (double v : {1.5, 2.5, 3.5}) event.add(v);
  event.appendTo(*node);
  const auto& samples = node->lastDataChunk().samples;
  ASSERT_EQ(3u, samples.size());
  for (const CoreDouble& s : samples) EXPECT_EQ(0u, s.timestamp);
  EXPECT_EQ(3.5, samples[2].value);
  EXPECT_EQ(3.5, node->currentValue().value);
  EXPECT_EQ(55u, node->lastDataChunk().continuousTime.lastTimestamp);
  EXPECT_EQ("/dev1/sigouts/0/amplitude", node->path());

  auto integers = nodeFor<CoreInteger>(QZ_VALUE_TYPE_INTEGER_DATA);
  TestEvent ints(QZ_VALUE_TYPE_INTEGER_DATA, "/dev1/x");
  ints.add(int64_t{-4}).add(int64_t{9});
  ints.appendTo(*integers);
  EXPECT_EQ(-4, integers->lastDataChunk().samples[0].value);
  EXPECT_EQ(9, integers->currentValue().value);
}

// The node takes its path from the first event, folded to lower case, and compares later events
// with that form. The second event matches, while the one of /dev2 is refused before its sample is
// stored, so the size stays 2 and the last timestamp 200.
TEST(AppendData, PathIsComparedWithoutRegardToCase) {
  auto node = nodeFor<CoreDemodSample>(QZ_VALUE_TYPE_DEMOD_SAMPLE);
  testing::demodEvent({100}, "/DEV1/DEMODS/0/SAMPLE").appendTo(*node);
  EXPECT_EQ("/dev1/demods/0/sample", node->path());
  testing::demodEvent({200}, "/dev1/demods/0/sample").appendTo(*node);
  EXPECT_EQ(2u, node->lastDataChunk().samples.size());

  TestEvent foreign = testing::demodEvent({300}, "/dev2/demods/0/sample");
  VORLIX_EXPECT_THROW_TEXT(foreign.appendTo(*node), QZException,
                           "Attempting to append data from node `/dev2/demods/0/sample' to node "
                           "'/dev1/demods/0/sample'.");
  EXPECT_EQ(2u, node->lastDataChunk().samples.size());
  EXPECT_EQ(200u, node->lastChunkTimestamp());
}

// The last element sets the chunk's last timestamp, whatever came before: 300 then 100 leaves 100,
// and the trigger records 500 then 400 leave 400.
TEST(AppendData, TimestampedValuesAreAppendedAsTheyCome) {
  auto node = nodeFor<CoreDouble>(QZ_VALUE_TYPE_DOUBLE_DATA_TS);
  TestEvent event(QZ_VALUE_TYPE_DOUBLE_DATA_TS, "/dev1/x");
  event.add(CoreDouble{300, 1.0}).add(CoreDouble{100, 2.0});
  event.appendTo(*node);
  EXPECT_EQ(100u, node->lastChunkTimestamp());  // plain assignment, backwards allowed
  EXPECT_EQ(0u, node->lastChunkMinDelta());     // no gap detection unless equisampled
  EXPECT_EQ(2.0, node->currentValue().value);

  auto complex = nodeFor<CoreComplex>(QZ_VALUE_TYPE_COMPLEX_DATA);
  TestEvent values(QZ_VALUE_TYPE_COMPLEX_DATA, "/dev1/z");
  values.add(CoreComplex{10, 1.0, -1.0});
  values.appendTo(*complex);
  EXPECT_EQ(-1.0, complex->lastDataChunk().samples[0].imag);

  auto triggers = nodeFor<CoreTriggerSample>(QZ_VALUE_TYPE_TRIG_SAMPLE);
  TestEvent trig(QZ_VALUE_TYPE_TRIG_SAMPLE, "/dev1/trig");
  // Each trigger record takes 40 bytes: two 64-bit fields at 0 and 8, then 32-bit fields from 16
  // on. `at` moves by 40, so the second record is found only if the node reads with the same
  // stride.
  size_t at = 0;
  for (uint64_t ts : {500u, 400u}) {
    trig.putU64(at, ts).putU64(at + 8, ts + 1).putU32(at + 16, 2).putU32(at + 20, 3).putU32(at + 24, 4);
    trig.putU32(at + 28, 5).putU32(at + 32, 6).putU32(at + 36, 0xDEADBEEF);
    at += 40;
  }
  trig.setCount(2);
  trig.appendTo(*triggers);
  const auto& t = triggers->lastDataChunk().samples;
  ASSERT_EQ(2u, t.size());
  EXPECT_EQ(500u, t[0].timestamp);
  EXPECT_EQ(501u, t[0].sampletick);
  EXPECT_EQ(2u, t[0].trigger);
  EXPECT_EQ(3u, t[0].missedtriggers);
  EXPECT_EQ(4u, t[0].awgtrigger);
  EXPECT_EQ(5u, t[0].dio);
  EXPECT_EQ(6u, t[0].sequenceindex);
  EXPECT_EQ(400u, triggers->lastChunkTimestamp());
}

// Loss detection is on in both rounds, so the equisampled flag is the one difference. With it, the
// spacing 200 - 100 = 100 becomes the smallest delta; without it the delta stays 0.
TEST(AppendData, EquisampledFlagSelectsGapDetectionForScalars) {
  for (bool equisampled : {false, true}) {
    auto node = nodeFor<CoreDouble>(QZ_VALUE_TYPE_DOUBLE_DATA_TS);
    node->setEquisampled(equisampled);
    node->setDetectSampleLoss(true);
    TestEvent event(QZ_VALUE_TYPE_DOUBLE_DATA_TS, "/dev1/pids/0/stream/value");
    event.add(CoreDouble{100, 1.0}).add(CoreDouble{200, 2.0});
    event.appendTo(*node);
    EXPECT_EQ(equisampled ? 100u : 0u, node->lastChunkMinDelta());
  }
}

TEST(AppendData, AsyncRepliesWidenTheResultCodeAndWarnOnBackwardTimestamps) {
  auto node = nodeFor<CoreAsyncReply>(QZ_VALUE_TYPE_ASYNC_REPLY);
  TestEvent event(QZ_VALUE_TYPE_ASYNC_REPLY, "/dev1/x");
  // A reply takes 24 bytes: two 64-bit timestamps, the 16-bit command at 16, the 16-bit result
  // code at 18 and the tag at 20. The code 0xFFFF must widen to 65535 and not to -1, so it is read
  // as unsigned.
  event.putU64(0, 900).putU64(8, 800).putU16(16, 7).putU16(18, 0xFFFF).putU32(20, 42).setCount(1);
  event.appendTo(*node);
  const CoreAsyncReply& reply = node->lastDataChunk().samples.at(0);
  EXPECT_EQ(900u, reply.timestamp);
  EXPECT_EQ(800u, reply.sampletimestamp);
  EXPECT_EQ(7u, reply.command);
  EXPECT_EQ(65535, reply.resultcode);
  EXPECT_EQ(42u, reply.tag);
  EXPECT_EQ(900u, node->lastChunkTimestamp());

  TestEvent earlier(QZ_VALUE_TYPE_ASYNC_REPLY, "/dev1/x");
  // Writing the timestamp alone would leave 8 valid bytes, and a reply that short is refused;
  // setBytes(24) makes it a full record.
  earlier.putU64(0, 100).setBytes(24).setCount(1);
  earlier.appendTo(*node);
  EXPECT_EQ(100u, node->lastChunkTimestamp());  // logged, still taken
  EXPECT_EQ(2u, node->lastDataChunk().samples.size());
}

// An old record takes 36 bytes, a 32-bit action and a 32-byte name, and has no timestamp. The
// chunk's last timestamp serves as an event counter instead, which also goes up for an event
// without records: two events give 2.
TEST(AppendData, TreeChangesOldFormCountsEventsInTheLastTimestamp) {
  auto node = nodeFor<CoreTreeChange>(QZ_VALUE_TYPE_TREE_CHANGE_DATA_OLD);
  TestEvent first(QZ_VALUE_TYPE_TREE_CHANGE_DATA_OLD, "/zi/tree");
  first.putU32(0, 1).putText(4, "dev1234").putU8(11, 0);
  first.putU32(36, 2).putText(40, std::string(32, 'a'));  // name fills its field without terminator
  first.setCount(2).setBytes(72);
  first.appendTo(*node);
  TestEvent empty(QZ_VALUE_TYPE_TREE_CHANGE_DATA_OLD, "/zi/tree");
  empty.appendTo(*node);
  const auto& samples = node->lastDataChunk().samples;
  ASSERT_EQ(2u, samples.size());
  EXPECT_EQ(0u, samples[0].timestamp);
  EXPECT_EQ(1u, samples[0].action);
  EXPECT_EQ("dev1234", samples[0].name);
  EXPECT_EQ(std::string(32, 'a'), samples[1].name);
  EXPECT_EQ(2u, node->lastChunkTimestamp());
  EXPECT_EQ(std::string(32, 'a'), node->currentValue().name);

  auto timestamped = nodeFor<CoreTreeChange>(QZ_VALUE_TYPE_TREE_CHANGE_DATA);
  TestEvent change(QZ_VALUE_TYPE_TREE_CHANGE_DATA, "/zi/tree");
  // The timestamped record puts 8 bytes in front, so the action lies at 8 and the name at 12. The
  // writes end at byte 17, so setBytes(48) has to state the full record size.
  change.putU64(0, 77).putU32(8, 3).putText(12, "dev5").putU8(16, 0).setBytes(48).setCount(1);
  change.appendTo(*timestamped);
  EXPECT_EQ(77u, timestamped->lastChunkTimestamp());
  EXPECT_EQ("dev5", timestamped->currentValue().name);
  EXPECT_EQ(3u, timestamped->currentValue().action);
}

// The two layouts differ by a leading 64-bit timestamp: length at 0 and text at 4, against length
// at 8 and text at 12. Both node classes take both forms, so the layout must follow the value type
// of the event and not that of the node.
TEST(AppendData, ByteArraysGiveOneStringPerEvent) {
  TestEvent untimestamped(QZ_VALUE_TYPE_BYTE_ARRAY, "/dev1/features/devtype");
  untimestamped.putU32(0, 5).putText(4, "HF2LI").setCount(1);
  TestEvent timestamped(QZ_VALUE_TYPE_BYTE_ARRAY_TS, "/dev1/features/devtype");
  // The count of 7 does not multiply the string, as one event gives one. The explicit length 3
  // keeps the zero byte inside the text; the bare literal would end at "a".
  timestamped.putU64(0, 123).putU32(8, 3).putText(12, std::string("a\0b", 3)).setCount(7);

  auto text = nodeFor<std::string>(QZ_VALUE_TYPE_BYTE_ARRAY);
  untimestamped.appendTo(*text);
  timestamped.appendTo(*text);
  EXPECT_EQ((std::vector<std::string>{"HF2LI", std::string("a\0b", 3)}), text->lastDataChunk().samples);
  EXPECT_EQ(123u, text->lastChunkTimestamp());
  EXPECT_EQ(std::string("a\0b", 3), text->currentValue());

  auto strings = nodeFor<CoreString>(QZ_VALUE_TYPE_BYTE_ARRAY_TS);
  untimestamped.appendTo(*strings);
  timestamped.appendTo(*strings);
  const auto& samples = strings->lastDataChunk().samples;
  ASSERT_EQ(2u, samples.size());
  EXPECT_EQ(0u, samples[0].timestamp);
  EXPECT_EQ("HF2LI", samples[0].value);
  EXPECT_EQ(123u, samples[1].timestamp);
  EXPECT_EQ(123u, strings->currentValue().timestamp);

  TestEvent nothing(QZ_VALUE_TYPE_BYTE_ARRAY_TS, "/dev1/features/devtype");
  nothing.appendTo(*strings);
  EXPECT_EQ(2u, strings->lastDataChunk().samples.size());
}

// A value type 35 record of one int16 channel.
TestEvent scopeEvent(uint32_t valueType, uint64_t timestamp, uint32_t samples, uint32_t count = 1) {
  TestEvent event(valueType, "/dev1/scopes/0/wave");
  const size_t header = valueType == QZ_VALUE_TYPE_SCOPE_WAVE_EX ? 376 : 88;
  // The sample interval is four times 4.761904761904762e-09, which the wave test expects back as 4
  // timestamp steps per sample.
  event.putU64(0, timestamp).putU64(8, timestamp - 5).putF64(16, 4 * 4.761904761904762e-09);
  event.putU8(24, 1).putU8(83, 0).putU32(84, samples);
  if (valueType == QZ_VALUE_TYPE_SCOPE_WAVE_EX) event.putF64(88, 0.25).putU32(120, 3);
  for (uint32_t i = 0; i < samples; ++i) event.putU16(header + 2 * i, static_cast<uint16_t>(i));
  // The samples follow the header, 2 bytes each: 100 of them after the 88-byte header end at 288.
  event.setBytes(header + 2 * samples).setCount(count);
  return event;
}

// The event's count is no number of waves: a count of 3 still gives one, and a count of 0 gives
// none, though the chunk then has room for at least 100. Plain and extended records can share a
// node.
TEST(AppendData, ScopeEventsGiveOneWaveEach) {
  auto node = nodeFor<CoreScopeWave>(QZ_VALUE_TYPE_SCOPE_WAVE);
  TestEvent empty(QZ_VALUE_TYPE_SCOPE_WAVE, "/dev1/scopes/0/wave");
  empty.appendTo(*node);
  EXPECT_TRUE(node->lastDataChunk().samples.empty());
  EXPECT_GE(node->lastDataChunk().samples.capacity(), 100u);

  scopeEvent(QZ_VALUE_TYPE_SCOPE_WAVE, 1000, 100, 3).appendTo(*node);
  scopeEvent(QZ_VALUE_TYPE_SCOPE_WAVE_EX, 2000, 10).appendTo(*node);
  const auto& waves = node->lastDataChunk().samples;
  ASSERT_EQ(2u, waves.size());
  EXPECT_EQ(1000u, waves[0].timestamp);
  EXPECT_EQ(995u, waves[0].triggertimestamp);
  EXPECT_EQ(1u, waves[0].channelCount);
  ASSERT_EQ(100u, waves[0].dataInt16.size());
  EXPECT_EQ(99, waves[0].dataInt16[99]);
  // The start is reckoned back from the timestamp: 100 samples of 4 steps before 1000 is 600.
  EXPECT_EQ(1000u - 4 * 100, waves[0].startTimestamp);
  EXPECT_EQ(0u, waves[0].segmentCount);
  EXPECT_EQ(0.25, waves[1].channeloffset[0]);
  EXPECT_EQ(3u, waves[1].segmentCount);
  EXPECT_EQ(2000u, node->lastChunkTimestamp());
  EXPECT_EQ(0u, node->currentValue().timestamp);  // not changed by appending

  // The path is the node's own, so the refusal must come from the value type; a count of 1 keeps
  // the event from passing as an empty one.
  TestEvent other(QZ_VALUE_TYPE_DEMOD_SAMPLE, "/dev1/scopes/0/wave");
  other.setCount(1).setBytes(64);
  VORLIX_EXPECT_THROW_TEXT(other.appendTo(*node), QZException, "Attempt to append non-scope event to scope data");
  EXPECT_EQ(2u, node->lastDataChunk().samples.size());

  auto old = nodeFor<CoreScopeWave>(QZ_VALUE_TYPE_SCOPE_WAVE_OLD, QZ_API_LEVEL_1);
  TestEvent v1(QZ_VALUE_TYPE_SCOPE_WAVE_OLD, "/dev1/scopes/0/wave");
  // The old layout has the inputs at 8 and 12, the sample count at 20 and the 16-bit samples from
  // byte 24 on.
  v1.putF64(0, 1e-6).putU32(8, 2).putU32(12, 3).putU32(16, 0xFFFF).putU32(20, 2).putU16(24, 7).putU16(26, 8);
  v1.setCount(1);
  old->lastDataChunk().continuousTime.lastTimestamp = 9;
  v1.appendTo(*old);
  const CoreScopeWave& wave = old->lastDataChunk().samples.at(0);
  EXPECT_EQ(1u, wave.flags);
  EXPECT_EQ(2u, wave.channelinput[0]);
  EXPECT_EQ(3u, wave.triggerinput);
  EXPECT_EQ((CoreScopeWave::Samples<int16_t>{7, 8}), wave.dataInt16);
  EXPECT_EQ(9u, old->lastChunkTimestamp());  // old records carry no timestamp
}

TEST(AppendData, PulseWidthRecordBecomesOneWave) {
  auto node = nodeFor<CorePwaWave>(QZ_VALUE_TYPE_PWA_WAVE);
  TestEvent event(QZ_VALUE_TYPE_PWA_WAVE, "/dev1/pwas/0/wave");
  // A 48-byte header, with the number of bins at 28, is followed by 32 bytes per bin: three
  // doubles and a 32-bit count, padded. Two bins end at 48 + 2 * 32 = 112.
  event.putU64(0, 4000).putU64(8, 10).putU32(16, 1).putU32(20, 2).putU32(24, 3).putU32(28, 2).putF64(32, 1e3);
  event.putU8(40, 4).putU8(41, 5).putU8(42, 6).putU8(43, 7);
  event.putF64(48, 0.5).putF64(56, 1.5).putF64(64, 2.5).putU32(72, 9);
  event.putF64(80, 3.5).putF64(88, 4.5).putF64(96, 5.5).putU32(104, 11).setBytes(112).setCount(1);
  event.appendTo(*node);
  const CorePwaWave& wave = node->lastDataChunk().samples.at(0);
  EXPECT_EQ(4000u, wave.timestamp);
  EXPECT_EQ(3u, wave.harmonic);
  EXPECT_EQ(1e3, wave.frequency);
  EXPECT_EQ(7u, wave.commensurable);
  ASSERT_EQ(2u, wave.bins.size());
  EXPECT_EQ(11u, wave.bins[1].countbin);
  EXPECT_EQ(4.5, wave.bins[1].x);
  // No value written above is a NaN, so the reserved fields cannot have been read from the record.
  EXPECT_TRUE(std::isnan(wave.bins[0].reserved0));
  EXPECT_TRUE(std::isnan(wave.bins[1].reserved1));
  EXPECT_EQ(4000u, node->lastChunkTimestamp());
  EXPECT_EQ(2u, node->currentValue().bins.size());
  EXPECT_EQ(1u, CorePwaWave().harmonic);
}


// The node gathers blocks until the total is reached: 6 of 10 elements append nothing, and 6 + 4
// complete the vector. The chunk is created at that point too, so an unfinished transfer leaves
// the node empty.
TEST(AppendData, VectorTransferAppendsOneVectorWhenComplete) {
  auto node = std::make_unique<qzData<CoreVectorData>>(true);  // no chunk yet
  vectorBlockEvent(0, 10, 0, 6).appendTo(*node);
  EXPECT_TRUE(node->empty());  // the first chunk comes with the first vector
  vectorBlockEvent(1, 10, 6, 4).appendTo(*node);
  ASSERT_EQ(1u, node->chunkCount());
  ASSERT_EQ(1u, node->lastDataChunk().samples.size());
  const CoreVectorData& vector = node->lastDataChunk().samples[0];
  EXPECT_EQ(500u, vector.timestamp());
  EXPECT_EQ(0u, vector.flags());
  EXPECT_EQ(1u, vector.elementType());
  EXPECT_EQ(10u, vector.elementCount());
  // Elements take two bytes here, so element 9 starts at byte 18, and its low byte holds its
  // index.
  EXPECT_EQ(9, (*vector.data())[18]);
  EXPECT_EQ(500u, node->lastChunkTimestamp());
  // The node's current value is a fresh vector for the next transfer.
  EXPECT_EQ(0u, node->currentValue().elementCount());
  // The buffers are compared by address: were they shared, the next transfer would write into the
  // vector already stored.
  EXPECT_NE(vector.data().get(), node->currentValue().data().get());

  // Two complete one-block transfers in one event, blocks 304 bytes apart.
  TestEvent twice(QZ_VALUE_TYPE_VECTOR_DATA, "/dev1/awgs/0/waveform/waves/0");
  for (uint64_t ts : {600u, 700u}) {
    // The empty braces zero the fields not set below, so each block reads as the first and only
    // one of its transfer.
    QZVectorData block{};
    block.timeStamp = ts;
    block.totalElements = 4;
    block.blockElements = 4;
    block.elementType = 1;
    block.data[0] = static_cast<uint8_t>(ts / 100);
    twice.add(block);
  }
  twice.appendTo(*node);
  ASSERT_EQ(3u, node->lastDataChunk().samples.size());
  EXPECT_EQ(700u, node->lastDataChunk().samples[2].timestamp());
  EXPECT_EQ(7, (*node->lastDataChunk().samples[2].data())[0]);
}

// The event's path is foreign to all three module nodes, so the missing exception shows that they
// return before any path check; path and contents stay as they were. QzNodeNone throws instead of
// ignoring the event.
TEST(AppendData, ModuleWavesIgnoreEventsAndBaseNodesRefuseThem) {
  TestEvent event = testing::demodEvent({1}, "/foreign/path");
  qzData<CoreSweeperWave> sweeper(true);
  qzData<CoreSpectrumWave> spectrum(true);
  qzData<CoreAdvisorWave> advisor(true);
  for (QzNode* node : std::initializer_list<QzNode*>{&sweeper, &spectrum, &advisor}) {
    node->setPath("/dev1/sweep");
    EXPECT_NO_THROW(event.appendTo(*node));
    EXPECT_TRUE(node->empty());
    EXPECT_EQ("/dev1/sweep", node->path());
  }
  QzNodeNone none;
  VORLIX_EXPECT_THROW_TEXT(event.appendTo(none), QZException, "Cannot assign data to QzNode.");
}

// These nodes are constructed directly and start without a chunk, unlike those of nodeFor. The
// order of steps decides who notices: a demodulator event of count 0 returns before it looks for a
// chunk, while an old tree change event counts itself in the chunk first and so throws even when
// empty.
TEST(AppendData, NodeWithoutChunkRefusesWhereAChunkIsNeeded) {
  const std::string text = "Accessing last data chunk on empty data.";
  qzData<CoreDemodSample> demod(true);
  testing::demodEvent({}).appendTo(demod);  // count 0 returns first
  VORLIX_EXPECT_THROW_TEXT(testing::demodEvent({1}).appendTo(demod), QZAPIException, text);

  qzData<CoreTreeChange> tree(false);
  TestEvent empty(QZ_VALUE_TYPE_TREE_CHANGE_DATA_OLD, "/zi/tree");
  VORLIX_EXPECT_THROW_TEXT(empty.appendTo(tree), QZAPIException, text);  // the old form counts first
  qzData<CoreString> strings(true);
  VORLIX_EXPECT_THROW_TEXT(TestEvent(QZ_VALUE_TYPE_BYTE_ARRAY_TS, "/x").appendTo(strings), QZAPIException, text);
}

// Two blocks of a transfer of uint16 elements in one event, 304 bytes apart: block
// 0 fills its slot with 4 elements but claims `claimed`; block 1 holds `second`
// elements from offset 4, all written after its header.
TestEvent blocksInOneEvent(uint32_t claimed, uint32_t second) {
  TestEvent event = vectorBlockEvent(0, 4 + second, 0, 4);
  // Replaces the true count of 4 after the block was built, so the claim can differ from the 8
  // data bytes that really lie in the slot.
  event.putU32(offsetof(QZVectorData, blockElements), claimed);
  TestEvent next = vectorBlockEvent(1, 4 + second, 4, second);
  event.addBytes(next.event().data, next.bytes());
  return event;
}

TEST(AppendData, VectorBlocksOfOneEventAreReadInsideTheirSlots) {
  // The last block runs on beyond its slot to the end of the valid bytes.
  qzData<CoreVectorData> node(true);
  // Block 1 holds 6 elements, 12 bytes, which is 4 more than a slot has room for. As no block
  // follows, it may run on; with the 4 elements of block 0 that makes 10 elements, or 20 bytes.
  blocksInOneEvent(4, 6).appendTo(node);
  ASSERT_EQ(1u, node.chunkCount());
  ASSERT_EQ(1u, node.lastDataChunk().samples.size());
  const std::vector<uint8_t>& bytes = *node.lastDataChunk().samples[0].data();
  ASSERT_EQ(20u, bytes.size());
  for (uint16_t i = 0; i < 10; ++i) EXPECT_EQ(i, bytes[2 * i]) << i;
}

// Events whose own data claims more than the bytes that arrived: each is refused
// with a clear message and leaves the node as it was.
TEST(AppendData, RecordsThatDoNotFitTheValidBytesAreRefused) {
  struct Case {
    const char* name;
    uint32_t valueType;
    QZAPIVersion_enum level;
    std::function<TestEvent()> event;
    const char* text;
  };
  const std::string path = "/dev1/x";
  // The valid bytes reach to the end of the furthest write unless setBytes says otherwise: a
  // length at 0 and "abc" at 4 give 7. The needed bytes follow from what the event claims: 4 + 100
  // = 104 for that byte array, 48 + 3 * 32 = 144 for three bins, 88 + 2 * 100 = 288 for the scope
  // samples.
  const Case cases[] = {
      {"demodulator samples", 3, QZ_API_LEVEL_6,
       [] { TestEvent e = testing::demodEvent({1, 2, 3}, "/dev1/x"); e.setBytes(128); return e; },
       "Event data of node '/dev1/x' too short for 3 elements of 64 bytes: 192 bytes needed, 128 valid."},
      {"untimestamped doubles", 1, QZ_API_LEVEL_6,
       [&] { TestEvent e = TestEvent(1, path); e.putF64(0, 1.0).setCount(2); return e; },
       "Event data of node '/dev1/x' too short for 2 values of 8 bytes: 16 bytes needed, 8 valid."},
      {"byte array length", 7, QZ_API_LEVEL_6,
       [&] { TestEvent e = TestEvent(7, path); e.putU32(0, 100).putText(4, "abc").setCount(1); return e; },
       "Event data of node '/dev1/x' too short for a byte array of 100 bytes: 104 bytes needed, 7 valid."},
      {"timestamped byte array header", 38, QZ_API_LEVEL_6,
       [&] { TestEvent e = TestEvent(38, path); e.putU64(0, 1).setCount(1); return e; },
       "Event data of node '/dev1/x' too short for a byte array header: 12 bytes needed, 8 valid."},
      {"tree change name", 48, QZ_API_LEVEL_6,
       [&] { TestEvent e = TestEvent(48, path); e.putU64(0, 1).putU32(8, 1).putText(12, "dev").setCount(1); return e; },
       "Event data of node '/dev1/x' too short for 1 tree changes of 48 bytes: 48 bytes needed, 15 valid."},
      {"async reply", 50, QZ_API_LEVEL_6, [&] { TestEvent e = TestEvent(50, path); e.putU64(0, 1).setCount(1); return e; },
       "Event data of node '/dev1/x' too short for 1 elements of 24 bytes: 24 bytes needed, 8 valid."},
      {"pulse-width bins", 8, QZ_API_LEVEL_6,
       [&] { TestEvent e = TestEvent(8, path); e.putU32(28, 3).putU8(47, 0).putF64(48, 0).setCount(1); return e; },
       "Pulse-width record with 3 bins needs 144 bytes, but the event holds only 56."},
      {"scope samples", 35, QZ_API_LEVEL_6,
       [] { TestEvent e = scopeEvent(QZ_VALUE_TYPE_SCOPE_WAVE, 10, 100); e.setBytes(88 + 100); return e; },
       "Scope record of value type 35 needs 288 bytes, but the event holds only 188."},
      {"extended scope header", 36, QZ_API_LEVEL_6,
       [] { TestEvent e = scopeEvent(QZ_VALUE_TYPE_SCOPE_WAVE_EX, 10, 0); e.setBytes(200); return e; },
       "Scope record of value type 36 needs 376 bytes, but the event holds only 200."},
      {"vector block header", 67, QZ_API_LEVEL_6, [] { TestEvent e = vectorBlockEvent(0, 4, 0, 4); e.setBytes(100); return e; },
       "Event data of node '/dev1/awgs/0/waveform/waves/0' too short for the header of vector block 0: 296 bytes "
       "needed, 100 valid."},
      {"vector block data", 67, QZ_API_LEVEL_6, [] { TestEvent e = vectorBlockEvent(0, 4, 0, 4); e.setBytes(300); return e; },
       "Event data of node '/dev1/awgs/0/waveform/waves/0' too short for vector block 0 with 8 data bytes: 304 "
       "bytes needed, 300 valid."},
      // Block 0's own 8 bytes and 12 of block 1's header are no 10 elements.
      {"vector block beyond its slot", 67, QZ_API_LEVEL_6, [] { return blocksInOneEvent(10, 4); },
       "Vector block 0 of node '/dev1/awgs/0/waveform/waves/0' claims 20 data bytes, more than the 8 of its slot."},
      {"more valid bytes than the data area", 3, QZ_API_LEVEL_6,
       [] { TestEvent e = testing::demodEvent({1}, "/dev1/x"); e.setBytes(kQZEventDataSize + 1); return e; },
       "Event of node '/dev1/x' reports 4194305 data bytes, more than its data area holds."},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::unique_ptr<QzNode> node = makeNode(static_cast<QZValueType_enum>(c.valueType), c.level);
    TestEvent event = c.event();
    VORLIX_EXPECT_THROW_TEXT(event.appendTo(*node), QZAPIException, c.text);
    // A node from makeNode may already own a chunk, so the check is that no chunk holds a sample,
    // not that there is no chunk.
    EXPECT_TRUE(node->allChunksEmpty());
  }
}

TEST(AppendData, DataPointerOutsideTheDataAreaIsRefused) {
  auto node = nodeFor<CoreDemodSample>(QZ_VALUE_TYPE_DEMOD_SAMPLE);
  TestEvent event = testing::demodEvent({1}, "/dev1/x");
  // 64 bytes hold one whole sample, so the refusal is due to where the data lies and not to its
  // size.
  std::vector<uint8_t> elsewhere(64);
  event.event().value = elsewhere.data();
  VORLIX_EXPECT_THROW_TEXT(event.appendTo(*node), QZAPIException,
                           "Event data of node '/dev1/x' does not lie in the event's data area.");

  // A pointer into the area leaves the bytes before it out of the valid bytes.
  TestEvent shifted = testing::demodEvent({1, 2}, "/dev1/x");
  // Moves the start on by one 64-byte sample, which leaves 64 of the 128 valid bytes. One element
  // fits and is the one with timestamp 2; two would need 128 bytes and are refused.
  shifted.event().value = shifted.event().data + 64;
  shifted.setCount(1).appendTo(*node);
  EXPECT_EQ(2u, node->lastDataChunk().samples.at(0).timestamp);
  shifted.setCount(2);
  EXPECT_THROW(shifted.appendTo(*node), QZAPIException);
}

// The fields get distinct values, so that a swapped or shifted one shows. Both events go into one
// node, and back() picks the sample just appended.
TEST(AppendData, DemodulatorElementsKeepEveryField) {
  auto node = nodeFor<CoreDemodSample>(QZ_VALUE_TYPE_DEMOD_SAMPLE);
  TestEvent event(QZ_VALUE_TYPE_DEMOD_SAMPLE, "/dev1/demods/0/sample");
  event.add(CoreDemodSample{10, 1, 2, 3, 4, 5, 6, 7, 8});
  // Shift the elements off 8-byte alignment to take the unaligned path as well.
  TestEvent unaligned(QZ_VALUE_TYPE_DEMOD_SAMPLE, "/dev1/demods/0/sample");
  std::memcpy(unaligned.event().data + 3, event.event().data, 64);
  unaligned.event().value = unaligned.event().data + 3;
  // The memcpy went straight into the data area, so the valid bytes must be stated by hand: 3
  // skipped bytes and 64 of the sample.
  unaligned.setBytes(67).setCount(1);
  for (TestEvent* e : {&event, &unaligned}) {
    e->appendTo(*node);
    const CoreDemodSample& s = node->lastDataChunk().samples.back();
    EXPECT_EQ(10u, s.timestamp);
    EXPECT_EQ(1.0, s.x);
    EXPECT_EQ(4.0, s.phase);
    EXPECT_EQ(5u, s.dio);
    EXPECT_EQ(6u, s.trigger);
    EXPECT_EQ(8.0, s.auxin1);
  }
}

}  // namespace
}  // namespace vorlix
