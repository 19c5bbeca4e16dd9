#include "compiler/eval/eval_results.h"

#include <gtest/gtest.h>

#include <memory>
#include <thread>
#include <vector>

namespace vorlix::compiler {
namespace {

// Results are made in bursts larger than the store of dropped blocks keeps,
// dropped on the thread that made them or on another, and made again: each is
// a fresh, empty results that holds what it is given.
TEST(MakeResults, GivesFreshResultsAcrossDropsAndThreads) {
  constexpr size_t kBurst = 10000;  // more than a thread's store keeps
  const auto fill = [](std::vector<std::shared_ptr<EvalResults>>& all) {
    for (size_t i = 0; i < kBurst; ++i) {
      all.push_back(makeResults());
      all.back()->text = "statement " + std::to_string(i);
      all.back()->elementId = static_cast<int32_t>(i);
    }
  };
  std::vector<std::shared_ptr<EvalResults>> all;
  for (int round = 0; round < 3; ++round) {
    fill(all);
    for (size_t i = 0; i < kBurst; ++i) {
      ASSERT_EQ(all[i]->text, "statement " + std::to_string(i));
      ASSERT_EQ(all[i]->elementId, static_cast<int32_t>(i));
    }
    if (round == 1) {
      // Dropped on a thread of their own, whose store then goes with it.
      std::thread([moved = std::move(all)]() mutable { moved.clear(); }).join();
    }
    all.clear();
    const std::shared_ptr<EvalResults> again = makeResults();
    EXPECT_TRUE(again->text.empty());
    EXPECT_TRUE(again->asmEntries.empty());
    EXPECT_EQ(again->elementId, -1);
  }
  // Made on another thread, dropped here.
  std::thread([&all, &fill] { fill(all); }).join();
  EXPECT_EQ(all.size(), kBurst);
  all.clear();
}

// A results dropped at a thread's exit, after the thread's store of blocks is
// gone, goes back to the heap.
struct HeldToTheEnd {
  std::shared_ptr<EvalResults> results;
};
thread_local HeldToTheEnd heldToTheEnd;

TEST(MakeResults, ResultsDroppedAfterTheStoreAreFreed) {
  std::thread([] {
    heldToTheEnd.results = nullptr;  // made before the store, so it goes after it
    std::vector<std::shared_ptr<EvalResults>> early(10);
    for (auto& results : early) {
      results = makeResults();
    }
    early.clear();  // into the store
    heldToTheEnd.results = makeResults();
    heldToTheEnd.results->text = "kept to the end";
  }).join();
  SUCCEED();
}

}  // namespace
}  // namespace vorlix::compiler
