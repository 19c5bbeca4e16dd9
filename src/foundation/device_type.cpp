/*
 * Maps type names, families and option codes to their enums and back, and implements DeviceType on
 * top of these conversions. A DeviceType is built from a type name and a list of option codes,
 * which GenericDeviceType resolves once and stores; later queries only read the stored result.
 * Copies clone that stored object, and a move leaves the source without one.
 */
#include "foundation/device_type.h"

#include <array>
#include <locale>
#include <ostream>
#include <string_view>

#include "foundation/qz_exception.h"

namespace vorlix {
namespace {

// The position of a name is the numeric value of its DeviceTypeCode, so both conversions rely on
// this order matching the enum. "unknown" must stay last.
constexpr std::array<std::string_view, 29> kTypeNames = {
    "none",      "Tamber",    "TamberLI",  "TamberIS",  "Vesk",     "VeskLI",   "VeskAWG",  "VeskQA",
    "VeskIA",    "Lorn",      "LornLI",    "LornIA",    "Pralo",    "Pralo4",   "Pralo8",   "Dorvan",
    "DorvanQA2", "DorvanQA4", "DorvanSG4", "DorvanSG8", "DorvanQC", "DorvanLI", "Ostrel",   "DorvanACC",
    "DorvanPPC", "Wendel",    "WendelLI",  "HWMOCK",    "unknown",
};

// Indexed by the value of DeviceOption. The table carries the code texts "10G" and "16W" for G10
// and W16, which could not be identifiers.
constexpr std::array<std::string_view, 27> kOptionCodes = {
    "MF",  "MD",  "FF",  "PLL", "PID",  "MOD", "RT", "UHS", "AWG", "DIG", "10G",   "QE",    "F5M",   "RUB",
    "BOX", "IA",  "WEB", "CNT", "NOUI", "ME",  "PC", "QA",  "SKW", "16W", "QC2CH", "QC4CH", "QC6CH",
};

struct FamilyWord {
  std::string_view word;
  DeviceFamily family;
};

// Words that begin the type names of a family.
constexpr std::array<FamilyWord, 8> kFamilyWords = {{
    {"Tamber", DeviceFamily::Tamber},
    {"Vesk", DeviceFamily::Vesk},
    {"Lorn", DeviceFamily::Lorn},
    {"Pralo", DeviceFamily::Pralo},
    {"Dorvan", DeviceFamily::Dorvan},
    {"Ostrel", DeviceFamily::Ostrel},
    {"HWMOCK", DeviceFamily::HWMOCK},
    {"Wendel", DeviceFamily::Wendel},
}};

// The locale overload takes a plain char, so negative char values need no cast as they would with
// the C function.
bool isSpace(char c, const std::locale& locale) { return std::isspace(c, locale); }

}  // namespace

DeviceTypeCode toDeviceTypeCode(const std::string& name) {
  if (name.empty()) return DeviceTypeCode::none;
  for (size_t i = 0; i < kTypeNames.size(); ++i) {
    // The match is exact and case-sensitive: "lornli" is not found and becomes unknown.
    if (kTypeNames[i] == name) return static_cast<DeviceTypeCode>(i);
  }
  return DeviceTypeCode::unknown;
}

std::string toString(DeviceTypeCode code) {
  const auto value = static_cast<uint32_t>(code);
  // Type 0 prints as empty text although the table lists "none", so reading "none" and printing it
  // again does not give the same text.
  if (value == 0) return {};
  if (value >= kTypeNames.size()) return "unknown";
  return std::string(kTypeNames[value]);
}

std::ostream& operator<<(std::ostream& stream, DeviceTypeCode code) { return stream << toString(code); }

DeviceFamily toDeviceFamily(const std::string& name) {
  if (name.empty() || name == "none") return DeviceFamily::none;
  if (name == "DEFAULT") return DeviceFamily::Tamber;
  // Has to precede the loop, where both names would match the word "Dorvan" and land in the wrong
  // family.
  if (name == "DorvanACC" || name == "DorvanPPC") return DeviceFamily::DorvanACC;
  for (const auto& entry : kFamilyWords) {
    // substr shortens itself to the name's length, so a name shorter than the word simply does not
    // match: "Dorva" is unknown. Whatever follows the word is ignored, so "TamberXY" is still
    // Tamber.
    if (std::string_view(name).substr(0, entry.word.size()) == entry.word) return entry.family;
  }
  return DeviceFamily::unknown;
}

std::string toString(DeviceFamily family) {
  switch (family) {
    case DeviceFamily::none:
      return {};
    // This family has no entry in kFamilyWords and would otherwise print as "unknown".
    case DeviceFamily::DorvanACC:
      return "DorvanACC";
    default:
      break;
  }
  for (const auto& entry : kFamilyWords) {
    if (entry.family == family) return std::string(entry.word);
  }
  // Also reached for a combination of flags, such as 3, since the loop looks for an equal value
  // and not for a shared bit.
  return "unknown";
}

std::vector<std::string> familyNames(const std::vector<DeviceFamily>& families) {
  std::vector<std::string> names;
  names.reserve(families.size());
  for (DeviceFamily family : families) names.push_back(toString(family));
  return names;
}

std::vector<std::string> splitDeviceOptions(const std::string& optionText) {
  const std::locale locale;
  size_t begin = 0;
  size_t end = optionText.size();
  while (begin < end && isSpace(optionText[begin], locale)) ++begin;
  while (end > begin && isSpace(optionText[end - 1], locale)) --end;
  std::vector<std::string> codes;
  if (begin == end) return codes;
  // A view into optionText, valid only during this call; the pieces are copied into strings as
  // they are stored.
  const std::string_view trimmed(optionText.data() + begin, end - begin);
  size_t start = 0;
  while (true) {
    // The last piece has no line feed after it and ends the loop. Blank lines in the middle are
    // kept as empty codes: "AWG\n\nME" gives "AWG", "" and "ME".
    const size_t lineFeed = trimmed.find('\n', start);
    if (lineFeed == std::string_view::npos) {
      codes.emplace_back(trimmed.substr(start));
      break;
    }
    codes.emplace_back(trimmed.substr(start, lineFeed - start));
    start = lineFeed + 1;
  }
  return codes;
}

DeviceOption toDeviceOption(const std::string& code) {
  if (code.empty()) VORLIX_THROW(QZException("Empty device option string."));
  for (size_t i = 0; i < kOptionCodes.size(); ++i) {
    if (kOptionCodes[i] == code) return static_cast<DeviceOption>(i);
  }
  VORLIX_THROW(QZException("Unknown device option '" + code + "'."));
}

std::string toString(DeviceOption option) {
  const auto value = static_cast<uint32_t>(option);
  // A value outside the table gives empty text, whereas reading an unknown code throws.
  return value < kOptionCodes.size() ? std::string(kOptionCodes[value]) : std::string();
}

std::ostream& operator<<(std::ostream& stream, DeviceOption option) { return stream << toString(option); }

std::string optionsToString(const DeviceOptions& options, const std::string& separator) {
  std::string text;
  // The map iterates in the order of its keys, so the text does not depend on the order in which
  // the options were supplied.
  for (const auto& [code, option] : options.byCode) {
    if (!text.empty()) text += separator;
    text += code;
  }
  return text;
}

namespace detail {

// Copies the DeviceTypeImpl part only. This is enough because GenericDeviceType adds no data of
// its own; a subclass with fields or behaviour to preserve needs its own override.
std::unique_ptr<DeviceTypeImpl> DeviceTypeImpl::clone() const { return std::make_unique<DeviceTypeImpl>(*this); }

GenericDeviceType::GenericDeviceType(const std::string& typeName, const std::vector<std::string>& optionCodes) {
  type = toDeviceTypeCode(typeName);
  family = toDeviceFamily(typeName);
  // Only type 0 stops here. An unknown type name still has its options read, so a bad code throws
  // for it as well.
  if (type == DeviceTypeCode::none) return;  // the option list is ignored
  for (const std::string& code : optionCodes) {
    const DeviceOption option = toDeviceOption(code);
    // Both containers ignore a repeated option, so "PID\nMD\nPID" leaves two entries. They must be
    // filled together, as hasOption reads one and optionsToString the other.
    options.set.insert(option);
    options.byCode.emplace(code, option);
  }
}

}  // namespace detail

// Even the default type owns an object, with type and family none, so the getters have something
// to read.
DeviceType::DeviceType() : impl_(std::make_unique<detail::DeviceTypeImpl>()) {}

DeviceType::DeviceType(const std::string& typeName, const std::string& optionText)
    : DeviceType(typeName, splitDeviceOptions(optionText)) {}

DeviceType::DeviceType(const std::string& typeName, const std::vector<std::string>& optionCodes)
    : impl_(std::make_unique<detail::GenericDeviceType>(typeName, optionCodes)) {}

// A moved-from source has a null impl_, and its copy is then null too.
DeviceType::DeviceType(const DeviceType& other) : impl_(other.impl_ ? other.impl_->clone() : nullptr) {}
DeviceType::DeviceType(DeviceType&& other) noexcept = default;

DeviceType& DeviceType::operator=(const DeviceType& other) {
  // The clone is made before the old object is released, so an exception while copying leaves this
  // object unchanged.
  if (this != &other) impl_ = other.impl_ ? other.impl_->clone() : nullptr;
  return *this;
}

DeviceType& DeviceType::operator=(DeviceType&& other) noexcept = default;
DeviceType::~DeviceType() = default;

// The getters dereference impl_ without a check, so a moved-from object must be assigned to before
// it is queried again.
DeviceTypeCode DeviceType::getType() const { return impl_->type; }
DeviceFamily DeviceType::getFamily() const { return impl_->family; }

bool DeviceType::isInFamily(uint32_t familyMask) const {
  // The family of type 0 is 0 and shares no bit with any mask, so the empty mask is matched
  // explicitly. For other types a mask of 0 never matches.
  if (impl_->type == DeviceTypeCode::none) return familyMask == 0;
  return (static_cast<uint32_t>(impl_->family) & familyMask) != 0;
}

bool DeviceType::hasOption(DeviceOption option) const { return impl_->options.set.count(option) != 0; }
const DeviceOptions& DeviceType::getOptions() const { return impl_->options; }
std::string DeviceType::toString() const { return vorlix::toString(impl_->type); }
bool DeviceType::operator==(const DeviceType& other) const { return impl_->type == other.impl_->type; }

std::ostream& operator<<(std::ostream& stream, const DeviceType& type) { return stream << type.toString(); }

}  // namespace vorlix
