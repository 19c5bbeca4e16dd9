// Loop threads: a Runnable owns one operating-system thread (through its Runner)
// that calls onLoopStart once, run until a stop is requested, and onLoopExit once.
// Runnables form a tree; stopping or joining a runnable does the same below it.
#pragma once

#include <atomic>
#include <cstdint>
#include <exception>
#include <future>
#include <iosfwd>
#include <list>
#include <map>
#include <memory>
#include <mutex>
#include <shared_mutex>
#include <string>
#include <thread>

namespace vorlix::threading {

class ExceptionCarrier;

class Runnable;

namespace detail {

// Owns the thread of one runnable. Used only by Runnable.
class Runner {
 public:
  Runner(std::weak_ptr<Runnable> owner, std::string name, int64_t joinTimeoutMs,
         ExceptionCarrier& carrier);
  ~Runner();
  Runner(const Runner&) = delete;
  Runner& operator=(const Runner&) = delete;

  // Starts a new loop thread unless a loop is still running.
  void start();
  // The end of a loop by a failure: asks the loop to end, stops the runnable,
  // hands the failure to the carrier and only then reports threw(). A loop that
  // failed does not call onLoopExit.
  void fail(Runnable& owner, const std::exception_ptr& failure) noexcept;
  // Asks the loop to end after the current turn.
  void stop() noexcept;
  void stopAndJoin();
  // Waits for the loop to end (without asking it to) and joins the thread; throws
  // JoinTimeoutException when the loop outlives the join time-out. Does nothing on
  // the loop thread itself.
  void join();
  void waitLoopReturn(std::shared_future<void> loopDone) const;
  // Lock-free, like threw and isStopped: callers (the loop thread among them)
  // never wait behind a start or a join.
  bool isRunning() const noexcept { return loopRunning_.load(); }
  bool threw() const noexcept { return threw_.load(); }
  bool isStopped() const noexcept { return stopRequested_.load(); }
  bool isLoopThread() const noexcept;
  // The operating-system id of the thread that runs (or last ran) the loop.
  uint32_t loopThreadId() const noexcept { return loopThreadId_.load(); }

 private:
  void runLoop();
  void setThreadName() const;

  std::weak_ptr<Runnable> owner_;
  const std::string name_;
  const int64_t joinTimeoutMs_;
  ExceptionCarrier& carrier_;
  std::thread thread_;
  std::mutex threadLock_;
  std::atomic<uint32_t> loopThreadId_{0};
  // Identity of the loop thread for isLoopThread, known as soon as it is created.
  std::atomic<std::thread::id> loopThread_{};
  std::shared_future<void> loopDone_;
  mutable std::shared_mutex startLock_;
  std::atomic<bool> threw_{false};
  std::atomic<bool> stopRequested_{false};
  // From the start of a loop thread until its loop has returned.
  std::atomic<bool> loopRunning_{false};
};

}  // namespace detail

// Throws JoinTimeoutException with the text unless it is empty.
void checkTimeoutError(const std::string& text);

class Runnable : public std::enable_shared_from_this<Runnable> {
 public:
  enum Priority : int32_t {
    lowest = 0,
    normal = 1,
    timeCritical = 2,
  };

  Runnable(std::string name, ExceptionCarrier& carrier, int64_t joinTimeoutMs);
  Runnable(const Runnable&) = delete;
  Runnable& operator=(const Runnable&) = delete;

  virtual ~Runnable();
  // Asks this runnable and everything below it to stop, without waiting.
  virtual void stop();
  // Asks to stop and waits for the loop threads of the whole tree; throws one
  // JoinTimeoutException holding every time-out once all joins are done.
  virtual void stopAndJoin();
  // The three state queries take no lock, so that they answer at once while a
  // stop-and-join waits for the loop (which may itself ask them).
  // Whether the last loop ended by a failure (until the next start); once true,
  // the failure is in the carrier.
  virtual bool threw() const;
  virtual bool isStopped() const;
  virtual bool isRunning() const;
  virtual void onLoopStart();
  virtual void run();
  virtual void onLoopExit();
  // Rethrows the exception; an I/O failure becomes a QZDeviceException with the same
  // message and the I/O exception nested.
  virtual void translateRethrow(std::exception_ptr exception);
  virtual void logData(std::ostream& stream) const;

  // Starts the loop thread of this runnable and of its children. Needs the runnable
  // to be owned by a shared pointer.
  void start();
  // Adopts the child and starts it unless it runs already.
  void addChild(std::shared_ptr<Runnable> child);
  void setThisAsParentOf(Runnable& child);
  void removeChild(Runnable* child);
  // Ends this runnable's own loop after the current turn; children and parent stay.
  void stopRunner();
  // Sets the priority of the calling thread (meant for onLoopStart); a refusal is
  // only logged.
  void setPriorityOfCurrentThread(Priority priority);
  // Ends the loop by a failure from within run(), as the failure would leaving
  // run() (translateRethrow first), but at once: when this returns, the failure
  // is in the carrier, so that whatever run() publishes after it is seen with the
  // failure already handed over. The loop ends after the current turn, without
  // onLoopExit. Before the first start the failure only goes to the carrier; an
  // empty pointer does nothing.
  void endLoopWithFailure(std::exception_ptr failure);
  // The name, or "Runnable" when it is empty.
  std::string getName() const;

  int64_t joinTimeoutMs() const noexcept { return joinTimeoutMs_; }
  ExceptionCarrier& exceptionCarrier() const noexcept { return carrier_; }

 private:
  std::map<Runnable*, std::shared_ptr<Runnable>> childrenSnapshot() const;
  void registerDescendantRunner(const std::weak_ptr<detail::Runner>& runner);
  void leaveParent();
  std::shared_ptr<Runnable> parent() const;
  void stopAndJoinImpl();

  const std::string name_;
  ExceptionCarrier& carrier_;
  const int64_t joinTimeoutMs_;
  std::shared_ptr<detail::Runner> runner_;
  // runner_ for the lock-free queries: set once, when the first start makes it.
  std::atomic<detail::Runner*> runnerView_{nullptr};
  std::mutex runnerLock_;
  std::map<Runnable*, std::shared_ptr<Runnable>> children_;
  mutable std::shared_mutex childrenLock_;
  std::weak_ptr<Runnable> parent_;
  mutable std::mutex parentLock_;  // guards parent_ only; never held while calling out
  std::list<std::weak_ptr<detail::Runner>> descendantRunners_;
  std::mutex descendantLock_;  // guards descendantRunners_ only
  std::atomic<bool> stopping_{false};
  std::mutex joinLock_;
  mutable std::mutex stateLock_;
};

}  // namespace vorlix::threading
