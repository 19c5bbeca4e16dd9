// Vector module parameters: a sequence of numbers of one element type. Callers
// write vectors as CoreVectorData of any element type; the queued write converts
// them element by element into the parameter's element type
// (toElementVector) and stores the result with set().
//
// Threads: as every module parameter (module_param.h); set and the two fills run
// on the module thread.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "modules/framework/module_param.h"

namespace vorlix {

class CoreVectorData;

// The payload of a vector value converted into elements of T, one per whole
// source element (trailing bytes dropped). A value conversion: to double and
// float the nearest value, to an unsigned type of N bits the low N bits of an
// integer (text bytes sign-extended) or of a floating value truncated toward
// zero (NaN and infinities give 0). The complex element types and unknown
// element types give an empty vector; isConvertibleElementType tells them apart.
template <class T>
std::vector<T> toElementVector(uint32_t elementType, const CoreVectorData& vector);

// True for the element types toElementVector converts (every real type).
bool isConvertibleElementType(uint32_t elementType) noexcept;

template <class T>
class ModuleParamVector : public ModuleParam {
 public:
  ModuleParamVector(std::mutex& mutex, const std::string& name, std::vector<T> initial,
                    std::unique_ptr<ModuleValueRefBase<std::vector<T>>> binding, std::function<void()> onChange,
                    int32_t flags);
  ~ModuleParamVector() override;

  // A node (not timestamped) holding one vector value of the parameter's element
  // type.
  std::shared_ptr<QzNode> toQzNode() const override;
  // "QZVectorData" for every element type.
  std::string typeName() const override;
  void accept(detail::ModuleParamVisitor& visitor) override;
  // Fill every element with the number (the length stays); for the module's own
  // code: no warning, no lock, no binding, no change record, no callback.
  void set(int64_t value, bool silent) override;
  void set(double value, bool silent) override;
  // The deprecation warning; then a value equal to the current one (same length,
  // every element ==, so a NaN is never equal) does nothing; any other is stored,
  // written through and recorded as a change.
  void set(std::vector<T> value, bool silent);

  const std::vector<T>& value() const noexcept { return value_; }

 private:
  std::vector<T> value_;
  std::unique_ptr<ModuleValueRefBase<std::vector<T>>> binding_;
};

#define VORLIX_MODULE_PARAM_VECTOR_TYPES(X) X(double) X(float) X(uint64_t) X(uint32_t) X(uint16_t) X(uint8_t)
#define VORLIX_DECLARE_EXTERN_PARAM_VECTOR(T) \
  extern template class ModuleParamVector<T>; \
  extern template std::vector<T> toElementVector<T>(uint32_t elementType, const CoreVectorData& vector);
VORLIX_MODULE_PARAM_VECTOR_TYPES(VORLIX_DECLARE_EXTERN_PARAM_VECTOR)
#undef VORLIX_DECLARE_EXTERN_PARAM_VECTOR

}  // namespace vorlix
