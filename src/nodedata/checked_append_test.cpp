/*
 * Checks the guarded append of device events to nodes. Events are built with the test helpers,
 * passed with their byte count and an API level to appendOrDrop, and the outcome is read from
 * three places: the return value, the newest chunk's samples and its dataloss mark. A refused
 * value must leave the samples as they were, mark the loss and log one warning, while a
 * sample-loss exception must still reach the caller. Value types are matched to node classes
 * through holdsValueType.
 */
#include "nodedata/checked_append.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "foundation/qz_exception.h"
#include "foundation/testsupport/log_messages.h"
#include "nodedata/make_node.h"
#include "nodedata/qz_data.h"
#include "nodedata/testsupport/test_event.h"

namespace vorlix {
namespace {

using testing::demodEvent;
using testing::TestEvent;

constexpr const char* kPath = "/dev1/demods/0/sample";

// Looks at the newest chunk only, and needs one to exist, since back() on an empty vector is
// undefined. The tests therefore call setChunkCount(1) first.
bool lossMarked(const qzData<CoreDemodSample>& node) { return node.chunks().back()->continuousTime.dataloss; }

TEST(CheckedAppend, NodesHoldTheClassesTheirValueTypesMake) {
  struct Case {
    uint32_t valueType;
    QZAPIVersion_enum level;
    bool demod;  // held by a demodulator sample node
    bool string;  // held by a std::string node
  } cases[] = {{QZ_VALUE_TYPE_DEMOD_SAMPLE, QZ_API_LEVEL_6, true, false},
               {QZ_VALUE_TYPE_DOUBLE_DATA_TS, QZ_API_LEVEL_6, false, false},
               {QZ_VALUE_TYPE_BYTE_ARRAY, QZ_API_LEVEL_6, false, true},
               {QZ_VALUE_TYPE_BYTE_ARRAY_TS, QZ_API_LEVEL_6, false, false},  // CoreString from level 6
               {QZ_VALUE_TYPE_BYTE_ARRAY_TS, static_cast<QZAPIVersion_enum>(5), false, true},
               {999, QZ_API_LEVEL_6, false, false}};
  // The same type can belong to different nodes by level: QZ_VALUE_TYPE_BYTE_ARRAY_TS fits the
  // string node at level 5 but not at level 6. The unknown type 999 fits neither.
  const qzData<CoreDemodSample> demod(true);
  const qzData<std::string> string(false);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.valueType);
    EXPECT_EQ(holdsValueType(demod, c.valueType, c.level), c.demod);
    EXPECT_EQ(holdsValueType(string, c.valueType, c.level), c.string);
  }
  // A double node takes both forms of doubles.
  const qzData<CoreDouble> doubles(true);
  EXPECT_TRUE(holdsValueType(doubles, QZ_VALUE_TYPE_DOUBLE_DATA, QZ_API_LEVEL_6));
  EXPECT_TRUE(holdsValueType(doubles, QZ_VALUE_TYPE_DOUBLE_DATA_TS, QZ_API_LEVEL_6));
}

TEST(CheckedAppend, ValuesThatDoNotFitAreDroppedAsLost) {
  vorlix::testing::LogMessages log(logging::Severity::warning);
  qzData<CoreDemodSample> node(true);
  node.setChunkCount(1);
  TestEvent good = demodEvent({100, 200});
  EXPECT_TRUE(appendOrDrop(node, good.event(), good.bytes(), QZ_API_LEVEL_6));
  EXPECT_FALSE(lossMarked(node));

  // Another type: not appended, whatever its bytes would read as.
  TestEvent other(QZ_VALUE_TYPE_DOUBLE_DATA_TS, kPath);
  other.add(CoreDouble{300, 1.5});
  EXPECT_FALSE(appendOrDrop(node, other.event(), other.bytes(), QZ_API_LEVEL_6));
  EXPECT_EQ(node.chunks().back()->samples.size(), 2u);
  EXPECT_TRUE(lossMarked(node));

  // The right type with too few bytes for its count.
  qzData<CoreDemodSample> fresh(true);
  fresh.setChunkCount(1);
  TestEvent cut = demodEvent({100, 200});
  // The event still announces two samples, but the size passed along is one byte short of them, so
  // even the first, complete sample must not be appended.
  cut.setBytes(cut.bytes() - 1);
  EXPECT_FALSE(appendOrDrop(fresh, cut.event(), cut.bytes(), QZ_API_LEVEL_6));
  EXPECT_TRUE(fresh.chunks().back()->samples.empty());
  EXPECT_TRUE(lossMarked(fresh));

  // Later values arrive as before.
  TestEvent later = demodEvent({300, 400});
  EXPECT_TRUE(appendOrDrop(node, later.event(), later.bytes(), QZ_API_LEVEL_6));
  EXPECT_EQ(node.chunks().back()->samples.size(), 4u);

  // One warning for each of the two refusals, in order: the wrong type, then the short event. The
  // two successful appends add none with this prefix.
  const auto warnings = log.startingWith("[warning] A value of '/dev1/demods/0/sample' was dropped as lost: ");
  ASSERT_EQ(warnings.size(), 2u);
  EXPECT_NE(warnings[0].find("its value type 32 is not that of the node."), std::string::npos) << warnings[0];
  EXPECT_NE(warnings[1].find("too short"), std::string::npos) << warnings[1];
}

TEST(CheckedAppend, SampleLossThatThrowsStillThrows) {
  qzData<CoreDemodSample> node(true);
  node.setChunkCount(1);
  node.setDetectSampleLoss(true);
  node.setThrowOnSampleLoss(true);
  node.setEquisampled(true);
  TestEvent first = demodEvent({100, 200, 300});
  EXPECT_TRUE(appendOrDrop(node, first.event(), first.bytes(), QZ_API_LEVEL_6));
  // The first samples are 100 apart, so 400 would come next, and starting at 600 leaves a gap.
  // With throwing switched on, appendOrDrop must not turn this exception into a dropped value.
  TestEvent gap = demodEvent({600, 700});
  EXPECT_THROW(appendOrDrop(node, gap.event(), gap.bytes(), QZ_API_LEVEL_6), QZAPISampleLoss);
}

TEST(CheckedAppend, MarkingLossLeavesANodeWithoutChunksAlone) {
  qzData<CoreDouble> empty(true);
  markSampleLoss(empty);
  EXPECT_TRUE(empty.chunks().empty());
  // Unlike the node above, the one from makeNode already has a chunk, so the mark has a place to
  // go.
  std::unique_ptr<QzNode> node = makeNode(QZ_VALUE_TYPE_DOUBLE_DATA_TS, QZ_API_LEVEL_6);
  markSampleLoss(*node);
  EXPECT_TRUE(dynamic_cast<qzData<CoreDouble>&>(*node).chunks().back()->continuousTime.dataloss);
}

}  // namespace
}  // namespace vorlix
