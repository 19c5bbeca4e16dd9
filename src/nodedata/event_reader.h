// Bounds-checked access to the data of a received event. The event record has no
// byte count of its own; the number of valid bytes in its data area travels with
// it, and every read of event data is checked against it here.
#pragma once

#include <cstdint>
#include <cstring>
#include <string_view>
#include <type_traits>
#include <utility>

#include "nodedata/qz_event.h"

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

 private:
  [[noreturn]] void refuse(uint64_t bytes, std::string_view what) const;

  const QZEvent& event_;
  const uint8_t* data_;
  uint64_t available_ = 0;
  bool inside_ = false;
};

}  // namespace vorlix::detail
