#include "foundation/chunk_name_generator.h"

#include <gtest/gtest.h>

#include <regex>
#include <thread>

namespace vorlix {
namespace {

TEST(ChunkNameGenerator, OneNamePerKeyAndCounterWraps) {
  ChunkNameGenerator names;
  const std::string first = names.next(7);
  EXPECT_TRUE(std::regex_match(first, std::regex(R"(000 \d{2}:\d{2}:\d{2}\.\d{4})"))) << first;
  std::this_thread::sleep_for(std::chrono::milliseconds(2));
  EXPECT_EQ(names.next(7), first);  // same key, same name although time passed

  EXPECT_TRUE(names.next(8).starts_with("001 "));
  for (uint64_t key = 9; key < 1007; ++key) names.next(key);  // names 002..999
  EXPECT_TRUE(names.next(1007).starts_with("000 "));  // the 1001st distinct key
  EXPECT_TRUE(names.next(7).starts_with("001 "));     // an old key is new again
}

TEST(ChunkNameGenerator, KeyZeroOnAFreshGeneratorGetsAName) {
  ChunkNameGenerator names;
  EXPECT_TRUE(names.next(0).starts_with("000 "));
  EXPECT_TRUE(names.next(0).starts_with("000 "));
}

}  // namespace
}  // namespace vorlix
