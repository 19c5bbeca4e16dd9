/*
 * Checks that the default preprocessor hands on the caller's memory from one shared object, and
 * that a value made without caller memory reads from its own buffer and refuses impossible
 * reservations.
 */
#include "foundation/value_preprocessor.h"

#include <gtest/gtest.h>

#include <thread>
#include <vector>

#include "foundation/qz_exception.h"

namespace vorlix {
namespace {

TEST(ValuePreprocessor, DefaultPassesTheCallersElements) {
  const ValuePreprocessor& preprocessor = defaultValuePreprocessor();
  EXPECT_EQ(preprocessor.name(), "DefaultValuePreprocessor");
  const double values[] = {1.0, 2.0, 3.0};
  const PreprocessedValue result = preprocessor.preprocess(values, QZ_VECTOR_ELEMENT_TYPE_DOUBLE, 3);
  // Equal addresses show that the elements were not copied.
  EXPECT_EQ(result.data(), reinterpret_cast<const uint8_t*>(values));
  EXPECT_TRUE(result.buffer.empty());
  EXPECT_EQ(result.elementType(), QZ_VECTOR_ELEMENT_TYPE_DOUBLE);
  EXPECT_EQ(result.count, 3u);
}

TEST(ValuePreprocessor, DefaultIsOneObjectForAllThreads) {
  std::vector<const ValuePreprocessor*> seen(4);
  std::vector<std::thread> threads;
  // Each thread writes its own slot, so no lock is needed; the joins come before the slots are
  // read.
  for (size_t i = 0; i < seen.size(); ++i) threads.emplace_back([&, i] { seen[i] = &defaultValuePreprocessor(); });
  for (auto& thread : threads) thread.join();
  for (const auto* p : seen) EXPECT_EQ(p, &defaultValuePreprocessor());
}

TEST(PreprocessedValue, BufferAndReserve) {
  PreprocessedValue value(QZ_VECTOR_ELEMENT_TYPE_COMPLEX_DOUBLE);
  EXPECT_EQ(value.count, 0u);
  EXPECT_EQ(value.data(), value.buffer.data());
  value.reserve(3);
  // Three elements of 16 bytes need 48 bytes. Reserving changes capacity, not count, which is set
  // by hand below.
  EXPECT_GE(value.buffer.capacity(), 48u);
  value.buffer.assign(48, 1);
  value.count = 3;
  EXPECT_EQ(value.data(), value.buffer.data());

  PreprocessedValue unknown(static_cast<QZVectorElementType_enum>(9));
  try {
    unknown.reserve(1);
    ADD_FAILURE();
  } catch (const QZTypeMismatchException& e) {
    EXPECT_STREQ(e.what(), "Unknown vector element type 9");
  }
  PreprocessedValue huge(QZ_VECTOR_ELEMENT_TYPE_COMPLEX_DOUBLE);
  // UINT64_MAX / 8 is 2^61 - 1 elements, above the 2^60 - 1 that fit at 16 bytes each.
  EXPECT_THROW(huge.reserve(UINT64_MAX / 8), std::length_error);
}

}  // namespace
}  // namespace vorlix
