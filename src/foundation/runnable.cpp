#include "foundation/runnable.h"

#include <pthread.h>
#include <sched.h>
#include <sys/resource.h>
#include <unistd.h>

#include <chrono>
#include <ostream>
#include <system_error>
#include <vector>

#include "foundation/exception_carrier.h"
#include "foundation/logger.h"
#include "foundation/qz_exception.h"

namespace vorlix::threading {
namespace {

using Clock = std::chrono::steady_clock;

constexpr size_t kThreadNameLength = 15;

Clock::time_point deadlineAfter(Clock::time_point now, int64_t timeoutMs) {
  if (timeoutMs <= 0) return now;
  const auto remaining = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::time_point::max() - now);
  if (timeoutMs >= remaining.count()) return Clock::time_point::max();
  return now + std::chrono::milliseconds(timeoutMs);
}

uint32_t currentOsThreadId() noexcept { return static_cast<uint32_t>(::gettid()); }

// The first 15 characters of a UTF-8 text, not cutting a character in two.
std::string shortThreadName(const std::string& name) {
  if (name.size() <= kThreadNameLength) return name;
  size_t cut = 0;
  size_t characters = 0;
  while (cut < name.size() && characters < kThreadNameLength) {
    const auto lead = static_cast<unsigned char>(name[cut]);
    size_t length = lead < 0x80 ? 1 : (lead >> 5) == 0x6 ? 2 : (lead >> 4) == 0xE ? 3 : (lead >> 3) == 0x1E ? 4 : 1;
    if (cut + length > name.size()) length = name.size() - cut;
    cut += length;
    ++characters;
  }
  return name.substr(0, cut);
}

// The operating system takes at most 15 bytes.
std::string osThreadName(const std::string& name) {
  std::string shortName = shortThreadName(name);
  while (shortName.size() > kThreadNameLength) {
    shortName.pop_back();
    while (!shortName.empty() && (static_cast<unsigned char>(shortName.back()) & 0xC0) == 0x80) shortName.pop_back();
    if (!shortName.empty() && static_cast<unsigned char>(shortName.back()) >= 0xC0) shortName.pop_back();
  }
  return shortName;
}

// Catches a join time-out and returns its message; empty when the join succeeded.
template <class F>
std::string timeoutMessageOf(F&& join) {
  try {
    join();
  } catch (const JoinTimeoutException& e) {
    return e.what();
  }
  return {};
}

// Applies the priority to the calling thread; false when the system refuses.
bool applyPriority(Runnable::Priority priority) {
  sched_param param{};
  switch (priority) {
    case Runnable::lowest:
      param.sched_priority = 0;
      if (pthread_setschedparam(pthread_self(), SCHED_OTHER, &param) != 0) return false;
      return setpriority(PRIO_PROCESS, static_cast<id_t>(::gettid()), 19) == 0;
    case Runnable::normal:
      param.sched_priority = 0;
      if (pthread_setschedparam(pthread_self(), SCHED_OTHER, &param) != 0) return false;
      return setpriority(PRIO_PROCESS, static_cast<id_t>(::gettid()), 0) == 0;
    case Runnable::timeCritical:
      // Above every normal thread, at the lowest real-time level.
      param.sched_priority = sched_get_priority_min(SCHED_FIFO);
      return pthread_setschedparam(pthread_self(), SCHED_FIFO, &param) == 0;
  }
  return true;  // any other value changes nothing
}

}  // namespace

void checkTimeoutError(const std::string& text) {
  if (!text.empty()) VORLIX_THROW(JoinTimeoutException(text));
}

namespace detail {

Runner::Runner(std::weak_ptr<Runnable> owner, std::string name, int64_t joinTimeoutMs, ExceptionCarrier& carrier)
    : owner_(std::move(owner)), name_(std::move(name)), joinTimeoutMs_(joinTimeoutMs), carrier_(carrier) {
  std::promise<void> done;
  done.set_value();
  loopDone_ = done.get_future().share();
}

Runner::~Runner() {
  stopRequested_ = true;
  std::shared_lock<std::shared_mutex> startGuard(startLock_);
  std::lock_guard<std::mutex> threadGuard(threadLock_);
  if (!thread_.joinable()) return;
  if (isLoopThread()) {
    // The runnable was destroyed at the end of its own loop.
    thread_.detach();
    return;
  }
  try {
    waitLoopReturn(loopDone_);
    thread_.join();
  } catch (...) {
    if (thread_.joinable()) thread_.detach();
  }
}

void Runner::start() {
  std::unique_lock<std::shared_mutex> startGuard(startLock_);
  if (loopRunning_) return;  // a loop still runs
  stopRequested_ = false;
  threw_ = false;  // tells of the last loop only
  std::lock_guard<std::mutex> threadGuard(threadLock_);
  if (thread_.joinable()) {
    if (thread_.get_id() == std::this_thread::get_id()) {
      throw std::system_error(std::make_error_code(std::errc::resource_deadlock_would_occur));
    }
    thread_.join();
  }
  std::packaged_task<void()> task([this] { runLoop(); });
  std::shared_future<void> done = task.get_future().share();
  loopThreadId_ = 0;
  loopRunning_ = true;
  std::thread thread;
  try {
    thread = std::thread(std::move(task));
  } catch (...) {
    loopRunning_ = false;  // std::system_error (resource unavailable) when none can be made
    throw;
  }
  loopThread_ = thread.get_id();
  loopDone_ = std::move(done);
  thread_ = std::move(thread);
}

void Runner::fail(Runnable& owner, const std::exception_ptr& failure) noexcept {
  // Stopped before the runnable hears of it: its stop may look at isStopped.
  stopRequested_ = true;
  try {
    owner.stop();
  } catch (...) {
  }
  carrier_.push(failure);
  // Only now: whoever sees threw() finds the failure in the carrier.
  threw_ = true;
}

void Runner::stop() noexcept { stopRequested_ = true; }

void Runner::stopAndJoin() {
  stop();
  join();
}

void Runner::join() {
  std::shared_lock<std::shared_mutex> startGuard(startLock_);
  if (isLoopThread()) return;
  waitLoopReturn(loopDone_);
  std::lock_guard<std::mutex> threadGuard(threadLock_);
  if (thread_.joinable()) {
    if (thread_.get_id() == std::this_thread::get_id()) {
      throw std::system_error(std::make_error_code(std::errc::resource_deadlock_would_occur));
    }
    thread_.join();
  }
}

void Runner::waitLoopReturn(std::shared_future<void> loopDone) const {
  const Clock::time_point deadline = deadlineAfter(Clock::now(), joinTimeoutMs_);
  if (loopDone.wait_until(deadline) == std::future_status::ready) return;
  const std::string id = std::to_string(loopThreadId_.load());
  const std::string label = name_.empty() ? "thread id " + id : "runner " + name_ + " with thread id " + id;
  VORLIX_THROW(JoinTimeoutException("Joining loop thread timed out for " + label + "."));
}

bool Runner::isLoopThread() const noexcept { return loopThread_.load() == std::this_thread::get_id(); }

void Runner::setThreadName() const {
  logging::setThreadName(shortThreadName(name_));
  pthread_setname_np(pthread_self(), osThreadName(name_).c_str());
}

void Runner::runLoop() {
  loopThread_ = std::this_thread::get_id();  // start may not have stored it yet
  setThreadName();
  std::shared_ptr<Runnable> owner = owner_.lock();
  if (!owner) {
    loopRunning_ = false;
    return;
  }
  loopThreadId_ = currentOsThreadId();
  try {
    try {
      owner->onLoopStart();
      while (!stopRequested_) {
        owner->run();
        // Nobody but this loop holds the runnable any more.
        if (owner.use_count() == 1) stopRequested_ = true;
      }
      // A turn that ended the loop by a failure has handed it over already.
      if (!threw_) owner->onLoopExit();
    } catch (const QZException&) {
      owner->translateRethrow(std::current_exception());
    }
  } catch (...) {
    fail(*owner, std::current_exception());
  }
  // Before the last release below, which may destroy this runner with its
  // runnable; a start that sees it joins this thread first.
  loopRunning_ = false;
  // When this was the last owner, the runnable ends here, on its own thread.
  owner.reset();
}

}  // namespace detail

Runnable::Runnable(std::string name, ExceptionCarrier& carrier, int64_t joinTimeoutMs)
    : name_(std::move(name)), carrier_(carrier), joinTimeoutMs_(joinTimeoutMs) {}

Runnable::~Runnable() {
  try {
    try {
      stopAndJoinImpl();
    } catch (const JoinTimeoutException&) {
      VORLIX_LOG(debug) << getName() << " failed to join its children.";
    }
    VORLIX_LOG(trace) << getName() << " exiting.";
  } catch (...) {
  }
}

std::string Runnable::getName() const { return name_.empty() ? std::string("Runnable") : name_; }

std::map<Runnable*, std::shared_ptr<Runnable>> Runnable::childrenSnapshot() const {
  std::shared_lock<std::shared_mutex> guard(childrenLock_);
  return children_;
}

std::shared_ptr<Runnable> Runnable::parent() const {
  std::lock_guard<std::mutex> guard(parentLock_);
  return parent_.lock();
}

void Runnable::registerDescendantRunner(const std::weak_ptr<detail::Runner>& runner) {
  {
    std::lock_guard<std::mutex> guard(descendantLock_);
    descendantRunners_.push_back(runner);
  }
  if (auto ancestor = parent()) ancestor->registerDescendantRunner(runner);
}

void Runnable::start() {
  if (stopping_) return;
  std::lock_guard<std::mutex> stateGuard(stateLock_);
  std::shared_ptr<detail::Runner> runner;
  {
    std::lock_guard<std::mutex> runnerGuard(runnerLock_);
    if (!runner_) {
      std::shared_ptr<Runnable> self = shared_from_this();  // std::bad_weak_ptr when not owned
      runner_ = std::make_shared<detail::Runner>(self, name_, joinTimeoutMs_, carrier_);
      runnerView_ = runner_.get();
    }
    runner = runner_;
    runner->start();
  }
  for (const auto& [address, child] : childrenSnapshot()) child->start();
  if (auto ancestor = parent()) ancestor->registerDescendantRunner(runner);
}

void Runnable::addChild(std::shared_ptr<Runnable> child) {
  if (!child || stopping_) return;
  {
    std::unique_lock<std::shared_mutex> guard(childrenLock_);
    setThisAsParentOf(*child);
    children_.emplace(child.get(), child);
  }
  // Started outside the children lock: a child that stops at the same time takes
  // its own state lock before this runnable's children lock.
  if (!child->isRunning()) child->start();
}

void Runnable::setThisAsParentOf(Runnable& child) {
  std::shared_ptr<Runnable> self = weak_from_this().lock();
  if (!self) VORLIX_THROW(QZException("Attempt to add a child Runnable from parent's ctor"));
  std::lock_guard<std::mutex> guard(child.parentLock_);
  child.parent_ = self;
}

void Runnable::removeChild(Runnable* child) {
  std::shared_ptr<Runnable> removed;
  {
    std::unique_lock<std::shared_mutex> guard(childrenLock_);
    auto found = children_.find(child);
    if (found != children_.end()) {
      removed = std::move(found->second);
      children_.erase(found);
    }
  }
  {
    std::lock_guard<std::mutex> guard(child->parentLock_);
    child->parent_.reset();
  }
  // `removed` may be the last owner of the child; it goes after the locks.
}

void Runnable::leaveParent() {
  if (auto ancestor = parent()) ancestor->removeChild(this);
  std::map<Runnable*, std::shared_ptr<Runnable>> dropped;
  {
    std::unique_lock<std::shared_mutex> guard(childrenLock_);
    dropped.swap(children_);
  }
}

void Runnable::stop() {
  if (stopping_) return;
  std::unique_lock<std::mutex> joinGuard(joinLock_, std::try_to_lock);
  if (!joinGuard.owns_lock()) return;  // a stop or join is under way
  std::lock_guard<std::mutex> stateGuard(stateLock_);
  stopping_ = true;
  for (const auto& [address, child] : childrenSnapshot()) child->stop();
  {
    std::lock_guard<std::mutex> runnerGuard(runnerLock_);
    if (runner_) runner_->stop();
  }
  leaveParent();
}

void Runnable::stopAndJoin() { stopAndJoinImpl(); }

void Runnable::stopAndJoinImpl() {
  stopping_ = true;
  std::unique_lock<std::mutex> joinGuard(joinLock_, std::try_to_lock);
  if (!joinGuard.owns_lock()) {
    std::shared_ptr<detail::Runner> runner;
    {
      std::lock_guard<std::mutex> runnerGuard(runnerLock_);
      runner = runner_;
    }
    if (runner && runner->isLoopThread()) return;  // a thread cannot wait for itself
    joinGuard.lock();
  }
  std::string errors;
  {
    std::lock_guard<std::mutex> stateGuard(stateLock_);
    if (runner_) errors += timeoutMessageOf([&] { runner_->stopAndJoin(); });

    errors += timeoutMessageOf([&] {
      std::string childErrors;
      for (const auto& entry : childrenSnapshot()) {
        const auto& child = entry.second;
        childErrors += timeoutMessageOf([&] { child->stopAndJoin(); });
      }
      checkTimeoutError(childErrors);
    });

    errors += timeoutMessageOf([&] {
      std::list<std::weak_ptr<detail::Runner>> descendants;
      {
        std::lock_guard<std::mutex> guard(descendantLock_);
        descendants.swap(descendantRunners_);
      }
      std::string descendantErrors;
      for (const auto& weak : descendants) {
        if (auto runner = weak.lock()) descendantErrors += timeoutMessageOf([&] { runner->join(); });
      }
      checkTimeoutError(descendantErrors);
    });

    leaveParent();
    stopping_ = false;
  }
  checkTimeoutError(errors);
}

bool Runnable::threw() const {
  const detail::Runner* runner = runnerView_.load();
  return runner != nullptr && runner->threw();
}

bool Runnable::isStopped() const {
  const detail::Runner* runner = runnerView_.load();
  return runner != nullptr ? runner->isStopped() : stopping_.load();
}

bool Runnable::isRunning() const {
  const detail::Runner* runner = runnerView_.load();
  return runner != nullptr && runner->isRunning();
}

void Runnable::onLoopStart() {}
void Runnable::run() {}
void Runnable::onLoopExit() {}

void Runnable::translateRethrow(std::exception_ptr exception) {
  try {
    std::rethrow_exception(exception);
  } catch (const QZIOException& io) {
    QZDeviceException device(io.what());
    attachNestedException(device, std::current_exception());
    VORLIX_THROW(std::move(device));
  }
}

void Runnable::logData(std::ostream& stream) const {
  const std::ios_base::fmtflags flags = stream.flags();
  stream << std::boolalpha << "-- Runnable Log Data Start --------------------------"
         << "\nRunnable:       " << name_ << "\nChildren:       " << childrenSnapshot().size()
         << "\nStatus:  Threw: " << threw() << "\n       Stopped: " << isStopped()
         << "\n       Running: " << isRunning() << "\n-- Runnable Log Data End   --------------------------";
  stream.flags(flags);
}

void Runnable::endLoopWithFailure(std::exception_ptr failure) {
  // What the loop hands over for a failure that leaves run(): a QZException
  // passes through translateRethrow, which may replace it (or drop it by
  // returning).
  if (!failure) return;
  std::exception_ptr handed;
  try {
    try {
      std::rethrow_exception(failure);
    } catch (const QZException&) {
      translateRethrow(failure);
    }
  } catch (...) {
    handed = std::current_exception();
  }
  detail::Runner* runner = runnerView_.load();
  if (!handed) {
    if (runner) runner->stop();
  } else if (runner) {
    runner->fail(*this, handed);
  } else {
    carrier_.push(handed);
  }
}

void Runnable::stopRunner() {
  std::lock_guard<std::mutex> runnerGuard(runnerLock_);
  if (runner_) runner_->stop();
}

void Runnable::setPriorityOfCurrentThread(Priority priority) {
  {
    // Not the state lock: a stop-and-join holds that while it waits for this
    // very loop thread, which may be setting its priority in its loop set-up.
    std::lock_guard<std::mutex> guard(runnerLock_);
    if (!runner_) return;
  }
  try {
    if (!applyPriority(priority)) VORLIX_THROW(QZException());
  } catch (const std::exception& e) {
    VORLIX_LOG(debug) << "Failed to change priority of runnable " << getName() << ": " << e.what();
  } catch (...) {
    VORLIX_LOG(debug) << "Failed to change priority of runnable " << getName() << ".";
  }
}

}  // namespace vorlix::threading
