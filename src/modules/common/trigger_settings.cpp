/*
 * Turns a table of rows into registered module parameters that write to the fields of a
 * TriggerParams. For each row, addRow finds the handle and the field of the setting, and their
 * types select the add overload for text, double or integer. The overload builds the value
 * reference that the row's binding asks for and hands it to the registrar. Field bindings hold
 * pointers into the TriggerParams, so it must outlive them.
 */
#include "modules/common/trigger_settings.h"

#include <algorithm>
#include <stdexcept>
#include <string>
#include <type_traits>

#include "modules/framework/module_value_ref.h"
#include "nodedata/trigger_params.h"

namespace vorlix {
namespace {

// The kUnsigned binding of a signed 64-bit field.
class UnsignedFieldRef : public ModuleValueRefBase<long long> {
 public:
  explicit UnsignedFieldRef(int64_t* field) : field_(field) {}

  bool assign(long long& value) override {
    // Limits the caller's variable as well, since value is a reference: assigning -5 stores 0 and
    // leaves 0 in value. The result is true only if the field changed, so the same call on a field
    // already at 0 returns false.
    value = std::clamp<long long>(value, 0, static_cast<long long>(kUnsignedParamMax));
    const int64_t old = *field_;
    *field_ = value;
    return old != *field_;
  }

 private:
  int64_t* field_;
};

void add(ModuleParamRegistrar& registrar, std::shared_ptr<ModuleParamString>& out, std::string& field,
         const TriggerSettingRow& row) {
  std::unique_ptr<ModuleValueRefBase<std::string>> binding;
  // The kNone binding is built without the field's address; the field itself still goes to
  // makeString.
  if (row.binding == TriggerBinding::kNone) {
    binding = std::make_unique<ModuleValueRefVoid<std::string>>();
  } else if (row.binding == TriggerBinding::kField) {
    binding = std::make_unique<ModuleValueRef<std::string>>(&field);
  } else {
    // Thrown before the registrar is called, so the offending row registers nothing.
    throw std::invalid_argument(std::string("a text trigger setting cannot be bound unsigned: ") + row.path);
  }
  registrar.makeString(out, row.path, field, std::move(binding), row.onChange, row.flags);
}

void add(ModuleParamRegistrar& registrar, std::shared_ptr<ModuleParamDouble>& out, double& field,
         const TriggerSettingRow& row) {
  std::unique_ptr<ModuleValueRefBase<double>> binding;
  if (row.binding == TriggerBinding::kNone) {
    binding = std::make_unique<ModuleValueRefVoid<double>>();
  } else if (row.binding == TriggerBinding::kField) {
    binding = makeModuleValueRef(field);
  } else {
    throw std::invalid_argument(std::string("a double trigger setting cannot be bound unsigned: ") + row.path);
  }
  registrar.makeDouble(out, row.path, row.real, field, std::move(binding), row.onChange, row.flags);
}

// Serves integer fields of differing types; the non-template overloads above take the text and
// double settings.
template <class Field>
void add(ModuleParamRegistrar& registrar, std::shared_ptr<ModuleParamInt>& out, Field& field,
         const TriggerSettingRow& row) {
  std::unique_ptr<ModuleValueRefBase<long long>> binding;
  if (row.binding == TriggerBinding::kNone) {
    binding = std::make_unique<ModuleValueRefVoid<long long>>();
  } else if (row.binding == TriggerBinding::kField) {
    binding = std::make_unique<ModuleValueIntRef<Field>>(&field);
  } else if constexpr (std::is_same_v<Field, int64_t>) {
    binding = std::make_unique<UnsignedFieldRef>(&field);
  } else {
    throw std::invalid_argument(std::string("only a 64-bit trigger setting can be bound unsigned: ") + row.path);
  }
  registrar.makeInt(out, row.path, row.whole, field, std::move(binding), row.onChange, row.flags);
}

void addRow(ModuleParamRegistrar& r, TriggerParams& p, TriggerSettingHandles& h, const TriggerSettingRow& row) {
  switch (row.setting) {
// One name serves as enumerator, handle member and TriggerParams member, so a setting must be
// spelled alike in all three. Each case returns, which leaves the throw below for values outside
// the list.
#define VORLIX_TRIGGER_SETTING_CASE(Param, name) \
  case TriggerSetting::name:                      \
    return add(r, h.name, p.name, row);
    VORLIX_TRIGGER_SETTINGS(VORLIX_TRIGGER_SETTING_CASE)
#undef VORLIX_TRIGGER_SETTING_CASE
  }
  throw std::invalid_argument(std::string("unknown trigger setting: ") + row.path);
}

}  // namespace

void registerTriggerSettings(ModuleParamRegistrar& registrar, TriggerParams& params, TriggerSettingHandles& handles,
                             std::initializer_list<TriggerSettingRow> rows) {
  // Rows are registered in the order given. If one throws, those before it stay registered.
  for (const TriggerSettingRow& row : rows) addRow(registrar, params, handles, row);
}

}  // namespace vorlix
