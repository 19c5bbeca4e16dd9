/*
 * Works out once, in the constructor, how many bytes may be read from the event's value pointer,
 * and raises the exceptions for reads beyond them. available_ is set only after the pointer is
 * located in the event's own data area; the inline require() tests each request against it and
 * ends in refuse() on failure.
 */
#include "nodedata/event_reader.h"

#include <functional>
#include <string>

#include "foundation/qz_exception.h"

namespace vorlix::detail {

EventReader::EventReader(const QZEvent& event, uint64_t dataBytes)
    : event_(event), data_(static_cast<const uint8_t*>(event.value)) {
  if (dataBytes > kQZEventDataSize) {
    VORLIX_THROW(QZAPIException("Event of node '" + std::string(path()) + "' reports " + std::to_string(dataBytes) +
                                " data bytes, more than its data area holds."));
  }
  const uint8_t* begin = event.data;
  const uint8_t* end = event.data + kQZEventDataSize;
  // std::less_equal orders unrelated pointers too, where the built-in <= gives an unspecified
  // result.
  const std::less_equal<const uint8_t*> lessEqual;
  if (data_ != nullptr && lessEqual(begin, data_) && lessEqual(data_, end)) {
    inside_ = true;
    const uint64_t offset = static_cast<uint64_t>(data_ - begin);
    // With 24 valid bytes and a pointer 8 bytes in, 16 remain; a pointer past the valid bytes
    // gives 0 instead of wrapping.
    available_ = dataBytes > offset ? dataBytes - offset : 0;
  }
}

void EventReader::refuse(uint64_t bytes, std::string_view what) const {
  if (!inside_) {
    VORLIX_THROW(QZAPIException("Event data of node '" + std::string(path()) +
                                "' does not lie in the event's data area."));
  }
  VORLIX_THROW(QZAPIException("Event data of node '" + std::string(path()) + "' too short for " + std::string(what) +
                              ": " + std::to_string(bytes) + " bytes needed, " + std::to_string(available_) +
                              " valid."));
}

void EventReader::refuseBeyondSlot(uint64_t block, uint64_t bytes, uint64_t slotBytes) const {
  VORLIX_THROW(QZAPIException("Vector block " + std::to_string(block) + " of node '" + std::string(path()) +
                              "' claims " + std::to_string(bytes) + " data bytes, more than the " +
                              std::to_string(slotBytes) + " of its slot."));
}

}  // namespace vorlix::detail
