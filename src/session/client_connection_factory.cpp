/*
 * Creates the connection object for a wire protocol in one free function, to which the factory
 * class only forwards.
 */
#include "session/client_connection_factory.h"

#include "connection/binmsg/binmsg_connection.h"
#include "connection/broker/broker_connection.h"
#include "connection/capnp/capnp_connection.h"

namespace vorlix {

ClientConnectionFactory::~ClientConnectionFactory() = default;

std::unique_ptr<ClientConnection> MainClientConnectionFactory::makeConnection(
    std::optional<ClientWireProtocol> protocol) {
  return makeClientConnection(protocol);
}

std::unique_ptr<ClientConnection> makeClientConnection(std::optional<ClientWireProtocol> protocol) {
  // The callback below passes a plain protocol, so the nested call cannot enter this branch again.
  if (!protocol) {
    // The broker opens the connection of each data server by the same rule.
    return std::make_unique<BrokerClientConnection>(
        [](ClientWireProtocol server) { return makeClientConnection(server); });
  }
  if (*protocol == ClientWireProtocol::capnp) return std::make_unique<CapnProtoConnection>();
  // Values outside the enumeration, such as 999, end here too.
  return std::make_unique<BinmsgConnection>();
}

}  // namespace vorlix
