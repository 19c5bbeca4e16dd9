#include "nodedata/stream_storage.h"

#include <gtest/gtest.h>

#include <sys/resource.h>

#include <cstdlib>
#include <fstream>
#include <memory>
#include <string>

#include "nodedata/qz_data.h"
#include "nodedata/testsupport/node_test_util.h"
#include "nodedata/testsupport/test_event.h"

namespace vorlix {
namespace {

using testing::demodEvent;
using testing::timestampsOf;

std::unique_ptr<qzData<CoreDemodSample>> demodNode(const std::vector<uint64_t>& timestamps) {
  auto node = std::make_unique<qzData<CoreDemodSample>>(true);
  node->setChunkCount(1);
  node->setTimeBase(1e-6);
  if (!timestamps.empty()) demodEvent(timestamps).appendTo(*node);
  return node;
}

TEST(StreamStorage, CountsRatesAndRoom) {
  EXPECT_EQ(0.0, streamedSampleRate(*demodNode({})));
  EXPECT_EQ(0.0, streamedSampleRate(*demodNode({1000})));
  EXPECT_EQ(0.0, streamedSampleRate(*demodNode({1000, 1000})));
  EXPECT_EQ(0.0, streamedSampleRate(*demodNode({1000, 900})));  // backwards
  auto node = demodNode({1000, 1100, 1200});
  EXPECT_DOUBLE_EQ(10000.0, streamedSampleRate(*node));  // 100 us apart
  node->growBy(1);
  demodEvent({1300}).appendTo(*node);
  EXPECT_EQ(4u, streamedSampleCount(*node));
  EXPECT_EQ(0.0, streamedSampleRate(*node));  // the last chunk's samples only

  reserveStreamedSamples(*node, 500);
  EXPECT_GE(node->lastDataChunk().samples.capacity(), 500u);
  EXPECT_EQ(node->lastDataChunk().samples.capacity() - 1, streamedRoom(*node));
  EXPECT_EQ(sizeof(CoreDemodSample), streamedSampleBytes(*node));
  EXPECT_EQ((std::vector<uint64_t>{1300}), timestampsOf(node->lastDataChunk()));
  const size_t capacity = node->lastDataChunk().samples.capacity();
  reserveStreamedSamples(*node, 10);
  EXPECT_EQ(capacity, node->lastDataChunk().samples.capacity());
  // Beyond what any stream brings: bounded, not refused.
  reserveStreamedSamples(*node, UINT64_MAX);
  EXPECT_LE(node->lastDataChunk().samples.capacity() * sizeof(CoreDemodSample), uint64_t{4} << 30);

  // Nodes of other sample types are left alone.
  qzData<CoreVectorData> vectors(true);
  vectors.setChunkCount(1);
  testing::vectorBlockEvent(0, 2, 0, 2).appendTo(vectors);
  EXPECT_EQ(0u, streamedSampleCount(vectors));
  EXPECT_EQ(0u, streamedRoom(vectors));
  EXPECT_EQ(0u, streamedSampleBytes(vectors));
  reserveStreamedSamples(vectors, 100);
  EXPECT_LT(vectors.lastDataChunk().samples.capacity(), 100u);
}

// Room that cannot be had in full is granted as far as memory allows: a process
// limited to a few hundred megabytes of address space still gets room. Runs in a
// child process and exits 0 when it did.
[[noreturn]] void reserveUnderAnAddressSpaceLimit() {
  auto node = demodNode({1000, 1100});
  std::ifstream status("/proc/self/status");
  uint64_t used = 0;
  for (std::string line; std::getline(status, line);) {
    if (line.rfind("VmSize:", 0) == 0) used = std::stoull(line.substr(7)) * 1024;
  }
  rlimit limit{};
  getrlimit(RLIMIT_AS, &limit);
  limit.rlim_cur = used + (uint64_t{512} << 20);
  if (used == 0 || setrlimit(RLIMIT_AS, &limit) != 0) std::exit(3);
  reserveStreamedSamples(*node, UINT64_MAX);
  const uint64_t bytes = node->lastDataChunk().samples.capacity() * sizeof(CoreDemodSample);
  const bool kept = timestampsOf(node->lastDataChunk()) == std::vector<uint64_t>{1000, 1100};
  std::exit(kept && bytes >= (uint64_t{128} << 20) && bytes <= (uint64_t{512} << 20) ? 0 : 1);
}

TEST(StreamStorageDeathTest, RoomIsGrantedAsFarAsMemoryAllows) {
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
  GTEST_SKIP() << "the sanitizers' allocators end the program when memory cannot be had";
#endif
  EXPECT_EXIT(reserveUnderAnAddressSpaceLimit(), ::testing::ExitedWithCode(0), "");
}

// Storage moves only from a chunk that nobody else holds, only into a node of
// the same type, and only when it is larger than the node's own; the node keeps
// its samples.
TEST(StreamStorage, AdoptsOnlyStorageNobodyElseHolds) {
  const auto spareWith = [](size_t capacity) {
    auto spare = demodNode({1, 2, 3});
    spare->lastDataChunk().samples.reserve(capacity);
    return spare;
  };
  auto node = demodNode({10, 20});

  qzData<CoreDouble> doubles(true);
  doubles.setChunkCount(1);
  doubles.lastDataChunk().samples.reserve(1000);
  EXPECT_FALSE(adoptStreamedStorage(*node, doubles));

  auto shared = spareWith(1000);
  const auto otherOwner = shared->chunks().back();
  EXPECT_FALSE(adoptStreamedStorage(*node, *shared));
  EXPECT_EQ((std::vector<uint64_t>{1, 2, 3}), timestampsOf(*otherOwner));

  node->lastDataChunk().samples.reserve(2000);
  EXPECT_FALSE(adoptStreamedStorage(*node, *spareWith(1000)));

  auto spare = spareWith(5000);
  const CoreDemodSample* storage = spare->lastDataChunk().samples.data();
  EXPECT_TRUE(adoptStreamedStorage(*node, *spare));
  EXPECT_EQ(storage, node->lastDataChunk().samples.data());
  EXPECT_EQ((std::vector<uint64_t>{10, 20}), timestampsOf(node->lastDataChunk()));
  EXPECT_TRUE(spare->lastDataChunk().samples.empty());
}

}  // namespace
}  // namespace vorlix
