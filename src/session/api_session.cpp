#include "session/api_session.h"

#include <boost/exception/diagnostic_information.hpp>

#include <atomic>
#include <cstring>
#include <iostream>
#include <limits>
#include <vector>

#include "connection/client_connection.h"
#include "foundation/client_exception.h"
#include "foundation/logger.h"
#include "foundation/maker_process.h"
#include "foundation/node_path.h"
#include "foundation/qz_exception.h"
#include "foundation/report_unraised.h"
#include "foundation/version_triple.h"
#include "nodedata/core_vector_data.h"
#include "nodedata/qz_node.h"
#include "nodedata/set_vector_dispatcher.h"
#include "session/client_session.h"
#include "session/core_module_factory.h"
#include "session/help_text.h"
#include "session/module_registry.h"

namespace vorlix {
namespace {

// A module read, after which a module thread's failure that arrived meanwhile
// is raised: a module thread hands its failure over before it publishes the
// state that ends a caller's wait (save/save back at 0, finished), so a caller
// that reads that state gets the failure with it rather than at its next call.
template <class Read>
auto readThenRethrow(threading::ExceptionCarrier& carrier, Read&& read) {
  auto value = read();
  carrier.rethrowOldest();
  return value;
}

std::atomic<int32_t> flavourSet{0};
std::atomic<int32_t> flavourValue{0};

// The oldest data server build the library works with.
constexpr VersionTriple kMinimumServerVersion(0, 0, 15729);

// Node listing flags of the help text: recursive, absolute, leaves only.
constexpr uint32_t kHelpListFlags = 7;

int64_t toSignedTimeout(uint64_t milliseconds) {
  constexpr auto largest = static_cast<uint64_t>(std::numeric_limits<int64_t>::max());
  return static_cast<int64_t>(milliseconds > largest ? largest : milliseconds);
}

// What the failures of the saves written as the modules go are reported as
// where nothing can raise them.
constexpr const char* kSavesFailedAsTheModulesWent = "Saves failed as the modules went";

// Retires and removes every module: each is told that it goes (its failed saves
// from now on are kept for this), asked to stop, then retired. Returns the
// failures of the saves written as they went, one standing for all; a module
// that does not end is raised, and every module stays as it was.
std::exception_ptr retireAll(ModuleRegistry& registry) {
  registry.prepareToRetireAll();
  registry.stopAll();
  return registry.stopAndClear();
}

// A failure a module thread queued for the next module call, where no call is
// left to raise it: logged as such failures are and, while the log is off,
// written on standard error. Never throws.
void reportWaiting(const std::exception_ptr& failure) noexcept {
  try {
    try {
      std::rethrow_exception(failure);
    } catch (const QZException& error) {
      VORLIX_LOG(error) << "Child Thread " << exceptionToString(error);
    } catch (...) {
      VORLIX_LOG(error) << "Non-QZ exception in child thread:\n" << boost::current_exception_diagnostic_information();
    }
    if (!logging::isLoggingEnabled()) {
      std::cerr << "Error: A module failed and no call raised it: " << failureText(failure) << std::endl;
    }
  } catch (...) {
  }
}

}  // namespace

void setApiFlavour(int32_t flavour) {
  if (flavourSet.exchange(1) == 0) flavourValue.store(flavour);
}

int32_t apiFlavour() noexcept { return flavourValue.load(); }

uint32_t libraryRevision() noexcept { return VersionTriple::current.toRevision(); }

std::string libraryVersionText() { return kVersionShort; }

// The session and the registry are built together and destroyed together, the
// registry first: its modules are joined before the session goes.
//
// The session belongs to the process that opened it. In a process made by fork
// it is never disconnected or destroyed: its connection is the parent's, whose
// end would end it for the parent as well (and a connection run by a thread
// would wait for that thread, which the child does not have). The child lets go
// of it as the implementation goes.
struct ApiSession::Impl {
  Impl(const std::string& host, uint16_t port, std::unique_ptr<ClientConnection> connection,
       QZAPIVersion_enum apiLevel, const std::string& moduleBaseFolder, threading::ExceptionCarrier* carrier,
       ModuleConnectionKind connectionKind)
      : session(std::make_unique<ClientSession>(host, port, std::move(connection), apiLevel)),
        registry(host, port, apiLevel, moduleBaseFolder, carrier, connectionKind) {}

  ~Impl() {
    if (!opener.isThisProcess()) leaveBehind(session);
  }

  Impl(const Impl&) = delete;
  Impl& operator=(const Impl&) = delete;

  // Whether this process opened the session (and so may end it).
  bool openedHere() const noexcept { return opener.isThisProcess(); }

  MakerProcess opener;
  std::unique_ptr<ClientSession> session;
  ModuleRegistry registry;
};

ApiSession::ApiSession() = default;

ApiSession::~ApiSession() {
  if (!impl_) return;
  // Nothing can raise them here: what failed is said where the user sees it,
  // what waited for a next call first.
  reportWaitingFailures();
  try {
    reportUnraised(retireAll(impl_->registry), kSavesFailedAsTheModulesWent);
    if (impl_->openedHere()) impl_->session->disconnect();
  } catch (const std::exception& error) {
    VORLIX_LOG(debug) << "Exception caught during ApiSession's destruction: " << error.what();
  } catch (...) {
  }
  // Modules that did not end are retired once more as the implementation goes;
  // what they hand on meanwhile is reported with what came since.
  impl_.reset();
  carrier_.close();
  reportWaitingFailures();
}

ApiSession::Impl& ApiSession::impl() const {
  if (!impl_) VORLIX_THROW(ApiConnectionException("No data server connection has been opened."));
  return *impl_;
}

ClientSession& ApiSession::session() const { return *impl().session; }

// ---------------------------------------------------------------------------
// Lifecycle

void ApiSession::open(const std::string& host, uint16_t port, std::unique_ptr<ClientConnection> connection,
                      QZAPIVersion_enum apiLevel, const std::string& moduleBaseFolder) {
  if (!connection) VORLIX_THROW(QZInternalException("No connection given to open a session."));
  const ModuleConnectionKind kind = connectionKindOf(*connection);
  auto next = std::make_unique<Impl>(host, port, std::move(connection), apiLevel, moduleBaseFolder, &carrier_, kind);
  // The earlier implementation, with its modules, ends here.
  impl_ = std::move(next);

  ClientSession& own = *impl_->session;
  own.connect();
  if (own.checksServerRevision()) {
    const int64_t revision = own.getInt(NodePath("/qz/about/revision"));
    const VersionTriple version = VersionTriple::fromRevision(static_cast<uint32_t>(revision));
    if (version < kMinimumServerVersion) {
      VORLIX_THROW(QZException("The Data Server version is below " + kMinimumServerVersion.toString() +
                               ". Please update the Kestrane Data Server."));
    }
  }
}

void ApiSession::reconnect() {
  Impl& current = impl();
  // Starting afresh, no module call raises what module threads queued before:
  // it is reported here, where nothing raises it, so that the connect's own
  // outcome stays its own.
  for (const std::exception_ptr& failure : carrier_.reopen()) reportWaiting(failure);
  current.session->connect();
}

void ApiSession::disconnect() {
  Impl& current = impl();
  // The modules' saves that fail from here on are raised by this call. A
  // module that does not end is raised at once, and the carrier stays open for
  // what the modules, all still there, hand on.
  const std::exception_ptr failedSaves = retireAll(current.registry);
  // No module is left to hand a failure on.
  carrier_.close();
  if (current.openedHere()) {
    current.session->disconnect();
  } else {
    // Opened by the process this one was forked from, whose connection it is:
    // this process lets go of it and is left unopened.
    impl_.reset();
  }
  std::vector<std::exception_ptr> waiting;
  while (std::exception_ptr failure = carrier_.popOldest()) waiting.push_back(std::move(failure));
  if (waiting.empty()) {
    if (failedSaves) std::rethrow_exception(failedSaves);
    return;
  }
  // The oldest is raised, as the next module call would have raised it; no
  // call is left to raise the others.
  for (size_t k = 1; k < waiting.size(); ++k) reportWaiting(waiting[k]);
  reportUnraised(failedSaves, kSavesFailedAsTheModulesWent);
  std::rethrow_exception(waiting.front());
}

void ApiSession::reportWaitingFailures() noexcept {
  try {
    while (const std::exception_ptr failure = carrier_.popOldest()) reportWaiting(failure);
  } catch (...) {
  }
}

void ApiSession::retireModulesUnraised() noexcept {
  if (!impl_) return;
  reportWaitingFailures();
  try {
    reportUnraised(retireAll(impl_->registry), kSavesFailedAsTheModulesWent);
  } catch (const std::exception& error) {
    VORLIX_LOG(error) << "The modules did not all end: " << error.what();
  } catch (...) {
  }
  // Those that stay hand on their failed saves.
  reportWaitingFailures();
}

void ApiSession::logOn(uint32_t mask, const std::string& fileName, int32_t style) {
  ClientSession& own = session();
  own.enableLogging(mask, fileName);
  own.setLogFormat(style);
}

void ApiSession::logOff() { session().disableLogging(); }

QZAPIVersion_enum ApiSession::apiLevel() const { return session().connection().apiLevel(); }

std::string ApiSession::host() const { return session().host(); }

uint16_t ApiSession::port() const { return session().port(); }

// ---------------------------------------------------------------------------
// Node operations

double ApiSession::getDouble(const std::string& path) { return session().getDouble(NodePath(path)); }
int64_t ApiSession::getInt(const std::string& path) { return session().getInt(NodePath(path)); }
std::complex<double> ApiSession::getComplex(const std::string& path) { return session().getComplex(NodePath(path)); }
std::string ApiSession::getString(const std::string& path) { return session().getString(NodePath(path)); }
std::vector<uint8_t> ApiSession::getByte(const std::string& path) { return session().getByte(NodePath(path)); }
CoreDemodSample ApiSession::getSample(const std::string& path) { return session().getSample(NodePath(path)); }
CoreAuxInSample ApiSession::getAuxInSample(const std::string& path) {
  return session().getAuxInSample(NodePath(path));
}
CoreDioSample ApiSession::getDio(const std::string& path) { return session().getDio(NodePath(path)); }
void ApiSession::getAsEvent(const std::string& path) { session().getAsEvent(NodePath(path)); }

void ApiSession::asyncGetValueAsPollData(const std::string& path, uint32_t tag) {
  session().asyncGetValueAsPollData(NodePath(path), tag);
}

std::vector<std::unique_ptr<QzNode>> ApiSession::get(const std::string& paths, uint32_t flags) {
  return session().get(NodePaths(paths), flags);
}

void ApiSession::setDouble(const std::string& path, double value) { session().setDouble(NodePath(path), value); }
void ApiSession::setInt(const std::string& path, int64_t value) { session().setInt(NodePath(path), value); }
void ApiSession::setComplex(const std::string& path, std::complex<double> value) {
  session().setComplex(NodePath(path), value);
}
void ApiSession::setString(const std::string& path, const std::string& value) {
  session().setString(NodePath(path), value);
}
void ApiSession::setByte(const std::string& path, const std::vector<uint8_t>& value) {
  session().setByte(NodePath(path), value);
}

void ApiSession::setVector(const std::string& path, const void* data, QZVectorElementType_enum elementType,
                           uint64_t count) {
  if (containsWildcard(path)) VORLIX_THROW(QZInternalException("Setting vector to wildcard paths is not supported."));
  session().setVector(NodePath(path), data, elementType, count);
}

double ApiSession::syncSetDouble(const std::string& path, double value) {
  return session().syncSetDouble(NodePath(path), value);
}
int64_t ApiSession::syncSetInt(const std::string& path, int64_t value) {
  return session().syncSetInt(NodePath(path), value);
}
void ApiSession::syncSetString(const std::string& path, const std::string& value) {
  session().syncSetString(NodePath(path), value);
}
void ApiSession::syncSetByte(const std::string& path, const std::vector<uint8_t>& value) {
  session().syncSetByte(NodePath(path), value);
}
void ApiSession::asyncSetDouble(const std::string& path, double value) {
  session().asyncSetDouble(NodePath(path), value);
}
void ApiSession::asyncSetInt(const std::string& path, int64_t value) { session().asyncSetInt(NodePath(path), value); }
void ApiSession::asyncSetString(const std::string& path, const std::string& value) {
  session().asyncSetString(NodePath(path), value);
}
void ApiSession::asyncSetByteArray(const std::string& path, const std::vector<uint8_t>& value) {
  session().asyncSetByteArray(NodePath(path), value);
}

void ApiSession::beginTransaction() { session().beginTransaction(); }
void ApiSession::transactionalSetDouble(const std::string& path, double value) {
  session().transactionalSetDouble(NodePath(path), value);
}
void ApiSession::transactionalSetInt(const std::string& path, int64_t value) {
  session().transactionalSetInt(NodePath(path), value);
}
void ApiSession::transactionalSetComplex(const std::string& path, std::complex<double> value) {
  session().transactionalSetComplex(NodePath(path), value);
}
void ApiSession::transactionalSetBytes(const std::string& path, const std::vector<uint8_t>& value) {
  session().transactionalSetBytes(NodePath(path), value);
}
void ApiSession::transactionalSetVector(const std::string& path, const void* data,
                                        QZVectorElementType_enum elementType, uint64_t count) {
  session().transactionalSetVector(NodePath(path), data, elementType, count);
}
void ApiSession::endTransaction() { session().endTransaction(); }

void ApiSession::subscribe(const std::string& path) { session().subscribe(NodePath(path)); }
void ApiSession::unsubscribe(const std::string& path) { session().unsubscribe(NodePath(path)); }
void ApiSession::asyncSubscribe(const std::string& path, uint32_t tag) {
  session().asyncSubscribe(NodePath(path), tag);
}
void ApiSession::asyncUnsubscribe(const std::string& path, uint32_t tag) {
  session().asyncUnsubscribe(NodePath(path), tag);
}

CoreNodeTree ApiSession::poll(double recordingTimeSeconds, uint64_t timeoutMilliseconds, uint32_t flags) {
  return session().poll(recordingTimeSeconds, toSignedTimeout(timeoutMilliseconds), flags);
}

std::shared_ptr<QzNode> ApiSession::pollEvent(uint64_t timeoutMilliseconds) {
  return session().pollEvent(toSignedTimeout(timeoutMilliseconds));
}

uint64_t ApiSession::pollDataEx(QZEvent& event, uint64_t timeoutMilliseconds) {
  return session().pollDataEx(event, toSignedTimeout(timeoutMilliseconds));
}

std::vector<std::string> ApiSession::listNodes(const std::string& paths, uint32_t flags) {
  return session().listNodes(NodePaths(paths), flags);
}

std::string ApiSession::listNodesJson(const std::string& paths, uint32_t flags) {
  return session().listNodesJson(NodePaths(paths), flags);
}

void ApiSession::sync() { session().sync(); }

void ApiSession::connectDevice(const std::string& serial, const std::string& interface,
                               const std::string& parameters) {
  session().connectDevice(serial, interface, parameters);
}

void ApiSession::disconnectDevice(const std::string& serial) { session().disconnectDevice(serial); }
void ApiSession::echoDevice(const std::string& serial) { session().echoDevice(serial); }
void ApiSession::updateDevices() { session().updateDevices(); }

void ApiSession::programRt(const std::string& device, const std::string& memFileName) {
  session().programRt(device, memFileName);
}

// ---------------------------------------------------------------------------
// Modules

CoreModuleType ApiSession::moduleTypeFromName(const std::string& name) const {
  try {
    return moduleNameToType(name, apiFlavour());
  } catch (const QZException&) {
    VORLIX_THROW(ApiNotFoundException(name));
  }
}

uint64_t ApiSession::modCreate(const std::string& name) {
  const CoreModuleType type = moduleTypeFromName(name);
  return impl().registry.createModule(type);
}

uint64_t ApiSession::modCreateByType(CoreModuleType type) { return impl().registry.createModule(type); }

uint64_t ApiSession::record(double duration, uint32_t flags) {
  return impl().registry.createRecorder(duration, flags);
}

std::shared_ptr<CoreModule> ApiSession::module(uint64_t handle) {
  carrier_.rethrowOldest();
  std::shared_ptr<CoreModule> found = impl().registry.find(handle);
  if (!found) VORLIX_THROW(QZException("No module found for the handle specified."));
  return found;
}

bool ApiSession::hasModule(uint64_t handle) const { return impl().registry.find(handle) != nullptr; }

std::shared_ptr<CoreModule> ApiSession::moduleForSet(uint64_t handle, const std::string& path) {
  std::shared_ptr<CoreModule> found = impl().registry.find(handle);
  if (!found) {
    VORLIX_THROW(QZException("Illegal module handle encountered in attempt to set parameter '" + path + "'."));
  }
  return found;
}

void ApiSession::modClear(uint64_t handle) {
  // Asked to end: from here on the module's failed saves are raised by this
  // call, which ends it. A module another process made is only let go of.
  const std::shared_ptr<CoreModule> found = impl().registry.findMadeHere(handle);
  if (found) found->prepareToRetire();
  try {
    static_cast<void>(module(handle));
  } catch (...) {
    // A failure queued before this call is raised instead, and the module
    // stays as it was: its failed saves are raised by the next module
    // operations again, those of the saves written meanwhile among them.
    if (found) found->cancelRetire();
    throw;
  }
  const std::exception_ptr failedSaves = modRemove(handle);
  // The module handed on the writes that failed and that no call raised yet:
  // this call waited for them, so it raises the oldest waiting failure, with
  // the failed saves.
  const std::exception_ptr waiting = carrier_.popOldest();
  if (const std::exception_ptr failure = combineFailures({waiting, failedSaves})) std::rethrow_exception(failure);
}

std::exception_ptr ApiSession::modRemove(uint64_t handle) { return impl().registry.removeModule(handle); }

void ApiSession::modExecute(uint64_t handle) {
  std::shared_ptr<CoreModule> found = module(handle);
  // The loop ended, by itself or by a failure that module() has just raised or
  // an earlier call raised: its thread is joined and a new loop started.
  found->restartIfStopped();
  found->execute();
}

void ApiSession::modFinish(uint64_t handle) { module(handle)->finish(); }
bool ApiSession::modFinished(uint64_t handle) {
  return readThenRethrow(carrier_, [&] { return module(handle)->finished(); });
}
double ApiSession::modProgress(uint64_t handle) {
  return readThenRethrow(carrier_, [&] { return module(handle)->progress(); });
}
void ApiSession::modTrigger(uint64_t handle) { module(handle)->trigger(); }
void ApiSession::modSubscribe(uint64_t handle, const std::string& path) { module(handle)->subscribe(path); }
void ApiSession::modUnsubscribe(uint64_t handle, const std::string& path) { module(handle)->unsubscribe(path); }
CoreNodeTree ApiSession::modGet(uint64_t handle, const std::string& path) {
  return readThenRethrow(carrier_, [&] { return module(handle)->get(path); });
}
double ApiSession::modGetDouble(uint64_t handle, const std::string& path) {
  return readThenRethrow(carrier_, [&] { return module(handle)->getDouble(path); });
}
int64_t ApiSession::modGetInt(uint64_t handle, const std::string& path) {
  return readThenRethrow(carrier_, [&] { return module(handle)->getInt(path); });
}
std::string ApiSession::modGetString(uint64_t handle, const std::string& path) {
  return readThenRethrow(carrier_, [&] { return module(handle)->getString(path); });
}

void ApiSession::modGetVector(uint64_t handle, const std::string& path, void* buffer, uint32_t& bufferSize,
                              QZVectorElementType_enum& elementType, uint32_t& count) {
  const CoreVectorData value = readThenRethrow(carrier_, [&] { return module(handle)->getVector(path); });
  elementType = static_cast<QZVectorElementType_enum>(value.elementType());
  const uint64_t bytes = value.data() ? value.data()->size() : 0;
  if (bytes > bufferSize) {
    constexpr uint64_t largest = std::numeric_limits<uint32_t>::max();
    bufferSize = static_cast<uint32_t>(bytes > largest ? largest : bytes);
    count = 0;
    VORLIX_THROW(ApiLengthException());
  }
  count = static_cast<uint32_t>(value.elementCount());
  if (bytes > 0) std::memcpy(buffer, value.data()->data(), bytes);
}

void ApiSession::modSetDouble(uint64_t handle, const std::string& path, double value) {
  moduleForSet(handle, path)->setDouble(path, value);
  carrier_.rethrowOldest();
}

void ApiSession::modSetInt(uint64_t handle, const std::string& path, int64_t value) {
  moduleForSet(handle, path)->setInt(path, value);
  carrier_.rethrowOldest();
}

void ApiSession::modSetString(uint64_t handle, const std::string& path, const std::string& value) {
  moduleForSet(handle, path)->setString(path, value);
  carrier_.rethrowOldest();
}

void ApiSession::modSetComplex(uint64_t handle, const std::string& path, std::complex<double> value) {
  moduleForSet(handle, path)->setComplex(path, value);
  carrier_.rethrowOldest();
}

void ApiSession::modSetVector(uint64_t handle, const std::string& path, const void* data,
                              QZVectorElementType_enum elementType, uint64_t count) {
  CoreVectorData value;
  setVectorData(value, elementType, data, count);
  moduleForSet(handle, path)->setVector(path, value);
  carrier_.rethrowOldest();
}

std::vector<std::string> ApiSession::modListNodes(uint64_t handle, const std::string& path, uint32_t flags) {
  return module(handle)->listNodes(path, flags);
}

std::string ApiSession::modListNodesJson(uint64_t handle, const std::string& path, uint32_t flags) {
  return module(handle)->listNodesJSON(path, flags);
}

void ApiSession::modRead(uint64_t handle, CoreNodeTree& tree) { module(handle)->read(tree); }
void ApiSession::modReadToEvents(uint64_t handle, const std::string& path) { module(handle)->readLookup(path); }

void ApiSession::modNextNode(uint64_t handle, std::string& path, QZValueType_enum& type, uint64_t& chunkCount) {
  module(handle)->selectNextNode(path, type, chunkCount);
}

void ApiSession::modCurrentNode(uint64_t handle,
                                const std::function<void(const CoreNodeTree::value_type& entry)>& use) {
  module(handle)->withCurrentNode(use);
}

PointerRepository& ApiSession::modPointerRepository(uint64_t handle) { return module(handle)->pointerRepository(); }

void ApiSession::modSave(uint64_t handle, const std::string& fileName) {
  std::shared_ptr<CoreModule> found = impl().registry.find(handle);
  // An unknown handle fails as in every other operation: a queued failure first.
  if (!found) found = module(handle);
  // A save is a pair of parameter sets (save/filename, save/save), and like a
  // set it is made before a failure queued earlier is raised: after a lost
  // connection this call writes what the module measured and then raises the
  // loss. A failure the save itself queues (a write that failed) is raised by
  // the next call, as for a save written on the save thread.
  const bool queuedBefore = carrier_.size() > 0;
  found->save(fileName);
  if (queuedBefore) carrier_.rethrowOldest();
}

// ---------------------------------------------------------------------------
// Help texts

std::string ApiSession::help(const std::string& paths) {
  return nodeHelpText(session().listNodesJson(NodePaths(paths), kHelpListFlags));
}

std::string ApiSession::modHelp(uint64_t handle, const std::string& path) {
  return nodeHelpText(module(handle)->listNodesJSON(path, 0));
}

}  // namespace vorlix
