#include "compiler/schedule/asm_optimizer.h"

namespace vorlix::compiler {

thread_local StandInHook AsmOptimizer::standIn;

AsmOptimizer::AsmOptimizer(const DeviceConstants* constants, uint64_t flags) : constants_(constants), flags_(flags) {}

AsmList AsmOptimizer::optimizeAsmListPre(AsmList list) {
  callStandInHook(standIn, "optimizeAsmListPre");
  return list;
}

AsmList AsmOptimizer::optimizeAsmList(AsmList list) {
  callStandInHook(standIn, "optimizeAsmList");
  return list;
}

}  // namespace vorlix::compiler
