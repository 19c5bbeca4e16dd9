/*
 * Makes the fallback exception by throwing and catching it on the spot, so the caller receives a
 * pointer, not a throw.
 */
#include "foundation/exception_or.h"

#include <new>

#include "foundation/qz_exception.h"

namespace vorlix::utils::ts::detail {

std::exception_ptr noActiveException() noexcept {
  try {
    VORLIX_THROW(QZException("Attempting to capture an exception, but no exception is active."));
  } catch (...) {
    return std::current_exception();
  }
}

}  // namespace vorlix::utils::ts::detail
