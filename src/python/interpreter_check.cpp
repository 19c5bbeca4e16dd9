/*
 * Forms the version text of the Python headers this code is compiled with and compares version
 * texts purely as strings, without asking the interpreter anything.
 */
#include "python/interpreter_check.h"

#include <Python.h>

// Two levels are needed: the outer macro lets PY_MAJOR_VERSION expand to its number before #
// quotes it. With one level the text would be the macro's name.
#define VORLIX_STRINGIFY2(x) #x
#define VORLIX_STRINGIFY(x) VORLIX_STRINGIFY2(x)

namespace vorlix {

const char* builtForPythonVersion() noexcept {
  return VORLIX_STRINGIFY(PY_MAJOR_VERSION) "." VORLIX_STRINGIFY(PY_MINOR_VERSION);
}

std::optional<std::string> interpreterVersionMismatch(const std::string& builtFor, const std::string& running) {
  // compare stops at the end of the shorter text, so "3" against "3.11" is simply unequal.
  const bool prefix = running.compare(0, builtFor.size(), builtFor) == 0;
  const bool digitFollows =
      running.size() > builtFor.size() && running[builtFor.size()] >= '0' && running[builtFor.size()] <= '9';
  if (prefix && !digitFollows) return std::nullopt;
  return "Python version mismatch: module was compiled for Python " + builtFor +
         ", but the interpreter version is incompatible: " + running + ".";
}

}  // namespace vorlix
