// A small module for tests of the module registry and the facade's module
// operations: it keeps its parameters in memory, records what it is asked to do,
// can probe the data server through its own session on its loop thread, and fails
// or blocks its loop on request.
#pragma once

#include <atomic>
#include <complex>
#include <condition_variable>
#include <exception>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "nodedata/core_vector_data.h"
#include "session/core_module.h"
#include "session/core_module_factory.h"

namespace vorlix {
class ClientSession;
}

namespace vorlix::testsupport {

struct TestModuleOptions {
  std::string name = "testModule";
  int64_t joinTimeoutMs = CoreModule::kJoinTimeoutMs;
  // When set, the loop reads this node as a double through the module's session
  // when it starts and when it ends, and journals the outcome.
  std::string probePath;
  // The text listNodesJSON answers.
  std::string nodesJson = "{}";
};

class TestModule : public CoreModule {
 public:
  TestModule(threading::ExceptionCarrier& carrier, ClientSession& session, TestModuleOptions options);
  ~TestModule() override;

  // A number of its own, used in the journal: "start 3 probe ok", "exit 3 probe ok",
  // "destroyed 3 session connected".
  uint64_t id() const noexcept { return id_; }
  ClientSession& session() const noexcept { return session_; }
  // What the recorder maker was given (0 and 0 for other kinds).
  double duration = 0.0;
  uint32_t flags = 0;
  std::string directory;
  std::string saveContext;

  // The next loop turn throws this exception.
  void failNextTurn(std::exception_ptr failure);
  // The next loop turn ends the loop by itself (without a stop request from outside).
  void endLoop();
  // Loop turns wait until unblocked.
  void block();
  void unblock();
  // Whether a loop turn is waiting in a block now.
  bool waitingInBlock() const noexcept { return waiting_.load(); }

  int loopStarts() const noexcept { return loopStarts_.load(); }
  int executions() const noexcept { return executions_.load(); }
  int stops() const noexcept { return stops_.load(); }
  // Parameter sets received, "path=value" in order.
  std::vector<std::string> sets() const;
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
  void doFinish() override;
  bool doFinished() override;
  double doProgress() override;
  void doSubscribe(const std::string& path) override;
  void doUnsubscribe(const std::string& path) override;
  std::vector<std::string> doListNodes(const std::string& path, uint32_t flags) override;
  std::string doListNodesJSON(const std::string& path, uint32_t flags) override;
  void doSet(const std::string& path, const CoreVectorData& value) override;
  void doSet(const std::string& path, const std::complex<double>& value) override;
  void doSet(const std::string& path, double value) override;
  void doSet(const std::string& path, int64_t value) override;
  void doSet(const std::string& path, const std::string& value) override;
  CoreNodeTree doGet(const std::string& path) override;
  int64_t doGetInt(const std::string& path) override;
  double doGetDouble(const std::string& path) override;
  std::complex<double> doGetComplex(const std::string& path) override;
  std::string doGetString(const std::string& path) override;
  CoreVectorData doGetVector(const std::string& path) override;
  void doSave(const std::string& fileName) override;
  void doRead(CoreNodeTree& tree) override;
  void doReadLookup(const std::string& path) override;
  void doSelectNextNode(std::string& path, QZValueType_enum& type, uint64_t& chunkCount) override;
  const CoreNodeTree::const_iterator& doCurrentNode() override;
  PointerRepository& doPointerRepository() override;

 private:
  void probe(const char* when);
  void note(const std::string& text);

  ClientSession& session_;
  const TestModuleOptions options_;
  const uint64_t id_;
  std::atomic<int> loopStarts_{0};
  std::atomic<int> executions_{0};
  std::atomic<int> stops_{0};
  std::atomic<bool> endLoop_{false};
  std::atomic<bool> waiting_{false};
  std::atomic<double> progress_{0.0};
  bool finished_ = false;
  mutable std::mutex lock_;
  std::condition_variable blockChanged_;
  bool blocked_ = false;
  std::exception_ptr failure_;
  std::vector<std::string> sets_;
  std::map<std::string, double> doubles_;
  std::map<std::string, int64_t> ints_;
  std::map<std::string, std::string> strings_;
  std::map<std::string, CoreVectorData> vectors_;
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

}  // namespace vorlix::testsupport
