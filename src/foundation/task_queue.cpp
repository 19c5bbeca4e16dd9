/*
 * Lets threads queue tasks that another thread runs in batches through runAll. Each task leaves a
 * future in a second queue, where collectFinished picks up its outcome and rethrows a failure in
 * the caller's thread. The two queues have separate locks, so collecting results does not hold up
 * the running of tasks.
 */
#include "foundation/task_queue.h"

#include <chrono>

namespace vorlix::threading {
namespace {

using Clock = std::chrono::steady_clock;

// now + timeoutMs; now for a time-out of 0 or less; the largest time when the sum
// would overflow.
Clock::time_point deadlineAfter(Clock::time_point now, int64_t timeoutMs) {
  if (timeoutMs <= 0) return now;
  const auto remaining = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::time_point::max() - now);
  if (timeoutMs >= remaining.count()) return Clock::time_point::max();
  return now + std::chrono::milliseconds(timeoutMs);
}

}  // namespace

Task::~Task() = default;

TaskQueue::TaskQueue() = default;
TaskQueue::~TaskQueue() = default;

void TaskQueue::addTask(std::unique_ptr<Task> task, const std::function<void()>& queued) {
  std::unique_lock<std::mutex> tasksGuard(tasksLock_, std::defer_lock);
  std::unique_lock<std::mutex> resultsGuard(resultsLock_, std::defer_lock);
  // Takes both locks without risk of deadlock; held together, they keep tasks and futures in the
  // same order.
  std::lock(tasksGuard, resultsGuard);
  std::shared_ptr<Task> shared(std::move(task));
  std::packaged_task<void()> packaged([shared] {
    shared->started_ = true;
    shared->execute();
  });
  results_.push_back(packaged.get_future());
  tasks_.push_back(std::move(packaged));
  if (queued) queued();
}

void TaskQueue::runAll(const std::function<void()>& taken) {
  std::deque<std::packaged_task<void()>> batch;
  {
    std::lock_guard<std::mutex> guard(tasksLock_);
    if (tasks_.empty()) return;
    batch.swap(tasks_);
    // Set under the same lock as the swap, so that waiters do not take the emptied queue for
    // finished work.
    running_ = true;
    if (taken) taken();
  }
  for (auto& task : batch) task();  // a failure is stored in the task's future
  batch.clear();
  {
    std::lock_guard<std::mutex> guard(tasksLock_);
    running_ = false;
  }
  // Every waiter, not one: several API threads may wait for the same drain.
  drained_.notify_all();
}

bool TaskQueue::empty() {
  std::lock_guard<std::mutex> guard(tasksLock_);
  return tasks_.empty() && !running_;
}

bool TaskQueue::waitEmpty(int64_t timeoutMs) {
  std::unique_lock<std::mutex> guard(tasksLock_);
  const Clock::time_point deadline = deadlineAfter(Clock::now(), timeoutMs);
  const auto drained = [this] { return tasks_.empty() && !running_; };
  while (!drained()) {
    if (Clock::now() >= deadline) break;
    drained_.wait_until(guard, deadline);
  }
  return drained();
}

void TaskQueue::collectFinished() {
  std::unique_lock<std::mutex> guard(resultsLock_);
  while (!results_.empty()) {
    std::future<void>& oldest = results_.front();
    // Stops at the first unfinished task, so results are reported strictly in queue order.
    if (oldest.wait_for(std::chrono::seconds(0)) != std::future_status::ready) return;
    std::future<void> finished = std::move(oldest);
    // Removed before get, so a failure is thrown once and later results stay for the next call.
    results_.pop_front();
    guard.unlock();
    finished.get();  // rethrows the task's failure
    guard.lock();
  }
}

}  // namespace vorlix::threading
