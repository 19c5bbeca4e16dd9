// Exports of the compile: a sequencer program compiled without any connection,
// its ELF image and result text handed over in a record the library allocates.
#include <cstdlib>

#include "awg/compile_ostinal.h"
#include "capi/compile_result.h"
#include "capi/exports.h"

using vorlix::capi::anyNull;

QZResult_enum qzAPICompileOstinal(const char* sourceCode, const char* deviceType, const char* deviceOptions,
                                  unsigned int index, const char* parameters, QZCompileResult* result) {
  if (anyNull(sourceCode, deviceType, result)) return QZ_ERROR_INVALID_ARGUMENT;
  return vorlix::capi::compileIntoRecord(*result, [&] {
    return vorlix::compileOstinal(sourceCode, deviceType, deviceOptions == nullptr ? "" : deviceOptions,
                                  static_cast<uint64_t>(index), parameters == nullptr ? "{}" : parameters);
  });
}

QZCompileResult* qzAPIAllocateCompileResult(void) {
  return static_cast<QZCompileResult*>(std::calloc(1, sizeof(QZCompileResult)));
}

void qzAPIDeallocateCompileResult(QZCompileResult* result) {
  if (result == nullptr) return;
  std::free(result->elfData);
  std::free(result->resultText);
  std::free(result);
}
