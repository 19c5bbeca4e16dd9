// A bounded, closable queue of captured exceptions: loop threads push the failures
// that end their loops, API threads take them out and rethrow them.
//
// The failures queued belong to the process that queued them: in a process made
// by fork, the carrier first drops what its parent queued (the parent raises or
// reports those), so that the child neither raises nor reports them again.
#pragma once

#include <cstdint>
#include <deque>
#include <exception>
#include <mutex>
#include <vector>

#include "foundation/maker_process.h"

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
  // Under lock_: drops the queue when another process filled it.
  void forgetWhatAnotherProcessQueued();

  const uint64_t capacity_;
  std::deque<std::exception_ptr> queue_;
  std::mutex lock_;
  bool closed_ = false;
  // The process whose failures the queue holds.
  MakerProcess queuedIn_;
};

}  // namespace vorlix::threading
