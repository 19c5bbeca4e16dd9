// Chunks of vector values: plain vectors and the Dorvan vector types with their
// decoded extra headers.
#include <cstring>

#include "foundation/vector_element_type.h"
#include "nodedata/core_vector_data.h"
#include "nodedata/dorvan_vector_data.h"
#include "python/chunk_dict.h"
#include "python/chunk_to_python.h"

namespace vorlix {

namespace py = pybind11;

namespace {

// The payload of a vector value as the Python value of "vector": an array of the
// element type holding the whole elements of the payload (a partial element at
// the end is left out), or a str for text.
struct VectorToPythonDispatcher {
  using result_type = py::object;

  // A reference, so the payload must outlive the dispatcher; vectorDataToPython builds and uses it
  // within one call.
  const CoreVectorData::Bytes& payload;
  // Kept beside T because text arrives as uint8_t, and the C++ type by itself cannot tell it from
  // numeric bytes.
  uint32_t elementType;

  template <class T>
  py::object apply() const {
    if constexpr (std::is_same_v<T, uint8_t>) {
      if (elementType == QZ_VECTOR_ELEMENT_TYPE_ASCIIZ) return text();
    }
    // Integer division drops a partial element: 10 bytes of a 4-byte type give n = 2, and the last
    // 2 bytes are not copied.
    const uint64_t n = payload.size() / sizeof(T);
    NumpyArray<T> result = makeNumpyArray<T>(n);
    // Copied bytewise, since the payload is a byte buffer that need not be aligned for T. With n =
    // 0 the data pointers may be null, which memcpy does not allow.
    if (n != 0) std::memcpy(result.data, payload.data(), n * sizeof(T));
    return std::move(result.object);
  }

  // Text up to one terminating zero byte; zero bytes inside stay.
  py::object text() const {
    // A leading zero byte gives an empty str whatever follows it. The empty check must come first,
    // as front() and back() need at least one byte.
    if (payload.empty() || payload.front() == 0) return py::str("");
    size_t length = payload.size();
    // Drops a single zero: the four bytes 'a', 'b', 0, 0 give a str of length 3 that still ends in
    // a zero character.
    if (payload.back() == 0) --length;
    return stringToPython(std::string(reinterpret_cast<const char*>(payload.data()), length));
  }
};

// "timestamp" and "flags" after the chunk's header entry.
py::dict vectorDictStart(const CoreVectorData& value, const std::shared_ptr<ChunkHeader>& header) {
  // The count is 1 because a vector value gets a dict of its own, however many elements its
  // payload holds.
  ChunkDict chunk(header, 1);
  chunk.dict["timestamp"] = py::int_(value.timestamp());
  chunk.dict["flags"] = py::int_(value.flags());
  return std::move(chunk.dict);
}

// Adds the undecoded extra header as 32-bit words, in debug mode only. Bytes that do not fill a
// word are dropped: 10 bytes give 2 words. With debug set, extraHeader() is dereferenced and so
// must not be null.
void addRawHeader(py::dict& d, const CoreVectorData& value, bool debug) {
  if (!debug) return;
  const CoreVectorData::Bytes& raw = *value.extraHeader();
  const uint64_t words = raw.size() / 4;
  NumpyArray<uint32_t> result = makeNumpyArray<uint32_t>(words);
  if (words != 0) std::memcpy(result.data, raw.data(), words * 4);
  d["rawheader"] = std::move(result.object);
  d["rawheaderversion"] = py::int_(value.packedExtraHeaderVersion());
}

// The overload is picked in vectorsToPython by the type of parsedHeader(). The keys are what
// Python code looks up, so renaming one breaks its readers.
py::dict properties(const DorvanDemodulatorHeader& h) {
  py::dict d;
  d["timestamp"] = py::int_(h.timestamp);
  d["timestampdiff"] = py::int_(h.timestampdiff);
  d["abortconfig"] = py::bool_(h.abortconfig);
  d["triggersource"] = py::int_(h.triggersource);
  d["triggerlength"] = py::int_(h.triggerlength);
  d["triggerindex"] = py::int_(h.triggerindex);
  d["triggertag"] = py::int_(h.triggertag);
  d["awgtag"] = py::int_(h.awgtag);
  // For information: demodulatorVectorDataToPython has already multiplied x and y by this factor,
  // so Python code must not apply it again.
  d["scaling"] = py::float_(h.scaling);
  d["centerfreq"] = py::float_(h.centerfreq);
  d["oscillatorsource"] = py::int_(h.oscillatorsource);
  d["signalsource"] = py::int_(h.signalsource);
  return d;
}

py::dict properties(const DorvanResultLoggerHeader& h) {
  py::dict d;
  // Unlike for demodulator vectors, the factor is just reported here; vectorDataToPython copies
  // the payload without scaling it.
  d["scaling"] = py::float_(h.scaling);
  d["centerfreq"] = py::float_(h.centerfreq);
  return d;
}

py::dict properties(const DorvanScopeHeader& h) {
  py::dict d;
  d["sampletimestamp"] = py::int_(h.sampletimestamp);
  d["dt"] = py::int_(h.dt);
  d["scaling"] = py::float_(h.scaling);
  d["centerfreq"] = py::float_(h.centerfreq);
  d["triggertimestamp"] = py::int_(h.triggertimestamp);
  d["inputselect"] = py::int_(h.inputselect);
  d["averagecount"] = py::int_(h.averagecount);
  d["segments"] = py::int_(h.segments);
  d["totalsegments"] = py::int_(h.totalsegments);
  d["firstsegmentindex"] = py::int_(h.firstsegmentindex);
  d["missedtriggers"] = py::int_(h.missedtriggers);
  return d;
}

// Gives a list with one dict per value in sample order, all sharing the chunk's header; a chunk
// without samples gives an empty list.
template <class Value>
py::object vectorsToPython(const qzDataChunk<Value>& c, bool debug) {
  py::list list;
  for (const Value& value : c.samples) {
    py::dict d;
    // Chosen by type at compile time, because vectorDataToPython would also accept a demodulator
    // value and return its records undecoded.
    if constexpr (std::is_same_v<Value, DorvanDemodulatorVectorData>) {
      d = demodulatorVectorDataToPython(value, c.header, debug);
    } else {
      d = vectorDataToPython(value, c.header, debug);
    }
    // Value types without parsedHeader() get no "properties" entry. A new type that has one needs
    // its own properties overload, or this does not compile.
    if constexpr (requires { value.parsedHeader(); }) d["properties"] = properties(value.parsedHeader());
    list.append(std::move(d));
  }
  return list;
}

}  // namespace

py::dict vectorDataToPython(const CoreVectorData& value, const std::shared_ptr<ChunkHeader>& header, bool debug) {
  py::dict d = vectorDictStart(value, header);
  VectorToPythonDispatcher dispatcher{*value.data(), value.elementType()};
  d["vector"] = dispatchVectorElementType(dispatcher, value.elementType());
  addRawHeader(d, value, debug);
  return d;
}

py::dict demodulatorVectorDataToPython(const DorvanDemodulatorVectorData& value,
                                       const std::shared_ptr<ChunkHeader>& header, bool debug) {
  py::dict d = vectorDictStart(value, header);
  const CoreVectorData::Bytes& payload = *value.data();
  // A record is two 64-bit integers, x then y. A payload of 40 bytes gives 2 records, and the
  // remaining 8 bytes are ignored.
  const uint64_t n = payload.size() / 16;
  const double scaling = value.parsedHeader().scaling;
  NumpyArray<double> x = makeNumpyArray<double>(n);
  NumpyArray<double> y = makeNumpyArray<double>(n);
  for (uint64_t i = 0; i < n; ++i) {
    int64_t record[2];
    std::memcpy(record, payload.data() + i * 16, 16);
    // Converted to double before scaling: a record of 1000 and -500 with scaling 0.5 gives x =
    // 500.0 and y = -250.0.
    x.data[i] = static_cast<double>(record[0]) * scaling;
    y.data[i] = static_cast<double>(record[1]) * scaling;
  }
  py::dict vector;
  vector["x"] = std::move(x.object);
  vector["y"] = std::move(y.object);
  d["vector"] = std::move(vector);
  addRawHeader(d, value, debug);
  return d;
}

// The unnamed flag is the `timestamped` of the wave overloads; vectors have one layout whatever
// its value.
py::object chunkToPython(const qzDataChunk<CoreVectorData>& c, bool, bool debug) { return vectorsToPython(c, debug); }

py::object chunkToPython(const qzDataChunk<DorvanWaveformVectorData>& c, bool, bool debug) {
  return vectorsToPython(c, debug);
}

py::object chunkToPython(const qzDataChunk<DorvanResultLoggerVectorData>& c, bool, bool debug) {
  return vectorsToPython(c, debug);
}

py::object chunkToPython(const qzDataChunk<DorvanScopeVectorData>& c, bool, bool debug) {
  return vectorsToPython(c, debug);
}

py::object chunkToPython(const qzDataChunk<DorvanDemodulatorVectorData>& c, bool, bool debug) {
  return vectorsToPython(c, debug);
}

}  // namespace vorlix
