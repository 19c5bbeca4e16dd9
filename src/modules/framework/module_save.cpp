#include "modules/framework/module_save.h"

#include <mutex>
#include <utility>

#include "foundation/device_type.h"
#include "foundation/exception_carrier.h"
#include "foundation/logger.h"
#include "foundation/qz_exception.h"
#include "foundation/text_utils.h"
#include "modules/framework/basic_core_module.h"
#include "modules/framework/module_param.h"
#include "modules/framework/module_param_registrar.h"
#include "save/file_format_properties.h"
#include "save/save_background.h"
#include "save/save_naming.h"

namespace vorlix {
namespace {

std::atomic<int64_t> saveThreadJoinTimeoutMs{ModuleSave::kJoinTimeoutMs};

}  // namespace

void ModuleSave::setJoinTimeoutForTesting(std::chrono::milliseconds timeout) noexcept {
  saveThreadJoinTimeoutMs = timeout.count();
}

ModuleSave::ModuleSave(threading::ExceptionCarrier& carrier, BasicCoreModule& module, std::string& directory,
                       const std::string& defaultFileName, std::string moduleTag)
    : module_(module),
      carrier_(carrier),
      saveBackground_(detail::SaveBackground::make(detail::saveBackgroundName(module.getName()), carrier,
                                                   saveThreadJoinTimeoutMs.load())),
      directory_(directory),
      fileName_(defaultFileName),
      moduleTag_(std::move(moduleTag)) {
  ModuleParamRegistrar registrar = module.registrar();
  constexpr int32_t kFlags = ModuleParam::kNormal;
  registrar.makeUIntRef(fileFormatParam_, "save/fileformat", {kSaveFormatMat, kSaveFormatHdf5}, fileFormat_, kFlags);
  registrar.makeString(directoryParam_, "save/directory", directory_,
                       std::make_unique<ModuleValueRef<std::string>>(&directory_),
                       [&module] { module.resetIfRunning(); }, kFlags);
  registrar.makeString(fileNameParam_, "save/filename", fileName_, this, &ModuleSave::onFileNameChange, kFlags);
  registrar.makeString(csvSeparatorParam_, "save/csvseparator", csvSeparator_, csvSeparator_, kFlags);
  registrar.makeString(csvLocaleParam_, "save/csvlocale", csvLocale_, csvLocale_, kFlags);
  registrar.makeInt(saveParam_, "save/save", {0, 1}, 0, std::make_unique<ModuleValueRefVoid<long long>>(),
                    [this] { onSaveChange(); }, kFlags);
  registrar.makeBoolRef(saveOnReadParam_, "save/saveonread", {0, 1}, saveOnReadEnabled_, kFlags);
  module.attachSave(this);
}

ModuleSave::~ModuleSave() {
  module_.attachSave(nullptr);
  try {
    saveBackground_->stopAndWait();
  } catch (const std::exception& error) {
    VORLIX_LOG(error) << error.what();
  }
}

void ModuleSave::start() {
  // A module started again after its loop ended (by a failure or a stop) finds
  // its save thread stopped with it: that one is joined before it starts anew.
  if (saveBackground_->isStopped()) saveBackground_->stopAndJoin();
  module_.addChild(saveBackground_);
}

void ModuleSave::onSaveChange() {
  const bool requested = saveParam_->value() != 0;
  saveRequested_ = requested;
  idle_ = !requested;
  // The data are taken as they are now, queued at the end of the turn: a read
  // that follows the request must not take them away before.
  if (requested && results_ != nullptr) {
    capture(*results_, requestCopy_);
    captured_ = true;
  } else if (!requested) {
    requestCopy_.clear();
    captured_ = false;
  }
}

void ModuleSave::onFileNameChange() {
  // The name as the folders will show it: XML-escaped, without path separators.
  std::string clean = fileName_;
  escapeXml(clean);
  removePathSeparators(clean);
  // Only the name of the next save changes: the measurement goes on.
  if (clean != fileNameParam_->value()) fileNameParam_->set(clean, true);
}

FileFormatProperties ModuleSave::properties() const {
  return FileFormatProperties(static_cast<int32_t>(fileFormat_), csvSeparator_, csvLocale_, directory_);
}

void ModuleSave::queue(const CoreNodeTree& results, const DeviceType& deviceType) {
  resultCopy_.clear();
  copyNodeTree(results, resultCopy_);
  saveBackground_->push(resultCopy_, fileName_, properties(), moduleTag_, deviceType);
}

void ModuleSave::capture(const CoreNodeTree& results, CoreNodeTree& copy) {
  copy.clear();
  {
    // A finished module's read takes its results under this mutex.
    std::lock_guard<std::mutex> guard(module_.moduleMutex());
    if (detail::holdsDeviceData(results)) copyNodeTree(results, copy);
  }
  if (copy.empty()) {
    std::lock_guard<std::mutex> guard(keptMutex_);
    copyNodeTree(kept_, copy);
  }
}

void ModuleSave::requestSave() {
  // Outstanding from now on, as a save on read is: save/save reads 1 until
  // every save of the module is written.
  saveParam_->storeValue(1);
  idle_ = false;
  if (results_ == nullptr) {
    waitingForResults_.push_back({fileName_, properties()});
    return;
  }
  CoreNodeTree copy;
  capture(*results_, copy);
  saveBackground_->push(copy, fileName_, properties(), moduleTag_, deviceType_);
}

void ModuleSave::keepRead(const CoreNodeTree& tree) {
  CoreNodeTree kept;
  for (const auto& [path, node] : tree) {
    if (node && detail::isDevicePath(path)) kept.emplace(path, node);
  }
  if (!detail::holdsDeviceData(kept)) return;
  std::lock_guard<std::mutex> guard(keptMutex_);
  kept_ = std::move(kept);
}

void ModuleSave::process(const CoreNodeTree& results, const DeviceType& deviceType) {
  results_ = &results;
  if (!(deviceType_ == deviceType)) deviceType_ = deviceType;
  if (!module_.measurementFinished()) {
    // Running again: what an earlier read took belongs to the last measurement.
    std::lock_guard<std::mutex> guard(keptMutex_);
    kept_.clear();
  }
  queueRequested(results, deviceType);
  settle();
}

void ModuleSave::serveWithoutLoop(SaveThreadWait wait) {
  // The save thread stopped with the module's loop; it may still be writing.
  try {
    if (wait == SaveThreadWait::untilEnded) {
      saveBackground_->stopAndWait();
    } else {
      saveBackground_->stopAndJoin();
    }
  } catch (const std::exception& error) {
    VORLIX_LOG(warning) << error.what();
    return;
  }
  const CoreNodeTree none;
  queueRequested(results_ != nullptr ? *results_ : none, deviceType_);
  saveBackground_->writeQueued();
  settle();
}

std::exception_ptr ModuleSave::takeKeptFailures() {
  std::vector<std::exception_ptr> kept;
  {
    std::lock_guard<std::mutex> guard(module_.moduleMutex());
    // Written by now but not yet handed on: the saves the loop's last turn left.
    for (const std::exception_ptr& failure : saveBackground_->takeFailures()) keptFailures_.push_back(failure);
    kept.swap(keptFailures_);
    keepFailures_ = false;
  }
  return combineFailures(kept);
}

void ModuleSave::stopKeepingFailures() {
  std::lock_guard<std::mutex> guard(module_.moduleMutex());
  keepFailures_ = false;
  for (const std::exception_ptr& failure : std::exchange(keptFailures_, {})) carrier_.push(failure);
  for (const std::exception_ptr& failure : saveBackground_->takeFailures()) carrier_.push(failure);
}

void ModuleSave::queueRequested(const CoreNodeTree& results, const DeviceType& deviceType) {
  for (const NamedRequest& request : std::exchange(waitingForResults_, {})) {
    CoreNodeTree copy;
    capture(results, copy);
    saveBackground_->push(copy, request.fileName, request.properties, moduleTag_, deviceType);
  }
  if (!saveRequested_) return;
  if (!captured_) capture(results, requestCopy_);
  saveBackground_->push(requestCopy_, fileName_, properties(), moduleTag_, deviceType);
  requestCopy_.clear();
  captured_ = false;
  saveRequested_ = false;
}

void ModuleSave::settle() {
  // The count is read under the lock that a lookup save holds while it queues, so
  // that a request queued just now is never taken for written. A failed save
  // reaches the module's caller at its next call: the failure is handed over
  // before save/save drops, so whoever sees 0 also sees the failure.
  std::lock_guard<std::mutex> guard(module_.moduleMutex());
  const uint64_t outstanding = saveBackground_->queuedCount();
  for (const std::exception_ptr& failure : saveBackground_->takeFailures()) {
    if (keepFailures_) {
      keptFailures_.push_back(failure);
    } else {
      carrier_.push(failure);
    }
  }
  if (outstanding == 0 && !idle_) {
    idle_ = true;
    saveParam_->storeValue(0);
  }
}

void ModuleSave::saveOnRead(const CoreNodeTree& results, const DeviceType& deviceType) {
  // A read that brings nothing has nothing to save: no folder, no failure.
  if (!saveOnReadEnabled_ || !detail::holdsDeviceData(results)) return;
  saveParam_->storeValue(1);
  idle_ = false;
  queue(results, deviceType);
}

void ModuleSave::saveLookup(const CoreNodeTree& tree, const std::string& fileName,
                            const FileFormatProperties& properties, const DeviceType& deviceType) {
  FileFormatProperties copy = properties;
  {
    // The directory is written by its parameter on the module thread.
    std::lock_guard<std::mutex> guard(module_.paramMutex());
    copy.directory = directory_;
  }
  // Checked, queued and marked outstanding in one step as process sees it.
  std::lock_guard<std::mutex> guard(module_.moduleMutex());
  if (!isAutosaveMode(properties.mode) && !idle_) return;
  saveBackground_->pushLookup(tree, fileName, copy, moduleTag_, deviceType);
  idle_ = false;
}

}  // namespace vorlix
