// The one rule by which the library chooses the implementation of a data-server
// connection from a wire protocol.
#pragma once

#include <memory>
#include <optional>

#include "foundation/text_utils.h"

namespace vorlix {

class ClientConnection;

class ClientConnectionFactory {
 public:
  virtual ~ClientConnectionFactory();
  virtual std::unique_ptr<ClientConnection> makeConnection(std::optional<ClientWireProtocol> protocol) = 0;
};

class MainClientConnectionFactory final : public ClientConnectionFactory {
 public:
  std::unique_ptr<ClientConnection> makeConnection(std::optional<ClientWireProtocol> protocol) override;
};

// No protocol: the connection through the orchestrator (broker); capnp: the Cap'n
// Proto connection; any other value: the binary-protocol connection. The
// connection is not connected.
std::unique_ptr<ClientConnection> makeClientConnection(std::optional<ClientWireProtocol> protocol);

}  // namespace vorlix
