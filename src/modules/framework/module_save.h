// ModuleSave: the saving part that a module embeds (data acquisition, quantum
// analyzer, recorder, scope, zoom FFT, sweeper). It registers the module's seven
// "save/..." parameters, owns the module's background save thread, and once per
// loop turn decides whether the module's results are queued for saving and when
// save/save drops back to 0.
//
// A caller saves by setting save/filename and then save/save to 1, by the
// module's save operation (requestSave: a save of its own under the name it
// gives, however many come back to back), or by switching save/saveonread on (a
// save right before every read). The files are written on the save thread
// (detail::SaveBackground); a failed save, and a save that found nothing to
// write, is logged there and handed to the module's exception carrier, so the
// module's caller sees it at its next call, while save/save still drops back to
// 0. The saves that fail as the module goes are kept instead for the call that
// ends it (keepFailures), unless the module stays after all. A save on read of
// a read that brings nothing is no save: it writes nothing and reports nothing.
//
// A module whose loop has ended (a lost connection, a stop) has no module
// thread: the API thread that calls it serves its saves itself
// (serveWithoutLoop), writing them at once on that thread.
//
// What a save writes: the results the module holds when the request is applied
// (the module thread applies parameter writes before any later read can take
// the results). When a read has taken the results of a finished measurement
// over, the module holds nothing more, so the results that read returned stand
// in for them until the module runs again: a finished measurement stays
// saveable whether it was read or not.
//
// Threads: constructed and destroyed with the module; start, process,
// saveOnRead and requestSave run on the module thread, as do the parameters'
// change actions, and on the API thread that serves a module without its thread
// (BasicCoreModule, under the API mutex); saveLookup, keepRead and
// serveWithoutLoop come from API threads.
#pragma once

#include <atomic>
#include <chrono>
#include <exception>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "foundation/device_type.h"
#include "nodedata/core_node_tree.h"
#include "nodedata/file_format_properties.h"

namespace vorlix {

class BasicCoreModule;
class ModuleParamInt;
class ModuleParamString;

namespace detail {
class SaveBackground;
}
namespace threading {
class ExceptionCarrier;
}

class ModuleSave {
 public:
  // Join time-out of the save thread.
  static constexpr int64_t kJoinTimeoutMs = 10000;
  // For tests: the join time-out of the save threads of modules made from now
  // on (kJoinTimeoutMs when not set), so that a module's end with more saves
  // than one time-out writes shows in a small test. Any thread.
  static void setJoinTimeoutForTesting(std::chrono::milliseconds timeout) noexcept;

  // Creates the save thread object ("SaveBackground" + the module's name with a
  // capital) and registers the parameters save/fileformat, save/directory
  // (bound to `directory`, the module's save directory), save/filename (starting
  // as `defaultFileName`), save/csvseparator, save/csvlocale, save/save and
  // save/saveonread in the module's parameter map. Called from the module's
  // constructor. Throws only what allocation throws.
  ModuleSave(threading::ExceptionCarrier& carrier, BasicCoreModule& module, std::string& directory,
             const std::string& defaultFileName, std::string moduleTag);
  // Waits for the save thread to end, however long the write in progress takes;
  // requests still queued are written when it goes.
  ~ModuleSave();
  ModuleSave(const ModuleSave&) = delete;
  ModuleSave& operator=(const ModuleSave&) = delete;

  // Module thread, loop setup: the save thread becomes a child of the module and
  // starts.
  void start();
  // Module thread, end of every turn: queues a copy of the results when a save
  // was requested, hands the failures of finished saves to the exception
  // carrier, and returns save/save to 0 once nothing of this module is queued
  // or being written. Failures while copying pass to the caller. `results` is
  // the module's own result tree, which lives as long as the module: from the
  // first call on, a save request is queued from it as soon as it is applied.
  void process(const CoreNodeTree& results, const DeviceType& deviceType);
  // Module thread, as a queued step of the module's save operation, right after
  // save/filename took the name: a save of its own under that name, with the
  // file properties of now, of the results as they are now (queued at once;
  // before the first process call, when the results are not known yet, taken and
  // queued by it). save/save reads 1 until it is written. Unlike a set of
  // save/save, a request while another is outstanding is never folded into it.
  void requestSave();
  // Module thread, before a read's results are handed over: queues a copy when
  // save/saveonread is on (save/save reads 1 until it is written). A read whose
  // results hold no device data saves nothing and reports nothing.
  void saveOnRead(const CoreNodeTree& results, const DeviceType& deviceType);
  // How long serveWithoutLoop waits for a save thread still finishing a write.
  enum class SaveThreadWait {
    // Up to its join time-out (logged); the saves then wait for the next call.
    joinTimeout,
    // Until it has ended, however long the write takes: the module goes.
    untilEnded,
  };
  // API thread, while the module's loop has ended: queues a requested save from
  // the results the last process call named (with its device type), writes
  // every queued save on this thread, hands their failures on (see
  // keepFailures) and returns save/save to 0. A save thread still finishing a
  // write is joined first, as `wait` says.
  void serveWithoutLoop(SaveThreadWait wait = SaveThreadWait::joinTimeout);
  // API thread, as the module goes (before its loop is asked to end): the
  // failures of the saves written from now on are kept for the call that ends
  // the module (takeKeptFailures) instead of going to the exception carrier,
  // where another module's call would raise them.
  void keepFailures() noexcept { keepFailures_ = true; }
  // API thread, when the module stays after all (the call that was to end it
  // raised something else, or it did not end): the failures kept since
  // keepFailures, then those of the saves written and not yet handed on, go to
  // the exception carrier, one by one, as the failures that follow do.
  void stopKeepingFailures();
  // API thread, once the module's loop has ended: one failure standing for
  // those kept (combineFailures), empty when none; failures go to the carrier
  // again from now on.
  std::exception_ptr takeKeptFailures();
  // The lookup save of the C interface: queued when the mode is an autosave mode
  // or no save of the module is outstanding, else ignored; the directory is the
  // module's. QZAPIException when a node has no chunk (outside mode 2).
  void saveLookup(const CoreNodeTree& tree, const std::string& fileName, const FileFormatProperties& properties,
                  const DeviceType& deviceType);

  // API thread, after a read of the finished module (under the API mutex): the
  // device results the read returned, kept for the saves that follow until the
  // module runs again. A read that returned no device data keeps the earlier.
  void keepRead(const CoreNodeTree& tree);

  // No save of this module is outstanding and save/save reads 0.
  bool idle() const noexcept { return idle_.load(); }
  detail::SaveBackground& saveBackground() const noexcept { return *saveBackground_; }

 private:
  // Change actions of save/save and save/filename.
  void onSaveChange();
  void onFileNameChange();
  // The file properties a request made now is written with.
  FileFormatProperties properties() const;
  void queue(const CoreNodeTree& results, const DeviceType& deviceType);
  // Queues the requested saves, if any, from the results.
  void queueRequested(const CoreNodeTree& results, const DeviceType& deviceType);
  // Hands the failures of finished saves on (to the carrier, or keeps them) and
  // returns save/save to 0 once nothing is outstanding.
  void settle();
  // Copies the data of a save into `copy`: the results, or what the last read
  // of the finished module took when the results hold no device data any more.
  void capture(const CoreNodeTree& results, CoreNodeTree& copy);

  BasicCoreModule& module_;
  threading::ExceptionCarrier& carrier_;
  CoreNodeTree resultCopy_;
  std::shared_ptr<detail::SaveBackground> saveBackground_;
  std::shared_ptr<ModuleParamInt> fileFormatParam_;
  std::shared_ptr<ModuleParamString> directoryParam_;
  std::shared_ptr<ModuleParamString> fileNameParam_;
  std::shared_ptr<ModuleParamString> csvSeparatorParam_;
  std::shared_ptr<ModuleParamString> csvLocaleParam_;
  std::shared_ptr<ModuleParamInt> saveParam_;
  std::shared_ptr<ModuleParamInt> saveOnReadParam_;
  bool saveRequested_ = false;
  std::atomic<bool> idle_{true};
  // Set by keepFailures (API thread) while the loop runs; the failures kept are
  // guarded by the module mutex, which settle holds.
  std::atomic<bool> keepFailures_{false};
  std::vector<std::exception_ptr> keptFailures_;
  bool saveOnReadEnabled_ = false;
  unsigned int fileFormat_ = 0;
  std::string& directory_;
  std::string fileName_;
  const std::string moduleTag_;
  std::string csvSeparator_ = ";";
  std::string csvLocale_ = "C";
  // The results tree and device type of the last process call (module thread).
  const CoreNodeTree* results_ = nullptr;
  DeviceType deviceType_;
  // The data of the requested save, taken when the request was applied.
  CoreNodeTree requestCopy_;
  bool captured_ = false;
  // Saves of the save operation made before the first process call, which
  // takes their data; each keeps its name and file properties.
  struct NamedRequest {
    std::string fileName;
    FileFormatProperties properties;
  };
  std::vector<NamedRequest> waitingForResults_;
  // keepRead's nodes, shared with the reader (readers never change the nodes
  // they receive); guarded by keptMutex_.
  std::mutex keptMutex_;
  CoreNodeTree kept_;
};

}  // namespace vorlix
