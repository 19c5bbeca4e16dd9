// One value of a high-level get over the binary protocol, converted into an event
// record only when asked.
#pragma once

#include <cstdint>
#include <vector>

#include "connection/client_connection.h"

namespace vorlix {

struct SessionRawSequence;

class BinmsgLazyNodeEvent : public LazyNodeEvent {
 public:
  // Keeps the frame's block: the frame itself points into the transport's read
  // buffers, which must not stay held by a list the caller may keep indefinitely.
  explicit BinmsgLazyNodeEvent(const SessionRawSequence& frame);
  uint64_t populate(QZEvent& event) const override;

 private:
  uint16_t type_;
  std::vector<uint8_t> block_;
};

}  // namespace vorlix
