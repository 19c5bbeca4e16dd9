// How the C exports copy results into the caller's buffers. Each copy first
// returns a non-zero `result` unchanged without touching anything, so that an
// export can pass the result of its call straight through.
#pragma once

#include <cstdint>
#include <string>

#include "foundation/result_code.h"

namespace vorlix {

// Copies the text, fills the rest of the buffer with zeros and sets its last
// byte to zero. The text must be shorter than the buffer.
void zeroFillingCopy(const std::string& text, char* buffer, uint64_t bufferSize) noexcept;

// The text and its terminating zero. *length always receives text size + 1;
// 0x8010 (buffer untouched) when the buffer is smaller; 0x801F for a NULL buffer.
QZResult_enum copyStringResult(QZResult_enum result, const std::string& text, char* buffer, uint32_t bufferSize,
                               uint32_t* length) noexcept;

// The same in wide characters, sizes counted in wide characters.
QZResult_enum copyWideStringResult(QZResult_enum result, const std::wstring& text, wchar_t* buffer,
                                   uint32_t bufferSize, uint32_t* length) noexcept;

// The zero-filling copy; 0x8010 (buffer untouched, no length) when the text is
// not shorter than the buffer; 0x801F for a NULL buffer.
QZResult_enum copyListResult(QZResult_enum result, const std::string& text, char* buffer,
                             uint32_t bufferSize) noexcept;

}  // namespace vorlix
