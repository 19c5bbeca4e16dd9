#include "capi/compile_result.h"

#include <boost/json/object.hpp>
#include <boost/json/serialize.hpp>
#include <cstdlib>
#include <cstring>
#include <new>

namespace vorlix::capi {
namespace {

// A malloc'ed copy of the bytes; NULL for none. Throws std::bad_alloc.
template <class T>
T* heapCopy(const void* bytes, size_t size) {
  if (size == 0) return nullptr;
  void* copy = std::malloc(size);
  if (copy == nullptr) throw std::bad_alloc();
  std::memcpy(copy, bytes, size);
  return static_cast<T*>(copy);
}

}  // namespace

void storeCompileOutput(QZCompileResult& record, const std::vector<uint8_t>& image, const std::string& text) {
  // Both copies are made before anything is freed, so a failure changes nothing.
  char* newText = heapCopy<char>(text.c_str(), text.size() + 1);
  uint8_t* newImage = nullptr;
  try {
    newImage = heapCopy<uint8_t>(image.data(), image.size());
  } catch (...) {
    std::free(newText);
    throw;
  }
  std::free(record.elfData);
  std::free(record.resultText);
  record.elfData = newImage;
  record.elfSize = static_cast<uint32_t>(image.size());
  record.resultText = newText;
}

void storeCompileFailure(QZCompileResult& record, const std::string& error) {
  const std::string json = boost::json::serialize(boost::json::object{{"messages", "Error: " + error}});
  storeCompileOutput(record, {}, json);
}

}  // namespace vorlix::capi
