// Value bindings: how a module parameter writes each accepted value through to the
// field of its module that mirrors it, and learns whether that field changed. A
// binding points to the field and never owns it; its parameter owns the binding.
// Bindings run inside the parameter's set, on the module thread, under the
// module's parameter mutex.
#pragma once

#include <algorithm>
#include <cstdint>
#include <limits>
#include <string>
#include <type_traits>

namespace vorlix {

// True when two doubles differ by more than 1e-12 relative to b, or when exactly
// one of them is NaN or exactly one is infinite. Two NaNs are equal, and so are
// +infinity and -infinity. Never throws.
bool valuesDiffer(double a, double b) noexcept;

template <class T>
class ModuleValueRefBase {
 public:
  virtual ~ModuleValueRefBase() = default;
  // Writes the parameter's new value to the bound field and answers whether the
  // field changed. May adjust `value` to what the field can hold. A binding
  // without a field answers true.
  virtual bool assign(T& value) = 0;
};

// Binds a field of the parameter's own type: doubles compare with valuesDiffer,
// every other type exactly.
template <class T>
class ModuleValueRef : public ModuleValueRefBase<T> {
 public:
  explicit ModuleValueRef(T* field) : field_(field) {}

  bool assign(T& value) override {
    bool changed;
    if constexpr (std::is_same_v<T, double>) {
      changed = valuesDiffer(*field_, value);
    } else {
      changed = !(*field_ == value);
    }
    *field_ = value;
    return changed;
  }

 private:
  T* field_;
};

// The largest value an unsigned field takes from an integer parameter, whatever
// its width: device counters and indices are 32-bit quantities.
inline constexpr unsigned long long kUnsignedParamMax = 4294967295ull;

// Binds an integer parameter (64-bit signed) to a narrower field: an int takes the
// low 32 bits, a bool takes "not 0", an unsigned field (32 or 64 bits) takes the
// value saturated to 0 .. 4294967295, and the saturated value is written back
// into the parameter.
template <class Field>
class ModuleValueIntRef : public ModuleValueRefBase<long long> {
 public:
  explicit ModuleValueIntRef(Field* field) : field_(field) {}

  bool assign(long long& value) override {
    const Field old = *field_;
    if constexpr (std::is_same_v<Field, bool>) {
      *field_ = value != 0;
    } else if constexpr (std::is_unsigned_v<Field>) {
      if (value < 0) {
        value = 0;
      } else if (static_cast<unsigned long long>(value) > kMax) {
        value = static_cast<long long>(kMax);
      }
      *field_ = static_cast<Field>(value);
    } else {
      // Two's complement truncation to the field's width.
      *field_ = static_cast<Field>(value);
    }
    return *field_ != old;
  }

 private:
  static constexpr unsigned long long kMax =
      std::min<unsigned long long>(kUnsignedParamMax, std::numeric_limits<Field>::max());
  Field* field_;
};

// A binding without a field: every change counts.
template <class T>
class ModuleValueRefVoid : public ModuleValueRefBase<T> {
 public:
  bool assign(T& /*value*/) override { return true; }
};

}  // namespace vorlix
