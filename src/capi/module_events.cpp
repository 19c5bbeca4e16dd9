/*
 * Converts one chunk of a module's current node into a C event block that the caller reaches
 * through a slot. modGetChunk runs the visitor on the node; the visit for its type picks the
 * chunk, has updateEventSize provide a large enough block with a fresh head, and then writes
 * records, a text or a wave behind that head. The block belongs to the module's PointerRepository
 * and is reused by later calls through the same slot until modEventDeallocate gives it back.
 * Unusable input is reported by exception, in most visits before the block is touched.
 */
#include "capi/module_events.h"

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <cstring>
#include <limits>
#include <new>
#include <string>
#include <type_traits>
#include <vector>

#include "capi/same_layout_records.h"
#include "foundation/client_exception.h"
#include "foundation/qz_exception.h"
#include "nodedata/chunk_header.h"
#include "nodedata/qz_data.h"
#include "session/api_session.h"
#include "session/pointer_repository.h"

namespace vorlix {
namespace {

// updateEventSize adds kRecordsOffset to the payload, while the records are written at data. If
// the two differed, the computed block size would not match where the records end.
static_assert(offsetof(QZModuleEvent, data) == CoreNodeToQZModuleEventVisitor::kRecordsOffset);
// The head's chunk record is filled as the internal type and copied bytewise into the C one, so
// the sizes must agree. The assertion does not compare the order of the fields.
static_assert(sizeof(::QZChunkHeader) == sizeof(vorlix::QZChunkHeader));

// The event's count field has 32 bits, so no event can announce more records than this.
constexpr uint64_t kMaxRecords = std::numeric_limits<uint32_t>::max();
// The highest power of two in 64 bits. Doubling it once more would give 0, and the size loop would
// never end.
constexpr uint64_t kLargestDoubling = uint64_t{1} << 63;
constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();

// a × b + c, or std::bad_alloc when that is no 64-bit number: no block could hold it.
uint64_t checkedSize(uint64_t a, uint64_t b, uint64_t c = 0) {
  // The product is checked before the sum, for example 3 × 24 + 16 = 88. Without the checks a
  // wrapped result would ask for a small block and the writes would run past it.
  uint64_t product = 0;
  uint64_t sum = 0;
  if (__builtin_mul_overflow(a, b, &product) || __builtin_add_overflow(product, c, &sum)) throw std::bad_alloc();
  return sum;
}

// The element `index` of a column, NaN or 0 past its end (a column shorter than
// the wave's sample count).
template <class V>
V columnValue(const std::vector<V>& column, uint64_t index) {
  // With 8 stored values and a sample count of 10, indexes 8 and 9 yield NaN for doubles and 0 for
  // integers.
  if (index < column.size()) return column[index];
  if constexpr (std::is_floating_point_v<V>) {
    return kNaN;
  } else {
    return V{};
  }
}

// One field of a wave sample record: a column by name, written at an offset of
// the record as a double, a 64-bit integer or the low 32 bits of an integer.
struct WaveField {
  enum class Kind { real, integer, integer32 };
  // Points to a string literal in the tables below, so it stays valid as long as the program runs.
  const char* column;
  size_t offset;
  Kind kind = Kind::real;
};

// Writes `count` records of `recordSize` bytes from the columns. Columns are
// looked up once (a missing one is logged by the wave and read as its dummy).
template <class Wave>
void writeWaveRecords(const Wave& wave, const std::vector<WaveField>& fields, uint64_t count, size_t recordSize,
                      uint8_t* out) {
  // Each field uses one of the two lists and its entry in the other stays null; the kind decides
  // which one is read. Integer kinds are looked up only for CoreSweeperWave, so a table for
  // another wave type must list real fields only.
  std::vector<const std::vector<double>*> reals(fields.size(), nullptr);
  std::vector<const std::vector<uint64_t>*> integers(fields.size(), nullptr);
  for (size_t f = 0; f < fields.size(); ++f) {
    if (fields[f].kind == WaveField::Kind::real) {
      if constexpr (std::is_same_v<Wave, CoreSweeperWave>) {
        reals[f] = &wave.getDoubleSignal(fields[f].column);
      } else {
        reals[f] = &wave.getSignal(fields[f].column);
      }
    } else if constexpr (std::is_same_v<Wave, CoreSweeperWave>) {
      integers[f] = &wave.getIntegerSignal(fields[f].column);
    }
  }
  // The caller must have sized the block for count × recordSize bytes at out; nothing here checks
  // that. Record i starts at i × recordSize, so with 40-byte records the third one begins at byte
  // 80.
  for (uint64_t i = 0; i < count; ++i) {
    uint8_t* record = out + i * recordSize;
    for (size_t f = 0; f < fields.size(); ++f) {
      uint8_t* field = record + fields[f].offset;
      switch (fields[f].kind) {
        case WaveField::Kind::real: {
          const double value = columnValue(*reals[f], i);
          // Copied as bytes because field is only a byte address, which avoids relying on its
          // alignment or on an object of that type being there.
          std::memcpy(field, &value, sizeof value);
          break;
        }
        case WaveField::Kind::integer: {
          const uint64_t value = columnValue(*integers[f], i);
          std::memcpy(field, &value, sizeof value);
          break;
        }
        case WaveField::Kind::integer32: {
          // Keeps the low half: 0x100000005 is written as 5.
          const auto value = static_cast<uint32_t>(columnValue(*integers[f], i));
          std::memcpy(field, &value, sizeof value);
          break;
        }
      }
    }
  }
}

// The one name serves both as the column looked up in the wave and as the C struct's member.
// Renaming a member therefore changes the column that is read.
#define VORLIX_REAL(Record, name) \
  WaveField { #name, offsetof(Record, name) }
#define VORLIX_INTEGER(Record, name) \
  WaveField { #name, offsetof(Record, name), WaveField::Kind::integer }
// Expands one name into three fields: x gives x, xstddev and xpwr.
#define VORLIX_STATISTICS(Record, name) \
  VORLIX_REAL(Record, name), VORLIX_REAL(Record, name##stddev), VORLIX_REAL(Record, name##pwr)

// Built on the first call and shared afterwards; the language makes that first initialisation
// thread-safe. The sweeper and spectrum tables work the same way.
const std::vector<WaveField>& advisorFields() {
  static const std::vector<WaveField> fields = {VORLIX_REAL(QZAdvisorSample, grid), VORLIX_REAL(QZAdvisorSample, x),
                                                VORLIX_REAL(QZAdvisorSample, y)};
  return fields;
}

const std::vector<WaveField>& spectrumFields() {
  static const std::vector<WaveField> fields = {VORLIX_REAL(QZSpectrumSample, grid),
                                                VORLIX_REAL(QZSpectrumSample, filter), VORLIX_REAL(QZSpectrumSample, x),
                                                VORLIX_REAL(QZSpectrumSample, y), VORLIX_REAL(QZSpectrumSample, r)};
  return fields;
}

// The sample layouts of the sweeper's sample formats 0, 1 and 2.
struct SweeperLayout {
  size_t recordSize;
  std::vector<WaveField> fields;
};

// The position in the list is the sample format, so a new layout may only go at the position equal
// to its format number. Inserting one earlier would shift the formats after it.
const std::vector<SweeperLayout>& sweeperLayouts() {
  using V = QZSweeperValueSample;
  using D = QZSweeperDemodSample;
  using I = QZSweeperImpedanceSample;
  static const std::vector<SweeperLayout> layouts = {
      {sizeof(V),
       {VORLIX_REAL(V, grid), VORLIX_REAL(V, bandwidth), VORLIX_INTEGER(V, count), VORLIX_REAL(V, value),
        VORLIX_REAL(V, stddev), VORLIX_REAL(V, pwr)}},
      {sizeof(D),
       {VORLIX_REAL(D, grid), VORLIX_REAL(D, bandwidth), VORLIX_INTEGER(D, count), VORLIX_REAL(D, tc),
        VORLIX_REAL(D, tcmeas), VORLIX_REAL(D, settling), VORLIX_INTEGER(D, settimestamp),
        VORLIX_INTEGER(D, nexttimestamp), VORLIX_STATISTICS(D, x), VORLIX_STATISTICS(D, y), VORLIX_STATISTICS(D, r),
        VORLIX_STATISTICS(D, phase), VORLIX_STATISTICS(D, frequency), VORLIX_STATISTICS(D, auxin0),
        VORLIX_STATISTICS(D, auxin1)}},
      {sizeof(I),
       {VORLIX_REAL(I, grid), VORLIX_REAL(I, bandwidth), VORLIX_INTEGER(I, count), VORLIX_REAL(I, tc),
        VORLIX_REAL(I, tcmeas), VORLIX_REAL(I, settling), VORLIX_INTEGER(I, settimestamp),
        VORLIX_INTEGER(I, nexttimestamp), VORLIX_STATISTICS(I, realz), VORLIX_STATISTICS(I, imagz),
        VORLIX_STATISTICS(I, absz), VORLIX_STATISTICS(I, phasez), VORLIX_STATISTICS(I, frequency),
        VORLIX_STATISTICS(I, param0), VORLIX_STATISTICS(I, param1), VORLIX_STATISTICS(I, drive),
        VORLIX_STATISTICS(I, bias), WaveField{"flags", offsetof(I, flags), WaveField::Kind::integer32}}},
  };
  return layouts;
}

#undef VORLIX_STATISTICS
#undef VORLIX_INTEGER
#undef VORLIX_REAL

// The stored samples of a scope wave in the format its sampleformat names:
// 0 and 4 16-bit, 1 and 5 32-bit integers, 2 and 6 floats; others are refused.
std::pair<const void*, uint64_t> scopeSamples(const CoreScopeWave& wave) {
  // The pointer refers to the wave's own storage and is valid only while the wave lives. The
  // second value counts bytes, not samples: 1000 samples of 16 bits give 2000.
  switch (wave.sampleformat) {
    case 0:
    case 4:
      return {wave.dataInt16.data(), wave.dataInt16.size() * sizeof(int16_t)};
    case 1:
    case 5:
      return {wave.dataInt32.data(), wave.dataInt32.size() * sizeof(int32_t)};
    case 2:
    case 6:
      return {wave.dataFloat.data(), wave.dataFloat.size() * sizeof(float)};
    default:
      VORLIX_THROW(ApiCommandException("Unsupported scope sample format " + std::to_string(wave.sampleformat) + "."));
  }
}

}  // namespace

// Only stores its arguments. The slot itself must not be null; what it points to may be null or a
// block from this repository, which updateEventSize checks.
CoreNodeToQZModuleEventVisitor::CoreNodeToQZModuleEventVisitor(const std::string& path, uint64_t chunkIndex,
                                                               QZModuleEvent** slot, PointerRepository& repository)
    : path_(path), chunkIndex_(chunkIndex), slot_(slot), repository_(repository) {}

// Finds or makes a block for the head plus payload bytes and resets its head. Sizes double from
// the minimum, so a need one byte above the minimum gives twice the minimum and slowly growing
// chunks rarely need a new block. The block can move here, so pointers into it from an earlier
// call must not be kept.
QZModuleEvent* CoreNodeToQZModuleEventVisitor::updateEventSize(uint64_t payload,
                                                               const std::shared_ptr<ChunkHeader>& header) {
  const uint64_t needed = checkedSize(payload, 1, kRecordsOffset);
  uint64_t size = kMinimumBlockSize;
  while (size < needed && size < kLargestDoubling) size <<= 1;
  // Reached only for needs above 2^63, where doubling stopped; the exact size is then requested.
  if (size < needed) size = needed;

  QZModuleEvent* block = *slot_;
  // Checked before allocatedSize is read, because an address the repository does not know may not
  // point to an event at all.
  if (block != nullptr && !repository_.contains(block)) throw std::bad_alloc();
  if (block == nullptr || block->allocatedSize < size) {
    if (block == nullptr) {
      block = static_cast<QZModuleEvent*>(repository_.allocate(size));
    } else {
      // The old block is released before the new one is made: the slot must not
      // keep its address if that fails.
      *slot_ = nullptr;
      block = static_cast<QZModuleEvent*>(repository_.reallocate(block, size));
    }
    // Records the full size including the head, which is what the next call compares its need
    // with.
    block->allocatedSize = size;
    *slot_ = block;
  }
  // A reused block keeps its larger size; the head is rewritten in full.
  block->header = &block->chunkHeader;
  // Type and count stay 0 for an empty event; the other visits set them after this call.
  block->valueType = 0;
  block->count = 0;
  // Points into the same block, so it has to be set again whenever the block has moved.
  block->value = block->data;
  // Clearing the field first supplies the terminating zero, since at most one byte less than the
  // field is copied and longer paths are cut.
  std::memset(block->path, 0, sizeof block->path);
  std::memcpy(block->path, path_.data(), std::min(path_.size(), sizeof block->path - 1));
  vorlix::QZChunkHeader record{};
  toQZChunkHeader(record, header);
  // The C struct and the internal one are separate types of equal size, hence the copy by bytes.
  std::memcpy(&block->chunkHeader, &record, sizeof record);
  return block;
}

// Indexes count from 0, so with 2 chunks index 2 is refused. Callers select the chunk before they
// ask for a block, and a failure here leaves the slot and its old event unchanged.
template <class T>
const qzDataChunk<T>& CoreNodeToQZModuleEventVisitor::selectChunk(const qzData<T>& node) const {
  const auto& chunks = node.chunks();
  if (chunks.empty()) VORLIX_THROW(ApiCommandException());
  if (chunkIndex_ >= chunks.size()) {
    VORLIX_THROW(ApiCommandException("Chunk index " + std::to_string(chunkIndex_) + " is beyond the " +
                                     std::to_string(chunks.size()) + " chunks of '" + path_ + "'."));
  }
  return *chunks[chunkIndex_];
}

// Texts and waves fill a whole event, so a chunk with no record or with several cannot be
// represented. Called before startSingle for the same reason as selectChunk.
template <class T>
const T& CoreNodeToQZModuleEventVisitor::singleSample(const qzDataChunk<T>& chunk) const {
  if (chunk.samples.size() != 1) {
    VORLIX_THROW(ApiCommandException("The chunk holds " + std::to_string(chunk.samples.size()) + " records of '" +
                                     path_ + "' instead of one."));
  }
  return chunk.samples.front();
}

// Prepares an event with one record per sample and returns where to write them along with the
// chunk to read. Three samples with a 16-byte record ask for 48 bytes and set count to 3. An empty
// chunk gives count 0 but keeps the value type.
template <class Record, class T>
std::pair<Record*, const qzDataChunk<T>*> CoreNodeToQZModuleEventVisitor::startRecords(const qzData<T>& node,
                                                                                       uint32_t valueType) {
  const qzDataChunk<T>& chunk = selectChunk(node);
  const uint64_t n = chunk.samples.size();
  // Besides fitting count, this bound keeps the multiplication below from overflowing, so
  // checkedSize is not needed.
  if (n > kMaxRecords) VORLIX_THROW(ApiCommandException());
  QZModuleEvent* event = updateEventSize(n * sizeof(Record), chunk.header);
  event->valueType = valueType;
  event->count = static_cast<uint32_t>(n);
  return {reinterpret_cast<Record*>(event->data), &chunk};
}

// The convert function must set every member of the record: a reused block still holds the bytes
// of an earlier event.
template <class Record, class T, class Convert>
void CoreNodeToQZModuleEventVisitor::fillRecords(const qzData<T>& node, uint32_t valueType, Convert convert) {
  const auto [records, chunk] = startRecords<Record>(node, valueType);
  for (size_t i = 0; i < chunk->samples.size(); ++i) convert(chunk->samples[i], records[i]);
}

// For sample types whose memory layout equals the C record's. A type that differs in any member
// has to go through fillRecords instead.
template <class Record, class T>
void CoreNodeToQZModuleEventVisitor::copyRecords(const qzData<T>& node, uint32_t valueType) {
  const auto [records, chunk] = startRecords<Record>(node, valueType);
  capi::copySameLayout(records, chunk->samples.data(), chunk->samples.size());
}

// The payload covers the wave's or text's own fields as well as its data. Count is 1 however many
// samples the wave holds.
template <class Record, class Wave>
Record* CoreNodeToQZModuleEventVisitor::startSingle(const qzDataChunk<Wave>& chunk, uint64_t payload,
                                                    uint32_t valueType) {
  QZModuleEvent* event = updateEventSize(payload, chunk.header);
  event->valueType = valueType;
  event->count = 1;
  return reinterpret_cast<Record*>(event->data);
}

// Leaves a head with type 0, count 0 and the node's path. No chunk is selected, so this also works
// for a node without chunks and ignores the chunk index.
void CoreNodeToQZModuleEventVisitor::emptyEvent() { updateEventSize(0, nullptr); }

// ---------------------------------------------------------------------------
// Types without a C form

void CoreNodeToQZModuleEventVisitor::visit(const qzData<DorvanDemodulatorVectorData>&) {}
// The empty bodies do not touch the slot: a null slot stays null and an existing block keeps its
// previous event. The two visits that call emptyEvent do overwrite it.
void CoreNodeToQZModuleEventVisitor::visit(const qzData<DorvanScopeVectorData>&) {}
void CoreNodeToQZModuleEventVisitor::visit(const qzData<DorvanResultLoggerVectorData>&) {}
void CoreNodeToQZModuleEventVisitor::visit(const qzData<DorvanWaveformVectorData>&) {}
void CoreNodeToQZModuleEventVisitor::visit(const qzData<CoreVectorData>&) {}
void CoreNodeToQZModuleEventVisitor::visit(const qzData<uint64_t>&) { emptyEvent(); }
void CoreNodeToQZModuleEventVisitor::visit(const QzNodeNone&) { emptyEvent(); }

// ---------------------------------------------------------------------------
// Samples, one record each

void CoreNodeToQZModuleEventVisitor::visit(const qzData<CoreTriggerSample>& node) {
  copyRecords<QZTriggerSample>(node, QZ_VALUE_TYPE_TRIG_SAMPLE);
}

void CoreNodeToQZModuleEventVisitor::visit(const qzData<CoreCounterSample>& node) {
  copyRecords<QZCounterSample>(node, QZ_VALUE_TYPE_CNT_SAMPLE);
}

void CoreNodeToQZModuleEventVisitor::visit(const qzData<CoreImpedanceSample>& node) {
  copyRecords<QZImpedanceSample>(node, QZ_VALUE_TYPE_IMPEDANCE_SAMPLE);
}

void CoreNodeToQZModuleEventVisitor::visit(const qzData<CoreAuxInSample>& node) {
  // The leading :: selects the global C struct over any type of the same name inside vorlix.
  copyRecords<::QZAuxInSample>(node, QZ_VALUE_TYPE_AUXIN_SAMPLE);
}

void CoreNodeToQZModuleEventVisitor::visit(const qzData<CoreDemodSample>& node) {
  copyRecords<::QZDemodSample>(node, QZ_VALUE_TYPE_DEMOD_SAMPLE);
}

void CoreNodeToQZModuleEventVisitor::visit(const qzData<CoreAsyncReply>& node) {
  // Converted member by member because the result code is narrowed to 16 bits on the way.
  fillRecords<QZAsyncReply>(node, QZ_VALUE_TYPE_ASYNC_REPLY, [](const CoreAsyncReply& s, QZAsyncReply& r) {
    r.timestamp = s.timestamp;
    r.sampletimestamp = s.sampletimestamp;
    r.command = s.command;
    r.resultcode = static_cast<uint16_t>(s.resultcode);
    r.tag = s.tag;
  });
}

void CoreNodeToQZModuleEventVisitor::visit(const qzData<CoreDioSample>& node) {
  fillRecords<::QZDIOSample>(node, QZ_VALUE_TYPE_DIO_SAMPLE, [](const CoreDioSample& s, ::QZDIOSample& r) {
    r.timestamp = s.timestamp;
    r.dio = s.dio;
    // Written explicitly so that no bytes of an earlier event show through in a reused block.
    r.reserved = 0;
  });
}

void CoreNodeToQZModuleEventVisitor::visit(const qzData<CoreComplex>& node) {
  copyRecords<QZComplexData>(node, QZ_VALUE_TYPE_COMPLEX_DATA);
}

void CoreNodeToQZModuleEventVisitor::visit(const qzData<CoreDouble>& node) {
  // The node decides for the whole chunk whether the records carry timestamps; the reader tells
  // the two record sizes apart by valueType.
  if (node.timestamped()) {
    copyRecords<QZDoubleDataTS>(node, QZ_VALUE_TYPE_DOUBLE_DATA_TS);
  } else {
    // The source sample also holds a timestamp, so the values are picked out singly: three samples
    // become 24 bytes.
    fillRecords<double>(node, QZ_VALUE_TYPE_DOUBLE_DATA, [](const CoreDouble& s, double& r) { r = s.value; });
  }
}

void CoreNodeToQZModuleEventVisitor::visit(const qzData<CoreInteger>& node) {
  if (node.timestamped()) {
    copyRecords<QZIntegerDataTS>(node, QZ_VALUE_TYPE_INTEGER_DATA_TS);
  } else {
    // As for doubles, only the 8-byte value is kept when the node has no timestamps.
    fillRecords<int64_t>(node, QZ_VALUE_TYPE_INTEGER_DATA, [](const CoreInteger& s, int64_t& r) { r = s.value; });
  }
}

void CoreNodeToQZModuleEventVisitor::visit(const qzData<CoreTreeChange>& node) {
  // The name with strncpy semantics into 32 bytes, the last one always zero.
  auto copyName = [](const std::string& name, char(&target)[32]) {
    // strncpy adds no terminator when the name fills its limit. A 40-character name is cut to 31,
    // and the last zero comes from this clearing.
    std::memset(target, 0, sizeof target);
    std::strncpy(target, name.c_str(), sizeof target - 1);
  };
  // Both record forms carry the action and the name; the older value type marks the one without a
  // timestamp.
  if (node.timestamped()) {
    fillRecords<QZTreeChangeTS>(node, QZ_VALUE_TYPE_TREE_CHANGE_DATA, [&](const CoreTreeChange& s, QZTreeChangeTS& r) {
      r.timestamp = s.timestamp;
      r.action = s.action;
      copyName(s.name, r.name);
    });
  } else {
    fillRecords<QZTreeChange>(node, QZ_VALUE_TYPE_TREE_CHANGE_DATA_OLD, [&](const CoreTreeChange& s, QZTreeChange& r) {
      r.action = s.action;
      copyName(s.name, r.name);
    });
  }
}

// ---------------------------------------------------------------------------
// Texts: one byte array per event

template <class T>
void CoreNodeToQZModuleEventVisitor::fillText(const qzData<T>& node) {
  const qzDataChunk<T>& chunk = selectChunk(node);
  const T& sample = singleSample(chunk);
  const std::string* text = nullptr;
  uint64_t timestamp = 0;
  // CoreString brings its own timestamp. A plain string has none, so the last timestamp of its
  // chunk stands in.
  if constexpr (std::is_same_v<T, CoreString>) {
    text = &sample.value;
    timestamp = sample.timestamp;
  } else {
    text = &sample;
    timestamp = chunk.continuousTime.lastTimestamp;
  }
  const bool timestamped = node.timestamped();
  const uint64_t length = text->size();
  // A text of 5 bytes asks for 21 bytes with a timestamp and 9 without.
  uint8_t* record = startSingle<uint8_t>(chunk, checkedSize(length, 1, timestamped ? 16 : 4),
                                         timestamped ? QZ_VALUE_TYPE_BYTE_ARRAY_TS : QZ_VALUE_TYPE_BYTE_ARRAY);
  // The two record types place their bytes at different offsets, so the target is taken from
  // whichever one was filled.
  uint8_t* bytes = nullptr;
  if (timestamped) {
    auto* out = reinterpret_cast<QZByteArrayTS*>(record);
    out->timestamp = timestamp;
    out->length = static_cast<uint32_t>(length);
    bytes = out->bytes;
  } else {
    auto* out = reinterpret_cast<QZByteArray*>(record);
    out->length = static_cast<uint32_t>(length);
    bytes = out->bytes;
  }
  if constexpr (std::is_same_v<T, CoreString>) {
    // Byte for byte, zero bytes included.
    if (length > 0) std::memcpy(bytes, text->data(), length);
  } else {
    // strncpy semantics: up to the first zero byte, the rest zero.
    const size_t copied = std::min<size_t>(std::strlen(text->c_str()), length);
    // The stored length is still the full string size. For a string of a, b, zero, c, d the length
    // is 5 and the bytes are a, b and three zeros.
    std::memcpy(bytes, text->data(), copied);
    std::memset(bytes + copied, 0, length - copied);
  }
}

void CoreNodeToQZModuleEventVisitor::visit(const qzData<std::string>& node) { fillText(node); }
void CoreNodeToQZModuleEventVisitor::visit(const qzData<CoreString>& node) { fillText(node); }

// ---------------------------------------------------------------------------
// Waves: one wave per event

void CoreNodeToQZModuleEventVisitor::visit(const qzData<CoreScopeWave>& node) {
  const qzDataChunk<CoreScopeWave>& chunk = selectChunk(node);
  const CoreScopeWave& wave = singleSample(chunk);
  // The block is sized from the samples actually stored, which are copied whole.
  const auto [samples, sampleBytes] = scopeSamples(wave);
  // Runs after scopeSamples, so an unsupported format throws while the old event is still intact.
  // For 1000 samples of 16 bits the payload is 2000 + 384 = 2384 bytes.
  auto* record = startSingle<QZScopeWave>(chunk, checkedSize(sampleBytes, 1, 384), QZ_VALUE_TYPE_SCOPE_WAVE_EX);
  record->timestamp = wave.timestamp;
  record->triggertimestamp = wave.triggertimestamp;
  record->dt = wave.dt;
  // This and the other array copies run over the whole source array, so each target in the C
  // struct needs at least as many elements.
  std::copy(wave.channelenable.begin(), wave.channelenable.end(), record->channelenable);
  std::copy(wave.channelinput.begin(), wave.channelinput.end(), record->channelinput);
  record->triggerenable = wave.triggerenable;
  record->triggerinput = wave.triggerinput;
  std::copy(wave.channelbwlimit.begin(), wave.channelbwlimit.end(), record->channelbwlimit);
  std::copy(wave.channelmath.begin(), wave.channelmath.end(), record->channelmath);
  std::copy(wave.channelscaling.begin(), wave.channelscaling.end(), record->channelscaling);
  record->sequencenumber = wave.sequencenumber;
  record->segmentnumber = wave.segmentnumber;
  record->blocknumber = wave.blocknumber;
  record->totalsamples = wave.totalsamples;
  record->datatransfermode = wave.datatransfermode;
  record->blockmarker = wave.blockmarker;
  record->flags = wave.flags;
  record->sampleformat = wave.sampleformat;
  // Taken from the wave as it stands; the number of bytes copied depends on the stored vector
  // instead.
  record->samplecount = wave.sampleCount;
  std::copy(wave.channeloffset.begin(), wave.channeloffset.end(), record->channeloffset);
  record->totalsegments = wave.segmentCount;
  // An empty vector may return a null pointer, which memcpy must not be given even for zero bytes.
  if (sampleBytes > 0) std::memcpy(record->data, samples, sampleBytes);
}

void CoreNodeToQZModuleEventVisitor::visit(const qzData<CorePwaWave>& node) {
  const qzDataChunk<CorePwaWave>& chunk = selectChunk(node);
  const CorePwaWave& wave = singleSample(chunk);
  // Limited so that the size, the 32-bit binCount and the copy loop all use the same number. The
  // wave's samplecount is a separate value and plays no part in it.
  const uint64_t bins = std::min<uint64_t>(wave.bins.size(), kMaxRecords);
  auto* record =
      startSingle<QZPwaWave>(chunk, checkedSize(bins, sizeof(QZPwaBin), sizeof(QZPwaWave)), QZ_VALUE_TYPE_PWA_WAVE);
  record->timestamp = wave.timestamp;
  record->samplecount = wave.samplecount;
  record->inputselect = wave.inputselect;
  record->oscselect = wave.oscselect;
  record->harmonic = wave.harmonic;
  record->binCount = static_cast<uint32_t>(bins);
  record->frequency = wave.frequency;
  record->type = wave.type;
  record->mode = wave.mode;
  record->overflow = wave.overflow;
  record->commensurable = wave.commensurable;
  record->reserved = 0;
  for (uint64_t i = 0; i < bins; ++i) {
    record->bins[i].binphase = wave.bins[i].binphase;
    record->bins[i].x = wave.bins[i].x;
    record->bins[i].y = wave.bins[i].y;
    record->bins[i].countbin = wave.bins[i].countbin;
  }
}

void CoreNodeToQZModuleEventVisitor::visit(const qzData<CoreAdvisorWave>& node) {
  const qzDataChunk<CoreAdvisorWave>& chunk = selectChunk(node);
  const CoreAdvisorWave& wave = singleSample(chunk);
  // The size follows the announced sample count, not the column lengths. Columns that are shorter
  // get padded, so every announced record is written.
  auto* record = startSingle<QZAdvisorWave>(
      chunk, checkedSize(wave.samplecount, sizeof(QZAdvisorSample), sizeof(QZAdvisorWave) + 24),
      QZ_VALUE_TYPE_ADVISOR_WAVE);
  record->timestamp = wave.timestamp;
  record->samplecount = wave.samplecount;
  record->flags = wave.flags;
  record->sampleformat = wave.sampleformat;
  std::memset(record->reserved, 0, sizeof record->reserved);
  // Must receive the same count and record size as the size calculation above, or the writes would
  // not fit the block.
  writeWaveRecords(wave, advisorFields(), wave.samplecount, sizeof(QZAdvisorSample),
                   reinterpret_cast<uint8_t*>(record->data));
}

void CoreNodeToQZModuleEventVisitor::visit(const qzData<CoreSpectrumWave>& node) {
  const qzDataChunk<CoreSpectrumWave>& chunk = selectChunk(node);
  const CoreSpectrumWave& wave = singleSample(chunk);
  // Sized like the advisor wave, from samplecount. Since checkedSize throws on overflow, an
  // impossible count ends here before the block is touched.
  auto* record = startSingle<QZSpectrumWave>(
      chunk, checkedSize(wave.samplecount, sizeof(QZSpectrumSample), sizeof(QZSpectrumWave) + 40),
      QZ_VALUE_TYPE_SPECTRUM_WAVE);
  record->timestamp = wave.timestamp;
  record->samplecount = wave.samplecount;
  record->flags = wave.flags;
  record->sampleformat = wave.sampleformat;
  record->spectrummode = wave.spectrummode;
  record->window = wave.window;
  std::memset(record->reserved, 0, sizeof record->reserved);
  record->bandwidth = wave.bandwidth;
  record->rate = wave.rate;
  record->center = wave.center;
  record->resolution = wave.resolution;
  record->aliasingreject = wave.aliasingreject;
  record->nenbw = wave.nenbw;
  record->overlap = wave.overlap;
  // The scalar fields above describe the whole wave; the per-sample columns follow them as
  // interleaved records, one per grid point.
  writeWaveRecords(wave, spectrumFields(), wave.samplecount, sizeof(QZSpectrumSample),
                   reinterpret_cast<uint8_t*>(record->data));
}

void CoreNodeToQZModuleEventVisitor::visit(const qzData<CoreSweeperWave>& node) {
  const qzDataChunk<CoreSweeperWave>& chunk = selectChunk(node);
  const CoreSweeperWave& wave = singleSample(chunk);
  const CoreSweeperWave::Header& header = wave.header();
  // Refused before a block is requested, unlike other formats without a layout, which still
  // produce an event.
  if (header.sampleformat == 3) {
    VORLIX_THROW(QZAPIException("Unsupported conversion of Dorvan demodulator data."));
  }
  // Formats without a layout carry the wave header alone.
  const SweeperLayout* layout =
      header.sampleformat < sweeperLayouts().size() ? &sweeperLayouts()[header.sampleformat] : nullptr;
  // Format 4 lies beyond the three layouts, so samples and recordSize become 0 and only the fixed
  // part of the payload remains.
  const uint64_t samples = layout ? header.samplecount : 0;
  const uint64_t recordSize = layout ? layout->recordSize : 0;
  auto* record = startSingle<QZSweeperWave>(chunk, checkedSize(samples, recordSize, sizeof(QZSweeperWave) + 288),
                                            QZ_VALUE_TYPE_SWEEPER_WAVE);
  record->timestamp = header.timestamp;
  // Repeats the header's count even when no layout exists and no records follow, so a reader has
  // to look at sampleformat before walking the data.
  record->samplecount = header.samplecount;
  record->flags = header.flags;
  record->sampleformat = header.sampleformat;
  record->sweepmode = header.sweepmode;
  record->bandwidthmode = header.bandwidthmode;
  std::memset(record->reserved, 0, sizeof record->reserved);
  if (layout) writeWaveRecords(wave, layout->fields, samples, layout->recordSize, record->data);
}

// ---------------------------------------------------------------------------

namespace capi {

// The slot is both input and output: a block from an earlier call is reused if large enough,
// otherwise the slot receives a new address. Exceptions from the visitor are not caught here.
void modGetChunk(ApiSession& session, uint64_t handle, uint64_t chunkIndex, QZModuleEvent** slot) {
  PointerRepository& repository = session.modPointerRepository(handle);
  // Under the module's lock: another thread may move the walk on or rebuild its tree.
  session.modCurrentNode(handle, [&](const CoreNodeTree::value_type& entry) {
    // The entry's key is the node's path, which ends up in the event head and in error texts. The
    // visitor serves this one call; what lasts is the block in the repository.
    CoreNodeToQZModuleEventVisitor visitor(entry.first, chunkIndex, slot, repository);
    entry.second->accept(visitor);
  });
}

// The handle must be the one the event was fetched with, as the block is looked up in that
// module's repository. Only the address is passed, so the caller's slot is not cleared; it has to
// be set to null before it is used for another modGetChunk.
void modEventDeallocate(ApiSession& session, uint64_t handle, QZModuleEvent* event) {
  session.modPointerRepository(handle).deallocate(event);
}

}  // namespace capi
}  // namespace vorlix
