/*
 * Builds binary connections to a simulated server on the loopback address, starting from one set
 * of two-second limits. connectTo returns a connection that is already connected; if connect
 * throws, the unique_ptr frees it.
 */
#include "connection/testsupport/binmsg_test_client.h"

#include <chrono>

namespace vorlix::testing {

using namespace std::chrono_literals;

BinmsgTimeouts shortTimeouts() {
  BinmsgTimeouts timeouts;
  timeouts.reply = 2000ms;
  timeouts.device = 2000ms;
  timeouts.sync = 2000ms;
  timeouts.echo = 2000ms;
  timeouts.transport.connect = 2000ms;
  timeouts.transport.readLine = 2000ms;
  return timeouts;
}

std::unique_ptr<BinmsgConnection> connectTo(const simserver::SimServer& server, QZAPIVersion_enum level,
                                            BinmsgTimeouts timeouts) {
  auto connection = std::make_unique<BinmsgConnection>(timeouts);
  connection->connect("127.0.0.1", server.port(), level);
  return connection;
}

std::unique_ptr<BinmsgConnection> connectWithShortStallLimits(const simserver::SimServer& server) {
  BinmsgTimeouts timeouts = shortTimeouts();
  // Only the transfer limits change; connect, reply and the other waits keep their two seconds,
  // well above the 200 ms failure limit.
  timeouts.transport.transferReport = 50ms;
  timeouts.transport.transferFail = 200ms;
  return connectTo(server, QZ_API_LEVEL_6, timeouts);
}

simserver::SimServerOptions withRevision(uint32_t revision) {
  simserver::SimServerOptions options;
  options.revision = revision;
  return options;
}

}  // namespace vorlix::testing
