// Text-to-number conversions with the limits of a 32-bit `long`: the rules of
// std::stol, std::stoul, std::stoull, std::stof and std::stod (leading white
// space, an optional sign, the longest valid prefix, the rest ignored) with these
// exact failure texts: std::invalid_argument "invalid stol argument" / "invalid
// stoul argument" / "invalid stoull argument" / "invalid stof argument" /
// "invalid stod argument", std::out_of_range "stol argument out of range" /
// "stoul argument out of range" / "stoull argument out of range" / "stof
// argument out of range" / "stod argument out of range".
// Pure functions; any thread.
#pragma once

#include <cstdint>
#include <string>

namespace vorlix {

// Base-10 integer in -2147483648 to 2147483647.
int32_t textToInt32(const std::string& text);
// Base-10 integer of magnitude up to 4294967295; a leading minus negates it
// modulo 2^32 ("-1" gives 4294967295).
uint32_t textToUint32(const std::string& text);
// Base-10 integer of magnitude up to 18446744073709551615; a leading minus
// negates it modulo 2^64.
uint64_t textToUint64(const std::string& text);
// Decimal or exponent form (also what strtof accepts: inf, nan, hexadecimal);
// out of range when the value overflows a float.
float textToFloat(const std::string& text);
// Decimal or exponent form (also what strtod accepts: inf, nan, hexadecimal).
double textToDouble(const std::string& text);

}  // namespace vorlix
