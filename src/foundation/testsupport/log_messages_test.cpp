#include "foundation/testsupport/log_messages.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>

#include "foundation/logger.h"

namespace vorlix {
namespace {

// Tests start and end a log capture while threads they started (a simulated
// server, a connection's reader) keep logging: ending a capture must not race
// with them, what they write after the end must go nowhere harmful, and their
// lines must reach the next capture in the console's format.
TEST(LogMessages, ThreadsLoggingWhileCapturesComeAndGo) {
  struct Writer {
    std::atomic<bool> stop{false};
    std::thread thread{[this] {
      while (!stop) {
        VORLIX_LOG(warning) << "still logging";
        std::this_thread::sleep_for(std::chrono::microseconds(100));
      }
    }};
    ~Writer() {
      stop = true;
      thread.join();
    }
  } writer;
  // The bound only ends a run that would otherwise wait for ever.
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  for (int round = 0; round < 20; ++round) {
    testing::LogMessages log;
    while (!log.contains("warning", "still logging") && std::chrono::steady_clock::now() < until) {
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    ASSERT_TRUE(log.contains("warning", "still logging"))
        << "round " << round << ":\n" << log.capture().consoleText().substr(0, 500);
  }
}

}  // namespace
}  // namespace vorlix
