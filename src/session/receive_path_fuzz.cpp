// Fuzzes the whole receive path of the binary protocol from the bytes a data
// server sends: a session connects over TCP on loopback to a scripted peer, reads
// its greeting line, answers with its protocol line, takes the acceptance and
// then runs one operation (polling into node data, the high-level get, listings,
// gets, sets, vector writes, subscriptions, device information) against the
// frames that follow. The peer sends the input's bytes and then closes its side,
// so every wait of the connection ends at the end of the input rather than at a
// time-out; requests the session sends are read and dropped, so their answers are
// whatever the input holds (references count up from 1).
//
// The session's event record is poisoned beyond the valid bytes of each fill, so
// that a read beyond what arrived is caught.
//
// A scope shot is padded with zeros up to the length its header requests (up to
// 2^32 samples per channel), so a few bytes can make the poll deliver full events
// for a long time: polling stops once kMaxDeliveredBytes were delivered.
//
// Input: an operation byte, an options byte (API level in the low three bits),
// the greeting line up to and including its line feed, then the byte stream
// (frames) that the peer sends after the session's protocol line.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sanitizer/asan_interface.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <complex>
#include <condition_variable>
#include <cstdint>
#include <cstring>
#include <exception>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "connection/binmsg/binmsg_connection.h"
#include "connection/client_connection.h"
#include "foundation/node_path.h"
#include "nodedata/core_node_tree.h"
#include "nodedata/qz_event.h"
#include "nodedata/qz_node.h"
#include "session/client_command.h"
#include "session/client_session.h"
#include "session/device_type_lookup.h"

namespace {

using namespace vorlix;
using namespace std::chrono_literals;

// ---------------------------------------------------------------------------
// The peer: one connection at a time on a loopback port, each served from the
// script armed before the session connects.

class ScriptedPeer {
 public:
  ScriptedPeer() {
    listener_ = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof(address);
    if (listener_ < 0 || ::bind(listener_, reinterpret_cast<sockaddr*>(&address), sizeof(address)) != 0 ||
        ::listen(listener_, 4) != 0 || ::getsockname(listener_, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
      __builtin_trap();
    }
    port_ = ntohs(address.sin_port);
    thread_ = std::thread([this] { serve(); });
    thread_.detach();  // lives as long as the process
  }

  uint16_t port() const noexcept { return port_; }

  void arm(std::string greeting, const uint8_t* stream, size_t size) {
    std::lock_guard<std::mutex> lock(mutex_);
    greeting_ = std::move(greeting);
    stream_.assign(stream, stream + size);
    armed_ = true;
  }

  uint64_t accepted() {
    std::lock_guard<std::mutex> lock(mutex_);
    return accepted_;
  }

  // Waits until every accepted connection has its stream written and its sending
  // side closed (or `count` has). Bounded, so that a stuck peer slows the input
  // down rather than hanging it.
  void awaitWritten(uint64_t count) {
    std::unique_lock<std::mutex> lock(mutex_);
    changed_.wait_for(lock, 5s, [&] { return written_ >= count; });
  }

  // Waits until the peer has closed every connection it accepted.
  void awaitIdle() {
    std::unique_lock<std::mutex> lock(mutex_);
    changed_.wait_for(lock, 5s, [&] { return finished_ >= accepted_; });
  }

 private:
  static bool sendAll(int fd, const void* data, size_t size) {
    const auto* at = static_cast<const uint8_t*>(data);
    while (size > 0) {
      const ssize_t n = ::send(fd, at, size, MSG_NOSIGNAL);
      if (n <= 0) return false;
      at += n;
      size -= static_cast<size_t>(n);
    }
    return true;
  }

  // Reads the client's protocol line; false when the client went away first.
  static bool readLine(int fd) {
    for (size_t i = 0; i < 4096; ++i) {
      char c = 0;
      if (::recv(fd, &c, 1, 0) != 1) return false;
      if (c == '\n') return true;
    }
    return false;
  }

  void note(uint64_t& counter) {
    {
      std::lock_guard<std::mutex> lock(mutex_);
      ++counter;
    }
    changed_.notify_all();
  }

  void serve() {
    for (;;) {
      const int fd = ::accept(listener_, nullptr, nullptr);
      if (fd < 0) continue;
      std::string greeting;
      std::vector<uint8_t> stream;
      {
        std::lock_guard<std::mutex> lock(mutex_);
        greeting.swap(greeting_);
        stream.swap(stream_);
        armed_ = false;
        ++accepted_;
      }
      changed_.notify_all();
      // Room for the whole input in the socket, so that it is written before
      // the session reads anything.
      const int sendBuffer = 8 << 20;
      ::setsockopt(fd, SOL_SOCKET, SO_SNDBUF, &sendBuffer, sizeof(sendBuffer));
      if (sendAll(fd, greeting.data(), greeting.size()) && !greeting.empty() && greeting.back() == '\n' &&
          readLine(fd)) {
        sendAll(fd, stream.data(), stream.size());
      }
      ::shutdown(fd, SHUT_WR);
      note(written_);
      // Whatever the session sends is read and dropped until it closes.
      char sink[65536];
      while (::recv(fd, sink, sizeof(sink), 0) > 0) {
      }
      ::close(fd);
      note(finished_);
    }
  }

  int listener_ = -1;
  uint16_t port_ = 0;
  std::thread thread_;
  std::mutex mutex_;
  std::condition_variable changed_;
  std::string greeting_;
  std::vector<uint8_t> stream_;
  bool armed_ = false;
  uint64_t accepted_ = 0;
  uint64_t written_ = 0;
  uint64_t finished_ = 0;
};

// ---------------------------------------------------------------------------
// The binary connection, with the caller's event record poisoned beyond the
// valid bytes of every fill (poll and the lazy events of the high-level get).

void poisonTail(QZEvent& event, uint64_t validBytes) {
  const uint64_t valid = std::min<uint64_t>(validBytes, kQZEventDataSize);
  ASAN_POISON_MEMORY_REGION(event.data + valid, kQZEventDataSize - valid);
}

void unpoison(QZEvent& event) { ASAN_UNPOISON_MEMORY_REGION(event.data, kQZEventDataSize); }

class PoisoningLazyEvent final : public LazyNodeEvent {
 public:
  explicit PoisoningLazyEvent(std::unique_ptr<LazyNodeEvent> inner) : inner_(std::move(inner)) {}
  uint64_t populate(QZEvent& event) const override {
    unpoison(event);
    try {
      const uint64_t bytes = inner_->populate(event);
      if (bytes > kQZEventDataSize) __builtin_trap();
      poisonTail(event, bytes);
      return bytes;
    } catch (...) {
      poisonTail(event, 0);
      throw;
    }
  }

 private:
  std::unique_ptr<LazyNodeEvent> inner_;
};

constexpr uint64_t kMaxDeliveredBytes = uint64_t{16} << 20;

class PoisoningConnection final : public ClientConnection {
 public:
  explicit PoisoningConnection(const BinmsgTimeouts& timeouts) : inner_(timeouts) {}

  // Data bytes that polls delivered so far.
  uint64_t deliveredBytes() const noexcept { return delivered_; }

  uint64_t poll(QZEvent& event, int64_t timeoutMilliseconds) override {
    unpoison(event);
    try {
      const uint64_t bytes = inner_.poll(event, timeoutMilliseconds);
      if (bytes > kQZEventDataSize) __builtin_trap();
      poisonTail(event, event.valueType == 0 ? 0 : bytes);
      delivered_ += bytes;
      return bytes;
    } catch (...) {
      poisonTail(event, 0);
      throw;
    }
  }
  std::vector<std::unique_ptr<LazyNodeEvent>> getNodeEvents(const NodePaths& paths, uint32_t flags) override {
    auto events = inner_.getNodeEvents(paths, flags);
    for (auto& event : events) event = std::make_unique<PoisoningLazyEvent>(std::move(event));
    return events;
  }

  void connect(const std::string& host, uint16_t port, QZAPIVersion_enum level) override {
    inner_.connect(host, port, level);
  }
  void disconnect() override { inner_.disconnect(); }
  bool isConnected() const override { return inner_.isConnected(); }
  int64_t getIntegerData(const NodePath& path) override { return inner_.getIntegerData(path); }
  void disconnectAndClear() override { inner_.disconnectAndClear(); }
  bool isTamberServer() const override { return inner_.isTamberServer(); }
  void setCancelCallback(std::weak_ptr<CancelCallback> callback) override { inner_.setCancelCallback(callback); }
  void setProgressCallback(std::weak_ptr<ProgressCallback> callback) override {
    inner_.setProgressCallback(callback);
  }
  QZAPIVersion_enum apiLevel() const override { return inner_.apiLevel(); }
  void updateDevices() override { inner_.updateDevices(); }
  void disconnectDevice(const std::string& serial) override { inner_.disconnectDevice(serial); }
  void sync() override { inner_.sync(); }
  void echoDevice(const std::string& serial) override { inner_.echoDevice(serial); }
  void connectDevice(const std::string& serial, const std::string& interface, const std::string& parameters) override {
    inner_.connectDevice(serial, interface, parameters);
  }
  std::vector<std::string> listNodes(const NodePaths& paths, uint32_t flags) override {
    return inner_.listNodes(paths, flags);
  }
  std::string listNodesJson(const NodePaths& paths, uint32_t flags) override {
    return inner_.listNodesJson(paths, flags);
  }
  bool asyncGetValueAsPollData(const NodePath& path, uint32_t tag) override {
    return inner_.asyncGetValueAsPollData(path, tag);
  }
  bool hasHighLevelGetSupport() const override { return inner_.hasHighLevelGetSupport(); }
  void getSample(const NodePath& path, void* buffer, uint64_t bufferSize, uint16_t valueType) override {
    inner_.getSample(path, buffer, bufferSize, valueType);
  }
  double getDoubleData(const NodePath& path) override { return inner_.getDoubleData(path); }
  std::complex<double> getComplexData(const NodePath& path) override { return inner_.getComplexData(path); }
  std::vector<uint8_t> getBinaryData(const NodePath& path) override { return inner_.getBinaryData(path); }
  std::optional<double> setDoubleData(const NodePath& path, double value, SetValueMode mode) override {
    return inner_.setDoubleData(path, value, mode);
  }
  std::optional<std::complex<double>> setComplexData(const NodePath& path, std::complex<double> value,
                                                     SetValueMode mode) override {
    return inner_.setComplexData(path, value, mode);
  }
  std::optional<int64_t> setIntegerData(const NodePath& path, int64_t value, SetValueMode mode) override {
    return inner_.setIntegerData(path, value, mode);
  }
  void setBinaryData(const NodePath& path, const std::vector<uint8_t>& bytes, SetValueMode mode) override {
    inner_.setBinaryData(path, bytes, mode);
  }
  void setString(const NodePath& path, const std::string& text, SetValueMode mode) override {
    inner_.setString(path, text, mode);
  }
  bool hasTransactionSupport() const override { return inner_.hasTransactionSupport(); }
  void beginTransaction() override { inner_.beginTransaction(); }
  void endTransaction() override { inner_.endTransaction(); }
  void setVector(const NodePath& path, const void* data, QZVectorElementType_enum elementType, uint64_t elementCount,
                 SetValueMode mode) override {
    inner_.setVector(path, data, elementType, elementCount, mode);
  }
  void subscribe(const NodePath& path) override { inner_.subscribe(path); }
  std::vector<std::string> unsubscribe(const NodePath& path) override { return inner_.unsubscribe(path); }
  bool asyncSubscribe(const NodePath& path, bool subscribe, uint32_t tag) override {
    return inner_.asyncSubscribe(path, subscribe, tag);
  }
  void getValueAsPollData(const NodePath& path) override { inner_.getValueAsPollData(path); }
  bool checksServerRevision() const override { return inner_.checksServerRevision(); }

 private:
  BinmsgConnection inner_;
  uint64_t delivered_ = 0;
};

bool mayPoll(ClientSession& session) {
  return static_cast<const PoisoningConnection&>(session.connection()).deliveredBytes() < kMaxDeliveredBytes;
}

BinmsgTimeouts fuzzTimeouts() {
  // The peer closes its side after the input, so no wait runs into these: they
  // only bound an input that the machine's load delays.
  BinmsgTimeouts timeouts;
  timeouts.reply = 2000ms;
  timeouts.device = 2000ms;
  timeouts.sync = 2000ms;
  timeouts.echo = 2000ms;
  timeouts.transport.connect = 2000ms;
  timeouts.transport.readLine = 2000ms;
  // Four read buffers of 1 MiB rather than the thirteen a fast stream gets: an
  // input is far smaller, and so the bound on buffers that unconsumed frames
  // hold is reached as well.
  timeouts.transport.readBufferBytes = 4 << 20;
  return timeouts;
}

// ---------------------------------------------------------------------------
// The operations

// Reads what a node holds the way a module does: a copy of its data.
void touch(const std::shared_ptr<QzNode>& node) {
  if (!node) return;
  try {
    (void)node->lastValue();
    std::shared_ptr<QzNode> copy = node->cloneEmpty();
    node->copyTo(copy, node->chunkCount());
  } catch (const std::exception&) {
  }
}

template <class Operation>
void attempt(Operation&& operation) {
  try {
    operation();
  } catch (const std::exception&) {
  }
}

// Polls until the connection ends (the peer's end of input drops it).
void drainByPollEvent(ClientSession& session) {
  for (int i = 0; i < 100000 && mayPoll(session); ++i) {
    std::shared_ptr<QzNode> node;
    try {
      node = session.pollEvent(1000);
    } catch (const std::exception&) {
      return;
    }
    touch(node);
  }
}

void drainByPoll(ClientSession& session, uint32_t flags) {
  for (int i = 0; i < 100000 && mayPoll(session); ++i) {
    CoreNodeTree tree;
    try {
      tree = session.poll(1e-4, 0, flags);
    } catch (const std::exception&) {
      return;
    }
    for (const auto& [path, node] : tree) touch(node);
  }
}

void drainByPollAndAppend(ClientSession& session, uint32_t flags) {
  CoreNodeTree tree;
  for (int i = 0; i < 100000 && mayPoll(session); ++i) {
    try {
      session.pollAndAppend(1e-4, 0, tree, flags);
    } catch (const std::exception&) {
      break;
    }
  }
  for (const auto& [path, node] : tree) touch(node);
}

void run(ClientSession& session, uint8_t operation, uint8_t options) {
  const uint32_t pollFlags = options >> 3 & 0xF;  // fill, align, throw, detect
  switch (operation % 10) {
    case 0:
      drainByPoll(session, pollFlags);
      return;
    case 1:
      drainByPollEvent(session);
      return;
    case 2:
      drainByPollAndAppend(session, pollFlags);
      return;
    case 3:
      attempt([&] {
        for (auto& node : session.getViaLazyEvents(NodePaths("/dev1/demods/0/sample,/dev1/*"), pollFlags)) {
          touch(std::shared_ptr<QzNode>(std::move(node)));
        }
      });
      break;
    case 4:
      attempt([&] { session.listNodes(NodePaths("/dev1"), options); });
      attempt([&] { session.listNodesJson(NodePaths("/dev1/*"), options); });
      break;
    case 5:
      attempt([&] { session.getDouble(NodePath("/dev1/oscs/0/freq")); });
      attempt([&] { session.getInt(NodePath("/dev1/sigouts/0/on")); });
      attempt([&] { session.getComplex(NodePath("/dev1/qas/0/result")); });
      attempt([&] { session.getString(NodePath("/dev1/features/devtype")); });
      attempt([&] { session.getByte(NodePath("/dev1/features/options")); });
      attempt([&] { session.getSample(NodePath("/dev1/demods/0/sample")); });
      attempt([&] { session.getDio(NodePath("/dev1/dios/0/input")); });
      attempt([&] { session.getAuxInSample(NodePath("/dev1/auxins/0/sample")); });
      break;
    case 6:
      attempt([&] { LazyDeviceType(&session, "dev1").get(); });
      attempt([&] { session.getDeviceFamilyFromPath("/dev1/qachannels/0/generator/waveforms/0/wave"); });
      attempt([&] { session.getTimeBase("/dev1/demods/0/sample"); });
      attempt([&] { session.getMaxDemodRate("/dev1/demods/0/sample"); });
      break;
    case 7: {
      // A waveform of a Dorvan device goes through the node's value preprocessor.
      const std::vector<std::complex<double>> wave(300, {0.5, -0.25});
      attempt([&] {
        session.setVector(NodePath("/dev1/qachannels/0/generator/waveforms/0/wave"), wave.data(),
                          QZ_VECTOR_ELEMENT_TYPE_COMPLEX_DOUBLE, wave.size());
      });
      const std::vector<uint32_t> words(options * 8u + 1, 7);
      attempt([&] {
        session.setVector(NodePath("/dev1/awgs/0/commandtable/data"), words.data(), QZ_VECTOR_ELEMENT_TYPE_UINT32,
                          words.size());
      });
      break;
    }
    case 8:
      attempt([&] { session.subscribe(NodePath("/dev1/demods/0/sample")); });
      attempt([&] { session.sync(); });
      attempt([&] { session.unsubscribe(NodePath("/dev1/demods/0/sample")); });
      attempt([&] { session.updateDevices(); });
      attempt([&] { session.connectDevice("dev1", "1GbE", ""); });
      attempt([&] { session.disconnectDevice("dev1"); });
      attempt([&] { session.echoDevice("dev1"); });
      attempt([&] {
        session.beginTransaction();
        session.transactionalSetDouble(NodePath("/dev1/oscs/0/freq"), 1e6);
        session.endTransaction();
      });
      break;
    default:
      attempt([&] { session.setDouble(NodePath("/dev1/oscs/0/freq"), 1e6); });
      attempt([&] { session.syncSetDouble(NodePath("/dev1/oscs/0/freq"), 2e6); });
      attempt([&] { session.syncSetInt(NodePath("/dev1/sigouts/0/on"), 1); });
      attempt([&] { session.setComplex(NodePath("/dev1/qas/0/result"), {1, 2}); });
      attempt([&] { session.syncSetByte(NodePath("/dev1/features/options"), {'A', 'W', 'G'}); });
      attempt([&] { session.syncSetString(NodePath("/dev1/system/name"), "fuzz"); });
      attempt([&] { session.getAsEvent(NodePath("/dev1/oscs/0/freq")); });
      attempt([&] { session.asyncGetValueAsPollData(NodePath("/dev1/oscs/0/freq"), 7); });
      attempt([&] { session.asyncSubscribe(NodePath("/dev1/demods/0/sample"), 8); });
      break;
  }
  // What the operation left in the stream goes through the poll.
  drainByPollEvent(session);
}

constexpr QZAPIVersion_enum kLevels[] = {QZ_API_LEVEL_6, QZ_API_LEVEL_5, QZ_API_LEVEL_4, QZ_API_LEVEL_1,
                                          QZ_API_LEVEL_0, QZ_API_LEVEL_6, QZ_API_LEVEL_6, QZ_API_LEVEL_6};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static ScriptedPeer peer;
  if (size < 2) return 0;
  const uint8_t operation = data[0];
  const uint8_t options = data[1];
  const uint8_t* rest = data + 2;
  const size_t restSize = size - 2;
  const auto* lineFeed = static_cast<const uint8_t*>(std::memchr(rest, '\n', restSize));
  const size_t greetingSize = lineFeed == nullptr ? restSize : static_cast<size_t>(lineFeed - rest) + 1;
  peer.arm(std::string(reinterpret_cast<const char*>(rest), greetingSize), rest + greetingSize,
           restSize - greetingSize);

  const uint64_t before = peer.accepted();
  {
    ClientSession session("127.0.0.1", peer.port(), std::make_unique<PoisoningConnection>(fuzzTimeouts()),
                          kLevels[options & 7], [] { return int64_t{1'000'000'000}; });
    bool connected = false;
    try {
      session.connect();
      connected = true;
    } catch (const std::exception&) {
    }
    if (connected) {
      peer.awaitWritten(before + 1);
      run(session, operation, options);
    }
  }
  peer.awaitIdle();
  return 0;
}
