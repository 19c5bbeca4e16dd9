// AsymmetricLock: a command slot through which one API thread hands one command
// (with an argument) to a module thread and waits until the module thread has run
// it. The API side is BasicCoreModule's execLocked; the module side is
// runIfPending, called at the start of every module turn.
//
// Threads: the API side runs under the module's API mutex (one API thread at a
// time); runIfPending runs on the module thread only.
#pragma once

#include <atomic>
#include <condition_variable>
#include <exception>
#include <functional>
#include <mutex>
#include <string>
#include <utility>

namespace vorlix {

class BasicCoreModule;

namespace detail {
// The argument of a command that takes none.
struct NoType {};
}  // namespace detail

template <class T>
class AsymmetricLock {
 public:
  // handler: called on the API thread after every wait, holding the slot's mutex
  // (the parameter queue's collectFinished for most commands); may be empty.
  AsymmetricLock(std::string name, std::function<void()> handler = {})
      : name_(std::move(name)), handler_(std::move(handler)) {}
  AsymmetricLock(const AsymmetricLock&) = delete;
  AsymmetricLock& operator=(const AsymmetricLock&) = delete;

  const std::string& name() const noexcept { return name_; }
  bool pending() const noexcept { return pending_.load(); }

  // On the module thread: runs body(argument) when a command is pending. A
  // failure derived from std::exception is kept for the waiting API thread;
  // any other failure leaves (and ends the module thread), the command still
  // pending.
  template <class Body>
  void runIfPending(Body&& body) {
    if (!pending_.load()) return;
    std::lock_guard<std::mutex> guard(mutex_);
    try {
      body(static_cast<const T&>(argument_));
    } catch (const std::exception&) {
      error_ = std::current_exception();
    }
    pending_ = false;
    condition_.notify_one();
  }

 private:
  friend class BasicCoreModule;

  const std::string name_;
  const std::function<void()> handler_;
  T argument_{};
  std::exception_ptr error_;
  std::atomic<bool> pending_{false};
  std::condition_variable condition_;
  std::mutex mutex_;
};

}  // namespace vorlix
