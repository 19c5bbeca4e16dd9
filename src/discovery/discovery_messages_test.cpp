/*
 * Checks the discovery message layer from both directions: the exact text a request is written as,
 * and the way received JSON becomes headers, device records and server records. The conversion
 * tests are tables of small JSON texts, each paired with the values expected from it. The later
 * tests run whole datagrams through parseDiscoveryAnswer by way of a shared fixture, whose request
 * decides which answers and which arrays count. They also look at captured log messages, because a
 * skipped datagram or refused origin shows there and not in a return value.
 */
#include "discovery/discovery_messages.h"

#include <gtest/gtest.h>

#include <boost/json.hpp>

#include "foundation/testsupport/log_messages.h"

#include <functional>
#include <string>
#include <vector>

namespace vorlix {
namespace {

using DeviceEntry = DiscoveryClient::DeviceEntry;
using ServerEntry = DiscoveryClient::ServerEntry;

// Malformed text or a top-level value that is not an object throws here, so a typing error in a
// table row fails the test instead of passing as an empty object. The object is returned by value
// and does not depend on the parsed temporary.
boost::json::object objectOf(const std::string& text) { return boost::json::parse(text).as_object(); }

// ---------------------------------------------------------------------------
// Request text

TEST(DiscoveryRequestTest, ClientRequestHasExactlyItsFourMembers) {
  // The device filter is not written when only the servers section is asked for.
  const DiscoveryRequest request =
      makeDiscoveryRequest(3, "myhost-1234", DiscoverySections::servers, {"DEV3000"}, {});
  // The whole text is compared, so member order, the missing white space and the quoted version
  // number are all fixed by this test. The empty "servers" array has to stay: it is what asks for
  // the section when there is no filter.
  EXPECT_EQ(request.toJson(),
            R"({"request":"qz-discovery-request","version":"3","id":"myhost-1234","servers":[]})");
}

TEST(DiscoveryRequestTest, WritesOptionalMembersInOrder) {
  struct Case {
    DiscoveryRequest request;
    std::string json;
  };
  // Empty filter entries are dropped when the text is written: the three device entries come out
  // as two, and the two server entries as one.
  DiscoveryRequest both = makeDiscoveryRequest(4, "x", DiscoverySections::devices | DiscoverySections::servers,
                                               {"DEV1", "", "DEV2"}, {"", "srv"});
  // With no section flag set, neither array is written, although both filters hold an entry.
  DiscoveryRequest withMin = makeDiscoveryRequest(3, "y", 0, {"DEV1"}, {"srv"});
  // A minimum version other than 0 adds a fourth member, written as a quoted number. The request
  // above leaves it at 0 and its expected text has no such member.
  withMin.header.minDiscoveryVersion = 2;
  DiscoveryRequest noKind = withMin;
  // A request without a kind still carries the "request" key, with an empty text as its value. The
  // rest is copied from withMin, so the kind is the sole difference between these two rows.
  noKind.header.kind = DiscoveryMessageKind::none;
  DiscoveryRequest identify = makeDiscoveryRequest(3, "z", DiscoverySections::devices, {}, {});
  identify.header.kind = DiscoveryMessageKind::identify;
  identify.header.origin = "10.0.0.1";  // never written
  const Case cases[] = {
      {both, R"({"request":"qz-discovery-request","version":"4","id":"x","devices":["DEV1","DEV2"],"servers":["srv"]})"},
      {withMin, R"({"request":"qz-discovery-request","version":"3","id":"y","minDiscoveryVersion":"2"})"},
      {noKind, R"({"request":"","version":"3","id":"y","minDiscoveryVersion":"2"})"},
      {identify, R"({"request":"qz-discovery-identify","version":"3","id":"z","devices":[]})"},
  };
  for (const Case& c : cases) EXPECT_EQ(c.request.toJson(), c.json);
}

// ---------------------------------------------------------------------------
// Preparing received text

TEST(EscapeLineFeedsTest, EscapesOnlyInsideQuotedRuns) {
  // The third row has a line feed between two closed texts, which stays raw, while the ones inside
  // each text are escaped. In the fourth row the quotes around the key pair up and the third quote
  // stays open, so both line feeds after it are left alone.
  const std::pair<std::string, std::string> cases[] = {
      {"{\"a\":\"x\ny\"}", "{\"a\":\"x\\ny\"}"},
      {"{\n\"a\":\n\"b\"\n}", "{\n\"a\":\n\"b\"\n}"},
      {"\"1\n\"\n\"2\n\"", "\"1\\n\"\n\"2\\n\""},
      {"{\"a\":\"open\nrest\n", "{\"a\":\"open\nrest\n"},  // a last quote without partner
      {"", ""},
      {"\n\n", "\n\n"},
  };
  for (const auto& [input, expected] : cases) EXPECT_EQ(escapeLineFeedsInStrings(input), expected) << input;
}

// ---------------------------------------------------------------------------
// Header

TEST(DiscoveryHeaderTest, ReadsKindAndNumbersFromStringsOnly) {
  struct Case {
    std::string json;
    DiscoveryMessageKind kind;
    uint32_t version;
    int32_t minVersion;
  };
  // Header numbers are read leniently, but from texts alone: leading white space and a plus sign
  // are accepted and reading stops at the first other character, so "12abc" gives 12 while the
  // JSON number 3 gives 0. Results outside the range give 0 too: 4294967295 is the largest version
  // kept, one more reads as 0, and a minimum version of "-1" also ends as 0. The kind must match
  // exactly, so upper case or a trailing blank yields none.
  const Case cases[] = {
      {R"({"request":"qz-discovery-answer","version":"3"})", DiscoveryMessageKind::answer, 3, 0},
      {R"({"request":"qz-discovery-request","version":3})", DiscoveryMessageKind::request, 0, 0},
      {R"({"request":"qz-discovery-identify","version":" 7"})", DiscoveryMessageKind::identify, 7, 0},
      {R"({"request":"QZ-DISCOVERY-ANSWER","version":"+4"})", DiscoveryMessageKind::none, 4, 0},
      {R"({"request":"qz-discovery-answer ","version":"12abc"})", DiscoveryMessageKind::none, 12, 0},
      {R"({"request":2,"version":"abc"})", DiscoveryMessageKind::none, 0, 0},
      {R"({"version":"4294967295","minDiscoveryVersion":"2"})", DiscoveryMessageKind::none, 4294967295u, 2},
      {R"({"version":"4294967296","minDiscoveryVersion":"-1"})", DiscoveryMessageKind::none, 0, 0},
      {R"({"version":"-0","minDiscoveryVersion":"\t9x"})", DiscoveryMessageKind::none, 0, 9},
      {R"({"version":""})", DiscoveryMessageKind::none, 0, 0},
  };
  for (const Case& c : cases) {
    const DiscoveryHeader header = parseDiscoveryHeader(objectOf(c.json));
    EXPECT_EQ(header.kind, c.kind) << c.json;
    // The kind can also be read without the rest of the header; both ways have to agree for every
    // row.
    EXPECT_EQ(messageKindFromJson(objectOf(c.json)), c.kind) << c.json;
    EXPECT_EQ(header.version, c.version) << c.json;
    EXPECT_EQ(header.minDiscoveryVersion, c.minVersion) << c.json;
  }
}

// A zero character ends a text, so "ab", zero, "cd" is read as "ab". A value that is not a text,
// such as the number 5, reads as empty and raises no error.
TEST(DiscoveryHeaderTest, TextsStopAtZeroAndOtherKindsReadEmpty) {
  const DiscoveryHeader header = parseDiscoveryHeader(objectOf(R"({"id":"ab\u0000cd","origin":5})"));
  EXPECT_EQ(header.id, "ab");
  EXPECT_EQ(header.origin, "");
}

// ---------------------------------------------------------------------------
// Device and server records

struct DeviceCase {
  std::string json;
  // Changes a default-constructed entry into the expected one, so a row names just the members
  // that its JSON affects. An empty function states that the input must leave the defaults.
  std::function<void(DeviceEntry&)> expect;
};

TEST(DeviceRecordTest, ReadsValuesWithTheirConversionsAndDefaults) {
  // Record integers follow stricter text rules than header numbers: "12abc" and " 12" are refused
  // and leave the default. Values too wide for the field are cut to its low bits when given as
  // JSON numbers, so 4294967297 becomes 1. As texts they may reach the unsigned maximum, so
  // "4294967295" becomes -1, but "4294967296" is refused. For "available", a nonzero signed number
  // counts as true, while a text must have the value 1; JSON true does not count.
  const DeviceCase cases[] = {
      {"{}", [](DeviceEntry&) {}},
      {R"({"serial":"DEV3000","type":"LornLI","address":"1.2.3.4","connectedServerUid":"u1","options":"MD\nPID"})",
       [](DeviceEntry& e) {
         e.serial = "DEV3000";
         e.type = "LornLI";
         e.address = "1.2.3.4";
         e.connectedServerUid = "u1";
         // The raw literal holds the JSON escape for a line feed, so after parsing the options
         // contain a real line feed character.
         e.options = "MD\nPID";
       }},
      {R"({"serial":7,"type":null,"options":["MD"]})", [](DeviceEntry&) {}},
      {R"({"serial":"DEV1\u0000junk"})", [](DeviceEntry& e) { e.serial = "DEV1"; }},
      // available
      {R"({"available":1})", [](DeviceEntry& e) { e.available = true; }},
      {R"({"available":-3})", [](DeviceEntry& e) { e.available = true; }},
      {R"({"available":"1"})", [](DeviceEntry& e) { e.available = true; }},
      {R"({"available":"001"})", [](DeviceEntry& e) { e.available = true; }},
      {R"({"available":"+1"})", [](DeviceEntry& e) { e.available = true; }},
      {R"({"available":"-0"})", [](DeviceEntry&) {}},
      {R"({"available":"-1"})", [](DeviceEntry&) {}},
      {R"({"available":"2"})", [](DeviceEntry&) {}},
      {R"({"available":"10"})", [](DeviceEntry&) {}},
      {R"({"available":""})", [](DeviceEntry&) {}},
      {R"({"available":true})", [](DeviceEntry&) {}},
      {R"({"available":"true"})", [](DeviceEntry&) {}},
      {R"({"available":2.5})", [](DeviceEntry&) {}},
      {R"({"available":18446744073709551615})", [](DeviceEntry&) {}},
      // signed 32-bit integers
      {R"({"statusFlags":"-12"})", [](DeviceEntry& e) { e.statusFlags = -12; }},
      {R"({"statusFlags":"+5"})", [](DeviceEntry& e) { e.statusFlags = 5; }},
      {R"({"statusFlags":7})", [](DeviceEntry& e) { e.statusFlags = 7; }},
      {R"({"statusFlags":-1})", [](DeviceEntry& e) { e.statusFlags = -1; }},
      {R"({"statusFlags":4294967297})", [](DeviceEntry& e) { e.statusFlags = 1; }},
      {R"({"statusFlags":"4294967295"})", [](DeviceEntry& e) { e.statusFlags = -1; }},
      {R"({"statusFlags":"4294967296"})", [](DeviceEntry&) {}},
      {R"({"statusFlags":"12abc"})", [](DeviceEntry&) {}},
      {R"({"statusFlags":" 12"})", [](DeviceEntry&) {}},
      {R"({"statusFlags":"-"})", [](DeviceEntry&) {}},
      {R"({"statusFlags":12.0})", [](DeviceEntry&) {}},
      {R"({"statusFlags":true})", [](DeviceEntry&) {}},
      {R"({"firmwareRev":"68000","qzComVersion":3})",
       [](DeviceEntry& e) {
         // One value is a text and the other a number; both forms are accepted for these members.
         e.firmwareRev = 68000;
         e.qzComVersion = 3;
       }},
      // the minimum server revision: 0 means none
      {R"({"minServRev":0})", [](DeviceEntry&) {}},
      {R"({"minServRev":"0"})", [](DeviceEntry&) {}},
      {R"({"minServRev":"x"})", [](DeviceEntry&) {}},
      {R"({"minServRev":65000})", [](DeviceEntry& e) { e.minServRev = 65000; }},
      // 64-bit integer
      {R"({"lastRefresh":"-5"})", [](DeviceEntry& e) { e.lastRefresh = -5; }},
      {R"({"lastRefresh":1234567890123})", [](DeviceEntry& e) { e.lastRefresh = 1234567890123; }},
      {R"({"lastRefresh":"18446744073709551615"})", [](DeviceEntry& e) { e.lastRefresh = -1; }},
      {R"({"lastRefresh":"18446744073709551616"})", [](DeviceEntry&) {}},
      // owner and status
      {R"({"owner":"NONE","status":"free"})", [](DeviceEntry& e) { e.status = "Available"; }},
      {R"({"owner":"alice","status":"Free"})",
       [](DeviceEntry& e) {
         // A real owner and the status "Free" are kept as sent. In the row above, the owner "NONE"
         // leaves the default owner and the status "free" turns into "Available".
         e.owner = "alice";
         e.status = "Free";
       }},
      // interfaces
      {R"({"interfaces":["usb","PCIe","foo",7,"none"]})", [](DeviceEntry& e) { e.interfaces = {DeviceInterface::USB, DeviceInterface::PCIe, DeviceInterface::unknown}; }},
      {R"({"interfaces":[" 1gbe ","USB","usb"]})", [](DeviceEntry& e) { e.interfaces = {DeviceInterface::USB, DeviceInterface::GbE1}; }},
      {R"({"interfaces":"USB"})", [](DeviceEntry&) {}},
      {R"({"connected":"1GbE"})", [](DeviceEntry& e) { e.connected = DeviceInterface::GbE1; }},
      {R"({"connected":"bogus"})", [](DeviceEntry& e) { e.connected = DeviceInterface::unknown; }},
      {R"({"connected":"none"})", [](DeviceEntry&) {}},
  };
  for (const DeviceCase& c : cases) {
    // Starting from defaults means the comparison also notices a member that was set although the
    // JSON did not mention it.
    DeviceEntry expected;
    c.expect(expected);
    EXPECT_EQ(parseDeviceRecord(objectOf(c.json)), expected) << c.json;
  }
}

TEST(DeviceRecordTest, ConnectionStateFollowsConnectedInterface) {
  EXPECT_TRUE(parseDeviceRecord(objectOf("{}")).isNotConnected());
  EXPECT_FALSE(parseDeviceRecord(objectOf(R"({"connected":"USB"})")).isNotConnected());
}

TEST(ServerRecordTest, ReadsValuesWithTheirConversionsAndDefaults) {
  struct Case {
    std::string json;
    std::function<void(ServerEntry&)> expect;
  };
  // The port has 16 bits, and its two forms differ on overflow: the number 70000 is cut to 70000 -
  // 65536 = 4464, while the text "70000" is refused and leaves the default. The text "-1" wraps to
  // 65535, and 8004.0 is refused because it is not a JSON integer.
  const Case cases[] = {
      {"{}", [](ServerEntry&) {}},
      {R"({"uid":"u1","type":"dataserver","addresses":["10.0.0.1",5,"10.0.0.2"],"apiVersion":"6",)"
       R"("serverVersion":"22.08","minClientRev":"-3"})",
       [](ServerEntry& e) {
         e.uid = "u1";
         e.type = "dataserver";
         // An element that is not a text keeps its place as an empty address, so the list has as
         // many entries as the array.
         e.addresses = {"10.0.0.1", "", "10.0.0.2"};
         e.apiVersion = 6;
         e.serverVersion = "22.08";
         e.minClientRev = -3;
       }},
      {R"({"addresses":"10.0.0.1"})", [](ServerEntry&) {}},
      {R"({"port":8004})", [](ServerEntry& e) { e.port = 8004; }},
      {R"({"port":"8004"})", [](ServerEntry& e) { e.port = 8004; }},
      {R"({"port":70000})", [](ServerEntry& e) { e.port = 4464; }},
      {R"({"port":"70000"})", [](ServerEntry&) {}},
      {R"({"port":"-1"})", [](ServerEntry& e) { e.port = 65535; }},
      {R"({"port":8004.0})", [](ServerEntry&) {}},
      {R"({"devices":[{"serial":"DEV1","address":"own"},3,"x",{"serial":"DEV2"}]})",
       [](ServerEntry& e) {
         // Elements of "devices" that are not objects are left out, so four elements give two
         // records. The address "own" stays, as the record parser knows nothing of the sender.
         DeviceEntry first;
         first.serial = "DEV1";
         first.address = "own";
         DeviceEntry second;
         second.serial = "DEV2";
         e.devices = {first, second};
       }},
      {R"({"devices":{"serial":"DEV1"}})", [](ServerEntry&) {}},
  };
  for (const Case& c : cases) {
    ServerEntry expected;
    c.expect(expected);
    EXPECT_EQ(parseServerRecord(objectOf(c.json)), expected) << c.json;
  }
}

TEST(ServerRecordTest, DataServerTypeIgnoresCase) {
  ServerEntry server;
  for (const char* type : {"dataserver", "DataServer", "DATASERVER"}) {
    server.type = type;
    EXPECT_TRUE(server.isDataServer()) << type;
  }
  // The longer name "dataserver2" shows that the whole type is compared and not just its
  // beginning.
  for (const char* type : {"", "dataserver2", "broker"}) {
    server.type = type;
    EXPECT_FALSE(server.isDataServer()) << type;
  }
}

TEST(InterfaceTextTest, NamesInterfaceValues) {
  // Values are bit sets: 3 is 1 + 2 and gives both names, lowest bit first. Bit 4 has no name and
  // adds nothing, whereas 16 is the flag whose name is "unknown".
  const std::pair<uint32_t, std::string> cases[] = {
      {0, ""}, {1, "USB"}, {2, "1GbE"}, {8, "PCIe"}, {3, "USB,1GbE"}, {16, "unknown"}, {4, ""},
  };
  for (const auto& [value, text] : cases) EXPECT_EQ(interfaceText(value), text) << value;
}

// ---------------------------------------------------------------------------
// Accepting answers

class ParseAnswerTest : public ::testing::Test {
 protected:
  // The id and version must match those in answer(), or the tests' datagrams are skipped or logged
  // as coming from another version. Tests that need another section replace this request before
  // calling parse().
  DiscoveryRequest request = makeDiscoveryRequest(3, "host-id", DiscoverySections::servers, {}, {});

  // Datagrams are given oldest first and held newest first, as a socket stores them.
  void parse(const std::vector<ReceivedDatagram>& received) {
    std::forward_list<ReceivedDatagram> datagrams;
    // Pushing to the front reverses the order, so the last datagram given is the first one read.
    for (const ReceivedDatagram& datagram : received) datagrams.push_front(datagram);
    parseDiscoveryAnswer(datagrams, request, devices, servers);
    EXPECT_TRUE(datagrams.empty());
  }

  // The given members must begin with a comma, since they are appended straight after the id; the
  // closing brace is added here.
  static std::string answer(const std::string& members) {
    return R"({"request":"qz-discovery-answer","version":"3","id":"host-id")" + members + "}";
  }

  std::vector<std::string> serverUids() const {
    std::vector<std::string> uids;
    for (const ServerEntry& server : servers) uids.push_back(server.uid);
    return uids;
  }

  // Both lists are handed to each parse() call of a test and hold the result of the latest one.
  std::vector<DiscoveryClient::DeviceEntry> devices;
  std::vector<ServerEntry> servers;
};

TEST_F(ParseAnswerTest, ServerRecordsTakeTheOneAnswerAddress) {
  parse({{"192.168.1.7",
          answer(R"(,"servers":[{"uid":"a","addresses":["1.1.1.1","2.2.2.2"],)"
                 R"("devices":[{"serial":"DEV1","address":"own"}]},{"uid":"b"}])")}});
  // Asserted, not just expected, because the following lines index into the list.
  ASSERT_EQ(servers.size(), 2u);
  EXPECT_EQ(servers[0].addresses, std::vector<std::string>{"192.168.1.7"});
  EXPECT_EQ(servers[1].addresses, std::vector<std::string>{"192.168.1.7"});
  // Device records inside server records keep their own addresses.
  ASSERT_EQ(servers[0].devices.size(), 1u);
  EXPECT_EQ(servers[0].devices[0].address, "own");
  // Only the servers section was asked for.
  EXPECT_TRUE(devices.empty());
}

TEST_F(ParseAnswerTest, OriginIsTakenOnlyWhenItMatchesTheSenderOrTheSenderIsLocal) {
  struct Case {
    std::string origin;
    std::string sender;
    std::string address;
  };
  const Case cases[] = {
      {"", "192.168.1.7", "192.168.1.7"},
      {"192.168.1.7", "192.168.1.7", "192.168.1.7"},
      {"10.0.0.5", "192.168.1.7", "192.168.1.7"},  // someone else's address: refused
      {"evil.example.com", "192.168.1.7", "192.168.1.7"},
      {"10.0.0.5", "127.0.0.1", "10.0.0.5"},  // a server on this machine names its address
      {"10.0.0.5", "127.0.0.2", "10.0.0.5"},
      {"10.0.0.5", "::1", "10.0.0.5"},
      {"myhost", "127.0.0.1", "127.0.0.1"},  // not a literal address
      {"10.0.0.5:8004", "127.0.0.1", "127.0.0.1"},
  };
  for (const Case& c : cases) {
    // Created anew for each row, so the count below covers the warnings of one answer only.
    testing::LogMessages log;
    parse({{c.sender, answer(R"(,"origin":")" + c.origin + R"(","servers":[{"uid":"a"}])")}});
    // A refused origin is logged.
    const bool refused = !c.origin.empty() && c.address != c.origin;
    EXPECT_EQ(log.startingWith("[warning] Discovery answer from " + c.sender + " names the origin").size(),
              refused ? 1u : 0u)
        << c.origin;
    ASSERT_EQ(servers.size(), 1u) << c.origin;
    EXPECT_EQ(servers[0].addresses, std::vector<std::string>{c.address}) << c.origin << " from " << c.sender;
    // The rule is also called directly, which ties the address stored in the record to the
    // function that chooses it.
    EXPECT_EQ(answerAddress(c.origin, c.sender), c.address);
  }
}

// The counterpart of the servers case: a top-level device record loses its own address "x" to the
// answer's address, unlike a device nested in a server record. The servers in the same answer are
// ignored because that section was not requested.
TEST_F(ParseAnswerTest, DevicesSectionTakesTheAnswersOwnDeviceArray) {
  request = makeDiscoveryRequest(3, "host-id", DiscoverySections::devices, {}, {});
  parse({{"10.1.1.1", answer(R"(,"devices":[{"serial":"DEV1","address":"x"}],"servers":[{"uid":"a"}])")}});
  ASSERT_EQ(devices.size(), 1u);
  EXPECT_EQ(devices[0].serial, "DEV1");
  EXPECT_EQ(devices[0].address, "10.1.1.1");
  EXPECT_TRUE(servers.empty());
}

TEST_F(ParseAnswerTest, SkipsOtherKindsAndOtherRequests) {
  // Each of the first four rows breaks one condition: wrong kind, no kind, an id differing only in
  // case, and no id. The last row meets them all and shows that the skipped ones do not stop the
  // reading.
  parse({
      {"10.0.0.1", R"({"request":"qz-discovery-request","version":"3","id":"host-id","servers":[{"uid":"req"}]})"},
      {"10.0.0.1", R"({"version":"3","id":"host-id","servers":[{"uid":"nokind"}]})"},
      {"10.0.0.1", R"({"request":"qz-discovery-answer","version":"3","id":"HOST-ID","servers":[{"uid":"case"}]})"},
      {"10.0.0.1", R"({"request":"qz-discovery-answer","version":"3","servers":[{"uid":"noid"}]})"},
      {"10.0.0.1", answer(R"(,"servers":[{"uid":"good"}])")},
  });
  EXPECT_EQ(serverUids(), std::vector<std::string>{"good"});
}

TEST_F(ParseAnswerTest, AnswersOfOtherVersionsAreUsed) {
  testing::LogMessages log;
  // An answer of the request's own version logs nothing, so the messages compared at the end come
  // from the second call alone.
  parse({{"10.0.0.1", answer(R"(,"servers":[{"uid":"current"}])")}});
  EXPECT_TRUE(log.messages().empty());
  parse({
      {"10.0.0.1", R"({"request":"qz-discovery-answer","version":3,"id":"host-id","servers":[{"uid":"number"}]})"},
      {"10.0.0.1", R"({"request":"qz-discovery-answer","version":"4","id":"host-id","servers":[{"uid":"newer"}]})"},
      {"10.0.0.1", R"({"request":"qz-discovery-answer","version":"2","id":"host-id","servers":[{"uid":"older"}]})"},
  });
  // The order is the reverse of the rows above, and the log follows it: version 2 is outdated, 4
  // is newer, and the unquoted 3 reads as version 0 and so counts as outdated too.
  EXPECT_EQ(serverUids(), (std::vector<std::string>{"older", "newer", "number"}));
  const std::vector<std::string> expected = {
      "[debug] Discovery answer sent by an outdated server",
      "[debug] Discovery answer sent by a newer server. Please upgrade client.",
      "[debug] Discovery answer sent by an outdated server",
  };
  EXPECT_EQ(log.messages(), expected);
}

TEST_F(ParseAnswerTest, NewestAnswerFirstAndRecordsInArrayOrder) {
  parse({
      {"10.0.0.1", answer(R"(,"servers":[{"uid":"A1"},{"uid":"A2"}])")},
      {"10.0.0.2", answer(R"(,"servers":[{"uid":"B1"},{"uid":"B2"}])")},
  });
  EXPECT_EQ(serverUids(), (std::vector<std::string>{"B1", "B2", "A1", "A2"}));
}

TEST_F(ParseAnswerTest, UnreadableDatagramsAreSkippedAndTheOthersRead) {
  testing::LogMessages log;
  const std::string good = answer(R"(,"servers":[{"uid":"good"}])");
  // One level beyond the bound: the answer's own three levels and the arrays of "x".
  std::string deep = answer(R"(,"servers":[{"uid":"deep","x":)" + std::string(kMaxDiscoveryNesting - 2, '[') +
                            std::string(kMaxDiscoveryNesting - 2, ']') + "}]");
  // The text is cut at 4096 bytes, in the middle of the long version text, so it ends with an open
  // quote and open brackets like a truncated datagram.
  const std::string cut = answer(R"(,"servers":[{"uid":"long","serverVersion":")" + std::string(5000, 'v') + "\"}]")
                              .substr(0, 4096);
  parse({
      {"10.0.0.1", "[]"},
      {"10.0.0.1", "null"},
      {"10.0.0.1", "{not json"},
      {"10.0.0.1", cut},
      {"10.0.0.1", deep},
      {"10.0.0.1", answer(R"(,"servers":[{"uid":"comma"},])")},
      {"10.0.0.1", answer(R"(/* c */,"servers":[{"uid":"comment"}])")},
      {"10.0.0.1", answer(",\"servers\":[{\"uid\":\"bad\xff\"}]")},
      {"10.0.0.1", good},
  });
  EXPECT_EQ(serverUids(), std::vector<std::string>{"good"});
  const auto errors = log.startingWith("[error] Error parsing discovery JSON: ");
  // One error for each datagram except the good one. Two of them, "[]" and "null", are valid JSON
  // but not objects; the other six fail in the JSON reading itself, including the trailing comma,
  // the comment and the byte that is not valid UTF-8.
  EXPECT_EQ(errors.size(), 8u);
  EXPECT_EQ(log.count("[error] Error parsing discovery JSON: not an object"), 2u);
  EXPECT_EQ(log.messages().size(), 8u);
}

TEST_F(ParseAnswerTest, RawLineFeedsInsideTextsAreRead) {
  const std::string text = answer(",\"servers\":[{\"uid\":\"a\",\"devices\":[{\"serial\":\"DEV1\",\"options\":\"MD\nPID\"}]}]");
  boost::system::error_code unprepared;
  // First shows that the JSON parser refuses the text as it stands, so the success below depends
  // on the line feeds being escaped beforehand.
  boost::json::parse(text, unprepared);
  EXPECT_TRUE(unprepared);
  parse({{"10.0.0.1", text}});
  ASSERT_EQ(servers.size(), 1u);
  ASSERT_EQ(servers[0].devices.size(), 1u);
  EXPECT_EQ(servers[0].devices[0].options, "MD\nPID");
}

TEST_F(ParseAnswerTest, ResultReplacesEarlierRecords) {
  parse({{"10.0.0.1", answer(R"(,"servers":[{"uid":"first"}])")}});
  // Even an empty datagram list clears the records of the previous call; results are not
  // accumulated.
  parse({});
  EXPECT_TRUE(servers.empty());
}

}  // namespace
}  // namespace vorlix
