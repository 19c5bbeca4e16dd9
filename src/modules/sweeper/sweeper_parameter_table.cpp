/*
 * Holds the sweeper's parameters as one table of name, limits, default and flags, with lookup by
 * name. Three small builders fix the value type of each row, and typeName reads that type back
 * from the default. The table is built on first use and not changed afterwards.
 */
#include "modules/sweeper/sweeper_parameter_table.h"

#include <limits>
#include <stdexcept>

namespace vorlix {

namespace {

// The lower limits use its negative, because numeric_limits<double>::min() is the smallest
// positive value, not the lowest.
constexpr double kMaxDouble = std::numeric_limits<double>::max();
constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
// One year in seconds: the longest settling and averaging times.
constexpr double kYear = 31536000.0;

// Text has no range, so the limits stay std::monostate.
SweeperParamDescriptor text(const char* name, const char* value) { return {name, std::monostate{}, std::string(value)}; }

// The double parameter turns literals such as 1000 into doubles, so the row is stored and reported
// as "Double" and not as an integer.
SweeperParamDescriptor real(const char* name, double value, double minimum, double maximum,
                            int32_t flags = ModuleParam::kNormal) {
  return {name, ModuleParamLimits<double>{minimum, maximum}, value, flags};
}

SweeperParamDescriptor integer(const char* name, int64_t value, int64_t minimum, int64_t maximum) {
  return {name, ModuleParamLimits<int64_t>{minimum, maximum}, value};
}

std::vector<SweeperParamDescriptor> makeTable() {
  return {
      text("device", ""),
      text("gridnode", "oscs/0/freq"),
      real("start", 1000, -kMaxDouble, kMaxDouble),
      real("stop", 1000000, -kMaxDouble, kMaxDouble),
      integer("loopcount", 1, 1, 1000),
      integer("endless", 0, 0, 1),
      integer("samplecount", 100, 2, 100000),
      real("settling/time", 0, 0, kYear),
      real("settling/tc", 5, 0, 1000000),
      real("settling/inaccuracy", 0.01, 1e-15, 0.1),
      integer("xmapping", 0, 0, 1),
      integer("phaseunwrap", 0, 0, 1),
      integer("scan", 0, 0, 3),
      integer("order", 0, 0, 8),
      real("bandwidth", 100, -kMaxDouble, kMaxDouble),
      real("maxbandwidth", 1250000, 0, 600000000),
      integer("bandwidthoverlap", 0, 0, 1),
      real("omegasuppression", 60, 0, 1000),
      real("averaging/tc", 5, 0, kMaxDouble),
      integer("averaging/sample", 1, 1, std::numeric_limits<int64_t>::max()),
      real("averaging/time", 0.001, 0, kYear),
      integer("bandwidthcontrol", 2, 0, 2),
      integer("sincfilter", 0, 0, 1),
      integer("clearhistory", 0, 0, 1),
      integer("historylength", 100000, 0, 1000000),
      real("remainingtime", kNaN, -kMaxDouble, kMaxDouble, ModuleParam::kReadOnly),
      integer("awgcontrol", 0, 0, 1),
      integer("filtermode", 0, 0, 1),
  };
}

}  // namespace

// Integer is the fall-through case: a further value type would need its own test above it.
const char* SweeperParamDescriptor::typeName() const noexcept {
  if (std::holds_alternative<std::string>(defaultValue)) return "String";
  if (std::holds_alternative<double>(defaultValue)) return "Double";
  return "Integer (64 bit)";
}

const std::vector<SweeperParamDescriptor>& sweeperParameterTable() {
  // A function-local static is initialised once even with concurrent first calls, and references
  // into it stay valid afterwards.
  static const std::vector<SweeperParamDescriptor> table = makeTable();
  return table;
}

// A linear search for the exact, case-sensitive name without a module prefix, for instance
// "settling/tc". Unknown names throw, so callers need no null check.
const SweeperParamDescriptor& sweeperParameter(const std::string& name) {
  for (const SweeperParamDescriptor& descriptor : sweeperParameterTable()) {
    if (descriptor.name == name) return descriptor;
  }
  throw std::out_of_range("No sweeper parameter " + name);
}

}  // namespace vorlix
