/*
 * Checks which connection class each protocol value yields, and that a session over a broker
 * connection reaches a simulated data server. The first test inspects fresh objects and needs no
 * server. The second registers the server's port with a test orchestrator, then writes and reads
 * one node through the session.
 */
#include "session/client_connection_factory.h"

#include <gtest/gtest.h>

#include "connection/binmsg/binmsg_connection.h"
#include "connection/broker/broker_connection.h"
#include "connection/broker/testsupport/test_orchestrator.h"
#include "connection/capnp/capnp_connection.h"
#include "connection/testsupport/sim_server_process.h"
#include "foundation/client_exception.h"
#include "foundation/node_path.h"
#include "session/client_session.h"

namespace vorlix {
namespace {

TEST(ClientConnectionFactoryTest, TheProtocolChoosesTheImplementation) {
  // The temporary owner lives until the end of the full expression, so the cast sees a live
  // object.
  EXPECT_NE(dynamic_cast<BrokerClientConnection*>(makeClientConnection(std::nullopt).get()), nullptr);
  EXPECT_NE(dynamic_cast<CapnProtoConnection*>(makeClientConnection(ClientWireProtocol::capnp).get()), nullptr);
  for (const auto protocol : {ClientWireProtocol::binmsg, static_cast<ClientWireProtocol>(2),
                              static_cast<ClientWireProtocol>(999)}) {
    auto connection = MainClientConnectionFactory().makeConnection(protocol);
    // An ASSERT, because the checks below dereference the pointer.
    ASSERT_NE(dynamic_cast<BinmsgConnection*>(connection.get()), nullptr);
    // Fresh from the factory: not connected, operations refused.
    EXPECT_FALSE(connection->isConnected());
    EXPECT_THROW(connection->getDoubleData(NodePath("/dev1/oscs/0/freq")), ApiConnectionException);
  }
}

// A session through the orchestrator reaches the binary data server that the
// orchestrator names for the device.
TEST(ClientConnectionFactoryTest, TheBrokerOpensItsDataServersByTheSameRule) {
  auto server = vorlix::testing::startSimServer();
  testsupport::TestOrchestrator orchestrator;
  // The name registered here is also the first element of the node paths below.
  orchestrator.setKernel("dev1234", testsupport::TestKernel{"127.0.0.1", server->port(), 0});
  ClientSession session("127.0.0.1", orchestrator.port(), makeClientConnection(std::nullopt), QZ_API_LEVEL_6);
  session.connect();
  EXPECT_FALSE(session.checksServerRevision());
  session.setDouble(NodePath("/dev1234/oscs/0/freq"), 1.25e6);
  EXPECT_EQ(session.getDouble(NodePath("/dev1234/oscs/0/freq")), 1.25e6);
  EXPECT_EQ(server->sessionCount(), 1u);
}

}  // namespace
}  // namespace vorlix
