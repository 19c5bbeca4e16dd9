#include "session/module_broker_connection.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <ostream>
#include <string>
#include <vector>

#include "connection/binmsg/message_type.h"
#include "connection/broker/testsupport/test_orchestrator.h"
#include "connection/testsupport/sim_server_process.h"
#include "foundation/client_exception.h"
#include "foundation/node_path.h"
#include "foundation/qz_exception.h"
#include "session/path_helpers.h"

namespace vorlix {
namespace {

using testsupport::TestKernel;
using testsupport::TestOrchestrator;

constexpr uint16_t kBinmsg = 0;
constexpr uint16_t kCapnp = 1;
const std::string kWave = "/waveform/waves/0";

size_t requestsReceived(const simserver::SimServer& server, MessageType type) {
  const std::vector<uint16_t> types = server.requestTypes();
  return static_cast<size_t>(std::count(types.begin(), types.end(), toWire(type)));
}

size_t syncsReceived(const simserver::SimServer& server) { return requestsReceived(server, MessageType::Sync); }

std::unique_ptr<simserver::SimServer> serverOf(const std::string& device) {
  simserver::SimServerOptions options;
  options.devices = {device + ":VeskAWG"};
  return vorlix::testing::startSimServer(options);
}

struct CancelWhenAsked final : CancelCallback {
  bool cancelRequested() override { return cancel; }
  bool cancel = false;
};

struct Progress final : ProgressCallback {
  void progress(double fraction) override { reported.push_back(fraction); }
  std::vector<double> reported;
};

// Two data servers, each serving one device, behind one orchestrator.
class ModuleBrokerConnectionTest : public ::testing::Test {
 protected:
  void SetUp() override {
    orchestrator_.setKernel("dev1234", TestKernel{"127.0.0.1", first_->port(), kBinmsg});
    orchestrator_.setKernel("dev2345", TestKernel{"127.0.0.1", second_->port(), kBinmsg});
    connection_.connect("127.0.0.1", orchestrator_.port(), QZ_API_LEVEL_6);
  }

  void writeWave(const std::string& device) {
    const std::vector<double> wave(40000, 0.25);
    connection_.setVector(NodePath("/" + device + "/awgs/0" + kWave), wave.data(), QZ_VECTOR_ELEMENT_TYPE_DOUBLE,
                          wave.size(), SetValueMode::normal);
  }

  std::unique_ptr<simserver::SimServer> first_ = serverOf("dev1234");
  std::unique_ptr<simserver::SimServer> second_ = serverOf("dev2345");
  TestOrchestrator orchestrator_;
  ModuleBrokerConnection connection_;
};

// A module speaks the binary protocol to every data server, also to one the
// orchestrator names with the Cap'n Proto protocol.
class ModuleBrokerConnectionProtocolTest : public ::testing::TestWithParam<uint16_t> {};

TEST_P(ModuleBrokerConnectionProtocolTest, DataServersAreReachedOverTheBinaryProtocol) {
  auto server = vorlix::testing::startSimServer();
  TestOrchestrator orchestrator;
  orchestrator.setKernel("dev1234", TestKernel{"127.0.0.1", server->port(), GetParam()});
  ModuleBrokerConnection connection;
  connection.connect("127.0.0.1", orchestrator.port(), QZ_API_LEVEL_6);
  EXPECT_EQ(connection.getDoubleData(NodePath("/dev1234/oscs/0/freq")), 1e5);
  EXPECT_EQ(server->sessionCount(), 1u);
}

INSTANTIATE_TEST_SUITE_P(NamedProtocols, ModuleBrokerConnectionProtocolTest, ::testing::Values(kBinmsg, kCapnp),
                         [](const auto& info) { return std::string(info.param == kBinmsg ? "binmsg" : "capnp"); });

// The echo of a device is the echo of its data server's binary connection (a
// sync towards a data server), opened for it when there is none yet; the other
// server hears nothing of it.
TEST_F(ModuleBrokerConnectionTest, AnEchoGoesToTheDataServerOfItsDevice) {
  connection_.echoDevice("dev2345");
  EXPECT_EQ(syncsReceived(*second_), 1u);
  EXPECT_EQ(first_->sessionCount(), 0u);

  connection_.echoDevice("DEV1234");
  connection_.echoDevice("dev1234");
  EXPECT_EQ(syncsReceived(*first_), 2u);
  EXPECT_EQ(syncsReceived(*second_), 1u);
  EXPECT_EQ(orchestrator_.requests().size(), 2u);
}

TEST_F(ModuleBrokerConnectionTest, AnEchoFailsAsALookupOfItsDeviceFails) {
  orchestrator_.failDevice("dev999", 3, "no such device");
  try {
    connection_.echoDevice("dev999");
    FAIL() << "the echo of an unknown device did not fail";
  } catch (const ApiServerException& error) {
    EXPECT_EQ(error.getCode(), 0x800E);
    EXPECT_NE(std::string(error.what()).find("no such device"), std::string::npos) << error.what();
  }
  EXPECT_THROW(connection_.echoDevice("dev*"), QZException);
  EXPECT_EQ(syncsReceived(*first_) + syncsReceived(*second_), 0u);
}

// An unsubscribe of any device ("*", or a wildcard in the device level) reaches
// every data server open, as it would reach the one server of a binary session;
// with none open it sends nothing and asks the orchestrator nothing.
struct AnyDevice {
  const char* name;
  const char* path;
};

void PrintTo(const AnyDevice& any, std::ostream* out) { *out << any.path; }

class ModuleBrokerConnectionAnyDeviceTest : public ModuleBrokerConnectionTest,
                                            public ::testing::WithParamInterface<AnyDevice> {};

TEST_P(ModuleBrokerConnectionAnyDeviceTest, AnUnsubscribeOfAnyDeviceReachesEveryDataServerOpen) {
  const NodePath anyDevice(GetParam().path);
  EXPECT_TRUE(connection_.unsubscribe(anyDevice).empty());
  EXPECT_TRUE(orchestrator_.requests().empty());

  connection_.subscribe(NodePath("/dev1234/oscs/0/freq"));
  connection_.subscribe(NodePath("/dev2345/oscs/0/freq"));
  std::vector<std::string> unsubscribed = connection_.unsubscribe(anyDevice);
  for (std::string& path : unsubscribed) path = toLowerPath(path);
  EXPECT_EQ(unsubscribed, (std::vector<std::string>{"/dev1234/oscs/0/freq", "/dev2345/oscs/0/freq"}));
  EXPECT_EQ(requestsReceived(*first_, MessageType::Unsubscribe), 1u);
  EXPECT_EQ(requestsReceived(*second_, MessageType::Unsubscribe), 1u);
  EXPECT_EQ(orchestrator_.requests().size(), 2u);

  // A path of one device still goes to that device's server alone.
  connection_.unsubscribe(NodePath("/dev2345/oscs/0/freq"));
  EXPECT_EQ(requestsReceived(*first_, MessageType::Unsubscribe), 1u);
  EXPECT_EQ(requestsReceived(*second_, MessageType::Unsubscribe), 2u);
}

INSTANTIATE_TEST_SUITE_P(Patterns, ModuleBrokerConnectionAnyDeviceTest,
                         ::testing::Values(AnyDevice{"everything", "*"}, AnyDevice{"everythingFromTheRoot", "/*"},
                                           AnyDevice{"aNodeOfEveryDevice", "/*/oscs/0/freq"},
                                           AnyDevice{"aNodeOfDevicesLike", "/dev*/oscs/0/freq"}),
                         [](const auto& info) { return std::string(info.param.name); });

// The callbacks of long operations reach the data-server connections open when
// they are set and those opened later; a callback its owner released is no
// longer asked.
TEST_F(ModuleBrokerConnectionTest, CallbacksReachEveryDataServerConnection) {
  writeWave("dev1234");  // opened before the callbacks are set

  auto cancel = std::make_shared<CancelWhenAsked>();
  auto progress = std::make_shared<Progress>();
  connection_.setCancelCallback(cancel);
  connection_.setProgressCallback(progress);
  for (const std::string device : {"dev1234", "dev2345"}) {
    SCOPED_TRACE(device);
    progress->reported.clear();
    writeWave(device);
    ASSERT_FALSE(progress->reported.empty());
    EXPECT_EQ(progress->reported.back(), 1.0);

    cancel->cancel = true;
    try {
      writeWave(device);
      ADD_FAILURE() << "the write was not cancelled";
    } catch (const QZInterruptException& error) {
      EXPECT_NE(std::string(error.what()).find("was cancelled after 0 of 40000 elements"), std::string::npos)
          << error.what();
    }
    cancel->cancel = false;
  }

  progress->reported.clear();
  cancel->cancel = true;
  cancel.reset();
  writeWave("dev2345");
  EXPECT_FALSE(progress->reported.empty());
}

}  // namespace
}  // namespace vorlix
