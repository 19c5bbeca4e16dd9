// The makers through which a module constructor declares its parameters: each
// creates a parameter (module_param.h) with its binding and callback, stores it in
// the module's field given as `out`, and registers it in the module's parameter
// map under its path, replacing a parameter of the same path. The initial value
// is stored as given: not clamped, not written through, no callback.
//
// Threads: only the thread that constructs the module, before its loop thread
// starts; nothing here takes a lock. Makers throw only what allocation throws.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <type_traits>
#include <vector>

#include "modules/framework/module_param.h"
#include "modules/framework/module_param_vector.h"

namespace vorlix {

// The key of the parameter an API path names: the first occurrence of the module
// name followed by "/" is removed (wherever it stands, letter case exact), the
// rest is lower-cased, and a leading "/" is added when missing ("sweep/Start"
// gives "/start" for the module sweep; "Sweep/start" gives "/sweep/start").
std::string moduleRelativePath(const std::string& moduleName, const std::string& path);

// Limits of a double parameter with the texts logged when a set is clamped to
// the minimum or to the maximum (formats receiving the path, the requested value
// and the limit, so "%3$.1f" prints the limit); null selects the standard warning.
constexpr ModuleParamLimits<double> makeDoubleLimits(double minimum, double maximum,
                                                     const char* belowMinFormat = nullptr,
                                                     const char* aboveMaxFormat = nullptr) {
  return {minimum, maximum, belowMinFormat, aboveMaxFormat};
}

// A binding of a double parameter to `field`, for makeDouble.
template <class T>
std::unique_ptr<ModuleValueRefBase<T>> makeModuleValueRef(T& field) {
  return std::make_unique<ModuleValueRef<T>>(&field);
}

class ModuleParamRegistrar {
 public:
  using ParamMap = std::map<std::string, std::shared_ptr<ModuleParam>>;

  ModuleParamRegistrar(ParamMap& paramMap, std::mutex& mutex) : paramMap_(paramMap), mutex_(mutex) {}

  // Enters the parameter under its path and marks it tracked; a parameter
  // already registered under the path is replaced.
  void registerParam(const std::shared_ptr<ModuleParam>& param);

  // Integer parameter; the initial value may be int64_t, int, unsigned int or bool.
  template <class V>
  std::shared_ptr<ModuleParamInt>& makeInt(std::shared_ptr<ModuleParamInt>& out, const std::string& name,
                                           ModuleParamLimits<int64_t> limits, V initial,
                                           std::unique_ptr<ModuleValueRefBase<long long>> binding,
                                           std::function<void()> onChange, int32_t flags) {
    static_assert(std::is_integral_v<V>, "an integer parameter starts from an integer or bool");
    return make(out, std::make_shared<ModuleParamInt>(mutex_, name, static_cast<int64_t>(initial), std::move(binding),
                                                      std::move(onChange), limits, flags));
  }
  // Unbound, without callback.
  std::shared_ptr<ModuleParamInt>& makeInt(std::shared_ptr<ModuleParamInt>& out, const std::string& name,
                                           ModuleParamLimits<int64_t> limits, int64_t initial, int32_t flags);
  // Bound to an unsigned field (saturated to its range), starting from its value.
  std::shared_ptr<ModuleParamInt>& makeUIntRef(std::shared_ptr<ModuleParamInt>& out, const std::string& name,
                                               ModuleParamLimits<int64_t> limits, unsigned int& field, int32_t flags);
  // Bound to a bool field (not 0), starting from its value (0 or 1).
  std::shared_ptr<ModuleParamInt>& makeBoolRef(std::shared_ptr<ModuleParamInt>& out, const std::string& name,
                                               ModuleParamLimits<int64_t> limits, bool& field, int32_t flags);

  // Integer parameter without a field; the handler (a member function of
  // `module`) runs on every change.
  template <class C>
  std::shared_ptr<ModuleParamInt>& makeIntNotify(std::shared_ptr<ModuleParamInt>& out, const std::string& name,
                                                 ModuleParamLimits<int64_t> limits, int64_t initial, C* module,
                                                 void (C::*handler)(), int32_t flags) {
    return makeInt(out, name, limits, initial, std::make_unique<ModuleValueRefVoid<long long>>(),
                   bindHandler(module, handler), flags);
  }
  // Bound to an unsigned 32-bit field (saturated to its range), starting from its
  // value; the handler runs on every change of the field.
  template <class C>
  std::shared_ptr<ModuleParamInt>& makeUInt32RefNotify(std::shared_ptr<ModuleParamInt>& out, const std::string& name,
                                                       ModuleParamLimits<int64_t> limits, unsigned int& field,
                                                       C* module, void (C::*handler)(), int32_t flags) {
    return makeInt(out, name, limits, field, std::make_unique<ModuleValueIntRef<unsigned int>>(&field),
                   bindHandler(module, handler), flags);
  }
  // Bound to an unsigned 64-bit field, which takes 0 .. 4294967295 like a 32-bit
  // one (the parameter reports the saturated value), starting from its value.
  std::shared_ptr<ModuleParamInt>& makeUInt64Ref(std::shared_ptr<ModuleParamInt>& out, const std::string& name,
                                                 ModuleParamLimits<int64_t> limits, uint64_t& field, int32_t flags);
  // As makeUInt64Ref; the handler runs on every change of the field.
  template <class C>
  std::shared_ptr<ModuleParamInt>& makeUIntRefNotify(std::shared_ptr<ModuleParamInt>& out, const std::string& name,
                                                     ModuleParamLimits<int64_t> limits, uint64_t& field, C* module,
                                                     void (C::*handler)(), int32_t flags) {
    return makeInt(out, name, limits, uint64Initial(field), std::make_unique<ModuleValueIntRef<uint64_t>>(&field),
                   bindHandler(module, handler), flags);
  }
  // Bound to a bool field (not 0), starting from its value (0 or 1); the handler
  // runs on every change of the field.
  template <class C>
  std::shared_ptr<ModuleParamInt>& makeBoolRefNotify(std::shared_ptr<ModuleParamInt>& out, const std::string& name,
                                                     ModuleParamLimits<int64_t> limits, bool& field, C* module,
                                                     void (C::*handler)(), int32_t flags) {
    return makeInt(out, name, limits, field, std::make_unique<ModuleValueIntRef<bool>>(&field),
                   bindHandler(module, handler), flags);
  }

  std::shared_ptr<ModuleParamDouble>& makeDouble(std::shared_ptr<ModuleParamDouble>& out, const std::string& name,
                                                 ModuleParamLimits<double> limits, double initial,
                                                 std::unique_ptr<ModuleValueRefBase<double>> binding,
                                                 std::function<void()> onChange, int32_t flags);
  // Bound to a double field, starting from `initial` (callers pass the field's
  // value; the field keeps its own until the first set that changes it).
  std::shared_ptr<ModuleParamDouble>& makeDoubleRef(std::shared_ptr<ModuleParamDouble>& out, const std::string& name,
                                                    ModuleParamLimits<double> limits, double initial, double& field,
                                                    int32_t flags);
  // Bound to a double field, starting from its value; the handler runs on every
  // change of the field.
  template <class C>
  std::shared_ptr<ModuleParamDouble>& makeDoubleRefNotify(std::shared_ptr<ModuleParamDouble>& out,
                                                          const std::string& name, ModuleParamLimits<double> limits,
                                                          double& field, C* module, void (C::*handler)(),
                                                          int32_t flags) {
    return makeDouble(out, name, limits, field, makeModuleValueRef(field), bindHandler(module, handler), flags);
  }
  // Double parameter without a field; the handler runs on every change.
  template <class C>
  std::shared_ptr<ModuleParamDouble>& makeDoubleNotify(std::shared_ptr<ModuleParamDouble>& out,
                                                       const std::string& name, ModuleParamLimits<double> limits,
                                                       double initial, C* module, void (C::*handler)(),
                                                       int32_t flags) {
    return makeDouble(out, name, limits, initial, std::make_unique<ModuleValueRefVoid<double>>(),
                      bindHandler(module, handler), flags);
  }
  // Unbound, without callback.
  std::shared_ptr<ModuleParamDouble>& makeDouble(std::shared_ptr<ModuleParamDouble>& out, const std::string& name,
                                                 ModuleParamLimits<double> limits, double initial, int32_t flags);

  std::shared_ptr<ModuleParamString>& makeString(std::shared_ptr<ModuleParamString>& out, const std::string& name,
                                                 std::string initial,
                                                 std::unique_ptr<ModuleValueRefBase<std::string>> binding,
                                                 std::function<void()> onChange, int32_t flags);
  // Bound to a text field that is written only from the first change on.
  std::shared_ptr<ModuleParamString>& makeString(std::shared_ptr<ModuleParamString>& out, const std::string& name,
                                                 std::string initial, std::string& field, int32_t flags);
  // Bound to a text field, starting from its text; the handler (a member
  // function of `module`) runs on every change of the field.
  template <class C>
  std::shared_ptr<ModuleParamString>& makeString(std::shared_ptr<ModuleParamString>& out, const std::string& name,
                                                 std::string& field, C* module, void (C::*handler)(), int32_t flags) {
    return makeString(out, name, field, std::make_unique<ModuleValueRef<std::string>>(&field),
                      bindHandler(module, handler), flags);
  }
  // With the given binding and a handler (a member function of `module`).
  template <class C>
  std::shared_ptr<ModuleParamString>& makeString(std::shared_ptr<ModuleParamString>& out, const std::string& name,
                                                 std::string initial,
                                                 std::unique_ptr<ModuleValueRefBase<std::string>> binding, C* module,
                                                 void (C::*handler)(), int32_t flags) {
    return makeString(out, name, std::move(initial), std::move(binding), bindHandler(module, handler), flags);
  }

  std::shared_ptr<ModuleParamVector<double>>& makeVector(
      std::shared_ptr<ModuleParamVector<double>>& out, const std::string& name, std::vector<double> initial,
      std::unique_ptr<ModuleValueRefBase<std::vector<double>>> binding, std::function<void()> onChange, int32_t flags);

  // An advisor wave the module publishes; always read-only, whatever `flags` holds.
  std::shared_ptr<ModuleParamCoreAdvisorWave>& makeAdvisorWave(std::shared_ptr<ModuleParamCoreAdvisorWave>& out,
                                                               const std::string& name, int32_t flags);

 private:
  template <class C>
  static std::function<void()> bindHandler(C* module, void (C::*handler)()) {
    return [module, handler] { (module->*handler)(); };
  }

  // The initial value of a parameter bound to an unsigned 64-bit field: what the
  // field would take (values above the signed range saturate).
  static int64_t uint64Initial(uint64_t value) noexcept {
    return value > static_cast<uint64_t>(INT64_MAX) ? INT64_MAX : static_cast<int64_t>(value);
  }

  template <class P>
  std::shared_ptr<P>& make(std::shared_ptr<P>& out, std::shared_ptr<P> param) {
    out = std::move(param);
    registerParam(out);
    return out;
  }

  ParamMap& paramMap_;
  std::mutex& mutex_;
};

}  // namespace vorlix
