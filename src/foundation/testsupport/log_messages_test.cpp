#include "foundation/testsupport/log_messages.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>

#include "foundation/logger.h"

namespace vorlix {
namespace {

// A test reads and ends its log while threads it started (a simulated server, a
// connection's reader) still write to it: neither the reading nor the ending may
// race with them, and what they write after the end goes nowhere harmful.
TEST(LogMessages, ThreadsThatStillLogWhileTheLogIsReadAndEnded) {
  std::atomic<bool> stop{false};
  std::atomic<uint64_t> written{0};
  std::thread writer([&] {
    while (!stop) {
      VORLIX_LOG(warning) << "still logging";
      ++written;
      std::this_thread::sleep_for(std::chrono::microseconds(100));
    }
  });
  for (int round = 0; round < 20; ++round) {
    testing::LogMessages log;
    // Wait until the writer has reached this log, however busy the machine is.
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (!log.contains("warning", "still logging") && std::chrono::steady_clock::now() < until) {
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    EXPECT_TRUE(log.contains("warning", "still logging"));
  }
  stop = true;
  writer.join();
  EXPECT_GT(written.load(), 0u);
}

}  // namespace
}  // namespace vorlix
