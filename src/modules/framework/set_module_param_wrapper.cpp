/*
 * Builds the tasks that carry a value from a caller to a module parameter, and decides which pairs
 * of parameter class and value kind are accepted. When such a task is executed, it visits its
 * parameter, and the visit overload for that class passes the value on to setValue, where the pair
 * is resolved at compile time to a write or a refusal. The read-only check and the keyword lookup
 * come earlier, while the task is built, so those errors reach the caller directly. A mismatch of
 * kinds shows only when the task is executed.
 */
#include "modules/framework/set_module_param_wrapper.h"

#include <type_traits>
#include <utility>

#include "foundation/client_exception.h"
#include "foundation/logger.h"
#include "foundation/qz_exception.h"
#include "modules/framework/module_param.h"
#include "modules/framework/module_param_vector.h"
#include "modules/framework/module_param_visitor.h"
#include "nodedata/core_vector_data.h"
#include "session/value_text.h"

namespace vorlix::detail {
namespace {

// Gives the word for the value kind in refusal texts. The static_assert makes a further kind fail
// to compile until it gets its own name, instead of passing as "Vector".
template <class T>
constexpr const char* valueTypeName() {
  if constexpr (std::is_same_v<T, double>) {
    return "Double";
  } else if constexpr (std::is_same_v<T, int64_t>) {
    return "Integer";
  } else if constexpr (std::is_same_v<T, std::string>) {
    return "String";
  } else if constexpr (std::is_same_v<T, std::complex<double>>) {
    return "Complex";
  } else {
    static_assert(std::is_same_v<T, CoreVectorData>);
    return "Vector";
  }
}

// The primary template has no Element, so Element may only be named inside a branch that has
// already tested value.
template <class P>
struct IsVectorParam : std::false_type {};
// Matches exactly ModuleParamVector<E>; a class derived from it falls back to the primary template
// and counts as no vector.
template <class E>
struct IsVectorParam<ModuleParamVector<E>> : std::true_type {
  using Element = E;
};

// The classes whose numeric writes go through ModuleParam::setDouble/setInt.
template <class P>
constexpr bool kTakesNumbers =
    std::is_same_v<P, ModuleParamInt> || std::is_same_v<P, ModuleParamDouble> || std::is_same_v<P, ModuleParam>;

// Names the parameter by its own path, unlike the errors raised while a write is built, which
// quote the caller's path.
[[noreturn]] void refuse(const std::string& kind, const ModuleParam& param) {
  VORLIX_THROW(QZTypeMismatchException("Cannot set a " + kind + " to a " + param.typeName() +
                                       " module parameter for the node " + param.path() + "."));
}

// One cell of the matrix of parameter class and value kind.
template <class P, class T>
void setValue(P& param, T value) {
  // The branches are chosen with if constexpr, so a set call is compiled only for the pairs that
  // have one, and each remaining pair ends in refuse.
  if constexpr (IsVectorParam<P>::value && std::is_same_v<T, CoreVectorData>) {
    // A vector of complex (or unknown) elements has no real elements to convert;
    // taking it would empty the parameter.
    if (!isConvertibleElementType(value.elementType())) {
      // A type that vectorElementTypeName cannot name is given by its number through the fallback:
      // 12 becomes "Vector of element type 12 elements".
      const std::string elements = vectorElementTypeName(
          static_cast<QZVectorElementType_enum>(value.elementType()),
          [](QZVectorElementType_enum type) { return "element type " + std::to_string(static_cast<uint32_t>(type)); });
      refuse(std::string(valueTypeName<T>()) + " of " + elements + " elements", param);
    }
    // Converts to the parameter's own element type first: the bytes 1, 2, 255 reach a double
    // vector as 1.0, 2.0, 255.0.
    param.set(toElementVector<typename IsVectorParam<P>::Element>(value.elementType(), value), false);
  } else if constexpr (std::is_same_v<P, ModuleParamString> && std::is_same_v<T, std::string>) {
    param.set(value);
  } else if constexpr (kTakesNumbers<P> && std::is_same_v<T, double>) {
    // The conversion is left to the parameter: 2.9 written to an integer parameter arrives as 2.
    param.setDouble(value);
  } else if constexpr (kTakesNumbers<P> && std::is_same_v<T, int64_t>) {
    param.setInt(value);
  } else {
    refuse(valueTypeName<T>(), param);
  }
}

// Task and visitor in one object: execute hands itself to the parameter, which calls back the
// visit for its class. The visit moves the value out, so a setter is meant for one execution; a
// second could write a moved-from string or vector.
template <class T>
class ModuleParamSetter final : public threading::Task, public ModuleParamVisitor {
 public:
  ModuleParamSetter(std::shared_ptr<ModuleParam> target, T value)
      : target_(std::move(target)), value_(std::move(value)) {}

  void execute() override { target_->accept(*this); }

  void visit(ModuleParamVector<double>& param) override { setValue(param, std::move(value_)); }
  void visit(ModuleParamVector<float>& param) override { setValue(param, std::move(value_)); }
  void visit(ModuleParamVector<uint64_t>& param) override { setValue(param, std::move(value_)); }
  void visit(ModuleParamVector<uint32_t>& param) override { setValue(param, std::move(value_)); }
  void visit(ModuleParamVector<uint16_t>& param) override { setValue(param, std::move(value_)); }
  void visit(ModuleParamVector<uint8_t>& param) override { setValue(param, std::move(value_)); }
  // No branch of setValue accepts this class, so every value kind is refused, vectors included.
  void visit(ModuleParamCoreAdvisorWave& param) override { setValue(param, std::move(value_)); }
  void visit(ModuleParamString& param) override { setValue(param, std::move(value_)); }
  void visit(ModuleParamInt& param) override { setValue(param, std::move(value_)); }
  void visit(ModuleParamDouble& param) override { setValue(param, std::move(value_)); }
  // Receives the classes that have no visit of their own; they take doubles and integers and
  // refuse the rest.
  void visit(ModuleParam& param) override { setValue(param, std::move(value_)); }

 private:
  std::shared_ptr<ModuleParam> target_;
  T value_;
};

// T is deduced from the value, so the type passed in fixes the kind that is later dispatched and
// named in a refusal.
template <class T>
std::unique_ptr<threading::Task> makeSetter(std::shared_ptr<ModuleParam> target, T value) {
  return std::make_unique<ModuleParamSetter<T>>(std::move(target), std::move(value));
}

// Dereferences the target without a test, so callers must pass a parameter that exists.
void refuseReadOnly(const ModuleParam& target, const std::string& callerPath) {
  if (target.isReadOnly()) VORLIX_THROW(QZAPIException("Path " + callerPath + " is read-only."));
}

// The check comes before the task is built, so a refused write leaves nothing to queue.
// makeModuleParamSetter makes no such check itself; a caller using it directly skips this one.
template <class T>
std::unique_ptr<threading::Task> makeCheckedWrite(const std::shared_ptr<ModuleParam>& target,
                                                  const std::string& callerPath, T value) {
  refuseReadOnly(*target, callerPath);
  return makeModuleParamSetter(target, std::move(value));
}

}  // namespace

std::unique_ptr<threading::Task> makeModuleParamSetter(std::shared_ptr<ModuleParam> target, double value) {
  return makeSetter(std::move(target), value);
}

std::unique_ptr<threading::Task> makeModuleParamSetter(std::shared_ptr<ModuleParam> target, int64_t value) {
  return makeSetter(std::move(target), value);
}

std::unique_ptr<threading::Task> makeModuleParamSetter(std::shared_ptr<ModuleParam> target, std::string value) {
  return makeSetter(std::move(target), std::move(value));
}

std::unique_ptr<threading::Task> makeModuleParamSetter(std::shared_ptr<ModuleParam> target,
                                                       std::complex<double> value) {
  return makeSetter(std::move(target), value);
}

std::unique_ptr<threading::Task> makeModuleParamSetter(std::shared_ptr<ModuleParam> target, CoreVectorData value) {
  return makeSetter(std::move(target), std::move(value));
}

std::unique_ptr<threading::Task> makeParamWrite(const std::shared_ptr<ModuleParam>& target,
                                                const std::string& callerPath, double value) {
  return makeCheckedWrite(target, callerPath, value);
}

std::unique_ptr<threading::Task> makeParamWrite(const std::shared_ptr<ModuleParam>& target,
                                                const std::string& callerPath, int64_t value) {
  return makeCheckedWrite(target, callerPath, value);
}

std::unique_ptr<threading::Task> makeParamWrite(const std::shared_ptr<ModuleParam>& target,
                                                const std::string& callerPath, std::complex<double> value) {
  return makeCheckedWrite(target, callerPath, value);
}

// The value is passed on by copy, so the task holds its own vector object and does not refer to
// the caller's.
std::unique_ptr<threading::Task> makeParamWrite(const std::shared_ptr<ModuleParam>& target,
                                                const std::string& callerPath, const CoreVectorData& value) {
  return makeCheckedWrite(target, callerPath, value);
}

// The class is tested before the read-only flag. An unknown keyword for a read-only integer
// parameter is therefore reported as an invalid keyword, and a read-only double parameter as not
// being a string parameter.
std::unique_ptr<threading::Task> makeTextWrite(const std::shared_ptr<ModuleParam>& target,
                                               const std::string& callerPath, std::string text,
                                               const KeywordResolver& resolveKeyword) {
  if (dynamic_cast<const ModuleParamString*>(target.get()) != nullptr) {
    return makeCheckedWrite(target, callerPath, std::move(text));
  }
  if (dynamic_cast<const ModuleParamInt*>(target.get()) != nullptr) {
    // Looks up by the parameter's own path, since the caller's may be spelled differently. An
    // empty resolver counts as no match.
    const std::optional<int> value = resolveKeyword ? resolveKeyword(target->path(), text) : std::nullopt;
    if (!value) {
      VORLIX_LOG(debug) << "no matching keyword found";
      VORLIX_THROW(ApiInvalidKeywordException(text));
    }
    VORLIX_LOG(debug) << "calling set with value = " << *value;
    // The cast selects the int64_t overload; a plain int would be ambiguous between double and
    // int64_t.
    return makeCheckedWrite(target, callerPath, static_cast<int64_t>(*value));
  }
  VORLIX_THROW(QZAPIException("Path " + callerPath + " is not a string parameter."));
}

}  // namespace vorlix::detail
