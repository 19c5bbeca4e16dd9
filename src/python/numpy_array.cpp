#include "python/numpy_array.h"

#define NPY_NO_DEPRECATED_API NPY_1_7_API_VERSION
#include <numpy/arrayobject.h>

namespace vorlix {
namespace {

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

}  // namespace

bool importNumpyInterface() {
  if (PyArray_API != nullptr) return true;
  return _import_array() >= 0;
}

pybind11::object newNumpyArray(NumpyType type, const ArrayShape& shape) {
  npy_intp dims[2] = {static_cast<npy_intp>(shape.extents[0]), static_cast<npy_intp>(shape.extents[1])};
  PyObject* array = PyArray_SimpleNew(shape.ndim, dims, typeNumber(type));
  if (array == nullptr) throw pybind11::error_already_set();
  if (type == NumpyType::object) {
    // numpy leaves the references null; give every element None.
    auto** items = static_cast<PyObject**>(PyArray_DATA(reinterpret_cast<PyArrayObject*>(array)));
    const uint64_t n = shape.size();
    for (uint64_t i = 0; i < n; ++i) {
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
