/*
 * Checks the table of ready paths on a bare event loop, then the subscription manager against a
 * loopback session server. In the second test the client's promises advance on the test's thread
 * while the server has a thread of its own, so push outcomes come back as futures that are polled
 * between calls of populate.
 */
#include "connection/capnp/subscription_manager.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <capnp/ez-rpc.h>
#include <kj/async-io.h>

#include <chrono>
#include <future>
#include <memory>
#include <string>

#include "connection/capnp/testsupport/test_session_server.h"

namespace vorlix {
namespace {

using ::testing::HasSubstr;
using testsupport::TestSessionServer;
using testsupport::TestValue;

TEST(ReadyPathTable, ServesKeysInTurnAndKeepsItemsOfWaitersThatGaveUp) {
  kj::EventLoop loop;
  kj::WaitScope waitScope(loop);
  kj_asio::ProducerConsumerMap<std::string, int> ready;
  ready.push("c", 3);
  ready.push("a", 1);
  ready.push("b", 2);
  ready.push("a", 99);  // a key holds one item: the first stays
  // Keys are served in key order, not in order of arrival: "c" was pushed first, yet "a" comes
  // out.
  EXPECT_EQ(ready.tryPop(), 1);
  ready.push("a", 10);
  EXPECT_EQ(ready.tryPop(), 2);  // after "a" comes "b", although "a" is ready again
  EXPECT_EQ(ready.tryPop(), 3);
  EXPECT_EQ(ready.tryPop(), 10);  // wraps around
  EXPECT_EQ(ready.tryPop(), std::nullopt);

  {
    // The promise is dropped at the end of the scope, and the push of "d" must still wake the
    // waiter that remains.
    auto abandoned = ready.waitForItem();
  }
  auto waiting = ready.waitForItem();
  ready.push("d", 4);
  EXPECT_TRUE(waiting.poll(waitScope));
  EXPECT_EQ(ready.tryPopUntil([](int v) { return v > 3; }), 4);

  ready.push("e", 1);
  ready.push("f", 5);
  EXPECT_EQ(ready.tryPopUntil([](int v) { return v > 3; }), 5);  // drops "e" on the way
  EXPECT_TRUE(ready.empty());
}

// Both calls start before either is answered, so the manager cannot yet see the path as subscribed
// and sends two requests.
TEST(CapnpSubscriptionManager, OfTwoSubscribesOfOnePathInFlightOneSurvives) {
  TestSessionServer server;
  capnp::EzRpcClient client("127.0.0.1", server.port());
  auto& waitScope = client.getWaitScope();
  BasicAsyncCapnpConnection async(client.getMain<vorlix_capnp::Session>());
  SubscriptionManager manager(async, client.getIoProvider().getTimer());

  auto first = manager.subscribe("/dev1/x");
  auto second = manager.subscribe("/dev1/x");
  first.wait(waitScope).rethrowIfException();
  second.wait(waitScope).rethrowIfException();
  EXPECT_TRUE(manager.isSubscribed("/dev1/x"));
  ASSERT_EQ(server.handleCount("/dev1/x"), 2u);

  using Mode = TestSessionServer::PushMode;
  // Handles are numbered in order of arrival. Ordinary calls are used so that each push reports
  // its own acceptance or refusal.
  auto toFirst = server.push("/dev1/x", {{1, TestValue(1.0)}}, Mode::call, 0);
  auto toSecond = server.push("/dev1/x", {{2, TestValue(2.0)}}, Mode::call, 1);
  auto event = std::make_unique<QZEvent>();
  uint64_t delivered = 0;
  // The server learns the outcome of a push only while the client's loop runs.
  for (int i = 0; i < 200 && (toFirst.wait_for(std::chrono::seconds(0)) != std::future_status::ready ||
                              toSecond.wait_for(std::chrono::seconds(0)) != std::future_status::ready);
       ++i) {
    delivered += manager.populate(*event, std::chrono::milliseconds(10)).wait(waitScope).value();
  }
  // One push is refused, so the 16 bytes come from the single accepted value.
  EXPECT_EQ(delivered, 16u);
  const std::string outcomes = "[" + toFirst.get() + "][" + toSecond.get() + "]";
  // Which subscription survives is left open: either the second push is refused, giving "[][remote
  // exception...", or the first is. The "[]" checked next is the push that succeeded.
  EXPECT_THAT(outcomes, ::testing::AnyOf(HasSubstr("[][remote exception: Client requested to unsubscribe"),
                                         ::testing::StartsWith("[remote exception: Client requested to unsubscribe")));
  EXPECT_THAT(outcomes, HasSubstr("[]"));

  EXPECT_TRUE(manager.unsubscribe("/dev1/x"));
  EXPECT_FALSE(manager.unsubscribe("/dev1/x"));
}

}  // namespace
}  // namespace vorlix
