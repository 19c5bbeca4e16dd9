// Fuzz entry point: DataResampler over a node of doubles built from the input,
// with any grid. Layout: grid start (8 bytes), column spacing (8), columns (2,
// at most 4096), grid mode (1), preview (1); then chunks, each a flag byte (bit 0
// rate change), mindelta (8), a sample count (1) and that many samples of
// timestamp (8) and value (8). Timestamps may be unsorted, repeated or wrap.
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <vector>

#include "modules/daq/data_resampler.h"
#include "modules/daq/trigger_meta_data.h"
#include "nodedata/qz_data.h"

namespace {

class Reader {
 public:
  Reader(const uint8_t* data, size_t size) : data_(data), size_(size) {}
  template <class T>
  bool read(T& value) {
    if (size_ - at_ < sizeof(T)) return false;
    std::memcpy(&value, data_ + at_, sizeof(T));
    at_ += sizeof(T);
    return true;
  }

 private:
  const uint8_t* data_;
  size_t size_;
  size_t at_ = 0;
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace vorlix;
  Reader in(data, size);
  uint64_t gridStart = 0, spacing = 0;
  uint16_t columns = 0;
  uint8_t mode = 0, preview = 0;
  if (!in.read(gridStart) || !in.read(spacing) || !in.read(columns) || !in.read(mode) || !in.read(preview)) return 0;
  columns %= 4097;
  qzData<CoreDouble> node(true);
  uint8_t flags = 0;
  while (in.read(flags)) {
    node.growBy(1);
    auto& chunk = node.lastDataChunk();
    chunk.continuousTime.ratechange = (flags & 1) != 0;
    uint8_t count = 0;
    if (!in.read(chunk.continuousTime.mindelta) || !in.read(count)) break;
    for (uint8_t i = 0; i < count; ++i) {
      CoreDouble sample;
      if (!in.read(sample.timestamp) || !in.read(sample.value)) break;
      chunk.samples.push_back(sample);
    }
  }
  const std::vector<uint64_t> signals{0, 1};
  detail::NodeTrigMetaData row(signals.size(), columns);
  double frequency = 0.0;
  detail::DataResampler resampler(row, signals, gridStart, spacing, columns, mode, &frequency, preview != 0);
  node.accept(resampler);
  return 0;
}
