#include "session/module_registry.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <fstream>
#include <optional>
#include <set>
#include <sstream>
#include <stdexcept>
#include <utility>

#include "connection/broker/testsupport/test_orchestrator.h"
#include "connection/capnp/testsupport/test_session_server.h"
#include "connection/client_connection.h"
#include "connection/testsupport/sim_server_process.h"
#include "foundation/client_exception.h"
#include "foundation/exception_carrier.h"
#include "foundation/qz_exception.h"
#include "foundation/testsupport/forked_child.h"
#include "foundation/testsupport/log_messages.h"
#include "foundation/text_utils.h"
#include "modules/framework/testsupport/test_module.h"
#include "nodedata/core_vector_data.h"
#include "session/api_session.h"
#include "session/client_connection_factory.h"
#include "session/client_session.h"
#include "session/core_module_factory.h"
#include "session/testsupport/sim_facade.h"

namespace vorlix {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;
using testsupport::failureText;
using testsupport::TestModule;
using testsupport::TestModuleInstaller;
using testsupport::TestModuleOptions;
using testsupport::waitFor;

constexpr const char* kNoModule = "No module found for the handle specified.";
constexpr const char* kProbePath = "/dev1234/oscs/0/freq";

TestModuleOptions probing(const std::string& name = "testModule") {
  TestModuleOptions options;
  options.name = name;
  options.probePath = kProbePath;
  return options;
}

// Journal entries of one module, in order.
std::vector<std::string> journalOf(uint64_t id) {
  std::vector<std::string> entries;
  const std::string key = " " + std::to_string(id);
  for (const std::string& entry : TestModule::journal()) {
    const size_t at = entry.find(key);
    if (at != std::string::npos && (at + key.size() == entry.size() || entry[at + key.size()] == ' ')) {
      entries.push_back(entry);
    }
  }
  return entries;
}

// The facade's golden help texts live with the session's tests.
std::string readTestFile(const std::string& name) {
  std::ifstream file(std::string(VORLIX_SOURCE_DIR) + "/src/session/testdata/" + name, std::ios::binary);
  std::ostringstream text;
  text << file.rdbuf();
  return text.str();
}

// Takes the maker of a kind away while it lives and then puts it back.
class KindWithoutMaker {
 public:
  explicit KindWithoutMaker(CoreModuleType type) : type_(type), previous_(setCoreModuleMaker(type, {})) {}
  ~KindWithoutMaker() { setCoreModuleMaker(type_, std::move(previous_)); }
  KindWithoutMaker(const KindWithoutMaker&) = delete;
  KindWithoutMaker& operator=(const KindWithoutMaker&) = delete;

 private:
  CoreModuleType type_;
  CoreModuleMaker previous_;
};

class ModuleRegistryTest : public ::testing::Test {
 protected:
  void SetUp() override {
    TestModule::clearJournal();
    server_ = vorlix::testing::startSimServer();
    facade_ = testsupport::openBinaryFacade(server_->port());
  }

  // Waits until the module's loop thread ended by a failure.
  static void waitUntilThrew(const std::shared_ptr<TestModule>& module) {
    ASSERT_TRUE(waitFor([&] { return module->threw() && !module->isRunning(); }));
  }

  std::unique_ptr<simserver::SimServer> server_;
  TestModuleInstaller sweepers_{CoreModuleType::sweep, probing("sweep")};
  TestModuleInstaller scopes_{CoreModuleType::scopeModule, probing("scopeModule")};
  TestModuleInstaller recorders_{CoreModuleType::record, probing("trigger")};
  std::unique_ptr<ApiSession> facade_;
};

// Each module has a session of its own, a connection of its own at the server.
TEST_F(ModuleRegistryTest, ModulesGetSessionsOfTheirOwn) {
  const uint64_t sweep = facade_->modCreate("sweep");
  const uint64_t scope = facade_->modCreateByType(CoreModuleType::scopeModule);
  EXPECT_NE(sweep, scope);
  EXPECT_EQ(server_->sessionCount(), 3u);

  auto sweeper = sweepers_.newest();
  auto scoper = scopes_.newest();
  ASSERT_TRUE(sweeper && scoper);
  EXPECT_NE(&sweeper->session(), &scoper->session());
  EXPECT_EQ(sweeper->session().port(), server_->port());
  EXPECT_TRUE(sweeper->isRunning());
  EXPECT_TRUE(sweeper->givenDirectory.empty());
  ASSERT_TRUE(waitFor([&] { return journalOf(sweeper->id()).size() == 1; }));
  EXPECT_THAT(journalOf(sweeper->id()), ElementsAre("start " + std::to_string(sweeper->id()) + " probe ok"));

  // Clearing one leaves the other working.
  const uint64_t scoperId = scoper->id();
  scoper.reset();
  facade_->modClear(scope);
  EXPECT_TRUE(scopes_.made().front().expired());
  EXPECT_TRUE(waitFor([&] { return server_->sessionCount() == 2u; }));
  EXPECT_THAT(journalOf(scoperId),
              ElementsAre("start " + std::to_string(scoperId) + " probe ok",
                          "exit " + std::to_string(scoperId) + " probe ok", "destroyed " + std::to_string(scoperId)));
  sweeper->setProgress(0.25);
  EXPECT_EQ(facade_->modProgress(sweep), 0.25);
  EXPECT_EQ(failureText([&] { facade_->modProgress(scope); }), kNoModule);
  EXPECT_EQ(failureText([&] { facade_->modSetDouble(scope, "/x/rate", 1.0); }),
            "Illegal module handle encountered in attempt to set parameter '/x/rate'.");
}

// Handles come from a counter: never an address, never reused in the process.
TEST_F(ModuleRegistryTest, HandlesAreNeverReused) {
  std::set<uint64_t> seen;
  for (int round = 0; round < 3; ++round) {
    const uint64_t handle = facade_->modCreate("sweep");
    EXPECT_NE(handle, 0u);
    EXPECT_TRUE(seen.insert(handle).second) << handle;
    EXPECT_NE(handle, reinterpret_cast<uintptr_t>(facade_->module(handle).get()));
    facade_->modClear(handle);
  }
  ApiSession other;
  other.open("127.0.0.1", server_->port(), makeClientConnection(ClientWireProtocol::binmsg), QZ_API_LEVEL_6, "");
  const uint64_t elsewhere = other.modCreate("sweep");
  EXPECT_FALSE(seen.count(elsewhere));
  EXPECT_EQ(failureText([&] { facade_->modProgress(elsewhere); }), kNoModule);
}

// Every road that removes modules joins the module thread while its session is
// still connected, and deletes the session only afterwards.
TEST_F(ModuleRegistryTest, ModulesAreJoinedBeforeTheirSessionsAreDeleted) {
  enum class Road { clear, disconnect, reopen, destroy };
  for (const Road road : {Road::clear, Road::disconnect, Road::reopen, Road::destroy}) {
    SCOPED_TRACE(static_cast<int>(road));
    facade_ = testsupport::openBinaryFacade(server_->port());
    const uint64_t first = facade_->modCreate("sweep");
    facade_->modCreate("scopeModule");
    std::vector<uint64_t> ids{sweepers_.newest()->id(), scopes_.newest()->id()};
    ASSERT_TRUE(waitFor([&] { return journalOf(ids[0]).size() == 1 && journalOf(ids[1]).size() == 1; }));
    ASSERT_TRUE(waitFor([&] { return server_->sessionCount() == 3u; }));

    size_t remaining = 0;
    switch (road) {
      case Road::clear:
        facade_->modClear(first);
        ids.pop_back();
        remaining = 2;
        break;
      case Road::disconnect:
        facade_->disconnect();
        break;
      case Road::reopen:
        facade_->open("127.0.0.1", server_->port(), makeClientConnection(ClientWireProtocol::binmsg), QZ_API_LEVEL_6,
                      "");
        remaining = 1;
        break;
      case Road::destroy:
        facade_.reset();
        break;
    }
    for (const uint64_t id : ids) {
      const std::string tag = std::to_string(id);
      EXPECT_THAT(journalOf(id),
                  ElementsAre("start " + tag + " probe ok", "exit " + tag + " probe ok", "destroyed " + tag));
    }
    EXPECT_TRUE(waitFor([&] { return server_->sessionCount() == remaining; }));
  }
}

// Module-thread failures come back through the next module operation, one per
// call, oldest first; a parameter set raises one after its value was queued. A
// module whose loop failed stays stopped until execute starts it again; other
// commands say that its thread is not running.
TEST_F(ModuleRegistryTest, ModuleThreadFailuresReachTheNextModuleOperation) {
  const uint64_t sweep = facade_->modCreate("sweep");
  const uint64_t scope = facade_->modCreate("scopeModule");
  auto sweeper = sweepers_.newest();
  auto scoper = scopes_.newest();
  sweeper->failNextTurn(std::make_exception_ptr(QZException("first failure")));
  waitUntilThrew(sweeper);
  scoper->failNextTurn(std::make_exception_ptr(QZIOException("second failure")));
  waitUntilThrew(scoper);

  EXPECT_EQ(failureText([&] { facade_->modProgress(scope); }), "first failure");
  // An I/O failure on a module thread arrives as a device failure.
  try {
    facade_->modSetDouble(sweep, "/sweep/start", 12.5);
    ADD_FAILURE() << "the second failure was not raised";
  } catch (const QZDeviceException& error) {
    EXPECT_STREQ(error.what(), "second failure");
  }
  EXPECT_EQ(facade_->modProgress(scope), 0.0);
  EXPECT_EQ(failureText([&] { facade_->modSubscribe(scope, "/dev1234/demods/0/sample"); }),
            "Cannot subscribe: the thread of the scopeModule module is not running.");
  // Both failures have been raised: execute restarts the module and runs.
  facade_->modExecute(sweep);
  EXPECT_EQ(sweeper->loopStarts(), 2);
  EXPECT_FALSE(facade_->modFinished(sweep));
  EXPECT_TRUE(sweeper->isRunning());
  facade_->modExecute(scope);
  facade_->modSubscribe(scope, "/dev1234/demods/0/sample");
  EXPECT_EQ(scoper->subscriptions().size(), 1u);
}

// A failure reaches the caller once, by whichever module operation comes first;
// an execute that raises it does not run, the next execute restarts the module.
TEST_F(ModuleRegistryTest, ExecuteAfterALoopFailureRaisesItOnceThenRestarts) {
  const uint64_t sweep = facade_->modCreate("sweep");
  auto sweeper = sweepers_.newest();
  for (int failure = 1; failure <= 2; ++failure) {
    SCOPED_TRACE(failure);
    sweeper->failNextTurn(std::make_exception_ptr(QZException("failure " + std::to_string(failure))));
    waitUntilThrew(sweeper);
    EXPECT_EQ(failureText([&] { facade_->modExecute(sweep); }), "failure " + std::to_string(failure));
    EXPECT_EQ(sweeper->executions(), failure - 1);
    facade_->modExecute(sweep);
    EXPECT_EQ(sweeper->executions(), failure);
    EXPECT_EQ(sweeper->loopStarts(), failure + 1);
    EXPECT_FALSE(facade_->modFinished(sweep));
    facade_->modFinish(sweep);
    EXPECT_TRUE(facade_->modFinished(sweep));
  }
}

TEST_F(ModuleRegistryTest, ClearWithAQueuedFailureRaisesItAndKeepsTheModule) {
  const uint64_t sweep = facade_->modCreate("sweep");
  auto sweeper = sweepers_.newest();
  sweeper->failNextTurn(std::make_exception_ptr(QZException("queued")));
  waitUntilThrew(sweeper);
  EXPECT_EQ(failureText([&] { facade_->modClear(sweep); }), "queued");
  EXPECT_EQ(sweeper->stops(), 1);  // only the loop's own stop after the failure
  EXPECT_EQ(facade_->module(sweep), sweeper);
  sweeper.reset();
  facade_->modClear(sweep);
  EXPECT_EQ(failureText([&] { facade_->modProgress(sweep); }), kNoModule);
}

// A save, like a parameter set, is asked for before a failure queued earlier is
// raised: the module saves what it holds (after a lost connection, on the
// caller's thread) and the failure still reaches the caller, once. An unknown
// handle raises the queued failure first, as every module operation does.
TEST_F(ModuleRegistryTest, ASaveIsMadeBeforeAQueuedFailureIsRaised) {
  const uint64_t sweep = facade_->modCreate("sweep");
  auto sweeper = sweepers_.newest();
  sweeper->failNextTurn(std::make_exception_ptr(QZException("queued")));
  waitUntilThrew(sweeper);
  EXPECT_EQ(failureText([&] { facade_->modSave(sweep, "kept"); }), "queued");
  EXPECT_EQ(TestModule::journal().back(), "save kept");
  facade_->modSave(sweep, "again");
  EXPECT_EQ(TestModule::journal().back(), "save again");

  facade_->modExecute(sweep);
  sweeper->failNextTurn(std::make_exception_ptr(QZException("queued again")));
  waitUntilThrew(sweeper);
  EXPECT_EQ(failureText([&] { facade_->modSave(sweep + 1000, "unknown"); }), "queued again");
  EXPECT_EQ(failureText([&] { facade_->modSave(sweep + 1000, "unknown"); }), kNoModule);
  EXPECT_THAT(TestModule::journal(), ::testing::Not(::testing::Contains("save unknown")));
}

// A kind that cannot save says so; a failure queued before stays for the next
// module operation.
TEST_F(ModuleRegistryTest, ASaveThatIsRefusedLeavesTheQueuedFailureForTheNextOperation) {
  TestModuleOptions options = probing("scopeModule");
  options.refuseSave = true;
  TestModuleInstaller refusing(CoreModuleType::scopeModule, options);
  const uint64_t sweep = facade_->modCreate("sweep");
  const uint64_t scope = facade_->modCreate("scopeModule");
  auto sweeper = sweepers_.newest();
  sweeper->failNextTurn(std::make_exception_ptr(QZException("queued")));
  waitUntilThrew(sweeper);
  EXPECT_EQ(failureText([&] { facade_->modSave(scope, "refused"); }), "Module scopeModule cannot save its results.");
  EXPECT_EQ(failureText([&] { facade_->modProgress(sweep); }), "queued");
  EXPECT_EQ(facade_->modProgress(sweep), 0.0);
}

// An owner letting go of one module removes it even while another module's
// failure is queued, and leaves that failure for the next module operation.
TEST_F(ModuleRegistryTest, RemoveLeavesQueuedFailuresForTheNextOperation) {
  const uint64_t sweep = facade_->modCreate("sweep");
  const uint64_t scope = facade_->modCreate("scopeModule");
  auto sweeper = sweepers_.newest();
  std::weak_ptr<TestModule> scoper = scopes_.newest();
  sweeper->failNextTurn(std::make_exception_ptr(QZException("queued")));
  waitUntilThrew(sweeper);

  facade_->modRemove(scope);
  EXPECT_TRUE(scoper.expired());
  EXPECT_TRUE(waitFor([&] { return server_->sessionCount() == 2u; }));
  facade_->modRemove(scope);  // unknown by now: nothing happens
  EXPECT_EQ(failureText([&] { facade_->modProgress(sweep); }), "queued");
  EXPECT_EQ(failureText([&] { facade_->modProgress(scope); }), kNoModule);
}

TEST_F(ModuleRegistryTest, EveryModuleOperationNamesAnUnknownHandle) {
  const uint64_t unknown = facade_->modCreate("sweep") + 1000;
  CoreNodeTree tree;
  std::string path;
  QZValueType_enum type{};
  uint64_t chunks = 0;
  uint32_t size = 8;
  uint32_t count = 0;
  QZVectorElementType_enum elementType{};
  double buffer = 0;
  const std::vector<std::function<void()>> calls = {
      [&] { facade_->modClear(unknown); },
      [&] { facade_->modExecute(unknown); },
      [&] { facade_->modFinish(unknown); },
      [&] { facade_->modFinished(unknown); },
      [&] { facade_->modProgress(unknown); },
      [&] { facade_->modTrigger(unknown); },
      [&] { facade_->modSubscribe(unknown, "/dev1234/demods/0/sample"); },
      [&] { facade_->modUnsubscribe(unknown, "/dev1234/demods/0/sample"); },
      [&] { facade_->modGet(unknown, "/sweep/start"); },
      [&] { facade_->modGetDouble(unknown, "/sweep/start"); },
      [&] { facade_->modGetInt(unknown, "/sweep/start"); },
      [&] { facade_->modGetString(unknown, "/sweep/start"); },
      [&] { facade_->modGetVector(unknown, "/sweep/start", &buffer, size, elementType, count); },
      [&] { facade_->modListNodes(unknown, "*", 0); },
      [&] { facade_->modListNodesJson(unknown, "*", 0); },
      [&] { facade_->modRead(unknown, tree); },
      [&] { facade_->modReadToEvents(unknown, "*"); },
      [&] { facade_->modNextNode(unknown, path, type, chunks); },
      [&] { facade_->modCurrentNode(unknown, [](const CoreNodeTree::value_type&) {}); },
      [&] { facade_->modPointerRepository(unknown); },
      [&] { facade_->modSave(unknown, "name"); },
      [&] { facade_->modHelp(unknown, "*"); },
  };
  for (size_t i = 0; i < calls.size(); ++i) EXPECT_EQ(failureText(calls[i]), kNoModule) << "call " << i;

  const double value = 1.0;
  const std::string illegal = "Illegal module handle encountered in attempt to set parameter 'save/directory'.";
  EXPECT_EQ(failureText([&] { facade_->modSetDouble(unknown, "save/directory", 1.0); }), illegal);
  EXPECT_EQ(failureText([&] { facade_->modSetInt(unknown, "save/directory", 1); }), illegal);
  EXPECT_EQ(failureText([&] { facade_->modSetString(unknown, "save/directory", "x"); }), illegal);
  EXPECT_EQ(failureText([&] { facade_->modSetComplex(unknown, "save/directory", {1.0, 2.0}); }), illegal);
  EXPECT_EQ(
      failureText([&] { facade_->modSetVector(unknown, "save/directory", &value, QZ_VECTOR_ELEMENT_TYPE_DOUBLE, 1); }),
      illegal);
  // The element type is checked first, even for an unknown handle.
  try {
    facade_->modSetVector(unknown, "save/directory", &value, static_cast<QZVectorElementType_enum>(9), 1);
    ADD_FAILURE() << "element type 9 was accepted";
  } catch (const QZTypeMismatchException& error) {
    EXPECT_STREQ(error.what(), "Unknown vector element type 9");
  }
}

TEST_F(ModuleRegistryTest, ModuleOperationsReachTheModule) {
  const uint64_t sweep = facade_->modCreate("sweep");
  auto sweeper = sweepers_.newest();
  facade_->modSetInt(sweep, "/sweep/count", 3);
  facade_->modSetString(sweep, "/sweep/name", "run");
  EXPECT_EQ(facade_->modGetInt(sweep, "/sweep/count"), 3);
  // The refused complex write surfaces at the next call that collects writes,
  // once a turn of the module thread has run it (counted from the write's
  // queueing, as the turn under way may have taken its batch already).
  facade_->modSetComplex(sweep, "/sweep/start", {1.0, -2.0});
  const uint64_t turns = sweeper->turns();
  ASSERT_TRUE(waitFor([&] { return sweeper->turns() >= turns + 2; }));
  EXPECT_EQ(failureText([&] { facade_->modGetString(sweep, "/sweep/name"); }),
            "Cannot set a Complex to a Double module parameter for the node /start.");
  EXPECT_EQ(facade_->modGetString(sweep, "sweep/Name"), "run");
  EXPECT_EQ(facade_->modGetDouble(sweep, "/sweep/start"), 0.0);
  EXPECT_THROW(facade_->modGetDouble(sweep, "/sweep/missing"), ApiNotFoundException);
  EXPECT_EQ(failureText([&] { facade_->modSetDouble(sweep, "/sweep/missing", 1.0); }),
            "Path /sweep/missing not found.");

  facade_->modExecute(sweep);
  EXPECT_EQ(sweeper->executions(), 1);
  EXPECT_FALSE(facade_->modFinished(sweep));
  facade_->modFinish(sweep);
  EXPECT_TRUE(facade_->modFinished(sweep));
  facade_->modSave(sweep, "result");
  EXPECT_THAT(facade_->modListNodes(sweep, "*", 0),
              ElementsAre("/count", "/grid", "/label", "/name", "/rate", "/start", "/status"));
  EXPECT_THAT(TestModule::journal(), ::testing::Contains("save result"));
}

// A module whose loop ended is started again by the next execute.
TEST_F(ModuleRegistryTest, ExecuteRestartsAStoppedLoop) {
  const uint64_t sweep = facade_->modCreate("sweep");
  auto sweeper = sweepers_.newest();
  ASSERT_TRUE(waitFor([&] { return sweeper->loopStarts() == 1; }));
  sweeper->endLoop();
  ASSERT_TRUE(waitFor([&] { return !sweeper->isRunning(); }));
  EXPECT_TRUE(sweeper->isStopped());
  facade_->modExecute(sweep);
  EXPECT_EQ(sweeper->executions(), 1);
  EXPECT_TRUE(waitFor([&] { return sweeper->loopStarts() == 2; }));
  facade_->modExecute(sweep);  // running: no second loop
  EXPECT_EQ(sweeper->loopStarts(), 2);
}

TEST_F(ModuleRegistryTest, VectorParametersAndTheCallersBuffer) {
  const uint64_t sweep = facade_->modCreate("sweep");
  const std::vector<double> values{1.5, -2.5, 4.0};
  facade_->modSetVector(sweep, "/sweep/grid", values.data(), QZ_VECTOR_ELEMENT_TYPE_DOUBLE, values.size());

  double small[1] = {7.0};
  uint32_t size = sizeof(small);
  uint32_t count = 99;
  QZVectorElementType_enum type{};
  try {
    facade_->modGetVector(sweep, "/sweep/grid", small, size, type, count);
    ADD_FAILURE() << "the vector did not fit and no failure came";
  } catch (const ApiLengthException& error) {
    EXPECT_EQ(error.getCode(), 0x8010u);
  }
  EXPECT_EQ(size, 24u);
  EXPECT_EQ(count, 0u);
  EXPECT_EQ(type, QZ_VECTOR_ELEMENT_TYPE_DOUBLE);
  EXPECT_EQ(small[0], 7.0);

  double large[4] = {0, 0, 0, 9.0};
  size = sizeof(large);
  facade_->modGetVector(sweep, "/sweep/grid", large, size, type, count);
  EXPECT_EQ(size, 32u);
  EXPECT_EQ(count, 3u);
  EXPECT_EQ(type, QZ_VECTOR_ELEMENT_TYPE_DOUBLE);
  EXPECT_EQ(std::vector<double>(large, large + 4), (std::vector<double>{1.5, -2.5, 4.0, 9.0}));

  // Text becomes bytes.
  facade_->modSetVector(sweep, "/sweep/label", "ab", QZ_VECTOR_ELEMENT_TYPE_ASCIIZ, 2);
  char text[2] = {};
  size = sizeof(text);
  facade_->modGetVector(sweep, "/sweep/label", text, size, type, count);
  EXPECT_EQ(type, QZ_VECTOR_ELEMENT_TYPE_UINT8);
  EXPECT_EQ(count, 2u);
  EXPECT_EQ(std::string(text, 2), "ab");
}

TEST_F(ModuleRegistryTest, NamesTypesAndTheRecorder) {
  // The C flavour: "trigger" names the recorder, made with duration 0 and flags 1.
  setApiFlavour(0);
  ASSERT_EQ(apiFlavour(), 0);
  facade_->modCreate("trigger");
  auto recorder = recorders_.newest();
  EXPECT_EQ(recorder->duration, 0.0);
  EXPECT_EQ(recorder->flags, 1u);
  recorder.reset();
  facade_->record(2.5, 7);
  recorder = recorders_.newest();
  EXPECT_EQ(recorder->duration, 2.5);
  EXPECT_EQ(recorder->flags, 7u);

  for (const std::string name : {"Sweep", "", "sweeper", "trigger "}) {
    SCOPED_TRACE(name);
    try {
      facade_->modCreate(name);
      ADD_FAILURE() << "module name accepted";
    } catch (const ApiNotFoundException& error) {
      EXPECT_EQ(error.getCode(), 0x4003u);
      EXPECT_THAT(error.what(), HasSubstr("'" + name + "'"));
    }
  }
  const size_t sessions = server_->sessionCount();
  EXPECT_EQ(failureText([&] { facade_->modCreateByType(static_cast<CoreModuleType>(14)); }),
            "Unknown module type requested (14).");
  // A kind without an installed module fails as well; its session is closed again.
  // Its maker is taken away here, whatever an earlier test of the process installed.
  const KindWithoutMaker zoomFft(CoreModuleType::zoomFFT);
  EXPECT_THAT(failureText([&] { facade_->modCreate("zoomFFT"); }), HasSubstr("not available"));
  EXPECT_TRUE(waitFor([&] { return server_->sessionCount() == sessions; }));
}

TEST(ModuleNames, TableOfNamesAndTypes) {
  EXPECT_EQ(moduleNameToType("sweep", 1), CoreModuleType::sweep);
  EXPECT_EQ(moduleNameToType("quantumAnalyzerModule", 0), CoreModuleType::quantumAnalyzerModule);
  EXPECT_EQ(moduleNameToType("record", 1), CoreModuleType::record);
  EXPECT_EQ(moduleNameToType("record", 0), CoreModuleType::record);
  EXPECT_EQ(moduleNameToType("trigger", 0), CoreModuleType::record);
  EXPECT_EQ(failureText([] { moduleNameToType("trigger", 1); }), "Unknown module type requested (trigger).");
  EXPECT_EQ(moduleTypeToName(CoreModuleType::record, 1), "record");
  EXPECT_EQ(moduleTypeToName(CoreModuleType::record, 0), "trigger");
  EXPECT_EQ(failureText([] { moduleTypeToName(static_cast<CoreModuleType>(-1), 0); }),
            "Unknown module type requested (-1).");
  for (int32_t type = 0; type < kCoreModuleTypeCount; ++type) {
    const auto kind = static_cast<CoreModuleType>(type);
    EXPECT_EQ(moduleNameToType(moduleTypeToName(kind, 1), 1), kind);
  }
}

TEST_F(ModuleRegistryTest, ModuleSessionsTakeLevel0AsLevel1) {
  facade_ = testsupport::openBinaryFacade(server_->port(), QZ_API_LEVEL_0);
  facade_->modCreate("sweep");
  EXPECT_EQ(sweepers_.newest()->session().apiLevel(), QZ_API_LEVEL_1);
  facade_ = testsupport::openBinaryFacade(server_->port(), QZ_API_LEVEL_5);
  facade_->modCreate("sweep");
  EXPECT_EQ(sweepers_.newest()->session().apiLevel(), QZ_API_LEVEL_5);
}

TEST_F(ModuleRegistryTest, ModuleSessionThatCannotConnectRegistersNothing) {
  server_->stop();
  EXPECT_THAT(failureText([&] { facade_->modCreate("sweep"); }), HasSubstr("Could not connect"));
  EXPECT_TRUE(sweepers_.made().empty());
}

TEST_F(ModuleRegistryTest, ModuleHelpMatchesGoldenText) {
  TestModuleOptions options;
  options.name = "sweep";
  options.nodesJson = readTestFile("help_module.json");
  TestModuleInstaller documented(CoreModuleType::sweep, options);
  const uint64_t sweep = facade_->modCreate("sweep");
  EXPECT_EQ(facade_->modHelp(sweep, "*"), readTestFile("help_module.txt"));
}

// Failures module threads queued for a next module call are never lost when no
// such call comes: disconnect raises the oldest, as that call would have, and
// reports the others; the facade's destruction, the end of the program
// (retireModulesUnraised) and a reconnect, which starts afresh, report every
// one. A report is the log line of a module-thread failure and, while the log
// is off, a line on standard error; each failure is reported once. A facade
// connected again raises none of them.
TEST_F(ModuleRegistryTest, FailuresWaitingForANextModuleCallAreRaisedOrReportedAtTheEnd) {
  const std::vector<std::string> failures = {"older failure", "middle failure", "newer failure"};
  for (const std::string end : {"disconnect", "destruction", "end of the program", "reconnect"}) {
    for (const bool logged : {true, false}) {
      SCOPED_TRACE(end + (logged ? ", log on" : ", log off"));
      if (!facade_) facade_ = testsupport::openBinaryFacade(server_->port());
      std::optional<vorlix::testing::LogMessages> log;
      if (logged) log.emplace();
      for (const std::string& failure : failures) {
        facade_->modCreate("sweep");
        auto sweeper = sweepers_.newest();
        sweeper->failNextTurn(std::make_exception_ptr(QZException(failure)));
        waitUntilThrew(sweeper);
      }
      ASSERT_EQ(facade_->pendingModuleFailures(), failures.size());

      ::testing::internal::CaptureStderr();
      std::string raised;
      if (end == "disconnect") {
        raised = failureText([&] { facade_->disconnect(); });
      } else if (end == "destruction") {
        facade_.reset();
      } else if (end == "reconnect") {
        raised = failureText([&] { facade_->reconnect(); });
      } else {
        facade_->retireModulesUnraised();
      }
      const std::string console = ::testing::internal::GetCapturedStderr();
      std::vector<std::string> reported;
      for (const std::string& failure : failures) {
        if (end == "disconnect" && failure == failures.front()) continue;
        reported.push_back(failure);
        if (logged) {
          EXPECT_EQ(log->startingWith("[error] Child Thread Exception: " + failure).size(), 1u) << failure;
        } else {
          EXPECT_THAT(console, HasSubstr("Error: A module failed and no call raised it: " + failure + "\n"));
        }
      }
      EXPECT_EQ(raised, end == "disconnect" ? failures.front() : "");
      if (logged) {
        EXPECT_EQ(log->startingWith("[error] Child Thread").size(), reported.size());
        EXPECT_EQ(console, "");
      } else {
        EXPECT_EQ(std::count(console.begin(), console.end(), '\n'), static_cast<long>(reported.size())) << console;
      }
      if (!facade_) continue;
      EXPECT_EQ(facade_->pendingModuleFailures(), 0u);
      if (end == "disconnect") facade_->reconnect();
      const uint64_t sweep = facade_->modCreate("sweep");
      EXPECT_EQ(facade_->modProgress(sweep), 0.0);
      facade_->modClear(sweep);
    }
  }
}

TEST_F(ModuleRegistryTest, FailuresOfOtherKindsAreLoggedWithTheirDiagnostics) {
  vorlix::testing::LogMessages log;
  facade_->modCreate("sweep");
  auto sweeper = sweepers_.newest();
  sweeper->failNextTurn(std::make_exception_ptr(std::runtime_error("plain failure")));
  waitUntilThrew(sweeper);
  sweeper.reset();
  facade_.reset();
  EXPECT_EQ(log.startingWith("[error] Non-QZ exception in child thread:").size(), 1u);
  const auto messages = log.messages();
  EXPECT_TRUE(std::any_of(messages.begin(), messages.end(), [](const std::string& line) {
    return line.find("plain failure") != std::string::npos;
  })) << ::testing::PrintToString(messages);
}

// A module that cannot be joined makes disconnect fail part way: the modules,
// the facade's session and the carrier stay as they were, open, so that a
// failure queued before the call and what the module thread throws from then
// on are raised by the next module calls, oldest first.
TEST_F(ModuleRegistryTest, AModuleThatCannotBeJoinedStopsTheDisconnect) {
  TestModuleOptions options = probing("sweep");
  options.joinTimeoutMs = 20;
  TestModuleInstaller slow(CoreModuleType::sweep, options);
  vorlix::testing::LogMessages log;
  facade_->modCreate("scopeModule");
  auto scoper = scopes_.newest();
  scoper->failNextTurn(std::make_exception_ptr(QZException("before the disconnect")));
  waitUntilThrew(scoper);
  const uint64_t sweep = facade_->modCreate("sweep");
  auto sweeper = slow.newest();
  sweeper->block();
  ASSERT_TRUE(waitFor([&] { return sweeper->waitingInBlock(); }));

  EXPECT_THROW(facade_->disconnect(), threading::JoinTimeoutException);
  EXPECT_EQ(facade_->getDouble(kProbePath), 1e5);
  EXPECT_TRUE(facade_->hasModule(sweep));
  EXPECT_EQ(facade_->pendingModuleFailures(), 1u);

  sweeper->failNextTurn(std::make_exception_ptr(QZException("after the disconnect")));
  sweeper->unblock();
  waitUntilThrew(sweeper);
  EXPECT_EQ(failureText([&] { facade_->modProgress(sweep); }), "before the disconnect");
  EXPECT_EQ(failureText([&] { facade_->modProgress(sweep); }), "after the disconnect");
  EXPECT_EQ(facade_->modProgress(sweep), 0.0);
  sweeper.reset();
  scoper.reset();
  facade_.reset();
  EXPECT_TRUE(log.startingWith("[error] Child Thread").empty());
}

// ---------------------------------------------------------------------------
// The facade's lifecycle with modules

TEST_F(ModuleRegistryTest, ASecondOpenEndsTheEarlierConnectionAndItsModules) {
  const uint64_t handle = facade_->modCreate("sweep");
  EXPECT_EQ(server_->sessionCount(), 2u);
  facade_->open("127.0.0.1", server_->port(), makeClientConnection(ClientWireProtocol::binmsg), QZ_API_LEVEL_6, "");
  EXPECT_EQ(failureText([&] { facade_->modProgress(handle); }), kNoModule);
  EXPECT_TRUE(waitFor([&] { return server_->sessionCount() == 1u; }));
  EXPECT_TRUE(sweepers_.made().front().expired());
}

TEST_F(ModuleRegistryTest, DisconnectEmptiesTheRegistryAndReconnectBringsNoModuleBack) {
  const uint64_t handle = facade_->modCreate("sweep");
  facade_->disconnect();
  EXPECT_TRUE(sweepers_.made().front().expired());
  EXPECT_TRUE(waitFor([&] { return server_->sessionCount() == 0u; }));
  EXPECT_EQ(failureText([&] { facade_->modProgress(handle); }), kNoModule);
  EXPECT_THROW(facade_->getDouble(kProbePath), QZException);

  facade_->reconnect();
  EXPECT_EQ(facade_->getDouble(kProbePath), 1e5);
  EXPECT_EQ(failureText([&] { facade_->modProgress(handle); }), kNoModule);
  facade_->reconnect();  // already connected: nothing happens
  EXPECT_EQ(server_->sessionCount(), 1u);
}

// A process made by fork from the one that made a facade ends what it inherited
// on every road that ends modules without waiting for the parent's module
// threads, which it does not have, and without closing the parent's
// connections; a module it makes itself through the facade ends there as
// anywhere. The parent's facade and modules go on serving the parent.
TEST_F(ModuleRegistryTest, AForkedChildLetsGoOfTheParentsModulesOnEveryRoad) {
  enum class Road { clear, disconnect, reopen, destroy, endOfProgram };
  const auto ended = [](uint64_t id) {
    const std::string tag = std::to_string(id);
    return std::vector<std::string>{"start " + tag + " probe ok", "exit " + tag + " probe ok", "destroyed " + tag};
  };
  for (const Road road : {Road::clear, Road::disconnect, Road::reopen, Road::destroy, Road::endOfProgram}) {
    SCOPED_TRACE(static_cast<int>(road));
    facade_ = testsupport::openBinaryFacade(server_->port());
    const uint64_t sweep = facade_->modCreate("sweep");
    const uint64_t scope = facade_->modCreate("scopeModule");
    const std::vector<uint64_t> ids{sweepers_.newest()->id(), scopes_.newest()->id()};
    ASSERT_TRUE(waitFor([&] { return journalOf(ids[0]).size() == 1 && journalOf(ids[1]).size() == 1; }));
    ASSERT_TRUE(waitFor([&] { return server_->sessionCount() == 3u; }));

    const std::optional<int> status = vorlix::testing::runForked(
        [&] {
          const uint64_t own = facade_->modCreate("sweep");
          const uint64_t ownId = sweepers_.newest()->id();
          if (!waitFor([&] { return journalOf(ownId).size() == 1; })) return 1;
          switch (road) {
            case Road::clear:
              facade_->modClear(sweep);
              facade_->modClear(scope);
              facade_->modClear(own);
              if (facade_->hasModule(sweep) || facade_->hasModule(scope)) return 2;
              break;
            case Road::disconnect:
              facade_->disconnect();
              break;
            case Road::reopen:
              facade_->open("127.0.0.1", server_->port(), makeClientConnection(ClientWireProtocol::binmsg),
                            QZ_API_LEVEL_6, "");
              if (facade_->getDouble(kProbePath) != 1e5) return 3;
              break;
            case Road::destroy:
              facade_.reset();
              break;
            case Road::endOfProgram:
              facade_->retireModulesUnraised();
              facade_.reset();
              break;
          }
          if (journalOf(ownId) != ended(ownId)) return 4;
          // Nothing of the parent's modules ran here.
          return journalOf(ids[0]).size() == 1 && journalOf(ids[1]).size() == 1 ? 7 : 5;
        },
        std::chrono::seconds(60));
    EXPECT_EQ(status, 7);

    EXPECT_EQ(facade_->getDouble(kProbePath), 1e5);
    EXPECT_EQ(facade_->modProgress(sweep), 0.0);
    EXPECT_EQ(facade_->modProgress(scope), 0.0);
    // Each module's session still reaches the server as its module ends.
    facade_.reset();
    for (const uint64_t id : ids) EXPECT_EQ(journalOf(id), ended(id)) << id;
  }
}

// Node operations never raise what module threads left behind.
TEST_F(ModuleRegistryTest, NodeOperationsDoNotRaiseModuleFailures) {
  const uint64_t handle = facade_->modCreate("sweep");
  auto module = sweepers_.newest();
  module->failNextTurn(std::make_exception_ptr(QZException("module failed")));
  ASSERT_TRUE(waitFor([&] { return module->threw(); }));
  module.reset();
  EXPECT_EQ(facade_->getDouble(kProbePath), 1e5);
  EXPECT_EQ(failureText([&] { facade_->modProgress(handle); }), "module failed");
  EXPECT_EQ(facade_->modProgress(handle), 0.0);
}

// ---------------------------------------------------------------------------
// Module sessions speak the binary protocol to the facade's data servers.

// A Cap'n Proto facade's modules reach its host and port over the binary
// protocol. The facade's own connection sends nothing here: a Cap'n Proto
// connection opens its link at its first request.
TEST(ModuleConnections, CapnProtoFacadeGivesBinaryModuleSessionsToItsAddress) {
  TestModule::clearJournal();
  TestModuleInstaller sweepers(CoreModuleType::sweep, probing("sweep"));
  auto dataServer = vorlix::testing::startSimServer();
  ApiSession facade;
  facade.open("127.0.0.1", dataServer->port(), makeClientConnection(ClientWireProtocol::capnp), QZ_API_LEVEL_6, "");
  facade.modCreate("sweep");
  auto sweeper = sweepers.newest();
  ASSERT_TRUE(waitFor([&] { return journalOf(sweeper->id()).size() == 1; }));
  EXPECT_THAT(journalOf(sweeper->id()), ElementsAre("start " + std::to_string(sweeper->id()) + " probe ok"));
  EXPECT_EQ(dataServer->sessionCount(), 1u);
}

// A broker facade's modules ask its orchestrator for their data servers and
// reach each over the binary protocol, whichever protocol the orchestrator names.
class BrokerModuleConnections : public ::testing::TestWithParam<uint16_t> {};

TEST_P(BrokerModuleConnections, BrokerFacadeGivesModulesBinarySessionsThroughItsOrchestrator) {
  TestModule::clearJournal();
  TestModuleInstaller sweepers(CoreModuleType::sweep, probing("sweep"));
  auto dataServer = vorlix::testing::startSimServer();
  testsupport::TestOrchestrator orchestrator;
  orchestrator.setKernel("dev1234", testsupport::TestKernel{"127.0.0.1", dataServer->port(), GetParam()});
  ApiSession facade;
  facade.open("127.0.0.1", orchestrator.port(), makeClientConnection(std::nullopt), QZ_API_LEVEL_6, "");
  // The facade itself speaks the protocol named.
  const bool facadeReaches = GetParam() == 0;
  if (facadeReaches) EXPECT_EQ(facade.getDouble(kProbePath), 1e5);

  facade.modCreate("sweep");
  auto sweeper = sweepers.newest();
  ASSERT_TRUE(waitFor([&] { return journalOf(sweeper->id()).size() == 1; }));
  EXPECT_THAT(journalOf(sweeper->id()), ElementsAre("start " + std::to_string(sweeper->id()) + " probe ok"));
  EXPECT_EQ(dataServer->sessionCount(), facadeReaches ? 2u : 1u);
  EXPECT_EQ(orchestrator.requests().size(), facadeReaches ? 2u : 1u);
}

INSTANTIATE_TEST_SUITE_P(ModuleConnections, BrokerModuleConnections, ::testing::Values(0, 1),
                         [](const auto& info) { return std::string(info.param == 0 ? "binmsg" : "capnp"); });

}  // namespace
}  // namespace vorlix
