// A module kind for tests only, built on BasicCoreModule like every real kind: it
// has a few parameters of every class, measures the device nodes it is
// subscribed to by polling its own session, hands its results to read() through
// the transfer handshake, and on request probes the server, fails, ends or
// blocks its loop, so that tests can drive the facade, the registry and the
// module framework through every path.
//
// Parameters (paths relative to the module): "start" (double, 0 to 1e6),
// "count" (integer), "name" (text), "grid" (vector of doubles), "label" (vector
// of bytes), "status" (read-only integer: the number of loop turns so far),
// "rate" (double; a change resets a running measurement; a write can be held on
// the module thread, see holdWrites). trigger() counts the triggers it is given.
//
// The default directory of a module is below the user's home folder: tests set a
// temporary home (TemporaryHome) before they make modules.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <exception>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "foundation/testsupport/log_capture.h"
#include "modules/framework/basic_core_module.h"
#include "session/core_module_factory.h"

namespace vorlix::testsupport {

// Far above the real waits: a test under a loaded ThreadSanitizer build must not
// time out by accident where it does not examine these waits. Tests of the
// time-outs set short ones.
inline constexpr HandoverTimeouts kLongHandoverTimeouts{std::chrono::milliseconds(60000),
                                                        std::chrono::milliseconds(60000)};

struct TestModuleOptions {
  std::string name = "testModule";
  int64_t joinTimeoutMs = CoreModule::kJoinTimeoutMs;
  // When set, the loop reads this node as a double through the module's session
  // when it starts and when it ends, and journals the outcome.
  std::string probePath;
  // The text listNodesJSON answers.
  std::string nodesJson = "{}";
  HandoverTimeouts timeouts = kLongHandoverTimeouts;
  // How long a reader waits for the module thread to hand its results over.
  std::chrono::milliseconds transferTimeout{60000};
  // A device path the module subscribes itself when its loop starts.
  std::string internalSubscription;
  // A signal name the module refuses to subscribe.
  std::string rejectedSignal;
  // save() fails as in a kind that has no results to save.
  bool refuseSave = false;
};

class TestModule : public BasicCoreModule {
 public:
  TestModule(threading::ExceptionCarrier& carrier, ClientSession& session, const std::string& directory,
             const std::string& saveContext, TestModuleOptions options);
  ~TestModule() override;

  // A number of its own, used in the journal: "start 3 probe ok", "exit 3 probe ok",
  // "destroyed 3".
  uint64_t id() const noexcept { return id_; }
  // What the maker was given (the recorder maker also gives duration and flags).
  double duration = 0.0;
  uint32_t flags = 0;
  const std::string givenDirectory;
  const std::string givenSaveContext;

  // The next loop turn throws this exception.
  void failNextTurn(std::exception_ptr failure);
  // The next loop turn ends the loop by itself (without a stop request from outside).
  void endLoop();
  // Loop turns wait until unblocked.
  void block();
  void unblock();
  // Whether a loop turn is waiting in a block now.
  bool waitingInBlock() const noexcept { return waiting_.load(); }
  // From now on a change of "rate" waits on the module thread until releaseWrites
  // or the interrupt flag ends it.
  void holdWrites();
  void releaseWrites();
  // Whether a write of "rate" is held now; how many gave up by the interrupt.
  bool holdingWrite() const noexcept { return holding_.load(); }
  int interruptedWrites() const noexcept { return interruptedWrites_.load(); }
  // The next loop turn, once it has taken the commands and writes handed over,
  // runs a long step: it waits until releaseLongStep or the interrupt flag ends
  // it, as a module's long operation does.
  void armLongStep();
  void releaseLongStep();
  // Whether a long step waits now; how many gave up by the interrupt.
  bool inLongStep() const noexcept { return inLongStep_.load(); }
  int interruptedSteps() const noexcept { return interruptedSteps_.load(); }
  int triggers() const noexcept { return triggers_.load(); }
  // Loop turns that have taken the commands and writes handed over so far.
  uint64_t turns() const noexcept { return turns_.load(); }

  int loopStarts() const noexcept { return loopStarts_.load(); }
  int executions() const noexcept { return executions_.load(); }
  int stops() const noexcept { return stops_.load(); }
  int resets() const noexcept { return resets_.load(); }
  void setProgress(double progress) noexcept { progress_ = progress; }

  // Events of every test module of the process, in order.
  static std::vector<std::string> journal();
  static void clearJournal();

  void stop() override;
  void onLoopStart() override;
  void run() override;
  void onLoopExit() override;

 protected:
  void doExecute() override;
  void doTrigger() override;
  double doProgress() override;
  std::vector<std::string> doListNodes(const std::string& path, uint32_t flags) override;
  std::string doListNodesJSON(const std::string& path, uint32_t flags) override;
  void readSpecifics(CoreNodeTree& tree) override;
  SubscribeDetail subscribeDetail(const PathSignalPair& pathSignal, bool internal) override;
  void resetState() override;
  void saveImpl(const std::string& fileName) override;

 private:
  void probe(const char* when);
  void measure();
  void handOver();
  // Waits while the gate is closed, until it opens or the interrupt flag is
  // raised; `waiting` tells meanwhile that one waits. True when the interrupt
  // ended the wait (the gate still closed).
  bool waitAtGate(bool& gate, std::atomic<bool>& waiting);
  void onHoldWrite();
  void longStep();
  // Sets one of the flags the module thread waits on, and wakes it.
  void setGate(bool& gate, bool closed);

  const TestModuleOptions options_;
  const uint64_t id_;
  std::atomic<int> loopStarts_{0};
  std::atomic<int> executions_{0};
  std::atomic<int> stops_{0};
  std::atomic<int> resets_{0};
  std::atomic<bool> endLoop_{false};
  std::atomic<bool> waiting_{false};
  std::atomic<bool> holding_{false};
  std::atomic<int> interruptedWrites_{0};
  std::atomic<bool> longStepArmed_{false};
  std::atomic<bool> inLongStep_{false};
  std::atomic<int> interruptedSteps_{0};
  bool longStepClosed_ = false;  // under lock_
  std::atomic<int> triggers_{0};
  std::atomic<uint64_t> turns_{0};
  bool holdClosed_ = false;  // under lock_
  std::atomic<double> progress_{0.0};
  mutable std::mutex lock_;
  std::condition_variable blockChanged_;
  bool blocked_ = false;
  std::exception_ptr failure_;
  // Module thread: what was measured since the last hand-over.
  CoreNodeTree results_;
  // Under transferMutex: what the module thread handed over.
  CoreNodeTree transferred_;

  std::shared_ptr<ModuleParamDouble> start_;
  std::shared_ptr<ModuleParamInt> count_;
  std::shared_ptr<ModuleParamString> nameParam_;
  std::shared_ptr<ModuleParamVector<double>> grid_;
  std::shared_ptr<ModuleParamInt> status_;
  std::shared_ptr<ModuleParamDouble> rate_;
  std::string nameField_;
  double rateField_ = 1.0;
};

// Installs the test module as the maker of a kind (the recorder maker for kind 2)
// for the life of the object; restores the previous maker after.
class TestModuleInstaller {
 public:
  TestModuleInstaller(CoreModuleType type, TestModuleOptions options = {});
  ~TestModuleInstaller();
  TestModuleInstaller(const TestModuleInstaller&) = delete;
  TestModuleInstaller& operator=(const TestModuleInstaller&) = delete;

  // Modules made so far, in order. Held weakly: a test that keeps a module alive
  // past its removal keeps it past the deletion of its session.
  std::vector<std::weak_ptr<TestModule>> made() const;
  // The newest module made; empty when none was made or it is gone.
  std::shared_ptr<TestModule> newest() const;

 private:
  struct Made;
  CoreModuleType type_;
  std::shared_ptr<Made> made_;
  CoreModuleMaker previous_;
  RecorderModuleMaker previousRecorder_;
};

// A temporary folder standing in for the user's home folder while it lives.
class TemporaryHome {
 public:
  TemporaryHome();
  ~TemporaryHome();
  TemporaryHome(const TemporaryHome&) = delete;
  TemporaryHome& operator=(const TemporaryHome&) = delete;
  const std::string& path() const noexcept { return root_.path(); }

 private:
  testing::TemporaryDirectory root_;
};

}  // namespace vorlix::testsupport
