// Bounds-checked access to the data of a received event. The event record has no
// byte count of its own; the number of valid bytes in its data area travels with
// it, and every read of event data is checked against it here.
#pragma once

#include <cstdint>
#include <cstring>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>

#include "foundation/vector_element_type.h"
#include "nodedata/qz_event.h"
#include "nodedata/qz_vector_data.h"

namespace vorlix::detail {

template <class V>
inline V loadValue(const uint8_t* at) noexcept {
  V value;
  std::memcpy(&value, at, sizeof(V));
  return value;
}

// The event's path: the text up to its terminator, at most the whole field.
inline std::string_view eventPath(const QZEvent& event) noexcept {
  return std::string_view(event.path, strnlen(event.path, kQZEventPathSize));
}

class EventReader {
 public:
  // `dataBytes`: valid bytes in the event's data area. Refuses a size beyond the
  // data area.
  EventReader(const QZEvent& event, uint64_t dataBytes);

  std::string_view path() const noexcept { return eventPath(event_); }
  uint32_t valueType() const noexcept { return event_.valueType; }
  uint32_t count() const noexcept { return event_.count; }
  // Where the event's elements start (the event's value pointer).
  const uint8_t* data() const noexcept { return data_; }
  // Valid bytes from data() on.
  uint64_t available() const noexcept { return available_; }

  // Refuses with QZAPIException unless `bytes` bytes from data() are valid;
  // `what` names the record in the message. It is either text or a callable
  // returning text, called only for the message.
  template <class What>
  void require(uint64_t bytes, What&& what) const {
    if (bytes <= available_ && (bytes == 0 || inside_)) return;
    if constexpr (std::is_invocable_v<What>) {
      refuse(bytes, std::forward<What>(what)());
    } else {
      refuse(bytes, std::string_view(what));
    }
  }

  // Refuses vector block `block` whose `bytes` data bytes exceed the `slotBytes`
  // its slot holds.
  [[noreturn]] void refuseBeyondSlot(uint64_t block, uint64_t bytes, uint64_t slotBytes) const;

 private:
  [[noreturn]] void refuse(uint64_t bytes, std::string_view what) const;

  const QZEvent& event_;
  const uint8_t* data_;
  uint64_t available_ = 0;
  bool inside_ = false;
};

// Calls take(header, elements) for each QZVectorData block of the event, in
// order. A block is read inside its own slot (vectorBlockSlotEnd); a header or
// elements beyond the valid bytes or beyond the slot are refused with
// QZAPIException before the block is taken, the blocks before it taken already.
template <class Take>
void forEachVectorBlock(const EventReader& in, Take&& take) {
  const uint64_t count = in.count();
  for (uint64_t i = 0; i < count; ++i) {
    const uint64_t offset = i * kQZVectorDataStride;
    in.require(offset + kQZVectorDataHeaderBytes, [i] { return "the header of vector block " + std::to_string(i); });
    QZVectorData block;
    std::memcpy(static_cast<void*>(&block), in.data() + offset, kQZVectorDataHeaderBytes);
    const uint64_t blockBytes = uint64_t{block.blockElements} * elementTypeSize(block.elementType);
    const uint64_t end = offset + kQZVectorDataHeaderBytes + blockBytes;
    in.require(end, [i, blockBytes] {
      return "vector block " + std::to_string(i) + " with " + std::to_string(blockBytes) + " data bytes";
    });
    const uint64_t slotEnd = vectorBlockSlotEnd(i, count, in.available());
    if (end > slotEnd) in.refuseBeyondSlot(i, blockBytes, slotEnd - offset - kQZVectorDataHeaderBytes);
    take(static_cast<const QZVectorData&>(block), in.data() + offset + kQZVectorDataHeaderBytes);
  }
}

}  // namespace vorlix::detail
