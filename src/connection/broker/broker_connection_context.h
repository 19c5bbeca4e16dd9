// The broker's link to the orchestrator and its table of data-server connections.
#pragma once

#include <kj/async.h>

#include <memory>
#include <string>
#include <vector>

#include "connection/broker/broker_connection.h"
#include "connection/broker/orchestrator.h"
#include "foundation/exception_or.h"

namespace capnp {
class EzRpcClient;
}

namespace vorlix {

// The data-server connections, one per kernel, in the order they were opened.
class BrokerConnectionManager {
 public:
  BrokerConnectionManager(vorlix_capnp::Orchestrator::Client orchestrator,
                          BrokerClientConnection::ConnectionMaker connectionFactory, QZAPIVersion_enum apiLevel);
  ~BrokerConnectionManager();

  ClientConnection* find(const detail::KernelIdentifier& kernel) const;
  // Asks the orchestrator where the kernel's data server listens.
  kj::Promise<utils::ts::ExceptionOr<KernelDescriptor>> askOrchestrator(const detail::KernelIdentifier& kernel,
                                                                        DeviceInterface interface);
  // Opens and connects the data-server connection of the kernel. A connection that
  // fails to connect is not kept, so that the next lookup tries again.
  ClientConnection& open(const detail::KernelIdentifier& kernel, const KernelDescriptor& descriptor);
  void disconnectDevice(const detail::KernelIdentifier& kernel);
  std::vector<ClientConnection*> allConnections() const;

 private:
  struct Entry {
    detail::KernelIdentifier kernel;
    std::unique_ptr<ClientConnection> connection;
  };

  // Destroyed in reverse order: the factory, the orchestrator, then the connections.
  std::vector<Entry> connections_;
  vorlix_capnp::Orchestrator::Client orchestrator_;
  std::unique_ptr<BrokerClientConnection::ConnectionMaker> connectionFactory_;
  QZAPIVersion_enum apiLevel_;
};

// The paths of a path list that go to one data-server connection.
struct BrokerRoute {
  ClientConnection* connection;
  std::string paths;
};

class BrokerConnectionContext {
 public:
  BrokerConnectionContext(const std::string& host, uint16_t port, BrokerClientConnection::ConnectionMaker maker,
                          QZAPIVersion_enum apiLevel);
  ~BrokerConnectionContext();

  void connectDevice(const std::string& serial, const std::string& interface);
  void disconnectDevice(const std::string& serial);
  // The connections for the paths of a path list, one per kernel, in the order in
  // which the list first names them, each with its paths.
  std::vector<BrokerRoute> getClientConnectionsFor(const std::string& pathList);
  ClientConnection& getClientConnectionFor(const detail::KernelIdentifier& kernel, DeviceInterface interface);
  std::vector<ClientConnection*> allConnections() const { return manager_->allConnections(); }

 private:
  std::unique_ptr<capnp::EzRpcClient> rpcClient_;
  std::unique_ptr<BrokerConnectionManager> manager_;
};

// The kernel whose data server serves the path: the orchestrator's own for "/qz/..."
// paths, else the device of the first level.
detail::KernelIdentifier kernelForPath(const std::string& path);

}  // namespace vorlix
