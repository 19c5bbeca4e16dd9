/*
 * Serialises the calls made on one measurement module: an operation locks the module's recursive
 * mutex, then runs the virtual do method that the module kind supplies. Threads sharing a module
 * therefore take turns, while a do method may call back into the public operations on its own
 * thread. The loop thread's life is handled apart from that, with the start, stop and join calls
 * inherited from Runnable. Restarting holds the same mutex; retiring does not take it here.
 */
#include "session/core_module.h"

#include "nodedata/core_vector_data.h"

namespace vorlix {

CoreModule::CoreModule(std::string name, threading::ExceptionCarrier& carrier, int64_t joinTimeoutMs)
    : threading::Runnable(std::move(name), carrier, joinTimeoutMs) {}

// The derived part is already destroyed when this runs, so the do methods can no longer be
// reached; the owner calls retire before it lets the module go.
CoreModule::~CoreModule() = default;

// Expands to two statements, so it must be the whole body of a function. The guard lives until the
// return expression has been evaluated, and returning a void call is valid in a void function.
#define VORLIX_MODULE_CALL(call)                       \
  std::lock_guard<std::recursive_mutex> guard(apiMutex_); \
  return call

void CoreModule::restartIfStopped() {
  std::lock_guard<std::recursive_mutex> guard(apiMutex_);
  // Tested under the mutex, so a second caller looks only after the first has finished its
  // restart.
  if (!isStopped()) return;
  stopAndJoin();
  start();
}

void CoreModule::prepareToRetire() {}

void CoreModule::cancelRetire() {}

std::exception_ptr CoreModule::retire() {
  stop();
  stopAndJoin();
  // Null means nothing failed: the base class holds no accepted work to finish.
  return nullptr;
}

void CoreModule::execute() { VORLIX_MODULE_CALL(doExecute()); }
void CoreModule::trigger() { VORLIX_MODULE_CALL(doTrigger()); }
void CoreModule::finish() { VORLIX_MODULE_CALL(doFinish()); }
bool CoreModule::finished() { VORLIX_MODULE_CALL(doFinished()); }
double CoreModule::progress() { VORLIX_MODULE_CALL(doProgress()); }
bool CoreModule::timestampChanged(uint64_t& lastSeen) { VORLIX_MODULE_CALL(doTimestamp(lastSeen)); }
void CoreModule::subscribe(const std::string& path) { VORLIX_MODULE_CALL(doSubscribe(path)); }
void CoreModule::unsubscribe(const std::string& path) { VORLIX_MODULE_CALL(doUnsubscribe(path)); }

std::vector<std::string> CoreModule::listNodes(const std::string& path, uint32_t flags) {
  VORLIX_MODULE_CALL(doListNodes(path, flags));
}

std::string CoreModule::listNodesJSON(const std::string& path, uint32_t flags) {
  VORLIX_MODULE_CALL(doListNodesJSON(path, flags));
}

// The static type of the value picks the doSet overload in each setter, so changing a parameter
// type here can silently route to another one.
void CoreModule::setVector(const std::string& path, const CoreVectorData& value) { VORLIX_MODULE_CALL(doSet(path, value)); }
void CoreModule::setComplex(const std::string& path, const std::complex<double>& value) {
  VORLIX_MODULE_CALL(doSet(path, value));
}
void CoreModule::setDouble(const std::string& path, double value) { VORLIX_MODULE_CALL(doSet(path, value)); }
void CoreModule::setInt(const std::string& path, int64_t value) { VORLIX_MODULE_CALL(doSet(path, value)); }
void CoreModule::setString(const std::string& path, const std::string& value) {
  VORLIX_MODULE_CALL(doSet(path, value));
}

CoreNodeTree CoreModule::get(const std::string& path) { VORLIX_MODULE_CALL(doGet(path)); }
int64_t CoreModule::getInt(const std::string& path) { VORLIX_MODULE_CALL(doGetInt(path)); }
double CoreModule::getDouble(const std::string& path) { VORLIX_MODULE_CALL(doGetDouble(path)); }
std::complex<double> CoreModule::getComplex(const std::string& path) { VORLIX_MODULE_CALL(doGetComplex(path)); }
std::string CoreModule::getString(const std::string& path) { VORLIX_MODULE_CALL(doGetString(path)); }
CoreVectorData CoreModule::getVector(const std::string& path) { VORLIX_MODULE_CALL(doGetVector(path)); }

void CoreModule::save(const std::string& fileName) { VORLIX_MODULE_CALL(doSave(fileName)); }
void CoreModule::saveLookup(const CoreNodeTree& tree, const std::string& fileName,
                            const FileFormatProperties& properties, const DeviceType& deviceType) {
  VORLIX_MODULE_CALL(doSaveLookup(tree, fileName, properties, deviceType));
}
void CoreModule::read(CoreNodeTree& tree) { VORLIX_MODULE_CALL(doRead(tree)); }
void CoreModule::readLookup(const std::string& path) { VORLIX_MODULE_CALL(doReadLookup(path)); }

void CoreModule::selectNextNode(std::string& path, QZValueType_enum& type, uint64_t& chunkCount) {
  VORLIX_MODULE_CALL(doSelectNextNode(path, type, chunkCount));
}

const CoreNodeTree::const_iterator& CoreModule::currentNode() { VORLIX_MODULE_CALL(doCurrentNode()); }
// The entry is dereferenced and used before the guard is released. The callback may call the
// module again on this thread, but a call that moves the walk ends the entry's validity.
void CoreModule::withCurrentNode(const std::function<void(const CoreNodeTree::value_type& entry)>& use) {
  VORLIX_MODULE_CALL(use(*doCurrentNode()));
}
PointerRepository& CoreModule::pointerRepository() { VORLIX_MODULE_CALL(doPointerRepository()); }

#undef VORLIX_MODULE_CALL

}  // namespace vorlix
