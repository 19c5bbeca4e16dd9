/*
 * Tests the discovery facade in two parts: the address parser alone, then find and findAll against
 * a scripted responder inside an isolated network. A facade test first sets the replies, then runs
 * a search, and at last reads the stored record to see which server won and which fields were
 * merged. Servers are told apart by the address their datagram is sent from, which is what the
 * records show, not the one written in the JSON. The order of the replies matters, because the
 * newest answer on a socket is walked first.
 */
#include "discovery/core_default_device_connectivity.h"

#include <gtest/gtest.h>

#include <boost/lexical_cast.hpp>
#include <boost/system/system_error.hpp>

#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include "discovery/multicast_discovery_interface.h"
#include "foundation/testsupport/log_messages.h"
#include "discovery/testsupport/network_namespace.h"
#include "discovery/testsupport/scripted_responder.h"
#include "foundation/qz_exception.h"

namespace vorlix {
namespace {

using Info = CoreDefaultDeviceConnectivity::DeviceRequestInfo;

// ---------------------------------------------------------------------------
// Device address parsing

TEST(DeviceAddressTest, ParsesTheFourForms) {
  // The flags are sums of 1 for family, 2 for serial, 4 for host and 8 for port, so 11 is a serial
  // with a port and 15 has all four. The family column is the numeric value of DeviceFamily.
  struct Case {
    std::string text;
    uint64_t flags;
    uint32_t family;
    uint32_t serial;
    std::string host;
    uint16_t port;
  };
  // Neighbours such as 13999 and 14000 pin the end of a serial range: the second has family 0 and
  // flags 2, as the family is unknown. The largest 32-bit serial is included as the upper limit of
  // the field.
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
    // Starts from the defaults and is compared as a whole, which also shows that the parser leaves
    // the discovery fields alone.
    Info expected;
    expected.flags = c.flags;
    expected.family = static_cast<DeviceFamily>(c.family);
    expected.serial = c.serial;
    expected.host = c.host;
    expected.port = c.port;
    EXPECT_EQ(info, expected) << c.text << ": flags " << info.flags << ", family "
                              << static_cast<uint32_t>(info.family) << ", serial "
                              << info.serial << ", host " << info.host << ", port " << info.port;
  }
}

TEST(DeviceAddressTest, RefusesTextItCannotPlace) {
  // Three kinds of refusal: text that matches no pattern, a dotted address without a port, and a
  // device name with a domain but no prefix. "dev3000:" belongs to the first kind, because a colon
  // must be followed by digits and a host may not contain one.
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
      // Reached when nothing was thrown; without it an accepted text would pass unnoticed.
      ADD_FAILURE() << "accepted '" << text << "'";
    } catch (const QZAPIException& exception) {
      EXPECT_EQ(std::string(exception.what()), message) << text;
      EXPECT_EQ(exception.getCode(), 0x801B) << text;
    }
  }
}

TEST(DeviceAddressTest, OnlyAHostNameWithPortIsLogged) {
  testing::LogMessages log;
  CoreDefaultDeviceConnectivity::parseDeviceAddress("dev3000:8005");
  CoreDefaultDeviceConnectivity::parseDeviceAddress("192.168.1.10:8004");
  CoreDefaultDeviceConnectivity::parseDeviceAddress("myhost");
  // By now a serial with port, an address with port and a bare host name have been parsed, and
  // none of these paths logs.
  EXPECT_TRUE(log.messages().empty());
  CoreDefaultDeviceConnectivity::parseDeviceAddress("myhost:8004");
  EXPECT_EQ(log.messages(), std::vector<std::string>{"[debug] Port is specified. Will force port."});
}

TEST(DeviceAddressTest, NumbersTooLargeForTheirFieldFailTheConversion) {
  // The patterns accept any number of digits, so the size is noticed in the conversion, which
  // throws its own type and not QZAPIException. 65536 and 4294967296 are each one above the limit
  // of their field.
  for (const std::string text : {"dev3000:70000", "dev4294967296", "myhost:65536", "1.2.3.4:99999",
                                 "lorn-dev3000.local:123456"}) {
    EXPECT_THROW(CoreDefaultDeviceConnectivity::parseDeviceAddress(text), boost::bad_lexical_cast) << text;
  }
}

// ---------------------------------------------------------------------------
// find and findAll against scripted data servers, inside a network namespace

using testsupport::ScriptedResponder;
using Reply = ScriptedResponder::Reply;

// An answer whose servers array is given; "$ID" stands for the request id.
std::string answer(const std::string& servers) {
  return R"({"request":"qz-discovery-answer","version":"3","id":"$ID","servers":[)" + servers + "]}";
}

// The text in more is placed right after the devices array and must therefore begin with a comma.
// The fixed address is a decoy: the tests expect the sender's address in the records.
std::string server(const std::string& uid, const std::string& devices, const std::string& more = "",
                   const std::string& type = "dataserver") {
  return R"({"uid":")" + uid + R"(","type":")" + type + R"(","addresses":["192.0.2.99"],"devices":[)" + devices +
         "]" + more + "}";
}

// Gives each test a responder on the discovery ports and a fresh facade. The responder is set up
// first, so it is in place before the facade sends anything. A skip or a fatal failure in SetUp
// keeps the test body from running, which is why the bodies use both pointers unchecked.
class FacadeTest : public ::testing::Test {
 protected:
  void SetUp() override {
    const std::string& reason = testsupport::enterIsolatedNetwork();
    if (!reason.empty()) GTEST_SKIP() << reason;
    responder = std::make_unique<ScriptedResponder>(CoreDefaultDeviceConnectivity::discoveryPorts());
    ASSERT_TRUE(responder->ok()) << responder->error();
    facade = std::make_unique<CoreDefaultDeviceConnectivity>();
    // Long enough for the responder's answer on a machine loaded by parallel
    // tests under the sanitizers; every run waits it out.
    facade->setDiscoveryTime(std::chrono::milliseconds(500));
    facade->discoveryClient().setPollInterval(std::chrono::milliseconds(5));
  }

  // Answers the request that reaches 127.0.0.1 on the first discovery port with the
  // given datagrams, each sent from the address paired with it, in this order. A
  // socket keeps the newest answer first.
  void script(std::vector<std::pair<std::string, std::string>> replies) {
    // The replies are captured by value because the handler runs after script has returned.
    responder->setScript([replies](const ScriptedResponder::Request& request) {
      std::vector<Reply> out;
      // One search sends several requests. Replying to a single one makes each datagram arrive
      // once, so the test controls the order.
      if (request.port != 8019 || request.destination != "127.0.0.1") return out;
      for (const auto& [text, from] : replies) out.emplace_back(ScriptedResponder::withId(text, request.id), from);
      return out;
    });
  }

  std::unique_ptr<ScriptedResponder> responder;
  std::unique_ptr<CoreDefaultDeviceConnectivity> facade;
};

TEST_F(FacadeTest, SerialWithoutAnswerKeepsTheParsedRecord) {
  EXPECT_EQ(facade->find("dev3000"), "DEV3000");
  EXPECT_EQ(responder->requests().size(), 9u);  // three local addresses, three ports
  // With no answer the record rests on what the serial tells: 3000 lies in the Lorn range, which
  // leads to the host name "lorn-dev3000", port 8004 and API level 6. discoverable keeps its
  // default.
  CoreDiscoveryProperty expected;
  expected.deviceid = "DEV3000";
  expected.serveraddress = "lorn-dev3000";
  expected.serverport = 8004;
  expected.apilevel = 6;
  expected.interfaces = {"PCIe"};
  EXPECT_EQ(facade->get("DEV3000"), expected);
}

TEST_F(FacadeTest, NamesAndAddressesAreNotDiscovered) {
  // An answer is ready although none should be asked for; a discovery by mistake would replace the
  // address and mark the record discoverable.
  script({{answer(server("A", R"({"serial":"DEV3000"})")), "127.0.0.2"}});
  const auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(facade->find("lorn-dev3000.local"), "DEV3000");
  EXPECT_EQ(facade->find("192.168.1.10:8004"), "192.168.1.10");
  EXPECT_EQ(facade->find("myhost"), "MYHOST");
  // A discovery waits out its 500 ms, so three calls within 100 ms can't have included one.
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(100));
  EXPECT_TRUE(responder->requests().empty());
  EXPECT_EQ(facade->get("DEV3000").serveraddress, "lorn-dev3000.local");
  EXPECT_FALSE(facade->get("DEV3000").discoverable);
  // Fails in the parser, before any search or storing.
  EXPECT_THROW(facade->find("dev3000.local"), QZAPIException);
}

TEST_F(FacadeTest, DeviceIsReachedThroughTheServerItIsConnectedTo) {
  // Server A reports the device as connected to server B; A is walked first.
  const std::string device =
      R"({"serial":"DEV3000","type":"LornLI","connectedServerUid":"B","connected":"PCIe","interfaces":["PCIe"]})";
  // B is sent first so that A, the newer answer, is walked first. A's own address then has to give
  // way to that of B, which its device entry names.
  script({
      {answer(server("B", device, R"(,"serverVersion":"22.08.1","minClientRev":"21000")")), "127.0.0.3"},
      {answer(server("A", device, R"(,"serverVersion":"21.02")")), "127.0.0.2"},
  });
  EXPECT_EQ(facade->find("dev3000"), "DEV3000");
  const CoreDiscoveryProperty record = facade->get("DEV3000");
  EXPECT_EQ(record.serveraddress, "127.0.0.3");
  // The version belongs to the connected server and not to A, which reported the device first.
  EXPECT_EQ(record.serverversion, "22.08.1");
  EXPECT_EQ(record.minclientrev, 21000u);
  EXPECT_TRUE(record.discoverable);
}

TEST_F(FacadeTest, ConnectedServerMayBeOfAnyType) {
  const std::string device = R"({"serial":"DEV3000","connectedServerUid":"B","connected":"USB"})";
  // B lists no devices and is no data server, so it offers nothing itself. It is still found by
  // its uid when A's entry points to it.
  script({
      {answer(server("B", "", "", "broker")), "127.0.0.3"},
      {answer(server("A", device)), "127.0.0.2"},
  });
  facade->find("DEV3000");
  EXPECT_EQ(facade->get("DEV3000").serveraddress, "127.0.0.3");
}

TEST_F(FacadeTest, FreeDevicePrefersTheLocalServer) {
  const std::string device = R"({"serial":"DEV3000"})";
  // The other server is sent last and walked first, so the order of arrival would favour it. The
  // local one wins by address rank, 1 against 255.
  script({
      {answer(server("local", device)), "127.0.0.1"},
      {answer(server("other", device)), "127.0.0.2"},
  });
  facade->find("dev3000");
  EXPECT_EQ(facade->get("DEV3000").serveraddress, "127.0.0.1");
}

TEST_F(FacadeTest, ConnectedDevicePrefersTheFastestInterface) {
  const auto device = [](const std::string& interfaces) {
    return R"({"serial":"DEV3000","type":"LornLI","connected":"USB","interfaces":)" + interfaces + "}";
  };
  // The walk goes gbe, usb, pcie, the reverse of the sending order. The best interfaces rank 2, 1
  // and 0, so the last one walked wins and arrival order can't explain the result.
  script({
      {answer(server("pcie", device(R"(["PCIe","USB"])"))), "127.0.0.4"},
      {answer(server("usb", device(R"(["USB"])"))), "127.0.0.3"},
      {answer(server("gbe", device(R"(["1GbE"])"))), "127.0.0.2"},
  });
  facade->find("dev3000");
  CoreDiscoveryProperty record = facade->get("DEV3000");
  EXPECT_EQ(record.serveraddress, "127.0.0.4");
  // A Lorn device lists the interfaces that any server reports for it, fastest first.
  EXPECT_EQ(record.interfaces, (std::vector<std::string>{"PCIe", "USB", "1GbE"}));

  const auto vesk = [](const std::string& interfaces) {
    return R"({"serial":"DEV3000","type":"VeskLI","connected":"USB","interfaces":)" + interfaces + "}";
  };
  // USB ranks 1 and 1GbE 2, so the server walked second wins. For a family other than Lorn the
  // interface list is copied from the winning entry.
  script({
      {answer(server("usb", vesk(R"(["USB","1GbE"])"))), "127.0.0.3"},
      {answer(server("gbe", vesk(R"(["1GbE"])"))), "127.0.0.2"},
  });
  facade->find("dev3000");
  record = facade->get("DEV3000");
  EXPECT_EQ(record.serveraddress, "127.0.0.3");
  EXPECT_EQ(record.interfaces, (std::vector<std::string>{"USB", "1GbE"}));
}

TEST_F(FacadeTest, RecordOfAnAnsweringDevice) {
  // The serial is reported in lower case while find looks for "DEV3000"; the match ignores case
  // and the record carries the id that find made.
  const std::string device =
      R"({"serial":"dev3000","type":"LornLI","connectedServerUid":"S","connected":"1GbE","interfaces":["1GbE"],)"
      R"("available":"1","owner":"NONE","status":"free","statusFlags":"5","options":"\nMD\n\nPID\n",)"
      R"("firmwareRev":68000,"minServRev":0})";
  // Both datagrams carry the uid S. The second is newer and walked first, but the version is taken
  // from the last record with that uid, hence 22.08 and not 22.08.2. That record has no
  // minClientRev, so the 4 of the other one does not show.
  script({
      {answer(server("S", device, R"(,"serverVersion":"22.08")")), "127.0.0.2"},
      {answer(server("S", "", R"(,"serverVersion":"22.08.2","minClientRev":"4")")), "127.0.0.2"},
  });
  EXPECT_EQ(facade->find("dev3000:8005"), "DEV3000");
  CoreDiscoveryProperty expected;
  expected.deviceid = "DEV3000";
  expected.devicetype = "LornLI";
  expected.serveraddress = "127.0.0.2";
  expected.serverport = 8004;  // the typed port is not used once the device answered
  expected.apilevel = 6;
  expected.serverversion = "22.08";  // the last record of the connected server's uid
  expected.minclientrev = 0;
  expected.discoverable = true;
  expected.interfaces = {"1GbE"};
  expected.connected = "1GbE";
  expected.available = true;
  expected.status = "Available";
  expected.statusflags = 5;
  expected.options = {"MD", "", "PID"};
  expected.firmwarerev = 68000;
  expected.minserverrev = 4294967295u;
  // Nothing is stored under the lower-case id, so the read succeeds through its second,
  // upper-cased lookup.
  EXPECT_EQ(facade->get("dev3000"), expected);
}

TEST_F(FacadeTest, OnlyDataServersOfferCandidates) {
  script({{answer(server("broker", R"({"serial":"DEV3000","type":"LornLI"})", "", "broker")), "127.0.0.2"}});
  // The broker does report the device, but resolveFromAnswers passes over it, and the record ends
  // up like that of a serial nobody answered.
  facade->find("dev3000");
  EXPECT_FALSE(facade->get("DEV3000").discoverable);
  EXPECT_EQ(facade->get("DEV3000").serveraddress, "lorn-dev3000");
}

TEST_F(FacadeTest, FindAndFindAllWithSeveralServersAndNoise) {
  // Every socket is answered, loopback and multicast ones; junk is mixed in.
  responder->setScript([](const ScriptedResponder::Request& request) {
    // S1 lists three situations: DEV9 is connected to another server, DEV10 is free with an
    // address of its own, and DEV3000 is free here but in use on S2.
    const std::string s1 = answer(server(
        "S1", R"({"serial":"DEV9","type":"VeskLI","address":"own9","connectedServerUid":"S2","connected":"USB",)"
              R"("interfaces":["USB"]},{"serial":"DEV10","type":"LornLI","address":"own10"},)"
              R"({"serial":"DEV3000","type":"LornLI","interfaces":["USB"]})"));
    const std::string s2 = answer(server(
        "S2", R"({"serial":"DEV9","type":"VeskLI","connectedServerUid":"S2","connected":"USB","interfaces":["USB"]},)"
              R"({"serial":"DEV3000","type":"LornLI","connected":"PCIe","interfaces":["PCIe"]})"));
    const std::string broker = answer(server("S3", R"({"serial":"DEV11"})", "", "broker"));
    // Between the valid answers lie one with a foreign request id, a long run of blanks, a cut-off
    // object and two control bytes. None of them may add a device or keep the valid answers from
    // being read.
    return std::vector<Reply>{
        {ScriptedResponder::withId(s1, request.id), "127.0.0.2"},
        {ScriptedResponder::withId(s2, "another-request"), "127.0.0.3"},
        {ScriptedResponder::withId(s2, request.id), "127.0.0.3"},
        {ScriptedResponder::withId(broker, request.id), "127.0.0.4"},
        {"{" + std::string(6000, ' '), "127.0.0.5"},
        {"{\"request\":", "127.0.0.5"},
        {"\x01\x02", "127.0.0.5"},
    };
  });

  // The order is that of text: '1' before '3' before '9'. DEV9 and DEV3000 come from two servers
  // and appear once each. DEV11 is missing because a broker reported it.
  EXPECT_EQ(facade->findAll(), (std::vector<std::string>{"DEV10", "DEV3000", "DEV9"}));
  // Connected to S2: reached through S2's address; DEV10 keeps the address it reports.
  EXPECT_EQ(facade->get("DEV9").serveraddress, "127.0.0.3");
  EXPECT_EQ(facade->get("DEV10").serveraddress, "own10");
  EXPECT_EQ(facade->get("DEV10").interfaces, std::vector<std::string>{});
  EXPECT_TRUE(facade->get("DEV9").discoverable);
  EXPECT_THROW(facade->get("DEV11"), QZAPIException);

  // find ranks the candidates: DEV3000 is connected (PCIe) on S2 only, but not
  // connected on S1; a free device comes first.
  EXPECT_EQ(facade->find("dev3000"), "DEV3000");
  // S1's entry is not connected, and that is compared before the interface, so S1 wins although S2
  // offers PCIe.
  EXPECT_EQ(facade->get("DEV3000").serveraddress, "127.0.0.2");
  // The list joins the entries of both servers, although the address comes from S1 alone.
  EXPECT_EQ(facade->get("DEV3000").interfaces, (std::vector<std::string>{"PCIe", "USB"}));
}

// findAll keeps serials as the servers report them; every read accepts such an id
// as given, and an upper-case id also when asked for in another case.
TEST_F(FacadeTest, EveryIdThatFindAllReturnsCanBeRead) {
  script({{answer(server("S", R"({"serial":"dev6000","type":"VeskLI","owner":"lab"},)"
                              R"({"serial":"DEV3000","type":"LornLI"},{"serial":"Dev7000","type":"VeskLI"})")),
           "127.0.0.2"}});
  // Capitals sort before small letters, so "DEV3000" precedes "Dev7000", and "dev6000" comes last.
  ASSERT_EQ(facade->findAll(), (std::vector<std::string>{"DEV3000", "Dev7000", "dev6000"}));
  const std::pair<std::string, std::string> types[] = {
      {"DEV3000", "LornLI"}, {"Dev7000", "VeskLI"}, {"dev6000", "VeskLI"}};
  for (const auto& [id, type] : types) {
    SCOPED_TRACE(id);
    EXPECT_EQ(facade->get(id).deviceid, id);
    EXPECT_NE(facade->propertiesJson(id).find("\"deviceid\": \"" + id + "\""), std::string::npos);
    EXPECT_EQ(facade->getPropInteger(id, "discoverable"), 1);
    EXPECT_EQ(facade->getPropString(id, "devicetype"), type);
  }
  EXPECT_EQ(facade->getPropString("dev6000", "owner"), "lab");
  // Not stored in this spelling; the upper-cased second lookup finds the record.
  EXPECT_EQ(facade->get("dev3000").deviceid, "DEV3000");
  // A read tries the id as given and then in upper case. "DEV6000" misses because the stored id is
  // "dev6000"; "dev7000" misses twice, as neither it nor "DEV7000" equals "Dev7000". "dev600"
  // shows that a mere beginning of an id does not match.
  for (const std::string id : {"DEV6000", "dev7000", "DEV7000", "dev600"}) {
    SCOPED_TRACE(id);
    EXPECT_THROW(facade->get(id), QZAPIException);
    EXPECT_THROW(facade->getPropString(id, "owner"), QZAPIException);
  }

  // find stores the upper-case id beside it; each id reads its own record.
  EXPECT_EQ(facade->find("dev6000"), "DEV6000");
  EXPECT_EQ(facade->get("dev6000").deviceid, "dev6000");
  EXPECT_EQ(facade->get("DEV6000").deviceid, "DEV6000");
}

// An answer may nest 32 levels, its own object included; one nested deeper is
// refused as unreadable, and the other answers are still read.
TEST_F(FacadeTest, AnswersNestAtMostThirtyTwoLevels) {
  // The answer, its servers array, the server, its devices array and the device
  // are five levels; the arrays of "x" make up the rest.
  const auto nested = [](const std::string& serial, size_t levels) {
    // For 32 levels this makes 27 nested arrays, 5 + 27 = 32. levels must be at least 5, or the
    // unsigned subtraction wraps around.
    const std::string x = std::string(levels - 5, '[') + std::string(levels - 5, ']');
    return answer(server("S" + serial, R"({"serial":")" + serial + R"(","x":)" + x + "}"));
  };
  // The two answers differ by one level, which places the limit exactly between them. Each has its
  // own uid and sender.
  script({{nested("DEV32", 32), "127.0.0.2"}, {nested("DEV33", 33), "127.0.0.3"}});
  testing::LogMessages log;
  EXPECT_EQ(facade->findAll(), std::vector<std::string>{"DEV32"});
  const auto errors = log.startingWith("[error] ");
  // Without this check the loop below would pass on an empty list. The number of errors is left
  // open.
  ASSERT_FALSE(errors.empty());
  for (const std::string& error : errors) EXPECT_EQ(error, "[error] Error parsing discovery JSON: too deep");
}

TEST_F(FacadeTest, RecordsOfAnEarlierRunAreNotReportedAgain) {
  script({{answer(server("A", R"({"serial":"DEV3000","type":"LornLI"})")), "127.0.0.2"}});
  ASSERT_EQ(facade->findAll(), std::vector<std::string>{"DEV3000"});
  // With no local addresses there is nothing to send from, so a second run gets no answers. Any
  // device it reported would have to be left over from the first.
  facade->discoveryClient().setAddressSource([](int, int) { return std::vector<LocalAddress>{}; });
  EXPECT_TRUE(facade->findAll().empty());
  EXPECT_EQ(facade->find("dev3000"), "DEV3000");
  // The new search stored the parsed record in place of the discovered one.
  EXPECT_FALSE(facade->get("DEV3000").discoverable);
}

TEST_F(FacadeTest, FailedDiscoveryFallsBackToTheParsedAddress) {
  // An address that can't be parsed makes the discovery itself throw, which is a different case
  // from a run without answers.
  facade->discoveryClient().setAddressSource(
      [](int, int) { return std::vector<LocalAddress>{{LocalAddressKind::other, "not-an-address"}}; });
  testing::LogMessages log;
  EXPECT_EQ(facade->find("dev1234"), "DEV1234");
  const auto warnings = log.startingWith("[warning] ");
  ASSERT_EQ(warnings.size(), 1u);
  // Searching backwards from position 0 tests for a prefix; the text of the caught exception
  // follows it and is not compared.
  EXPECT_EQ(warnings[0].rfind("[warning] Discovery failed. Will fall back to access device by name resolution. ", 0),
            0u)
      << warnings[0];
  const CoreDiscoveryProperty record = facade->get("DEV1234");
  // Serial 1234 lies in the Tamber range, whose fallback is the local host with port 8005 and API
  // level 1, unlike the device host name used for Lorn.
  EXPECT_EQ(record.serveraddress, "127.0.0.1");
  EXPECT_EQ(record.serverport, 8005);
  EXPECT_EQ(record.apilevel, 1u);
  // findAll has no fallback, so the error that find turned into a warning reaches the caller here.
  EXPECT_THROW(facade->findAll(), boost::system::system_error);
  EXPECT_EQ(facade->get("DEV1234"), record);  // kept
}

}  // namespace
}  // namespace vorlix
