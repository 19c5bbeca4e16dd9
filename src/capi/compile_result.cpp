/*
 * Moves the outcome of a compile into C heap buffers owned by the caller's record.
 * compileIntoRecord runs the compile and the storing under one exception barrier. An error text
 * from there goes through storeCompileFailure, which ends in storeCompileOutput again with an
 * empty image.
 */
#include "capi/compile_result.h"

#include <boost/json/object.hpp>
#include <boost/json/serialize.hpp>
#include <cstdlib>
#include <cstring>
#include <new>

#include "capi/exception_barrier.h"
#include "capi/exports.h"
#include "foundation/qz_exception.h"

namespace vorlix::capi {
namespace {

// A malloc'ed copy of the bytes; NULL for none. Throws std::bad_alloc.
template <class T>
T* heapCopy(const void* bytes, size_t size) {
  // An empty image becomes NULL here; the text never does, as its size includes the terminating
  // zero.
  if (size == 0) return nullptr;
  void* copy = std::malloc(size);
  if (copy == nullptr) throw std::bad_alloc();
  std::memcpy(copy, bytes, size);
  return static_cast<T*>(copy);
}

}  // namespace

void storeCompileOutput(QZCompileResult& record, std::string_view image, const std::string& text,
                        uint64_t maxImageSize) {
  // elfSize would report a larger image cut short.
  if (image.size() > maxImageSize) throw QZException("ELF file too big for device memory.");
  // Both copies are made before anything is freed, so a failure changes nothing.
  char* newText = heapCopy<char>(text.c_str(), text.size() + 1);
  uint8_t* newImage = nullptr;
  // Nothing owns newText yet, so it must be freed by hand if the second copy fails.
  try {
    newImage = heapCopy<uint8_t>(image.data(), image.size());
  } catch (...) {
    std::free(newText);
    throw;
  }
  // In a fresh record both pointers are NULL, which free ignores.
  std::free(record.elfData);
  std::free(record.resultText);
  record.elfData = newImage;
  record.elfSize = static_cast<uint32_t>(image.size());
  record.resultText = newText;
}

void storeCompileFailure(QZCompileResult& record, const std::string& error) {
  // The serializer escapes quotes and line breaks in the error text.
  const std::string json = boost::json::serialize(boost::json::object{{"messages", "Error: " + error}});
  storeCompileOutput(record, {}, json);
}

::QZResult_enum compileIntoRecord(QZCompileResult& record,
                                const std::function<std::pair<std::string, std::string>()>& compile,
                                uint64_t maxImageSize) noexcept {
  std::string errorText;
  const vorlix::QZResult_enum result = exceptionToResult(
      [&] {
        const std::pair<std::string, std::string> output = compile();
        storeCompileOutput(record, output.first, output.second, maxImageSize);
      },
      &errorText);
  if (result != vorlix::QZ_SUCCESS && !errorText.empty()) {
    // Storing the failure allocates too and may throw, which would end the program in this
    // noexcept function. The second barrier's code is dropped, so the caller gets the first one.
    exceptionToResult([&] { storeCompileFailure(record, errorText); });
  }
  return toC(result);
}

}  // namespace vorlix::capi
