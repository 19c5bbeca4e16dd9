#include "modules/framework/basic_core_module.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <future>
#include <thread>

#include "connection/binmsg/message_type.h"
#include "connection/testsupport/sim_server_process.h"
#include "foundation/client_exception.h"
#include "foundation/exception_carrier.h"
#include "foundation/qz_exception.h"
#include "foundation/testsupport/expect_throw.h"
#include "foundation/testsupport/log_messages.h"
#include "foundation/testsupport/thread_state.h"
#include "modules/framework/testsupport/test_module.h"
#include "nodedata/core_vector_data.h"
#include "nodedata/qz_data.h"
#include "session/client_session.h"
#include "session/core_module_factory.h"
#include "session/pointer_repository.h"
#include "session/testsupport/sim_facade.h"

namespace vorlix {
namespace {

using namespace std::chrono_literals;
using ::testing::ElementsAre;
using testing::thrownText;
using testsupport::TestModule;
using testsupport::TestModuleOptions;
using testsupport::waitFor;

// Every module of this program finds its default directory below a temporary home.
class TemporaryHomeEnvironment : public ::testing::Environment {
 public:
  void SetUp() override { home_ = std::make_unique<testsupport::TemporaryHome>(); }
  void TearDown() override { home_.reset(); }

 private:
  std::unique_ptr<testsupport::TemporaryHome> home_;
};
::testing::Environment* const kHome = ::testing::AddGlobalTestEnvironment(new TemporaryHomeEnvironment);

class BasicCoreModuleTest : public ::testing::Test {
 protected:
  void SetUp() override { server_ = vorlix::testing::startSimServer(); }
  void TearDown() override {
    if (module_) module_->stopAndJoin();
  }

  // A started module on a session of its own, with the real hand-over waits: a
  // test that wants a time-out asks for shortWaits.
  std::shared_ptr<TestModule> start(TestModuleOptions options = {}) {
    session_ = makeModuleSession("127.0.0.1", server_->port(), QZ_API_LEVEL_6);
    module_ = std::make_shared<TestModule>(carrier_, *session_, "", "", options);
    module_->start();
    return module_;
  }
  static TestModuleOptions shortWaits() {
    TestModuleOptions options;
    options.timeouts = {200ms, 200ms};
    return options;
  }
  size_t requestsOf(MessageType type) const {
    const auto types = server_->requestTypes();
    return static_cast<size_t>(std::count(types.begin(), types.end(), static_cast<uint16_t>(type)));
  }

  std::unique_ptr<simserver::SimServer> server_;
  threading::ExceptionCarrier carrier_{1024};
  std::unique_ptr<ClientSession> session_;
  std::shared_ptr<TestModule> module_;
};

TEST_F(BasicCoreModuleTest, ASetFollowedByAGetReturnsTheNewValue) {
  auto module = start();
  EXPECT_TRUE(module->directory().find("Kestrane/Tellis/WebServer") != std::string::npos) << module->directory();
  module->setDouble("testModule/start", 12.5);
  module->setInt("/count", 3);
  module->setDouble("/Count", 7.9);  // truncated toward zero by the integer parameter
  module->setString("name", "run");
  module->setVector("grid", CoreVectorData(std::vector<double>{1.0, 2.0}));
  module->setVector("label", CoreVectorData(QZ_VECTOR_ELEMENT_TYPE_ASCIIZ, {'a', 'b'}));
  EXPECT_EQ(12.5, module->getDouble("start"));
  EXPECT_EQ(7, module->getInt("testModule/count"));
  EXPECT_EQ(7.0, module->getDouble("count"));
  EXPECT_EQ("run", module->getString("name"));
  const CoreVectorData grid = module->getVector("grid");
  EXPECT_EQ(uint32_t{QZ_VECTOR_ELEMENT_TYPE_DOUBLE}, grid.elementType());
  EXPECT_EQ(2u, grid.elementCount());
  const CoreVectorData label = module->getVector("label");
  EXPECT_EQ(uint32_t{QZ_VECTOR_ELEMENT_TYPE_UINT8}, label.elementType());
  EXPECT_EQ((std::vector<uint8_t>{'a', 'b'}), *label.data());

  module->setDouble("rate", -2.9);
  EXPECT_EQ(-2, module->getInt("rate"));
  module->setDouble("rate", 2.9);
  EXPECT_EQ(2, module->getInt("rate"));
  const std::string illegal = "Illegal data type during processsing of get command.";
  EXPECT_EQ(illegal, thrownText<QZAPIException>([&] { module->getComplex("rate"); }));
  EXPECT_EQ(illegal, thrownText<QZAPIException>([&] { module->getString("count"); }));
  EXPECT_EQ(illegal, thrownText<QZAPIException>([&] { module->getVector("name"); }));
  EXPECT_THROW(module->getDouble("missing"), ApiNotFoundException);
}

TEST_F(BasicCoreModuleTest, WritesRefusedOnTheApiThreadQueueNothing) {
  auto module = start();
  EXPECT_EQ("Path testModule/Status is read-only.",
            thrownText<QZAPIException>([&] { module->setInt("testModule/Status", 5); }));
  EXPECT_EQ("Path nowhere not found.", thrownText<QZAPIException>([&] { module->setDouble("nowhere", 1.0); }));
  EXPECT_EQ("Path start is not a string parameter.",
            thrownText<QZAPIException>([&] { module->setString("start", "1"); }));
  // A text for an integer parameter must be one of its documented keywords.
  EXPECT_THROW(module->setString("count", "many"), ApiInvalidKeywordException);
  module->block();
  ASSERT_TRUE(waitFor([&] { return module->waitingInBlock(); }));
  // Nothing was queued: a get does not wait for the blocked module thread.
  EXPECT_EQ(0, module->getInt("status"));
  EXPECT_EQ(0, module->getInt("count"));
  module->unblock();
}

TEST_F(BasicCoreModuleTest, GetByWildcardExactPathOrNothing) {
  auto module = start();
  const auto keys = [](const CoreNodeTree& tree) {
    std::vector<std::string> names;
    for (const auto& [key, node] : tree) names.push_back(key);
    return names;
  };
  EXPECT_THAT(keys(module->get("*")), ElementsAre("/count", "/grid", "/label", "/name", "/rate", "/start", "/status"));
  EXPECT_THAT(keys(module->get("testModule/*")),
              ElementsAre("/count", "/grid", "/label", "/name", "/rate", "/start", "/status"));
  EXPECT_THAT(keys(module->get("S*")), ElementsAre("/start", "/status"));
  EXPECT_THAT(keys(module->get("/Rate")), ElementsAre("/rate"));
  EXPECT_TRUE(module->get("/ra").empty());
}

TEST_F(BasicCoreModuleTest, ASlowTurnGivesTheTimeOutAndTheCommandStillRuns) {
  auto module = start(shortWaits());
  module->block();
  ASSERT_TRUE(waitFor([&] { return module->waitingInBlock(); }));
  EXPECT_EQ("Timeout during execute in testModule module.", thrownText<QZAPIException>([&] { module->execute(); }));
  module->setInt("count", 4);
  EXPECT_EQ("Timeout during set in testModule module.", thrownText<QZAPIException>([&] { module->getInt("count"); }));
  const int resets = module->resets();
  module->unblock();
  // The module thread still runs the write and the command left pending.
  EXPECT_TRUE(waitFor([&] { return !module->finished(); }));
  EXPECT_EQ(resets + 1, module->resets());
  EXPECT_EQ(4, module->getInt("count"));
}

// A command whose caller timed out keeps its slot: the next command of the slot
// waits until the module thread has run it, then goes in itself. Both
// subscriptions are made; neither replaces the other.
TEST_F(BasicCoreModuleTest, ATimedOutCommandIsAnsweredBeforeTheNextOneOnItsSlot) {
  testing::LogMessages log;
  TestModuleOptions options;
  options.timeouts.command = 200ms;
  auto module = start(options);
  module->block();
  ASSERT_TRUE(waitFor([&] { return module->waitingInBlock(); }));
  EXPECT_EQ("Timeout during subscribe in testModule module.",
            thrownText<QZAPIException>([&] { module->subscribe("/dev1234/demods/0/sample"); }));
  module->setHandoverTimeouts(TestModuleOptions{}.timeouts);

  std::string second = "<running>";
  std::thread caller([&] { second = thrownText<QZException>([&] { module->subscribe("/dev1234/demods/1/sample"); }); });
  const std::string waiting = "The subscribe of the testModule module waits for the earlier one that timed out.";
  const bool waited = waitFor([&] { return log.contains("debug", waiting); });
  module->unblock();
  caller.join();
  ASSERT_TRUE(waited);
  EXPECT_EQ("<no exception>", second);
  EXPECT_EQ(1u, module->subscriptions().count("/dev1234/demods/0/sample"));
  EXPECT_EQ(1u, module->subscriptions().count("/dev1234/demods/1/sample"));
}

// stop raises the interrupt flag before it waits for the queued writes, so that
// a long write gives up at once instead of making the stop wait its time-out.
TEST_F(BasicCoreModuleTest, StopInterruptsALongWriteBeforeItWaitsForTheQueue) {
  testing::LogMessages log;
  auto module = start();
  module->holdWrites();
  module->setDouble("rate", 3.0);
  ASSERT_TRUE(waitFor([&] { return module->holdingWrite(); }));
  module->stop();
  EXPECT_EQ(1, module->interruptedWrites());
  EXPECT_TRUE(log.startingWith("[warning] Timeout during set").empty()) << ::testing::PrintToString(log.messages());
  EXPECT_TRUE(waitFor([&] { return !module->isRunning(); }));
  EXPECT_EQ(3.0, module->getDouble("rate"));
}

// A write queued while a long step of the turn runs interrupts that step, also
// when the turn takes the queue between the caller's call and the write entering
// it (the hook holds the caller there until the next turn runs its long step). A
// write interrupts a long write of the batch before it, but the batch's own writes
// do not interrupt themselves; a stop reaches a long step as well.
TEST_F(BasicCoreModuleTest, WritesAndStopsQueuedDuringALongStepInterruptIt) {
  auto module = start();
  bool holdCaller = false;
  module->setBeforeQueueHookForTesting([&] {
    if (!std::exchange(holdCaller, false)) return;
    module->armLongStep();
    EXPECT_TRUE(waitFor([&] { return module->inLongStep(); }));
  });
  holdCaller = true;
  module->setDouble("start", 2.0);
  EXPECT_TRUE(waitFor([&] { return module->interruptedSteps() == 1; }));
  module->releaseLongStep();
  EXPECT_EQ(2.0, module->getDouble("start"));

  module->holdWrites();
  module->setDouble("rate", 3.0);
  ASSERT_TRUE(waitFor([&] { return module->holdingWrite(); }));
  EXPECT_EQ(0, module->interruptedWrites());
  module->setDouble("rate", 4.0);
  EXPECT_TRUE(waitFor([&] { return module->interruptedWrites() == 1; }));
  module->releaseWrites();
  EXPECT_EQ(4.0, module->getDouble("rate"));

  module->armLongStep();
  ASSERT_TRUE(waitFor([&] { return module->inLongStep(); }));
  module->stop();
  EXPECT_TRUE(waitFor([&] { return module->interruptedSteps() == 2; }));
  EXPECT_TRUE(waitFor([&] { return !module->isRunning(); }));
}

TEST_F(BasicCoreModuleTest, ExecuteAndFinish) {
  auto module = start();
  EXPECT_TRUE(module->finished());
  // Finished already: finish hands nothing over, so a module thread that takes
  // no command does not make it wait (and time out).
  module->block();
  ASSERT_TRUE(waitFor([&] { return module->waitingInBlock(); }));
  EXPECT_NO_THROW(module->finish());
  module->unblock();
  module->execute();
  EXPECT_FALSE(module->finished());
  EXPECT_EQ(1, module->resets());
  // A change of a parameter whose callback is resetIfRunning resets a running
  // measurement only.
  module->setDouble("rate", 5.0);
  module->setDouble("start", 5.0);
  module->getDouble("rate");
  EXPECT_EQ(2, module->resets());
  module->finish();
  EXPECT_TRUE(module->finished());
  module->setDouble("rate", 6.0);
  module->getDouble("rate");
  EXPECT_EQ(2, module->resets());
}

// A write that fails on the module thread is reported by the next call of the
// module that collects finished writes, not by the write itself.
TEST_F(BasicCoreModuleTest, AFailedWriteSurfacesOnTheNextCall) {
  const std::string refusal = "Cannot set a Complex to a Double module parameter for the node /start.";
  const std::vector<std::pair<const char*, std::function<void(TestModule&)>>> calls = {
      {"set", [](TestModule& m) { m.setInt("count", 1); }},
      {"get", [](TestModule& m) { m.getDouble("start"); }},
      {"read",
       [](TestModule& m) {
         CoreNodeTree tree;
         m.read(tree);
       }},
      {"subscribe", [](TestModule& m) { m.subscribe("count"); }},
      {"unsubscribe", [](TestModule& m) { m.unsubscribe("count"); }},
      {"execute", [](TestModule& m) { m.execute(); }},
  };
  auto module = start();
  for (const auto& [name, call] : calls) {
    SCOPED_TRACE(name);
    module->setComplex("start", {1.0, 2.0});
    // Counted once the write is queued (the module thread may go round several
    // times while the call gets there): the turn under way may have taken its
    // batch already, the next one takes the write. A whole turn after it, the
    // write has run (and failed), and no call has collected it yet.
    const uint64_t turns = module->turns();
    ASSERT_TRUE(waitFor([&] { return module->turns() >= turns + 2; }));
    EXPECT_EQ(refusal, thrownText<QZTypeMismatchException>([&] { call(*module); }));
    EXPECT_EQ(0.0, module->getDouble("start"));
  }
  // Execute collects after the module thread took the command over: the write
  // queued just before fails in the same call.
  module->setComplex("start", {1.0, 2.0});
  EXPECT_EQ(refusal, thrownText<QZTypeMismatchException>([&] { module->execute(); }));
}

// A write refused on the module thread is raised by the first call that waited
// for it, not by the call after; a module that goes hands it to the carrier,
// since no call of the module is left to raise it.
TEST_F(BasicCoreModuleTest, ACallThatWaitedForARefusedWriteRaisesIt) {
  const std::string refusal = "Cannot set a Vector to a Integer (64 bit) module parameter for the node /count.";
  auto module = start();
  // Queues the refused write while the module thread is held, and lets the
  // thread go on only once `call`, on this thread, waits for the write.
  const auto afterARefusedWrite = [&](const std::function<void()>& call) {
    module->block();
    ASSERT_TRUE(waitFor([&] { return module->waitingInBlock(); }));
    module->setVector("count", CoreVectorData(std::vector<double>{1.0, 2.0}));
    const pid_t caller = testing::currentThreadId();
    std::thread release([&] {
      while (!testing::threadBlocked(caller)) std::this_thread::sleep_for(1ms);
      module->unblock();
    });
    call();
    release.join();
  };
  const std::vector<std::pair<const char*, std::function<void()>>> calls = {
      {"get", [&] { module->get("count"); }},
      {"getInt", [&] { module->getInt("count"); }},
      {"read",
       [&] {
         CoreNodeTree tree;
         module->read(tree);
       }},
      {"subscribe", [&] { module->subscribe("count"); }},
      {"unsubscribe", [&] { module->unsubscribe("count"); }},
      {"finish", [&] { module->finish(); }},
      {"execute", [&] { module->execute(); }},
  };
  for (const auto& [name, call] : calls) {
    SCOPED_TRACE(name);
    module->execute();  // so that finish waits for the write
    afterARefusedWrite([&] { EXPECT_EQ(refusal, thrownText<QZTypeMismatchException>(call)); });
    // Raised once: nothing waits any more.
    EXPECT_EQ(0, module->getInt("count"));
  }
  std::exception_ptr failedSaves;
  afterARefusedWrite([&] { failedSaves = module->retire(); });
  EXPECT_EQ(nullptr, failedSaves);
  EXPECT_EQ(refusal, thrownText<QZTypeMismatchException>([&] { carrier_.rethrowOldest(); }));
  EXPECT_EQ(0u, carrier_.size());
}

TEST_F(BasicCoreModuleTest, CommandsToAStoppedModuleRaise) {
  auto module = start();
  module->execute();
  module->setInt("count", 9);
  module->stop();  // applies the queued write before the loop ends
  ASSERT_TRUE(waitFor([&] { return !module->isRunning(); }));
  EXPECT_EQ(9, module->getInt("count"));
  for (const auto& [command, call] : std::vector<std::pair<std::string, std::function<void()>>>{
           {"finish", [&] { module->finish(); }},
           {"execute", [&] { module->execute(); }},
           {"subscribe", [&] { module->subscribe("/dev1234/demods/0/sample"); }},
           {"unsubscribe", [&] { module->unsubscribe("*"); }}}) {
    EXPECT_EQ("Cannot " + command + ": the thread of the testModule module is not running.",
              thrownText<QZAPIException>(call));
  }
  // Parameter subscriptions need no module thread.
  EXPECT_NO_THROW(module->unsubscribe("count"));
}

// A module whose loop has ended, however it ended, takes every write at once on
// the caller's thread: a get shows it, a refusal is raised by the write itself,
// a change action runs there (a reset only while a measurement runs, which none
// does now), and the values stay when execute starts the loop again. A write
// queued just before the loop ended is applied by the next call.
TEST_F(BasicCoreModuleTest, WritesToAModuleWhoseLoopEndedReachTheirParameters) {
  const std::string refusal = "Cannot set a Complex to a Double module parameter for the node /start.";
  const std::vector<std::pair<const char*, std::function<void(TestModule&)>>> endings = {
      {"stop",
       [](TestModule& m) {
         m.stop();
         ASSERT_TRUE(waitFor([&] { return !m.isRunning(); }));
       }},
      {"failure", [this](TestModule& m) {
         m.failNextTurn(std::make_exception_ptr(QZException("connection lost")));
         ASSERT_TRUE(waitFor([&] { return m.threw() && !m.isRunning(); }));
         EXPECT_EQ(thrownText<QZException>([&] { carrier_.rethrowOldest(); }), "connection lost");
       }}};
  for (const auto& [name, end] : endings) {
    SCOPED_TRACE(name);
    auto module = start();
    module->execute();
    const int resets = module->resets();
    end(*module);
    module->setInt("count", 5);
    module->setString("name", "after");
    module->setDouble("rate", 3.0);
    EXPECT_EQ(5, module->getInt("count"));
    EXPECT_EQ("after", module->getString("name"));
    EXPECT_EQ(3.0, module->getDouble("rate"));
    EXPECT_EQ(resets, module->resets());
    EXPECT_EQ(refusal, thrownText<QZTypeMismatchException>([&] { module->setComplex("start", {1.0, 2.0}); }));
    EXPECT_EQ(0.0, module->getDouble("start"));
    CoreNodeTree tree;
    module->read(tree);
    EXPECT_EQ(1u, tree.count("/count"));
    module->stopAndJoin();
    module->start();
    module->execute();
    EXPECT_EQ(5, module->getInt("count"));
    EXPECT_EQ(3.0, module->getDouble("rate"));
    module->stopAndJoin();
    module_.reset();  // before start() replaces the session it works on
  }

  auto module = start();
  module->block();
  ASSERT_TRUE(waitFor([&] { return module->waitingInBlock(); }));
  module->setInt("count", 7);
  module->failNextTurn(std::make_exception_ptr(QZException("connection lost")));
  module->unblock();
  ASSERT_TRUE(waitFor([&] { return module->threw() && !module->isRunning(); }));
  EXPECT_EQ(7, module->getInt("count"));
  EXPECT_THROW(carrier_.rethrowOldest(), QZException);
}

// A command waiting for a loop that ends by a failure is told so at once, not
// after its time-out (which here is far longer than the test).
TEST_F(BasicCoreModuleTest, ALoopThatEndsWhileACommandWaitsRaises) {
  auto module = start();
  module->block();
  ASSERT_TRUE(waitFor([&] { return module->waitingInBlock(); }));
  module->failNextTurn(std::make_exception_ptr(QZException("turn failed")));
  const pid_t caller = testing::currentThreadId();
  // Let go once the caller waits for its command to be taken.
  std::thread release([&] {
    while (module->executions() == 0 || !testing::threadBlocked(caller)) std::this_thread::sleep_for(1ms);
    module->unblock();
  });
  EXPECT_EQ("Thread exited during locked execute of testModule module.",
            thrownText<QZAPIException>([&] { module->execute(); }));
  release.join();
  EXPECT_THROW(carrier_.rethrowOldest(), QZException);
}

TEST_F(BasicCoreModuleTest, DeviceSubscriptionsAreMadeOnTheModulesSession) {
  auto module = start();
  module->execute();
  const size_t before = requestsOf(MessageType::Subscribe);
  module->subscribe("/dev1234/demods/0/sample.x");
  EXPECT_EQ(before + 1, requestsOf(MessageType::Subscribe));
  const int resets = module->resets();
  module->subscribe("testModule/dev1234/demods/0/sample.Y");
  module->subscribe("/dev1234/demods/0/sample.x");  // the same signal again: nothing added
  EXPECT_EQ(resets + 1, module->resets());
  {
    const auto& records = module->subscriptions();
    ASSERT_EQ(1u, records.size());
    const SubscriptionRecord& record = records.at("/dev1234/demods/0/sample");
    EXPECT_EQ("dev1234", record.device);
    EXPECT_TRUE(record.user);
    EXPECT_FALSE(record.internal);
    EXPECT_EQ(2u, record.signals.size());
  }
  const size_t unsubscribes = requestsOf(MessageType::Unsubscribe);
  module->unsubscribe("/dev1234/demods/0/sample.x");
  EXPECT_EQ(1u, module->subscriptions().size());
  EXPECT_EQ(unsubscribes, requestsOf(MessageType::Unsubscribe));
  module->unsubscribe("/dev1234/demods/0/sample.y");
  EXPECT_TRUE(module->subscriptions().empty());
  EXPECT_EQ(unsubscribes + 1, requestsOf(MessageType::Unsubscribe));

  // A failure of the session reaches the subscribing caller.
  EXPECT_THROW(module->subscribe("/dev1234/demods/0/sam ple"), QZIllegalPathException);
}

TEST_F(BasicCoreModuleTest, InternalAndCallerSubscriptionsRejectionsAndTheRootWildcard) {
  testing::LogMessages log;
  TestModuleOptions options;
  options.internalSubscription = "/dev1234/demods/0/sample";
  options.rejectedSignal = "r";
  auto module = start(options);
  module->finish();
  ASSERT_TRUE(waitFor([&] { return requestsOf(MessageType::Subscribe) == 1; }));
  const int resets = module->resets();
  // Finished: subscribing resets nothing.
  module->subscribe("/dev1234/demods/0/sample");
  EXPECT_EQ(resets, module->resets());
  EXPECT_TRUE(module->subscriptions().at("/dev1234/demods/0/sample").internal);
  EXPECT_TRUE(module->subscriptions().at("/dev1234/demods/0/sample").user);
  // The caller's unsubscribe leaves the module's own subscription.
  module->unsubscribe("/dev1234/demods/0/sample");
  ASSERT_EQ(1u, module->subscriptions().size());
  EXPECT_FALSE(module->subscriptions().at("/dev1234/demods/0/sample").user);
  EXPECT_EQ(0u, requestsOf(MessageType::Unsubscribe));

  module->subscribe("/dev1234/demods/1/sample.r");
  EXPECT_TRUE(log.contains("warning", "Subscription to /dev1234/demods/1/sample.r rejected by the module."));
  ASSERT_EQ(2u, module->subscriptions().size());
  EXPECT_TRUE(module->subscriptions().at("/dev1234/demods/1/sample").signals.empty());

  module->unsubscribe("*");
  EXPECT_TRUE(module->subscriptions().empty());
  EXPECT_EQ(1u, requestsOf(MessageType::Unsubscribe));
}

TEST_F(BasicCoreModuleTest, ReadReturnsTheResultsAndChangedParameters) {
  auto module = start();
  const auto readTree = [&] {
    CoreNodeTree tree;
    module->read(tree);
    return tree;
  };
  const auto timestampOf = [](const CoreNodeTree& tree, const std::string& key) {
    const auto& node = dynamic_cast<const qzData<CoreInteger>&>(*tree.at(key));
    return node.chunks().back()->samples.back().timestamp;
  };
  CoreNodeTree first = readTree();
  EXPECT_EQ(7u, first.size());  // every parameter, once
  EXPECT_EQ(1u, timestampOf(first, "/count"));
  EXPECT_TRUE(readTree().empty());
  module->setInt("count", 2);
  CoreNodeTree changed = readTree();
  ASSERT_EQ(1u, changed.count("/count"));
  EXPECT_EQ(3u, timestampOf(changed, "/count"));
  module->unsubscribe("c*");
  module->setInt("count", 3);
  EXPECT_EQ(0u, readTree().count("/count"));
  module->subscribe("testModule/c*");
  EXPECT_EQ(1u, readTree().count("/count"));

  // Results: the samples of the subscribed node the module measured.
  module->subscribe("/dev1234/demods/0/sample");
  module->execute();
  const std::string sample = "/dev1234/demods/0/sample";
  CoreNodeTree results;
  ASSERT_TRUE(waitFor([&] {
    CoreNodeTree tree = readTree();
    if (tree.count(sample) == 0) return false;
    results = std::move(tree);
    return true;
  }));
  const auto& samples = dynamic_cast<const qzData<CoreDemodSample>&>(*results.at(sample));
  ASSERT_FALSE(samples.chunks().empty());
  EXPECT_FALSE(samples.chunks().front()->samples.empty());
  EXPECT_GT(module->getInt("status"), 0);
}

TEST_F(BasicCoreModuleTest, LookupReadsWalkTheTreeOnce) {
  auto module = start();
  module->setVector("grid", CoreVectorData(std::vector<double>{1.0}));
  EXPECT_THROW(module->currentNode(), ApiNotFoundException);
  std::string path = "before";
  QZValueType_enum type{};
  uint64_t chunks = 0;
  EXPECT_THROW(module->selectNextNode(path, type, chunks), ApiNotFoundException);

  module->readLookup("*");
  std::vector<std::pair<std::string, QZValueType_enum>> walked;
  while (true) {
    try {
      module->selectNextNode(path, type, chunks);
    } catch (const ApiNotFoundException&) {
      break;
    }
    EXPECT_EQ(1u, chunks);
    EXPECT_EQ(path, module->currentNode()->first);
    walked.emplace_back(path, type);
  }
  EXPECT_THAT(
      walked,
      ElementsAre(std::pair{"/count", QZ_VALUE_TYPE_INTEGER_DATA}, std::pair{"/grid", QZ_VALUE_TYPE_VECTOR_DATA},
                  std::pair{"/label", QZ_VALUE_TYPE_VECTOR_DATA}, std::pair{"/name", QZ_VALUE_TYPE_BYTE_ARRAY},
                  std::pair{"/rate", QZ_VALUE_TYPE_DOUBLE_DATA}, std::pair{"/start", QZ_VALUE_TYPE_DOUBLE_DATA},
                  std::pair{"/status", QZ_VALUE_TYPE_INTEGER_DATA}));
  EXPECT_THROW(module->currentNode(), ApiNotFoundException);
  EXPECT_THROW(module->selectNextNode(path, type, chunks), ApiNotFoundException);

  module->readLookup("nothing");
  VORLIX_EXPECT_THROW_TEXT(module->selectNextNode(path, type, chunks), ApiNotFoundException,
                           ApiNotFoundException(path).what());

  // An empty path reads into the tree as it stands: nodes of an earlier read stay.
  module->readLookup("count");
  module->readLookup("");
  module->selectNextNode(path, type, chunks);
  EXPECT_EQ("/count", path);
}

// The memory a module hands to C callers is its own: another module does not know
// it, and what callers never gave back is freed, and reported, with the module.
TEST_F(BasicCoreModuleTest, EachModuleKeepsTheMemoryItHandsOut) {
  testing::LogMessages log;
  auto module = start();
  auto otherSession = makeModuleSession("127.0.0.1", server_->port(), QZ_API_LEVEL_6);
  auto other = std::make_shared<TestModule>(carrier_, *otherSession, "", "", TestModuleOptions{});
  PointerRepository& mine = module->pointerRepository();
  EXPECT_EQ(&mine, &module->pointerRepository());
  EXPECT_NE(&mine, &other->pointerRepository());
  void* block = mine.allocate(16);
  EXPECT_TRUE(mine.contains(block));
  EXPECT_FALSE(other->pointerRepository().contains(block));
  EXPECT_EQ("Attempt to free untracked memory.",
            thrownText<QZException>([&] { other->pointerRepository().deallocate(block); }));
  other.reset();
  EXPECT_TRUE(log.startingWith("[info] Memory leak detected").empty());
  module_.reset();
  module->stopAndJoin();
  module.reset();
  EXPECT_EQ(log.startingWith("[info] Memory leak detected: 1 pointers").size(), 1u)
      << ::testing::PrintToString(log.messages());
}

// API threads set, get and read while the module thread applies the writes.
TEST_F(BasicCoreModuleTest, ConcurrentCallersAndTheModuleThread) {
  auto module = start();
  module->execute();
  std::vector<std::thread> callers;
  for (int t = 0; t < 3; ++t) {
    callers.emplace_back([&module, t] {
      for (int i = 0; i < 100; ++i) {
        if (t == 0) module->setInt("count", i);
        if (t == 1) module->setDouble("start", i);
        CoreNodeTree tree;
        module->read(tree);
        module->getInt("count");
      }
    });
  }
  // A failing call leaves the API mutex free for the other threads.
  callers.emplace_back([&module] {
    for (int i = 0; i < 50; ++i) EXPECT_THROW(module->getDouble("missing"), ApiNotFoundException);
  });
  for (auto& caller : callers) caller.join();
  EXPECT_EQ(99, module->getInt("count"));
  EXPECT_EQ(99.0, module->getDouble("start"));
}

TEST_F(BasicCoreModuleTest, TimestampHelperReportsNewResultsOrChangedParameters) {
  struct Probe : TestModule {
    using BasicCoreModule::doTimestampHelper;
    using TestModule::TestModule;
  };
  session_ = makeModuleSession("127.0.0.1", server_->port(), QZ_API_LEVEL_6);
  auto probe = std::make_shared<Probe>(carrier_, *session_, "", "", TestModuleOptions{});
  module_ = probe;
  probe->start();
  uint64_t lastSeen = 0;
  EXPECT_TRUE(probe->doTimestampHelper(lastSeen, 5));  // newer results
  EXPECT_EQ(5u, lastSeen);
  EXPECT_TRUE(probe->doTimestampHelper(lastSeen, 5));  // parameters never read yet
  CoreNodeTree tree;
  probe->read(tree);
  EXPECT_FALSE(probe->doTimestampHelper(lastSeen, 5));
  probe->setInt("count", 1);
  probe->getInt("count");
  EXPECT_TRUE(probe->doTimestampHelper(lastSeen, 3));
  EXPECT_EQ(3u, lastSeen);
}

TEST_F(BasicCoreModuleTest, StopLogsASlowQueueAndStillStops) {
  testing::LogMessages log;
  auto module = start(shortWaits());
  module->block();
  ASSERT_TRUE(waitFor([&] { return module->waitingInBlock(); }));
  module->setInt("count", 1);
  module->stop();
  EXPECT_TRUE(log.contains("warning", "Timeout during set in testModule module."));
  EXPECT_TRUE(module->isStopped());
  module->unblock();
  EXPECT_TRUE(waitFor([&] { return !module->isRunning(); }));
}

// A module that goes applies the writes its loop left as the loop's last turn
// would have, with the stop's interrupt flag raised: a long write among them
// gives up instead of holding the caller that ends the module.
TEST_F(BasicCoreModuleTest, RetiringAppliesTheWritesTheLoopLeftAsItsLastTurnWould) {
  auto module = start();
  module->block();
  ASSERT_TRUE(waitFor([&] { return module->waitingInBlock(); }));
  module->setDouble("rate", 3.0);
  module->setInt("count", 4);
  module->endLoop();
  module->holdWrites();
  module->unblock();
  ASSERT_TRUE(waitFor([&] { return !module->isRunning(); }));
  auto retiring = std::async(std::launch::async, [&] { return module->retire(); });
  const bool ended = retiring.wait_for(10s) == std::future_status::ready;
  module->releaseWrites();
  EXPECT_TRUE(ended) << "a held write kept the module from going";
  EXPECT_EQ(retiring.get(), nullptr);
  EXPECT_EQ(1, module->interruptedWrites());
  EXPECT_EQ(3.0, module->getDouble("rate"));
  EXPECT_EQ(4, module->getInt("count"));
}

// ---------------------------------------------------------------------------

TEST(SubscriptionRecordTest, SignalStatesOfBothSides) {
  struct Step {
    bool subscribe;
    bool internal;
    bool changed;  // added, or the state changed
    int state;
  };
  const Step steps[] = {
      {true, false, true, 1},  {true, false, false, 1},  {true, true, true, 3},  {true, true, false, 3},
      {false, false, true, 2}, {false, false, false, 2}, {true, false, true, 3}, {false, true, true, 1},
      {false, false, true, 0}, {false, true, false, 0},
  };
  SubscriptionRecord record;
  EXPECT_EQ(nullptr, record.removeSignal("x", false).first);
  for (const Step& step : steps) {
    bool changed;
    if (step.subscribe) {
      changed = record.addSignal("x", step.internal).first;
    } else {
      changed = record.removeSignal("x", step.internal).second;
    }
    EXPECT_EQ(step.changed, changed);
    EXPECT_EQ(step.state, record.signals.at("x").state);
  }
  EXPECT_FALSE(record.anySubscribed());
}

TEST(SubscriptionRecordTest, RefreshGathersSidesAndConsumers) {
  struct Shared : ModuleSigInfo {
    explicit Shared(int* target) : target(target) {}
    void addConsumers(std::vector<void*>& consumers) override {
      if (std::find(consumers.begin(), consumers.end(), target) == consumers.end()) consumers.push_back(target);
    }
    int* target;
  };
  int grid = 0;
  SubscriptionRecord record;
  record.addSignal("x", false).second.detail = std::make_shared<Shared>(&grid);
  record.addSignal("y", true).second.detail = std::make_shared<Shared>(&grid);
  record.addSignal("r", false);
  record.removeSignal("r", false);
  record.refresh();
  EXPECT_TRUE(record.user);
  EXPECT_TRUE(record.internal);
  EXPECT_EQ((std::vector<void*>{&grid}), record.consumers);
  record.removeSignal("y", true);
  record.refresh();
  EXPECT_FALSE(record.internal);
}

}  // namespace
}  // namespace vorlix
