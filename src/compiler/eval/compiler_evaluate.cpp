#include "compiler/eval/eval_results.h"
#include "compiler/eval/evaluate_stand_in.h"
#include "compiler/frame/compiler.h"

namespace vorlix::compiler {

thread_local EvaluateStandIn evaluateStandIn;

std::shared_ptr<EvalResults> Compiler::evaluate(const std::shared_ptr<Expression>& node,
                                                const std::shared_ptr<Resources>& scope) {
  if (!node) {
    return nullptr;
  }
  return evaluateStandIn ? evaluateStandIn(*this, node, scope) : makeResults();
}

}  // namespace vorlix::compiler
