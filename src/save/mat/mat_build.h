// Helpers of the chunk conversions (internal to src/save/mat): numeric arrays of
// the class that matches their values (copied, or read from the node data when
// written), and the grid shape of a chunk.
#pragma once

#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <memory>
#include <span>
#include <string>
#include <type_traits>
#include <utility>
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
inline std::shared_ptr<MATStruct> matStruct(std::span<const char* const> fields, uint64_t columns = 1,
                                            const std::string& name = std::string()) {
  return std::make_shared<MATStruct>(name, 1, columns, fields.size(), fields.data());
}

// Sets the fields of element (0, column) in order, starting with field `first`.
void setFields(MATStruct& structure, uint64_t column, uint64_t first,
               std::initializer_list<std::shared_ptr<MATBase>> values);

// The 1 x 1 structure of a chunk: "header" (the structure of `header`), the
// columns in order and, with a status block, "time" (its structure) last.
std::shared_ptr<MATBase> chunkStruct(std::span<const char* const> fields, const ChunkHeader& header,
                                     std::initializer_list<std::shared_ptr<MATBase>> columns,
                                     const ContinuousTime* status = nullptr);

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

// The index of the sample that holds value `index` of the column-major values of
// a grid the samples fill row by row (element (r, c) is sample r × columns + c).
inline uint64_t gridSampleIndex(const GridShape& shape, uint64_t index) {
  return shape.rows <= 1 ? index : (index % shape.rows) * shape.columns + index / shape.rows;
}

// A rows x columns array of one field of the samples (get(sample) converted to
// V), read from them when the array is written, in grid order.
template <class V, class S, class Get>
std::shared_ptr<MATBase> fieldColumn(const std::vector<S>& samples, const GridShape& shape, Get get) {
  MATValueSource<V> values = [&samples, shape, get](uint64_t first, uint64_t count, V* out) {
    for (uint64_t k = 0; k < count; ++k) out[k] = static_cast<V>(get(samples[gridSampleIndex(shape, first + k)]));
  };
  return std::make_shared<MATColumn<V>>(shape.rows, shape.columns, matClassOf<V>(), &samples, std::move(values));
}

// The complex double array of two fields of the samples, read when written.
template <class S, class GetReal, class GetImag>
std::shared_ptr<MATBase> complexFieldColumn(const std::vector<S>& samples, const GridShape& shape, GetReal real,
                                            GetImag imag) {
  auto part = [&samples, shape](auto get) -> MATValueSource<double> {
    return [&samples, shape, get](uint64_t first, uint64_t count, double* out) {
      for (uint64_t k = 0; k < count; ++k) out[k] = get(samples[gridSampleIndex(shape, first + k)]);
    };
  };
  return std::make_shared<MATColumn<double>>(shape.rows, shape.columns, mxDOUBLE_CLASS, &samples, part(real),
                                             part(imag));
}

// Two double members of a sample that make one complex array.
template <class S>
struct ComplexMembers {
  double S::*real;
  double S::*imag;
};

// The array of one member of the samples, of the member's own type, or the
// complex array of a ComplexMembers pair; read when written.
template <auto Member, class S>
std::shared_ptr<MATBase> memberColumn(const std::vector<S>& samples, const GridShape& shape) {
  if constexpr (std::is_same_v<std::remove_cv_t<decltype(Member)>, ComplexMembers<S>>) {
    return complexFieldColumn(
        samples, shape, [](const S& s) { return s.*(Member.real); }, [](const S& s) { return s.*(Member.imag); });
  } else {
    using V = std::remove_cvref_t<decltype(std::declval<const S&>().*Member)>;
    return fieldColumn<V>(samples, shape, [](const S& s) { return s.*Member; });
  }
}

// The chunk structure (chunkStruct) whose columns are the arrays of the members.
template <auto... Members, class S>
std::shared_ptr<MATBase> memberStruct(std::span<const char* const> fields, const qzDataChunk<S>& chunk,
                                      const GridShape& shape, const ContinuousTime* status = nullptr) {
  return chunkStruct(fields, headerOf(chunk), {memberColumn<Members>(chunk.samples, shape)...}, status);
}

// A rows x columns array of the values, in stored order (converted to V), read
// from the vector when written.
template <class V, class Values>
std::shared_ptr<MATBase> valuesColumn(const Values& values, uint64_t rows, uint64_t columns) {
  MATValueSource<V> source = [&values](uint64_t first, uint64_t count, V* out) {
    const auto* at = values.data() + first;
    for (uint64_t k = 0; k < count; ++k) out[k] = static_cast<V>(at[k]);
  };
  return std::make_shared<MATColumn<V>>(rows, columns, matClassOf<V>(), values.data(), std::move(source));
}

}  // namespace vorlix::detail
