/*
 * Copies C text arguments into owned strings and converts between UTF-8 and wide text; wide values
 * are converted first and cut afterwards.
 */
#include "capi/text_arguments.h"

#include <boost/locale/encoding_utf.hpp>

#include <cstring>
#include <cwchar>

namespace vorlix {

std::string textArgument(const char* text) { return text ? std::string(text) : std::string(); }

std::string textValueArgument(const char* text) {
  if (!text) return {};
  // strnlen stops at the limit, so a text without a terminator is not read beyond it.
  return std::string(text, ::strnlen(text, kMaxTextValueBytes));
}

std::string wideTextValueArgument(const wchar_t* text) {
  if (!text) return {};
  std::string utf8 = boost::locale::conv::utf_to_utf<char>(text, text + std::wcslen(text), boost::locale::conv::skip);
  cutUtf8(utf8, kMaxTextValueBytes);
  return utf8;
}

void cutUtf8(std::string& text, size_t maxBytes) {
  if (text.size() <= maxBytes) return;
  // text[cut] is the first byte to go: cutting "a\xc3\xa4" at 2 meets 0xa4, steps back to 0xc3 and
  // leaves "a".
  size_t cut = maxBytes;
  // A continuation byte at the cut means that the sequence holding it started before.
  while (cut > 0 && (static_cast<unsigned char>(text[cut]) & 0xC0u) == 0x80u) --cut;
  text.resize(cut);
}

std::wstring utf8ToWide(const std::string& text) {
  return boost::locale::conv::utf_to_utf<wchar_t>(text.data(), text.data() + text.size(), boost::locale::conv::skip);
}

}  // namespace vorlix
