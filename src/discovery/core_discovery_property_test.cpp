/*
 * Checks that records stored through the facade come back correctly from get, the JSON text and
 * the two getters by name. Records come from two sources: addresses run through
 * parseDeviceAddress, and a hand-filled request that carries the discovery flag. GoogleTest builds
 * a new fixture for each test, so every test stores its own records before it reads them. Whole
 * records are compared with the struct's defaulted equality, which also catches fields that should
 * have stayed at their defaults.
 */
#include "discovery/core_discovery_property.h"

#include <gtest/gtest.h>

#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "discovery/core_default_device_connectivity.h"
#include "foundation/qz_exception.h"

namespace vorlix {
namespace {

using Info = CoreDefaultDeviceConnectivity::DeviceRequestInfo;

// Binary mode keeps line endings as they are on disk, since the result is compared byte for byte.
// A file that cannot be opened reads as empty text and shows up as a mismatch.
std::string readTestData(const std::string& name) {
  std::ifstream file(std::string(VORLIX_TESTDATA_DIR) + "/" + name, std::ios::binary);
  std::ostringstream text;
  text << file.rdbuf();
  return text.str();
}

// Both message and code must match. An exception of another type is not caught here and ends the
// test as a failure.
template <class F>
void expectApiError(F&& call, const std::string& message, uint32_t code) {
  try {
    call();
    // Records the failure without throwing, so the remaining cases of a loop still run.
    ADD_FAILURE() << "no exception, expected " << message;
  } catch (const QZAPIException& exception) {
    EXPECT_EQ(std::string(exception.what()), message);
    EXPECT_EQ(exception.getCode(), code);
  }
}

// A request record as a discovery answer leaves it.
Info discoveredInfo() {
  Info info;
  // PortGiven is left out on purpose of the port rule: the record must then show the Lorn default,
  // 8004.
  info.flags = Info::FamilyKnown | Info::HostKnown | Info::FromDiscovery;
  info.family = DeviceFamily::Lorn;
  info.deviceType = "LornLI";
  info.host = "10.0.0.5";
  info.interfaces = {"PCIe", "USB"};
  info.connected = "PCIe";
  info.available = true;
  info.owner = "alice";
  // The quotes and the slash are characters that write_json escapes.
  info.status = "Available \"now\" a/b";
  info.statusFlags = 3;
  // The blank entry in the middle tells the readers apart: the record and the string getter keep
  // it, the JSON drops it.
  info.options = {"MD", "", "PID"};
  info.serverVersion = "22.08";
  info.minClientRev = 21000;
  info.firmwareRev = 68000;
  // The largest 32-bit unsigned value, which would turn negative if a getter narrowed it to a
  // signed 32-bit type.
  info.minServerRev = 4294967295u;
  return info;
}

class PropertyRecordTest : public ::testing::Test {
 protected:
  // The id is passed separately rather than taken from the address, so a test can store under a
  // key of its own choosing, even a lower-case one.
  void storeParsed(const std::string& address, const std::string& id) {
    facade.storeProperties(id, CoreDefaultDeviceConnectivity::parseDeviceAddress(address));
  }
  CoreDefaultDeviceConnectivity facade;
};

TEST_F(PropertyRecordTest, RecordsFromParsedAddressesTakeTheFamilyDefaults) {
  struct Case {
    std::string address;
    std::string id;
    std::string serverAddress;
    uint16_t port;
    uint32_t apiLevel;
    std::vector<std::string> interfaces;
  };
  // The rows vary one rule at a time. Port 8005 on dev3000 leaves the API level at 6, the pralo
  // prefix changes the family that serial 3000 would otherwise give, and a full host name replaces
  // the loopback address or the built name. dev14000 and the plain hosts end up with no
  // interfaces.
  const Case cases[] = {
      {"dev3000", "DEV3000", "lorn-dev3000", 8004, 6, {"PCIe"}},
      {"dev3000:8005", "DEV3000", "lorn-dev3000", 8005, 6, {"PCIe"}},
      {"dev1234", "DEV1234", "127.0.0.1", 8005, 1, {"USB"}},
      {"dev14000", "DEV14000", "127.0.0.1", 8004, 6, {}},
      {"dev2500", "DEV2500", "127.0.0.1", 8004, 6, {"USB", "1GbE"}},
      {"pralo-dev3000", "DEV3000", "127.0.0.1", 8004, 6, {"USB", "1GbE"}},
      {"dev12000", "DEV12000", "127.0.0.1", 8004, 6, {"USB", "1GbE"}},
      {"dev10000", "DEV10000", "127.0.0.1", 8004, 6, {"USB", "1GbE"}},
      {"dev22000", "DEV22000", "127.0.0.1", 8004, 6, {"USB", "1GbE"}},
      {"dorvanacc-dev16000", "DEV16000", "127.0.0.1", 8004, 6, {"1GbE"}},
      {"myhost:8010", "MYHOST", "myhost", 8010, 6, {}},
      {"192.168.1.10:8004", "192.168.1.10", "192.168.1.10", 8004, 6, {}},
      {"tamber-dev1234.local:8006", "DEV1234", "tamber-dev1234.local", 8006, 1, {"USB"}},
      {"lorn-dev3000.local", "DEV3000", "lorn-dev3000.local", 8004, 6, {"PCIe"}},
  };
  for (const Case& c : cases) {
    storeParsed(c.address, c.id);
    // Starts from the struct's defaults, so the comparison also demands that an address alone
    // leaves the discovery fields untouched.
    CoreDiscoveryProperty expected;
    expected.deviceid = c.id;
    expected.serveraddress = c.serverAddress;
    expected.serverport = c.port;
    expected.apilevel = c.apiLevel;
    expected.interfaces = c.interfaces;
    EXPECT_EQ(facade.get(c.id), expected) << c.address;
  }
}

TEST_F(PropertyRecordTest, DiscoveredRecordCopiesTheAnswer) {
  Info info = discoveredInfo();
  info.port = 9999;  // not given explicitly: ignored
  facade.storeProperties("DEV3000", info);
  const CoreDiscoveryProperty record = facade.get("DEV3000");
  // The timestamp is not set, so the stored record must still hold 0 there.
  CoreDiscoveryProperty expected;
  expected.deviceid = "DEV3000";
  expected.devicetype = "LornLI";
  expected.serveraddress = "10.0.0.5";
  expected.serverport = 8004;
  expected.apilevel = 6;
  expected.serverversion = "22.08";
  expected.minclientrev = 21000;
  expected.discoverable = true;
  expected.interfaces = {"PCIe", "USB"};
  expected.connected = "PCIe";
  expected.available = true;
  expected.owner = "alice";
  expected.status = "Available \"now\" a/b";
  expected.statusflags = 3;
  expected.options = {"MD", "", "PID"};
  expected.firmwarerev = 68000;
  expected.minserverrev = 4294967295u;
  EXPECT_EQ(record, expected);
}

TEST_F(PropertyRecordTest, LaterRecordReplacesTheStoredOne) {
  facade.storeProperties("DEV3000", discoveredInfo());
  storeParsed("dev3000", "DEV3000");
  EXPECT_FALSE(facade.get("DEV3000").discoverable);
  EXPECT_EQ(facade.get("DEV3000").serveraddress, "lorn-dev3000");
}

TEST_F(PropertyRecordTest, GetLooksUpTheIdAsGivenThenUpperCased) {
  storeParsed("dev3000", "DEV3000");
  // Stored under a key that is not upper case (as findAll may), a record is read
  // back under that key.
  storeParsed("dev3001", "dev3001");
  // Each pair holds the id asked for and the id of the record that must answer.
  const std::pair<std::string, std::string> found[] = {
      {"DEV3000", "DEV3000"}, {"dev3000", "DEV3000"}, {"Dev3000", "DEV3000"}, {"dev3001", "dev3001"}};
  for (const auto& [id, stored] : found) {
    EXPECT_EQ(facade.get(id).deviceid, stored) << id;
    EXPECT_EQ(facade.getPropString(id, "deviceid"), stored) << id;
    EXPECT_EQ(facade.getPropInteger(id, "serverport"), 8004) << id;
    EXPECT_NE(facade.propertiesJson(id).find(stored), std::string::npos) << id;
  }
  // DEV3001 fails although dev3001 is stored: the fallback only turns the query to upper case and
  // never looks for a lower-case key. Dev3001 becomes DEV3001 and misses too.
  for (const std::string id : {"DEV3001", "Dev3001", "DEV9", ""}) {
    // The code is written as a number, so a changed constant is noticed here.
    expectApiError([&] { facade.get(id); }, "Device not found.", 0x801B);
    expectApiError([&] { facade.propertiesJson(id); }, "Device not found.", 0x801B);
    expectApiError([&] { facade.getPropInteger(id, "serverport"); }, "Device not found.", 0x801B);
    expectApiError([&] { facade.getPropString(id, "deviceid"); }, "Device not found.", 0x801B);
  }
}

TEST_F(PropertyRecordTest, IntegerPropertiesByExactName) {
  facade.storeProperties("DEV3000", discoveredInfo());
  const std::pair<std::string, int64_t> cases[] = {
      {"timestamp", 0},       {"serverport", 8004},   {"apilevel", 6},        {"discoverable", 1},
      {"available", 1},       {"statusflags", 3},     {"minclientrev", 21000}, {"firmwarerev", 68000},
      {"minserverrev", 4294967295},
  };
  for (const auto& [name, value] : cases) EXPECT_EQ(facade.getPropInteger("dev3000", name), value) << name;
  // Near misses: wrong case, a string property, an empty name and a trailing blank. None of them
  // may match.
  for (const std::string name : {"ServerPort", "deviceid", "", "serverport "}) {
    expectApiError([&] { facade.getPropInteger("DEV3000", name); },
                   "Property '" + name + "' of type Integer not found.", 0x800E);
  }
}

TEST_F(PropertyRecordTest, StringPropertiesByExactName) {
  facade.storeProperties("DEV3000", discoveredInfo());
  const std::pair<std::string, std::string> cases[] = {
      {"deviceid", "DEV3000"},
      {"devicetype", "LornLI"},
      {"serveraddress", "10.0.0.5"},
      {"interfaces", "PCIe\nUSB"},
      {"connected", "PCIe"},
      {"owner", "alice"},
      {"status", "Available \"now\" a/b"},
      {"options", "MD\n\nPID"},
      {"serverversion", "22.08"},
  };
  for (const auto& [name, value] : cases) EXPECT_EQ(facade.getPropString("DEV3000", name), value) << name;
  // Two of these exist but as integer properties, and the third differs only in case.
  for (const std::string name : {"serverport", "DeviceId", "available"}) {
    expectApiError([&] { facade.getPropString("DEV3000", name); },
                   "Property '" + name + "' of type String not found.", 0x800E);
  }
  // A record without interfaces must give an empty string, not the error for an unknown property.
  storeParsed("dev14000", "DEV14000");
  EXPECT_EQ(facade.getPropString("DEV14000", "interfaces"), "");
}

// Key order, indentation and the final newline all count, because the texts must be identical. The
// three records cover a list with one item, an empty list, and a discovered device with escaped
// characters and a blank option.
TEST_F(PropertyRecordTest, JsonTextMatchesGoldenFiles) {
  storeParsed("dev3000", "DEV3000");
  storeParsed("myhost:8010", "MYHOST");
  facade.storeProperties("DEV3001", discoveredInfo());
  EXPECT_EQ(facade.propertiesJson("dev3000"), readTestData("properties_dev3000.json"));
  EXPECT_EQ(facade.propertiesJson("myhost"), readTestData("properties_no_interfaces.json"));
  EXPECT_EQ(facade.propertiesJson("DEV3001"), readTestData("properties_discovered.json"));
}

}  // namespace
}  // namespace vorlix
