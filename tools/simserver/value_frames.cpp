/*
 * Builds the payloads of outgoing frames by appending their fields in order to a byte vector.
 * Value frames begin with `valueHeader`, after which each function adds the fields of its value
 * type; `errorPayload` has a layout of its own. `nodeValuePayload` gives one payload for a single
 * value, while `vectorPayloads` splits a node's bytes over several. No state is kept between
 * calls: path, time and node come from the caller.
 */
#include "simserver/value_frames.h"

#include <algorithm>
#include <cstring>

#include "connection/binmsg/binmsg_payload.h"

namespace vorlix::simserver {

namespace {

// What the auxiliary-input and digital I/O sample nodes read.
constexpr double kAuxInValues[2] = {0.25, -0.5};
constexpr uint32_t kDioBits = 0x5A;

}  // namespace

std::vector<uint8_t> errorPayload(uint16_t code, const std::string& text) {
  std::vector<uint8_t> payload;
  appendU16(payload, code);
  // The length counts bytes, and the text follows without a terminating null.
  appendU32(payload, static_cast<uint32_t>(text.size()));
  payload.insert(payload.end(), text.begin(), text.end());
  return payload;
}

std::vector<uint8_t> valueHeader(uint16_t valueType, uint32_t count, const std::string& path) {
  std::vector<uint8_t> payload;
  appendU16(payload, valueType);
  appendU32(payload, count);
  appendString(payload, path);
  return payload;
}

std::vector<uint8_t> asyncReplyPayload(const std::string& path, uint64_t now, uint16_t command, uint16_t code,
                                       uint32_t tag) {
  auto reply = valueHeader(50, 1, path);
  // The same time fills both timestamp fields of the record.
  appendU64(reply, now);
  appendU64(reply, now);
  appendU16(reply, command);
  appendU16(reply, code);
  appendU32(reply, tag);
  return reply;
}

// `plain` changes only the real, integer and bytes kinds: they take the value types 1, 2 and 7
// instead of 32, 33 and 38 and leave out the timestamp. The other kinds ignore it.
std::vector<uint8_t> nodeValuePayload(const std::string& path, const SimNode& node, uint64_t timestamp, bool plain) {
  switch (node.kind) {
    case NodeKind::real: {
      auto payload = valueHeader(plain ? 1 : 32, 1, path);
      if (!plain) appendU64(payload, timestamp);
      appendDouble(payload, node.real);
      return payload;
    }
    case NodeKind::integer: {
      auto payload = valueHeader(plain ? 2 : 33, 1, path);
      if (!plain) appendU64(payload, timestamp);
      appendU64(payload, static_cast<uint64_t>(node.integer));
      return payload;
    }
    case NodeKind::complex: {
      auto payload = valueHeader(34, 1, path);
      appendU64(payload, timestamp);
      appendDouble(payload, node.complex.real());
      appendDouble(payload, node.complex.imag());
      return payload;
    }
    case NodeKind::bytes: {
      auto payload = valueHeader(plain ? 7 : 38, 1, path);
      if (!plain) appendU64(payload, timestamp);
      appendU32(payload, static_cast<uint32_t>(node.bytes.size()));
      payload.insert(payload.end(), node.bytes.begin(), node.bytes.end());
      return payload;
    }
    case NodeKind::demodSample: {
      // A sample of zeros at the given time.
      auto payload = valueHeader(3, 1, path);
      payload.resize(payload.size() + 64, 0);
      // The sample is the last 64 bytes, so its start is found from the end, whatever the length
      // of the path. The copy puts the time into its first 8 bytes.
      std::memcpy(payload.data() + payload.size() - 64, &timestamp, 8);
      return payload;
    }
    case NodeKind::auxinSample: {
      auto payload = valueHeader(5, 1, path);
      appendU64(payload, timestamp);
      appendDouble(payload, kAuxInValues[0]);
      appendDouble(payload, kAuxInValues[1]);
      return payload;
    }
    case NodeKind::dioSample: {
      auto payload = valueHeader(6, 1, path);
      appendU64(payload, timestamp);
      appendU32(payload, kDioBits);
      appendU32(payload, 0);
      return payload;
    }
    case NodeKind::vector:
    case NodeKind::scopeWave:
      break;
  }
  // Vectors and scope waves have no single-value form and give an empty payload; a vector goes
  // through `vectorPayloads`.
  return {};
}

std::vector<std::vector<uint8_t>> vectorPayloads(const std::string& path, const SimNode& node, uint64_t timestamp,
                                                 uint32_t blockBytes) {
  // Rounding down to a multiple of 4 keeps `offset / 4` below exact: 1023 becomes 1020, and 3
  // becomes 0, which the clamp raises to 4. The upper bound keeps 32 + 65500 = 65532 within the
  // 16-bit length field.
  blockBytes = std::clamp<uint32_t>(blockBytes & ~3u, 4, 65500);
  const uint64_t total = node.bytes.size();
  // Rounds up, and an empty vector still gives one block without data. 10000 bytes in blocks of
  // 4096 make 3 blocks at the offsets 0, 4096 and 8192, the last with 1808 bytes.
  const auto blocks = static_cast<uint32_t>(std::max<uint64_t>(1, (total + blockBytes - 1) / blockBytes));
  std::vector<std::vector<uint8_t>> payloads;
  for (uint32_t index = 0; index < blocks; ++index) {
    const uint64_t offset = uint64_t{index} * blockBytes;
    const auto bytes = static_cast<uint32_t>(std::min<uint64_t>(blockBytes, total - offset));
    auto payload = valueHeader(67, 1, path);
    appendU64(payload, timestamp);
    // 32 is the size of the eight 4-byte words that follow; the length covers them and the block's
    // data, 1840 for a last block of 1808 bytes.
    appendU16(payload, static_cast<uint16_t>(32 + bytes));
    // The total is given in bytes but the offset in units of 4 bytes, whatever the element type:
    // byte offset 8192 is written as 2048.
    for (const uint32_t word : {blocks, index, node.elementType, static_cast<uint32_t>(total), 0u,
                                static_cast<uint32_t>(offset / 4), 0u, 0u}) {
      appendU32(payload, word);
    }
    payload.insert(payload.end(), node.bytes.begin() + static_cast<std::ptrdiff_t>(offset),
                   node.bytes.begin() + static_cast<std::ptrdiff_t>(offset + bytes));
    payloads.push_back(std::move(payload));
  }
  return payloads;
}

}  // namespace vorlix::simserver
