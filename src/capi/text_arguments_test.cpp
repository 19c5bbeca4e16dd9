/*
 * Checks how texts are cut and converted at the C boundary, with most cases placed just below, at
 * or just above a limit. Narrow values are compared by length and content, wide ones by the UTF-8
 * they become. The cut is also tested alone with small limits, where each result can be worked out
 * by hand.
 */
#include "capi/text_arguments.h"

#include <gtest/gtest.h>

#include <string>

namespace vorlix {
namespace {

TEST(TextArguments, NarrowValuesStopAtTheZeroOrTheLimit) {
  EXPECT_EQ(textArgument(nullptr), "");
  EXPECT_EQ(textValueArgument(nullptr), "");
  EXPECT_EQ(textValueArgument("abc"), "abc");
  const std::string longText(70000, 'a');
  EXPECT_EQ(textValueArgument(longText.c_str()).size(), kMaxTextValueBytes);
  // A value without a zero among its first 65,536 bytes is read no further.
  std::string unterminated(kMaxTextValueBytes, 'b');
  // The string holds exactly 65,536 bytes, so the limit is reached before the terminator that
  // follows them.
  EXPECT_EQ(textValueArgument(unterminated.data()), unterminated);
}

TEST(TextArguments, WideValuesBecomeUtf8WithoutSurrogatesOrSplitCharacters) {
  struct Case {
    const char* name;
    std::wstring wide;
    std::string utf8;
  };
  const Case cases[] = {
      {"ascii", L"abc", "abc"},
      {"two, three and four bytes", L"\u00e4\u20ac\U0001F600", "\xc3\xa4\xe2\x82\xac\xf0\x9f\x98\x80"},
      {"surrogates skipped", std::wstring{L'a', wchar_t(0xD800), L'b', wchar_t(0xDFFF), L'c'}, "abc"},
      {"beyond Unicode skipped", std::wstring{L'a', wchar_t(0x110000), L'b'}, "ab"},
  };
  for (const Case& c : cases) EXPECT_EQ(wideTextValueArgument(c.wide.c_str()), c.utf8) << c.name;
  EXPECT_EQ(wideTextValueArgument(nullptr), "");

  // 65,534 one-byte characters and a three-byte one: 65,537 bytes, the last
  // character would be cut, so it goes whole.
  std::wstring wide(kMaxTextValueBytes - 2, L'x');
  wide += L'\u20ac';
  EXPECT_EQ(wideTextValueArgument(wide.c_str()), std::string(kMaxTextValueBytes - 2, 'x'));
  // Ending exactly at the limit keeps the character.
  wide = std::wstring(kMaxTextValueBytes - 3, L'x') + L'\u20ac';
  // 65,533 one-byte characters and three more bytes make 65,536, so nothing is cut.
  EXPECT_EQ(wideTextValueArgument(wide.c_str()).size(), kMaxTextValueBytes);
}

TEST(TextArguments, CutUtf8) {
  struct Case {
    std::string text;
    size_t limit;
    std::string expected;
  };
  const Case cases[] = {
      {"abc", 5, "abc"},
      {"abc", 2, "ab"},
      {"a\xc3\xa4", 2, "a"},
      {"a\xc3\xa4", 3, "a\xc3\xa4"},
      {"\xf0\x9f\x98\x80z", 3, ""},
      {"\xf0\x9f\x98\x80z", 4, "\xf0\x9f\x98\x80"},
  };
  // The four-byte character cut at 3 steps back over its continuation bytes to 0 and leaves
  // nothing; cut at 4, the next byte is z and the character stays whole.
  for (const Case& c : cases) {
    std::string text = c.text;
    cutUtf8(text, c.limit);
    EXPECT_EQ(text, c.expected) << c.text << " at " << c.limit;
  }
}

TEST(TextArguments, WideResultsSkipIllFormedUtf8) {
  // The literal is split before e because e is a hex digit and would otherwise extend the \x9f
  // escape.
  EXPECT_EQ(utf8ToWide("Gr\xc3\xbc\xc3\x9f" "e"), L"Gr\u00fc\u00dfe");
  // 0xff starts no UTF-8 sequence and the final 0xc3 lacks its second byte; both vanish while
  // their neighbours stay.
  EXPECT_EQ(utf8ToWide("a\xff" "b\xc3"), L"ab");
  // One wide character is expected, which needs a 32-bit wchar_t; with 16 bits it would take a
  // surrogate pair.
  EXPECT_EQ(utf8ToWide("\xf0\x9f\x98\x80"), std::wstring(1, wchar_t(0x1F600)));
}

}  // namespace
}  // namespace vorlix
