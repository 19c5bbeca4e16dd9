/*
 * Turns command line text into device specs and option values, and offers the small path and value
 * helpers that the features share. A device spec is checked against the type and option names that
 * the foundation library knows, and a bad one ends in an exception, while the number parsers
 * report failure by returning false. Options that belong to a single feature go through a store
 * keyed by option name: the option's handler appends to it, and the feature reads it back when it
 * is built.
 */
#include "simserver/features/feature.h"

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdlib>
#include <stdexcept>

#include "foundation/device_type.h"
#include "simserver/sim_server.h"

namespace vorlix::simserver {

bool DeviceSpec::hasOption(const std::string& code) const {
  return std::find(options.begin(), options.end(), code) != options.end();
}

// Walks the codes strictly between `none` and `unknown`, so it relies on these two enclosing the
// real types.
std::vector<std::string> deviceTypeNames() {
  std::vector<std::string> names;
  for (auto code = static_cast<uint32_t>(DeviceTypeCode::none) + 1; code < static_cast<uint32_t>(DeviceTypeCode::unknown);
       ++code) {
    names.push_back(toString(static_cast<DeviceTypeCode>(code)));
  }
  return names;
}

// There is no end marker to compare with: the first code without a name ends the list, so a gap in
// the names would hide the options after it.
std::vector<std::string> deviceOptionCodes() {
  std::vector<std::string> codes;
  for (uint32_t option = 0; !toString(static_cast<DeviceOption>(option)).empty(); ++option) {
    codes.push_back(toString(static_cast<DeviceOption>(option)));
  }
  return codes;
}

// The serial is lowercased, while type and options must match the known names exactly. A bare
// serial keeps the default type and gets three options; a serial with a type but no option part
// gets none.
DeviceSpec parseDeviceSpec(const std::string& text) {
  auto fail = [&](const std::string& why) {
    throw std::invalid_argument("device '" + text + "': " + why + " (expected devN[:TYPE[:OPT,...]])");
  };
  DeviceSpec spec;
  const size_t typeStart = text.find(':');
  spec.serial = toLower(text.substr(0, typeStart));
  if (spec.serial.empty()) fail("no serial");
  if (spec.serial.find('/') != std::string::npos) fail("a serial holds no '/'");
  if (typeStart == std::string::npos) {
    spec.options = {"MF", "PID", "MOD"};
    return spec;
  }
  const size_t optionsStart = text.find(':', typeStart + 1);
  // Without a second colon the length is npos minus a small number, still far beyond the text, so
  // substr takes everything that is left.
  spec.type = text.substr(typeStart + 1, optionsStart - typeStart - 1);
  if (spec.type.empty()) fail("no type");
  const auto knownType = toDeviceTypeCode(spec.type);
  if (knownType == DeviceTypeCode::none || knownType == DeviceTypeCode::unknown) {
    fail("unknown type '" + spec.type + "'");
  }
  if (optionsStart == std::string::npos) return spec;
  const std::string options = text.substr(optionsStart + 1);
  // The `<=` lets an empty last item through to the check below, so "PID," is refused instead of
  // passing as "PID". For "PID,MOD" start goes 0, 4, 8 and the loop ends.
  for (size_t start = 0; start <= options.size();) {
    const size_t comma = std::min(options.find(',', start), options.size());
    spec.options.push_back(options.substr(start, comma - start));
    const std::string& code = spec.options.back();
    if (code.empty() || code.find(':') != std::string::npos) fail("a bad option");
    const std::vector<std::string> known = deviceOptionCodes();
    if (std::find(known.begin(), known.end(), code) == known.end()) fail("unknown option '" + code + "'");
    start = comma + 1;
  }
  return spec;
}

// A complex value counts by its real part, and a value of another kind as 0; the demodulator rate
// check would clamp that 0 to 0.1.
double SetRequest::number() const {
  if (const auto* integer = std::get_if<int64_t>(&value)) return static_cast<double>(*integer);
  if (const auto* real = std::get_if<double>(&value)) return *real;
  if (const auto* complex = std::get_if<std::complex<double>>(&value)) return complex->real();
  return 0;
}

// A later refusal replaces an earlier one.
void SetRequest::refuse(uint16_t code, std::string text) {
  refusalCode_ = code;
  refusalText_ = std::move(text);
}

// The size test has to come first, as the subtraction would wrap around for a path shorter than
// the suffix.
bool pathEndsWith(const std::string& path, std::string_view suffix) noexcept {
  return path.size() >= suffix.size() && path.compare(path.size() - suffix.size(), suffix.size(), suffix) == 0;
}

// The digit test is needed because strtoull skips leading spaces and accepts "-1" by wrapping it
// around. errno is cleared first since strtoull sets it on overflow but does not reset it. `value`
// changes only on success.
bool parseUnsigned(const std::string& text, uint64_t limit, uint64_t& value) {
  if (text.empty() || text[0] < '0' || text[0] > '9') return false;
  char* end = nullptr;
  errno = 0;
  const unsigned long long parsed = std::strtoull(text.c_str(), &end, 10);
  if (errno != 0 || *end != '\0' || parsed > limit) return false;
  value = parsed;
  return true;
}

// Use `value` only after a true result: "12x" stores 12 before the length comparison returns
// false.
bool parseSigned(const std::string& text, int64_t& value) {
  size_t used = 0;
  try {
    value = std::stoll(text, &used);
  } catch (const std::exception&) {
    return false;
  }
  return used == text.size();
}

// stod also reads "inf" and "nan", hence the finite test; `value` is written only once all checks
// have passed.
bool parseReal(const std::string& text, double& value) {
  size_t used = 0;
  double parsed = 0;
  try {
    parsed = std::stod(text, &used);
  } catch (const std::exception&) {
    return false;
  }
  if (used != text.size() || !std::isfinite(parsed)) return false;
  value = parsed;
  return true;
}

// With `first` set, what was stored under the name is dropped: A with first, then B without,
// leaves {A, B}. The constant true lets a handler return this call directly.
bool storeFeatureArgument(SimServerOptions& options, const char* name, const std::string& argument, bool first) {
  auto& stored = options.featureArguments[name];
  if (first) stored.clear();
  stored.push_back(argument);
  return true;
}

// The static empty list gives the reference something to refer to when the option was not given.
const std::vector<std::string>& allFeatureArguments(const SimServerOptions& options, const char* name) {
  static const std::vector<std::string> none;
  const auto found = options.featureArguments.find(name);
  return found == options.featureArguments.end() ? none : found->second;
}

// The pointer leads into `options` and may dangle once another argument is stored under that name.
const std::string* lastFeatureArgument(const SimServerOptions& options, const char* name) {
  const std::vector<std::string>& all = allFeatureArguments(options, name);
  return all.empty() ? nullptr : &all.back();
}

// "/dev12/demods/0" gives "dev12", and so does "/dev12" alone. The path must not be empty, as
// substr would throw.
std::string serialOfPath(const std::string& path) { return path.substr(1, path.find('/', 1) - 1); }

}  // namespace vorlix::simserver
