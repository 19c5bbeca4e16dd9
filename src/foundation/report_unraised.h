// Reporting a failure that no call is left to raise.
#pragma once

#include <exception>
#include <string>

namespace vorlix {

// Reports a failure where nothing can raise it (the destruction of a session
// facade, the end of the program): logged at error and, while the log is off,
// written to standard error, after `context`. Nothing for an empty pointer;
// never throws.
void reportUnraised(const std::exception_ptr& failure, const std::string& context) noexcept;

}  // namespace vorlix
