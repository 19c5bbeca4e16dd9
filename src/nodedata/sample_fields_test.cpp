#include "nodedata/sample_fields.h"

#include <gtest/gtest.h>

#include <set>
#include <string>
#include <type_traits>

namespace vorlix {
namespace {

// A field added to a record but not to its table would be left out by every
// format that writes the table: the fields of a fixed-size record must fill it
// but for less than one alignment unit of padding. Their names are unique and
// "timestamp" comes first.
template <class S>
class SampleFieldsTest : public ::testing::Test {};

using SampleTypes = ::testing::Types<CoreDouble, CoreInteger, CoreComplex, CoreString, CoreDemodSample,
                                     CoreAuxInSample, CoreDioSample, CoreCounterSample, CoreTriggerSample,
                                     CoreImpedanceSample, CoreAsyncReply, CoreTreeChange>;
TYPED_TEST_SUITE(SampleFieldsTest, SampleTypes);

TYPED_TEST(SampleFieldsTest, FieldsFillTheRecordUnderUniqueNames) {
  using S = TypeParam;
  size_t bytes = 0;
  std::set<std::string> names;
  forEachSampleField<S>([&](auto field) {
    bytes += sizeof(typename decltype(field)::Value);
    names.insert(decltype(field)::kName);
  });
  if constexpr (std::is_trivially_copyable_v<S>) {
    EXPECT_LE(bytes, sizeof(S));
    EXPECT_GT(bytes + alignof(S), sizeof(S));
  }
  EXPECT_EQ(names.size(), kSampleFieldCount<S>);
  EXPECT_STREQ(sampleFieldNames<S>().front(), "timestamp");
}

}  // namespace
}  // namespace vorlix
