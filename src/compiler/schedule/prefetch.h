// Waveform prefetch scheduling: builds the scheduling tree from the evaluated
// program, places waveform loads ahead of plays, checks that the waveforms fit and
// writes the scheduled tree back as asm entries. A stand-in so far (see
// frame/stand_in.h): it keeps its root and passes the list through. One per
// compilation, used by its thread.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "compiler/asm/asm_entry.h"
#include "compiler/frame/stand_in.h"

namespace vorlix::compiler {

class AsmCommands;
class CancelCallback;
class Resources;
struct AWGCompilerConfig;
struct DeviceConstants;
struct Waveform;

class Prefetch {
 public:
  using Warning = std::function<void(const std::string&)>;

  Prefetch(const AWGCompilerConfig& config, const DeviceConstants& constants, std::shared_ptr<AsmCommands> asmCommands,
           std::shared_ptr<Resources> globalScope, Warning warning);

  void setCancelCallback(std::weak_ptr<CancelCallback> callback);
  // Makes the node and the load entry the root of the scheduling tree.
  void addRoot(std::shared_ptr<Node> node, const AsmEntry& load);
  // Throws QZAWGCompilerException on a scheduling error.
  void build();
  // The waveforms the program of that core uses.
  std::vector<std::shared_ptr<Waveform>> usedWaveforms(uint64_t coreIndex);
  void assignAllocation();
  // Throws QZAWGCompilerException when the waveforms do not fit.
  void checkMemory();
  // Writes the scheduling tree to standard output.
  void print() const;
  // The asm list written back from the scheduled tree; throws
  // QZAWGCompilerException on failure. Takes the list over.
  AsmList generateAsm(AsmList list);
  uint32_t getChannelMask() const;
  bool hasFlaggedPlay() const;

  static thread_local StandInHook standIn;

 private:
  std::weak_ptr<CancelCallback> cancelCallback_;
  std::shared_ptr<Node> root_;
};

}  // namespace vorlix::compiler
