// DeviceSettingsSave: the module "deviceSettings", which reads the setting nodes
// of one or more devices from the data server ("read"), saves them into a device
// settings file ("save", device_settings_file.h) or writes such a file back into
// the devices ("load").
//
// Use: set `device` (comma-separated serials), as needed `path`, `filename` and
// `throwonerror`, set `command` and call execute(); the command runs once, in
// the module thread's next turn, and then `finished` reads 1. After "read" or
// "save", read() hands out the fetched nodes (once) beside the parameters.
//
// Parameters: device, finished (read-only), path (default: the user settings
// folder's Kestrane/Tellis/WebServer/setting), filename ("settings"; the file is
// <path>/<filename>.xml with separators removed and "&", "<", ">" escaped),
// command, throwonerror (1 throw, 0 log, 2 neither), errortext (read-only, the
// last error; emptied by every device step that succeeds).
//
// A command that fails (by `throwonerror` 1, or by a failure that is no error of
// the command) hands its failure to the caller's next call before `finished`
// reads 1, and ends the module thread; the next execute() starts it again.
//
// Threads: commands, change handlers and resetState run on the module thread;
// readSpecifics on the API thread that reads, and only while no command is
// pending or running. The module operations are those of BasicCoreModule.
#pragma once

#include <boost/filesystem/path.hpp>

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "foundation/shared_maker.h"
#include "modules/framework/basic_core_module.h"
#include "nodedata/core_node_tree.h"

namespace vorlix {

class ModuleParamInt;
class ModuleParamString;

class DeviceSettingsSave : public BasicCoreModule, public SharedMaker<DeviceSettingsSave> {
 public:
  // Throws QZException when the default folder cannot be found.
  DeviceSettingsSave(threading::ExceptionCarrier& carrier, ClientSession& session, const std::string& directory,
                     const std::string& saveContext);
  ~DeviceSettingsSave() override;

  // The user settings folder's product path for settings files. Throws
  // QZException when the user folder cannot be found or made.
  static std::string defaultDirectory();

  // The pause of a turn in milliseconds. For tests that run turns without waiting.
  void setSleep(std::function<void(int64_t)> sleep) { sleep_ = std::move(sleep); }
  // Called on the module thread when a command has ended and counts as
  // finished (a failure already handed over). For tests that look at what a
  // caller sees at that moment; set it before the loop runs.
  void setCommandEndHook(std::function<void()> hook) { commandEndHook_ = std::move(hook); }
  // The settings file the commands use (module thread, or before the loop runs).
  const boost::filesystem::path& filePath() const noexcept { return filePath_; }

  void onLoopStart() override;
  // One turn: the framework's commands, then a pending command, then a pause.
  void run() override;

 protected:
  double doProgress() override;
  bool doTimestamp(uint64_t& lastSeen) override;
  void readSpecifics(CoreNodeTree& tree) override;
  // Throws QZAPIException when no device is set; else `finished` goes to 0.
  void resetState() override;

 private:
  // Change handler of `device`: QZAPIException for a text that is no device list.
  void onChangeDevice();
  // Change handler of `path` and `filename`.
  void updateFilePath();
  void readSettings(const std::vector<std::string>& devices);
  void saveSettings(const std::vector<std::string>& devices);
  void loadSettings(const std::vector<std::string>& devices);
  // Throws QZAPIException(message), logs it or does nothing, by `throwonerror`.
  void errorOrException(const std::string& message);
  // `errortext` = message + ".", then errorOrException(message + ": " + detail).
  void reportError(const std::string& message, const std::string& detail);
  void setErrorText(const std::string& text);
  // The command `command` names, with the device list of `device`.
  void runCommand();
  // Run when a command ends, also by an exception (once that is handed over):
  // sets the finished flag, counts the command and sets `finished` to 1.
  void finishCommand();

  std::string device_;
  CoreNodeTree collected_;
  std::string directory_;
  std::string fileName_ = "settings";
  std::string command_;
  boost::filesystem::path filePath_;
  std::atomic<uint64_t> completedCommands_{0};
  std::function<void(int64_t)> sleep_;
  std::function<void()> commandEndHook_;
  std::shared_ptr<ModuleParamString> deviceParam_;
  std::shared_ptr<ModuleParamInt> finishedParam_;
  std::shared_ptr<ModuleParamString> pathParam_;
  std::shared_ptr<ModuleParamString> fileNameParam_;
  std::shared_ptr<ModuleParamString> commandParam_;
  std::shared_ptr<ModuleParamInt> throwOnErrorParam_;
  std::shared_ptr<ModuleParamString> errorTextParam_;
};

}  // namespace vorlix
