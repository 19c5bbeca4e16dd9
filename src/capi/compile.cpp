// Exports of the compile result record; the record is filled by the compile.
#include <cstdlib>

#include "capi/exports.h"

QZCompileResult* qzAPIAllocateCompileResult(void) {
  return static_cast<QZCompileResult*>(std::calloc(1, sizeof(QZCompileResult)));
}

void qzAPIDeallocateCompileResult(QZCompileResult* result) {
  if (result == nullptr) return;
  std::free(result->elfData);
  std::free(result->resultText);
  std::free(result);
}
