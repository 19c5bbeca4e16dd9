#include "nodedata/large_storage.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "nodedata/core_samples.h"

namespace vorlix {
namespace {

// The flags of the mapping that holds `address`, from /proc/self/smaps ("hg":
// huge pages advised); empty when the file cannot be read.
std::string mappingFlags(const void* address) {
  std::ifstream smaps("/proc/self/smaps");
  const auto at = reinterpret_cast<uintptr_t>(address);
  bool inside = false;
  for (std::string line; std::getline(smaps, line);) {
    uintptr_t begin = 0;
    uintptr_t end = 0;
    char dash = 0;
    std::istringstream range(line);
    if (range >> std::hex >> begin >> dash >> end && dash == '-') {
      inside = begin <= at && at < end;
    } else if (inside && line.rfind("VmFlags:", 0) == 0) {
      return line.substr(8);
    }
  }
  return {};
}

bool hugePagesAdvised(const void* address) {
  std::istringstream flags(mappingFlags(address));
  for (std::string flag; flags >> flag;) {
    if (flag == "hg") return true;
  }
  return false;
}

bool kernelTakesAdvice() {
  std::vector<uint8_t> probe;
  probe.reserve(kLargeStorageBytes);
  return adviseLargeStorage(probe.data(), kLargeStorageBytes);
}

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
    } else if (kernelTakesAdvice()) {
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

TEST(LargeStorage, AdviceIsGivenOnlyForLargeRegions) {
  std::vector<uint8_t> small;
  small.reserve(kLargeStorageBytes / 2);
  EXPECT_FALSE(adviseLargeStorage(small.data(), kLargeStorageBytes / 2));
  EXPECT_FALSE(adviseLargeStorage(nullptr, kLargeStorageBytes));
  if (!kernelTakesAdvice()) GTEST_SKIP() << "the kernel has no transparent huge pages";
  std::vector<uint8_t> large;
  large.reserve(kLargeStorageBytes);
  EXPECT_TRUE(adviseLargeStorage(large.data(), kLargeStorageBytes));
  EXPECT_TRUE(hugePagesAdvised(large.data() + kLargeStorageBytes / 2));
}

}  // namespace
}  // namespace vorlix
