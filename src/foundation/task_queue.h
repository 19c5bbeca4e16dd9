// Work that API threads hand to a module thread: tasks run on the module thread at
// the start of its next turn; their failures come back through collectFinished.
// A batch runs without the queue's lock, so a slow task never holds up addTask,
// empty or waitEmpty: the queue counts as empty only once the batch has run.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <future>
#include <memory>
#include <mutex>

namespace vorlix::threading {

class TaskQueue;

class Task {
 public:
  virtual ~Task();
  virtual void execute() = 0;
  // Set by the queue just before it executes the task.
  bool started() const noexcept { return started_; }

 private:
  friend class TaskQueue;
  bool started_ = false;
};

class TaskQueue {
 public:
  TaskQueue();
  ~TaskQueue();
  TaskQueue(const TaskQueue&) = delete;
  TaskQueue& operator=(const TaskQueue&) = delete;

  // Returns at once, also while a batch runs. `queued`, when given, runs under
  // the queue's lock right after the task is queued: a runAll takes the task
  // either after `queued` has run or not at all.
  void addTask(std::unique_ptr<Task> task, const std::function<void()>& queued = {});
  // Executes every task queued so far on the calling thread, oldest first, then
  // wakes every thread waiting in waitEmpty. Tasks queued meanwhile wait for the
  // next call. `taken`, when given, runs under the queue's lock as the batch is
  // taken out of the queue, before its first task (not at all when nothing is
  // queued): the `queued` actions of the batch's tasks have all run by then, and
  // those of later tasks run after it. One thread at a time.
  void runAll(const std::function<void()>& taken = {});
  // True when no task waits and no batch runs.
  bool empty();
  // Waits until empty() or the time-out has passed; true when empty.
  bool waitEmpty(int64_t timeoutMs);
  // Drops the results of the tasks that have run, oldest first, and rethrows the
  // first failure among them; later results stay for the next call.
  void collectFinished();

 private:
  std::deque<std::packaged_task<void()>> tasks_;
  // A batch taken out of tasks_ is running (under tasksLock_).
  bool running_ = false;
  std::mutex tasksLock_;
  std::condition_variable drained_;
  std::deque<std::future<void>> results_;
  std::mutex resultsLock_;
};

}  // namespace vorlix::threading
