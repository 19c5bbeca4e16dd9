// printf-style number texts for the text headers and rows of the save files,
// always with "." as decimal point whatever locale the process runs in.
#pragma once

#include <cstdint>
#include <ctime>
#include <string>

namespace vorlix {

// "%.<precision>e" (12.5 with 6 gives 1.250000e+01); "%E" when `upper`.
std::string formatExponent(double value, int precision, bool upper = false);
// "%0<width>d".
std::string formatPadded(int64_t value, int width);

// The local calendar time of `seconds` since 1970-01-01 UTC; std::runtime_error
// "could not convert calendar time to local time" when the conversion fails.
std::tm localCalendarTime(std::time_t seconds);

// "Jan" to "Dec" for months 1 to 12.
const char* monthAbbreviation(int month) noexcept;

}  // namespace vorlix
