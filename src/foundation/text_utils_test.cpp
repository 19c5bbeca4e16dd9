/*
 * Fixes the exact output of the text helpers with tables of given and expected strings, and checks
 * the time, number and naming helpers with single values. The escaping functions change their
 * argument in place, so escaped, unescaped and cleaned take a copy and return it, which lets a
 * case be one expression. Many cases sit on a border: 31 and 32, the ends of the surrogate range,
 * the 16-bit limit, or a form that only looks like a reference.
 */
#include "foundation/text_utils.h"

#include <boost/date_time/posix_time/posix_time.hpp>
#include <gtest/gtest.h>

#include <cmath>
#include <ctime>
#include <limits>
#include <sstream>

namespace vorlix {
namespace {

TEST(UnitToAscii, ReplacesKnownReferences) {
  EXPECT_EQ(unitToAscii("100 k&#8486;"), "100 kOhm");
  // "&#8730;" has no row in the table and has to come through untouched.
  EXPECT_EQ(unitToAscii("&#956;V/&#8730;Hz"), "uV/&#8730;Hz");
  EXPECT_EQ(unitToAscii("V&#178;/Hz&#8201;&#215;&#8201;m&#179; &#60;&#62; &#43;&#8722;"), "V^2/Hz x m^3 <> +-");
  // One reference after the other: what "&#38;" leaves is read only by the later rows.
  EXPECT_EQ(unitToAscii("&#38;#956;"), "&#956;");
  EXPECT_EQ(unitToAscii("&#38;#8486;"), "Ohm");
}

std::string escaped(std::string text) {
  escapeXml(text);
  return text;
}

std::string unescaped(std::string text) {
  unescapeXml(text);
  return text;
}

// What the users do with every outside text: unescape, then escape.
std::string cleaned(std::string text) {
  unescapeXml(text);
  escapeXml(text);
  return text;
}

TEST(EscapeXml, KeepsEntitiesAndReferences) {
  // An upper-case X, a missing digit, a digit that is not hexadecimal or a missing ";" means there
  // is no reference, so the "&" itself is escaped.
  const std::pair<const char*, const char*> cases[] = {
      {"a < b & c &amp; d &#38; e", "a &lt; b &amp; c &amp; d &#38; e"},
      {"&#X41;", "&amp;#X41;"},
      {"&#x4a;&#xZ;&#;", "&#x4a;&amp;#xZ;&amp;#;"},
      {"&gt;&lt;&quot;&apos;", "&gt;&lt;&quot;&amp;apos;"},
      {"\"quoted\" 'single'", "\"quoted\" 'single'"},
      {"&", "&amp;"},
      {"&amp", "&amp;amp"},
      {"", ""},
  };
  for (const auto& [given, expected] : cases) EXPECT_EQ(escaped(given), expected) << given;
}

TEST(UnescapeXml, ReferencesBecomeUtf8) {
  // Pairs of std::string rather than const char*, since the expected text for "&#0;" is a single
  // NUL byte, which a C string could not hold.
  const std::pair<std::string, std::string> cases[] = {
      {"A&#66;&#x43;", "ABC"},
      {"&#xD83D;&#xDE00;", "\xF0\x9F\x98\x80"},                // a surrogate pair gives U+1F600
      {"&#55357;&#56832;", "\xF0\x9F\x98\x80"},                // the same in decimal
      {"&#xD83D;x", "&amp;#xD83D;x"},                          // a lone surrogate stays, escaped
      {"&#xDE00;&#xD83D;", ""},                                // a pair in the wrong order gives nothing
      {"&#xD83D;-&#xDE00;", "&amp;#xD83D;-&amp;#xDE00;"},      // not adjacent: both kept
      {"&#xD83D;ab&#65;", "&amp;#xD83D;abA"},                  // the next, valid reference is decoded
      {"&#10;", "\n"},
      {"&#233;&#x20AC;", "\xC3\xA9\xE2\x82\xAC"},              // two and three UTF-8 bytes
      {"&#0;", std::string(1, '\0')},
      {"&#x1F600;", "&#x1F600;"},                              // beyond 16 bits: kept as written
      {"&#X41;&amp;", "&#X41;&amp;"},                          // not a numeric reference
      {"plain", "plain"},
  };
  for (const auto& [given, expected] : cases) EXPECT_EQ(unescaped(given), expected) << given;
}

TEST(UnescapeXml, ThenEscapeGivesCleanText) {
  EXPECT_EQ(cleaned("x&#60;y"), "x&lt;y");
  // "&quot;" is not numeric, so the first step passes it by and the second keeps it; "&#38;"
  // becomes "&" and then "&amp;".
  EXPECT_EQ(cleaned("a & b &quot;c&quot; &#38;"), "a &amp; b &quot;c&quot; &amp;");
  EXPECT_EQ(cleaned("\xF0\x9F\x98\x80 &#xD83D;&#xDE00;"), "\xF0\x9F\x98\x80 \xF0\x9F\x98\x80");
  // The reference is decoded to the raw byte 0x01, so no reference is left for
  // escapeInvalidCharRefs to find, and escapeXml copies the byte.
  EXPECT_EQ(cleaned("&#1;"), "\x01");
  // Round trip: cleaning clean text changes nothing.
  for (const std::string text : {"x&lt;y", "a &amp; b &quot;c&quot;", "\xE2\x88\x9A &amp; &gt;", "&amp;#xD83D;x"}) {
    // The last text stays as it is because its "&" is followed by "amp;" and so begins no numeric
    // reference.
    EXPECT_EQ(cleaned(text), text) << text;
  }
}

TEST(EscapeInvalidCharRefs, ControlCharactersAndSurrogates) {
  // Both sides of each border: 31 is escaped and 32 is not, 0xD800 and 0xDFFF are and 0xE000 is
  // not. "&#X1;" is no reference at all and is copied.
  std::string text = "&#31;&#32;&#x1f;&#xD800;&#xdfff;&#xE000;&#0;&#X1;";
  escapeInvalidCharRefs(text);
  EXPECT_EQ(text, "&amp;#31;&#32;&amp;#x1f;&amp;#xD800;&amp;#xdfff;&#xE000;&amp;#0;&#X1;");
}

TEST(ParseCharRef, DecimalAndHexadecimal) {
  const auto parse = [](const std::string& ref) { return parseCharRef(ref.data(), ref.data() + ref.size()); };
  EXPECT_EQ(parse("&#65;"), 65);
  EXPECT_EQ(parse("&#x41;"), 0x41);
  EXPECT_EQ(parse("&#xFFFF;"), 0xFFFF);
  EXPECT_EQ(parse("&#x1F600;"), 0xFFFF);
  // Twenty nines do not fit into 64 bits either; the value has to stop at its cap during the
  // digits rather than wrap.
  EXPECT_EQ(parse("&#99999999999999999999;"), 0xFFFF);
}

TEST(TimeToString, BothForms) {
  // Month, hour parts and seconds below ten show that the fields are padded with zeros.
  const boost::posix_time::ptime time(boost::gregorian::date(2022, 8, 30), boost::posix_time::time_duration(14, 5, 9));
  EXPECT_EQ(timeToString(time, true), "20220830_140509");
  EXPECT_EQ(timeToString(time, false), "2022/08/30 14:05:09");
}

TEST(Numbers, EqualityMagnitudePhaseEpoch) {
  EXPECT_TRUE(exactlyEqual(0.0, -0.0));
  EXPECT_TRUE(exactlyEqual(0.0f, -0.0f));
  EXPECT_FALSE(exactlyEqual(std::nan(""), std::nan("")));
  EXPECT_FALSE(exactlyEqual(std::numeric_limits<float>::quiet_NaN(), 1.0f));
  // The neighbouring double, different only in the last bit, shows that no tolerance is applied.
  EXPECT_FALSE(exactlyEqual(1.0, std::nextafter(1.0, 2.0)));
  EXPECT_DOUBLE_EQ(complexMagnitude(3, 4), 5);
  EXPECT_EQ(complexPhase(0, 0), 0);
  EXPECT_DOUBLE_EQ(complexPhase(-1, 0), M_PI);
  EXPECT_DOUBLE_EQ(complexPhase(0, -1), -M_PI / 2);
  // The two clocks are read one after the other and may fall on different seconds, hence the
  // tolerance of 2.
  EXPECT_NEAR(static_cast<double>(secondsSinceEpoch()), static_cast<double>(std::time(nullptr)), 2);
}

TEST(WireProtocol, Names) {
  std::ostringstream text;
  // The cast to 2 is well defined because the enum has a fixed underlying type; it reaches the
  // default branch of sessionProtocolName.
  text << ClientWireProtocol::binmsg << "," << ClientWireProtocol::capnp << ","
       << static_cast<ClientWireProtocol>(2);
  EXPECT_EQ(text.str(), "binmsg,capnp,unknown");
  EXPECT_STREQ(sessionProtocolName(-1), "unknown");
  EXPECT_EQ(int64TypeName(), "int64_t");
  EXPECT_FALSE(isInstrumentHost());
}

TEST(RandomEngine, SeededEnginesDiffer) {
  auto a = seedRandomEngineFromClock();
  auto b = seedRandomEngineFromClock();
  // Compares the first number of each engine, which relies on the clock having moved on between
  // the two seedings.
  EXPECT_NE(a(), b());
}

}  // namespace
}  // namespace vorlix
