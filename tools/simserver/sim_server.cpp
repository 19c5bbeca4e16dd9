#include "simserver/sim_server.h"

#include <boost/asio/ip/tcp.hpp>

#include <algorithm>
#include <cctype>
#include <chrono>
#include <cmath>
#include <csignal>
#include <cstring>
#include <deque>
#include <functional>
#include <iostream>
#include <map>
#include <stdexcept>

#include "connection/binmsg/binmsg_payload.h"
#include "connection/binmsg/escape_text.h"
#include "connection/binmsg/io_session_raw.h"
#include "connection/binmsg/server_hello.h"
#include "connection/binmsg/state_engine.h"
#include "connection/binmsg/tcp_ip.h"
#include "foundation/logger.h"
#include "foundation/qz_exception.h"
#include "foundation/vector_element_type.h"
#include "foundation/version_triple.h"
#include "simserver/bulk_writer.h"
#include "simserver/features/feature.h"
#include "simserver/trace_text.h"
#include "simserver/value_frames.h"

namespace vorlix::simserver {

namespace asio = boost::asio;
using asio::ip::tcp;

namespace {

// The commands that asynchronous replies name (this server's numbering; the get as
// poll data is the one clients track).
constexpr uint16_t kCommandSubscribe = 2;
constexpr uint16_t kCommandUnsubscribe = 3;
constexpr uint16_t kCommandGetAsPollData = 6;

// Forwards to the transport and records the client's protocol line as soon as it is
// read, before anything answers it.
class RecordingSocket : public ClientSocket {
 public:
  // Borrows the transport, which must outlive this object; the handshake keeps it on its stack for
  // the one exchange.
  RecordingSocket(IoSessionRaw& inner, std::function<void(const std::string&)> record)
      : inner_(inner), record_(std::move(record)) {}
  bool handshake() override { return inner_.handshake(); }
  void readFrames(ReceiveDeque& deque) override { inner_.readFrames(deque); }
  std::string readLine() override {
    std::string line = inner_.readLine();
    record_(line);
    return line;
  }
  uint64_t transfer(const uint8_t* bytes, uint64_t length) override { return inner_.transfer(bytes, length); }
  void transfer(MessageType type, uint16_t reference) override { inner_.transfer(type, reference); }
  void flush() override { inner_.flush(); }
  bool hasProtocolExtensions() const override { return inner_.hasProtocolExtensions(); }
  uint64_t reservedWord() const override { return inner_.reservedWord(); }
  std::vector<uint8_t>& scratchPayload() override { return inner_.scratchPayload(); }

 private:
  IoSessionRaw& inner_;
  std::function<void(const std::string&)> record_;
};

// A set request with its own copy of the data, so that it can wait for the end of a transaction
// after its frame has been consumed.
struct PendingSet {
  uint16_t type;
  uint16_t reference;
  std::string path;
  std::vector<uint8_t> block;
};

}  // namespace

// The acceptor is built on `io`, so `io` must stay declared first: it is then made before the
// acceptor and destroyed after it.
struct SimServer::Listener {
  asio::io_context io;
  tcp::acceptor acceptor{io};
};

// One client connection and its thread. That thread alone works with most of the state; other
// threads come in through interrupt(), `injected` and `done`, each with its own guard. The raw
// pointers in `streamedBy` point into `features`, so an entry must not be used once `features` is
// cleared.
struct SimServer::Session {
  // bulkWriter takes its descriptor from the member socketHandle, as the parameter has been moved
  // from by then. This works because socketHandle is declared before bulkWriter.
  Session(SimServer& owner, std::shared_ptr<HandleTcpIp> socket)
      : server(owner), socketHandle(std::move(socket)), bulkWriter(socketHandle->socket.native_handle()) {}

  void run();
  void interrupt() {
    // stop() calls this from another thread while run() may be creating or destroying `io`. The
    // lock and the null test cover a session that has not opened its transport yet or has already
    // dropped it.
    std::lock_guard<std::mutex> lock(ioMutex);
    if (io) io->interrupt();
  }

  bool handshake();
  void serve();
  void handle(const SessionRawSequence& frame, std::vector<OutFrame>& out);
  void applySet(const PendingSet& set, std::vector<OutFrame>& out);
  // Asks the features about a set; a refusal is answered.
  bool refusedByFeatures(SetRequest& request, uint16_t reference, std::vector<OutFrame>& out);
  // Lets the features prepare the node of a path about to be used (tree locked).
  void access(const std::string& path) {
    for (auto& feature : server.features_) feature->beforeAccess(server.tree_, path);
  }
  void streamValues(std::vector<OutFrame>& out);
  void send(std::vector<OutFrame>& out);
  void sendFrame(MessageType type, uint16_t reference, std::vector<uint8_t>& payload);
  void sendRawHeader(uint16_t type, uint32_t length);
  void sendAcceptance();
  // FaultOptions::stopBeforeValuePath: stops the process before the chosen frame.
  void stopIfDue(const OutFrame& frame);

  SimServer& server;
  std::shared_ptr<HandleTcpIp> socketHandle;
  std::mutex ioMutex;
  // Created and reset under ioMutex by the session thread, which can therefore use it elsewhere
  // without the lock.
  std::unique_ptr<IoSessionRaw> io;
  std::thread thread;
  std::atomic<bool> done{false};
  ReceiveDeque deque;
  uint64_t id = 0;
  std::vector<std::string> subscribed;
  // Subscribed nodes that the core pushes when their change count moves, with the
  // count last pushed.
  std::map<std::string, uint64_t> seenChange;
  // Subscribed nodes that a feature streams.
  std::map<std::string, FeatureSession*> streamedBy;
  std::vector<std::unique_ptr<FeatureSession>> features;
  bool inTransaction = false;
  std::vector<PendingSet> transaction;
  int64_t valueFramesSent = 0;
  // Value frames pushed for FaultOptions::stopBeforeValuePath.
  uint64_t stopPathFramesSent = 0;
  bool closeRequested = false;
  // Counts the well-formed vector blocks of this connection from 0, for comparison with
  // FaultOptions::failVectorBlock.
  int64_t vectorBlocksSeen = 0;
  // The bulk frames of the features, and the batch of them being written.
  std::vector<std::span<const uint8_t>> bulkFrames;
  BulkWriter bulkWriter;
  // Guards `injected`, which SimServer::inject fills from outside the session thread.
  std::mutex injectMutex;
  std::vector<OutFrame> injected;
  // Replies held back (FaultOptions::slowGetPath) until their time, in order.
  std::deque<std::pair<std::chrono::steady_clock::time_point, std::vector<OutFrame>>> heldReplies;
  bool plainValues() const { return server.options_.tamber; }
  void pushValue(const std::string& name, const SimNode& node, uint16_t reference, std::vector<OutFrame>& out);
  void subscribe(const std::string& name, bool add);
  bool bulk();
  // Needed before frames go out through the transport: bulk frames use the same socket directly,
  // and a reply written in the middle of a batch would split a bulk frame.
  void finishBulkBatch() {
    if (bulkWriter.pending()) bulkWriter.write(true, server.stopping_);
  }
};

// ---------------------------------------------------------------------------

SimServer::SimServer(SimServerOptions options)
    : options_(std::move(options)),
      tree_(options_.revision, options_.clockbase),
      started_(std::chrono::steady_clock::now()) {
  // Features come first because each of them adds its nodes for each device in the loop below.
  for (const FeatureInfo& info : allFeatures()) features_.push_back(info.make(*this));
  for (const std::string& text : options_.devices) {
    const DeviceSpec device = parseDeviceSpec(text);
    const auto& served = tree_.devices();
    if (std::find(served.begin(), served.end(), device.serial) != served.end()) {
      throw std::invalid_argument("device '" + device.serial + "' is given twice");
    }
    tree_.addDevice(device.serial);
    for (auto& feature : features_) feature->addNodes(tree_, device);
  }
  // Start values come last so that they land on the nodes the features have added. Set earlier, a
  // path would be created with a kind guessed from the text and then be replaced by the feature's
  // own node. A text that does not fit throws std::invalid_argument out of the constructor.
  for (const auto& [path, value] : options_.startValues) tree_.setStartValue(path, value);
}

SimServer::~SimServer() { stop(); }

uint16_t SimServer::start() {
  listener_ = std::make_unique<Listener>();
  const tcp::endpoint endpoint(asio::ip::make_address("127.0.0.1"), options_.port);
  listener_->acceptor.open(endpoint.protocol());
  listener_->acceptor.set_option(asio::socket_base::reuse_address(true));
  listener_->acceptor.bind(endpoint);
  listener_->acceptor.listen();
  // Without this, accept() would block and the accept loop could not notice `stopping_`.
  listener_->acceptor.non_blocking(true);
  // Asks the socket for its port, since options_.port 0 lets the system choose a free one.
  port_ = listener_->acceptor.local_endpoint().port();
  // Must precede the thread: stop() leaves the flag set, and the accept loop would then end at
  // once.
  stopping_ = false;
  acceptThread_ = std::thread([this] { acceptLoop(); });
  return port_;
}

void SimServer::stop() {
  stopping_ = true;
  // The accept thread goes first, so no session can be added after the list is taken below. A
  // second call finds no thread, no sessions and no listener and does nothing, which lets the
  // destructor follow an explicit stop().
  if (acceptThread_.joinable()) acceptThread_.join();
  std::vector<std::shared_ptr<Session>> sessions;
  {
    std::lock_guard<std::mutex> lock(sessionsMutex_);
    // Takes the list out under the lock but joins without it, so a session thread that needs
    // sessionsMutex_ on its way out cannot deadlock with this one.
    sessions.swap(sessions_);
  }
  // Interrupts all sessions before joining the first, so that they wind down side by side and not
  // one after the other.
  for (auto& session : sessions) session->interrupt();
  for (auto& session : sessions) {
    if (session->thread.joinable()) session->thread.join();
  }
  if (listener_) {
    boost::system::error_code ignored;
    listener_->acceptor.close(ignored);
    listener_.reset();
  }
}

void SimServer::acceptLoop() {
  logging::setThreadName("simserver");
  while (!stopping_) {
    auto handle = std::make_shared<HandleTcpIp>();
    boost::system::error_code error;
    listener_->acceptor.accept(handle->socket, error);
    if (error) {
      // The usual error here is that no client is waiting. The pause keeps the loop from spinning
      // and bounds how long stop() waits for it.
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
    } else {
      auto session = std::make_shared<Session>(*this, handle);
      std::lock_guard<std::mutex> lock(sessionsMutex_);
      sessions_.push_back(session);
      // The lambda's copy of the pointer keeps the session alive while run() executes, even after
      // stop() or the loop below has dropped it from the list. The thread member is assigned under
      // the lock, before others can find the session in the list.
      session->thread = std::thread([session] { session->run(); });
    }
    std::lock_guard<std::mutex> lock(sessionsMutex_);
    // Joins sessions that have ended. `done` is the last thing run() sets, so the join hardly
    // waits.
    for (auto it = sessions_.begin(); it != sessions_.end();) {
      if ((*it)->done) {
        if ((*it)->thread.joinable()) (*it)->thread.join();
        it = sessions_.erase(it);
      } else {
        ++it;
      }
    }
  }
}

std::vector<std::string> SimServer::clientLines() const {
  std::lock_guard<std::mutex> lock(recordMutex_);
  return clientLines_;
}

std::vector<uint16_t> SimServer::requestReferences() const {
  std::lock_guard<std::mutex> lock(recordMutex_);
  return references_;
}

std::vector<uint16_t> SimServer::requestTypes() const {
  std::lock_guard<std::mutex> lock(recordMutex_);
  return types_;
}

size_t SimServer::sessionCount() const {
  std::lock_guard<std::mutex> lock(sessionsMutex_);
  size_t count = 0;
  // A session still in its handshake counts too; one that is done but not yet joined does not.
  for (const auto& session : sessions_) count += session->done ? 0 : 1;
  return count;
}

uint64_t SimServer::floodFrameBytes(const std::string& path, uint32_t samples) noexcept {
  // Frame header, value type, count, path and the samples of 64 bytes.
  return kFrameHeaderSize + 2 + 4 + 2 + path.size() + uint64_t{samples} * 64;
}

uint64_t SimServer::nowTicks() const {
  const auto elapsed = std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now() - started_);
  // Ticks of the simulated clock, starting at 1000000000 when the server is built. With a
  // clockbase of 60e6, two seconds later it reads 1120000000. The steady clock keeps timestamps
  // from running backwards when the system time is changed.
  return 1000000000ull + static_cast<uint64_t>(static_cast<double>(elapsed.count()) * options_.clockbase / 1e9);
}

void SimServer::record(const std::string& clientLine) {
  std::lock_guard<std::mutex> lock(recordMutex_);
  clientLines_.push_back(clientLine);
}

void SimServer::inject(uint16_t type, uint16_t reference, std::vector<uint8_t> payload) {
  // Queues a copy for each live session; the session thread sends it on its next turn. The locks
  // are taken in the order sessionsMutex_, then injectMutex, and other code that needs both must
  // keep to it.
  std::lock_guard<std::mutex> lock(sessionsMutex_);
  for (auto& session : sessions_) {
    if (session->done) continue;
    std::lock_guard<std::mutex> queue(session->injectMutex);
    session->injected.push_back({static_cast<MessageType>(type), reference, payload});
  }
}

void SimServer::Session::pushValue(const std::string& name, const SimNode& node, uint16_t reference,
                                   std::vector<OutFrame>& out) {
  // A vector may be split into blocks, each a value frame of its own, so one node can add several
  // frames. Reference 0 marks a pushed value, another reference the reply to a request. The caller
  // holds the tree's lock, as the node is read here.
  if (node.kind == NodeKind::vector) {
    for (auto& payload : vectorPayloads(name, node, server.nowTicks(), server.options_.vectorBlockBytes)) {
      out.push_back({MessageType::Value, reference, std::move(payload)});
    }
    return;
  }
  out.push_back({MessageType::Value, reference, nodeValuePayload(name, node, server.nowTicks(), plainValues())});
}

void SimServer::record(uint16_t type, uint16_t reference, const std::string& path, const uint8_t* block,
                       size_t size) {
  std::string value;
  // The text is made before the lock is taken, to hold it briefly. Type and reference are stored
  // under one lock, so equal positions in both lists belong to the same request, and printing
  // under it keeps the lines of different sessions apart.
  if (options_.traceRequests) value = requestValueText(type, block, size);
  std::lock_guard<std::mutex> lock(recordMutex_);
  types_.push_back(type);
  references_.push_back(reference);
  if (!options_.traceRequests) return;
  std::cout << "request " << type << " " << path;
  if (!value.empty()) std::cout << " " << value;
  std::cout << std::endl;
}

void SimServer::traceSession(const char* what) {
  if (!options_.traceRequests) return;
  std::lock_guard<std::mutex> lock(recordMutex_);
  std::cout << "session " << what << std::endl;
}

// ---------------------------------------------------------------------------
// One connection

void SimServer::Session::run() {
  logging::setThreadName("simsession");
  bool opened = false;
  try {
    {
      // From here on interrupt() can reach the transport. The 15 seconds set below bound the wait
      // for the client's protocol line.
      std::lock_guard<std::mutex> lock(ioMutex);
      TransportLimits timeouts;
      timeouts.readLine = std::chrono::milliseconds(15000);
      io = std::make_unique<IoSessionRaw>(socketHandle, timeouts);
    }
    if (handshake()) {
      opened = true;
      server.traceSession("opened");
      id = ++server.lastSessionId_;
      for (auto& feature : server.features_) {
        // A null state means that the feature takes no part in this session, as when it was given
        // no arguments.
        if (auto state = feature->openSession(id)) features.push_back(std::move(state));
      }
      serve();
    }
  } catch (const std::exception& error) {
    // While the server stops, an exception is the expected result of interrupt() and is not
    // logged.
    if (!server.stopping_) {
      VORLIX_LOG(debug) << "Simulated session ended: " << error.what();
    }
  }
  features.clear();
  if (opened) server.traceSession("closed");
  {
    std::lock_guard<std::mutex> lock(ioMutex);
    // A linger time of 0 makes close() reset the connection instead of ending it in the normal
    // way, so the client sees an abort. This applies only to a close that the session asked for
    // itself.
    if (closeRequested && server.options_.faults.resetOnClose) {
      boost::system::error_code ignored;
      socketHandle->socket.set_option(asio::socket_base::linger(true, 0), ignored);
      socketHandle->socket.close(ignored);
    }
    io.reset();
  }
  // Must stay last: once the accept loop sees it, it joins this thread and drops the session.
  done = true;
}

void SimServer::Session::sendAcceptance() {
  // transfer(type, reference) sends what lies in the scratch payload, so the version is written
  // there: major, minor and build as 16-bit values.
  auto& payload = io->scratchPayload();
  payload.clear();
  appendU16(payload, static_cast<uint16_t>(VersionTriple::current.major));
  appendU16(payload, static_cast<uint16_t>(VersionTriple::current.minor));
  appendU16(payload, static_cast<uint16_t>(VersionTriple::current.build));
  io->transfer(MessageType::HelloAccepted, 0);
  io->flush();
}

bool SimServer::Session::handshake() {
  const FaultOptions& faults = server.options_.faults;
  if (faults.greetingDelay.count() > 0) std::this_thread::sleep_for(faults.greetingDelay);
  // Holds the connection open in silence until the server stops, so the client runs into its own
  // timeout and not into a closed socket.
  if (faults.sendNoGreeting) {
    while (!server.stopping_) std::this_thread::sleep_for(std::chrono::milliseconds(2));
    return false;
  }
  std::string banner;
  if (!server.options_.greeting.empty()) {
    banner = server.options_.greeting + "\r\n";
  } else if (server.options_.tamber) {
    banner = "qzServer V14.02 revision " + std::to_string(server.options_.revision) + ", simulated\r\n";
  } else {
    banner = std::string("qzDataServer V") + kVersionShort + " revision " + std::to_string(server.options_.revision) +
             ", vorlix simulated data server\r\n";
  }

  // Normally the shared protocol code runs the whole exchange. It offers no place to delay, drop
  // or replace a step, so these options take the handwritten exchange below.
  const bool customHandshake = server.options_.tamber || faults.acceptDelay.count() > 0 || faults.sendNoAcceptance ||
                               faults.helloErrorCode != 0;
  if (!customHandshake) {
    RecordingSocket socket(*io, [this](const std::string& line) { server.record(line); });
    try {
      session_protocol::sendHelloMsg(socket, banner);
    } catch (const QZIOException& error) {
      // The client gets the reason as an error frame. The flush comes before returning, since
      // run() then drops the transport.
      std::vector<uint8_t> payload = errorPayload(kCodeConnection, error.what());
      sendFrame(MessageType::Error, 0, payload);
      io->flush();
      return false;
    }
    return true;
  }

  io->transfer(reinterpret_cast<const uint8_t*>(banner.data()), banner.size());
  io->flush();
  const std::string line = io->readLine();
  // Recorded before the delays and faults, so clientLines() shows the line even when no acceptance
  // follows.
  server.record(line);
  if (faults.acceptDelay.count() > 0) std::this_thread::sleep_for(faults.acceptDelay);
  if (faults.sendNoAcceptance) {
    while (!server.stopping_) std::this_thread::sleep_for(std::chrono::milliseconds(2));
    return false;
  }
  if (faults.helloErrorCode != 0) {
    std::vector<uint8_t> payload;
    appendU16(payload, faults.helloErrorCode);
    // The error text is optional: without one the payload is the two-byte code alone, otherwise a
    // 32-bit length and the text follow.
    if (!faults.helloErrorText.empty()) {
      appendU32(payload, static_cast<uint32_t>(faults.helloErrorText.size()));
      payload.insert(payload.end(), faults.helloErrorText.begin(), faults.helloErrorText.end());
    }
    sendFrame(MessageType::Error, 0, payload);
    io->flush();
    return false;
  }
  // In this mode only these two spellings are taken. When the handwritten exchange runs for a
  // fault alone, the line is not checked and any text is accepted.
  if (server.options_.tamber && line != "proto bin" && line != "proto bin 0") {
    std::vector<uint8_t> payload =
        errorPayload(kCodeConnection, "Unknown client reply in binary protocol handshake: " + escapeControlCharacters(line));
    sendFrame(MessageType::Error, 0, payload);
    io->flush();
    return false;
  }
  sendAcceptance();
  return true;
}

// Sends a header whose length is only a claim, with no payload behind it. The faults after a
// subscribe use it to announce frames that never arrive in full.
void SimServer::Session::sendRawHeader(uint16_t type, uint32_t length) {
  std::vector<uint8_t> header;
  appendU16(header, type);
  appendU16(header, 0);
  appendU32(header, length);
  appendU32(header, 0);
  io->transfer(header.data(), header.size());
  io->flush();
}

void SimServer::Session::sendFrame(MessageType type, uint16_t reference, std::vector<uint8_t>& payload) {
  if (server.options_.faults.byteByByte) {
    const auto header = writeFrameHeader(toWire(type), reference, payload.size());
    std::vector<uint8_t> bytes(header.begin(), header.end());
    bytes.insert(bytes.end(), payload.begin(), payload.end());
    // Each byte is flushed on its own with a pause after it, so the client tends to receive
    // headers and payloads in pieces and must put them together. A frame of 100 bytes takes at
    // least 30 ms.
    for (const uint8_t byte : bytes) {
      io->transfer(&byte, 1);
      io->flush();
      std::this_thread::sleep_for(std::chrono::microseconds(300));
    }
    payload.clear();
    return;
  }
  // Swapping avoids a copy, but leaves the former scratch contents in `payload`; callers must not
  // read it after this.
  io->scratchPayload().swap(payload);
  io->transfer(type, reference);
}

void SimServer::Session::stopIfDue(const OutFrame& frame) {
  const FaultOptions& faults = server.options_.faults;
  if (faults.stopBeforeValuePath.empty() || frame.payload.size() < 6) return;
  const uint8_t* cursor = frame.payload.data() + 6;  // past value type and count
  if (toLower(readString(cursor, frame.payload.data() + frame.payload.size())) != faults.stopBeforeValuePath) return;
  // The count starts at 1 and must match exactly, so the process stops once per session and not
  // again at later frames.
  if (++stopPathFramesSent != faults.stopBeforeValueFrame) return;
  // Everything before the frame on the wire first.
  io->flush();
  while (!io->writesIdle()) io->waitForActivity(std::chrono::steady_clock::now() + std::chrono::milliseconds(1));
  ::raise(SIGSTOP);
}

void SimServer::Session::send(std::vector<OutFrame>& out) {
  const FaultOptions& faults = server.options_.faults;
  for (auto& frame : out) {
    // Pushed frames are value frames with reference 0. That includes asynchronous replies, which
    // therefore count towards closeAfterValueFrames too.
    const bool pushed = frame.type == MessageType::Value && frame.reference == 0;
    if (pushed) stopIfDue(frame);
    sendFrame(frame.type, frame.reference, frame.payload);
    // A negative limit switches this off, and then nothing is counted. With a limit of 3, the
    // third pushed frame still goes out, the rest of `out` is discarded and serve() ends.
    if (pushed && faults.closeAfterValueFrames >= 0 && ++valueFramesSent >= faults.closeAfterValueFrames) {
      io->flush();
      closeRequested = true;
      break;
    }
  }
  out.clear();
  io->flush();
}

// One turn handles the waiting requests, gathers injected, held back and streamed frames behind
// their replies, sends all of it and then gives the bulk frames their share. It sleeps only when
// the turn had nothing to do, and the waits are short so that streamed values and `stopping_` are
// noticed soon.
void SimServer::Session::serve() {
  const FaultOptions& faults = server.options_.faults;
  std::vector<OutFrame> out;
  while (!server.stopping_ && !closeRequested) {
    bool busy = false;
    if (!faults.stopReading) {
      io->readFrames(deque);
      for (auto& frame : deque) {
        if (!frame.isAvailable()) continue;
        // A request may end a bulk stream whose frames are on the wire.
        finishBulkBatch();
        frame.markConsumed();
        busy = true;
        if (faults.replyDelay.count() > 0) std::this_thread::sleep_for(faults.replyDelay);
        handle(frame, out);
        if (closeRequested) break;
      }
    }
    {
      std::lock_guard<std::mutex> lock(injectMutex);
      for (auto& frame : injected) out.push_back(std::move(frame));
      injected.clear();
    }
    // Looking at the front is enough: the delay is the same for each entry, so the entries fall
    // due in the order they were added.
    while (!heldReplies.empty() && heldReplies.front().first <= std::chrono::steady_clock::now()) {
      for (auto& frame : heldReplies.front().second) out.push_back(std::move(frame));
      heldReplies.pop_front();
    }
    // Runs after the requests, so the acknowledgement of a subscribe stands in `out` ahead of the
    // first value it starts.
    streamValues(out);
    busy = busy || !out.empty();
    // The frames below go through the transport, so a bulk batch that is partly on the wire has to
    // be completed first.
    if (!out.empty()) finishBulkBatch();
    send(out);
    if (bulk()) {
      // After a busy turn more requests may already be waiting, so the loop goes round without
      // sleeping.
      if (busy) continue;
      if (bulkWriter.pending()) {
        bulkWriter.waitWritableOrReadable();
      } else if (!io->writesIdle()) {
        // Waiting for the transport's write to finish.
        io->waitForActivity(std::chrono::steady_clock::now() + std::chrono::milliseconds(1));
      }
    } else if (!busy) {
      // Woken by a request at once; streamed values are due at least this often.
      io->waitForActivity(std::chrono::steady_clock::now() + std::chrono::microseconds(500));
    }
  }
}

// The bulk frames go straight to the socket, a batch from every feature at a time;
// the next batch starts only when this one is on the wire and the transport has
// written everything it queued, so that frames never interleave.
bool SimServer::Session::bulk() {
  if (!bulkWriter.pending()) {
    if (std::none_of(features.begin(), features.end(), [](const auto& feature) { return feature->hasBulk(); })) {
      return false;
    }
    // The transport still has bytes queued, and writing to the socket now would put bulk data in
    // the middle of them. True tells serve() that bulk work is due, so it waits for the transport
    // instead of idling.
    if (!io->writesIdle()) {
      io->flushIfIdle();
      return true;
    }
    // These are spans, not copies: the features own the bytes and must leave them in place until
    // the batch is written. That is why serve() completes a batch before it handles a request that
    // could end the stream.
    bulkFrames.clear();
    for (auto& feature : features) feature->fillBulk(bulkFrames);
    // A feature may have a bulk stream but no frame due at the moment; false lets serve() wait as
    // it does without bulk data.
    if (bulkFrames.empty()) return false;
    for (const auto& frame : bulkFrames) bulkWriter.add(frame);
  }
  bulkWriter.write(false, server.stopping_);
  return true;
}

// Called with the tree locked.
bool SimServer::Session::refusedByFeatures(SetRequest& request, uint16_t reference, std::vector<OutFrame>& out) {
  // The first refusal wins and the later features are not asked. They get the request itself and
  // not a copy, so a value changed in it is the one applySet stores.
  for (auto& feature : server.features_) {
    feature->checkSet(request);
    if (request.refused()) {
      out.push_back({MessageType::Error, reference, errorPayload(request.refusalCode(), request.refusalText())});
      return true;
    }
  }
  return false;
}

void SimServer::Session::applySet(const PendingSet& set, std::vector<OutFrame>& out) {
  const auto type = static_cast<MessageType>(set.type);
  const uint8_t* cursor = set.block.data();
  const uint8_t* end = cursor + set.block.size();
  std::lock_guard<std::mutex> lock(server.tree_.mutex());
  // Must come before find: a feature may add or change the node when it is told that the path is
  // about to be used.
  access(toLower(set.path));
  SimNode* node = server.tree_.find(toLower(set.path));
  // An unknown path is no error here: the client gets an ordinary acknowledgement with count 0.
  if (node == nullptr) {
    std::vector<uint8_t> payload;
    appendU32(payload, 0);
    out.push_back({MessageType::SetAck, set.reference, std::move(payload)});
    return;
  }
  if (node->readOnly) {
    out.push_back({MessageType::Error, set.reference,
                   errorPayload(kCodeReadOnly, "Node '" + set.path + "' is read-only.")});
    return;
  }
  const std::string path = toLower(set.path);
  SetRequest request(id, path, *node);
  try {
    if (type == MessageType::SetBytes || type == MessageType::SetBytesSync) {
      const uint32_t length = readU32(cursor, end);
      // The data starts with its length. A claim beyond the bytes received is reported as
      // corrupted data, which the catch below answers with an error frame.
      if (static_cast<size_t>(end - cursor) < length) reportCorruptedData();
      request.value = std::string(reinterpret_cast<const char*>(cursor), length);
    } else if (type == MessageType::SetInteger || type == MessageType::SetIntegerSync) {
      request.value = static_cast<int64_t>(readU64(cursor, end));
    } else if (type == MessageType::SetDouble || type == MessageType::SetDoubleSync) {
      request.value = readDouble(cursor, end);
    } else {
      // Read in a statement of its own so that the real part is surely taken from the data before
      // the imaginary part.
      const double re = readDouble(cursor, end);
      request.value = std::complex<double>(re, readDouble(cursor, end));
    }
  } catch (const QZException&) {
    out.push_back({MessageType::Error, set.reference, errorPayload(kCodeGeneral, "Malformed set request.")});
    return;
  }
  // Whether the node takes the value's kind: texts go to byte arrays and program
  // memories, numbers to numbers, complex numbers with an imaginary part to complex nodes.
  auto fits = [&] {
    if (std::holds_alternative<std::string>(request.value)) return node->kind == NodeKind::bytes || node->acceptsBytes;
    const auto* complex = std::get_if<std::complex<double>>(&request.value);
    if (complex && complex->imag() != 0 && node->kind != NodeKind::complex) return false;
    return node->kind == NodeKind::real || node->kind == NodeKind::integer || node->kind == NodeKind::complex;
  };
  if (!fits()) {
    out.push_back({MessageType::Error, set.reference,
                   errorPayload(kCodeNotSupported, "Value kind does not fit node '" + path + "'.")});
    return;
  }
  const FaultOptions& faults = server.options_.faults;
  const bool text = std::holds_alternative<std::string>(request.value);
  // Answers with the chosen status and leaves the node untouched: no feature is asked, the change
  // count stays and no value frame follows. Status 1 is the normal case and goes on.
  if (text && faults.setBytesStatus != 1) {
    std::vector<uint8_t> ack;
    appendU32(ack, faults.setBytesStatus);
    out.push_back({MessageType::SetAck, set.reference, std::move(ack)});
    return;
  }
  if (refusedByFeatures(request, set.reference, out)) return;
  // The value as the device took it, in the node's kind.
  std::vector<uint8_t> value;
  if (text) {
    node->bytes = std::get<std::string>(request.value);
    value = valueHeader(2, 1, path);
    // A text is echoed as its size in an integer value, not as its bytes: "abc" gives 3, to which
    // the fault offset is added.
    appendU64(value, static_cast<uint64_t>(static_cast<int64_t>(node->bytes.size()) + faults.setBytesCountOffset));
  } else if (node->kind == NodeKind::real) {
    node->real = request.number();
    value = valueHeader(1, 1, path);
    appendDouble(value, node->real);
  } else if (node->kind == NodeKind::integer) {
    const auto* integer = std::get_if<int64_t>(&request.value);
    // Integers are stored as they came. Doubles are rounded to the nearest integer with halves
    // away from zero, so 2.5 is stored as 3.
    node->integer = integer ? *integer : std::llround(request.number());
    value = valueHeader(2, 1, path);
    appendU64(value, static_cast<uint64_t>(node->integer));
  } else {
    const auto* complex = std::get_if<std::complex<double>>(&request.value);
    node->complex = complex ? *complex : std::complex<double>(request.number());
    value = valueHeader(34, 1, path);
    appendU64(value, server.nowTicks());
    appendDouble(value, node->complex.real());
    appendDouble(value, node->complex.imag());
  }
  // Sessions subscribed to the node push it on their next turn. That includes this one, which then
  // gets the value twice: as the echo with its reference and as a push with reference 0.
  ++node->changeCount;
  for (auto& feature : server.features_) feature->afterSet(request);
  std::vector<uint8_t> ack;
  appendU32(ack, 1);
  out.push_back({MessageType::SetAck, set.reference, std::move(ack)});
  out.push_back({MessageType::Value, set.reference, std::move(value)});
}

void SimServer::Session::handle(const SessionRawSequence& frame, std::vector<OutFrame>& out) {
  // Recorded before it is decoded, so unknown and malformed requests show up in the record too.
  server.record(frame.type, frame.reference, frame.path, frame.data, frame.size);
  const auto type = static_cast<MessageType>(frame.type);
  const uint8_t* cursor = frame.data;
  const uint8_t* end = frame.data + frame.size;
  SimNodeTree& tree = server.tree_;
  const std::string path = toLower(frame.path);
  if (server.options_.tamber) {
    switch (type) {
      case MessageType::Sync:
      case MessageType::Transaction:
      case MessageType::BeginTransaction:
      case MessageType::EndTransaction:
      case MessageType::GetNodes:
        out.push_back({MessageType::Error, frame.reference,
                       errorPayload(kCodeCommand, "Unknown message type " + std::to_string(frame.type) + ".")});
        return;
      default:
        break;
    }
  }
  try {
    switch (type) {
      case MessageType::ListNodes: {
        const uint32_t flags = readU32(cursor, end);
        std::string text;
        {
          std::lock_guard<std::mutex> lock(tree.mutex());
          // Absolute listings of settings come in upper case, as the instruments' servers give them.
          const bool upper = (flags & listAbsolute) && (flags & listSettingsOnly);
          for (auto name : tree.list(path, flags, subscribed)) {
            if (upper) std::transform(name.begin(), name.end(), name.begin(), [](unsigned char c) { return std::toupper(c); });
            text += (text.empty() ? "" : "\n") + name;
          }
        }
        std::vector<uint8_t> payload(text.begin(), text.end());
        payload.push_back(0);
        out.push_back({MessageType::ListNodesReply, frame.reference, std::move(payload)});
        return;
      }
      case MessageType::ListNodesJson: {
        const uint32_t flags = readU32(cursor, end);
        std::string text;
        {
          std::lock_guard<std::mutex> lock(tree.mutex());
          text = tree.listJson(path, flags);
        }
        std::vector<uint8_t> payload(text.begin(), text.end());
        payload.push_back(0);
        out.push_back({MessageType::ListNodesJsonReply, frame.reference, std::move(payload)});
        return;
      }
      case MessageType::Get:
      case MessageType::GetAsPollData: {
        const FaultOptions& faults = server.options_.faults;
        // Only the plain get is held back; the same path read as poll data is answered at once.
        const bool slow = type == MessageType::Get && !faults.slowGetPath.empty() && path == faults.slowGetPath;
        // A slow reply is made now and sent once its time has come.
        std::vector<OutFrame>& reply =
            slow ? heldReplies.emplace_back(std::chrono::steady_clock::now() + faults.slowGetDelay,
                                            std::vector<OutFrame>())
                       .second
                 : out;
        std::lock_guard<std::mutex> lock(tree.mutex());
        access(path);
        const SimNode* node = tree.find(path);
        const bool exists = node && node->kind != NodeKind::scopeWave;
        // Poll data arrives like a subscribed value, with reference 0, while the acknowledgement
        // keeps the request's reference so that the client can match it.
        const uint16_t reference = type == MessageType::Get ? frame.reference : uint16_t{0};
        uint32_t count = exists ? 1 : 0;
        if (exists && node->kind == NodeKind::vector && type == MessageType::Get) {
          // Tells the client how many value frames follow, which for a vector is the number of its
          // blocks. The payloads are built just to be counted, so the timestamp does not matter
          // and 0 will do.
          count = static_cast<uint32_t>(vectorPayloads(path, *node, 0, server.options_.vectorBlockBytes).size());
        }
        std::vector<uint8_t> ack;
        appendU32(ack, count);
        reply.push_back({MessageType::GetAck, frame.reference, std::move(ack)});
        if (exists) pushValue(path, *node, reference, reply);
        return;
      }
      case MessageType::AsyncGetAsPollData: {
        // The value, then the asynchronous reply (value type 50) that repeats the tag.
        const uint32_t tag = readU32(cursor, end);
        std::lock_guard<std::mutex> lock(tree.mutex());
        access(path);
        const SimNode* node = tree.find(path);
        const uint64_t now = server.nowTicks();
        uint16_t code = node ? 0 : kCodeNotFound;
        // Demodulator samples stream but can also be read once; the scope wave is the kind left
        // over for the refusal below.
        if (node && (node->kind == NodeKind::demodSample || !node->streaming())) {
          pushValue(path, *node, 0, out);
        } else if (node) {
          code = kCodeNotSupported;  // nothing to deliver once
        }
        out.push_back({MessageType::Value, 0, asyncReplyPayload(path, now, kCommandGetAsPollData, code, tag)});
        return;
      }
      case MessageType::SetInteger:
      case MessageType::SetDouble:
      case MessageType::SetBytes:
      case MessageType::SetIntegerSync:
      case MessageType::SetDoubleSync:
      case MessageType::SetBytesSync:
      case MessageType::SetComplex:
      case MessageType::SetComplexSync: {
        PendingSet set{frame.type, frame.reference, frame.path, std::vector<uint8_t>(cursor, end)};
        // Inside a transaction the set is only kept. Its acknowledgement or error comes when the
        // transaction ends.
        if (inTransaction) {
          transaction.push_back(std::move(set));
        } else {
          applySet(set, out);
        }
        return;
      }
      case MessageType::Subscribe:
      case MessageType::Unsubscribe:
      case MessageType::AsyncSubscribe:
      case MessageType::AsyncUnsubscribe: {
        const bool add = type == MessageType::Subscribe || type == MessageType::AsyncSubscribe;
        const bool tagged = type == MessageType::AsyncSubscribe || type == MessageType::AsyncUnsubscribe;
        // Read before the tree is touched, so a request too short to hold its tag fails without
        // changing any subscription.
        const uint32_t tag = tagged ? readU32(cursor, end) : 0;
        std::vector<std::string> matches;
        {
          std::lock_guard<std::mutex> lock(tree.mutex());
          access(path);
          matches = tree.match(path);
          for (const auto& name : matches) subscribe(name, add);
        }
        if (tagged) {
          // The outcome as an asynchronous reply that repeats the tag, before the
          // values the subscription starts.
          const uint16_t code = matches.empty() && add ? kCodeNotFound : 0;
          out.push_back({MessageType::Value, 0,
                         asyncReplyPayload(path, server.nowTicks(), add ? kCommandSubscribe : kCommandUnsubscribe,
                                           code, tag)});
          return;
        }
        // Only subscribing needs a match. Unsubscribing from a path that matches nothing is
        // acknowledged like any other.
        if (matches.empty() && add) {
          out.push_back({MessageType::Error, frame.reference,
                         errorPayload(kCodeNotFound, "Path '" + path + "' not found.")});
          return;
        }
        out.push_back({add ? MessageType::SubscribeAck : MessageType::UnsubscribeAck, frame.reference, {}});
        if (add) {
          using After = FaultOptions::AfterSubscribe;
          switch (server.options_.faults.afterSubscribe) {
            case After::none: break;
            case After::shortLengthFrame:
              // The acknowledgement goes out first because sendRawHeader writes directly and would
              // overtake it in `out`. The claimed length of 5 is less than the 6 bytes that value
              // type and count alone take up.
              send(out);
              sendRawHeader(toWire(MessageType::Value), 5);
              break;
            case After::oversizedLengthFrame:
              send(out);
              sendRawHeader(toWire(MessageType::Value), 0x7FFFFFF0u);
              break;
            case After::closeSocket:
              send(out);
              closeRequested = true;
              break;
          }
        }
        return;
      }
      case MessageType::UpdateDevices:
        out.push_back({MessageType::UpdateDevicesAck, frame.reference, {}});
        return;
      case MessageType::ConnectDevice:
      case MessageType::DisconnectDevice: {
        const std::string serial = toLower(readString(cursor, end));
        const auto& devices = tree.devices();
        if (std::find(devices.begin(), devices.end(), serial) == devices.end()) {
          out.push_back({MessageType::Error, frame.reference,
                         errorPayload(kCodeDeviceNotVisible, "Device '" + serial + "' is not visible.")});
          return;
        }
        out.push_back({type == MessageType::ConnectDevice ? MessageType::ConnectDeviceAck
                                                          : MessageType::DisconnectDeviceAck,
                       frame.reference,
                       {}});
        return;
      }
      case MessageType::Sync:
        out.push_back({MessageType::SyncAck, frame.reference, {}});
        return;
      case MessageType::Transaction:
      case MessageType::BeginTransaction:
      case MessageType::EndTransaction: {
        // The combined message begins a transaction when its first data byte is 0; with another
        // value or no data it ends one.
        const bool begin = type == MessageType::BeginTransaction ||
                           (type == MessageType::Transaction && frame.size >= 1 && frame.data[0] == 0);
        if (begin) {
          inTransaction = true;
          // A second begin without an end drops the sets collected so far, and they are not
          // answered.
          transaction.clear();
          return;
        }
        inTransaction = false;
        // Applied in the order they came, each with its own reply ahead of the TransactionAck. The
        // tree is locked for each set separately, so other sessions can see a state in between,
        // and a set that fails does not hold back the rest.
        for (const auto& set : transaction) applySet(set, out);
        transaction.clear();
        out.push_back({MessageType::TransactionAck, frame.reference, {}});
        return;
      }
      case MessageType::GetNodes: {
        const bool settingsOnly = readU32(cursor, end) & listSettingsOnly;
        if (server.options_.faults.silentGetNodes) return;
        // Collected apart from `out` because the count has to go first and is known only when all
        // the paths have been looked up.
        std::vector<OutFrame> values;
        std::vector<OutFrame> errors;
        {
          std::lock_guard<std::mutex> lock(tree.mutex());
          size_t start = 0;
          // Splits the path at commas: "/a,/b" gives "/a" and "/b". An empty path still makes one
          // round with an empty item, which match() takes as the whole tree.
          while (start <= path.size()) {
            const size_t comma = std::min(path.find(',', start), path.size());
            const std::string item = path.substr(start, comma - start);
            start = comma + 1;
            access(item);
            const auto matches = tree.match(item);
            if (matches.empty()) {
              std::vector<uint8_t> payload;
              appendU16(payload, kCodeNotFound);
              appendString(payload, item);
              errors.push_back({MessageType::Error, frame.reference, std::move(payload)});
            }
            for (const auto& name : matches) {
              const SimNode* node = tree.find(name);
              if (node->streaming() || (settingsOnly && node->readOnly)) continue;
              pushValue(name, *node, frame.reference, values);
            }
          }
        }
        std::vector<uint8_t> count;
        // Counts value frames, not nodes: a vector sent in three blocks adds 3. Paths that were
        // not found are left out and follow as errors before the end message.
        appendU32(count, static_cast<uint32_t>(values.size()));
        out.push_back({MessageType::GetNodesCount, frame.reference, std::move(count)});
        for (auto& value : values) out.push_back(std::move(value));
        for (auto& error : errors) out.push_back(std::move(error));
        out.push_back({MessageType::GetNodesEnd, frame.reference, {}});
        return;
      }
      case MessageType::VectorBlock: {
        const uint64_t total = readU64(cursor, end);
        const uint64_t offset = readU64(cursor, end);
        const uint32_t count = readU32(cursor, end);
        if (cursor == end) reportCorruptedData();
        const uint8_t elementType = *cursor++;
        const uint32_t size = elementTypeSize(elementType);
        // The product is taken in 64 bits, since count times size could overflow 32 bits and slip
        // past the test.
        if (size == 0 || static_cast<uint64_t>(end - cursor) < uint64_t{count} * size) reportCorruptedData();
        if (server.options_.faults.failVectorBlock == vectorBlocksSeen++) {
          out.push_back({MessageType::Error, frame.reference, errorPayload(kCodeGeneral, "Vector block refused.")});
          return;
        }
        std::lock_guard<std::mutex> lock(tree.mutex());
        SimNode* node = tree.find(path);
        const bool writable = node && !node->readOnly && (node->kind == NodeKind::bytes || node->kind == NodeKind::vector);
        if (!writable) {
          out.push_back({MessageType::Error, frame.reference,
                         errorPayload(node ? kCodeReadOnly : kCodeNotFound, "Cannot write vector to '" + path + "'.")});
          return;
        }
        // The request carries no block data, so the features can judge only by session, path and
        // node.
        SetRequest request(id, path, *node);
        if (refusedByFeatures(request, frame.reference, out)) return;
        // The client counts in elements, the node in bytes: with 8-byte elements, offset 100 and
        // count 50 fill bytes 800 to 1199.
        const uint64_t at = offset * size;
        const uint64_t bytes = uint64_t{count} * size;
        if (offset == 0) {
          node->bytes.clear();
          // The total is only the client's claim, so the memory reserved ahead is capped at 256
          // MiB. Longer vectors still work, growing as their blocks arrive.
          node->bytes.reserve(std::min<uint64_t>(total * size, 1ull << 28));
          node->elementType = elementType;
        }
        if (node->bytes.size() < at + bytes) node->bytes.resize(at + bytes);
        if (bytes > 0) std::memcpy(node->bytes.data() + at, cursor, bytes);
        // Only the block that reaches the total raises the change count, so subscribers are not
        // sent a push for each block. An empty vector, with total and count 0, is complete with
        // its first block.
        if (offset + count >= total) {
          ++node->changeCount;
          for (auto& feature : server.features_) feature->afterSet(request);
        }
        out.push_back({MessageType::VectorBlockAck, frame.reference, {}});
        return;
      }
      case MessageType::Abort:
        return;
      default:
        out.push_back({MessageType::Error, frame.reference,
                       errorPayload(kCodeCommand, "Unknown message type " + std::to_string(frame.type) + ".")});
        return;
    }
  } catch (const QZException&) {
    // Reached when a field is cut short or inconsistent. The error goes behind what is already in
    // `out`, and the session carries on.
    out.push_back({MessageType::Error, frame.reference, errorPayload(kCodeGeneral, "Malformed request.")});
  }
}

// Called with the tree locked.
void SimServer::Session::subscribe(const std::string& name, bool add) {
  const auto it = std::find(subscribed.begin(), subscribed.end(), name);
  // Subscribing to a node twice has no further effect, so one unsubscribe is enough to end it.
  if (add && it == subscribed.end()) {
    subscribed.push_back(name);
    // Dereferenced without a test: the name must come from match() under the same lock, so the
    // node is there.
    const SimNode& node = *server.tree_.find(name);
    for (auto& feature : features) {
      // The first feature to accept the node streams it. The return leaves it out of seenChange,
      // which keeps streamValues from pushing it as well.
      if (feature->subscribe(name, node)) {
        streamedBy[name] = feature.get();
        return;
      }
    }
    // Starts from the current count, so the core sends nothing for the subscription itself, only
    // for later writes.
    seenChange[name] = node.changeCount;
  } else if (!add && it != subscribed.end()) {
    subscribed.erase(it);
    seenChange.erase(name);
    if (const auto owner = streamedBy.find(name); owner != streamedBy.end()) {
      owner->second->unsubscribe(name);
      streamedBy.erase(owner);
    }
  }
}

void SimServer::Session::streamValues(std::vector<OutFrame>& out) {
  // With no subscription the features get no tick either, so a feature cannot push frames from
  // tick() to such a session.
  if (subscribed.empty()) return;
  std::lock_guard<std::mutex> lock(server.tree_.mutex());
  for (const auto& name : subscribed) {
    const auto seen = seenChange.find(name);
    if (seen == seenChange.end()) continue;
    const SimNode* node = server.tree_.find(name);
    if (!node || node->streaming() || node->changeCount == seen->second) continue;
    // Several writes between two turns become a single frame with the latest value.
    seen->second = node->changeCount;
    pushValue(name, *node, 0, out);
  }
  // Ticks follow the core's pushes because a feature may also alter frames that are already in
  // `out`, as the wrong value types do. Such a feature sees only frames added before its turn, so
  // the order of the features matters.
  for (auto& feature : features) feature->tick(out);
}

}  // namespace vorlix::simserver
