/*
 * Checks the device settings functions in both directions against fixed texts, trees and call
 * logs. The plain tests build node trees or files by hand, turn them into section elements and
 * take one tree through a temporary file and back, without a session. The tests on
 * SettingsLoadTest feed small XML sections to a session over a fake connection, which answers with
 * the bytes and listings a test has set and records calls, so the order of the writes can be
 * compared as text. Rows of one test share that fake, so a loop that inspects its record clears it
 * first.
 */
#include "modules/device_settings/device_settings_file.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <boost/filesystem/operations.hpp>
#include <boost/property_tree/xml_parser.hpp>

#include <cstring>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "foundation/device_type.h"
#include "foundation/qz_exception.h"
#include "foundation/vector_element_type.h"
#include "nodedata/core_node_tree.h"
#include "nodedata/qz_data.h"
#include "session/client_session.h"
#include "session/testsupport/fake_client_connection.h"
#include "session/testsupport/session_fixture.h"
#include "session/testsupport/sim_facade.h"

namespace vorlix {
namespace {

namespace fs = boost::filesystem;
using ::testing::ElementsAre;
using testsupport::FakeClientConnection;

template <class T>
std::shared_ptr<QzNode> node(const T& value) {
  return std::make_shared<qzData<T>>(false, value);
}

// Copies the memory of the elements unchanged into the vector's bytes, so T must have the width
// that `type` implies; nothing here checks it. For a complex type T is the type of one part and
// two neighbours form one element: {1.5, -0.1, 3, 4} as complex double gives 32 bytes, which are
// two elements.
template <class T>
std::shared_ptr<QzNode> vectorNode(QZVectorElementType_enum type, const std::vector<T>& elements) {
  CoreVectorData::Bytes bytes(elements.size() * sizeof(T));
  // An empty vector may return a null data(), which memcpy must not be given even for a length of
  // zero.
  if (!bytes.empty()) std::memcpy(bytes.data(), elements.data(), bytes.size());
  return node(CoreVectorData(type, std::move(bytes)));
}

// Splits the path at dots. A missing element makes get throw, so it fails the test instead of
// passing for an empty text.
std::string text(const SettingsTree& section, const std::string& path) {
  return section.get<std::string>(SettingsTree::path_type(path, '.'));
}

// Every kind of node a device section holds, written under the right element
// with the right text and attribute; other devices' nodes stay out.
TEST(DeviceSettingsFileTest, NodesBecomeNestedElementsWithTheirEncodings) {
  // The keys are full node paths, and the second level decides which device a node belongs to. The
  // two values 0.1, one scalar and one inside a vector, show the two number formats: 17
  // significant digits give 0.10000000000000001, the shortest exact form gives 0.1.
  CoreNodeTree nodes;
  nodes["/dev1/demods/0/rate"] = node(CoreDouble{0, 1674.107});
  nodes["/dev1/sigouts/0/amplitudes/0"] = node(CoreDouble{0, 0.1});
  nodes["/dev1/oscs/10/freq"] = node(CoreDouble{0, 1e6});
  // 2^60 + 1 needs 61 bits and a double holds 53, so the expected last digit 7 survives only if
  // the integer never passes through a double.
  nodes["/dev1/system/count"] = node(CoreInteger{0, (int64_t{1} << 60) + 1});
  nodes["/dev1/system/negative"] = node(CoreInteger{0, -7});
  nodes["/dev1/system/name"] = node(CoreString{});
  nodes["/dev1/sigouts/0/gain"] = node(CoreComplex{0, 0.5, -0.25});
  nodes["/dev1/user/bytes"] = vectorNode<uint8_t>(QZ_VECTOR_ELEMENT_TYPE_UINT8, {1, 2, 255});
  nodes["/dev1/user/words"] = vectorNode<uint64_t>(QZ_VECTOR_ELEMENT_TYPE_UINT64, {18446744073709551615ull, 0});
  nodes["/dev1/user/values"] = vectorNode<double>(QZ_VECTOR_ELEMENT_TYPE_DOUBLE, {0.1, 0.123456789});
  nodes["/dev1/user/floats"] = vectorNode<float>(QZ_VECTOR_ELEMENT_TYPE_FLOAT, {0.1f, -2.5f});
  nodes["/dev1/user/pairs"] = vectorNode<double>(QZ_VECTOR_ELEMENT_TYPE_COMPLEX_DOUBLE, {1.5, -0.1, 3, 4});
  // The text ends at the first zero byte, so the 'x' behind it must not appear and "abc" is
  // expected.
  nodes["/dev1/user/label"] = vectorNode<char>(QZ_VECTOR_ELEMENT_TYPE_ASCIIZ, {'a', 'b', 'c', '\0', 'x'});
  // Has the same levels below the device as the first node. If it were let in, the number of
  // branches would still be five; only the rate, 5 instead of 1674.107, could show it.
  nodes["/dev2/demods/0/rate"] = node(CoreDouble{0, 5.0});

  SettingsTree section;
  settingsNodesToTree(section, nodes, "dev1");

  struct Expected {
    std::string path;
    std::string text;
    std::string vectortype;  // empty: no attribute
  };
  const Expected expected[] = {
      {"nodes.demods.ch0.rate", "1674.107", ""},
      {"nodes.sigouts.ch0.amplitudes.ch0", "0.10000000000000001", ""},
      {"nodes.oscs.ch10.freq", "1000000", ""},
      {"nodes.system.count", "1152921504606846977", ""},
      {"nodes.system.negative", "-7", ""},
      {"nodes.system.name", "nan", ""},
      {"nodes.user.bytes", "1,2,255", "uint8"},
      {"nodes.user.words", "18446744073709551615,0", "uint64"},
      {"nodes.user.values", "0.1,0.123456789", "double"},
      {"nodes.user.floats", "0.1,-2.5", "float"},
      {"nodes.user.pairs", "1.5|-0.1,3|4", "complex_double"},
      {"nodes.user.label", "abc", "6"},
  };
  for (const Expected& e : expected) {
    SCOPED_TRACE(e.path);
    EXPECT_EQ(text(section, e.path), e.text);
    // The default "" stands for a missing attribute, so the rows with an empty vectortype also
    // check that scalars carry none.
    EXPECT_EQ(section.get<std::string>(SettingsTree::path_type(e.path + ".<xmlattr>.vectortype", '.'), ""),
              e.vectortype);
  }
  // A complex node keeps its value in two children and not in its own text, so it does not fit the
  // table above.
  EXPECT_EQ(text(section, "nodes.sigouts.ch0.gain.real"), "0.5");
  EXPECT_EQ(text(section, "nodes.sigouts.ch0.gain.imag"), "-0.25");
  EXPECT_EQ(text(section, "nodes.sigouts.ch0.gain.<xmlattr>.complextype"), "double");
  // Only the two sigouts, demods, oscs, system and user branches of dev1.
  EXPECT_EQ(section.get_child("nodes").size(), 5u);
  EXPECT_EQ(text(section, "nodes.demods.ch0.rate"), "1674.107");
}

// A written file: the declaration, settings with format 6, head, one section
// per device; read back, saving again replaces the sections and keeps the rest.
TEST(DeviceSettingsFileTest, FileHoldsHeaderAndSectionsAndKeepsForeignContent) {
  const fs::path file = fs::temp_directory_path() / fs::unique_path("settings-%%%%%%%%.xml");
  SettingsTree tree;
  // Put in before the header exists: adding a section has to complete this `settings` element, not
  // replace it.
  tree.put("settings.ui.theme", "dark");
  SettingsTree& section = addDeviceSection(tree);
  settingsDeviceToTree(section, DeviceType("LornLI", "PID\nIA"), "dev1");
  CoreNodeTree nodes;
  nodes["/dev1/demods/0/rate"] = node(CoreDouble{0, 100.0});
  settingsNodesToTree(section, nodes, "dev1");
  // This section stays empty, without attributes, options or nodes, for the lookup of "unknown"
  // below.
  addDeviceSection(tree);
  ptreeToFile(tree, file);

  // The first line is read as plain text because the property tree does not keep the XML
  // declaration.
  std::ifstream in(file.string());
  std::string first;
  std::getline(in, first);
  EXPECT_EQ(first, "<?xml version=\"1.0\" encoding=\"utf-8\"?>");

  SettingsTree read = readSettingsFile(file);
  EXPECT_EQ(read.get<std::string>("settings.<xmlattr>.format"), "6");
  EXPECT_EQ(read.get<std::string>("settings.head.version"), "22.8");
  EXPECT_EQ(read.get<std::string>("settings.head.revision"), "35048");
  // The time differs from run to run, so a fixed lower bound in seconds is checked instead of a
  // value.
  EXPECT_GT(read.get<int64_t>("settings.head.modified"), 1700000000);
  // `found` refers into `read` and does not own the section, so it must not be used after
  // removeDeviceSections has erased it.
  auto found = findDeviceSection(read, "deviceSettings", "deviceSerial", "dev1");
  ASSERT_TRUE(found);
  EXPECT_EQ(found->get<std::string>("<xmlattr>.deviceType"), "LornLI");
  std::vector<std::string> options;
  for (const auto& [key, option] : found->get_child("options")) options.push_back(option.data());
  EXPECT_THAT(options, ::testing::UnorderedElementsAre("PID", "IA"));
  EXPECT_EQ(found->get<std::string>("nodes.demods.ch0.rate"), "100");
  // The second section has no serial: it reads as "unknown".
  EXPECT_TRUE(findDeviceSection(read, "deviceSettings", "deviceSerial", "unknown"));
  EXPECT_FALSE(findDeviceSection(read, "deviceSettings", "deviceSerial", "dev2"));

  removeDeviceSections(read);
  EXPECT_FALSE(findDeviceSection(read, "deviceSettings", "deviceSerial", "dev1"));
  EXPECT_EQ(read.get<std::string>("settings.ui.theme"), "dark");
  fs::remove(file);
}

TEST(DeviceSettingsFileTest, SectionLookupAndOldFormatFiles) {
  // A file without settings: its first deviceSettings child, whatever its attributes.
  SettingsTree bare;
  // The type differs from the one looked up next on purpose: without `settings` the attribute is
  // not compared.
  bare.add("deviceSettings.<xmlattr>.deviceType", "TamberLI");
  EXPECT_TRUE(findDeviceSection(bare, "deviceSettings", "deviceType", "LornLI"));
  EXPECT_FALSE(isUiOnlySettingsFile(bare));
  removeDeviceSections(bare);
  EXPECT_TRUE(bare.empty());

  SettingsTree uiOnly;
  uiOnly.put("ui.window", "1");
  EXPECT_TRUE(isUiOnlySettingsFile(uiOnly));
  // A tree without children is not an old-format file, so a missing or damaged file, which reads
  // as empty, is not mistaken for one.
  EXPECT_FALSE(isUiOnlySettingsFile(SettingsTree()));
}

TEST(DeviceSettingsFileTest, MissingOrDamagedFilesReadAsEmptyAndUnwritableOnesFail) {
  const fs::path folder = fs::temp_directory_path() / fs::unique_path("settings-%%%%%%%%");
  fs::create_directories(folder);
  EXPECT_TRUE(readSettingsFile(folder / "none.xml").empty());
  // The temporary stream is destroyed at the end of this statement, which flushes and closes the
  // file before it is read.
  std::ofstream(( folder / "bad.xml").string()) << "<settings><head>";
  EXPECT_TRUE(readSettingsFile(folder / "bad.xml").empty());
  // Nested without end: refused before the XML reader recurses into it.
  std::ofstream deep((folder / "deep.xml").string());
  deep << "<settings>";
  for (int i = 0; i < 100000; ++i) deep << "<a>";
  // Without the close, part of the text could still be in the stream's buffer when the file is
  // read.
  deep.close();
  EXPECT_TRUE(readSettingsFile(folder / "deep.xml").empty());
  // The folder "missing" is never created, so opening the file fails whatever rights the test runs
  // with.
  const fs::path unwritable = folder / "missing" / "x.xml";
  EXPECT_EQ(testsupport::failureText([&] { ptreeToFile(SettingsTree(), unwritable); }),
            "Unable to write to file " + unwritable.string());
  fs::remove_all(folder);
}

TEST(DeviceSettingsFileTest, ExtRefSelectorsMoveBeforeTheirEnables) {
  struct Case {
    std::vector<std::string> paths;
    std::vector<std::string> ordered;
  };
  // In the first row "/D/X" keeps its place between the two, which tells a swap from a removal and
  // insertion. The second row is already in order and has to stay as it is.
  const Case cases[] = {
      {{"/D/EXTREFS/0/ENABLE", "/D/X", "/D/EXTREFS/0/DEMODSELECT"},
       {"/D/EXTREFS/0/DEMODSELECT", "/D/X", "/D/EXTREFS/0/ENABLE"}},
      {{"/D/EXTREFS/0/DEMODSELECT", "/D/EXTREFS/0/ENABLE"}, {"/D/EXTREFS/0/DEMODSELECT", "/D/EXTREFS/0/ENABLE"}},
      {{"/D/EXTREFS/0/ENABLE", "/D/EXTREFS/0/DEMODSELECT", "/D/EXTREFS/1/ENABLE", "/D/EXTREFS/1/DEMODSELECT"},
       {"/D/EXTREFS/0/DEMODSELECT", "/D/EXTREFS/0/ENABLE", "/D/EXTREFS/1/DEMODSELECT", "/D/EXTREFS/1/ENABLE"}},
      // Reference 1 is not looked at while reference 0 has no enable.
      {{"/D/EXTREFS/1/ENABLE", "/D/EXTREFS/1/DEMODSELECT"}, {"/D/EXTREFS/1/ENABLE", "/D/EXTREFS/1/DEMODSELECT"}},
      // The comparison is case-sensitive: the server lists upper case.
      {{"/d/extrefs/0/enable", "/d/extrefs/0/demodselect"}, {"/d/extrefs/0/enable", "/d/extrefs/0/demodselect"}},
  };
  for (const Case& c : cases) {
    // The function reorders its argument in place, so each row works on a copy.
    std::vector<std::string> paths = c.paths;
    orderExtRefNodes(paths);
    EXPECT_EQ(paths, c.ordered);
  }
}

// A session over the fake connection that knows one device.
class SettingsLoadTest : public testsupport::SessionFixture {
 protected:
  void SetUp() override {
    connect();
    device("LornLI", "PID\nIA");
  }
  // The session learns type and options from these two paths, as raw characters without a
  // terminating zero; the options are separated by newlines.
  void device(const std::string& type, const std::string& options) {
    fake_->bytes["/dev1/features/devtype"] = std::vector<uint8_t>(type.begin(), type.end());
    fake_->bytes["/dev1/features/options"] = std::vector<uint8_t>(options.begin(), options.end());
  }
  // Wraps the given elements in a section for dev1. The `options` element is empty but has to be
  // there, since a section without it is refused. The result is a copy and outlives the local
  // tree.
  SettingsTree section(const std::string& nodesXml) {
    std::istringstream xml("<deviceSettings deviceType=\"LornLI\" deviceSerial=\"dev1\"><options/><nodes>" +
                           nodesXml + "</nodes></deviceSettings>");
    SettingsTree tree;
    boost::property_tree::read_xml(xml, tree, boost::property_tree::xml_parser::trim_whitespace);
    return tree.get_child("deviceSettings");
  }
  // The sets and syncs, in order.
  std::vector<std::string> writes() const {
    std::vector<std::string> result;
    for (const std::string& call : fake_->calls) {
      // rfind with position 0 matches only at the start, so this keeps calls that begin with "set"
      // and drops the reads and listings around them.
      if (call.rfind("set", 0) == 0 || call == "sync") result.push_back(call);
    }
    return result;
  }
};

TEST_F(SettingsLoadTest, AutoFunctionsFirstThenListedNodesInOrderLastOneSync) {
  // The list, not the section, sets the order of the writes. ENABLE stands before DEMODSELECT
  // here, so the expected swap is visible, and MISSING has no element in the section and must
  // cause no write.
  fake_->listings["/dev1"] = {"/DEV1/DEMODS/0/RATE", "/DEV1/EXTREFS/0/ENABLE", "/DEV1/EXTREFS/0/DEMODSELECT",
                              "/DEV1/IMPS/0/ENABLE",  "/DEV1/PIDS/0/ENABLE",    "/DEV1/PLLS/0/AUTOBW",
                              "/DEV1/SIGOUTS/0/AUTORANGE", "/DEV1/SIGOUTS/0/GAIN", "/DEV1/SYSTEM/COUNT",
                              "/DEV1/SYSTEM/NAME", "/DEV1/SYSTEM/MISSING", "/DEV1/OSCS/10/FREQ"};
  // Each listed path is matched to a lower-case element, such as /DEV1/OSCS/10/FREQ to oscs > ch10
  // > freq. The count is 2^53 + 1, which a double would round to 9007199254740992. The name holds
  // "nan", for which no write is expected.
  const SettingsTree tree = section(
      "<demods><ch0><rate>2.5</rate></ch0></demods>"
      "<extrefs><ch0><enable>1</enable><demodselect>3</demodselect></ch0></extrefs>"
      "<imps><ch0><enable>1</enable></ch0></imps><pids><ch0><enable>1</enable></ch0></pids>"
      "<plls><ch0><autobw>1</autobw></ch0></plls>"
      "<sigouts><ch0><autorange>1</autorange><gain complextype=\"double\"><real>0.5</real><imag>-1</imag></gain>"
      "</ch0></sigouts>"
      "<system><count>9007199254740993</count><name>nan</name></system>"
      "<oscs><ch10><freq>1e6</freq></ch10></oscs>");
  settingsFromTree(*session_, tree, "dev1");
  // Automatic functions are set to 0 first and a sync closes that phase; only then come the stored
  // values, which turn them on again. FREQ is the last scalar and therefore the one synchronous
  // set.
  EXPECT_THAT(writes(),
              ElementsAre("setIntegerData /DEV1/EXTREFS/0/ENABLE 0 async", "setIntegerData /DEV1/IMPS/0/ENABLE 0 async",
                          "setIntegerData /DEV1/PIDS/0/ENABLE 0 async", "setIntegerData /DEV1/PLLS/0/AUTOBW 0 async",
                          "setIntegerData /DEV1/SIGOUTS/0/AUTORANGE 0 async", "sync",
                          "setDoubleData /DEV1/DEMODS/0/RATE 2.5 async",
                          "setDoubleData /DEV1/EXTREFS/0/DEMODSELECT 3 async",
                          "setDoubleData /DEV1/EXTREFS/0/ENABLE 1 async", "setDoubleData /DEV1/IMPS/0/ENABLE 1 async",
                          "setDoubleData /DEV1/PIDS/0/ENABLE 1 async", "setDoubleData /DEV1/PLLS/0/AUTOBW 1 async",
                          "setDoubleData /DEV1/SIGOUTS/0/AUTORANGE 1 async",
                          "setComplexData /DEV1/SIGOUTS/0/GAIN 0.5,-1 normal",
                          // Beyond 2^53 an integer goes as an integer, exactly.
                          "setIntegerData /DEV1/SYSTEM/COUNT 9007199254740993 async",
                          "setDoubleData /DEV1/OSCS/10/FREQ 1e+06 sync", "sync"));
}

TEST_F(SettingsLoadTest, AutoFunctionsFollowTypeAndOptions) {
  const std::vector<std::string> listed = {"/D/PIDS/0/ENABLE", "/D/PLLS/0/ENABLE", "/D/PLLS/0/AUTOCOEFF",
                                           "/D/IMPS/0/ENABLE", "/D/INPUTPWAS/0/INPUTINTERLOCK",
                                           "/D/SIGOUTS/1/AUTORANGE", "/D/SIGOUTS/1/RANGE"};
  struct Case {
    DeviceType type;
    std::vector<std::string> disabled;
  };
  // The same list gives different writes per row. PID covers the PLL paths on LornLI but not on
  // TamberLI, where they need the option PLL. The interlock appears only with BOX, the output
  // autorange in each row, and RANGE in none, as it is no automatic function.
  const Case cases[] = {
      {DeviceType("LornLI", "PID\nIA"),
       {"/D/PIDS/0/ENABLE", "/D/PLLS/0/ENABLE", "/D/PLLS/0/AUTOCOEFF", "/D/IMPS/0/ENABLE", "/D/SIGOUTS/1/AUTORANGE"}},
      {DeviceType("TamberLI", "PLL"), {"/D/PLLS/0/ENABLE", "/D/PLLS/0/AUTOCOEFF", "/D/SIGOUTS/1/AUTORANGE"}},
      {DeviceType("TamberLI", "PID"), {"/D/PIDS/0/ENABLE", "/D/SIGOUTS/1/AUTORANGE"}},
      {DeviceType("LornLI", "BOX"), {"/D/INPUTPWAS/0/INPUTINTERLOCK", "/D/SIGOUTS/1/AUTORANGE"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.type.toString());
    fake_->calls.clear();
    disableAutoFunctions(listed, *session_, c.type);
    std::vector<std::string> expected;
    for (const std::string& path : c.disabled) expected.push_back("setIntegerData " + path + " 0 async");
    expected.push_back("sync");
    EXPECT_EQ(writes(), expected);
  }
}

// Vector texts decode by type name or number; each element type is sent with
// its own width and count.
TEST_F(SettingsLoadTest, VectorsDecodeByNameOrNumber) {
  // The expected payload is kept as bytes because a NaN compares unequal to itself as a float.
  struct Case {
    std::string xml;
    QZVectorElementType_enum type;
    uint64_t count;
    std::vector<uint8_t> bytes;
  };
  const auto bytesOf = [](const auto& elements) {
    std::vector<uint8_t> bytes(sizeof(elements[0]) * elements.size());
    std::memcpy(bytes.data(), elements.data(), bytes.size());
    return bytes;
  };
  // Empty pieces are skipped, so "1,,2," has two elements. A complex element without "|" uses its
  // number for both parts, so 3 becomes 3, 3. The count is in elements, not bytes: three complex
  // floats fill 24 bytes. A text counts its terminating zero, so "abc" has four. 65537 is 65536 +
  // 1, which leaves 1 in the low 16 bits, low byte first.
  const Case cases[] = {
      {"<v vectortype=\"uint8\">1,2,255</v>", QZ_VECTOR_ELEMENT_TYPE_UINT8, 3, {1, 2, 255}},
      {"<v vectortype=\"0\">1,,2,</v>", QZ_VECTOR_ELEMENT_TYPE_UINT8, 2, {1, 2}},
      {"<v vectortype=\"uint16\">65537</v>", QZ_VECTOR_ELEMENT_TYPE_UINT16, 1, {1, 0}},  // truncated to 16 bits
      {"<v vectortype=\"uint64\">18446744073709551615</v>", QZ_VECTOR_ELEMENT_TYPE_UINT64, 1,
       bytesOf(std::vector<uint64_t>{18446744073709551615ull})},
      {"<v vectortype=\"double\">0.1,0.123456789</v>", QZ_VECTOR_ELEMENT_TYPE_DOUBLE, 2,
       bytesOf(std::vector<double>{0.1, 0.123456789})},
      {"<v vectortype=\"7\">1|2,-inf|NaN,3</v>", QZ_VECTOR_ELEMENT_TYPE_COMPLEX_FLOAT, 3,
       bytesOf(std::vector<float>{1, 2, -INFINITY, NAN, 3, 3})},
      {"<v vectortype=\"complex_float\">1|2,-inf|NaN,3</v>", QZ_VECTOR_ELEMENT_TYPE_COMPLEX_FLOAT, 3,
       bytesOf(std::vector<float>{1, 2, -INFINITY, NAN, 3, 3})},
      {"<v vectortype=\"6\">abc</v>", QZ_VECTOR_ELEMENT_TYPE_ASCIIZ, 4, {'a', 'b', 'c', 0}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.xml);
    fake_->vectors.clear();
    std::istringstream xml(c.xml);
    SettingsTree tree;
    boost::property_tree::read_xml(xml, tree);
    loadVectorNode(*session_, tree.get_child("v"), "/DEV1/V");
    // An assertion that ends the test, because the checks below index the first vector.
    ASSERT_EQ(fake_->vectors.size(), 1u);
    EXPECT_EQ(fake_->vectors[0].elementType, c.type);
    EXPECT_EQ(fake_->vectors[0].count, c.count);
    EXPECT_EQ(0, std::memcmp(fake_->vectors[0].bytes.data(), c.bytes.data(), c.bytes.size()));
    EXPECT_EQ(fake_->vectors[0].bytes.size(), c.bytes.size());
  }
}

TEST_F(SettingsLoadTest, BadSectionsEndTheLoadWithTheirErrors) {
  // Only A has an element in the rows below, so each error comes from decoding that one node.
  fake_->listings["/dev1"] = {"/DEV1/A", "/DEV1/B"};
  struct Case {
    std::string xml;  // the nodes element's content, or a whole section
    std::string message;
  };
  // 4294967296 is 2^32, one more than a uint32 holds, and is refused, unlike the uint16 above,
  // which is truncated. In "1|2x" the rest after the digit makes the part invalid, and the last
  // row has a real part but no imaginary one.
  const Case cases[] = {
      {"<a vectortype=\"uint8\">1,x</a>", "invalid stoul argument"},
      {"<a vectortype=\"uint32\">4294967296</a>", "stoul argument out of range"},
      {"<a vectortype=\"uint64\">-</a>", "invalid stoull argument"},
      {"<a vectortype=\"float\">1e99</a>", "stof argument out of range"},
      {"<a vectortype=\"double\">q</a>", "invalid stod argument"},
      {"<a vectortype=\"complex_double\">1|2x</a>", "Invalid number '2x' in a complex vector element"},
      {"<a vectortype=\"int7\">1</a>", "Unrecognised text found while converting to QzElementType"},
      {"<a complextype=\"double\"><real>1</real></a>",
       "The complex value of 'a' lacks a number for its real or imaginary part"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.xml);
    EXPECT_THAT(testsupport::failureText([&] { settingsFromTree(*session_, section(c.xml), "dev1"); }),
                ::testing::HasSubstr(c.message));
  }
  // Has options but no nodes, so the check for options passes and the one for nodes is reached.
  std::istringstream noNodes("<deviceSettings><options><option>PID</option></options></deviceSettings>");
  SettingsTree tree;
  boost::property_tree::read_xml(noNodes, tree);
  EXPECT_EQ(testsupport::failureText([&] { settingsFromTree(*session_, tree.get_child("deviceSettings"), "dev1"); }),
            "The device settings hold no nodes element");
  // The nodes are still missing, yet the option error is expected: the option codes are looked up
  // before the nodes element is asked for.
  tree.put("deviceSettings.options.option", "XYZ");
  EXPECT_EQ(testsupport::failureText([&] { settingsFromTree(*session_, tree.get_child("deviceSettings"), "dev1"); }),
            "Unknown device option 'XYZ'.");
}

}  // namespace
}  // namespace vorlix
