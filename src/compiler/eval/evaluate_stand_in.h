// Until the evaluator exists, Compiler::evaluate gives an empty results for every
// node, or what this per-thread hook gives (tests use it to make the evaluation
// report, throw or produce entries).
#pragma once

#include <functional>
#include <memory>

namespace vorlix::compiler {

class Compiler;
class Resources;
struct EvalResults;
struct Expression;

using EvaluateStandIn = std::function<std::shared_ptr<EvalResults>(
    Compiler& compiler, const std::shared_ptr<Expression>& node, const std::shared_ptr<Resources>& scope)>;

extern thread_local EvaluateStandIn evaluateStandIn;

}  // namespace vorlix::compiler
