// Fuzzes the texts that cross the C interface: narrow text values (cut at their
// terminator or their limit), wide text values converted to UTF-8 and shortened
// without splitting a character, and the conversions between UTF-8 and wide text.
// Every text arrives in a buffer of exactly its bytes and its terminator.
//
// Input: a byte choosing the cut, then the text (taken as UTF-8 bytes, and as
// 32-bit wide characters for the wide conversions).
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "capi/text_arguments.h"

namespace {

using namespace vorlix;

// Well-formed UTF-8 with scalar values only (no surrogates, nothing beyond U+10FFFF).
bool isUtf8(const std::string& text) {
  size_t i = 0;
  while (i < text.size()) {
    const auto c = static_cast<unsigned char>(text[i]);
    size_t n = 0;
    uint32_t value = 0;
    if (c < 0x80) {
      ++i;
      continue;
    } else if ((c & 0xE0) == 0xC0) {
      n = 1;
      value = c & 0x1F;
    } else if ((c & 0xF0) == 0xE0) {
      n = 2;
      value = c & 0x0F;
    } else if ((c & 0xF8) == 0xF0) {
      n = 3;
      value = c & 0x07;
    } else {
      return false;
    }
    if (i + n >= text.size()) return false;
    for (size_t k = 1; k <= n; ++k) {
      const auto d = static_cast<unsigned char>(text[i + k]);
      if ((d & 0xC0) != 0x80) return false;
      value = value << 6 | (d & 0x3F);
    }
    static const uint32_t kMinimum[] = {0, 0x80, 0x800, 0x10000};
    if (value < kMinimum[n] || value > 0x10FFFF || (value >= 0xD800 && value <= 0xDFFF)) return false;
    i += n + 1;
  }
  return true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1) return 0;
  const size_t cut = data[0] * size_t{257};
  const std::string raw(reinterpret_cast<const char*>(data + 1), size - 1);

  // Narrow values: the text up to its terminator, at most the limit.
  std::vector<char> terminated(raw.begin(), raw.end());
  terminated.push_back('\0');
  const std::string value = textValueArgument(terminated.data());
  if (value.size() > kMaxTextValueBytes || value != std::string(terminated.data()).substr(0, kMaxTextValueBytes)) {
    __builtin_trap();
  }
  if (textArgument(terminated.data()) != std::string(terminated.data())) __builtin_trap();
  if (!textArgument(nullptr).empty() || !textValueArgument(nullptr).empty()) __builtin_trap();

  // Cutting keeps a prefix within the limit; well-formed text stays well-formed.
  std::string shortened = raw;
  cutUtf8(shortened, cut);
  if (shortened.size() > cut || raw.compare(0, shortened.size(), shortened) != 0) __builtin_trap();
  if (raw.size() <= cut && shortened != raw) __builtin_trap();
  if (isUtf8(raw) && !isUtf8(shortened)) __builtin_trap();

  // UTF-8 to wide and back gives the well-formed part of the text.
  const std::wstring wide = utf8ToWide(raw);
  for (const wchar_t c : wide) {
    if (c == 0 && raw.find('\0') == std::string::npos) __builtin_trap();
  }
  if (isUtf8(raw)) {
    std::vector<wchar_t> wideTerminated(wide.begin(), wide.end());
    wideTerminated.push_back(L'\0');
    const std::string back = wideTextValueArgument(wideTerminated.data());
    const std::string expected = std::string(raw.c_str());
    if (back.size() > kMaxTextValueBytes || expected.compare(0, back.size(), back) != 0) __builtin_trap();
    if (expected.size() <= kMaxTextValueBytes && back != expected) __builtin_trap();
  }

  // Wide values of any content: 32-bit units, surrogates and values beyond
  // Unicode included; the result is well-formed UTF-8 within the limit.
  std::vector<wchar_t> units(raw.size() / sizeof(wchar_t) + 1, L'\0');
  std::memcpy(units.data(), raw.data(), raw.size() / sizeof(wchar_t) * sizeof(wchar_t));
  const std::string converted = wideTextValueArgument(units.data());
  if (converted.size() > kMaxTextValueBytes || !isUtf8(converted)) __builtin_trap();
  return 0;
}
