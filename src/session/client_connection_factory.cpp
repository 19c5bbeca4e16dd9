#include "session/client_connection_factory.h"

#include "connection/binmsg/binmsg_connection.h"
#include "foundation/qz_exception.h"

#if VORLIX_HAVE_CAPNP_CONNECTION
#include "connection/capnp/capnp_connection.h"
#endif
#if VORLIX_HAVE_BROKER_CONNECTION
#include "connection/broker/broker_connection.h"
#endif

namespace vorlix {

ClientConnectionFactory::~ClientConnectionFactory() = default;

std::unique_ptr<ClientConnection> MainClientConnectionFactory::makeConnection(
    std::optional<ClientWireProtocol> protocol) {
  return makeClientConnection(protocol);
}

std::unique_ptr<ClientConnection> makeClientConnection(std::optional<ClientWireProtocol> protocol) {
  if (!protocol) {
#if VORLIX_HAVE_BROKER_CONNECTION
    // The broker opens the connection of each data server by the same rule.
    return std::make_unique<BrokerClientConnection>(
        [](ClientWireProtocol server) { return makeClientConnection(server); });
#else
    VORLIX_THROW(QZAPIException("Connecting through an orchestrator (broker) is not available in this build."));
#endif
  }
  if (*protocol == ClientWireProtocol::capnp) {
#if VORLIX_HAVE_CAPNP_CONNECTION
    return std::make_unique<CapnProtoConnection>();
#else
    VORLIX_THROW(QZAPIException("The Cap'n Proto session protocol is not available in this build."));
#endif
  }
  return std::make_unique<BinmsgConnection>();
}

}  // namespace vorlix
