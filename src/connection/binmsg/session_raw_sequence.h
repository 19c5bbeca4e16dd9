// One received frame of the binary protocol as it waits in a receive queue, the
// owning handle by which a reader takes it out, and the cursor with which readers
// scan the queue.
#pragma once

#include <algorithm>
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

// Index of the first frame of the deque whose sequence number is at least
// `sequence` (the deque's size when there is none). Frames are in the deque in
// the order of their sequence numbers; while none was taken out of the middle they
// follow each other without gaps and the frame is found at once.
inline size_t indexOfSequence(const ReceiveDeque& deque, uint64_t sequence) noexcept {
  if (deque.empty() || sequence <= deque.front().sequence) return 0;
  if (sequence > deque.back().sequence) return deque.size();
  const uint64_t offset = sequence - deque.front().sequence;
  if (offset < deque.size() && deque[static_cast<size_t>(offset)].sequence == sequence) {
    return static_cast<size_t>(offset);
  }
  const auto found = std::lower_bound(deque.begin(), deque.end(), sequence,
                                      [](const SessionRawSequence& frame, uint64_t wanted) {
                                        return frame.sequence < wanted;
                                      });
  return static_cast<size_t>(found - deque.begin());
}

// The same for a sequence number greater than one whose index was `from`: frames
// asked for in ascending order (those of one read buffer) are found a step or
// none after the one before, also where frames were taken out between them.
inline size_t indexOfSequenceFrom(const ReceiveDeque& deque, uint64_t sequence, size_t from) noexcept {
  // The frame before `from` is older than the earlier sequence number, and so
  // than this one.
  if (from >= deque.size() || deque[from].sequence >= sequence) return from;
  if (from + 1 == deque.size() || deque[from + 1].sequence >= sequence) return from + 1;
  const auto found = std::lower_bound(deque.begin() + static_cast<std::ptrdiff_t>(from) + 2, deque.end(), sequence,
                                      [](const SessionRawSequence& frame, uint64_t wanted) {
                                        return frame.sequence < wanted;
                                      });
  return static_cast<size_t>(found - deque.begin());
}

// A position in a receive deque that survives the popping of frames from its front
// and the removal of released frames from its middle: it remembers the sequence
// number of the next frame to scan, and update() before each scan finds that frame
// (or the first one after it) again.
class ReceiveDequeCursor {
 public:
  void update(const ReceiveDeque& deque) noexcept { index_ = indexOfSequence(deque, next_); }
  bool hasMore(const ReceiveDeque& deque) const noexcept { return index_ < deque.size(); }
  SessionRawSequence& next(ReceiveDeque& deque) noexcept {
    SessionRawSequence& frame = deque[index_++];
    taken_ = frame.sequence;
    next_ = frame.sequence + 1;
    return frame;
  }
  // Back onto the frame that next() returned last.
  void stepBack() noexcept {
    if (index_ > 0) {
      --index_;
      next_ = taken_;
    }
  }
  size_t index() const noexcept { return index_; }
  // Forgets the position; used when the queue it points into is emptied.
  void reset() noexcept {
    next_ = 0;
    taken_ = 0;
    index_ = 0;
  }

 private:
  uint64_t next_ = 0;   // sequence number of the next frame to scan
  uint64_t taken_ = 0;  // sequence number of the frame next() returned last
  size_t index_ = 0;
};

}  // namespace vorlix
