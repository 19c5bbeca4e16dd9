/*
 * Copies a frame's type and block, and rebuilds a frame over the copy each time populate fills an
 * event.
 */
#include "connection/binmsg/binmsg_lazy_node_event.h"

#include "connection/binmsg/api_deserializer.h"
#include "connection/binmsg/session_raw_sequence.h"

namespace vorlix {

// A frame without data gives an empty block, whatever its size field says.
BinmsgLazyNodeEvent::BinmsgLazyNodeEvent(const SessionRawSequence& frame)
    : type_(frame.type), block_(frame.data, frame.data + (frame.data ? frame.size : 0)) {}

uint64_t BinmsgLazyNodeEvent::populate(QZEvent& event) const {
  SessionRawSequence frame;
  frame.type = type_;
  frame.size = static_cast<uint32_t>(block_.size());
  frame.data = block_.empty() ? nullptr : block_.data();
  return ApiDeserializer::fillEvent(frame, event);
}

}  // namespace vorlix
