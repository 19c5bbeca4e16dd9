// Reader of MEM files: hexadecimal byte tokens separated by white space, "@" with
// hexadecimal digits to move the write offset, "//" and "/* */" comments.
#pragma once

#include <cstdint>
#include <string>

#include "foundation/result_code.h"

namespace vorlix {

// Fills the buffer (first zeroed) from the file. bytesUsed, when given, receives
// the end of the highest byte written. Returns 0 on success, 0x8011 when the file
// cannot be opened or read, 0x800E for a character not allowed where it stands,
// 0x8010 for a byte beyond the buffer or a token of 4096 characters or more, and
// 0x801F for a negative buffer size or a missing buffer. The buffer keeps what was
// written before a failure.
QZResult_enum readMemFile(const std::string& fileName, char* buffer, int64_t bufferSize, int32_t* bytesUsed);

}  // namespace vorlix
