// ModuleRegistry: the modules created through one session facade, each with a
// session of its own to the facade's data server, under 64-bit handles.
//
// A module and its session belong to the process that made them. In a process
// made by fork the modules of the parent have no thread: removing one there
// (removeModule, stopAndClear, the destructor) lets go of it and its session
// untouched (leaveBehind), without stopping, joining or retiring it, so that
// the child neither waits for the parent's threads nor writes the parent's
// saves nor closes its connections; stopAll and prepareToRetireAll pass over
// it. The modules the child made are ended as anywhere.
#pragma once

#include <cstdint>
#include <exception>
#include <memory>
#include <string>
#include <unordered_map>

#include "foundation/maker_process.h"
#include "nodedata/qz_api_version.h"
#include "session/core_module.h"
#include "session/core_module_factory.h"

namespace vorlix {

class ClientSession;

namespace threading {
class ExceptionCarrier;
}

class ModuleRegistry {
 public:
  // Module sessions are made for host, port and API level as a facade connected
  // with the given kind has them made (makeModuleSession); every module gets the
  // carrier and the base folder.
  ModuleRegistry(std::string host, uint16_t port, QZAPIVersion_enum apiLevel, std::string moduleBaseFolder,
                 threading::ExceptionCarrier* carrier, ModuleConnectionKind connectionKind);
  // Modules still registered are retired (stopped, joined, their accepted saves
  // written) and released before their sessions are deleted; what fails is
  // reported as reportUnraised says.
  ~ModuleRegistry();
  ModuleRegistry(const ModuleRegistry&) = delete;
  ModuleRegistry& operator=(const ModuleRegistry&) = delete;

  // Opens the module's session, makes and starts the module, and registers both.
  // Nothing is registered when either fails.
  uint64_t createModule(CoreModuleType type);
  uint64_t createRecorder(double duration, uint32_t flags);

  // The module of a handle; empty for an unknown handle.
  std::shared_ptr<CoreModule> find(uint64_t handle) const;
  // The module of a handle when this process made it; empty otherwise.
  std::shared_ptr<CoreModule> findMadeHere(uint64_t handle) const;
  // Retires the module (CoreModule::retire), releases it, then deletes its
  // session; returns the failures of the saves written as it went (empty when
  // none). An unknown handle does nothing; a failed join is raised and leaves
  // both registered. A module made by another process is let go of (empty).
  [[nodiscard]] std::exception_ptr removeModule(uint64_t handle);
  // Tells every module that it is about to be retired (prepareToRetire): the
  // failures of its saves from now on are kept for its retire.
  void prepareToRetireAll();
  // Asks every module to stop, without waiting.
  void stopAll();
  // Retires every module, then releases all modules and then deletes all
  // sessions; returns the failures of the saves written as they went, one
  // failure standing for all (empty when none). A failed join is raised at once
  // and erases nothing; the save failures of the modules retired before it are
  // then reported as reportUnraised says, and every module stays as it was
  // before it was prepared to retire (cancelRetire).
  [[nodiscard]] std::exception_ptr stopAndClear();

  size_t size() const noexcept { return modules_.size(); }
  ModuleConnectionKind connectionKind() const noexcept { return connectionKind_; }

 private:
  uint64_t add(std::unique_ptr<ClientSession> session, std::shared_ptr<CoreModule> module);
  bool madeHere(uint64_t handle) const;
  // Removes the module of a handle with its session without ending either.
  void letGo(uint64_t handle) noexcept;
  // Lets go of every module another process made.
  void letGoOfThoseMadeElsewhere() noexcept;

  std::unordered_map<uint64_t, std::shared_ptr<CoreModule>> modules_;
  std::unordered_map<uint64_t, std::unique_ptr<ClientSession>> sessions_;
  std::unordered_map<uint64_t, MakerProcess> makers_;
  std::string host_;
  uint16_t port_;
  QZAPIVersion_enum apiLevel_;
  std::string moduleBaseFolder_;
  threading::ExceptionCarrier* carrier_;
  ModuleConnectionKind connectionKind_;
};

}  // namespace vorlix
