/*
 * Decodes and escapes character references in texts, and adds small helpers for times, numbers and
 * names. unescapeXml and escapeInvalidCharRefs walk the text with findCharRef, which recognises a
 * reference through charRefLengthAt and gets its value from refValue. They copy the stretches
 * between references unchanged into a new string and move it into the caller's text at the end.
 * Until that move they read through a view of the caller's string, so it must not be changed
 * earlier. unescapeXml finishes with escapeInvalidCharRefs, and the result is then ready for
 * escapeXml.
 */
#include "foundation/text_utils.h"

#include <boost/date_time/posix_time/posix_time.hpp>

#include <chrono>
#include <cmath>
#include <cstdlib>
#include <locale>
#include <optional>
#include <sstream>
#include <string_view>

#include "foundation/time_tracker.h"

namespace vorlix {
namespace {

// Plain ASCII comparison: independent of the locale and well defined for negative char values,
// which UTF-8 bytes can have.
bool isDigit(char c) noexcept { return c >= '0' && c <= '9'; }

bool isHexDigit(char c) noexcept { return isDigit(c) || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }

// Expects a character that isHexDigit accepts; whatever is neither a digit nor a to f is taken as
// A to F. 'c' gives 12.
unsigned hexValue(char c) noexcept {
  if (isDigit(c)) return static_cast<unsigned>(c - '0');
  if (c >= 'a' && c <= 'f') return static_cast<unsigned>(c - 'a' + 10);
  return static_cast<unsigned>(c - 'A' + 10);
}

// pos must not lie beyond the end of the text: compare would throw there, and noexcept turns that
// into termination. A prefix longer than the rest simply does not match.
bool startsWith(std::string_view text, size_t pos, std::string_view prefix) noexcept {
  return text.compare(pos, prefix.size(), prefix) == 0;
}

// Length of the run of characters satisfying the predicate at pos.
template <class Predicate>
size_t runLength(std::string_view text, size_t pos, Predicate predicate) noexcept {
  size_t end = pos;
  while (end < text.size() && predicate(text[end])) ++end;
  return end - pos;
}

// The reference "&#x<hex>;" or "&#<digits>;" at pos; its length, or 0.
size_t charRefLengthAt(std::string_view text, size_t pos) noexcept {
  if (!startsWith(text, pos, "&#")) return 0;
  // Only a lower-case x marks hexadecimal. "&#X41;" falls through to the decimal branch, finds no
  // digit after "&#" and counts as no reference.
  if (startsWith(text, pos, "&#x")) {
    const size_t digits = runLength(text, pos + 3, isHexDigit);
    // The bound is tested before the index because the text may end right after the digits. For
    // "&#x42;" the length is 3 + 2 + 1 = 6.
    if (digits > 0 && pos + 3 + digits < text.size() && text[pos + 3 + digits] == ';') return 3 + digits + 1;
    return 0;
  }
  const size_t digits = runLength(text, pos + 2, isDigit);
  if (digits > 0 && pos + 2 + digits < text.size() && text[pos + 2 + digits] == ';') return 2 + digits + 1;
  return 0;
}

struct CharRef {
  size_t begin;
  size_t end;
  uint32_t value;  // saturated at 0x110000: beyond every code point
};

// Value of a reference, saturated so that long digit runs cannot overflow.
uint32_t refValue(std::string_view ref) noexcept {
  // The value never exceeds the cap before a step, so value * 16 + 15 stays far inside 64 bits.
  // Once at the cap it remains there, whatever digits follow.
  constexpr uint64_t kCap = 0x110000;
  uint64_t value = 0;
  if (ref[2] == 'x') {
    // Expects a reference that charRefLengthAt has measured: it starts behind "&#x" and stops
    // before the ";". "&#x41;" gives 4, then 4 * 16 + 1 = 65.
    for (size_t i = 3; i + 1 < ref.size(); ++i) value = std::min(kCap, value * 16 + hexValue(ref[i]));
  } else {
    for (size_t i = 2; i + 1 < ref.size(); ++i) value = std::min(kCap, value * 10 + static_cast<unsigned>(ref[i] - '0'));
  }
  return static_cast<uint32_t>(value);
}

std::optional<CharRef> findCharRef(std::string_view text, size_t from) noexcept {
  // An "&" that begins no reference is passed by one character only, so in "&&#65;" the reference
  // at index 1 is still found.
  for (size_t pos = text.find('&', from); pos != std::string_view::npos; pos = text.find('&', pos + 1)) {
    const size_t length = charRefLengthAt(text, pos);
    if (length > 0) return CharRef{pos, pos + length, refValue(text.substr(pos, length))};
  }
  return std::nullopt;
}

bool isSurrogate(uint32_t value) noexcept { return value >= 0xD800 && value <= 0xDFFF; }

// A reference outside the surrogates becomes its character. A value above 0xFFFF
// cannot be read into the 16-bit reference value; such a reference is kept as it
// stands rather than turned into a wrong character.
void appendResolved(std::string& out, std::string_view text, const CharRef& ref) {
  // Callers rule out surrogates first; one that got here would be encoded as a character of its
  // own.
  if (ref.value > 0xFFFF) {
    out.append(text.substr(ref.begin, ref.end - ref.begin));
  } else {
    appendUtf8(out, ref.value);
  }
}

}  // namespace

// The lead byte tells the length and carries the highest bits; each following byte carries six
// more. 0x20AC gives 0xE0 | 2, 0x80 | 0x02 and 0x80 | 0x2C, that is E2 82 AC. Surrogates are not
// filtered here.
void appendUtf8(std::string& out, uint32_t cp) {
  if (cp < 0x80) {
    out += static_cast<char>(cp);
  } else if (cp < 0x800) {
    out += static_cast<char>(0xC0 | (cp >> 6));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else if (cp < 0x10000) {
    out += static_cast<char>(0xE0 | (cp >> 12));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (cp >> 18));
    out += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  }
}

std::string unitToAscii(const std::string& text) {
  // The order of the rows matters, since each runs over the result of those before it. The "&"
  // left by the "&#38;" row can complete a reference for a later row: "&#38;#8486;" ends as "Ohm",
  // while "&#38;#956;" stops at "&#956;" because that row has already run.
  static constexpr std::pair<std::string_view, std::string_view> kReplacements[] = {
      {"&#8201;", " "}, {"&#178;", "^2"}, {"&#179;", "^3"}, {"&#956;", "u"},   {"&#60;", "<"},  {"&#62;", ">"},
      {"&#38;", "&"},   {"&#8486;", "Ohm"}, {"&#43;", "+"}, {"&#8722;", "-"}, {"&#215;", "x"},
  };
  std::string result = text;
  for (const auto& [from, to] : kReplacements) {
    // Searching on behind the inserted text keeps a row from reading its own output again.
    for (size_t pos = result.find(from); pos != std::string::npos; pos = result.find(from, pos + to.size())) {
      result.replace(pos, from.size(), to);
    }
  }
  return result;
}

void escapeXml(std::string& text) {
  std::string result;
  result.reserve(text.size() + text.size() / 8);
  const std::string_view view(text);
  for (size_t i = 0; i < view.size(); ++i) {
    const char c = view[i];
    if (c == '&') {
      // These are left as they are, so escaping a text twice gives the same as escaping it once.
      // "&apos;" is not in the list and becomes "&amp;apos;".
      const bool kept = startsWith(view, i, "&gt;") || startsWith(view, i, "&lt;") || startsWith(view, i, "&amp;") ||
                        startsWith(view, i, "&quot;") || charRefLengthAt(view, i) > 0;
      // Only the "&" is written here; the rest of a kept reference follows through the loop as
      // ordinary characters.
      result += kept ? "&" : "&amp;";
    } else if (c == '<') {
      result += "&lt;";
    } else if (c == '>') {
      result += "&gt;";
    } else {
      result += c;
    }
  }
  text = std::move(result);
}

uint16_t parseCharRef(const char* begin, const char* end) noexcept {
  const std::string_view ref(begin, static_cast<size_t>(end - begin));
  // The shortest reference, such as "&#0;", has four characters. Apart from this length the form
  // is not checked, and a result of 0 can mean either too short or the value 0.
  if (ref.size() < 4) return 0;
  // Clips instead of letting the cast wrap: 0x1F600 gives 0xFFFF, not 0xF600.
  return static_cast<uint16_t>(std::min<uint32_t>(refValue(ref), 0xFFFF));
}

void escapeInvalidCharRefs(std::string& text) {
  std::string result;
  result.reserve(text.size());
  const std::string_view view(text);
  size_t copied = 0;
  for (auto ref = findCharRef(view, 0); ref; ref = findCharRef(view, ref->end)) {
    result.append(view.substr(copied, ref->begin - copied));
    // Tab, line feed and carriage return are at most 31 too, so "&#10;" is escaped like the rest.
    if (ref->value <= 31 || isSurrogate(ref->value)) result += "&amp;";
    else result += '&';
    // Copies the reference from its "#" on, as its "&" has just been written: "&#31;" becomes
    // "&amp;" followed by "#31;".
    result.append(view.substr(ref->begin + 1, ref->end - ref->begin - 1));
    copied = ref->end;
  }
  result.append(view.substr(copied));
  text = std::move(result);
}

void unescapeXml(std::string& text) {
  std::string result;
  result.reserve(text.size());
  const std::string_view view(text);
  size_t copied = 0;
  // Resumes at copied rather than at the end of ref, because the surrogate branches below may use
  // up two references in one round.
  for (auto ref = findCharRef(view, 0); ref; ref = findCharRef(view, copied)) {
    result.append(view.substr(copied, ref->begin - copied));
    if (!isSurrogate(ref->value)) {
      appendResolved(result, view, *ref);
      copied = ref->end;
      continue;
    }
    // A surrogate means something only together with its partner, so the next reference is looked
    // up, however far away it is.
    const auto next = findCharRef(view, ref->end);
    if (!next) {
      // A last, unpaired surrogate is kept as written; the final escapeInvalidCharRefs then turns
      // its "&" into "&amp;".
      result.append(view.substr(ref->begin, ref->end - ref->begin));
      copied = ref->end;
    } else if (isSurrogate(next->value) && next->begin == ref->end) {
      const bool high = ref->value <= 0xDBFF;
      const bool low = next->value >= 0xDC00;
      // Each half gives ten bits: 0xD83D and 0xDE00 give 0x10000 + (0x3D << 10) + 0x200 = 0x1F600.
      // Adjacent surrogates in any other order add nothing, yet both are consumed.
      if (high && low) appendUtf8(result, 0x10000 + ((ref->value - 0xD800) << 10) + (next->value - 0xDC00));
      copied = next->end;
    } else if (isSurrogate(next->value)) {
      // Two surrogates with text between them form no pair, so everything from the first to the
      // end of the second is copied as written.
      result.append(view.substr(ref->begin, next->end - ref->begin));
      copied = next->end;
    } else {
      // The next reference is an ordinary character: the lone surrogate and the text behind it are
      // kept, and that reference is resolved in the same round.
      result.append(view.substr(ref->begin, next->begin - ref->begin));
      appendResolved(result, view, *next);
      copied = next->end;
    }
  }
  result.append(view.substr(copied));
  // Has to run on the decoded text, because decoding can create a reference: "&#38;#1;" first
  // becomes "&#1;" and only here "&amp;#1;".
  escapeInvalidCharRefs(result);
  text = std::move(result);
}

std::string timeToString(const boost::posix_time::ptime& time, bool forFileName) {
  std::ostringstream stream;
  // The locale owns the facet and deletes it with its last copy, so the plain new does not leak.
  // Building on the classic locale keeps the global one out of the result.
  stream.imbue(std::locale(std::locale::classic(),
                           new boost::posix_time::time_facet(forFileName ? "%Y%m%d_%H%M%S" : "%Y/%m/%d %H:%M:%S")));
  stream << time;
  return stream.str();
}

int64_t secondsSinceEpoch() {
  return std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count();
}

bool exactlyEqual(float a, float b) noexcept { return std::equal_to<float>()(a, b); }

bool exactlyEqual(double a, double b) noexcept { return std::equal_to<double>()(a, b); }

double complexMagnitude(double x, double y) noexcept { return std::sqrt(x * x + y * y); }

// atan2 takes y first: x = -1, y = 0 gives pi.
double complexPhase(double x, double y) noexcept { return std::atan2(y, x); }

std::mt19937_64 seedRandomEngineFromClock() {
  const int64_t now = monotonicNanoseconds();
  return std::mt19937_64(static_cast<uint64_t>(now < 0 ? -now : now));
}

// The case numbers must stay in step with the values of ClientWireProtocol. Taking an int lets
// callers pass numbers outside the enum and still get a name.
const char* sessionProtocolName(int protocol) noexcept {
  switch (protocol) {
    case 0:
      return "binmsg";
    case 1:
      return "capnp";
    default:
      return "unknown";
  }
}

std::ostream& operator<<(std::ostream& stream, ClientWireProtocol protocol) {
  return stream << sessionProtocolName(static_cast<int>(protocol));
}

const std::string& int64TypeName() {
  // A function-local static is initialised once, even with several threads, so the returned
  // reference stays valid until the program ends.
  static const std::string name = "int64_t";
  return name;
}

bool isInstrumentHost() {
  static const bool onInstrument = false;
  return onInstrument;
}

}  // namespace vorlix
