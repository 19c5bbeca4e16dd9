// Rewrites the working asm list before scheduling (optimizeAsmListPre) and after
// it (optimizeAsmList). A stand-in so far (see frame/stand_in.h): both passes
// return the list unchanged. One per compilation, used by its thread.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "compiler/asm/asm_entry.h"
#include "compiler/frame/stand_in.h"

namespace vorlix::compiler {

class CancelCallback;
struct DeviceConstants;

class AsmOptimizer {
 public:
  using Report = std::function<void(const std::string& text, int line)>;

  AsmOptimizer(const DeviceConstants* constants, uint64_t flags);

  // Takes the list over: the compiler hands on its working list without a copy.
  AsmList optimizeAsmListPre(AsmList list);
  // Throws OptimizeException when register allocation fails. Takes the list over.
  AsmList optimizeAsmList(AsmList list);

  Report onError;  // records an error at the line (the current line when negative)
  Report onInfo;   // records an info likewise
  std::weak_ptr<CancelCallback> cancel;

  static thread_local StandInHook standIn;

 private:
  [[maybe_unused]] const DeviceConstants* constants_;
  [[maybe_unused]] uint64_t flags_;
};

}  // namespace vorlix::compiler
