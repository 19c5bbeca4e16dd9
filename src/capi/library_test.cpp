/*
 * Checks the C exports of the library from a caller's side: return codes, output buffers, the log
 * threshold, and what happens to a connection handle when connects fail or succeed. The
 * CapiLibrary tests need no handle. The CapiConnectTest cases start from a fixture whose conn_ is
 * already connected to server_, and then reuse that one handle, so the order of calls within a
 * test matters.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <limits>
#include <string>

#include "capi/testsupport/capi_fixture.h"
#include "foundation/logger.h"
#include "foundation/testsupport/log_messages.h"

namespace {

using vorlix::testing::CapiConnectedTest;
using vorlix::testing::CapiHandleTest;
using vorlix::testing::lastError;

TEST(CapiLibrary, VersionRevisionAndCommit) {
  char* version = nullptr;
  unsigned int revision = 0;
  char* commit = nullptr;
  EXPECT_EQ(qzAPIGetVersion(&version), QZ_SUCCESS);
  EXPECT_STREQ(version, "22.08");
  EXPECT_EQ(qzAPIGetRevision(&revision), QZ_SUCCESS);
  // The parts are packed in decimal: 220000000 + 800000 + 35048 gives 220835048.
  EXPECT_EQ(revision, 22u * 10000000u + 8u * 100000u + 35048u);
  EXPECT_EQ(qzAPIGetCommitHash(&commit), QZ_SUCCESS);
  ASSERT_EQ(std::strlen(commit), 40u);
  EXPECT_EQ(std::strspn(commit, "0123456789abcdef"), 40u);

  EXPECT_EQ(qzAPIGetVersion(nullptr), QZ_ERROR_INVALID_ARGUMENT);
  EXPECT_EQ(qzAPIGetRevision(nullptr), QZ_ERROR_INVALID_ARGUMENT);
  EXPECT_EQ(qzAPIGetCommitHash(nullptr), QZ_ERROR_INVALID_ARGUMENT);
}

// The name has 10 characters and the export refuses any size up to 10 + 1, so 11 fails and 12 is
// the smallest size accepted. The refused call must leave the buffer as it was.
TEST(CapiLibrary, ListImplementationsWantsOneByteMoreThanTheName) {
  char buffer[16];
  std::memset(buffer, 'x', sizeof buffer);
  EXPECT_EQ(qzAPIListImplementations(buffer, 11), QZ_ERROR_LENGTH);
  EXPECT_EQ(buffer[0], 'x');
  EXPECT_EQ(qzAPIListImplementations(buffer, 12), QZ_SUCCESS);
  // Bytes 10 and 11 are zero because the copy fills the whole stated size. Byte 12 still holds
  // 'x', which shows that nothing was written past it.
  EXPECT_EQ(std::string(buffer, 13), std::string("qzAPI_Core\0\0x", 13));
  EXPECT_EQ(qzAPIListImplementations(nullptr, 12), QZ_ERROR_INVALID_ARGUMENT);
}

TEST(CapiLibrary, SecondsTimeStampAt210MHz) {
  EXPECT_EQ(qzAPISecondsTimeStamp(210000000ull), 1.0);
  EXPECT_EQ(qzAPISecondsTimeStamp(0), 0.0);
  // The largest tick count rounds to 2^64 as a double. This case and the next fail if the count is
  // ever treated as signed.
  EXPECT_DOUBLE_EQ(qzAPISecondsTimeStamp(std::numeric_limits<unsigned long long>::max()), 87841638446.23596);
  EXPECT_DOUBLE_EQ(qzAPISecondsTimeStamp(1ull << 63), std::ldexp(1.0, 63) / 210e6);
}

TEST(CapiLibrary, DebugLogWritesAboveItsThreshold) {
  vorlix::testing::LogMessages log;
  // A null message returns before anything is logged, so it adds nothing to the two messages
  // counted at the end.
  qzAPIWriteDebugLog(4, nullptr);
  qzAPIWriteDebugLog(4, "a warning from C");
  qzAPISetDebugLevel(5);
  qzAPIWriteDebugLog(4, "below the threshold");
  qzAPIWriteDebugLog(5, "an error from C");
  EXPECT_TRUE(log.contains("warning", "a warning from C"));
  EXPECT_TRUE(log.contains("error", "an error from C"));
  EXPECT_TRUE(log.startingWith("[warning] below").empty());
  EXPECT_EQ(log.messages().size(), 2u);
}

// Adds nothing to the fixture but a suite name of its own.
class CapiConnectTest : public CapiConnectedTest {};

TEST_F(CapiConnectTest, ImplementationNameMustMatchExactly) {
  double value = 0;
  // Fails on purpose, so that lastError has a text from before the refusals to compare with.
  ASSERT_NE(qzAPIGetValueD(conn_, "/dev1234/nothing", &value), QZ_SUCCESS);
  const std::string previous = lastError(conn_);
  // Wrong case, one character too many, one too few, and empty: each must be refused without
  // touching the last error.
  for (const char* name : {"qzapi_core", "qzAPI_Core2", "qzAPI_Cor", ""}) {
    EXPECT_EQ(qzAPIConnectEx(conn_, "127.0.0.1", server_->port(), QZ_API_LEVEL_6, name), QZ_ERROR_CONNECTION)
        << name;
    EXPECT_EQ(lastError(conn_), previous) << name;
  }
  // The refusals left the connected session alone.
  EXPECT_EQ(qzAPIGetValueD(conn_, "/dev1234/oscs/0/freq", &value), QZ_SUCCESS);
  EXPECT_EQ(qzAPIConnectEx(conn_, "127.0.0.1", server_->port(), QZ_API_LEVEL_5, "qzAPI_Core"), QZ_SUCCESS);
  QZAPIVersion_enum level{};
  EXPECT_EQ(qzAPIGetConnectionAPILevel(conn_, &level), QZ_SUCCESS);
  EXPECT_EQ(level, QZ_API_LEVEL_5);
  EXPECT_EQ(qzAPIGetConnectionAPILevel(conn_, nullptr), QZ_ERROR_INVALID_ARGUMENT);
}

// qzAPIConnect takes no level argument, so the level is read back from the connection.
TEST_F(CapiConnectTest, ConnectUsesLevelOne) {
  ASSERT_EQ(qzAPIConnect(conn_, "127.0.0.1", server_->port()), QZ_SUCCESS) << lastError(conn_);
  QZAPIVersion_enum level{};
  EXPECT_EQ(qzAPIGetConnectionAPILevel(conn_, &level), QZ_SUCCESS);
  EXPECT_EQ(level, QZ_API_LEVEL_1);
  EXPECT_EQ(qzAPIConnect(conn_, nullptr, server_->port()), QZ_ERROR_INVALID_ARGUMENT);
  EXPECT_EQ(qzAPIConnectEx(conn_, nullptr, server_->port(), QZ_API_LEVEL_6, nullptr), QZ_ERROR_INVALID_ARGUMENT);
}

TEST_F(CapiConnectTest, FailedConnectDiscardsTheSession) {
  uint16_t deadPort = 0;
  {
    // The server is destroyed at the end of this block, which leaves a port number that was just
    // in use but has no listener.
    auto other = vorlix::testing::startSimServer();
    deadPort = other->port();
  }
  vorlix::testing::LogMessages log;
  const QZResult_enum refused = qzAPIConnectEx(conn_, "127.0.0.1", deadPort, QZ_API_LEVEL_6, nullptr);
  EXPECT_NE(refused, QZ_SUCCESS);
  const std::string message = lastError(conn_);
  EXPECT_NE(message.find("127.0.0.1"), std::string::npos) << message;
  EXPECT_NE(message.find(std::to_string(deadPort)), std::string::npos) << message;
  EXPECT_FALSE(log.startingWith("[error] Caught").empty());

  // No session is left: node calls report an invalid connection...
  double value = 0;
  EXPECT_EQ(qzAPIGetValueD(conn_, "/dev1234/oscs/0/freq", &value), QZ_ERROR_CONNECTION);
  // ...until a connect succeeds on the same handle.
  ASSERT_EQ(qzAPIConnectEx(conn_, "127.0.0.1", server_->port(), QZ_API_LEVEL_6, nullptr), QZ_SUCCESS);
  // A successful connect also clears the error text left by the refused one.
  EXPECT_EQ(lastError(conn_), "");
  EXPECT_EQ(qzAPIGetValueD(conn_, "/dev1234/oscs/0/freq", &value), QZ_SUCCESS);

  // A level the binary protocol does not speak is refused the same way, also one
  // outside every level a C caller could name.
  for (const uint32_t level : {3u, 99u}) {
    // The first refusal drops the working session, so level 99 is tried on a handle that has none.
    EXPECT_NE(qzAPIConnectEx(conn_, "127.0.0.1", server_->port(), static_cast<QZAPIVersion_enum>(level), nullptr),
              QZ_SUCCESS)
        << level;
    EXPECT_EQ(qzAPIGetValueD(conn_, "/dev1234/oscs/0/freq", &value), QZ_ERROR_CONNECTION) << level;
  }
}

TEST_F(CapiConnectTest, DisconnectKeepsTheHandleForTheNextConnect) {
  double value = 0;
  EXPECT_EQ(qzAPIDisconnect(conn_), QZ_SUCCESS);
  EXPECT_NE(qzAPIGetValueD(conn_, "/dev1234/oscs/0/freq", &value), QZ_SUCCESS);
  EXPECT_NE(lastError(conn_), "");
  ASSERT_EQ(qzAPIConnectEx(conn_, "127.0.0.1", server_->port(), QZ_API_LEVEL_6, nullptr), QZ_SUCCESS);
  EXPECT_EQ(qzAPIGetValueD(conn_, "/dev1234/oscs/0/freq", &value), QZ_SUCCESS);
}

TEST_F(CapiConnectTest, DeviceExports) {
  EXPECT_EQ(qzAPIConnectDevice(conn_, "dev1234", "1GbE", nullptr), QZ_SUCCESS) << lastError(conn_);
  EXPECT_EQ(qzAPIConnectDevice(conn_, "dev9999", "1GbE", ""), QZ_ERROR_DEVICE_NOT_VISIBLE);
  EXPECT_NE(lastError(conn_).find("dev9999"), std::string::npos) << lastError(conn_);
  EXPECT_EQ(qzAPIDisconnectDevice(conn_, "dev1234"), QZ_SUCCESS);
  // A NULL serial is the empty one, which the server does not know.
  EXPECT_EQ(qzAPIDisconnectDevice(conn_, nullptr), QZ_ERROR_DEVICE_NOT_VISIBLE);
  EXPECT_EQ(qzAPIEchoDevice(conn_, "dev1234"), QZ_SUCCESS) << lastError(conn_);
  EXPECT_EQ(qzAPIUpdateDevices(conn_), QZ_SUCCESS);
  EXPECT_EQ(qzAPISync(conn_), QZ_SUCCESS);
  // The failed disconnect above left an error; the successful calls after it must have cleared it.
  EXPECT_EQ(lastError(conn_), "");

  // The unary plus turns each lambda into a plain function pointer, giving the list a single
  // element type. A null name and a null handle must both give the same code.
  for (auto call : {+[](QZConnectionProxy* c) { return qzAPIConnectDevice(c, nullptr, "1GbE", ""); },
                    +[](QZConnectionProxy* c) { return qzAPIConnectDevice(c, "dev1234", nullptr, ""); },
                    +[](QZConnectionProxy* c) { return qzAPIEchoDevice(c, nullptr); }}) {
    EXPECT_EQ(call(conn_), QZ_ERROR_INVALID_ARGUMENT);
    EXPECT_EQ(call(nullptr), QZ_ERROR_INVALID_ARGUMENT);
  }
}

}  // namespace
