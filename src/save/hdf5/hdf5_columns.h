// The columns of the HDF5 writer: every sample field it stores becomes one
// column (one dataset in the chunk group), of one of nine value categories,
// always handled in the writing order float, double, uint8_t, uint16_t,
// uint32_t, uint64_t, int32_t, int64_t, std::string.
//
// splitColumns<T, V> cuts the samples of a chunk of sample type T into the
// columns of category V (an empty map where T has none of that category).
// Sample streams give one element per sample; scope and sweeper waves the
// columns of the chunk's first wave. A scope wave's samples are its "wave"
// column in the category of their format: float samples as float, 16-bit and
// 32-bit integer samples as int32_t (the 16-bit ones widened). Pure functions,
// any thread.
#pragma once

#include <cstdint>
#include <map>
#include <span>
#include <string>
#include <tuple>
#include <vector>

#include "nodedata/qz_data_chunk.h"

namespace vorlix {

struct CoreDemodSample;
struct CoreImpedanceSample;
struct CoreDouble;
struct CoreInteger;
struct CoreString;
class CoreScopeWave;
class CoreSweeperWave;

// Column name (the dataset name inside a chunk group) to column, in byte-wise
// ascending name order.
template <class V>
using ColumnMap = std::map<std::string, std::vector<V>>;

// The columns of every category, one map each, in writing order.
using CategoryColumns = std::tuple<ColumnMap<float>, ColumnMap<double>, ColumnMap<uint8_t>, ColumnMap<uint16_t>,
                                   ColumnMap<uint32_t>, ColumnMap<uint64_t>, ColumnMap<int32_t>, ColumnMap<int64_t>,
                                   ColumnMap<std::string>>;

// Calls `f.template operator()<V>()` once per value category, in writing order.
template <class F>
void forEachCategory(F&& f) {
  f.template operator()<float>();
  f.template operator()<double>();
  f.template operator()<uint8_t>();
  f.template operator()<uint16_t>();
  f.template operator()<uint32_t>();
  f.template operator()<uint64_t>();
  f.template operator()<int32_t>();
  f.template operator()<int64_t>();
  f.template operator()<std::string>();
}

// The field names of the sample types with fixed columns, "timestamp" first;
// built anew on every call.
std::vector<std::string> demodSampleFieldNames();
std::vector<std::string> impedanceSampleFieldNames();
// CoreDouble, CoreInteger and CoreString.
std::vector<std::string> valueFieldNames();
std::vector<std::string> scopeWaveFieldNames();

// The splitter of sample type T and category V; only the pairs declared below
// have columns.
template <class T, class V>
struct ColumnSplitter {
  static constexpr bool kHasColumns = false;
};

#define VORLIX_HDF5_SPLITTER(T, V)                              \
  template <>                                                   \
  struct ColumnSplitter<T, V> {                                 \
    static constexpr bool kHasColumns = true;                   \
    static ColumnMap<V> split(const qzDataChunk<T>& chunk);     \
  };
VORLIX_HDF5_SPLITTER(CoreDemodSample, double)
VORLIX_HDF5_SPLITTER(CoreDemodSample, uint64_t)
VORLIX_HDF5_SPLITTER(CoreImpedanceSample, double)
VORLIX_HDF5_SPLITTER(CoreImpedanceSample, uint32_t)
VORLIX_HDF5_SPLITTER(CoreImpedanceSample, uint64_t)
VORLIX_HDF5_SPLITTER(CoreDouble, double)
VORLIX_HDF5_SPLITTER(CoreDouble, uint64_t)
VORLIX_HDF5_SPLITTER(CoreInteger, int64_t)
VORLIX_HDF5_SPLITTER(CoreInteger, uint64_t)
VORLIX_HDF5_SPLITTER(CoreString, std::string)
VORLIX_HDF5_SPLITTER(CoreString, uint64_t)
VORLIX_HDF5_SPLITTER(CoreScopeWave, float)
VORLIX_HDF5_SPLITTER(CoreScopeWave, double)
VORLIX_HDF5_SPLITTER(CoreScopeWave, uint8_t)
VORLIX_HDF5_SPLITTER(CoreScopeWave, uint32_t)
VORLIX_HDF5_SPLITTER(CoreScopeWave, uint64_t)
VORLIX_HDF5_SPLITTER(CoreScopeWave, int32_t)
VORLIX_HDF5_SPLITTER(CoreSweeperWave, double)
VORLIX_HDF5_SPLITTER(CoreSweeperWave, uint64_t)
#undef VORLIX_HDF5_SPLITTER

// Whether the HDF5 file holds values of sample type T: T has columns of some
// category. The other types get chunk groups without columns.
template <class T, class... V>
constexpr bool hasColumnsIn(const std::tuple<ColumnMap<V>...>*) {
  return (ColumnSplitter<T, V>::kHasColumns || ...);
}
template <class T>
inline constexpr bool kHdf5Stores = hasColumnsIn<T>(static_cast<const CategoryColumns*>(nullptr));

// The columns of category V of the chunk's samples. The wave types read the
// chunk's first wave and need one. Throws only std::bad_alloc.
template <class T, class V>
ColumnMap<V> splitColumns(const qzDataChunk<T>& chunk) {
  if constexpr (ColumnSplitter<T, V>::kHasColumns) {
    return ColumnSplitter<T, V>::split(chunk);
  } else {
    return {};
  }
}

// Sample streams: one element per sample in every column, so any run of their
// samples splits on its own. splitSamples fills the columns of all categories
// of a run in one pass, reusing the storage of the columns `columns` holds.
template <class T>
inline constexpr bool kSampleStream = false;
template <>
inline constexpr bool kSampleStream<CoreDemodSample> = true;
template <>
inline constexpr bool kSampleStream<CoreImpedanceSample> = true;
template <>
inline constexpr bool kSampleStream<CoreDouble> = true;
template <>
inline constexpr bool kSampleStream<CoreInteger> = true;
template <>
inline constexpr bool kSampleStream<CoreString> = true;

void splitSamples(std::span<const CoreDemodSample> samples, CategoryColumns& columns);
void splitSamples(std::span<const CoreImpedanceSample> samples, CategoryColumns& columns);
void splitSamples(std::span<const CoreDouble> samples, CategoryColumns& columns);
void splitSamples(std::span<const CoreInteger> samples, CategoryColumns& columns);
void splitSamples(std::span<const CoreString> samples, CategoryColumns& columns);

}  // namespace vorlix
