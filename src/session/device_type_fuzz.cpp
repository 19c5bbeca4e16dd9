// Fuzzes the device type and option texts a device reports through its feature
// nodes (features/devtype, features/options): the type and family they name, the
// option set, and the check that reports unknown types and options. Codes this
// library does not know are left out of the type, never a failure.
//
// Input: the type text, a NUL byte, the option text (one code a line).
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "foundation/device_type.h"
#include "foundation/qz_exception.h"
#include "session/device_type_lookup.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace vorlix;
  const std::string_view input(reinterpret_cast<const char*>(data), size);
  const size_t nul = input.find('\0');
  const std::string typeText(input.substr(0, nul));
  const std::string optionText(nul == std::string_view::npos ? std::string_view() : input.substr(nul + 1));

  const std::vector<std::string> codes = splitDeviceOptions(optionText);
  std::vector<std::string> known;
  for (const std::string& code : codes) {
    try {
      toDeviceOption(code);
      known.push_back(code);
    } catch (const QZException&) {
    }
  }
  const DeviceType type(typeText, known);
  // A type without a name ignores the options.
  const bool allKnown = known.size() == codes.size() || type.getType() == DeviceTypeCode::none;
  checkDeviceTypeAndOptions(type, "dev1", typeText, codes);
  const std::string unknown = unrecognizedOptions(codes, type.getOptions());
  if (type.getType() != DeviceTypeCode::none && allKnown && !unknown.empty()) __builtin_trap();
  if (type.getOptions().set.size() != type.getOptions().byCode.size()) __builtin_trap();
  (void)type.isInFamily(static_cast<uint32_t>(toDeviceFamily(typeText)));
  (void)toString(type.getFamily());

  // The whole option text at once refuses an unknown code.
  try {
    const DeviceType strict(typeText, optionText);
    if (!allKnown) __builtin_trap();
  } catch (const QZException&) {
    if (allKnown) __builtin_trap();
  }
  return 0;
}
