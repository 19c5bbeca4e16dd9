// The frames the simulated server sends, as payloads: errors, value frames of every
// node kind and asynchronous replies. Shared by the protocol core and the features.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "connection/binmsg/message_type.h"
#include "simserver/sim_node_tree.h"

namespace vorlix::simserver {

constexpr uint16_t kCodeNotFound = 0x4003;
constexpr uint16_t kCodeGeneral = 0x8000;
constexpr uint16_t kCodeConnection = 0x800C;
constexpr uint16_t kCodeCommand = 0x800E;
constexpr uint16_t kCodeReadOnly = 0x8013;
constexpr uint16_t kCodeDeviceNotVisible = 0x8014;
constexpr uint16_t kCodeNotSupported = 0x801C;

// One frame waiting to be sent by a session.
struct OutFrame {
  MessageType type;
  uint16_t reference;
  std::vector<uint8_t> payload;
};

std::vector<uint8_t> errorPayload(uint16_t code, const std::string& text);

// The start of a value frame's payload: value type, value count and path.
std::vector<uint8_t> valueHeader(uint16_t valueType, uint32_t count, const std::string& path);

// An asynchronous reply (value type 50): one record that repeats the request's
// command and tag with the result code, under the request's path.
std::vector<uint8_t> asyncReplyPayload(const std::string& path, uint64_t now, uint16_t command, uint16_t code,
                                       uint32_t tag);

// The current value of a node that is neither a vector nor a scope wave, as a value
// frame payload: the timestamped forms, or for the older Tamber server (`plain`) the
// forms without timestamp. A demodulator sample node gives one sample at `timestamp`.
std::vector<uint8_t> nodeValuePayload(const std::string& path, const SimNode& node, uint64_t timestamp,
                                      bool plain = false);

// A vector value as the device sends it: value frames of value type 67, one block each
// of at most `blockBytes` bytes.
std::vector<std::vector<uint8_t>> vectorPayloads(const std::string& path, const SimNode& node, uint64_t timestamp,
                                                 uint32_t blockBytes);

}  // namespace vorlix::simserver
