// What the evaluation of one syntax-tree node yields: its values, the asm entries
// it produced, whether a return was met, its scheduling node and a source-like
// text. Parents combine the results of their children. Used by the compiling
// thread; an empty pointer stands for no result.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "compiler/asm/asm_entry.h"
#include "compiler/frame/value.h"
#include "compiler/frontend/var_type.h"
#include "compiler/scope/eval_result_value.h"

namespace vorlix::compiler {

struct Waveform;

struct EvalResults {
  std::vector<EvalResultValue> values;
  AsmList asmEntries;
  bool returnFlag = false;
  std::shared_ptr<Node> node;            // first scheduling node of the chain
  std::shared_ptr<Waveform> waveform;    // produced by a built-in call
  std::string text;                      // source-like text of the node
  int32_t elementId = -1;                // timing element, -1 when none
  std::shared_ptr<EvalResults> elementReference;  // set by an array element read
};

// A new, empty results.
inline std::shared_ptr<EvalResults> makeResults() { return std::make_shared<EvalResults>(); }

}  // namespace vorlix::compiler
