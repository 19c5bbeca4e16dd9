// One received frame of the binary protocol as it waits in a receive queue, the
// owning handle by which a reader takes it out, and the cursor with which readers
// scan the queue.
#pragma once

#include <cstddef>
#include <cstdint>
#include <deque>
#include <string>

namespace vorlix {

struct SessionRawSequence {
  static constexpr uint16_t kConsumed = 0x1;
  static constexpr uint16_t kReleased = 0x2;
  static constexpr uint16_t kHeldByScope = 0x4;
  static constexpr uint16_t kHeldByHandle = 0x8;

  uint16_t type = 0;
  uint32_t size = 0;  // block bytes (payload minus a leading path and its length)
  uint16_t reference = 0;
  const uint8_t* data = nullptr;  // first block byte; null for an empty block
  std::string path;               // leading path; empty for types without one
  uint64_t sequence = 0;
  uint16_t bufferId = 0;
  uint16_t flags = 0;

  bool isAvailable() const noexcept { return (flags & (kConsumed | kHeldByHandle)) == 0; }
  bool isConsumed() const noexcept { return (flags & kConsumed) != 0; }
  bool isReleased() const noexcept { return (flags & kReleased) != 0; }
  void markConsumed() noexcept { flags |= kConsumed; }
};

using ReceiveDeque = std::deque<SessionRawSequence>;

// Holds one frame of the queue: while it lives the frame is not available to other
// readers; when it ends the frame counts as consumed.
class UniqueSessionRawSequence {
 public:
  UniqueSessionRawSequence() = default;
  explicit UniqueSessionRawSequence(SessionRawSequence& frame) noexcept : frame_(&frame) {
    frame_->flags |= SessionRawSequence::kHeldByHandle;
  }
  UniqueSessionRawSequence(UniqueSessionRawSequence&& other) noexcept : frame_(other.frame_) {
    other.frame_ = nullptr;
  }
  UniqueSessionRawSequence& operator=(UniqueSessionRawSequence&& other) noexcept {
    if (this != &other) {
      reset();
      frame_ = other.frame_;
      other.frame_ = nullptr;
    }
    return *this;
  }
  UniqueSessionRawSequence(const UniqueSessionRawSequence&) = delete;
  UniqueSessionRawSequence& operator=(const UniqueSessionRawSequence&) = delete;
  ~UniqueSessionRawSequence() { reset(); }

  void reset() noexcept {
    if (frame_ != nullptr) {
      frame_->flags = static_cast<uint16_t>((frame_->flags & ~SessionRawSequence::kHeldByHandle) |
                                            SessionRawSequence::kConsumed);
      frame_ = nullptr;
    }
  }
  explicit operator bool() const noexcept { return frame_ != nullptr; }
  const SessionRawSequence& operator*() const noexcept { return *frame_; }
  const SessionRawSequence* operator->() const noexcept { return frame_; }
  const SessionRawSequence* get() const noexcept { return frame_; }

 private:
  SessionRawSequence* frame_ = nullptr;
};

// A position in a receive deque that survives the popping of frames from its front:
// update() before each scan keeps it on the same frame.
class ReceiveDequeCursor {
 public:
  void update(const ReceiveDeque& deque) noexcept {
    if (deque.empty()) {
      index_ = 0;
      return;
    }
    const uint64_t front = deque.front().sequence;
    if (started_) {
      const uint64_t popped = front - frontSequence_;
      index_ = popped >= index_ ? 0 : index_ - static_cast<size_t>(popped);
    }
    started_ = true;
    frontSequence_ = front;
  }
  bool hasMore(const ReceiveDeque& deque) const noexcept { return index_ < deque.size(); }
  SessionRawSequence& next(ReceiveDeque& deque) noexcept { return deque[index_++]; }
  void stepBack() noexcept {
    if (index_ > 0) --index_;
  }
  size_t index() const noexcept { return index_; }
  // Forgets the position; used when the queue it points into is emptied.
  void reset() noexcept {
    started_ = false;
    frontSequence_ = 0;
    index_ = 0;
  }

 private:
  bool started_ = false;
  uint64_t frontSequence_ = 0;
  size_t index_ = 0;
};

}  // namespace vorlix
