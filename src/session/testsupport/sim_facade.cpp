/*
 * Opens a session facade on loopback over the binary protocol, and forwards or wraps small calls
 * that facade tests need.
 */
#include "session/testsupport/sim_facade.h"

#include <exception>

#include "connection/client_connection.h"
#include "foundation/text_utils.h"
#include "session/client_connection_factory.h"

namespace vorlix::testsupport {

std::unique_ptr<ApiSession> openBinaryFacade(uint16_t port, QZAPIVersion_enum apiLevel) {
  auto facade = std::make_unique<ApiSession>();
  facade->open("127.0.0.1", port, makeClientConnection(ClientWireProtocol::binmsg), apiLevel, std::string());
  return facade;
}

bool waitFor(const std::function<bool()>& condition, std::chrono::milliseconds limit) {
  return testing::waitFor(condition, limit);
}

std::string failureText(const std::function<void()>& call) {
  try {
    call();
  } catch (const std::exception& error) {
    // Only exceptions derived from std::exception become text; others pass through to the caller.
    // One with an empty text looks the same as no exception.
    return error.what();
  }
  return {};
}

}  // namespace vorlix::testsupport
