// The AWG target of each device type, read from the simulated data server's
// feature nodes.
#include "session/awg_device_family.h"

#include <gtest/gtest.h>

#include <array>
#include <mutex>
#include <string>
#include <utility>

#include "connection/testsupport/sim_server_process.h"
#include "foundation/qz_exception.h"
#include "session/client_session.h"

namespace vorlix {
namespace {

using detail::AwgSequencerType;
using Result = std::pair<uint32_t, uint32_t>;

// Connects a real session to a simulated server before each test. The server is declared first
// because the session needs its port, and it is therefore destroyed last.
class AwgDeviceFamilyTest : public ::testing::Test {
 protected:
  AwgDeviceFamilyTest()
      : server_(vorlix::testing::startSimServer()), session_("127.0.0.1", server_->port(), QZ_API_LEVEL_6) {
    session_.connect();
  }

  // Changes the type in the server's node tree, so the next lookup sees it without a reconnect.
  // The lock guards the tree against the server's own use; the node must already exist.
  void reportType(const std::string& type) {
    std::lock_guard<std::mutex> lock(server_->tree().mutex());
    server_->tree().find("/dev1234/features/devtype")->bytes = type;
  }

  std::unique_ptr<simserver::SimServer> server_;
  ClientSession session_;
};

TEST_F(AwgDeviceFamilyTest, TargetOfEveryTypeTheServerReports) {
  struct Case {
    const char* type;
    uint32_t code;
    // Targets for the sequencer types auto, qa, sg and the unchecked value 3.
    std::array<uint32_t, 4> targets;
  };
  // DorvanQC is the one row whose target depends on the sequencer type: 0 for auto, 8 for qa, 32
  // for sg and 0 for 3. The last row is a device with an empty type text, which is still read and
  // gives code 0.
  const Case cases[] = {
      {"Tamber", 1, {0, 0, 0, 0}},         {"TamberLI", 2, {0, 0, 0, 0}},   {"TamberIS", 3, {0, 0, 0, 0}},
      {"Vesk", 4, {1, 1, 1, 1}},           {"VeskLI", 5, {1, 1, 1, 1}},     {"VeskAWG", 6, {1, 1, 1, 1}},
      {"VeskQA", 7, {4, 4, 4, 4}},         {"VeskIA", 8, {1, 1, 1, 1}},     {"Lorn", 9, {0, 0, 0, 0}},
      {"LornLI", 10, {0, 0, 0, 0}},        {"LornIA", 11, {0, 0, 0, 0}},    {"Pralo", 12, {0, 0, 0, 0}},
      {"Pralo4", 13, {2, 2, 2, 2}},        {"Pralo8", 14, {2, 2, 2, 2}},    {"Dorvan", 15, {0, 0, 0, 0}},
      {"DorvanQA2", 16, {8, 8, 8, 8}},     {"DorvanQA4", 17, {8, 8, 8, 8}}, {"DorvanSG4", 18, {16, 16, 16, 16}},
      {"DorvanSG8", 19, {16, 16, 16, 16}}, {"DorvanQC", 20, {0, 8, 32, 0}}, {"DorvanLI", 21, {0, 0, 0, 0}},
      {"Ostrel", 22, {0, 0, 0, 0}},        {"DorvanACC", 23, {0, 0, 0, 0}}, {"DorvanPPC", 24, {0, 0, 0, 0}},
      {"Wendel", 25, {0, 0, 0, 0}},        {"WendelLI", 26, {0, 0, 0, 0}},  {"HWMOCK", 27, {0, 0, 0, 0}},
      {"Quokka", 28, {0, 0, 0, 0}},        {"", 0, {0, 0, 0, 0}},
  };
  for (const Case& c : cases) {
    reportType(c.type);
    // Runs one past the named sequencer types, so the cast value 3 is covered too.
    for (uint32_t sequencer = 0; sequencer < 4; ++sequencer) {
      EXPECT_EQ(awgDeviceFamilyFromType("dev1234", session_, static_cast<AwgSequencerType>(sequencer)),
                Result(c.code, c.targets[sequencer]))
          << c.type << " sequencer type " << sequencer;
    }
  }
}

TEST_F(AwgDeviceFamilyTest, NoDeviceReadsNothing) {
  // Connecting has already sent requests, so the count is compared with this starting value and
  // not with zero.
  const size_t requests = server_->requestTypes().size();
  EXPECT_EQ(awgDeviceFamilyFromType("", session_, AwgSequencerType::qa), Result(0, 0));
  EXPECT_EQ(server_->requestTypes().size(), requests);
}

TEST_F(AwgDeviceFamilyTest, FailedReadsAreTheSessions) {
  // This device is not on the simulated server; the exception of the failed read must come through
  // unchanged.
  EXPECT_THROW(awgDeviceFamilyFromType("dev9999", session_, AwgSequencerType::automatic), QZException);
}

}  // namespace
}  // namespace vorlix
