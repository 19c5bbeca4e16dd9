// TEMPORARY: stand-ins for foundation pieces that have not landed yet.
// Removed once the foundation branches are merged.
#pragma once

#include <cstdint>
#include <ctime>
#include <string>
#include <vector>

namespace vorlix {

enum QZVectorElementType_enum : uint32_t {
  QZ_VECTOR_ELEMENT_TYPE_UINT8 = 0,
  QZ_VECTOR_ELEMENT_TYPE_UINT16 = 1,
  QZ_VECTOR_ELEMENT_TYPE_UINT32 = 2,
  QZ_VECTOR_ELEMENT_TYPE_UINT64 = 3,
  QZ_VECTOR_ELEMENT_TYPE_FLOAT = 4,
  QZ_VECTOR_ELEMENT_TYPE_DOUBLE = 5,
  QZ_VECTOR_ELEMENT_TYPE_ASCIIZ = 6,
  QZ_VECTOR_ELEMENT_TYPE_COMPLEX_FLOAT = 7,
  QZ_VECTOR_ELEMENT_TYPE_COMPLEX_DOUBLE = 8,
};

inline std::string timeToString(const std::tm& t, bool fileNameForm) {
  char buffer[32];
  std::strftime(buffer, sizeof buffer, fileNameForm ? "%Y%m%d_%H%M%S" : "%Y/%m/%d %H:%M:%S", &t);
  return buffer;
}

inline std::string familyNameOfDeviceKey(const std::string& key) {
  for (const char* name : {"Tamber", "Vesk", "Lorn", "Pralo", "Dorvan", "Ostrel", "HWMOCK", "Wendel"}) {
    if (key.rfind(name, 0) == 0) return name;
  }
  return key.empty() ? "" : "unknown";
}

struct PreprocessedValue {
  std::vector<uint8_t> buffer;
  const void* data = nullptr;
  QZVectorElementType_enum elementType{};
  uint64_t count = 0;
};

class ValuePreprocessor {
 public:
  explicit ValuePreprocessor(std::string name) : name_(std::move(name)) {}
  const std::string& name() const { return name_; }
  PreprocessedValue preprocess(const void* data, QZVectorElementType_enum type, uint64_t count) const {
    return doPreprocess(data, type, count);
  }

 protected:
  ~ValuePreprocessor() = default;
  virtual PreprocessedValue doPreprocess(const void* data, QZVectorElementType_enum type,
                                         uint64_t count) const = 0;

 private:
  std::string name_;
};

class DefaultValuePreprocessor final : public ValuePreprocessor {
 public:
  DefaultValuePreprocessor() : ValuePreprocessor("DefaultValuePreprocessor") {}

 private:
  PreprocessedValue doPreprocess(const void* data, QZVectorElementType_enum type,
                                 uint64_t count) const override {
    return {{}, data, type, count};
  }
};

inline const ValuePreprocessor& defaultValuePreprocessor() {
  static const DefaultValuePreprocessor instance;
  return instance;
}

}  // namespace vorlix
