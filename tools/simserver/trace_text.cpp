/*
 * Turns the value carried by a request into the text for its trace line. `requestValueText` picks
 * the layout by message type, and the read functions move one shared cursor through the block, so
 * the order of the reads is the order of the fields. Doubles, also as parts of complex values, go
 * through `traceNumber`. A QZException from a read ends as "?" instead of reaching the caller.
 */
#include "simserver/trace_text.h"

#include <charconv>
#include <cmath>
#include <cstdio>

#include "connection/binmsg/binmsg_payload.h"
#include "connection/binmsg/escape_text.h"
#include "connection/binmsg/message_type.h"
#include "foundation/qz_exception.h"

namespace vorlix::simserver {

std::string traceNumber(double value) {
  char text[64];
  // Integral values below 1e15 are exact in a double, so "%.0f" prints them without loss. 1000000
  // comes out as "1000000", where std::to_chars would choose the shorter "1e+06".
  if (std::isfinite(value) && value == std::trunc(value) && std::abs(value) < 1e15) {
    std::snprintf(text, sizeof text, "%.0f", value);
    return text;
  }
  const auto result = std::to_chars(text, text + sizeof text, value);
  // std::to_chars writes no terminating null, so the end has to come from `result.ptr`.
  return std::string(text, result.ptr);
}

std::string requestValueText(uint16_t type, const uint8_t* block, size_t size) {
  static const char* const kElementTypes[] = {"uint8",  "uint16", "uint32",        "uint64",        "float",
                                              "double", "asciiz", "complex_float", "complex_double"};
  const uint8_t* cursor = block;
  const uint8_t* end = block + size;
  try {
    switch (static_cast<MessageType>(type)) {
      case MessageType::SetInteger:
      case MessageType::SetIntegerSync:
        // The bits are read unsigned and shown signed: a block of eight 0xFF bytes prints "-1".
        return std::to_string(static_cast<int64_t>(readU64(cursor, end)));
      case MessageType::SetDouble:
      case MessageType::SetDoubleSync:
        return traceNumber(readDouble(cursor, end));
      case MessageType::SetComplex:
      case MessageType::SetComplexSync: {
        const double re = readDouble(cursor, end);
        const double im = readDouble(cursor, end);
        // The sign bit is tested rather than `im < 0`, because negative zero prints its own minus:
        // 1 and -0.0 give "(1-0j)", not "(1+-0j)".
        return "(" + traceNumber(re) + (std::signbit(im) ? "" : "+") + traceNumber(im) + "j)";
      }
      case MessageType::SetBytes:
      case MessageType::SetBytesSync: {
        const uint32_t length = readU32(cursor, end);
        // The length comes from the block itself, so it is checked against the bytes left before a
        // view of that size is made.
        if (static_cast<size_t>(end - cursor) < length) return "?";
        return escapeControlCharacters(std::string_view(reinterpret_cast<const char*>(cursor), length));
      }
      case MessageType::VectorBlock: {
        const uint64_t total = readU64(cursor, end);
        const uint64_t offset = readU64(cursor, end);
        const uint32_t count = readU32(cursor, end);
        // The element type is read straight through the pointer, so the end must be checked here.
        if (cursor == end) return "?";
        const uint8_t elementType = *cursor;
        // The type indexes the table of nine names; 9 and above print as a number, such as
        // "type9".
        const std::string name = elementType < std::size(kElementTypes) ? kElementTypes[elementType]
                                                                        : "type" + std::to_string(elementType);
        return name + "[" + std::to_string(count) + "]@" + std::to_string(offset) + "/" + std::to_string(total);
      }
      default:
        return {};
    }
  } catch (const QZException&) {
    return "?";
  }
}

}  // namespace vorlix::simserver
