/*
 * Checks how an XML document of nested rules, whose match attributes are regular expressions,
 * answers questions about node paths. Many tests build a Database, which hands its text to a
 * recording context and that context to NodeProps, and then ask by path, device key or prefix. The
 * expected values come from the rule texts embedded here, so a changed rule changes the tests that
 * read it. The tests at the end work on the compiled-in documents and on process-wide databases
 * that are built once, which is why choosing another file is tested in a child process. Order
 * matters in places: a log capture has to exist before the call whose message it counts.
 */
#include "session/node_props.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <boost/property_tree/detail/xml_parser_error.hpp>
#include <boost/property_tree/ptree.hpp>
#include <boost/property_tree/xml_parser.hpp>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <unistd.h>

#include "foundation/qz_exception.h"
#include "foundation/testsupport/log_capture.h"
#include "foundation/text_nesting.h"
#include "foundation/text_readers.h"
#include "foundation/value_preprocessor.h"
#include "session/dorvan_waveform_preprocessor.h"
#include "session/node_props_context.h"
#include "foundation/testsupport/log_messages.h"

namespace vorlix {
namespace {

using ::testing::ElementsAre;
using ::testing::IsEmpty;

// Records the keys reported as undocumented.
class RecordingContext : public GenericNodePropsContext {
 public:
  using GenericNodePropsContext::GenericNodePropsContext;
  // Records the key first and then calls the base, so the warning that LoadingAndLookupsAreLogged
  // counts is still written while the test sees the key itself. The vector keeps duplicates, which
  // is how a second report of the same key would show up.
  void reportMissing(const std::string& key) const override {
    missing.push_back(key);
    GenericNodePropsContext::reportMissing(key);
  }
  // Mutable because reportMissing is const and still has to add to it.
  mutable std::vector<std::string> missing;
};

// Members are initialised in declaration order, and that order carries the setup: context takes
// the pointer and size of the document member, and props takes context. Moving document below
// context would pass the data of a string that is not constructed yet.
struct Database {
  explicit Database(const std::string& text, GenericNodePropsContext::SimplePropertyPredicate predicate = {})
      : document(text),
        context(std::make_shared<RecordingContext>("test_props.xml", document.data(), document.size(),
                                                   GenericNodePropsContext::KeyTransform{}, std::move(predicate))),
        props(context) {}
  // Owned here rather than borrowed from the constructor argument, so the bytes given to the
  // context stay in place as long as the other two members live.
  std::string document;
  std::shared_ptr<RecordingContext> context;
  NodeProps props;
};

// Rules nest by path component: a branch at the third level answers three-component paths. Two
// top-level rules share the pattern "/dev([0-9]+)", so a path the first cannot complete goes on to
// the second. The branch "Too few levels" sits at the third level with a one-component pattern,
// which leaves the leaf below it out of reach. Tests quote the descriptions, option values and
// keywords literally, including odd ones such as the option value " 01".
const char* const kDeviceDocument = R"X(<?xml version="1.0" encoding="UTF-8"?>
<nodeProps>
  <!-- comments are dropped -->
  <defaultNodeRule match=".*">
    <desc lang="en">[empty]</desc>
    <unit lang="en" unit="false"/>
  </defaultNodeRule>
  <branchRule match="/dev([0-9]+)">
    <desc>Device</desc>
    <branchRule match="/dev[0-9]+/demods">
      <desc>Demodulators</desc>
      <branchRule match="/dev[0-9]+/demods/([0-9]+)">
        <desc>Demodulator</desc>
        <leafRule match="/dev[0-9]+/demods/([0-9]+)/rate">
          <desc lang="en">Rate
             of   streaming</desc>
          <desc device="DorvanQA4">Rate of the QA4</desc>
          <desc device="Dorvan">Rate of a Dorvan</desc>
          <unit lang="en" unit="true">1/s</unit>
        </leafRule>
        <leafRule match="/dev[0-9]+/demods/([0-9]+)/adcselect">
          <unit unit="false"/>
          <option value="0"><desc keyword="sigin0|signal_input0">Sig In 1</desc></option>
          <option value="1">
            <desc device="Vesk" keyword="sigin1|signal_input1">Sig In 2</desc>
            <desc device="Lorn" keyword="currin0|current_input0">Curr In 1</desc>
          </option>
          <option value="2"><desc device="Lorn" keyword="auxin0">Aux In 1</desc></option>
        </leafRule>
        <leafRule match="/dev[0-9]+/demods/([0-9]+)/mode">
          <option value="1"><desc keyword="k">Plain</desc></option>
          <option value="2"><desc device="Vesk" keyword="k">Vesk only</desc></option>
        </leafRule>
        <leafRule match="/dev[0-9]+/demods/([0-9]+)/odd">
          <option value="-1"><desc keyword="neg">Negative</desc></option>
          <option value=" 01"><desc keyword="one">Leading zero</desc></option>
          <option value="3"><desc>No keyword</desc></option>
        </leafRule>
        <leafRule match="/dev[0-9]+/demods/([0-9]+)/shared">
          <desc device="Lorn|Vesk">Shared</desc>
        </leafRule>
      </branchRule>
    </branchRule>
    <branchRule match="/dev[0-9]+/system">
      <desc>System</desc>
      <leafRule match="/dev[0-9]+/system/internaltrigger/">
        <desc>Internal trigger</desc>
      </leafRule>
      <branchRule match="/dev[0-9]+">
        <desc>Too few levels</desc>
        <leafRule match="/dev[0-9]+/system/x/y"><desc>Unreachable</desc></leafRule>
      </branchRule>
    </branchRule>
    <branchRule match="/dev[0-9]+/qachannels">
      <branchRule match="/dev[0-9]+/qachannels/([0-9]+)">
        <branchRule match="/dev[0-9]+/qachannels/([0-9]+)/generator">
          <branchRule match="/dev[0-9]+/qachannels/([0-9]+)/generator/waveforms">
            <branchRule match="/dev[0-9]+/qachannels/([0-9]+)/generator/waveforms/([0-9]+)">
              <leafRule match="/dev[0-9]+/qachannels/([0-9]+)/generator/waveforms/([0-9]+)/wave">
                <desc>Waveform</desc>
                <preprocessor device="Dorvan">WavePre</preprocessor>
              </leafRule>
            </branchRule>
          </branchRule>
        </branchRule>
      </branchRule>
    </branchRule>
  </branchRule>
  <branchRule match="/dev([0-9]+)">
    <desc>Second device rule</desc>
    <branchRule match="/dev[0-9]+/demods">
      <branchRule match="/dev[0-9]+/demods/([0-9]+)">
        <leafRule match="/dev[0-9]+/demods/([0-9]+)/extra"><desc>Extra</desc></leafRule>
      </branchRule>
    </branchRule>
  </branchRule>
</nodeProps>
)X";

// A lookup walks the rules component by component and then matches the found rule's full pattern
// against the path to get the groups. For "/dev8/demods/3/rate" the full pattern has one capture,
// so the groups are the whole path and "3". The branch "/dev8/demods" has no capture and yields
// the whole path alone. A path without a rule gets the default rule, whose ".*" matches even the
// empty path and gives one empty group.
TEST(NodePropsTest, LookupFindsTheRuleOfEveryLevel) {
  Database db(kDeviceDocument);
  const struct {
    const char* path;
    const char* desc;
    std::vector<std::string> groups;  // of the rule's full pattern
  } cases[] = {
      {"/dev8", "Device", {"/dev8", "8"}},
      {"/dev8/demods", "Demodulators", {"/dev8/demods"}},
      {"/dev8/demods/3", "Demodulator", {"/dev8/demods/3", "3"}},
      {"/dev8/demods/3/rate", "Rate of streaming", {"/dev8/demods/3/rate", "3"}},
      // A doubled separator gives the same components; the full pattern no longer matches.
      {"/dev8//demods/3/rate", "Rate of streaming", {}},
      // The first rule's demodulator branch covers no "extra": the next rule does.
      {"/dev8/demods/3/extra", "Extra", {"/dev8/demods/3/extra", "3"}},
      // A trailing "/" stays in the full pattern only.
      {"/dev8/system/internaltrigger", "Internal trigger", {}},
      // Matching is case-sensitive.
      {"/DEV8/DEMODS/3/RATE", "[empty]", {"/DEV8/DEMODS/3/RATE"}},
      {"/dev8/demods/0/notthere", "[empty]", {"/dev8/demods/0/notthere"}},
      {"/dev8/system/x/y", "[empty]", {"/dev8/system/x/y"}},
      {"", "[empty]", {""}},
      {"/", "[empty]", {"/"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    const auto& item = db.props.lookupItem(c.path);
    // The item keeps the path exactly as asked, doubled separators and upper case included.
    EXPECT_EQ(item.path, c.path);
    // Runs of white space in a description are reduced to one space: the text of the rate rule
    // spans two lines in the document and is expected as "Rate of streaming".
    EXPECT_EQ(item.properties.at("desc"), c.desc);
    std::vector<std::string> groups;
    for (const auto& group : item.match.groups) groups.push_back(group.value_or("<none>"));
    EXPECT_EQ(groups, c.groups);
  }
}

TEST(NodePropsTest, UndocumentedKeysAreReportedOnceAndNeverByExistenceChecks) {
  Database db(kDeviceDocument);
  EXPECT_TRUE(db.props.existingNode("/dev8/demods/3/rate"));
  // An existence check on an undocumented path answers false and leaves the list of missing keys
  // empty. Reading a property of the same path afterwards gives the default text, again without a
  // report.
  EXPECT_FALSE(db.props.existingNode("/dev8/demods/0/notthere"));
  EXPECT_EQ(db.props.getProperty("/dev8/demods/0/notthere", "desc"), "[empty]");
  EXPECT_THAT(db.context->missing, IsEmpty());

  // Three accesses to one undocumented key have to produce a single entry. The path with the
  // doubled separator is no second entry, because its components lead to a documented rule even
  // though the full pattern does not match.
  db.props.lookupItem("/dev8/nothing");
  db.props.lookupItem("/dev8/nothing");
  db.props.getProperty("/dev8/nothing", "desc");
  db.props.lookupItem("/dev8//demods/3/rate");  // documented under its own key
  EXPECT_THAT(db.context->missing, ElementsAre("/dev8/nothing"));
}

// Nested elements are flattened into one map from name to text. A device attribute is appended to
// the name, so a desc for "DorvanQA4" becomes "descDorvanQA4", and "Lorn|Vesk" yields one entry
// for each of the two. The unit attribute is stored as "unitattr" beside the element text in
// "unit". A keyword becomes a name of its own whose text is the option value, as in "sigin1Vesk"
// with "1".
TEST(NodePropsTest, PropertiesFromStructuredElements) {
  Database db(kDeviceDocument);
  const auto& rate = db.props.lookupItem("/dev1/demods/0/rate").properties;
  EXPECT_EQ(rate.at("descDorvanQA4"), "Rate of the QA4");
  EXPECT_EQ(rate.at("unit"), "1/s");
  EXPECT_EQ(rate.at("unitattr"), "true");
  const auto& adc = db.props.lookupItem("/dev1/demods/0/adcselect").properties;
  EXPECT_EQ(adc.at("unit"), "");
  EXPECT_EQ(adc.at("unitattr"), "false");
  EXPECT_EQ(adc.at("sigin0"), "0");
  EXPECT_EQ(adc.at("sigin1Vesk"), "1");
  EXPECT_EQ(adc.at("currin0Lorn"), "1");
  // With a device attribute, only the suffixed name exists; the plain one stays free, so other
  // devices do not find this keyword.
  EXPECT_EQ(adc.count("sigin1"), 0u);
  const auto& shared = db.props.lookupItem("/dev1/demods/0/shared").properties;
  EXPECT_EQ(shared.at("descLorn"), "Shared");
  EXPECT_EQ(shared.at("descVesk"), "Shared");
  EXPECT_EQ(shared.count("desc"), 0u);
  const auto& odd = db.props.lookupItem("/dev1/demods/0/odd");
  // The keyword entry keeps the raw text of the option value, while options() is keyed by the
  // parsed integer. That is why " 01" appears here as text and as key 1 below.
  EXPECT_EQ(odd.properties.at("one"), " 01");
  EXPECT_THAT(odd.options(), ElementsAre(::testing::Key(-1), ::testing::Key(1), ::testing::Key(3)));
  // Descriptions without a device attribute are stored under "all", already joined with their
  // quoted keywords. An option without keywords has just the text.
  EXPECT_EQ(odd.options().at(1).at("all"), "\"one\": Leading zero");
  EXPECT_EQ(odd.options().at(3).at("all"), "No keyword");
}

TEST(NodePropsTest, LoadingAndLookupsAreLogged) {
  // Created before the database, because the first expected message is written during
  // construction.
  testing::LogMessages log;
  Database db(kDeviceDocument);
  // The size in the message is the byte count of the document text, so it is computed here and
  // does not need changing when the document grows.
  EXPECT_EQ(log.count("[status] Using node properties from array (size: " + std::to_string(db.document.size()) + ")"),
            1u);
  // Two accesses to the same undocumented path, and the warning is still expected once.
  db.props.lookupItem("/dev8/nothing");
  db.props.getProperty("/dev8/nothing", "desc");
  EXPECT_EQ(log.count("[warning] No entry for /dev8/nothing in \"test_props.xml\""), 1u);
  // Resolving a property writes a debug line with the value found. The device type is part of it
  // only when a device key was given: the call with an empty key below logs the same line without
  // that field.
  db.props.resolveProperty("/dev1/demods/0/rate", "desc", "DorvanQA4");
  EXPECT_EQ(log.count("[debug] prop = desc, value = Rate of the QA4, totalPath = /dev1/demods/0/rate, "
                      "deviceType = DorvanQA4"),
            1u);
  db.props.resolveProperty("/dev1/demods/0/rate", "unit", "");
  EXPECT_EQ(log.count("[debug] prop = unit, value = 1/s, totalPath = /dev1/demods/0/rate"), 1u);

  // The group in the pattern is never closed, so the regular expression cannot be compiled.
  // Construction still succeeds and logs a warning, unlike malformed XML, which throws.
  Database faulty(R"X(<nodeProps><leafRule match="/a("/></nodeProps>)X");
  EXPECT_EQ(log.count("[warning] Can't parse node properties data - node properties will not be available."), 1u);
}

// The name is tried with the full device key, then with the family, then alone. "DorvanQA4" finds
// "descDorvanQA4" at once. "DorvanQA2" has no entry of its own and falls back to "descDorvan".
// "Vesk" has neither and ends at the plain "desc".
TEST(NodePropsTest, ResolvePropertyTriesDeviceThenFamilyThenPlainName) {
  Database db(kDeviceDocument);
  const struct {
    const char* deviceKey;
    const char* desc;
  } cases[] = {
      {"DorvanQA4", "Rate of the QA4"},
      {"DorvanQA2", "Rate of a Dorvan"},
      {"Dorvan", "Rate of a Dorvan"},
      {"Vesk", "Rate of streaming"},
      {"", "Rate of streaming"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(db.props.resolveProperty("/dev1/demods/0/rate", "desc", c.deviceKey), c.desc) << c.deviceKey;
  }
  // A property that exists under none of the three names gives an empty string, not the text of
  // the default rule.
  EXPECT_EQ(db.props.resolveProperty("/dev1/demods/0/rate", "missing", "Vesk"), "");
}

TEST(NodePropsTest, OptionsListTheKeywordsEachDeviceOwns) {
  Database db(kDeviceDocument);
  // Turns each child of the returned tree into "value=description", so a single comparison covers
  // the order of the options, their values and the keywords listed for the device.
  const auto options = [&](const char* path, const char* deviceKey) {
    std::vector<std::string> lines;
    for (const auto& [value, child] : db.props.getOptionsPTree(path, deviceKey)) {
      lines.push_back(value + "=" + child.data());
    }
    return lines;
  };
  // Option 2 belongs to "Lorn" alone and is left out for "Vesk", and option 1 shows the text meant
  // for the asking device.
  EXPECT_THAT(options("/dev1/demods/0/adcselect", "Vesk"),
              ElementsAre("0=\"sigin0\", \"signal_input0\": Sig In 1", "1=\"sigin1\", \"signal_input1\": Sig In 2"));
  // "LornLI" has no entries of its own; the options come from its family "Lorn".
  EXPECT_THAT(options("/dev1/demods/0/adcselect", "LornLI"),
              ElementsAre("0=\"sigin0\", \"signal_input0\": Sig In 1", "1=\"currin0\", \"current_input0\": Curr In 1",
                          "2=\"auxin0\": Aux In 1"));
  // A keyword that another option claims for the device is listed there only.
  EXPECT_THAT(options("/dev1/demods/0/mode", "Vesk"), ElementsAre("1=Plain", "2=\"k\": Vesk only"));
  // For "Lorn" nobody else claims "k", so option 1 keeps it, and option 2 is dropped because it is
  // described for "Vesk" only.
  EXPECT_THAT(options("/dev1/demods/0/mode", "Lorn"), ElementsAre("1=\"k\": Plain"));
  // The value text of " 01" is not "1", so its keyword is not kept.
  EXPECT_THAT(options("/dev1/demods/0/odd", ""), ElementsAre("-1=\"neg\": Negative", "1=Leading zero", "3=No keyword"));
  // A documented path without options gives an empty tree, not an error.
  EXPECT_THAT(options("/dev1/demods/0/rate", "Vesk"), IsEmpty());

  // The same keyword resolves to different values by device: "kVesk" with 2 wins over the plain
  // "k" with 1, while "Lorn" finds only the plain one.
  EXPECT_EQ(db.props.resolveKeywordValue("/dev1/demods/0/mode", "Vesk", "k", ""), 2);
  EXPECT_EQ(db.props.resolveKeywordValue("/dev1/demods/0/mode", "Lorn", "k", ""), 1);
  EXPECT_EQ(db.props.resolveKeywordValue("/dev1/demods/0/odd", "", "neg", ""), -1);
  // Both a keyword that belongs to another device and one that is unknown give no value, which
  // keeps them apart from valid values such as 0 and -1.
  EXPECT_EQ(db.props.resolveKeywordValue("/dev1/demods/0/adcselect", "Vesk", "currin0", ""), std::nullopt);
  EXPECT_EQ(db.props.resolveKeywordValue("/dev1/demods/0/adcselect", "Lorn", "nothing", ""), std::nullopt);

  // The callback returns true on its first call and false on its second, and false ends the
  // iteration. "Lorn" has three options here, so a count of 3 would mean that the return value was
  // ignored.
  int calls = 0;
  db.props.forEachOption(
      "/dev1/demods/0/adcselect", "Lorn",
      [&](const std::string&, const std::vector<std::string>&, const std::string&) { return ++calls < 2; }, "");
  EXPECT_EQ(calls, 2);
}

// Stands in for a real preprocessor. The tests compare addresses and look it up by name, so
// doPreprocess just returns a value of the requested type and ignores its other arguments.
struct NamedPreprocessor final : ValuePreprocessor {
  explicit NamedPreprocessor(std::string name) : ValuePreprocessor(std::move(name)) {}
  PreprocessedValue doPreprocess(const void*, QZVectorElementType_enum type, uint64_t) const override {
    return PreprocessedValue(type);
  }
};

// Selection has three results that must stay distinct: the registered object whose name the rule
// gives, null when that name is not registered, and the default preprocessor when the rule names
// none for the device.
TEST(NodePropsTest, PreprocessorIsChosenByPathAndDeviceFamily) {
  Database db(kDeviceDocument);
  const NamedPreprocessor other("Other");
  const NamedPreprocessor wavePre("WavePre");
  const std::string wave = "/dev8/qachannels/0/generator/waveforms/3/wave";
  EXPECT_TRUE(db.props.hasPropertyWithPrefix(wave, "preprocessor"));
  // Unlike lookupItem, this check and getPreprocessor accept the path in upper case.
  EXPECT_TRUE(db.props.hasPropertyWithPrefix("/DEV8/QACHANNELS/0/GENERATOR/WAVEFORMS/3/WAVE", "preprocessor"));
  EXPECT_FALSE(db.props.hasPropertyWithPrefix("/dev8/demods/0/rate", "preprocessor"));
  EXPECT_TRUE(db.props.hasPropertyWithPrefix("/dev8/demods/0/rate", "desc"));

  // Named but not registered: null, the caller writes the vector unchanged.
  EXPECT_EQ(db.props.getPreprocessor(wave, "Dorvan"), nullptr);
  // Registering "Other" first shows that the choice goes by name and not by position. The lookup
  // before this point returned null for the same path, so a missing preprocessor must not be
  // remembered.
  db.props.addPreprocessor(&other);
  db.props.addPreprocessor(&wavePre);
  EXPECT_EQ(db.props.getPreprocessor(wave, "Dorvan"), &wavePre);
  // No entry names "DorvanQA2", so it is reached through the family "Dorvan".
  EXPECT_EQ(db.props.getPreprocessor(wave, "DorvanQA2"), &wavePre);
  EXPECT_EQ(db.props.getPreprocessor("/DEV8/QACHANNELS/0/GENERATOR/WAVEFORMS/3/WAVE", "Dorvan"), &wavePre);
  // The rule restricts its preprocessor to "Dorvan"; for another device it counts as naming none,
  // which gives the default and not null.
  EXPECT_EQ(db.props.getPreprocessor(wave, "Vesk"), &defaultValuePreprocessor());
  EXPECT_EQ(db.props.getPreprocessor("/dev8/demods/0/rate", "Dorvan"), &defaultValuePreprocessor());
}

// A relative path is tried below the given prefix, then below "common", and is returned unchanged
// if neither is documented. "save/filename" with "awgModule" fails as "awgModule/save/filename"
// and is found as "common/save/filename".
TEST(NodePropsTest, ResolvePathTriesPrefixThenCommon) {
  Database db(R"X(<nodeProps>
    <defaultNodeRule match=".*"><desc>[empty]</desc></defaultNodeRule>
    <branchRule match="common">
      <branchRule match="common/save"><leafRule match="common/save/filename"><desc>File name</desc></leafRule></branchRule>
    </branchRule>
    <branchRule match="awgModule">
      <branchRule match="awgModule/compiler">
        <leafRule match="awgModule/compiler/sourcefile"><desc>Source file</desc></leafRule>
        <leafRule match="awgModule/compiler/mode">
          <option value="0"><desc keyword="fast">Fast</desc></option>
          <option value="1"><desc keyword="small">Small</desc></option>
        </leafRule>
      </branchRule>
    </branchRule>
  </nodeProps>)X");
  EXPECT_EQ(db.props.resolvePath("compiler/sourcefile", "awgModule"), "awgModule/compiler/sourcefile");
  EXPECT_EQ(db.props.resolvePath("save/filename", "awgModule"), "common/save/filename");
  // A leading "/" does not end up doubled in the joined path, and an empty prefix goes straight to
  // "common".
  EXPECT_EQ(db.props.resolvePath("/save/filename", ""), "common/save/filename");
  EXPECT_EQ(db.props.resolvePath("compiler/unknown", "awgModule"), "compiler/unknown");
  // The prefix is applied inside the call: "compiler/mode" is resolved to
  // "awgModule/compiler/mode" before its keyword is looked up.
  EXPECT_EQ(db.props.resolveKeywordValue("compiler/mode", "", "small", "awgModule"), 1);
  // The failed attempts above, including the path that was never found, must not be reported as
  // missing keys.
  EXPECT_THAT(db.context->missing, IsEmpty());
}

// Loading stops at the first fault. The rule before it stays usable, and the valid "/third" after
// it is not read at all.
TEST(NodePropsTest, FaultsInTheDocumentKeepWhatWasBuiltBefore) {
  const std::string head = R"X(<nodeProps><defaultNodeRule match=".*"><desc>[empty]</desc></defaultNodeRule>
      <leafRule match="/first"><desc>First</desc></leafRule>)X";
  // The value 2147483648 is one more than the largest signed 32-bit integer. In the last case the
  // outer rule is valid and the fault lies in its child, which drops the outer rule too.
  const struct {
    const char* name;
    std::string faulty;
  } cases[] = {
      {"invalid pattern", R"X(<leafRule match="/second("><desc>Second</desc></leafRule>)X"},
      {"option value without digits", R"X(<leafRule match="/second"><option value="abc"/></leafRule>)X"},
      {"option value beyond 32 bits", R"X(<leafRule match="/second"><option value="2147483648"/></leafRule>)X"},
      {"fault in a nested rule",
       R"X(<branchRule match="/second"><leafRule match="/second/x)"/></branchRule>)X"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Database db(head + c.faulty + R"X(<leafRule match="/third"><desc>Third</desc></leafRule></nodeProps>)X");
    // One rule is left, "/first"; the default rule is not part of this count.
    EXPECT_EQ(db.props.rules().size(), 1u);
    EXPECT_TRUE(db.props.existingNode("/first"));
    EXPECT_FALSE(db.props.existingNode("/second"));
    EXPECT_FALSE(db.props.existingNode("/third"));
  }
}

// A pattern that the matcher gives up on for a path (nested repetition, which
// backtracks without end) fails no lookup: the rule does not match it, the next
// one may, and a warning names the pattern.
TEST(NodePropsTest, PatternsTooComplexToMatchAreTakenAsNotMatching) {
  testing::LogMessages log;
  Database db(R"X(<nodeProps><defaultNodeRule match=".*"><desc>[empty]</desc></defaultNodeRule>
      <leafRule match="(a*)*b"><desc>Slow</desc></leafRule>
      <leafRule match="a+"><desc>Plain</desc></leafRule>
      <branchRule match="/dev[0-9]+"><leafRule match="/dev[0-9]+/(x*)*y"><desc>Slow leaf</desc></leafRule></branchRule>
    </nodeProps>)X");
  // Forty letters without a "b" make "(a*)*b" try the ways of splitting them between the two
  // repetitions until the matcher gives up. "a+" then matches the same path at once.
  const std::string path(40, 'a');
  EXPECT_EQ(db.props.getProperty(path, "desc"), "Plain");
  // Here the limit is hit in a nested rule. The branch for "/dev1" matches, its leaf counts as not
  // matching, and with no rule left the default answers.
  EXPECT_EQ(db.props.getProperty("/dev1/" + std::string(40, 'x'), "desc"), "[empty]");
  // The slow leaf remains in use: a short path that does match still finds it.
  EXPECT_EQ(db.props.getProperty("/dev1/xxy", "desc"), "Slow leaf");
  EXPECT_EQ(db.props.getPreprocessor(path, ""), &defaultValuePreprocessor());
  // Compares only the start of the message, since the text after the colon is the reason for
  // giving up. The path was matched for a property and again for a preprocessor, yet one warning
  // is expected.
  EXPECT_EQ(log.startingWith("[warning] The node-properties pattern '(a*)*b' cannot be matched against '" + path +
                             "' and is taken as not matching: ")
                .size(),
            1u);
}

// Text without any element and text with a different root element both give a database without
// rules, and neither fails the construction.
TEST(NodePropsTest, DocumentWithoutRootOrDefaultRule) {
  for (const char* text : {"", "<other><leafRule match=\"/a\"/></other>"}) {
    Database db(text);
    EXPECT_THAT(db.props.rules(), IsEmpty());
    // The initial fallback rule has no description: every path counts as existing.
    EXPECT_TRUE(db.props.existingNode("/a"));
    EXPECT_THAT(db.props.lookupItem("/a").options(), IsEmpty());
    // The fallback was not reached through a pattern, so its item carries no match.
    EXPECT_FALSE(db.props.lookupItem("/a").match.matched());
  }
  // An option directly below the root is not a rule and is passed over, which leaves the leaf as
  // the one rule. There is no default rule either, so the unknown "/b" counts as existing.
  Database minimal(R"X(<nodeProps><option value="7"/><leafRule match="/a"><desc>A</desc></leafRule></nodeProps>)X");
  EXPECT_EQ(minimal.props.rules().size(), 1u);
  EXPECT_TRUE(minimal.props.existingNode("/b"));
}

// The leaf rule is not closed before the root's end tag. Text that is not well-formed XML gives no
// partial database but throws; the parser's exception type derives from std::runtime_error.
TEST(NodePropsTest, MalformedXmlFailsTheConstruction) {
  const std::string text = "<nodeProps><leafRule match=\"/a\"></nodeProps>";
  EXPECT_THROW(NodeProps(std::make_shared<GenericNodePropsContext>("bad.xml", text.data(), text.size())),
               std::runtime_error);
}

// A document nested without end is refused before the XML reader recurses into it.
TEST(NodePropsTest, EndlessNestingFailsTheConstruction) {
  // The elements are left open, so the refusal has to come from counting start tags on the way in
  // and not from matching them with their end tags.
  std::string text = "<nodeProps>";
  for (int i = 0; i < 100000; ++i) text += "<a>";
  try {
    NodeProps props(std::make_shared<GenericNodePropsContext>("deep.xml", text.data(), text.size()));
    FAIL() << "not refused";
  } catch (const boost::property_tree::xml_parser::xml_parser_error& error) {
    EXPECT_EQ(error.message(), "nesting too deep (more than 64 levels)");
    // The error carries the name given to the context, although the text came from memory and no
    // such file was opened.
    EXPECT_EQ(error.filename(), "deep.xml");
  }
}

// The compiled-in documents build the trees that Boost.PropertyTree's read_xml
// builds from them, with the flags of the database and with every other.
TEST(NodePropsTest, CompiledInDocumentsReadAsReadXmlReadsThem) {
  for (const std::string_view document : {deviceNodePropsDocument(), moduleNodePropsDocument()}) {
    // The flags of read_xml are three separate bits, so 0 to 7 covers every combination of them.
    for (const int flags : {0, 1, 2, 3, 4, 5, 6, 7}) {
      // A new stream for every pass, because read_xml consumes it. The braces matter too: with
      // parentheses this line would declare a function.
      std::istringstream input{std::string(document)};
      boost::property_tree::ptree expected;
      boost::property_tree::read_xml(input, expected, flags);
      EXPECT_TRUE(readXmlText(document, flags) == expected) << "flags " << flags;
    }
  }
}

// Markup that the XML reader ends at its first '>' hides no elements from the
// bound, whatever quotes or brackets it holds: the document is refused, from the
// compiled-in text and from a file the application names, and one within the
// bound builds.
TEST(NodePropsTest, NestingHiddenInDeclarationsFailsTheConstruction) {
  // Builds balanced elements, so the depth is the one thing wrong with a document made from them.
  // It adds to the levels around it: inside the root, nested(n) reaches n + 1.
  const auto nested = [](size_t levels) {
    std::string text;
    for (size_t i = 0; i < levels; ++i) text += "<a>";
    for (size_t i = 0; i < levels; ++i) text += "</a>";
    return text;
  };
  const std::string rule = R"X(<leafRule match="/a"><desc>A</desc></leafRule>)X";
  struct Case {
    const char* name;
    std::string document;
  };
  // The first two cases open a quote inside a declaration and close it after the nested elements,
  // so a scan that honours quotes would skip them. The third has no such markup and goes one level
  // past the limit, counting the root.
  const Case refused[] = {
      {"declaration", "<nodeProps><!x \"> " + nested(200000) + " \">" + rule + "</nodeProps>"},
      {"doctype", "<!DOCTYPE nodeProps '>" + nested(200000) + "'><nodeProps>" + rule + "</nodeProps>"},
      {"oneBeyond", "<nodeProps>" + nested(kMaxTextNesting) + rule + "</nodeProps>"},
  };
  testing::TemporaryDirectory folder;
  const std::string file = folder.path() + "/chosen.xml";
  for (const Case& c : refused) {
    SCOPED_TRACE(c.name);
    // The temporary stream is closed at the end of this statement, so the file is complete before
    // it is read. Truncating replaces the document of the previous case.
    std::ofstream(file, std::ios::trunc) << c.document;
    // Each document is tried twice: as the text itself with no file, and as the file next to a
    // harmless text. In the second run a refusal can only come from the file's content.
    for (const auto& [document, documentFile] :
         {std::pair{c.document, std::string()}, std::pair{std::string("<nodeProps/>"), file}}) {
      try {
        NodeProps props(std::make_shared<GenericNodePropsContext>(
            "deep.xml", document.data(), document.size(), GenericNodePropsContext::KeyTransform{},
            GenericNodePropsContext::SimplePropertyPredicate{}, documentFile));
        // Does not leave the test, so the remaining cases still run.
        ADD_FAILURE() << "not refused";
      } catch (const boost::property_tree::xml_parser::xml_parser_error& error) {
        EXPECT_EQ(error.message(), "nesting too deep (more than 64 levels)");
        // The error names the source that was refused: the context name for the text, the path for
        // the file.
        EXPECT_EQ(error.filename(), documentFile.empty() ? "deep.xml" : file);
      }
    }
  }
  // One level less than the refused case, which makes the depth exactly the limit, root included.
  // The rule after the nested elements must still be found.
  Database bounded("<nodeProps>" + nested(kMaxTextNesting - 1) + rule + "</nodeProps>");
  EXPECT_EQ(bounded.props.getProperty("/a", "desc"), "A");
}

// Compares addresses, not contents: the copy has to return the very item that the original
// created, so references handed out earlier stay usable through either one.
TEST(NodePropsTest, CopiesShareTheCachedItems) {
  Database db(kDeviceDocument);
  const auto& item = db.props.lookupItem("/dev1/demods/0/rate");
  const NodeProps copy = db.props;
  EXPECT_EQ(&copy.lookupItem("/dev1/demods/0/rate"), &item);
}

// Splitting drops one leading "/" and treats a doubled one as a single separator, but a trailing
// one leaves an empty last component. So "/" gives one empty component and the empty path gives
// none.
TEST(NodePropsTest, SplitAndDescriptionHelpers) {
  EXPECT_THAT(splitNodePropsPath("/dev8//demods/0/"), ElementsAre("dev8", "demods", "0", ""));
  EXPECT_THAT(splitNodePropsPath("common/save"), ElementsAre("common", "save"));
  EXPECT_THAT(splitNodePropsPath(""), IsEmpty());
  EXPECT_THAT(splitNodePropsPath("/"), ElementsAre(""));

  EXPECT_EQ(formatOptionDescription({"auxin0", "auxiliary_input0"}, "The signal on Aux In 1 is used as coefficient."),
            "\"auxin0\", \"auxiliary_input0\": The signal on Aux In 1 is used as coefficient.");
  // Parsing reverses the formatting above. Only the colon after the quoted keywords separates, so
  // a later colon stays in the text, and a text that does not start with a quote has no keywords.
  const auto parsed = parseOptionDescription("\"a\", \"b\": Text: with colon");
  EXPECT_THAT(parsed.keywords, ElementsAre("a", "b"));
  EXPECT_EQ(parsed.text, "Text: with colon");
  const auto plain = parseOptionDescription("No keywords: here");
  EXPECT_THAT(plain.keywords, IsEmpty());
  EXPECT_EQ(plain.text, "No keywords: here");

  // The ampersand is the escape character: a quote becomes &" and an ampersand is doubled.
  EXPECT_EQ(quoteFileName("a\"b&c.xml"), "\"a&\"b&&c.xml\"");
  EXPECT_EQ(deviceKeyFamily("DorvanQA4"), "Dorvan");
  EXPECT_EQ(deviceKeyFamily("LornLI"), "Lorn");
  EXPECT_EQ(deviceKeyFamily(""), "");
}

// The compiled-in device document names the waveform preprocessor of the
// Dorvan family for both waveform nodes, and the process-wide database has it.
TEST(DeviceNodePropsTest, DorvanWaveformRulesSelectTheirPreprocessor) {
  // A copy of the process-wide database; nothing is registered here, so the preprocessor expected
  // below must already be part of it.
  NodeProps props = loadNodePropsContext();
  ASSERT_GE(props.rules().size(), 2u);
  // The last path is the second in upper case, which both calls in the loop have to accept.
  for (const char* path : {"/dev8/qachannels/0/generator/waveforms/3/wave", "/dev8/qachannels/1/spectroscopy/envelope/wave",
                           "/DEV8/QACHANNELS/1/SPECTROSCOPY/ENVELOPE/WAVE"}) {
    SCOPED_TRACE(path);
    EXPECT_TRUE(props.hasPropertyWithPrefix(path, "preprocessor"));
    EXPECT_EQ(props.getPreprocessor(path, "Dorvan"), &dorvanWaveformPreprocessor());
    EXPECT_EQ(props.getPreprocessor(path, "DorvanQA4"), &dorvanWaveformPreprocessor());
    EXPECT_EQ(props.getPreprocessor(path, "Vesk"), &defaultValuePreprocessor());
  }
  EXPECT_EQ(props.getPreprocessor("/dev8/demods/0/rate", "Dorvan"), &defaultValuePreprocessor());
  EXPECT_TRUE(props.existingNode("/dev8"));
  EXPECT_TRUE(props.existingNode("/dev8/clockbase"));
  EXPECT_TRUE(props.existingNode("/qz/about/revision"));
  EXPECT_TRUE(props.existingNode("/qz/clockbase"));
  EXPECT_FALSE(props.existingNode("/dev8/nothing"));
  EXPECT_THAT(props.getOptionsPTree("/dev8/aucarts/0/enable", "Vesk"), ::testing::SizeIs(2));
  EXPECT_EQ(props.resolveKeywordValue("/dev8/demods/0/adcselect", "Lorn", "currin0", ""), 1);
  EXPECT_EQ(props.getProperty("/dev8/demods/0/rate", "unit"), "1/s");
  // The process-wide database is one object.
  EXPECT_EQ(&loadNodePropsContext(), &loadNodePropsContext());
}

// The default text comes back as an ordinary property value, so "[empty]" alone does not say
// whether a path is documented; existingNode does.
TEST(DeviceNodePropsTest, ModuleDocumentAnswersUndocumentedPathsWithTheDefaultRule) {
  const NodeProps& props = moduleNodePropsContext();
  EXPECT_TRUE(props.existingNode("common/save/filename"));
  EXPECT_EQ(props.getProperty("saveEngine/savedbytes", "desc"), "[empty]");
  EXPECT_FALSE(props.existingNode("saveEngine/savedbytes"));
  EXPECT_FALSE(moduleNodePropsDocument().empty());
}

// A file planted in the working directory is not read: only the compiled-in text,
// or a file the application names, is.
TEST(NodePropsLoadingTest, WorkingDirectoryFilesAreIgnored) {
  namespace fs = std::filesystem;
  // The process id in the name keeps test processes that run at the same time out of each other's
  // folder.
  const auto dir = fs::temp_directory_path() / ("vorlix_nodeprops_" + std::to_string(::getpid()));
  fs::create_directories(dir);
  // The planted text sits in the default rule, so if either file were read, an undocumented path
  // would answer "PLANTED".
  const auto planted = R"X(<nodeProps><defaultNodeRule match=".*"><desc>PLANTED</desc></defaultNodeRule></nodeProps>)X";
  std::ofstream(dir / "NodeProps.xml") << planted;
  std::ofstream(dir / "module_node_props.xml") << planted;
  std::ofstream(dir / "chosen.xml")
      << R"X(<nodeProps><leafRule match="common"><desc>CHOSEN</desc></leafRule></nodeProps>)X";
  // Kept to be restored at the end: the working directory belongs to the whole process, and the
  // folder is removed only after leaving it.
  const auto previous = fs::current_path();
  fs::current_path(dir);

  const auto document = deviceNodePropsDocument();
  // The context is named exactly like a planted file in the current folder, and still the text
  // passed in has to be used.
  const NodeProps fromText(
      std::make_shared<GenericNodePropsContext>("NodeProps.xml", document.data(), document.size()));
  EXPECT_EQ(fromText.getProperty("/dev8/nothing", "desc"), "[empty]");

  testing::LogMessages log;
  // A file named explicitly takes the place of the text, and a warning says so.
  const NodeProps fromFile(std::make_shared<GenericNodePropsContext>(
      "NodeProps.xml", document.data(), document.size(), GenericNodePropsContext::KeyTransform{},
      GenericNodePropsContext::SimplePropertyPredicate{}, (dir / "chosen.xml").string()));
  EXPECT_EQ(fromFile.getProperty("common", "desc"), "CHOSEN");
  EXPECT_EQ(log.count("[warning] Using node properties from file \"" + (dir / "chosen.xml").string() + "\""), 1u);

  // A named file that does not exist falls back to the text that was passed, so the device rules
  // are available.
  const NodeProps missingFile(std::make_shared<GenericNodePropsContext>(
      "NodeProps.xml", document.data(), document.size(), GenericNodePropsContext::KeyTransform{},
      GenericNodePropsContext::SimplePropertyPredicate{}, (dir / "gone.xml").string()));
  EXPECT_TRUE(missingFile.existingNode("/dev8/demods/0/rate"));

  // The process-wide setting is stricter than the context: a file that does not exist is refused
  // with an exception right away.
  EXPECT_THROW(setNodePropsFile(NodePropsDocument::module, (dir / "gone.xml").string()), QZException);
  fs::current_path(previous);
  fs::remove_all(dir);
}

// The process-wide databases are built once per process, so this runs in a fresh
// process of its own.
TEST(NodePropsLoadingDeathTest, ApplicationChosenFileReplacesTheModuleDocument) {
  // In this style the child starts the test program anew instead of continuing a fork, so no
  // database built by earlier tests exists in it. The child also runs the lines up to the death
  // test itself, with its own process id in the folder name.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  namespace fs = std::filesystem;
  const auto dir = fs::temp_directory_path() / ("vorlix_nodeprops_death_" + std::to_string(::getpid()));
  fs::create_directories(dir);
  std::ofstream(dir / "module_node_props.xml")
      << R"X(<nodeProps><defaultNodeRule match=".*"><desc>PLANTED</desc></defaultNodeRule></nodeProps>)X";
  std::ofstream(dir / "NodeProps.xml")
      << R"X(<nodeProps><defaultNodeRule match=".*"><desc>PLANTED</desc></defaultNodeRule></nodeProps>)X";
  std::ofstream(dir / "chosen.xml") << R"X(<nodeProps><leafRule match="common"><desc>CHOSEN</desc></leafRule></nodeProps>)X";
  // The order inside is the point. The file must be chosen before the module database is first
  // used; then both databases are built, and after that a choice for either is refused. The device
  // database must show neither planted nor chosen text. Failed expectations in a child would not
  // reach the parent, so the four results are combined into the exit code.
  EXPECT_EXIT(
      {
        fs::current_path(dir);
        const bool accepted = setNodePropsFile(NodePropsDocument::module, (dir / "chosen.xml").string());
        const bool moduleOk = moduleNodePropsContext().getProperty("common", "desc") == "CHOSEN";
        const bool deviceOk = loadNodePropsContext().getProperty("/dev8/nothing", "desc") == "[empty]";
        const bool lateRefused = !setNodePropsFile(NodePropsDocument::module, (dir / "chosen.xml").string()) &&
                                 !setNodePropsFile(NodePropsDocument::device, (dir / "chosen.xml").string());
        std::exit(accepted && moduleOk && deviceOk && lateRefused ? 0 : 1);
      },
      ::testing::ExitedWithCode(0), "");
  fs::remove_all(dir);
}

}  // namespace
}  // namespace vorlix
