/*
 * Checks the carrier's order, bound, closing and reopening, its behaviour across fork, and pushes
 * from several threads. Failures are made as std::runtime_error with a distinct text where order
 * matters, so that the text read back tells which entry came out. The tests mostly drain through
 * rethrownText(), and use popOldest() to confirm that nothing is left.
 */
#include "foundation/exception_carrier.h"

#include <gtest/gtest.h>

#include <chrono>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "foundation/testsupport/forked_child.h"

namespace vorlix::threading {
namespace {

std::exception_ptr failure(const std::string& text) { return std::make_exception_ptr(std::runtime_error(text)); }

// Turns the two outcomes of rethrowOldest() into text: the message of the rethrown error, or
// "nothing" when the call returns normally because the queue was empty.
std::string rethrownText(ExceptionCarrier& carrier) {
  try {
    carrier.rethrowOldest();
  } catch (const std::runtime_error& e) {
    return e.what();
  }
  return "nothing";
}

TEST(ExceptionCarrier, KeepsTheOldestUpToItsCapacity) {
  ExceptionCarrier carrier(2);
  carrier.push(failure("1"));
  carrier.push(failure("2"));
  carrier.push(failure("3"));
  EXPECT_EQ(rethrownText(carrier), "1");
  EXPECT_EQ(rethrownText(carrier), "2");
  EXPECT_EQ(rethrownText(carrier), "nothing");
  EXPECT_EQ(carrier.popOldest(), nullptr);
}

TEST(ExceptionCarrier, CapacityZeroKeepsNothing) {
  ExceptionCarrier carrier(0);
  carrier.push(failure("1"));
  EXPECT_EQ(carrier.popOldest(), nullptr);
}

// Reopening hands over what was queued, oldest first, and keeps nothing.
TEST(ExceptionCarrier, CloseDropsNewFailuresAndReopenTakesWhatWasQueued) {
  ExceptionCarrier carrier(4);
  carrier.push(failure("queued"));
  carrier.close();
  carrier.push(failure("dropped"));
  EXPECT_EQ(rethrownText(carrier), "queued");
  EXPECT_EQ(carrier.popOldest(), nullptr);

  // Draining a closed carrier does not open it: there is room here, yet the push is still dropped
  // until reopen() is called.
  carrier.push(failure("dropped too"));
  EXPECT_EQ(carrier.popOldest(), nullptr);
  EXPECT_TRUE(carrier.reopen().empty());
  carrier.push(failure("a"));
  carrier.push(failure("b"));
  carrier.close();
  const std::vector<std::exception_ptr> taken = carrier.reopen();
  EXPECT_EQ(carrier.size(), 0u);
  ASSERT_EQ(taken.size(), 2u);
  for (size_t k = 0; k < taken.size(); ++k) {
    try {
      std::rethrow_exception(taken[k]);
    } catch (const std::runtime_error& e) {
      EXPECT_STREQ(e.what(), k == 0 ? "a" : "b");
    }
  }
  carrier.push(failure("c"));
  EXPECT_EQ(rethrownText(carrier), "c");
}

// A process made by fork neither raises nor hands over what its parent's
// threads queued (the parent does); what it queues itself it raises as
// anywhere. The parent keeps its own.
TEST(ExceptionCarrier, AForkedChildDropsWhatItsParentQueued) {
  ExceptionCarrier carrier(4);
  carrier.push(failure("the parent's"));
  carrier.push(failure("the parent's too"));
  // The child reports through its result: 1 means inherited entries were visible, 2 that its own
  // failure did not come back, 3 that reopen() still returned something, and 7 that all checks
  // held.
  const std::optional<int> child = vorlix::testing::runForked(
      [&] {
        if (carrier.size() != 0) return 1;
        carrier.push(failure("the child's"));
        if (rethrownText(carrier) != "the child's") return 2;
        return carrier.reopen().empty() ? 7 : 3;
      },
      std::chrono::seconds(60));
  EXPECT_EQ(child, 7);
  EXPECT_EQ(rethrownText(carrier), "the parent's");
  // Two were queued and one was just rethrown, so one remains; the child's clearing touched only
  // its own copy of the queue.
  EXPECT_EQ(carrier.size(), 1u);
}

TEST(ExceptionCarrier, ConcurrentPushesRespectTheBound) {
  ExceptionCarrier carrier(100);
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&] {
      for (int i = 0; i < 50; ++i) carrier.push(failure("x"));
    });
  }
  // All pushes must end before the draining starts, since a pop would free a slot for a later
  // push. With 4 * 50 = 200 attempts against 100 slots, exactly 100 stay.
  for (auto& thread : threads) thread.join();
  int count = 0;
  while (carrier.popOldest()) ++count;
  EXPECT_EQ(count, 100);
}

}  // namespace
}  // namespace vorlix::threading
