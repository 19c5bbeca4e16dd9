/*
 * Parses instrument serial numbers, prints them in one normal form and assigns them to families by
 * range. The constructor strips an optional prefix and passes the digits to parseDigits; only the
 * number is kept, so spelling differences in the input disappear. The family tests are independent
 * of DeviceSerial and work on plain numbers.
 */
#include "foundation/device_serial.h"

#include <boost/lexical_cast.hpp>

#include <locale>
#include <ostream>

#include "foundation/qz_exception.h"

namespace vorlix {
namespace {

// Takes the whole text besides the digits so that the error message can quote what the caller
// supplied.
uint32_t parseDigits(const std::string& digits, const std::string& whole) {
  if (digits.empty()) VORLIX_THROW(QZException("Empty device serial supplied."));
  for (char c : digits) {
    // Must run before the conversion, because lexical_cast accepts a sign even for unsigned types.
    if (c < '0' || c > '9') VORLIX_THROW(QZException("Invalid device serial supplied ('" + whole + "')."));
  }
  // Beyond 32 bits: boost::bad_lexical_cast.
  return boost::lexical_cast<uint32_t>(digits);
}

bool beginsWithDev(const std::string& text) {
  if (text.size() < 3) return false;
  const std::locale locale;
  const char dev[] = "DEV";
  for (size_t i = 0; i < 3; ++i) {
    if (std::toupper(text[i], locale) != dev[i]) return false;
  }
  return true;
}

uint32_t parseSerial(const std::string& text) {
  if (!beginsWithDev(text)) return parseDigits(text, text);
  try {
    return parseDigits(text.substr(3), text);
  } catch (const QZException&) {
    // Replaces the inner message: for "dev" no digits remain, and the text would otherwise be
    // reported as empty. A failed number conversion is no QZException and passes through.
    VORLIX_THROW(QZException("Invalid device serial supplied ('" + text + "')."));
  }
}

bool within(uint32_t value, uint32_t low, uint32_t high) { return value >= low && value <= high; }

}  // namespace

DeviceSerial::DeviceSerial(const std::string& text) : number_(parseSerial(text)) {}

const std::string& DeviceSerial::toString() const {
  // An empty text_ means not built yet, as the finished text has at least the prefix. Leading
  // zeros are lost: "dev007" prints as "DEV7".
  if (text_.empty()) text_ = "DEV" + std::to_string(number_);
  return text_;
}

std::ostream& operator<<(std::ostream& stream, const DeviceSerial& serial) { return stream << serial.toString(); }

// The ranges include both ends and do not overlap. Serials 14000 to 15999 and those from 24000 up
// belong to no family here.
bool isTamberSerial(uint32_t serial) noexcept { return serial <= 1999 || within(serial, 18000, 19999); }
bool isVeskSerial(uint32_t serial) noexcept { return within(serial, 2000, 2999) || within(serial, 20000, 21999); }
bool isLornSerial(uint32_t serial) noexcept { return within(serial, 3000, 7999); }
bool isPraloSerial(uint32_t serial) noexcept { return within(serial, 8000, 9999); }
bool isOstrelSerial(uint32_t serial) noexcept { return within(serial, 10000, 11999); }
bool isDorvanSerial(uint32_t serial) noexcept { return within(serial, 12000, 13999); }
bool isDorvanAccessorySerial(uint32_t serial) noexcept { return within(serial, 16000, 17999); }
bool isWendelSerial(uint32_t serial) noexcept { return within(serial, 22000, 23999); }

}  // namespace vorlix
