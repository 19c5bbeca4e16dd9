// The data acquisition module through the C face: made by name, its parameters
// read and written through the exports.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <chrono>
#include <cmath>
#include <filesystem>
#include <fstream>
#include <functional>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "capi/connection_holder.h"
#include "capi/testsupport/capi_fixture.h"
#include "foundation/testsupport/forked_child.h"
#include "foundation/testsupport/log_capture.h"
#include "foundation/testsupport/log_messages.h"
#include "modules/framework/module_save.h"
#include "modules/framework/testsupport/test_module.h"
#include "save/hdf5/testsupport/hdf5_contents.h"
#include "session/api_session.h"

namespace {

using vorlix::testing::CapiConnectedTest;
using vorlix::testing::lastError;

// What the module's calls report after a save: the first failure a call returns
// while save/save still reads 1 or once it has dropped back to 0.
std::string saveOutcome(QZConnectionProxy* conn, uint64_t handle) {
  std::string failure;
  EXPECT_TRUE(vorlix::testsupport::waitFor([&] {
    long long value = 1;
    if (qzAPIModGetInteger(conn, handle, "save/save", &value) != QZ_SUCCESS) {
      failure = lastError(conn);
      return true;
    }
    return value == 0;
  }));
  return failure;
}

TEST_F(CapiConnectedTest, DataAcquisitionModuleIsMadeByNameWithItsDefaults) {
  vorlix::testsupport::TemporaryHome home;
  uint64_t handle = 0;
  ASSERT_EQ(qzAPIModCreate(conn_, &handle, "dataAcquisitionModule"), QZ_SUCCESS) << lastError(conn_);
  long long columns = 0;
  ASSERT_EQ(qzAPIModGetInteger(conn_, handle, "grid/cols", &columns), QZ_SUCCESS) << lastError(conn_);
  EXPECT_EQ(columns, 512);
  ASSERT_EQ(qzAPIModSetIntegerData(conn_, handle, "grid/cols", 1), QZ_SUCCESS) << lastError(conn_);
  ASSERT_EQ(qzAPIModGetInteger(conn_, handle, "grid/cols", &columns), QZ_SUCCESS) << lastError(conn_);
  EXPECT_EQ(columns, 2);
  EXPECT_EQ(qzAPIModClear(conn_, handle), QZ_SUCCESS);
}

// A save that cannot write is raised by the module's next call, naming the save
// and the reason; the module saves again afterwards.
TEST_F(CapiConnectedTest, ASaveThatCannotWriteFailsTheModulesNextCall) {
  vorlix::testsupport::TemporaryHome home;
  vorlix::testing::TemporaryDirectory dir;
  std::ofstream(dir.path() + "/file") << "x";
  uint64_t handle = 0;
  ASSERT_EQ(qzAPIModCreate(conn_, &handle, "dataAcquisitionModule"), QZ_SUCCESS) << lastError(conn_);
  const struct {
    const char* what;
    std::string directory;
    std::string message;
  } cases[] = {
      {"no results", dir.path(), "Nothing was saved as '" + dir.path() + "/run': there are no results to save."},
      {"directory below a file", dir.path() + "/file/saves",
       "Could not create directory '" + dir.path() + "/file/saves': Not a directory."},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    ASSERT_EQ(qzAPIModSetString(conn_, handle, "save/directory", c.directory.c_str()), QZ_SUCCESS) << lastError(conn_);
    ASSERT_EQ(qzAPIModSave(conn_, handle, "run"), QZ_SUCCESS) << lastError(conn_);
    EXPECT_EQ(saveOutcome(conn_, handle), c.message);
    long long value = 1;
    ASSERT_EQ(qzAPIModGetInteger(conn_, handle, "save/save", &value), QZ_SUCCESS) << lastError(conn_);
    EXPECT_EQ(value, 0);
  }
  EXPECT_EQ(qzAPIModClear(conn_, handle), QZ_SUCCESS);
}

// The join time-out of the save threads of modules made while it lives.
class ShortSaveJoins {
 public:
  explicit ShortSaveJoins(std::chrono::milliseconds timeout) {
    vorlix::ModuleSave::setJoinTimeoutForTesting(timeout);
  }
  ~ShortSaveJoins() {
    vorlix::ModuleSave::setJoinTimeoutForTesting(std::chrono::milliseconds(vorlix::ModuleSave::kJoinTimeoutMs));
  }
  ShortSaveJoins(const ShortSaveJoins&) = delete;
  ShortSaveJoins& operator=(const ShortSaveJoins&) = delete;
};

class CapiDataAcquisitionLossTest : public CapiConnectedTest {
 protected:
  CapiDataAcquisitionLossTest() : CapiConnectedTest(vorlix::testing::demodToneOptions(12800)) {}

  // The chunk groups of a save's HDF5 file, as h5py reads it.
  static size_t chunkGroups(const std::string& file) {
    const std::vector<std::string> groups = vorlix::testing::Hdf5Contents(file).children("/");
    return static_cast<size_t>(std::count_if(groups.begin(), groups.end(), [](const std::string& name) {
      return !name.empty() && std::all_of(name.begin(), name.end(), [](unsigned char c) { return std::isdigit(c); });
    }));
  }

  // A data acquisition module on dev1 that saves HDF5 files into dir_ and
  // measures two continuous grids of 64 columns, with further integer settings.
  void makeModule(uint64_t& handle, std::vector<std::pair<const char*, long long>> settings = {}) {
    ASSERT_EQ(qzAPIModCreate(conn_, &handle, "dataAcquisitionModule"), QZ_SUCCESS) << lastError(conn_);
    ASSERT_EQ(qzAPIModSetString(conn_, handle, "device", "dev1"), QZ_SUCCESS) << lastError(conn_);
    ASSERT_EQ(qzAPIModSetString(conn_, handle, "save/directory", dir_.path().c_str()), QZ_SUCCESS);
    settings.insert(settings.begin(), {{"save/fileformat", 4}, {"type", 0}, {"grid/cols", 64}, {"count", 2}});
    for (const auto& [path, value] : settings) {
      ASSERT_EQ(qzAPIModSetIntegerData(conn_, handle, path, value), QZ_SUCCESS) << path << ": " << lastError(conn_);
    }
    ASSERT_EQ(qzAPIModSetDoubleData(conn_, handle, "duration", 0.01), QZ_SUCCESS) << lastError(conn_);
  }

  // A module as makeModule makes it, saving into `directory`, which has measured
  // kGrids grids and finished.
  void makeMeasuredModule(uint64_t& handle, const std::string& directory) {
    ASSERT_NO_FATAL_FAILURE(makeModule(handle, {{"count", kGrids}, {"endless", 0}, {"historylength", 1000}}));
    ASSERT_EQ(qzAPIModSetString(conn_, handle, "save/directory", directory.c_str()), QZ_SUCCESS);
    ASSERT_EQ(qzAPIModSubscribe(conn_, handle, "/dev1/demods/0/sample.x"), QZ_SUCCESS) << lastError(conn_);
    ASSERT_EQ(qzAPIModExecute(conn_, handle), QZ_SUCCESS) << lastError(conn_);
    ASSERT_TRUE(vorlix::testsupport::waitFor([&] {
      long long finished = 0;
      return qzAPIModFinished(conn_, handle, &finished) == QZ_SUCCESS && finished != 0;
    })) << lastError(conn_);
  }

  // Times one save ("probe"), then asks for as many saves as take longer than
  // twice the save thread's join time-out to write, without waiting for them.
  // `folders` gets the folder of each, the probe's first.
  void askSaves(uint64_t handle, std::vector<std::string>& folders) {
    const auto started = std::chrono::steady_clock::now();
    ASSERT_EQ(qzAPIModSave(conn_, handle, "probe"), QZ_SUCCESS) << lastError(conn_);
    ASSERT_EQ(saveOutcome(conn_, handle), "");
    const std::chrono::duration<double> took = std::chrono::steady_clock::now() - started;
    const double one = std::max(took.count(), 1e-3);
    const double writing = 2 * std::chrono::duration<double>(kSaveJoinTimeout).count();
    const size_t count = std::clamp<size_t>(static_cast<size_t>(std::ceil(writing / one)) + 2, 4, 400);
    folders = {"probe_000"};
    for (size_t i = 0; i < count; ++i) {
      const std::string name = "s" + std::to_string(1000 + i);
      ASSERT_EQ(qzAPIModSave(conn_, handle, name.c_str()), QZ_SUCCESS) << lastError(conn_);
      folders.push_back(name + "_000");
    }
  }

  // The directory holds exactly these folders, each with its file; the first
  // and the last are read back whole and hold as many chunks.
  static void expectWritten(const std::string& directory, std::vector<std::string> expected) {
    namespace fs = std::filesystem;
    std::vector<std::string> folders;
    for (const auto& entry : fs::directory_iterator(directory)) folders.push_back(entry.path().filename().string());
    std::sort(folders.begin(), folders.end());
    const std::vector<std::string> given = expected;
    std::sort(expected.begin(), expected.end());
    ASSERT_EQ(folders, expected);
    const auto file = [&](const std::string& folder) {
      return directory + "/" + folder + "/" + folder.substr(0, folder.size() - 4) + "_00000.h5";
    };
    for (const std::string& folder : given) {
      EXPECT_TRUE(fs::exists(file(folder)) && fs::file_size(file(folder)) > 0) << folder;
    }
    const size_t probe = chunkGroups(file(given.front()));
    EXPECT_GT(probe, 0u);
    EXPECT_EQ(chunkGroups(file(given.back())), probe);
  }

  static constexpr long long kGrids = 60;
  static constexpr std::chrono::milliseconds kSaveJoinTimeout{100};

  vorlix::testsupport::TemporaryHome home_;
  vorlix::testing::TemporaryDirectory dir_;
  // Modules made in this test join their save threads within kSaveJoinTimeout.
  ShortSaveJoins shortJoins_{kSaveJoinTimeout};
};

// The first qzAPIModSave after the connection was lost writes what the module
// measured and reports the loss; the calls after it report nothing more.
TEST_F(CapiDataAcquisitionLossTest, TheFirstSaveAfterALostConnectionWritesAndReportsTheLoss) {
  uint64_t handle = 0;
  ASSERT_NO_FATAL_FAILURE(makeModule(handle));
  const vorlix::testing::ReadNode node = vorlix::testing::runToEndAndRead(conn_, handle, "/dev1/demods/0/sample.x");
  ASSERT_TRUE(node.found);
  ASSERT_GT(node.chunks, 0u);

  vorlix::ApiSession& session = vorlix::ConnectionHolder::fromHandle(conn_)->session();
  server_.reset();
  ASSERT_TRUE(vorlix::testsupport::waitFor([&] { return session.pendingModuleFailures() == 1; }));
  EXPECT_NE(qzAPIModSave(conn_, handle, "first"), QZ_SUCCESS);
  EXPECT_THAT(lastError(conn_), ::testing::StartsWith("Connection lost."));
  long long saving = 1;
  ASSERT_EQ(qzAPIModGetInteger(conn_, handle, "save/save", &saving), QZ_SUCCESS) << lastError(conn_);
  EXPECT_EQ(saving, 0);
  const std::string first = dir_.path() + "/first_000/first_00000.h5";
  ASSERT_TRUE(std::filesystem::exists(first));
  EXPECT_EQ(chunkGroups(first), node.chunks);

  ASSERT_EQ(qzAPIModSave(conn_, handle, "again"), QZ_SUCCESS) << lastError(conn_);
  const std::string again = dir_.path() + "/again_000/again_00000.h5";
  ASSERT_TRUE(std::filesystem::exists(again));
  EXPECT_EQ(chunkGroups(again), node.chunks);
  EXPECT_EQ(qzAPIModClear(conn_, handle), QZ_SUCCESS) << lastError(conn_);
}

// qzAPIModSave called back to back on a running module, as a script's loop
// calls it: each call writes a folder of its own under its own name, holding
// what the module held at that call (its grids only grow while nothing reads
// them, so a later save holds at least as many as an earlier one).
TEST_F(CapiDataAcquisitionLossTest, SavesAskedForBackToBackEachWriteTheirFolder) {
  uint64_t handle = 0;
  ASSERT_NO_FATAL_FAILURE(makeModule(handle, {{"grid/rows", 4}, {"endless", 1}}));
  ASSERT_EQ(qzAPIModSubscribe(conn_, handle, "/dev1/demods/0/sample.x"), QZ_SUCCESS) << lastError(conn_);
  ASSERT_EQ(qzAPIModExecute(conn_, handle), QZ_SUCCESS) << lastError(conn_);
  const auto saveValue = [&] {
    long long value = -1;
    EXPECT_EQ(qzAPIModGetInteger(conn_, handle, "save/save", &value), QZ_SUCCESS) << lastError(conn_);
    return value;
  };
  // A grid finished before the first save (the progress of an endless run
  // starts again with every grid): none of these saves is empty.
  double highest = 0;
  ASSERT_TRUE(vorlix::testsupport::waitFor([&] {
    double progress = 0;
    EXPECT_EQ(qzAPIModProgress(conn_, handle, &progress), QZ_SUCCESS) << lastError(conn_);
    highest = std::max(highest, progress);
    return progress < highest;
  }));

  const std::vector<std::string> names = {"a", "b", "loop0", "loop1", "loop2", "loop3", "loop4"};
  for (const std::string& name : names) {
    ASSERT_EQ(qzAPIModSave(conn_, handle, name.c_str()), QZ_SUCCESS) << lastError(conn_);
  }
  EXPECT_EQ(saveValue(), 1);
  ASSERT_TRUE(vorlix::testsupport::waitFor([&] { return saveValue() == 0; }));
  size_t before = 0;
  for (const std::string& name : names) {
    SCOPED_TRACE(name);
    const std::string file = dir_.path() + "/" + name + "_000/" + name + "_00000.h5";
    ASSERT_TRUE(std::filesystem::exists(file));
    EXPECT_FALSE(std::filesystem::exists(dir_.path() + "/" + name + "_001"));
    const size_t chunks = chunkGroups(file);
    EXPECT_GE(chunks, std::max<size_t>(before, 1));
    before = chunks;
  }
  size_t folders = 0;
  for ([[maybe_unused]] const auto& entry : std::filesystem::directory_iterator(dir_.path())) ++folders;
  EXPECT_EQ(folders, names.size());
  EXPECT_EQ(qzAPIModClear(conn_, handle), QZ_SUCCESS) << lastError(conn_);
}

// Every qzAPIModSave that returned is written before qzAPIModClear or
// qzAPIDestroy returns, however many wait: here more than the save thread writes
// in its join time-out, which the test shortens. Each folder holds what the
// finished module measured, as the save timed first ("probe") does.
TEST_F(CapiDataAcquisitionLossTest, SavesThatReturnedAreWrittenBeforeTheModuleGoes) {
  namespace fs = std::filesystem;
  for (const bool destroy : {false, true}) {
    SCOPED_TRACE(destroy ? "qzAPIDestroy" : "qzAPIModClear");
    const std::string directory = dir_.path() + (destroy ? "/destroy" : "/clear");
    fs::create_directories(directory);
    uint64_t handle = 0;
    ASSERT_NO_FATAL_FAILURE(makeMeasuredModule(handle, directory));
    std::vector<std::string> expected;
    ASSERT_NO_FATAL_FAILURE(askSaves(handle, expected));
    if (destroy) {
      ASSERT_EQ(qzAPIDestroy(conn_), QZ_SUCCESS);
      conn_ = nullptr;
      ASSERT_EQ(qzAPIInit(&conn_), QZ_SUCCESS);
      connect(conn_);
    } else {
      ASSERT_EQ(qzAPIModClear(conn_, handle), QZ_SUCCESS) << lastError(conn_);
    }
    expectWritten(directory, expected);
  }
}

// A C program that forks beside a module with saves: the child ends what it
// inherited (qzAPIModClear, qzAPIDisconnect, qzAPIDestroy) at once and with its
// own status, writing none of the parent's saves and closing none of its
// connections. The parent's handle and module go on, and qzAPIModClear writes
// each of its saves once.
TEST_F(CapiDataAcquisitionLossTest, AForkedChildEndsAtOnceAndWritesNothingOfItsParent) {
  uint64_t handle = 0;
  ASSERT_NO_FATAL_FAILURE(makeMeasuredModule(handle, dir_.path()));
  std::vector<std::string> expected;
  ASSERT_NO_FATAL_FAILURE(askSaves(handle, expected));
  const std::optional<int> status = vorlix::testing::runForked(
      [&] {
        if (qzAPIModClear(conn_, handle) != QZ_SUCCESS) return 1;
        if (qzAPIDisconnect(conn_) != QZ_SUCCESS) return 2;
        if (qzAPIDestroy(conn_) != QZ_SUCCESS) return 3;
        return 7;
      },
      std::chrono::seconds(60));
  EXPECT_EQ(status, 7);
  double rate = 0;
  EXPECT_EQ(qzAPIGetValueD(conn_, "/dev1/demods/0/rate", &rate), QZ_SUCCESS) << lastError(conn_);
  EXPECT_GT(rate, 0.0);
  long long saving = 0;
  EXPECT_EQ(qzAPIModGetInteger(conn_, handle, "save/save", &saving), QZ_SUCCESS) << lastError(conn_);
  ASSERT_EQ(qzAPIModClear(conn_, handle), QZ_SUCCESS) << lastError(conn_);
  expectWritten(dir_.path(), expected);
}

// Saves that fail as their module goes are raised by the call that ends it
// (qzAPIModClear, or qzAPIDisconnect for every module), one error naming each,
// after every other save is written: a directory that cannot be made, a format
// that stores none of the results, a name too long for the file system. The
// module is gone, and no later call of another module raises them. qzAPIDestroy,
// which cannot raise them, logs them at error, on the console too. They wait
// behind saves that keep the save thread busy, so that they are written once
// the module's end has begun.
TEST_F(CapiDataAcquisitionLossTest, SavesThatFailAsTheModuleGoesAreRaisedByTheCallThatEndsIt) {
  namespace fs = std::filesystem;
  // Root may write into a read-only folder, but no one makes folders in this one.
  const std::string unwritable = "/proc/self/fdinfo";
  const std::string tooLong(300, 'x');
  const std::vector<std::string> failures = {"'" + unwritable, "/zview': no result is of a kind the ZView format stores.",
                                             tooLong + "_000': File name too long."};
  const char* const ends[] = {"qzAPIModClear", "qzAPIDisconnect", "qzAPIDestroy"};
  for (const std::string end : ends) {
    SCOPED_TRACE(end);
    const std::string directory = dir_.path() + "/" + end;
    fs::create_directories(directory);
    uint64_t other = 0;
    ASSERT_EQ(qzAPIModCreate(conn_, &other, "dataAcquisitionModule"), QZ_SUCCESS) << lastError(conn_);
    uint64_t handle = 0;
    ASSERT_NO_FATAL_FAILURE(makeMeasuredModule(handle, directory));
    std::vector<std::string> expected;
    ASSERT_NO_FATAL_FAILURE(askSaves(handle, expected));
    ASSERT_EQ(qzAPIModSetString(conn_, handle, "save/directory", unwritable.c_str()), QZ_SUCCESS);
    ASSERT_EQ(qzAPIModSave(conn_, handle, "unwritable"), QZ_SUCCESS) << lastError(conn_);
    ASSERT_EQ(qzAPIModSetString(conn_, handle, "save/directory", directory.c_str()), QZ_SUCCESS);
    ASSERT_EQ(qzAPIModSetIntegerData(conn_, handle, "save/fileformat", 2), QZ_SUCCESS);
    ASSERT_EQ(qzAPIModSave(conn_, handle, "zview"), QZ_SUCCESS) << lastError(conn_);
    ASSERT_EQ(qzAPIModSetIntegerData(conn_, handle, "save/fileformat", 4), QZ_SUCCESS);
    ASSERT_EQ(qzAPIModSave(conn_, handle, tooLong.c_str()), QZ_SUCCESS) << lastError(conn_);
    ASSERT_EQ(qzAPIModSave(conn_, handle, "last"), QZ_SUCCESS) << lastError(conn_);
    expected.push_back("last_000");

    if (end == "qzAPIDestroy") {
      vorlix::testing::LogMessages log;
      ASSERT_EQ(qzAPIDestroy(conn_), QZ_SUCCESS);
      conn_ = nullptr;
      const std::vector<std::string> errors = log.messages("error");
      const auto reported = std::find_if(errors.begin(), errors.end(), [](const std::string& message) {
        return message.rfind("Saves failed as the modules went: ", 0) == 0;
      });
      ASSERT_NE(reported, errors.end()) << ::testing::PrintToString(errors);
      const std::string console = log.capture().consoleText();
      for (const std::string& failure : failures) {
        EXPECT_THAT(*reported, ::testing::HasSubstr(failure));
        EXPECT_THAT(console, ::testing::HasSubstr(failure));
      }
      expectWritten(directory, expected);
      ASSERT_EQ(qzAPIInit(&conn_), QZ_SUCCESS);
      connect(conn_);
      continue;
    }
    EXPECT_NE(end == "qzAPIDisconnect" ? qzAPIDisconnect(conn_) : qzAPIModClear(conn_, handle), QZ_SUCCESS);
    const std::string raised = lastError(conn_);
    for (const std::string& failure : failures) EXPECT_THAT(raised, ::testing::HasSubstr(failure));
    expectWritten(directory, expected);
    EXPECT_EQ(vorlix::ConnectionHolder::fromHandle(conn_)->session().pendingModuleFailures(), 0u);
    const auto gone = [&](uint64_t module) {
      long long finished = 0;
      return qzAPIModFinished(conn_, module, &finished) != QZ_SUCCESS &&
             lastError(conn_) == "No module found for the handle specified.";
    };
    EXPECT_TRUE(gone(handle));
    if (end == "qzAPIDisconnect") {
      EXPECT_TRUE(gone(other));
      connect(conn_);
    } else {
      long long saving = 1;
      EXPECT_EQ(qzAPIModGetInteger(conn_, other, "save/save", &saving), QZ_SUCCESS) << lastError(conn_);
      EXPECT_EQ(qzAPIModClear(conn_, other), QZ_SUCCESS) << lastError(conn_);
    }
  }
}

// A qzAPIModClear that raises a failure queued before it (another module's
// save that had nothing to save) leaves its module as it was: each of its saves
// that fails afterwards, here into a folder no one can make folders in, is
// raised once, by the module's next call, whichever it is; the next
// qzAPIModClear ends the module and raises nothing more. The module's saves
// fail only once the clear has raised, so that which failure each call raises
// is known.
TEST_F(CapiDataAcquisitionLossTest, AClearThatRaisesAnEarlierFailureLeavesTheModuleAsItWas) {
  vorlix::ApiSession& session = vorlix::ConnectionHolder::fromHandle(conn_)->session();
  const auto pending = [&](uint64_t count) {
    EXPECT_TRUE(vorlix::testsupport::waitFor([&] { return session.pendingModuleFailures() >= count; }));
    return session.pendingModuleFailures();
  };
  uint64_t handle = 0;
  ASSERT_NO_FATAL_FAILURE(makeMeasuredModule(handle, dir_.path()));
  uint64_t other = 0;
  ASSERT_EQ(qzAPIModCreate(conn_, &other, "dataAcquisitionModule"), QZ_SUCCESS) << lastError(conn_);
  ASSERT_EQ(qzAPIModSave(conn_, other, "nothing"), QZ_SUCCESS) << lastError(conn_);
  ASSERT_EQ(pending(1), 1u);
  EXPECT_NE(qzAPIModClear(conn_, handle), QZ_SUCCESS);
  EXPECT_THAT(lastError(conn_), ::testing::HasSubstr("/nothing': there are no results to save."));
  EXPECT_EQ(session.pendingModuleFailures(), 0u);

  // Root may write into a read-only folder, but no one makes folders in this one.
  const std::string unwritable = "/proc/self/fdinfo";
  long long integer = 0;
  double progress = 0;
  const std::vector<std::pair<std::string, std::function<QZResult_enum()>>> calls = {
      {"getinteger", [&] { return qzAPIModGetInteger(conn_, handle, "save/save", &integer); }},
      {"read", [&] { return qzAPIModRead(conn_, handle, ""); }},
      {"progress", [&] { return qzAPIModProgress(conn_, handle, &progress); }},
      {"finished", [&] { return qzAPIModFinished(conn_, handle, &integer); }},
      {"save", [&] { return qzAPIModSave(conn_, handle, "again"); }},
  };
  for (const auto& [name, call] : calls) {
    SCOPED_TRACE(name);
    // A folder of its own, which the failure names.
    const std::string directory = unwritable + "/" + name;
    ASSERT_EQ(qzAPIModSetString(conn_, handle, "save/directory", directory.c_str()), QZ_SUCCESS) << lastError(conn_);
    ASSERT_EQ(qzAPIModSave(conn_, handle, "unwritable"), QZ_SUCCESS) << lastError(conn_);
    ASSERT_EQ(pending(1), 1u);
    EXPECT_NE(call(), QZ_SUCCESS);
    EXPECT_THAT(lastError(conn_), ::testing::HasSubstr("'" + directory + "'"));
    EXPECT_EQ(session.pendingModuleFailures(), 0u);
  }
  // The save that raised the last failure failed in turn.
  ASSERT_EQ(pending(1), 1u);
  EXPECT_NE(qzAPIModProgress(conn_, handle, &progress), QZ_SUCCESS);
  EXPECT_THAT(lastError(conn_), ::testing::HasSubstr("'" + unwritable + "/save'"));
  EXPECT_EQ(qzAPIModClear(conn_, handle), QZ_SUCCESS) << lastError(conn_);
  EXPECT_EQ(qzAPIModGetInteger(conn_, other, "save/save", &integer), QZ_SUCCESS) << lastError(conn_);
  EXPECT_EQ(qzAPIModClear(conn_, other), QZ_SUCCESS) << lastError(conn_);
}

}  // namespace
