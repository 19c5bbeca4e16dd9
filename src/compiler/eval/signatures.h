// The signature texts that match calls to function definitions: "(" + the type
// names joined by ", " + ")". Pure; any thread; nothing throws beyond allocation.
#pragma once

#include <memory>
#include <string>

namespace vorlix::compiler {

struct EvalResults;
struct Expression;

// The declared types of a definition's parameters (a parameter list, one
// parameter or none); "()" without parameters, also for "(void)".
std::string parameterSignature(const std::shared_ptr<Expression>& parameters);
// The types of a call's argument values; "()" for arguments without values, ""
// for a call without an argument node.
std::string argumentSignature(const std::shared_ptr<EvalResults>& arguments);

}  // namespace vorlix::compiler
