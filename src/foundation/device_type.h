// The device model: instrument types, families and installed options.
#pragma once

#include <cstdint>
#include <iosfwd>
#include <map>
#include <memory>
#include <string>
#include <unordered_set>
#include <vector>

#include "foundation/clonable.h"

namespace vorlix {

enum class DeviceTypeCode : uint32_t {
  none = 0,
  Tamber = 1,
  TamberLI = 2,
  TamberIS = 3,
  Vesk = 4,
  VeskLI = 5,
  VeskAWG = 6,
  VeskQA = 7,
  VeskIA = 8,
  Lorn = 9,
  LornLI = 10,
  LornIA = 11,
  Pralo = 12,
  Pralo4 = 13,
  Pralo8 = 14,
  Dorvan = 15,
  DorvanQA2 = 16,
  DorvanQA4 = 17,
  DorvanSG4 = 18,
  DorvanSG8 = 19,
  DorvanQC = 20,
  DorvanLI = 21,
  Ostrel = 22,
  DorvanACC = 23,
  DorvanPPC = 24,
  Wendel = 25,
  WendelLI = 26,
  HWMOCK = 27,
  unknown = 28,
};

// Bit flags; a mask of several families is a uint32_t.
enum class DeviceFamily : uint32_t {
  none = 0,
  Tamber = 1,
  Vesk = 2,
  Lorn = 4,
  Pralo = 8,
  Dorvan = 16,
  Ostrel = 32,
  HWMOCK = 64,
  DorvanACC = 128,  // the accessory family of DorvanACC and DorvanPPC
  Wendel = 256,
  unknown = 512,
};

constexpr uint32_t operator|(DeviceFamily a, DeviceFamily b) {
  return static_cast<uint32_t>(a) | static_cast<uint32_t>(b);
}

enum class DeviceOption : uint32_t {
  MF = 0,  // multi-frequency
  MD = 1,
  FF = 2,
  PLL = 3,
  PID = 4,
  MOD = 5,
  RT = 6,
  UHS = 7,
  AWG = 8,
  DIG = 9,
  G10 = 10,  // "10G"
  QE = 11,
  F5M = 12,
  RUB = 13,
  BOX = 14,
  IA = 15,
  WEB = 16,
  CNT = 17,
  NOUI = 18,
  ME = 19,
  PC = 20,
  QA = 21,
  SKW = 22,
  W16 = 23,  // "16W"
  QC2CH = 24,
  QC4CH = 25,
  QC6CH = 26,
};

// Type names: the exact name among the 29 of the table, 0 for the empty name,
// unknown (28) for any other.
DeviceTypeCode toDeviceTypeCode(const std::string& name);
std::string toString(DeviceTypeCode code);
std::ostream& operator<<(std::ostream& stream, DeviceTypeCode code);

// 0 for "" and "none", Tamber for "DEFAULT", the accessory family for "DorvanACC"
// and "DorvanPPC", else the family whose word begins the name; unknown otherwise.
DeviceFamily toDeviceFamily(const std::string& name);
std::string toString(DeviceFamily family);
std::vector<std::string> familyNames(const std::vector<DeviceFamily>& families);

// Trims the text; empty gives no codes; else one code per line, pieces untrimmed.
std::vector<std::string> splitDeviceOptions(const std::string& optionText);
// Throws QZException for an empty or unknown code.
DeviceOption toDeviceOption(const std::string& code);
std::string toString(DeviceOption option);
std::ostream& operator<<(std::ostream& stream, DeviceOption option);

// The installed options of a type: a set for membership and the same options by
// code text for listing.
struct DeviceOptions {
  std::unordered_set<DeviceOption> set;
  std::map<std::string, DeviceOption> byCode;
};

// The option codes in code-text order, joined by the separator.
std::string optionsToString(const DeviceOptions& options, const std::string& separator);

namespace detail {

class DeviceTypeImpl : public utils::Clonable<DeviceTypeImpl> {
 public:
  DeviceTypeImpl() = default;
  std::unique_ptr<DeviceTypeImpl> clone() const override;

  DeviceTypeCode type = DeviceTypeCode::none;
  DeviceFamily family = DeviceFamily::none;
  DeviceOptions options;
};

// Built from a type name and option codes.
class GenericDeviceType : public DeviceTypeImpl {
 public:
  GenericDeviceType(const std::string& typeName, const std::vector<std::string>& optionCodes);
};

}  // namespace detail

class DeviceType {
 public:
  DeviceType();
  // The option text holds one code per line, as a device reports it.
  DeviceType(const std::string& typeName, const std::string& optionText);
  DeviceType(const std::string& typeName, const std::vector<std::string>& optionCodes);
  DeviceType(const DeviceType& other);
  DeviceType(DeviceType&& other) noexcept;
  DeviceType& operator=(const DeviceType& other);
  DeviceType& operator=(DeviceType&& other) noexcept;
  ~DeviceType();

  DeviceTypeCode getType() const;
  DeviceFamily getFamily() const;
  // For a known type whether its family shares a bit with the mask; for type 0
  // whether the mask is 0.
  bool isInFamily(uint32_t familyMask) const;
  bool isInFamily(DeviceFamily family) const { return isInFamily(static_cast<uint32_t>(family)); }
  bool hasOption(DeviceOption option) const;
  const DeviceOptions& getOptions() const;
  std::string toString() const;
  // Equal type codes; family and options are not compared.
  bool operator==(const DeviceType& other) const;

 private:
  std::unique_ptr<detail::DeviceTypeImpl> impl_;
};

std::ostream& operator<<(std::ostream& stream, const DeviceType& type);

}  // namespace vorlix
