#include "modules/framework/basic_core_module.h"

#include <boost/regex.hpp>

#include <thread>
#include <type_traits>
#include <utility>

#include "foundation/chunk_name_generator.h"
#include "foundation/client_exception.h"
#include "foundation/device_type.h"
#include "foundation/exception_carrier.h"
#include "foundation/logger.h"
#include "foundation/node_path.h"
#include "foundation/path_patterns.h"
#include "foundation/qz_exception.h"
#include "foundation/qz_folder.h"
#include "foundation/task_queue.h"
#include "modules/framework/core_node_type_visitor.h"
#include "modules/framework/module_node_list.h"
#include "modules/framework/module_save.h"
#include "modules/framework/observer_ptr.h"
#include "modules/framework/set_module_param_wrapper.h"
#include "nodedata/core_vector_data.h"
#include "nodedata/qz_data.h"
#include "save/save_background.h"
#include "session/client_session.h"
#include "session/device_type_lookup.h"
#include "session/path_helpers.h"
#include "session/path_signal_pair.h"

namespace vorlix {
namespace {

using Clock = std::chrono::steady_clock;

// How often a waiting API thread looks whether the module thread has ended.
constexpr std::chrono::milliseconds kAliveCheck{50};

std::string defaultDirectory(const std::string& directory) {
  if (!directory.empty()) return directory;
  return QzFolder::makeProductPath("WebServer", QzFolder::qzFolder(QzFolder::userData)).string();
}

// The value of a node as the getters read it: the last sample of its last chunk,
// or its current value when it has no sample.
template <class T>
const T* nodeValue(const QzNode& node) {
  const auto* data = dynamic_cast<const qzData<T>*>(&node);
  if (data == nullptr) return nullptr;
  if (!data->chunks().empty() && !data->chunks().back()->samples.empty()) return &data->chunks().back()->samples.back();
  return &data->currentValue();
}

// The module's save operation, one step of the write queue: the name goes to
// save/filename as any write of it does (cleaned there), then the save is
// requested under the name the parameter took.
class NamedSaveTask : public threading::Task {
 public:
  NamedSaveTask(std::unique_ptr<threading::Task> nameWrite, ModuleSave& save)
      : nameWrite_(std::move(nameWrite)), save_(save) {}
  void execute() override {
    nameWrite_->execute();
    save_.requestSave();
  }

 private:
  std::unique_ptr<threading::Task> nameWrite_;
  ModuleSave& save_;
};

[[noreturn]] void throwIllegalType() {
  VORLIX_THROW(QZAPIException("Illegal data type during processsing of get command."));
}

// One getter's conversion of the node of a parameter.
template <class T>
T convertNode(const QzNode& node) {
  if constexpr (std::is_same_v<T, int64_t>) {
    if (const auto* v = nodeValue<CoreInteger>(node)) return v->value;
    if (const auto* v = nodeValue<CoreDouble>(node)) return static_cast<int64_t>(v->value);
  } else if constexpr (std::is_same_v<T, double>) {
    if (const auto* v = nodeValue<CoreDouble>(node)) return v->value;
    if (const auto* v = nodeValue<CoreInteger>(node)) return static_cast<double>(v->value);
  } else if constexpr (std::is_same_v<T, std::complex<double>>) {
    if (const auto* v = nodeValue<CoreComplex>(node)) return {v->real, v->imag};
  } else if constexpr (std::is_same_v<T, std::string>) {
    if (const auto* v = nodeValue<std::string>(node)) return *v;
    if (const auto* v = nodeValue<CoreString>(node)) return v->value;
  } else {
    static_assert(std::is_same_v<T, CoreVectorData>);
    if (const auto* v = nodeValue<CoreVectorData>(node)) return *v;
  }
  throwIllegalType();
}

}  // namespace

BasicCoreModule::BasicCoreModule(std::string name, threading::ExceptionCarrier& carrier, ClientSession& session,
                                 const std::string& directory, std::string saveContext, int64_t joinTimeoutMs)
    : CoreModule(std::move(name), carrier, joinTimeoutMs),
      chunkNameGenerator(std::make_shared<ChunkNameGenerator>()),
      directory_(defaultDirectory(directory)),
      saveContext_(std::move(saveContext)),
      session_(session),
      finishLock_("finish"),
      subscribeLock_("subscribe", [this] { taskQueue_->collectFinished(); }),
      unsubscribeLock_("unsubscribe", [this] { taskQueue_->collectFinished(); }),
      executeLock_("execute", [this] { taskQueue_->collectFinished(); }),
      taskQueue_(std::make_unique<threading::TaskQueue>()) {}

BasicCoreModule::~BasicCoreModule() = default;

// ---------------------------------------------------------------------------
// Handover

template <class T>
void BasicCoreModule::execLocked(AsymmetricLock<T>& lock, const T& argument) {
  // Nothing would take the command over: say so rather than report success.
  if (isStopped()) {
    VORLIX_THROW(
        QZAPIException("Cannot " + lock.name() + ": the thread of the " + getName() + " module is not running."));
  }
  std::unique_lock<std::mutex> guard(lock.mutex_);
  const Clock::time_point deadline = Clock::now() + timeouts_.command;
  // Waits until the slot is free or the deadline has passed; true when the loop
  // ended meanwhile with the slot still taken.
  const auto waitAnswered = [&] {
    while (lock.pending_.load()) {
      const Clock::time_point now = Clock::now();
      if (now >= deadline) return false;
      lock.condition_.wait_until(guard, std::min(deadline, now + kAliveCheck));
      if (lock.pending_.load() && !isRunning()) return true;
    }
    return false;
  };
  if (lock.pending_.load()) {
    // A command whose caller timed out is still waiting for the module thread:
    // it is answered first, never replaced by this one.
    VORLIX_LOG(debug) << "The " << lock.name() << " of the " << getName()
                      << " module waits for the earlier one that timed out.";
    const bool ended = waitAnswered();
    if (lock.pending_.load()) {
      if (ended || !isRunning()) {
        lock.pending_ = false;
        VORLIX_THROW(QZAPIException("Thread exited during locked " + lock.name() + " of " + getName() + " module."));
      }
      VORLIX_THROW(QZAPIException("Timeout during " + lock.name() + " in " + getName() + " module."));
    }
    if (lock.error_) {
      // Its caller was told of the time-out; what came of it goes to the log.
      try {
        std::rethrow_exception(std::exchange(lock.error_, nullptr));
      } catch (const std::exception& error) {
        VORLIX_LOG(warning) << "The " << lock.name() << " of the " << getName()
                            << " module that timed out failed: " << error.what();
      }
    }
  }
  if constexpr (!std::is_same_v<T, detail::NoType>) lock.argument_ = argument;
  lock.error_ = nullptr;
  lock.pending_ = true;
  const bool ended = waitAnswered();
  if (lock.handler_) lock.handler_();
  if (lock.error_) std::rethrow_exception(std::exchange(lock.error_, nullptr));
  if (!lock.pending_.load()) return;
  if (ended || !isRunning()) {
    // The loop ended before it took the command; a later restart must not run
    // a command its caller was told failed.
    lock.pending_ = false;
    VORLIX_THROW(QZAPIException("Thread exited during locked " + lock.name() + " of " + getName() + " module."));
  }
  // The module thread still runs the command when it gets there; the next
  // command of this slot waits for it.
  VORLIX_THROW(QZAPIException("Timeout during " + lock.name() + " in " + getName() + " module."));
}

// The result reads of the module kinds that keep a history.
template void BasicCoreModule::execLocked<detail::ObserverPtr<CoreNodeTree>>(
    AsymmetricLock<detail::ObserverPtr<CoreNodeTree>>& lock, const detail::ObserverPtr<CoreNodeTree>& argument);

void BasicCoreModule::flushSetQueue(bool interrupting) {
  if (taskQueue_->empty() || isStopped()) return;
  const Clock::time_point deadline = Clock::now() + timeouts_.setQueue;
  while (true) {
    // Again at every look: the turn that runs the queue clears the flag first.
    if (interrupting) interruptRequested = true;
    const Clock::time_point now = Clock::now();
    const auto slice =
        std::chrono::duration_cast<std::chrono::milliseconds>(std::min(deadline - now, Clock::duration(kAliveCheck)));
    if (taskQueue_->waitEmpty(std::max<int64_t>(slice.count(), 0))) return;
    if (!isRunning()) {
      VORLIX_LOG(warning) << "Thread exited during locked set of " << getName() << " module.";
      return;
    }
    if (Clock::now() >= deadline) break;
  }
  VORLIX_THROW(QZAPIException("Timeout during set in " + getName() + " module."));
}

void BasicCoreModule::checkTaskQueue() {
  std::lock_guard<std::mutex> guard(moduleMutex_);
  taskQueue_->collectFinished();
}

bool BasicCoreModule::loopEnded() {
  // Running, or never started: a thread of its own (or a test) runs the turns.
  if (!isStopped()) return false;
  // Asked to stop: its last turn ends soon.
  const Clock::time_point deadline = Clock::now() + timeouts_.command;
  while (isRunning()) {
    if (Clock::now() >= deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return true;
}

bool BasicCoreModule::serveIfStopped() {
  if (!loopEnded()) return false;
  serveWithoutLoop(false);
  return true;
}

void BasicCoreModule::serveWithoutLoop(bool retiring) {
  // What the module thread's processCommands does with them, the interrupt flag
  // included: a module whose loop has ended was stopped (or failed, which stops
  // it), so the flag stays raised and a long write gives up as it would in the
  // loop's last turn.
  taskQueue_->runAll([this] { clearInterrupt(); });
  serveStoppedRequests();
  if (moduleSave_ == nullptr) return;
  moduleSave_->serveWithoutLoop(retiring ? ModuleSave::SaveThreadWait::untilEnded
                                         : ModuleSave::SaveThreadWait::joinTimeout);
}

void BasicCoreModule::settleWrites() {
  serveIfStopped();
  checkTaskQueue();
  flushSetQueue();
  // The loop ended while this thread waited for it: the rest is applied here.
  if (!taskQueue_->empty()) serveIfStopped();
  // This call waited for the writes: what failed of them is its to raise.
  checkTaskQueue();
}

void BasicCoreModule::handOnFailedWrites() noexcept {
  for (;;) {
    try {
      checkTaskQueue();
      return;
    } catch (...) {
      exceptionCarrier().push(std::current_exception());
    }
  }
}

void BasicCoreModule::clearInterrupt() noexcept {
  interruptRequested = false;
  // After the clear: a stop that asked the loop to end before this look is seen
  // here, one after it raises the flag itself.
  if (isStopped()) interruptRequested = true;
}

void BasicCoreModule::processCommands() {
  if (std::exchange(stepChosenHookDue_, false) && stepChosenHook_) stepChosenHook_();
  finishLock_.runIfPending([this](const detail::NoType&) {
    finishedFlag = true;
    onFinish();
  });
  clearInterrupt();
  // Each write raises the flag as it is queued, under the queue's lock, to bring
  // the module thread round; the flag is cleared again as the batch is taken,
  // under the same lock, so that the batch's writes do not interrupt themselves
  // while every write queued after it (and a stop) reaches the batch's long
  // writes and the rest of the turn.
  taskQueue_->runAll([this] { clearInterrupt(); });
  subscribeLock_.runIfPending([this](const std::string& path) { subscribeDevicePath(path, false); });
  unsubscribeLock_.runIfPending([this](const std::string& path) { unsubscribeDevicePath(path, false); });
  executeLock_.runIfPending([this](const detail::NoType&) {
    std::lock_guard<std::mutex> guard(moduleMutex_);
    resetState();
    finishedFlag = false;
  });
}

void BasicCoreModule::chooseStep() noexcept {
  stopsAtChoice_ = stopRequests_.load();
  stepChosenHookDue_ = true;
}

bool BasicCoreModule::tryBeginChosenStep(const std::function<bool()>& stillAsked) {
  if (stepDecisionHook_) stepDecisionHook_();
  // A write queued since the turn took its batch (its raised flag says so) is
  // applied before the command is read, with the flag as the turn leaves it.
  taskQueue_->runAll([this] { clearInterrupt(); });
  const uint64_t stops = stopRequests_.load();
  const bool stopped = isStopped() || stops != stopsAtChoice_;
  stopsAtChoice_ = stops;
  if (!stopped && stillAsked()) return true;
  VORLIX_LOG(debug) << "The " << getName() << " module does not begin a step withdrawn before it began.";
  return false;
}

void BasicCoreModule::stop() {
  // Before anything else: a step chosen for the next turn does not begin.
  ++stopRequests_;
  // First, so that a long operation of the module thread (a slow parameter
  // write among them) gives up and the queue drains.
  interruptRequested = true;
  try {
    flushSetQueue(true);
  } catch (const QZException& error) {
    // A stop must stop: the writes still queued are applied without the loop,
    // by the next call of the module or when it is retired.
    VORLIX_LOG(warning) << error.what();
  }
  // Again: the turn that ran the queue cleared it. Raised once more after the
  // loop was asked to end, so that a turn clearing it meanwhile does not leave a
  // long step of the last turn running.
  interruptRequested = true;
  CoreModule::stop();
  interruptRequested = true;
}

void BasicCoreModule::prepareToRetire() {
  if (moduleSave_ != nullptr) moduleSave_->keepFailures();
}

void BasicCoreModule::cancelRetire() {
  if (moduleSave_ != nullptr) moduleSave_->stopKeepingFailures();
}

std::exception_ptr BasicCoreModule::retire() {
  // The saves that fail from now on are this call's to report: kept from the
  // carrier before the loop's last turns hand them on.
  prepareToRetire();
  try {
    stop();
    // Apart from the loop's join and without its time-out: the saves it writes
    // were accepted and must not be cut short.
    if (moduleSave_ != nullptr) moduleSave_->saveBackground().stopAndWait();
    static_cast<void>(CoreModule::retire());
  } catch (...) {
    // The module did not end: its failed saves are raised as a running
    // module's are.
    cancelRetire();
    throw;
  }
  // No loop runs any more: what it did not get to is done here.
  std::lock_guard<std::recursive_mutex> guard(apiMutex());
  serveWithoutLoop(true);
  // No later call of this module collects its writes.
  handOnFailedWrites();
  return moduleSave_ != nullptr ? moduleSave_->takeKeptFailures() : nullptr;
}

void BasicCoreModule::onLoopExit() {
  std::lock_guard<std::mutex> guard(transferMutex);
  transferCondition.notify_one();
  transferDone = true;
}

void BasicCoreModule::resetIfRunning() {
  // A loop that has ended runs nothing: the next execute starts afresh anyway.
  if (!measurementEnded()) resetState();
}

bool BasicCoreModule::doTimestampHelper(uint64_t& lastSeen, uint64_t moduleTimestamp) {
  if (moduleTimestamp > lastSeen) {
    lastSeen = moduleTimestamp;
    if (finishedFlag) {
      VORLIX_LOG(debug) << "Measurement finished. Timestamp change.";
    }
    return true;
  }
  lastSeen = moduleTimestamp;
  for (const auto& [key, param] : paramMap_) {
    if (param->isTracked() && param->hasChanged()) return true;
  }
  return false;
}

DeviceType BasicCoreModule::deviceProperty(const std::string& path) {
  return getDeviceType(session_, deviceFromPath(path));
}

// ---------------------------------------------------------------------------
// Hooks

void BasicCoreModule::readSpecifics(CoreNodeTree& /*tree*/) {}
void BasicCoreModule::onFinish() {}
void BasicCoreModule::beforeSubscribe(const std::string& /*path*/, bool /*internal*/) {}
SubscribeDetail BasicCoreModule::subscribeDetail(const PathSignalPair& /*pathSignal*/, bool /*internal*/) { return {}; }
void BasicCoreModule::unsubscribeDetail(const PathSignalPair& /*pathSignal*/,
                                        const std::shared_ptr<ModuleSigInfo>& /*detail*/, bool /*internal*/) {}
void BasicCoreModule::resetState() {}
void BasicCoreModule::serveStoppedRequests() {}
void BasicCoreModule::saveImpl(const std::string& fileName) {
  // A module without save parameters writes nothing: say so rather than succeed.
  if (moduleSave_ == nullptr) VORLIX_THROW(QZAPIException("Module " + getName() + " cannot save its results."));
  checkTaskQueue();
  queueTask(std::make_unique<NamedSaveTask>(makeWrite(getName() + "/save/filename", fileName), *moduleSave_));
}
void BasicCoreModule::saveLookupImpl(const CoreNodeTree& /*tree*/, const std::string& /*fileName*/,
                                     const FileFormatProperties& /*properties*/, const DeviceType& /*deviceType*/) {}

std::optional<int> BasicCoreModule::resolveKeywordValue(const std::string& key, const std::string& keyword) {
  return nodePropsList().resolveKeywordValue(key, keyword);
}

const ModuleNodeList& BasicCoreModule::nodePropsList() {
  if (!nodeList_) {
    std::vector<ModuleNodeList::Entry> entries;
    entries.reserve(paramMap_.size());
    for (const auto& [key, param] : paramMap_) entries.push_back({key, param->typeName(), param->isReadOnly()});
    nodeList_ = std::make_unique<ModuleNodeList>(getName(), std::move(entries));
  }
  return *nodeList_;
}

// ---------------------------------------------------------------------------
// Commands

void BasicCoreModule::doExecute() {
  flushSetQueue();
  execLocked(executeLock_, detail::NoType{});
}

void BasicCoreModule::doTrigger() {}

void BasicCoreModule::doFinish() {
  if (finishedFlag) return;
  flushSetQueue();
  execLocked(finishLock_, detail::NoType{});
  // It waited for the writes: what failed of them is raised here.
  checkTaskQueue();
}

bool BasicCoreModule::doFinished() { return finishedFlag; }

bool BasicCoreModule::doTimestamp(uint64_t& /*lastSeen*/) { return true; }

std::vector<std::string> BasicCoreModule::doListNodes(const std::string& path, uint32_t flags) {
  return listModuleNodes(nodePropsList(), path, static_cast<int>(flags));
}

std::string BasicCoreModule::doListNodesJSON(const std::string& path, uint32_t flags) {
  return listModuleNodesJSON(nodePropsList(), path, static_cast<int>(flags));
}

void BasicCoreModule::doSave(const std::string& fileName) { saveImpl(fileName); }

void BasicCoreModule::doSaveLookup(const CoreNodeTree& tree, const std::string& fileName,
                                   const FileFormatProperties& properties, const DeviceType& deviceType) {
  saveLookupImpl(tree, fileName, properties, deviceType);
  serveIfStopped();
}

// ---------------------------------------------------------------------------
// Parameter writes

std::shared_ptr<ModuleParam> BasicCoreModule::findParam(const std::string& path) const {
  const auto found = paramMap_.find(moduleRelativePath(getName(), path));
  if (found == paramMap_.end()) VORLIX_THROW(QZAPIException("Path " + path + " not found."));
  return found->second;
}

template <class T>
std::unique_ptr<threading::Task> BasicCoreModule::makeWrite(const std::string& path, const T& value) {
  if constexpr (std::is_same_v<T, std::string>) {
    return detail::makeTextWrite(
        findParam(path), path, value,
        [this](const std::string& key, const std::string& keyword) { return resolveKeywordValue(key, keyword); });
  } else {
    return detail::makeParamWrite(findParam(path), path, value);
  }
}

void BasicCoreModule::queueTask(std::unique_ptr<threading::Task> task) {
  if (beforeQueue_) beforeQueue_();
  // Raised with the write in the queue, never before: a turn that takes the
  // queue without it leaves the flag up for its long steps.
  taskQueue_->addTask(std::move(task), [this] { interruptRequested = true; });
  // No module thread takes it: applied here, and a failure raised at once.
  if (serveIfStopped()) checkTaskQueue();
}

template <class T>
void BasicCoreModule::queueWrite(const std::string& path, const T& value) {
  checkTaskQueue();
  queueTask(makeWrite(path, value));
}

void BasicCoreModule::doSet(const std::string& path, const CoreVectorData& value) { queueWrite(path, value); }
void BasicCoreModule::doSet(const std::string& path, const std::complex<double>& value) { queueWrite(path, value); }
void BasicCoreModule::doSet(const std::string& path, double value) { queueWrite(path, value); }
void BasicCoreModule::doSet(const std::string& path, int64_t value) { queueWrite(path, value); }
void BasicCoreModule::doSet(const std::string& path, const std::string& value) { queueWrite(path, value); }

// ---------------------------------------------------------------------------
// Parameter reads and results

CoreNodeTree BasicCoreModule::doGet(const std::string& path) {
  settleWrites();
  const std::string key = moduleRelativePath(getName(), path);
  CoreNodeTree result;
  std::lock_guard<std::mutex> guard(paramMutex_);
  if (containsWildcard(key)) {
    const boost::regex pattern = wildcardToRegex(key, true);
    for (const auto& [name, param] : paramMap_) {
      if (boost::regex_match(name, pattern)) result[name] = param->toQzNode();
    }
  } else if (const auto found = paramMap_.find(key); found != paramMap_.end()) {
    result[key] = found->second->toQzNode();
  }
  return result;
}

template <class T>
T BasicCoreModule::getValue(const std::string& path) {
  const CoreNodeTree tree = get(path);
  const auto found = tree.find(moduleRelativePath(getName(), path));
  if (found == tree.end()) VORLIX_THROW(ApiNotFoundException(path));
  return convertNode<T>(*found->second);
}

int64_t BasicCoreModule::doGetInt(const std::string& path) { return getValue<int64_t>(path); }
double BasicCoreModule::doGetDouble(const std::string& path) { return getValue<double>(path); }
std::complex<double> BasicCoreModule::doGetComplex(const std::string& path) {
  return getValue<std::complex<double>>(path);
}
std::string BasicCoreModule::doGetString(const std::string& path) { return getValue<std::string>(path); }
CoreVectorData BasicCoreModule::doGetVector(const std::string& path) { return getValue<CoreVectorData>(path); }

void BasicCoreModule::doRead(CoreNodeTree& tree) {
  settleWrites();
  readSpecifics(tree);
  // A read of an ended measurement may have taken the results over: they stay
  // saveable.
  if (moduleSave_ != nullptr && measurementEnded()) moduleSave_->keepRead(tree);
  // Without a module thread a save on read is written now.
  serveIfStopped();
  std::lock_guard<std::mutex> guard(paramMutex_);
  for (const auto& [key, param] : paramMap_) param->addToTreeIfTracked(tree);
}

void BasicCoreModule::doReadLookup(const std::string& path) {
  if (!path.empty()) {
    lookupTree_ = get(path);
  } else {
    read(lookupTree_);
  }
  lookupState_ = 1;
}

void BasicCoreModule::doSelectNextNode(std::string& path, QZValueType_enum& type, uint64_t& chunkCount) {
  const std::string given = path;
  if (lookupState_ == 1) {
    lookupState_ = 2;
    lookupIterator_ = lookupTree_.cbegin();
  } else if (lookupState_ == 2 && lookupIterator_ != lookupTree_.cend()) {
    ++lookupIterator_;
  } else {
    VORLIX_THROW(ApiNotFoundException(given));
  }
  if (lookupIterator_ == lookupTree_.cend()) VORLIX_THROW(ApiNotFoundException(given));
  path = lookupIterator_->first;
  type = nodeValueType(*lookupIterator_->second);
  chunkCount = lookupIterator_->second->chunkCount();
}

const CoreNodeTree::const_iterator& BasicCoreModule::doCurrentNode() {
  if (lookupState_ != 2 || lookupIterator_ == lookupTree_.cend()) {
    VORLIX_THROW(ApiNotFoundException("<no current node of the " + getName() + " module>"));
  }
  return lookupIterator_;
}

PointerRepository& BasicCoreModule::doPointerRepository() { return pointerRepository_; }

// ---------------------------------------------------------------------------
// Subscriptions

template <class T>
void BasicCoreModule::dispatchSubscription(AsymmetricLock<T>& lock, const std::string& path,
                                           void (ModuleParam::*action)(), const char* message) {
  settleWrites();
  const std::string key = moduleRelativePath(getName(), path);
  if (isWildcardPath(key) || boost::regex_search(key, patterns::deviceLevelPrefix())) {
    execLocked(lock, key);
    return;
  }
  // Parameters: (un)subscribing marks which of them read() reports.
  const auto apply = [&](const std::string& name, ModuleParam& param) {
    VORLIX_LOG(debug) << message << name;
    (param.*action)();
  };
  if (containsWildcard(key)) {
    const boost::regex pattern = wildcardToRegex(key, true);
    for (const auto& [name, param] : paramMap_) {
      if (boost::regex_match(name, pattern)) apply(name, *param);
    }
  } else if (const auto found = paramMap_.find(key); found != paramMap_.end()) {
    apply(key, *found->second);
  }
}

void BasicCoreModule::doSubscribe(const std::string& path) {
  dispatchSubscription(subscribeLock_, path, &ModuleParam::markTracked, "Module: subscribed to ");
}

void BasicCoreModule::doUnsubscribe(const std::string& path) {
  dispatchSubscription(unsubscribeLock_, path, &ModuleParam::clearTracked, "Module: unsubscribed to ");
}

void BasicCoreModule::subscribeDevicePath(const std::string& path, bool internal) {
  beforeSubscribe(path, internal);
  VORLIX_LOG(debug) << "Module: subscribed to " << path;
  const PathSignalPair pair(toLowerPath(path));
  session_.subscribe(NodePath(pair.path()));
  constexpr uint32_t kAbsoluteSubscribedOnly = 2 | 32;
  const std::vector<std::string> nodes = session_.listNodes(NodePaths(pair.path()), kAbsoluteSubscribedOnly);
  bool changed = false;
  for (const std::string& listed : nodes) {
    const std::string node = toLowerPath(listed);
    auto [entry, created] = subscriptions_.try_emplace(node);
    SubscriptionRecord& record = entry->second;
    if (created) {
      record.path = node;
      record.device = deviceFromPath(node);
    }
    const SubscribeDetail result = subscribeDetail(PathSignalPair(node, pair.signalText()), internal);
    if (!result.accepted) {
      VORLIX_LOG(warning) << "Subscription to " << pathSignalText(pair) << " rejected by the module.";
      continue;
    }
    auto [added, signal] = record.addSignal(pair.signalText(), internal);
    if (added) signal.detail = result.detail;
    record.refresh();
    changed = changed || added;
  }
  if (changed && !finishedFlag) resetState();
}

SubscriptionRecord& BasicCoreModule::ownRecord(const std::string& path) {
  const std::string node = toLowerPath(path);
  auto [entry, created] = subscriptions_.try_emplace(node);
  if (created) {
    entry->second.path = node;
    entry->second.device = deviceFromPath(node);
  }
  return entry->second;
}

void BasicCoreModule::unsubscribeDevicePath(const std::string& path, bool internal) {
  VORLIX_LOG(debug) << "Module: unsubscribed to " << path;
  const PathSignalPair pair(toLowerPath(path));
  if (isRootWildcard(pathSignalText(pair))) {
    session_.unsubscribe(NodePath(pair.path()));
    subscriptions_.clear();
    unsubscribeDetail(pair, nullptr, internal);
    if (!finishedFlag) resetState();
    return;
  }
  constexpr uint32_t kAbsolute = 2;
  const std::vector<std::string> nodes = session_.listNodes(NodePaths(pair.path()), kAbsolute);
  bool changed = false;
  for (const std::string& listed : nodes) {
    const std::string node = toLowerPath(listed);
    const auto found = subscriptions_.find(node);
    if (found == subscriptions_.end()) continue;
    SubscriptionRecord& record = found->second;
    const auto [signal, signalChanged] = record.removeSignal(pair.signalText(), internal);
    if (signalChanged) unsubscribeDetail(PathSignalPair(node, pair.signalText()), signal->detail, internal);
    if (record.anySubscribed()) {
      record.refresh();
    } else {
      if (!internal) unsubscribeDetail(PathSignalPair(node), signal != nullptr ? signal->detail : nullptr, false);
      session_.unsubscribe(NodePath(node));
      subscriptions_.erase(found);
    }
    changed = true;
  }
  if (changed && !finishedFlag) resetState();
}

}  // namespace vorlix
