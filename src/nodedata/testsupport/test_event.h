// Builds received events for tests: a zeroed QZEvent on the heap, filled element by
// element, together with its number of valid data bytes.
#pragma once

#include <cstdint>
#include <cstring>
#include <memory>
#include <string>
#include <type_traits>
#include <vector>

#include "nodedata/qz_event.h"
#include "nodedata/qz_node.h"

namespace vorlix::testing {

class TestEvent {
 public:
  TestEvent(uint32_t valueType, const std::string& path);

  // Appends the bytes of one element and counts it.
  template <class Record>
  TestEvent& add(const Record& record) {
    static_assert(std::is_trivially_copyable_v<Record>);
    return addBytes(&record, sizeof(Record));
  }
  TestEvent& addBytes(const void* bytes, size_t size, bool countIt = true);
  // Writes little-endian values at a byte offset of the data area (not counted).
  TestEvent& putU8(size_t offset, uint8_t value);
  TestEvent& putU16(size_t offset, uint16_t value);
  TestEvent& putU32(size_t offset, uint32_t value);
  TestEvent& putU64(size_t offset, uint64_t value);
  TestEvent& putF64(size_t offset, double value);
  TestEvent& putText(size_t offset, const std::string& text);

  TestEvent& setCount(uint32_t count);
  // Number of valid data bytes reported with the event (default: as written).
  TestEvent& setBytes(uint64_t bytes);

  QZEvent& event() { return *event_; }
  uint64_t bytes() const { return bytes_; }
  void appendTo(QzNode& node) { node.appendData(*event_, bytes_); }

 private:
  void cover(size_t end) {
    if (end > bytes_) bytes_ = end;
  }

  std::unique_ptr<QZEvent> event_;
  uint64_t bytes_ = 0;
  size_t cursor_ = 0;
};

// Events of equisampled timestamped streams, one element per timestamp.
TestEvent demodEvent(const std::vector<uint64_t>& timestamps, const std::string& path = "/dev1/demods/0/sample");

// An event with one block of a vector transfer of `total` uint16 elements; the
// block holds `elements` elements whose values count up from `offset`.
TestEvent vectorBlockEvent(uint32_t blockNumber, uint64_t total, uint64_t offset, uint32_t elements,
                           uint64_t timestamp = 500);

}  // namespace vorlix::testing
