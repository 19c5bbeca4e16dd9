/*
 * Forwards the sweeper module's operations to an implementation that can be replaced once. It
 * starts with a null sweeper; the first device list, grid node with a device or subscription makes
 * onChangeDevice build the real module, swap it in and start it as a child. State queries read an
 * atomic pointer, while the swap and the restart of an ended loop are made under the
 * implementation mutex. The facade's own loop stops itself at once, so the implementation does the
 * running and is retired first.
 */
#include "modules/sweeper/sweeper.h"

#include "modules/framework/module_param_registrar.h"
#include "modules/sweeper/device_utils.h"
#include "modules/sweeper/sweeper_factory.h"
#include "modules/sweeper/sweeper_maker.h"
#include "nodedata/core_vector_data.h"
#include "session/path_helpers.h"

namespace vorlix {

namespace {

// The facade and both implementations get this one name, so module paths are passed on without
// rewriting.
const std::string kModuleName = "sweep";

}  // namespace

// The null sweeper is made from the parameter `carrier`, since the member carrier_ is declared
// later and not yet bound at that point. In the same way, current_ may read implementation_ only
// because that member is declared before it. The null sweeper is not started.
Sweeper::Sweeper(threading::ExceptionCarrier& carrier, ClientSession& session, std::string directory,
                 std::string saveContext)
    : CoreModule(kModuleName, carrier),
      implementation_(makeNullSweeper(kModuleName, carrier)),
      current_(implementation_.get()),
      carrier_(carrier),
      session_(session),
      directory_(std::move(directory)),
      saveContext_(std::move(saveContext)) {}

Sweeper::~Sweeper() = default;

std::shared_ptr<CoreModule> makeSweeperFacade(const ModuleMakerArguments& arguments) {
  return SharedMaker<Sweeper>::make(arguments.carrier, arguments.session, arguments.directory, arguments.saveContext);
}

// These three report the implementation's state. The facade's own would mislead, because its loop
// ends right after set-up while the sweep goes on.
bool Sweeper::threw() const { return current_.load()->threw(); }
bool Sweeper::isStopped() const { return current_.load()->isStopped(); }
bool Sweeper::isRunning() const { return current_.load()->isRunning(); }

// Ends the facade's own loop, then starts the chosen implementation unless onChangeDevice or
// doExecute already has. While only the null sweeper is there, nothing is started.
void Sweeper::onLoopStart() {
  stopRunner();
  std::lock_guard<std::mutex> guard(implementationMutex_);
  if (!noDeviceYet_ && !implementation_->isRunning()) addChild(implementation_);
}

// The lock keeps onChangeDevice from swapping the pointer during the call; the same holds for
// cancelRetire.
void Sweeper::prepareToRetire() {
  std::lock_guard<std::mutex> guard(implementationMutex_);
  implementation_->prepareToRetire();
}

void Sweeper::cancelRetire() {
  std::lock_guard<std::mutex> guard(implementationMutex_);
  implementation_->cancelRetire();
}

std::exception_ptr Sweeper::retire() {
  // Stopping first: a loop start of the facade that comes now no longer starts
  // the implementation again.
  stop();
  // A copy of the pointer lets the mutex go before the retire, which may wait long for pending
  // saves while onLoopStart needs the same mutex.
  std::shared_ptr<CoreModule> implementation;
  {
    std::lock_guard<std::mutex> guard(implementationMutex_);
    implementation = implementation_;
  }
  // Before the facade's own join, which would wait for the implementation's
  // save thread only up to the join time-out.
  std::exception_ptr failedSaves = implementation->retire();
  // The facade's own result is dropped, because the save queue and its failures belong to the
  // implementation.
  static_cast<void>(CoreModule::retire());
  return failedSaves;
}

// Exactly one argument is expected to be non-null: without a device list, nodePath is dereferenced
// unchecked. After the first successful choice the call returns at once.
void Sweeper::onChangeDevice(const std::string* deviceList, const std::string* nodePath) {
  if (!noDeviceYet_) return;
  const std::vector<std::string> serials =
      deviceList != nullptr ? detail::splitDevices(*deviceList) : devicesFromPath(*nodePath, session_);
  std::lock_guard<std::mutex> guard(implementationMutex_);
  // Built before any member changes, so an exception here, or in reading the serials above, leaves
  // the null sweeper in place.
  std::shared_ptr<CoreModule> chosen =
      detail::makeSweeperModule(serials, kModuleName, carrier_, session_, directory_, saveContext_);
  // The old module moves to replaced_ before current_ is redirected, so a state query running at
  // that moment still finds a live object.
  replaced_ = std::move(implementation_);
  implementation_ = chosen;
  current_ = chosen.get();
  addChild(chosen);
  noDeviceYet_ = false;
}

// ---------------------------------------------------------------------------
// Forwarding

void Sweeper::doExecute() {
  {
    // An implementation whose loop ended (a failure, a stop) is started again
    // here: the facade's own loop start, which does it too, runs later, on the
    // facade's new thread, and the execute must find it running.
    std::lock_guard<std::mutex> guard(implementationMutex_);
    // The null sweeper is left alone. An ended implementation is joined first, so its old thread
    // is gone before addChild starts it anew.
    if (!noDeviceYet_ && !implementation_->isRunning()) {
      implementation_->stopAndJoin();
      addChild(implementation_);
    }
  }
  // Runs after the mutex is released; the facade's API mutex, held by the caller, keeps the
  // pointer from being swapped meanwhile.
  implementation_->execute();
}
// The forwarders call the implementation's public operations, not its do... methods, so its own
// API locking applies as well.
void Sweeper::doTrigger() { implementation_->trigger(); }
void Sweeper::doFinish() { implementation_->finish(); }
bool Sweeper::doFinished() { return implementation_->finished(); }
double Sweeper::doProgress() { return implementation_->progress(); }
bool Sweeper::doTimestamp(uint64_t& lastSeen) { return implementation_->timestampChanged(lastSeen); }

void Sweeper::doSubscribe(const std::string& path) {
  // The choice comes first, so that the subscription reaches the new module and not the null
  // sweeper it replaces. While no device is chosen, a path without one throws here and nothing is
  // subscribed.
  onChangeDevice(nullptr, &path);
  implementation_->subscribe(path);
}

void Sweeper::doUnsubscribe(const std::string& path) { implementation_->unsubscribe(path); }

std::vector<std::string> Sweeper::doListNodes(const std::string& path, uint32_t flags) {
  return implementation_->listNodes(path, flags);
}

std::string Sweeper::doListNodesJSON(const std::string& path, uint32_t flags) {
  return implementation_->listNodesJSON(path, flags);
}

void Sweeper::doSet(const std::string& path, const CoreVectorData& value) { implementation_->setVector(path, value); }
void Sweeper::doSet(const std::string& path, const std::complex<double>& value) {
  implementation_->setComplex(path, value);
}
void Sweeper::doSet(const std::string& path, double value) { implementation_->setDouble(path, value); }
void Sweeper::doSet(const std::string& path, int64_t value) { implementation_->setInt(path, value); }

void Sweeper::doSet(const std::string& path, const std::string& value) {
  // Dropping the first character removes the leading slash, so "/device" compares as "device".
  const std::string relative = moduleRelativePath(kModuleName, path).substr(1);
  if (relative == "device") {
    // A grid node without a device, such as "oscs/0/freq", makes no choice. In each case the value
    // is still forwarded below, after a possible swap, so the new module receives the very setting
    // that caused its choice.
    onChangeDevice(&value, nullptr);
  } else if (relative == "gridnode" && !deviceFromPath(value).empty()) {
    onChangeDevice(nullptr, &value);
  }
  implementation_->setString(path, value);
}

CoreNodeTree Sweeper::doGet(const std::string& path) { return implementation_->get(path); }
int64_t Sweeper::doGetInt(const std::string& path) { return implementation_->getInt(path); }
double Sweeper::doGetDouble(const std::string& path) { return implementation_->getDouble(path); }
std::complex<double> Sweeper::doGetComplex(const std::string& path) { return implementation_->getComplex(path); }
std::string Sweeper::doGetString(const std::string& path) { return implementation_->getString(path); }
CoreVectorData Sweeper::doGetVector(const std::string& path) { return implementation_->getVector(path); }
void Sweeper::doSave(const std::string& fileName) { implementation_->save(fileName); }
void Sweeper::doSaveLookup(const CoreNodeTree& tree, const std::string& fileName,
                           const FileFormatProperties& properties, const DeviceType& deviceType) {
  implementation_->saveLookup(tree, fileName, properties, deviceType);
}
void Sweeper::doRead(CoreNodeTree& tree) { implementation_->read(tree); }
void Sweeper::doReadLookup(const std::string& path) { implementation_->readLookup(path); }
void Sweeper::doSelectNextNode(std::string& path, QZValueType_enum& type, uint64_t& chunkCount) {
  implementation_->selectNextNode(path, type, chunkCount);
}
const CoreNodeTree::const_iterator& Sweeper::doCurrentNode() { return implementation_->currentNode(); }
PointerRepository& Sweeper::doPointerRepository() { return implementation_->pointerRepository(); }

}  // namespace vorlix
