#include "connection/broker/broker_connection.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <cstring>
#include <set>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "connection/broker/testsupport/test_orchestrator.h"
#include "connection/capnp/capnp_connection.h"
#include "connection/capnp/testsupport/test_session_server.h"
#include "foundation/testsupport/log_messages.h"
#include "connection/testsupport/sim_server_process.h"
#include "foundation/client_exception.h"
#include "foundation/device_serial.h"
#include "foundation/node_path.h"
#include "nodedata/qz_event.h"
#include "foundation/testsupport/expect_throw.h"

namespace vorlix {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::UnorderedElementsAre;
using testsupport::TestKernel;
using testsupport::TestOrchestrator;
using testsupport::TestSessionServer;
using testsupport::TestValue;

// Raw protocol number for TestKernel. It stays a plain integer so that a test can also enter a
// number outside the enumeration, such as 7.
constexpr uint16_t kCapnp = 1;


// An orchestrator and two Cap'n Proto data servers: device 1234 and the
// orchestrator's own nodes on the first, device 5678 on the second.
class BrokerTest : public ::testing::Test {
 protected:
  // The kernels take their ports from the servers, which already run as fixture members.
  // Connecting the broker sends the orchestrator no lookup, and the tests that expect an empty or
  // exact request log depend on that.
  void SetUp() override {
    first_.setNode("/dev1234/oscs/0/freq", TestValue(1.5e6));
    first_.setNode("/dev1234/demods/0/rate", TestValue(int64_t{1000}));
    first_.setNode("/qz/about/revision", TestValue(int64_t{22080035048}));
    second_.setNode("/dev5678/oscs/0/freq", TestValue(2.5e6));
    orchestrator_.setKernel("dev1234", TestKernel{"127.0.0.1", first_.port(), kCapnp});
    orchestrator_.setKernel("dev5678", TestKernel{"127.0.0.1", second_.port(), kCapnp});
    orchestrator_.setSelfKernel(TestKernel{"127.0.0.1", first_.port(), kCapnp});
    broker_.connect("127.0.0.1", orchestrator_.port(), QZ_API_LEVEL_5);
    event_ = std::make_unique<QZEvent>();
  }

  // Notes the protocol before building the connection, so the size of made_ is the number of
  // connections the broker has asked for. The result speaks Cap'n Proto whatever the protocol,
  // which fits the two servers of this fixture.
  std::unique_ptr<ClientConnection> make(ClientWireProtocol protocol) {
    made_.push_back(protocol);
    return std::make_unique<CapnProtoConnection>();
  }

  // Captures from trace level up, because some tests look for debug messages.
  testing::LogMessages log_{logging::Severity::trace};
  TestOrchestrator orchestrator_;
  TestSessionServer first_;
  TestSessionServer second_;
  std::vector<ClientWireProtocol> made_;
  // Declared after the servers and made_, so it is destroyed before them: its factory writes to
  // made_, and its connections should end while the servers still exist.
  BrokerClientConnection broker_{[this](ClientWireProtocol p) { return make(p); }};
  // Lives on the heap because an event has room for 262,144 records of 16 bytes, which is 4 MiB.
  std::unique_ptr<QZEvent> event_;
};

// Before connect() the plain queries still answer, with API level 6 as the default, while
// operations that need a data server or the orchestrator throw one common text.
TEST(BrokerUnconnected, RefusesWhatNeedsTheOrchestrator) {
  BrokerClientConnection broker([](ClientWireProtocol) { return std::make_unique<CapnProtoConnection>(); });
  EXPECT_FALSE(broker.isConnected());
  EXPECT_EQ(broker.apiLevel(), QZ_API_LEVEL_6);
  EXPECT_FALSE(broker.checksServerRevision());
  EXPECT_TRUE(broker.hasHighLevelGetSupport());
  auto event = std::make_unique<QZEvent>();
  // Wrapped as functions so that one loop can hold them to the same exception type and text.
  const std::vector<std::function<void()>> calls = {
      [&] { broker.sync(); },
      [&] { broker.poll(*event, 1); },
      [&] { broker.getDoubleData(NodePath("/dev1234/x")); },
      [&] { broker.listNodes(NodePaths("/dev1234"), 0); },
      [&] { broker.connectDevice("dev1234", "1GbE", ""); },
      [&] { broker.disconnectDevice("dev1234"); },
  };
  for (const auto& call : calls) {
    EXPECT_EQ(vorlix::testing::thrownText<QZAPIException>(call), "Broker not connected to a data server/orchestrator.");
  }
}

// These operations throw even on a connected broker. The empty request log at the end shows that
// they do so before any lookup, including those that name a device.
TEST_F(BrokerTest, UnimplementedOperationsFailWithTheirTexts) {
  struct Case {
    std::string text;
    std::function<void()> call;
  };
  auto& b = broker_;
  const Case cases[] = {
      {"isTamberServer not implemented", [&] { b.isTamberServer(); }},
      {"setCancelCallback not implemented", [&] { b.setCancelCallback({}); }},
      {"setProgressCallback not implemented", [&] { b.setProgressCallback({}); }},
      {"updateDevices not implemented", [&] { b.updateDevices(); }},
      {"echoDevice not implemented", [&] { b.echoDevice("dev1234"); }},
      {"listNodesJson not implemented", [&] { b.listNodesJson(NodePaths("/dev1234"), 0); }},
      {"hasTransactionSupport not implemented", [&] { b.hasTransactionSupport(); }},
      {"beginTransaction not implemented", [&] { b.beginTransaction(); }},
      {"endTransaction not implemented", [&] { b.endTransaction(); }},
  };
  for (const auto& c : cases) EXPECT_EQ(vorlix::testing::thrownText<QZException>(c.call), c.text);
  EXPECT_TRUE(orchestrator_.requests().empty());
}

// Follows one device from its first lookup to the reuse of its connection, then adds a second
// device to show that each kernel is looked up on its own.
TEST_F(BrokerTest, ADevicePathGoesToTheServerTheOrchestratorNames) {
  EXPECT_EQ(broker_.apiLevel(), QZ_API_LEVEL_5);
  EXPECT_EQ(broker_.getDoubleData(NodePath("/dev1234/oscs/0/freq")), 1.5e6);
  // The orchestrator knows devices by the lower-case id, whatever the serial's own text.
  EXPECT_EQ(DeviceSerial("dev1234").toString(), "DEV1234");
  // A lookup caused by a path has no interface to name, so it goes out as 4, the same number that
  // an unrecognised interface name gets.
  EXPECT_THAT(orchestrator_.requests(), ElementsAre("getKernelInfo dev1234 interface=4 autoLaunchDisabled=0"));
  EXPECT_THAT(made_, ElementsAre(ClientWireProtocol::capnp));
  EXPECT_TRUE(log_.contains("info", "Connection to dev1234 will be handled by server at 127.0.0.1:" +
                                        std::to_string(first_.port()) + " over capnp"));

  // Later operations on the device, in any letter case, ask nothing more.
  EXPECT_EQ(broker_.getIntegerData(NodePath("/DEV1234/demods/0/rate")), 0 + 1000);
  // The write is checked in the server's own node table rather than read back through the broker,
  // which proves that it arrived there. The request count stays at 1 because the open connection
  // is found by serial.
  broker_.setIntegerData(NodePath("/dev1234/demods/0/rate"), 2000, SetValueMode::normal);
  EXPECT_EQ(first_.node("/dev1234/demods/0/rate"), TestValue(int64_t{2000}));
  EXPECT_EQ(orchestrator_.requests().size(), 1u);

  EXPECT_EQ(broker_.getDoubleData(NodePath("/dev5678/oscs/0/freq")), 2.5e6);
  EXPECT_THAT(orchestrator_.requests(), ElementsAre("getKernelInfo dev1234 interface=4 autoLaunchDisabled=0",
                                                    "getKernelInfo dev5678 interface=4 autoLaunchDisabled=0"));
}

// Paths under /qz belong to no device, so the broker asks getSelfKernelInfo instead of
// getKernelInfo. Both spellings lead to the same kernel, hence a single request for two reads.
TEST_F(BrokerTest, TheServersOwnNodesGoThroughTheOrchestratorsKernel) {
  EXPECT_EQ(broker_.getIntegerData(NodePath("/qz/about/revision")), 22080035048);
  EXPECT_EQ(broker_.getIntegerData(NodePath("/QZ/about/revision")), 22080035048);
  EXPECT_THAT(orchestrator_.requests(), ElementsAre("getSelfKernelInfo"));
  EXPECT_TRUE(log_.contains("info", "Connection to orchestrator kernel will be handled by server at 127.0.0.1:" +
                                        std::to_string(first_.port()) + " over capnp"));
}

// Covers three ways a lookup can fail: an error result, a results struct with nothing in it, and a
// descriptor whose protocol number is unknown. In each case the factory must not have been called,
// which the empty made_ confirms at the end.
TEST_F(BrokerTest, OrchestratorFailuresReachTheCaller) {
  orchestrator_.failDevice("dev42", 4 /* deviceNotFound */, "Device dev42 is not known.");
  orchestrator_.answerEmpty("dev43");
  // The port is a live one, so the protocol number 7 is the only thing that can make this lookup
  // fail.
  orchestrator_.setKernel("dev44", TestKernel{"127.0.0.1", first_.port(), 7});
  try {
    broker_.getDoubleData(NodePath("/dev42/oscs/0/freq"));
    FAIL() << "no exception";
  } catch (const ApiServerException& e) {
    // The orchestrator's code 4 reaches the caller as 0x800E, and its message is kept as extended
    // information.
    EXPECT_EQ(e.getCode(), 0x800E);
    EXPECT_THAT(e.what(), HasSubstr("Extended information: Device dev42 is not known."));
  }
  EXPECT_THAT(vorlix::testing::thrownText<ApiInternalException>([&] { broker_.getDoubleData(NodePath("/dev43/x")); }),
              HasSubstr("Received non-conformant response from orchestrator."));
  EXPECT_TRUE(log_.contains("debug", "Orchestrator returned an empty response, which is not allowed"));
  EXPECT_THAT(vorlix::testing::thrownText<QZException>([&] { broker_.getDoubleData(NodePath("/dev44/x")); }),
              HasSubstr("Unknown client wire protocol"));
  EXPECT_TRUE(made_.empty());
}

// The first level is checked while the path is turned into a kernel, so a bad one fails without a
// request to the orchestrator. The text shows the serial in upper case: "foo" is reported as
// 'FOO'.
TEST_F(BrokerTest, TheDeviceLevelMustNameOneDevice) {
  EXPECT_EQ(vorlix::testing::thrownText<QZException>([&] { broker_.getDoubleData(NodePath("/dev*/oscs/0/freq")); }),
            "Wildcards in device serials are not supported");
  EXPECT_EQ(vorlix::testing::thrownText<QZException>([&] { broker_.getDoubleData(NodePath("/foo/oscs/0/freq")); }),
            "Invalid device serial supplied ('FOO').");
  EXPECT_TRUE(orchestrator_.requests().empty());
  // A wildcard further down is the data server's business.
  EXPECT_THAT(vorlix::testing::thrownText<ApiInternalException>([&] { broker_.subscribe(NodePath("/dev1234/demods/*/x")); }),
              HasSubstr("Subscription using wildcards is not supported."));
}

// Checks the interface argument by the number that goes out on the wire.
TEST_F(BrokerTest, ConnectDeviceAsksWithTheInterfaceItNames) {
  // A lower-case "usb" and a padded " none " are still recognised, an empty name counts as none,
  // and an unrecognised name is sent as 4 instead of being refused.
  const std::pair<std::string, int> cases[] = {
      {"1GbE", 2}, {"usb", 1}, {"PCIe", 3}, {"", 0}, {" none ", 0}, {"Bluetooth", 4},
  };
  int serial = 100;
  for (const auto& [interface, wire] : cases) {
    // Each case needs a fresh device, dev101 to dev106, because a device that is already connected
    // causes no request.
    const std::string device = "dev" + std::to_string(++serial);
    orchestrator_.setKernel(device, TestKernel{"127.0.0.1", second_.port(), kCapnp});
    broker_.connectDevice(device, interface, "ignored");
    EXPECT_EQ(orchestrator_.requests().back(),
              "getKernelInfo " + device + " interface=" + std::to_string(wire) + " autoLaunchDisabled=0")
        << interface;
  }
  const size_t asked = orchestrator_.requests().size();
  // dev101 was opened with 1GbE in the first round. Naming USB now neither asks again nor replaces
  // the connection.
  broker_.connectDevice("DEV101", "USB", "");  // known already
  EXPECT_EQ(orchestrator_.requests().size(), asked);
  EXPECT_EQ(vorlix::testing::thrownText<QZException>([&] { broker_.connectDevice("dev1*", "USB", ""); }),
            "Wildcards in device serials are not supported");
}

// Two lookups and two factory calls for two reads show that the disconnect removed the entry
// itself, so no stale connection is reused. The upper-case spelling must find the entry made
// through the lower-case path.
TEST_F(BrokerTest, DisconnectDeviceDropsTheConnectionSoTheNextUseAsksAgain) {
  broker_.disconnectDevice("dev1234");  // unknown: only logged
  EXPECT_TRUE(log_.contains("debug", "Attempt to disconnect non-existent device from broker. deviceId: dev1234"));
  broker_.getDoubleData(NodePath("/dev1234/oscs/0/freq"));
  broker_.disconnectDevice("DEV1234");
  broker_.getDoubleData(NodePath("/dev1234/oscs/0/freq"));
  EXPECT_EQ(orchestrator_.requests().size(), 2u);
  EXPECT_EQ(made_.size(), 2u);
}

// Each server gets one request with its own paths joined, even where another device's path stands
// between them in the list.
TEST_F(BrokerTest, APathListIsSplitByDevice) {
  EXPECT_THAT(broker_.listNodes(NodePaths("/dev1234/oscs,/dev5678/oscs,/dev1234/demods"), 0),
              UnorderedElementsAre("/dev1234/oscs/0/freq", "/dev5678/oscs/0/freq", "/dev1234/demods/0/rate"));
  EXPECT_THAT(first_.requests(), ElementsAre("listNodes /dev1234/oscs,/dev1234/demods flags=0"));
  EXPECT_THAT(second_.requests(), ElementsAre("listNodes /dev5678/oscs flags=0"));

  // Here dev5678 is named first, so its event comes first: results follow the order in which the
  // list first names each device.
  auto events = broker_.getNodeEvents(NodePaths("/dev5678/oscs/0/freq,/dev1234/oscs/0/freq"), 0);
  ASSERT_EQ(events.size(), 2u);
  // Both events are written into the same QZEvent in turn, so the path has to be checked before
  // the next populate().
  events[0]->populate(*event_);
  EXPECT_STREQ(event_->path, "/DEV5678/OSCS/0/FREQ");
  events[1]->populate(*event_);
  EXPECT_STREQ(event_->path, "/DEV1234/OSCS/0/FREQ");
}

// Starts with no connection, then polls two subscribed devices through one call site, and ends
// with a poll that finds nothing left.
TEST_F(BrokerTest, PollDeliversTheSubscriptionsOfEveryDevice) {
  // Stale values, put there so that the checks below prove that an empty poll clears the type and
  // the count.
  event_->valueType = 32;
  event_->count = 1;
  EXPECT_EQ(broker_.poll(*event_, 5), 0u);  // no connection yet: an empty event at once
  EXPECT_EQ(event_->valueType, 0u);
  EXPECT_EQ(event_->count, 0u);

  broker_.subscribe(NodePath("/dev1234/demods/0/x"));
  broker_.subscribe(NodePath("/dev5678/demods/0/x"));
  // The two values pushed together for one node arrive as a single event with count 2, while the
  // other device delivers its own event with count 1.
  auto toFirst = first_.push("/dev1234/demods/0/x", {{1, TestValue(1.0)}, {2, TestValue(2.0)}});
  auto toSecond = second_.push("/dev5678/demods/0/x", {{1, TestValue(10.0)}});
  std::vector<std::string> delivered;
  // One poll returns one event, so two devices take two polls. Which device comes first is not
  // fixed, hence the unordered comparison.
  for (int i = 0; i < 2; ++i) {
    broker_.poll(*event_, 1000);
    delivered.push_back(std::string(event_->path) + " x" + std::to_string(event_->count));
  }
  EXPECT_THAT(delivered, UnorderedElementsAre("/DEV1234/DEMODS/0/X x2", "/DEV5678/DEMODS/0/X x1"));
  EXPECT_EQ(toFirst.get(), "");
  EXPECT_EQ(toSecond.get(), "");

  event_->valueType = 32;
  EXPECT_EQ(broker_.poll(*event_, 10), 0u);
  EXPECT_EQ(event_->valueType, 0u);
  EXPECT_EQ(event_->count, 0u);
}

// The two reads come first because they open the connections that sync() then goes through. On
// each server the sync shows up as a read of /raw/stats/sync. After disconnect() the broker fails
// with the same text as one that was never connected.
TEST_F(BrokerTest, SyncReachesEveryDataServerAndDisconnectDropsThemAll) {
  broker_.getDoubleData(NodePath("/dev1234/oscs/0/freq"));
  broker_.getDoubleData(NodePath("/dev5678/oscs/0/freq"));
  broker_.sync();
  EXPECT_EQ(first_.requests().back(), "getValue /raw/stats/sync");
  EXPECT_EQ(second_.requests().back(), "getValue /raw/stats/sync");

  broker_.disconnect();
  EXPECT_FALSE(broker_.isConnected());
  EXPECT_THAT(vorlix::testing::thrownText<QZAPIException>([&] { broker_.getDoubleData(NodePath("/dev1234/oscs/0/freq")); }),
              "Broker not connected to a data server/orchestrator.");
}

// connect() succeeds and isConnected() is true although nobody listens, so an unreachable
// orchestrator only shows at the first operation that needs a lookup.
TEST(BrokerOrchestratorGone, TheFirstLookupFailsWithAConnectionError) {
  uint16_t port = 0;
  {
    // Created only to obtain a port that was in use a moment ago; the server is gone when the
    // block ends.
    TestOrchestrator gone;
    port = gone.port();
  }
  BrokerClientConnection broker([](ClientWireProtocol) { return std::make_unique<CapnProtoConnection>(); });
  broker.connect("127.0.0.1", port, QZ_API_LEVEL_6);
  EXPECT_TRUE(broker.isConnected());
  EXPECT_THAT(vorlix::testing::thrownText<ApiConnectionException>([&] { broker.getDoubleData(NodePath("/dev1/x")); }),
              HasSubstr("QZAPIConnectionException"));
}

// The default broker opens binary connections to the simulated data server and
// Cap'n Proto connections to the test server, as the orchestrator says.
TEST(BrokerWithBinaryServers, RoutesAndPollsEveryKindOfDataServer) {
  // Uses the broker's default factory, so the protocol number in the kernel table decides the kind
  // of connection: 0 for the simulated server, 1 for the Cap'n Proto one.
  simserver::SimServerOptions options;
  options.devices = {"dev1234"};
  auto binary = vorlix::testing::startSimServer(options);
  TestSessionServer capnp;
  TestOrchestrator orchestrator;
  orchestrator.setKernel("dev1234", TestKernel{"127.0.0.1", binary->port(), 0});
  orchestrator.setKernel("dev5678", TestKernel{"127.0.0.1", capnp.port(), kCapnp});

  BrokerClientConnection broker;
  broker.connect("127.0.0.1", orchestrator.port(), QZ_API_LEVEL_6);
  broker.setDoubleData(NodePath("/dev1234/oscs/0/freq"), 2.5e5, SetValueMode::sync);
  EXPECT_EQ(broker.getDoubleData(NodePath("/dev1234/oscs/0/freq")), 2.5e5);
  // The write and the read went through the same session.
  EXPECT_EQ(binary->sessionCount(), 1u);

  broker.subscribe(NodePath("/dev1234/demods/0/sample"));
  broker.subscribe(NodePath("/dev5678/demods/0/x"));
  auto pushed = capnp.push("/dev5678/demods/0/x", {{1, TestValue(1.0)}});
  auto event = std::make_unique<QZEvent>();
  std::set<std::string> seen;
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(3);
  // The same device may deliver several events before the other one does, so the loop collects
  // distinct devices until it has two, and gives up after three seconds instead of hanging.
  while (seen.size() < 2 && std::chrono::steady_clock::now() < until) {
    const uint64_t bytes = broker.poll(*event, 100);
    if (event->valueType == 0) continue;
    EXPECT_GT(bytes, 0u);
    // Eight characters cover the device level: "/dev1234/demods/0/sample" is kept as "/dev1234".
    seen.insert(std::string(event->path).substr(0, 8));
  }
  // The Cap'n Proto side fills event paths in upper case, while the binary server's path keeps its
  // lower case.
  EXPECT_EQ(seen, (std::set<std::string>{"/dev1234", "/DEV5678"}));
  EXPECT_EQ(pushed.get(), "");
}

// The first read gets a dead port and fails. Since the failed connection is not kept, the next
// read asks the orchestrator again and picks up the new port.
TEST(BrokerWithBinaryServers, AServerThatCouldNotBeReachedIsAskedForAgain) {
  uint16_t deadPort = 0;
  {
    auto gone = vorlix::testing::startSimServer();
    deadPort = gone->port();
  }
  auto server = vorlix::testing::startSimServer();
  TestOrchestrator orchestrator;
  orchestrator.setKernel("dev1234", TestKernel{"127.0.0.1", deadPort, 0});

  BrokerClientConnection broker;
  broker.connect("127.0.0.1", orchestrator.port(), QZ_API_LEVEL_6);
  EXPECT_THROW(broker.getDoubleData(NodePath("/dev1234/oscs/0/freq")), QZException);

  orchestrator.setKernel("dev1234", TestKernel{"127.0.0.1", server->port(), 0});
  broker.getDoubleData(NodePath("/dev1234/oscs/0/freq"));
  EXPECT_EQ(orchestrator.requests().size(), 2u);
  broker.getDoubleData(NodePath("/dev1234/oscs/0/freq"));
  // The third read adds no request, because the connection that succeeded is kept.
  EXPECT_EQ(orchestrator.requests().size(), 2u);
}

}  // namespace
}  // namespace vorlix
