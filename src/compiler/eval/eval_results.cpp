#include "compiler/eval/eval_results.h"

namespace vorlix::compiler {

void setElementId(AsmList& list, int32_t id) {
  for (AsmEntry& entry : list) {
    entry.elementId = id;
  }
}

void EvalResults::setElementId(int32_t id) {
  compiler::setElementId(asmEntries, id);
  elementId = id;
}

}  // namespace vorlix::compiler
