// TCP transport of the binary protocol: many large reads kept posted, frames cut
// out of them in place, writes gathered in two alternating buffers. Everything runs
// on the caller's thread; completions are collected inside the transport's calls.
#pragma once

#include <chrono>
#include <exception>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "connection/binmsg/client_socket.h"
#include "connection/binmsg/state_engine.h"

namespace vorlix {

class HandleTcpIp;
class GatherBufferSessionRaw;
class ScatterBufferReleasing;

// The time limits of the transport and the bound of its read buffers.
struct TransportLimits {
  // TCP connect and the blocking line read of the greeting.
  std::chrono::milliseconds connect{15000};
  std::chrono::milliseconds readLine{15000};
  // A transfer still unfinished after `transferReport` is logged once; after
  // `transferFail` it fails with QZIOException.
  std::chrono::milliseconds transferReport{10000};
  std::chrono::milliseconds transferFail{30000};
  // Bytes that unconsumed frames may hold in the read buffers (those of frames
  // split between buffers included), not what the buffers reserve
  // (IoSessionRaw::readBufferBytesReserved). While they hold this many, no new
  // read is posted: the data waits in the socket and TCP slows the peer down,
  // until frames are consumed or a request waits for a reply behind them: then
  // the connection drops the unpolled ones (the oldest only, inside a poll). A
  // frame holds only the bytes read with it, as a read goes into the rest of a
  // buffer whose frames take little of it. The reads posted before the bound is
  // reached may bring up to kPendingReads buffers more, and the copy of a frame
  // split between two reads each.
  uint64_t readBufferBytes = 256ull << 20;
};

inline constexpr size_t kMaxLineBytes = 1024;

class IoSessionRaw : public ClientSocket {
 public:
  static constexpr uint16_t kTemporaryBase = 0x8000;
  static constexpr size_t kPendingReads = 13;
  static constexpr size_t kReadBufferSize = 0x100000;

  // Connects to a numeric IPv4 or IPv6 address; throws QZSocketException.
  IoSessionRaw(const std::string& address, uint16_t port, TransportLimits limits = {});
  // Takes a socket that is already connected (the server's end).
  IoSessionRaw(std::shared_ptr<HandleTcpIp> connected, TransportLimits limits = {});
  ~IoSessionRaw() override;
  IoSessionRaw(const IoSessionRaw&) = delete;
  IoSessionRaw& operator=(const IoSessionRaw&) = delete;

  bool handshake() override;
  void readFrames(ReceiveDeque& deque) override;
  std::string readLine() override;
  uint64_t transfer(const uint8_t* bytes, uint64_t length) override;
  void transfer(MessageType type, uint16_t reference) override;
  void flush() override;
  bool hasProtocolExtensions() const override { return protocolExtensions_; }
  uint64_t reservedWord() const override { return reservedWord_; }
  std::vector<uint8_t>& scratchPayload() override { return scratchPayload_; }

  // Gathered writes started so far (one per flush that had something to send).
  uint64_t writesStarted() const noexcept { return writesStarted_; }
  // True when the queue is full and the previous write is still on the wire.
  bool writeWouldBlock();
  // While writeWouldBlock: waits on the socket at most until the time point. A
  // write on the wire longer than the stall limits is logged, then fails with
  // QZIOException (the transport is then broken), as in flush.
  void waitWritable(std::chrono::steady_clock::time_point until);
  // Starts the write of what is queued unless the previous write is still on the
  // wire; true when nothing is left waiting to be flushed.
  bool flushIfIdle();
  // Nothing queued and no write on the wire.
  bool writesIdle() const noexcept;
  // Blocks until a transfer of the socket completes (a read or a write finished)
  // or the time point passes, so that callers wait on the socket rather than
  // sleeping; true when one completed.
  bool waitForActivity(std::chrono::steady_clock::time_point until);
  void setSocketBuffers();
  const TransportLimits& limits() const noexcept { return limits_; }
  // The greeting the server side sends (the default banner when empty).
  void setBanner(std::string banner) { banner_ = std::move(banner); }
  // Shuts the socket down in both directions, so that a blocking call on another
  // thread returns; the only operation that may be called from another thread.
  void interrupt() noexcept;

  // Read-buffer states (1 new, 2 free, 16 pending, 32 complete, 64 held by frames).
  std::vector<uint32_t> readBufferStates() const;
  // Bytes reserved by the read buffers, spares included, whatever frames hold.
  uint64_t readBufferBytesReserved() const noexcept;
  // Bytes that unconsumed frames hold, which TransportLimits::readBufferBytes bounds.
  uint64_t readBytesHeld() const noexcept;
  // Unconsumed frames hold the bound: no read is posted until frames are consumed.
  bool readsHeldBack() const noexcept;
  const session_protocol::StateEngine& engine() const noexcept { return engine_; }
  uint16_t localPort() const;
  // A fatal protocol error, a failed read or a failed write: the connection must
  // be dropped.
  bool isBroken() const noexcept { return engine_.failed() || writeFailed_ || readFailed_; }

 private:
  void setUp();

  std::unique_ptr<GatherBufferSessionRaw> current_;
  std::unique_ptr<GatherBufferSessionRaw> inFlight_;
  std::unique_ptr<ScatterBufferReleasing> pool_;
  std::shared_ptr<HandleTcpIp> handle_;
  session_protocol::StateEngine engine_;
  bool protocolExtensions_ = false;
  uint64_t reservedWord_ = 0;
  std::vector<uint8_t> scratchPayload_;
  TransportLimits limits_;
  std::string banner_;
  bool writeFailed_ = false;
  bool readFailed_ = false;
  uint64_t writesStarted_ = 0;
  std::exception_ptr pendingReadFailure_;
};

}  // namespace vorlix
