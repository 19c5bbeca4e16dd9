// BasicCoreModule: the common implementation of every module kind. A module runs
// its own loop thread on its own ClientSession. API threads (under the module's
// recursive API mutex, see CoreModule) hand it parameter writes through a task
// queue and the commands finish, subscribe, unsubscribe and execute through four
// command slots, each waited for with a time-out; the module thread takes them at
// the start of every turn (processCommands). A command whose caller timed out
// stays in its slot until the module thread runs it: the next command of that
// slot waits for it (and logs its failure) instead of replacing it. Parameters
// are read on the API thread under the parameter mutex; results come from the
// module kind's readSpecifics.
//
// A module kind derives from it, registers its parameters in its constructor
// (registrar()), overrides run (calling processCommands first) and doProgress,
// and the hooks it needs. Objects are always owned by a std::shared_ptr.
//
// Threads: the do... operations run on API threads under the API mutex; run,
// processCommands, the command bodies, the parameter writes and the hooks marked
// "module thread" run on the module's loop thread. The module thread never takes
// the API mutex.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_map>

#include "modules/framework/asymmetric_lock.h"
#include "modules/framework/module_param_registrar.h"
#include "modules/framework/module_subscription.h"
#include "session/core_module.h"
#include "session/pointer_repository.h"

namespace vorlix {

class ChunkNameGenerator;
class ClientSession;
class ModuleNodeList;
class ModuleSave;
class DeviceType;
class PathSignalPair;

namespace threading {
class Task;
class TaskQueue;
}

// How long an API thread waits for the module thread: for a command to be taken
// over, and for the queued parameter writes to be applied.
struct HandoverTimeouts {
  std::chrono::milliseconds command{5000};
  std::chrono::milliseconds setQueue{5000};
};

class BasicCoreModule : public CoreModule {
 public:
  using ParamMap = ModuleParamRegistrar::ParamMap;

  ~BasicCoreModule() override;

  // Raises the interrupt flag (so that a long operation of the module thread gives
  // up), waits for the queued parameter writes (a time-out is logged, not raised)
  // and asks the loop to end; does not wait for it.
  void stop() override;
  // Loop teardown: releases an API thread waiting for a result transfer.
  void onLoopExit() override;
  // Stops the module, waits for its save thread however long the save in
  // progress takes, and joins its loop thread (a join time-out is raised); then,
  // on this thread, applies the parameter writes still queued and writes every
  // save the module accepted (those the loop did not queue yet among them)
  // before it returns. Returns the failures of the saves written from the start
  // of this call on (combineFailures), which never reach the exception carrier.
  // The parameter writes that failed and that no call raised yet go to the
  // exception carrier, oldest first, as a failure of its thread does: no later
  // call of this module can raise them.
  std::exception_ptr retire() override;
  void prepareToRetire() override;
  void cancelRetire() override;

  // The module's own session; its device work goes through it (module thread).
  ClientSession& session() const noexcept { return session_; }
  // The module's base directory and the further component below it for saves.
  std::string& directory() noexcept { return directory_; }
  const std::string& saveContext() const noexcept { return saveContext_; }
  // Taken around resetState by the execute command and by API threads around the
  // check of failed parameter writes.
  std::mutex& moduleMutex() noexcept { return moduleMutex_; }
  std::mutex& paramMutex() noexcept { return paramMutex_; }
  const ParamMap& params() const noexcept { return paramMap_; }
  // The makers' view of the parameter map; for constructors only.
  ModuleParamRegistrar registrar() noexcept { return ModuleParamRegistrar(paramMap_, paramMutex_); }
  // The on-change action of parameters whose change invalidates a running
  // measurement: resetState unless the module is finished (module thread).
  void resetIfRunning();
  // The measurement is finished (the finished flag); any thread.
  bool measurementFinished() const noexcept { return finishedFlag.load(); }
  // The measurement is over: finished, or its loop has ended (by a failure or a
  // stop; a loop never started, whose turns tests drive themselves, has not).
  // Reads then take all the results, as of a finished measurement. Any thread.
  bool measurementEnded() const noexcept { return finishedFlag.load() || (isStopped() && !isRunning()); }
  // The module's saving part, told of the results that reads of the finished
  // module take; set and cleared by the ModuleSave itself.
  void attachSave(ModuleSave* save) noexcept { moduleSave_ = save; }
  // How long API threads wait for the module thread (HandoverTimeouts' waits
  // unless set): tests shorten a wait they examine and lengthen those they do
  // not, so that a loaded machine ends none by accident. Call before the module
  // is used.
  void setHandoverTimeouts(HandoverTimeouts timeouts) noexcept { timeouts_ = timeouts; }
  // For tests: runs on the API thread just before each step (a parameter write,
  // a save) is queued for the module thread. Call before the module is used.
  void setBeforeQueueHookForTesting(std::function<void()> hook) { beforeQueue_ = std::move(hook); }
  // For tests: runs on the module thread at the start of the turn after one that
  // chose a step for a later turn (chooseStep), before that turn takes what was
  // handed over meanwhile. Call before the module is used.
  void setStepChosenHookForTesting(std::function<void()> hook) { stepChosenHook_ = std::move(hook); }
  // For tests: runs on the module thread as a chosen step is decided
  // (tryBeginChosenStep), before the writes still waiting are applied. Call
  // before the module is used.
  void setStepDecisionHookForTesting(std::function<void()> hook) { stepDecisionHook_ = std::move(hook); }

  // Subscriptions of device nodes, on the module thread: `internal` for the
  // module's own ones. Failures of the session are thrown.
  void subscribeDevicePath(const std::string& path, bool internal);
  void unsubscribeDevicePath(const std::string& path, bool internal);
  const std::unordered_map<std::string, SubscriptionRecord>& subscriptions() const noexcept { return subscriptions_; }
  // Module thread: the record of a node that the module fills itself instead of
  // the server (nothing is subscribed on the session); created when missing.
  SubscriptionRecord& ownRecord(const std::string& path);

 protected:
  // An empty directory selects the "WebServer" folder below the user's documents
  // product folder (QZException when that cannot be made).
  BasicCoreModule(std::string name, threading::ExceptionCarrier& carrier, ClientSession& session,
                  const std::string& directory, std::string saveContext, int64_t joinTimeoutMs = kJoinTimeoutMs);

  // Module thread, first thing of every turn: the pending finish, the queued
  // parameter writes, the pending subscribe, unsubscribe and execute.
  void processCommands();
  // Steps a kind chooses (by a request's command) and begins later, in the same
  // turn or a later one (module thread). A step withdrawn in between does not
  // begin: its command was set back to 0, or the module was asked to stop,
  // after it was chosen. chooseStep notes the choice. tryBeginChosenStep,
  // called as the step is about to begin, decides whether it does: it first
  // applies the parameter writes still waiting, as the start of a turn does (a
  // write queued after the turn took its batch is not left behind the step),
  // then asks `stillAsked` whether the step's command still asks for it (read
  // it there, after those writes). True: the step begins now. False: it was
  // withdrawn, and the kind goes back to idle as after a stopped step. Every
  // call uses the choice up: a stop counts against the next call only when it
  // came after this one, so a step that goes on over several turns is chosen
  // again for each.
  void chooseStep() noexcept;
  [[nodiscard]] bool tryBeginChosenStep(const std::function<bool()>& stillAsked);
  // The shared body of the modules' doTimestamp: true when the module's timestamp
  // moved past lastSeen or a tracked parameter changed since its last read.
  bool doTimestampHelper(uint64_t& lastSeen, uint64_t moduleTimestamp);
  // Device type and options of the device a path addresses, read through the
  // module's session (module thread).
  DeviceType deviceProperty(const std::string& path);

  // ---- Hooks for module kinds.
  // API thread: the module's results into the tree.
  virtual void readSpecifics(CoreNodeTree& tree);
  // Module thread: after the finish command set the finished flag.
  virtual void onFinish();
  virtual void beforeSubscribe(const std::string& path, bool internal);
  virtual SubscribeDetail subscribeDetail(const PathSignalPair& pathSignal, bool internal);
  virtual void unsubscribeDetail(const PathSignalPair& pathSignal, const std::shared_ptr<ModuleSigInfo>& detail,
                                 bool internal);
  // Module thread: prepares a new measurement from the current parameters.
  virtual void resetState();
  // API thread, while no module thread runs, after the queued writes were
  // applied (see the top of this file): serves the requests the kind's turn
  // would serve that need no device, so that their flags drop back. The saves
  // are served after it by the framework. By default nothing.
  virtual void serveStoppedRequests();
  // API thread: the save operation. A module with save parameters (ModuleSave)
  // queues, in order with the parameter writes, the write of the name to
  // save/filename and a save of its own under that name (ModuleSave::requestSave),
  // so that saves asked for back to back each write their folder. A module
  // without cannot save: QZAPIException "Module <name> cannot save its results.".
  virtual void saveImpl(const std::string& fileName);
  virtual void saveLookupImpl(const CoreNodeTree& tree, const std::string& fileName,
                              const FileFormatProperties& properties, const DeviceType& deviceType);
  // API thread: the value of a keyword written to the integer parameter `key`.
  virtual std::optional<int> resolveKeywordValue(const std::string& key, const std::string& keyword);
  // API thread (under the API mutex): the snapshot of the parameters with their
  // documentation, built on first use and kept. Throws what building the
  // documentation database throws; the next call tries again.
  const ModuleNodeList& nodePropsList();

  // ---- The module contract.
  void doExecute() override;
  void doTrigger() override;
  void doFinish() override;
  bool doFinished() override;
  bool doTimestamp(uint64_t& lastSeen) override;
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
  void doSaveLookup(const CoreNodeTree& tree, const std::string& fileName, const FileFormatProperties& properties,
                    const DeviceType& deviceType) override;
  void doRead(CoreNodeTree& tree) override;
  void doReadLookup(const std::string& path) override;
  void doSelectNextNode(std::string& path, QZValueType_enum& type, uint64_t& chunkCount) override;
  const CoreNodeTree::const_iterator& doCurrentNode() override;
  PointerRepository& doPointerRepository() override;

  // ---- State module kinds use.
  // What finished() answers: set by the finish command and by a module whose
  // measurement completed; cleared by the execute command.
  std::atomic<bool> finishedFlag{true};
  // The transfer handshake through which a reading API thread takes results over
  // from the module thread (both flags change under transferMutex).
  std::atomic<bool> transferRequested{false};
  std::atomic<bool> transferDone{false};
  std::mutex transferMutex;
  std::condition_variable transferCondition;
  // Raised when a parameter write is queued and by stop; cleared at the start of
  // every turn and when the turn (or a step's decision, tryBeginChosenStep)
  // takes the queued writes, unless the module is being stopped. Long module
  // operations poll it and give up: a write queued after its turn took the
  // queue, or a stop, always reaches them.
  std::atomic<bool> interruptRequested{false};
  // The most entries a module that keeps a measurement history keeps.
  uint64_t historyLength = 100000;
  // Names of result chunks, one counter for the whole module.
  std::shared_ptr<ChunkNameGenerator> chunkNameGenerator;

 protected:
  // API thread: hands `argument` to the module thread through the command slot
  // and waits until the thread has run the command (the kinds' own commands,
  // served by AsymmetricLock::runIfPending on the module thread). Rethrows what
  // the command threw; QZAPIException when the thread is not running, exits
  // meanwhile ("Thread exited during locked <command> of <module> module.") or
  // does not take the command in time ("Timeout during <command> in <module>
  // module."). Instantiated for the argument types in basic_core_module.cpp.
  template <class T>
  void execLocked(AsymmetricLock<T>& lock, const T& argument);

 private:
  // Module thread: lowers the interrupt flag, except while the module is being
  // stopped (a stop raises it after it asked the loop to end).
  void clearInterrupt() noexcept;
  // Waits for the queued parameter writes; `interrupting` keeps the interrupt
  // flag raised meanwhile.
  void flushSetQueue(bool interrupting = false);
  // When the module's loop has ended (a loop that was asked to stop is waited
  // for up to the command time-out): applies the queued writes on this thread,
  // then serveStoppedRequests and the saves. False, doing nothing, while a
  // module thread runs and before the loop was ever started. The writes'
  // failures stay in the queue for checkTaskQueue.
  bool serveIfStopped();
  // True when the loop has ended and runs no turn any more.
  bool loopEnded();
  // Serves the module on this thread while no loop runs: the queued writes (with
  // the interrupt flag as processCommands leaves it: raised, the module being
  // stopped), serveStoppedRequests, then the saves; `retiring` waits for a save
  // thread still writing however long it takes, else up to its join time-out.
  void serveWithoutLoop(bool retiring);
  // Before a get, read or subscription: the writes queued so far are applied
  // (by the module thread, or here when none runs) and the first failure among
  // them is raised by this call, which waited for them; the others stay for the
  // next calls.
  void settleWrites();
  // Hands every failed write not yet raised to the exception carrier, oldest
  // first.
  void handOnFailedWrites() noexcept;
  // Rethrows the first failed parameter write (and drops the finished ones).
  void checkTaskQueue();
  std::shared_ptr<ModuleParam> findParam(const std::string& path) const;
  // The write of a caller's value to the parameter the path names, ready to
  // queue; refuses at once what it can tell (an unknown path, a read-only
  // parameter, a text that is no keyword).
  template <class T>
  std::unique_ptr<threading::Task> makeWrite(const std::string& path, const T& value);
  // Queues the step for the module thread (and brings it round), or runs it
  // here when no module thread runs, raising its failure at once.
  void queueTask(std::unique_ptr<threading::Task> task);
  template <class T>
  void queueWrite(const std::string& path, const T& value);
  template <class T>
  T getValue(const std::string& path);
  template <class T>
  void dispatchSubscription(AsymmetricLock<T>& lock, const std::string& path, void (ModuleParam::*action)(),
                            const char* message);

  std::string directory_;
  const std::string saveContext_;
  std::mutex moduleMutex_;
  std::unordered_map<std::string, SubscriptionRecord> subscriptions_;
  std::mutex paramMutex_;
  ParamMap paramMap_;
  ClientSession& session_;
  PointerRepository pointerRepository_;
  CoreNodeTree lookupTree_;
  int lookupState_ = 0;
  CoreNodeTree::const_iterator lookupIterator_;
  HandoverTimeouts timeouts_;
  AsymmetricLock<detail::NoType> finishLock_;
  AsymmetricLock<std::string> subscribeLock_;
  AsymmetricLock<std::string> unsubscribeLock_;
  AsymmetricLock<detail::NoType> executeLock_;
  std::unique_ptr<threading::TaskQueue> taskQueue_;
  std::unique_ptr<ModuleNodeList> nodeList_;
  ModuleSave* moduleSave_ = nullptr;
  std::function<void()> beforeQueue_;
  // Stops asked for so far, and as many as there were when the last step was
  // chosen or decided (module thread).
  std::atomic<uint64_t> stopRequests_{0};
  uint64_t stopsAtChoice_ = 0;
  std::function<void()> stepChosenHook_;
  std::function<void()> stepDecisionHook_;
  bool stepChosenHookDue_ = false;
};

}  // namespace vorlix
