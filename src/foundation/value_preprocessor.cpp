/*
 * Carries vector values on their way to a node: the default preprocessor wraps the caller's own
 * memory, while a converting one can fill the result's buffer after reserve().
 */
#include "foundation/value_preprocessor.h"

#include <limits>
#include <stdexcept>

namespace vorlix {

PreprocessedValue::PreprocessedValue(QZVectorElementType_enum elementType) : elementType_(elementType) {}

PreprocessedValue::PreprocessedValue(QZVectorElementType_enum elementType, const uint8_t* callerData,
                                     uint64_t count)
    : count(count), data_(callerData), elementType_(elementType) {}

void PreprocessedValue::reserve(uint64_t elements) {
  const uint64_t size = dispatchedElementTypeSize(elementType_);
  // The lookup throws for an unknown type, so size is not 0 here. Dividing avoids a wrapped
  // product: 16-byte elements and a 64-bit size_t allow 2^60 - 1 elements.
  if (elements > std::numeric_limits<size_t>::max() / size) throw std::length_error("PreprocessedValue::reserve");
  buffer.reserve(static_cast<size_t>(elements * size));
}

PreprocessedValue DefaultValuePreprocessor::doPreprocess(const void* data, QZVectorElementType_enum elementType,
                                                         uint64_t count) const {
  // Nothing is copied, so the caller's memory must outlive the result.
  return PreprocessedValue(elementType, static_cast<const uint8_t*>(data), count);
}

const ValuePreprocessor& defaultValuePreprocessor() {
  static const DefaultValuePreprocessor instance;  // thread-safe first use
  return instance;
}

}  // namespace vorlix
