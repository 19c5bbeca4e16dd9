// The discovery exports against scripted data servers inside a network namespace
// of their own, and the MEM-file export.
#include <gtest/gtest.h>

#include <chrono>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "capi/connection_holder.h"
#include "capi/testsupport/capi_fixture.h"
#include "discovery/core_default_device_connectivity.h"
#include "discovery/testsupport/network_namespace.h"
#include "discovery/testsupport/scripted_responder.h"
#include "foundation/testsupport/log_capture.h"

namespace {

using vorlix::ConnectionHolder;
using vorlix::CoreDefaultDeviceConnectivity;
using vorlix::testing::CapiHandleTest;
using vorlix::testing::lastError;
using vorlix::testsupport::ScriptedResponder;

// A discovery answer of one data server reporting the devices; "$ID" stands for
// the request id.
std::string answer(const std::string& devices) {
  return R"({"request":"qz-discovery-answer","version":"3","id":"$ID","servers":[{"uid":"S","type":"dataserver",)"
         R"("addresses":["192.0.2.99"],"devices":[)" +
         devices + "]}]}";
}

// Adds a scripted data server to the handle fixture. The exports under test and the direct facade
// calls work on the same handle conn_, so a test can compare what an export hands out with the
// facade's own state, or change that state behind the export's back.
class CapiDiscoveryTest : public CapiHandleTest {
 protected:
  void SetUp() override {
    // The namespace has to be entered before the responder is made, because a socket belongs to
    // the network namespace it is created in. A non-empty reason means there is no isolated
    // network, and the test is skipped rather than run on the real one.
    const std::string& reason = vorlix::testsupport::enterIsolatedNetwork();
    if (!reason.empty()) GTEST_SKIP() << reason;
    responder_ = std::make_unique<ScriptedResponder>(CoreDefaultDeviceConnectivity::discoveryPorts());
    // A fatal failure here keeps the test body from running, so the bodies may use responder_
    // without a check.
    ASSERT_TRUE(responder_->ok()) << responder_->error();
    // The handle's facade, made now with short discovery runs (long enough for
    // the responder's answer on a machine loaded by parallel tests under the
    // sanitizers; every run waits it out).
    CoreDefaultDeviceConnectivity& facade = ConnectionHolder::fromHandle(conn_)->discovery();
    facade.setDiscoveryTime(std::chrono::milliseconds(500));
    facade.discoveryClient().setPollInterval(std::chrono::milliseconds(5));
  }

  // Gives the object that the exports reach through the same handle, not a second one.
  CoreDefaultDeviceConnectivity& facade() { return ConnectionHolder::fromHandle(conn_)->discovery(); }

  // The loopback request on the first discovery port is answered from 127.0.0.2.
  void answerWith(const std::string& devices) {
    // The devices are captured by value because the script runs later, when the caller's string
    // may be gone.
    responder_->setScript([devices](const ScriptedResponder::Request& request) {
      std::vector<ScriptedResponder::Reply> replies;
      // Only this one combination of port and destination gets a reply. Requests to other ports or
      // addresses return an empty list, so a discovery run sees the data server once.
      if (request.port == 8019 && request.destination == "127.0.0.1") {
        replies.emplace_back(ScriptedResponder::withId(answer(devices), request.id), "127.0.0.2");
      }
      return replies;
    });
  }

  // Stays null when SetUp skips the test.
  std::unique_ptr<ScriptedResponder> responder_;
};

// The pointer checks come before the handle check, and both come before any look-up, so none of
// these calls waits for a discovery run. The code for a missing handle depends on the frame:
// onHolder answers invalid argument, the barrier answers connection error.
TEST_F(CapiDiscoveryTest, MissingArgumentsAndHandles) {
  const char* text = "untouched";
  long long value = 0;
  char ids[64];
  EXPECT_EQ(qzAPIDiscoveryFind(nullptr, "dev3000", &text), QZ_ERROR_INVALID_ARGUMENT);
  EXPECT_EQ(qzAPIDiscoveryFind(conn_, nullptr, &text), QZ_ERROR_INVALID_ARGUMENT);
  EXPECT_EQ(qzAPIDiscoveryFind(conn_, "dev3000", nullptr), QZ_ERROR_INVALID_ARGUMENT);
  EXPECT_EQ(qzAPIDiscoveryGet(nullptr, "DEV3000", &text), QZ_ERROR_INVALID_ARGUMENT);
  EXPECT_EQ(qzAPIDiscoveryGet(conn_, "DEV3000", nullptr), QZ_ERROR_INVALID_ARGUMENT);
  EXPECT_EQ(qzAPIDiscoveryGetValueS(nullptr, "DEV3000", "owner", &text), QZ_ERROR_INVALID_ARGUMENT);
  EXPECT_EQ(qzAPIDiscoveryGetValueS(conn_, "DEV3000", nullptr, &text), QZ_ERROR_INVALID_ARGUMENT);
  EXPECT_STREQ(text, "untouched");
  // The two calls that give no text out go through the handle's barrier.
  EXPECT_EQ(qzAPIDiscoveryGetValueI(nullptr, "DEV3000", "serverport", &value), QZ_ERROR_CONNECTION);
  // Here the handle is good, and the missing output pointer is caught before the barrier is
  // entered.
  EXPECT_EQ(qzAPIDiscoveryGetValueI(conn_, "DEV3000", "serverport", nullptr), QZ_ERROR_INVALID_ARGUMENT);
  EXPECT_EQ(qzAPIDiscoveryFindAll(nullptr, ids, sizeof ids), QZ_ERROR_CONNECTION);
  // The stated size of 64 does not help: the buffer pointer alone decides.
  EXPECT_EQ(qzAPIDiscoveryFindAll(conn_, nullptr, 64), QZ_ERROR_INVALID_ARGUMENT);
}

TEST_F(CapiDiscoveryTest, FindAnAnsweringDeviceAndReadItsProperties) {
  // The serial is in lower case on purpose; the id handed out below is expected in upper case.
  answerWith(R"({"serial":"dev3000","type":"LornLI","interfaces":["1GbE"],"owner":"NONE"})");
  const char* id = nullptr;
  ASSERT_EQ(qzAPIDiscoveryFind(conn_, "dev3000", &id), QZ_SUCCESS) << lastError(conn_);
  EXPECT_STREQ(id, "DEV3000");
  // Shows that this find did ask the network.
  EXPECT_FALSE(responder_->requests().empty());

  // The id still points into the handle's string cache. It may be passed back in because Get and
  // GetValueS only add entries; only another find would end it.
  const char* json = nullptr;
  ASSERT_EQ(qzAPIDiscoveryGet(conn_, id, &json), QZ_SUCCESS) << lastError(conn_);
  EXPECT_EQ(std::string(json), facade().propertiesJson("DEV3000"));
  // The answer's "type" field appears under the name "devicetype" in the properties.
  EXPECT_NE(std::string(json).find("\"devicetype\": \"LornLI\""), std::string::npos) << json;

  long long port = 0;
  EXPECT_EQ(qzAPIDiscoveryGetValueI(conn_, id, "serverport", &port), QZ_SUCCESS);
  // The scripted answer names no port, so 8004 is filled in by discovery.
  EXPECT_EQ(port, 8004);
  const char* address = nullptr;
  EXPECT_EQ(qzAPIDiscoveryGetValueS(conn_, id, "serveraddress", &address), QZ_SUCCESS);
  // The address the reply came from is reported, not the announced 192.0.2.99.
  EXPECT_STREQ(address, "127.0.0.2");
  // Each success replaces the last error with an empty text.
  EXPECT_EQ(lastError(conn_), "");

  // Failures keep the message and leave the caller's place alone.
  const char* untouched = "untouched";
  EXPECT_EQ(qzAPIDiscoveryGetValueS(conn_, id, "nothing", &untouched), QZ_ERROR_COMMAND);
  EXPECT_EQ(lastError(conn_), "Property 'nothing' of type String not found.");
  EXPECT_EQ(qzAPIDiscoveryGet(conn_, "DEV9", &untouched), QZ_ERROR_DEVICE_NOT_FOUND);
  EXPECT_EQ(lastError(conn_), "Device not found.");
  EXPECT_EQ(qzAPIDiscoveryGetValueI(conn_, id, "nothing", &port), QZ_ERROR_COMMAND);
  EXPECT_STREQ(untouched, "untouched");
}

// Cached texts belong to the device they were asked for: another device's
// properties are looked up for it, not handed out from the first one's entry.
TEST_F(CapiDiscoveryTest, CachedTextsAreKeptPerDevice) {
  const char* a = nullptr;
  const char* b = nullptr;
  // Names and addresses are resolved without asking the network.
  ASSERT_EQ(qzAPIDiscoveryFind(conn_, "lorn-dev3000.local", &b), QZ_SUCCESS) << lastError(conn_);
  // This second find clears the cache, so b points to no live text from here on. Only a is read
  // below, and the other device is named by a literal.
  ASSERT_EQ(qzAPIDiscoveryFind(conn_, "192.168.1.10:8004", &a), QZ_SUCCESS) << lastError(conn_);
  EXPECT_STREQ(a, "192.168.1.10");

  const char* jsonA = nullptr;
  const char* jsonB = nullptr;
  ASSERT_EQ(qzAPIDiscoveryGet(conn_, "192.168.1.10", &jsonA), QZ_SUCCESS) << lastError(conn_);
  ASSERT_EQ(qzAPIDiscoveryGet(conn_, "DEV3000", &jsonB), QZ_SUCCESS) << lastError(conn_);
  // Both texts were cached under the same key, "reserved/json". With the device left out of the
  // look-up, the second call would have returned the first device's JSON.
  EXPECT_EQ(std::string(jsonA), facade().propertiesJson("192.168.1.10"));
  EXPECT_EQ(std::string(jsonB), facade().propertiesJson("DEV3000"));
  // Without this difference the two comparisons above could not reveal a mixed-up entry.
  EXPECT_NE(std::string(jsonA), std::string(jsonB));

  const char* addressA = nullptr;
  const char* addressB = nullptr;
  // The same check for single properties, where the property name is the key.
  ASSERT_EQ(qzAPIDiscoveryGetValueS(conn_, "192.168.1.10", "serveraddress", &addressA), QZ_SUCCESS);
  ASSERT_EQ(qzAPIDiscoveryGetValueS(conn_, "DEV3000", "serveraddress", &addressB), QZ_SUCCESS);
  EXPECT_STREQ(addressA, "192.168.1.10");
  EXPECT_STREQ(addressB, "lorn-dev3000.local");

  // A device unknown to discovery is an error, also after another's text was cached.
  const char* untouched = "untouched";
  EXPECT_EQ(qzAPIDiscoveryGet(conn_, "DEV4711", &untouched), QZ_ERROR_DEVICE_NOT_FOUND);
  EXPECT_EQ(qzAPIDiscoveryGetValueS(conn_, "DEV4711", "serveraddress", &untouched), QZ_ERROR_DEVICE_NOT_FOUND);
  EXPECT_STREQ(untouched, "untouched");
}

// Until the next find the texts stay as they were given out; a find, even a
// failed one, makes every later call look its text up again.
TEST_F(CapiDiscoveryTest, TextsStayUntilTheNextFind) {
  const char* id = nullptr;
  ASSERT_EQ(qzAPIDiscoveryFind(conn_, "lorn-dev3000.local", &id), QZ_SUCCESS) << lastError(conn_);
  const char* json = nullptr;
  ASSERT_EQ(qzAPIDiscoveryGet(conn_, "DEV3000", &json), QZ_SUCCESS);
  // A copy, because json points into the cache and ends with the find further down.
  const std::string first = json;

  // Changes the stored host directly in the facade, past the cache. From now on a fresh look-up
  // gives another text than the cached one, which makes the two cases distinguishable.
  CoreDefaultDeviceConnectivity::DeviceRequestInfo changed;
  changed.flags = CoreDefaultDeviceConnectivity::DeviceRequestInfo::HostKnown;
  changed.host = "elsewhere";
  facade().storeProperties("DEV3000", changed);
  const char* again = nullptr;
  ASSERT_EQ(qzAPIDiscoveryGet(conn_, "DEV3000", &again), QZ_SUCCESS);
  // Compares the pointers, not the texts: the same entry is handed out again.
  EXPECT_EQ(again, json);
  EXPECT_EQ(std::string(again), first);

  const char* failed = "untouched";
  // The export clears the cache before it searches, so the old texts are gone even though this
  // find fails. The output pointer is assigned last and therefore keeps its value.
  EXPECT_NE(qzAPIDiscoveryFind(conn_, "dev3000.local", &failed), QZ_SUCCESS);
  EXPECT_STREQ(failed, "untouched");
  EXPECT_FALSE(lastError(conn_).empty());
  // The failed find dropped only the cached texts. The facade still knows the device, so this call
  // looks it up again and sees the changed host.
  ASSERT_EQ(qzAPIDiscoveryGet(conn_, "DEV3000", &again), QZ_SUCCESS);
  EXPECT_NE(std::string(again), first);
  EXPECT_NE(std::string(again).find("elsewhere"), std::string::npos) << again;
}

TEST_F(CapiDiscoveryTest, FindAllNeedsRoomForTheIdsAndTheirZero) {
  // The devices are reported in descending order, while the list is expected in ascending order.
  answerWith(R"({"serial":"DEV4000"},{"serial":"DEV3000"})");
  const std::string expected = "DEV3000\nDEV4000";
  // The ids take 7 + 1 + 7 = 15 characters, so the buffer has 16 with the terminating zero.
  std::vector<char> ids(expected.size() + 1, 'x');
  // A size of 15 holds the characters but not the zero, and nothing is written.
  EXPECT_EQ(qzAPIDiscoveryFindAll(conn_, ids.data(), static_cast<unsigned int>(expected.size())), QZ_ERROR_LENGTH);
  EXPECT_EQ(ids[0], 'x');
  // The length is checked after the barrier has stored the empty message of a successful search,
  // so this error shows only in the result code.
  EXPECT_EQ(lastError(conn_), "");
  ASSERT_EQ(qzAPIDiscoveryFindAll(conn_, ids.data(), static_cast<unsigned int>(ids.size())), QZ_SUCCESS);
  EXPECT_EQ(std::string(ids.data()), expected);
}

// ---------------------------------------------------------------------------
// MEM files

class ReadMemFileTest : public ::testing::Test {
 protected:
  // The temporary stream is destroyed at the end of its statement, which writes and closes the
  // file before the path is returned. Binary mode keeps the line ends as given.
  std::string write(const std::string& name, const std::string& text) {
    const std::string path = directory_.path() + "/" + name;
    std::ofstream(path, std::ios::binary) << text;
    return path;
  }

  vorlix::testing::TemporaryDirectory directory_;
};

TEST_F(ReadMemFileTest, ResultsOfTheReader) {
  // Two bytes go to offsets 0 and 1, then @10 moves to hexadecimal 10, offset 16, where FF is
  // stored. The end of the data is therefore 16 + 1 = 17.
  const std::string file = write("program.mem", "01 02 @10 FF\n");
  std::vector<char> buffer(32, 'x');
  int used = -1;
  ASSERT_EQ(ReadMEMFile(file.c_str(), buffer.data(), 32, &used), QZ_SUCCESS);
  EXPECT_EQ(used, 17);
  // The gap and the tail are expected as zeros although the buffer held 'x': the reader clears all
  // 32 bytes.
  std::vector<char> expected(32, 0);
  expected[0] = 1;
  expected[1] = 2;
  expected[16] = static_cast<char>(0xFF);
  EXPECT_EQ(buffer, expected);
  // The count is optional; only the file name and the buffer must be given.
  EXPECT_EQ(ReadMEMFile(file.c_str(), buffer.data(), 32, nullptr), QZ_SUCCESS);

  // Sixteen bytes end at offset 15, one short of the FF.
  EXPECT_EQ(ReadMEMFile(file.c_str(), buffer.data(), 16, &used), QZ_ERROR_LENGTH);

  // A file that cannot be opened still clears the buffer and sets the count to 0, unlike the
  // refused arguments in the next test.
  std::fill(buffer.begin(), buffer.end(), 'x');
  used = -1;
  EXPECT_EQ(ReadMEMFile((directory_.path() + "/missing.mem").c_str(), buffer.data(), 32, &used), QZ_ERROR_FILE);
  EXPECT_EQ(used, 0);
  EXPECT_EQ(buffer, std::vector<char>(32, 0));

  // "zz" is no hexadecimal byte.
  const std::string bad = write("bad.mem", "// comment\n01 zz\n");
  EXPECT_EQ(ReadMEMFile(bad.c_str(), buffer.data(), 32, &used), QZ_ERROR_COMMAND);
}

TEST_F(ReadMemFileTest, RefusedArgumentsLeaveTheBufferAlone) {
  const std::string file = write("program.mem", "01\n");
  std::vector<char> buffer(8, 'x');
  int used = -1;
  // The size passes the export's pointer check and is refused by the reader, before it clears the
  // buffer.
  EXPECT_EQ(ReadMEMFile(file.c_str(), buffer.data(), -1, &used), QZ_ERROR_INVALID_ARGUMENT);
  EXPECT_EQ(buffer, std::vector<char>(8, 'x'));
  EXPECT_EQ(ReadMEMFile(nullptr, buffer.data(), 8, &used), QZ_ERROR_INVALID_ARGUMENT);
  EXPECT_EQ(ReadMEMFile(file.c_str(), nullptr, 8, &used), QZ_ERROR_INVALID_ARGUMENT);
  EXPECT_EQ(buffer, std::vector<char>(8, 'x'));
}

}  // namespace
