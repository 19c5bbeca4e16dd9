/*
 * Links C++ element types and numpy in both directions: it creates arrays for results, and it
 * exposes the memory of a Python value as a typed pointer and count for vector writes. numpy's
 * functions are reached through a table that importNumpyInterface fills, which is why that call
 * has to succeed first. numpyArrayToVector copies no elements, so the Python object must stay
 * alive and unchanged for as long as its result is used.
 */
#include "python/numpy_array.h"

#include "foundation/qz_exception.h"
#include "python/argument_conversion.h"

// Has to be defined before the numpy header is included, which reads it to hide the interface
// deprecated since numpy 1.7.
#define NPY_NO_DEPRECATED_API NPY_1_7_API_VERSION
#include <numpy/arrayobject.h>

#include <optional>

namespace vorlix {
namespace {

// The switch has no default label, so a compiler can warn when a new enumerator lacks a case.
// object leaves the switch and takes the final return.
int typeNumber(NumpyType type) {
  switch (type) {
    case NumpyType::int8:
      return NPY_INT8;
    case NumpyType::int16:
      return NPY_INT16;
    case NumpyType::int32:
      return NPY_INT32;
    case NumpyType::int64:
      return NPY_INT64;
    case NumpyType::uint8:
      return NPY_UINT8;
    case NumpyType::uint16:
      return NPY_UINT16;
    case NumpyType::uint32:
      return NPY_UINT32;
    case NumpyType::uint64:
      return NPY_UINT64;
    case NumpyType::float32:
      return NPY_FLOAT32;
    case NumpyType::float64:
      return NPY_FLOAT64;
    case NumpyType::complex64:
      return NPY_COMPLEX64;
    case NumpyType::complex128:
      return NPY_COMPLEX128;
    case NumpyType::object:
      break;
  }
  return NPY_OBJECT;
}

// Element type of an array's dtype by kind and width; nothing for bool, float16,
// long double, complex long double and every non-numeric dtype.
std::optional<QZVectorElementType_enum> elementTypeOf(const PyArray_Descr* descr) {
  const char kind = descr->kind;
  const int size = descr->elsize;
  // Signed and unsigned integers of one width share the unsigned element type, and the bytes are
  // passed on unchanged: an int16 of -1 is handed over as the UINT16 bit pattern 65535.
  if (kind == 'i' || kind == 'u') {
    switch (size) {
      case 1: return QZ_VECTOR_ELEMENT_TYPE_UINT8;
      case 2: return QZ_VECTOR_ELEMENT_TYPE_UINT16;
      case 4: return QZ_VECTOR_ELEMENT_TYPE_UINT32;
      case 8: return QZ_VECTOR_ELEMENT_TYPE_UINT64;
      default: return std::nullopt;
    }
  }
  if (kind == 'f' && size == 4) return QZ_VECTOR_ELEMENT_TYPE_FLOAT;
  if (kind == 'f' && size == 8) return QZ_VECTOR_ELEMENT_TYPE_DOUBLE;
  // The size of a complex element covers both parts: 8 bytes are two floats, 16 bytes two doubles.
  if (kind == 'c' && size == 8) return QZ_VECTOR_ELEMENT_TYPE_COMPLEX_FLOAT;
  if (kind == 'c' && size == 16) return QZ_VECTOR_ELEMENT_TYPE_COMPLEX_DOUBLE;
  return std::nullopt;
}

}  // namespace

VectorArgument numpyArrayToVector(const pybind11::handle& value) {
  // Runs before the type is looked at, so an object without a length, a zero-dimensional array
  // included, raises its own Python error and not one of the messages below.
  const Py_ssize_t length = PyObject_Length(value.ptr());
  if (length < 0) throw pybind11::error_already_set();
  VectorArgument vector;
  vector.count = static_cast<uint64_t>(length);
  if (PyArray_Check(value.ptr())) {
    auto* array = reinterpret_cast<PyArrayObject*>(value.ptr());
    const auto elementType = elementTypeOf(PyArray_DESCR(array));
    if (!elementType) VORLIX_THROW(QZException("Illegal numpy array type"));
    if (PyArray_NDIM(array) != 1) VORLIX_THROW(QZException("Illegal number of dimensions in array (ndim != 1)"));
    // The result carries a pointer and a count but no stride, so a view such as a[::2], whose
    // elements do not lie side by side, has to be refused.
    if (!PyArray_CHKFLAGS(array, NPY_ARRAY_C_CONTIGUOUS) || !PyArray_CHKFLAGS(array, NPY_ARRAY_ALIGNED)) {
      VORLIX_THROW(QZException("Numpy array must be contiguous in memory"));
    }
    vector.elementType = *elementType;
    vector.data = PyArray_DATA(array);
  } else if (PyBytes_Check(value.ptr())) {
    vector.elementType = QZ_VECTOR_ELEMENT_TYPE_UINT8;
    vector.data = PyBytes_AS_STRING(value.ptr());
  } else if (PyUnicode_Check(value.ptr())) {
    Py_ssize_t bytes = 0;
    const char* utf8 = PyUnicode_AsUTF8AndSize(value.ptr(), &bytes);
    if (utf8 == nullptr) throw pybind11::error_already_set();
    vector.elementType = QZ_VECTOR_ELEMENT_TYPE_ASCIIZ;
    vector.data = utf8;
    // Replaces the character count taken above by the byte count: "é" has length 1 but takes two
    // bytes in UTF-8.
    vector.count = static_cast<uint64_t>(bytes);
  } else {
    VORLIX_THROW(QZException("Illegal type"));
  }
  return vector;
}

bool importNumpyInterface() {
  // The table pointer is null until an import fills it, so later calls return here without
  // importing again.
  if (PyArray_API != nullptr) return true;
  return _import_array() >= 0;
}

pybind11::object newNumpyArray(NumpyType type, const ArrayShape& shape) {
  // Both extents are filled in, but numpy reads only the first ndim of them.
  npy_intp dims[2] = {static_cast<npy_intp>(shape.extents[0]), static_cast<npy_intp>(shape.extents[1])};
  PyObject* array = PyArray_SimpleNew(shape.ndim, dims, typeNumber(type));
  if (array == nullptr) throw pybind11::error_already_set();
  if (type == NumpyType::object) {
    // numpy leaves the references null; give every element None.
    auto** items = static_cast<PyObject**>(PyArray_DATA(reinterpret_cast<PyArrayObject*>(array)));
    const uint64_t n = shape.size();
    for (uint64_t i = 0; i < n; ++i) {
      // Each slot owns its own reference to None, which setObjectElement releases when it stores a
      // value. Without the increment, every replacement would give up a reference that was never
      // taken.
      Py_INCREF(Py_None);
      items[i] = Py_None;
    }
  }
  return pybind11::reinterpret_steal<pybind11::object>(array);
}

void* numpyArrayData(const pybind11::handle& array) noexcept {
  return PyArray_DATA(reinterpret_cast<PyArrayObject*>(array.ptr()));
}

}  // namespace vorlix
