// QZEvent: the fixed-size record in which one polled value travels from a
// connection to its reader. Its layout is a binary interface of the C face.
#pragma once

#include <cstddef>
#include <cstdint>

namespace vorlix {

// Value-type tag of a node or event.
enum QZValueType_enum : uint32_t {
  QZ_VALUE_TYPE_NONE = 0,
  QZ_VALUE_TYPE_DOUBLE_DATA = 1,
  QZ_VALUE_TYPE_INTEGER_DATA = 2,
  QZ_VALUE_TYPE_DEMOD_SAMPLE = 3,
  QZ_VALUE_TYPE_SCOPE_WAVE_OLD = 4,
  QZ_VALUE_TYPE_AUXIN_SAMPLE = 5,
  QZ_VALUE_TYPE_DIO_SAMPLE = 6,
  QZ_VALUE_TYPE_BYTE_ARRAY = 7,
  QZ_VALUE_TYPE_PWA_WAVE = 8,
  QZ_VALUE_TYPE_TREE_CHANGE_DATA_OLD = 16,
  QZ_VALUE_TYPE_DOUBLE_DATA_TS = 32,
  QZ_VALUE_TYPE_INTEGER_DATA_TS = 33,
  QZ_VALUE_TYPE_COMPLEX_DATA = 34,
  QZ_VALUE_TYPE_SCOPE_WAVE = 35,
  QZ_VALUE_TYPE_SCOPE_WAVE_EX = 36,
  QZ_VALUE_TYPE_BYTE_ARRAY_TS = 38,
  QZ_VALUE_TYPE_CNT_SAMPLE = 46,
  QZ_VALUE_TYPE_TRIG_SAMPLE = 47,
  QZ_VALUE_TYPE_TREE_CHANGE_DATA = 48,
  QZ_VALUE_TYPE_ASYNC_REPLY = 50,
  QZ_VALUE_TYPE_SWEEPER_WAVE = 64,
  QZ_VALUE_TYPE_SPECTRUM_WAVE = 65,
  QZ_VALUE_TYPE_ADVISOR_WAVE = 66,
  QZ_VALUE_TYPE_VECTOR_DATA = 67,
  QZ_VALUE_TYPE_IMPEDANCE_SAMPLE = 68,
  QZ_VALUE_TYPE_DORVAN_WAVEFORM_VECTOR_DATA = 69,
  QZ_VALUE_TYPE_DORVAN_RESULT_LOGGER_VECTOR_DATA = 70,
  QZ_VALUE_TYPE_DORVAN_SCOPE_VECTOR_DATA = 71,
  QZ_VALUE_TYPE_DORVAN_DEMOD_VECTOR_DATA = 72,
};

// Whether values of the type travel as vector blocks (the vector data types).
inline constexpr bool isVectorValueType(uint32_t valueType) noexcept {
  return valueType == QZ_VALUE_TYPE_VECTOR_DATA ||
         (valueType >= QZ_VALUE_TYPE_DORVAN_WAVEFORM_VECTOR_DATA && valueType <= QZ_VALUE_TYPE_DORVAN_DEMOD_VECTOR_DATA);
}

inline constexpr size_t kQZEventDataSize = 0x400000;
inline constexpr size_t kQZEventPathSize = 256;

// Little-endian, natural alignment, 4,194,576 bytes. `count` records of
// `valueType` lie at `value`, which a filler of this library always points at
// `data`. valueType 0 or count 0 means that no value arrived.
//
// The record carries no byte count: whoever fills one reports the number of
// valid bytes in `data` alongside it (the poll and populate results), and every
// reader checks its reads against that number.
struct QZEvent {
  uint32_t valueType;
  uint32_t count;
  char path[kQZEventPathSize];
  void* value;
  uint8_t data[kQZEventDataSize];
};

static_assert(sizeof(QZEvent) == 4194576);
static_assert(offsetof(QZEvent, valueType) == 0);
static_assert(offsetof(QZEvent, count) == 4);
static_assert(offsetof(QZEvent, path) == 8);
static_assert(offsetof(QZEvent, value) == 264);
static_assert(offsetof(QZEvent, data) == 272);

}  // namespace vorlix
