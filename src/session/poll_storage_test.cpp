#include "session/poll_storage.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "nodedata/qz_data.h"

namespace vorlix {
namespace {

constexpr const char* kPath = "/dev8/demods/0/sample";
// 1 MiB of demodulator samples: enough for a holder's rate to be judged.
constexpr uint64_t kRateJudged = (uint64_t{1} << 20) / sizeof(CoreDemodSample);

using Holder = qzData<CoreDemodSample>;

void append(Holder& node, uint64_t n, uint64_t spacing = 1) {
  auto& samples = node.lastDataChunk().samples;
  const uint64_t first = samples.empty() ? 0 : samples.back().timestamp + spacing;
  for (uint64_t i = 0; i < n; ++i) {
    CoreDemodSample sample{};
    sample.timestamp = first + i * spacing;
    samples.push_back(sample);
  }
}

// A poll holder: one chunk of `n` samples `spacing` ticks apart, at a time base of
// one microsecond per tick.
std::shared_ptr<Holder> holder(uint64_t n, uint64_t spacing = 1) {
  auto node = std::make_shared<Holder>(true);
  node->setChunkCount(1);
  node->setTimeBase(1e-6);
  append(*node, n, spacing);
  return node;
}

const std::vector<CoreDemodSample>& samplesOf(const Holder& node) { return node.lastDataChunk().samples; }

// A stream's first poll: the holder starts with room for what its timestamps say
// comes in the rest of the poll, once its first event holds enough samples to
// say it.
TEST(PollStorage, AFirstHolderHasRoomForWhatItsTimestampsSay) {
  PollStorage storage;
  storage.startPoll(0);
  auto node = holder(0);
  EXPECT_FALSE(storage.prepare(kPath, *node, 0, 0.5));
  append(*node, 1000, 100);  // 10,000 samples per second
  PollStorage::sizeFromFirstSamples(*node, 0.5);
  EXPECT_GE(samplesOf(*node).capacity(), 1000u + 4 * 5000u);
  EXPECT_LE(samplesOf(*node).capacity(), 1000u + 5 * 5000u);

  // Two samples a few ticks apart claim millions per second: too few to tell.
  auto sparse = holder(2, 10);
  const size_t capacity = samplesOf(*sparse).capacity();
  PollStorage::sizeFromFirstSamples(*sparse, 0.5);
  EXPECT_EQ(samplesOf(*sparse).capacity(), capacity);
}

// A holder out of room grows by doubling until it has filled for a while, then by
// what its rate brings in the rest of the poll; the samples it holds stay.
TEST(PollStorage, AHolderOutOfRoomGrowsByItsRateOnceItIsKnown) {
  struct Case {
    const char* name;
    double filledSeconds;  // since the holder started
    uint64_t held;
    uint64_t lowest;
    uint64_t highest;
  };
  // 8 s left of the poll; the holder is full (capacity = held).
  const Case cases[] = {
      {"too soon to judge", 0.001, kRateJudged, 2 * kRateJudged, 2 * kRateJudged},
      {"too little to judge", 1.0, kRateJudged / 2, kRateJudged, kRateJudged},
      // kRateJudged samples per second: room for four times what 8 s bring.
      {"rate known", 1.0, kRateJudged, kRateJudged + 32 * kRateJudged, kRateJudged + 33 * kRateJudged},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    PollStorage storage;
    storage.startPoll(0);
    auto node = holder(0);
    storage.prepare(kPath, *node, 0, 9);
    append(*node, c.held);
    node->lastDataChunk().samples.shrink_to_fit();
    storage.makeRoom(kPath, *node, 1024, c.filledSeconds, 8);
    EXPECT_GE(samplesOf(*node).capacity(), c.lowest);
    EXPECT_LE(samplesOf(*node).capacity(), c.highest + 1024);
    ASSERT_EQ(samplesOf(*node).size(), c.held);
    EXPECT_EQ(samplesOf(*node).back().timestamp, c.held - 1);
  }
}

// Once its rate is known, a holder whose storage cannot take the rest of the poll
// grows at once, while it holds little, and again only when its rate rises so far
// that the rest no longer fits; one whose storage suffices keeps it.
TEST(PollStorage, AHolderThatWillNotFitGrowsEarly) {
  PollStorage storage;
  storage.startPoll(0);
  auto tight = holder(0);
  auto roomy = holder(0);
  storage.prepare("/dev8/demods/0/sample", *tight, 0, 1);
  storage.prepare("/dev8/demods/1/sample", *roomy, 0, 1);
  // kRateJudged samples in 10 ms: 100 times kRateJudged per second, so about 99
  // times kRateJudged in the rest of the poll.
  append(*tight, kRateJudged);
  append(*roomy, kRateJudged);
  tight->lastDataChunk().samples.reserve(10 * kRateJudged);
  roomy->lastDataChunk().samples.reserve(200 * kRateJudged);
  const CoreDemodSample* roomyStorage = samplesOf(*roomy).data();

  storage.makeRoom("/dev8/demods/0/sample", *tight, 1024, 0.01, 0.99);
  storage.makeRoom("/dev8/demods/1/sample", *roomy, 1024, 0.01, 0.99);
  EXPECT_GE(samplesOf(*tight).capacity(), 4 * 99 * kRateJudged);
  EXPECT_EQ(samplesOf(*roomy).data(), roomyStorage);

  // The rate doubles: the rest of the poll still fits, the storage stays.
  const CoreDemodSample* tightStorage = samplesOf(*tight).data();
  append(*tight, 3 * kRateJudged);
  storage.makeRoom("/dev8/demods/0/sample", *tight, 1024, 0.02, 0.98);
  EXPECT_EQ(samplesOf(*tight).data(), tightStorage);
  EXPECT_EQ(samplesOf(*tight).size(), 4 * kRateJudged);

  // The rate more than triples again: the storage grows now, long before it is
  // full, and keeps the samples.
  append(*tight, 16 * kRateJudged);
  storage.makeRoom("/dev8/demods/0/sample", *tight, 1024, 0.03, 0.97);
  EXPECT_NE(samplesOf(*tight).data(), tightStorage);
  EXPECT_GE(samplesOf(*tight).capacity(), 20 * kRateJudged + 4 * 646 * kRateJudged);
  EXPECT_EQ(samplesOf(*tight).size(), 20 * kRateJudged);
  EXPECT_EQ(samplesOf(*tight).back().timestamp, 20 * kRateJudged - 1);
}

// The next poll of a path takes over the storage that the last one handed out,
// once the caller has let go of it, unless the stream has outgrown it or it was
// filled by a burst far beyond what the stream now brings.
TEST(PollStorage, TheNextPollTakesOverTheStorageOfTheLastOne) {
  struct Case {
    const char* name;
    uint64_t lastPollSamples;  // in one second
    uint64_t lastCapacity;
    uint64_t touchedBefore;    // samples the storage held in the poll before the last
    bool callerKeepsTree;
    bool takenOver;
  };
  constexpr uint64_t n = 1000;
  const Case cases[] = {
      {"steady", n, 4 * n, 0, false, true},
      {"caller keeps the tree", n, 4 * n, 0, true, false},
      {"outgrown", n, n + n / 4, 0, false, false},
      {"left by a burst", n, 400 * n, 100 * n, false, false},
      {"a burst is only one poll ago", 100 * n, 400 * n, 0, false, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    PollStorage storage(0);
    const auto poll = [&storage](uint64_t samples, uint64_t capacity) {
      storage.startPoll(0);
      auto node = holder(0);
      storage.prepare(kPath, *node, 0, 1);
      node->lastDataChunk().samples.reserve(capacity);
      append(*node, samples);
      CoreNodeTree tree;
      tree.emplace(kPath, node);
      storage.handedOut(tree, 1.0);
      return tree;
    };
    if (c.touchedBefore != 0) poll(c.touchedBefore, c.lastCapacity);
    CoreNodeTree last = poll(c.lastPollSamples, c.lastCapacity);
    const auto& lastNode = dynamic_cast<const Holder&>(*last.at(kPath));
    const CoreDemodSample* lastStorage = samplesOf(lastNode).data();
    if (!c.callerKeepsTree) last.clear();

    storage.startPoll(0);
    auto next = holder(0);
    EXPECT_TRUE(storage.prepare(kPath, *next, 0, 1));
    EXPECT_EQ(samplesOf(*next).data() == lastStorage, c.takenOver);
    // Whatever storage it has fits what the stream brought last time.
    EXPECT_GE(samplesOf(*next).capacity(), c.lastPollSamples + c.lastPollSamples / 2);
    if (c.callerKeepsTree) {
      EXPECT_EQ(samplesOf(lastNode).size(), c.lastPollSamples);
    }
  }
}

}  // namespace
}  // namespace vorlix
