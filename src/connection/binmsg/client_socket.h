// The socket interface through which both ends of the binary protocol read frames
// and text lines and queue outgoing frames.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "connection/binmsg/message_type.h"
#include "connection/binmsg/session_raw_sequence.h"

namespace vorlix {

class ClientSocket {
 public:
  virtual ~ClientSocket() = default;
  // Server side of the greeting; the result is the protocol-extensions flag.
  virtual bool handshake() = 0;
  // Never blocks: appends every frame completed since the last call.
  virtual void readFrames(ReceiveDeque& deque) = 0;
  // Reads one text line and returns it without its line feed.
  virtual std::string readLine() = 0;
  // Queues a copy of the bytes as one raw entry; returns the entry count.
  virtual uint64_t transfer(const uint8_t* bytes, uint64_t length) = 0;
  // Queues one frame whose payload is the scratch payload, which is left empty.
  virtual void transfer(MessageType type, uint16_t reference) = 0;
  // Starts the write of everything queued.
  virtual void flush() = 0;
  virtual bool hasProtocolExtensions() const = 0;
  virtual uint64_t reservedWord() const = 0;
  virtual std::vector<uint8_t>& scratchPayload() = 0;
};

}  // namespace vorlix
