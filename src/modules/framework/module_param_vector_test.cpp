/*
 * Checks the element conversions and the vector parameter built on them. The conversion tests pack
 * typed values into raw payloads and compare what toElementVector makes of them for each target
 * type. The parameter tests bind a parameter to a plain vector and a callback counter, then watch
 * the stored value, the bound field, the change record and the logged warnings to tell a vector
 * set from a fill.
 */
#include "modules/framework/module_param_vector.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <limits>

#include "foundation/testsupport/log_messages.h"
#include "foundation/vector_element_type.h"
#include "nodedata/core_node_tree.h"
#include "nodedata/core_vector_data.h"
#include "nodedata/qz_data.h"

namespace vorlix {
namespace {

// Packs the values in the host's byte order, followed by extraBytes bytes of 0xAB filler. S is not
// checked against elementType, so each caller must pair them correctly.
template <class S>
CoreVectorData payload(uint32_t elementType, std::initializer_list<S> values, size_t extraBytes = 0) {
  std::vector<uint8_t> bytes(values.size() * sizeof(S) + extraBytes, 0xAB);
  size_t offset = 0;
  for (S v : values) {
    std::memcpy(bytes.data() + offset, &v, sizeof(S));
    offset += sizeof(S);
  }
  return CoreVectorData(elementType, std::move(bytes));
}

TEST(ToElementVectorTest, ToDouble) {
  struct Case {
    const char* what;
    CoreVectorData in;
    std::vector<double> out;
  };
  // The largest uint64, 2^64 - 1, has no exact double and rounds to 2^64; read as signed it would
  // come out as -1. The payload with trailing bytes holds 8 + 4 bytes, and 12 / 8 leaves one
  // element.
  const Case cases[] = {
      {"uint8", payload<uint8_t>(QZ_VECTOR_ELEMENT_TYPE_UINT8, {1, 2, 255}), {1.0, 2.0, 255.0}},
      {"uint16", payload<uint16_t>(QZ_VECTOR_ELEMENT_TYPE_UINT16, {65535, 0}), {65535.0, 0.0}},
      {"uint32", payload<uint32_t>(QZ_VECTOR_ELEMENT_TYPE_UINT32, {4294967295u}), {4294967295.0}},
      {"uint64 largest stays positive",
       payload<uint64_t>(QZ_VECTOR_ELEMENT_TYPE_UINT64, {~uint64_t{0}}),
       {18446744073709551616.0}},
      {"float", payload<float>(QZ_VECTOR_ELEMENT_TYPE_FLOAT, {-1.5f, 0.25f}), {-1.5, 0.25}},
      {"double with 4 trailing bytes", payload<double>(QZ_VECTOR_ELEMENT_TYPE_DOUBLE, {3.25}, 4), {3.25}},
      {"asciiz with its terminating zero",
       payload<uint8_t>(QZ_VECTOR_ELEMENT_TYPE_ASCIIZ, {'A', 0xFF, 0}),
       {65.0, -1.0, 0.0}},
      {"complex_float", payload<float>(QZ_VECTOR_ELEMENT_TYPE_COMPLEX_FLOAT, {1.0f, 2.0f}), {}},
      {"complex_double", payload<double>(QZ_VECTOR_ELEMENT_TYPE_COMPLEX_DOUBLE, {1.0, 2.0}), {}},
      {"unknown", payload<uint8_t>(9, {1, 2}), {}},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(c.out, toElementVector<double>(c.in.elementType(), c.in)) << c.what;
  }
}

TEST(ToElementVectorTest, ToFloatAndUnsignedTargets) {
  // For the unsigned targets -1.5 truncates to -1 and wraps to the type's maximum, 300.7 becomes
  // 300 (44 in 8 bits, as 300 - 256), and -0.5 truncates to 0. The double nearest 1e30 is a
  // multiple of 2^47, so its low 32 bits are zero and only the 64-bit target keeps something of
  // it.
  const CoreVectorData doubles = payload<double>(QZ_VECTOR_ELEMENT_TYPE_DOUBLE, {-1.5, 300.7, 2.9, -0.5, 1e30});
  // The source type is taken from the first argument, not from the payload's own element type, so
  // the number here must match the payload.
  EXPECT_EQ((std::vector<uint8_t>{255, 44, 2, 0, 0}), toElementVector<uint8_t>(5, doubles));
  EXPECT_EQ((std::vector<uint16_t>{65535, 300, 2, 0, 0}), toElementVector<uint16_t>(5, doubles));
  EXPECT_EQ((std::vector<uint32_t>{4294967295u, 300, 2, 0, 0}), toElementVector<uint32_t>(5, doubles));
  EXPECT_EQ((std::vector<uint64_t>{~uint64_t{0}, 300, 2, 0, 0x4675000000000000ull}),
            toElementVector<uint64_t>(5, doubles));
  EXPECT_EQ((std::vector<float>{-1.5f, 300.7f, 2.9f, -0.5f, 1e30f}), toElementVector<float>(5, doubles));

  const CoreVectorData nonFinite =
      payload<double>(QZ_VECTOR_ELEMENT_TYPE_DOUBLE,
                      {std::numeric_limits<double>::quiet_NaN(), -std::numeric_limits<double>::infinity()});
  EXPECT_EQ((std::vector<uint32_t>{0, 0}), toElementVector<uint32_t>(5, nonFinite));
  EXPECT_EQ(std::numeric_limits<float>::infinity(),
            toElementVector<float>(5, payload<double>(QZ_VECTOR_ELEMENT_TYPE_DOUBLE, {1e300})).at(0));

  const CoreVectorData text = payload<uint8_t>(QZ_VECTOR_ELEMENT_TYPE_ASCIIZ, {0xFF, 'a'});
  // The byte 0xFF is sign-extended to -1 before it is widened, which sets every bit of the target.
  EXPECT_EQ((std::vector<uint64_t>{~uint64_t{0}, 97}), toElementVector<uint64_t>(6, text));
  EXPECT_EQ((std::vector<uint16_t>{65535, 97}), toElementVector<uint16_t>(6, text));

  const CoreVectorData wide = payload<uint64_t>(QZ_VECTOR_ELEMENT_TYPE_UINT64, {0x1234567890ABCDEFull});
  EXPECT_EQ((std::vector<uint32_t>{0x90ABCDEFu}), toElementVector<uint32_t>(3, wide));
  EXPECT_EQ((std::vector<uint8_t>{0xEF}), toElementVector<uint8_t>(3, wide));
  EXPECT_EQ((std::vector<float>{static_cast<float>(0x1234567890ABCDEFull)}), toElementVector<float>(3, wide));

  const CoreVectorData floats = payload<float>(QZ_VECTOR_ELEMENT_TYPE_FLOAT, {-3.75f, 70000.0f});
  // -3.75 truncates to -3 and wraps to 65536 - 3 = 65533; 70000 - 65536 = 4464.
  EXPECT_EQ((std::vector<uint16_t>{65533, 4464}), toElementVector<uint16_t>(4, floats));
}

// What a parameter under test refers to by reference or pointer. Declare it before the parameter
// so that it outlives it.
struct Bound {
  std::mutex mutex;
  std::vector<double> field;
  int callbacks = 0;
};

// Each addToTreeIfTracked between the steps takes up the recorded change, so the next hasChanged
// speaks only of the set that follows it.
TEST(ModuleParamVectorTest, SetComparesExactly) {
  Bound bound;
  ModuleParamVector<double> param(
      bound.mutex, "fir/coefficients", {}, std::make_unique<ModuleValueRef<std::vector<double>>>(&bound.field),
      [&bound] { ++bound.callbacks; }, ModuleParam::kDeprecated);
  param.markTracked();
  CoreNodeTree tree;
  param.addToTreeIfTracked(tree);

  testing::LogMessages log;
  param.set(std::vector<double>{}, false);  // empty on empty
  EXPECT_FALSE(param.hasChanged());
  param.set(std::vector<double>{1.0, 2.0}, false);
  EXPECT_EQ((std::vector<double>{1.0, 2.0}), bound.field);
  EXPECT_EQ(1, bound.callbacks);
  param.addToTreeIfTracked(tree);
  param.set(std::vector<double>{1.0, 2.0}, false);  // same values: nothing
  EXPECT_FALSE(param.hasChanged());
  EXPECT_EQ(1, bound.callbacks);
  // Three sets so far, two of which stored nothing because the value was equal.
  EXPECT_EQ(3u, log.messages("warning").size());  // the warning comes with every set

  const double nan = std::numeric_limits<double>::quiet_NaN();
  param.set(std::vector<double>{nan}, false);
  param.addToTreeIfTracked(tree);
  param.set(std::vector<double>{nan}, false);  // a NaN is never equal: recorded again
  EXPECT_TRUE(param.hasChanged());
  EXPECT_EQ(3, bound.callbacks);  // the bound field compares exactly too: both NaN writes report a change

  param.set(std::vector<double>{-0.0}, false);
  param.addToTreeIfTracked(tree);
  param.set(std::vector<double>{0.0}, false);  // -0.0 equals 0.0
  EXPECT_FALSE(param.hasChanged());
  param.set(std::vector<double>{5.0}, true);
  // The fourth call came from {-0.0}, which replaced the NaN; 0.0 compared equal and 5.0 was set
  // silently.
  EXPECT_EQ(4, bound.callbacks);
}

TEST(ModuleParamVectorTest, FillsKeepTheLengthAndRecordNothing) {
  Bound bound;
  ModuleParamVector<double> param(
      bound.mutex, "taps", {1.0, 2.0, 3.0}, std::make_unique<ModuleValueRef<std::vector<double>>>(&bound.field),
      [&bound] { ++bound.callbacks; }, ModuleParam::kDeprecated);
  param.markTracked();
  CoreNodeTree tree;
  param.addToTreeIfTracked(tree);
  testing::LogMessages log;
  // The cast picks the overload: a plain 4 converts equally well to int64_t and double, and the
  // call would be ambiguous.
  param.set(int64_t{4}, false);
  EXPECT_EQ((std::vector<double>{4.0, 4.0, 4.0}), param.value());
  param.set(0.5, false);
  EXPECT_EQ((std::vector<double>{0.5, 0.5, 0.5}), param.value());
  // Neither the constructor nor a fill writes to the bound field, so it never received the three
  // initial elements.
  EXPECT_TRUE(bound.field.empty());
  EXPECT_EQ(0, bound.callbacks);
  EXPECT_FALSE(param.hasChanged());
  EXPECT_TRUE(log.messages("warning").empty());

  std::mutex mutex;
  ModuleParamVector<uint8_t> bytes(mutex, "b", {1, 2}, std::make_unique<ModuleValueRefVoid<std::vector<uint8_t>>>(), {},
                                   1);
  // -1.5 truncates to -1, whose low 8 bits are 255; below, 300 keeps 300 - 256 = 44.
  bytes.set(-1.5, false);
  EXPECT_EQ((std::vector<uint8_t>{255, 255}), bytes.value());
  bytes.set(int64_t{300}, false);
  EXPECT_EQ((std::vector<uint8_t>{44, 44}), bytes.value());
}

TEST(ModuleParamVectorTest, NodeHoldsTheValueOfItsElementType) {
  std::mutex mutex;
  ModuleParamVector<double> doubles(mutex, "d", {1.5, -2.0},
                                    std::make_unique<ModuleValueRefVoid<std::vector<double>>>(), {}, 1);
  ModuleParamVector<uint16_t> shorts(mutex, "s", {7, 8, 9},
                                     std::make_unique<ModuleValueRefVoid<std::vector<uint16_t>>>(), {}, 1);
  EXPECT_EQ("QZVectorData", doubles.typeName());
  EXPECT_EQ("QZVectorData", shorts.typeName());
  const auto node = doubles.toQzNode();
  // A cast to a reference throws std::bad_cast if the node is of another class, which fails the
  // test.
  const auto& data = dynamic_cast<const qzData<CoreVectorData>&>(*node);
  EXPECT_FALSE(data.timestamped());
  const CoreVectorData& value = data.chunks().at(0)->samples.at(0);
  EXPECT_EQ(uint32_t{QZ_VECTOR_ELEMENT_TYPE_DOUBLE}, value.elementType());
  // Reading the payload back through toElementVector shows that toQzNode stored both the bytes and
  // the matching type code.
  EXPECT_EQ((std::vector<double>{1.5, -2.0}), toElementVector<double>(value.elementType(), value));
  // The node is kept in a variable because shortValue refers into it.
  const auto shortNode = shorts.toQzNode();
  const CoreVectorData& shortValue =
      dynamic_cast<const qzData<CoreVectorData>&>(*shortNode).chunks().at(0)->samples.at(0);
  EXPECT_EQ(uint32_t{QZ_VECTOR_ELEMENT_TYPE_UINT16}, shortValue.elementType());
  // Counts elements, not bytes: three uint16 values occupy 6 bytes.
  EXPECT_EQ(3u, shortValue.elementCount());
}

}  // namespace
}  // namespace vorlix
