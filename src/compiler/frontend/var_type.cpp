#include "compiler/frontend/var_type.h"

namespace vorlix::compiler {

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

}  // namespace vorlix::compiler
