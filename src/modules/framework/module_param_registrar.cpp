/*
 * Creates typed module parameters and files them in a map keyed by path. The make functions are
 * layered: short forms choose a binding and an empty callback, then pass on to a fuller form of
 * the same type, and the parameters constructed here receive the registrar's own mutex_.
 * Registration also marks a parameter as tracked, which is what lets reads report it.
 * moduleRelativePath turns a caller's path into the slash-led form that parameter paths have.
 */
#include "modules/framework/module_param_registrar.h"

#include "session/path_helpers.h"

namespace vorlix {

// For module "awg", "/awg/averaging/tc" loses "awg/" and becomes "/averaging/tc";
// "awg/averaging/tc" gives the same result because the missing slash is put back at the end.
std::string moduleRelativePath(const std::string& moduleName, const std::string& path) {
  std::string key = path;
  const std::string prefix = moduleName + "/";
  // The search runs before toLowerPath, so the module name has to match in case. Only the first
  // occurrence is cut, and a path without the prefix goes on whole.
  if (const size_t found = key.find(prefix); found != std::string::npos) key.erase(found, prefix.size());
  key = toLowerPath(key);
  // The empty test must come first, since front() on an empty string is undefined; an empty key
  // becomes "/".
  if (key.empty() || key.front() != '/') key.insert(key.begin(), '/');
  return key;
}

// Without the tracked mark, addToTreeIfTracked returns at once and the parameter would not show up
// in a read. Registering a second parameter under the same path replaces the earlier map entry.
void ModuleParamRegistrar::registerParam(const std::shared_ptr<ModuleParam>& param) {
  param->markTracked();
  paramMap_[param->path()] = param;
}

std::shared_ptr<ModuleParamInt>& ModuleParamRegistrar::makeInt(std::shared_ptr<ModuleParamInt>& out,
                                                               const std::string& name,
                                                               ModuleParamLimits<int64_t> limits, int64_t initial,
                                                               int32_t flags) {
  // The setters call the binding without a null test, so a parameter with no module field behind
  // it gets a ModuleValueRefVoid rather than a null pointer.
  return makeInt(out, name, limits, initial, std::make_unique<ModuleValueRefVoid<long long>>(), {}, flags);
}

std::shared_ptr<ModuleParamInt>& ModuleParamRegistrar::makeUIntRef(std::shared_ptr<ModuleParamInt>& out,
                                                                   const std::string& name,
                                                                   ModuleParamLimits<int64_t> limits,
                                                                   unsigned int& field, int32_t flags) {
  // The starting value is read from the field, and an unsigned int fits into int64_t without loss.
  // The binding is given the field's address, so the field must outlive any later set on the
  // parameter.
  return makeInt(out, name, limits, field, std::make_unique<ModuleValueIntRef<unsigned int>>(&field), {}, flags);
}

std::shared_ptr<ModuleParamInt>& ModuleParamRegistrar::makeBoolRef(std::shared_ptr<ModuleParamInt>& out,
                                                                   const std::string& name,
                                                                   ModuleParamLimits<int64_t> limits, bool& field,
                                                                   int32_t flags) {
  // The bool starts the parameter as 0 or 1; the accepted range is whatever limits the caller
  // passes.
  return makeInt(out, name, limits, field, std::make_unique<ModuleValueIntRef<bool>>(&field), {}, flags);
}

std::shared_ptr<ModuleParamDouble>& ModuleParamRegistrar::makeDouble(
    std::shared_ptr<ModuleParamDouble>& out, const std::string& name, ModuleParamLimits<double> limits, double initial,
    std::unique_ptr<ModuleValueRefBase<double>> binding, std::function<void()> onChange, int32_t flags) {
  // The binding is a unique_ptr and moves into the parameter, so it cannot be shared between two
  // parameters.
  return make(out, std::make_shared<ModuleParamDouble>(mutex_, name, initial, std::move(binding), std::move(onChange),
                                                       limits, flags));
}

std::shared_ptr<ModuleParamInt>& ModuleParamRegistrar::makeUInt64Ref(std::shared_ptr<ModuleParamInt>& out,
                                                                     const std::string& name,
                                                                     ModuleParamLimits<int64_t> limits,
                                                                     uint64_t& field, int32_t flags) {
  // A uint64_t can exceed the int64_t maximum of 9223372036854775807, so the field passes through
  // uint64Initial instead of being converted implicitly as in makeUIntRef.
  return makeInt(out, name, limits, uint64Initial(field), std::make_unique<ModuleValueIntRef<uint64_t>>(&field), {},
                 flags);
}

std::shared_ptr<ModuleParamDouble>& ModuleParamRegistrar::makeDoubleRef(std::shared_ptr<ModuleParamDouble>& out,
                                                                        const std::string& name,
                                                                        ModuleParamLimits<double> limits,
                                                                        double initial, double& field, int32_t flags) {
  // The initial value is separate from the field, and the parameter's constructor does not write
  // it through. With initial 0.5 and a field of 1.0 the two disagree, and set(0.5) leaves it so
  // because nothing differs; the caller has to keep them in step.
  return makeDouble(out, name, limits, initial, makeModuleValueRef(field), {}, flags);
}

std::shared_ptr<ModuleParamDouble>& ModuleParamRegistrar::makeDouble(std::shared_ptr<ModuleParamDouble>& out,
                                                                     const std::string& name,
                                                                     ModuleParamLimits<double> limits, double initial,
                                                                     int32_t flags) {
  return makeDouble(out, name, limits, initial, std::make_unique<ModuleValueRefVoid<double>>(), {}, flags);
}

std::shared_ptr<ModuleParamString>& ModuleParamRegistrar::makeString(
    std::shared_ptr<ModuleParamString>& out, const std::string& name, std::string initial,
    std::unique_ptr<ModuleValueRefBase<std::string>> binding, std::function<void()> onChange, int32_t flags) {
  return make(out, std::make_shared<ModuleParamString>(mutex_, name, std::move(initial), std::move(binding),
                                                       std::move(onChange), flags));
}

std::shared_ptr<ModuleParamString>& ModuleParamRegistrar::makeString(std::shared_ptr<ModuleParamString>& out,
                                                                     const std::string& name, std::string initial,
                                                                     std::string& field, int32_t flags) {
  // As with makeDoubleRef, the field is not filled from the initial text; the first set to a
  // different text writes it.
  return makeString(out, name, std::move(initial), std::make_unique<ModuleValueRef<std::string>>(&field), {}, flags);
}

std::shared_ptr<ModuleParamVector<double>>& ModuleParamRegistrar::makeVector(
    std::shared_ptr<ModuleParamVector<double>>& out, const std::string& name, std::vector<double> initial,
    std::unique_ptr<ModuleValueRefBase<std::vector<double>>> binding, std::function<void()> onChange, int32_t flags) {
  return make(out, std::make_shared<ModuleParamVector<double>>(mutex_, name, std::move(initial), std::move(binding),
                                                               std::move(onChange), flags));
}

std::shared_ptr<ModuleParamCoreAdvisorWave>& ModuleParamRegistrar::makeAdvisorWave(
    std::shared_ptr<ModuleParamCoreAdvisorWave>& out, const std::string& name, int32_t flags) {
  // The constructor adds kReadOnly as well, which is harmless for a bit flag: 1 becomes 3 and
  // stays 3. No binding or callback is passed, since values arrive through setWave.
  return make(out, std::make_shared<ModuleParamCoreAdvisorWave>(mutex_, name, flags | ModuleParam::kReadOnly));
}

}  // namespace vorlix
