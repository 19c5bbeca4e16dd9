/*
 * Runs a module loop that tests steer from their own thread through flags, gates and counters. A
 * turn waits while blocked, throws a planted failure or ends the loop if asked, and otherwise
 * takes commands, runs an armed long step, polls the session and answers a waiting reader. Results
 * move from results_, which the loop fills, to transferred_ under transferMutex, and from there
 * into the reader's tree. The installer puts this module in place of a kind's maker, and the
 * journal outlives the single modules.
 */
#include "modules/framework/testsupport/test_module.h"

#include <chrono>
#include <thread>

#include "foundation/node_path.h"
#include "foundation/qz_exception.h"
#include "foundation/qz_folder.h"
#include "session/client_session.h"
#include "session/path_signal_pair.h"

namespace vorlix::testsupport {
namespace {

std::mutex journalLock;
std::vector<std::string> journalEntries;
std::atomic<uint64_t> nextId{1};

void note(const std::string& text) {
  std::lock_guard<std::mutex> guard(journalLock);
  journalEntries.push_back(text);
}

// Appends the chunks of every source node to the target node of its path.
void mergeInto(CoreNodeTree& target, CoreNodeTree& source) {
  // A path new to the target takes over the source's node pointer, while a path already there
  // receives all chunks of the source node. Clearing the source afterwards keeps the same data
  // from being merged twice.
  for (auto& [path, node] : source) {
    std::shared_ptr<QzNode>& slot = target[path];
    if (!slot) {
      slot = node;
    } else {
      node->transfer(slot, node->chunkCount());
    }
  }
  source.clear();
}

}  // namespace

TestModule::TestModule(threading::ExceptionCarrier& carrier, ClientSession& session, const std::string& directory,
                       const std::string& saveContext, TestModuleOptions options)
    : BasicCoreModule(options.name, carrier, session, directory, saveContext, options.joinTimeoutMs),
      givenDirectory(directory),
      givenSaveContext(saveContext),
      options_(std::move(options)),
      id_(nextId.fetch_add(1)) {
  // From here on read options_, not options: the parameter was moved from in the initializer list,
  // after the base had taken its name and join timeout.
  setHandoverTimeouts(options_.timeouts);
  ModuleParamRegistrar params = registrar();
  params.makeDouble(start_, "start", {0.0, 1e6}, 0.0, ModuleParam::kNormal);
  params.makeInt(count_, "count", ModuleParamLimits<int64_t>::none(), 0, ModuleParam::kNormal);
  params.makeString(nameParam_, "name", "", nameField_, ModuleParam::kNormal);
  params.makeVector(grid_, "grid", {}, std::make_unique<ModuleValueRefVoid<std::vector<double>>>(), {},
                    ModuleParam::kNormal);
  params.registerParam(std::make_shared<ModuleParamVector<uint8_t>>(
      paramMutex(), "label", std::vector<uint8_t>{}, std::make_unique<ModuleValueRefVoid<std::vector<uint8_t>>>(),
      std::function<void()>{}, ModuleParam::kNormal));
  params.makeInt(status_, "status", ModuleParamLimits<int64_t>::none(), 0, ModuleParam::kReadOnly);
  params.makeDouble(
      rate_, "rate", ModuleParamLimits<double>::none(), rateField_,
      std::make_unique<ModuleValueRef<double>>(&rateField_),
      [this] {
        // The hold comes before the reset, so a held write also delays the reset until the gate
        // opens or the interrupt ends the wait.
        onHoldWrite();
        resetIfRunning();
      },
      ModuleParam::kNormal);
}

TestModule::~TestModule() { note("destroyed " + std::to_string(id_)); }

std::vector<std::string> TestModule::journal() {
  std::lock_guard<std::mutex> guard(journalLock);
  return journalEntries;
}

void TestModule::clearJournal() {
  std::lock_guard<std::mutex> guard(journalLock);
  journalEntries.clear();
}

void TestModule::probe(const char* when) {
  if (options_.probePath.empty()) return;
  const std::string prefix = std::string(when) + " " + std::to_string(id_) + " probe ";
  // A failed read becomes a journal entry instead of an exception that would leave the loop's
  // start or exit.
  try {
    session().getDouble(NodePath(options_.probePath));
    note(prefix + "ok");
  } catch (const std::exception& error) {
    note(prefix + "failed: " + error.what());
  }
}

void TestModule::failNextTurn(std::exception_ptr failure) {
  std::lock_guard<std::mutex> guard(lock_);
  failure_ = std::move(failure);
}

void TestModule::endLoop() { endLoop_ = true; }

void TestModule::setGate(bool& gate, bool closed) {
  {
    // The flag changes under the mutex the waiters use, so a waiter cannot miss the change between
    // testing the flag and going to sleep.
    std::lock_guard<std::mutex> guard(lock_);
    gate = closed;
  }
  blockChanged_.notify_all();
}

void TestModule::block() { setGate(blocked_, true); }
void TestModule::unblock() { setGate(blocked_, false); }
void TestModule::holdWrites() { setGate(holdClosed_, true); }
void TestModule::releaseWrites() { setGate(holdClosed_, false); }

bool TestModule::waitAtGate(bool& gate, std::atomic<bool>& waiting) {
  std::unique_lock<std::mutex> guard(lock_);
  // An open gate stores false here, so a thread that passes straight through is not reported as
  // waiting.
  waiting = gate;
  // The interrupt flag is raised without the lock: looked at every millisecond.
  while (gate && !interruptRequested) blockChanged_.wait_for(guard, std::chrono::milliseconds(1));
  waiting = false;
  // Still under the lock: if the gate opened as the interrupt came, this gives false and the wait
  // does not count as interrupted.
  return gate;
}

void TestModule::onHoldWrite() {
  if (waitAtGate(holdClosed_, holding_)) ++interruptedWrites_;
}

void TestModule::armLongStep() {
  // The gate closes before the step is armed. In the reverse order a turn could take the armed
  // flag and run through a gate that is still open.
  setGate(longStepClosed_, true);
  longStepArmed_ = true;
}

void TestModule::releaseLongStep() { setGate(longStepClosed_, false); }

void TestModule::longStep() {
  if (waitAtGate(longStepClosed_, inLongStep_)) ++interruptedSteps_;
}

void TestModule::stop() {
  ++stops_;
  BasicCoreModule::stop();
}

void TestModule::onLoopStart() {
  ++loopStarts_;
  probe("start");
  if (!options_.internalSubscription.empty()) subscribeDevicePath(options_.internalSubscription, true);
}

void TestModule::run() {
  std::exception_ptr failure;
  {
    std::unique_lock<std::mutex> guard(lock_);
    waiting_ = blocked_;
    // Unlike waitAtGate, this wait ignores the interrupt flag: a blocked turn stays here until
    // unblock.
    blockChanged_.wait(guard, [this] { return !blocked_; });
    waiting_ = false;
    // Taking the failure out under the lock makes it fire once. One planted while the turn was
    // blocked is thrown by that same turn, after the lock is released.
    std::swap(failure, failure_);
  }
  if (failure) std::rethrow_exception(failure);
  // The exchange uses the request up. A turn that ends the loop takes no commands and is not
  // counted in turns_.
  if (endLoop_.exchange(false)) {
    stopRunner();
    return;
  }
  processCommands();
  // Counted only after processCommands returns, so a test that sees the number rise knows that a
  // turn has got past its commands.
  ++turns_;
  if (longStepArmed_.exchange(false)) longStep();
  measure();
  handOver();
  std::this_thread::sleep_for(std::chrono::milliseconds(1));
}

void TestModule::onLoopExit() {
  probe("exit");
  BasicCoreModule::onLoopExit();
}

void TestModule::measure() {
  if (finishedFlag || subscriptions().empty()) return;
  CoreNodeTree polled = session().poll(0.002, 20, 0);
  if (polled.empty()) return;
  // Grows by the number of paths in the poll, not by one a turn: from 5, a poll that brings 2
  // paths makes 7. Empty polls leave it alone.
  status_->storeValue(status_->value() + static_cast<int64_t>(polled.size()));
  mergeInto(results_, polled);
}

void TestModule::handOver() {
  if (!transferRequested) return;
  std::lock_guard<std::mutex> guard(transferMutex);
  // Merged rather than assigned, so that an earlier hand-over no reader has collected is kept.
  mergeInto(transferred_, results_);
  transferRequested = false;
  transferDone = true;
  transferCondition.notify_one();
}

void TestModule::readSpecifics(CoreNodeTree& tree) {
  std::unique_lock<std::mutex> guard(transferMutex);
  // A stopped module has no turn to answer the request, so the reader skips the wait and takes
  // what was handed over before. The wait releases transferMutex, which handOver needs; after a
  // time-out the reader likewise takes whatever is there.
  if (!isStopped()) {
    transferRequested = true;
    transferCondition.wait_for(guard, options_.transferTimeout, [this] { return transferDone.load(); });
    transferDone = false;
  }
  mergeInto(tree, transferred_);
}

SubscribeDetail TestModule::subscribeDetail(const PathSignalPair& pathSignal, bool internal) {
  // An empty rejectedSignal refuses nothing; otherwise the name must match exactly.
  if (!options_.rejectedSignal.empty() && pathSignal.signalName() == options_.rejectedSignal) return {false, nullptr};
  return BasicCoreModule::subscribeDetail(pathSignal, internal);
}

void TestModule::doExecute() {
  ++executions_;
  BasicCoreModule::doExecute();
}

void TestModule::doTrigger() { ++triggers_; }

double TestModule::doProgress() { return progress_; }

std::vector<std::string> TestModule::doListNodes(const std::string& /*path*/, uint32_t /*flags*/) {
  std::vector<std::string> paths;
  for (const auto& [key, param] : params()) paths.push_back(key);
  return paths;
}

std::string TestModule::doListNodesJSON(const std::string& /*path*/, uint32_t /*flags*/) { return options_.nodesJson; }

void TestModule::resetState() {
  ++resets_;
  // Drops only what has not been handed over; transferred_ keeps its content for the next reader.
  results_.clear();
}

void TestModule::saveImpl(const std::string& fileName) {
  // The journal entry below is written only if this call returns without throwing.
  if (options_.refuseSave) BasicCoreModule::saveImpl(fileName);
  note("save " + fileName);
}

// ---------------------------------------------------------------------------

struct TestModuleInstaller::Made {
  std::mutex lock;
  std::vector<std::weak_ptr<TestModule>> modules;
  void add(const std::shared_ptr<TestModule>& module) {
    std::lock_guard<std::mutex> guard(lock);
    modules.push_back(module);
  }
};

TestModuleInstaller::TestModuleInstaller(CoreModuleType type, TestModuleOptions options)
    : type_(type), made_(std::make_shared<Made>()) {
  // The makers capture this shared pointer and not the installer, so a copy of a maker that
  // outlives the installer can still record its modules.
  std::shared_ptr<Made> made = made_;
  if (type == CoreModuleType::record) {
    previousRecorder_ = setRecorderModuleMaker(
        [made, options](threading::ExceptionCarrier& carrier, ClientSession& session, double duration, uint32_t flags,
                        const std::string& directory, const std::string& saveContext) {
          auto module = std::make_shared<TestModule>(carrier, session, directory, saveContext, options);
          module->duration = duration;
          module->flags = flags;
          made->add(module);
          return std::shared_ptr<CoreModule>(module);
        });
  } else {
    previous_ = setCoreModuleMaker(type, [made, options](threading::ExceptionCarrier& carrier, ClientSession& session,
                                                         const std::string& directory, const std::string& saveContext) {
      auto module = std::make_shared<TestModule>(carrier, session, directory, saveContext, options);
      made->add(module);
      return std::shared_ptr<CoreModule>(module);
    });
  }
}

// Each installer puts back the maker it found, so installers of the same kind must be destroyed in
// reverse order. If A goes before a later B, B then reinstates A's maker.
TestModuleInstaller::~TestModuleInstaller() {
  if (type_ == CoreModuleType::record) {
    setRecorderModuleMaker(std::move(previousRecorder_));
  } else {
    setCoreModuleMaker(type_, std::move(previous_));
  }
}

std::vector<std::weak_ptr<TestModule>> TestModuleInstaller::made() const {
  std::lock_guard<std::mutex> guard(made_->lock);
  return made_->modules;
}

std::shared_ptr<TestModule> TestModuleInstaller::newest() const {
  std::lock_guard<std::mutex> guard(made_->lock);
  // Looks at the last entry only: when that module is gone the result is null, even if an older
  // one still lives.
  return made_->modules.empty() ? nullptr : made_->modules.back().lock();
}

// ---------------------------------------------------------------------------

TemporaryHome::TemporaryHome() { QzFolder::setHomeFolderForTesting(root_.path()); }

// Sets an empty home path, not the one that was set before, so these objects do not nest. The body
// runs before root_ is destroyed, so the setting is dropped first.
TemporaryHome::~TemporaryHome() { QzFolder::setHomeFolderForTesting({}); }

}  // namespace vorlix::testsupport
