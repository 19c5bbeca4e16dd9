#include "capi/exception_barrier.h"

#include <boost/exception/diagnostic_information.hpp>

#include <new>

#include "foundation/client_exception.h"
#include "foundation/logger.h"
#include "foundation/qz_exception.h"

namespace vorlix {
namespace {

// Neither helper may throw: the guard must return the code of the first failure.
void keep(std::string* errorText, const char* message) noexcept {
  if (!errorText) return;
  try {
    *errorText = message;
  } catch (...) {
    errorText->clear();
  }
}

// One error record: the heading, then Boost's description of the exception in flight.
void logCaught(const char* heading) noexcept {
  try {
    VORLIX_LOG(error) << heading << boost::current_exception_diagnostic_information(true);
  } catch (...) {
  }
}

}  // namespace

QZResult_enum exceptionToResult(const std::function<void()>& work, std::string* errorText) noexcept {
  try {
    work();
    return QZ_SUCCESS;
  } catch (const ClientException& error) {
    keep(errorText, error.what());
    return error.getCode();
  } catch (const QZException& error) {
    logCaught("Caught QZException:\n");
    keep(errorText, error.what());
    return error.getCode();
  } catch (const std::bad_alloc& error) {
    logCaught("Caught std::bad_alloc exception:\n");
    keep(errorText, error.what());
    return QZ_ERROR_MALLOC;
  } catch (const std::exception& error) {
    logCaught("Caught std exception:\n");
    keep(errorText, error.what());
    return QZ_ERROR_GENERAL;
  } catch (...) {
    logCaught("Caught unknown exception:\n");
    keep(errorText, "Unknown error");
    return QZ_ERROR_GENERAL;
  }
}

}  // namespace vorlix
