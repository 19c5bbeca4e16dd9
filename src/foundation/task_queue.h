// Work that API threads hand to a module thread: tasks run on the module thread at
// the start of its next turn; their failures come back through collectFinished.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <deque>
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

  void addTask(std::unique_ptr<Task> task);
  // Executes every queued task on the calling thread, oldest first, then wakes every
  // thread waiting in waitEmpty. A task must not call back into its own queue.
  void runAll();
  bool empty();
  // Waits until no task is queued or the time-out has passed; true when empty.
  bool waitEmpty(int64_t timeoutMs);
  // Drops the results of the tasks that have run, oldest first, and rethrows the
  // first failure among them; later results stay for the next call.
  void collectFinished();

 private:
  std::deque<std::packaged_task<void()>> tasks_;
  std::mutex tasksLock_;
  std::condition_variable drained_;
  std::deque<std::future<void>> results_;
  std::mutex resultsLock_;
};

}  // namespace vorlix::threading
