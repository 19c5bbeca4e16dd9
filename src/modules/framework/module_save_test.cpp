#include "modules/framework/module_save.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <thread>

#include "connection/testsupport/sim_server_process.h"
#include "foundation/device_type.h"
#include "foundation/exception_carrier.h"
#include "foundation/qz_exception.h"
#include "foundation/testsupport/log_messages.h"
#include "foundation/testsupport/thread_state.h"
#include "modules/framework/basic_core_module.h"
#include "modules/framework/testsupport/test_module.h"
#include "nodedata/qz_data.h"
#include "save/hdf5/testsupport/hdf5_contents.h"
#include "save/mat/testsupport/matio_file.h"
#include "save/save_background.h"
#include "session/client_session.h"
#include "session/core_module_factory.h"
#include "session/testsupport/sim_facade.h"

namespace vorlix {
namespace {
namespace fs = std::filesystem;
using namespace std::chrono_literals;
using testsupport::waitFor;

// A module kind that saves: its result is one demodulator node whose single
// sample carries the number of the loop turn that made it; reads go through the
// transfer handshake and save on read when asked. With takeOnFinishedRead, a
// read of the finished module takes the results over on the reading thread (as
// the sweeper does); freezeResults stops making new ones.
class SavingModule : public BasicCoreModule {
 public:
  SavingModule(threading::ExceptionCarrier& carrier, ClientSession& session, const std::string& directory,
               int64_t joinTimeoutMs = CoreModule::kJoinTimeoutMs)
      : BasicCoreModule("dataAcquisitionModule", carrier, session, directory, "", joinTimeoutMs),
        save_(carrier, *this, this->directory(), "dataAcquisitionModule", "DAQ") {
    setHandoverTimeouts(testsupport::TestModuleOptions{}.timeouts);  // never hit by accident
  }

  ModuleSave& save() noexcept { return save_; }
  using CoreModule::save;
  int resets() const noexcept { return resets_.load(); }
  uint64_t turns() const noexcept { return turn_.load(); }
  // The next loop turn throws: at its start, or after it applied the writes
  // handed over (before its save).
  void failNextTurn() noexcept { fail_ = true; }
  void failAfterCommands() noexcept { failAfterCommands_ = true; }
  // Loop turns wait at their start, before they take what was handed over,
  // while held; waitingAtStart tells that one waits there.
  void hold() { held_.lock(); }
  void release() { held_.unlock(); }
  bool waitingAtStart() const noexcept { return waitingAtStart_.load(); }
  void takeOnFinishedRead() noexcept { takeOnFinishedRead_ = true; }
  void freezeResults() noexcept { frozen_ = true; }
  // How often the module was asked to stop.
  int stops() const noexcept { return stops_.load(); }

  void stop() override {
    ++stops_;
    BasicCoreModule::stop();
  }

  void onLoopStart() override { save_.start(); }
  void run() override {
    waitingAtStart_ = true;
    {
      std::lock_guard<std::mutex> wait(held_);
      waitingAtStart_ = false;
    }
    if (fail_.exchange(false)) VORLIX_THROW(QZException("turn failed"));
    processCommands();
    if (failAfterCommands_.exchange(false)) VORLIX_THROW(QZException("turn failed"));
    const uint64_t turn = ++turn_;
    if (!frozen_) {
      std::lock_guard<std::mutex> guard(moduleMutex());
      results_ = CoreNodeTree{{"/dev1/demods/0/sample", std::make_shared<qzData<CoreDemodSample>>(
                                                            true, CoreDemodSample{turn, 1, 2, 3, 4, 0, 0, 5, 6})}};
    }
    if (transferRequested) {
      std::lock_guard<std::mutex> guard(transferMutex);
      save_.saveOnRead(results_, DeviceType());
      copyNodeTree(results_, transferred_);
      transferRequested = false;
      transferDone = true;
      transferCondition.notify_one();
    }
    save_.process(results_, DeviceType());
    std::this_thread::sleep_for(1ms);
  }
  void readSpecifics(CoreNodeTree& tree) override {
    if (takeOnFinishedRead_ && finishedFlag) {
      std::lock_guard<std::mutex> guard(moduleMutex());
      tree.clear();
      std::swap(tree, results_);
      return;
    }
    std::unique_lock<std::mutex> guard(transferMutex);
    transferRequested = true;
    transferCondition.wait_for(guard, 5s, [this] { return transferDone.load(); });
    transferDone = false;
    for (auto& [path, node] : transferred_) tree[path] = node;
    transferred_.clear();
  }
  void saveLookupImpl(const CoreNodeTree& tree, const std::string& fileName, const FileFormatProperties& properties,
                      const DeviceType& deviceType) override {
    save_.saveLookup(tree, fileName, properties, deviceType);
  }
  void resetState() override { ++resets_; }
  double doProgress() override { return 0; }
  std::vector<std::string> doListNodes(const std::string&, uint32_t) override { return {}; }
  std::string doListNodesJSON(const std::string&, uint32_t) override { return "{}"; }

 private:
  std::atomic<uint64_t> turn_{0};
  std::atomic<int> resets_{0};
  std::atomic<int> stops_{0};
  std::atomic<bool> fail_{false};
  std::atomic<bool> failAfterCommands_{false};
  std::atomic<bool> waitingAtStart_{false};
  std::mutex held_;
  std::atomic<bool> takeOnFinishedRead_{false};
  std::atomic<bool> frozen_{false};
  CoreNodeTree results_;
  CoreNodeTree transferred_;
  ModuleSave save_;
};

// The text of the oldest failure in the carrier, which it takes; empty when none.
std::string thrownText(threading::ExceptionCarrier& carrier) {
  try {
    carrier.rethrowOldest();
  } catch (const std::exception& error) {
    return error.what();
  }
  return "";
}

class ModuleSaveTest : public ::testing::Test {
 protected:
  void SetUp() override {
    server_ = testing::startSimServer();
    session_ = makeModuleSession("127.0.0.1", server_->port(), QZ_API_LEVEL_6);
  }
  void TearDown() override {
    if (module_) module_->stopAndJoin();
  }
  std::shared_ptr<SavingModule> start(bool csv = true) {
    module_ = std::make_shared<SavingModule>(carrier_, *session_, dir_.path());
    module_->start();
    if (csv) module_->setInt("save/fileformat", kSaveFormatCsv);
    return module_;
  }
  std::vector<std::string> folders() const {
    std::vector<std::string> names;
    for (const auto& entry : fs::directory_iterator(dir_.path())) names.push_back(entry.path().filename().string());
    std::sort(names.begin(), names.end());
    return names;
  }
  bool saved() {
    return waitFor([&] { return module_->getInt("save/save") == 0; });
  }

  testsupport::TemporaryHome home_;
  testing::TemporaryDirectory dir_;
  std::unique_ptr<simserver::SimServer> server_;
  threading::ExceptionCarrier carrier_{1024};
  std::unique_ptr<ClientSession> session_;
  std::shared_ptr<SavingModule> module_;
};

TEST_F(ModuleSaveTest, TheSevenParametersWithTheirStartValues) {
  auto module = start(false);
  EXPECT_EQ(module->getInt("save/fileformat"), 0);
  EXPECT_EQ(module->getString("save/directory"), dir_.path());
  EXPECT_EQ(module->getString("dataAcquisitionModule/save/filename"), "dataAcquisitionModule");
  EXPECT_EQ(module->getString("save/csvseparator"), ";");
  EXPECT_EQ(module->getString("save/csvlocale"), "C");
  EXPECT_EQ(module->getInt("save/save"), 0);
  EXPECT_EQ(module->getInt("save/saveonread"), 0);
  EXPECT_EQ(module->save().saveBackground().getName(), "SaveBackgroundDataAcquisitionModule");

  testing::LogMessages log;
  module->setInt("save/fileformat", 7);
  EXPECT_EQ(module->getInt("save/fileformat"), 4);
  EXPECT_TRUE(log.contains("warning", "Module parameter /save/fileformat clamped from 7 to 4"));
  module->setInt("save/saveonread", -3);
  EXPECT_EQ(module->getInt("save/saveonread"), 0);
  EXPECT_TRUE(log.contains("warning", "Module parameter /save/saveonread clamped from -3 to 0"));
}

TEST_F(ModuleSaveTest, FileNamesLoseTheirSeparatorsAndAreEscaped) {
  auto module = start();
  const struct {
    const char* given;
    const char* shown;
  } cases[] = {{"../run/1", "run1"}, {"a<b", "a&lt;b"}, {"r&d", "r&amp;d"}, {"a&#65;", "a&#65;"}, {"plain", "plain"}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.given);
    module->setString("save/filename", c.given);
    EXPECT_EQ(module->getString("save/filename"), c.shown);
  }
}

TEST_F(ModuleSaveTest, ASaveRequestWritesTheNextFolderAndDropsBackToZero) {
  auto module = start();
  module->setInt("save/save", 1);
  ASSERT_TRUE(saved());
  EXPECT_EQ(folders(), std::vector<std::string>{"dataAcquisitionModule_000"});
  EXPECT_TRUE(fs::exists(dir_.path() + "/dataAcquisitionModule_000/dev1_demods_0_sample_00000.csv"));
  EXPECT_TRUE(module->save().idle());

  module->setString("save/filename", "run");
  module->setInt("save/save", 1);
  ASSERT_TRUE(saved());
  module->setInt("save/save", 1);
  ASSERT_TRUE(saved());
  EXPECT_EQ(folders(), (std::vector<std::string>{"dataAcquisitionModule_000", "run_000", "run_001"}));
}

// The binary formats through a module's own save request, read back by h5py and
// libmatio: the file holds the sample of the turn that saw the request.
TEST_F(ModuleSaveTest, ASaveRequestWritesHdf5AndMatFiles) {
  auto module = start(false);
  module->setInt("save/fileformat", kSaveFormatHdf5);
  module->setInt("save/save", 1);
  ASSERT_TRUE(saved());
  const std::string h5 = dir_.path() + "/dataAcquisitionModule_000/dataAcquisitionModule_00000.h5";
  ASSERT_TRUE(fs::exists(h5)) << ::testing::PrintToString(folders());
  const testing::Hdf5Contents contents(h5);
  EXPECT_EQ(contents.numbers("/000/dev1/demods/0/sample/x"), std::vector<double>{1});
  EXPECT_EQ(contents.numbers("/000/dev1/demods/0/sample/auxin1"), std::vector<double>{6});
  EXPECT_EQ(contents.unsignedValues("/000/dev1/demods/0/sample/timestamp").size(), 1u);

  module->setInt("save/fileformat", kSaveFormatMat);
  module->setInt("save/save", 1);
  ASSERT_TRUE(saved());
  const std::string mat = dir_.path() + "/dataAcquisitionModule_001/dataAcquisitionModule_00000.mat";
  testing::MatioFile file(mat);
  ASSERT_TRUE(file.opened()) << mat;
  testing::MatVar dev = file.read("dev1");
  ASSERT_TRUE(dev);
  for (const auto& [field, value] : {std::pair{".demods(1).sample.x", 1.0}, std::pair{".demods(1).sample.y", 2.0}}) {
    const matvar_t* column = testing::matioAt(dev.get(), field);
    ASSERT_NE(column, nullptr) << field;
    EXPECT_EQ(testing::matioReal(column), std::vector<double>{value}) << field;
  }
}

// The turn logic driven step by step on a module whose loop does not run: the
// parameter writes and process() are what the module thread would do.
TEST_F(ModuleSaveTest, SaveStaysOneWhileTheSaveIsOutstandingAndASecondSetQueuesNothing) {
  module_ = std::make_shared<SavingModule>(carrier_, *session_, dir_.path());
  ModuleSave& save = module_->save();
  detail::SaveBackground& background = save.saveBackground();
  const auto param = [&](const char* path) { return module_->params().at(path); };
  const auto saveValue = [&] { return dynamic_cast<ModuleParamInt&>(*param("/save/save")).value(); };
  param("/save/fileformat")->set(int64_t{kSaveFormatCsv}, false);
  const CoreNodeTree results{
      {"/dev1/demods/0/sample", std::make_shared<qzData<CoreDemodSample>>(true, CoreDemodSample{})}};

  param("/save/save")->set(int64_t{1}, false);
  EXPECT_FALSE(save.idle());
  save.process(results, DeviceType());
  EXPECT_EQ(background.queuedCount(), 1u);
  save.process(results, DeviceType());
  EXPECT_EQ(saveValue(), 1);
  param("/save/save")->set(int64_t{1}, false);  // the value it has: nothing happens
  save.process(results, DeviceType());
  EXPECT_EQ(background.queuedCount(), 1u);

  // A lookup save of mode 0 is ignored while a save is outstanding; the
  // autosave modes are always queued.
  FileFormatProperties properties(kSaveFormatCsv, ";", "C", "/elsewhere");
  save.saveLookup(results, "lookup", properties, DeviceType());
  EXPECT_EQ(background.queuedCount(), 1u);
  properties.mode = kSaveModeNewAutosave;
  save.saveLookup(results, "lookup", properties, DeviceType());
  properties.mode = kSaveModeAutosave;
  save.saveLookup(results, "lookup", properties, DeviceType());
  EXPECT_EQ(background.queuedCount(), 3u);

  background.start();
  ASSERT_TRUE(waitFor([&] { return background.queuedCount() == 0; }));
  EXPECT_EQ(saveValue(), 1);
  save.process(results, DeviceType());
  EXPECT_EQ(saveValue(), 0);
  EXPECT_TRUE(save.idle());
  background.stopAndJoin();
  EXPECT_EQ(folders(), (std::vector<std::string>{"dataAcquisitionModule_000", "lookup_autosave_000"}));

  // Set back to 0 before the module thread saw the request: nothing is queued.
  param("/save/save")->set(int64_t{1}, false);
  param("/save/save")->set(int64_t{0}, false);
  save.process(results, DeviceType());
  EXPECT_EQ(background.queuedCount(), 0u);
  EXPECT_TRUE(save.idle());
}

// The module's save operation asked for back to back, as a script's loop asks
// for it: every call is a save of its own, in a folder of its own under its own
// name, holding what the module held when its turn took the call. Nothing is
// folded into an earlier request or written under a later name, whether the
// calls come in one turn or in several, under several names or one.
TEST_F(ModuleSaveTest, SavesAskedForBackToBackEachWriteTheirFolder) {
  auto module = start(false);
  module->setInt("save/fileformat", kSaveFormatHdf5);
  ASSERT_TRUE(waitFor([&] { return module->turns() >= 1; }));
  // The turn whose results a save holds: its one sample carries the turn's
  // number (0, a failure, when the save holds no single sample).
  const auto savedTurn = [&](const std::string& name, int index) -> uint64_t {
    char folder[16];
    std::snprintf(folder, sizeof folder, "_%03d", index);
    const std::string h5 = dir_.path() + "/" + name + folder + "/" + name + "_00000.h5";
    if (!fs::exists(h5)) {
      ADD_FAILURE() << h5 << " not in " << ::testing::PrintToString(folders());
      return 0;
    }
    const std::vector<uint64_t> turns = testing::Hdf5Contents(h5).unsignedValues("/000/dev1/demods/0/sample/timestamp");
    EXPECT_EQ(turns.size(), 1u) << h5;
    return turns.size() == 1 ? turns[0] : 0;
  };

  // Five in one turn: the module is held at the start of its next turn.
  module->hold();
  const bool waiting = waitFor([&] { return module->waitingAtStart(); });
  const uint64_t held = module->turns();
  for (int i = 0; i < 5; ++i) module->save("loop" + std::to_string(i));
  module->release();
  ASSERT_TRUE(waiting);
  ASSERT_TRUE(saved());
  for (int i = 0; i < 5; ++i) EXPECT_EQ(savedTurn("loop" + std::to_string(i), 0), held);

  // A turn apart: each holds the results of its own turn.
  module->save("a");
  const uint64_t asked = module->turns();
  ASSERT_TRUE(waitFor([&] { return module->turns() >= asked + 2; }));
  module->save("b");
  ASSERT_TRUE(saved());
  EXPECT_LT(savedTurn("a", 0), savedTurn("b", 0));

  // The same name twice at once: two folders, in the order of the calls.
  module->save("run");
  module->save("run");
  ASSERT_TRUE(saved());
  EXPECT_LE(savedTurn("run", 0), savedTurn("run", 1));
  EXPECT_EQ(folders(), (std::vector<std::string>{"a_000", "b_000", "loop0_000", "loop1_000", "loop2_000", "loop3_000",
                                                 "loop4_000", "run_000", "run_001"}));
  EXPECT_EQ(module->getString("save/filename"), "run");
  EXPECT_EQ(thrownText(carrier_), "");
}

// A module that goes writes every save it accepted, also those its loop never
// took: here the loop ends by a failure at the start of the turn that would
// have taken them.
TEST_F(ModuleSaveTest, RetiringWritesTheSavesTheLoopDidNotTake) {
  auto module = start();
  ASSERT_TRUE(waitFor([&] { return module->turns() >= 1; }));
  module->hold();
  const bool waiting = waitFor([&] { return module->waitingAtStart(); });
  for (const char* name : {"a", "b", "c"}) module->save(name);
  module->failNextTurn();
  module->release();
  ASSERT_TRUE(waiting);
  ASSERT_TRUE(waitFor([&] { return !module->isRunning(); }));
  EXPECT_TRUE(folders().empty());
  EXPECT_EQ(module->retire(), nullptr);
  EXPECT_EQ(folders(), (std::vector<std::string>{"a_000", "b_000", "c_000"}));
  EXPECT_TRUE(fs::exists(dir_.path() + "/c_000/dev1_demods_0_sample_00000.csv"));
  EXPECT_EQ(thrownText(carrier_), "turn failed");
  EXPECT_EQ(thrownText(carrier_), "");
}

// A save asked for before the module's first turn ended has no results to take
// yet: the first turn's save step takes them, and the save keeps the name and
// the format it was asked for with.
TEST_F(ModuleSaveTest, ASaveAskedForBeforeTheFirstTurnKeepsItsNameAndFormat) {
  module_ = std::make_shared<SavingModule>(carrier_, *session_, dir_.path());
  ModuleSave& save = module_->save();
  const auto param = [&](const char* path) { return module_->params().at(path); };
  const auto text = [&](const char* path) { return std::dynamic_pointer_cast<ModuleParamString>(param(path)); };
  text("/save/filename")->set(std::string("early"));
  param("/save/fileformat")->set(int64_t{kSaveFormatHdf5}, false);
  save.requestSave();
  EXPECT_FALSE(save.idle());
  EXPECT_EQ(dynamic_cast<ModuleParamInt&>(*param("/save/save")).value(), 1);
  text("/save/filename")->set(std::string("later"));
  param("/save/fileformat")->set(int64_t{kSaveFormatCsv}, false);

  const CoreNodeTree results{
      {"/dev1/demods/0/sample", std::make_shared<qzData<CoreDemodSample>>(true, CoreDemodSample{})}};
  save.process(results, DeviceType());
  detail::SaveBackground& background = save.saveBackground();
  EXPECT_EQ(background.queuedCount(), 1u);
  background.start();
  ASSERT_TRUE(waitFor([&] { return background.queuedCount() == 0; }));
  background.stopAndJoin();
  EXPECT_EQ(folders(), std::vector<std::string>{"early_000"});
  EXPECT_TRUE(fs::exists(dir_.path() + "/early_000/early_00000.h5"));
}

// process reads the count of queued saves under the module mutex, which a lookup
// save holds while it queues: a lookup save that comes while process runs is
// never taken for written. Driven on a module whose loop does not run (its save
// thread neither), so the request stays queued: process waits at the mutex the
// test holds, and the lookup save comes meanwhile.
TEST_F(ModuleSaveTest, ALookupSaveQueuedWhileProcessRunsStaysOutstanding) {
  module_ = std::make_shared<SavingModule>(carrier_, *session_, dir_.path());
  ModuleSave& save = module_->save();
  const CoreNodeTree results{
      {"/dev1/demods/0/sample", std::make_shared<qzData<CoreDemodSample>>(true, CoreDemodSample{})}};
  const FileFormatProperties properties(kSaveFormatCsv, ";", "C", "");
  // The thread has said who it is and then sleeps, at the module mutex or done.
  const auto waitingOrDone = [](const std::atomic<pid_t>& thread, const std::atomic<bool>& done) {
    return waitFor([&] { return done || (thread != 0 && testing::threadBlocked(thread)); });
  };

  std::unique_lock<std::mutex> held(module_->moduleMutex());
  std::atomic<pid_t> processor{0};
  std::atomic<bool> processed{false};
  std::thread moduleThread([&] {
    processor = testing::currentThreadId();
    save.process(results, DeviceType());
    processed = true;
  });
  ASSERT_TRUE(waitingOrDone(processor, processed));
  std::atomic<pid_t> looker{0};
  std::atomic<bool> looked{false};
  std::thread apiThread([&] {
    looker = testing::currentThreadId();
    save.saveLookup(results, "lookup", properties, DeviceType());
    looked = true;
  });
  const bool lookupGone = waitingOrDone(looker, looked);
  held.unlock();
  moduleThread.join();
  apiThread.join();
  ASSERT_TRUE(lookupGone);

  EXPECT_EQ(save.saveBackground().queuedCount(), 1u);
  EXPECT_FALSE(save.idle());
  save.process(results, DeviceType());
  EXPECT_FALSE(save.idle());
  // Outstanding: a second lookup save of mode 0 is ignored.
  save.saveLookup(results, "lookup", properties, DeviceType());
  EXPECT_EQ(save.saveBackground().queuedCount(), 1u);
}

// While it lives, facades make a SavingModule saving into a directory (with the
// join time-out given) wherever a scope module is asked for; `made` holds them.
class SavingScopeModules {
 public:
  SavingScopeModules(std::string directory, int64_t joinTimeoutMs = CoreModule::kJoinTimeoutMs)
      : previous_(setCoreModuleMaker(
            CoreModuleType::scopeModule,
            [this, directory, joinTimeoutMs](threading::ExceptionCarrier& carrier, ClientSession& session,
                                             const std::string&, const std::string&) {
              made.push_back(std::make_shared<SavingModule>(carrier, session, directory, joinTimeoutMs));
              return made.back();
            })) {}
  ~SavingScopeModules() { setCoreModuleMaker(CoreModuleType::scopeModule, std::move(previous_)); }
  SavingScopeModules(const SavingScopeModules&) = delete;
  SavingScopeModules& operator=(const SavingScopeModules&) = delete;

  std::vector<std::shared_ptr<SavingModule>> made;

 private:
  CoreModuleMaker previous_;
};

// Holds the module's loop at the start of a turn and has a lookup save under
// `name` written meanwhile, which fails when the name is too long for a folder:
// its failure waits for the loop's next turn to be handed on. False (and the
// loop let go) when the loop did not come to wait or the save was not written.
bool holdWithAWrittenSave(SavingModule& module, const std::string& name) {
  const CoreNodeTree results{
      {"/dev1/demods/0/sample", std::make_shared<qzData<CoreDemodSample>>(true, CoreDemodSample{})}};
  if (!waitFor([&] { return module.turns() >= 1; })) return false;
  module.hold();
  const bool waiting = waitFor([&] { return module.waitingAtStart(); });
  if (waiting) module.saveLookup(results, name, FileFormatProperties(kSaveFormatCsv, ";", "C", ""), DeviceType());
  const bool written = waiting && waitFor([&] { return module.save().saveBackground().queuedCount() == 0; });
  if (!written) module.release();
  return written;
}

// Saves that fail while disconnect() ends the modules are raised by it, also
// those a module's loop hands on after the carrier closed and before that
// module's turn to be retired came. Each of two modules made through a facade
// holds a failed save (a folder name too long) that its loop has not handed on
// yet, the loop waiting at the start of a turn; once disconnect() has begun to
// retire one of them, the other's loop runs its last turn, which hands its
// failure on, and ends before the first one's loop is let go.
TEST_F(ModuleSaveTest, SavesThatFailWhileDisconnectEndsTheModulesAreRaisedByIt) {
  SavingScopeModules modules(dir_.path());
  std::vector<std::shared_ptr<SavingModule>>& made = modules.made;
  std::unique_ptr<ApiSession> facade = testsupport::openBinaryFacade(server_->port());
  const std::string names[] = {std::string(252, 'a'), std::string(252, 'b')};
  for (const std::string& name : names) {
    facade->modCreate("scopeModule");
    ASSERT_TRUE(holdWithAWrittenSave(*made.back(), name));
  }
  ASSERT_EQ(made.size(), 2u);

  std::string raised;
  std::thread disconnecting([&] { raised = testsupport::failureText([&] { facade->disconnect(); }); });
  // The module whose retire has begun (stopped a second time), and the other.
  size_t first = 0;
  const bool retiring = waitFor([&] {
    for (first = 0; first < made.size(); ++first) {
      if (made[first]->stops() >= 2) return true;
    }
    return false;
  });
  const size_t retired = retiring ? first : 0;
  SavingModule& other = *made[1 - retired];
  other.release();
  const bool otherEnded = waitFor([&] { return !other.isRunning(); });
  made[retired]->release();
  disconnecting.join();
  ASSERT_TRUE(retiring);
  ASSERT_TRUE(otherEnded);
  for (const std::string& name : names) EXPECT_THAT(raised, ::testing::HasSubstr(name + "_000': File name too long."));
  EXPECT_EQ(facade->pendingModuleFailures(), 0u);
  EXPECT_TRUE(folders().empty());
}

// A module that does not end as disconnect() retires it stays as it was, and
// so do the saves that failed as it was to go: they are raised by its next
// call, as a running module's are, instead of being dropped. Its save (a
// folder name too long) has been written and failed while its loop waits at
// the start of a turn, where it stays past the module's join time-out.
TEST_F(ModuleSaveTest, SavesThatFailedAsAModuleThatDidNotEndWasToGoAreRaisedByItsNextCall) {
  SavingScopeModules modules(dir_.path(), 20);
  std::unique_ptr<ApiSession> facade = testsupport::openBinaryFacade(server_->port());
  const uint64_t handle = facade->modCreate("scopeModule");
  SavingModule& made = *modules.made.back();
  const std::string name(252, 'a');
  ASSERT_TRUE(holdWithAWrittenSave(made, name));
  const std::string raised = testsupport::failureText([&] { facade->disconnect(); });
  made.release();
  EXPECT_THAT(raised, ::testing::HasSubstr("Joining loop thread timed out"));
  EXPECT_THAT(testsupport::failureText([&] { facade->modProgress(handle); }),
              ::testing::HasSubstr(name + "_000': File name too long."));
  EXPECT_EQ(facade->pendingModuleFailures(), 0u);
  // Asked to stop by the disconnect, the loop ends within the short join time-out.
  ASSERT_TRUE(waitFor([&] { return !made.isRunning(); }));
  facade->modClear(handle);
  EXPECT_TRUE(folders().empty());
}

// A module started again after its loop failed saves again: its save thread,
// stopped with the failed loop, starts with the new one.
TEST_F(ModuleSaveTest, AModuleStartedAgainAfterAFailureSavesAgain) {
  auto module = start();
  module->failNextTurn();
  ASSERT_TRUE(waitFor([&] { return module->threw() && !module->isRunning(); }));
  EXPECT_THROW(carrier_.rethrowOldest(), QZException);
  module->stopAndJoin();
  module->start();
  module->setInt("save/save", 1);
  ASSERT_TRUE(saved());
  EXPECT_EQ(folders(), std::vector<std::string>{"dataAcquisitionModule_000"});
}

// A save of a module whose loop has ended (a lost connection) is written at
// once by the caller, with what the last turn measured, however the request and
// the end fell: requested after the end, handed over just before it and never
// taken, or taken by the last turn and never queued. save/save reads 0 at once;
// the failure that ended the loop reaches the carrier once, and nothing else.
TEST_F(ModuleSaveTest, ASaveOfAModuleWhoseLoopEndedIsWrittenAtOnce) {
  enum class End { beforeTheRequest, withTheRequestHandedOver, withTheRequestTaken };
  const std::vector<std::pair<const char*, End>> cases = {{"before", End::beforeTheRequest},
                                                          {"handedOver", End::withTheRequestHandedOver},
                                                          {"taken", End::withTheRequestTaken}};
  for (const auto& [name, end] : cases) {
    SCOPED_TRACE(name);
    auto module = start(false);
    module->setInt("save/fileformat", kSaveFormatHdf5);
    module->setString("save/filename", name);
    ASSERT_TRUE(waitFor([&] { return module->turns() >= 2; }));
    if (end == End::beforeTheRequest) {
      module->failNextTurn();
    } else {
      module->hold();
      const bool waiting = waitFor([&] { return module->waitingAtStart(); });
      if (end == End::withTheRequestHandedOver) {
        module->setInt("save/save", 1);
        module->failNextTurn();
      } else {
        module->failAfterCommands();
        module->setInt("save/save", 1);
      }
      module->release();
      ASSERT_TRUE(waiting);
    }
    ASSERT_TRUE(waitFor([&] { return module->threw() && !module->isRunning(); }));
    if (end == End::beforeTheRequest) module->setInt("save/save", 1);
    EXPECT_EQ(module->getInt("save/save"), 0);
    EXPECT_TRUE(module->save().idle());
    EXPECT_EQ(thrownText(carrier_), "turn failed");
    EXPECT_EQ(thrownText(carrier_), "");
    const std::string h5 = dir_.path() + "/" + name + "_000/" + name + "_00000.h5";
    ASSERT_TRUE(fs::exists(h5)) << ::testing::PrintToString(folders());
    const testing::Hdf5Contents contents(h5);
    EXPECT_EQ(contents.unsignedValues("/000/dev1/demods/0/sample/timestamp"), std::vector<uint64_t>{module->turns()});
    module->stopAndJoin();
    module_.reset();
  }
}

// A module whose loop ended before it measured anything has nothing to save:
// the existing failure says so, and save/save drops back.
TEST_F(ModuleSaveTest, ASaveOfAModuleWhoseLoopEndedWithoutResultsFails) {
  module_ = std::make_shared<SavingModule>(carrier_, *session_, dir_.path());
  module_->freezeResults();
  module_->failNextTurn();
  module_->start();
  ASSERT_TRUE(waitFor([&] { return module_->threw() && !module_->isRunning(); }));
  module_->setInt("save/save", 1);
  EXPECT_EQ(module_->getInt("save/save"), 0);
  EXPECT_EQ(thrownText(carrier_), "turn failed");
  EXPECT_EQ(thrownText(carrier_),
            "Nothing was saved as '" + dir_.path() + "/dataAcquisitionModule': there are no results to save.");
  EXPECT_TRUE(folders().empty());
}

TEST_F(ModuleSaveTest, ALookupSaveOfAnIdleModuleGoesToTheModulesDirectory) {
  auto module = start();
  const CoreNodeTree tree{{"/dev1/demods/0/sample", std::make_shared<qzData<CoreDemodSample>>(true, CoreDemodSample{})}};
  module->saveLookup(tree, "lookup", FileFormatProperties(kSaveFormatCsv, ";", "C", "/elsewhere"), DeviceType());
  ASSERT_TRUE(waitFor([&] { return module->save().idle(); }));
  EXPECT_EQ(folders(), std::vector<std::string>{"lookup_000"});
  // The lookup save never changed save/save.
  EXPECT_EQ(module->getInt("save/save"), 0);
}

TEST_F(ModuleSaveTest, SaveOnReadQueuesTheResultsOfEveryRead) {
  auto module = start();
  module->setInt("save/saveonread", 1);
  CoreNodeTree first;
  module->read(first);
  ASSERT_TRUE(first.count("/dev1/demods/0/sample"));
  ASSERT_TRUE(saved());
  CoreNodeTree second;
  module->read(second);
  ASSERT_TRUE(saved());
  EXPECT_EQ(folders(), (std::vector<std::string>{"dataAcquisitionModule_000", "dataAcquisitionModule_001"}));
  // The file holds the results the read returned.
  const auto& read = dynamic_cast<const qzData<CoreDemodSample>&>(*first.at("/dev1/demods/0/sample"));
  std::ifstream file(dir_.path() + "/dataAcquisitionModule_000/dev1_demods_0_sample_00000.csv");
  std::string names;
  std::string line;
  std::getline(file, names);
  std::getline(file, line);
  EXPECT_EQ(line.substr(0, line.find(';', 2)), "0;" + std::to_string(read.chunks()[0]->samples[0].timestamp));
}

// A new directory resets a running measurement; a new file name does not (only
// the next save's name changes).
TEST_F(ModuleSaveTest, DirectoryResetsARunningMeasurementAndFileNameDoesNot) {
  auto module = start();
  module->execute();
  const int before = module->resets();
  module->setString("save/directory", dir_.path() + "/other");
  EXPECT_EQ(module->getString("save/directory"), dir_.path() + "/other");
  EXPECT_EQ(module->directory(), dir_.path() + "/other");
  EXPECT_EQ(module->resets(), before + 1);
  module->setString("save/filename", "x");
  EXPECT_EQ(module->getString("save/filename"), "x");
  EXPECT_EQ(module->resets(), before + 1);
  module->setString("save/csvseparator", ",");
  EXPECT_EQ(module->getString("save/csvseparator"), ",");
  EXPECT_EQ(module->resets(), before + 1);

  module->setInt("save/save", 1);
  ASSERT_TRUE(saved());
  EXPECT_TRUE(fs::exists(dir_.path() + "/other/x_000/dev1_demods_0_sample_00000.csv"));
}

// A failed save is logged and handed to the module's exception carrier before
// save/save drops back to 0, whether the directory or the writer failed.
TEST_F(ModuleSaveTest, AFailedSaveReachesTheCarrierAndSaveStillDropsBack) {
  std::ofstream(dir_.path() + "/plain") << "x";
  const std::string longName(252, 'n');
  const struct {
    const char* what;
    std::string directory;
    std::string fileName;
    int64_t format;
    std::string message;
  } cases[] = {
      {"directory below a file", dir_.path() + "/plain/save", "x", kSaveFormatCsv,
       "Could not create directory '" + dir_.path() + "/plain/save': Not a directory."},
      {"folder name too long", dir_.path(), longName, kSaveFormatMat,
       "Could not create directory '" + dir_.path() + "/" + longName + "_000': File name too long."},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    testing::LogMessages log;
    auto module = start(false);
    module->setString("save/directory", c.directory);
    module->setString("save/filename", c.fileName);
    module->setInt("save/fileformat", c.format);
    module->setInt("save/save", 1);
    ASSERT_TRUE(saved());
    EXPECT_THAT(log.messages("error"), ::testing::Contains(::testing::HasSubstr(c.message)));
    try {
      carrier_.rethrowOldest();
      ADD_FAILURE() << "no failure in the carrier";
    } catch (const QZException& error) {
      EXPECT_EQ(error.getCode(), 0x8011);
      EXPECT_EQ(std::string(error.what()), c.message);
    }
    EXPECT_EQ(carrier_.popOldest(), nullptr);
    module_->stopAndJoin();
    module_.reset();
  }
}

// The timestamp of the one sample in a saved demodulator CSV file.
uint64_t savedTimestamp(const std::string& folder) {
  std::ifstream file(folder + "/dev1_demods_0_sample_00000.csv");
  std::string names;
  std::string line;
  std::getline(file, names);
  std::getline(file, line);
  return std::stoull(line.substr(2, line.find(';', 2) - 2));
}

// The text of the oldest failure the carrier holds, taken out of it.
std::string oldestFailure(threading::ExceptionCarrier& carrier) {
  try {
    carrier.rethrowOldest();
  } catch (const QZException& error) {
    return error.what();
  }
  return "no failure in the carrier";
}

uint64_t sampleTimestamp(const CoreNodeTree& tree) {
  return dynamic_cast<const qzData<CoreDemodSample>&>(*tree.at("/dev1/demods/0/sample")).chunks()[0]->samples[0].timestamp;
}

// A finished module whose read takes its results over on the reading thread:
// whatever the order of save and read, the save writes the results the read
// returned, also after a second read that returned nothing, until the module
// runs again; a save with nothing to write then fails through the carrier.
TEST_F(ModuleSaveTest, AFinishedModulesResultsAreSavedWhateverTheOrderOfSaveAndRead) {
  auto module = std::make_shared<SavingModule>(carrier_, *session_, dir_.path());
  module_ = module;
  module->takeOnFinishedRead();
  module->start();
  module->setInt("save/fileformat", kSaveFormatCsv);
  ASSERT_TRUE(waitFor([&] { return module->turns() > 2; }));
  module->freezeResults();
  const uint64_t frozenAt = module->turns();
  ASSERT_TRUE(waitFor([&] { return module->turns() > frozenAt + 1; }));
  const auto requestSave = [&](const std::string& name) {
    module->setString("save/filename", name);
    module->setInt("save/save", 1);
  };

  // Save, then read at once: the read takes the results right after the
  // request was applied.
  requestSave("first");
  CoreNodeTree read;
  module->read(read);
  ASSERT_TRUE(read.count("/dev1/demods/0/sample"));
  ASSERT_TRUE(saved());
  EXPECT_EQ(savedTimestamp(dir_.path() + "/first_000"), sampleTimestamp(read));

  // Read again (nothing more), then save: the results of the first read.
  CoreNodeTree again;
  module->read(again);
  EXPECT_FALSE(again.count("/dev1/demods/0/sample"));
  requestSave("second");
  ASSERT_TRUE(saved());
  EXPECT_EQ(savedTimestamp(dir_.path() + "/second_000"), sampleTimestamp(read));
  EXPECT_EQ(carrier_.popOldest(), nullptr);

  // Running again, the last measurement's results are gone: nothing to save.
  module->execute();
  ASSERT_TRUE(waitFor([&] { return module->turns() > frozenAt + 6; }));
  requestSave("third");
  ASSERT_TRUE(saved());
  EXPECT_FALSE(fs::exists(dir_.path() + "/third_000"));
  EXPECT_EQ(oldestFailure(carrier_), "Nothing was saved as '" + dir_.path() + "/third': there are no results to save.");
}

// A save whose data no file of the format holds fails with the save's name and
// the reason, through the carrier like any failed save.
TEST_F(ModuleSaveTest, ASaveThatWritesNoFileFails) {
  auto module = start(false);
  module->setInt("save/fileformat", kSaveFormatZView);
  module->setString("save/filename", "z");
  module->setInt("save/save", 1);
  ASSERT_TRUE(saved());
  EXPECT_TRUE(folders().empty());
  EXPECT_EQ(oldestFailure(carrier_),
            "Nothing was saved as '" + dir_.path() +
                "/z': no result is of a kind the ZView format stores. The MAT, CSV and HDF5 formats store them.");
}

// A request applied before the end of a turn and withdrawn again in the same
// batch of writes queues nothing.
TEST_F(ModuleSaveTest, ARequestWithdrawnBeforeTheTurnEndsQueuesNothing) {
  module_ = std::make_shared<SavingModule>(carrier_, *session_, dir_.path());
  ModuleSave& save = module_->save();
  const auto param = [&](const char* path) { return module_->params().at(path); };
  const CoreNodeTree results{
      {"/dev1/demods/0/sample", std::make_shared<qzData<CoreDemodSample>>(true, CoreDemodSample{})}};
  save.process(results, DeviceType());
  param("/save/save")->set(int64_t{1}, false);
  param("/save/save")->set(int64_t{0}, false);
  save.process(results, DeviceType());
  EXPECT_EQ(save.saveBackground().queuedCount(), 0u);
  EXPECT_TRUE(save.idle());
}

}  // namespace
}  // namespace vorlix
