// The bytes of every request the binary connection sends, written out by hand from
// the protocol's frame and payload layouts, against a peer that speaks the
// handshake by hand and records what arrives. Nothing here uses the library's
// frame or payload writers, so that a layout fault shared by both ends of the
// library still shows.
#include <gtest/gtest.h>

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/read_until.hpp>
#include <boost/asio/streambuf.hpp>
#include <boost/asio/write.hpp>

#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <deque>
#include <functional>
#include <istream>
#include <mutex>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "connection/binmsg/binmsg_connection.h"
#include "connection/testsupport/binmsg_test_client.h"
#include "foundation/node_path.h"

namespace vorlix {
namespace {

namespace asio = boost::asio;
using asio::ip::tcp;
using namespace std::chrono_literals;

// Splits at white space and reads each word in base 16, so "1d 00" gives the bytes 0x1d and 0x00.
// A word that does not start as a hexadecimal number makes stoul throw.
std::vector<uint8_t> bytesOf(const std::string& hex) {
  std::vector<uint8_t> bytes;
  std::istringstream in(hex);
  std::string word;
  while (in >> word) bytes.push_back(static_cast<uint8_t>(std::stoul(word, nullptr, 16)));
  return bytes;
}

std::string hexOf(const std::vector<uint8_t>& bytes) {
  std::string text;
  // Room for two digits, the space and the terminating null.
  char two[4];
  for (const uint8_t byte : bytes) {
    std::snprintf(two, sizeof two, "%02x ", byte);
    text += two;
  }
  if (!text.empty()) text.pop_back();
  return text;
}

// Greets, takes the protocol line, accepts, then records every frame. A frame with
// a reference is answered by an error frame of code 0x8000 (so that the caller's
// wait ends at once), a listing by an empty listing, and the types in `silent` by
// nothing.
class RecordingPeer {
 public:
  // The acceptor is bound and listening once it is constructed, so port() is valid and a client
  // may connect before the thread has reached accept.
  RecordingPeer(std::string greeting, std::set<uint16_t> silent)
      : acceptor_(io_, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0)),
        greeting_(std::move(greeting)),
        silent_(std::move(silent)) {
    // Started in the body, when every member that serve uses has been constructed.
    thread_ = std::thread([this] { serve(); });
  }
  // Shutting the socket down makes a blocked read in serve fail, which ends its loop and lets join
  // return. The join has to come before the members go, since the thread uses them to the end.
  // Errors are ignored because the connection may already be gone.
  ~RecordingPeer() {
    boost::system::error_code ignored;
    socket_.shutdown(tcp::socket::shutdown_both, ignored);
    acceptor_.close(ignored);
    thread_.join();
  }

  uint16_t port() const { return acceptor_.local_endpoint().port(); }
  std::string clientLine() { return next(lines_); }
  // The next frame received, header and payload; empty when none came within 2 s.
  std::vector<uint8_t> nextFrame() { return next(frames_); }
  // Looks at the queue as it is now, without the wait that nextFrame does.
  bool quiet() {
    std::lock_guard<std::mutex> lock(mutex_);
    return frames_.empty();
  }

 private:
  // Both queues share one mutex and one condition variable. A push to the other queue may wake
  // this wait, but the predicate looks at its own queue and goes back to waiting. After 2 s
  // without an item the result is an empty T, which then fails the caller's comparison.
  template <class T>
  T next(std::deque<T>& queue) {
    std::unique_lock<std::mutex> lock(mutex_);
    if (!arrived_.wait_for(lock, 2s, [&] { return !queue.empty(); })) return T();
    T item = std::move(queue.front());
    queue.pop_front();
    return item;
  }
  template <class T>
  void push(std::deque<T>& queue, T item) {
    std::lock_guard<std::mutex> lock(mutex_);
    queue.push_back(std::move(item));
    arrived_.notify_all();
  }

  // Runs on thread_ and serves a single connection: greeting, client line, version frame, then
  // frames until a read or write fails or a length is below the header's 12 bytes. Each stage
  // blocks, so the client has to keep to the same order.
  void serve() {
    boost::system::error_code error;
    acceptor_.accept(socket_, error);
    if (error) return;
    asio::write(socket_, asio::buffer(greeting_), error);
    asio::streambuf buffer;
    // read_until may take in more than the line. Such bytes would stay in `buffer`, while the
    // frame loop reads from the socket, so the client must send nothing more until it has the
    // version frame.
    asio::read_until(socket_, buffer, '\n', error);
    if (error) return;
    std::istream in(&buffer);
    std::string line;
    // Removes only the line feed; a carriage return would stay in the line and show in the
    // comparison in runCases.
    std::getline(in, line);
    push(lines_, line);
    // Type 1, length 18, reference 0, version 22.8.35048.
    asio::write(socket_, asio::buffer(bytesOf("01 00 00 00 12 00 00 00 00 00 00 00 16 00 08 00 e8 88")), error);
    for (;;) {
      std::vector<uint8_t> frame(12);
      asio::read(socket_, asio::buffer(frame), error);
      if (error) return;
      // The length counts the 12 header bytes too: 15 00 00 00 is 21, a header and a payload of 9.
      // The top byte is cast first because shifting it by 24 as an int could reach the sign bit.
      const uint32_t length = frame[4] | frame[5] << 8 | frame[6] << 16 | static_cast<uint32_t>(frame[7]) << 24;
      if (length < 12) return;
      frame.resize(length);
      if (length > 12) asio::read(socket_, asio::buffer(frame.data() + 12, length - 12), error);
      if (error) return;
      const uint16_t type = static_cast<uint16_t>(frame[0] | frame[1] << 8);
      // The reference is saved before the frame is moved into the queue.
      const uint8_t refLow = frame[8];
      const uint8_t refHigh = frame[9];
      // Queued before the reply goes out, so that a caller released by the reply finds its frame
      // already recorded.
      push(frames_, std::move(frame));
      // Reference 0 marks a frame whose sender awaits no reply, as in the asynchronous requests
      // below.
      if ((refLow == 0 && refHigh == 0) || silent_.count(type) != 0) continue;
      std::vector<uint8_t> reply;
      // The unsubscribe case sends such a listing first and is expected to go on to a second frame
      // after this reply.
      if (type == 2) {
        reply = bytesOf("03 00 00 00 0d 00 00 00 00 00 00 00 00");  // an empty listing
      } else {
        reply = bytesOf("10 00 00 00 0e 00 00 00 00 00 00 00 00 80");  // error 0x8000
      }
      // Echoes the request's reference over the zeros of the template: 07 01 for 0x0107.
      reply[8] = refLow;
      reply[9] = refHigh;
      asio::write(socket_, asio::buffer(reply), error);
      if (error) return;
    }
  }

  // io_ is declared ahead of the acceptor and the socket, which are built on it and must be
  // destroyed before it.
  asio::io_context io_;
  tcp::acceptor acceptor_;
  tcp::socket socket_{io_};
  std::string greeting_;
  std::set<uint16_t> silent_;
  std::mutex mutex_;
  std::condition_variable arrived_;
  std::deque<std::string> lines_;
  std::deque<std::vector<uint8_t>> frames_;
  std::thread thread_;
};

// The path "/dev1/a" as a string field: u16 length 7 and its bytes.
constexpr const char* kPathField = "07 00 2f 64 65 76 31 2f 61";
// Has to name the same path as kPathField spells out: the cases send this one and expect the
// other.
const NodePath kPath("/dev1/a");

// One call on the connection and all the frames it must cause, in the order sent.
struct Case {
  std::string name;
  uint16_t firstReference;  // the reference counter is set just below it
  std::function<void(BinmsgConnection&)> call;
  std::vector<std::string> frames;  // header and payload, in hexadecimal
};

// Puts the path field between the 12 header bytes and the rest of the payload. The length in
// `head` has to include the path's 9 bytes: 0x15 is 12 + 9, and 0x19 leaves 4 more for a u32 tail.
std::string withPath(const std::string& head, const std::string& tail = "") {
  return head + " " + kPathField + (tail.empty() ? "" : " " + tail);
}

// Runs the cases one after another over one connection and one peer, so each case must take its
// own frames out of the queue before the next begins.
void runCases(const std::string& greeting, const std::vector<Case>& cases) {
  // In the hexadecimal of the cases these types are 25 and 28.
  RecordingPeer peer(greeting, {37, 40});  // a high-level get and an abort stay unanswered
  BinmsgTimeouts timeouts = testing::shortTimeouts();
  // Keeps the wait short in the case whose request is left unanswered.
  timeouts.reply = 300ms;
  BinmsgConnection connection(timeouts);
  connection.connect("127.0.0.1", peer.port(), QZ_API_LEVEL_6);
  // Also waits for the handshake line to reach the peer.
  EXPECT_EQ(peer.clientLine(), "proto bin v4 r369658088");
  for (const Case& c : cases) {
    // Set anew for each case, so that a case using two references does not shift the next one. For
    // 7 the counter becomes 6 and the next reference sent is 7. The cast is needed because the
    // subtraction is done in int.
    connection.setMessageReferenceCounter(static_cast<uint16_t>(c.firstReference - 1));
    try {
      c.call(connection);
    } catch (const std::exception&) {
      // The peer answers with errors; only the bytes sent matter here.
    }
    for (const std::string& expected : c.frames) {
      // The expected text passes through bytesOf and hexOf as well, so its spacing does not
      // matter, and a mismatch prints as readable bytes. A missing frame compares as an empty
      // string.
      EXPECT_EQ(hexOf(peer.nextFrame()), hexOf(bytesOf(expected))) << c.name;
    }
    // The expected frames have been taken out by now, so anything left is one too many.
    EXPECT_TRUE(peer.quiet()) << c.name << ": more frames than expected";
  }
}

TEST(BinmsgRequestBytes, EveryRequestTowardsACurrentServer) {
  const std::vector<double> two = {1.0, 2.0};
  // Fields are little-endian. The integer -2 appears in two's complement as fe followed by seven
  // ff, and 1.5, which is 0x3FF8000000000000, ends in f8 3f. The Get case uses 0x0107 so that both
  // bytes of the reference are non-zero. Asynchronous requests have reference 0 in the header and
  // carry the caller's number at the end of the payload, 0x01020304 as 04 03 02 01.
  const std::vector<Case> cases = {
      {"ListNodes", 7, [](BinmsgConnection& c) { c.listNodes(NodePaths("/dev1/a"), 3); },
       {withPath("02 00 00 00 19 00 00 00 07 00 00 00", "03 00 00 00")}},
      {"Get", 0x0107, [](BinmsgConnection& c) { c.getDoubleData(kPath); },
       {withPath("04 00 00 00 15 00 00 00 07 01 00 00")}},
      {"GetAsPollData", 7, [](BinmsgConnection& c) { c.getValueAsPollData(kPath); },
       {withPath("05 00 00 00 15 00 00 00 07 00 00 00")}},
      {"SetInteger", 7, [](BinmsgConnection& c) { c.setIntegerData(kPath, -2, SetValueMode::normal); },
       {withPath("07 00 00 00 1d 00 00 00 07 00 00 00", "fe ff ff ff ff ff ff ff")}},
      {"SetDouble", 7, [](BinmsgConnection& c) { c.setDoubleData(kPath, 1.5, SetValueMode::normal); },
       {withPath("08 00 00 00 1d 00 00 00 07 00 00 00", "00 00 00 00 00 00 f8 3f")}},
      {"SetBytes", 7, [](BinmsgConnection& c) { c.setBinaryData(kPath, {'a', 'b'}, SetValueMode::normal); },
       {withPath("09 00 00 00 1b 00 00 00 07 00 00 00", "02 00 00 00 61 62")}},
      {"Subscribe", 7, [](BinmsgConnection& c) { c.subscribe(kPath); },
       {withPath("0b 00 00 00 15 00 00 00 07 00 00 00")}},
      {"Unsubscribe, after listing the subscribed leaves", 7, [](BinmsgConnection& c) { c.unsubscribe(kPath); },
       {withPath("02 00 00 00 19 00 00 00 07 00 00 00", "27 00 00 00"),
        withPath("0d 00 00 00 15 00 00 00 08 00 00 00")}},
      {"UpdateDevices", 7, [](BinmsgConnection& c) { c.updateDevices(); },
       {"11 00 00 00 0c 00 00 00 07 00 00 00"}},
      {"SetIntegerSync", 7, [](BinmsgConnection& c) { c.setIntegerData(kPath, 5, SetValueMode::sync); },
       {withPath("13 00 00 00 1d 00 00 00 07 00 00 00", "05 00 00 00 00 00 00 00")}},
      {"SetDoubleSync", 7, [](BinmsgConnection& c) { c.setDoubleData(kPath, -0.5, SetValueMode::sync); },
       {withPath("14 00 00 00 1d 00 00 00 07 00 00 00", "00 00 00 00 00 00 e0 bf")}},
      {"SetBytesSync", 7, [](BinmsgConnection& c) { c.setString(kPath, "xyz", SetValueMode::sync); },
       {withPath("15 00 00 00 1c 00 00 00 07 00 00 00", "03 00 00 00 78 79 7a")}},
      {"ConnectDevice", 7, [](BinmsgConnection& c) { c.connectDevice("dev1", "1GbE", ""); },
       {"16 00 00 00 1a 00 00 00 07 00 00 00 04 00 64 65 76 31 04 00 31 47 62 45 00 00"}},
      {"DisconnectDevice", 7, [](BinmsgConnection& c) { c.disconnectDevice("dev1"); },
       {"18 00 00 00 12 00 00 00 07 00 00 00 04 00 64 65 76 31"}},
      {"Sync", 7, [](BinmsgConnection& c) { c.sync(); }, {"1a 00 00 00 0c 00 00 00 07 00 00 00"}},
      {"AsyncSubscribe", 7, [](BinmsgConnection& c) { c.asyncSubscribe(kPath, true, 0x01020304); },
       {withPath("1c 00 00 00 19 00 00 00 00 00 00 00", "04 03 02 01")}},
      {"AsyncUnsubscribe", 7, [](BinmsgConnection& c) { c.asyncSubscribe(kPath, false, 9); },
       {withPath("1d 00 00 00 19 00 00 00 00 00 00 00", "09 00 00 00")}},
      {"AsyncGetAsPollData", 7, [](BinmsgConnection& c) { c.asyncGetValueAsPollData(kPath, 0xA0B0C0D0); },
       {withPath("1e 00 00 00 19 00 00 00 00 00 00 00", "d0 c0 b0 a0")}},
      {"VectorBlock", 7,
       [&two](BinmsgConnection& c) {
         // The length 0x3a is 58: 12 for the header, 9 for the path, 21 for the fields ahead of
         // the data and 16 for two doubles. The data is 1.0, ending in f0 3f, then 2.0, ending in
         // 00 40.
         c.setVector(kPath, two.data(), QZ_VECTOR_ELEMENT_TYPE_DOUBLE, two.size(), SetValueMode::normal);
       },
       {withPath("1f 00 00 00 3a 00 00 00 07 00 00 00",
                 "02 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 02 00 00 00 05 "
                 "00 00 00 00 00 00 f0 3f 00 00 00 00 00 00 00 40")}},
      {"ListNodesJson", 7, [](BinmsgConnection& c) { c.listNodesJson(NodePaths("/dev1/a"), 0x100000); },
       {withPath("23 00 00 00 19 00 00 00 07 00 00 00", "00 00 10 00")}},
      {"GetNodes, then Abort for its reference 7", 7,
       [](BinmsgConnection& c) { c.getNodeEvents(NodePaths("/dev1/a"), 1); },
       {withPath("25 00 00 00 19 00 00 00 07 00 00 00", "01 00 00 00"),
        "28 00 00 00 12 00 00 00 08 00 00 00 01 00 00 00 07 00"}},
      {"SetComplex", 7, [](BinmsgConnection& c) { c.setComplexData(kPath, {1.0, -2.0}, SetValueMode::normal); },
       {withPath("30 00 00 00 25 00 00 00 07 00 00 00",
                 "00 00 00 00 00 00 f0 3f 00 00 00 00 00 00 00 c0")}},
      {"SetComplexSync", 7, [](BinmsgConnection& c) { c.setComplexData(kPath, {0.0, 0.5}, SetValueMode::sync); },
       {withPath("31 00 00 00 25 00 00 00 07 00 00 00",
                 "00 00 00 00 00 00 00 00 00 00 00 00 00 00 e0 3f")}},
      {"BeginTransaction, a set, EndTransaction with 60", 7,
       [](BinmsgConnection& c) {
         // Goes out with reference 0 and uses up no number, so the set gets 7 and the end gets 8.
         c.beginTransaction();
         // Has to return even though the peer answers reference 7 with an error: an exception here
         // would skip endTransaction, and the third expected frame would be missing.
         c.setDoubleData(kPath, 1.5, SetValueMode::transactional);
         c.endTransaction();
       },
       {"34 00 00 00 0c 00 00 00 00 00 00 00",
        withPath("08 00 00 00 1d 00 00 00 07 00 00 00", "00 00 00 00 00 00 f8 3f"),
        "35 00 00 00 14 00 00 00 08 00 00 00 3c 00 00 00 00 00 00 00"}},
  };
  runCases("qzDataServer V22.08 revision 220835048, recording peer\r\n", cases);
}

// Below 22.04 a transaction is framed by Transaction frames of payload 0 and 1.
TEST(BinmsgRequestBytes, TransactionFramesTowardsA22_02Server) {
  // The lengths 0x0d are 13, the header and one payload byte. As above, the opening frame has
  // reference 0, so the set is 7 and the closing frame 8.
  const std::vector<Case> cases = {
      {"Transaction 0, a set, Transaction 1", 7,
       [](BinmsgConnection& c) {
         c.beginTransaction();
         c.setIntegerData(kPath, 1, SetValueMode::transactional);
         c.endTransaction();
       },
       {"32 00 00 00 0d 00 00 00 00 00 00 00 00",
        withPath("07 00 00 00 1d 00 00 00 07 00 00 00", "01 00 00 00 00 00 00 00"),
        "32 00 00 00 0d 00 00 00 08 00 00 00 01"}},
  };
  // The peer's version frame is the same in both tests, so this greeting is all that tells the
  // connection it faces a 22.02 server.
  runCases("qzDataServer V22.02 revision 220200000, recording peer\r\n", cases);
}

}  // namespace
}  // namespace vorlix
