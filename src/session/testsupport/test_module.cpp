/*
 * Implements a core module for session tests that keeps values in maps by path, notes what happens
 * to it, and lets a test steer its loop. Setters and getters share those maps and the list of sets
 * under lock_, while a process-wide journal with its own lock outlives the modules and so can show
 * their destruction. Each run() is one short turn that obeys a block, an injected failure or a
 * request to end. TestModuleInstaller swaps the maker of one module type for one that builds these
 * modules, and puts the former maker back when destroyed.
 */
#include "session/testsupport/test_module.h"

#include <chrono>
#include <sstream>
#include <stdexcept>
#include <thread>

#include "foundation/client_exception.h"
#include "foundation/node_path.h"
#include "foundation/qz_exception.h"
#include "session/client_session.h"

namespace vorlix::testsupport {
namespace {

std::mutex journalLock;
std::vector<std::string> journalEntries;
// Ids are unique across all modules of the process and are not reset by clearJournal(), so tests
// should not count on a module having id 1.
std::atomic<uint64_t> nextId{1};

// The caller holds the lock that guards the map. The auto return type yields a copy, which stays
// valid after that lock is released.
template <class Map>
auto lookup(const Map& map, const std::string& path) {
  const auto found = map.find(path);
  if (found == map.end()) VORLIX_THROW(ApiNotFoundException(path));
  return found->second;
}

}  // namespace

// The base class reads the name and time-out before options_ takes over the parameter's contents,
// because bases are initialised before members.
TestModule::TestModule(threading::ExceptionCarrier& carrier, ClientSession& session, TestModuleOptions options)
    : CoreModule(options.name, carrier, options.joinTimeoutMs),
      session_(session),
      options_(std::move(options)),
      id_(nextId.fetch_add(1)) {}

TestModule::~TestModule() { note("destroyed " + std::to_string(id_)); }

std::vector<std::string> TestModule::journal() {
  std::lock_guard<std::mutex> guard(journalLock);
  return journalEntries;
}

void TestModule::clearJournal() {
  std::lock_guard<std::mutex> guard(journalLock);
  journalEntries.clear();
}

void TestModule::note(const std::string& text) {
  std::lock_guard<std::mutex> guard(journalLock);
  journalEntries.push_back(text);
}

// Tries a read through the session from the calling thread and journals the outcome, such as
// "start 3 probe ok". A std::exception becomes a journal entry, so a failed probe does not end the
// loop.
void TestModule::probe(const char* when) {
  if (options_.probePath.empty()) return;
  const std::string prefix = std::string(when) + " " + std::to_string(id_) + " probe ";
  try {
    session_.getDouble(NodePath(options_.probePath));
    note(prefix + "ok");
  } catch (const std::exception& error) {
    note(prefix + "failed: " + error.what());
  }
}

// Holds one failure at a time: a second call before the next turn replaces the first.
void TestModule::failNextTurn(std::exception_ptr failure) {
  std::lock_guard<std::mutex> guard(lock_);
  failure_ = std::move(failure);
}

void TestModule::endLoop() { endLoop_ = true; }

void TestModule::block() {
  std::lock_guard<std::mutex> guard(lock_);
  blocked_ = true;
}

void TestModule::unblock() {
  {
    std::lock_guard<std::mutex> guard(lock_);
    blocked_ = false;
  }
  // Notified after the lock is released, so the woken thread need not wait for it again.
  blockChanged_.notify_all();
}

std::vector<std::string> TestModule::sets() const {
  std::lock_guard<std::mutex> guard(lock_);
  return sets_;
}

void TestModule::stop() {
  ++stops_;
  CoreModule::stop();
}

void TestModule::onLoopStart() {
  ++loopStarts_;
  probe("start");
}

void TestModule::run() {
  std::exception_ptr failure;
  {
    std::unique_lock<std::mutex> guard(lock_);
    // Set under the lock that the wait then releases, so whoever sees waiting_ true knows the turn
    // has reached the block.
    waiting_ = blocked_;
    blockChanged_.wait(guard, [this] { return !blocked_; });
    waiting_ = false;
    // The swap leaves failure_ null, so an injected failure is thrown in one turn only.
    std::swap(failure, failure_);
  }
  // Thrown after lock_ is released and before endLoop_ is looked at, so a pending request to end
  // survives for a later turn.
  if (failure) std::rethrow_exception(failure);
  // The exchange consumes the request, so that a loop started again later does not end at once.
  if (endLoop_.exchange(false)) {
    stopRunner();
    return;
  }
  // Keeps an idle loop from spinning at full load.
  std::this_thread::sleep_for(std::chrono::milliseconds(1));
}

void TestModule::onLoopExit() { probe("exit"); }

// finished_ stays false until doFinish() sets it; no work done here completes the module by
// itself.
void TestModule::doExecute() {
  ++executions_;
  finished_ = false;
}

void TestModule::doTrigger() {}
void TestModule::doFinish() { finished_ = true; }
bool TestModule::doFinished() { return finished_; }
double TestModule::doProgress() { return progress_; }
void TestModule::doSubscribe(const std::string& path) { note("subscribe " + path); }
void TestModule::doUnsubscribe(const std::string& path) { note("unsubscribe " + path); }

// Ignores the path and flags and lists what was set, grouped by value type. A path set both as a
// double and as an integer appears twice.
std::vector<std::string> TestModule::doListNodes(const std::string& /*path*/, uint32_t /*flags*/) {
  std::lock_guard<std::mutex> guard(lock_);
  std::vector<std::string> paths;
  for (const auto& [path, value] : doubles_) paths.push_back(path);
  for (const auto& [path, value] : ints_) paths.push_back(path);
  for (const auto& [path, value] : strings_) paths.push_back(path);
  for (const auto& [path, value] : vectors_) paths.push_back(path);
  return paths;
}

std::string TestModule::doListNodesJSON(const std::string& /*path*/, uint32_t /*flags*/) { return options_.nodesJson; }

void TestModule::doSet(const std::string& path, const CoreVectorData& value) {
  std::lock_guard<std::mutex> guard(lock_);
  vectors_[path] = value;
  sets_.push_back(path + "=vector of " + std::to_string(value.elementCount()));
}

// Only the text is kept, as in "a=(1,2)"; no map holds complex values, and doGetComplex() throws
// for every path.
void TestModule::doSet(const std::string& path, const std::complex<double>& value) {
  std::lock_guard<std::mutex> guard(lock_);
  std::ostringstream text;
  text << path << "=" << value;
  sets_.push_back(text.str());
}

// The stream's default format keeps six significant digits, so 1.23456789 is listed as "=1.23457"
// while doubles_ holds the exact value.
void TestModule::doSet(const std::string& path, double value) {
  std::lock_guard<std::mutex> guard(lock_);
  doubles_[path] = value;
  std::ostringstream text;
  text << path << "=" << value;
  sets_.push_back(text.str());
}

void TestModule::doSet(const std::string& path, int64_t value) {
  std::lock_guard<std::mutex> guard(lock_);
  ints_[path] = value;
  sets_.push_back(path + "=" + std::to_string(value));
}

void TestModule::doSet(const std::string& path, const std::string& value) {
  std::lock_guard<std::mutex> guard(lock_);
  strings_[path] = value;
  sets_.push_back(path + "=" + value);
}

CoreNodeTree TestModule::doGet(const std::string& /*path*/) { return {}; }

// Each getter looks only in the map of its own type: a path set as a double is not found here.
int64_t TestModule::doGetInt(const std::string& path) {
  std::lock_guard<std::mutex> guard(lock_);
  return lookup(ints_, path);
}

double TestModule::doGetDouble(const std::string& path) {
  std::lock_guard<std::mutex> guard(lock_);
  return lookup(doubles_, path);
}

std::complex<double> TestModule::doGetComplex(const std::string& path) { VORLIX_THROW(ApiNotFoundException(path)); }

std::string TestModule::doGetString(const std::string& path) {
  std::lock_guard<std::mutex> guard(lock_);
  return lookup(strings_, path);
}

CoreVectorData TestModule::doGetVector(const std::string& path) {
  std::lock_guard<std::mutex> guard(lock_);
  return lookup(vectors_, path);
}

void TestModule::doSave(const std::string& fileName) { note("save " + fileName); }
void TestModule::doRead(CoreNodeTree& /*tree*/) {}

void TestModule::doReadLookup(const std::string& /*path*/) {
  VORLIX_THROW(QZException("The test module has no result walk."));
}

void TestModule::doSelectNextNode(std::string& /*path*/, QZValueType_enum& /*type*/, uint64_t& /*chunkCount*/) {
  VORLIX_THROW(QZException("The test module has no result walk."));
}

const CoreNodeTree::const_iterator& TestModule::doCurrentNode() {
  VORLIX_THROW(QZException("The test module has no result walk."));
}

PointerRepository& TestModule::doPointerRepository() {
  VORLIX_THROW(QZException("The test module hands no memory to C callers."));
}

// ---------------------------------------------------------------------------

struct TestModuleInstaller::Made {
  std::mutex lock;
  // Weak references, so that this list does not keep a module alive and a test can see when it is
  // gone.
  std::vector<std::weak_ptr<TestModule>> modules;
  void add(const std::shared_ptr<TestModule>& module) {
    std::lock_guard<std::mutex> guard(lock);
    modules.push_back(module);
  }
};

TestModuleInstaller::TestModuleInstaller(CoreModuleType type, TestModuleOptions options)
    : type_(type), made_(std::make_shared<Made>()) {
  // The makers capture this shared pointer rather than the installer, so a copy of a maker that
  // outlives the installer still has a valid list.
  std::shared_ptr<Made> made = made_;
  if (type == CoreModuleType::record) {
    previousRecorder_ = setRecorderModuleMaker(
        [made, options](threading::ExceptionCarrier& carrier, ClientSession& session, double duration,
                        uint32_t flags, const std::string& directory, const std::string& saveContext) {
          auto module = std::make_shared<TestModule>(carrier, session, options);
          // The arguments are stored before the module is added to the list, so newest() cannot
          // hand out one without them.
          module->duration = duration;
          module->flags = flags;
          module->directory = directory;
          module->saveContext = saveContext;
          made->add(module);
          return std::shared_ptr<CoreModule>(module);
        });
  } else {
    previous_ = setCoreModuleMaker(type, [made, options](threading::ExceptionCarrier& carrier, ClientSession& session,
                                                         const std::string& directory, const std::string& saveContext) {
      auto module = std::make_shared<TestModule>(carrier, session, options);
      module->directory = directory;
      module->saveContext = saveContext;
      made->add(module);
      return std::shared_ptr<CoreModule>(module);
    });
  }
}

// Puts back the maker found at construction. Installers for the same type must therefore be
// destroyed in reverse order, or an older one's maker comes back.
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
  // Null when no module was made or the last one is already destroyed; an earlier module that
  // still lives is not returned instead.
  return made_->modules.empty() ? nullptr : made_->modules.back().lock();
}

}  // namespace vorlix::testsupport
