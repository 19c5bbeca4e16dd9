#include "foundation/exception_carrier.h"

#include <gtest/gtest.h>

#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

namespace vorlix::threading {
namespace {

std::exception_ptr failure(const std::string& text) { return std::make_exception_ptr(std::runtime_error(text)); }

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

TEST(ExceptionCarrier, CloseDropsNewFailuresAndReopenEmpties) {
  ExceptionCarrier carrier(4);
  carrier.push(failure("queued"));
  carrier.close();
  carrier.push(failure("dropped"));
  EXPECT_EQ(rethrownText(carrier), "queued");
  EXPECT_EQ(carrier.popOldest(), nullptr);

  carrier.push(failure("dropped too"));
  EXPECT_EQ(carrier.popOldest(), nullptr);
  carrier.reopen();
  carrier.push(failure("a"));
  carrier.close();
  carrier.reopen();  // empties the queue
  EXPECT_EQ(carrier.popOldest(), nullptr);
  carrier.push(failure("b"));
  EXPECT_EQ(rethrownText(carrier), "b");
}

TEST(ExceptionCarrier, ConcurrentPushesRespectTheBound) {
  ExceptionCarrier carrier(100);
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&] {
      for (int i = 0; i < 50; ++i) carrier.push(failure("x"));
    });
  }
  for (auto& thread : threads) thread.join();
  int count = 0;
  while (carrier.popOldest()) ++count;
  EXPECT_EQ(count, 100);
}

}  // namespace
}  // namespace vorlix::threading
