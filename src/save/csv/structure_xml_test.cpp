/*
 * Drives CSVSaver through whole saves and checks the structure.xml they leave, and checks
 * xmlElementName directly on single names. A save test builds a CoreNodeTree, passes it to write
 * once or more and calls finish; only then is the file read, because it is written at finish. A
 * Python script turns the file into a JSON value, which nodesOf and keysOf narrow down to the
 * entries of one folder element. Two tests change the folder between write and finish to reach the
 * failure paths.
 */
#include "save/csv/structure_xml.h"

#include <gtest/gtest.h>

#include <boost/json.hpp>

#include <filesystem>
#include <regex>

#include "foundation/qz_exception.h"
#include "foundation/testsupport/log_messages.h"
#include "save/csv/csv_saver.h"
#include "save/testsupport/save_test_util.h"

namespace vorlix {
namespace {
namespace fs = std::filesystem;
using testing::nodeOf;
namespace json = boost::json;

// Throws when the value is no string, so an element of an unexpected kind ends the test instead of
// comparing as empty text.
std::string text(const json::value& value) { return std::string(value.as_string().c_str()); }

class StructureXmlTest : public ::testing::Test {
 protected:
  // Takes the folder's name on disk, which is the saver's base name with "_000" appended, and not
  // the base name itself.
  json::value structureOf(const std::string& folder) {
    return testing::runPythonReader("read_structure.py", {folder_.directory() + "/" + folder + "/structure.xml"});
  }
  // The node entries of one folder element.
  json::array nodesOf(const json::value& structure, const std::string& folder) {
    // Returns a copy, since callers pass the temporary result of structureOf, which is gone after
    // the statement. A missing folder element makes at() throw, so a wrong element name fails the
    // test here.
    return structure.at("folders").at(folder).as_array();
  }
  // Keeps the order of the entries in the file, so comparing the result checks their order as well
  // as their presence.
  std::vector<std::string> keysOf(const json::array& nodes) {
    std::vector<std::string> keys;
    for (const auto& node : nodes) keys.push_back(text(node.at("key")));
    return keys;
  }

  // googletest builds the fixture anew for each test, so no test works on the SaveFolder object of
  // another.
  testing::SaveFolder folder_;
};

// Both chunks go into one file: file_count is 1 while chunk_count is 2, and chunk_size lists the
// sample counts in chunk order, "1000 500".
TEST_F(StructureXmlTest, ADemodulatorNodeWithTwoChunks) {
  std::vector<CoreDemodSample> first(1000);
  std::vector<CoreDemodSample> second(500);
  CSVSaver saver(folder_.directory(), "sample", 0, 0, ";", false);
  saver.write(CoreNodeTree{{"/dev1234/demods/0/sample", nodeOf<CoreDemodSample>({first, second})}}, "C");
  saver.finish();

  const json::value structure = structureOf("sample_000");
  EXPECT_EQ(text(structure.at("declaration")), "<?xml version=\"1.0\" encoding=\"utf-8\"?>");
  EXPECT_EQ(text(structure.at("root")), "root");
  EXPECT_EQ(structure.at("children"), json::parse(R"(["header", "sample_000"])"));
  const json::value& header = structure.at("header");
  EXPECT_EQ(text(header.at("version")), "1");
  EXPECT_EQ(text(header.at("sessionID")), "sessionID");
  EXPECT_EQ(text(header.at("author")), "Kestrane AG");
  EXPECT_EQ(text(header.at("description")), "Tellis Data Structure");
  // The date depends on when the test runs, so only its shape is checked: year, English month
  // abbreviation, day and time of day.
  EXPECT_TRUE(std::regex_match(text(header.at("date")),
                               std::regex(R"(\d{4}-(Jan|Feb|Mar|Apr|May|Jun|Jul|Aug|Sep|Oct|Nov|Dec)-\d\d \d\d:\d\d:\d\d)")))
      << text(header.at("date"));

  const json::array nodes = nodesOf(structure, "sample_000");
  ASSERT_EQ(nodes.size(), 1u);
  const json::value& node = nodes[0];
  EXPECT_EQ(text(node.at("tag")), "node");
  EXPECT_EQ(text(node.at("key")), "/dev1234/demods/0/sample");
  EXPECT_EQ(text(node.at("type")), "demod sample");
  EXPECT_EQ(text(node.at("files")), "dev1234_demods_0_sample_00000.csv");
  // A node without header files still has the element, with nothing in it.
  EXPECT_EQ(text(node.at("header_files")), "");
  EXPECT_EQ(text(node.at("file_count")), "1");
  EXPECT_EQ(text(node.at("chunk_count")), "2");
  EXPECT_EQ(text(node.at("chunk_size")), "1000 500");
  // Each row holds the element name, the values of its three attributes and then the attribute
  // names, so the last part also fixes the order in which the attributes stand.
  EXPECT_EQ(node.at("signals"), json::parse(R"([
      ["col1", "chunk", "uint64", "-", ["name", "datatype", "signal"]],
      ["col2", "timestamp", "uint64", "ts", ["name", "datatype", "signal"]],
      ["col3", "in-phase value", "double", "x", ["name", "datatype", "signal"]],
      ["col4", "out-of-phase value", "double", "y", ["name", "datatype", "signal"]],
      ["col5", "frequency", "double", "freq", ["name", "datatype", "signal"]],
      ["col6", "oscillator phase", "double", "phase", ["name", "datatype", "signal"]],
      ["col7", "digital", "uint32", "bits", ["name", "datatype", "signal"]],
      ["col8", "trigger", "uint32", "trigger", ["name", "datatype", "signal"]],
      ["col9", "aux input 1", "double", "auxin0", ["name", "datatype", "signal"]],
      ["col10", "aux input 2", "double", "auxin1", ["name", "datatype", "signal"]]])"));

  // Elements with only attributes or nothing are empty-element tags, two blanks
  // of indentation per level.
  const std::string raw = testing::readFile(folder_.directory() + "/sample_000/structure.xml");
  // Parsed values do not show how an empty element was spelled, so the raw text is searched. With
  // the root at level 0, header_files is at level 3, hence six blanks, and col1 at level 4, hence
  // eight.
  EXPECT_NE(raw.find("\n      <header_files/>\n"), std::string::npos) << raw;
  EXPECT_NE(raw.find("\n        <col1 name=\"chunk\" datatype=\"uint64\" signal=\"-\"/>\n"), std::string::npos);
}

TEST_F(StructureXmlTest, EntriesOfTheOtherTypes) {
  auto scope = nodeOf<CoreScopeWave>({{CoreScopeWave()}});
  auto oldScope = nodeOf<CoreScopeWave>({{CoreScopeWave()}}, false);
  auto header = nodeOf<CoreDouble>({{CoreDouble{1, 1}}});
  // Set on this node alone, whose header_files entry is checked below.
  header->setFlag(true);
  CSVSaver saver(folder_.directory(), "demo", 0, 0, ";", false);
  saver.write(CoreNodeTree{{"/dev1/trigger", nodeOf<CoreTriggerSample>({{CoreTriggerSample{}}})},
                           {"/dev1/scope", scope},
                           {"/dev1/oldscope", oldScope},
                           {"/dev1/text", nodeOf<std::string>({{std::string("x")}}, false)},
                           {"/dev1/flagged", header},
                           {"/dev1/sweep", nodeOf<CoreSweeperWave>({{CoreSweeperWave()}})},
                           {"/dev1/pwa", nodeOf<CorePwaWave>({{CorePwaWave()}})},
                           {"/dev1/vector", nodeOf<CoreVectorData>({{CoreVectorData()}})}},
              "C");
  saver.finish();
  const json::array nodes = nodesOf(structureOf("demo_000"), "demo_000");
  // Eight nodes are written but five get entries: the sweeper, PWA and vector nodes have none. The
  // keys come out sorted although the tree lists the trigger node first; the indices used below
  // rely on this order.
  EXPECT_EQ(keysOf(nodes), (std::vector<std::string>{"/dev1/flagged", "/dev1/oldscope", "/dev1/scope",
                                                     "/dev1/text", "/dev1/trigger"}));
  const auto signalsOf = [&](size_t i) { return nodes[i].at("signals").as_array(); };
  EXPECT_EQ(text(nodes[0].at("header_files")), "dev1_flagged_header_00000.csv");
  // Index 1 is the scope node built with false and index 2 the one built without it: 8 columns
  // against 41, and in both the last element name ends in "-n".
  EXPECT_EQ(signalsOf(1).size(), 8u);
  EXPECT_EQ(text(signalsOf(1).back().at(0)), "col8-n");
  EXPECT_EQ(signalsOf(2).size(), 41u);
  EXPECT_EQ(signalsOf(2).back(), json::parse(R"(["col41-n", "scope wave data", "int16/int32/float", "wave",
                                                  ["name", "datatype", "signal"]])"));
  EXPECT_EQ(signalsOf(2)[1], json::parse(R"(["col2", "timestamp", "uint64", "timestamp",
                                              ["name", "datatype", "signal"]])"));
  EXPECT_EQ(text(nodes[2].at("type")), "qzScopeWave");
  EXPECT_EQ(text(nodes[3].at("type")), "qzData string");
  EXPECT_EQ(nodes[3].at("signals"), json::parse(R"([["col1", "chunk", "uint64", "-", ["name", "datatype", "signal"]],
                                                     ["col2", "string", "string", "-", ["name", "datatype", "signal"]]])"));
  EXPECT_EQ(signalsOf(4).size(), 8u);
}

// The order after each write is a b, then a b 0, then b 0 a, since a is taken out and filed again
// at the end. The last write leaves a at the end and adds a second b behind it, giving b 0 a b.
TEST_F(StructureXmlTest, NodesWrittenAgainMoveToTheEndScopeWavesAddAnEntry) {
  const auto tree = [] {
    return CoreNodeTree{{"/dev1/a", nodeOf<CoreDouble>({{CoreDouble{1, 1}}})},
                        {"/dev1/b", nodeOf<CoreScopeWave>({{CoreScopeWave()}})}};
  };
  CSVSaver saver(folder_.directory(), "demo", 0, 0, ";", false);
  saver.write(tree(), "C");
  saver.write(CoreNodeTree{{"/dev1/0", nodeOf<CoreDouble>({{CoreDouble{1, 1}}})}}, "C");
  saver.write(CoreNodeTree{{"/dev1/a", nodeOf<CoreDouble>({{CoreDouble{1, 1}}, {CoreDouble{2, 2}}})}}, "C");
  saver.write(tree(), "C");
  saver.finish();
  const json::array nodes = nodesOf(structureOf("demo_000"), "demo_000");
  EXPECT_EQ(keysOf(nodes), (std::vector<std::string>{"/dev1/b", "/dev1/0", "/dev1/a", "/dev1/b"}));
  // Chunks add up over the writes until finish: 1 from the first, 2 from the third and 1 from the
  // last make 4, each of one sample.
  EXPECT_EQ(text(nodes[2].at("chunk_count")), "4");
  EXPECT_EQ(text(nodes[2].at("chunk_size")), "1 1 1 1");
}

TEST_F(StructureXmlTest, FinishingStartsTheCountsAgainButKeepsTheFileNames) {
  CSVSaver saver(folder_.directory(), "demo", 0, 0, ";", false);
  // The limit spreads the three samples over three files, yet they remain one chunk of size 3 in
  // the description.
  saver.setFileLimits(2, CSVSaver::kByteLimit);
  saver.write(CoreNodeTree{{"/dev1/x", nodeOf<CoreDioSample>({{CoreDioSample{1, 1}, CoreDioSample{2, 2},
                                                              CoreDioSample{3, 3}}})}},
              "C");
  saver.finish();
  json::array nodes = nodesOf(structureOf("demo_000"), "demo_000");
  EXPECT_EQ(text(nodes[0].at("files")), "dev1_x_00000.csv dev1_x_00001.csv dev1_x_00002.csv");
  EXPECT_EQ(text(nodes[0].at("file_count")), "3");
  EXPECT_EQ(text(nodes[0].at("chunk_size")), "3");

  // This save brings no samples, so the chunk count is 0 and the sizes are empty. The entry still
  // exists and counts three files, because the data files of the first save still belong to the
  // node.
  saver.write(CoreNodeTree{{"/dev1/x", nodeOf<CoreDioSample>({{}})}}, "C");
  saver.finish();
  nodes = nodesOf(structureOf("demo_000"), "demo_000");
  EXPECT_EQ(text(nodes[0].at("chunk_count")), "0");
  EXPECT_EQ(text(nodes[0].at("chunk_size")), "");
  EXPECT_EQ(text(nodes[0].at("file_count")), "3");
}

// Without any entry there is no folder element either, so the check looks at the root's children;
// nodesOf would throw here.
TEST_F(StructureXmlTest, WaveTypesAloneLeaveOnlyTheHeader) {
  CSVSaver saver(folder_.directory(), "demo", 0, 0, ";", false);
  saver.write(CoreNodeTree{{"/dev1/sweep", nodeOf<CoreSweeperWave>({{CoreSweeperWave()}})}}, "C");
  saver.finish();
  EXPECT_EQ(structureOf("demo_000").at("children"), json::parse(R"(["header"])"));
}

// A property tree path is split at dots by default. Filed through such a path, "run.1_000" would
// become an element "run" holding "1_000" instead of one element.
TEST_F(StructureXmlTest, AFolderNameWithDotsIsOneElement) {
  CSVSaver saver(folder_.directory(), "run.1", 0, 0, ";", false);
  saver.write(CoreNodeTree{{"/dev1/x", nodeOf<CoreDouble>({{CoreDouble{1, 1}}})}}, "C");
  saver.finish();
  const json::value structure = structureOf("run.1_000");
  EXPECT_EQ(structure.at("children"), json::parse(R"(["header", "run.1_000"])"));
}

// Save names that are no XML names ("my run", "2024-01-05", "x&y") still give a
// file that xml.etree parses: the folder element gets a valid name.
TEST_F(StructureXmlTest, SaveNamesThatAreNoXmlNamesGiveWellFormedFiles) {
  // In "x&amp;y" the "&" and the ";" are each replaced while "amp" stays, which gives "x_amp_y".
  const struct {
    const char* baseName;  // as the save dispatch hands it over: cleaned
    const char* element;
  } cases[] = {
      {"my run", "my_run_000"},
      {"2024-01-05", "_2024-01-05_000"},
      {"x&amp;y", "x_amp_y_000"},
      {"run.1", "run.1_000"},
      {"\xc3\x84rger", "\xc3\x84rger_000"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.baseName);
    CSVSaver saver(folder_.directory(), c.baseName, 0, 0, ";", false);
    saver.write(CoreNodeTree{{"/dev1/x", nodeOf<CoreDouble>({{CoreDouble{1, 1}}})}}, "C");
    saver.finish();
    // The folder on disk keeps the base name unchanged; only the element inside the file is
    // renamed.
    const json::value structure = structureOf(std::string(c.baseName) + "_000");
    // Ends the test at once, since the at() calls below would throw on a value that is no object.
    ASSERT_TRUE(structure.is_object());
    EXPECT_EQ(structure.at("children"), json::value(json::array{"header", c.element}));
    EXPECT_EQ(keysOf(nodesOf(structure, c.element)), std::vector<std::string>{"/dev1/x"});
  }
}

TEST(XmlElementName, InvalidCharactersBecomeUnderscoresAndANameStartsAsNamesMay) {
  // A well-formed character of several bytes gives one "_", as the two bytes of the multiplication
  // sign show, while stray bytes give one each, so "a\xff\xc3" becomes "a__". The empty name
  // becomes "_", as an element cannot go without a name.
  const std::pair<std::string, std::string> cases[] = {
      {"plain_000", "plain_000"},  {"my run_000", "my_run_000"}, {"2024-01-05_000", "_2024-01-05_000"},
      {"x&amp;y_000", "x_amp_y_000"}, {"a:b", "a_b"},            {"-a", "_-a"},
      {".a", "_.a"},                {"", "_"},                  {"a<b>\"c'", "a_b__c_"},
      {"\xc3\xa9t\xc3\xa9", "\xc3\xa9t\xc3\xa9"},            // a letter beyond ASCII stays
      {"\xc3\x97", "_"},                                      // the multiplication sign is no name character
      {"a\xff\xc3", "a__"},                                    // bytes of no well-formed sequence
  };
  for (const auto& [name, element] : cases) EXPECT_EQ(xmlElementName(name), element) << name;
}

// A node whose chunks were all empty has no data file, so it gets no entry that
// would name one; every file an entry names exists.
TEST_F(StructureXmlTest, ANodeWithoutADataFileGetsNoEntry) {
  CSVSaver saver(folder_.directory(), "demo", 0, 0, ";", false);
  saver.write(CoreNodeTree{{"/dev1/empty", nodeOf<CoreDemodSample>({{}, {}})},
                           {"/dev1/x", nodeOf<CoreDouble>({{CoreDouble{1, 1}}})}},
              "C");
  saver.finish();
  const json::array nodes = nodesOf(structureOf("demo_000"), "demo_000");
  EXPECT_EQ(keysOf(nodes), std::vector<std::string>{"/dev1/x"});
  for (const auto& node : nodes) {
    // Uses the whole files text as one path, which works because the node has a single file;
    // several names would be separated by blanks.
    EXPECT_TRUE(fs::exists(folder_.directory() + "/demo_000/" + text(node.at("files")))) << text(node.at("files"));
  }
}

TEST_F(StructureXmlTest, AMissingFolderIsLoggedAndTheSaverGoesOn) {
  testing::LogMessages log;
  CSVSaver saver(folder_.directory(), "demo", 0, 0, ";", false);
  saver.write(CoreNodeTree{{"/dev1/x", nodeOf<CoreDouble>({{CoreDouble{1, 1}}})}}, "C");
  // The write has already made the folder, so it goes missing just before finish needs it. The
  // test also fails if finish throws or logs a second error.
  fs::remove_all(folder_.directory() + "/demo_000");
  saver.finish();
  EXPECT_EQ(log.messages("error"), std::vector<std::string>{"Directory to write structure.xml does not exist: " +
                                                            folder_.directory() + "/demo_000"});
}

TEST_F(StructureXmlTest, AStructureFileThatCannotBeWrittenIsReported) {
  // On Linux this device can be opened, but writing to it fails for lack of space, so the error
  // comes from the write and not from the opening.
  if (!fs::exists("/dev/full")) GTEST_SKIP() << "no /dev/full";
  CSVSaver saver(folder_.directory(), "demo", 0, 0, ";", false);
  saver.write(CoreNodeTree{{"/dev1/x", nodeOf<CoreDouble>({{CoreDouble{1, 1}}})}}, "C");
  // Must come before finish, which then writes through the link. Creating the link would throw if
  // structure.xml were already there.
  fs::create_symlink("/dev/full", folder_.directory() + "/demo_000/structure.xml");
  try {
    saver.finish();
    // Without this line a finish that reports nothing would pass the test.
    ADD_FAILURE() << "no exception";
  } catch (const QZException& error) {
    EXPECT_EQ(error.getCode(), 0x8011);
  }
}

}  // namespace
}  // namespace vorlix
