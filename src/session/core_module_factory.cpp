/*
 * Turns module names and type numbers into running modules. Makers are installed at run time into
 * one process-wide table, and making a module looks up its maker, calls it and starts the loop
 * thread of the result. The recorder has a slot and a signature of its own, because it also takes
 * a duration and flags. Separate helpers translate names per API flavour, tell which kind of
 * connection a session uses, and open the connected session that a module works with.
 */
#include "session/core_module_factory.h"

#include <array>
#include <mutex>
#include <unordered_map>

#include "connection/broker/broker_connection.h"
#include "connection/capnp/capnp_connection.h"
#include "foundation/qz_exception.h"
#include "foundation/text_utils.h"
#include "session/client_connection_factory.h"
#include "session/client_session.h"
#include "session/module_broker_connection.h"
#include "session/worker_thread_connection.h"

namespace vorlix {
namespace {

constexpr int32_t kPythonFlavour = 1;

// Indexed by the CoreModuleType number, so the order must follow the enum: index 7 is saveEngine.
// A missing entry would still compile and leave a null pointer at the end, from which nameTable
// would build a string.
const std::array<const char*, kCoreModuleTypeCount> kModuleNames = {
    "sweep",        "zoomFFT",         "record",      "pllAdvisor",      "pidAdvisor",
    "deviceSettings", "precompensationAdvisor", "saveEngine", "awgModule", "impedanceModule",
    "multiDeviceSyncModule", "scopeModule", "dataAcquisitionModule", "quantumAnalyzerModule"};

// Built once, on the first call; the language makes that initialisation thread-safe, and the table
// is only read afterwards.
const std::unordered_map<std::string, CoreModuleType>& nameTable() {
  static const std::unordered_map<std::string, CoreModuleType> table = [] {
    std::unordered_map<std::string, CoreModuleType> names;
    for (int32_t type = 0; type < kCoreModuleTypeCount; ++type) {
      names.emplace(kModuleNames[static_cast<size_t>(type)], static_cast<CoreModuleType>(type));
    }
    // A second name for the recorder, which gives 15 names for 14 types.
    names.emplace("trigger", CoreModuleType::record);
    return names;
  }();
  return table;
}

// An enum value cast from a caller's number can hold any int32_t, so this check comes before a
// type is used as an array index: -1 and 14 are refused, 0 to 13 pass.
bool isKnownType(CoreModuleType type) {
  const auto number = static_cast<int32_t>(type);
  return number >= 0 && number < kCoreModuleTypeCount;
}

// The installed makers; guarded because libraries may install them while modules
// are made on other threads.
struct Makers {
  std::mutex lock;
  // The slot of record stays empty, since setCoreModuleMaker refuses that type.
  std::array<CoreModuleMaker, kCoreModuleTypeCount> modules;
  RecorderModuleMaker recorder;
};

// Created on first use, so a maker can be installed even during static initialisation of another
// library.
Makers& makers() {
  static Makers instance;
  return instance;
}

// Indexes the name array unchecked: the type must already have passed isKnownType or be a fixed
// enum value.
[[noreturn]] void throwNotAvailable(CoreModuleType type) {
  VORLIX_THROW(QZException("Module type " + std::string(kModuleNames[static_cast<size_t>(type)]) +
                           " is not available in this build."));
}

// Starts the loop thread of a module just made; a failure releases the module.
std::shared_ptr<CoreModule> started(std::shared_ptr<CoreModule> module) {
  // An installed maker can still return null, which has to be caught before start is called
  // through the pointer.
  if (!module) VORLIX_THROW(QZInternalException("A module maker returned no module."));
  module->start();
  return module;
}

}  // namespace

// A worker-thread wrapper says nothing about the protocol, so the wrapped connection is examined
// instead, through as many layers as there are. A connection that matches none of the tested
// classes counts as binmsg.
ModuleConnectionKind connectionKindOf(const ClientConnection& connection) {
  if (const auto* wrapper = dynamic_cast<const WorkerThreadConnection*>(&connection)) {
    return connectionKindOf(wrapper->wrapped());
  }
  if (dynamic_cast<const BrokerClientConnection*>(&connection)) return ModuleConnectionKind::broker;
  if (dynamic_cast<const CapnProtoConnection*>(&connection)) return ModuleConnectionKind::capnp;
  return ModuleConnectionKind::binmsg;
}

void throwUnknownModule(CoreModuleType type) {
  VORLIX_THROW(QZException("Unknown module type requested (" + std::to_string(static_cast<int32_t>(type)) + ")."));
}

void throwUnknownModule(const std::string& name) {
  VORLIX_THROW(QZException("Unknown module type requested (" + name + ")."));
}

CoreModuleType moduleNameToType(const std::string& name, int32_t apiFlavour) {
  const auto& table = nameTable();
  const auto found = table.find(name);
  if (found == table.end()) throwUnknownModule(name);
  // With flavour 1 the alias "trigger" is refused as unknown, while "record" is accepted with
  // every flavour.
  if (found->second == CoreModuleType::record && apiFlavour == kPythonFlavour && name != "record") {
    throwUnknownModule(name);
  }
  return found->second;
}

std::string moduleTypeToName(CoreModuleType type, int32_t apiFlavour) {
  if (!isKnownType(type)) throwUnknownModule(type);
  // Not a strict inverse of moduleNameToType: with a flavour other than 1, "record" maps to the
  // record type, which comes back as "trigger".
  if (type == CoreModuleType::record) return apiFlavour == kPythonFlavour ? "record" : "trigger";
  return kModuleNames[static_cast<size_t>(type)];
}

std::unique_ptr<ClientSession> makeModuleSession(const std::string& host, uint16_t port, QZAPIVersion_enum apiLevel,
                                                 ModuleConnectionKind kind) {
  // Level 0 is raised to level 1 before the session is built; other levels pass unchanged.
  if (apiLevel == QZ_API_LEVEL_0) apiLevel = QZ_API_LEVEL_1;
  std::unique_ptr<ClientConnection> connection;
  if (kind == ModuleConnectionKind::broker) {
    // The address is the orchestrator's: the module asks it for its data servers.
    // That connection belongs to the thread that connected it, and the module uses
    // its session on its own loop thread.
    connection = std::make_unique<WorkerThreadConnection>([] { return std::make_unique<ModuleBrokerConnection>(); });
  } else {
    // A module speaks the binary protocol to its data server, also when the server
    // object speaks Cap'n Proto to it: the modules set doubles and complex
    // numbers and take streamed samples, which the Cap'n Proto connection does
    // not carry.
    connection = makeClientConnection(ClientWireProtocol::binmsg);
  }
  auto session = std::make_unique<ClientSession>(host, port, std::move(connection), apiLevel);
  // The caller gets a session only once connect has returned; if it throws, the session and the
  // connection it owns are destroyed on the way out.
  session->connect();
  return session;
}

// Returns the maker that was installed before, so that a caller can put it back later. Installing
// an empty maker makes the type unavailable again.
CoreModuleMaker setCoreModuleMaker(CoreModuleType type, CoreModuleMaker maker) {
  if (!isKnownType(type)) throwUnknownModule(type);
  if (type == CoreModuleType::record) {
    VORLIX_THROW(QZException("The recorder module is installed with its own maker."));
  }
  Makers& all = makers();
  std::lock_guard<std::mutex> guard(all.lock);
  // After the swap the parameter holds the old maker, which is what gets returned.
  std::swap(all.modules[static_cast<size_t>(type)], maker);
  return maker;
}

RecorderModuleMaker setRecorderModuleMaker(RecorderModuleMaker maker) {
  Makers& all = makers();
  std::lock_guard<std::mutex> guard(all.lock);
  std::swap(all.recorder, maker);
  return maker;
}

std::shared_ptr<CoreModule> makeCoreModule(CoreModuleType type, threading::ExceptionCarrier& carrier,
                                           ClientSession& session, const std::string& directory,
                                           const std::string& saveContext) {
  if (!isKnownType(type)) throwUnknownModule(type);
  // A recorder requested by type alone gets duration 0.0 and flags 1; other values need a direct
  // call to makeRecorderModule.
  if (type == CoreModuleType::record) return makeRecorderModule(carrier, session, 0.0, 1, directory, saveContext);
  CoreModuleMaker maker;
  {
    Makers& all = makers();
    std::lock_guard<std::mutex> guard(all.lock);
    // Copied under the lock but called after its release: the mutex is not recursive, so a maker
    // that installs or makes modules itself would otherwise block, as would other threads during a
    // slow construction.
    maker = all.modules[static_cast<size_t>(type)];
  }
  if (!maker) throwNotAvailable(type);
  return started(maker(carrier, session, directory, saveContext));
}

std::shared_ptr<CoreModule> makeRecorderModule(threading::ExceptionCarrier& carrier, ClientSession& session,
                                               double duration, uint32_t flags, const std::string& directory,
                                               const std::string& saveContext) {
  RecorderModuleMaker maker;
  {
    Makers& all = makers();
    std::lock_guard<std::mutex> guard(all.lock);
    // The same copy-then-call order as in makeCoreModule, for the recorder's own slot.
    maker = all.recorder;
  }
  if (!maker) throwNotAvailable(CoreModuleType::record);
  return started(maker(carrier, session, duration, flags, directory, saveContext));
}

}  // namespace vorlix
