/*
 * Checks node creation against a table of value type codes, and the refusal of codes outside it.
 * Each table row goes through makeEmptyNode and both makeNode overloads, and the dynamic type, the
 * timestamped flag and the chunk state of the results are compared. The refusal test compares the
 * full exception text, including how the code is printed.
 */
#include "nodedata/make_node.h"

#include <gtest/gtest.h>

#include <typeindex>

#include "foundation/qz_exception.h"
#include "nodedata/qz_data.h"
#include "nodedata/testsupport/node_test_util.h"
#include "nodedata/testsupport/test_event.h"

namespace vorlix {
namespace {

// One expected mapping: the class and flag that a code must give at one API level. A code whose
// class depends on the level takes several rows.
struct Accepted {
  uint32_t code;
  QZAPIVersion_enum level;
  std::type_index type;
  bool timestamped;
};

// The expected dynamic type for sample type T, in a form that a table row can store and compare.
template <class T>
std::type_index node() {
  return std::type_index(typeid(qzData<T>));
}

TEST(MakeNode, EveryAcceptedValueTypeMakesItsNodeClass) {
  // Codes are written as numbers, so a changed enumerator value fails here. Code 38 has rows at
  // levels 0, 5 and 6 because its class changes from std::string to CoreString between 5 and 6.
  const Accepted table[] = {
      {1, QZ_API_LEVEL_6, node<CoreDouble>(), false},
      {2, QZ_API_LEVEL_6, node<CoreInteger>(), false},
      {3, QZ_API_LEVEL_6, node<CoreDemodSample>(), true},
      {4, QZ_API_LEVEL_1, node<CoreScopeWave>(), false},
      {5, QZ_API_LEVEL_6, node<CoreAuxInSample>(), true},
      {6, QZ_API_LEVEL_6, node<CoreDioSample>(), true},
      {7, QZ_API_LEVEL_6, node<std::string>(), false},
      {8, QZ_API_LEVEL_6, node<CorePwaWave>(), true},
      {16, QZ_API_LEVEL_6, node<CoreTreeChange>(), false},
      {32, QZ_API_LEVEL_6, node<CoreDouble>(), true},
      {33, QZ_API_LEVEL_6, node<CoreInteger>(), true},
      {34, QZ_API_LEVEL_6, node<CoreComplex>(), true},
      {35, QZ_API_LEVEL_4, node<CoreScopeWave>(), true},
      {36, QZ_API_LEVEL_5, node<CoreScopeWave>(), true},
      {38, QZ_API_LEVEL_0, node<std::string>(), true},
      {38, QZ_API_LEVEL_5, node<std::string>(), true},
      {38, QZ_API_LEVEL_6, node<CoreString>(), true},
      {46, QZ_API_LEVEL_6, node<CoreCounterSample>(), true},
      {47, QZ_API_LEVEL_6, node<CoreTriggerSample>(), true},
      {48, QZ_API_LEVEL_6, node<CoreTreeChange>(), true},
      {50, QZ_API_LEVEL_6, node<CoreAsyncReply>(), true},
      {67, QZ_API_LEVEL_6, node<CoreVectorData>(), true},
      {68, QZ_API_LEVEL_6, node<CoreImpedanceSample>(), true},
      {69, QZ_API_LEVEL_6, node<DorvanWaveformVectorData>(), true},
      {70, QZ_API_LEVEL_6, node<DorvanResultLoggerVectorData>(), true},
      {71, QZ_API_LEVEL_6, node<DorvanScopeVectorData>(), true},
      {72, QZ_API_LEVEL_6, node<DorvanDemodulatorVectorData>(), true},
  };
  for (const Accepted& row : table) {
    SCOPED_TRACE(row.code);
    const auto type = static_cast<QZValueType_enum>(row.code);
    std::unique_ptr<QzNode> empty = makeEmptyNode(type, row.level);
    // typeid of the dereferenced pointer gives the class actually constructed, not the QzNode
    // base.
    EXPECT_EQ(row.type, std::type_index(typeid(*empty)));
    EXPECT_EQ(row.timestamped, empty->timestamped());
    EXPECT_EQ(0u, empty->chunkCount());

    // The event carries a path so that the check for an empty path below shows that makeNode does
    // not copy it.
    testing::TestEvent event(row.code, "/dev1/x");
    std::unique_ptr<QzNode> both[] = {makeNode(type, row.level), makeNode(event.event(), row.level)};
    for (const std::unique_ptr<QzNode>& made : both) {
      EXPECT_EQ(row.type, std::type_index(typeid(*made)));
      EXPECT_EQ(row.timestamped, made->timestamped());
      // An assertion rather than an expectation, since the header checks below need a chunk to
      // look at.
      ASSERT_EQ(1u, made->chunkCount());
      EXPECT_TRUE(made->allChunksEmpty());
      EXPECT_EQ(0u, made->getLastChunkHeader()->flags);
      EXPECT_EQ(0u, made->getLastChunkHeader()->createdtimestamp);
      EXPECT_EQ("", made->path());
    }
  }
}

TEST(MakeNode, RefusesValueTypesThatMakeNoNode) {
  // Mostly gaps between and next to accepted codes, such as 9 after 8 and 73 after 72. All of them
  // fit a positive int32_t, so the unsigned text built here equals the signed one in the message.
  for (uint32_t code : {0u, 9u, 37u, 49u, 64u, 65u, 66u, 73u, 0x7FFFFFFFu}) {
    SCOPED_TRACE(code);
    const auto type = static_cast<QZValueType_enum>(code);
    const std::string text = "Unknown node type (" + std::to_string(code) + "). Consider to upgrade the Tellis API.";
    VORLIX_EXPECT_THROW_TEXT(makeEmptyNode(type, QZ_API_LEVEL_6), QZException, text);
    VORLIX_EXPECT_THROW_TEXT(makeNode(type, QZ_API_LEVEL_6), QZException, text);
  }
  VORLIX_EXPECT_THROW_TEXT(makeNode(static_cast<QZValueType_enum>(64), QZ_API_LEVEL_6), QZException,
                           "Unknown node type (64). Consider to upgrade the Tellis API.");
  // Above the int32_t range the message shows the negative value, so this text is spelled out
  // instead of built from the code.
  VORLIX_EXPECT_THROW_TEXT(makeNode(static_cast<QZValueType_enum>(0x80000000u), QZ_API_LEVEL_6), QZException,
                           "Unknown node type (-2147483648). Consider to upgrade the Tellis API.");
}

}  // namespace
}  // namespace vorlix
