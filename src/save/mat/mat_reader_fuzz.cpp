// libFuzzer entry point: MAT files of arbitrary content through the reader, once
// from a seekable stream and once from a stream that can only go forward. What is
// read must write out again, and reading that output back must give the same bytes.
#include <cstddef>
#include <cstdint>
#include <sstream>
#include <streambuf>
#include <string>

#include "foundation/qz_exception.h"
#include "save/mat/mat_element.h"
#include "save/mat/mat_file.h"

namespace {

using namespace vorlix;

class ForwardOnlyBuf : public std::streambuf {
 public:
  ForwardOnlyBuf(const uint8_t* data, size_t size) {
    char* begin = const_cast<char*>(reinterpret_cast<const char*>(data));
    setg(begin, begin, begin + size);
  }
};

MATReadLimits limits() {
  MATReadLimits limits;
  limits.maxInflatedBytes = 16u << 20;
  return limits;
}

std::string writeAgain(const std::vector<std::shared_ptr<MATBase>>& elements) {
  std::ostringstream stream;
  writeMATHeader(stream);
  for (const auto& element : elements) {
    element->updateSize();
    element->serialize(stream);
  }
  return stream.str();
}

void check(std::istream& stream) {
  std::vector<std::shared_ptr<MATBase>> elements;
  try {
    elements = readMATFile(stream, limits());
  } catch (const QZException&) {
    return;
  }
  const std::string once = writeAgain(elements);
  std::istringstream again(once);
  std::string twice;
  try {
    twice = writeAgain(readMATFile(again, limits()));
  } catch (const QZException&) {
    __builtin_trap();  // what the reader made must be readable
  }
  if (twice != once) __builtin_trap();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::istringstream seekable(std::string(reinterpret_cast<const char*>(data), size));
  check(seekable);
  ForwardOnlyBuf forward(data, size);
  std::istream forwardStream(&forward);
  check(forwardStream);
  return 0;
}
