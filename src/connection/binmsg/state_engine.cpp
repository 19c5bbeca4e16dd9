/*
 * Cuts the byte stream of the binary protocol into frames and keeps track of the memory they point
 * into. StateEngine::process walks each read buffer through header, optional path and block, and
 * its state carries over when a frame is split between buffers. A block that lies whole in one
 * buffer is queued as a pointer into it; a split one is gathered and handed to TemporaryBuffers.
 * Both kinds of buffer are known by an id, with the temporary ones from a base upward. Once
 * readers have consumed the frames, releaseConsumed frees the buffers and shortens the queue.
 */
#include "connection/binmsg/state_engine.h"

#include <algorithm>
#include <cstdint>
#include <cstring>

#include "connection/binmsg/message_type.h"
#include "foundation/logger.h"
#include "foundation/qz_exception.h"

namespace vorlix {

namespace {

constexpr uint16_t kTypesWithoutPath[] = {1, 3, 6, 10, 12, 14, 15, 16, 22, 23, 24, 25, 32, 36, 38, 50, 51, 52, 53};

// A type that is not in the table counts as having a path. A wrong entry would make the first two
// block bytes be read as a path length, or the other way round.
bool typeHasPath(uint16_t type) noexcept {
  return std::find(std::begin(kTypesWithoutPath), std::end(kTypesWithoutPath), type) ==
         std::end(kTypesWithoutPath);
}

}  // namespace

// Tells which frames may exceed the ordinary length limit; a value frame may do so only with a
// reference other than 0.
bool isLargeFrame(uint16_t type, uint16_t reference) noexcept {
  switch (static_cast<MessageType>(type)) {
    case MessageType::ListNodesReply:
    case MessageType::ListNodesJsonReply:
    case MessageType::SetBytes:
    case MessageType::SetBytesSync:
      return true;
    case MessageType::Value:
      return reference != 0;
    default:
      return false;
  }
}

// The length counts the header too, so a payload of 6 bytes is written as 18. It is cut to 32
// bits, and the caller has to keep the payload below that.
std::array<uint8_t, kFrameHeaderSize> writeFrameHeader(uint16_t type, uint16_t reference,
                                                       size_t payloadSize) {
  const uint32_t length = static_cast<uint32_t>(payloadSize + kFrameHeaderSize);
  return {static_cast<uint8_t>(type),
          static_cast<uint8_t>(type >> 8),
          0,
          0,
          static_cast<uint8_t>(length),
          static_cast<uint8_t>(length >> 8),
          static_cast<uint8_t>(length >> 16),
          static_cast<uint8_t>(length >> 24),
          static_cast<uint8_t>(reference),
          static_cast<uint8_t>(reference >> 8),
          0,
          0};
}

void reportCorruptedData() {
  static const char* const kText =
      "Corrupted data detected in the communication between an API session and the data server.";
  VORLIX_LOG(error) << kText;
  VORLIX_THROW(QZException(kText));
}

// Takes over the bytes without copying them and returns the id of their slot; `bytes` comes back
// empty. An empty slot counts as free, so the first one is reused before the list grows. The limit
// is checked first, which leaves `bytes` untouched when this throws.
uint16_t TemporaryBuffers::swapIn(std::vector<uint8_t>& bytes) {
  if (bytesHeld_ + bytes.size() > bytesLimit_) {
    VORLIX_THROW(QZIOInternalException("Temporary buffers would hold more than " +
                                       std::to_string(bytesLimit_) + " bytes."));
  }
  for (size_t i = 0; i < slots_.size(); ++i) {
    if (slots_[i].empty()) {
      slots_[i].swap(bytes);
      bytes.clear();
      bytesHeld_ += slots_[i].size();
      return static_cast<uint16_t>(base_ + i);
    }
  }
  // Ids have 16 bits: with a base of 0xFFF0, sixteen slots use up the last id and a seventeenth is
  // refused.
  if (base_ + slots_.size() > 0xFFFF) {
    VORLIX_THROW(QZIOInternalException("Temporary buffer id is too large."));
  }
  bytesHeld_ += bytes.size();
  // Moving a vector keeps its heap storage, so the pointers that queued frames hold stay valid
  // when the slot list grows.
  slots_.push_back(std::move(bytes));
  bytes = std::vector<uint8_t>();
  return static_cast<uint16_t>(base_ + slots_.size() - 1);
}

void TemporaryBuffers::release(uint16_t id) {
  const size_t index = static_cast<size_t>(id - base_);
  // An id from outside the slots is ignored, and releasing a free slot again subtracts 0 bytes.
  if (id < base_ || index >= slots_.size()) return;
  bytesHeld_ -= slots_[index].size();
  slots_[index].clear();
  // Slots are dropped from the back only, because a slot's index is part of its id, and at least
  // four are kept for reuse.
  while (slots_.size() > 4 && slots_.back().empty()) {
    slots_.pop_back();
  }
}

const uint8_t* TemporaryBuffers::data(uint16_t id) const { return slots_.at(id - base_).data(); }

namespace session_protocol {

StateEngine::StateEngine(uint16_t temporaryBase, uint64_t temporaryBytesLimit)
    : temporary_(temporaryBase, temporaryBytesLimit), temporaryBase_(temporaryBase) {
  headerBytes_.reserve(kFrameHeaderSize);
}

uint16_t StateEngine::headerType() const noexcept {
  return static_cast<uint16_t>(header_[0] | header_[1] << 8);
}
uint32_t StateEngine::headerLength() const noexcept {
  return static_cast<uint32_t>(header_[4]) | static_cast<uint32_t>(header_[5]) << 8 |
         static_cast<uint32_t>(header_[6]) << 16 | static_cast<uint32_t>(header_[7]) << 24;
}
uint16_t StateEngine::headerReference() const noexcept {
  return static_cast<uint16_t>(header_[8] | header_[9] << 8);
}

// A frame of just the header has no path even if its type normally carries one.
bool StateEngine::hasPath() const noexcept {
  return headerLength() != kFrameHeaderSize && typeHasPath(headerType());
}

int StateEngine::setState(int newState) noexcept {
  previousState_ = state_;
  state_ = newState;
  return previousState_;
}

// Queues a frame and notes under its buffer id that it depends on that buffer. The note is the
// sequence number, not a pointer, because frames can move within the deque. `data` is not copied,
// so the buffer must stay as it is until the frame is consumed.
void StateEngine::emit(ReceiveDeque& deque, uint32_t size, const uint8_t* data, uint16_t bufferId) {
  SessionRawSequence& frame = deque.emplace_back();
  frame.type = headerType();
  frame.size = size;
  frame.reference = headerReference();
  frame.data = data;
  frame.path = path_;
  frame.sequence = sequence_++;
  frame.bufferId = bufferId;
  frame.flags = 0;
  if (bufferId >= temporaryBase_) {
    temporaryFrames_.emplace_back(frame.sequence, bufferId);
    return;
  }
  if (bufferFrames_.size() <= bufferId) bufferFrames_.resize(size_t{bufferId} + 1);
  // Sequence numbers only grow, so each list is in ascending order, as the lookup in
  // releaseConsumed needs.
  bufferFrames_[bufferId].sequences.push_back(frame.sequence);
}

void StateEngine::releaseConsumed(ReceiveDeque& deque, const std::function<bool(uint16_t)>& giveBack) {
  // Frames are in the queue by sequence number, the oldest first. A buffer's
  // frames are looked up in ascending order, each from where the one before was
  // found (`from`, none yet at the first).
  constexpr size_t kNone = SIZE_MAX;
  const auto frameAt = [&deque](uint64_t sequence, size_t& from) -> SessionRawSequence* {
    from = from == kNone ? indexOfSequence(deque, sequence) : indexOfSequenceFrom(deque, sequence, from);
    // A frame that is no longer in the queue gives null. It was consumed before it was removed, so
    // the check below counts it as consumed.
    if (from >= deque.size() || deque[from].sequence != sequence) return nullptr;
    return &deque[from];
  };
  const auto consumed = [&frameAt](uint64_t sequence, size_t& from) {
    const SessionRawSequence* frame = frameAt(sequence, from);
    return frame == nullptr || frame->isConsumed();
  };
  for (size_t id = 0; id < bufferFrames_.size(); ++id) {
    BufferFrames& frames = bufferFrames_[id];
    if (frames.sequences.empty()) continue;
    size_t from = kNone;
    // The count resumes where the last call stopped. With frames 7, 8 and 9 and only 8 still open,
    // it stays at 1 until 8 is consumed.
    while (frames.consumed < frames.sequences.size() && consumed(frames.sequences[frames.consumed], from)) {
      ++frames.consumed;
    }
    // When giveBack declines, the list is left as it is and the next call offers the buffer again.
    if (frames.consumed < frames.sequences.size() || !giveBack(static_cast<uint16_t>(id))) continue;
    from = kNone;
    for (const uint64_t sequence : frames.sequences) {
      if (SessionRawSequence* frame = frameAt(sequence, from)) frame->flags |= SessionRawSequence::kReleased;
    }
    frames.sequences.clear();
    frames.consumed = 0;
  }
  for (size_t i = 0; i < temporaryFrames_.size();) {
    const auto [sequence, id] = temporaryFrames_[i];
    size_t from = kNone;
    SessionRawSequence* frame = frameAt(sequence, from);
    if (frame != nullptr && !frame->isConsumed()) {
      ++i;
      continue;
    }
    temporary_.release(id);
    if (frame != nullptr) frame->flags |= SessionRawSequence::kReleased;
    // The last entry takes the place of the removed one, so `i` stays put to look at it next.
    temporaryFrames_[i] = temporaryFrames_.back();
    temporaryFrames_.pop_back();
  }
  // Popping at the front leaves references to the other frames valid. Released frames behind an
  // open one wait here until it is gone or the queue is compacted.
  while (!deque.empty() && deque.front().isReleased()) {
    deque.pop_front();
  }
  if (deque.size() >= compactionCheckAt_) compactConsumed(deque);
}

void StateEngine::compactConsumed(ReceiveDeque& deque) {
  size_t consumed = 0;
  bool handleHeld = false;
  for (const SessionRawSequence& frame : deque) {
    if (frame.isConsumed()) ++consumed;
    if ((frame.flags & SessionRawSequence::kHeldByHandle) != 0) handleHeld = true;
  }
  // Erasing from the middle moves the remaining frames, and a handle points straight at its frame,
  // so nothing is erased while one is held. Otherwise at least half must be consumed: 50 of 100
  // are erased, 49 are not.
  if (!handleHeld && consumed * 2 >= deque.size()) {
    deque.erase(std::remove_if(deque.begin(), deque.end(),
                               [](const SessionRawSequence& frame) { return frame.isConsumed(); }),
                deque.end());
  }
  // The next look when the queue has doubled: each frame is looked at a few times
  // at most, however long frames stay.
  compactionCheckAt_ = std::max(kCompactionMinimum, 2 * deque.size());
}

uint64_t StateEngine::maxFrameLength(uint16_t type, uint16_t reference) const noexcept {
  if (!isLargeFrame(type, reference)) return kMaxFrameLength;
  // A large frame may be split and must then fit into the temporary buffers, so their limit plus
  // the header bounds it, between the ordinary limit and the protocol's own.
  return std::max<uint64_t>(kMaxFrameLength, std::min<uint64_t>(kMaxProtocolFrameLength,
                                                                temporary_.bytesLimit() + kFrameHeaderSize));
}

void StateEngine::checkHeader(ReceiveDeque& deque) {
  const uint32_t length = headerLength();
  const uint64_t cap = maxFrameLength(headerType(), headerReference());
  if (length < kFrameHeaderSize || length > cap) {
    // The next header is found only through this length, so a bad one ends the stream for good:
    // the stored text makes each later process() call throw again.
    fatalError_ = "Frame length " + std::to_string(length) + " of message type " +
                  std::to_string(headerType()) + " is outside the allowed range " +
                  std::to_string(kFrameHeaderSize) + " to " + std::to_string(cap) +
                  ". Serious protocol error.";
    VORLIX_LOG(error) << fatalError_;
    VORLIX_THROW(QZIOException(fatalError_));
  }
  if (length == kFrameHeaderSize) {
    emit(deque, 0, nullptr, currentBufferId_);
    // The frame has no bytes in the buffer, but emit() listed it under the buffer's id, so the
    // buffer must be kept and later given back like the others.
    frameEmitted_ = true;
    bytesProcessed_ += kFrameHeaderSize;
    setState(header);
  } else if (hasPath()) {
    if (length < kFrameHeaderSize + 2) {
      VORLIX_LOG(error) << "Illegal path length detected. Serious protocol error.";
      setState(header);
    } else {
      setState(pathLengthLow);
    }
  } else {
    setState(block);
  }
}

// Consumes all received bytes and returns whether the buffer must be kept because frames were
// listed under its id. If not, its content is reset here for the next read.
bool StateEngine::process(ReadBufferBase& buffer, ReceiveDeque& deque, uint16_t bufferId) {
  if (!fatalError_.empty()) {
    VORLIX_THROW(QZIOException(fatalError_));
  }
  currentBufferId_ = bufferId;
  while (buffer.cursor < buffer.received) {
    const size_t available = buffer.received - buffer.cursor;
    const uint8_t* at = buffer.start() + buffer.cursor;
    switch (state_) {
      case header:
        // Each frame passes through this state first, even when its header arrives in pieces, so
        // the block state can take 0 to mean that no block byte was seen yet.
        blockCollected_ = 0;
        if (available < kFrameHeaderSize) {
          headerBytes_.assign(at, at + available);
          buffer.cursor += available;
          setState(headerContinuation);
        } else {
          std::memcpy(header_.data(), at, kFrameHeaderSize);
          buffer.cursor += kFrameHeaderSize;
          path_.clear();
          checkHeader(deque);
        }
        break;
      case headerContinuation:
        headerBytes_.push_back(*at);
        ++buffer.cursor;
        if (headerBytes_.size() == kFrameHeaderSize) {
          std::memcpy(header_.data(), headerBytes_.data(), kFrameHeaderSize);
          headerBytes_.clear();
          path_.clear();
          checkHeader(deque);
        }
        break;
      case pathLengthLow:
        pathRemaining_ = *at;
        ++buffer.cursor;
        setState(pathLengthHigh);
        break;
      case pathLengthHigh: {
        pathRemaining_ = static_cast<uint16_t>(pathRemaining_ | *at << 8);
        ++buffer.cursor;
        const uint64_t length = headerLength();
        // A frame of 30 bytes cannot hold a path of 20, which needs 12 + 2 + 20 = 34.
        if (length < kFrameHeaderSize + 2 + uint64_t{pathRemaining_}) {
          VORLIX_LOG(error) << "Block length too short. Serious protocol error.";
          setState(header);
        } else if (pathRemaining_ == 0) {
          if (length == kFrameHeaderSize + 2) {
            emit(deque, 0, nullptr, currentBufferId_);
            frameEmitted_ = true;
            bytesProcessed_ += length;
            setState(header);
          } else {
            setState(block);
          }
        } else {
          path_.reserve(pathRemaining_);
          setState(path);
        }
        break;
      }
      case path:
        // Reached with the first block byte waiting, which is left for the block state.
        if (pathRemaining_ == 0) {
          setState(block);
          break;
        }
        path_.push_back(static_cast<char>(*at));
        ++buffer.cursor;
        --pathRemaining_;
        // A frame without a block has to be queued with its last path byte. The loop runs only
        // while bytes are left, so it would otherwise wait for the next frame to arrive. With the
        // path "/s" that is a length of 16.
        if (pathRemaining_ == 0 && headerLength() == kFrameHeaderSize + 2 + path_.size()) {
          emit(deque, 0, nullptr, currentBufferId_);
          frameEmitted_ = true;
          bytesProcessed_ += headerLength();
          setState(header);
        }
        break;
      case block: {
        uint32_t blockSize = headerLength() - static_cast<uint32_t>(kFrameHeaderSize);
        // A frame of 40 bytes with the path "/s" has a block of 40 - 12 - 4 = 24.
        if (hasPath()) blockSize -= static_cast<uint32_t>(path_.size() + 2);
        uint64_t taken = 0;
        // The whole block is here, so the frame points into the read buffer and no byte is copied.
        if (blockCollected_ == 0 && available >= blockSize) {
          emit(deque, blockSize, at, currentBufferId_);
          frameEmitted_ = true;
          buffer.cursor += blockSize;
          taken = blockSize;
        } else if (blockCollected_ == 0) {
          blockBytes_.assign(at, at + available);
          buffer.cursor += available;
          taken = available;
        } else {
          // Takes no more than the block still lacks; the bytes after it belong to the next frame.
          const size_t n = static_cast<size_t>(std::min<uint64_t>(available, blockSize - blockCollected_));
          blockBytes_.insert(blockBytes_.end(), at, at + n);
          buffer.cursor += n;
          taken = n;
          if (blockCollected_ + n == blockSize) {
            uint16_t id = 0;
            try {
              id = temporary_.swapIn(blockBytes_);
            } catch (const QZException& error) {
              fatalError_ = error.what();
              VORLIX_LOG(error) << fatalError_;
              throw;
            }
            // frameEmitted_ stays as it is, since this frame points into a temporary buffer; a
            // read buffer that brought only the tail can be reused at once.
            emit(deque, blockSize, temporary_.data(id), id);
          }
        }
        blockCollected_ += taken;
        bytesProcessed_ += taken;
        if (blockCollected_ > blockSize) {
          VORLIX_LOG(error) << "Illegal block size detected. "
                            << "Block size " << blockCollected_ << " is larger than " << blockSize
                            << " specified in header.";
          setState(header);
        } else if (blockCollected_ == blockSize) {
          setState(header);
        }
        break;
      }
      default:
        VORLIX_THROW(QZIOInternalException("Illegal state of RD engine."));
    }
  }
  const bool keep = frameEmitted_;
  frameEmitted_ = false;
  if (!keep) buffer.resetContent();
  return keep;
}

}  // namespace session_protocol

}  // namespace vorlix
