/*
 * Maps node paths to devices and keeps one open data-server connection per kernel identifier. A
 * path list is split and grouped by kernel; for each group the manager is searched first, and if
 * it has no entry the orchestrator is asked for the server's address and protocol, and a
 * connection is opened there. Failures of the request travel as ExceptionOr values through the
 * promise until the waiting caller takes the descriptor. The manager owns the connections, and the
 * pointers handed out are borrowed from it.
 */
#include "connection/broker/broker_connection_context.h"

#include <capnp/ez-rpc.h>

#include <algorithm>
#include <utility>

#include "foundation/client_exception.h"
#include "foundation/logger.h"
#include "foundation/node_path.h"

namespace vorlix {

using detail::KernelIdentifier;
using utils::ts::ExceptionOr;

namespace {

// Orchestrator messages are small descriptors.
constexpr uint64_t kTraversalLimitWords = 8388608;
constexpr int kNestingLimit = 64;

// Throws and catches on the spot because captureCurrentException needs an exception that is being
// handled.
ExceptionOr<KernelDescriptor> connectionFailure(const kj::Exception& failure) {
  try {
    VORLIX_THROW(ApiConnectionException(failure.getDescription().cStr()));
  } catch (...) {
    return ExceptionOr<KernelDescriptor>::captureCurrentException();
  }
}

// Separates three cases: no result at all is an internal error, union member 0 carries the
// descriptor, and any other member is read as an error whose message goes into an
// ApiServerException.
template <class Results>
KernelDescriptor parseResponse(const Results& results) {
  if (!results.hasResult()) {
    VORLIX_LOG(debug) << "Orchestrator returned an empty response, which is not allowed";
    VORLIX_THROW(ApiInternalException("Received non-conformant response from orchestrator."));
  }
  auto result = results.getResult();
  if (static_cast<uint16_t>(result.which()) != 0) {
    VORLIX_THROW(ApiServerException(0x800E, result.getErr().getMessage().cStr()));
  }
  return fromCapnp(result.getOk());
}

// Turns both kinds of failure into a normal result of the promise. QZExceptions from parsing are
// captured as they are. The catch_ comes after the then, so it covers a failed call as well as
// other exceptions thrown while parsing, and reports them as connection failures.
template <class Results>
kj::Promise<ExceptionOr<KernelDescriptor>> handleAnswer(capnp::RemotePromise<Results>&& answer) {
  return answer
      .then([](capnp::Response<Results>&& response) -> ExceptionOr<KernelDescriptor> {
        try {
          return parseResponse(response);
        } catch (const QZException&) {
          return ExceptionOr<KernelDescriptor>::captureCurrentException();
        }
      })
      .catch_([](kj::Exception&& failure) { return connectionFailure(failure); });
}

// Upper-cases first, so that "dev1/a" and "DEV1/b" give the same kernel and share a connection. A
// wildcard is refused in the device level alone, as it would name no single server; wildcards in
// deeper levels are left for the data server.
KernelIdentifier deviceKernel(const std::string& text) {
  std::string upper = text;
  upperCasePath(upper);
  const std::string device = firstPathLevel(upper);
  if (containsWildcard(device)) VORLIX_THROW(QZException("Wildcards in device serials are not supported"));
  return KernelIdentifier::device(DeviceSerial(device));
}

// Keeps empty parts: "a,,b" gives "a", "" and "b", and an empty text gives one empty path, so the
// result has at least one entry.
std::vector<std::string> splitPathList(const std::string& pathList) {
  std::vector<std::string> paths;
  size_t start = 0;
  while (true) {
    const size_t comma = pathList.find(',', start);
    paths.push_back(pathList.substr(start, comma == std::string::npos ? std::string::npos : comma - start));
    if (comma == std::string::npos) break;
    start = comma + 1;
  }
  return paths;
}

}  // namespace

KernelIdentifier kernelForPath(const std::string& path) {
  if (isServerNodePath(path)) return KernelIdentifier::orchestratorKernel();
  return deviceKernel(path);
}

BrokerConnectionManager::BrokerConnectionManager(vorlix_capnp::Orchestrator::Client orchestrator,
                                                 BrokerClientConnection::ConnectionMaker connectionFactory,
                                                 QZAPIVersion_enum apiLevel)
    : orchestrator_(kj::mv(orchestrator)),
      connectionFactory_(std::make_unique<BrokerClientConnection::ConnectionMaker>(std::move(connectionFactory))),
      apiLevel_(apiLevel) {}

BrokerConnectionManager::~BrokerConnectionManager() = default;

// The pointer stays good while other entries come and go, since the connection itself lives on the
// heap; it ends when its own entry is erased.
ClientConnection* BrokerConnectionManager::find(const KernelIdentifier& kernel) const {
  for (const auto& entry : connections_) {
    if (entry.kernel == kernel) return entry.connection.get();
  }
  return nullptr;
}

// Sends the request and returns without waiting. The orchestrator's own kernel has no device id,
// so it is asked for with a separate call.
kj::Promise<ExceptionOr<KernelDescriptor>> BrokerConnectionManager::askOrchestrator(const KernelIdentifier& kernel,
                                                                                    DeviceInterface interface) {
  if (kernel.isOrchestratorKernel()) return handleAnswer(orchestrator_.getSelfKernelInfoRequest().send());
  auto request = orchestrator_.getKernelInfoRequest();
  request.initDevice().setDeviceId(detail::orchestratorDeviceId(kernel.serial()));
  auto settings = request.initDevConnSettings();
  settings.setInterface(toCapnp(interface));
  settings.setDisableKernelAutoLaunch(false);
  return handleAnswer(request.send());
}

// Makes a new connection for the kernel even if another kernel is served at the same address. The
// entry is added before connecting, so find and allConnections already return it while connect is
// running.
ClientConnection& BrokerConnectionManager::open(const KernelIdentifier& kernel, const KernelDescriptor& descriptor) {
  VORLIX_LOG(info) << "Connection to " << kernel.toString() << " will be handled by server at " << descriptor.host
                   << ":" << descriptor.port << " over "
                   << sessionProtocolName(static_cast<int>(descriptor.protocol));
  auto connection = (*connectionFactory_)(descriptor.protocol);
  ClientConnection& opened = *connection;
  connections_.push_back(Entry{kernel, std::move(connection)});
  try {
    opened.connect(descriptor.host, descriptor.port, apiLevel_);
  } catch (...) {
    // Removes the entry so that a later lookup asks the orchestrator again instead of finding a
    // connection that did not open. It is searched by address because a position taken before
    // connect might no longer fit the list.
    auto failed = std::find_if(connections_.begin(), connections_.end(),
                               [&](const Entry& entry) { return entry.connection.get() == &opened; });
    if (failed != connections_.end()) connections_.erase(failed);
    throw;
  }
  return opened;
}

// Erasing the entry destroys the connection, so borrowed pointers to it end here. An unknown
// device is logged and is not an error.
void BrokerConnectionManager::disconnectDevice(const KernelIdentifier& kernel) {
  auto entry = std::find_if(connections_.begin(), connections_.end(),
                            [&](const Entry& e) { return e.kernel == kernel; });
  if (entry == connections_.end()) {
    VORLIX_LOG(debug) << "Attempt to disconnect non-existent device from broker. deviceId: " << kernel.toString();
    return;
  }
  connections_.erase(entry);
}

// Gives borrowed pointers in the order of opening, which the broker's poll relies on for its
// rotating position.
std::vector<ClientConnection*> BrokerConnectionManager::allConnections() const {
  std::vector<ClientConnection*> all;
  all.reserve(connections_.size());
  for (const auto& entry : connections_) all.push_back(entry.connection.get());
  return all;
}

BrokerConnectionContext::BrokerConnectionContext(const std::string& host, uint16_t port,
                                                 BrokerClientConnection::ConnectionMaker maker,
                                                 QZAPIVersion_enum apiLevel) {
  capnp::ReaderOptions options;
  // The limit counts words of 8 bytes, so 8388608 words let a reader traverse 64 MiB of a message.
  options.traversalLimitInWords = kTraversalLimitWords;
  options.nestingLimit = kNestingLimit;
  rpcClient_ = std::make_unique<capnp::EzRpcClient>(host.c_str(), port, options);
  manager_ = std::make_unique<BrokerConnectionManager>(rpcClient_->getMain<vorlix_capnp::Orchestrator>(),
                                                       std::move(maker), apiLevel);
}

// The manager holds a capability obtained from the RPC client, so it has to go first, whatever the
// order of the members.
BrokerConnectionContext::~BrokerConnectionContext() { manager_.reset(); }

ClientConnection& BrokerConnectionContext::getClientConnectionFor(const KernelIdentifier& kernel,
                                                                  DeviceInterface interface) {
  // A known connection is returned without a request, and the interface argument then has no
  // effect.
  if (ClientConnection* known = manager_->find(kernel)) return *known;
  // Blocks while running the event loop on this thread, so it must not be reached from inside a
  // promise callback.
  auto answer = manager_->askOrchestrator(kernel, interface).wait(rpcClient_->getWaitScope());
  return manager_->open(kernel, answer.value());
}

// For "/DEV1/A,/DEV2/B,/DEV1/C" this builds the groups DEV1 with "/DEV1/A,/DEV1/C" and DEV2 with
// "/DEV2/B". All paths are resolved to kernels before the first connection is opened, so a
// wildcard device throws without side effects.
std::vector<BrokerRoute> BrokerConnectionContext::getClientConnectionsFor(const std::string& pathList) {
  // Each path goes to the data server of its own device.
  std::vector<std::pair<KernelIdentifier, std::string>> groups;
  for (const auto& path : splitPathList(pathList)) {
    KernelIdentifier kernel = kernelForPath(path);
    auto group = std::find_if(groups.begin(), groups.end(), [&](const auto& g) { return g.first == kernel; });
    if (group == groups.end()) {
      groups.emplace_back(std::move(kernel), path);
    } else {
      group->second += "," + path;
    }
  }
  std::vector<BrokerRoute> routes;
  routes.reserve(groups.size());
  for (auto& [kernel, paths] : groups) {
    // If opening fails for one group, the exception ends the call, but connections opened for
    // earlier groups stay with the manager and are reused.
    routes.push_back(BrokerRoute{&getClientConnectionFor(kernel, DeviceInterface::unknown), std::move(paths)});
  }
  return routes;
}

// The returned reference is dropped: what counts is the entry left in the manager, which later
// paths of this device will find.
void BrokerConnectionContext::connectDevice(const std::string& serial, const std::string& interface) {
  getClientConnectionFor(deviceKernel(serial), toDeviceInterface(interface));
}

void BrokerConnectionContext::disconnectDevice(const std::string& serial) {
  manager_->disconnectDevice(deviceKernel(serial));
}

}  // namespace vorlix
