#include "foundation/task_queue.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <future>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "foundation/testsupport/thread_state.h"

namespace vorlix::threading {
namespace {

using namespace std::chrono_literals;

class FunctionTask : public Task {
 public:
  explicit FunctionTask(std::function<void(const Task&)> body) : body_(std::move(body)) {}
  void execute() override { body_(*this); }

 private:
  std::function<void(const Task&)> body_;
};

std::unique_ptr<Task> task(std::function<void(const Task&)> body) {
  return std::make_unique<FunctionTask>(std::move(body));
}

TEST(TaskQueue, FailingTaskDoesNotStopTheOthersAndComesBackInOrder) {
  TaskQueue queue;
  std::vector<int> ran;
  bool startedSeen = false;
  queue.addTask(task([&](const Task& self) {
    startedSeen = self.started();
    ran.push_back(1);
  }));
  queue.addTask(task([&](const Task&) {
    ran.push_back(2);
    throw std::runtime_error("second");
  }));
  queue.addTask(task([&](const Task&) { ran.push_back(3); }));
  EXPECT_FALSE(queue.empty());
  queue.runAll();
  EXPECT_TRUE(queue.empty());
  EXPECT_EQ(ran, (std::vector<int>{1, 2, 3}));
  EXPECT_TRUE(startedSeen);

  try {
    queue.collectFinished();
    ADD_FAILURE() << "no rethrow";
  } catch (const std::runtime_error& e) {
    EXPECT_STREQ(e.what(), "second");
  }
  EXPECT_NO_THROW(queue.collectFinished());  // the third result
  EXPECT_NO_THROW(queue.collectFinished());
}

// The taken callback runs between taking the batch and running it: a task
// queued from it waits for the next call, and nothing queued means no call.
// `taken` runs as the batch is taken, before its first task; a task queued while
// the batch runs waits for the next call. A flag raised by `queued` and lowered
// by `taken` (as a module's interrupt flag is) is down while the batch's own
// tasks run and up again once a later task is queued.
TEST(TaskQueue, TakenRunsAsTheBatchIsTakenAndQueuedAsItsTaskIsQueued) {
  TaskQueue queue;
  std::vector<std::string> order;
  int takenCalls = 0;
  bool raised = false;
  const auto raise = [&] { raised = true; };
  queue.runAll([&] { ++takenCalls; });
  EXPECT_EQ(takenCalls, 0);

  queue.addTask(task([&](const Task&) {
                  order.push_back(raised ? "first raised" : "first");
                  queue.addTask(task([&](const Task&) { order.push_back("later"); }), raise);
                }),
                raise);
  EXPECT_TRUE(raised);
  queue.addTask(task([&](const Task&) { order.push_back(raised ? "second raised" : "second"); }), raise);
  queue.runAll([&] {
    ++takenCalls;
    order.push_back("taken");
    raised = false;
  });
  EXPECT_EQ(takenCalls, 1);
  EXPECT_EQ(order, (std::vector<std::string>{"taken", "first", "second raised"}));
  EXPECT_TRUE(raised);
  EXPECT_FALSE(queue.empty());
  queue.runAll();
  EXPECT_EQ(order.back(), "later");
  EXPECT_TRUE(queue.empty());
}

TEST(TaskQueue, CollectFinishedStopsAtATaskThatHasNotRun) {
  TaskQueue queue;
  queue.addTask(task([](const Task&) { throw std::runtime_error("first"); }));
  queue.runAll();
  queue.addTask(task([](const Task&) { throw std::runtime_error("later"); }));
  EXPECT_THROW(queue.collectFinished(), std::runtime_error);
  EXPECT_NO_THROW(queue.collectFinished());  // "later" has not run: nothing removed
  queue.runAll();
  try {
    queue.collectFinished();
    ADD_FAILURE() << "no rethrow";
  } catch (const std::runtime_error& e) {
    EXPECT_STREQ(e.what(), "later");
  }
}

TEST(TaskQueue, WaitEmptyWithZeroTimeOutReturnsAtOnce) {
  TaskQueue queue;
  EXPECT_TRUE(queue.waitEmpty(0));
  EXPECT_TRUE(queue.waitEmpty(-5));
  queue.addTask(task([](const Task&) {}));
  const auto before = std::chrono::steady_clock::now();
  EXPECT_FALSE(queue.waitEmpty(0));
  EXPECT_FALSE(queue.waitEmpty(20));
  EXPECT_LT(std::chrono::steady_clock::now() - before, 2s);
  EXPECT_TRUE(queue.empty() == false);
}

// A deadline that overflowed would lie in the past and end the wait at once, with
// the task still queued. The task is queued before the module thread exists, so the
// wait always has a run to end it; the run comes once the waiter has blocked, so a
// wait that ends too early is seen.
TEST(TaskQueue, HugeTimeOutDoesNotOverflow) {
  TaskQueue queue;
  bool ran = false;
  queue.addTask(task([&](const Task&) { ran = true; }));
  const pid_t waiter = testing::currentThreadId();
  std::thread module([&] {
    while (!testing::threadBlocked(waiter)) std::this_thread::sleep_for(1ms);
    queue.runAll();
  });
  EXPECT_TRUE(queue.waitEmpty(INT64_MAX));
  module.join();
  EXPECT_TRUE(ran);
}

// Several API threads wait for one drain: all of them wake when the module thread
// has run the queue, long before their own deadline.
TEST(TaskQueue, DrainWakesEveryWaiter) {
  TaskQueue queue;
  queue.addTask(task([](const Task&) {}));
  constexpr int kWaiters = 4;
  std::atomic<int> waiting{0};
  std::atomic<int> woken{0};
  std::vector<std::thread> waiters;
  const auto before = std::chrono::steady_clock::now();
  for (int i = 0; i < kWaiters; ++i) {
    waiters.emplace_back([&] {
      ++waiting;
      if (queue.waitEmpty(30000)) ++woken;
    });
  }
  while (waiting < kWaiters) std::this_thread::sleep_for(1ms);
  std::this_thread::sleep_for(50ms);  // let them reach the wait
  queue.runAll();
  for (auto& waiter : waiters) waiter.join();
  EXPECT_EQ(woken, kWaiters);
  EXPECT_LT(std::chrono::steady_clock::now() - before, 10s);
}

// A slow task holds up nobody but the module thread: while it runs, tasks are
// queued, the queue is not empty (the batch has not been applied) and a wait ends
// at its own time-out. The calls run on threads of their own so that a call that
// blocks fails the test instead of hanging it.
TEST(TaskQueue, ASlowTaskBlocksNoCaller) {
  TaskQueue queue;
  std::mutex gateLock;
  std::condition_variable gateChanged;
  bool gateOpen = false;
  std::atomic<bool> slowRunning{false};
  std::atomic<int> ran{0};
  queue.addTask(task([&](const Task&) {
    slowRunning = true;
    std::unique_lock<std::mutex> guard(gateLock);
    gateChanged.wait(guard, [&] { return gateOpen; });
    ++ran;
  }));
  std::thread module([&] {
    queue.runAll();
    queue.runAll();  // the task queued while the first batch ran
  });
  while (!slowRunning) std::this_thread::sleep_for(1ms);

  const auto returnsWhileBlocked = [](const char* name, std::function<void()> call) {
    auto done = std::async(std::launch::async, std::move(call));
    if (done.wait_for(10s) != std::future_status::ready) ADD_FAILURE() << name << " waited for the slow task";
    return done;
  };
  auto added = returnsWhileBlocked("addTask", [&] { queue.addTask(task([&](const Task&) { ++ran; })); });
  auto empty = std::async(std::launch::async, [&] { return queue.empty(); });
  auto waited = std::async(std::launch::async, [&] { return queue.waitEmpty(20); });
  for (auto* call : {&empty, &waited}) {
    if (call->wait_for(10s) != std::future_status::ready) ADD_FAILURE() << "empty or waitEmpty waited for the task";
  }
  {
    std::lock_guard<std::mutex> guard(gateLock);
    gateOpen = true;
  }
  gateChanged.notify_all();
  added.get();
  EXPECT_FALSE(empty.get());
  EXPECT_FALSE(waited.get());
  EXPECT_TRUE(queue.waitEmpty(30000));
  module.join();
  EXPECT_EQ(ran, 2);
  EXPECT_NO_THROW(queue.collectFinished());
}

TEST(TaskQueue, AddTaskFromOtherThreadsWhileTheModuleRuns) {
  TaskQueue queue;
  std::atomic<int> executed{0};
  std::atomic<bool> done{false};
  std::thread module([&] {
    while (!done) {
      queue.runAll();
      std::this_thread::sleep_for(100us);
    }
    queue.runAll();
  });
  std::vector<std::thread> api;
  for (int t = 0; t < 3; ++t) {
    api.emplace_back([&] {
      for (int i = 0; i < 100; ++i) {
        queue.addTask(task([&](const Task&) { ++executed; }));
        if (i % 10 == 0) queue.waitEmpty(1000);
        queue.collectFinished();
      }
    });
  }
  for (auto& thread : api) thread.join();
  done = true;
  module.join();
  EXPECT_EQ(executed, 300);
}

}  // namespace
}  // namespace vorlix::threading
