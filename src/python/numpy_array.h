// numpy arrays made and read by the Python face. numpy's own C interface is used
// in numpy_array.cpp alone; everything else goes through these functions.
//
// Every function needs the interpreter lock and, except importNumpyInterface,
// an imported numpy interface.
#pragma once

#include <pybind11/pybind11.h>

#include <complex>
#include <cstdint>
#include <type_traits>
#include <utility>

namespace vorlix {

// Element types of arrays, fixed by width and kind (never by the platform's
// name for an integer type).
enum class NumpyType {
  int8,
  int16,
  int32,
  int64,
  uint8,
  uint16,
  uint32,
  uint64,
  float32,
  float64,
  complex64,
  complex128,
  object,
};

template <class T>
constexpr NumpyType numpyTypeOf() {
  if constexpr (std::is_same_v<T, float>) {
    return NumpyType::float32;
  } else if constexpr (std::is_same_v<T, double>) {
    return NumpyType::float64;
  } else if constexpr (std::is_same_v<T, std::complex<float>>) {
    return NumpyType::complex64;
  } else if constexpr (std::is_same_v<T, std::complex<double>>) {
    return NumpyType::complex128;
  } else if constexpr (std::is_same_v<T, PyObject*>) {
    return NumpyType::object;
  } else {
    static_assert(std::is_integral_v<T> && !std::is_same_v<T, bool>, "no numpy type for this element type");
    constexpr bool isSigned = std::is_signed_v<T>;
    if constexpr (sizeof(T) == 1) return isSigned ? NumpyType::int8 : NumpyType::uint8;
    if constexpr (sizeof(T) == 2) return isSigned ? NumpyType::int16 : NumpyType::uint16;
    if constexpr (sizeof(T) == 4) return isSigned ? NumpyType::int32 : NumpyType::uint32;
    if constexpr (sizeof(T) == 8) return isSigned ? NumpyType::int64 : NumpyType::uint64;
  }
}

// The extents of an array of one or two dimensions.
struct ArrayShape {
  uint64_t extents[2] = {0, 0};
  int ndim = 1;

  static ArrayShape vector(uint64_t n) { return {{n, 0}, 1}; }
  static ArrayShape matrix(uint64_t rows, uint64_t cols) { return {{rows, cols}, 2}; }
  uint64_t size() const noexcept { return ndim == 1 ? extents[0] : extents[0] * extents[1]; }
};

// Imports numpy's C interface into this extension once. False, with the Python
// error numpy's import routine set, when numpy is missing or incompatible.
bool importNumpyInterface();

// A new C-ordered array of one or two dimensions that owns its memory; numeric
// elements are uninitialised, object elements None. Throws
// pybind11::error_already_set when numpy cannot allocate it.
pybind11::object newNumpyArray(NumpyType type, const ArrayShape& shape);

// The first element of an array made by newNumpyArray.
void* numpyArrayData(const pybind11::handle& array) noexcept;

// Stores `value` as element i of an object array, releasing what it held.
inline void setObjectElement(PyObject** items, uint64_t i, pybind11::object value) {
  PyObject* previous = items[i];
  items[i] = value.release().ptr();
  Py_XDECREF(previous);
}

// A new array of elements T together with its typed data pointer.
template <class T>
struct NumpyArray {
  pybind11::object object;
  T* data;
};

template <class T>
NumpyArray<T> makeNumpyArray(const ArrayShape& shape) {
  pybind11::object array = newNumpyArray(numpyTypeOf<T>(), shape);
  T* data = static_cast<T*>(numpyArrayData(array));
  return {std::move(array), data};
}

template <class T>
NumpyArray<T> makeNumpyArray(uint64_t n) {
  return makeNumpyArray<T>(ArrayShape::vector(n));
}

}  // namespace vorlix
