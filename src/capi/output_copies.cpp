/*
 * Hands result strings to C callers, either with just a terminating zero or with the whole rest of
 * the buffer zeroed. The narrow and wide variants share one template, so they check and fail
 * alike. Failures are settled before the first character is written, which leaves the buffer as it
 * was.
 */
#include "capi/output_copies.h"

#include <cstring>

namespace vorlix {
namespace {

template <class Char>
QZResult_enum copyTerminated(QZResult_enum result, const std::basic_string<Char>& text, Char* buffer,
                             uint32_t bufferSize, uint32_t* length) noexcept {
  if (result != QZ_SUCCESS) return result;
  if (!buffer) return QZ_ERROR_INVALID_ARGUMENT;
  // Added in 64 bits: in 32 bits a text of 4294967295 characters would wrap to 0 and pass the size
  // check.
  const uint64_t needed = uint64_t{text.size()} + 1;
  if (length) *length = static_cast<uint32_t>(needed);
  if (bufferSize < needed) return QZ_ERROR_LENGTH;
  std::memcpy(buffer, text.c_str(), needed * sizeof(Char));
  return QZ_SUCCESS;
}

}  // namespace

void zeroFillingCopy(const std::string& text, char* buffer, uint64_t bufferSize) noexcept {
  if (bufferSize == 0) return;
  std::memcpy(buffer, text.data(), text.size());
  std::memset(buffer + text.size(), 0, bufferSize - text.size());
}

QZResult_enum copyStringResult(QZResult_enum result, const std::string& text, char* buffer, uint32_t bufferSize,
                               uint32_t* length) noexcept {
  return copyTerminated(result, text, buffer, bufferSize, length);
}

QZResult_enum copyWideStringResult(QZResult_enum result, const std::wstring& text, wchar_t* buffer,
                                   uint32_t bufferSize, uint32_t* length) noexcept {
  return copyTerminated(result, text, buffer, bufferSize, length);
}

QZResult_enum copyListResult(QZResult_enum result, const std::string& text, char* buffer,
                             uint32_t bufferSize) noexcept {
  if (result != QZ_SUCCESS) return result;
  if (!buffer) return QZ_ERROR_INVALID_ARGUMENT;
  // Equality fails too, since one byte must remain for the zero: "abc" needs a bufferSize of at
  // least 4. This also keeps the subtraction in zeroFillingCopy from wrapping.
  if (text.size() >= bufferSize) return QZ_ERROR_LENGTH;
  zeroFillingCopy(text, buffer, bufferSize);
  return QZ_SUCCESS;
}

}  // namespace vorlix
