// Helpers of the chunk conversions (internal to src/save/mat): numeric arrays of
// the class that matches their values, and the grid shape of a chunk.
#pragma once

#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <memory>
#include <string>
#include <type_traits>
#include <vector>

#include "nodedata/chunk_header.h"
#include "nodedata/qz_data_chunk.h"
#include "save/mat/mat_element.h"

namespace vorlix::detail {

template <class V>
constexpr MATArrayType_enum matClassOf() {
  if constexpr (std::is_same_v<V, double>)
    return mxDOUBLE_CLASS;
  else if constexpr (std::is_same_v<V, float>)
    return mxSINGLE_CLASS;
  else if constexpr (std::is_same_v<V, int8_t>)
    return mxINT8_CLASS;
  else if constexpr (std::is_same_v<V, uint8_t>)
    return mxUINT8_CLASS;
  else if constexpr (std::is_same_v<V, int16_t>)
    return mxINT16_CLASS;
  else if constexpr (std::is_same_v<V, uint16_t>)
    return mxUINT16_CLASS;
  else if constexpr (std::is_same_v<V, int32_t>)
    return mxINT32_CLASS;
  else if constexpr (std::is_same_v<V, uint32_t>)
    return mxUINT32_CLASS;
  else if constexpr (std::is_same_v<V, int64_t>)
    return mxINT64_CLASS;
  else {
    static_assert(std::is_same_v<V, uint64_t>, "no MAT class for this value type");
    return mxUINT64_CLASS;
  }
}

// A rows x columns array of the values (moved in, column-major), with an empty name.
template <class V>
std::shared_ptr<MATBase> matArray(uint64_t rows, uint64_t columns, std::vector<V>&& values) {
  return std::make_shared<MATArray<V>>(std::string(), rows, columns, matClassOf<V>(), std::move(values));
}

// A 1 x n array of the values.
template <class V>
std::shared_ptr<MATBase> matRow(std::vector<V>&& values) {
  const uint64_t n = values.size();
  return matArray(1, n, std::move(values));
}

// A 1 x columns structure array with the fixed list of field names.
template <size_t N>
std::shared_ptr<MATStruct> matStruct(const char* const (&fields)[N], uint64_t columns = 1,
                                     const std::string& name = std::string()) {
  return std::make_shared<MATStruct>(name, 1, columns, N, fields);
}

// Sets the fields of element (0, column) in order, starting with field `first`.
void setFields(MATStruct& structure, uint64_t column, uint64_t first,
               std::initializer_list<std::shared_ptr<MATBase>> values);

// A rows x columns complex double array of the two parts (equal lengths).
std::shared_ptr<MATBase> matComplexArray(uint64_t rows, uint64_t columns, std::vector<double>&& real,
                                         std::vector<double>&& imag);

// The chunk's header; a default header for a chunk without one.
template <class S>
const ChunkHeader& headerOf(const qzDataChunk<S>& chunk) {
  static const ChunkHeader none;
  return chunk.header ? *chunk.header : none;
}

struct GridShape {
  uint64_t rows = 0;
  uint64_t columns = 0;
};

// 1 x n (0 x 0 for no samples), or the grid of the header when its rows times
// columns equal n.
GridShape gridShape(uint32_t gridRows, uint32_t gridColumns, uint64_t n);

// Calls f(sample) for the samples in the order of column-major values of a grid
// that the samples fill row by row: element (r, c) is sample r × columns + c.
template <class S, class F>
void forEachInGridOrder(const std::vector<S>& samples, const GridShape& shape, F&& f) {
  if (shape.rows <= 1) {
    for (const S& sample : samples) f(sample);
    return;
  }
  for (uint64_t c = 0; c < shape.columns; ++c) {
    for (uint64_t r = 0; r < shape.rows; ++r) f(samples[r * shape.columns + c]);
  }
}

}  // namespace vorlix::detail
