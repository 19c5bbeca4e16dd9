/*
 * Speaks the framed binary protocol over a blocking socket, laying out integers low byte first by
 * hand. The constructor completes the greeting exchange, after which requests are built with
 * frame, sent with write and answered through readFrame. Bytes that arrived together with the
 * greeting stay in a buffer that readExactly and discard both empty before touching the socket;
 * otherwise bytes would be taken out of order.
 */
#include "connection/testsupport/raw_binmsg_client.h"

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/read_until.hpp>
#include <boost/asio/streambuf.hpp>
#include <boost/asio/write.hpp>

#include <algorithm>
#include <stdexcept>

#include "foundation/version_triple.h"

namespace vorlix::testing {

namespace asio = boost::asio;
using asio::ip::tcp;

namespace {

void putU16(std::vector<uint8_t>& bytes, uint16_t value) {
  bytes.push_back(static_cast<uint8_t>(value));
  bytes.push_back(static_cast<uint8_t>(value >> 8));
}

void putU32(std::vector<uint8_t>& bytes, uint32_t value) {
  for (int shift = 0; shift < 32; shift += 8) bytes.push_back(static_cast<uint8_t>(value >> shift));
}

}  // namespace

// io comes first because socket is built from it and must be destroyed before it.
struct RawBinmsgClient::Socket {
  asio::io_context io;
  tcp::socket socket{io};
  asio::streambuf pending;  // bytes read past the greeting line
};

RawBinmsgClient::RawBinmsgClient(uint16_t port) : socket_(std::make_unique<Socket>()), scratch_(1 << 20) {
  socket_->socket.connect(tcp::endpoint(asio::ip::make_address("127.0.0.1"), port));
  socket_->socket.set_option(tcp::no_delay(true));
  // read_until may take in more than the line; the surplus stays in pending for later reads.
  asio::read_until(socket_->socket, socket_->pending, '\n');
  std::string greeting;
  std::istream in(&socket_->pending);
  std::getline(in, greeting);
  if (greeting.rfind("qzDataServer", 0) != 0) throw std::runtime_error("unexpected greeting: " + greeting);
  const std::string line = "proto bin v4 r" + std::to_string(VersionTriple::current.toPacked()) + "\n";
  asio::write(socket_->socket, asio::buffer(line));
  const Frame accepted = readFrame();
  if (accepted.type != 1) throw std::runtime_error("not accepted: type " + std::to_string(accepted.type));
}

// Defined here, where Socket is complete, as the unique_ptr needs that to delete it.
RawBinmsgClient::~RawBinmsgClient() = default;

void RawBinmsgClient::write(const std::vector<uint8_t>& bytes) { asio::write(socket_->socket, asio::buffer(bytes)); }

std::vector<uint8_t> RawBinmsgClient::frame(uint16_t type, uint16_t reference, const std::vector<uint8_t>& payload) {
  std::vector<uint8_t> bytes;
  bytes.reserve(12 + payload.size());
  putU16(bytes, type);
  putU16(bytes, 0);
  // The length counts the 12 header bytes too: the path "/a" makes a payload of 4 bytes and a
  // length of 16.
  putU32(bytes, static_cast<uint32_t>(12 + payload.size()));
  putU16(bytes, reference);
  putU16(bytes, 0);
  bytes.insert(bytes.end(), payload.begin(), payload.end());
  return bytes;
}

std::vector<uint8_t> RawBinmsgClient::pathPayload(const std::string& path) {
  std::vector<uint8_t> bytes;
  putU16(bytes, static_cast<uint16_t>(path.size()));
  bytes.insert(bytes.end(), path.begin(), path.end());
  return bytes;
}

void RawBinmsgClient::readExactly(uint8_t* into, size_t bytes) {
  // First what the greeting's read brought along.
  const size_t buffered = std::min(bytes, socket_->pending.size());
  if (buffered > 0) {
    asio::buffer_copy(asio::buffer(into, buffered), socket_->pending.data());
    socket_->pending.consume(buffered);
  }
  if (bytes > buffered) asio::read(socket_->socket, asio::buffer(into + buffered, bytes - buffered));
}

RawBinmsgClient::Frame RawBinmsgClient::readFrame() {
  uint8_t header[12];
  readExactly(header, sizeof header);
  Frame frame;
  frame.type = static_cast<uint16_t>(header[0] | header[1] << 8);
  const uint32_t length = static_cast<uint32_t>(header[4]) | static_cast<uint32_t>(header[5]) << 8 |
                          static_cast<uint32_t>(header[6]) << 16 | static_cast<uint32_t>(header[7]) << 24;
  frame.reference = static_cast<uint16_t>(header[8] | header[9] << 8);
  // Without this check the subtraction below could wrap around and ask for a payload of almost 4
  // GiB.
  if (length < 12) throw std::runtime_error("frame length below 12");
  frame.payload.resize(length - 12);
  if (!frame.payload.empty()) readExactly(frame.payload.data(), frame.payload.size());
  return frame;
}

// Skipped frames are lost to the caller, and with no time limit the call blocks until a match
// arrives or a read throws.
RawBinmsgClient::Frame RawBinmsgClient::readUntil(uint16_t type, uint16_t reference) {
  for (;;) {
    Frame frame = readFrame();
    if (frame.type == type && frame.reference == reference) return frame;
  }
}

// Frames of earlier subscriptions that arrive before the acknowledgement are consumed whole, so
// the next read starts on a frame boundary.
void RawBinmsgClient::subscribe(const std::string& path, uint16_t reference) {
  write(frame(11, reference, pathPayload(path)));
  readUntil(12, reference);
}

void RawBinmsgClient::discard(uint64_t bytes) {
  const size_t buffered = static_cast<size_t>(std::min<uint64_t>(bytes, socket_->pending.size()));
  socket_->pending.consume(buffered);
  bytes -= buffered;
  while (bytes > 0) {
    const size_t n = static_cast<size_t>(std::min<uint64_t>(bytes, scratch_.size()));
    // read_some may deliver fewer than n bytes, so the count it returns is subtracted; a closed
    // connection throws and ends the loop.
    bytes -= socket_->socket.read_some(asio::buffer(scratch_.data(), n));
  }
}

}  // namespace vorlix::testing
