// The pieces every node data conversion shares: the dictionary of one chunk with
// the shape of its per-sample arrays, the chunk header and loss-flag
// dictionaries, and the text rule.
//
// Called on a Python thread holding the interpreter lock; the node data must not
// change meanwhile. Failures to create Python objects raise RuntimeError texts
// ("Could not allocate dict object!", ...) or the pending Python error.
#pragma once

#include <pybind11/pybind11.h>

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "python/numpy_array.h"

namespace vorlix {

struct ChunkHeader;
struct ContinuousTime;

// The shape of the per-sample arrays of a chunk of n samples: (gridrows,
// gridcols) when the header gives a grid that holds exactly the n samples, else
// (n). A grid that holds more or fewer samples is not trusted.
ArrayShape chunkShape(const std::shared_ptr<ChunkHeader>& header, uint64_t n);

// A new array of the given shape holding field(sample) of every sample; the
// shape holds samples.size() elements.
template <class T, class Sample, class Field>
pybind11::object fieldArray(const ArrayShape& shape, const std::vector<Sample>& samples, Field field) {
  NumpyArray<T> result = makeNumpyArray<T>(shape);
  for (size_t i = 0; i < samples.size(); ++i) result.data[i] = static_cast<T>(field(samples[i]));
  return std::move(result.object);
}

// The dictionary of one chunk, holding "header" first when the chunk header
// asks for it, and the shape of the chunk's per-sample arrays.
struct ChunkDict {
  ChunkDict(const std::shared_ptr<ChunkHeader>& header, uint64_t n);

  pybind11::dict dict;
  ArrayShape shape;

  template <class T>
  NumpyArray<T> array() const {
    return makeNumpyArray<T>(shape);
  }

  template <class T, class Sample, class Field>
  pybind11::object fieldArray(const std::vector<Sample>& samples, Field field) const {
    return vorlix::fieldArray<T>(shape, samples, field);
  }
};

// The 25 entries of a chunk header; every number a one-element array.
pybind11::dict chunkHeaderToPython(const ChunkHeader& header);

// The loss flags of a chunk ("trigger", "dataloss", "blockloss", "ratechange",
// "invalidtimestamp", "mindelta"); logs a warning for data loss and one for an
// invalid timestamp step.
pybind11::dict dataLossFlagsToPython(const ContinuousTime& time);

// A one-element float64 array.
pybind11::object scalarToArray(double value);

// A one-element array of T.
template <class T>
pybind11::object scalarToArrayOf(T value) {
  NumpyArray<T> result = makeNumpyArray<T>(1);
  result.data[0] = value;
  return std::move(result.object);
}

// The text decoded as UTF-8; text that is not valid UTF-8 raises RuntimeError
// "Could not allocate string object!".
pybind11::str stringToPython(const std::string& text);

// A new list of str, each by stringToPython.
pybind11::list stringListToPython(const std::vector<std::string>& texts);

}  // namespace vorlix
