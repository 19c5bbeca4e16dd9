/*
 * Keeps modules, their sessions and a record of the making process in three maps under the same
 * handle. Creation makes the session, then the module that uses it, and add enters both; removal
 * retires the module, releases it and only then deletes its session. The maker record is asked
 * before a module is retired, so that entries from another process are let go of instead. No lock
 * is taken here, so calls that change the maps must not overlap with other calls.
 */
#include "session/module_registry.h"

#include <atomic>
#include <exception>
#include <vector>

#include "foundation/logger.h"
#include "foundation/qz_exception.h"
#include "foundation/report_unraised.h"
#include "session/client_session.h"

namespace vorlix {
namespace {

// Handles are never reused within the process, so a handle kept after its module
// was removed can never name another module; 0 is never a handle.
uint64_t nextModuleHandle() {
  // One counter serves all registries of the process, so two registries never give out the same
  // handle. The first fetch_add returns 0, which makes the first handle 1. Relaxed order is enough
  // because only the uniqueness of the number matters.
  static std::atomic<uint64_t> counter{0};
  return counter.fetch_add(1, std::memory_order_relaxed) + 1;
}

}  // namespace

ModuleRegistry::ModuleRegistry(std::string host, uint16_t port, QZAPIVersion_enum apiLevel,
                               std::string moduleBaseFolder, threading::ExceptionCarrier* carrier,
                               ModuleConnectionKind connectionKind)
    : host_(std::move(host)),
      port_(port),
      apiLevel_(apiLevel),
      moduleBaseFolder_(std::move(moduleBaseFolder)),
      carrier_(carrier),
      connectionKind_(connectionKind) {}

ModuleRegistry::~ModuleRegistry() {
  // Has to come before the loop below, which would otherwise retire modules whose threads do not
  // exist in this process.
  letGoOfThoseMadeElsewhere();
  for (auto& [handle, module] : modules_) {
    // Each module has its own try block, so one failed join does not keep the others from being
    // retired, and no exception leaves the destructor, which would end the program.
    try {
      reportUnraised(module->retire(), "Saves failed as module " + module->getName() + " went");
    } catch (const std::exception& error) {
      VORLIX_LOG(error) << "Module " << module->getName() << " (" << handle << ") did not end: " << error.what();
    } catch (...) {
      VORLIX_LOG(error) << "Module " << module->getName() << " (" << handle << ") did not end.";
    }
  }
  for (auto& [handle, module] : modules_) {
    // A module whose thread still runs keeps using its session: that session is
    // left open rather than deleted under the thread.
    if (module->isRunning()) {
      auto session = sessions_.find(handle);
      if (session != sessions_.end()) {
        VORLIX_LOG(error) << "The session of module " << handle << " is left open: its thread did not end.";
        // release() leaves a null pointer in the map, so sessions_.clear() below deletes nothing
        // for this handle.
        static_cast<void>(session->second.release());
      }
    }
  }
  // Modules use their sessions, so they are released first.
  modules_.clear();
  sessions_.clear();
}

uint64_t ModuleRegistry::add(std::unique_ptr<ClientSession> session, std::shared_ptr<CoreModule> module) {
  const uint64_t handle = nextModuleHandle();
  makers_.emplace(handle, MakerProcess());
  sessions_.emplace(handle, std::move(session));
  modules_.emplace(handle, std::move(module));
  return handle;
}

bool ModuleRegistry::madeHere(uint64_t handle) const {
  // A handle without a record counts as made here; findMadeHere then still gives empty for it,
  // because find does not know it either.
  const auto found = makers_.find(handle);
  return found == makers_.end() || found->second.isThisProcess();
}

// Each map is looked up on its own, so a handle that is missing from one of them is still cleared
// from the others.
void ModuleRegistry::letGo(uint64_t handle) noexcept {
  const auto module = modules_.find(handle);
  if (module != modules_.end()) {
    leaveBehind(std::move(module->second));
    modules_.erase(module);
  }
  const auto session = sessions_.find(handle);
  if (session != sessions_.end()) {
    leaveBehind(session->second);
    sessions_.erase(session);
  }
  makers_.erase(handle);
}

void ModuleRegistry::letGoOfThoseMadeElsewhere() noexcept {
  for (auto found = makers_.begin(); found != makers_.end();) {
    const uint64_t handle = found->first;
    const bool elsewhere = !found->second.isThisProcess();
    ++found;  // letGo erases the entry of `handle` only
    if (elsewhere) letGo(handle);
  }
}

uint64_t ModuleRegistry::createModule(CoreModuleType type) {
  // The session comes first because the module is built on a reference to it. When makeCoreModule
  // throws, the local pointer deletes the session again.
  std::unique_ptr<ClientSession> session = makeModuleSession(host_, port_, apiLevel_, connectionKind_);
  std::shared_ptr<CoreModule> module = makeCoreModule(type, *carrier_, *session, std::string(), moduleBaseFolder_);
  return add(std::move(session), std::move(module));
}

uint64_t ModuleRegistry::createRecorder(double duration, uint32_t flags) {
  std::unique_ptr<ClientSession> session = makeModuleSession(host_, port_, apiLevel_, connectionKind_);
  std::shared_ptr<CoreModule> module =
      makeRecorderModule(*carrier_, *session, duration, flags, std::string(), moduleBaseFolder_);
  return add(std::move(session), std::move(module));
}

std::shared_ptr<CoreModule> ModuleRegistry::find(uint64_t handle) const {
  const auto found = modules_.find(handle);
  // The caller shares ownership, so the module object outlives its removal for as long as the
  // pointer is held; the session is not shared and goes with its entry.
  return found == modules_.end() ? nullptr : found->second;
}

std::shared_ptr<CoreModule> ModuleRegistry::findMadeHere(uint64_t handle) const {
  return madeHere(handle) ? find(handle) : nullptr;
}

std::exception_ptr ModuleRegistry::removeModule(uint64_t handle) {
  const auto found = modules_.find(handle);
  if (found == modules_.end()) return nullptr;
  if (!madeHere(handle)) {
    letGo(handle);
    return nullptr;
  }
  // Nothing is erased before retire returns: when it throws, all three entries are still there and
  // removal can be tried again.
  std::exception_ptr failedSaves = found->second->retire();
  modules_.erase(found);
  sessions_.erase(handle);
  makers_.erase(handle);
  return failedSaves;
}

void ModuleRegistry::prepareToRetireAll() {
  for (auto& [handle, module] : modules_) {
    if (madeHere(handle)) module->prepareToRetire();
  }
}

void ModuleRegistry::stopAll() {
  for (auto& [handle, module] : modules_) {
    if (madeHere(handle)) module->stop();
  }
}

std::exception_ptr ModuleRegistry::stopAndClear() {
  letGoOfThoseMadeElsewhere();
  std::vector<std::exception_ptr> failedSaves;
  try {
    // The results are collected as they come and joined into one failure at the end, so a module
    // with failed saves does not stop the others from being retired.
    for (auto& [handle, module] : modules_) failedSaves.push_back(module->retire());
  } catch (...) {
    // What the modules retired so far wrote is written; only their failures
    // would be lost with this one.
    reportUnraised(combineFailures(failedSaves), "Saves failed as modules went");
    // Those that stay raise their failed saves again as running modules do.
    for (auto& [handle, module] : modules_) module->cancelRetire();
    throw;
  }
  // Reached only once every retire has returned, so no session is deleted while a later module
  // could still fail to join.
  modules_.clear();
  sessions_.clear();
  makers_.clear();
  return combineFailures(failedSaves);
}

}  // namespace vorlix
