/*
 * Plays the greeting over a real loopback connection, with the server session on the test's thread
 * and a plain socket as the client on a second one. exchange() sends one client line and collects
 * what both sides saw in an Outcome, which the table test compares for accepted and refused lines.
 * The last test looks at the banner text alone.
 */
#include "connection/binmsg/server_hello.h"

#include <gtest/gtest.h>

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/read_until.hpp>
#include <boost/asio/streambuf.hpp>
#include <boost/asio/write.hpp>

#include <thread>

#include "connection/binmsg/io_session_raw.h"
#include "connection/binmsg/tcp_ip.h"
#include "foundation/qz_exception.h"

namespace vorlix {
namespace {

namespace asio = boost::asio;
using asio::ip::tcp;

struct Outcome {
  std::string banner;
  bool extensions = false;
  std::string error;
  std::vector<uint8_t> accept;
};

// Runs the server side on an accepted transport while a plain socket plays the client.
Outcome exchange(const std::string& clientLine) {
  asio::io_context io;
  // Port 0 lets the system choose a free port, which the client thread gets by value.
  tcp::acceptor acceptor(io, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
  Outcome outcome;
  // The thread writes banner and accept while the server side writes extensions and error; the
  // join before the return lets the caller read all four.
  std::thread client([&outcome, &clientLine, port = acceptor.local_endpoint().port()] {
    asio::io_context clientIo;
    tcp::socket socket(clientIo);
    socket.connect(tcp::endpoint(asio::ip::make_address("127.0.0.1"), port));
    asio::streambuf greeting;
    const size_t n = asio::read_until(socket, greeting, '\n');
    // read_until may take in more than the line, so only the n bytes up to and including the line
    // feed are kept.
    outcome.banner.assign(asio::buffers_begin(greeting.data()), asio::buffers_begin(greeting.data()) + n);
    asio::write(socket, asio::buffer(clientLine));
    // An accept frame is a 12-byte header and three 16-bit numbers. The read ends early when the
    // connection closes, and the second resize then cuts accept to what came, which is nothing for
    // a refused line.
    outcome.accept.resize(18);
    boost::system::error_code error;
    // The error code keeps a closed connection from throwing; an exception leaving the thread
    // function would end the process.
    const size_t got = asio::read(socket, asio::buffer(outcome.accept), error);
    outcome.accept.resize(got);
  });
  auto handle = std::make_shared<HandleTcpIp>();
  acceptor.accept(handle->socket);
  {
    // The session's scope closes before the join, since after a refusal the client still sits in
    // its read until the connection ends.
    IoSessionRaw server(handle);
    try {
      outcome.extensions = server.handshake();
      EXPECT_EQ(server.hasProtocolExtensions(), outcome.extensions);
    } catch (const QZIOException& e) {
      outcome.error = e.what();
    }
  }
  client.join();
  return outcome;
}

TEST(ServerHello, AcceptsOrRefusesClientLines) {
  // Type 1, length 0x12 = 18 with the header included, reference 0, then 22, 8 and 0x88E8 = 35048.
  const std::vector<uint8_t> acceptFrame = {0x01, 0x00, 0x00, 0x00, 0x12, 0x00, 0x00, 0x00, 0x00,
                                            0x00, 0x00, 0x00, 0x16, 0x00, 0x08, 0x00, 0xE8, 0x88};
  struct Case {
    std::string line;
    bool extensions;
    std::string error;
  };
  const std::vector<Case> cases = {
      {"proto bin r369658088\n", false, ""},
      {"proto bin v4 r369658088\n", true, ""},
      {"proto bin r41650\n", false, ""},
      {"proto bin r41649\n", false, "Client version 0.0.41649 is too old, min 0.0.41650 required."},
      {"proto bin\n", false,
       "Client reply in binary protocol handshake does not contain revision number. Client is too old, min v0.0.41650 "
       "required."},
      {"proto bin r369658088 extra\n", false,
       "Unknown client reply in binary protocol handshake: proto bin r369658088 extra"},
      {"hello\x01\n", false, "Unknown client reply in binary protocol handshake: hello\\x01"},
  };
  for (const auto& c : cases) {
    const Outcome outcome = exchange(c.line);
    EXPECT_EQ(outcome.banner, session_protocol::serverBanner());
    EXPECT_EQ(outcome.error, c.error) << c.line;
    if (c.error.empty()) {
      EXPECT_EQ(outcome.extensions, c.extensions) << c.line;
      EXPECT_EQ(outcome.accept, acceptFrame) << c.line;
    } else {
      EXPECT_TRUE(outcome.accept.empty()) << c.line;
    }
  }
}

TEST(ServerHello, BannerNamesTheOwnRevision) {
  // The banner writes the revision in decimal digits, 22 08 35048, unlike the packed number of the
  // client line, where 369658088 is 0x160888E8.
  EXPECT_EQ(session_protocol::serverBanner().rfind("qzDataServer V22.08 revision 220835048, ", 0), 0u);
  EXPECT_EQ(session_protocol::serverBanner().substr(session_protocol::serverBanner().size() - 2), "\r\n");
}

}  // namespace
}  // namespace vorlix
