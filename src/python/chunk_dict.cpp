/*
 * Converts what chunks of node data have in common into Python objects. A ChunkDict is built
 * first: it settles the array shape from the grid in the header and, if asked, stores the
 * converted header; the caller then adds its own arrays. Numbers of the header become one-element
 * arrays, loss flags plain ints and bools, and text goes through one strict UTF-8 decoder.
 */
#include "python/chunk_dict.h"

#include <stdexcept>

#include "foundation/logger.h"
#include "nodedata/chunk_header.h"
#include "nodedata/continuous_time.h"

namespace vorlix {

namespace py = pybind11;

ArrayShape chunkShape(const std::shared_ptr<ChunkHeader>& header, uint64_t n) {
  if (!header) return ArrayShape::vector(n);
  // Two 32-bit extents: their product cannot overflow.
  const uint64_t rows = header->gridrows;
  const uint64_t cols = header->gridcols;
  // A 4 by 256 grid with n = 1024 gives a (4, 256) matrix; with n = 1000 it falls back to (1000).
  // The zero test keeps an unset 0 by 0 grid with no samples a vector, since 0 * 0 == 0 would
  // otherwise match.
  if ((rows != 0 || cols != 0) && rows * cols == n) return ArrayShape::matrix(rows, cols);
  return ArrayShape::vector(n);
}

ChunkDict::ChunkDict(const std::shared_ptr<ChunkHeader>& header, uint64_t n) : shape(chunkShape(header, n)) {
  if (header && header->exportsHeader()) dict["header"] = chunkHeaderToPython(*header);
}

py::dict chunkHeaderToPython(const ChunkHeader& h) {
  py::dict d;
  d["systemtime"] = scalarToArrayOf<uint64_t>(h.systemtime);
  d["createdtimestamp"] = scalarToArrayOf<uint64_t>(h.createdtimestamp);
  d["changedtimestamp"] = scalarToArrayOf<uint64_t>(h.changedtimestamp);
  d["flags"] = scalarToArrayOf<uint32_t>(h.flags);
  d["moduleflags"] = scalarToArrayOf<uint32_t>(h.moduleflags);
  d["chunksizebytes"] = scalarToArrayOf<uint64_t>(h.chunksizebytes);
  // A name that is not valid UTF-8 throws here, so the whole header conversion fails.
  d["name"] = stringToPython(h.name);
  d["status"] = scalarToArrayOf<uint32_t>(h.status);
  d["groupindex"] = scalarToArrayOf<uint32_t>(h.groupindex);
  d["color"] = scalarToArrayOf<uint32_t>(h.color);
  d["activerow"] = scalarToArrayOf<uint32_t>(h.activerow);
  d["triggernumber"] = scalarToArrayOf<uint64_t>(h.triggernumber);
  d["gridrows"] = scalarToArrayOf<uint32_t>(h.gridrows);
  d["gridcols"] = scalarToArrayOf<uint32_t>(h.gridcols);
  d["gridmode"] = scalarToArrayOf<uint32_t>(h.gridmode);
  d["gridoperation"] = scalarToArrayOf<uint32_t>(h.gridoperation);
  d["griddirection"] = scalarToArrayOf<uint32_t>(h.griddirection);
  d["gridrepetitions"] = scalarToArrayOf<uint32_t>(h.gridrepetitions);
  d["gridcoldelta"] = scalarToArray(h.gridcoldelta);
  d["gridcoloffset"] = scalarToArray(h.gridcoloffset);
  d["gridrowdelta"] = scalarToArray(h.gridrowdelta);
  d["gridrowoffset"] = scalarToArray(h.gridrowoffset);
  d["bandwidth"] = scalarToArray(h.bandwidth);
  d["center"] = scalarToArray(h.center);
  d["nenbw"] = scalarToArray(h.nenbw);
  return d;
}

py::dict dataLossFlagsToPython(const ContinuousTime& time) {
  py::dict d;
  d["trigger"] = py::int_(time.trigger);
  d["dataloss"] = py::bool_(time.dataloss);
  d["blockloss"] = py::bool_(time.blockloss);
  d["ratechange"] = py::bool_(time.ratechange);
  d["invalidtimestamp"] = py::bool_(time.invalidtimestamp);
  d["mindelta"] = py::int_(time.mindelta);
  // The warnings are logged on each conversion, so converting the same chunk twice logs them
  // twice.
  if (time.dataloss) {
    VORLIX_LOG(warning) << "Data loss detected. Check data loss indicators.";
  }
  if (time.invalidtimestamp) {
    VORLIX_LOG(warning) << "Timestamp delta detected. Timestamp data may be invalid.";
  }
  return d;
}

py::object scalarToArray(double value) { return scalarToArrayOf<double>(value); }

py::str stringToPython(const std::string& text) {
  // The length is passed, so embedded zero characters survive. The null error mode means strict
  // decoding.
  PyObject* object = PyUnicode_DecodeUTF8(text.data(), static_cast<Py_ssize_t>(text.size()), nullptr);
  if (object == nullptr) {
    // Clears the pending Python error, which would otherwise stay set behind the C++ exception.
    PyErr_Clear();
    throw std::runtime_error("Could not allocate string object!");
  }
  // The decoder returned a new reference; stealing it avoids a leak.
  return py::reinterpret_steal<py::str>(object);
}

py::list stringListToPython(const std::vector<std::string>& texts) {
  py::list list(texts.size());
  for (size_t i = 0; i < texts.size(); ++i) list[i] = stringToPython(texts[i]);
  return list;
}

}  // namespace vorlix
