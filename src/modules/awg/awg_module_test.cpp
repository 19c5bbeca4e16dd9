/*
 * Drives the AWG module through its parameters, as a client would, against a simulated server
 * inside the test process. A test calls start(), which builds server, sessions, wave folder and
 * module in that order. It then sets parameters and waits for the request's own flag to drop
 * before it compares the status text, the ELF files on disk and the writes the server recorded.
 * The module works on its own thread, so the callbacks given to it as clock and sleep share
 * atomics and a mutex with the test thread. They also let a test stop that thread at a chosen
 * point. The CRC and the clearing of the wave cache are tested without a server.
 */
#include "modules/awg/awg_module.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <memory>
#include <mutex>
#include <ostream>
#include <string>
#include <thread>
#include <tuple>

#include "compiler/elf/elf_reader.h"
#include "compiler/elf/elf_writer.h"
#include "connection/binmsg/message_type.h"
#include "connection/testsupport/sim_server_process.h"
#include "foundation/exception_carrier.h"
#include "foundation/node_path.h"
#include "foundation/testsupport/log_capture.h"
#include "modules/framework/testsupport/step_window.h"
#include "modules/framework/testsupport/test_module.h"
#include "session/client_session.h"
#include "session/testsupport/sim_facade.h"
#include "simserver/features/awg_cores.h"
#include "simserver/start_options.h"
#include "simserver/value_frames.h"

namespace vorlix {
namespace {

namespace fs = std::filesystem;
using testsupport::waitFor;

// Needs a wave named w1, which start() puts into the wave folder as w1.csv before the module is
// made.
constexpr const char* kProgram = "playWave(\"w1\");";

// A file that cannot be opened gives an empty string and no error, so a caller that needs the file
// must check the size.
std::string readFile(const fs::path& path) {
  std::ifstream file(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(file), {});
}

// Creates the parent folders first, because an output stream does not. The stream is a temporary
// that closes at the end of its statement, so the bytes are in the file when this returns.
void writeFile(const fs::path& path, const std::string& bytes) {
  fs::create_directories(path.parent_path());
  std::ofstream(path, std::ios::binary) << bytes;
}

// An image holding nothing but a version record of these words.
std::string versionImage(const std::vector<uint32_t>& words) {
  compiler::ElfWriter writer(2);
  writer.addProgram({0, 0, 0, 0});
  // The section size is in bytes: four words make 16, and the three words of a shortened record
  // make 12.
  writer.addSection(words.data(), static_cast<uint32_t>(words.size() * 4), ".version_bin");
  std::ostringstream out;
  writer.save(out);
  return out.str();
}

// A module on its own session against an in-process simulated server. Its
// pauses are recorded and take no time, except that a test may hold the module
// thread in a pause or a clock read until the interrupt flag is raised, or in
// the window between the turn that takes a request and the next (`window`).
class AwgModuleTest : public ::testing::Test {
 protected:
  // With execute false the module runs its loop but leaves requests waiting. A test may call this
  // again after it has stopped and released the module. The ASSERTs in here leave only this
  // function, not the calling test.
  void start(std::vector<std::string> arguments, bool execute = true, bool window = false,
             testsupport::StepMoment moment = testsupport::StepMoment::turnAfterChoice) {
    simserver::SimServerOptions options;
    bool help = false;
    ASSERT_EQ(simserver::parseStartOptions(arguments, options, help), "");
    server_ = vorlix::testing::startSimServer(options);
    // A second client beside the module's own session, so that a test can change nodes as somebody
    // else would.
    reader_ = std::make_unique<ClientSession>("127.0.0.1", server_->port(), QZ_API_LEVEL_6);
    reader_->connect();
    session_ = std::make_unique<ClientSession>("127.0.0.1", server_->port(), QZ_API_LEVEL_6);
    session_->connect();
    folder_ = fs::path(home_.path()) / "data";
    // The replacement takes the place of all 64 zero bytes, so the file holds just the text of
    // waveText(): 16 lines of 5 characters and 16 of 4, 144 bytes.
    writeFile(folder_ / "awg" / "waves" / "w1.csv", std::string(64, '\0').replace(0, 64, waveText()));
    module_ = SharedMaker<AwgModule>::make(carrier_, *session_, folder_.string(), std::string());
    AwgModule::Timing timing;
    // Both callbacks run on the module thread and use members of the fixture, so that thread has
    // to be joined before the fixture is destroyed.
    timing.sleep = [this](int64_t milliseconds) {
      ++sleeps_;
      {
        std::lock_guard<std::mutex> lock(mutex_);
        // How many idle turns pass depends on the scheduling of the threads. Leaving them out lets
        // tests compare the recorded pauses exactly.
        if (milliseconds != AwgModule::kIdleSleepMs) pauses_.push_back(milliseconds);
      }
      // The hold comes after the lock is released, otherwise a test calling pauses() meanwhile
      // would block until the hold ends.
      if (holdPolls_ && milliseconds == AwgModule::kUploadPollMs) holdUntilInterrupted();
      // A short real sleep keeps the idle loop from spinning and lets the test thread run.
      std::this_thread::sleep_for(std::chrono::microseconds(200));
      // Milliseconds to nanoseconds: one upload poll of 50 adds 50000000.
      paused_ += milliseconds * 1000000;
    };
    // The clock runs on by every pause as if it had been taken.
    timing.nowNs = [this] {
      // The exchange clears the request as it reads it, so only one clock read is held and the
      // later ones pass.
      if (holdClock_.exchange(false)) holdUntilInterrupted();
      // Real time plus the pauses asked for. After 100 polls of 50 ms the module sees at least 5 s
      // gone by, though the real sleeps ask for only 20 ms, so limits measured on this clock can
      // be tested quickly.
      return std::chrono::duration_cast<std::chrono::nanoseconds>(
                 std::chrono::steady_clock::now().time_since_epoch())
                 .count() +
             paused_.load();
    };
    module_->setTiming(std::move(timing));
    // Set up before the thread starts, so that no turn can run ahead of it.
    if (window) window_ = std::make_unique<testsupport::StepWindow>(*module_, 0, moment);
    module_->start();
    if (execute) module_->execute();
  }
  // The window is closed first, since a module thread held in it could not be joined. The join has
  // to happen here and not in the destructors: mutex_ and pauses_ are declared after module_ and
  // so are destroyed before it, while the sleep callback still uses them. A test may have released
  // the module already, hence the null checks.
  void TearDown() override {
    if (window_) window_->close();
    if (module_) module_->stopAndJoin();
  }

  // 32 samples, one per line, alternating from -0.5. A wave of 16 samples draws a message about
  // the minimal length in a later test, so shortening this one could spoil the exact status texts.
  static std::string waveText() {
    std::string text;
    for (int i = 0; i < 32; ++i) text += (i % 2 ? "0.5\n" : "-0.5\n");
    return text;
  }

  // Tells the test the module thread is held, then waits for the interrupt flag.
  void holdUntilInterrupted() {
    // Raised before the wait, so a test that sees it knows the thread is inside the hold and can
    // make the set that ends it. Nothing here lowers it again.
    held_ = true;
    waitFor([this] { return module_->interruptFlag().load(); });
  }

  // Compiles the source string and waits until the request is done.
  void compileString(const std::string& source) {
    // The module empties the source string when the request is over, whether it succeeded or
    // failed, and after the upload if one follows. An empty string therefore says only that the
    // work has ended; callers check the status parameters for the result.
    module_->setString("compiler/sourcestring", source);
    ASSERT_TRUE(waitFor([&] { return module_->getString("compiler/sourcestring").empty(); }));
  }
  // The flag drops after a failed upload too, so the result has to be read from elf/status.
  void upload() {
    module_->setInt("elf/upload", 1);
    ASSERT_TRUE(waitFor([&] { return module_->getInt("elf/upload") == 0; }));
  }
  std::string status() { return module_->getString("compiler/statusstring"); }
  fs::path elfFile(const std::string& name) { return folder_ / "awg" / "elf" / name; }
  std::vector<simserver::AwgWrite> writesTo(const std::string& suffix) {
    std::vector<simserver::AwgWrite> found;
    for (auto& write : simserver::awgWrites(*server_)) {
      // The length check comes first because the subtraction is unsigned: for a path shorter than
      // the suffix it would wrap to a huge position, and compare would throw.
      if (write.path.size() >= suffix.size() && write.path.compare(write.path.size() - suffix.size(), suffix.size(),
                                                                     suffix) == 0) {
        found.push_back(write);
      }
    }
    return found;
  }
  // Returns a copy made under the lock, as the module thread may be adding to the list.
  std::vector<int64_t> pauses() {
    std::lock_guard<std::mutex> lock(mutex_);
    return pauses_;
  }

  testsupport::TemporaryHome home_;
  threading::ExceptionCarrier carrier_{16};
  std::unique_ptr<simserver::SimServer> server_;
  std::unique_ptr<ClientSession> reader_;
  std::unique_ptr<ClientSession> session_;
  fs::path folder_;
  // Declared after the sessions, the server and the temporary folder, so it is destroyed before
  // them.
  std::shared_ptr<AwgModule> module_;
  std::unique_ptr<testsupport::StepWindow> window_;
  std::mutex mutex_;
  std::vector<int64_t> pauses_;
  std::atomic<int> sleeps_{0};  // every pause, the idle ones too
  // Stays in force until a test clears it, so each upload poll is held, unlike the single clock
  // read below.
  std::atomic<bool> holdPolls_{false};
  std::atomic<bool> holdClock_{false};
  std::atomic<int64_t> paused_{0};  // ns of pauses asked for
  std::atomic<bool> held_{false};
};

const std::vector<std::string> kLockIn = {"--device", "dev1:VeskLI:AWG"};
// A Pralo8 playing from FIFO, cores combined in pairs.
const std::vector<std::string> kPralo = {"--device", "dev1:Pralo8:AWG", "--node", "/dev1/system/awg/channelgrouping=1",
                                         "--node", "/dev1/raw/system/awg/fifoplay=1"};

// Takes the base by value, so the shared option lists stay as they are.
std::vector<std::string> with(std::vector<std::string> base, const std::vector<std::string>& more) {
  base.insert(base.end(), more.begin(), more.end());
  return base;
}

// Compilation and upload are asked for separately here, which shows what each one leaves in the
// status parameters.
TEST_F(AwgModuleTest, CompilesAStringAndUploadsTheImage) {
  start(kLockIn);
  module_->setString("device", "dev1");
  module_->setInt("compiler/upload", 0);
  compileString(kProgram);
  EXPECT_EQ(status(),
            "Compilation started\nDetected 1 devices with a total of 1 AWG cores.\nCompiling source string\n"
            "Compilation successful");
  EXPECT_EQ(module_->getInt("compiler/status"), 0);
  EXPECT_EQ(module_->getInt("compiler/start"), 0);
  // With no name set, a source string gets this default. The parameter holds the bare name, while
  // the file on disk carries the device and core index in front, as in dev1_0_.
  EXPECT_EQ(module_->getString("elf/file"), "awg_default.elf");
  const std::string image = readFile(elfFile("dev1_0_awg_default.elf"));
  // A missing file reads as empty, so this also proves that the image was written.
  ASSERT_GT(image.size(), 64u);
  EXPECT_TRUE(writesTo("/elf/data").empty());

  upload();
  // The text starts afresh: an upload of its own drops the lines of the compilation before it, and
  // the compiler status returns to -1.
  EXPECT_EQ(status(), "Uploading ELF file to device dev1\nFile successfully uploaded");
  EXPECT_EQ(module_->getInt("elf/status"), 0);
  EXPECT_EQ(module_->getInt("compiler/status"), -1);
  EXPECT_EQ(module_->getDouble("progress"), 1.0);
  EXPECT_EQ(module_->progress(), 1.0);
  // Computed over the file as it lies on disk, so the checksum covers the very bytes that were
  // sent.
  EXPECT_EQ(module_->getInt("elf/checksum"), elfCrc16(image.data(), image.size()));
  const auto data = writesTo("/dev1/awgs/0/elf/data");
  ASSERT_EQ(data.size(), 1u);
  EXPECT_EQ(data[0].value, image);
  // The image travels in several blocks, yet the server must put them together as a single write.
  EXPECT_GT(data[0].blocks, 1u);
}

TEST_F(AwgModuleTest, CompilingWithUploadUploadsRightAfter) {
  start(with(kLockIn, {"--elf-progress", "ramp:30"}));
  module_->setString("device", "dev1");
  compileString(kProgram);
  EXPECT_EQ(status(),
            "Compilation started\nDetected 1 devices with a total of 1 AWG cores.\nCompiling source string\n"
            "Compilation successful\nUploading ELF file to device dev1\nFile successfully uploaded");
  // An upload that belongs to the compilation leaves the compiler status at its result; only a
  // separate upload puts it back to -1.
  EXPECT_EQ(module_->getInt("compiler/status"), 0);
  EXPECT_EQ(module_->getInt("elf/status"), 0);
  // The ramp reached 100 at the third read after the first, 50 ms apart.
  EXPECT_EQ(pauses(), (std::vector<int64_t>{50, 50, 50}));
}

TEST_F(AwgModuleTest, ARequestWaitsForExecute) {
  start(kLockIn, false);
  module_->setString("device", "dev1");
  module_->setInt("compiler/upload", 0);
  module_->setString("compiler/sourcestring", kProgram);
  // The request is announced as soon as it is taken, but the source string still stands, because
  // it is emptied only when the work is done.
  EXPECT_EQ(status(), "Compilation started");
  EXPECT_EQ(module_->getString("compiler/sourcestring"), kProgram);
  module_->execute();
  ASSERT_TRUE(waitFor([&] { return module_->getString("compiler/sourcestring").empty(); }));
  EXPECT_EQ(module_->getInt("compiler/status"), 0) << status();
}

// A request withdrawn before it begins, by setting its flag back to 0 (the
// source string to "") or by a stop of the module, does not run: its flags
// drop, nothing is compiled or uploaded, the status text says it was cancelled
// with the compiler status at rest, and a new request afterwards runs. A
// request left alone runs. The withdrawal lands while the request waits for
// execute (the module thread held in the turn after the one that took it), or
// as the request is decided in the turn that took the execute.
using testsupport::StepMoment;
using testsupport::Withdrawal;

struct WithdrawnRequest {
  const char* name;
  const char* flag;  // compiler/sourcestring, compiler/start or elf/upload
  // With none, the request is left alone and has to run. Those cases prove that the set-up would
  // let it succeed, so a request that does not run was stopped by its withdrawal.
  Withdrawal withdrawal;
};

// gtest finds this by argument-dependent lookup, so it has to stay in the namespace of the type.
// Without it a parameter would be printed as raw bytes.
void PrintTo(const WithdrawnRequest& c, std::ostream* os) { *os << c.name; }

class AwgWithdrawnRequestTest : public AwgModuleTest,
                                public ::testing::WithParamInterface<std::tuple<WithdrawnRequest, StepMoment>> {
 protected:
  const WithdrawnRequest& request() const { return std::get<0>(GetParam()); }
  // The flag is a C string; without the conversion, == would compare addresses and not the text.
  bool uploads() const { return std::string(request().flag) == "elf/upload"; }
  bool text() const { return std::string(request().flag) == "compiler/sourcestring"; }
  // Sets the flag (the source string to the program), or back to 0 ("").
  void ask(bool on = true) {
    if (text()) {
      module_->setString(request().flag, on ? kProgram : "");
    } else {
      module_->setInt(request().flag, on ? 1 : 0);
    }
  }
  // The module itself drops the flag or empties the string, so false means the request has ended
  // or was cancelled.
  bool asked() {
    return text() ? !module_->getString(request().flag).empty() : module_->getInt(request().flag) != 0;
  }
  // Whether the request has run: an upload writes the image, a compilation
  // finds the cores first; either reports a status.
  bool ran() {
    if (uploads()) return !writesTo("/elf/data").empty() || module_->getInt("elf/status") != -1;
    return status().find("Detected") != std::string::npos || module_->getInt("compiler/status") != -1;
  }
  bool succeeded() {
    return uploads() ? module_->getInt("elf/status") == 0 : module_->getInt("compiler/status") == 0;
  }
};

// Walks one request through both moments. The window holds the module thread while the withdrawal
// lands, then the test lets the module go on and checks that no work was done.
TEST_P(AwgWithdrawnRequestTest, DoesNotRun) {
  const WithdrawnRequest& c = request();
  const bool atDecision = std::get<1>(GetParam()) == StepMoment::decision;
  start(kLockIn, false, true, std::get<1>(GetParam()));
  // Source file and image are both laid out, so each of the three kinds of request has all it
  // needs to succeed.
  writeFile(folder_ / "awg" / "src" / "prog.seq", kProgram);
  writeFile(elfFile("dev1_0_test.elf"), versionImage({1, 0, 0, 0}));
  module_->setString("device", "dev1");
  // Otherwise a compilation would go on to an upload and change elf/status, which is checked
  // below.
  module_->setInt("compiler/upload", 0);
  module_->setString("compiler/sourcefile", "prog.seq");
  module_->setString("elf/file", "test.elf");
  ask();
  // The decision falls in the turn that takes the execute, so here the execute has to come before
  // the window can open. At the other moment the request must still be waiting for it.
  if (atDecision) module_->execute();
  ASSERT_TRUE(window_->waitOpen());
  window_->withdraw(c.withdrawal, [&] { ask(false); });
  if (c.withdrawal == Withdrawal::stop) {
    ASSERT_TRUE(waitFor([&] { return !module_->isRunning(); }));
    // A stopped module has no running loop, so it must be restarted before it can turn the request
    // down or take a new one.
    module_->restartIfStopped();
  }
  // Read after the withdrawal and before any further execute, so that a higher count later shows
  // that the module has got as far as a pause since then.
  const int sleeps = sleeps_.load();
  // At the decision the earlier execute still holds, unless a stop ended it. In the three other
  // combinations the module needs one now.
  if (!atDecision || c.withdrawal == Withdrawal::stop) module_->execute();
  if (c.withdrawal == Withdrawal::none) {
    ASSERT_TRUE(waitFor([&] { return !asked(); }));
    EXPECT_TRUE(succeeded()) << status();
    return;
  }
  // Until the turn that took the execute has ended, or the request shows.
  ASSERT_TRUE(waitFor([&] { return sleeps_.load() > sleeps || ran(); }));
  EXPECT_FALSE(ran()) << status();
  EXPECT_FALSE(asked());
  EXPECT_EQ(module_->getInt("compiler/start"), 0);
  EXPECT_EQ(module_->getInt("elf/upload"), 0);
  EXPECT_EQ(module_->getString("compiler/sourcestring"), "");
  // The line "Compilation started" was written when the request was taken, so it stays in front of
  // the cancellation. An upload writes nothing until it begins.
  EXPECT_EQ(status(), uploads() ? "Elf upload cancelled." : "Compilation started\nCompilation cancelled");
  EXPECT_EQ(module_->getInt("compiler/status"), -1);
  EXPECT_EQ(module_->getInt("elf/status"), -1);

  // The same request once more, with no new execute: the cancellation must leave the module ready
  // for work.
  ask();
  ASSERT_TRUE(waitFor([&] { return !asked(); }));
  EXPECT_TRUE(ran());
  EXPECT_TRUE(succeeded()) << status();
}

// Nine requests at two moments each make 18 cases.
INSTANTIATE_TEST_SUITE_P(
    Requests, AwgWithdrawnRequestTest,
    ::testing::Combine(
        ::testing::Values(WithdrawnRequest{"sourceString", "compiler/sourcestring", Withdrawal::none},
                          WithdrawnRequest{"sourceStringEmptied", "compiler/sourcestring", Withdrawal::zero},
                          WithdrawnRequest{"sourceStringStopped", "compiler/sourcestring", Withdrawal::stop},
                          WithdrawnRequest{"start", "compiler/start", Withdrawal::none},
                          WithdrawnRequest{"startSetTo0", "compiler/start", Withdrawal::zero},
                          WithdrawnRequest{"startStopped", "compiler/start", Withdrawal::stop},
                          WithdrawnRequest{"upload", "elf/upload", Withdrawal::none},
                          WithdrawnRequest{"uploadSetTo0", "elf/upload", Withdrawal::zero},
                          WithdrawnRequest{"uploadStopped", "elf/upload", Withdrawal::stop}),
        ::testing::Values(StepMoment::turnAfterChoice, StepMoment::decision)),
    testsupport::CaseAtMomentName());

// The empty input returns the initial value unchanged, and a single zero byte would give 0 if the
// register started at 0. That byte is built with a count because a literal "\0" would become an
// empty string.
TEST(AwgCrc16, IsTheCcittFalseChecksum) {
  struct Case {
    std::string bytes;
    uint16_t crc;
  } cases[] = {{"", 0xFFFF}, {"123456789", 0x29B1}, {std::string(1, '\0'), 0xE1F0}};
  for (const Case& c : cases) EXPECT_EQ(elfCrc16(c.bytes.data(), c.bytes.size()), c.crc) << c.bytes;
}

// Each case runs on a fresh server and module but in the same folder. "$elf" in an expected text
// stands for the full path of the image.
TEST_F(AwgModuleTest, UploadFailuresAreReported) {
  // The first and fourth cases differ in length: 10 bytes are refused for the length itself, while
  // 12 pass that check and fail later because they are no ELF image. In the revision case the
  // third word, 70000, is the minimum held against the device's 68000.
  struct Case {
    const char* name;
    std::vector<std::string> options;
    std::string device;
    std::string image;  // written as dev1_0_test.elf; empty: none
    std::string expected;
  } cases[] = {
      {"border", {}, "dev1", std::string(10, 'x'),
       "Elf upload failed. File length does not match data type border."},
      {"missing", {}, "dev1", "", "Elf upload failed. Cannot open ELF file '$elf'."},
      {"no device", {}, "", "", "Elf upload failed. Device name/group missing."},
      {"not elf", {}, "dev1", std::string(12, 'x'), "Elf upload failed."},
      {"revision", {"--node", "/dev1/system/fpgarevision=68000"}, "dev1", versionImage({1, 0, 70000, 0}),
       "Cannot upload ELF file $elf compiled for min. bitstream revision 70000 to device with bitstream revision "
       "68000\nElf upload failed. Cannot upload ELF file $elf compiled for min. bitstream revision 70000 to device "
       "with bitstream revision 68000"},
      {"stall", {"--elf-progress", "stall:40"}, "dev1", versionImage({1, 0, 0, 0}),
       "Uploading ELF file to device dev1\nElf upload failed. Timeout during ELF file download to device."},
      {"nan", {"--elf-progress-fault", "nan"}, "dev1", versionImage({1, 0, 0, 0}),
       "Uploading ELF file to device dev1\nElf upload failed. The device reports no number as ELF upload progress."},
      // Moving at every read, never reaching 100: ended by the bound on the whole upload.
      {"wander", {"--elf-progress-fault", "wander"}, "dev1", versionImage({1, 0, 0, 0}),
       "Uploading ELF file to device dev1\nElf upload failed. Timeout during ELF file download to device."},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    start(with(kLockIn, c.options));
    const fs::path path = elfFile("dev1_0_test.elf");
    // The folder outlives each case, so without this the missing-file case would find the image of
    // the one before it.
    fs::remove(path);
    if (!c.image.empty()) writeFile(path, c.image);
    if (!c.device.empty()) module_->setString("device", c.device);
    module_->setString("elf/file", "test.elf");
    upload();
    std::string expected = c.expected;
    // Replaces one occurrence per round, as the revision text names the file twice. The loop ends
    // because the inserted path does not itself contain "$elf".
    for (size_t at; (at = expected.find("$elf")) != std::string::npos;) expected.replace(at, 4, path.string());
    EXPECT_EQ(status(), expected);
    EXPECT_EQ(module_->getInt("elf/status"), 1);
    // Stall, nan and wander fail only after the image has been sent, so one write is recorded for
    // each of them. The other cases must be turned down before anything reaches the device.
    if (std::string(c.name) == "stall") {
      EXPECT_EQ(writesTo("/elf/data").size(), 1u);
      // More than 100 reads after the first found it unchanged.
      EXPECT_EQ(pauses().size(), 100u);
      EXPECT_LE(module_->getDouble("progress"), 0.98);
    } else if (std::string(c.name) == "nan") {
      EXPECT_EQ(writesTo("/elf/data").size(), 1u);
      // A value that is no number ends the upload at the first read, before any pause.
      EXPECT_TRUE(pauses().empty());
    } else if (std::string(c.name) == "wander") {
      EXPECT_EQ(writesTo("/elf/data").size(), 1u);
      // Twice the stall time of 100 pauses, for an image far below a megabyte.
      EXPECT_GT(pauses().size(), 150u);
      // Twice 100 pauses of 50 ms is 10 s on the test clock. That clock also counts real time, so
      // the limit may be reached a little before 200 pauses, which is why the lower bound is
      // loose.
      EXPECT_LE(pauses().size(), 201u);
      EXPECT_LE(module_->getDouble("progress"), 0.98);
    } else {
      EXPECT_TRUE(writesTo("/elf/data").empty());
    }
    module_->stopAndJoin();
    // The module was made on a reference to session_, which the next start() replaces before it
    // makes a new module, so the old module has to go first.
    module_.reset();
    // The thread has been joined, so no lock is needed. Left in place, these pauses would be
    // counted in the next case.
    pauses_.clear();
    paused_ = 0;
  }
}

TEST_F(AwgModuleTest, ImagesWithoutUsableRevisionAreUploaded) {
  // Both records name 70000 against a device at 68000, which is refused when the record is 1, 0,
  // 70000, 0. Here the fourth word is absent or is 1 and not 0, so the minimum is not applied.
  for (const std::vector<uint32_t>& words : {std::vector<uint32_t>{1, 0, 70000}, {1, 0, 70000, 1}}) {
    start(with(kLockIn, {"--node", "/dev1/system/fpgarevision=68000"}));
    writeFile(elfFile("dev1_0_test.elf"), versionImage(words));
    module_->setString("device", "dev1");
    module_->setString("elf/file", "test.elf");
    upload();
    EXPECT_EQ(module_->getInt("elf/status"), 0) << status();
    module_->stopAndJoin();
    module_.reset();
  }
  // A device without revision skips the check.
  start(with(kLockIn, {"--node", "/dev1/system/fpgarevision=0"}));
  // The very record that is refused on a device at revision 68000.
  writeFile(elfFile("dev1_0_test.elf"), versionImage({1, 0, 70000, 0}));
  module_->setString("device", "dev1");
  module_->setString("elf/file", "test.elf");
  upload();
  EXPECT_EQ(module_->getInt("elf/status"), 0) << status();
}

TEST_F(AwgModuleTest, CompilationFailuresStopBeforeTheUpload) {
  start(kLockIn);
  module_->setString("device", "dev1");
  // Neither a source file nor a source string is set, so the compilation has nothing to work on.
  module_->setInt("compiler/start", 1);
  ASSERT_TRUE(waitFor([&] { return module_->getInt("compiler/start") == 0; }));
  // A search backwards from position 0 can match only at the start, so this tests the prefix and
  // leaves open what follows the message.
  EXPECT_EQ(status().rfind("Compilation started\nException: Sequencer file to compile missing.", 0), 0u) << status();
  EXPECT_EQ(status().substr(status().rfind('\n')), "\nCompilation failed");
  EXPECT_EQ(module_->getInt("compiler/status"), 1);

  compileString("playWave(\"nosuch\");");
  EXPECT_NE(status().find("waveform 'nosuch' does not exist"), std::string::npos) << status();
  EXPECT_EQ(status().substr(status().rfind('\n')), "\nCompilation failed");
  EXPECT_EQ(module_->getInt("compiler/status"), 1);
  // Upload after compilation was never switched off here, so the idle status proves that the
  // failure kept the upload from starting.
  EXPECT_EQ(module_->getInt("elf/status"), -1);
  EXPECT_TRUE(writesTo("/elf/data").empty());
}

TEST_F(AwgModuleTest, ASourceFileNamesTheImage) {
  start(kLockIn);
  // The name has two dots to show that only the last extension is replaced: my.prog.seq becomes
  // my.prog.elf.
  writeFile(folder_ / "awg" / "src" / "my.prog.seq", kProgram);
  module_->setString("device", "dev1");
  module_->setInt("compiler/upload", 0);
  module_->setString("compiler/sourcefile", "my.prog.seq");
  // Three pieces between semicolons: the wave, an empty one, and the same wave again.
  module_->setString("compiler/waveforms", "w1.csv;;w1.csv");
  module_->setInt("compiler/start", 1);
  ASSERT_TRUE(waitFor([&] { return module_->getInt("compiler/start") == 0; }));
  // The wave named twice compiles with a warning.
  EXPECT_EQ(module_->getInt("compiler/status"), 2) << status();
  EXPECT_NE(status().find("wave w1 is not unique"), std::string::npos) << status();
  EXPECT_EQ(module_->getString("elf/file"), "my.prog.elf");
  EXPECT_NE(status().find("Compiling file " + (folder_ / "awg" / "src" / "my.prog.seq").string()), std::string::npos);
  ASSERT_TRUE(fs::exists(elfFile("dev1_0_my.prog.elf")));
  // Each piece of the wave list names a file of the wave folder, an empty one the folder.
  std::string waves = (folder_ / "awg" / "waves").string();
  // The section stores the list as JSON with each slash written as \/, so the expected path is
  // escaped the same way. The step of 2 passes the added backslash and the slash; a smaller one
  // would find the same slash for ever. For "/a" the insertion at 0 gives "\/a" and the search
  // goes on at 2.
  for (size_t at = 0; (at = waves.find('/', at)) != std::string::npos; at += 2) waves.insert(at, "\\");
  const std::string arguments = compiler::ElfReader(elfFile("dev1_0_my.prog.elf").string()).sectionText(".arguments");
  EXPECT_NE(arguments.find("\"waves\":[\"" + waves + "\\/w1.csv\",\"" + waves + "\",\"" + waves + "\\/w1.csv\"]"),
            std::string::npos)
      << arguments;
  // A name once set stays.
  compileString(kProgram);
  EXPECT_EQ(module_->getString("elf/file"), "my.prog.elf");
}

TEST_F(AwgModuleTest, CombinedCoresCompileOneImageEach) {
  start(kPralo);
  module_->setString("device", "dev1");
  // With cores combined in pairs the index counts pairs, so index 1 means cores 2 and 3. File
  // names and node paths use these core numbers, while the compiler's lines count "1 of 2" and "2
  // of 2".
  module_->setInt("index", 1);
  module_->setInt("compiler/upload", 0);
  compileString(kProgram);
  EXPECT_EQ(module_->getInt("compiler/status"), 0) << status();
  EXPECT_NE(status().find("Detected 1 devices with a total of 2 AWG cores.\nCompiling source string for core 1 of 2\n"
                          "Compilation successful\nCompiling source string for core 2 of 2\nCompilation successful"),
            std::string::npos)
      << status();
  EXPECT_TRUE(fs::exists(elfFile("dev1_2_awg_default.elf")));
  EXPECT_TRUE(fs::exists(elfFile("dev1_3_awg_default.elf")));

  upload();
  EXPECT_EQ(module_->getInt("elf/status"), 0) << status();
  EXPECT_NE(status().find("Uploading ELF file to device dev1, core 2"), std::string::npos);
  EXPECT_EQ(writesTo("/dev1/awgs/2/elf/data").size(), 1u);
  EXPECT_EQ(writesTo("/dev1/awgs/3/elf/data").size(), 1u);
}

// A core with messages leaves the compilation "with messages" even when the
// cores after it compile clean.
TEST_F(AwgModuleTest, MessagesOfAnEarlierCoreAreNotForgotten) {
  start(kPralo);
  std::string shortWave;
  // 16 samples, half of waveText(), are few enough to draw the message about the minimal length.
  for (int i = 0; i < 16; ++i) shortWave += "0.25\n";
  writeFile(folder_ / "awg" / "waves" / "short.csv", shortWave);
  module_->setString("device", "dev1");
  module_->setInt("compiler/upload", 0);
  // The wave is given to channel 1 only, so the first core of the pair gets the message and the
  // second compiles without one.
  compileString("playWave(1, \"short\");");
  const std::string text = status();
  const size_t second = text.find("Compiling source string for core 2 of 2");
  // Has to be an ASSERT: substr with npos as its start would throw.
  ASSERT_NE(second, std::string::npos) << text;
  EXPECT_NE(text.substr(0, second).find("below the minimal waveform length"), std::string::npos) << text;
  // Compared to the very end of the text, so a message from the second core would show up here.
  EXPECT_EQ(text.substr(second), "Compiling source string for core 2 of 2\nCompilation successful");
  EXPECT_EQ(module_->getInt("compiler/status"), 2);
}

TEST_F(AwgModuleTest, ASetDuringTheWorkInterruptsIt) {
  start(with(kLockIn, {"--elf-progress", "stall:40"}));
  module_->setString("device", "dev1");
  // Held at the compiler's first look at the clock.
  holdClock_ = true;
  // Set directly and not through compileString, which would wait for the end of a request that is
  // itself held until the next set.
  module_->setString("compiler/sourcestring", kProgram);
  ASSERT_TRUE(waitFor([&] { return held_.load(); }));
  // It is the set that raises the interrupt flag; the held thread goes on and the compiler then
  // stops at the flag.
  module_->setString("compiler/waveforms", "");
  ASSERT_TRUE(waitFor([&] { return module_->getString("compiler/sourcestring").empty(); }));
  // What cut it, and where in the library's sources: never a folder of the
  // machine that built it.
  EXPECT_THAT(status(), ::testing::MatchesRegex("Compilation started\nDetected 1 devices with a total of 1 AWG cores\\.\n"
                                                "Exception: Compiler interrupted\\.\n"
                                                "Source: src/modules/awg/awg_module\\.cpp\\([0-9]+\\)\n"
                                                "Compilation failed"));
  EXPECT_EQ(module_->getInt("compiler/status"), 1);
  EXPECT_TRUE(writesTo("/elf/data").empty());

  // Held at the first progress poll.
  module_->setInt("compiler/upload", 0);
  // The interrupted compilation did not succeed, so a full one has to provide the image for the
  // upload.
  compileString(kProgram);
  ASSERT_EQ(module_->getInt("compiler/status"), 0);
  // Still raised from the first hold. If it were not lowered, the wait below would pass before the
  // upload had reached its poll.
  held_ = false;
  holdPolls_ = true;
  module_->setInt("elf/upload", 1);
  ASSERT_TRUE(waitFor([&] { return held_.load(); }));
  module_->setString("compiler/waveforms", "");
  ASSERT_TRUE(waitFor([&] { return module_->getInt("elf/upload") == 0; }));
  EXPECT_EQ(status().substr(status().rfind('\n')), "\nElf upload interrupted.");
  // An interrupted upload counts as failed; it does not go back to idle.
  EXPECT_EQ(module_->getInt("elf/status"), 1);
}

// Only p4 is named as the device, but its group also holds p8, so six cores are written: two of p4
// and four of p8. When enabling, the master, core 0 of p4, comes last after a pause; when
// disabling, it comes first.
TEST_F(AwgModuleTest, EnableWritesTheGroupAroundItsMaster) {
  start({"--device", "p4:Pralo4:AWG", "--device", "p8:Pralo8:AWG", "--node", "/p4/system/awg/channelgrouping=-1",
         "--node", "/qz/mds/groups/0/devices=p4,p8", "--node", "/qz/mds/groups/0/status=2"});
  module_->setString("device", "p4");
  module_->setInt("awg/enable", 1);
  module_->setInt("awg/enable", 0);
  // Six cores, each written once for enabling and once for disabling.
  ASSERT_TRUE(waitFor([&] { return writesTo("/enable").size() == 12; }));
  std::vector<std::string> order;
  for (const auto& write : writesTo("/enable")) order.push_back(write.path + "=" + write.value);
  EXPECT_EQ(order, (std::vector<std::string>{
                       "/p4/awgs/1/enable=1", "/p8/awgs/0/enable=1", "/p8/awgs/1/enable=1", "/p8/awgs/2/enable=1",
                       "/p8/awgs/3/enable=1", "/p4/awgs/0/enable=1", "/p4/awgs/0/enable=0", "/p4/awgs/1/enable=0",
                       "/p8/awgs/0/enable=0", "/p8/awgs/1/enable=0", "/p8/awgs/2/enable=0", "/p8/awgs/3/enable=0"}));
  // A single pause for both requests: it belongs to enabling, and disabling takes none.
  EXPECT_EQ(pauses(), std::vector<int64_t>{AwgModule::kEnablePauseMs});
}

TEST_F(AwgModuleTest, EnableFollowsTheInstrument) {
  start({"--device", "dev1:Pralo8:AWG", "--node", "/dev1/system/awg/channelgrouping=1", "--node",
         "/dev1/awgs/2/enable=1"});
  module_->setInt("index", 1);
  module_->setString("device", "dev1");
  // Two combined cores: the module watches the first core of its pair.
  EXPECT_EQ(module_->getInt("awg/enable"), 1);
  // Taking over the state of the instrument must not write it back.
  EXPECT_TRUE(writesTo("/enable").empty());
  // A change made by another client has to reach the parameter without any action on the module.
  reader_->setInt(NodePath("/dev1/awgs/2/enable"), 0);
  EXPECT_TRUE(waitFor([&] { return module_->getInt("awg/enable") == 0; }));
  reader_->setInt(NodePath("/dev1/awgs/3/enable"), 1);
  module_->setInt("awg/enable", 1);
  // The server's list includes the two writes made through the other session, to cores 2 and 3, so
  // the third is the module's own.
  ASSERT_TRUE(waitFor([&] { return writesTo("/enable").size() == 3; }));
  EXPECT_EQ(writesTo("/enable").back().path, "/dev1/awgs/2/enable");
  EXPECT_TRUE(pauses().empty());
}

TEST_F(AwgModuleTest, ADirectoryAlreadyClearedKeepsItsCache) {
  start(kLockIn);
  const fs::path second = fs::path(home_.path()) / "second";
  const fs::path cache = folder_ / "awg" / "waves" / ".cache";
  // Written after the module was made, so after the clearing of this folder's cache. A second
  // clearing on the way back would delete it.
  writeFile(cache / "index", "x");
  module_->setString("directory", second.string());
  EXPECT_EQ(module_->getString("directory"), second.string());
  EXPECT_TRUE(fs::is_directory(second / "awg" / "waves" / ".cache"));
  EXPECT_TRUE(fs::is_directory(second / "awg" / "src"));
  // Going back to a folder seen before must not count as a first visit.
  module_->setString("directory", folder_.string());
  EXPECT_EQ(module_->getString("directory"), folder_.string());
  EXPECT_TRUE(fs::exists(cache / "index"));
}

// An enable event whose sample count its data does not hold is ignored; the
// next good one is taken.
TEST_F(AwgModuleTest, EnableEventsWithOverstatedCountsAreIgnored) {
  start(kLockIn);
  module_->setString("device", "dev1");
  ASSERT_EQ(module_->getInt("awg/enable"), 0);
  // Builds one sample of two 64-bit words, 16 bytes, whatever count the header claims. This is how
  // a count can say more than the data holds.
  const auto frame = [](uint32_t count, int64_t value) {
    std::vector<uint8_t> payload = simserver::valueHeader(33, count, "/dev1/awgs/0/enable");
    for (const uint64_t word : {uint64_t{12345}, static_cast<uint64_t>(value)}) {
      // Lowest byte first: 12345 is 0x3039, so its bytes go out as 0x39, 0x30 and six zeros.
      for (int byte = 0; byte < 8; ++byte) payload.push_back(static_cast<uint8_t>(word >> (8 * byte)));
    }
    return payload;
  };
  // At 16 bytes a sample this count asks for 2^32 bytes, which becomes 0 in 32-bit arithmetic, so
  // a size check done in 32 bits would let it through. The next frame asks for 32 bytes where 16
  // are present.
  server_->inject(toWire(MessageType::Value), 0, frame(0x10000000, 1));
  server_->inject(toWire(MessageType::Value), 0, frame(2, 1));
  server_->inject(toWire(MessageType::Value), 0, frame(1, 1));
  EXPECT_TRUE(waitFor([&] { return module_->getInt("awg/enable") == 1; }));
}

// Values outside the range are moved to its nearest end and not cut to their low bits: -5 reads as
// 0, and 2^40 reads as 2^32 - 1.
TEST_F(AwgModuleTest, IndexIsClampedToThirtyTwoBits) {
  start(kLockIn);
  struct Case {
    int64_t set;
    int64_t reads;
  } cases[] = {{-5, 0}, {int64_t{1} << 40, 4294967295}, {7, 7}};
  for (const Case& c : cases) {
    module_->setInt("index", c.set);
    EXPECT_EQ(module_->getInt("index"), c.reads) << c.set;
  }
  // The sequencer type is not limited in this way: 2^32 + 2 reads back whole, where a cut to 32
  // bits would leave 2.
  module_->setInt("sequencertype", (int64_t{1} << 32) + 2);
  EXPECT_EQ(module_->getInt("sequencertype"), (int64_t{1} << 32) + 2);
}

// Only the waveform cache's own files go, once per folder, nothing recursive
// and nothing through a link.
TEST(AwgModuleFolders, ClearingTheWaveCacheRemovesOnlyItsFiles) {
  testsupport::TemporaryHome home;
  const fs::path first = fs::path(home.path()) / "first";
  const fs::path cache = first / "awg" / "waves" / ".cache";
  // The form that is removed: "csv", 40 characters, ".wave". The plain "csv.wave" below lacks the
  // middle part and has to stay.
  const std::string cacheFile = "csv" + std::string(40, 'a') + ".wave";
  const fs::path outside = fs::path(home.path()) / "outside.txt";
  writeFile(outside, "keep");
  for (const char* name : {"index", "csv.wave", "notes.txt", "sub/index"}) writeFile(cache / name, "x");
  writeFile(cache / cacheFile, "x");
  // The link's name has the removable form, so only its being a link protects it. The file it
  // points to lies outside the folder and is checked too.
  fs::create_symlink(outside, cache / ("csv" + std::string(40, 'b') + ".wave"));
  fs::create_symlink(outside, cache / "index2");

  threading::ExceptionCarrier carrier{16};
  // Never connected: the folders are created and cleared while the module is constructed, which
  // needs neither a server nor a running loop.
  ClientSession session("127.0.0.1", 1, QZ_API_LEVEL_6);
  auto module = SharedMaker<AwgModule>::make(carrier, session, first.string(), std::string());
  EXPECT_FALSE(fs::exists(cache / "index"));
  EXPECT_FALSE(fs::exists(cache / cacheFile));
  // The file in "sub" has a name that is removed one level higher, so its survival shows that
  // subfolders are not entered.
  for (const char* name : {"csv.wave", "notes.txt", "sub/index"}) EXPECT_TRUE(fs::exists(cache / name)) << name;
  EXPECT_TRUE(fs::is_symlink(cache / ("csv" + std::string(40, 'b') + ".wave")));
  EXPECT_EQ(readFile(outside), "keep");
  EXPECT_TRUE(fs::is_directory(first / "awg" / "src"));
  EXPECT_TRUE(fs::is_directory(first / "awg" / "elf"));

}

}  // namespace
}  // namespace vorlix
