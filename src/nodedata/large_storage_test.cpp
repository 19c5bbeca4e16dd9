#include "nodedata/large_storage.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "foundation/testsupport/huge_pages.h"
#include "nodedata/core_samples.h"

namespace vorlix {
namespace {

using testing::hugePagesAdvised;

// Reserving keeps the samples in order, whatever their type, and large storage
// is advised to be backed by huge pages, small storage not.
TEST(LargeStorage, ReservingKeepsTheSamplesAndAdvisesHugePagesForLargeStorage) {
  const size_t large = kLargeStorageBytes / sizeof(CoreDemodSample) + 1;
  for (const size_t capacity : {size_t{1000}, large}) {
    SCOPED_TRACE(capacity);
    std::vector<CoreDemodSample> samples(3);
    for (uint64_t i = 0; i < samples.size(); ++i) samples[i].timestamp = 10 * i;
    reserveSamples(samples, capacity);
    EXPECT_GE(samples.capacity(), capacity);
    ASSERT_EQ(samples.size(), 3u);
    EXPECT_EQ(samples[2].timestamp, 20u);
    if (capacity != large) {
      EXPECT_FALSE(hugePagesAdvised(samples.data()));
    } else if (testing::kernelTakesHugePageAdvice()) {
      EXPECT_TRUE(hugePagesAdvised(samples.data() + capacity / 2));
    }
  }
  // Samples that own memory move over.
  std::vector<CoreString> texts{CoreString{5, std::string(100, 'a')}, CoreString{6, "b"}};
  reserveSamples(texts, kLargeStorageBytes / sizeof(CoreString) + 1);
  ASSERT_EQ(texts.size(), 2u);
  EXPECT_EQ(texts[0].value, std::string(100, 'a'));
  EXPECT_EQ(texts[1].timestamp, 6u);
  // Less than held: nothing changes.
  const CoreString* storage = texts.data();
  reserveSamples(texts, 1);
  EXPECT_EQ(texts.data(), storage);
}

}  // namespace
}  // namespace vorlix
