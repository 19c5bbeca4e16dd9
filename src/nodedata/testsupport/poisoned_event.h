// An event record that a fuzz entry point reuses for every input. Between a
// filler and its readers the data area beyond the bytes valid for the current
// input is poisoned for AddressSanitizer, so that a read past what arrived is
// reported although the record's memory is allocated; and the bytes an earlier
// input left behind are overwritten with one fixed pattern before the next
// filler runs, so that they cannot decide a result. Without AddressSanitizer the
// poisoning does nothing. Header only: fuzz entry points link no test library.
#pragma once

#include <sanitizer/asan_interface.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <memory>

#include "nodedata/qz_event.h"

namespace vorlix::testing {

class PoisonedEvent {
 public:
  static constexpr uint8_t kStalePattern = 0xA5;

  PoisonedEvent() : event_(std::make_unique<QZEvent>()) { close(0); }

  // The record with its whole data area writable, for a filler.
  QZEvent& open() {
    ASAN_UNPOISON_MEMORY_REGION(event_->data, kQZEventDataSize);
    std::memset(event_->data, kStalePattern, written_);
    written_ = 0;
    return *event_;
  }

  // Ends the filling: the data area from `validBytes` on is poisoned.
  QZEvent& close(uint64_t validBytes) {
    const size_t valid = static_cast<size_t>(std::min<uint64_t>(validBytes, kQZEventDataSize));
    written_ = std::max(written_, valid);
    ASAN_POISON_MEMORY_REGION(event_->data + valid, kQZEventDataSize - valid);
    return *event_;
  }

  // The bytes as the record's data (at most its data area), the rest poisoned.
  QZEvent& fill(const uint8_t* bytes, size_t size) {
    open();
    const size_t n = std::min(size, kQZEventDataSize);
    if (n > 0) std::memcpy(event_->data, bytes, n);
    event_->value = event_->data;
    return close(n);
  }

  QZEvent& event() noexcept { return *event_; }

 private:
  std::unique_ptr<QZEvent> event_;
  size_t written_ = kQZEventDataSize;  // the first open() patterns the whole area
};

}  // namespace vorlix::testing
