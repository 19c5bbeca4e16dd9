// How a vector value is checked and converted before it is written to a node.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "foundation/vector_element_type.h"

namespace vorlix {

// The elements to send: either the caller's own (data) or converted ones (buffer).
class PreprocessedValue {
 public:
  explicit PreprocessedValue(QZVectorElementType_enum elementType);
  PreprocessedValue(QZVectorElementType_enum elementType, const uint8_t* callerData, uint64_t count);

  // Capacity of the buffer for count elements of the element type; an unknown
  // element type throws QZTypeMismatchException.
  void reserve(uint64_t count);
  // The caller's elements when they are passed on, else the start of the buffer.
  const uint8_t* data() const noexcept { return data_ ? data_ : buffer.data(); }
  QZVectorElementType_enum elementType() const noexcept { return elementType_; }

  std::vector<uint8_t> buffer;
  uint64_t count = 0;

 private:
  const uint8_t* data_ = nullptr;
  QZVectorElementType_enum elementType_;
};

// A preprocessor is a single object that lives until the process ends; it is never
// deleted through this base.
class ValuePreprocessor {
 public:
  explicit ValuePreprocessor(std::string name) : name_(std::move(name)) {}
  ValuePreprocessor(const ValuePreprocessor&) = delete;
  ValuePreprocessor& operator=(const ValuePreprocessor&) = delete;

  const std::string& name() const noexcept { return name_; }
  PreprocessedValue preprocess(const void* data, QZVectorElementType_enum elementType, uint64_t count) const {
    return doPreprocess(data, elementType, count);
  }

 protected:
  ~ValuePreprocessor() = default;

 private:
  // Converts the elements or refuses them by throwing.
  virtual PreprocessedValue doPreprocess(const void* data, QZVectorElementType_enum elementType,
                                         uint64_t count) const = 0;

  std::string name_;
};

// Passes every value through unchanged.
class DefaultValuePreprocessor final : public ValuePreprocessor {
 public:
  DefaultValuePreprocessor() : ValuePreprocessor("DefaultValuePreprocessor") {}

 private:
  PreprocessedValue doPreprocess(const void* data, QZVectorElementType_enum elementType,
                                 uint64_t count) const override;
};

// The process's one default preprocessor, made on first use.
const ValuePreprocessor& defaultValuePreprocessor();

}  // namespace vorlix
