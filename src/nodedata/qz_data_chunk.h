// One chunk of samples of a node: status block, samples and a shared header.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <type_traits>
#include <utility>
#include <vector>

#include "foundation/logger.h"
#include "nodedata/chunk_header.h"
#include "nodedata/continuous_time.h"

namespace vorlix {

template <class T>
class qzDataChunk {
 public:
  using value_type = T;

  ContinuousTime continuousTime;
  std::vector<T> samples;
  std::shared_ptr<ChunkHeader> header;

  // A default chunk: status block zero, no samples, a new default header.
  qzDataChunk() : header(std::make_shared<ChunkHeader>()) {}

  // Deep copy with a header of its own. Explicit, so that a chunk is never copied
  // by accident: chunks are passed around through shared pointers.
  explicit qzDataChunk(const qzDataChunk& other)
      : continuousTime(other.continuousTime),
        samples(other.samples),
        header(other.header ? std::make_shared<ChunkHeader>(*other.header) : std::make_shared<ChunkHeader>()) {}
  qzDataChunk& operator=(const qzDataChunk&) = delete;
  qzDataChunk(qzDataChunk&&) noexcept = default;
  qzDataChunk& operator=(qzDataChunk&&) noexcept = default;

  // Drops the samples (capacity kept), zeroes the status block and gives the
  // chunk a new default header; chunks that share the old header keep it.
  void clear() {
    samples.clear();
    continuousTime = ContinuousTime{};
    header = std::make_shared<ChunkHeader>();
  }

  // Gives back storage that grew far beyond the wanted capacity `n`: only when
  // the capacity exceeds 2 × n and n exceeds 20.
  void shrinkBuffer(uint64_t n) {
    const uint64_t capacity = samples.capacity();
    if (capacity <= 2 * n || n <= 20) return;
    VORLIX_LOG(debug) << "Buffer shrinking from " << capacity << " to " << n;
    std::vector<T> fitted;
    fitted.reserve(samples.size() < n ? n : samples.size());
    for (T& sample : samples) fitted.push_back(std::move(sample));
    samples.swap(fitted);
  }

  // Sets the number of samples; new samples are default records.
  void resize(uint64_t n)
    requires(!std::is_same_v<T, std::string>)
  {
    samples.resize(n);
  }
};

}  // namespace vorlix
