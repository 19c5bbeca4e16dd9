/*
 * Turns a captured exception into text for the log or standard error.
 */
#include "foundation/report_unraised.h"

#include <iostream>

#include "foundation/logger.h"
#include "foundation/qz_exception.h"

namespace vorlix {

void reportUnraised(const std::exception_ptr& failure, const std::string& context) noexcept {
  if (!failure) return;
  // Making the text or logging it may throw, which would end the program here.
  try {
    const std::string text = failureText(failure);
    VORLIX_LOG(error) << context << ": " << text;
    if (!logging::isLoggingEnabled()) std::cerr << "Error: " << context << ": " << text << std::endl;
  } catch (...) {
  }
}

}  // namespace vorlix
