/*
 * Turns the bytes of a frame's payload into typed fields and back, and turns unwanted replies into
 * exceptions. The readers share one bounds-checked template that moves the caller's cursor, so
 * successive calls walk a block in field order; the writers append to a vector, so there too the
 * call order is the layout. reportCommandError decodes an error frame through the same readers and
 * hands other types to reportUnexpectedReply. No state is kept between calls.
 */
#include "connection/binmsg/binmsg_payload.h"

#include <cstring>

#include "connection/binmsg/message_type.h"
#include "connection/binmsg/state_engine.h"
#include "foundation/client_exception.h"
#include "foundation/logger.h"

namespace vorlix {

namespace {

template <class T>
T readLittleEndian(const uint8_t*& cursor, const uint8_t* end) {
  // Compares the bytes left instead of forming cursor + sizeof(T), which could point past the
  // block. The null test covers a frame without data. The read below relies on reportCorruptedData
  // not returning.
  if (cursor == nullptr || end < cursor || static_cast<size_t>(end - cursor) < sizeof(T)) reportCorruptedData();
  T value{};
  // A field may start at any offset, such as the u32 at offset 2 of an error block, so the bytes
  // are copied rather than read through a cast pointer.
  std::memcpy(&value, cursor, sizeof(T));  // the supported platforms are little-endian
  cursor += sizeof(T);
  return value;
}

template <class T>
void appendLittleEndian(std::vector<uint8_t>& payload, T value) {
  uint8_t bytes[sizeof(T)];
  std::memcpy(bytes, &value, sizeof(T));
  payload.insert(payload.end(), bytes, bytes + sizeof(T));
}

}  // namespace

uint16_t readU16(const uint8_t*& cursor, const uint8_t* end) { return readLittleEndian<uint16_t>(cursor, end); }
uint32_t readU32(const uint8_t*& cursor, const uint8_t* end) { return readLittleEndian<uint32_t>(cursor, end); }
uint64_t readU64(const uint8_t*& cursor, const uint8_t* end) { return readLittleEndian<uint64_t>(cursor, end); }
double readDouble(const uint8_t*& cursor, const uint8_t* end) { return readLittleEndian<double>(cursor, end); }

// For 04 00 64 65 76 31 the length is 4, the text is "dev1" and the cursor moves 6 bytes.
std::string readString(const uint8_t*& cursor, const uint8_t* end) {
  const uint16_t length = readU16(cursor, end);
  if (static_cast<size_t>(end - cursor) < length) reportCorruptedData();
  std::string text(reinterpret_cast<const char*>(cursor), length);
  cursor += length;
  return text;
}

uint16_t readLeadingU16(const SessionRawSequence& frame) {
  const uint8_t* cursor = frame.data;
  return readU16(cursor, frame.data + frame.size);
}

std::pair<uint16_t, std::optional<std::string>> readErrorPayload(const SessionRawSequence& frame) {
  const uint8_t* cursor = frame.data;
  const uint8_t* end = frame.data + frame.size;
  const uint16_t code = readU16(cursor, end);
  std::optional<std::string> text;
  // A block of size 2 is the bare code. With sizes 3 to 5 the length field is cut short, which
  // readU32 reports as corrupted data; a length of 0 leaves the text unset.
  if (frame.size > 2) {
    const uint32_t length = readU32(cursor, end);
    if (length > static_cast<size_t>(end - cursor)) reportCorruptedData();
    if (length > 0) text.emplace(reinterpret_cast<const char*>(cursor), length);
  }
  return {code, std::move(text)};
}

void appendU16(std::vector<uint8_t>& payload, uint16_t value) { appendLittleEndian(payload, value); }
void appendU32(std::vector<uint8_t>& payload, uint32_t value) { appendLittleEndian(payload, value); }
void appendU64(std::vector<uint8_t>& payload, uint64_t value) { appendLittleEndian(payload, value); }
void appendDouble(std::vector<uint8_t>& payload, double value) { appendLittleEndian(payload, value); }

void appendString(std::vector<uint8_t>& payload, const std::string& text) {
  if (text.size() > 0xFFFF) VORLIX_THROW(ApiLengthException());
  appendU16(payload, static_cast<uint16_t>(text.size()));
  payload.insert(payload.end(), text.begin(), text.end());
}

void reportCommandError(const SessionRawSequence& frame) {
  if (frame.type != toWire(MessageType::Error)) reportUnexpectedReply(frame);
  // A malformed error block ends here as corrupted data, before either server exception is thrown.
  auto [code, text] = readErrorPayload(frame);
  if (text) VORLIX_THROW(ApiServerException(code, *text));
  VORLIX_THROW(ApiServerException(code));
}

void reportUnexpectedReply(const SessionRawSequence& frame) {
  VORLIX_LOG(debug) << "Unexpected reply of message type " << frame.type << " with reference " << frame.reference
                    << ".";
  VORLIX_THROW(ApiCommandException());
}

uint32_t handleCommandStatus(const SessionRawSequence& frame, const std::string& path) {
  const uint8_t* cursor = frame.data;
  const uint32_t count = readU32(cursor, frame.data + frame.size);
  if (count == 0) VORLIX_THROW(ApiNotFoundException(path));
  return count;
}

}  // namespace vorlix
