/*
 * Fills a zeroed event record and tracks how many of its data bytes count as valid. Appending
 * moves a cursor, while the put methods write at given offsets and leave the cursor and the
 * element count alone; both raise the valid size to the furthest byte written. Callers must keep
 * every write within the data area. The builder functions at the end work by appending alone.
 */
#include "nodedata/testsupport/test_event.h"

#include <algorithm>

#include "nodedata/core_samples.h"
#include "nodedata/qz_vector_data.h"

namespace vorlix::testing {

TestEvent::TestEvent(uint32_t valueType, const std::string& path) : event_(new QZEvent()) {
  event_->valueType = valueType;
  event_->count = 0;
  std::memset(event_->path, 0, sizeof(event_->path));
  // The zero fill above terminates a path shorter than the field; a longer one is cut to the
  // field's size.
  std::memcpy(event_->path, path.data(), std::min(path.size(), sizeof(event_->path)));
  event_->value = event_->data;
}

// After two 8-byte elements the cursor is 16. A putU32 at offset 40 then raises the valid size to
// 44, but the next element still lands at 16.
TestEvent& TestEvent::addBytes(const void* bytes, size_t size, bool countIt) {
  std::memcpy(event_->data + cursor_, bytes, size);
  cursor_ += size;
  cover(cursor_);
  if (countIt) ++event_->count;
  return *this;
}

TestEvent& TestEvent::putU8(size_t offset, uint8_t value) {
  event_->data[offset] = value;
  cover(offset + 1);
  return *this;
}
TestEvent& TestEvent::putU16(size_t offset, uint16_t value) {
  std::memcpy(event_->data + offset, &value, sizeof(value));
  cover(offset + sizeof(value));
  return *this;
}
TestEvent& TestEvent::putU32(size_t offset, uint32_t value) {
  std::memcpy(event_->data + offset, &value, sizeof(value));
  cover(offset + sizeof(value));
  return *this;
}
TestEvent& TestEvent::putU64(size_t offset, uint64_t value) {
  std::memcpy(event_->data + offset, &value, sizeof(value));
  cover(offset + sizeof(value));
  return *this;
}
TestEvent& TestEvent::putF64(size_t offset, double value) {
  std::memcpy(event_->data + offset, &value, sizeof(value));
  cover(offset + sizeof(value));
  return *this;
}
TestEvent& TestEvent::putText(size_t offset, const std::string& text) {
  std::memcpy(event_->data + offset, text.data(), text.size());
  cover(offset + text.size());
  return *this;
}

TestEvent& TestEvent::setCount(uint32_t count) {
  event_->count = count;
  return *this;
}

// Replaces the tracked size, for instance with 20 after three 8-byte elements to report a cut
// event. A later write raises it again if it ends beyond that value, so call this last.
TestEvent& TestEvent::setBytes(uint64_t bytes) {
  bytes_ = bytes;
  return *this;
}

TestEvent demodEvent(const std::vector<uint64_t>& timestamps, const std::string& path) {
  TestEvent event(QZ_VALUE_TYPE_DEMOD_SAMPLE, path);
  for (uint64_t ts : timestamps) {
    CoreDemodSample sample;
    sample.timestamp = ts;
    sample.x = static_cast<double>(ts);
    sample.y = -static_cast<double>(ts);
    sample.dio = 7;
    event.add(sample);
  }
  return event;
}

TestEvent vectorBlockEvent(uint32_t blockNumber, uint64_t total, uint64_t offset, uint32_t elements,
                           uint64_t timestamp) {
  TestEvent event(QZ_VALUE_TYPE_VECTOR_DATA, "/dev1/awgs/0/waveform/waves/0");
  QZVectorData block{};
  block.timeStamp = timestamp;
  block.sequenceNumber = 3;
  block.blockNumber = blockNumber;
  block.totalElements = total;
  block.blockOffset = offset;
  block.blockElements = elements;
  block.elementType = 1;
  // The header counts as the one element of the event; the values after it are appended uncounted.
  event.addBytes(&block, kQZVectorDataHeaderBytes);
  for (uint32_t i = 0; i < elements; ++i) {
    // Values wrap at 16 bits: offset 65535 gives 65535, then 0.
    const uint16_t value = static_cast<uint16_t>(offset + i);
    event.addBytes(&value, sizeof(value), false);
  }
  return event;
}

}  // namespace vorlix::testing
