/*
 * Runs one end of a TCP connection without a thread of its own: completions are handled only while
 * a caller is inside one of its methods. Outgoing frames gather in one buffer; a flush waits for
 * the write in flight, swaps the two gather buffers and starts the next write. Incoming bytes pass
 * through a pool of read buffers: consumed ones are released, reads are posted, and completed
 * reads are parsed in the order they were posted. Frames point into those buffers, so a buffer
 * stays held until its frames are consumed.
 */
#include "connection/binmsg/io_session_raw.h"

#include <boost/asio/connect.hpp>
#include <boost/asio/read_until.hpp>
#include <boost/asio/streambuf.hpp>
#include <boost/asio/write.hpp>
#include <boost/system/system_error.hpp>

#include <sys/socket.h>

#include <algorithm>
#include <thread>

#include "connection/binmsg/server_hello.h"
#include "connection/binmsg/tcp_ip.h"
#include "foundation/logger.h"
#include "foundation/qz_exception.h"

namespace vorlix {

namespace asio = boost::asio;
using asio::ip::tcp;

namespace {

constexpr const char* kVerifyText =
    "Verify that:\n - Server is running;\n - Destination host is reachable;\n - Ports are open in "
    "firewalls;\n - Server OPEN mode is ON.";

// Names the two values that transferErrorValue produces on every platform; any other error is
// shown as its number.
std::string errorName(int32_t error) {
  if (error == 10054) return "boost::asio::error::connection_reset";
  if (error == 2) return "boost::system::errc::no_such_file_or_directory";
  return std::to_string(error);
}

}  // namespace

// ---------------------------------------------------------------------------
// HandleTcpIp

void HandleTcpIp::connect(const tcp::endpoint& endpoint, std::chrono::milliseconds timeout) {
  socket.open(endpoint.protocol());
  // No loopback fast path on this platform: nothing to enable and nothing to log.
  socket.set_option(tcp::no_delay(true));
  socket.set_option(asio::socket_base::reuse_address(true));

  // would_block stands for "no result yet" until the handler overwrites it.
  boost::system::error_code result = asio::error::would_block;
  socket.async_connect(endpoint, [&result](const boost::system::error_code& error) { result = error; });
  const auto until = std::chrono::steady_clock::now() + timeout;
  while (result == asio::error::would_block && std::chrono::steady_clock::now() < until) {
    runOneUntil(until);
  }
  if (result == asio::error::would_block) {
    // Closing makes the connect handler run with an error. The loop below must see that happen,
    // because the handler writes to a local variable of this function.
    socket.close();
    while (result == asio::error::would_block) runOneUntil(std::chrono::steady_clock::now() + std::chrono::seconds(1));
    VORLIX_THROW(QZSocketException("Connecting timed out after " + std::to_string(timeout.count()) + " ms"));
  }
  if (result) {
    VORLIX_THROW(QZSocketException(result.message()));
  }
}

// A context that ran out of work counts as stopped and would run no handler until it is restarted,
// hence the check here and in the two methods below.
void HandleTcpIp::pollOne() {
  if (io.stopped()) io.restart();
  io.poll_one();
}

void HandleTcpIp::poll() {
  if (io.stopped()) io.restart();
  io.poll();
}

// Returns the number of handlers run: 1, or 0 when the time is up or nothing is outstanding.
size_t HandleTcpIp::runOneUntil(std::chrono::steady_clock::time_point until) {
  if (io.stopped()) io.restart();
  return io.run_one_until(until);
}

// Reduces an error to one number in which 0 means success. End of stream and connection reset get
// fixed values, so the code that reports them does not depend on the platform's numbers.
int32_t transferErrorValue(const boost::system::error_code& error) noexcept {
  if (!error) return 0;
  if (error == asio::error::eof) return 2;
  if (error == asio::error::connection_reset) return 10054;
  return error.value() == 0 ? -1 : error.value();
}

// Throws in every case. A closed and a reset connection share one exception type, and everything
// else becomes an internal error.
void handleTransferError(const char* direction, int32_t error) {
  const std::string name = errorName(error);
  if (error == 2) {
    VORLIX_THROW(QZIOConnectionResetException("Connection lost. Remote error " + name +
                                              " during waitAsync() of " + direction + "."));
  }
  if (error == 10054) {
    VORLIX_THROW(QZIOConnectionResetException("Connection reset by peer. Error " + name));
  }
  VORLIX_THROW(QZIOInternalException(std::string("Connection lost. ") + direction + " error " + name +
                                     " during waitAsync()."));
}

// Returns the time until which the caller may sleep. With a report limit of 1 s and a fail limit
// of 5 s, a call at 0.4 s returns the 1 s mark, a call at 1.2 s logs the stall and returns the 5 s
// mark, and a call at 5 s throws.
std::chrono::steady_clock::time_point applyStallLimits(HandleTcpIp& handle, const EventHandleTcpIp& event,
                                                       std::chrono::steady_clock::time_point start,
                                                       bool& timeoutState, const char* direction,
                                                       const TransportLimits& timeouts) {
  const auto now = std::chrono::steady_clock::now();
  const auto report = start + timeouts.transferReport;
  // Failing never comes before reporting, even if the limits are configured the other way round.
  const auto fail = start + std::max(timeouts.transferFail, timeouts.transferReport);
  if (now < report) return report;
  // A caller that was not scheduled for a while must not take a transfer that the
  // socket has taken meanwhile for a stalled one: the ready completions run first.
  handle.poll();
  if (event.finished) return now;
  // The flag belongs to the caller and outlasts this call, so a stall is logged once however often
  // the limits are checked.
  if (!timeoutState) {
    VORLIX_LOG(error) << "Timeout during TCP " << direction << ".";
    timeoutState = true;
  }
  if (now >= fail) {
    const auto waited = std::chrono::duration_cast<std::chrono::milliseconds>(now - start).count();
    const std::string text = std::string("TCP ") + direction + " did not finish within " + std::to_string(waited) +
                             " ms. The connection is dropped.";
    VORLIX_LOG(error) << text;
    VORLIX_THROW(QZIOException(text));
  }
  return fail;
}

// Blocks until the transfer has finished or the fail limit throws. It shares the stall flag with
// applyStallLimits, so a stall reported by an earlier check is also logged as recovered here.
void waitTransfer(HandleTcpIp& handle, EventHandleTcpIp& event, bool& pending, bool& timeoutState,
                  const char* direction, const TransportLimits& timeouts) {
  if (pending) {
    pending = false;
    handle.pollOne();
  }
  const auto start = std::chrono::steady_clock::now();
  while (!event.finished) {
    const auto next = applyStallLimits(handle, event, start, timeoutState, direction, timeouts);
    // The limit check runs ready handlers and may have finished the transfer; sleeping now could
    // wait for an event that has already happened.
    if (event.finished) break;
    event.expired = timeoutState;
    handle.runOneUntil(next);
  }
  if (timeoutState) {
    VORLIX_LOG(error) << "Recovered from timeout during TCP " << direction << ".";
    timeoutState = false;
  }
}

// ---------------------------------------------------------------------------
// Read buffers

ReadBufferTcpIp::ReadBufferTcpIp(std::shared_ptr<HandleTcpIp> handle, size_t configuredSize)
    : configuredSize_(configuredSize), handle_(std::move(handle)), event_(std::make_shared<EventHandleTcpIp>()) {
  bytes.reserve(configuredSize_);
}

// Starts a read behind `offset`. Bytes before it belong to frames of earlier reads and are left
// alone.
void ReadBufferTcpIp::readAsync(size_t offset) {
  if (pending_) {
    VORLIX_THROW(QZIOException("Transfer is still pending!"));
  }
  if (offset >= configuredSize_) {
    VORLIX_THROW(QZIOInternalException("No room left in the read buffer."));
  }
  // The vector was reserved to the configured size: growing it never moves the
  // bytes that frames of earlier reads point into.
  if (bytes.size() < configuredSize_) bytes.resize(configuredSize_);
  readOffset_ = offset;
  // Provisional until waitAsync puts in the real end of the data.
  received = configuredSize_;
  cursor = offset;
  event_->clear();
  // The handler shares ownership of the event, so it can still report after this object is gone.
  // The byte storage is not covered by that, which is why the pool is drained before it is
  // destroyed.
  auto event = event_;
  handle_->socket.async_receive(asio::buffer(bytes.data() + offset, std::min(bytes.size(), configuredSize_) - offset),
                                [event](const boost::system::error_code& error, size_t transferred) {
                                  event->finished = true;
                                  event->bytesTransferred = transferred;
                                  event->error = transferErrorValue(error);
                                });
  pending_ = true;
}

void ReadBufferTcpIp::waitAsync(const TransportLimits& timeouts) {
  waitTransfer(*handle_, *event_, pending_, timeoutState_, "Read", timeouts);
  if (event_->error != 0) {
    // Nothing of this read is parsed; what earlier reads left stays.
    cursor = readOffset_;
    received = readOffset_;
    handleTransferError("Read", event_->error);
  }
  // With an offset of 300 and 200 bytes transferred, the data ends at 500 and parsing starts at
  // 300.
  received = readOffset_ + static_cast<size_t>(event_->bytesTransferred);
  if (bytes.size() < received) bytes.resize(received);
  cursor = readOffset_;
}

// ---------------------------------------------------------------------------
// Write buffers

void WriteBufferTcpIp::throwIfTransferPending() const {
  if (pending_ && !event_->finished) {
    VORLIX_THROW(QZIOException("Transfer is still pending!"));
  }
}

// Asio copies the list of buffers but not the bytes they point to, so the entries must stay
// unchanged until the write has finished.
void WriteBufferTcpIp::start(const std::vector<asio::const_buffer>& gather) {
  throwIfTransferPending();
  event_->clear();
  auto event = event_;
  started_ = std::chrono::steady_clock::now();
  asio::async_write(handle_->socket, gather, [event](const boost::system::error_code& error, size_t transferred) {
    event->finished = true;
    event->bytesTransferred = transferred;
    event->error = transferErrorValue(error);
  });
  pending_ = true;
}

void WriteBufferTcpIp::waitAsync(const TransportLimits& timeouts) {
  waitTransfer(*handle_, *event_, pending_, timeoutState_, "Write", timeouts);
  if (event_->error != 0) {
    const int32_t error = event_->error;
    // Cleared before throwing, so a second wait does not raise the same failure again.
    event_->error = 0;
    handleTransferError("Write", error);
  }
}

// Copies the bytes, so the caller may reuse its memory at once.
uint64_t GatherBufferSessionRaw::transferRaw(const uint8_t* bytes, uint64_t length) {
  if (count >= kMaxEntries) {
    VORLIX_THROW(QZIOException("Transfer buffer is full. Check capacity before transferring data."));
  }
  entries[count].assign(bytes, bytes + length);
  total += length;
  return ++count;
}

// A frame takes one entry for its header and a second one if it has a payload. Room for both is
// checked first, so a header is never queued without its payload.
void GatherBufferSessionRaw::transferFrame(uint16_t type, uint16_t reference, std::vector<uint8_t>& payload) {
  if (count + (payload.empty() ? 1 : 2) > kMaxEntries) {
    VORLIX_THROW(QZIOException("Transfer buffer is full. Check capacity before transferring data."));
  }
  const auto header = writeFrameHeader(type, reference, payload.size());
  entries[count].assign(header.begin(), header.end());
  total += header.size();
  ++count;
  if (!payload.empty()) {
    total += payload.size();
    // Swapping avoids a copy and hands the entry's old storage back to the caller, where it serves
    // the next payload once it has been cleared.
    entries[count].swap(payload);
    ++count;
  }
  payload.clear();
}

// The entries keep their old bytes and storage; `count` alone says which of them are valid.
void GatherBufferSessionRaw::reset() noexcept {
  count = 0;
  total = 0;
  gather.clear();
  inUse = false;
}

void GatherBufferSessionRaw::startWrite() {
  gather.clear();
  gather.reserve(count);
  for (uint64_t i = 0; i < count; ++i) {
    const auto& entry = entries[i];
    gather.emplace_back(entry.empty() ? nullptr : entry.data(), entry.size());
  }
  write.start(gather);
}

// ---------------------------------------------------------------------------
// Read-buffer pool

void ScatterBufferReleasing::releaseBuffers(session_protocol::StateEngine& engine, ReceiveDeque& deque) {
  // The callback tells the engine whether the buffer with this id can be given up; false keeps it
  // and its frames.
  engine.releaseConsumed(deque, [this](uint16_t id) {
    // Not a buffer of this pool, whose ids stay below kTemporaryBase, so there is no state to
    // update.
    if (id >= buffers.size()) return true;
    // A read still filling the rest of the buffer keeps it, frames and all.
    if (states[id] != held) return false;
    buffers[id]->resetContent();
    states[id] = free;
    return true;
  });
}

uint64_t ScatterBufferReleasing::bytesHeld() const noexcept {
  uint64_t total = 0;
  for (size_t id = 0; id < buffers.size(); ++id) {
    switch (states[id]) {
      case pending:
        // A pending read counts only with the bytes in front of it, because its own are not known
        // yet.
        total += buffers[id]->readOffset();
        break;
      case complete:
      case held:
        total += buffers[id]->received;
        break;
      default:
        break;
    }
  }
  return total;
}

// The order of `pendingIds` is the order of the bytes in the stream. The id is recorded only after
// the read has started, so a throw leaves no entry behind.
void ScatterBufferReleasing::startRead(uint16_t id, size_t offset) {
  buffers[id]->readAsync(offset);
  pendingIds.push_back(id);
  states[id] = pending;
}

// Tops the outstanding reads up to `wanted`, first with free or partly filled buffers, then with
// spares, and last with new ones. Above the byte limit it posts nothing, which in time makes the
// peer slow down.
void ScatterBufferReleasing::startReads(size_t wanted, uint64_t bytesLimit, uint64_t alsoHeld) {
  // Posting a read changes nothing that frames hold yet.
  const uint64_t heldBytes = bytesHeld() + alsoHeld;
  // The test for more than zero keeps a limit of 0 from stopping reads while nothing is held and
  // nothing could ever be released.
  if (heldBytes > 0 && heldBytes >= bytesLimit) {
    if (pendingIds.size() < wanted) {
      VORLIX_LOG_THROTTLED(warning, 5) << "Unconsumed frames hold " << (heldBytes >> 20)
                                       << " MiB of read buffers; reading waits until frames are consumed.";
    }
    return;
  }
  for (size_t id = 0; id < buffers.size() && pendingIds.size() < wanted; ++id) {
    if (isFree(states[id])) {
      startRead(static_cast<uint16_t>(id));
    } else if (states[id] == held && buffers[id]->received < continuationLimit()) {
      // Its frames take little of it: the next bytes go behind them, so that a
      // slow stream of small frames does not hold a whole buffer per read.
      startRead(static_cast<uint16_t>(id), buffers[id]->received);
    }
  }
  while (pendingIds.size() < wanted) {
    // The id is the index in the pool and must stay below kTemporaryBase, where the engine's own
    // ids begin.
    if (!spares_.empty() && buffers.size() < IoSessionRaw::kTemporaryBase) {
      buffers.push_back(std::move(spares_.back()));
      spares_.pop_back();
      states.push_back(created);
      startRead(static_cast<uint16_t>(buffers.size() - 1));
      continue;
    }
    if (buffers.size() >= IoSessionRaw::kTemporaryBase) {
      VORLIX_THROW(QZIOInternalException("Too many read buffers held by unconsumed frames."));
    }
    buffers.push_back(std::make_shared<ReadBufferTcpIp>(handle_, bufferSize_));
    states.push_back(created);
    startRead(static_cast<uint16_t>(buffers.size() - 1));
  }
}

// Hands a failure back instead of throwing it, so the caller can still parse the reads that
// completed before it.
std::exception_ptr ScatterBufferReleasing::collectCompletions(const TransportLimits& timeouts) {
  handle_->poll();
  // Stops at the first unfinished read even if a later one is done; going on would hand the engine
  // bytes out of order.
  while (!pendingIds.empty() && buffers[pendingIds.front()]->finished()) {
    const uint16_t id = pendingIds.front();
    pendingIds.pop_front();
    try {
      buffers[id]->waitAsync(timeouts);
    } catch (...) {
      // Nothing of this read is parsed; what arrived before it still is, and a
      // buffer that holds frames of earlier reads keeps them.
      states[id] = buffers[id]->readOffset() > 0 ? held : free;
      return std::current_exception();
    }
    states[id] = complete;
    readyIds.push_back(id);
  }
  return nullptr;
}

// Takes at most one buffer off per call and leaves at least 14. Only the last can go, because the
// ids of the others are their positions.
void ScatterBufferReleasing::shrink() {
  if (buffers.size() >= 15 && isFree(states.back())) {
    if (spares_.size() < kMaxSpares) spares_.push_back(std::move(buffers.back()));
    buffers.pop_back();
    states.pop_back();
  }
}

// Feeds completed reads to the engine in stream order. A buffer is free again only if it brought
// no frame and holds none from earlier reads.
void ScatterBufferReleasing::parse(session_protocol::StateEngine& engine, ReceiveDeque& deque) {
  while (!readyIds.empty()) {
    const uint16_t id = readyIds.front();
    readyIds.pop_front();
    ReadBufferTcpIp& buffer = *buffers[id];
    const size_t earlier = buffer.readOffset();
    const size_t end = buffer.received;
    const bool emitted = engine.process(buffer, deque, id);
    if (!emitted && earlier > 0) {
      // The engine took all this read brought (the start of a frame, copied) and
      // reset the buffer, whose earlier frames still point into it: the next read
      // goes behind what it holds.
      buffer.cursor = end;
      buffer.received = end;
    }
    states[id] = emitted || earlier > 0 ? held : free;
  }
}

// Gives up after 1000 rounds of 5 ms, about five seconds, so that destroying a session cannot
// hang.
void ScatterBufferReleasing::drain() {
  for (int round = 0; round < 1000; ++round) {
    handle_->poll();
    const bool waiting = std::any_of(buffers.begin(), buffers.end(), [](const auto& buffer) {
      return buffer->transferPending() && !buffer->finished();
    });
    if (!waiting) return;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
}

// ---------------------------------------------------------------------------
// IoSessionRaw

IoSessionRaw::IoSessionRaw(const std::string& address, uint16_t port, TransportLimits limits)
    : handle_(std::make_shared<HandleTcpIp>()), engine_(kTemporaryBase), limits_(limits) {
  boost::system::error_code parseError;
  // Accepts numeric addresses only; a host name is not looked up but gives an error.
  const auto ip = asio::ip::make_address(address, parseError);
  VORLIX_LOG(status) << "Opening session: " << address;
  try {
    // Thrown inside the try block so that a bad address is logged and reported just like a failed
    // connect.
    if (parseError) throw boost::system::system_error(parseError, "make_address");
    handle_->connect(tcp::endpoint(ip, port), limits_.connect);
    setSocketBuffers();
  } catch (const boost::system::system_error& error) {
    VORLIX_LOG(error) << "System error " << error.code().category().name() << ":" << error.code().value() << " ("
                      << error.code().message() << ") encountered during connection. " << kVerifyText;
    VORLIX_THROW(QZSocketException(error.code().message()));
  } catch (const std::exception&) {
    VORLIX_LOG(error) << "An error encountered during connection. " << kVerifyText;
    VORLIX_THROW(QZSocketException());
  }
  setUp();
}

// Takes over a socket that is already connected, so only the options are set and the buffers
// created.
IoSessionRaw::IoSessionRaw(std::shared_ptr<HandleTcpIp> connected, TransportLimits limits)
    : handle_(std::move(connected)), engine_(kTemporaryBase), limits_(limits) {
  boost::system::error_code ignored;
  handle_->socket.set_option(tcp::no_delay(true), ignored);
  setSocketBuffers();
  setUp();
}

void IoSessionRaw::setUp() {
  current_ = std::make_unique<GatherBufferSessionRaw>(handle_);
  inFlight_ = std::make_unique<GatherBufferSessionRaw>(handle_);
  pool_ = std::make_unique<ScatterBufferReleasing>(handle_, kReadBufferSize);
}

IoSessionRaw::~IoSessionRaw() {
  scratchPayload_.clear();
  boost::system::error_code ignored;
  // Errors are ignored here and below, since the peer may already be gone and a destructor must
  // not throw.
  handle_->socket.shutdown(tcp::socket::shutdown_both, ignored);
  handle_->socket.close(ignored);
  // Closing makes every outstanding operation complete; run those handlers before
  // the buffers they name go away.
  if (pool_) pool_->drain();
  handle_->poll();
  current_.reset();
  inFlight_.reset();
  pool_.reset();
}

void IoSessionRaw::setSocketBuffers() {
  auto& socket = handle_->socket;
  // Asks for 1 MiB each way. The system may grant another size, so the values in force are read
  // back for the log.
  socket.set_option(asio::socket_base::send_buffer_size(0x100000));
  socket.set_option(asio::socket_base::receive_buffer_size(0x100000));
  asio::socket_base::send_buffer_size send;
  asio::socket_base::receive_buffer_size receive;
  tcp::no_delay noDelay;
  socket.get_option(send);
  socket.get_option(receive);
  socket.get_option(noDelay);
  VORLIX_LOG(debug) << "Send buffer size (SOL_SOCKET/SO_SNDBUF): " << send.value();
  VORLIX_LOG(debug) << "Receive buffer size (SOL_SOCKET/SO_RCVBUF): " << receive.value();
  VORLIX_LOG(debug) << "No delay (IPPROTO_TCP/TCP_NODELAY): " << (noDelay.value() ? 1 : 0);
}

bool IoSessionRaw::handshake() {
  protocolExtensions_ = banner_.empty() ? session_protocol::sendHelloMsg(*this)
                                        : session_protocol::sendHelloMsg(*this, banner_);
  return protocolExtensions_;
}

void IoSessionRaw::readFrames(ReceiveDeque& deque) {
  // A failure saved by the previous call is raised before anything else is done; it is cleared
  // first, so it is raised once.
  if (pendingReadFailure_) {
    const std::exception_ptr failure = pendingReadFailure_;
    pendingReadFailure_ = nullptr;
    std::rethrow_exception(failure);
  }
  // Released first, so that the reads posted next can use the buffers that have just become free.
  pool_->releaseBuffers(engine_, deque);
  // Bytes in the engine's temporary buffers count against the same limit, or large frames could
  // get around it.
  pool_->startReads(kPendingReads, limits_.readBufferBytes, engine_.temporaryBuffers().bytesHeld());
  const std::exception_ptr failure = pool_->collectCompletions(limits_);
  // A failed read ends the stream for good: the socket is not read again.
  if (failure) readFailed_ = true;
  pool_->shrink();
  const size_t before = deque.size();
  pool_->parse(engine_, deque);
  if (!failure) return;
  // Frames that arrived before the failure are handed out first; the failure
  // follows with the next call.
  if (deque.size() != before) {
    pendingReadFailure_ = failure;
    return;
  }
  std::rethrow_exception(failure);
}

// Collects text up to the first line feed, with a limit on both time and length. Other errors
// leave as boost::system::system_error and not as one of the QZ exceptions.
std::string IoSessionRaw::readLine() {
  asio::streambuf line(kMaxLineBytes);
  boost::system::error_code result = asio::error::would_block;
  asio::async_read_until(handle_->socket, line, '\n',
                         [&result](const boost::system::error_code& error, size_t) { result = error; });
  const auto until = std::chrono::steady_clock::now() + limits_.readLine;
  while (result == asio::error::would_block && std::chrono::steady_clock::now() < until) {
    handle_->runOneUntil(until);
  }
  if (result == asio::error::would_block) {
    boost::system::error_code ignored;
    // Cancelling makes the read handler run. It has to do so before the exception leaves, because
    // it writes to locals of this function.
    handle_->socket.cancel(ignored);
    while (result == asio::error::would_block) {
      handle_->runOneUntil(std::chrono::steady_clock::now() + std::chrono::seconds(1));
    }
    VORLIX_THROW(QZIOException("No complete line received within " + std::to_string(limits_.readLine.count()) +
                               " ms."));
  }
  // Asio reports not_found when the stream buffer is full and still holds no line feed.
  if (result == asio::error::not_found) {
    VORLIX_THROW(QZIOException("Received a line longer than " + std::to_string(kMaxLineBytes) + " bytes."));
  }
  if (result) {
    throw boost::system::system_error(result, "read_until");
  }
  const auto data = line.data();
  std::string text(asio::buffers_begin(data), asio::buffers_end(data));
  const auto end = text.find('\n');
  text.resize(end);
  return text;
}

// A full buffer is flushed first, so this call can block until the previous write has finished,
// and it can throw as flush() does.
uint64_t IoSessionRaw::transfer(const uint8_t* bytes, uint64_t length) {
  if (current_->needsFlush()) flush();
  return current_->transferRaw(bytes, length);
}

void IoSessionRaw::transfer(MessageType type, uint16_t reference) {
  if (current_->needsFlush()) flush();
  current_->transferFrame(toWire(type), reference, scratchPayload_);
}

// At most one write is in flight. With nothing queued it returns at once and does not wait for
// that write.
void IoSessionRaw::flush() {
  if (current_->count == 0) return;
  try {
    inFlight_->write.waitAsync(limits_);
  } catch (...) {
    writeFailed_ = true;
    throw;
  }
  inFlight_->reset();
  // The finished buffer, emptied just before, becomes the one to fill, and the filled one stays
  // untouched while it is being written.
  std::swap(current_, inFlight_);
  inFlight_->inUse = true;
  inFlight_->startWrite();
  ++writesStarted_;
  // A gathered write goes out in several system calls; let it get as far as the
  // socket takes it now rather than at the next call into the transport.
  handle_->poll();
}

// Sends what is queued if that needs no waiting. False means that an earlier write is still
// running and the data stays queued.
bool IoSessionRaw::flushIfIdle() {
  if (current_->count == 0) return true;
  if (inFlight_->write.transferPending() && !inFlight_->write.finished()) return false;
  flush();
  return true;
}

bool IoSessionRaw::writesIdle() const noexcept {
  return current_->count == 0 && (!inFlight_->write.transferPending() || inFlight_->write.finished());
}

// True means that a handler ran, not that a whole frame has arrived.
bool IoSessionRaw::waitForActivity(std::chrono::steady_clock::time_point until) {
  if (handle_->runOneUntil(until) > 0) return true;
  // Nothing outstanding to wait for (no read posted yet): do not spin.
  const auto now = std::chrono::steady_clock::now();
  if (now < until) {
    // Sleeps for a millisecond at most, so a read posted soon after is noticed quickly.
    std::this_thread::sleep_for(std::min<std::chrono::steady_clock::duration>(until - now, std::chrono::milliseconds(1)));
  }
  return false;
}

bool IoSessionRaw::writeWouldBlock() {
  handle_->pollOne();
  // Full means that 63 entries are queued or the byte limit is reached. That blocks only if the
  // previous write is still running; otherwise a flush would make room at once.
  const bool full = current_->count + 1 > 63 || current_->total >= GatherBufferSessionRaw::kByteLimit;
  return full && inFlight_->write.transferPending() && !inFlight_->write.finished();
}

// Waits for room, but not beyond `until`. It may return while writing would still block, so the
// caller has to ask again.
void IoSessionRaw::waitWritable(std::chrono::steady_clock::time_point until) {
  if (!writeWouldBlock()) return;
  try {
    const auto limit = inFlight_->write.applyStallLimits(limits_);
    if (inFlight_->write.finished()) return;
    // Wakes at the next stall limit if that comes sooner, so a stall is logged or raised on time
    // even with a distant `until`.
    handle_->runOneUntil(std::min(until, limit));
  } catch (...) {
    writeFailed_ = true;
    throw;
  }
}

// Shuts down both directions without closing. Waiting transfers end, while the descriptor stays
// valid until the destructor closes it.
void IoSessionRaw::interrupt() noexcept { ::shutdown(handle_->socket.native_handle(), SHUT_RDWR); }

std::vector<uint32_t> IoSessionRaw::readBufferStates() const { return pool_->states; }

uint64_t IoSessionRaw::readBufferBytesReserved() const noexcept { return pool_->bytesReserved(); }

uint64_t IoSessionRaw::readBytesHeld() const noexcept {
  return pool_->bytesHeld() + engine_.temporaryBuffers().bytesHeld();
}

// The same test as in startReads, so it tells when reading waits for frames to be consumed.
bool IoSessionRaw::readsHeldBack() const noexcept {
  const uint64_t held = readBytesHeld();
  return held > 0 && held >= limits_.readBufferBytes;
}

// Returns 0 if the socket has no local address, for example once it is closed.
uint16_t IoSessionRaw::localPort() const {
  boost::system::error_code ignored;
  return handle_->socket.local_endpoint(ignored).port();
}

}  // namespace vorlix
