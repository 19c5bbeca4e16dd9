// Exports about the library itself: versions, implementations, diagnostic log
// and timestamps. None takes a handle.
#include <cstring>

#include "capi/exports.h"
#include "capi/output_copies.h"
#include "foundation/logger.h"
#include "foundation/version_triple.h"
#include "session/api_session.h"

using vorlix::capi::anyNull;
using vorlix::capi::toC;

namespace {

// Seconds per device clock tick at the fixed 210 MHz time base.
constexpr double kSecondsPerTick = 1.0 / 210e6;

}  // namespace

QZResult_enum qzAPIGetVersion(char** version) {
  if (anyNull(version)) return QZ_ERROR_INVALID_ARGUMENT;
  *version = const_cast<char*>(vorlix::kVersionShort);
  return QZ_SUCCESS;
}

QZResult_enum qzAPIGetRevision(unsigned int* revision) {
  if (anyNull(revision)) return QZ_ERROR_INVALID_ARGUMENT;
  *revision = vorlix::libraryRevision();
  return QZ_SUCCESS;
}

QZResult_enum qzAPIGetCommitHash(char** commitHash) {
  if (anyNull(commitHash)) return QZ_ERROR_INVALID_ARGUMENT;
  *commitHash = const_cast<char*>(vorlix::kCommitHash);
  return QZ_SUCCESS;
}

QZResult_enum qzAPIListImplementations(char* implementations, unsigned int bufferSize) {
  if (anyNull(implementations)) return QZ_ERROR_INVALID_ARGUMENT;
  // The buffer must be longer than the name with its terminating zero.
  if (bufferSize <= std::strlen(vorlix::capi::kImplementationName) + 1) return QZ_ERROR_LENGTH;
  return toC(vorlix::exceptionToResult(
      [&] { vorlix::zeroFillingCopy(vorlix::capi::kImplementationName, implementations, bufferSize); }));
}

void qzAPISetDebugLevel(int severity) {
  vorlix::exceptionToResult([severity] {
    vorlix::logging::initLogging("qzAPI");
    vorlix::logging::setLogLevel(severity);
  });
}

void qzAPIWriteDebugLog(int severity, const char* message) {
  if (!message) return;
  VORLIX_LOG_AT(severity) << message;
}

double qzAPISecondsTimeStamp(unsigned long long timestamp) {
  return static_cast<double>(timestamp) * kSecondsPerTick;
}
