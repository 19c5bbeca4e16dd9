// The trigger settings of the modules that trigger in software (the data
// acquisition module and the recorder): the parameter handles of the
// TriggerParams fields, and their registration from a table that each kind
// writes for itself. The kinds share the settings but not their parameters: a
// kind's table gives each setting's path, how it is bound to its field, its
// limits, its change action and its flags; the initial value is always the
// field's. Settings a kind does not list keep a null handle.
//
// Threads: the constructing thread, before the module's loop thread starts (as
// ModuleParamRegistrar).
#pragma once

#include <cstdint>
#include <functional>
#include <initializer_list>
#include <memory>

#include "modules/framework/module_param.h"
#include "modules/framework/module_param_registrar.h"

namespace vorlix {

struct TriggerParams;

// The trigger settings that have a parameter: its class and the name of both
// its handle and its TriggerParams field.
#define VORLIX_TRIGGER_SETTINGS(X) \
  X(ModuleParamString, triggerNode) \
  X(ModuleParamString, path) \
  X(ModuleParamInt, source) \
  X(ModuleParamInt, type) \
  X(ModuleParamInt, edge) \
  X(ModuleParamInt, count) \
  X(ModuleParamDouble, level) \
  X(ModuleParamDouble, hysteresis) \
  X(ModuleParamInt, findLevel) \
  X(ModuleParamInt, holdoffCount) \
  X(ModuleParamDouble, holdoffTime) \
  X(ModuleParamDouble, delay) \
  X(ModuleParamDouble, duration) \
  X(ModuleParamDouble, bandwidth) \
  X(ModuleParamInt, bits) \
  X(ModuleParamInt, bitMask) \
  X(ModuleParamInt, hwTriggerBits) \
  X(ModuleParamInt, retrigger) \
  X(ModuleParamDouble, pulseMin) \
  X(ModuleParamDouble, pulseMax) \
  X(ModuleParamInt, eventCountMode) \
  X(ModuleParamInt, gridMode) \
  X(ModuleParamInt, gridOperation) \
  X(ModuleParamInt, gridCols) \
  X(ModuleParamInt, gridRows) \
  X(ModuleParamInt, gridRepetitions) \
  X(ModuleParamInt, rowRepetition) \
  X(ModuleParamInt, gridDirection)

// The parameter handles, one per setting.
struct TriggerSettingHandles {
#define VORLIX_TRIGGER_SETTING_HANDLE(Param, name) std::shared_ptr<Param> name;
  VORLIX_TRIGGER_SETTINGS(VORLIX_TRIGGER_SETTING_HANDLE)
#undef VORLIX_TRIGGER_SETTING_HANDLE
};

// The parameters both kinds have beside the trigger settings. Each kind
// registers these itself: they are bound to the module's own fields, with
// limits and actions of its own.
struct TriggerModuleHandles {
  std::shared_ptr<ModuleParamDouble> bufferSize;
  std::shared_ptr<ModuleParamInt> flags;
  std::shared_ptr<ModuleParamString> device;
  std::shared_ptr<ModuleParamInt> clearHistory;
  std::shared_ptr<ModuleParamInt> historyLength;
  std::shared_ptr<ModuleParamInt> endless;
  std::shared_ptr<ModuleParamInt> triggered;
  std::shared_ptr<ModuleParamInt> forceTrigger;
  std::shared_ptr<ModuleParamInt> awgControl;
};

// The settings, named as their handles and fields.
enum class TriggerSetting {
#define VORLIX_TRIGGER_SETTING_NAME(Param, name) name,
  VORLIX_TRIGGER_SETTINGS(VORLIX_TRIGGER_SETTING_NAME)
#undef VORLIX_TRIGGER_SETTING_NAME
};

// How a setting's parameter reaches its field.
enum class TriggerBinding {
  // Not at all: the change action copies the value where it belongs.
  kNone,
  // Written through as the field's type takes it: a bool "not 0", an unsigned
  // 32-bit field saturated to its range, a signed 64-bit field whole.
  kField,
  // A signed 64-bit field that holds an unsigned 32-bit quantity: the value
  // saturates to 0 .. 4294967295 and the parameter reports the saturated value.
  kUnsigned,
};

// One line of a kind's table. Integer settings take `whole` as their limits,
// double settings `real`; text settings have none.
struct TriggerSettingRow {
  TriggerSetting setting;
  const char* path;
  TriggerBinding binding = TriggerBinding::kField;
  ModuleParamLimits<int64_t> whole = ModuleParamLimits<int64_t>::none();
  ModuleParamLimits<double> real = ModuleParamLimits<double>::none();
  // Runs after a set that changed the value; may be empty.
  std::function<void()> onChange = {};
  int32_t flags = ModuleParam::kNormal;
};

// Registers a parameter per row, bound to the field of `params` that the row's
// setting names, and stores it in the matching handle. Throws
// std::invalid_argument for a row that binds a field kUnsigned that is not a
// signed 64-bit one.
void registerTriggerSettings(ModuleParamRegistrar& registrar, TriggerParams& params, TriggerSettingHandles& handles,
                             std::initializer_list<TriggerSettingRow> rows);

}  // namespace vorlix
