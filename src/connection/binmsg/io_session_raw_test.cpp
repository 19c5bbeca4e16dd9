#include "connection/binmsg/io_session_raw.h"

#include <gtest/gtest.h>

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/write.hpp>

#include <linux/sockios.h>
#include <netinet/in.h>
#include <sys/ioctl.h>
#include <sys/socket.h>

#include <algorithm>
#include <chrono>
#include <memory>
#include <thread>

#include "connection/binmsg/tcp_ip.h"
#include "foundation/testsupport/log_messages.h"
#include "foundation/qz_exception.h"

namespace vorlix {
namespace {

namespace asio = boost::asio;
using asio::ip::tcp;
using namespace std::chrono_literals;

// A plain loopback peer: accepts one connection of the transport under test.
struct Peer {
  asio::io_context io;
  tcp::acceptor acceptor{io, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0)};
  tcp::socket socket{io};

  uint16_t port() const { return acceptor.local_endpoint().port(); }
  void accept() { acceptor.accept(socket); }
  void send(const std::vector<uint8_t>& bytes) { asio::write(socket, asio::buffer(bytes)); }
  void send(const std::string& text) { asio::write(socket, asio::buffer(text)); }
  size_t available() { return socket.available(); }
  std::vector<uint8_t> receive(size_t n) {
    std::vector<uint8_t> bytes(n);
    asio::read(socket, asio::buffer(bytes));
    return bytes;
  }
};

std::vector<uint8_t> frame(uint16_t type, uint16_t reference, size_t payloadSize) {
  const auto header = writeFrameHeader(type, reference, payloadSize);
  std::vector<uint8_t> bytes(header.begin(), header.end());
  bytes.resize(bytes.size() + payloadSize, 0x5A);
  return bytes;
}

// Reads until the deque holds n frames or a second has passed.
void readUntil(IoSessionRaw& transport, ReceiveDeque& deque, size_t n) {
  const auto until = std::chrono::steady_clock::now() + 1s;
  while (deque.size() < n && std::chrono::steady_clock::now() < until) {
    transport.readFrames(deque);
    std::this_thread::sleep_for(1ms);
  }
}

TEST(IoSessionRaw, KeepsThirteenReadsPostedAndReturnsBuffersOfConsumedFrames) {
  Peer peer;
  IoSessionRaw transport("127.0.0.1", peer.port());
  peer.accept();
  ReceiveDeque deque;
  transport.readFrames(deque);
  EXPECT_EQ(transport.readBufferStates(), std::vector<uint32_t>(13, 16));

  peer.send(frame(15, 0, 100));
  readUntil(transport, deque, 1);
  ASSERT_EQ(deque.size(), 1u);
  EXPECT_EQ(deque.front().bufferId, 0);
  EXPECT_EQ(deque.front().size, 100u);
  auto states = transport.readBufferStates();
  EXPECT_EQ(states[0], 64u);  // frames point into it

  deque.front().markConsumed();
  transport.readFrames(deque);
  EXPECT_TRUE(deque.empty());
  states = transport.readBufferStates();
  EXPECT_EQ(states[0], 16u);  // given back and posted again
}

// A frame of `payloadSize` bytes of `fill`.
std::vector<uint8_t> filledFrame(uint16_t type, size_t payloadSize, uint8_t fill) {
  auto bytes = frame(type, 0, payloadSize);
  std::fill(bytes.begin() + kFrameHeaderSize, bytes.end(), fill);
  return bytes;
}

// A slow stream of small frames, none consumed: each read brings one frame, and
// the next reads go into the rest of the buffers that hold them, so the pool stays
// at its thirteen buffers and frames hold just their own bytes. No read overwrites
// a frame of an earlier one, and the buffers go back once the frames are consumed.
TEST(IoSessionRaw, ReadsGoIntoTheRestOfBuffersWhoseFramesTakeLittleOfThem) {
  Peer peer;
  IoSessionRaw transport("127.0.0.1", peer.port());
  peer.accept();
  ReceiveDeque deque;
  constexpr size_t kFrames = 300;
  constexpr size_t kPayload = 100;
  for (size_t i = 0; i < kFrames; ++i) {
    peer.send(filledFrame(15, kPayload, static_cast<uint8_t>(i)));
    readUntil(transport, deque, i + 1);
    ASSERT_EQ(deque.size(), i + 1);
  }
  EXPECT_EQ(transport.readBufferStates().size(), IoSessionRaw::kPendingReads);
  EXPECT_EQ(transport.readBytesHeld(), kFrames * (kPayload + kFrameHeaderSize));
  for (size_t i = 0; i < kFrames; ++i) {
    const SessionRawSequence& f = deque[i];
    ASSERT_EQ(f.size, kPayload);
    EXPECT_EQ(std::count(f.data, f.data + f.size, static_cast<uint8_t>(i)), static_cast<long>(kPayload)) << i;
  }

  // A buffer goes back once its frames are consumed and no read fills its rest
  // any more: here once the next frame has come into each.
  for (auto& f : deque) f.markConsumed();
  for (size_t i = 0; i < IoSessionRaw::kPendingReads; ++i) {
    peer.send(filledFrame(15, kPayload, 0));
    const auto until = std::chrono::steady_clock::now() + 1s;
    const auto arrived = [&deque] {
      return std::any_of(deque.begin(), deque.end(), [](const auto& f) { return f.isAvailable(); });
    };
    while (!arrived() && std::chrono::steady_clock::now() < until) {
      transport.readFrames(deque);
      std::this_thread::sleep_for(1ms);
    }
    ASSERT_TRUE(arrived()) << i;
    for (auto& f : deque) f.markConsumed();
  }
  transport.readFrames(deque);
  EXPECT_TRUE(deque.empty());
  EXPECT_EQ(transport.readBytesHeld(), 0u);
  EXPECT_EQ(transport.readBufferStates(), std::vector<uint32_t>(IoSessionRaw::kPendingReads, 16));
}

// Once unconsumed frames hold the bound, the reads posted until then still
// complete, but no new one is posted: what comes next waits in the socket until
// frames are consumed.
TEST(IoSessionRaw, UnconsumedFramesHoldingTheBoundStopReadingUntilConsumed) {
  Peer peer;
  TransportLimits limits;
  limits.readBufferBytes = 1000;
  IoSessionRaw transport("127.0.0.1", peer.port(), limits);
  peer.accept();
  ReceiveDeque deque;
  const auto pendingReads = [&transport] {
    const auto states = transport.readBufferStates();
    return std::count(states.begin(), states.end(), 16u);
  };
  constexpr size_t kFrameBytes = 112;
  size_t sent = 0;
  while (!(transport.readsHeldBack() && pendingReads() == 0) && sent < 100) {
    peer.send(filledFrame(15, kFrameBytes - kFrameHeaderSize, static_cast<uint8_t>(sent)));
    ++sent;
    readUntil(transport, deque, sent);
    ASSERT_EQ(deque.size(), sent);
  }
  // Nine frames reach the bound; each read posted before takes one more.
  EXPECT_LE(sent, 9 + IoSessionRaw::kPendingReads);
  EXPECT_LE(transport.readBytesHeld(), 1000 + IoSessionRaw::kPendingReads * kFrameBytes);

  peer.send(filledFrame(15, 100, 0xEE));
  for (auto& f : deque) f.markConsumed();
  transport.readFrames(deque);
  readUntil(transport, deque, 1);
  ASSERT_EQ(deque.size(), 1u);
  EXPECT_EQ(deque.front().data[0], 0xEE);
  EXPECT_FALSE(transport.readsHeldBack());
}

// A buffer that the pool drops when it shrinks is kept for the next buffer the
// pool needs, and still counts as reserved: a pool that shrinks and grows as a
// stream comes in bursts reads into memory it has touched before.
TEST(ScatterBufferReleasing, ABufferDroppedWhenShrinkingIsTheNextNewOne) {
  Peer peer;
  auto handle = std::make_shared<HandleTcpIp>();
  handle->connect(tcp::endpoint(asio::ip::make_address("127.0.0.1"), peer.port()), 5s);
  peer.accept();
  constexpr size_t kSize = 64;
  ScatterBufferReleasing pool(handle, kSize);
  pool.startReads(16, 1 << 20);
  ASSERT_EQ(pool.buffers.size(), 16u);
  // Each read completes with the one byte that arrives for it.
  const auto until = std::chrono::steady_clock::now() + 5s;
  const TransportLimits limits;
  while (!pool.pendingIds.empty() && std::chrono::steady_clock::now() < until) {
    peer.send(std::string(1, 'x'));
    handle->runOneUntil(std::chrono::steady_clock::now() + 100ms);
    ASSERT_FALSE(pool.collectCompletions(limits));
  }
  ASSERT_TRUE(pool.pendingIds.empty());
  for (const uint16_t id : pool.readyIds) {
    pool.buffers[id]->resetContent();
    pool.states[id] = ScatterBufferReleasing::free;
  }
  pool.readyIds.clear();

  const ReadBufferTcpIp* dropped = pool.buffers.back().get();
  pool.shrink();
  EXPECT_EQ(pool.buffers.size(), 15u);
  EXPECT_EQ(pool.bytesReserved(), 16 * kSize);
  pool.startReads(16, 1 << 20);
  ASSERT_EQ(pool.buffers.size(), 16u);
  EXPECT_EQ(pool.buffers.back().get(), dropped);
  EXPECT_EQ(pool.bytesReserved(), 16 * kSize);

  handle->socket.close();
  pool.drain();
}

TEST(IoSessionRaw, GathersThirtyTwoFramesBeforeFlushingOnTheThirtyThird) {
  Peer peer;
  IoSessionRaw transport("127.0.0.1", peer.port());
  peer.accept();
  for (uint16_t i = 0; i < 32; ++i) {
    transport.scratchPayload().assign(10, static_cast<uint8_t>(i));
    transport.transfer(MessageType::Get, i);
  }
  std::this_thread::sleep_for(20ms);
  EXPECT_EQ(peer.available(), 0u);
  transport.scratchPayload().assign(10, 33);
  transport.transfer(MessageType::Get, 33);  // flushes the 32 first
  const auto bytes = peer.receive(32 * 22);
  EXPECT_EQ(bytes[0], 4);
  EXPECT_EQ(bytes[22 * 31 + 8], 31);
  std::this_thread::sleep_for(20ms);
  EXPECT_EQ(peer.available(), 0u);
  transport.flush();
  EXPECT_EQ(peer.receive(22)[8], 33);
  transport.flush();  // nothing queued: nothing happens
}

// The failure of a read or write wait by its error value: the end of the stream
// and a reset are connection resets, everything else an internal fault.
TEST(IoSessionRaw, TransferErrorsByValue) {
  struct Case {
    const char* direction;
    int32_t error;
    bool reset;
    const char* text;
  };
  const Case cases[] = {
      {"Read", 2, true,
       "Connection lost. Remote error boost::system::errc::no_such_file_or_directory during waitAsync() of Read."},
      {"Write", 2, true,
       "Connection lost. Remote error boost::system::errc::no_such_file_or_directory during waitAsync() of Write."},
      {"Read", 10054, true, "Connection reset by peer. Error boost::asio::error::connection_reset"},
      {"Write", 5, false, "Connection lost. Write error 5 during waitAsync()."},
      {"Read", -3, false, "Connection lost. Read error -3 during waitAsync()."},
  };
  for (const Case& c : cases) {
    try {
      handleTransferError(c.direction, c.error);
    } catch (const QZIOConnectionResetException& e) {
      EXPECT_TRUE(c.reset) << c.error;
      EXPECT_STREQ(e.what(), c.text);
    } catch (const QZIOInternalException& e) {
      EXPECT_FALSE(c.reset) << c.error;
      EXPECT_STREQ(e.what(), c.text);
    }
  }
  EXPECT_EQ(transferErrorValue(asio::error::eof), 2);
  EXPECT_EQ(transferErrorValue(asio::error::connection_reset), 10054);
  EXPECT_EQ(transferErrorValue({}), 0);
}

TEST(IoSessionRaw, PeerClosingGivesConnectionReset) {
  Peer peer;
  IoSessionRaw transport("127.0.0.1", peer.port());
  peer.accept();
  peer.send(frame(12, 4, 0));
  peer.socket.close();
  ReceiveDeque deque;
  // The frame that arrived first is still handed out.
  readUntil(transport, deque, 1);
  ASSERT_EQ(deque.size(), 1u);
  try {
    for (int i = 0; i < 100; ++i) {
      transport.readFrames(deque);
      std::this_thread::sleep_for(1ms);
    }
    FAIL();
  } catch (const QZIOConnectionResetException& e) {
    EXPECT_STREQ(e.what(),
                 "Connection lost. Remote error boost::system::errc::no_such_file_or_directory during waitAsync() of Read.");
  }
}

TEST(IoSessionRaw, ConnectingWithoutListenerFailsWithDefaultText) {
  testing::LogMessages log;
  uint16_t port = 0;
  {
    Peer peer;
    port = peer.port();
  }
  try {
    IoSessionRaw transport("127.0.0.1", port);
    FAIL();
  } catch (const QZSocketException& e) {
    EXPECT_STREQ(e.what(), "QZSocketException");
  }
  const auto errors = log.messages("error");
  ASSERT_FALSE(errors.empty());
  EXPECT_EQ(errors.back().rfind("An error encountered during connection. Verify that:\n - Server is running;", 0), 0u);
}

TEST(IoSessionRaw, ReadLineIsBoundedInLengthAndTime) {
  struct Case {
    std::string sent;
    std::string line;  // empty: the read fails
  };
  const std::vector<Case> cases = {
      {"qzDataServer V22.08 revision 1\r\nrest", "qzDataServer V22.08 revision 1\r"},
      {std::string(1023, 'a') + "\n", std::string(1023, 'a')},
      {std::string(1100, 'a') + "\n", ""},
      {"no line end", ""},
  };
  for (const auto& c : cases) {
    Peer peer;
    TransportLimits timeouts;
    timeouts.readLine = 100ms;
    IoSessionRaw transport("127.0.0.1", peer.port(), timeouts);
    peer.accept();
    peer.send(c.sent);
    const auto start = std::chrono::steady_clock::now();
    if (c.line.empty()) {
      EXPECT_THROW(transport.readLine(), QZIOException) << c.sent.size();
      EXPECT_LT(std::chrono::steady_clock::now() - start, 1s);
    } else {
      EXPECT_EQ(transport.readLine(), c.line);
    }
  }
}

TEST(IoSessionRaw, StalledWriteIsReportedThenFails) {
  testing::LogMessages log;
  Peer peer;
  TransportLimits timeouts;
  timeouts.transferReport = 30ms;
  timeouts.transferFail = 120ms;
  IoSessionRaw transport("127.0.0.1", peer.port(), timeouts);
  peer.accept();  // and never reads
  const std::vector<uint8_t> chunk(100000, 1);
  const auto start = std::chrono::steady_clock::now();
  EXPECT_THROW(
      {
        for (int i = 0; i < 2000; ++i) {
          transport.transfer(chunk.data(), chunk.size());
          transport.flush();
        }
      },
      QZIOException);
  EXPECT_LT(std::chrono::steady_clock::now() - start, 5s);
  EXPECT_TRUE(transport.isBroken());
  EXPECT_TRUE(log.contains("error", "Timeout during TCP Write."));
}

// The socket of this process whose local port is `port`; -1 when there is none.
int socketWithLocalPort(uint16_t port) {
  for (int fd = 0; fd < 4096; ++fd) {
    sockaddr_in address{};
    socklen_t length = sizeof address;
    if (::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length) == 0 && address.sin_family == AF_INET &&
        ntohs(address.sin_port) == port) {
      return fd;
    }
  }
  return -1;
}

// A caller that comes back to a full queue only after the stall limits have passed,
// while the peer has meanwhile taken all the socket had sent, finds a write that
// can go on at once: it is neither reported as stalled nor failed.
TEST(IoSessionRaw, AWriteTheSocketCanTakeIsNotJudgedStalledAfterTheCallerWasAway) {
  testing::LogMessages log;
  Peer peer;
  TransportLimits timeouts;
  timeouts.transferReport = 20ms;
  timeouts.transferFail = 50ms;
  auto transport = std::make_unique<IoSessionRaw>("127.0.0.1", peer.port(), timeouts);
  peer.accept();  // not reading yet
  // The first write is larger than the socket buffers take: it stays on the wire,
  // with far more left than two completions move.
  const std::vector<uint8_t> large(3 << 20, 1), next(200000, 2);
  transport->transfer(large.data(), large.size());
  transport->transfer(next.data(), next.size());
  ASSERT_TRUE(transport->writeWouldBlock());

  std::thread reader([&peer] {
    std::vector<char> buffer(1 << 20);
    while (::recv(peer.socket.native_handle(), buffer.data(), buffer.size(), 0) > 0) {
    }
  });
  // The peer has taken everything once the transport's socket holds nothing unsent.
  const int client = socketWithLocalPort(transport->localPort());
  ASSERT_GE(client, 0);
  int unsent = 1;
  for (const auto until = std::chrono::steady_clock::now() + 10s; unsent > 0 && std::chrono::steady_clock::now() < until;) {
    ASSERT_EQ(::ioctl(client, SIOCOUTQ, &unsent), 0);
    if (unsent > 0) std::this_thread::sleep_for(1ms);
  }
  EXPECT_EQ(unsent, 0);
  std::this_thread::sleep_for(timeouts.transferFail + 20ms);  // the caller is busy elsewhere

  EXPECT_NO_THROW(transport->waitWritable(std::chrono::steady_clock::now()));
  EXPECT_FALSE(transport->writeWouldBlock());
  EXPECT_FALSE(transport->isBroken());
  EXPECT_EQ(log.count("[error] Timeout during TCP Write."), 0u);
  transport.reset();  // the reader sees the end of the stream
  reader.join();
}

TEST(IoSessionRaw, WriteWouldBlockOnlyWhileAFullQueueWaitsForTheWire) {
  Peer peer;
  IoSessionRaw transport("127.0.0.1", peer.port());
  peer.accept();
  EXPECT_FALSE(transport.writeWouldBlock());
  const std::vector<uint8_t> chunk(131072, 1);
  transport.transfer(chunk.data(), chunk.size());
  EXPECT_FALSE(transport.writeWouldBlock());  // nothing on the wire yet
}

}  // namespace
}  // namespace vorlix
