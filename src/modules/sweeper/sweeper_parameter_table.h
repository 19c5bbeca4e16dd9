// The sweeper's own parameters (without the save parameters), one descriptor
// each in registration order: name, limits of the numeric ones, default and
// flags. The null sweeper lists them, the general and the Dorvan sweeper
// register them: one table keeps the three views equal.
//
// Threads: any; the table is built once and never changed.
#pragma once

#include <cstdint>
#include <string>
#include <variant>
#include <vector>

#include "modules/framework/module_param.h"

namespace vorlix {

struct SweeperParamDescriptor {
  // Below the module, without a leading "/" ("settling/tc").
  std::string name;
  // Empty for a text parameter.
  std::variant<std::monostate, ModuleParamLimits<double>, ModuleParamLimits<int64_t>> limits;
  std::variant<std::string, double, int64_t> defaultValue;
  int32_t flags = ModuleParam::kNormal;

  // "String", "Double" or "Integer (64 bit)", as the node list reports it.
  const char* typeName() const noexcept;
  double defaultDouble() const { return std::get<double>(defaultValue); }
  int64_t defaultInt() const { return std::get<int64_t>(defaultValue); }
  const std::string& defaultString() const { return std::get<std::string>(defaultValue); }
  const ModuleParamLimits<double>& doubleLimits() const { return std::get<ModuleParamLimits<double>>(limits); }
  const ModuleParamLimits<int64_t>& intLimits() const { return std::get<ModuleParamLimits<int64_t>>(limits); }
};

// The 28 descriptors, in registration order.
const std::vector<SweeperParamDescriptor>& sweeperParameterTable();
// The descriptor of that name; throws std::out_of_range for a name not in the table.
const SweeperParamDescriptor& sweeperParameter(const std::string& name);

}  // namespace vorlix
