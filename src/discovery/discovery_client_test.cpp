/*
 * Runs the client against a scripted responder on real sockets inside an isolated network. A test
 * sets the responder's script and the client's addresses, performs a run and then checks the
 * requests the responder recorded, the merged server records or the log. Most runs measure their
 * answer time on a clock that stands still until the responder has caught up, so short times such
 * as 20 ms do not depend on machine load. The responder's count of answered requests grows over
 * the whole test, which is why later runs of one test wait for 6 or 9 instead of 3.
 */
#include "discovery/discovery_client.h"

#include <gtest/gtest.h>

#include <boost/regex.hpp>
#include <boost/system/system_error.hpp>

#include <chrono>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "discovery/discovery_messages.h"
#include "discovery/multicast_discovery_interface.h"
#include "foundation/time_tracker.h"
#include "foundation/testsupport/log_messages.h"
#include "discovery/testsupport/network_namespace.h"
#include "discovery/testsupport/scripted_responder.h"

namespace vorlix {
namespace {

using testsupport::ScriptedResponder;
using Reply = ScriptedResponder::Reply;

// Sockets are opened in this order for each address, and the merge test's expected list depends on
// it.
const std::vector<uint16_t> kPorts = {8019, 8017, 8018};

// Carries neither an origin nor addresses, so the address of the resulting record can only come
// from the sender of the datagram.
std::string serverAnswer(const std::string& id, const std::string& uid) {
  return R"({"request":"qz-discovery-answer","version":"3","id":")" + id + R"(","servers":[{"uid":")" + uid +
         R"(","type":"dataserver"}]})";
}

class DiscoveryClientTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // A non-empty reason means the isolated network could not be entered; the test is then
    // skipped, not failed.
    const std::string& reason = testsupport::enterIsolatedNetwork();
    if (!reason.empty()) GTEST_SKIP() << reason;
    responder = std::make_unique<ScriptedResponder>(kPorts);
    ASSERT_TRUE(responder->ok()) << responder->error();
    client = std::make_unique<DiscoveryClient>(15, kPorts, 1);
    // With the default pause of 100 ms, a run of 20 or 50 ms could be over after a single sleep.
    client->setPollInterval(std::chrono::milliseconds(5));
  }

  void useAddresses(std::vector<std::string> addresses) {
    // The list is captured by value because the source is called later, during the run. It ignores
    // the address kinds and flags it is given.
    client->setAddressSource([addresses](int, int) {
      std::vector<LocalAddress> list;
      for (const std::string& address : addresses) list.push_back({LocalAddressKind::other, address});
      return list;
    });
  }

  // The answer time of the next run starts only once the responder has answered
  // `requests` requests since it started, so that a responder thread that a busy
  // machine runs late still answers (and records the requests) within the run. A
  // run whose requests never come ends ten seconds late.
  void startAnswerTimeOnceAnswered(size_t requests) {
    struct Hold {
      int64_t frozen = -1;   // the clock's reading while the answers are awaited
      int64_t resumed = -1;  // the real time at which they were all sent
    };
    // The state sits behind a shared pointer because std::function may be copied, and all copies
    // must continue the same reading.
    client->setClock([this, requests, hold = std::make_shared<Hold>()] {
      const int64_t now = monotonicNanoseconds();
      if (hold->frozen < 0) hold->frozen = now;
      if (hold->resumed < 0) {
        // Until the count is reached, each reading equals the first, so no answer time passes.
        // Frozen at 100 and resumed at 130, a real time of 150 reads as 100 + (150 - 130) = 120,
        // which means the clock continues without a jump.
        if (responder->answered() < requests && now - hold->frozen < 10'000'000'000) return hold->frozen;
        hold->resumed = now;
      }
      return hold->frozen + (now - hold->resumed);
    });
  }

  // Gives one "uid@address" text per server in merge order, so a single comparison checks
  // acceptance, order and address choice.
  std::vector<std::string> uidsAndAddresses() const {
    std::vector<std::string> result;
    for (const auto& server : client->servers()) {
      result.push_back(server.uid + "@" + (server.addresses.empty() ? "" : server.addresses.front()));
    }
    return result;
  }

  std::unique_ptr<ScriptedResponder> responder;
  std::unique_ptr<DiscoveryClient> client;
};

TEST_F(DiscoveryClientTest, SendsOneRequestPerAddressAndPort) {
  // Three addresses times three ports make nine requests.
  startAnswerTimeOnceAnswered(9);
  client->discoverAll(50);
  const auto requests = responder->requests();
  // The namespace's loopback adapter carries 10.9.9.10, 10.9.9.9 and 127.0.0.1.
  std::multiset<std::string> seen;
  std::set<uint16_t> localPorts;
  // The fixed 4 and the [89ab] are the version and variant digits of a random UUID; the host name
  // and a hyphen come before it.
  const boost::regex idPattern(client->hostName() +
                               "-[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}");
  ASSERT_FALSE(requests.empty());
  const std::string id = requests.front().id;
  EXPECT_TRUE(boost::regex_match(id, idPattern)) << id;
  for (const auto& request : requests) {
    seen.insert(request.sender + ">" + request.destination + ":" + std::to_string(request.port));
    localPorts.insert(request.senderPort);
    EXPECT_EQ(request.id, id);
    // The text is compared whole, so the order of the keys and the absence of a devices key are
    // checked too.
    EXPECT_EQ(request.text, R"({"request":"qz-discovery-request","version":"3","id":")" + id + R"(","servers":[]})");
  }
  // The loopback address sends to itself, while the other addresses send to the multicast group.
  const std::multiset<std::string> expected = {
      "127.0.0.1>127.0.0.1:8019",   "127.0.0.1>127.0.0.1:8017",   "127.0.0.1>127.0.0.1:8018",
      "10.9.9.9>239.253.1.1:8019",  "10.9.9.9>239.253.1.1:8017",  "10.9.9.9>239.253.1.1:8018",
      "10.9.9.10>239.253.1.1:8019", "10.9.9.10>239.253.1.1:8017", "10.9.9.10>239.253.1.1:8018",
  };
  EXPECT_EQ(seen, expected);
  EXPECT_EQ(localPorts.size(), 9u);  // each socket has a port of its own
}

TEST_F(DiscoveryClientTest, DeviceAndAllRunsSendTheSameRequestWithNewIds) {
  useAddresses({"127.0.0.1"});
  startAnswerTimeOnceAnswered(3);
  client->discoverDevice("DEV3000", 20);
  // The three requests of the first run are still counted, so this run waits for a total of six.
  startAnswerTimeOnceAnswered(6);
  client->discoverAll(20);
  const auto requests = responder->requests();
  ASSERT_EQ(requests.size(), 6u);
  // Each run sends three requests, so indexes 0 and 3 belong to different runs.
  EXPECT_NE(requests[0].id, requests[3].id);
  for (const auto& request : requests) {
    std::string text = request.text;
    text.replace(text.find(request.id), request.id.size(), "");
    // DEV3000 does not show up: the device filter is written only with the devices section, and
    // both runs ask for servers alone.
    EXPECT_EQ(text, R"({"request":"qz-discovery-request","version":"3","id":"","servers":[]})");
  }
}

TEST_F(DiscoveryClientTest, MergesLoopbackAnswersFirst) {
  // Each socket's answer names the port and the address the request came from.
  responder->setScript([](const ScriptedResponder::Request& request) {
    const std::string tag = request.sender + "/" + std::to_string(request.port);
    return std::vector<Reply>{{serverAnswer(request.id, tag + "-old")}, {serverAnswer(request.id, tag + "-new")}};
  });
  // The loopback address is listed second on purpose, so that its records can come first only
  // through the merge.
  useAddresses({"10.9.9.9", "127.0.0.1"});
  startAnswerTimeOnceAnswered(6);
  client->discoverAll(100);
  const std::vector<std::string> expected = {
      // loopback sockets, the last opened first; within one socket the newest answer first
      "127.0.0.1/8018-new@127.0.0.1", "127.0.0.1/8018-old@127.0.0.1", "127.0.0.1/8017-new@127.0.0.1",
      "127.0.0.1/8017-old@127.0.0.1", "127.0.0.1/8019-new@127.0.0.1", "127.0.0.1/8019-old@127.0.0.1",
      // then the other sockets in the order they were opened
      "10.9.9.9/8019-new@10.9.9.9", "10.9.9.9/8019-old@10.9.9.9", "10.9.9.9/8017-new@10.9.9.9",
      "10.9.9.9/8017-old@10.9.9.9", "10.9.9.9/8018-new@10.9.9.9", "10.9.9.9/8018-old@10.9.9.9",
  };
  EXPECT_EQ(uidsAndAddresses(), expected);
  // The request asks for the servers section only, so no device records are collected at the top
  // level.
  EXPECT_TRUE(client->devices().empty());
}

// Only the last reply may pass. The others fail on a foreign id, on an id that differs in letter
// case, or on text that is no JSON object. The padded reply has the right id and is complete JSON
// when sent, yet it must not yield a record either.
TEST_F(DiscoveryClientTest, TakesOnlyAnswersToItsOwnRequest) {
  responder->setScript([](const ScriptedResponder::Request& request) {
    if (request.port != 8019) return std::vector<Reply>{};
    std::string upper = request.id;
    for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    return std::vector<Reply>{
        {serverAnswer("someone-else", "wrong-id")},
        {serverAnswer(upper, "upper-id")},
        {"{\"request\":\"qz-discovery-answer\",\"id\":\"" + request.id + "\",\"servers\":[{\"uid\":\"cut\"" +
         std::string(5000, ' ') + "}]}"},
        {"{broken"},
        {"[]"},
        {"plain text"},
        {serverAnswer(request.id, "good")},
    };
  });
  useAddresses({"127.0.0.1"});
  startAnswerTimeOnceAnswered(3);
  client->discoverAll(100);
  EXPECT_EQ(uidsAndAddresses(), std::vector<std::string>{"good@127.0.0.1"});
}

TEST_F(DiscoveryClientTest, OriginIsCheckedAgainstTheSender) {
  responder->setScript([](const ScriptedResponder::Request& request) {
    if (request.port != 8019) return std::vector<Reply>{};
    const auto withOrigin = [&](const std::string& uid, const std::string& origin) {
      return R"({"request":"qz-discovery-answer","version":"3","id":")" + request.id + R"(","origin":")" + origin +
             R"(","servers":[{"uid":")" + uid + R"(","addresses":["1.2.3.4"]}]})";
    };
    return std::vector<Reply>{
        {withOrigin("loopback-sender", "10.0.0.5"), "127.0.0.1"},
        {withOrigin("foreign-origin", "10.0.0.5"), "10.9.9.10"},
        {withOrigin("own-origin", "10.9.9.10"), "10.9.9.10"},
        {withOrigin("name-origin", "server.example"), "10.9.9.10"},
    };
  });
  useAddresses({"127.0.0.1"});
  startAnswerTimeOnceAnswered(3);
  client->discoverAll(100);
  const std::vector<std::string> expected = {
      "name-origin@10.9.9.10",
      "own-origin@10.9.9.10",
      "foreign-origin@10.9.9.10",
      "loopback-sender@10.0.0.5",
  };
  EXPECT_EQ(uidsAndAddresses(), expected);
}

TEST_F(DiscoveryClientTest, DatagramLimitsHoldPerSocket) {
  responder->setScript([](const ScriptedResponder::Request& request) {
    std::vector<Reply> replies;
    for (int i = 0; i < 6; ++i) replies.push_back({serverAnswer(request.id, std::to_string(i))});
    return replies;
  });
  DatagramLimits limits;
  // The script sends six replies to each request, so without the limit three sockets would yield
  // 18 records.
  limits.maxDatagrams = 2;
  client->setDatagramLimits(limits);
  useAddresses({"127.0.0.1"});
  startAnswerTimeOnceAnswered(3);
  client->discoverAll(100);
  EXPECT_EQ(client->servers().size(), 6u);  // two from each of three sockets
}

TEST_F(DiscoveryClientTest, EveryRunStartsWithoutTheRecordsOfTheLastOne) {
  responder->setScript([](const ScriptedResponder::Request& request) {
    return std::vector<Reply>{{serverAnswer(request.id, "srv")}};
  });
  useAddresses({"127.0.0.1"});
  startAnswerTimeOnceAnswered(3);
  client->discoverAll(50);
  ASSERT_EQ(client->servers().size(), 3u);

  // A run without answers.
  responder->setScript(nullptr);
  // The responder must still handle these three requests although it has no script, which brings
  // the total to six.
  startAnswerTimeOnceAnswered(6);
  client->discoverAll(30);
  EXPECT_TRUE(client->servers().empty());

  // A run without any local address sends nothing and reports nothing.
  responder->setScript([](const ScriptedResponder::Request& request) {
    return std::vector<Reply>{{serverAnswer(request.id, "srv")}};
  });
  startAnswerTimeOnceAnswered(9);
  client->discoverAll(50);
  ASSERT_EQ(client->servers().size(), 3u);
  responder->clearRequests();
  useAddresses({});
  // Capturing starts after the earlier runs, so the exact comparison below sees the messages of
  // the last run only.
  testing::LogMessages log;
  client->discoverAll(30);
  EXPECT_TRUE(client->servers().empty());
  EXPECT_TRUE(responder->requests().empty());
  EXPECT_EQ(log.messages(), std::vector<std::string>{"[debug] No local adresses to discover on"});
}

TEST_F(DiscoveryClientTest, LoopbackAdapterDownMeansNoLocalAddress) {
  responder->setScript([](const ScriptedResponder::Request& request) {
    return std::vector<Reply>{{serverAnswer(request.id, "srv")}};
  });
  // No address source is set here, so the addresses come from the real adapter list, and its three
  // addresses give nine requests.
  startAnswerTimeOnceAnswered(9);
  client->discoverAll(50);
  ASSERT_FALSE(client->servers().empty());
  ASSERT_TRUE(testsupport::runCommand("ip link set lo down"));
  client->discoverAll(30);
  // The adapter is restored before any check so that a failed expectation does not leave it down
  // for later tests. Taking a link down also drops its routes, hence the multicast route is set
  // again.
  const bool restored = testsupport::runCommand("ip link set lo up") &&
                        testsupport::runCommand("ip route replace 224.0.0.0/4 dev lo");
  EXPECT_TRUE(client->servers().empty());
  ASSERT_TRUE(restored);
}

TEST_F(DiscoveryClientTest, SocketsThatCannotBindAreDropped) {
  responder->setScript([](const ScriptedResponder::Request& request) {
    return std::vector<Reply>{{serverAnswer(request.id, "srv")}};
  });
  useAddresses({"192.0.2.1", "127.0.0.1"});
  testing::LogMessages log;
  startAnswerTimeOnceAnswered(3);
  client->discoverAll(50);
  EXPECT_EQ(log.count("[debug] Discovery interface 192.0.2.1 not connected"), 3u);
  EXPECT_EQ(log.startingWith("[error] Failed to bind socket for discovery on interface 192.0.2.1:0: ").size(), 3u);
  EXPECT_EQ(client->servers().size(), 3u);
  EXPECT_EQ(responder->requests().size(), 3u);
}

TEST_F(DiscoveryClientTest, AddressThatIsNoAddressFailsTheRun) {
  // The valid address comes first, so three sockets are open and have sent their request when the
  // second one throws.
  useAddresses({"127.0.0.1", "not-an-address"});
  EXPECT_THROW(client->discoverAll(20), boost::system::system_error);
  // The sockets of the failed run were closed; the next run works.
  responder->setScript([](const ScriptedResponder::Request& request) {
    return std::vector<Reply>{{serverAnswer(request.id, "srv")}};
  });
  useAddresses({"127.0.0.1"});
  // The three requests sent by the failed run count as well, which makes six together with this
  // run's three.
  startAnswerTimeOnceAnswered(6);
  client->discoverAll(50);
  EXPECT_EQ(client->servers().size(), 3u);
}

TEST_F(DiscoveryClientTest, ZeroTimeEndsBeforeAnyAnswerIsTaken) {
  responder->setScript([](const ScriptedResponder::Request& request) {
    return std::vector<Reply>{{serverAnswer(request.id, "srv")}};
  });
  useAddresses({"127.0.0.1"});
  const auto start = std::chrono::steady_clock::now();
  // The real clock is kept. The deadline is reached at once, so the sockets are closed without a
  // polling phase in between.
  client->discoverAll(0);
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(500));
  EXPECT_TRUE(client->servers().empty());
}

TEST_F(DiscoveryClientTest, RunLastsTheWholeAnswerTime) {
  responder->setScript([](const ScriptedResponder::Request& request) {
    return std::vector<Reply>{{serverAnswer(request.id, "srv")}};
  });
  useAddresses({"127.0.0.1"});
  // The test uses the real clock on both sides, because a held clock would stretch the run and
  // hide one that ends too early.
  const auto start = std::chrono::steady_clock::now();
  client->discoverAll(150);
  EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(150));
  EXPECT_EQ(client->servers().size(), 3u);
}

}  // namespace
}  // namespace vorlix
