// A bounded, closable queue of captured exceptions: loop threads push the failures
// that end their loops, API threads take them out and rethrow them.
#pragma once

#include <cstdint>
#include <deque>
#include <exception>
#include <mutex>
#include <vector>

namespace vorlix::threading {

class ExceptionCarrier {
 public:
  explicit ExceptionCarrier(uint64_t capacity);
  ExceptionCarrier(const ExceptionCarrier&) = delete;
  ExceptionCarrier& operator=(const ExceptionCarrier&) = delete;

  // Keeps the exception unless the carrier is closed or full; otherwise drops it.
  void push(const std::exception_ptr& exception);
  // Removes and returns the oldest exception; empty when none is queued.
  std::exception_ptr popOldest();
  // Removes the oldest exception and rethrows it; returns when none is queued.
  void rethrowOldest();
  // How many exceptions are queued.
  uint64_t size();
  // Later pushes are dropped; queued exceptions stay.
  void close();
  // Accepts pushes again and takes every queued exception out, returning them
  // oldest first: none is dropped unseen between the two.
  [[nodiscard]] std::vector<std::exception_ptr> reopen();

 private:
  const uint64_t capacity_;
  std::deque<std::exception_ptr> queue_;
  std::mutex lock_;
  bool closed_ = false;
};

}  // namespace vorlix::threading
