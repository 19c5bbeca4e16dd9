/*
 * Tests the choice of local addresses on hand-made adapter data, and the sockets on real traffic
 * inside an isolated network. The socket tests share a fixture that holds the io_context and the
 * request, makes opened interfaces, sends them datagrams and runs their completions. No background
 * thread runs that io_context, so a test must pump before it looks for newly stored datagrams or a
 * lower reference count. After close() the pending receive still holds its interface until the
 * io_context runs again and lets it finish.
 */
#include "discovery/multicast_discovery_interface.h"

#include <gtest/gtest.h>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/address.hpp>
#include <boost/asio/ip/udp.hpp>

#include <chrono>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "foundation/testsupport/log_messages.h"
#include "discovery/testsupport/network_namespace.h"
#include "discovery/testsupport/scripted_responder.h"

namespace vorlix {
namespace {

namespace asio = boost::asio;
using detail::AdapterAddress;

// ---------------------------------------------------------------------------
// Local address list

TEST(LocalAddressKindTest, KindFollowsSuffixDescriptionAndAdapterType) {
  struct Case {
    bool loopback;
    std::string suffix;
    std::string description;
    int32_t kind;
  };
  // The first row meets both USB conditions. The next four each miss one of them, by wording or by
  // letter case, and fall back to dnsSuffix because their suffix is not empty. The last row shows
  // that RNDIS in the description has no effect without the suffix.
  const Case cases[] = {
      {false, "usb_local", "Remote NDIS based Internet Sharing Device (RNDIS)", LocalAddressKind::usbNetwork},
      {false, "usb_local", "Ethernet adapter", LocalAddressKind::dnsSuffix},
      {false, "USB_LOCAL", "RNDIS", LocalAddressKind::dnsSuffix},
      {false, "usb_local", "rndis", LocalAddressKind::dnsSuffix},
      {false, "corp.example", "RNDIS", LocalAddressKind::dnsSuffix},
      {true, "corp.example", "", LocalAddressKind::dnsSuffix},
      {true, "", "", LocalAddressKind::loopback},
      {false, "", "RNDIS", LocalAddressKind::other},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(detail::localAddressKind(c.loopback, c.suffix, c.description), c.kind) << c.suffix << "/" << c.description;
  }
}

// The defaults describe an IPv4 adapter that is up, is not loopback and has no suffix, which gives
// kind other.
AdapterAddress adapter(std::string address, bool loopback = false, bool up = true, bool ipv6 = false,
                       std::string suffix = "") {
  AdapterAddress result;
  result.up = up;
  result.loopback = loopback;
  result.ipv6 = ipv6;
  result.dnsSuffix = std::move(suffix);
  result.address = std::move(address);
  return result;
}

TEST(LocalAddressesTest, SelectsFiltersAndOrders) {
  AdapterAddress unconvertible = adapter("");
  // adapter("") stores an empty string, which still counts as a present address. Only reset()
  // leads to the branch for an address that could not be converted.
  unconvertible.address.reset();
  const std::vector<AdapterAddress> adapters = {
      adapter("192.168.1.5"),
      adapter("10.0.0.2"),
      adapter("10.0.0.10"),
      adapter("10.0.0.2"),                             // listed twice, taken once
      adapter("172.16.0.1", false, false),             // down
      adapter("127.0.0.1", true),                      // loopback adapter
      adapter("fe80::1%eth0", false, true, true),      // IPv6
      adapter("10.5.5.5", false, true, false, "corp"),  // with a DNS suffix
      unconvertible,
  };
  const auto hostName = [] { return std::string("myhost"); };
  struct Case {
    int kindMask;
    int flags;
    std::vector<LocalAddress> expected;
  };
  // Mask 15 is all four kinds (1 + 2 + 4 + 8), and 12 is dnsSuffix and other. Flags 0x11 are ipv4
  // and loopback, 0x13 adds ipv6, and 0x0D is ipv4 with both host names but no loopback. Within a
  // kind the expected entries follow text order, not numeric order. Mask 0 selects nothing even
  // with every flag set.
  const Case cases[] = {
      {15, 0x11,
       {{1, "127.0.0.1"}, {4, "10.5.5.5"}, {8, "10.0.0.10"}, {8, "10.0.0.2"}, {8, "192.168.1.5"}}},
      {15, 0x01, {{4, "10.5.5.5"}, {8, "10.0.0.10"}, {8, "10.0.0.2"}, {8, "192.168.1.5"}}},
      {15, 0x13,
       {{1, "127.0.0.1"}, {4, "10.5.5.5"}, {8, "10.0.0.10"}, {8, "10.0.0.2"}, {8, "192.168.1.5"},
        {8, "fe80::1%eth0"}}},
      {1, 0x11, {{1, "127.0.0.1"}}},
      {1, 0x1D, {{1, "127.0.0.1"}}},  // host names are of kind other
      {12, 0x0D,
       {{4, "10.5.5.5"}, {8, "10.0.0.10"}, {8, "10.0.0.2"}, {8, "192.168.1.5"}, {8, "myhost"},
        {8, "myhost.local"}}},
      {0, 0x1F, {}},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(detail::selectLocalAddresses(adapters, c.kindMask, c.flags, hostName), c.expected)
        << "mask " << c.kindMask << " flags " << c.flags;
  }
}

// ---------------------------------------------------------------------------
// Sockets, inside a network namespace of the test's own

class MulticastInterfaceTest : public ::testing::Test {
 protected:
  void SetUp() override {
    const std::string& reason = testsupport::enterIsolatedNetwork();
    // Skipping in SetUp keeps the test body from running when the isolated network could not be
    // entered.
    if (!reason.empty()) GTEST_SKIP() << reason;
  }

  std::shared_ptr<MulticastDiscoveryInterface> makeInterface(const std::string& address, uint64_t hops = 1,
                                                             DatagramLimits limits = {}) {
    // The interface keeps a pointer to request, so the fixture's member is passed and not a
    // temporary. open() returns no result, so tests check isOpen() instead.
    auto interface = MulticastDiscoveryInterface::make(io, asio::ip::make_address(address), hops, request, limits);
    interface->open();
    return interface;
  }

  // Sends datagrams to the interface's socket from a socket of the test.
  void sendTo(const MulticastDiscoveryInterface& interface, const std::vector<std::string>& datagrams) {
    // Fixed to loopback, so this reaches only interfaces made on 127.0.0.1.
    const asio::ip::udp::endpoint destination(asio::ip::make_address("127.0.0.1"), interface.localPort());
    asio::io_context senderIo;
    asio::ip::udp::socket sender(senderIo, asio::ip::udp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
    for (const std::string& datagram : datagrams) sender.send_to(asio::buffer(datagram), destination);
  }

  // Runs completions for a while, as the discovery client does.
  void pump(std::chrono::milliseconds time = std::chrono::milliseconds(100)) {
    const auto end = std::chrono::steady_clock::now() + time;
    while (std::chrono::steady_clock::now() < end) {
      // poll() leaves the io_context stopped when it runs out of work, and a stopped one runs no
      // handlers until restart().
      io.restart();
      // The pause applies only when no handler was ready, so a queue of datagrams is worked off
      // without delay.
      if (io.poll() == 0) std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
  }

  std::vector<std::string> storedTexts(const MulticastDiscoveryInterface& interface) {
    std::vector<std::string> texts;
    for (const ReceivedDatagram& datagram : interface.datagrams()) texts.push_back(datagram.text);
    return texts;
  }

  // Outlives the interfaces that test bodies hold as locals, whose sockets depend on it.
  asio::io_context io;
  DiscoveryRequest request = makeDiscoveryRequest(3, "host-id", DiscoverySections::servers, {}, {});
};

TEST_F(MulticastInterfaceTest, LocalAddressesOfTheLoopbackAdapter) {
  const std::vector<LocalAddress> expected = {
      {LocalAddressKind::loopback, "10.9.9.10"},
      {LocalAddressKind::loopback, "10.9.9.9"},
      {LocalAddressKind::loopback, "127.0.0.1"},
  };
  EXPECT_EQ(localAddresses(15, 0x11), expected);
  EXPECT_TRUE(localAddresses(15, 0x01).empty());  // loopback adapters left out
  EXPECT_TRUE(localAddresses(14, 0x11).empty());  // loopback kind not asked for
  EXPECT_FALSE(localHostName().empty());
}

TEST_F(MulticastInterfaceTest, RequestGoesToLoopbackOrToTheGroupWithItsHopLimit) {
  testsupport::ScriptedResponder responder({8019});
  ASSERT_TRUE(responder.ok()) << responder.error();
  struct Case {
    std::string local;
    uint64_t hops;
    std::string destination;
    int ttl;
  };
  // The hop limit applies to multicast only, so the loopback case shows the usual unicast TTL of
  // 64. Hops 0 and 1 both give TTL 1, since open() sets the option only for values above 1.
  const Case cases[] = {
      {"127.0.0.1", 1, "127.0.0.1", 64},
      {"10.9.9.9", 1, "239.253.1.1", 1},
      {"10.9.9.9", 0, "239.253.1.1", 1},
      {"10.9.9.9", 4, "239.253.1.1", 4},
  };
  for (const Case& c : cases) {
    // Drops the request of the previous case, as exactly one is expected below.
    responder.clearRequests();
    auto interface = makeInterface(c.local, c.hops);
    ASSERT_TRUE(interface->isOpen());
    EXPECT_EQ(interface->isLoopback(), c.local == "127.0.0.1");
    interface->send(8019);
    // send() is synchronous, so io need not run here. The loop waits at most 100 times 5 ms, half
    // a second, for the responder to see the request.
    for (int i = 0; i < 100 && responder.requests().empty(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(5));
    const auto requests = responder.requests();
    ASSERT_EQ(requests.size(), 1u) << c.local;
    EXPECT_EQ(requests[0].sender, c.local);
    EXPECT_EQ(requests[0].destination, c.destination) << c.local;
    EXPECT_EQ(requests[0].ttl, c.ttl) << c.local << " hops " << c.hops;
    EXPECT_EQ(requests[0].text, request.toJson());
    interface->close();
    pump(std::chrono::milliseconds(10));
  }
}

TEST_F(MulticastInterfaceTest, SocketThatCannotBindStaysClosed) {
  testing::LogMessages log;
  auto interface = makeInterface("192.0.2.1");  // not an address of this machine
  EXPECT_FALSE(interface->isOpen());
  // The port reads 0 because the message shows the requested endpoint, not a bound one; "bind" is
  // the step that open() recorded.
  EXPECT_EQ(log.messages(), std::vector<std::string>{"[error] Failed to bind socket for discovery on interface "
                                                     "192.0.2.1:0: bind: Cannot assign requested address"});
  // 300 is above the maximum of 255, so open() takes its exception path, which also closes the
  // socket.
  auto tooManyHops = makeInterface("127.0.0.1", 300);
  EXPECT_FALSE(tooManyHops->isOpen());
  // The bind message above does not match this prefix, as it goes on with "on interface" where the
  // prefix has a colon.
  EXPECT_EQ(log.startingWith("[error] Failed to bind socket for discovery: ").size(), 1u);
}

TEST_F(MulticastInterfaceTest, FailedSendIsLoggedAndTheSocketKeepsReceiving) {
  auto interface = makeInterface("10.9.9.9");
  ASSERT_TRUE(interface->isOpen());
  testing::LogMessages log;
  interface->send(0);  // no datagram may go to port 0
  EXPECT_EQ(log.messages(), std::vector<std::string>{"[warning] Failed to send discovery request: Invalid argument"});
  EXPECT_TRUE(interface->isOpen());
  asio::io_context senderIo;
  asio::ip::udp::socket sender(senderIo, asio::ip::udp::endpoint(asio::ip::make_address("10.9.9.9"), 0));
  sender.send_to(asio::buffer(std::string("{}")), asio::ip::udp::endpoint(asio::ip::make_address("10.9.9.9"),
                                                                           interface->localPort()));
  pump();
  EXPECT_EQ(storedTexts(*interface), std::vector<std::string>{"{}"});
  interface->close();
  pump(std::chrono::milliseconds(10));
}

TEST_F(MulticastInterfaceTest, StoresAnswersNewestFirstAndSkipsOthers) {
  auto interface = makeInterface("127.0.0.1");
  ASSERT_TRUE(interface->isOpen());
  // 5000 bytes in all, more than the 4096-byte receive buffer, so the stored text is cut to its
  // first 4096 bytes.
  const std::string longAnswer = "{" + std::string(4999, 'x');
  // The empty datagram follows one that starts with '{', so that byte is still in the buffer and
  // only the size check keeps the empty one out. The leading space fails because just the first
  // byte is tested.
  sendTo(*interface, {"{\"n\":1}", "", "not json", " {\"lead\":1}", "{\"n\":2}", longAnswer, "{\"n\":3}"});
  pump();
  const std::vector<std::string> expected = {"{\"n\":3}", longAnswer.substr(0, 4096), "{\"n\":2}", "{\"n\":1}"};
  EXPECT_EQ(storedTexts(*interface), expected);
  EXPECT_EQ(interface->datagrams().front().sender, "127.0.0.1");

  // A new request starts with an empty list.
  interface->send(1);
  EXPECT_TRUE(interface->datagrams().empty());
  interface->close();
  pump(std::chrono::milliseconds(10));
}

TEST_F(MulticastInterfaceTest, ClosingEndsReception) {
  auto interface = makeInterface("127.0.0.1");
  ASSERT_TRUE(interface->isOpen());
  pump(std::chrono::milliseconds(10));
  EXPECT_GT(interface.use_count(), 1);  // the pending receive holds it
  interface->close();
  // The socket closes at once, but the reference held by the receive goes away only when the pump
  // below runs its handler.
  EXPECT_FALSE(interface->isOpen());
  pump(std::chrono::milliseconds(10));
  EXPECT_EQ(interface.use_count(), 1);
}

// Sockets that bind to any port of one address must each get a port of their own,
// or one takes the answers to the other's request. With this many sockets a port
// handed out twice would be all but certain.
TEST_F(MulticastInterfaceTest, EverySocketGetsAPortOfItsOwn) {
  std::vector<std::shared_ptr<MulticastDiscoveryInterface>> interfaces;
  std::set<uint16_t> ports;
  for (int i = 0; i < 600; ++i) {
    // The vector keeps every interface open until the count is checked, so no port is freed and
    // handed out again in between.
    interfaces.push_back(makeInterface("127.0.0.1"));
    ASSERT_TRUE(interfaces.back()->isOpen());
    ports.insert(interfaces.back()->localPort());
  }
  EXPECT_EQ(ports.size(), interfaces.size());
  for (const auto& interface : interfaces) interface->close();
  io.restart();
  io.poll();  // the cancelled receives let go of their interfaces
}

TEST_F(MulticastInterfaceTest, StopsStoringAtItsLimits) {
  testing::LogMessages log;
  DatagramLimits countLimit;
  countLimit.maxDatagrams = 3;
  auto counted = makeInterface("127.0.0.1", 1, countLimit);
  // Every datagram counts, also those that are not stored.
  sendTo(*counted, {"{1}", "junk", "{2}", "{3}", "{4}"});
  pump();
  // "{1}" is the first datagram, "junk" the second and "{2}" the third, which is stored before the
  // limit of 3 ends reception. "{3}" and "{4}" are not read.
  EXPECT_EQ(storedTexts(*counted), (std::vector<std::string>{"{2}", "{1}"}));
  EXPECT_EQ(counted.use_count(), 1);  // no receive pending any more

  DatagramLimits byteLimit;
  byteLimit.maxBytes = 10;
  auto sized = makeInterface("127.0.0.1", 1, byteLimit);
  sendTo(*sized, {"{1234}", "{5678}", "{9}"});
  pump();
  // The first answer takes 6 of 10 bytes and the second would make 12, which ends reception. "{9}"
  // would have fitted but is no longer read.
  EXPECT_EQ(storedTexts(*sized), std::vector<std::string>{"{1234}"});
  EXPECT_EQ(sized.use_count(), 1);
  // The prefix stops before the port, which differs from run to run. One warning per interface is
  // expected, the count limit first because that part ran first.
  const auto warnings = log.startingWith("[warning] Discovery answers on 127.0.0.1:");
  ASSERT_EQ(warnings.size(), 2u);
  EXPECT_NE(warnings[0].find(":" + std::to_string(counted->localPort()) +
                             " reached the limit of 3 datagrams; further answers of this run are ignored."),
            std::string::npos)
      << warnings[0];
  EXPECT_NE(warnings[1].find(" exceed 10 bytes; further answers of this run are ignored."), std::string::npos)
      << warnings[1];
}

}  // namespace
}  // namespace vorlix
