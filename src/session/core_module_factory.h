// The module factory as the session facade uses it: module names and kinds, the
// module's own session, and making a started module of a kind. The module kinds
// themselves are installed by the libraries that implement them, one maker per
// kind.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "nodedata/qz_api_version.h"
#include "session/core_module.h"

namespace vorlix {

class ClientConnection;
class ClientSession;

namespace threading {
class ExceptionCarrier;
}

// How the session of the facade that creates a module reaches its data server;
// the module's own session follows from it (makeModuleSession).
enum class ModuleConnectionKind : int32_t {
  binmsg = 0,  // binary message protocol
  capnp = 1,   // Cap'n Proto session protocol
  broker = 2,  // through the orchestrator
};

// The kind of an existing connection, a module session's too (whose kind makes
// a session of the same road for the module); binmsg for any connection of a
// kind the library does not make itself.
ModuleConnectionKind connectionKindOf(const ClientConnection& connection);

// The kind of a name. Names are compared exactly; "trigger" names the recorder
// only for the C flavour (0). Unknown names throw QZException "Unknown module type
// requested (<name>).".
CoreModuleType moduleNameToType(const std::string& name, int32_t apiFlavour);
// The name of a kind; the recorder is "record" for the Python flavour (1) and
// "trigger" otherwise.
std::string moduleTypeToName(CoreModuleType type, int32_t apiFlavour);

[[noreturn]] void throwUnknownModule(CoreModuleType type);
[[noreturn]] void throwUnknownModule(const std::string& name);

// A new session for a module, connected at the API level (0 is taken as 1). It
// speaks the binary protocol: to host and port where the facade speaks the binary
// or the Cap'n Proto protocol; through the orchestrator at host and port where the
// facade goes through one, to the host and port the orchestrator names for each
// device (ModuleBrokerConnection). Throws what ClientSession's connect throws.
std::unique_ptr<ClientSession> makeModuleSession(const std::string& host, uint16_t port, QZAPIVersion_enum apiLevel,
                                                 ModuleConnectionKind kind = ModuleConnectionKind::binmsg);

// Builds a module of one kind, not yet started. The module keeps the carrier and
// the session by reference.
using CoreModuleMaker = std::function<std::shared_ptr<CoreModule>(
    threading::ExceptionCarrier& carrier, ClientSession& session, const std::string& directory,
    const std::string& saveContext)>;
// Builds the recorder with a recording duration (seconds) and flags.
using RecorderModuleMaker = std::function<std::shared_ptr<CoreModule>(
    threading::ExceptionCarrier& carrier, ClientSession& session, double duration, uint32_t flags,
    const std::string& directory, const std::string& saveContext)>;

// Installs the maker of a kind (an empty maker removes it) and returns the one it
// replaces. The recorder (kind 2) is installed with setRecorderModuleMaker.
CoreModuleMaker setCoreModuleMaker(CoreModuleType type, CoreModuleMaker maker);
RecorderModuleMaker setRecorderModuleMaker(RecorderModuleMaker maker);

// A module of the kind with its loop thread started. A number outside the kinds
// throws QZException "Unknown module type requested (<number>)."; a kind without
// an installed maker throws QZException as well.
std::shared_ptr<CoreModule> makeCoreModule(CoreModuleType type, threading::ExceptionCarrier& carrier,
                                           ClientSession& session, const std::string& directory,
                                           const std::string& saveContext);
// The started recorder with a recording duration and flags.
std::shared_ptr<CoreModule> makeRecorderModule(threading::ExceptionCarrier& carrier, ClientSession& session,
                                               double duration, uint32_t flags, const std::string& directory,
                                               const std::string& saveContext);

}  // namespace vorlix
