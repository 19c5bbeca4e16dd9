// The contract every module kind keeps, checked for each kind of the kind table
// (module_kinds.cpp) through the session facade against the simulated data
// server: the kind is created by name with a session and a thread of its own;
// its parameters are those the parameter document (module_node_props.xml)
// describes for it, each writable one reads back what was written and each
// read-only one refuses a write; the first read returns every parameter;
// execute, trigger and finish work where the kind runs; clear leaves no
// session, thread or handle behind. A new kind gets all of this by its table
// line. Every kind also runs, its device given, for a facade that speaks Cap'n
// Proto to the server and for one that reaches it through an orchestrator, which
// names a second data server for the devices.
//
// What a kind needs beyond the contract goes into kQuirks below, one entry per
// kind that needs one; the test body stays the same for every kind.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <boost/property_tree/json_parser.hpp>
#include <boost/property_tree/ptree.hpp>
#include <boost/property_tree/xml_parser.hpp>
#include <boost/regex.hpp>

#include <filesystem>
#include <initializer_list>
#include <map>
#include <optional>
#include <ostream>
#include <set>
#include <sstream>
#include <string>
#include <variant>
#include <vector>

#include "connection/broker/testsupport/test_orchestrator.h"
#include "connection/client_connection.h"
#include "connection/testsupport/sim_server_process.h"
#include "foundation/vector_element_type.h"
#include "modules/factory/module_kinds.h"
#include "modules/framework/module_param_vector.h"
#include "modules/framework/testsupport/test_module.h"
#include "nodedata/core_vector_data.h"
#include "session/api_session.h"
#include "session/client_connection_factory.h"
#include "session/core_module_factory.h"
#include "session/testsupport/sim_facade.h"

namespace vorlix {

// Test names and messages show a kind by its name.
void PrintTo(const ModuleKind& kind, std::ostream* out) { *out << moduleTypeToName(kind.type, 0); }

namespace {

// How the facade reaches the simulated server: over the binary protocol, over
// Cap'n Proto, or through an orchestrator that names the server for its device
// and its own nodes.
enum class Road { binary, capnp, broker };

struct ContractCase {
  ModuleKind kind;
  Road road = Road::binary;
};

const char* roadName(Road road) {
  switch (road) {
    case Road::capnp:
      return "capnp";
    case Road::broker:
      return "broker";
    case Road::binary:
      break;
  }
  return "binary";
}

void PrintTo(const ContractCase& contract, std::ostream* out) {
  *out << moduleTypeToName(contract.kind.type, 0) << " " << roadName(contract.road);
}

using ParamValue = std::variant<int64_t, double, std::string>;

// ---------------------------------------------------------------------------
// Quirks of the kinds: what a kind needs that the contract does not assume.
// Parameter paths are relative to the module, with their leading "/".
struct KindQuirks {
  CoreModuleType type;
  // Written right after creation, in order, before anything is checked (a
  // device the kind needs, for example).
  std::vector<std::pair<std::string, ParamValue>> setUp = {};
  // Round-trip values for parameters that clamp or convert what is written:
  // path -> {value written, value read back}.
  std::map<std::string, std::pair<ParamValue, ParamValue>> values = {};
  // Writable parameters the round trip leaves alone, because a write starts
  // something the contract does not cover.
  std::set<std::string> notWritten = {};
  // Parameters the document does not describe (listed with "[empty]").
  std::set<std::string> undocumented = {};
  // Documented parameters (rule matches below the kind's branch) the kind does
  // not have.
  std::set<std::string> absent = {};
  // Whether execute and finish run a measurement of the kind.
  bool runs = true;
  // Sessions the kind opens beside its own.
  size_t extraSessions = 0;
  // The device a user gives the kind before execute where the set-up above
  // leaves it out; the road test writes it (devices of kRoadDevices).
  std::vector<std::pair<std::string, ParamValue>> device = {};
};

const std::vector<KindQuirks> kQuirks = {
    // The sweeper chooses its implementation by its first device; device lists
    // and grid nodes must name devices and nodes, counts start at 1, and the
    // module thread takes back clearhistory at a time of its own.
    {.type = CoreModuleType::sweep,
     .setUp = {{"/device", std::string("dev1234")}},
     .values = {{"/device", {std::string("dev1234"), std::string("dev1234")}},
                {"/gridnode", {std::string("oscs/1/freq"), std::string("oscs/1/freq")}},
                {"/loopcount", {int64_t{0}, int64_t{1}}},
                {"/averaging/sample", {int64_t{0}, int64_t{1}}}},
     .notWritten = {"/clearhistory"}},
    // A device of the simulated server; overlap is clamped to 0 .. 0.99 and bit to 24.
    {.type = CoreModuleType::zoomFFT,
     .setUp = {{"/device", std::string("dev1234")}},
     .values = {{"/device", {std::string("DEV1234"), std::string("DEV1234")}},
                {"/overlap", {1.5, 0.99}},
                {"/bit", {int64_t{40}, int64_t{24}}}}},
    // The advisor snaps its stage settings onto the instrument's coefficients and
    // pads the FIR coefficients to 40 (its own tests check both); its device paths
    // need a device.
    {.type = CoreModuleType::precompensationAdvisor,
     .setUp = {{"/device", std::string("dev1234")}},
     .values = {{"/device", {std::string("dev1234"), std::string("dev1234")}}},
     .notWritten =
         [] {
           std::set<std::string> snapped{"/bounces/0/delay", "/fir/coefficients", "/highpass/0/timeconstant"};
           for (int n = 0; n < 8; ++n) {
             snapped.insert("/exponentials/" + std::to_string(n) + "/timeconstant");
             snapped.insert("/exponentials/" + std::to_string(n) + "/amplitude");
           }
           return snapped;
         }()},
    // A device name must name an instrument with AWG cores (the road test gives
    // it one), and enabling needs one; the document also lists a parameter the
    // module does not have.
    {.type = CoreModuleType::awgModule,
     .notWritten = {"/device", "/awg/enable"},
     .absent = {"/mds/enable"},
     .device = {{"/device", std::string("dev1234")}}},
    // The document has no branch for the save engine.
    {.type = CoreModuleType::deviceSettings, .setUp = {{"/device", std::string("dev1234")}}, .values = {{"/device", {std::string("dev1,dev2"), std::string("dev1,dev2")}}}},
    {.type = CoreModuleType::saveEngine, .undocumented = {"/directory", "/fileformat", "/queuedchunks", "/savedbytes"}},
    // Grid sizes and repetitions below 1 become 1, a forced trigger reads 0 once
    // taken, the trigger node must be a path and signal; the module thread
    // takes back clearhistory at a time of its own.
    {.type = CoreModuleType::record,
     .setUp = {{"/device", std::string("dev1234")}},
     .values = {{"/device", {std::string("DEV1234"), std::string("DEV1234")}},
                {"/0/grid/rows", {int64_t{0}, int64_t{1}}},
                {"/0/grid/repetitions", {int64_t{0}, int64_t{1}}},
                {"/forcetrigger", {int64_t{1}, int64_t{0}}},
                {"/0/triggernode", {std::string("/dev1234/demods/0/sample.x"), std::string("/dev1234/demods/0/sample.x")}}},
     .notWritten = {"/clearhistory"}},
    // The document has no branch for the PLL advisor.
    {.type = CoreModuleType::pllAdvisor,
     .undocumented = {"/bode", "/calculate", "/center", "/d", "/demodbw", "/i", "/mode", "/order", "/p", "/pllbw",
                      "/pm", "/pmfreq", "/q", "/rate", "/stable", "/targetbw", "/targetfail"}},
    // The harmonic starts at 1; the document's targetbw is pid/targetbw here.
    {.type = CoreModuleType::pidAdvisor,
     .values = {{"/demod/harmonic", {int64_t{0}, int64_t{1}}}},
     .absent = {"/targetbw"},
     .device = {{"/device", std::string("dev1234")}}},
    // The group nodes are reached only once a group number is chosen.
    // The impedance module reads impedance nodes of its device, which the
    // contract's server lacks (the road test gives it an impedance analyser);
    // its internal sweeper has a session of its own.
    {.type = CoreModuleType::impedanceModule,
     .notWritten = {"/device"},
     .extraSessions = 1,
     .device = {{"/device", std::string("dev2345")}}},
    {.type = CoreModuleType::multiDeviceSyncModule,
     .setUp = {{"/group", int64_t{1}}},
     .device = {{"/devices", std::string("dev2345,dev3456")}}},
    // A device of the simulated server, a trigger node that is a path; flags keep
    // their detect bit, counts and grid sizes start at 1, a forced trigger and an
    // automatic bandwidth read 0 once taken; the module thread takes back
    // clearhistory at a time of its own. Enable stays 0: an acquisition waits up
    // to 500 ms a turn for data, and every later write for the turn.
    {.type = CoreModuleType::dataAcquisitionModule,
     .setUp = {{"/device", std::string("dev1234")}},
     .values = {{"/device", {std::string("dev1234"), std::string("dev1234")}},
                {"/enable", {int64_t{0}, int64_t{0}}},
                {"/triggernode", {std::string("/dev1234/demods/0/sample.x"), std::string("/dev1234/demods/0/sample.x")}},
                {"/flags", {int64_t{4}, int64_t{12}}},
                {"/count", {int64_t{0}, int64_t{1}}},
                {"/grid/rows", {int64_t{0}, int64_t{1}}},
                {"/grid/repetitions", {int64_t{0}, int64_t{1}}},
                {"/forcetrigger", {int64_t{1}, int64_t{0}}},
                {"/spectrum/autobandwidth", {int64_t{1}, int64_t{0}}}},
     .notWritten = {"/clearhistory"}},
    // A set clearhistory clears (when running) and reads 0 again at once.
    {.type = CoreModuleType::scopeModule, .values = {{"/clearhistory", {int64_t{1}, int64_t{0}}}}},
    {.type = CoreModuleType::quantumAnalyzerModule, .values = {{"/clearhistory", {int64_t{1}, int64_t{0}}}}},
};

KindQuirks quirksOf(CoreModuleType type) {
  for (const KindQuirks& quirks : kQuirks) {
    if (quirks.type == type) return quirks;
  }
  return KindQuirks{.type = type};
}

// ---------------------------------------------------------------------------
// The parameter document, read from the source tree as a reader of our own
// would read it.

struct DocumentedLeaf {
  std::string match;  // the full rule match, "sweep/averaging/tc"
  std::string description;
};

void collectLeaves(const boost::property_tree::ptree& rule, std::vector<DocumentedLeaf>& leaves) {
  for (const auto& [tag, child] : rule) {
    if (tag == "leafRule") {
      leaves.push_back({child.get<std::string>("<xmlattr>.match"), child.get<std::string>("desc", "")});
    } else if (tag == "branchRule") {
      collectLeaves(child, leaves);
    }
  }
}

const std::vector<DocumentedLeaf>& documentedLeaves() {
  static const std::vector<DocumentedLeaf> leaves = [] {
    boost::property_tree::ptree document;
    boost::property_tree::read_xml(std::string(VORLIX_SOURCE_DIR) + "/src/session/module_node_props.xml", document,
                                   boost::property_tree::xml_parser::trim_whitespace |
                                       boost::property_tree::xml_parser::no_comments);
    std::vector<DocumentedLeaf> all;
    collectLeaves(document.get_child("nodeProps"), all);
    return all;
  }();
  return leaves;
}

// Each level of a match is a regular expression for the same level of a path.
bool leafMatches(const DocumentedLeaf& leaf, const std::string& key) {
  return boost::regex_match(key, boost::regex(leaf.match, boost::regex::icase));
}

// The leaf that documents a parameter: below the kind's branch, else below "common".
std::optional<DocumentedLeaf> documentationOf(const std::string& kind, const std::string& parameter) {
  for (const std::string& prefix : {kind, std::string("common")}) {
    for (const DocumentedLeaf& leaf : documentedLeaves()) {
      if (leafMatches(leaf, prefix + parameter)) return leaf;
    }
  }
  return std::nullopt;
}

// ---------------------------------------------------------------------------

struct Listed {
  std::string description;
  bool writable = false;
  std::string type;
  std::vector<std::pair<int64_t, std::string>> options;  // value, first keyword
};

// The parameters as listNodesJSON describes them, by path.
std::map<std::string, Listed> listedParameters(ApiSession& facade, uint64_t handle) {
  std::istringstream text(facade.modListNodesJson(handle, "*", 1));
  boost::property_tree::ptree root;
  boost::property_tree::read_json(text, root);
  std::map<std::string, Listed> listed;
  for (const auto& [path, node] : root) {
    Listed entry;
    entry.description = node.get<std::string>("Description");
    entry.writable = node.get<std::string>("Properties") == "Read, Write";
    entry.type = node.get<std::string>("Type");
    if (const auto options = node.get_child_optional("Options")) {
      for (const auto& [value, description] : *options) {
        const std::string data = description.data();
        std::string keyword;
        if (data.size() > 1 && data[0] == '"') keyword = data.substr(1, data.find('"', 1) - 1);
        entry.options.emplace_back(std::stoll(value), keyword);
      }
    }
    listed.emplace(path, std::move(entry));
  }
  return listed;
}

size_t threadCount() {
  size_t count = 0;
  for ([[maybe_unused]] const auto& task : std::filesystem::directory_iterator("/proc/self/task")) ++count;
  return count;
}

std::string caseName(const ::testing::TestParamInfo<ContractCase>& info) {
  const std::string kind = moduleTypeToName(info.param.kind.type, 0);
  return info.param.road == Road::binary ? kind : kind + "_" + roadName(info.param.road);
}

class ModuleContractTest : public ::testing::TestWithParam<ContractCase> {
 protected:
  void SetUp() override {
    installModuleKinds();
    server_ = vorlix::testing::startSimServer(serverOptions());
    switch (GetParam().road) {
      case Road::binary:
        facade_ = testsupport::openBinaryFacade(server_->port());
        break;
      case Road::capnp:
        facade_ = std::make_unique<ApiSession>();
        facade_->open("127.0.0.1", server_->port(), makeClientConnection(ClientWireProtocol::capnp), QZ_API_LEVEL_6,
                      "");
        break;
      case Road::broker: {
        // The devices are on a second data server, beside the one of the
        // server's own nodes.
        const simserver::SimServerOptions options = serverOptions();
        deviceServer_ = vorlix::testing::startSimServer(options);
        orchestrator_ = std::make_unique<testsupport::TestOrchestrator>();
        for (const std::string& device : options.devices) {
          orchestrator_->setKernel(device.substr(0, device.find(':')),
                                   testsupport::TestKernel{"127.0.0.1", deviceServer_->port(), 0});
        }
        orchestrator_->setSelfKernel(testsupport::TestKernel{"127.0.0.1", server_->port(), 0});
        facade_ = std::make_unique<ApiSession>();
        facade_->open("127.0.0.1", orchestrator_->port(), makeClientConnection(std::nullopt), QZ_API_LEVEL_6, "");
        break;
      }
    }
    ownName_ = moduleTypeToName(GetParam().kind.type, 0);
  }
  virtual simserver::SimServerOptions serverOptions() const { return {}; }
  // Sessions open on the data servers.
  size_t sessionCount() const { return server_->sessionCount() + (deviceServer_ ? deviceServer_->sessionCount() : 0); }

  // Creates the kind by its name and applies the quirks' set-up.
  uint64_t create() {
    const uint64_t handle = facade_->modCreate(moduleTypeToName(GetParam().kind.type, apiFlavour()));
    for (const auto& [path, value] : quirks_.setUp) write(handle, path, value);
    return handle;
  }
  void write(uint64_t handle, const std::string& path, const ParamValue& value) {
    if (const auto* i = std::get_if<int64_t>(&value)) facade_->modSetInt(handle, path, *i);
    if (const auto* d = std::get_if<double>(&value)) facade_->modSetDouble(handle, path, *d);
    if (const auto* s = std::get_if<std::string>(&value)) facade_->modSetString(handle, path, *s);
  }
  // Writes every writable parameter and reads it back (see the test of that
  // name); a read-only one must refuse a write.
  void roundTrip(uint64_t handle) {
    for (const auto& [path, entry] : listedParameters(*facade_, handle)) {
      SCOPED_TRACE(path);
      if (!entry.writable) {
        EXPECT_EQ(testsupport::failureText([&] { facade_->modSetInt(handle, path, 1); }),
                  "Path " + path + " is read-only.");
        continue;
      }
      // A save request starts a save (of no results here, which fails): the save
      // tests cover it.
      if (quirks_.notWritten.count(path) != 0 || path == "/save/save") continue;
      if (const auto special = quirks_.values.find(path); special != quirks_.values.end()) {
        write(handle, path, special->second.first);
        EXPECT_EQ(readBack(handle, path, special->second.second), special->second.second);
      } else if (!entry.options.empty()) {
        const int64_t current = facade_->modGetInt(handle, path);
        for (const auto& [value, keyword] : entry.options) {
          if (value == current) continue;
          facade_->modSetInt(handle, path, value);
          EXPECT_EQ(facade_->modGetInt(handle, path), value);
          if (keyword.empty()) continue;
          facade_->modSetInt(handle, path, current);
          facade_->modSetString(handle, path, keyword);
          EXPECT_EQ(facade_->modGetInt(handle, path), value) << keyword;
        }
      } else if (entry.type == "Integer (64 bit)") {
        const int64_t current = facade_->modGetInt(handle, path);
        const int64_t value = current == 0 ? 1 : current / 2;
        facade_->modSetInt(handle, path, value);
        EXPECT_EQ(facade_->modGetInt(handle, path), value);
      } else if (entry.type == "Double") {
        const double current = facade_->modGetDouble(handle, path);
        const double value = current == 0 ? 1.0 : current / 2;
        facade_->modSetDouble(handle, path, value);
        EXPECT_EQ(facade_->modGetDouble(handle, path), value);
      } else if (entry.type == "String") {
        const std::string value = facade_->modGetString(handle, path) + "_1";
        facade_->modSetString(handle, path, value);
        EXPECT_EQ(facade_->modGetString(handle, path), value);
      } else if (entry.type == "QZVectorData") {
        const std::vector<double> value{1, 2, 3};
        facade_->modSetVector(handle, path, value.data(), QZ_VECTOR_ELEMENT_TYPE_DOUBLE, value.size());
        const CoreVectorData read = facade_->module(handle)->getVector(path);
        EXPECT_TRUE(isConvertibleElementType(read.elementType())) << read.elementType();
        EXPECT_EQ(toElementVector<double>(read.elementType(), read), value);
      } else {
        ADD_FAILURE() << "no round trip for the type " << entry.type;
      }
    }
  }
  // Execute, trigger, a read while running and finish; progress stays between
  // 0 and 1.
  void runOnce(uint64_t handle) {
    facade_->modExecute(handle);
    facade_->modTrigger(handle);
    const double progress = facade_->modProgress(handle);
    EXPECT_GE(progress, 0.0);
    EXPECT_LE(progress, 1.0);
    CoreNodeTree running;
    facade_->modRead(handle, running);
    facade_->modFinish(handle);
    EXPECT_TRUE(facade_->modFinished(handle));
  }
  ParamValue readBack(uint64_t handle, const std::string& path, const ParamValue& like) {
    if (std::holds_alternative<int64_t>(like)) return facade_->modGetInt(handle, path);
    if (std::holds_alternative<double>(like)) return facade_->modGetDouble(handle, path);
    return facade_->modGetString(handle, path);
  }

  testsupport::TemporaryHome home_;
  std::unique_ptr<simserver::SimServer> server_;
  std::unique_ptr<simserver::SimServer> deviceServer_;
  std::unique_ptr<testsupport::TestOrchestrator> orchestrator_;
  std::unique_ptr<ApiSession> facade_;
  std::string ownName_;
  const KindQuirks quirks_ = quirksOf(GetParam().kind.type);
};

// A kind has the parameters the document describes for it, and no others unless
// its quirks say so; listNodesJSON shows the document's description of each.
TEST_P(ModuleContractTest, ParametersAreThoseOfTheDocument) {
  const uint64_t handle = create();
  const std::map<std::string, Listed> listed = listedParameters(*facade_, handle);
  ASSERT_FALSE(listed.empty());
  for (const auto& [path, entry] : listed) {
    SCOPED_TRACE(path);
    const std::optional<DocumentedLeaf> leaf = documentationOf(ownName_, path);
    if (quirks_.undocumented.count(path) != 0) {
      EXPECT_FALSE(leaf) << "documented as " << leaf->match << ": drop it from the quirks";
      EXPECT_EQ(entry.description, "[empty]");
    } else {
      ASSERT_TRUE(leaf) << "the document does not describe it";
      EXPECT_EQ(entry.description, leaf->description);
    }
  }
  for (const std::string& path : quirks_.undocumented) EXPECT_EQ(listed.count(path), 1u) << path;
  // Every rule of the kind's branch names a parameter of the kind.
  for (const DocumentedLeaf& leaf : documentedLeaves()) {
    if (leaf.match.rfind(ownName_ + "/", 0) != 0) continue;
    const std::string relative = leaf.match.substr(ownName_.size());
    if (quirks_.absent.count(relative) != 0) continue;
    bool found = false;
    for (const auto& [path, entry] : listed) found = found || leafMatches(leaf, ownName_ + path);
    EXPECT_TRUE(found) << leaf.match << " is documented but not a parameter";
  }
  facade_->modClear(handle);
}

// Each writable parameter reads back what was written, by the type the listing
// gives (an enumerated one by value and by keyword); each read-only one refuses
// a write. No write makes the module thread fail.
TEST_P(ModuleContractTest, WritableParametersReadBackWhatWasWritten) {
  const uint64_t handle = create();
  roundTrip(handle);
  EXPECT_NO_THROW(facade_->modProgress(handle));
  facade_->modClear(handle);
}

// A module whose loop has ended (by a lost connection, a failure or a stop)
// takes every write as a running one does: it reads back what was written, and
// execute starts the loop again with it.
TEST_P(ModuleContractTest, AModuleWhoseLoopEndedTakesWritesAsARunningOneDoes) {
  const uint64_t handle = create();
  std::shared_ptr<CoreModule> module = facade_->module(handle);
  module->stopAndJoin();
  ASSERT_FALSE(module->isRunning());
  roundTrip(handle);
  EXPECT_NO_THROW(facade_->modProgress(handle));
  if (quirks_.runs) {
    facade_->modExecute(handle);
    EXPECT_TRUE(module->isRunning());
    facade_->modFinish(handle);
  }
  module.reset();
  facade_->modClear(handle);
}

// The first read returns every parameter; execute, trigger and finish work
// where the kind runs, and progress stays between 0 and 1.
TEST_P(ModuleContractTest, ReadAndTheCommands) {
  const uint64_t handle = create();
  CoreNodeTree first;
  facade_->modRead(handle, first);
  for (const auto& [path, entry] : listedParameters(*facade_, handle)) EXPECT_EQ(first.count(path), 1u) << path;
  EXPECT_TRUE(facade_->modFinished(handle));
  if (quirks_.runs) runOnce(handle);
  facade_->modClear(handle);
}

// The kind is made with a session and a running thread of its own; clearing it
// leaves no session, no thread and no handle behind, and the module goes.
TEST_P(ModuleContractTest, ClearLeavesNothingBehind) {
  const size_t threads = threadCount();
  const uint64_t handle = create();
  std::weak_ptr<CoreModule> module = facade_->module(handle);
  EXPECT_EQ(module.lock()->getName(), ownName_);
  EXPECT_TRUE(module.lock()->isRunning());
  EXPECT_EQ(server_->sessionCount(), 2u + quirks_.extraSessions);
  EXPECT_GT(threadCount(), threads);

  facade_->modClear(handle);
  EXPECT_TRUE(module.expired());
  EXPECT_EQ(testsupport::failureText([&] { facade_->modProgress(handle); }),
            "No module found for the handle specified.");
  EXPECT_TRUE(testsupport::waitFor([&] { return server_->sessionCount() == 1u; }));
  EXPECT_TRUE(testsupport::waitFor([&] { return threadCount() == threads; }))
      << threadCount() << " threads, " << threads << " before";
}

// Devices a user gives the kinds: an instrument with AWG cores and PID
// controllers, an impedance analyser and a second instrument of its family to
// synchronise with it.
const std::vector<std::string> kRoadDevices = {"dev1234:VeskLI:MF,PID,MOD,AWG", "dev2345:TamberLI:IA",
                                               "dev3456:TamberLI"};

// A kind runs for a facade of every connection kind as over the binary
// protocol, its device given as a user gives it: made, executed, triggered, read
// and finished twice, and cleared, with no failure left on its thread; its
// sessions are gone after the clear.
class ModuleRoadTest : public ModuleContractTest {
 protected:
  simserver::SimServerOptions serverOptions() const override {
    simserver::SimServerOptions options;
    options.devices = kRoadDevices;
    return options;
  }
};

TEST_P(ModuleRoadTest, RunsTwiceAndClearsForAFacadeOfEachConnectionKind) {
  const size_t sessions = sessionCount();
  const uint64_t handle = create();
  for (const auto& [path, value] : quirks_.device) write(handle, path, value);
  CoreNodeTree first;
  facade_->modRead(handle, first);
  EXPECT_FALSE(first.empty());
  if (quirks_.runs) {
    for (const char* run : {"first run", "second run"}) {
      SCOPED_TRACE(run);
      runOnce(handle);
    }
  }
  EXPECT_NO_THROW(facade_->modProgress(handle));
  EXPECT_TRUE(facade_->module(handle)->isRunning());
  facade_->modClear(handle);
  EXPECT_TRUE(testsupport::waitFor([&] { return sessionCount() == sessions; }))
      << sessionCount() << " sessions, " << sessions << " before";
}

std::vector<ContractCase> casesOf(std::initializer_list<Road> roads) {
  std::vector<ContractCase> cases;
  for (const Road road : roads) {
    for (const ModuleKind& kind : moduleKinds()) cases.push_back(ContractCase{kind, road});
  }
  return cases;
}

INSTANTIATE_TEST_SUITE_P(Kinds, ModuleContractTest, ::testing::ValuesIn(casesOf({Road::binary})), caseName);
INSTANTIATE_TEST_SUITE_P(Roads, ModuleRoadTest, ::testing::ValuesIn(casesOf({Road::binary, Road::capnp, Road::broker})),
                         caseName);

}  // namespace
}  // namespace vorlix
