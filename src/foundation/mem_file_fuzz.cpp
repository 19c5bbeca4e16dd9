// Fuzzes the MEM-file reader with arbitrary file contents into buffers of every
// size up to 64 KiB: the reader must stay inside the buffer, report no more bytes
// used than the buffer holds, and answer with one of its documented codes.
//
// Input: u16 buffer size, then the file's bytes.
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

#include "foundation/mem_file.h"
#include "foundation/testsupport/fuzz_files.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace vorlix;
  if (size < 2) return 0;
  static testing::FuzzMemoryFile file("mem_file_fuzz");
  const size_t bufferSize = data[0] | size_t{data[1]} << 8;
  const std::string& path = file.write(data + 2, size - 2);
  // Exactly the size asked for, so that a byte written past it is caught.
  const auto buffer = std::make_unique<char[]>(bufferSize);
  int32_t used = -1;
  const QZResult_enum result = readMemFile(path, buffer.get(), static_cast<int64_t>(bufferSize), &used);
  switch (result) {
    case QZ_SUCCESS:
    case QZ_ERROR_COMMAND:
    case QZ_ERROR_LENGTH:
      break;
    default:
      __builtin_trap();
  }
  if (used < 0 || static_cast<size_t>(used) > bufferSize) __builtin_trap();
  // Nothing is written beyond the end of the highest byte it reports.
  for (size_t i = static_cast<size_t>(used); i < bufferSize; ++i) {
    if (buffer[i] != 0) __builtin_trap();
  }
  return 0;
}
