// Reading and writing the fields of binary-protocol payloads, and the reactions to
// replies that are not the awaited ones.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "connection/binmsg/session_raw_sequence.h"

namespace vorlix {

// Little-endian readers over [cursor, end); a field past the end is corrupted data.
uint16_t readU16(const uint8_t*& cursor, const uint8_t* end);
uint32_t readU32(const uint8_t*& cursor, const uint8_t* end);
uint64_t readU64(const uint8_t*& cursor, const uint8_t* end);
double readDouble(const uint8_t*& cursor, const uint8_t* end);
// A u16 length followed by that many bytes.
std::string readString(const uint8_t*& cursor, const uint8_t* end);
// The first u16 of a frame's block.
uint16_t readLeadingU16(const SessionRawSequence& frame);
// Block of an error frame: the code and, when the block holds one, a non-empty text.
std::pair<uint16_t, std::optional<std::string>> readErrorPayload(const SessionRawSequence& frame);

// Writers appending to a payload under construction.
void appendU16(std::vector<uint8_t>& payload, uint16_t value);
void appendU32(std::vector<uint8_t>& payload, uint32_t value);
void appendU64(std::vector<uint8_t>& payload, uint64_t value);
void appendDouble(std::vector<uint8_t>& payload, double value);
// u16 length and bytes; longer than 0xFFFF bytes: ApiLengthException, nothing appended.
void appendString(std::vector<uint8_t>& payload, const std::string& text);

// An error frame becomes ApiServerException; any other frame ApiCommandException.
[[noreturn]] void reportCommandError(const SessionRawSequence& frame);
[[noreturn]] void reportUnexpectedReply(const SessionRawSequence& frame);
// The first u32 of an acknowledgement: the number of values that follow; 0 fails
// with ApiNotFoundException for the path.
uint32_t handleCommandStatus(const SessionRawSequence& frame, const std::string& path);

}  // namespace vorlix
