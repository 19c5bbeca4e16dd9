// Turning received value frames into event records.
#pragma once

#include <cstdint>

#include "connection/binmsg/session_raw_sequence.h"

namespace vorlix {

struct QZEvent;

// Copies the value data in [cursor, end) into the record's data area (vector values
// go through setEventVectorData); returns the number of bytes written.
uint64_t setEventData(const uint8_t* cursor, const uint8_t* end, QZEvent& event);
// One block of a vector value.
uint64_t setEventVectorData(const uint8_t* cursor, const uint8_t* end, QZEvent& event);

namespace ApiDeserializer {
// Fills the record from a whole value frame; returns the number of data bytes.
uint64_t fillEvent(const SessionRawSequence& frame, QZEvent& event);
}  // namespace ApiDeserializer

}  // namespace vorlix
