// Frames of the binary protocol: the 12-byte header, the read state engine that
// cuts a received byte stream into frames, the spare buffers for frames that
// straddle two read buffers, and the rule by which consumed frames give their read
// buffers back.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <utility>
#include <string>
#include <vector>

#include "connection/binmsg/session_raw_sequence.h"

namespace vorlix {

inline constexpr size_t kFrameHeaderSize = 12;
// Largest frame whose content becomes an event (and of every frame not named
// below): an event data area of 4 MiB plus the value header, a leading path of up
// to 65535 bytes and its length fields.
inline constexpr uint32_t kMaxFrameLength = 0x400000 + 0x10000 + 64;
// Largest frame the protocol's length field allows.
inline constexpr uint32_t kMaxProtocolFrameLength = 0xFFFFFFFFu;
// Bound on the bytes that frames split between read buffers may hold at once.
inline constexpr uint64_t kDefaultTemporaryBytesLimit = 256ull << 20;

// Frames that never become events and may be larger: node listings, JSON node
// listings, values that answer a request (byte arrays of gets, high-level gets)
// and byte-array sets. Subscription values (reference 0) are not among them.
bool isLargeFrame(uint16_t type, uint16_t reference) noexcept;

// Writes the header of a frame whose payload has payloadSize bytes.
std::array<uint8_t, kFrameHeaderSize> writeFrameHeader(uint16_t type, uint16_t reference,
                                                       size_t payloadSize);

// A payload ended before the field that a reader wanted: logs and throws QZException.
[[noreturn]] void reportCorruptedData();

// Leaves new elements uninitialised: read buffers are written by the socket, so
// zero-filling a megabyte before every first read is wasted work.
template <class T>
struct DefaultInitAllocator : std::allocator<T> {
  template <class U>
  struct rebind {
    using other = DefaultInitAllocator<U>;
  };
  DefaultInitAllocator() = default;
  template <class U>
  DefaultInitAllocator(const DefaultInitAllocator<U>&) noexcept {}
  template <class U>
  void construct(U* p) noexcept {
    ::new (static_cast<void*>(p)) U;
  }
  template <class U, class... Args>
  void construct(U* p, Args&&... args) {
    ::new (static_cast<void*>(p)) U(std::forward<Args>(args)...);
  }
};

// A read buffer as the engine sees it: the bytes between cursor and received are
// unread.
struct ReadBufferBase {
  std::vector<uint8_t, DefaultInitAllocator<uint8_t>> bytes;
  size_t cursor = 0;
  size_t received = 0;

  const uint8_t* start() const noexcept { return bytes.data(); }
  void resetContent() noexcept {
    cursor = 0;
    received = 0;
  }
};

class TemporaryBuffers {
 public:
  explicit TemporaryBuffers(uint16_t base, uint64_t bytesLimit = kDefaultTemporaryBytesLimit)
      : base_(base), bytesLimit_(bytesLimit) {}

  // Takes the caller's bytes into a free slot; the caller gets an empty vector back.
  uint16_t swapIn(std::vector<uint8_t>& bytes);
  void release(uint16_t id);
  const uint8_t* data(uint16_t id) const;

  size_t slotCount() const noexcept { return slots_.size(); }
  uint64_t bytesHeld() const noexcept { return bytesHeld_; }
  uint64_t bytesLimit() const noexcept { return bytesLimit_; }

 private:
  uint16_t base_;
  uint64_t bytesLimit_;
  uint64_t bytesHeld_ = 0;
  std::vector<std::vector<uint8_t>> slots_;
};

namespace session_protocol {

class StateEngine {
 public:
  // Queue length from which releaseConsumed looks for consumed frames to take out.
  static constexpr size_t kCompactionMinimum = 4096;

  enum State : int {
    header = 0,
    headerContinuation = 1,
    pathLengthLow = 2,
    pathLengthHigh = 3,
    path = 4,
    block = 5,
  };

  explicit StateEngine(uint16_t temporaryBase,
                       uint64_t temporaryBytesLimit = kDefaultTemporaryBytesLimit);

  // Parses every unread byte of the buffer, appending completed frames to the deque.
  // Returns true when frames point into the buffer, which must then be kept; false
  // when the buffer was reset because nothing refers to it.
  // A frame length below 12 or above the frame's cap is a fatal protocol error
  // (QZIOException); the engine refuses all further input after it. The cap is
  // kMaxFrameLength, and for large frames (isLargeFrame) the bytes the spare
  // buffers may hold, since such a frame spans read buffers.
  uint64_t maxFrameLength(uint16_t type, uint16_t reference) const noexcept;
  bool process(ReadBufferBase& buffer, ReceiveDeque& deque, uint16_t bufferId);

  bool hasPath() const noexcept;
  int setState(int newState) noexcept;
  // Gives back the buffers whose frames are all consumed, wherever in the queue
  // they lie: the spare buffers itself, a read buffer through `giveBack` (once per
  // buffer), which returns false for one that must stay (a read still fills it;
  // its frames then stay until a later call). Then pops released frames from the
  // front. A call looks at the oldest frame of each buffer not yet known to be
  // consumed, not at the whole queue. A frame no longer in the queue counts as
  // consumed.
  // Consumed frames behind one that stays unconsumed (replies consumed behind a
  // value nobody polls) cannot be popped, nor can their buffers go back while
  // such a frame lies in them: once the queue has grown to kCompactionMinimum
  // frames, and again each time it has doubled since, consumed frames that make
  // at least half of it are taken out of its middle, unless a handle
  // (UniqueSessionRawSequence) holds a frame of it. Their buffers go back as
  // before, once the frames left in them are consumed; readers keep their places
  // by sequence number (ReceiveDequeCursor).
  void releaseConsumed(ReceiveDeque& deque, const std::function<bool(uint16_t)>& giveBack);

  int state() const noexcept { return state_; }
  int previousState() const noexcept { return previousState_; }
  uint64_t bytesProcessed() const noexcept { return bytesProcessed_; }
  const TemporaryBuffers& temporaryBuffers() const noexcept { return temporary_; }
  // After a fatal protocol error the stream cannot be resynchronised.
  bool failed() const noexcept { return !fatalError_.empty(); }

 private:
  uint16_t headerType() const noexcept;
  uint32_t headerLength() const noexcept;
  uint16_t headerReference() const noexcept;
  void checkHeader(ReceiveDeque& deque);
  void emit(ReceiveDeque& deque, uint32_t size, const uint8_t* data, uint16_t bufferId);
  void compactConsumed(ReceiveDeque& deque);

  // The frames of one read buffer not yet released, oldest first (sequence
  // numbers), and how many of them, from the first, are known to be consumed.
  struct BufferFrames {
    std::vector<uint64_t> sequences;
    size_t consumed = 0;
  };

  int state_ = header;
  int previousState_ = header;
  std::array<uint8_t, kFrameHeaderSize> header_{};
  std::vector<uint8_t> headerBytes_;
  std::string path_;
  uint16_t pathRemaining_ = 0;
  uint64_t blockCollected_ = 0;
  std::vector<uint8_t> blockBytes_;
  TemporaryBuffers temporary_;
  uint16_t temporaryBase_;
  std::vector<BufferFrames> bufferFrames_;  // by read-buffer id
  std::vector<std::pair<uint64_t, uint16_t>> temporaryFrames_;  // sequence and spare-buffer id
  uint16_t currentBufferId_ = 0;
  bool frameEmitted_ = false;
  uint64_t sequence_ = 0;
  uint64_t bytesProcessed_ = 0;
  size_t compactionCheckAt_ = kCompactionMinimum;
  std::string fatalError_;
};

}  // namespace session_protocol

}  // namespace vorlix
