#include "discovery/core_default_device_connectivity.h"

#include <gtest/gtest.h>

#include <boost/lexical_cast.hpp>

#include <string>
#include <vector>

#include "foundation/qz_exception.h"

namespace vorlix {
namespace {

using Info = CoreDefaultDeviceConnectivity::DeviceRequestInfo;

// ---------------------------------------------------------------------------
// Device address parsing

TEST(DeviceAddressTest, ParsesTheFourForms) {
  struct Case {
    std::string text;
    uint64_t flags;
    uint32_t family;
    uint32_t serial;
    std::string host;
    uint16_t port;
  };
  const Case cases[] = {
      // serials, with the family from the serial range
      {"dev3000", 3, 4, 3000, "", 0},
      {"DEV3000", 3, 4, 3000, "", 0},
      {"dev1234", 3, 1, 1234, "", 0},
      {"dev007", 3, 1, 7, "", 0},
      {"dev2000", 3, 2, 2000, "", 0},
      {"dev8000", 3, 8, 8000, "", 0},
      {"dev10000", 3, 32, 10000, "", 0},
      {"dev13999", 3, 16, 13999, "", 0},
      {"dev14000", 2, 0, 14000, "", 0},
      {"dev17999", 3, 128, 17999, "", 0},
      {"dev19999", 3, 1, 19999, "", 0},
      {"dev21999", 3, 2, 21999, "", 0},
      {"dev22000", 3, 256, 22000, "", 0},
      {"dev24000", 2, 0, 24000, "", 0},
      {"dev4294967295", 2, 0, 4294967295u, "", 0},
      // a family prefix wins over the serial range
      {"LORN-DEV3000", 3, 4, 3000, "", 0},
      {"vesk-dev3000", 3, 2, 3000, "", 0},
      {"Pralo-dev1", 3, 8, 1, "", 0},
      {"tamber-dev3000", 3, 1, 3000, "", 0},
      {"dorvan-dev16000", 3, 16, 16000, "", 0},
      {"dorvanacc-dev16000", 3, 128, 16000, "", 0},
      {"ostrel-dev1", 3, 32, 1, "", 0},
      {"wendel-dev1", 3, 256, 1, "", 0},
      {"vesk-dev14000", 3, 2, 14000, "", 0},
      // ports
      {"dev3000:8005", 11, 4, 3000, "", 8005},
      {"dev14000:0", 10, 0, 14000, "", 0},
      {"dev1:65535", 11, 1, 1, "", 65535},
      // prefixed device names with a domain
      {"lorn-dev3000.local:8004", 15, 4, 3000, "lorn-dev3000.local", 8004},
      {"Lorn-Dev3000.Local", 7, 4, 3000, "Lorn-Dev3000.Local", 0},
      {"tamber-dev1234.local:8006", 15, 1, 1234, "tamber-dev1234.local", 8006},
      {"lorn-dev3000.", 7, 4, 3000, "lorn-dev3000.", 0},
      // addresses with port
      {"192.168.1.10:8004", 12, 0, 0, "192.168.1.10", 8004},
      {"999.1.1.1:1", 12, 0, 0, "999.1.1.1", 1},
      // host names
      {"myhost", 4, 0, 0, "myhost", 0},
      {"myhost:8004", 12, 0, 0, "myhost", 8004},
      {"devX", 4, 0, 0, "devX", 0},
      {"dev", 4, 0, 0, "dev", 0},
      {"dev3000x", 4, 0, 0, "dev3000x", 0},
      {"foo-dev3000", 4, 0, 0, "foo-dev3000", 0},
      {"192.168.1.10.5", 4, 0, 0, "192.168.1.10.5", 0},
      {"1.2.3:80", 12, 0, 0, "1.2.3", 80},
      {"my host", 4, 0, 0, "my host", 0},
  };
  for (const Case& c : cases) {
    const Info info = CoreDefaultDeviceConnectivity::parseDeviceAddress(c.text);
    Info expected;
    expected.flags = c.flags;
    expected.family = c.family;
    expected.serial = c.serial;
    expected.host = c.host;
    expected.port = c.port;
    EXPECT_EQ(info, expected) << c.text << ": flags " << info.flags << ", family " << info.family << ", serial "
                              << info.serial << ", host " << info.host << ", port " << info.port;
  }
}

TEST(DeviceAddressTest, RefusesTextItCannotPlace) {
  const std::pair<std::string, std::string> cases[] = {
      {"", "No valid device serial string."},
      {"a:b:c", "No valid device serial string."},
      {"host:80a", "No valid device serial string."},
      {"host:", "No valid device serial string."},
      {":8004", "No valid device serial string."},
      {"dev3000:", "No valid device serial string."},
      {"192.168.1.10", "Plain IP should be provided with explicit port number."},
      {"1.1.1.1", "Plain IP should be provided with explicit port number."},
      {"dev3000.local", "Use prefixed device name (e.g. 'lorn-devNNN') in hostname context."},
      {"DEV3000.local:8004", "Use prefixed device name (e.g. 'lorn-devNNN') in hostname context."},
  };
  for (const auto& [text, message] : cases) {
    try {
      CoreDefaultDeviceConnectivity::parseDeviceAddress(text);
      ADD_FAILURE() << "accepted '" << text << "'";
    } catch (const QZAPIException& exception) {
      EXPECT_EQ(std::string(exception.what()), message) << text;
      EXPECT_EQ(exception.getCode(), 0x801B) << text;
    }
  }
}

TEST(DeviceAddressTest, NumbersTooLargeForTheirFieldFailTheConversion) {
  for (const std::string text : {"dev3000:70000", "dev4294967296", "myhost:65536", "1.2.3.4:99999",
                                 "lorn-dev3000.local:123456"}) {
    EXPECT_THROW(CoreDefaultDeviceConnectivity::parseDeviceAddress(text), boost::bad_lexical_cast) << text;
  }
}

}  // namespace
}  // namespace vorlix
