/*
 * Carries out the read, save and load commands of the device settings module on the module thread.
 * Each turn of run() takes the framework's commands first and then, while finishedFlag is false,
 * lets runCommand pass the device list to one of three workers. The workers share collected_,
 * filePath_ and the errortext parameter, and errors they catch go through errorOrException, where
 * throwonerror picks the outcome. finishedFlag is the gate between threads: readSpecifics takes
 * collected_ only when it is true, and finishCommand sets it after the worker has ended.
 */
#include "modules/device_settings/device_settings_module.h"

#include <boost/algorithm/string/split.hpp>
#include <boost/filesystem/operations.hpp>
#include <boost/optional.hpp>
#include <boost/property_tree/xml_parser.hpp>

#include <algorithm>
#include <cctype>
#include <exception>

#include "foundation/device_type.h"
#include "foundation/logger.h"
#include "foundation/node_path.h"
#include "foundation/qz_exception.h"
#include "foundation/qz_folder.h"
#include "foundation/read_xml.h"
#include "foundation/timing.h"
#include "modules/device_settings/device_settings_file.h"
#include "modules/device_settings/device_settings_maker.h"
#include "modules/framework/module_param.h"
#include "save/save_naming.h"
#include "session/device_type_lookup.h"

namespace vorlix {
namespace fs = boost::filesystem;

namespace {

constexpr int64_t kTurnSleepMs = 10;
constexpr const char* kSection = "deviceSettings";
constexpr int64_t kThrow = 1;
constexpr int64_t kLog = 0;

// Lower-cases the list and cuts it at each comma: "DEV1234,dev5678" gives dev1234 and dev5678.
// Neighbouring commas are not merged and an empty text gives one empty entry, so the result has at
// least one element. The lambda takes unsigned char because std::tolower is undefined for negative
// values other than EOF.
std::vector<std::string> splitDevices(std::string text) {
  std::transform(text.begin(), text.end(), text.begin(), [](unsigned char c) { return std::tolower(c); });
  std::vector<std::string> devices;
  boost::split(devices, text, [](char c) { return c == ','; });
  return devices;
}

}  // namespace

DeviceSettingsSave::DeviceSettingsSave(threading::ExceptionCarrier& carrier, ClientSession& session,
                                       const std::string& directory, const std::string& saveContext)
    : BasicCoreModule("deviceSettings", carrier, session, directory, saveContext),
      directory_(defaultDirectory()),
      sleep_(sleepMilliseconds) {
  ModuleParamRegistrar params = registrar();
  params.makeString(deviceParam_, "device", device_, this, &DeviceSettingsSave::onChangeDevice, 0);
  params.makeInt(finishedParam_, "finished", ModuleParamLimits<int64_t>{0, 1}, 0, ModuleParam::kReadOnly);
  params.makeString(pathParam_, "path", directory_, this, &DeviceSettingsSave::updateFilePath, 0);
  params.makeString(fileNameParam_, "filename", fileName_, this, &DeviceSettingsSave::updateFilePath, 0);
  // There is no change handler here: the text is not checked by this class when it is set, only
  // compared in runCommand.
  params.makeString(commandParam_, "command", std::string(), command_, 0);
  params.makeInt(throwOnErrorParam_, "throwonerror", ModuleParamLimits<int64_t>{0, 2}, kThrow, 0);
  params.makeString(errorTextParam_, "errortext", std::string(), std::make_unique<ModuleValueRefVoid<std::string>>(),
                    {}, ModuleParam::kReadOnly);
  // From the defaults, so that a save or load before any change of path or
  // filename uses <default folder>/settings.xml rather than an empty path.
  updateFilePath();
}

DeviceSettingsSave::~DeviceSettingsSave() = default;

// Static because the constructor calls it in its initializer list, before directory_ has a value.
std::string DeviceSettingsSave::defaultDirectory() {
  return QzFolder::makeProductPath("WebServer", QzFolder::qzFolder(QzFolder::userSettings), "setting").string();
}

void DeviceSettingsSave::onLoopStart() { setPriorityOfCurrentThread(normal); }

double DeviceSettingsSave::doProgress() { return 0.0; }

// The count of ended commands serves as the timestamp, so a failed command moves it just as a
// successful one does.
bool DeviceSettingsSave::doTimestamp(uint64_t& lastSeen) {
  return doTimestampHelper(lastSeen, completedCommands_.load());
}

void DeviceSettingsSave::readSpecifics(CoreNodeTree& tree) {
  // The module thread touches the nodes only while a command is pending or runs.
  if (!finishedFlag) return;
  // Clearing first keeps nodes already in the caller's tree from moving into collected_. After the
  // swap collected_ is empty, so a second read without a new command in between gets no nodes.
  tree.clear();
  tree.swap(collected_);
}

// The check comes before the parameter is touched, so a refused execute leaves `finished` as it
// was.
void DeviceSettingsSave::resetState() {
  if (device_.empty()) {
    VORLIX_THROW(QZAPIException("Device has not been set. The parameter " + deviceParam_->path() +
                                " must be set to a device ID in order for the device settings module to work."));
  }
  finishedParam_->set(int64_t{0}, false);
}

void DeviceSettingsSave::onChangeDevice() {
  if (!isDeviceList(device_)) {
    VORLIX_THROW(QZAPIException("One or more device serials in device list '" + device_ + "' is ill formed"));
  }
}

// Only the name with its extension goes through cleanSaveName, so separators in directory_ keep
// their meaning: "/tmp/a" and "lab" give /tmp/a/lab.xml.
void DeviceSettingsSave::updateFilePath() {
  filePath_ = fs::path(directory_) / cleanSaveName(fileName_ + ".xml");
}

void DeviceSettingsSave::run() {
  processCommands();
  if (!finishedFlag) {
    // Stays null when the command succeeds. endLoopWithFailure is called either way, and the test
    // after finishCommand decides whether the turn still reaches its pause.
    std::exception_ptr failure;
    // Everything is caught, because an exception leaving run() here would skip finishCommand and
    // the command would never count as finished.
    try {
      runCommand();
    } catch (...) {
      failure = std::current_exception();
    }
    // A failure is handed over before the command counts as finished, so that a
    // caller who sees it finished and looks for a failure finds this one. It
    // ends the loop, as any failure of a turn does.
    endLoopWithFailure(failure);
    finishCommand();
    if (failure) return;
  }
  sleep_(kTurnSleepMs);
}

void DeviceSettingsSave::runCommand() {
  const std::vector<std::string> devices = splitDevices(device_);
  // Every command starts from an empty collection, so that a command never
  // hands out or saves the values of an earlier one.
  collected_.clear();
  // A text that equals none of the three names runs nothing, raises no error and still ends as a
  // finished command.
  if (command_ == "read") {
    readSettings(devices);
  } else if (command_ == "save") {
    saveSettings(devices);
  } else if (command_ == "load") {
    loadSettings(devices);
  }
}

void DeviceSettingsSave::finishCommand() {
  {
    // Flag and counter change under one lock, so a thread that holds moduleMutex() sees both
    // changes or neither.
    std::lock_guard<std::mutex> guard(moduleMutex());
    finishedFlag = true;
    ++completedCommands_;
  }
  // Nothing may escape from here, since run() calls finishCommand outside its own try block.
  try {
    finishedParam_->set(int64_t{1}, false);
  } catch (...) {
    // The parameter has no callback; only allocation can fail here.
  }
  // Runs last and with the mutex released, so a hook that waits does not block callers who need
  // the lock.
  if (commandEndHook_) commandEndHook_();
}

void DeviceSettingsSave::setErrorText(const std::string& text) { errorTextParam_->set(text); }

// Mode 2 matches neither constant and simply returns, so callers must be able to go on, or return
// by themselves, after this call. Inside the try blocks of saveSettings and loadSettings a throw
// from here is caught again and reaches reportError.
void DeviceSettingsSave::errorOrException(const std::string& message) {
  const int64_t mode = throwOnErrorParam_->value();
  if (mode == kThrow) VORLIX_THROW(QZAPIException(message));
  if (mode == kLog) {
    VORLIX_LOG(error) << message;
  }
}

// The detail goes only into the exception or the log; errortext keeps the short sentence. It is
// set first because errorOrException may throw.
void DeviceSettingsSave::reportError(const std::string& message, const std::string& detail) {
  setErrorText(message + ".");
  errorOrException(message + ": " + detail);
}

void DeviceSettingsSave::readSettings(const std::vector<std::string>& devices) {
  try {
    for (const std::string& device : devices) {
      VORLIX_LOG(status) << "Getting device settings of /" << device;
      fetchDeviceSettings(session(), collected_, device);
      setErrorText("");
      // Checked after the fetch, so the first device is read even when an interrupt is already
      // requested. Nodes fetched so far stay in collected_.
      if (interruptRequested) return;
    }
  } catch (const QZException& error) {
    reportError("Error during device settings read-out", exceptionToString(error));
  }
}

// Builds the whole tree in memory and writes it once at the end. An exception while devices are
// fetched skips the write, so no half-built tree reaches the file.
void DeviceSettingsSave::saveSettings(const std::vector<std::string>& devices) {
  try {
    SettingsTree tree = readSettingsFile(filePath_);
    if (isUiOnlySettingsFile(tree)) {
      const std::string message =
          "Settings file " + filePath_.string() + " is an old format file containing only ui settings.";
      setErrorText(message);
      errorOrException(message);
      return;
    }
    // The tree comes from the present file, so whatever this call leaves in it is written back
    // beside the new sections.
    removeDeviceSections(tree);
    for (const std::string& device : devices) {
      if (interruptRequested) {
        VORLIX_LOG(warning) << "Saving of settings interrupted";
        // Leaves only the loop: the file is still written with the devices done so far. With three
        // devices and an interrupt after the first, it gets one new section.
        break;
      }
      // collected_ grows with each device, which is why settingsNodesToTree is also told which
      // device it is for.
      fetchDeviceSettings(session(), collected_, device);
      SettingsTree& section = addDeviceSection(tree);
      const DeviceType type = getDeviceType(session(), device);
      settingsDeviceToTree(section, type, device);
      settingsNodesToTree(section, collected_, device);
    }
    // The default folder may not exist yet.
    if (filePath_.has_parent_path()) {
      // With the error code overload a failure does not throw, and the write below is tried
      // regardless. An empty directory_ gives a bare file name without a parent, which the
      // condition above skips.
      boost::system::error_code ignored;
      fs::create_directories(filePath_.parent_path(), ignored);
    }
    ptreeToFile(tree, filePath_);
    setErrorText("");
  } catch (const QZException& error) {
    reportError("Error during saving of settings", exceptionToString(error));
  } catch (const std::exception& error) {
    reportError("Error saving settings", error.what());
  }
}

void DeviceSettingsSave::loadSettings(const std::vector<std::string>& devices) {
  try {
    boost::system::error_code statusError;
    const fs::file_status status = fs::status(filePath_, statusError);
    // An error while asking for the status is treated like a missing file. With throwonerror 1 the
    // catch below replaces this errortext by "Error during loading of settings."; with 0 or 2 the
    // specific text stays.
    if (statusError || status.type() == fs::file_not_found) {
      const std::string message = "Settings file " + filePath_.string() + " does not exist.";
      setErrorText(message);
      errorOrException(message);
      return;
    }
    SettingsTree tree = util::filesystem::readXml(filePath_, boost::property_tree::xml_parser::trim_whitespace);
    // A single device is matched by type, so settings saved from one device can be loaded into
    // another of the same type. Two or more are matched by serial, since a type could not tell two
    // equal devices apart.
    if (devices.size() == 1) {
      const std::string& device = devices.front();
      const DeviceType type = getDeviceType(session(), device);
      if (const auto section = findDeviceSection(tree, kSection, "deviceType", type.toString())) {
        settingsFromTree(session(), *section, device);
        setErrorText("");
      } else {
        const std::string message = "Settings file " + filePath_.string() +
                                    " does not contain suitable device settings for device " + device;
        setErrorText(message);
        errorOrException(message);
      }
      return;
    }
    for (const std::string& device : devices) {
      if (interruptRequested) return;
      if (const auto section = findDeviceSection(tree, kSection, "deviceSerial", device)) {
        settingsFromTree(session(), *section, device);
        setErrorText("");
      } else {
        const std::string message =
            "Settings file " + filePath_.string() + " does not contain device settings for device " + device;
        setErrorText(message);
        // With throwonerror 1 this ends the load, and devices earlier in the list keep what was
        // already written to them. Otherwise the loop goes on, and a later device that succeeds
        // empties errortext again.
        errorOrException(message);
      }
    }
  } catch (const QZException& error) {
    reportError("Error during loading of settings", exceptionToString(error));
  } catch (const std::exception& error) {
    reportError("Error loading settings", error.what());
  }
}

// The caller gets the base type; a dynamic_pointer_cast brings back the concrete module, as the
// tests do.
std::shared_ptr<CoreModule> makeDeviceSettingsModule(const ModuleMakerArguments& arguments) {
  return SharedMaker<DeviceSettingsSave>::make(arguments.carrier, arguments.session, arguments.directory,
                                               arguments.saveContext);
}

}  // namespace vorlix
