// The check that the running interpreter is the one the extension was built for.
#pragma once

#include <optional>
#include <string>

namespace vorlix {

// The version ("3.11") of the interpreter the extension was built for.
const char* builtForPythonVersion() noexcept;

// Nothing when the running interpreter's version text begins with `builtFor`
// and does not go on with a digit (3.11.2 fits 3.11, 3.110 does not); otherwise
// the ImportError text that refuses the import.
std::optional<std::string> interpreterVersionMismatch(const std::string& builtFor, const std::string& running);

}  // namespace vorlix
