// Member definitions of qzData<T>. Included only by the files that instantiate
// the node data classes; everybody else includes qz_data.h.
#pragma once

#include <algorithm>
#include <cstring>
#include <limits>
#include <string>
#include <type_traits>

#include "foundation/qz_exception.h"
#include "foundation/vector_element_type.h"
#include "nodedata/core_node_visitor.h"
#include "nodedata/event_reader.h"
#include "nodedata/large_storage.h"
#include "nodedata/qz_data.h"
#include "nodedata/qz_event.h"
#include "nodedata/sample_traits.h"

namespace vorlix {

namespace detail {

// Grows `samples` geometrically so that `n` more samples fit; large storage is
// backed by huge pages.
template <class T>
void reserveFor(std::vector<T>& samples, size_t n) {
  // The capacity at least doubles when it has to grow, so many small events do not each
  // reallocate: with 95 samples in a capacity of 100, 10 more need 105 and 200 is reserved.
  const size_t needed = samples.size() + n;
  if (needed > samples.capacity()) reserveSamples(samples, std::max(needed, 2 * samples.capacity()));
}

// Appends the event elements [first, last) of type T's timestamped form.
template <class T>
void appendElements(std::vector<T>& samples, const uint8_t* data, size_t first, size_t last) {
  using E = TimestampedElement<T>;
  // An empty or reversed range adds nothing. The test also keeps the unsigned subtraction below
  // from wrapping round to a huge count.
  if (last <= first) return;
  const size_t n = last - first;
  const uint8_t* at = data + first * E::kStride;
  reserveFor(samples, n);
  if constexpr (E::kBlockCopy) {
    static_assert(sizeof(T) == E::kStride && std::is_trivially_copyable_v<T>);
    // Event bytes may start at any address, but records may only be read through a T pointer when
    // the address is aligned for T. Otherwise default records are created first and their bytes
    // are overwritten with memcpy.
    if (reinterpret_cast<uintptr_t>(at) % alignof(T) == 0) {
      const T* records = reinterpret_cast<const T*>(at);
      samples.insert(samples.end(), records, records + n);
    } else {
      const size_t old = samples.size();
      samples.resize(old + n);
      std::memcpy(static_cast<void*>(samples.data() + old), at, n * sizeof(T));
    }
  } else {
    for (size_t i = 0; i < n; ++i) samples.push_back(E::read(at + i * E::kStride));
  }
}

// Names `count` elements of T's event layout in a refusal, built only then.
template <class T>
auto elementsText(uint32_t count) {
  return [count] {
    return std::to_string(count) + " elements of " + std::to_string(TimestampedElement<T>::kStride) + " bytes";
  };
}

// Appends the first n event samples with the fill samples woven in before the
// samples they precede; fill timestamps left over are dropped.
template <class T>
void mergeFillSamples(qzDataChunk<T>& chunk, const uint8_t* data, const TimestampSpan& ts,
                      const std::vector<uint64_t>& fills, size_t n) {
  std::vector<T>& samples = chunk.samples;
  // Room for samples and fills is reserved at once, so weaving them together does not reallocate
  // between runs.
  reserveFor(samples, n + fills.size());
  size_t nextFill = 0;
  size_t runStart = 0;
  for (size_t i = 0; i < n && nextFill < fills.size(); ++i) {
    // Samples are copied in runs, and a run ends only where a fill has to go in front of sample i,
    // so an event without gaps becomes one copy after the loop. With samples 10, 20, 50 and fills
    // 30, 40, i = 2 copies 10 and 20, then adds 30 and 40; the final call copies 50.
    if (fills[nextFill] >= ts[i]) continue;
    appendElements(samples, data, runStart, i);
    runStart = i;
    while (nextFill < fills.size() && fills[nextFill] < ts[i]) {
      T fill{};
      fill.timestamp = fills[nextFill++];
      samples.push_back(fill);
    }
  }
  appendElements(samples, data, runStart, n);
  if (!samples.empty()) chunk.continuousTime.lastTimestamp = samples.back().timestamp;
}

// Appends one event to the last chunk and keeps its stream state current. Depending on the status
// flags it either copies the samples straight in, or has the node's gap detector compute fill
// timestamps that mergeFillSamples weaves in. An event with no samples changes nothing, not even
// the current value.
template <class T>
void appendEquisampled(qzData<T>& node, const EventReader& in) {
  using E = TimestampedElement<T>;
  const size_t n = in.count();
  if (n == 0) return;
  auto& chunk = node.lastDataChunk();
  // The size is checked before any timestamp is read. The product is formed in 64 bits so that a
  // large count cannot wrap and pass the check.
  in.require(uint64_t{n} * E::kStride, elementsText<T>(in.count()));
  ContinuousTime& status = chunk.continuousTime;
  const auto& chunks = node.chunks();
  // The first event of a fresh chunk continues from the chunk before it, so a gap that falls
  // between two chunks is measured too. Only the last timestamp, the spacing and the pending delta
  // are taken over; the detection and fill flags stay the chunk's own.
  if (chunk.samples.empty() && chunks.size() >= 2) {
    const ContinuousTime& previous = chunks[chunks.size() - 2]->continuousTime;
    status.lastTimestamp = previous.lastTimestamp;
    status.mindelta = previous.mindelta;
    status.pendingDelta = previous.pendingDelta;
  }
  const uint8_t* data = in.data();
  const TimestampSpan ts(data, E::kStride, n);
  // With detection and filling both off, the samples are copied as they are and the gap detector
  // is neither asked nor updated.
  if (!status.detectSampleLoss && !status.fillGaps) {
    appendElements(chunk.samples, data, 0, n);
    status.lastTimestamp = ts[n - 1];
    node.currentValue() = chunk.samples.back();
    return;
  }
  try {
    bool capped = false;
    const std::vector<uint64_t> fills = node.gapDetector().detectGaps(ts, status, &capped);
    if (capped) {
      VORLIX_LOG_THROTTLED(warning, 10)
          << "Gaps in '" << in.path() << "' need more fill samples than one event may add (at most "
          << GapDetector::kMaxFillSpacings - 1 << ", or " << GapDetector::kFillsPerEventSample
          << " per sample of the event); the rest stays unfilled and the timestamps are marked invalid.";
    }
    mergeFillSamples(chunk, data, ts, fills, n);
  } catch (const InvalidTimeDeltaException& e) {
    // A gap that is no whole multiple of the spacing cannot be filled: the
    // samples from there on are kept unfilled (invalidtimestamp is set).
    mergeFillSamples(chunk, data, ts, e.fillTimestamps(), n);
    // detectGaps left by exception, so the detector's position is set here to the last sample of
    // the event. The next event is then measured from there and not from the point where detection
    // stopped.
    node.gapDetector().lastTimestamp = ts[n - 1];
    node.gapDetector().hasLastTimestamp = true;
  }
  if (!chunk.samples.empty()) node.currentValue() = chunk.samples.back();
  // Thrown last, when the samples, the status block and the current value are already stored: a
  // caller that catches the exception still finds the event's data in the chunk.
  if (status.throwOnSampleLoss && status.dataloss) VORLIX_THROW(QZAPISampleLoss(std::string(in.path())));
}

// Copies the samples without gap detection or fill samples. The last timestamp is simply
// overwritten with that of the newest sample, whatever it was before.
template <class T>
void appendPlainTimestamped(qzData<T>& node, const EventReader& in) {
  using E = TimestampedElement<T>;
  const size_t n = in.count();
  if (n == 0) return;
  auto& chunk = node.lastDataChunk();
  in.require(uint64_t{n} * E::kStride, elementsText<T>(in.count()));
  appendElements(chunk.samples, in.data(), 0, n);
  chunk.continuousTime.lastTimestamp = chunk.samples.back().timestamp;
  node.currentValue() = chunk.samples.back();
}

// Value type 1 or 2: values without timestamp.
template <class T>
void appendUntimestamped(qzData<T>& node, const EventReader& in) {
  using Value = decltype(T::value);
  const size_t n = in.count();
  if (n == 0) return;
  auto& chunk = node.lastDataChunk();
  in.require(uint64_t{n} * sizeof(Value), [n] { return std::to_string(n) + " values of 8 bytes"; });
  reserveFor(chunk.samples, n);
  // The event has no times, so the samples get timestamp 0 and the chunk's last timestamp is left
  // alone.
  for (size_t i = 0; i < n; ++i) chunk.samples.push_back(T{0, loadValue<Value>(in.data() + i * sizeof(Value))});
  node.currentValue() = chunk.samples.back();
}

// Reads a fixed-width text field that ends at the first NUL or at maxLength, so a field filled to
// its last byte without a terminator is not read past its end.
inline std::string boundedText(const uint8_t* at, size_t maxLength) {
  const char* text = reinterpret_cast<const char*>(at);
  return std::string(text, strnlen(text, maxLength));
}

// Handles two record layouts. The old one has 36 bytes: a 32-bit number and 32 bytes of text. The
// other has 48: a 64-bit timestamp, a 32-bit number and 36 bytes of text.
inline void appendTreeChanges(qzData<CoreTreeChange>& node, const EventReader& in) {
  const size_t n = in.count();
  if (in.valueType() == QZ_VALUE_TYPE_TREE_CHANGE_DATA_OLD) {
    constexpr size_t kStride = 36;
    auto& chunk = node.lastDataChunk();
    in.require(uint64_t{n} * kStride, [n] { return std::to_string(n) + " tree changes of 36 bytes"; });
    reserveFor(chunk.samples, n);
    for (size_t i = 0; i < n; ++i) {
      const uint8_t* at = in.data() + i * kStride;
      chunk.samples.push_back(CoreTreeChange{0, loadValue<uint32_t>(at), boundedText(at + 4, 32)});
    }
    // Old records carry no timestamp, so the chunk's last timestamp serves as a counter that goes
    // up by one per event, not per record.
    chunk.continuousTime.lastTimestamp += 1;
    if (n != 0) node.currentValue() = chunk.samples.back();
    return;
  }
  constexpr size_t kStride = 48;
  if (n == 0) return;
  auto& chunk = node.lastDataChunk();
  in.require(uint64_t{n} * kStride, [n] { return std::to_string(n) + " tree changes of 48 bytes"; });
  reserveFor(chunk.samples, n);
  for (size_t i = 0; i < n; ++i) {
    const uint8_t* at = in.data() + i * kStride;
    chunk.samples.push_back(
        CoreTreeChange{loadValue<uint64_t>(at), loadValue<uint32_t>(at + 8), boundedText(at + 12, kStride - 12)});
  }
  checkAndSetLastTimestamp(chunk.continuousTime, chunk.samples.back().timestamp);
  node.currentValue() = chunk.samples.back();
}

// Copies like appendPlainTimestamped, but hands the newest timestamp to checkAndSetLastTimestamp
// where that method assigns it directly.
inline void appendAsyncReplies(qzData<CoreAsyncReply>& node, const EventReader& in) {
  using E = TimestampedElement<CoreAsyncReply>;
  const size_t n = in.count();
  if (n == 0) return;
  auto& chunk = node.lastDataChunk();
  in.require(uint64_t{n} * E::kStride, elementsText<CoreAsyncReply>(in.count()));
  appendElements(chunk.samples, in.data(), 0, n);
  checkAndSetLastTimestamp(chunk.continuousTime, chunk.samples.back().timestamp);
  node.currentValue() = chunk.samples.back();
}

// One byte array per event: value type 7 (length, bytes) or 38 (timestamp,
// length, bytes).
template <class T>
void appendByteArray(qzData<T>& node, const EventReader& in) {
  // The chunk is looked up before the count is tested, so a node without chunks throws even for an
  // event with no elements.
  auto& chunk = node.lastDataChunk();
  if (in.count() == 0) return;
  const bool withTimestamp = in.valueType() != QZ_VALUE_TYPE_BYTE_ARRAY;
  // With a timestamp the length is at byte 8 and the content starts at byte 12; without one they
  // are at 0 and 4.
  const size_t lengthAt = withTimestamp ? 8 : 0;
  const size_t bytesAt = lengthAt + 4;
  // Two checks are needed because the length itself comes from the event: first the header must
  // fit, and only then can the length be read and the whole array be checked. The sum is 64 bits
  // wide, so a length near the 32-bit limit cannot wrap.
  in.require(bytesAt, "a byte array header");
  const uint32_t length = loadValue<uint32_t>(in.data() + lengthAt);
  in.require(bytesAt + uint64_t{length},
             [length] { return "a byte array of " + std::to_string(length) + " bytes"; });
  std::string bytes(reinterpret_cast<const char*>(in.data() + bytesAt), length);
  const uint64_t timestamp = withTimestamp ? loadValue<uint64_t>(in.data()) : 0;
  if constexpr (std::is_same_v<T, std::string>) {
    // A plain string has no place for a timestamp, so for this type the time is kept only in the
    // chunk's status block.
    chunk.samples.push_back(std::move(bytes));
  } else {
    chunk.samples.push_back(CoreString{timestamp, std::move(bytes)});
  }
  if (withTimestamp) checkAndSetLastTimestamp(chunk.continuousTime, timestamp);
  node.currentValue() = chunk.samples.back();
}

// Stores one wave per event. Value types other than the three scope ones are refused before
// anything is added, and the node's current value is left as it was.
inline void appendScopeWave(qzData<CoreScopeWave>& node, const EventReader& in) {
  constexpr size_t kReservedWaves = 100;
  auto& chunk = node.lastDataChunk();
  // Space for 100 waves is set aside while the chunk is still empty, so the first waves do not
  // cause repeated regrowth that moves the earlier ones.
  if (chunk.samples.empty() && chunk.samples.capacity() < kReservedWaves) chunk.samples.reserve(kReservedWaves);
  if (in.count() == 0) return;
  const uint32_t valueType = in.valueType();
  if (valueType != QZ_VALUE_TYPE_SCOPE_WAVE_OLD && valueType != QZ_VALUE_TYPE_SCOPE_WAVE &&
      valueType != QZ_VALUE_TYPE_SCOPE_WAVE_EX) {
    VORLIX_THROW(QZException("Attempt to append non-scope event to scope data"));
  }
  in.require(1, "a scope record");
  CoreScopeWave wave(valueType, in.data(), in.available(), node.timeBase(), true);
  // The timestamp is copied out here because the wave is moved into the chunk on the next line.
  const uint64_t timestamp = wave.timestamp;
  chunk.samples.push_back(std::move(wave));
  if (valueType != QZ_VALUE_TYPE_SCOPE_WAVE_OLD) checkAndSetLastTimestamp(chunk.continuousTime, timestamp);
}

// Stores one record per event. The wave is built in place from all available bytes, while the
// chunk's last timestamp is read straight from the first eight bytes of the event.
inline void appendPwaWave(qzData<CorePwaWave>& node, const EventReader& in) {
  if (in.count() == 0) return;
  auto& chunk = node.lastDataChunk();
  in.require(CorePwaWave::kHeaderBytes, "a pulse-width record");
  chunk.samples.emplace_back(in.data(), in.available());
  checkAndSetLastTimestamp(chunk.continuousTime, loadValue<uint64_t>(in.data()));
  node.currentValue() = chunk.samples.back();
}

// Puts vectors together from blocks, using the node's current value as the work area. Because that
// value outlives the call, a vector may start in one event and be finished in a later one. A
// finished vector is copied into the last chunk and the work area is reset.
template <class T>
void appendVectorBlocks(qzData<T>& node, const EventReader& in) {
  forEachVectorBlock(in, [&node](const QZVectorData& block, const uint8_t* elements) {
    T& vector = node.currentValue();
    // False means the vector is not ready to be stored; this leaves only the lambda, for this
    // block, and keeps what has been gathered so far.
    if (!vector.appendBlock(block, elements)) return;
    if constexpr (std::is_same_v<T, DorvanScopeVectorData> || std::is_same_v<T, DorvanWaveformVectorData>) {
      if (vector.isValid()) vector.decode();
    }
    // Unlike the appenders that use lastDataChunk, this one creates a chunk when the node has
    // none.
    if (node.chunks().empty()) node.chunks().push_back(std::make_shared<qzDataChunk<T>>());
    auto& chunk = *node.chunks().back();
    checkAndSetLastTimestamp(chunk.continuousTime, vector.timestamp());
    chunk.samples.push_back(vector);
    // Without this reset the next block would be added to the vector just stored. It also means
    // that the finished vector is found in the chunk and not in currentValue().
    vector = T();
  });
}

// Binary search from `from` for the first sample at or after the timestamp; the samples must be in
// time order. The signed difference makes the comparison survive a wrap of the 64-bit counter. For
// timestamp 100, sample 90 gives 10 and is passed over, sample 100 gives 0 and is the result.
template <class T>
auto findFirstNotBefore(const std::vector<T>& samples, typename std::vector<T>::const_iterator from,
                        uint64_t timestamp) {
  return std::partition_point(from, samples.end(), [timestamp](const T& sample) {
    return static_cast<int64_t>(timestamp - sampleTimestamp(sample)) > 0;
  });
}

// A null source is refused with the same exception as a source of another sample type, since
// dynamic_cast yields null for both.
template <class T>
const qzData<T>& sameTypeSource(const QzNode* source) {
  const auto* typed = dynamic_cast<const qzData<T>*>(source);
  if (typed == nullptr) VORLIX_THROW(QZAPIException("Nodes of different types cannot be transferred."));
  return *typed;
}

}  // namespace detail

template <class T>
qzData<T>::qzData(bool timestamped) : QzNode(timestamped) {}

template <class T>
qzData<T>::qzData(bool timestamped, const Chunk& chunk) : QzNode(timestamped) {
  chunks_.push_back(std::make_shared<Chunk>(chunk));
}

template <class T>
qzData<T>::qzData(bool timestamped, const T& value) : QzNode(timestamped) {
  auto chunk = std::make_shared<Chunk>();
  chunk->samples.push_back(value);
  chunks_.push_back(std::move(chunk));
}

// Only the pointers are copied: samples appended to a shared chunk show up in both nodes, while a
// chunk added to one list does not appear in the other. The current value and the gap detector are
// separate copies.
template <class T>
qzData<T>::qzData(const qzData& other)
    : QzNode(other), currentValue_(other.currentValue_), chunks_(other.chunks_), gapDetector_(other.gapDetector_) {}

template <class T>
qzData<T>::~qzData() = default;

template <class T>
typename qzData<T>::Chunk& qzData<T>::lastDataChunk() {
  if (chunks_.empty()) throwLastDataChunkNotFound();
  return *chunks_.back();
}

template <class T>
const typename qzData<T>::Chunk& qzData<T>::lastDataChunk() const {
  if (chunks_.empty()) throwLastDataChunkNotFound();
  return *chunks_.back();
}

template <class T>
typename qzData<T>::Chunk& qzData<T>::addChunk(const ContinuousTime& state) {
  auto chunk = std::make_shared<Chunk>();
  inheritStreamState(state, chunk->continuousTime);
  chunks_.push_back(std::move(chunk));
  return *chunks_.back();
}

template <class T>
void qzData<T>::accept(CoreNodeVisitor& visitor) const {
  visitor.visit(*this);
}

// Takes over the settings of the node but not its chunks, current value or gap detector state.
template <class T>
std::shared_ptr<QzNode> qzData<T>::cloneEmpty() const {
  auto clone = std::make_shared<qzData<T>>(timestamped());
  clone->setTimeBase(timeBase());
  clone->setFlag(flag());
  clone->setEquisampled(equisampled());
  return clone;
}

// The chunk is deep-copied, header included, so the clone can be changed without touching this
// node. Without chunks the result equals cloneEmpty().
template <class T>
std::shared_ptr<QzNode> qzData<T>::cloneLastChunk() const {
  if (chunks_.empty()) return cloneEmpty();
  auto clone = std::make_shared<qzData<T>>(timestamped(), *chunks_.back());
  clone->setTimeBase(timeBase());
  clone->setFlag(flag());
  clone->setEquisampled(equisampled());
  return clone;
}

// Counts back from the newest chunk and stops at the first one that is not newer or has no header,
// which relies on chunks being listed in order of creation. With creation times 10, 20, 30 and
// timestamp 15, two are counted and the chunks at index 1 and 2 are copied. A chunk created
// exactly at the timestamp is left out.
template <class T>
std::shared_ptr<QzNode> qzData<T>::cloneChunksCreatedAfter(uint64_t timestamp) const {
  size_t newer = 0;
  for (auto it = chunks_.rbegin(); it != chunks_.rend(); ++it) {
    const auto& header = (*it)->header;
    if (!header || header->createdtimestamp <= timestamp) break;
    ++newer;
  }
  // When nothing is newer the result is a QzNodeNone, not an empty node of this sample type, so a
  // caller must not assume the type.
  if (newer == 0) return std::make_shared<QzNodeNone>(false);
  auto clone = std::make_shared<qzData<T>>(timestamped());
  clone->setTimeBase(timeBase());
  clone->setFlag(flag());
  clone->setEquisampled(equisampled());
  for (size_t i = chunks_.size() - newer; i < chunks_.size(); ++i) {
    clone->chunks_.push_back(std::make_shared<Chunk>(*chunks_[i]));
  }
  return clone;
}

template <class T>
bool qzData<T>::empty() const {
  return chunks_.empty();
}

// Also true for a node without chunks. A node with one chunk and no samples is all-empty here, yet
// empty() returns false for it.
template <class T>
bool qzData<T>::allChunksEmpty() const {
  return std::all_of(chunks_.begin(), chunks_.end(), [](const ChunkPtr& chunk) { return chunk->samples.empty(); });
}

// Checks the event's path, then picks the appender at compile time from the sample type. Only the
// number types still choose at run time, by value type and by the equisampled flag.
template <class T>
void qzData<T>::appendData(const QZEvent& event, uint64_t dataBytes) {
  if constexpr (detail::kIsModuleWave<T>) {
    // Filled by modules only; events are ignored.
    (void)event;
    (void)dataBytes;
  } else {
    const std::string_view path = detail::eventPath(event);
    // The origin is checked before the path is adopted, so an event refused there cannot name the
    // node. The first accepted event gives its path to a node that has none.
    checkAppendOrigin(path);
    if (this->path().empty()) setPath(path);
    const detail::EventReader in(event, dataBytes);
    const uint32_t valueType = event.valueType;
    if constexpr (std::is_same_v<T, CoreDouble> || std::is_same_v<T, CoreInteger>) {
      const uint32_t untimestamped =
          std::is_same_v<T, CoreDouble> ? QZ_VALUE_TYPE_DOUBLE_DATA : QZ_VALUE_TYPE_INTEGER_DATA;
      // The value type is tested before the equisampled flag: values without timestamps cannot go
      // through gap detection, even on an equisampled node.
      if (valueType == untimestamped) {
        detail::appendUntimestamped(*this, in);
      } else if (equisampled()) {
        detail::appendEquisampled(*this, in);
      } else {
        detail::appendPlainTimestamped(*this, in);
      }
    } else if constexpr (std::is_same_v<T, CoreComplex>) {
      if (equisampled()) {
        detail::appendEquisampled(*this, in);
      } else {
        detail::appendPlainTimestamped(*this, in);
      }
    } else if constexpr (detail::kIsAlwaysEquisampled<T>) {
      detail::appendEquisampled(*this, in);
    } else if constexpr (std::is_same_v<T, CoreTriggerSample>) {
      detail::appendPlainTimestamped(*this, in);
    } else if constexpr (std::is_same_v<T, CoreAsyncReply>) {
      detail::appendAsyncReplies(*this, in);
    } else if constexpr (std::is_same_v<T, CoreTreeChange>) {
      detail::appendTreeChanges(*this, in);
    } else if constexpr (std::is_same_v<T, CoreString> || std::is_same_v<T, std::string>) {
      detail::appendByteArray(*this, in);
    } else if constexpr (std::is_same_v<T, CoreScopeWave>) {
      detail::appendScopeWave(*this, in);
    } else if constexpr (std::is_same_v<T, CorePwaWave>) {
      detail::appendPwaWave(*this, in);
    } else {
      // A new sample type that is given no branch of its own stops the build here, unless it is a
      // vector type.
      static_assert(detail::kIsVector<T>);
      detail::appendVectorBlocks(*this, in);
    }
  }
}

template <class T>
void qzData<T>::appendDataEquisampled(const QZEvent& event, uint64_t dataBytes) {
  if constexpr (detail::kHasTimestampedElement<T> && !std::is_same_v<T, CoreTriggerSample> &&
                !std::is_same_v<T, CoreAsyncReply>) {
    detail::appendEquisampled(*this, detail::EventReader(event, dataBytes));
  } else {
    (void)event;
    (void)dataBytes;
    VORLIX_THROW(QZAPIException("Equisampled appending is not available for this node type."));
  }
}

template <class T>
void qzData<T>::appendTimestamped(const QZEvent& event, uint64_t dataBytes) {
  if constexpr (std::is_same_v<T, CoreDouble> || std::is_same_v<T, CoreInteger> || std::is_same_v<T, CoreComplex> ||
                std::is_same_v<T, CoreTriggerSample>) {
    detail::appendPlainTimestamped(*this, detail::EventReader(event, dataBytes));
  } else {
    (void)event;
    (void)dataBytes;
    VORLIX_THROW(QZAPIException("Timestamped appending is not available for this node type."));
  }
}

// Prefers the newest stored sample and falls back to the current value, which clearLastBuffer
// fills before it drops the samples. Sample types that are not plain numbers give NaN.
template <class T>
double qzData<T>::lastValue() const {
  if constexpr (std::is_same_v<T, CoreDouble> || std::is_same_v<T, CoreInteger>) {
    if (!chunks_.empty() && !chunks_.back()->samples.empty()) {
      return static_cast<double>(chunks_.back()->samples.back().value);
    }
    return static_cast<double>(currentValue_.value);
  } else {
    return std::numeric_limits<double>::quiet_NaN();
  }
}

template <class T>
uint64_t qzData<T>::chunkCount() const {
  return chunks_.size();
}

// Grows at the back and shrinks at the front, so the oldest chunks go first: from 3 chunks, n = 5
// adds two and n = 1 drops the two oldest. New chunks take their stream state from the chunk that
// was last before the call, or from a zero status block if there was none.
template <class T>
void qzData<T>::setChunkCount(uint64_t n) {
  const ContinuousTime state = chunks_.empty() ? ContinuousTime{} : chunks_.back()->continuousTime;
  while (chunks_.size() < n) addChunk(state);
  while (chunks_.size() > n) chunks_.pop_front();
}

template <class T>
void qzData<T>::growBy(uint64_t n) {
  const ContinuousTime state = chunks_.empty() ? ContinuousTime{} : chunks_.back()->continuousTime;
  for (uint64_t i = 0; i < n; ++i) addChunk(state);
}

// Drops the samples before the wanted time so that the last chunk starts there. `timestamp` is
// both input and output: it receives the time of the sample actually found. For sample types other
// than CoreDemodSample nothing is done and the result is true.
template <class T>
bool qzData<T>::alignToTimestamp(uint64_t& timestamp) {
  if constexpr (std::is_same_v<T, CoreDemodSample>) {
    Chunk& chunk = lastDataChunk();
    std::vector<T>& samples = chunk.samples;
    if (samples.empty()) return false;
    const uint64_t first = samples.front().timestamp;
    // The data starts later than requested: the caller gets the first available time back, with
    // false to show that nothing was aligned.
    if (timestamp < first) {
      timestamp = first;
      return false;
    }
    if (timestamp == first) return true;
    const ContinuousTime& status = chunk.continuousTime;
    size_t index = 0;
    // With all gaps filled the samples are evenly spaced and the index can be calculated: first
    // 1000, spacing 10 and timestamp 1030 give index 3. A zero spacing would divide by zero, and
    // invalid timestamps mean the spacing does not hold, so both cases use the scan.
    if (status.fillGaps && status.mindelta != 0 && !status.invalidtimestamp) {
      index = static_cast<size_t>((timestamp - first) / status.mindelta);
    } else {
      while (index < samples.size() && samples[index].timestamp < timestamp) ++index;
    }
    // The chunk ends before the requested time; samples and timestamp stay unchanged.
    if (index >= samples.size()) return false;
    timestamp = samples[index].timestamp;
    samples.erase(samples.begin(), samples.begin() + static_cast<std::ptrdiff_t>(index));
    return true;
  } else {
    (void)timestamp;
    return true;
  }
}

// The flag is kept in each chunk's status block, so on a node without chunks this call has no
// effect. The same holds for the two setters below.
template <class T>
void qzData<T>::setThrowOnSampleLoss(bool on) {
  for (const ChunkPtr& chunk : chunks_) chunk->continuousTime.throwOnSampleLoss = on;
}

template <class T>
void qzData<T>::setDetectSampleLoss(bool on) {
  for (const ChunkPtr& chunk : chunks_) chunk->continuousTime.detectSampleLoss = on;
}

template <class T>
void qzData<T>::setFillGaps(bool on) {
  for (const ChunkPtr& chunk : chunks_) chunk->continuousTime.fillGaps = on;
}

template <class T>
uint64_t qzData<T>::lastChunkMinDelta() const {
  return lastDataChunk().continuousTime.mindelta;
}

template <class T>
std::shared_ptr<ChunkHeader> qzData<T>::getChunkHeader(uint64_t index) const {
  if (index >= chunks_.size()) {
    VORLIX_THROW(QZAPIException("Chunk index " + std::to_string(index) + " is out of range: the node holds " +
                                std::to_string(chunks_.size()) + " chunks."));
  }
  // Returns the chunk's own header object, not a copy, so changes made through it are seen by the
  // chunk.
  return chunks_[index]->header;
}

template <class T>
std::shared_ptr<ChunkHeader> qzData<T>::getLastChunkHeader() const {
  return lastDataChunk().header;
}

// The chunk shares the given object from now on. A null pointer is stored as it is, which is why
// code that reads a header tests it first.
template <class T>
void qzData<T>::setLastChunkHeader(const std::shared_ptr<ChunkHeader>& header) {
  lastDataChunk().header = header;
}

template <class T>
void qzData<T>::setLastContinuousTime(const ContinuousTime& continuousTime) {
  lastDataChunk().continuousTime = continuousTime;
}

template <class T>
void qzData<T>::clearLastBuffer() {
  Chunk& chunk = lastDataChunk();
  ContinuousTime saved;
  // clear() zeroes the status block, so the stream state is put aside here and written back at the
  // end; without that the next event would have no state to continue from.
  inheritStreamState(chunk.continuousTime, saved);
  if (!chunk.samples.empty()) currentValue_ = chunk.samples.back();
  const uint64_t held = chunk.samples.size();
  chunk.clear();
  // Keeps room for twice the samples just held. After 50 samples in a capacity of 500, n is 100
  // and the buffer is cut down to that; after 10 samples n is 20, and shrinkBuffer leaves it
  // alone.
  chunk.shrinkBuffer(2 * held);
  inheritStreamState(saved, chunk.continuousTime);
}

// Adds one new chunk with the source samples from start up to but not including end, gathered over
// all source chunks. The result is true when a chunk was added, even if no sample fell in the
// range.
template <class T>
bool qzData<T>::makeDataChunk(const QzNode* source, uint64_t start, uint64_t end, uint64_t trigger,
                              bool withNeighbours) {
  if constexpr (std::is_same_v<T, std::string>) {
    (void)source, (void)start, (void)end, (void)trigger, (void)withNeighbours;
    return false;
  } else {
    // The type check comes before the new chunk is added, so a mismatch leaves this node
    // unchanged.
    const qzData<T>& from = detail::sameTypeSource<T>(source);
    // The source's chunks as they are before the new chunk is added (the source
    // may be this node).
    const size_t sourceChunks = from.chunks_.size();
    auto chunk = std::make_shared<Chunk>();
    chunk->continuousTime.trigger = trigger;
    chunks_.push_back(chunk);
    for (size_t c = 0; c < sourceChunks; ++c) {
      const std::vector<T>& samples = from.chunks_[c]->samples;
      auto lo = detail::findFirstNotBefore(samples, samples.begin(), start);
      auto hi = detail::findFirstNotBefore(samples, lo, end);
      if (withNeighbours) {
        // Widens the range by one sample on each side where there is one. For samples 10, 20, 30,
        // 40 and the range 15 to 25, lo is at 20 and hi at 30; widened, 10, 20 and 30 are copied.
        // This happens for each source chunk separately.
        if (lo != samples.begin() && lo != samples.end()) --lo;
        if (hi != samples.begin() && hi != samples.end()) ++hi;
      }
      if (hi <= lo) continue;
      chunk->samples.reserve(chunk->samples.size() + static_cast<size_t>(hi - lo));
      chunk->samples.insert(chunk->samples.end(), lo, hi);
    }
    return true;
  }
}

// Extends the last chunk up to end if it already reaches start, and otherwise falls back to
// makeDataChunk. True means that a new chunk was added, false that the last one was extended; in
// that case the trigger is not used.
template <class T>
bool qzData<T>::appendToDataChunk(const QzNode* source, uint64_t start, uint64_t end, uint64_t trigger,
                                  bool withNeighbours) {
  if constexpr (std::is_same_v<T, std::string>) {
    (void)source, (void)start, (void)end, (void)trigger, (void)withNeighbours;
    return false;
  } else {
    if (chunks_.empty()) return makeDataChunk(source, start, end, trigger, withNeighbours);
    const qzData<T>& from = detail::sameTypeSource<T>(source);
    Chunk& last = *chunks_.back();
    // If the last chunk ends before start, extending it would join two separate time ranges, so a
    // new chunk is begun.
    if (last.samples.empty() || detail::sampleTimestamp(last.samples.back()) < start) {
      return makeDataChunk(source, start, end, trigger, withNeighbours);
    }
    const uint64_t boundary = detail::sampleTimestamp(last.samples.back());
    const size_t sourceChunks = from.chunks_.size();
    for (size_t c = 0; c < sourceChunks; ++c) {
      const std::vector<T>& samples = from.chunks_[c]->samples;
      // Finds the first sample strictly after the boundary, so overlapping ranges do not store a
      // sample twice. If the chunk ends at 50 and end is 80, a source with samples every 10
      // contributes 60 and 70, and with neighbours also 80.
      auto a = std::partition_point(samples.begin(), samples.end(), [boundary](const T& sample) {
        return static_cast<int64_t>(detail::sampleTimestamp(sample) - boundary) <= 0;
      });
      auto b = detail::findFirstNotBefore(samples, a, end);
      if (withNeighbours && b != samples.begin() && b != samples.end()) ++b;
      if (b <= a) continue;
      // Copy by index: the source may be this node, whose last chunk grows here.
      const size_t first = static_cast<size_t>(a - samples.begin());
      const size_t count = static_cast<size_t>(b - a);
      detail::reserveFor(last.samples, count);
      for (size_t i = 0; i < count; ++i) last.samples.push_back(samples[first + i]);
    }
    return false;
  }
}

// Rewrites the time of the newest sample together with the chunk's status, and for most sample
// types the header's change time as well. The header and status are updated even if the chunk
// holds no samples.
template <class T>
void qzData<T>::setLastTimestamp(uint64_t timestamp) {
  Chunk& chunk = lastDataChunk();
  if constexpr (std::is_same_v<T, std::string>) {
    // The samples carry no timestamp.
  } else if constexpr (std::is_same_v<T, CoreScopeWave>) {
    if (!chunk.samples.empty()) {
      // A wave keeps three times, which are set together so that they agree; the header is not
      // touched for this type.
      CoreScopeWave& wave = chunk.samples.back();
      wave.timestamp = timestamp;
      wave.startTimestamp = timestamp;
      wave.triggertimestamp = timestamp;
    }
  } else {
    if (!chunk.samples.empty()) detail::setSampleTimestamp(chunk.samples.back(), timestamp);
    if (chunk.header) chunk.header->changedtimestamp = timestamp;
  }
  chunk.continuousTime.lastTimestamp = timestamp;
}

// Changes the status block only; the samples and the header keep their times, unlike with
// setLastTimestamp.
template <class T>
void qzData<T>::setLastChunkTimestamp(uint64_t timestamp) {
  lastDataChunk().continuousTime.lastTimestamp = timestamp;
}

template <class T>
uint64_t qzData<T>::lastChunkTimestamp() const {
  return lastDataChunk().continuousTime.lastTimestamp;
}

}  // namespace vorlix

#include "nodedata/qz_data_resample_impl.h"
#include "nodedata/qz_data_transfer_impl.h"
