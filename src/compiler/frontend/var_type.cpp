/*
 * Gives types and kinds their printed names and works out the type and kind of a combination.
 * Types are combined through a table, after a range check that throws; kinds follow a fixed
 * precedence and are not checked. The name functions accept any value, which the error path of
 * combineVarTypes relies on.
 */
#include "compiler/frontend/var_type.h"

#include "compiler/frame/compiler_exceptions.h"
#include "compiler/frame/error_messages.h"

namespace vorlix::compiler {
namespace {

// Covers the values 0 to 6 of VarType. A new type needs a larger count, a row and a column.
constexpr int kTypeCount = 7;

// Rows: the left operand; columns: the right operand; both in the order notype,
// void, var, string, const, wave, cvar.
constexpr VarType kCombined[kTypeCount][kTypeCount] = {
    {VarType::notype, VarType::void_, VarType::var, VarType::string, VarType::const_, VarType::wave, VarType::cvar},
    {VarType::void_, VarType::void_, VarType::var, VarType::string, VarType::var, VarType::wave, VarType::var},
    {VarType::var, VarType::void_, VarType::var, VarType::string, VarType::var, VarType::wave, VarType::var},
    {VarType::string, VarType::void_, VarType::var, VarType::string, VarType::string, VarType::wave, VarType::string},
    {VarType::const_, VarType::void_, VarType::var, VarType::wave, VarType::const_, VarType::wave, VarType::cvar},
    {VarType::wave, VarType::void_, VarType::var, VarType::wave, VarType::wave, VarType::wave, VarType::wave},
    {VarType::cvar, VarType::void_, VarType::var, VarType::wave, VarType::cvar, VarType::wave, VarType::cvar},
};

// A cast can put any integer into a VarType, and the value is used as an array index.
bool known(VarType type) {
  const auto value = static_cast<int32_t>(type);
  return value >= 0 && value < kTypeCount;
}

}  // namespace

std::string varTypeName(VarType type) {
  switch (type) {
    case VarType::void_:
      return "void";
    case VarType::var:
      return "var";
    case VarType::string:
      return "string";
    case VarType::const_:
      return "const";
    case VarType::wave:
      return "wave";
    case VarType::cvar:
      return "cvar";
    default:
      return "notype";
  }
}

std::string valueKindName(ValueKind kind) {
  switch (kind) {
    case ValueKind::boolean:
      return "bool";
    case ValueKind::arg:
      return "arg";
    case ValueKind::vect:
      return "vect";
    default:
      return "none";
  }
}

// void with const reads row 1, column 4 and gives var; const with void reads row 4, column 1 and
// gives void.
VarType combineVarTypes(VarType a, VarType b) {
  if (!known(a) || !known(b)) {
    throw VarTypeException(ErrorMessages::format(141, varTypeName(a), varTypeName(b)));
  }
  return kCombined[static_cast<int32_t>(a)][static_cast<int32_t>(b)];
}

ValueKind combineValueKinds(ValueKind a, ValueKind b) {
  if (a == ValueKind::none) {
    return b;
  }
  if (b == ValueKind::none) {
    return a;
  }
  if (a == ValueKind::arg || b == ValueKind::arg) {
    return ValueKind::arg;
  }
  if (a == ValueKind::boolean || b == ValueKind::boolean) {
    return ValueKind::boolean;
  }
  // Reached when neither side is none, arg or boolean, so two element references combine to none,
  // not to vect.
  return ValueKind::none;
}

}  // namespace vorlix::compiler
