/*
 * Turns text into printable ASCII byte by byte, so a multi-byte character becomes one escape per
 * byte.
 */
#include "connection/binmsg/escape_text.h"

namespace vorlix {

std::string escapeControlCharacters(std::string_view text) {
  static const char kHex[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(text.size());
  for (const char c : text) {
    // Where char is signed, 0xE9 would be negative and index outside the table; as unsigned it
    // gives E and 9.
    const auto byte = static_cast<unsigned char>(c);
    switch (c) {
      case '\\': out += "\\\\"; break;
      case '\r': out += "\\r"; break;
      case '\n': out += "\\n"; break;
      case '\t': out += "\\t"; break;
      default:
        if (byte < 0x20 || byte > 0x7E) {
          out += "\\x";
          out += kHex[byte >> 4];
          out += kHex[byte & 0xF];
        } else {
          out += c;
        }
    }
  }
  return out;
}

}  // namespace vorlix
