#include "simserver/sim_server.h"

#include <iostream>

#include <boost/asio/ip/tcp.hpp>
#include <boost/system/system_error.hpp>

#include <poll.h>
#include <sys/socket.h>
#include <sys/uio.h>

#include <climits>
#include <functional>

#include <cmath>
#include <cstring>
#include <map>
#include <optional>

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

namespace vorlix::simserver {

namespace asio = boost::asio;
using asio::ip::tcp;

namespace {

constexpr uint16_t kCodeNotFound = 0x4003;
constexpr uint16_t kCodeGeneral = 0x8000;
constexpr uint16_t kCodeConnection = 0x800C;
constexpr uint16_t kCodeCommand = 0x800E;
constexpr uint16_t kCodeReadOnly = 0x8013;
constexpr uint16_t kCodeDeviceNotVisible = 0x8014;
constexpr uint16_t kCodeNotSupported = 0x801C;
// The commands that asynchronous replies name (this server's numbering; the get as
// poll data is the one clients track).
constexpr uint16_t kCommandSubscribe = 2;
constexpr uint16_t kCommandUnsubscribe = 3;
constexpr uint16_t kCommandGetAsPollData = 6;

// What the auxiliary-input and digital I/O sample nodes read.
constexpr double kAuxInValues[2] = {0.25, -0.5};
constexpr uint32_t kDioBits = 0x5A;

std::vector<uint8_t> errorPayload(uint16_t code, const std::string& text) {
  std::vector<uint8_t> payload;
  appendU16(payload, code);
  appendU32(payload, static_cast<uint32_t>(text.size()));
  payload.insert(payload.end(), text.begin(), text.end());
  return payload;
}

std::vector<uint8_t> valueHeader(uint16_t valueType, uint32_t count, const std::string& path) {
  std::vector<uint8_t> payload;
  appendU16(payload, valueType);
  appendU32(payload, count);
  appendString(payload, path);
  return payload;
}

// An asynchronous reply (value type 50): one record that repeats the request's
// command and tag with the result code, under the request's path.
std::vector<uint8_t> asyncReplyPayload(const std::string& path, uint64_t now, uint16_t command, uint16_t code,
                                       uint32_t tag) {
  auto reply = valueHeader(50, 1, path);
  appendU64(reply, now);
  appendU64(reply, now);
  appendU16(reply, command);
  appendU16(reply, code);
  appendU32(reply, tag);
  return reply;
}

// The current value of a node as a value frame payload: the timestamped forms, or
// for the older Tamber server the plain forms without timestamp.
std::vector<uint8_t> nodeValuePayload(const std::string& path, const SimNode& node, uint64_t timestamp,
                                      bool plain = false) {
  switch (node.kind) {
    case NodeKind::real: {
      auto payload = valueHeader(plain ? 1 : 32, 1, path);
      if (!plain) appendU64(payload, timestamp);
      appendDouble(payload, node.real);
      return payload;
    }
    case NodeKind::integer: {
      auto payload = valueHeader(plain ? 2 : 33, 1, path);
      if (!plain) appendU64(payload, timestamp);
      appendU64(payload, static_cast<uint64_t>(node.integer));
      return payload;
    }
    case NodeKind::complex: {
      auto payload = valueHeader(34, 1, path);
      appendU64(payload, timestamp);
      appendDouble(payload, node.complex.real());
      appendDouble(payload, node.complex.imag());
      return payload;
    }
    case NodeKind::bytes: {
      auto payload = valueHeader(plain ? 7 : 38, 1, path);
      if (!plain) appendU64(payload, timestamp);
      appendU32(payload, static_cast<uint32_t>(node.bytes.size()));
      payload.insert(payload.end(), node.bytes.begin(), node.bytes.end());
      return payload;
    }
    case NodeKind::auxinSample: {
      auto payload = valueHeader(5, 1, path);
      appendU64(payload, timestamp);
      appendDouble(payload, kAuxInValues[0]);
      appendDouble(payload, kAuxInValues[1]);
      return payload;
    }
    case NodeKind::dioSample: {
      auto payload = valueHeader(6, 1, path);
      appendU64(payload, timestamp);
      appendU32(payload, kDioBits);
      appendU32(payload, 0);
      return payload;
    }
    default:
      break;
  }
  return {};
}

// A demodulator sample at the given time, as a get delivers the sample node.
std::vector<uint8_t> demodSamplePayload(const std::string& path, uint64_t now) {
  auto value = valueHeader(3, 1, path);
  value.resize(value.size() + 64, 0);
  std::memcpy(value.data() + value.size() - 64, &now, 8);
  return value;
}

// Device ticks between two samples of a demodulator streaming at `rate`.
uint64_t sampleSpacing(double clockbase, double rate) {
  return static_cast<uint64_t>(std::max(1.0, std::llround(clockbase / rate) * 1.0));
}

// Bytes before the first sample of a demodulator value frame's payload.
size_t demodSamplesOffset(const std::string& path) { return 2 + 4 + 2 + path.size(); }

// A value frame payload of `count` demodulator samples from `first` on, `spacing`
// ticks apart: x + iy turns slowly (0.5 Hz) with the device time.
std::vector<uint8_t> demodSamplesPayload(const std::string& path, uint32_t count, uint64_t first, uint64_t spacing,
                                         double frequency, double clockbase) {
  auto payload = valueHeader(3, count, path);
  const size_t offset = payload.size();
  payload.resize(offset + size_t{count} * 64);
  uint8_t* at = payload.data() + offset;
  const double step = 2 * M_PI * 0.5 * static_cast<double>(spacing) / clockbase;
  double angle = std::fmod(2 * M_PI * 0.5 * static_cast<double>(first) / clockbase, 2 * M_PI);
  double c = std::cos(angle);
  double s = std::sin(angle);
  const double cs = std::cos(step);
  const double sn = std::sin(step);
  const uint32_t zero = 0;
  const double aux = 0;
  for (uint32_t i = 0; i < count; ++i, at += 64) {
    const uint64_t timestamp = first + uint64_t{i} * spacing;
    const double x = 1e-3 * c;
    const double y = 1e-3 * s;
    const double phase = angle > M_PI ? angle - 2 * M_PI : angle;
    std::memcpy(at, &timestamp, 8);
    std::memcpy(at + 8, &x, 8);
    std::memcpy(at + 16, &y, 8);
    std::memcpy(at + 24, &frequency, 8);
    std::memcpy(at + 32, &phase, 8);
    std::memcpy(at + 40, &zero, 4);
    std::memcpy(at + 44, &zero, 4);
    std::memcpy(at + 48, &aux, 8);
    std::memcpy(at + 56, &aux, 8);
    const double nextC = c * cs - s * sn;
    s = s * cs + c * sn;
    c = nextC;
    angle += step;
    if (angle >= 2 * M_PI) angle -= 2 * M_PI;
  }
  return payload;
}

// What a demodulator sample node streams: whether its demodulator is enabled, the
// spacing of its samples and its oscillator's frequency. Called with the tree locked.
struct DemodSettings {
  bool enabled = false;
  uint64_t spacing = 1;
  double frequency = 0;
};
DemodSettings demodSettings(SimNodeTree& tree, const std::string& samplePath) {
  // "/devN/demods/K/sample": the demodulator's settings lie beside it.
  const std::string base = samplePath.substr(0, samplePath.size() - std::string("sample").size());
  const SimNode* enable = tree.find(base + "enable");
  const SimNode* rate = tree.find(base + "rate");
  const SimNode* oscSelect = tree.find(base + "oscselect");
  DemodSettings settings;
  if (!enable || enable->integer == 0 || !rate || rate->real <= 0) return settings;
  const size_t deviceEnd = samplePath.find('/', 1);
  const SimNode* osc = tree.find(samplePath.substr(0, deviceEnd) + "/oscs/" +
                                 std::to_string(oscSelect ? oscSelect->integer : 0) + "/freq");
  settings.enabled = true;
  settings.spacing = sampleSpacing(tree.clockbase(), rate->real);
  settings.frequency = osc ? osc->real : 0.0;
  return settings;
}

// A vector value as the device sends it: value frames of value type 67, one block each.
std::vector<std::vector<uint8_t>> vectorPayloads(const std::string& path, const SimNode& node, uint64_t timestamp,
                                                 uint32_t blockBytes) {
  blockBytes = std::clamp<uint32_t>(blockBytes & ~3u, 4, 65500);
  const uint64_t total = node.bytes.size();
  const auto blocks = static_cast<uint32_t>(std::max<uint64_t>(1, (total + blockBytes - 1) / blockBytes));
  std::vector<std::vector<uint8_t>> payloads;
  for (uint32_t index = 0; index < blocks; ++index) {
    const uint64_t offset = uint64_t{index} * blockBytes;
    const auto bytes = static_cast<uint32_t>(std::min<uint64_t>(blockBytes, total - offset));
    auto payload = valueHeader(67, 1, path);
    appendU64(payload, timestamp);
    appendU16(payload, static_cast<uint16_t>(32 + bytes));
    for (const uint32_t word : {blocks, index, node.elementType, static_cast<uint32_t>(total), 0u,
                                static_cast<uint32_t>(offset / 4), 0u, 0u}) {
      appendU32(payload, word);
    }
    payload.insert(payload.end(), node.bytes.begin() + static_cast<std::ptrdiff_t>(offset),
                   node.bytes.begin() + static_cast<std::ptrdiff_t>(offset + bytes));
    payloads.push_back(std::move(payload));
  }
  return payloads;
}

// Forwards to the transport and records the client's protocol line as soon as it is
// read, before anything answers it.
class RecordingSocket : public ClientSocket {
 public:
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

struct PendingSet {
  uint16_t type;
  uint16_t reference;
  std::string path;
  std::vector<uint8_t> block;
};

struct Outgoing {
  MessageType type;
  uint16_t reference;
  std::vector<uint8_t> payload;
};

}  // namespace

struct SimServer::Listener {
  asio::io_context io;
  tcp::acceptor acceptor{io};
};

struct SimServer::Session {
  Session(SimServer& owner, std::shared_ptr<HandleTcpIp> socket) : server(owner), socketHandle(std::move(socket)) {}

  void run();
  void interrupt() {
    std::lock_guard<std::mutex> lock(ioMutex);
    if (io) io->interrupt();
  }

  bool handshake();
  void serve();
  void handle(const SessionRawSequence& frame, std::vector<Outgoing>& out);
  void applySet(const PendingSet& set, std::vector<Outgoing>& out);
  void streamValues(std::vector<Outgoing>& out);
  void send(std::vector<Outgoing>& out);
  void sendFrame(MessageType type, uint16_t reference, std::vector<uint8_t>& payload);
  void sendRawHeader(uint16_t type, uint32_t length);
  void sendAcceptance();

  SimServer& server;
  std::shared_ptr<HandleTcpIp> socketHandle;
  std::mutex ioMutex;
  std::unique_ptr<IoSessionRaw> io;
  std::thread thread;
  std::atomic<bool> done{false};
  ReceiveDeque deque;
  std::vector<std::string> subscribed;
  std::map<std::string, uint64_t> nextTimestamp;
  std::map<std::string, uint64_t> seenChange;
  std::map<std::string, uint64_t> samplesSinceSkip;
  bool inTransaction = false;
  std::vector<PendingSet> transaction;
  int64_t valueFramesSent = 0;
  bool closeRequested = false;
  int64_t vectorBlocksSeen = 0;
  struct ScopeState {
    std::chrono::steady_clock::time_point next;
    uint32_t shotsSent = 0;
    uint32_t sequence = 1;
    uint32_t frameCounter = 0;
  };
  std::map<std::string, ScopeState> scopeStates;
  // Flood mode: the frames of each subscribed demodulator, made at subscription.
  struct FloodStream {
    std::vector<std::vector<uint8_t>> frames;  // whole frames, header included
    size_t samplesOffset = 0;                  // of the first sample in a frame
    uint64_t nextTimestamp = 0;
    uint64_t spacing = 1;
    bool enabled = false;
  };
  std::map<std::string, FloodStream> floodStreams;
  // What is left of the batch of flood frames being written.
  std::vector<iovec> floodBatch;
  size_t floodBatchFirst = 0;
  std::mutex injectMutex;
  std::vector<Outgoing> injected;
  bool plainValues() const { return server.options_.tamber; }
  void pushValue(const std::string& name, const SimNode& node, uint16_t reference, std::vector<Outgoing>& out);
  void streamScope(const std::string& name, std::vector<Outgoing>& out);
  void startFlood(const std::string& name);
  bool flood();
  void writeFloodBatch(bool block);
  void finishFloodBatch();
  void waitForFloodProgress();
};

// ---------------------------------------------------------------------------

SimServer::SimServer(SimServerOptions options)
    : options_(std::move(options)),
      tree_(options_.devices, options_.revision, options_.clockbase, options_.tamber),
      started_(std::chrono::steady_clock::now()) {}

SimServer::~SimServer() { stop(); }

uint16_t SimServer::start() {
  listener_ = std::make_unique<Listener>();
  const tcp::endpoint endpoint(asio::ip::make_address("127.0.0.1"), options_.port);
  listener_->acceptor.open(endpoint.protocol());
  listener_->acceptor.set_option(asio::socket_base::reuse_address(true));
  listener_->acceptor.bind(endpoint);
  listener_->acceptor.listen();
  listener_->acceptor.non_blocking(true);
  port_ = listener_->acceptor.local_endpoint().port();
  stopping_ = false;
  acceptThread_ = std::thread([this] { acceptLoop(); });
  return port_;
}

void SimServer::stop() {
  stopping_ = true;
  if (acceptThread_.joinable()) acceptThread_.join();
  std::vector<std::shared_ptr<Session>> sessions;
  {
    std::lock_guard<std::mutex> lock(sessionsMutex_);
    sessions.swap(sessions_);
  }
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
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
    } else {
      auto session = std::make_shared<Session>(*this, handle);
      std::lock_guard<std::mutex> lock(sessionsMutex_);
      sessions_.push_back(session);
      session->thread = std::thread([session] { session->run(); });
    }
    std::lock_guard<std::mutex> lock(sessionsMutex_);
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
  for (const auto& session : sessions_) count += session->done ? 0 : 1;
  return count;
}

uint64_t SimServer::floodFrameBytes(const std::string& path, uint32_t samples) noexcept {
  return kFrameHeaderSize + demodSamplesOffset(path) + uint64_t{samples} * 64;
}

uint64_t SimServer::nowTicks() const {
  const auto elapsed = std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now() - started_);
  return 1000000000ull + static_cast<uint64_t>(static_cast<double>(elapsed.count()) * options_.clockbase / 1e9);
}

void SimServer::record(const std::string& clientLine) {
  std::lock_guard<std::mutex> lock(recordMutex_);
  clientLines_.push_back(clientLine);
}

void SimServer::inject(uint16_t type, uint16_t reference, std::vector<uint8_t> payload) {
  std::lock_guard<std::mutex> lock(sessionsMutex_);
  for (auto& session : sessions_) {
    if (session->done) continue;
    std::lock_guard<std::mutex> queue(session->injectMutex);
    session->injected.push_back({static_cast<MessageType>(type), reference, payload});
  }
}

void SimServer::Session::pushValue(const std::string& name, const SimNode& node, uint16_t reference,
                                   std::vector<Outgoing>& out) {
  if (node.kind == NodeKind::vector) {
    for (auto& payload : vectorPayloads(name, node, server.nowTicks(), server.options_.vectorBlockBytes)) {
      out.push_back({MessageType::Value, reference, std::move(payload)});
    }
    return;
  }
  out.push_back({MessageType::Value, reference, nodeValuePayload(name, node, server.nowTicks(), plainValues())});
}

void SimServer::record(uint16_t type, uint16_t reference, const std::string& path) {
  std::lock_guard<std::mutex> lock(recordMutex_);
  types_.push_back(type);
  references_.push_back(reference);
  if (options_.traceRequests) std::cout << "request " << type << " " << path << std::endl;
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
      std::lock_guard<std::mutex> lock(ioMutex);
      TransportLimits timeouts;
      timeouts.readLine = std::chrono::milliseconds(15000);
      io = std::make_unique<IoSessionRaw>(socketHandle, timeouts);
    }
    if (handshake()) {
      opened = true;
      server.traceSession("opened");
      serve();
    }
  } catch (const std::exception& error) {
    if (!server.stopping_) {
      VORLIX_LOG(debug) << "Simulated session ended: " << error.what();
    }
  }
  if (opened) server.traceSession("closed");
  {
    std::lock_guard<std::mutex> lock(ioMutex);
    if (closeRequested && server.options_.faults.resetOnClose) {
      boost::system::error_code ignored;
      socketHandle->socket.set_option(asio::socket_base::linger(true, 0), ignored);
      socketHandle->socket.close(ignored);
    }
    io.reset();
  }
  done = true;
}

void SimServer::Session::sendAcceptance() {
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

  const bool customHandshake = server.options_.tamber || faults.acceptDelay.count() > 0 || faults.sendNoAcceptance ||
                               faults.helloErrorCode != 0;
  if (!customHandshake) {
    RecordingSocket socket(*io, [this](const std::string& line) { server.record(line); });
    try {
      session_protocol::sendHelloMsg(socket, banner);
    } catch (const QZIOException& error) {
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
  server.record(line);
  if (faults.acceptDelay.count() > 0) std::this_thread::sleep_for(faults.acceptDelay);
  if (faults.sendNoAcceptance) {
    while (!server.stopping_) std::this_thread::sleep_for(std::chrono::milliseconds(2));
    return false;
  }
  if (faults.helloErrorCode != 0) {
    std::vector<uint8_t> payload;
    appendU16(payload, faults.helloErrorCode);
    if (!faults.helloErrorText.empty()) {
      appendU32(payload, static_cast<uint32_t>(faults.helloErrorText.size()));
      payload.insert(payload.end(), faults.helloErrorText.begin(), faults.helloErrorText.end());
    }
    sendFrame(MessageType::Error, 0, payload);
    io->flush();
    return false;
  }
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
    for (const uint8_t byte : bytes) {
      io->transfer(&byte, 1);
      io->flush();
      std::this_thread::sleep_for(std::chrono::microseconds(300));
    }
    payload.clear();
    return;
  }
  io->scratchPayload().swap(payload);
  io->transfer(type, reference);
}

void SimServer::Session::send(std::vector<Outgoing>& out) {
  const FaultOptions& faults = server.options_.faults;
  for (auto& frame : out) {
    const bool pushed = frame.type == MessageType::Value && frame.reference == 0;
    sendFrame(frame.type, frame.reference, frame.payload);
    if (pushed && faults.closeAfterValueFrames >= 0 && ++valueFramesSent >= faults.closeAfterValueFrames) {
      io->flush();
      closeRequested = true;
      break;
    }
  }
  out.clear();
  io->flush();
}

void SimServer::Session::serve() {
  const FaultOptions& faults = server.options_.faults;
  std::vector<Outgoing> out;
  while (!server.stopping_ && !closeRequested) {
    bool busy = false;
    if (!faults.stopReading) {
      io->readFrames(deque);
      for (auto& frame : deque) {
        if (!frame.isAvailable()) continue;
        // A request may end a flood stream whose frames are on the wire.
        finishFloodBatch();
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
    streamValues(out);
    busy = busy || !out.empty();
    if (!out.empty()) finishFloodBatch();
    send(out);
    if (flood()) {
      if (!busy) waitForFloodProgress();
    } else if (!busy) {
      // Woken by a request at once; streamed values are due at least this often.
      io->waitForActivity(std::chrono::steady_clock::now() + std::chrono::microseconds(500));
    }
  }
}

// Called with the tree locked.
void SimServer::Session::startFlood(const std::string& name) {
  constexpr size_t kFramesAhead = 8;
  const DemodSettings settings = demodSettings(server.tree_, name);
  const uint32_t samples = std::max<uint32_t>(1, server.options_.maxSamplesPerFrame);
  FloodStream stream;
  stream.spacing = settings.spacing;
  stream.nextTimestamp = server.nowTicks();
  uint64_t first = stream.nextTimestamp;
  for (size_t i = 0; i < kFramesAhead; ++i) {
    std::vector<uint8_t> payload =
        demodSamplesPayload(name, samples, first, stream.spacing, settings.frequency, server.tree_.clockbase());
    const auto header = writeFrameHeader(toWire(MessageType::Value), 0, payload.size());
    payload.insert(payload.begin(), header.begin(), header.end());
    stream.frames.push_back(std::move(payload));
    first += uint64_t{samples} * stream.spacing;
  }
  stream.samplesOffset = kFrameHeaderSize + demodSamplesOffset(name);
  floodStreams[name] = std::move(stream);
}

// The frames of the flood streams go straight to the socket, in batches of every
// frame made ahead for every stream: the timestamps of a batch are rewritten in
// place, and the next batch starts only when this one is on the wire and the
// transport has written everything it queued, so that frames never interleave.
bool SimServer::Session::flood() {
  if (floodStreams.empty()) return false;
  if (floodBatch.empty()) {
    if (!io->writesIdle()) {
      io->flushIfIdle();
      return true;
    }
    {
      std::lock_guard<std::mutex> lock(server.tree_.mutex());
      for (auto& [name, stream] : floodStreams) {
        const DemodSettings settings = demodSettings(server.tree_, name);
        stream.enabled = settings.enabled;
        if (settings.enabled) stream.spacing = settings.spacing;
      }
    }
    const size_t framesAhead = floodStreams.begin()->second.frames.size();
    for (size_t k = 0; k < framesAhead; ++k) {
      for (auto& [name, stream] : floodStreams) {
        if (!stream.enabled) continue;
        std::vector<uint8_t>& frame = stream.frames[k];
        uint64_t timestamp = stream.nextTimestamp;
        for (size_t at = stream.samplesOffset; at + 64 <= frame.size(); at += 64) {
          std::memcpy(frame.data() + at, &timestamp, 8);
          timestamp += stream.spacing;
        }
        stream.nextTimestamp = timestamp;
        floodBatch.push_back({frame.data(), frame.size()});
      }
    }
    floodBatchFirst = 0;
    if (floodBatch.empty()) return false;
  }
  writeFloodBatch(false);
  return true;
}

void SimServer::Session::writeFloodBatch(bool block) {
  const int socket = socketHandle->socket.native_handle();
  while (floodBatchFirst < floodBatch.size()) {
    msghdr message{};
    message.msg_iov = floodBatch.data() + floodBatchFirst;
    message.msg_iovlen = std::min<size_t>(floodBatch.size() - floodBatchFirst, IOV_MAX);
    const ssize_t sent = ::sendmsg(socket, &message, MSG_NOSIGNAL | MSG_DONTWAIT);
    if (sent < 0) {
      if (errno == EINTR) continue;
      if (errno != EAGAIN && errno != EWOULDBLOCK) {
        throw boost::system::system_error(errno, boost::system::system_category(), "flood");
      }
      if (!block) return;
      if (server.stopping_) throw QZIOException("Server stopping.");
      pollfd descriptor{socket, POLLOUT, 0};
      ::poll(&descriptor, 1, 10);
      continue;
    }
    auto left = static_cast<size_t>(sent);
    while (left > 0) {
      iovec& entry = floodBatch[floodBatchFirst];
      const size_t taken = std::min(left, entry.iov_len);
      entry.iov_base = static_cast<uint8_t*>(entry.iov_base) + taken;
      entry.iov_len -= taken;
      left -= taken;
      if (entry.iov_len == 0) ++floodBatchFirst;
    }
  }
  floodBatch.clear();
  floodBatchFirst = 0;
}

void SimServer::Session::finishFloodBatch() {
  if (!floodBatch.empty()) writeFloodBatch(true);
}

void SimServer::Session::waitForFloodProgress() {
  if (floodBatch.empty()) {
    // Waiting for the transport's write to finish.
    if (!io->writesIdle()) io->waitForActivity(std::chrono::steady_clock::now() + std::chrono::milliseconds(1));
    return;
  }
  // Writable again, or a request arrived.
  pollfd descriptor{socketHandle->socket.native_handle(), POLLOUT | POLLIN, 0};
  ::poll(&descriptor, 1, 1);
}

void SimServer::Session::applySet(const PendingSet& set, std::vector<Outgoing>& out) {
  const auto type = static_cast<MessageType>(set.type);
  const uint8_t* cursor = set.block.data();
  const uint8_t* end = cursor + set.block.size();
  std::lock_guard<std::mutex> lock(server.tree_.mutex());
  SimNode* node = server.tree_.find(set.path);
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
  auto mismatch = [&] {
    out.push_back({MessageType::Error, set.reference,
                   errorPayload(kCodeNotSupported, "Value kind does not fit node '" + path + "'.")});
  };
  try {
    switch (type) {
      case MessageType::SetBytes:
      case MessageType::SetBytesSync: {
        const uint32_t length = readU32(cursor, end);
        if (static_cast<size_t>(end - cursor) < length) reportCorruptedData();
        if (node->kind != NodeKind::bytes && !node->acceptsBytes) return mismatch();
        const FaultOptions& faults = server.options_.faults;
        std::vector<uint8_t> ack;
        appendU32(ack, faults.setBytesStatus);
        out.push_back({MessageType::SetAck, set.reference, std::move(ack)});
        if (faults.setBytesStatus != 1) return;
        node->bytes.assign(reinterpret_cast<const char*>(cursor), length);
        ++node->changeCount;
        auto value = valueHeader(2, 1, path);
        appendU64(value, static_cast<uint64_t>(int64_t{length} + faults.setBytesCountOffset));
        out.push_back({MessageType::Value, set.reference, std::move(value)});
        return;
      }
      default:
        break;
    }
    std::complex<double> number;
    bool isInteger = false;
    int64_t integer = 0;
    if (type == MessageType::SetInteger || type == MessageType::SetIntegerSync) {
      integer = static_cast<int64_t>(readU64(cursor, end));
      number = static_cast<double>(integer);
      isInteger = true;
    } else if (type == MessageType::SetDouble || type == MessageType::SetDoubleSync) {
      number = readDouble(cursor, end);
    } else {
      const double re = readDouble(cursor, end);
      const double im = readDouble(cursor, end);
      number = {re, im};
      if (node->kind != NodeKind::complex && im != 0) return mismatch();
    }
    std::vector<uint8_t> value;
    switch (node->kind) {
      case NodeKind::real:
        node->real = number.real();
        if (path.size() > 5 && path.compare(path.size() - 5, 5, "/rate") == 0) {
          node->real = std::clamp(node->real, 0.1, 14.0625e6);
        }
        value = valueHeader(1, 1, path);
        appendDouble(value, node->real);
        break;
      case NodeKind::integer:
        node->integer = isInteger ? integer : std::llround(number.real());
        if (server.options_.tamber && !server.options_.faults.silentEcho && path.size() > 10 &&
            path.compare(path.size() - 10, 10, "/echowrite") == 0) {
          // The device answers an echo by mirroring the value into echoread.
          if (SimNode* echo = server.tree_.find(path.substr(0, path.size() - 5) + "read")) {
            echo->integer = node->integer;
            ++echo->changeCount;
          }
        }
        value = valueHeader(2, 1, path);
        appendU64(value, static_cast<uint64_t>(node->integer));
        break;
      case NodeKind::complex:
        node->complex = number;
        value = valueHeader(34, 1, path);
        appendU64(value, server.nowTicks());
        appendDouble(value, number.real());
        appendDouble(value, number.imag());
        break;
      default:
        return mismatch();
    }
    ++node->changeCount;
    std::vector<uint8_t> ack;
    appendU32(ack, 1);
    out.push_back({MessageType::SetAck, set.reference, std::move(ack)});
    out.push_back({MessageType::Value, set.reference, std::move(value)});
  } catch (const QZException&) {
    out.push_back({MessageType::Error, set.reference, errorPayload(kCodeGeneral, "Malformed set request.")});
  }
}

void SimServer::Session::handle(const SessionRawSequence& frame, std::vector<Outgoing>& out) {
  server.record(frame.type, frame.reference, frame.path);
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
          for (const auto& name : tree.list(path, flags, subscribed)) text += (text.empty() ? "" : "\n") + name;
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
        std::lock_guard<std::mutex> lock(tree.mutex());
        const SimNode* node = tree.find(path);
        const bool exists = node && node->kind != NodeKind::scopeWave;
        const uint16_t reference = type == MessageType::Get ? frame.reference : uint16_t{0};
        uint32_t count = exists ? 1 : 0;
        if (exists && node->kind == NodeKind::vector && type == MessageType::Get) {
          count = static_cast<uint32_t>(vectorPayloads(path, *node, 0, server.options_.vectorBlockBytes).size());
        }
        std::vector<uint8_t> ack;
        appendU32(ack, count);
        out.push_back({MessageType::GetAck, frame.reference, std::move(ack)});
        if (!exists) return;
        if (node->kind == NodeKind::demodSample) {
          out.push_back({MessageType::Value, reference, demodSamplePayload(path, server.nowTicks())});
        } else {
          pushValue(path, *node, reference, out);
        }
        return;
      }
      case MessageType::AsyncGetAsPollData: {
        // The value, then the asynchronous reply (value type 50) that repeats the tag.
        const uint32_t tag = readU32(cursor, end);
        std::lock_guard<std::mutex> lock(tree.mutex());
        const SimNode* node = tree.find(path);
        const uint64_t now = server.nowTicks();
        uint16_t code = node ? 0 : kCodeNotFound;
        if (node && node->kind == NodeKind::demodSample) {
          out.push_back({MessageType::Value, 0, demodSamplePayload(path, now)});
        } else if (node && !node->streaming()) {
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
        const uint32_t tag = tagged ? readU32(cursor, end) : 0;
        std::vector<std::string> matches;
        {
          std::lock_guard<std::mutex> lock(tree.mutex());
          matches = tree.match(path);
          for (const auto& name : matches) {
            const auto it = std::find(subscribed.begin(), subscribed.end(), name);
            if (add && it == subscribed.end()) {
              subscribed.push_back(name);
              nextTimestamp[name] = server.nowTicks();
              seenChange[name] = tree.find(name)->changeCount;
              if (server.options_.flood && tree.find(name)->kind == NodeKind::demodSample) startFlood(name);
              if (tree.find(name)->kind == NodeKind::scopeWave) {
                ScopeState state;
                state.next = std::chrono::steady_clock::now();
                state.sequence = server.options_.scope.firstSequence;
                state.frameCounter = server.options_.scope.firstFrameNumber;
                scopeStates[name] = state;
              }
            } else if (!add && it != subscribed.end()) {
              subscribed.erase(it);
              nextTimestamp.erase(name);
              seenChange.erase(name);
              scopeStates.erase(name);
              floodStreams.erase(name);
            }
          }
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
        const bool begin = type == MessageType::BeginTransaction ||
                           (type == MessageType::Transaction && frame.size >= 1 && frame.data[0] == 0);
        if (begin) {
          inTransaction = true;
          transaction.clear();
          return;
        }
        inTransaction = false;
        for (const auto& set : transaction) applySet(set, out);
        transaction.clear();
        out.push_back({MessageType::TransactionAck, frame.reference, {}});
        return;
      }
      case MessageType::GetNodes: {
        readU32(cursor, end);
        if (server.options_.faults.silentGetNodes) return;
        std::vector<Outgoing> values;
        std::vector<Outgoing> errors;
        {
          std::lock_guard<std::mutex> lock(tree.mutex());
          size_t start = 0;
          while (start <= path.size()) {
            const size_t comma = std::min(path.find(',', start), path.size());
            const std::string item = path.substr(start, comma - start);
            start = comma + 1;
            const auto matches = tree.match(item);
            if (matches.empty()) {
              std::vector<uint8_t> payload;
              appendU16(payload, kCodeNotFound);
              appendString(payload, item);
              errors.push_back({MessageType::Error, frame.reference, std::move(payload)});
            }
            for (const auto& name : matches) {
              const SimNode* node = tree.find(name);
              if (node->streaming()) continue;
              pushValue(name, *node, frame.reference, values);
            }
          }
        }
        std::vector<uint8_t> count;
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
        const uint64_t at = offset * size;
        const uint64_t bytes = uint64_t{count} * size;
        if (offset == 0) {
          node->bytes.clear();
          node->bytes.reserve(std::min<uint64_t>(total * size, 1ull << 28));
          node->elementType = elementType;
        }
        if (node->bytes.size() < at + bytes) node->bytes.resize(at + bytes);
        if (bytes > 0) std::memcpy(node->bytes.data() + at, cursor, bytes);
        if (offset + count >= total) ++node->changeCount;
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
    out.push_back({MessageType::Error, frame.reference, errorPayload(kCodeGeneral, "Malformed request.")});
  }
}

void SimServer::Session::streamValues(std::vector<Outgoing>& out) {
  if (subscribed.empty()) return;
  SimNodeTree& tree = server.tree_;
  const uint64_t now = server.nowTicks();
  const uint32_t maxSamples = std::max<uint32_t>(1, server.options_.maxSamplesPerFrame);
  std::lock_guard<std::mutex> lock(tree.mutex());
  for (const auto& name : subscribed) {
    const SimNode* node = tree.find(name);
    if (!node) continue;
    if (!node->streaming()) {
      uint64_t& seen = seenChange[name];
      if (node->changeCount != seen) {
        seen = node->changeCount;
        pushValue(name, *node, 0, out);
      }
      continue;
    }
    if (node->kind == NodeKind::scopeWave) {
      streamScope(name, out);
      continue;
    }
    if (floodStreams.count(name) != 0) continue;
    const DemodSettings settings = demodSettings(tree, name);
    uint64_t& next = nextTimestamp[name];
    if (!settings.enabled) {
      next = now;
      continue;
    }
    const uint64_t spacing = settings.spacing;
    while (next <= now) {
      const uint64_t available = (now - next) / spacing + 1;
      const auto count = static_cast<uint32_t>(std::min<uint64_t>(available, maxSamples));
      out.push_back({MessageType::Value, 0, demodSamplesPayload(name, count, next, spacing, settings.frequency, tree.clockbase())});
      next += uint64_t{count} * spacing;
      if (const uint64_t every = server.options_.faults.skipSampleEvery; every > 0) {
        uint64_t& sent = samplesSinceSkip[name];
        sent += count;
        if (sent >= every) {
          next += spacing;  // this sample is never sent
          sent = 0;
        }
      }
    }
  }
}

}  // namespace vorlix::simserver

namespace vorlix::simserver {

// Called with the tree locked.
void SimServer::Session::streamScope(const std::string& name, std::vector<Outgoing>& out) {
  const ScopeStreamOptions& options = server.options_.scope;
  const std::string base = name.substr(0, name.size() - std::string("wave").size());
  const SimNode* enable = server.tree_.find(base + "enable");
  if (!enable || enable->integer == 0) return;
  ScopeState& state = scopeStates[name];
  const auto now = std::chrono::steady_clock::now();
  if (now < state.next || (options.shots != 0 && state.shotsSent >= options.shots)) return;
  state.next = now + options.interval;
  for (auto& payload : buildScopeShot(name, options, state.sequence, server.nowTicks(), state.frameCounter)) {
    out.push_back({MessageType::Value, 0, std::move(payload)});
  }
  ++state.shotsSent;
  if (options.totalFrames <= 1) {
    state.frameCounter = (state.frameCounter + options.framesPerPacket) & 0xFFFFFFu;
  } else {
    ++state.sequence;
  }
}

}  // namespace vorlix::simserver
