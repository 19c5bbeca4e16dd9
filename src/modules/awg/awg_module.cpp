/*
 * Runs a worker that compiles sequencer source into one ELF image per AWG core and sends those
 * images to the devices, steered through named parameters. Change handlers only record a request
 * in pendingAction_; run() later carries it out through compile() or uploadElf(), then
 * finishAction() publishes the result and drops the request. detectCores() fills state_, whose
 * parallel lists of devices and core indices the compile, upload and enable code all walk by
 * position. Exceptions end in compile() and uploadElf(), which turn them into status text and
 * status codes. Images pass from compilation to upload as files named by elfPath().
 */
#include "modules/awg/awg_module.h"

#include <boost/algorithm/string/case_conv.hpp>
#include <boost/algorithm/string/classification.hpp>
#include <boost/algorithm/string/split.hpp>
#include <boost/crc.hpp>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <limits>
#include <vector>

#include "awg/awg_compiler.h"
#include "compiler/elf/elf_reader.h"
#include "compiler/frame/compile_callbacks.h"
#include "connection/client_connection.h"
#include "foundation/device_type.h"
#include "foundation/logger.h"
#include "foundation/node_path.h"
#include "foundation/qz_exception.h"
#include "foundation/timing.h"
#include "modules/awg/awg_maker.h"
#include "modules/framework/module_param.h"
#include "nodedata/qz_event.h"
#include "session/client_session.h"

namespace vorlix {

namespace fs = std::filesystem;

namespace {

// A callback not asked for this long is logged: the work it guards stalls.
constexpr int64_t kCancelGapNs = 501'000'000;
// Progress reports of a vector write closer together than this are dropped.
constexpr int64_t kProgressGapNs = 101'000'000;
// Upload progress stays at or below this until every core is done; only the end of uploadCores()
// sets 1.0.
constexpr double kProgressCeiling = 0.98;
constexpr uint64_t kWaveCacheSize = 0x8000000;

// A steady clock does not jump when the system time is set, so the gaps and time limits measured
// with it hold.
int64_t steadyNanoseconds() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

// Logs a long gap between two calls; shared by both cancel callbacks.
class CancelGapWatch {
 public:
  // Members are initialised in the order they are declared, so clock_ must stay declared before
  // previous_, which is set by calling it. Creating the watch counts as its first call.
  CancelGapWatch(const char* name, std::function<int64_t()> clock)
      : name_(name), clock_(std::move(clock)), previous_(clock_()) {}
  // Const because cancel() of the compiler callback is const and calls it; hence previous_ is
  // mutable.
  void tick() const {
    const int64_t now = clock_();
    // The limit itself already counts: a gap of 501 ms is logged, one of 500 ms is not.
    if (now - previous_ >= kCancelGapNs) {
      VORLIX_LOG(debug) << name_ << " was not called for " << (now - previous_) / 1'000'000 << " ms.";
    }
    // Moved on at each call, logged or not, so a gap is measured between neighbouring calls and
    // not from the last logged one.
    previous_ = now;
  }

 private:
  const char* name_;
  std::function<int64_t()> clock_;
  mutable int64_t previous_;
};

// Stops a compilation once the module's interrupt flag is raised.
class CompilerCancelCallback : public compiler::CancelCallback {
 public:
  CompilerCancelCallback(const std::atomic<bool>& flag, std::function<int64_t()> clock)
      : flag_(flag), watch_("CompilerCancelCallback", std::move(clock)) {}
  // Never returns true: with the flag raised it leaves by exception, which unwinds the compiler's
  // work.
  bool cancel() const override {
    watch_.tick();
    if (!flag_.load()) return false;
    VORLIX_LOG(status) << "Compiler interrupted";
    VORLIX_THROW(QZInterruptException("Compiler interrupted."));
  }

 private:
  // Held by reference, so the flag must outlive the callback.
  const std::atomic<bool>& flag_;
  CancelGapWatch watch_;
};

// Stops the vector write of an upload once the module's interrupt flag is
// raised. It answers rather than throws, so that the connection ends the write
// at a block border and raises QZInterruptException itself.
class ElfUploadCancelCallback : public CancelCallback {
 public:
  ElfUploadCancelCallback(const std::atomic<bool>& flag, std::function<int64_t()> clock)
      : flag_(flag), watch_("ElfUploadCancelCallback", std::move(clock)) {}
  bool cancelRequested() override {
    watch_.tick();
    return flag_.load();
  }

 private:
  const std::atomic<bool>& flag_;
  CancelGapWatch watch_;
};

// Sending an image fills the first fifth of its core's share of "progress".
class ElfUploadProgressCallback : public ProgressCallback {
 public:
  // The start time is taken here, so reports within the first 101 ms of a transfer are dropped
  // too. last_ is set through clock_, which must therefore stay declared before it.
  ElfUploadProgressCallback(std::function<void(double)> setProgress, std::function<int64_t()> clock,
                            uint64_t coreCount, uint64_t position)
      : setProgress_(std::move(setProgress)),
        clock_(std::move(clock)),
        last_(clock_()),
        coreCount_(coreCount),
        position_(position) {}
  // Maps the sent fraction of one image to the overall progress. With 2 cores, position 1 and
  // fraction 0.5 the value is (1 + 0.2 * 0.5) / 2 = 0.55.
  void progress(double fraction) override {
    const int64_t now = clock_();
    // A dropped report leaves last_ alone; otherwise a quick run of reports would keep pushing the
    // next accepted one away.
    if (now - last_ < kProgressGapNs) return;
    const double value = (static_cast<double>(position_) + 0.2 * fraction) /
                         static_cast<double>(std::max<uint64_t>(coreCount_, 1));
    setProgress_(std::clamp(value, 0.0, kProgressCeiling));
    VORLIX_LOG(debug) << "Progress : " << fraction << ", " << 0.2 * fraction << ", " << value;
    last_ = now;
  }

 private:
  std::function<void(double)> setProgress_;
  std::function<int64_t()> clock_;
  int64_t last_;
  uint64_t coreCount_;
  uint64_t position_;
};

// The names the waveform cache writes: "index" and "csv" + 40 hex digits + ".wave".
bool isWaveCacheFile(const std::string& name) {
  if (name == "index") return true;
  constexpr size_t kDigits = 40;
  // The length, 3 + 40 + 5 = 48, is tested first, which keeps the compares and the digit range
  // below inside the string.
  if (name.size() != 3 + kDigits + 5 || name.compare(0, 3, "csv") != 0 || name.compare(3 + kDigits, 5, ".wave") != 0) {
    return false;
  }
  // Only lower-case hex digits match; a name with 'A' to 'F' is left in the folder.
  return std::all_of(name.begin() + 3, name.begin() + 3 + kDigits,
                     [](char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); });
}

// The minimum bitstream revision of an image's version record, 0 without a usable one.
uint32_t minimumRevision(const compiler::ElfReader::Section& section) {
  // Whole words are counted, so 16 to 19 bytes pass as four words and any other size yields 0.
  const size_t words = section.size() / 4;
  if (words != 4 || section.data() == nullptr) return 0;
  uint32_t word[4];
  for (size_t i = 0; i < 4; ++i) {
    const auto* bytes = reinterpret_cast<const uint8_t*>(section.data()) + 4 * i;
    // Put together byte by byte as little endian, whatever the host's byte order or the data's
    // alignment: 2A 01 00 00 becomes 0x12A, or 298.
    word[i] = uint32_t{bytes[0]} | uint32_t{bytes[1]} << 8 | uint32_t{bytes[2]} << 16 | uint32_t{bytes[3]} << 24;
  }
  // The third word is the revision, and it counts only when the fourth is zero. A result of 0
  // makes uploadCores() go on without a revision check.
  return word[3] == 0 ? word[2] : 0;
}

}  // namespace

// Fills the "device" and "index" placeholders of a node template; the enable, progress and data
// paths all go through it, so they agree on how a core is addressed.
PlaceholderReplacer makeCoreReplacer(const std::string& device, uint64_t core) {
  PlaceholderReplacer replacer("device", device);
  replacer.setUnsigned("index", core);
  return replacer;
}

std::string enablePath(const detail::AwgDeviceProps& props, const std::string& device, uint64_t core) {
  return makeCoreReplacer(device, core).replace(props.enableNode);
}

std::string elfProgressPath(const detail::AwgDeviceProps& props, const std::string& device, uint64_t core) {
  return makeCoreReplacer(device, core).replace(props.elfProgressNode);
}

// CRC-16 with polynomial 0x1021, start value 0xFFFF, no reflection and no final XOR. The nine
// ASCII characters "123456789" give 0x29B1; no data at all gives 0xFFFF.
uint16_t elfCrc16(const void* data, size_t size) {
  boost::crc_optimal<16, 0x1021, 0xFFFF, 0, false, false> crc;
  crc.process_bytes(data, size);
  return crc.checksum();
}

AwgModule::AwgModule(threading::ExceptionCarrier& carrier, ClientSession& session, const std::string& directory,
                     const std::string& saveContext)
    : BasicCoreModule("awgModule", carrier, session, directory, saveContext), event_(std::make_unique<QZEvent>()) {
  // A zeroed event has value type 0 and count 0, which refreshEnable() reads as nothing received.
  std::memset(event_.get(), 0, sizeof(QZEvent));
  timing_.sleep = [](int64_t milliseconds) { sleepMilliseconds(milliseconds); };
  timing_.nowNs = steadyNanoseconds;

  ModuleParamRegistrar params = registrar();
  const int32_t normal = ModuleParam::kNormal;
  const int32_t readOnly = ModuleParam::kReadOnly;
  const auto all = ModuleParamLimits<int64_t>::none();
  const auto valueOnly = [] { return std::make_unique<ModuleValueRefVoid<std::string>>(); };
  params.makeString(sourceFileParam_, "compiler/sourcefile", "", sourceFile_, normal);
  params.makeString(sourceStringParam_, "compiler/sourcestring", sourceString_, this, &AwgModule::onSourceString,
                    normal);
  params.makeString(waveformsParam_, "compiler/waveforms", "", waveforms_, normal);
  params.makeString(statusStringParam_, "compiler/statusstring", "", valueOnly(), {}, readOnly);
  // -1 means no result yet, 0 success, 1 failure and 2 success with compiler messages.
  params.makeInt(compilerStatusParam_, "compiler/status", all, int64_t{-1}, readOnly);
  params.makeBoolRefNotify(startParam_, "compiler/start", {0, 1}, startFlag_, this, &AwgModule::onCompilerStart,
                           normal);
  params.makeBoolRef(uploadParam_, "compiler/upload", {0, 1}, uploadAfterCompile_, normal);
  // The device, index and sequencer type together decide which cores are addressed, so a change of
  // any of the three runs onDeviceChanged().
  params.makeString(deviceParam_, "device", device_, this, &AwgModule::onDeviceChanged, normal);
  params.makeUIntRefNotify(indexParam_, "index", all, state_.index, this, &AwgModule::onDeviceChanged, normal);
  params.makeInt(sequencerTypeParam_, "sequencertype", all, sequencerType_,
                 std::make_unique<ModuleValueIntRef<int32_t>>(&sequencerType_), [this] { onDeviceChanged(); },
                 normal);
  params.makeString(directoryParam_, "directory", this->directory(), this, &AwgModule::onDirectoryChanged, normal);
  params.makeString(elfFileParam_, "elf/file", "", elfFile_, normal);
  params.makeBoolRefNotify(elfUploadParam_, "elf/upload", {0, 1}, uploadFlag_, this, &AwgModule::onElfUpload, normal);
  // -1 means no upload result for the current image, 2 an upload under way, 0 success and 1
  // failure.
  params.makeInt(elfStatusParam_, "elf/status", all, int64_t{-1}, readOnly);
  params.makeInt(checksumParam_, "elf/checksum", all, int64_t{0}, readOnly);
  params.makeDouble(progressParam_, "progress", makeDoubleLimits(-std::numeric_limits<double>::max(),
                                                                 std::numeric_limits<double>::max()),
                    0.0, readOnly);
  params.makeInt(mdsGroupParam_, "mds/group", all, state_.mdsGroup,
                 std::make_unique<ModuleValueIntRef<int32_t>>(&state_.mdsGroup), {}, normal);
  params.makeBoolRefNotify(enableParam_, "awg/enable", {0, 1}, enableFlag_, this, &AwgModule::onEnable, normal);

  // Both calls read the folder from directoryParam_, so they must come after its registration
  // above.
  clearWaveformCache();
  createDirectories();
}

AwgModule::~AwgModule() = default;

// An empty function leaves the present one in place. Callbacks take a copy of nowNs when they are
// created, so a change reaches only those created later.
void AwgModule::setTiming(Timing timing) {
  if (timing.sleep) timing_.sleep = std::move(timing.sleep);
  if (timing.nowNs) timing_.nowNs = std::move(timing.nowNs);
}

// ---------------------------------------------------------------------------
// The turn

void AwgModule::run() {
  // Commands come first, so that the enable refresh and the choice of action below work with the
  // newest parameter values.
  processCommands();
  refreshEnable();
  if (finishedFlag) return;
  // Reads the live flags instead of pendingAction_ alone, since a request can be taken back after
  // its handler recorded it. A compilation can be asked for by the start flag or by a non-empty
  // source string.
  const auto stillAsked = [this] { return pendingAction_ == 1 ? uploadFlag_ : startFlag_ || !sourceString_.empty(); };
  if ((pendingAction_ == 1 || pendingAction_ == 2) && !tryBeginChosenStep(stillAsked)) {
    // Withdrawn before it began: the status says so, its flags drop as after
    // an action and the compiler status stays at rest.
    appendStatus(pendingAction_ == 1 ? "Elf upload cancelled." : "Compilation cancelled");
    // The request handler's resetStatus() left compilerStatus_ at -1, and that is what gets
    // published here.
    finishAction();
    pendingAction_ = 0;
    return;
  }
  switch (pendingAction_) {
    case 0:
      pause(kIdleSleepMs);
      return;
    case 1:
      uploadElf();
      break;
    case 2:
      // Compiler messages alone do not stop the upload: compile() also returns true when the
      // status is 2.
      if (compile() && uploadAfterCompile_) {
        // Published before the upload, which can take long; otherwise clients would see -1 until
        // finishAction() runs.
        compilerStatusParam_->setInt(compilerStatus_);
        uploadElf();
      }
      break;
    default:
      return;
  }
  // The request parameters are cleared while pendingAction_ is still set. A request handler that
  // sees its flag down or its string empty returns at once, so clearing them starts no new action.
  finishAction();
  pendingAction_ = 0;
}

void AwgModule::finishAction() {
  // The status first: a caller that sees its request's flag drop reads the
  // status the action ended with, not the one of its start.
  compilerStatusParam_->setInt(compilerStatus_);
  // All three request parameters drop whichever action ran. The source string is emptied as well,
  // so compiling the same text again needs it to be written again.
  elfUploadParam_->setInt(0);
  sourceStringParam_->set(std::string());
  startParam_->setInt(0);
}

// Reacts to the flag being raised, not to its drop. pendingAction_ holds a single action, so a
// later request replaces one that has not begun.
void AwgModule::onElfUpload() {
  if (!uploadFlag_) return;
  resetStatus("");
  pendingAction_ = 1;
  chooseStep();
}

// An empty string is no request; finishAction() itself empties the parameter after each action.
void AwgModule::onSourceString() {
  if (sourceString_.empty()) return;
  resetStatus("Compilation started");
  pendingAction_ = 2;
  chooseStep();
}

void AwgModule::onCompilerStart() {
  if (!startFlag_) return;
  resetStatus("Compilation started");
  pendingAction_ = 2;
  chooseStep();
}

void AwgModule::onDirectoryChanged() {
  clearWaveformCache();
  createDirectories();
}

// Points the module at the chosen device: renews the accessor, finds the cores anew, then moves
// the subscription to the enable node that belongs to them.
void AwgModule::onDeviceChanged() {
  accessor_.update(session(), device_, static_cast<detail::AwgSequencerType>(static_cast<uint32_t>(sequencerType_)));
  if (!accessor_.hasDevice()) return;
  detectCores(false);
  // The old subscriptions go before the new one is made; in the other order the wildcard would
  // cover the new path as well.
  unsubscribeDevicePath("*", true);
  const std::string path = enablePath(accessor_.get().props(), device_, state_.enableIndex);
  subscribeDevicePath(path, true);
  // The value comes from the device, so it is stored silently and not sent back through
  // onEnable().
  enableParam_->setSilent(session().getInt(NodePath(path)));
}

// Rebuilds the core lists in state_. With report set, the number of devices and cores goes to the
// status text; the silent form serves device changes, enabling and uploads.
bool AwgModule::detectCores(bool report) {
  state_.devices.clear();
  state_.coreIndices.clear();
  state_.masterPosition = 0;
  if (!accessor_.get().addCores(state_, report)) return false;
  state_.enableIndex = state_.index;
  // With one device whose group has two cores, the enable node is that of the pair's first core:
  // index 3 means cores 6 and 7, hence 6.
  if (state_.deviceNames.size() == 1 && state_.coreCount == 2) state_.enableIndex = 2 * state_.index;
  if (report) {
    appendStatus("Detected " + std::to_string(state_.deviceNames.size()) + " devices with a total of " +
                 std::to_string(state_.coreCount) + " AWG cores.");
  }
  return true;
}

// ---------------------------------------------------------------------------
// Status

void AwgModule::appendStatus(const std::string& text) {
  // The line break goes before a new entry and only if there is text already, so the status
  // neither starts nor ends with an empty line.
  if (!statusStringParam_->value().empty()) statusText_ << '\n';
  statusText_ << text;
  statusStringParam_->set(statusText_.str());
}

// Starts a new request's record: text, progress and compiler status all return to their initial
// state, so nothing of the previous action shows.
void AwgModule::resetStatus(const std::string& text) {
  statusText_.str(std::string());
  statusText_.clear();
  statusText_ << text;
  statusStringParam_->set(text);
  setProgress(0.0);
  compilerStatus_ = -1;
  compilerStatusParam_->setInt(-1);
}

// Only -1 is published at once. A result stays in compilerStatus_ until run() or finishAction()
// publishes it, so clients see no final status while further cores are still to be compiled.
void AwgModule::setCompilerStatus(int32_t value) {
  compilerStatus_ = value;
  if (value == -1) compilerStatusParam_->setInt(-1);
}

void AwgModule::setProgress(double value) {
  progressParam_->setDouble(value);
  // Stores the value read back from the parameter, so that both agree even if the parameter's
  // limits changed it.
  progress_.store(progressParam_->value());
}

// ---------------------------------------------------------------------------
// Enable

void AwgModule::refreshEnable() {
  const uint64_t validBytes = session().pollValue(*event_, 1).bytes;
  const QZEvent& event = *event_;
  if (event.valueType == 0 || event.count == 0 || !accessor_.hasDevice()) return;
  const std::string watched = enablePath(accessor_.get().props(), device_, state_.enableIndex);
  // strnlen bounds the read for a path that fills the whole field without a terminating zero.
  const std::string path(event.path, strnlen(event.path, kQZEventPathSize));
  if (boost::algorithm::to_lower_copy(path) != boost::algorithm::to_lower_copy(watched)) return;
  if (event.valueType != QZ_VALUE_TYPE_INTEGER_DATA_TS) return;
  // Timestamped integers: a u64 timestamp and an int64 value each. A count the
  // event's data does not hold is not trusted.
  constexpr uint64_t kSampleBytes = 16;
  // The product is formed in 64 bits, since a large 32-bit count times 16 would wrap round and
  // pass. Three samples need 48 bytes.
  if (uint64_t{event.count} * kSampleBytes > std::min<uint64_t>(validBytes, kQZEventDataSize)) return;
  int64_t value = 0;
  // Only the newest sample matters. With a count of 3 its value lies at 2 * 16 + 8 = 40, behind
  // the timestamp; memcpy avoids any demand on alignment.
  std::memcpy(&value, event.data + (uint64_t{event.count} - 1) * kSampleBytes + 8, sizeof value);
  enableParam_->setSilent(value);
}

void AwgModule::onEnable() {
  // The master position must lie inside the device list, as it is used as an index below; if
  // anything is absent, the cores are looked up first.
  const bool ready = state_.coreCount != 0 && !state_.devices.empty() && !state_.coreIndices.empty() &&
                     state_.masterPosition < state_.devices.size();
  if (!ready && !detectCores(false)) return;
  const auto path = [this](size_t position) {
    const detail::AwgDevice& device = *state_.devices.at(position);
    return NodePath(enablePath(device.props(), device.name(), state_.coreIndices.at(position)));
  };
  const size_t master = state_.masterPosition;
  const bool group = state_.deviceNames.size() >= 2;
  if (enableFlag_) {
    // In a group the other cores are enabled first and given a pause; the master follows last,
    // when the rest have been told to run.
    if (group) {
      for (size_t i = 0; i < state_.devices.size(); ++i) {
        if (i != master) session().setInt(path(i), 1);
      }
      pause(kEnablePauseMs);
    }
    session().syncSetInt(path(master), 1);
  } else {
    // Disabling goes the other way round: the master stops first, then the rest.
    session().syncSetInt(path(master), 0);
    if (group) {
      for (size_t i = 0; i < state_.devices.size(); ++i) {
        if (i != master) session().setInt(path(i), 0);
      }
    }
  }
}

// ---------------------------------------------------------------------------
// Folders

std::string AwgModule::awgDirectory() const { return (fs::path(directoryParam_->value()) / "awg").string(); }

// Gives each core its own image file, so cores do not overwrite each other: device "dev1", core 0
// and "seq.elf" give "dev1_0_seq.elf". Compilation writes to this path and upload reads from it,
// so both need the same cores and file name.
std::string AwgModule::elfPath(size_t position) const {
  const std::string name = state_.devices.at(position)->name() + "_" +
                           std::to_string(state_.coreIndices.at(position)) + "_" + elfFile_;
  return (fs::path(awgDirectory()) / "elf" / name).string();
}

// Folders that exist already are no error. A failure is only logged, so the constructor and a
// change of directory still complete.
void AwgModule::createDirectories() {
  try {
    const fs::path awg(awgDirectory());
    for (const fs::path& folder : {awg / "src", awg / "waves" / ".cache", awg / "elf"}) fs::create_directories(folder);
  } catch (const std::exception& e) {
    VORLIX_LOG(error) << "Failed to create directory structure in AWG module data path " << awgDirectory() << ": "
                      << e.what();
  }
}

void AwgModule::clearWaveformCache() {
  const std::string folder = (fs::path(awgDirectory()) / "waves" / ".cache").string();
  // Each folder is cleared once in the module's life; going back to an earlier directory keeps the
  // waves cached since.
  if (clearedCaches_.count(folder) != 0) return;
  try {
    // Only the cache's own files go: nothing recursive, nothing through a link.
    if (fs::is_directory(fs::symlink_status(folder))) {
      for (const fs::directory_entry& entry : fs::directory_iterator(folder)) {
        if (isWaveCacheFile(entry.path().filename().string()) && fs::is_regular_file(entry.symlink_status())) {
          fs::remove(entry.path());
        }
      }
    }
    // Noted only after a pass without an exception, so a failed clearing is tried again at the
    // next call. A folder that does not exist counts as cleared.
    clearedCaches_.insert(folder);
  } catch (const std::exception& e) {
    VORLIX_LOG(error) << "Failed to clear waveform cache: " << folder << ": " << e.what();
  }
}

// ---------------------------------------------------------------------------
// Compilation

bool AwgModule::compile() {
  // Returns true only if every core compiled. When compileCores() returns false it has set the
  // status itself; only exceptions get their text and the failure status here.
  try {
    return compileCores();
  } catch (const QZException& e) {
    const std::string text = exceptionToString(e);
    VORLIX_LOG(error) << "AWG module: compiler failed: " << text;
    appendStatus(text);
  } catch (const std::exception& e) {
    VORLIX_LOG(warning) << "AWG module: compiler failed: " << e.what();
    appendStatus(std::string("General error: ") + e.what());
  }
  appendStatus("Compilation failed");
  compilerStatus_ = 1;
  return false;
}

bool AwgModule::compileCores() {
  // The start flag takes precedence: if a source string is set as well, the file is compiled.
  const bool fromFile = startFlag_;
  if (fromFile && sourceFile_.empty()) VORLIX_THROW(QZAPIException("Sequencer file to compile missing."));
  if (!fromFile && sourceString_.empty()) VORLIX_THROW(QZAPIException("Sequencer string to compile empty."));
  if (elfFile_.empty()) {
    // "demo.seqc" gives "demo.elf". The name is derived only while none is set, and it is stored
    // in the parameter because elfPath() and a following upload need it.
    elfFileParam_->set(fromFile ? fs::path(sourceFile_).stem().string() + ".elf" : std::string("awg_default.elf"));
  }
  if (!detectCores(true)) {
    compilerStatus_ = 1;
    return false;
  }
  const fs::path wavesFolder = fs::path(awgDirectory()) / "waves";
  std::vector<std::string> waves;
  if (waveforms_.empty()) {
    waves.push_back(wavesFolder.string());
  } else {
    // Every ';' separates; an empty piece names the wave folder itself.
    std::vector<std::string> pieces;
    // "a;;b" gives three search folders: waves/a, waves itself and waves/b.
    boost::algorithm::split(pieces, waveforms_, boost::algorithm::is_any_of(";"));
    for (const std::string& piece : pieces) {
      waves.push_back(piece.empty() ? wavesFolder.string() : (wavesFolder / piece).string());
    }
  }

  const detail::AwgDevice& target = accessor_.get();
  const detail::AwgDeviceProps& props = target.props();
  compiler::AWGCompilerConfig config;
  config.deviceType = props.awgDeviceType;
  config.sampleFormat = props.sampleFormat;
  // Not a usable rate: the loop below sets the clock of each core before a compiler is built from
  // this configuration.
  config.sampleRate = std::numeric_limits<double>::quiet_NaN();
  config.baseAddress = props.baseAddress;
  config.maxElfSize = props.maxElfSize;
  config.waveChannels = 2;
  config.auxWaveChannels = 4;
  config.directWavePlay = props.directWavePlay;
  config.fifoPlay = target.fifoPlay();
  config.groupedCores = state_.coreCount;
  config.optimizerFlags = 255;
  config.dumpFlags = 0;
  config.maxUnrollIterations = 0x20000;
  config.sourceComments = false;
  config.timingAnalysis = false;
  config.compressSections = false;
  config.waveCacheSize = kWaveCacheSize;
  config.waveCacheDirectory = (wavesFolder / ".cache").string();

  // One callback serves all cores, so its gap watch also covers the time between the compiler of
  // one core and that of the next.
  const auto cancel = std::make_shared<CompilerCancelCallback>(interruptRequested, timing_.nowNs);
  const uint64_t cores = state_.coreCount;
  // Messages of any core leave the compilation "with messages", even when a
  // later core compiles clean.
  bool anyMessages = false;
  for (uint64_t i = 0; i < cores; ++i) {
    detail::AwgDevice& device = *state_.devices.at(i);
    const uint64_t core = state_.coreIndices.at(i);
    config.coreIndex = i;
    config.deviceOptions =
        splitDeviceOptions(session().getString(NodePath("/" + device.name() + "/features/options")));
    // With 2 cores, core 3 gives index 1 here and remainder 1 for the sample clock. With a single
    // core the index is the core number and the remainder 0. The body runs only for a count above
    // zero, so the division is defined.
    config.awgIndex = core / cores;
    config.sampleRate = device.sampleClock(core % cores);

    awg::AWGCompiler compiler(config);
    compiler.setCancelCallback(cancel);
    try {
      compiler.setWaveforms(waves);
    } catch (const QZAWGCompilerException& e) {
      const std::string messages = compiler.messages();
      // The compiler's own messages are preferred; the exception's text stands in only when there
      // are none.
      appendStatus(messages.empty() ? std::string(e.what()) : messages);
      compilerStatus_ = 1;
      return false;
    }
    setCompilerStatus(-1);
    // A new image is about to replace the old one, so the result of an earlier upload no longer
    // applies.
    elfStatusParam_->setInt(-1);
    const std::string path = elfPath(i);
    const std::string ofCores =
        cores >= 2 ? " for core " + std::to_string(i + 1) + " of " + std::to_string(cores) : std::string();
    std::string messages;
    try {
      if (fromFile) {
        const std::string source = (fs::path(awgDirectory()) / "src" / sourceFile_).string();
        const std::string line = "Compiling file " + source + ofCores;
        appendStatus(line);
        VORLIX_LOG(info) << line;
        compiler.compileFile(source);
      } else {
        const std::string line = "Compiling source string" + ofCores;
        appendStatus(line);
        VORLIX_LOG(info) << line;
        compiler.compileString(sourceString_);
      }
      // Written inside the try block, so a compiler exception raised while writing is reported
      // like a failed compilation.
      compiler.writeElfFile(path);
      messages = compiler.messages();
    } catch (const QZAWGCompilerException& e) {
      const std::string driverMessages = compiler.messages();
      appendStatus(driverMessages.empty() ? std::string(e.what()) : driverMessages);
      appendStatus("Compilation failed");
      compilerStatus_ = 1;
      return false;
    }
    // Messages without an exception do not fail the core; they take the place of the success line
    // and lead to status 2.
    if (!messages.empty()) {
      appendStatus(messages);
      anyMessages = true;
    } else {
      appendStatus("Compilation successful");
    }
    setCompilerStatus(anyMessages ? 2 : 0);
    VORLIX_LOG(info) << "Sequence successfully compiled and written to " << path;
  }
  return true;
}

// ---------------------------------------------------------------------------
// Upload

uint32_t AwgModule::deviceRevision(const std::string& revisionTemplate, const std::string& device) {
  // Only the device is filled in, because the revision belongs to the device and not to one of its
  // cores.
  const std::string path = PlaceholderReplacer("device", device).replace(revisionTemplate);
  return static_cast<uint32_t>(session().getInt(NodePath(path)));
}

// The interrupt handler comes before the one for QZException, so that a stopped upload is reported
// as interrupted and not as failed. All handlers end with ELF status 1.
bool AwgModule::uploadElf() {
  try {
    return uploadCores();
  } catch (const QZInterruptException& e) {
    appendStatus("Elf upload interrupted.");
    VORLIX_LOG(error) << "AWG module: elf upload interrupted. " << e.what();
  } catch (const QZException& e) {
    appendStatus(std::string("Elf upload failed. ") + e.what());
    VORLIX_LOG(error) << "AWG module: elf upload failed. " << e.what();
  } catch (...) {
    appendStatus("Elf upload failed.");
    VORLIX_LOG(warning) << "AWG module: elf upload failed.";
  }
  elfStatusParam_->setInt(1);
  return false;
}

// Sends the images core by core. A failure ends the loop, but the cores before it already have
// their new image.
bool AwgModule::uploadCores() {
  if (device_.empty() && state_.deviceNames.empty()) VORLIX_THROW(QZAPIException("Device name/group missing."));
  if (elfFile_.empty()) VORLIX_THROW(QZAPIException("ELF file name missing."));
  if (!detectCores(false)) {
    elfStatusParam_->setInt(1);
    return false;
  }
  elfStatusParam_->setInt(2);
  setProgress(0.0);
  const uint64_t cores = state_.coreCount;
  for (size_t i = 0; i < cores; ++i) {
    const detail::AwgDevice& device = *state_.devices.at(i);
    const uint64_t core = state_.coreIndices.at(i);
    const std::string dataPath = makeCoreReplacer(device.name(), core).replace(device.props().elfDataNode);
    const std::string path = elfPath(i);

    // The length is checked before the image is read as ELF, so that a file cut
    // short is reported as such.
    std::ifstream file(path, std::ios::binary | std::ios::ate);
    if (!file) VORLIX_THROW(QZAPIException("Cannot open ELF file '" + path + "'."));
    // The file was opened at its end, so the position is its length.
    const auto size = static_cast<uint64_t>(file.tellg());
    // The image is sent as 32-bit words: 4096 bytes make 1024 words, while 4098 would leave half a
    // word over.
    if (size % 4 != 0) VORLIX_THROW(QZException("File length does not match data type border."));

    {
      const compiler::ElfReader reader(path);
      const uint32_t minRevision = minimumRevision(reader.getSection(".version_bin"));
      if (minRevision != 0) {
        const uint32_t deviceRev = deviceRevision(device.props().revisionNode, device.name());
        VORLIX_LOG(info) << "ELF minimum bitstream revision: " << minRevision;
        VORLIX_LOG(info) << "Device bitstream revision: " << deviceRev;
        // A device revision of 0 counts as unknown and lets the upload go on. Otherwise it must
        // reach the minimum: with a minimum of 300, 300 passes and 298 is refused.
        if (deviceRev == 0) {
          VORLIX_LOG(warning) << "Skipping ELF file revision check due to missing device bitstream revision";
        } else if (deviceRev < minRevision) {
          const std::string text = "Cannot upload ELF file " + path + " compiled for min. bitstream revision " +
                                   std::to_string(minRevision) + " to device with bitstream revision " +
                                   std::to_string(deviceRev);
          appendStatus(text);
          VORLIX_THROW(QZAPIException(text));
        }
      } else {
        VORLIX_LOG(warning) << "No bitstream revision found in ELF file \"" << path << "\"";
      }
    }

    const std::string name = device.name() + (cores >= 2 ? ", core " + std::to_string(core) : std::string());
    appendStatus("Uploading ELF file to device " + name);
    VORLIX_LOG(info) << "Uploading ELF file " << path << " to device " << name;
    // An image of exactly the maximum size still passes. The status is complete at this point, so
    // the function returns instead of throwing, which would add a second failure text.
    if (size > accessor_.get().props().maxElfSize) {
      elfStatusParam_->setInt(1);
      appendStatus("Error: ELF file too big for device memory.");
      return false;
    }
    std::vector<uint32_t> words(size / 4);
    file.seekg(0);
    if (!file.read(reinterpret_cast<char*>(words.data()), static_cast<std::streamsize>(size))) {
      VORLIX_THROW(QZException("Failed to read ELF file."));
    }
    file.close();
    // Taken over the bytes as read from the file, but published only once this core's upload has
    // succeeded.
    const uint16_t crc = elfCrc16(words.data(), size);

    // However the instrument's progress moves, the upload ends in a time that
    // grows with the image.
    const int64_t uploadStarted = timing_.nowNs();
    // The longest time the progress may stand still, in nanoseconds. The limit is two such times
    // plus one more for every kUploadBytesPerStallTime bytes, so an image of just that size gets
    // three.
    const double stallNs = static_cast<double>(kMaxUnchangedPolls) * static_cast<double>(kUploadPollMs) * 1e6;
    const double uploadLimitNs =
        stallNs * (2.0 + static_cast<double>(size) / static_cast<double>(kUploadBytesPerStallTime));
    {
      const auto cancel = std::make_shared<ElfUploadCancelCallback>(interruptRequested, timing_.nowNs);
      // A new callback for each core, because it carries the position i that places its share of
      // the progress.
      const auto progress = std::make_shared<ElfUploadProgressCallback>([this](double v) { setProgress(v); },
                                                                        timing_.nowNs, cores, i);
      session().setCancelCallback(cancel);
      session().setProgressCallback(progress);
      session().setVector(NodePath(dataPath), words.data(), QZ_VECTOR_ELEMENT_TYPE_UINT32, words.size());
    }

    const NodePath progressPath(elfProgressPath(device.props(), device.name(), core));
    // The transfer is over, but the device reports its own progress in percent. This first reading
    // is the base for the stall count; at 100 or more the loop is skipped.
    double percent = session().getDouble(progressPath);
    double last = percent;
    int unchanged = 0;
    const auto checkProgress = [&] {
      // Any comparison with NaN is false, so without this test the loop would end as if the upload
      // had finished.
      if (std::isnan(percent)) VORLIX_THROW(QZException("The device reports no number as ELF upload progress."));
    };
    checkProgress();
    while (percent < 100) {
      percent = session().getDouble(progressPath);
      checkProgress();
      if (percent == last) {
        // kMaxUnchangedPolls equal readings in a row are allowed; the next one ends the upload.
        // Any change, even downwards, restarts the count.
        if (++unchanged > kMaxUnchangedPolls) {
          VORLIX_THROW(QZException("Timeout during ELF file download to device."));
        }
      } else {
        unchanged = 0;
        last = percent;
      }
      // The second of two cores at 40 percent gives (0.4 + 1) / 2 = 0.7.
      double value = (percent / 100 + static_cast<double>(i)) / static_cast<double>(std::max<uint64_t>(cores, 1));
      // Never below the value already shown: sending the image has filled up to a fifth of this
      // core's share, and the device's percentage starts again from a low value.
      value = std::clamp(std::max(value, progressParam_->value()), 0.0, kProgressCeiling);
      setProgress(value);
      if (interruptRequested.load()) VORLIX_THROW(QZInterruptException("File upload interrupted."));
      // Catches progress that keeps changing without reaching 100, which the stall count never
      // would. A reading of 100 is accepted even after the limit.
      if (percent < 100 && static_cast<double>(timing_.nowNs() - uploadStarted) > uploadLimitNs) {
        VORLIX_THROW(QZException("Timeout during ELF file download to device."));
      }
      pause(kUploadPollMs);
    }
    // The parameter holds one checksum, so after a group upload it is that of the last core.
    checksumParam_->setInt(crc);
    appendStatus("File successfully uploaded");
    char hex[16];
    std::snprintf(hex, sizeof hex, "0x%04x", static_cast<unsigned>(crc));
    VORLIX_LOG(info) << "Pattern upload successful with CRC " << hex;
  }
  // Reached only when all cores are done; this is the one place that reports success and full
  // progress.
  elfStatusParam_->setInt(0);
  setProgress(1.0);
  return true;
}

// Callers get the module as a plain CoreModule, so the kind table needs only the maker's header
// and not the AwgModule class.
std::shared_ptr<CoreModule> makeAwgModule(const ModuleMakerArguments& arguments) {
  return SharedMaker<AwgModule>::make(arguments.carrier, arguments.session, arguments.directory,
                                      arguments.saveContext);
}

}  // namespace vorlix
