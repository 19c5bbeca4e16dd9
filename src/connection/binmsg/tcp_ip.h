// Socket plumbing of the TCP transport. Includes Boost.Asio: only the transport's
// own sources, the simulated server and tests include this header.
#pragma once

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>

#include <chrono>
#include <cstdint>
#include <deque>
#include <exception>
#include <memory>
#include <string>
#include <vector>

#include "connection/binmsg/io_session_raw.h"
#include "connection/binmsg/state_engine.h"

namespace vorlix {

// State of one transfer, written by its completion handler.
struct EventHandleTcpIp {
  bool finished = true;
  uint64_t bytesTransferred = 0;
  int32_t error = 0;
  bool expired = false;

  void clear() noexcept {
    finished = false;
    bytesTransferred = 0;
    error = 0;
    expired = false;
  }
};

// The completion context and the socket of one transport.
class HandleTcpIp {
 public:
  HandleTcpIp() : socket(io) {}

  // Opens, configures and connects the socket within the time-out.
  void connect(const boost::asio::ip::tcp::endpoint& endpoint, std::chrono::milliseconds timeout);
  // Runs at most one ready completion handler.
  void pollOne();
  // Runs ready handlers until none is left.
  void poll();
  // Runs one handler, waiting for one at most until the time point; returns the
  // number of handlers run (0 or 1).
  size_t runOneUntil(std::chrono::steady_clock::time_point until);

  boost::asio::io_context io;
  boost::asio::ip::tcp::socket socket;
};

// Error values as the transport reports them: the end of the stream is 2, a reset
// connection 10054, anything else its own value.
int32_t transferErrorValue(const boost::system::error_code& error) noexcept;

// Throws the exception for a failed transfer (direction "Read" or "Write").
[[noreturn]] void handleTransferError(const char* direction, int32_t error);

// The stall limits of a transfer unfinished since `start`. Once a limit has come,
// the ready completions run first and a transfer that they finish is not judged
// (the time returned is then now). Otherwise logs "Timeout during TCP
// <direction>." once (timeoutState) after the report limit and fails with
// QZIOException after the fail limit. Returns when the next limit falls due.
std::chrono::steady_clock::time_point applyStallLimits(HandleTcpIp& handle, const EventHandleTcpIp& event,
                                                       std::chrono::steady_clock::time_point start,
                                                       bool& timeoutState, const char* direction,
                                                       const TransportLimits& timeouts);

// Waits for a transfer to finish, logging a stall once and failing after the limit.
void waitTransfer(HandleTcpIp& handle, EventHandleTcpIp& event, bool& pending, bool& timeoutState,
                  const char* direction, const TransportLimits& timeouts);

class ReadBufferTcpIp : public ReadBufferBase {
 public:
  ReadBufferTcpIp(std::shared_ptr<HandleTcpIp> handle, size_t configuredSize);

  // Reads into the buffer from `offset` on; the bytes before it stay as they are
  // (frames of earlier reads point into them).
  void readAsync(size_t offset = 0);
  void waitAsync(const TransportLimits& timeouts);
  bool transferPending() const noexcept { return pending_; }
  bool finished() const noexcept { return event_->finished; }
  // Where the last read began: the bytes that earlier reads left for frames.
  size_t readOffset() const noexcept { return readOffset_; }

 private:
  size_t configuredSize_;
  size_t readOffset_ = 0;
  bool pending_ = false;
  bool timeoutState_ = false;
  std::shared_ptr<HandleTcpIp> handle_;
  std::shared_ptr<EventHandleTcpIp> event_;
};

class WriteBufferTcpIp {
 public:
  explicit WriteBufferTcpIp(std::shared_ptr<HandleTcpIp> handle) : handle_(std::move(handle)) {}

  void throwIfTransferPending() const;
  void start(const std::vector<boost::asio::const_buffer>& gather);
  void waitAsync(const TransportLimits& timeouts);
  bool transferPending() const noexcept { return pending_; }
  bool finished() const noexcept { return event_->finished; }
  // The stall limits applied to the write on the wire, measured from its start.
  std::chrono::steady_clock::time_point applyStallLimits(const TransportLimits& timeouts) {
    return vorlix::applyStallLimits(*handle_, *event_, started_, timeoutState_, "Write", timeouts);
  }

 private:
  bool pending_ = false;
  bool timeoutState_ = false;
  std::chrono::steady_clock::time_point started_;
  std::shared_ptr<HandleTcpIp> handle_;
  std::shared_ptr<EventHandleTcpIp> event_ = std::make_shared<EventHandleTcpIp>();
};

class GatherBufferSessionRaw {
 public:
  static constexpr uint64_t kMaxEntries = 64;
  static constexpr uint64_t kByteLimit = 131072;

  explicit GatherBufferSessionRaw(std::shared_ptr<HandleTcpIp> handle)
      : entries(kMaxEntries), write(std::move(handle)) {}

  // Full for a new transfer: the caller flushes first.
  bool needsFlush() const noexcept { return count + 1 >= kMaxEntries || total >= kByteLimit; }
  uint64_t transferRaw(const uint8_t* bytes, uint64_t length);
  void transferFrame(uint16_t type, uint16_t reference, std::vector<uint8_t>& payload);
  void reset() noexcept;
  void startWrite();

  uint64_t count = 0;
  std::vector<std::vector<uint8_t>> entries;
  uint64_t total = 0;
  bool inUse = false;
  std::vector<boost::asio::const_buffer> gather;
  WriteBufferTcpIp write;
};

class ScatterBufferReleasing {
 public:
  enum BufferState : uint32_t { created = 1, free = 2, pending = 16, complete = 32, held = 64 };

  explicit ScatterBufferReleasing(std::shared_ptr<HandleTcpIp> handle, size_t bufferSize)
      : handle_(std::move(handle)), bufferSize_(bufferSize) {}

  static bool isFree(uint32_t state) noexcept { return (state & 0xF) != 0; }
  // Gives back the buffers whose frames are all consumed and that no read is
  // filling, and pops released frames.
  void releaseBuffers(session_protocol::StateEngine& engine, ReceiveDeque& deque);
  // Posts reads until `wanted` are pending, while the bytes that frames hold stay
  // below `bytesLimit` (`alsoHeld` more are held elsewhere): on free buffers, on
  // the rest of buffers whose frames take little of them, and on new ones.
  void startReads(size_t wanted, uint64_t bytesLimit, uint64_t alsoHeld = 0);
  // Bytes of the pool's buffers and of the spares kept for it.
  uint64_t bytesReserved() const noexcept { return (buffers.size() + spares_.size()) * bufferSize_; }
  // Bytes received into buffers that still hold frames (or that a read is
  // filling behind such bytes): what unconsumed frames keep in memory.
  uint64_t bytesHeld() const noexcept;
  // A buffer whose frames take less than this of it gets its next read into the rest.
  size_t continuationLimit() const noexcept { return bufferSize_ - bufferSize_ / 8; }
  // Collects finished reads in the order they were posted; returns the failure of
  // the first read that failed.
  std::exception_ptr collectCompletions(const TransportLimits& timeouts);
  // Drops the last buffer (one per call) when the pool holds 15 or more and the
  // last is free. Its memory is kept as a spare for the next new buffer, up to
  // kMaxSpares of them: a pool that shrinks and grows again as a stream comes in
  // bursts reads into memory it has touched before, not into fresh pages.
  void shrink();
  void parse(session_protocol::StateEngine& engine, ReceiveDeque& deque);
  // Waits for pending reads after the socket was closed.
  void drain();

  std::vector<std::shared_ptr<ReadBufferTcpIp>> buffers;
  std::vector<uint32_t> states;
  std::deque<uint16_t> pendingIds;
  std::deque<uint16_t> readyIds;

 private:
  static constexpr size_t kMaxSpares = 16;

  void startRead(uint16_t id, size_t offset = 0);

  std::shared_ptr<HandleTcpIp> handle_;
  size_t bufferSize_;
  std::vector<std::shared_ptr<ReadBufferTcpIp>> spares_;
};

}  // namespace vorlix
