// AwgModule: the module "awgModule". It compiles a sequencer program, given as a
// file below awg/src or as a source string, once per AWG core of the target
// instrument or synchronised group (awg_device.h), writes one ELF file per core
// to awg/elf below its "directory", uploads the images to the instruments on
// request or right after a successful compilation, and starts and stops the
// sequencers through "awg/enable".
//
// It reports only through read-only parameters: "compiler/statusstring" (lines
// accumulated with line feeds), "compiler/status" (-1 idle, 0 success, 1
// failure, 2 compiled with messages), "elf/status" (-1 idle, 0 success, 1
// failure, 2 in progress), "elf/checksum" (CRC-16 of the last uploaded image)
// and "progress" (0 to 1).
//
// Requests: "compiler/sourcestring" := text or "compiler/start" := 1 asks for a
// compilation, "elf/upload" := 1 for an upload; the last request before the next
// turn wins. Requests wait while the module is finished (before execute). A
// request withdrawn before it begins ("elf/upload" or "compiler/start" set back
// to 0 and no source string, or a stop of the module) does not run; its flags
// drop as after a stopped one.
//
// Threads: callers only set parameters (BasicCoreModule); every operation below
// runs on the module thread. A caller's set raises the interrupt flag, which a
// running compilation or upload sees and stops at. setTiming is for tests,
// before the loop starts.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <set>
#include <sstream>
#include <string>

#include "foundation/placeholder_replacer.h"
#include "foundation/shared_maker.h"
#include "modules/awg/awg_device.h"
#include "modules/framework/basic_core_module.h"

namespace vorlix {

class ModuleParamDouble;
class ModuleParamInt;
class ModuleParamString;
struct QZEvent;

// "$device$" := name, "$index$" := the decimal core index.
PlaceholderReplacer makeCoreReplacer(const std::string& device, uint64_t core);
// The enable and ELF progress node of a core.
std::string enablePath(const detail::AwgDeviceProps& props, const std::string& device, uint64_t core);
std::string elfProgressPath(const detail::AwgDeviceProps& props, const std::string& device, uint64_t core);
// CRC-16/CCITT-FALSE (polynomial 0x1021, initial 0xFFFF, no reflection, no final XOR).
uint16_t elfCrc16(const void* data, size_t size);

class AwgModule : public BasicCoreModule, public SharedMaker<AwgModule> {
 public:
  // Pauses in milliseconds: an idle turn, between two reads of an image's
  // progress, between enabling the other cores of a group and its master.
  static constexpr int64_t kIdleSleepMs = 10;
  static constexpr int64_t kUploadPollMs = 50;
  static constexpr int64_t kEnablePauseMs = 100;
  // An upload gives up when the progress read this many times in a row has not moved.
  static constexpr int kMaxUnchangedPolls = 100;
  // ... and when the whole upload of an image, moving or not, has taken longer
  // than that stall time (kMaxUnchangedPolls pauses) twice plus once per this
  // many bytes of the image.
  static constexpr uint64_t kUploadBytesPerStallTime = uint64_t{1} << 20;

  // Every pause goes through `sleep` (milliseconds); the callbacks' gaps are
  // measured on `nowNs` (a monotonic clock in nanoseconds).
  struct Timing {
    std::function<void(int64_t)> sleep;
    std::function<int64_t()> nowNs;
  };

  AwgModule(threading::ExceptionCarrier& carrier, ClientSession& session, const std::string& directory,
            const std::string& saveContext);
  ~AwgModule() override;

  void setTiming(Timing timing);

  // One turn: commands, the enable mirror, then the pending request.
  void run() override;

  // Compiles for every core; true when every core compiled and its file was
  // written. Failures are reported in the status parameters, never thrown.
  bool compile();
  // Uploads every core's image; true when all were taken. Failures are reported.
  bool uploadElf();
  // The instrument's bitstream revision from the template (low 32 bits; 0 unknown).
  uint32_t deviceRevision(const std::string& revisionTemplate, const std::string& device);
  // Clears and refills the core list through the current device.
  bool detectCores(bool report);

  void appendStatus(const std::string& text);
  void resetStatus(const std::string& text);
  void setCompilerStatus(int32_t value);
  void finishAction();
  void refreshEnable();
  std::string awgDirectory() const;
  std::string elfPath(size_t position) const;
  void createDirectories();
  void clearWaveformCache();

  const std::atomic<bool>& interruptFlag() const noexcept { return interruptRequested; }

 protected:
  double doProgress() override { return progress_.load(); }

 private:
  void onDeviceChanged();
  void onDirectoryChanged();
  void onElfUpload();
  void onSourceString();
  void onCompilerStart();
  void onEnable();
  void setProgress(double value);
  void pause(int64_t milliseconds) { timing_.sleep(milliseconds); }
  bool compileCores();
  bool uploadCores();

  Timing timing_;
  int32_t pendingAction_ = 0;
  int32_t compilerStatus_ = -1;
  std::ostringstream statusText_;
  detail::AwgDeviceAccessor accessor_;
  AwgModuleState state_;
  std::set<std::string> clearedCaches_;
  std::unique_ptr<QZEvent> event_;
  std::atomic<double> progress_{0.0};

  std::string sourceFile_;
  std::string sourceString_;
  std::string waveforms_;
  bool startFlag_ = false;
  bool uploadAfterCompile_ = true;
  std::string device_;
  int32_t sequencerType_ = 0;
  std::string elfFile_;
  bool uploadFlag_ = false;
  bool enableFlag_ = false;

  std::shared_ptr<ModuleParamString> sourceFileParam_;
  std::shared_ptr<ModuleParamString> sourceStringParam_;
  std::shared_ptr<ModuleParamString> waveformsParam_;
  std::shared_ptr<ModuleParamString> statusStringParam_;
  std::shared_ptr<ModuleParamInt> compilerStatusParam_;
  std::shared_ptr<ModuleParamInt> startParam_;
  std::shared_ptr<ModuleParamInt> uploadParam_;
  std::shared_ptr<ModuleParamString> deviceParam_;
  std::shared_ptr<ModuleParamInt> indexParam_;
  std::shared_ptr<ModuleParamInt> sequencerTypeParam_;
  std::shared_ptr<ModuleParamString> directoryParam_;
  std::shared_ptr<ModuleParamString> elfFileParam_;
  std::shared_ptr<ModuleParamInt> elfUploadParam_;
  std::shared_ptr<ModuleParamInt> elfStatusParam_;
  std::shared_ptr<ModuleParamInt> checksumParam_;
  std::shared_ptr<ModuleParamDouble> progressParam_;
  std::shared_ptr<ModuleParamInt> mdsGroupParam_;
  std::shared_ptr<ModuleParamInt> enableParam_;
};

}  // namespace vorlix
