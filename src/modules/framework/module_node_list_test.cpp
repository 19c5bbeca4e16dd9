/*
 * Checks how module parameters are listed and documented, from the bare functions up to a running
 * module. The first tests call the listing functions on a small hand-made list. The fixture tests
 * then go through the API of a started module whose four parameters differ in where they are
 * documented. The last group compares the process-wide documentation database with tables of
 * paths, units and options written out here, so a change to the document has to be made in the
 * tables too, including the expected totals.
 */
#include "modules/framework/module_node_list.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <boost/property_tree/json_parser.hpp>
#include <boost/property_tree/ptree.hpp>

#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <sstream>
#include <thread>

#include "foundation/client_exception.h"
#include "foundation/exception_carrier.h"
#include "foundation/shared_maker.h"
#include "foundation/testsupport/log_capture.h"
#include "foundation/testsupport/log_messages.h"
#include "modules/framework/basic_core_module.h"
#include "session/client_session.h"
#include "session/node_props.h"
#include "session/node_props_context.h"

namespace vorlix {
namespace {

using ::testing::ElementsAreArray;

// Splits on whitespace, and runs of blanks count as one separator. The tables below are built from
// adjacent string literals, so each piece needs a blank at its end or start; without it two paths
// would fuse into one word.
std::vector<std::string> words(const std::string& text) {
  std::istringstream stream(text);
  std::vector<std::string> result;
  for (std::string word; stream >> word;) result.push_back(word);
  return result;
}

// ---------------------------------------------------------------------------
// Listing rules, on the parameters /start, /stop and /averaging/tc of a module
// named sweep.

ModuleNodeList sweepList() {
  // The entries must stand in byte order, since the exact lookup is a binary search:
  // "/averaging/tc", then "/start" before "/stop" because 'a' sorts before 'o'.
  return ModuleNodeList("sweep", {{"/averaging/tc", "Double", false}, {"/start", "Double", false},
                                  {"/stop", "Double", false}});
}

// Each row gives an expression, the flags and the exact result in order. The order follows the
// entries, so a row also fails when the right paths come back in another sequence.
TEST(ModuleNodeListTest, ListingRules) {
  struct Case {
    std::string path;
    int flags;
    std::vector<std::string> expected;
  };
  const std::vector<Case> cases = {
      {"sweep/*", 0, {"sweep/start", "sweep/stop"}},
      {"sweep/*", 1, {"sweep/averaging/tc", "sweep/start", "sweep/stop"}},
      // Bits other than recursive are ignored.
      {"sweep/*", 2 | 4 | 32, {"sweep/start", "sweep/stop"}},
      {"*", 0, {"/start", "/stop"}},
      {"/sweep/*", 0, {"/start", "/stop"}},
      {"/*/tc", 0, {"/averaging/tc"}},
      {"sweep/*/TC", 0, {"sweep/averaging/tc"}},
      // An exact path comes back as the caller spelled it.
      {"/Averaging/TC", 0, {"/Averaging/TC"}},
      {"sweep/START", 0, {"sweep/START"}},
      {"sweep", 0, {}},
      {"sweep", 1, {"sweep/averaging/tc", "sweep/start", "sweep/stop"}},
      {"/sweep", 1, {}},
      {"Sweep/start", 0, {}},
      {"sweep/averaging", 0, {}},
      {"sweep/averaging", 1, {"sweep/averaging/tc"}},
      {"", 0, {}},
      {"", 1, {}},
      {"/nothing/*", 1, {}},
  };
  const ModuleNodeList list = sweepList();
  for (const Case& c : cases) {
    // Names the failing row in the output, as the expectation below is the same line for every
    // case.
    SCOPED_TRACE(c.path + " flags " + std::to_string(c.flags));
    EXPECT_THAT(listModuleNodes(list, c.path, c.flags), ElementsAreArray(c.expected));
  }
}

// The listing has to survive a malformed expression without throwing, and the warning must come
// exactly once per call.
TEST(ModuleNodeListTest, InvalidExpressionWarnsAndListsNothing) {
  const ModuleNodeList list = sweepList();
  const std::string warning = "[warning] Invalid path expression in listNodes(). Returning empty node list.";
  for (const std::string path : {"/x.y", "sweep/st-*", "sweep/$*"}) {
    SCOPED_TRACE(path);
    testing::LogMessages log;
    EXPECT_TRUE(listModuleNodes(list, path, 1).empty());
    // Counted before the JSON call below, which switches recursion on by itself and so logs the
    // same warning again.
    EXPECT_EQ(log.count(warning), 1u);
    EXPECT_EQ(listModuleNodesJSON(list, path, 0), "{\n}\n");
  }
  // A valid expression that names nothing lists nothing, silently.
  testing::LogMessages log;
  EXPECT_TRUE(listModuleNodes(list, "/x", 0).empty());
  EXPECT_EQ(listModuleNodesJSON(list, "/x", 0), "{\n}\n");
  EXPECT_EQ(log.count(warning), 0u);
}

// ---------------------------------------------------------------------------
// Listing and keywords through a module.

class DocumentedModule : public BasicCoreModule, public SharedMaker<DocumentedModule> {
 public:
  // Registers four parameters that cover the cases of documentation: "save/fileformat" is
  // described in the common branch, "averaging/tc" in the branch of sweep, "status" in branches of
  // modules not used here, and "undocumented_count" nowhere. Which texts apply therefore depends
  // on the name a test gives the module. Registration happens in the constructor, before start()
  // is called.
  DocumentedModule(threading::ExceptionCarrier& carrier, ClientSession& session, const std::string& directory,
                   const std::string& name)
      : BasicCoreModule(name, carrier, session, directory, "") {
    ModuleParamRegistrar params = registrar();
    const auto whole = ModuleParamLimits<int64_t>::none();
    params.makeInt(format_, "save/fileformat", {0, 4}, 1, ModuleParam::kNormal);
    params.makeDouble(tc_, "averaging/tc", ModuleParamLimits<double>::none(), 3.0, ModuleParam::kNormal);
    params.makeInt(status_, "status", whole, 0, ModuleParam::kReadOnly);
    params.makeInt(count_, "undocumented_count", whole, 0, ModuleParam::kNormal);
  }
  // Does no work of its own beyond handling commands. The short sleep keeps an idle loop from
  // taking a whole processor core.
  void run() override {
    processCommands();
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }

 protected:
  double doProgress() override { return 0.0; }

 private:
  std::shared_ptr<ModuleParamInt> format_;
  std::shared_ptr<ModuleParamDouble> tc_;
  std::shared_ptr<ModuleParamInt> status_;
  std::shared_ptr<ModuleParamInt> count_;
};

// Holds all that a module refers to, together with the modules a test makes. GoogleTest builds a
// new fixture per test, so each test has its own folder, carrier and session.
class DocumentedModuleTest : public ::testing::Test {
 protected:
  // Starts the module before handing it out and keeps a second owner in modules_, so the module
  // outlives the test's own pointer and the destructor can still reach it.
  std::shared_ptr<DocumentedModule> make(const std::string& name) {
    auto module = SharedMaker<DocumentedModule>::make(carrier_, session_, folder_.path(), name);
    module->start();
    modules_.push_back(module);
    return module;
  }
  // Joins every loop thread while the carrier and the session still exist. The destructor body
  // runs before the members go, and the modules were given references to both.
  ~DocumentedModuleTest() override {
    for (const auto& module : modules_) module->stopAndJoin();
  }

  testing::TemporaryDirectory folder_;
  threading::ExceptionCarrier carrier_{16};
  // Never connected: these modules do no device work.
  ClientSession session_{"127.0.0.1", 1, QZ_API_LEVEL_6};
  // Declared last and so destroyed first, which releases the modules before the session, carrier
  // and folder they were built with.
  std::vector<std::shared_ptr<DocumentedModule>> modules_;
};

// Compares the whole text, so indentation, key order, escaping and the final line break all count.
TEST_F(DocumentedModuleTest, FileFormatListingMatchesGoldenJson) {
  const auto module = make("dataAcquisitionModule");
  // The requested path had no leading slash and no module name, and an exact match keeps that
  // spelling, so both the key and "Node" read save/fileformat. The JSON writer escapes each slash
  // as \/ and each quote inside an option text as \".
  const std::string golden = R"JSON({
    "save\/fileformat": {
        "Node": "save\/fileformat",
        "Description": "The format of the file for saving data.",
        "Properties": "Read, Write",
        "Unit": "None",
        "Type": "Integer (enumerated)",
        "Options": {
            "0": "\"mat\": MATLAB",
            "1": "\"csv\": CSV",
            "2": "\"zview\": ZView (Impedance data only)",
            "3": "\"sxm\": SXM (Image format)",
            "4": "\"hdf5\": HDF5"
        }
    }
}
)JSON";
  EXPECT_EQ(module->listNodesJSON("save/fileformat", 0), golden);
  // A path with the module name in front keeps it, in the key and in "Node".
  EXPECT_THAT(module->listNodesJSON("dataAcquisitionModule/save/fileformat", 0),
              ::testing::StartsWith("{\n    \"dataAcquisitionModule\\/save\\/fileformat\": {\n"
                                    "        \"Node\": \"dataAcquisitionModule\\/save\\/fileformat\",\n"));
}

// Reads the listing back as a tree and checks single fields, so this test does not depend on the
// layout of the text.
TEST_F(DocumentedModuleTest, JsonEntriesTakeDocumentationOfTheModuleOrCommon) {
  const auto module = make("sweep");
  boost::property_tree::ptree tree;
  {
    std::istringstream text(module->listNodesJSON("sweep/*", 0));
    boost::property_tree::read_json(text, tree);
  }
  const auto entry = [&](const std::string& path) {
    // The separator '\0' occurs in no path, so the whole path is taken as one key. get_child
    // throws when the key is absent, which fails the test, and the lambda returns a copy of the
    // subtree.
    return tree.get_child(boost::property_tree::ptree::path_type(path, '\0'));
  };
  // An assertion rather than an expectation, because the lookups that follow make no sense on a
  // listing of another size.
  ASSERT_EQ(tree.size(), 4u);  // recursive, so also the deeper parameters
  const auto tc = entry("sweep/averaging/tc");
  EXPECT_EQ(tc.get<std::string>("Node"), "sweep/averaging/tc");
  EXPECT_EQ(tc.get<std::string>("Description"),
            "Sets the effective number of time constants per sweeper parameter point that is considered in the "
            "measurement.");
  EXPECT_EQ(tc.get<std::string>("Properties"), "Read, Write");
  EXPECT_EQ(tc.get<std::string>("Unit"), "TC");
  EXPECT_EQ(tc.get<std::string>("Type"), "Double");
  // The listing adds "Options" only for a parameter that documents some, so the key has to be
  // absent here, not present and empty.
  EXPECT_EQ(tc.count("Options"), 0u);
  EXPECT_EQ(entry("sweep/save/fileformat").get<std::string>("Type"), "Integer (enumerated)");
  // One child per documented value, 0 to 4.
  EXPECT_EQ(entry("sweep/save/fileformat").get_child("Options").size(), 5u);
  // Read-only and undocumented parameters.
  const auto status = entry("sweep/status");
  EXPECT_EQ(status.get<std::string>("Properties"), "Read");
  // The branch of sweep has no "status", so the database answers with its placeholder text. The
  // unit "None" comes from the listing's own fallback for an empty unit, and the type is the one
  // the parameter was registered with.
  EXPECT_EQ(status.get<std::string>("Description"), "[empty]");
  EXPECT_EQ(status.get<std::string>("Unit"), "None");
  EXPECT_EQ(status.get<std::string>("Type"), "Integer (64 bit)");
  // The key of an entry is written with escaped slashes.
  EXPECT_THAT(module->listNodesJSON("sweep/averaging/tc", 0),
              ::testing::StartsWith("{\n    \"sweep\\/averaging\\/tc\": {"));
  // The plain listing does follow the flags: with 0 only the two parameters directly below the
  // module appear, while "averaging/tc" and "save/fileformat" lie one level deeper.
  EXPECT_EQ(module->listNodes("sweep/*", 0),
            (std::vector<std::string>{"sweep/status", "sweep/undocumented_count"}));
}

// Documentation of another module does not apply; that of common does.
TEST_F(DocumentedModuleTest, ModuleWithoutDocumentationListsEmptyDescriptions) {
  // No branch of the document bears this name, so only the common branch can describe anything.
  const auto module = make("pllAdvisor");
  boost::property_tree::ptree tree;
  std::istringstream text(module->listNodesJSON("*", 0));
  boost::property_tree::read_json(text, tree);
  ASSERT_EQ(tree.size(), 4u);
  for (const auto& [path, entry] : tree) {
    SCOPED_TRACE(path);
    // The expression was "*" without a module name, so the keys start with a slash.
    const bool common = path == "/save/fileformat";
    // Both sides are truth values: the placeholder must appear exactly where the common branch
    // does not apply. "averaging/tc" is among those, although sweep documents a parameter of that
    // path.
    EXPECT_EQ(entry.get<std::string>("Description") == "[empty]", !common);
    EXPECT_EQ(entry.count("Options"), common ? 1u : 0u);
    // This holds for the file format too, as the document gives it no unit.
    EXPECT_EQ(entry.get<std::string>("Unit"), "None");
  }
}

// Writes go through the setter for texts and are read back as integers, which shows that the
// keyword's value was stored.
TEST_F(DocumentedModuleTest, TextsWrittenToIntegerParametersResolveAsKeywords) {
  const auto module = make("scopeModule");
  module->setString("save/fileformat", "hdf5");
  EXPECT_EQ(module->getInt("save/fileformat"), 4);
  // The module name in front of the path must not disturb the lookup, for the parameter as well as
  // for the keyword.
  module->setString("scopeModule/save/fileformat", "zview");
  EXPECT_EQ(module->getInt("save/fileformat"), 2);
  // Keywords are exact: letter case counts, and a number is no keyword.
  for (const std::string text : {"HDF5", "4", "csv "}) {
    SCOPED_TRACE(text);
    // "4" is refused even though 4 is a legal value of the parameter, and "csv " fails because of
    // its trailing blank, which is not trimmed.
    EXPECT_THROW(module->setString("save/fileformat", text), ApiInvalidKeywordException);
  }
  // "hdf5" is a keyword of another parameter. Keywords are looked up per parameter, and this one
  // documents none.
  EXPECT_THROW(module->setString("undocumented_count", "hdf5"), ApiInvalidKeywordException);
  // Still the value of "zview", so the refused texts changed nothing.
  EXPECT_EQ(module->getInt("save/fileformat"), 2);
}

// ---------------------------------------------------------------------------
// The document: every path, unit and option the module kinds document.

// Per branch its documented paths ("#" an index level).
const std::map<std::string, std::string> kDocumentedPaths = {
    {"common", "save/save save/directory save/filename save/fileformat save/csvseparator save/csvlocale "
               "save/saveonread"},
    {"multiDeviceSyncModule", "devices group message phasesync recover start status"},
    {"awgModule", "awg/enable compiler/start compiler/sourcefile compiler/sourcestring compiler/upload "
                  "compiler/waveforms compiler/status compiler/statusstring elf/upload elf/file elf/status "
                  "elf/checksum mds/enable mds/group device index sequencertype directory progress"},
    {"deviceSettings", "device path filename command throwonerror errortext finished"},
    {"impedanceModule", "directory calibrate device step mode status loads/0/r loads/1/r loads/2/r loads/3/r "
                        "loads/0/c loads/1/c loads/2/c loads/3/c freq/start freq/stop freq/samplecount "
                        "highimpedanceload openstep expectedstatus message comment validation precision "
                        "todevice progress filename path save load"},
    {"pidAdvisor", "calculate response todevice pid/p pid/i pid/d pid/dlimittimeconstant pid/autobw "
                   "pid/autolimit pid/mode pid/rate pid/targetbw pid/type demod/harmonic demod/order "
                   "demod/timeconstant display/freqstart display/freqstop display/timestart display/timestop "
                   "dut/bw dut/damping dut/delay dut/fcenter dut/gain dut/q dut/source advancedmode auto device "
                   "index targetbw tf/closedloop tf/input tf/output tune tuner/mode tuner/averagetime bode bw "
                   "impulse pm pmfreq progress stable step targetfail"},
    {"scopeModule", "averager/restart averager/weight averager/resamplingmode fft/power fft/spectraldensity "
                    "fft/window clearhistory externalscaling historylength lastreplace mode error records"},
    {"sweep", "device gridnode awgcontrol start stop samplecount endless remainingtime averaging/sample "
              "averaging/tc averaging/time settling/time settling/inaccuracy settling/tc bandwidthcontrol "
              "bandwidthoverlap bandwidth order maxbandwidth omegasuppression loopcount phaseunwrap sincfilter "
              "filtermode scan xmapping historylength clearhistory"},
    {"dataAcquisitionModule",
     "clearhistory duration findlevel forcetrigger spectrum/autobandwidth eventcount/mode fft/absolute fft/window "
     "grid/cols grid/direction grid/mode grid/overwrite grid/repetitions grid/rowrepetition grid/rows "
     "grid/waterfall holdoff/count holdoff/time pulse/max pulse/min spectrum/enable spectrum/frequencyspan "
     "spectrum/overlapped awgcontrol bandwidth bitmask bits count delay device edge enable endless flags "
     "historylength hysteresis level preview refreshrate triggernode type buffercount buffersize triggered"},
    {"precompensationAdvisor",
     "samplingfreq device bounces/#/enable bounces/#/amplitude bounces/#/delay exponentials/#/enable "
     "exponentials/#/amplitude exponentials/#/timeconstant highpass/#/enable highpass/#/timeconstant fir/enable "
     "fir/coefficients latency/enable latency/value wave/input/length wave/input/source wave/input/awgindex "
     "wave/input/waveindex wave/input/inputvector wave/input/delay wave/input/gain wave/input/offset "
     "wave/input/samplingfreq wave/input/statusstring wave/output/initialwave wave/output/forwardwave "
     "wave/output/backwardwave"},
    {"quantumAnalyzerModule", "clearhistory historylength rotation scalingi scalingq shifti shiftq"},
    {"trigger", "device buffersize flags endless forcetrigger historylength clearhistory triggered awgcontrol "
                "#/eventcount/mode #/holdoff/count #/holdoff/time #/pulse/max #/pulse/min #/grid/mode "
                "#/grid/repetitions #/grid/operation #/grid/cols #/grid/rows #/grid/direction #/bandwidth "
                "#/bitmask #/bits #/count #/delay #/duration #/edge #/findlevel #/level #/hysteresis #/retrigger "
                "#/triggernode #/type #/path #/source #/hwtrigsource"},
    {"zoomFFT", "device absolute bit endless loopcount mode overlap window settling/time settling/tc"},
};

// Unit text to the parameters that carry it. Unlike the table above, the paths start with their
// branch, since one unit spans several branches. A documented path missing here is expected to
// have an empty unit.
const std::map<std::string, std::string> kUnits = {
    {"Seconds",
     "pidAdvisor/pid/dlimittimeconstant pidAdvisor/demod/timeconstant pidAdvisor/display/timestart "
     "pidAdvisor/display/timestop pidAdvisor/dut/delay pidAdvisor/tuner/averagetime sweep/remainingtime "
     "sweep/averaging/time sweep/settling/time dataAcquisitionModule/duration dataAcquisitionModule/holdoff/time "
     "dataAcquisitionModule/pulse/max dataAcquisitionModule/pulse/min dataAcquisitionModule/delay "
     "dataAcquisitionModule/buffersize precompensationAdvisor/exponentials/#/timeconstant "
     "precompensationAdvisor/highpass/#/timeconstant precompensationAdvisor/wave/input/delay "
     "trigger/#/holdoff/time trigger/#/delay trigger/#/duration zoomFFT/settling/time"},
    {"Hz",
     "impedanceModule/freq/start impedanceModule/freq/stop pidAdvisor/pid/rate pidAdvisor/pid/targetbw "
     "pidAdvisor/display/freqstart pidAdvisor/display/freqstop pidAdvisor/dut/bw pidAdvisor/dut/fcenter "
     "pidAdvisor/targetbw pidAdvisor/bw pidAdvisor/pmfreq sweep/bandwidth sweep/maxbandwidth "
     "dataAcquisitionModule/bandwidth dataAcquisitionModule/refreshrate precompensationAdvisor/samplingfreq "
     "precompensationAdvisor/wave/input/samplingfreq trigger/#/bandwidth"},
    {"Many", "sweep/start sweep/stop dataAcquisitionModule/hysteresis dataAcquisitionModule/level trigger/#/level "
             "trigger/#/hysteresis"},
    {"Ohm", "impedanceModule/loads/0/r impedanceModule/loads/1/r impedanceModule/loads/2/r impedanceModule/loads/3/r"},
    {"F", "impedanceModule/loads/0/c impedanceModule/loads/1/c impedanceModule/loads/2/c impedanceModule/loads/3/c"},
    {"TC", "sweep/averaging/tc sweep/settling/tc zoomFFT/settling/tc"},
    {"Output Unit / Input Unit", "pidAdvisor/pid/p"},
    {"Output Unit / (Input Unit . s)", "pidAdvisor/pid/i"},
    {"(Output Unit . s) / Input Unit", "pidAdvisor/pid/d"},
    {"Depends on Input, Output, and DUT model", "pidAdvisor/dut/gain"},
    {"deg", "pidAdvisor/pm"},
    {"Node", "sweep/gridnode"},
    {"Samples", "sweep/averaging/sample"},
    {"dB", "sweep/omegasuppression"},
    {"V", "precompensationAdvisor/wave/input/offset"},
};

// Per parameter its options: "value keyword" or "value -" for an option without.
const std::string kWindows = "0 rectangular 1 hann 2 hamming 3 blackman_harris 16 exponential 17 cos 18 cos_squared";
// The options of a parameter must stand in the order in which the database returns them, because
// they are compared one by one. Three entries copy kWindows, which has to stay defined above this
// map: objects at namespace scope in one file are initialized in the order of their definition.
const std::map<std::string, std::string> kOptions = {
    {"common/save/fileformat", "0 mat 1 csv 2 zview 3 sxm 4 hdf5"},
    {"multiDeviceSyncModule/status", "-1 - 0 - 1 - 2 -"},
    {"awgModule/compiler/status", "-1 - 0 - 1 - 2 -"},
    {"awgModule/elf/status", "-1 - 0 - 1 - 2 -"},
    {"awgModule/sequencertype", "0 auto-detect 1 qa 2 sg"},
    {"impedanceModule/step", "0 first_load 1 second_load 2 third_load 3 fourth_load"},
    {"impedanceModule/mode", "3 short_open 4 load 5 short_load 6 open_load 7 short_open_load 8 load_load_load"},
    {"impedanceModule/precision", "0 standard 1 high"},
    {"pidAdvisor/dut/source", "1 low_pass_1st_order 2 low_pass_2nd_order 3 resonator_frequency 4 internal_pll "
                              "5 vco 6 resonator_amplitude"},
    {"scopeModule/averager/resamplingmode", "0 linear 1 pchip"},
    {"scopeModule/fft/window", kWindows},
    {"scopeModule/mode", "0 passthrough 1 exp_moving_average 2 - 3 fft"},
    {"sweep/bandwidthcontrol", "0 manual 1 fixed 2 auto"},
    {"sweep/filtermode", "0 application 1 advanced"},
    {"sweep/scan", "0 sequential 1 binary 2 bidirectional 3 reverse"},
    {"sweep/xmapping", "0 linear 1 log"},
    {"dataAcquisitionModule/eventcount/mode", "0 every_sample 1 incrementing_counter"},
    {"dataAcquisitionModule/fft/window", kWindows},
    {"dataAcquisitionModule/grid/direction", "0 forward 1 reverse 2 bidirectional"},
    {"dataAcquisitionModule/grid/mode", "1 nearest 2 linear 4 -"},
    {"dataAcquisitionModule/edge", "1 rising 2 falling 3 both"},
    {"dataAcquisitionModule/type", "0 continuous 1 analog_edge_trigger 2 digital_trigger 3 analog_pulse_trigger "
                                   "4 analog_tracking_trigger 5 change_trigger 6 hardware_trigger "
                                   "7 pulse_tracking_trigger 8 event_count_trigger"},
    {"precompensationAdvisor/wave/input/source", "0 step 1 impulse 2 nodes 3 manual"},
    {"trigger/#/eventcount/mode", "0 every_sample 1 incrementing_counter"},
    {"zoomFFT/mode", "0 complex 1 amplitude 2 phase 3 frequency 4 phase_derivative"},
    {"zoomFFT/window", kWindows},
};

// A documented path with its index levels filled.
std::string concrete(std::string path, const std::string& index = "7") {
  // Turns "trigger/#/level" into "trigger/7/level". The search starts from the front after each
  // replacement, so an index that itself contained '#' would never let the loop end.
  for (size_t at = path.find('#'); at != std::string::npos; at = path.find('#')) path.replace(at, 1, index);
  return path;
}

// Counts the rules that have no children, at any depth. A branch with two leaves and a sub-branch
// of three gives 5; a rule without children counts as 1 even at the top.
size_t leafRules(const NodeRule& rule) {
  if (rule.children.empty()) return 1;
  size_t count = 0;
  for (const NodeRule& child : rule.children) count += leafRules(child);
  return count;
}

// Compares the tables with the database in both directions: every path in the table must be found,
// and the totals must agree, so a leaf rule added to the document without a row in the table is
// noticed as well.
TEST(ModuleDocumentTest, DocumentsEveryPathWithItsUnit) {
  const NodeProps& props = moduleNodePropsContext();
  std::map<std::string, std::string> units;
  for (const auto& [unit, paths] : kUnits) {
    // Inverts the table to path and unit, which makes the check per path a single lookup.
    for (const std::string& path : words(paths)) units[path] = unit;
  }
  size_t total = 0;
  for (const NodeRule& branch : props.rules()) total += leafRules(branch);
  // The same number is expected for the paths in the table further down. Both have to change when
  // a documented parameter is added or removed.
  EXPECT_EQ(total, 282u);
  // One per branch of kDocumentedPaths, the common branch included.
  EXPECT_EQ(props.rules().size(), 13u);

  size_t documented = 0;
  for (const auto& [branch, paths] : kDocumentedPaths) {
    for (const std::string& relative : words(paths)) {
      const std::string path = branch + "/" + relative;
      SCOPED_TRACE(path);
      ++documented;
      EXPECT_TRUE(props.existingNode(concrete(path)));
      EXPECT_NE(props.getProperty(concrete(path), "desc"), "");
      const auto unit = units.find(path);
      // A path without a row in kUnits must answer with an empty text. The "None" seen in listings
      // is added by the listing, not by the database.
      EXPECT_EQ(props.getProperty(concrete(path), "unit"), unit == units.end() ? "" : unit->second);
      // The attribute is a text, "true" or "false", and not a truth value.
      EXPECT_EQ(props.getProperty(concrete(path), "unitattr"), unit == units.end() ? "false" : "true");
    }
  }
  EXPECT_EQ(documented, 282u);
  // Every unit names a documented path.
  for (const auto& [path, unit] : units) {
    SCOPED_TRACE(path);
    const auto slash = path.find('/');
    // Catches a misspelled path in kUnits, which the loop above would pass over.
    // "sweep/averaging/tc" is cut at its first slash into "sweep" and "averaging/tc". An unknown
    // branch makes at() throw.
    EXPECT_THAT(words(kDocumentedPaths.at(path.substr(0, slash))), ::testing::Contains(path.substr(slash + 1)));
  }
  // Parameters of modules without documentation, and paths no rule describes.
  EXPECT_FALSE(props.existingNode("pllAdvisor/pid/p"));
  // Three ways of not being described: a branch that does not exist, a known branch with an
  // unknown parameter, and an index level filled with a letter instead of a number.
  EXPECT_FALSE(props.existingNode("saveEngine/savedbytes"));
  EXPECT_FALSE(props.existingNode("sweep/averaging/nothing"));
  EXPECT_FALSE(props.existingNode("trigger/x/level"));
}

// Checks value, keyword and order of every option, and that each keyword leads back to its value.
TEST(ModuleDocumentTest, DocumentsEveryOptionWithItsKeyword) {
  const NodeProps& props = moduleNodePropsContext();
  size_t options = 0;
  size_t keywords = 0;
  for (const auto& [path, list] : kOptions) {
    SCOPED_TRACE(path);
    const std::vector<std::string> pieces = words(list);
    const boost::property_tree::ptree tree = props.getOptionsPTree(concrete(path), "");
    // Each option takes two words in the table: "0 mat 1 csv 2 zview 3 sxm 4 hdf5" has 10 words
    // for 5 options. This has to be an assertion, because with fewer options in the tree the loop
    // below would step past its end.
    ASSERT_EQ(tree.size() * 2, pieces.size());
    auto option = tree.begin();
    for (size_t i = 0; i < pieces.size(); i += 2, ++option) {
      ++options;
      EXPECT_EQ(option->first, pieces[i]);
      const std::string& keyword = pieces[i + 1];
      if (keyword == "-") {
        // A keyword is written in quotes at the front of the option text, so an option without one
        // must hold no quote at all.
        EXPECT_EQ(option->second.data().find('"'), std::string::npos) << option->second.data();
        continue;
      }
      ++keywords;
      EXPECT_THAT(option->second.data(), ::testing::StartsWith("\"" + keyword + "\": "));
      // Index levels are filled with 0 here and with 7 above, so the rules have to accept both.
      // The module name is empty because the path already starts with its branch.
      EXPECT_EQ(props.resolveKeywordValue(concrete(path, "0"), "", keyword, ""), std::stoi(pieces[i]));
    }
  }
  // The two totals differ by the 14 options marked "-": four in each of the three status
  // parameters, one in scopeModule/mode and one in dataAcquisitionModule/grid/mode.
  EXPECT_EQ(options, 107u);
  EXPECT_EQ(keywords, 93u);
  // No other documented parameter has options.
  for (const auto& [branch, paths] : kDocumentedPaths) {
    for (const std::string& relative : words(paths)) {
      const std::string path = branch + "/" + relative;
      // Looked up in kOptions in the form with '#', as the table has it, but asked of the database
      // with the index filled in.
      if (kOptions.count(path) == 0) EXPECT_TRUE(props.getOptionsPTree(concrete(path), "").empty()) << path;
    }
  }
}

// Compares a few texts word for word, where the tests above ask only that a description is not
// empty and how an option text begins.
TEST(ModuleDocumentTest, QuotedTexts) {
  const NodeProps& props = moduleNodePropsContext();
  const std::map<std::string, std::string> descriptions = {
      {"common/save/save",
       "Initiate the saving of data to file. The saving is done in the background. When the save has finished, the "
       "module resets this parameter to 0."},
      {"common/save/fileformat", "The format of the file for saving data."},
      {"multiDeviceSyncModule/status", "Status of the synchronization process."},
      {"sweep/averaging/tc",
       "Sets the effective number of time constants per sweeper parameter point that is considered in the "
       "measurement."},
      {"trigger/3/level", "Specify the main trigger level value."},
  };
  for (const auto& [path, text] : descriptions) EXPECT_EQ(props.getProperty(path, "desc"), text) << path;

  // Joins each option's value and text into one string, such as "1 \"csv\": CSV", so that a whole
  // parameter can be compared as one list, order included.
  const auto texts = [&](const std::string& path) {
    std::vector<std::string> result;
    for (const auto& [value, option] : props.getOptionsPTree(path, "")) result.push_back(value + " " + option.data());
    return result;
  };
  EXPECT_THAT(texts("common/save/fileformat"),
              ElementsAreArray({"0 \"mat\": MATLAB", "1 \"csv\": CSV", "2 \"zview\": ZView (Impedance data only)",
                                "3 \"sxm\": SXM (Image format)", "4 \"hdf5\": HDF5"}));
  // Options without a keyword consist of the bare text, with no quoted word and no colon in front.
  EXPECT_THAT(texts("multiDeviceSyncModule/status"),
              ElementsAreArray(
                  {"-1 error", "0 idle", "1 synchronization in progress", "2 successful synchronization"}));
}

// The lists have no entries on purpose: keywords are resolved from the documentation alone,
// whatever parameters the snapshot holds.
TEST(ModuleDocumentTest, ModuleListResolvesKeywordsOfItsModuleAndOfCommon) {
  const ModuleNodeList zoom("zoomFFT", {});
  // The branch of zoomFFT documents no file format, so the answer comes from the common branch.
  EXPECT_EQ(zoom.resolveKeywordValue("/save/fileformat", "hdf5"), 4);
  EXPECT_EQ(zoom.resolveKeywordValue("/window", "cos_squared"), 18);
  EXPECT_EQ(zoom.resolveKeywordValue("/mode", "phase_derivative"), 4);
  // The keyword exists in this module, but for "/window", so asking for it under "/mode" finds
  // nothing. That is reported as no value, not as an exception.
  EXPECT_EQ(zoom.resolveKeywordValue("/mode", "cos_squared"), std::nullopt);
  EXPECT_EQ(ModuleNodeList("trigger", {}).resolveKeywordValue("/2/eventcount/mode", "incrementing_counter"), 1);
  // "fft" is a keyword of scopeModule's mode and must not leak into a module that has no branch.
  EXPECT_EQ(ModuleNodeList("pllAdvisor", {}).resolveKeywordValue("/mode", "fft"), std::nullopt);
  // The module name is removed and the rest put in lower case, which is why listings accept a
  // parameter in any letter case.
  EXPECT_EQ(zoom.relativePath("zoomFFT/Settling/TC"), "/settling/tc");
}

// The database is built once per process, so this runs in a fresh process of its
// own: a file of the document's name in the working directory changes nothing.
TEST(ModuleDocumentDeathTest, PlantedFileInTheWorkingDirectoryIsIgnored) {
  // In this style GoogleTest runs the test program again for the statement under test instead of
  // only forking, so no database built by an earlier test is carried over.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  // The process id keeps runs at the same time from sharing a folder.
  const auto planted = std::filesystem::temp_directory_path() / ("vorlix_planted_" + std::to_string(::getpid()));
  // The planted document gives "hdf5" the value 0 and the description "PLANTED", so reading it
  // would break both checks, which expect 4 and the regular text. The child reports through its
  // exit code: 0 only when both hold. It moves to the root directory before deleting the folder,
  // so that it does not remove its own working directory.
  EXPECT_EXIT(
      {
        std::filesystem::create_directories(planted);
        std::ofstream(planted / "module_node_props.xml") << R"X(<nodeProps>
          <defaultNodeRule match=".*"><desc>PLANTED</desc></defaultNodeRule>
          <branchRule match="common"><branchRule match="common/save"><leafRule match="common/save/fileformat">
            <desc>PLANTED</desc><option value="0"><desc keyword="hdf5">planted</desc></option>
          </leafRule></branchRule></branchRule></nodeProps>)X";
        std::filesystem::current_path(planted);
        const ModuleNodeList list("scopeModule", {{"/save/fileformat", "Integer (64 bit)", false}});
        const bool keyword = list.resolveKeywordValue("/save/fileformat", "hdf5") == 4;
        const bool described = list.context().getProperty("common/save/fileformat", "desc") ==
                               "The format of the file for saving data.";
        std::filesystem::current_path("/");
        std::filesystem::remove_all(planted);
        // Leaves without the process's exit handlers, which would tear down the
        // test environment a second time.
        std::_Exit(keyword && described ? 0 : 1);
      },
      ::testing::ExitedWithCode(0), "");
}

}  // namespace
}  // namespace vorlix
