// Serial numbers of instruments ("DEV2345") and the serial ranges of the families.
#pragma once

#include <cstdint>
#include <iosfwd>
#include <string>

namespace vorlix {

class DeviceSerial {
 public:
  // "DEV" in any letter case followed by decimal digits, or the digits alone;
  // QZException for any other text.
  explicit DeviceSerial(const std::string& text);

  uint32_t number() const noexcept { return number_; }
  // "DEV" + the number in decimal; computed on first use and kept (not for
  // concurrent first use from several threads).
  const std::string& toString() const;
  bool operator==(const DeviceSerial& other) const noexcept { return number_ == other.number_; }

 private:
  uint32_t number_;
  mutable std::string text_;
};

std::ostream& operator<<(std::ostream& stream, const DeviceSerial& serial);

bool isTamberSerial(uint32_t serial) noexcept;
bool isVeskSerial(uint32_t serial) noexcept;
bool isLornSerial(uint32_t serial) noexcept;
bool isPraloSerial(uint32_t serial) noexcept;
bool isOstrelSerial(uint32_t serial) noexcept;
bool isDorvanSerial(uint32_t serial) noexcept;
bool isDorvanAccessorySerial(uint32_t serial) noexcept;
bool isWendelSerial(uint32_t serial) noexcept;

}  // namespace vorlix
