/*
 * Runs real loop threads and checks their hooks, state queries and failures from outside.
 * HookRunnable turns its hook calls into tagged events in a Recorder shared with the test, and the
 * test bodies wait for such events or poll the state before they judge how far a loop has come.
 * Failures take another path: from the loop into the fixture's ExceptionCarrier, from which the
 * tests take them oldest first. Hooks must be set before start, because the loop thread reads them
 * without a lock. Where a turn has to be held in place, a Gate or an atomic flag keeps it there
 * until the test lets it go on.
 */
#include "foundation/runnable.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <pthread.h>
#include <sys/resource.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <sstream>
#include <stdexcept>
#include <thread>
#include <vector>

#include "foundation/exception_carrier.h"
#include "foundation/qz_exception.h"

namespace vorlix::threading {
namespace {

using namespace std::chrono_literals;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::MatchesRegex;

// What the hooks of the runnables of one test did, in order.
class Recorder {
 public:
  void add(const std::string& event) {
    {
      std::lock_guard<std::mutex> guard(lock_);
      events_.push_back(event);
    }
    // Notified after the lock is released, so that a woken waiter does not run straight into a
    // mutex that is still held.
    changed_.notify_all();
  }
  std::vector<std::string> events() {
    std::lock_guard<std::mutex> guard(lock_);
    return events_;
  }
  size_t count(const std::string& event) {
    std::lock_guard<std::mutex> guard(lock_);
    return std::count(events_.begin(), events_.end(), event);
  }
  // Waits until the event occurred at least n times.
  bool waitFor(const std::string& event, size_t n = 1) {
    // Gives up after 5 s and returns false, so that a missing event fails the test instead of
    // hanging it. An event that was recorded before the call counts too.
    std::unique_lock<std::mutex> guard(lock_);
    return changed_.wait_for(guard, 5s,
                             [&] { return size_t(std::count(events_.begin(), events_.end(), event)) >= n; });
  }

 private:
  std::mutex lock_;
  std::condition_variable changed_;
  std::vector<std::string> events_;
};

// A gate that a run turn can wait at until the test opens it.
class Gate {
 public:
  void open() {
    {
      std::lock_guard<std::mutex> guard(lock_);
      open_ = true;
    }
    changed_.notify_all();
  }
  void wait() {
    std::unique_lock<std::mutex> guard(lock_);
    // Has no time-out: a test that lets a turn wait here must open the gate on its way out. The
    // gate never closes again, so a turn that arrives late passes at once.
    changed_.wait(guard, [&] { return open_; });
  }

 private:
  std::mutex lock_;
  std::condition_variable changed_;
  bool open_ = false;
};

// Records a hook before it calls the test's function. Seeing "x:start" therefore does not mean
// that onStart is done, while "x:run" does, since the first turn comes after onLoopStart has
// returned.
class HookRunnable : public Runnable {
 public:
  HookRunnable(std::string name, ExceptionCarrier& carrier, std::shared_ptr<Recorder> recorder,
               int64_t joinTimeoutMs = 10000)
      : Runnable(name, carrier, joinTimeoutMs), recorder_(std::move(recorder)), tag_(std::move(name)) {}
  ~HookRunnable() override { recorder_->add(tag_ + ":destroyed"); }

  std::function<void(HookRunnable&)> onStart;
  std::function<void(HookRunnable&)> onRun;

  void onLoopStart() override {
    recorder_->add(tag_ + ":start");
    if (onStart) onStart(*this);
  }
  void run() override {
    recorder_->add(tag_ + ":run");
    if (onRun) {
      onRun(*this);
    } else {
      // Keeps a loop without an onRun from spinning and flooding the recorder with events.
      std::this_thread::sleep_for(1ms);
    }
  }
  void onLoopExit() override { recorder_->add(tag_ + ":exit"); }

 private:
  std::shared_ptr<Recorder> recorder_;
  std::string tag_;
};

class RunnableTest : public ::testing::Test {
 protected:
  std::shared_ptr<HookRunnable> make(const std::string& name, int64_t joinTimeoutMs = 10000) {
    return std::make_shared<HookRunnable>(name, carrier, recorder, joinTimeoutMs);
  }
  // Runnables hold only a reference to the carrier, so it lives in the fixture, which outlasts the
  // runnables local to a test body.
  ExceptionCarrier carrier{16};
  // Shared with the runnables, whose destructor still records an event and may run on a loop
  // thread.
  std::shared_ptr<Recorder> recorder = std::make_shared<Recorder>();
};

// Polls for states that leave no event behind, such as isRunning turning false. The condition is
// checked before the deadline, so one that already holds succeeds without sleeping.
bool waitUntil(const std::function<bool()>& condition) {
  const auto deadline = std::chrono::steady_clock::now() + 5s;
  while (!condition()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(1ms);
  }
  return true;
}

TEST_F(RunnableTest, HooksRunInOrderAndStopAndJoinEndsTheLoop) {
  auto runnable = make("a");
  EXPECT_FALSE(runnable->isRunning());
  EXPECT_FALSE(runnable->isStopped());
  runnable->start();
  ASSERT_TRUE(recorder->waitFor("a:run", 3));
  EXPECT_TRUE(runnable->isRunning());
  runnable->stopAndJoin();
  EXPECT_FALSE(runnable->isRunning());
  EXPECT_FALSE(runnable->threw());
  EXPECT_TRUE(runnable->isStopped());

  const auto events = recorder->events();
  // One start, at least the three turns waited for and one exit make five. The list no longer
  // changes, because the loop has been joined.
  ASSERT_GE(events.size(), 5u);
  EXPECT_EQ(events.front(), "a:start");
  EXPECT_EQ(events.back(), "a:exit");
  for (size_t i = 1; i + 1 < events.size(); ++i) EXPECT_EQ(events[i], "a:run");
  EXPECT_EQ(carrier.popOldest(), nullptr);
}

TEST_F(RunnableTest, StartAfterStopDoesNothingButStartAfterStopAndJoinRunsAgain) {
  auto runnable = make("a");
  runnable->start();
  ASSERT_TRUE(recorder->waitFor("a:run"));
  runnable->start();  // a second start while running does nothing
  runnable->stop();
  ASSERT_TRUE(waitUntil([&] { return !runnable->isRunning(); }));
  runnable->start();
  // That nothing starts leaves no event to wait for, so a wrongly started loop gets 20 ms to show
  // itself.
  std::this_thread::sleep_for(20ms);
  EXPECT_FALSE(runnable->isRunning());
  EXPECT_EQ(recorder->count("a:start"), 1u);

  // The loop has already ended, but only a stop with a join makes the runnable ready for another
  // start.
  runnable->stopAndJoin();
  runnable->start();
  ASSERT_TRUE(recorder->waitFor("a:start", 2));
  EXPECT_TRUE(runnable->isRunning());
  runnable->stopAndJoin();
  // One exit belongs to the loop ended by the plain stop, the other to the loop started after the
  // join.
  EXPECT_EQ(recorder->count("a:exit"), 2u);
}

TEST_F(RunnableTest, ChildrenAreStartedStoppedAndJoinedWithTheParent) {
  auto parent = make("p");
  auto child = make("c");
  auto grandchild = make("g");
  child->addChild(grandchild);  // the child is not running yet: the grandchild starts alone
  ASSERT_TRUE(recorder->waitFor("g:run"));
  grandchild->stopAndJoin();    // leaves its parent
  child->addChild(grandchild);
  parent->start();
  parent->addChild(child);  // added to a running parent: started at once, with its own child
  ASSERT_TRUE(recorder->waitFor("c:run"));
  // Counts to 2 because the grandchild's first loop has already left one g:start; waiting for a
  // single one would succeed at once.
  ASSERT_TRUE(recorder->waitFor("g:start", 2));

  parent->stopAndJoin();
  for (const auto& r : {parent, child, grandchild}) {
    EXPECT_FALSE(r->isRunning());
    EXPECT_FALSE(r->threw());
  }
  std::ostringstream data;
  parent->logData(data);
  // Joining also takes the tree apart, so the parent is left without children.
  EXPECT_THAT(data.str(), HasSubstr("\nChildren:       0\n"));
  EXPECT_EQ(recorder->count("c:exit"), 1u);
  EXPECT_EQ(recorder->count("g:exit"), 2u);
}

TEST_F(RunnableTest, StopReachesTheChildrenWithoutWaiting) {
  auto parent = make("p");
  auto child = make("c");
  parent->start();
  parent->addChild(child);
  ASSERT_TRUE(recorder->waitFor("c:run"));
  parent->stop();
  // Asked without any waiting: the request has reached the child by the time the parent's stop
  // returns, even if the child's loop still has a turn to finish.
  EXPECT_TRUE(child->isStopped());
  ASSERT_TRUE(waitUntil([&] { return !child->isRunning() && !parent->isRunning(); }));
  parent->addChild(child);  // a stopping runnable takes no children
  std::ostringstream data;
  parent->logData(data);
  EXPECT_THAT(data.str(), HasSubstr("\nChildren:       0\n"));
  parent->stopAndJoin();
  // The parent holds no children by now, so its own join does not cover this one.
  child->stopAndJoin();
}

TEST_F(RunnableTest, JoinTimeOutNamesTheRunnerAndItsThread) {
  Gate gate;
  // With a join time-out of 0 ms the join gives up at once while the gate holds the turn.
  auto busy = make("busy", 0);
  busy->onRun = [&](HookRunnable&) { gate.wait(); };
  busy->start();
  ASSERT_TRUE(recorder->waitFor("busy:run"));
  try {
    busy->stopAndJoin();
    ADD_FAILURE() << "no time-out";
  } catch (const JoinTimeoutException& e) {
    // The pattern must match the whole text. A first digit of 1 to 9 rules out the id 0, which the
    // runner holds until a loop thread has set its own.
    EXPECT_THAT(e.what(), MatchesRegex("Joining loop thread timed out for runner busy with thread id [1-9][0-9]*\\."));
    EXPECT_EQ(e.getCode(), 0x8000u);
  }
  // The turn uses the gate on this stack frame, so the loop has to be let out and seen to end
  // before the test returns.
  gate.open();
  ASSERT_TRUE(waitUntil([&] { return !busy->isRunning(); }));
  busy->stopAndJoin();
}

TEST_F(RunnableTest, JoinTimeOutOfAnUnnamedRunnable) {
  Gate gate;
  auto busy = make("", 0);
  busy->onRun = [&](HookRunnable&) { gate.wait(); };
  EXPECT_EQ(busy->getName(), "Runnable");
  busy->start();
  // The event tag is the raw, empty name, although getName answers "Runnable". The time-out text
  // likewise leaves out the runner part.
  ASSERT_TRUE(recorder->waitFor(":run"));
  try {
    busy->stopAndJoin();
    ADD_FAILURE() << "no time-out";
  } catch (const JoinTimeoutException& e) {
    EXPECT_THAT(e.what(), MatchesRegex("Joining loop thread timed out for thread id [1-9][0-9]*\\."));
  }
  gate.open();
  ASSERT_TRUE(waitUntil([&] { return !busy->isRunning(); }));
}

TEST_F(RunnableTest, ParentGathersTheTimeOutsOfItsDescendants) {
  Gate gate;
  auto parent = make("p");
  // Only the child has no time to spare; the parent's own loop ends well within its 10 s, so the
  // text may name the child alone.
  auto child = make("child", 0);
  child->onRun = [&](HookRunnable&) { gate.wait(); };
  parent->start();
  parent->addChild(child);
  ASSERT_TRUE(recorder->waitFor("child:run"));
  try {
    parent->stopAndJoin();
    ADD_FAILURE() << "no time-out";
  } catch (const JoinTimeoutException& e) {
    // The repetition allows the child's time-out to appear more than once in the gathered text.
    EXPECT_THAT(e.what(), MatchesRegex("(Joining loop thread timed out for runner child with thread id [0-9]+\\.)+"));
  }
  // All joins are over and the tree is taken apart even though one failed.
  EXPECT_FALSE(parent->isRunning());
  std::ostringstream data;
  parent->logData(data);
  EXPECT_THAT(data.str(), HasSubstr("\nChildren:       0\n"));
  gate.open();
  ASSERT_TRUE(waitUntil([&] { return !child->isRunning(); }));
  // The child waits 0 ms for its thread, which may still be on its way out
  // after its loop ended: joined again until it is gone.
  ASSERT_TRUE(waitUntil([&] {
    try {
      child->stopAndJoin();
      return true;
    } catch (const JoinTimeoutException&) {
      return false;
    }
  }));
}

TEST_F(RunnableTest, IOFailureReachesTheCarrierAsDeviceFailureWithTheIOFailureNested) {
  auto failing = make("f");
  failing->onRun = [](HookRunnable&) { VORLIX_THROW(QZIOException("link lost")); };
  failing->start();
  // Both conditions are needed: a failed loop reports threw while it is still on its way out, so
  // isRunning may stay true a little longer.
  ASSERT_TRUE(waitUntil([&] { return failing->threw() && !failing->isRunning(); }));
  EXPECT_TRUE(failing->isStopped());
  EXPECT_EQ(recorder->count("f:run"), 1u);
  EXPECT_EQ(recorder->count("f:exit"), 0u);

  std::exception_ptr captured = carrier.popOldest();
  ASSERT_TRUE(captured);
  try {
    std::rethrow_exception(captured);
  } catch (const QZIOException&) {
    ADD_FAILURE() << "I/O failure not translated";
  } catch (const QZDeviceException& e) {
    EXPECT_STREQ(e.what(), "link lost");
    EXPECT_EQ(e.getCode(), 0x8000u);
    std::exception_ptr nested = nestedException(e);
    ASSERT_TRUE(nested);
    EXPECT_THROW(std::rethrow_exception(nested), QZIOException);
  }
  // The failure was handed over once: nothing follows it in the carrier.
  EXPECT_EQ(carrier.popOldest(), nullptr);
  failing->stopAndJoin();
  EXPECT_TRUE(failing->threw());  // kept until the next start
}

TEST_F(RunnableTest, OtherFailuresReachTheCarrierUnchanged) {
  auto failing = make("f");
  failing->onStart = [](HookRunnable&) { throw std::runtime_error("plain"); };
  auto api = make("api");
  api->onRun = [](HookRunnable&) { VORLIX_THROW(QZAPIException("api", 0x800D)); };
  failing->start();
  // The second runnable starts only after the first has failed, which fixes the order in the
  // carrier: the runtime_error is the oldest, the API failure the next.
  ASSERT_TRUE(waitUntil([&] { return failing->threw() && !failing->isRunning(); }));
  api->start();
  ASSERT_TRUE(waitUntil([&] { return api->threw() && !api->isRunning(); }));
  // A failure in onLoopStart ends the loop before its first turn.
  EXPECT_EQ(recorder->count("f:run"), 0u);
  EXPECT_THROW(carrier.rethrowOldest(), std::runtime_error);
  try {
    carrier.rethrowOldest();
    ADD_FAILURE();
  } catch (const QZAPIException& e) {
    EXPECT_EQ(e.getCode(), 0x800Du);
  }
}

// The loop that ends by a failure counts as stopped before it calls the
// runnable's stop, so that an override of stop can see that no further turn comes.
TEST_F(RunnableTest, FailedLoopIsStoppedBeforeItsStopRuns) {
  class StopWatcher : public HookRunnable {
   public:
    using HookRunnable::HookRunnable;
    void stop() override {
      // Keeps the answer of the first call only, with -1 meaning not asked yet; a later stop would
      // see the runnable stopped in any case and prove nothing.
      if (stoppedWhenAsked == -1) stoppedWhenAsked = isStopped() ? 1 : 0;
      HookRunnable::stop();
    }
    std::atomic<int> stoppedWhenAsked{-1};
  };
  auto failing = std::make_shared<StopWatcher>("w", carrier, recorder);
  failing->onRun = [](HookRunnable&) { throw std::runtime_error("turn failed"); };
  failing->start();
  ASSERT_TRUE(waitUntil([&] { return failing->threw() && !failing->isRunning(); }));
  EXPECT_EQ(failing->stoppedWhenAsked, 1);
  EXPECT_THROW(carrier.rethrowOldest(), std::runtime_error);
}

TEST_F(RunnableTest, LastOwnerReleasedEndsTheLoopOnItsOwnThread) {
  // Declared outside the inner block because the hook writes to it by reference and it is read
  // after the runnable is gone.
  std::thread::id loopThread;
  {
    auto runnable = make("solo");
    runnable->onStart = [&](HookRunnable&) { loopThread = std::this_thread::get_id(); };
    runnable->start();
    ASSERT_TRUE(recorder->waitFor("solo:run"));
  }
  // Leaving the block dropped the test's only pointer without any call to stop. The loop has to
  // find that out by itself, run its exit hook on the still living object and then let it go.
  ASSERT_TRUE(recorder->waitFor("solo:destroyed"));
  const auto events = recorder->events();
  EXPECT_EQ(events.back(), "solo:destroyed");
  EXPECT_EQ(events[events.size() - 2], "solo:exit");
  EXPECT_NE(loopThread, std::this_thread::get_id());
  EXPECT_EQ(carrier.popOldest(), nullptr);
}

TEST_F(RunnableTest, StopAndJoinFromTheLoopWhileAnotherThreadJoinsReturnsAtOnce) {
  std::atomic<bool> apiJoining{false};
  std::atomic<bool> selfJoinReturned{false};
  auto runnable = make("self");
  // Both threads are brought into stopAndJoin together. If the call from the loop waited for the
  // other joiner, which itself waits for this turn to end, neither could go on.
  runnable->onRun = [&](HookRunnable& self) {
    if (selfJoinReturned) return;
    // The first turn lasts until the API thread is inside its stopAndJoin.
    while (!apiJoining) std::this_thread::sleep_for(1ms);
    // The flag is set just before the other thread makes its call, so this pause gives it time to
    // get inside.
    std::this_thread::sleep_for(20ms);
    self.stopAndJoin();
    selfJoinReturned = true;
  };
  runnable->start();
  ASSERT_TRUE(recorder->waitFor("self:run"));
  apiJoining = true;
  EXPECT_NO_THROW(runnable->stopAndJoin());
  EXPECT_TRUE(selfJoinReturned);
  EXPECT_FALSE(runnable->isRunning());
}

// The state queries answer while a stop-and-join waits for the loop: a loop that
// asks them until it sees its stop request ends, and the join does not time out.
TEST_F(RunnableTest, StateQueriesAnswerWhileAStopAndJoinWaits) {
  auto runnable = make("asks");
  std::atomic<int> answers{0};
  // The turn ends only when isStopped answers true. A query that waited behind the join would keep
  // the turn going until the join timed out after 10 s.
  runnable->onRun = [&](HookRunnable& self) {
    while (!self.isStopped()) {
      if (self.isRunning() && !self.threw()) ++answers;
    }
  };
  runnable->start();
  ASSERT_TRUE(recorder->waitFor("asks:run"));
  ASSERT_TRUE(waitUntil([&] { return answers > 0; }));
  EXPECT_NO_THROW(runnable->stopAndJoin());
  EXPECT_FALSE(runnable->isRunning());
  EXPECT_EQ(recorder->count("asks:exit"), 1u);
}

// A failed loop counts as threw only once its failure is in the carrier.
TEST_F(RunnableTest, ThrewMeansTheFailureIsInTheCarrier) {
  // Repeated because the order of two steps on another thread is tested, and one round could
  // easily miss a wrong one.
  for (int round = 0; round < 20; ++round) {
    auto failing = make("f" + std::to_string(round));
    failing->onRun = [](HookRunnable&) { throw std::runtime_error("turn failed"); };
    failing->start();
    // Waits for threw alone, not for the loop's end, so that the carrier is looked at as early as
    // possible.
    ASSERT_TRUE(waitUntil([&] { return failing->threw(); }));
    EXPECT_NE(carrier.popOldest(), nullptr) << round;
    failing->stopAndJoin();
  }
  // A new start clears it: it tells of the last loop only.
  auto restarted = make("again");
  std::atomic<bool> fail{true};
  restarted->onRun = [&](HookRunnable&) {
    // The exchange yields true only once, so the first loop fails and the second runs on.
    if (fail.exchange(false)) throw std::runtime_error("first loop failed");
  };
  restarted->start();
  ASSERT_TRUE(waitUntil([&] { return restarted->threw() && !restarted->isRunning(); }));
  EXPECT_NE(carrier.popOldest(), nullptr);
  restarted->stopAndJoin();
  restarted->start();
  // Asked right after start returns: the old result is cleared by then, not at some later point in
  // the new loop.
  EXPECT_FALSE(restarted->threw());
  ASSERT_TRUE(recorder->waitFor("again:start", 2));
  restarted->stopAndJoin();
  EXPECT_FALSE(restarted->threw());
}

// A turn may end its loop by a failure and go on with what it publishes: the
// failure is in the carrier (translated as a thrown one) before the turn goes on,
// the turn is the last, and the loop ends as a failed one, without its exit hook.
TEST_F(RunnableTest, ATurnThatEndsItsLoopByAFailureHandsItOverAtOnce) {
  auto failing = make("f");
  std::atomic<uint64_t> queuedWhenHandedOver{0};
  std::atomic<bool> threwWhenHandedOver{false};
  failing->onRun = [&](HookRunnable& self) {
    try {
      // Thrown and caught on the spot, so that the turn holds a real exception pointer and carries
      // on after handing it over.
      VORLIX_THROW(QZIOException("link lost"));
    } catch (...) {
      self.endLoopWithFailure(std::current_exception());
    }
    // Taken inside the turn, right after the hand-over. Checking only after the loop's end could
    // not tell an immediate hand-over from one made when the turn returns.
    queuedWhenHandedOver = carrier.size();
    threwWhenHandedOver = self.threw();
  };
  failing->start();
  ASSERT_TRUE(waitUntil([&] { return !failing->isRunning(); }));
  EXPECT_EQ(queuedWhenHandedOver, 1u);
  EXPECT_TRUE(threwWhenHandedOver);
  EXPECT_TRUE(failing->isStopped());
  EXPECT_EQ(recorder->count("f:run"), 1u);
  EXPECT_EQ(recorder->count("f:exit"), 0u);
  EXPECT_THROW(carrier.rethrowOldest(), QZDeviceException);
  // The end of the turn does not hand the same failure over a second time.
  EXPECT_EQ(carrier.popOldest(), nullptr);
  failing->stopAndJoin();

  // Without a loop (before any start) the failure only goes to the carrier; an
  // empty pointer is no failure.
  auto idle = make("idle");
  idle->endLoopWithFailure(nullptr);
  EXPECT_EQ(carrier.popOldest(), nullptr);
  idle->endLoopWithFailure(std::make_exception_ptr(std::runtime_error("plain")));
  EXPECT_THROW(carrier.rethrowOldest(), std::runtime_error);
  // threw tells of a loop, and this runnable never had one.
  EXPECT_FALSE(idle->threw());
}

TEST_F(RunnableTest, StopRunnerEndsOnlyTheOwnLoop) {
  auto facade = make("facade");
  auto worker = make("worker");
  facade->onStart = [&](HookRunnable& self) {
    // Stops the own loop before the first turn, so the exit hook follows the start hook directly.
    // The runnable as a whole is not stopping, which is why it still accepts the child on the next
    // line.
    self.stopRunner();
    self.addChild(worker);
  };
  facade->start();
  ASSERT_TRUE(recorder->waitFor("worker:run", 3));
  EXPECT_EQ(recorder->count("facade:run"), 0u);
  EXPECT_TRUE(recorder->waitFor("facade:exit"));
  EXPECT_TRUE(worker->isRunning());
  facade->stopAndJoin();
  EXPECT_FALSE(worker->isRunning());
}

TEST_F(RunnableTest, ThreadNameIsCutTo15Characters) {
  // Written by the loop thread and read only after the join, so it needs no lock.
  std::string osName;
  auto runnable = make("abcdefghijklmnopqrstu");
  runnable->onStart = [&](HookRunnable&) {
    char name[64] = {};
    pthread_getname_np(pthread_self(), name, sizeof(name));
    osName = name;
  };
  runnable->start();
  ASSERT_TRUE(recorder->waitFor("abcdefghijklmnopqrstu:run"));
  runnable->stopAndJoin();
  // Linux allows 16 bytes for a thread name including the final null, so of the 21 letters the
  // first 15 remain.
  EXPECT_EQ(osName, "abcdefghijklmno");
}

TEST_F(RunnableTest, PriorityOfTheLoopThread) {
  // Lies outside the nice range of -20 to 19, so a hook that never ran cannot pass for a result.
  int niceInLoop = -100;
  auto runnable = make("prio");
  runnable->onStart = [&](HookRunnable& self) {
    self.setPriorityOfCurrentThread(Runnable::lowest);
    errno = 0;
    // Linux keeps the nice value per thread, so the thread id asks about the loop thread alone.
    niceInLoop = getpriority(PRIO_PROCESS, static_cast<id_t>(gettid()));
    // If this threw, the loop would fail during set-up and the wait for prio:run below would not
    // succeed.
    self.setPriorityOfCurrentThread(static_cast<Runnable::Priority>(7));  // changes nothing
  };
  runnable->start();
  ASSERT_TRUE(recorder->waitFor("prio:run"));
  runnable->stopAndJoin();
  EXPECT_EQ(niceInLoop, 19);

  // Without a runner nothing changes, not even on the calling thread.
  const int before = getpriority(PRIO_PROCESS, static_cast<id_t>(gettid()));
  make("idle")->setPriorityOfCurrentThread(Runnable::lowest);
  EXPECT_EQ(getpriority(PRIO_PROCESS, static_cast<id_t>(gettid())), before);
}

// A stop and join that comes while the loop thread is still setting itself up
// does not wait for a lock the joiner holds.
TEST_F(RunnableTest, JoinDuringLoopSetUpThatSetsThePriority) {
  Gate entered;
  Gate proceed;
  // The shorter time-out bounds the damage: if setting the priority waited for a lock of the
  // joiner, the join would fail after 2 s and leave its exception in failure.
  auto runnable = make("setup", 2000);
  runnable->onStart = [&](HookRunnable& self) {
    entered.open();
    proceed.wait();
    self.setPriorityOfCurrentThread(Runnable::normal);
  };
  runnable->start();
  entered.wait();
  std::exception_ptr failure;
  // Joins on a thread of its own, because this one still has to open the gate that the set-up
  // waits for.
  std::thread joiner([&] {
    try {
      runnable->stopAndJoin();
    } catch (...) {
      failure = std::current_exception();
    }
  });
  // Gives the joiner time to be waiting for the loop before the set-up goes on.
  std::this_thread::sleep_for(50ms);
  proceed.open();
  joiner.join();
  // Read after the joiner has ended, so the two threads do not touch it at the same time.
  EXPECT_EQ(failure, nullptr);
  EXPECT_FALSE(runnable->isRunning());
}

// Adopts a child while no shared pointer owns the object yet, so there is nothing the child could
// refer to as its parent.
class AddsChildInConstructor : public Runnable {
 public:
  AddsChildInConstructor(ExceptionCarrier& carrier, Runnable& child) : Runnable("ctor", carrier, 10000) {
    setThisAsParentOf(child);
  }
};

TEST_F(RunnableTest, RunnableMustBeOwnedBySharedPointer) {
  HookRunnable unowned("u", carrier, recorder);
  EXPECT_THROW(unowned.start(), std::bad_weak_ptr);
  auto child = make("c");
  try {
    AddsChildInConstructor parent(carrier, *child);
    ADD_FAILURE();
  } catch (const QZException& e) {
    EXPECT_STREQ(e.what(), "Attempt to add a child Runnable from parent's ctor");
  }
}

TEST_F(RunnableTest, LogDataOfANewRunnable) {
  std::ostringstream data;
  // Set explicitly to show that logData writes the states as words whatever the caller's format
  // is, and puts the caller's flags back afterwards.
  data << std::noboolalpha;
  make("x")->logData(data);
  EXPECT_EQ(data.str(),
            "-- Runnable Log Data Start --------------------------\n"
            "Runnable:       x\n"
            "Children:       0\n"
            "Status:  Threw: false\n"
            "       Stopped: false\n"
            "       Running: false\n"
            "-- Runnable Log Data End   --------------------------");
  EXPECT_FALSE(data.flags() & std::ios_base::boolalpha);
}

// Empty text stands for joins that all ended in time.
TEST(CheckTimeoutError, ThrowsOnlyForText) {
  EXPECT_NO_THROW(checkTimeoutError(""));
  EXPECT_THROW(checkTimeoutError("late"), JoinTimeoutException);
}

}  // namespace
}  // namespace vorlix::threading
