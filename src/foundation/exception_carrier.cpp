/*
 * Passes captured exceptions between threads, first in first out, under one mutex. push() fills
 * the queue until it is closed or full; popOldest() and reopen() take entries out. Each of them
 * first checks which process filled the queue, so entries inherited through fork are gone before
 * they can be used.
 */
#include "foundation/exception_carrier.h"

#include <iterator>

namespace vorlix::threading {

ExceptionCarrier::ExceptionCarrier(uint64_t capacity) : capacity_(capacity) {}

void ExceptionCarrier::forgetWhatAnotherProcessQueued() {
  if (queuedIn_.isThisProcess()) return;
  queue_.clear();
  // Without this new stamp the check would fail on each call and wipe this process's own entries
  // too.
  queuedIn_ = MakerProcess();
}

void ExceptionCarrier::push(const std::exception_ptr& exception) {
  std::lock_guard<std::mutex> guard(lock_);
  forgetWhatAnotherProcessQueued();
  if (closed_ || queue_.size() >= capacity_) return;
  queue_.push_back(exception);
}

std::exception_ptr ExceptionCarrier::popOldest() {
  std::lock_guard<std::mutex> guard(lock_);
  forgetWhatAnotherProcessQueued();
  if (queue_.empty()) return {};
  std::exception_ptr oldest = std::move(queue_.front());
  queue_.pop_front();
  return oldest;
}

void ExceptionCarrier::rethrowOldest() {
  // The lock is released before the exception travels up.
  std::exception_ptr oldest = popOldest();
  if (oldest) std::rethrow_exception(oldest);
}

uint64_t ExceptionCarrier::size() {
  std::lock_guard<std::mutex> guard(lock_);
  forgetWhatAnotherProcessQueued();
  return queue_.size();
}

void ExceptionCarrier::close() {
  std::lock_guard<std::mutex> guard(lock_);
  closed_ = true;
}

std::vector<std::exception_ptr> ExceptionCarrier::reopen() {
  std::lock_guard<std::mutex> guard(lock_);
  forgetWhatAnotherProcessQueued();
  std::vector<std::exception_ptr> queued(std::make_move_iterator(queue_.begin()),
                                         std::make_move_iterator(queue_.end()));
  // Moving out leaves the moved-from elements in the deque, where size() would still count them.
  queue_.clear();
  closed_ = false;
  return queued;
}

}  // namespace vorlix::threading
