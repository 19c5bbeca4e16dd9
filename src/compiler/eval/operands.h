// Small helpers the evaluation files share: the children of a node, tests on the
// values of a results,
// 32-bit immediate arithmetic without signed overflow, and the numeric equality of
// folded values. Pure; any thread.
#pragma once

#include <cstdint>
#include <string>

#include "compiler/eval/eval_results.h"
#include "compiler/frontend/expression.h"

namespace vorlix::compiler::eval {

// The child at the index; null when the node has fewer children.
inline const std::shared_ptr<Expression>& child(const std::shared_ptr<Expression>& node, size_t index) {
  static const std::shared_ptr<Expression> none;
  return index < node->children.size() ? node->children[index] : none;
}

// Exactly one value, of that type.
inline bool isSingle(const EvalResults& results, VarType type) {
  return results.values.size() == 1 && results.values.front().type == type;
}
// Exactly one value, a const or a cvar.
inline bool isConstLike(const EvalResults& results) {
  return isSingle(results, VarType::const_) || isSingle(results, VarType::cvar);
}
// The register of the last value; 0 when there is none.
inline int32_t lastRegister(const EvalResults& results) {
  return results.values.empty() ? 0 : results.values.back().reg;
}
// The type name of the single value; "notype" unless there is exactly one.
inline std::string typeName(const EvalResults& results) { return varTypeName(results.singleVarType()); }

// -v and a - b on 32-bit immediates, wrapping as the sequencer's registers do.
constexpr int32_t negateWrapped(int32_t value) {
  return static_cast<int32_t>(0U - static_cast<uint32_t>(value));
}
constexpr int32_t subtractWrapped(int32_t a, int32_t b) {
  return static_cast<int32_t>(static_cast<uint32_t>(a) - static_cast<uint32_t>(b));
}

// Two numbers (int, unsigned, bool, double) compare as doubles with the
// tolerance of Value equality; anything else compares as Value equality does.
// Throws ValueException for two none Values.
bool numericallyEqual(const Value& a, const Value& b);

}  // namespace vorlix::compiler::eval
