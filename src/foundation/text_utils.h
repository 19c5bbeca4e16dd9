// Small text, time and number helpers shared by several subsystems.
#pragma once

#include <cstdint>
#include <iosfwd>
#include <random>
#include <string>

namespace boost::posix_time {
class ptime;
}

namespace vorlix {

// Replaces the HTML character references of unit texts ("&#8486;" and the like)
// by plain characters; other references stay.
std::string unitToAscii(const std::string& text);

// Escapes '&' (unless it begins "&gt;", "&lt;", "&amp;", "&quot;" or a numeric
// reference), '<' and '>'. Quotes are left alone.
void escapeXml(std::string& text);
// Replaces numeric character references by their UTF-8 characters (UTF-16
// surrogate pairs joined), then escapes the references to invalid characters.
// Callers unescape first, then escape.
void unescapeXml(std::string& text);
// Value of one reference "&#NN;" or "&#xHH;" given as [begin, end), read into 16 bits.
uint16_t parseCharRef(const char* begin, const char* end) noexcept;
// Appends the UTF-8 bytes of the code point `cp` (below 0x110000).
void appendUtf8(std::string& out, uint32_t cp);
// Turns the '&' of every reference to a control character (31 or below) or a
// surrogate into "&amp;".
void escapeInvalidCharRefs(std::string& text);

// "%Y%m%d_%H%M%S" when forFileName, else "%Y/%m/%d %H:%M:%S".
std::string timeToString(const boost::posix_time::ptime& time, bool forFileName);
// Whole seconds of the system time since 1970-01-01 00:00 UTC.
int64_t secondsSinceEpoch();

// Equality without tolerance; false when either value is NaN, 0.0 equals -0.0.
bool exactlyEqual(float a, float b) noexcept;
bool exactlyEqual(double a, double b) noexcept;

double complexMagnitude(double x, double y) noexcept;
// Radians in -pi..pi; 0 for (0, 0).
double complexPhase(double x, double y) noexcept;

// Seeded with the absolute value of the monotonic clock in nanoseconds.
std::mt19937_64 seedRandomEngineFromClock();

// Wire protocol of a data-server connection.
enum class ClientWireProtocol : uint16_t { binmsg = 0, capnp = 1 };

// "binmsg" for 0, "capnp" for 1, "unknown" for any other value.
const char* sessionProtocolName(int protocol) noexcept;
std::ostream& operator<<(std::ostream& stream, ClientWireProtocol protocol);

// "int64_t", for type-mismatch messages.
const std::string& int64TypeName();

// Whether the library runs on an instrument itself; never here.
bool isInstrumentHost();

}  // namespace vorlix
