// Chunks of sample streams and scalar values, and the single-sample dictionaries.
#include <complex>

#include "nodedata/core_samples.h"
#include "python/chunk_dict.h"
#include "python/chunk_to_python.h"

namespace vorlix {

namespace py = pybind11;

namespace {

template <class Sample>
void addTimestamps(ChunkDict& chunk, const std::vector<Sample>& samples) {
  chunk.dict["timestamp"] = chunk.fieldArray<uint64_t>(samples, [](const Sample& s) { return s.timestamp; });
}

// Timestamped scalar values: {"timestamp", "value"}; otherwise the bare array of
// the values in the chunk's shape, without header.
template <class Sample>
py::object scalarValues(const qzDataChunk<Sample>& c, bool timestamped) {
  using Value = decltype(Sample::value);
  const auto value = [](const Sample& s) { return s.value; };
  if (!timestamped) return fieldArray<Value>(chunkShape(c.header, c.samples.size()), c.samples, value);
  ChunkDict chunk(c.header, c.samples.size());
  addTimestamps(chunk, c.samples);
  chunk.dict["value"] = chunk.fieldArray<Value>(c.samples, value);
  return std::move(chunk.dict);
}

std::complex<double> impedanceOf(const CoreImpedanceSample& s) { return {s.realz, s.imagz}; }

}  // namespace

py::object chunkToPython(const qzDataChunk<CoreDemodSample>& c, bool, bool) {
  using S = CoreDemodSample;
  ChunkDict chunk(c.header, c.samples.size());
  addTimestamps(chunk, c.samples);
  py::dict& d = chunk.dict;
  d["x"] = chunk.fieldArray<double>(c.samples, [](const S& s) { return s.x; });
  d["y"] = chunk.fieldArray<double>(c.samples, [](const S& s) { return s.y; });
  d["frequency"] = chunk.fieldArray<double>(c.samples, [](const S& s) { return s.frequency; });
  d["phase"] = chunk.fieldArray<double>(c.samples, [](const S& s) { return s.phase; });
  d["dio"] = chunk.fieldArray<uint32_t>(c.samples, [](const S& s) { return s.dio; });
  d["trigger"] = chunk.fieldArray<uint32_t>(c.samples, [](const S& s) { return s.trigger; });
  d["auxin0"] = chunk.fieldArray<double>(c.samples, [](const S& s) { return s.auxin0; });
  d["auxin1"] = chunk.fieldArray<double>(c.samples, [](const S& s) { return s.auxin1; });
  d["time"] = dataLossFlagsToPython(c.continuousTime);
  return d;
}

py::object chunkToPython(const qzDataChunk<CoreAuxInSample>& c, bool, bool) {
  using S = CoreAuxInSample;
  ChunkDict chunk(c.header, c.samples.size());
  addTimestamps(chunk, c.samples);
  chunk.dict["auxin0"] = chunk.fieldArray<double>(c.samples, [](const S& s) { return s.auxin0; });
  chunk.dict["auxin1"] = chunk.fieldArray<double>(c.samples, [](const S& s) { return s.auxin1; });
  chunk.dict["time"] = dataLossFlagsToPython(c.continuousTime);
  return std::move(chunk.dict);
}

py::object chunkToPython(const qzDataChunk<CoreDioSample>& c, bool, bool) {
  ChunkDict chunk(c.header, c.samples.size());
  addTimestamps(chunk, c.samples);
  chunk.dict["dio"] = chunk.fieldArray<uint32_t>(c.samples, [](const CoreDioSample& s) { return s.dio; });
  chunk.dict["time"] = dataLossFlagsToPython(c.continuousTime);
  return std::move(chunk.dict);
}

py::object chunkToPython(const qzDataChunk<CoreImpedanceSample>& c, bool, bool) {
  using S = CoreImpedanceSample;
  ChunkDict chunk(c.header, c.samples.size());
  addTimestamps(chunk, c.samples);
  py::dict& d = chunk.dict;
  d["z"] = chunk.fieldArray<std::complex<double>>(c.samples, impedanceOf);
  d["frequency"] = chunk.fieldArray<double>(c.samples, [](const S& s) { return s.frequency; });
  d["phase"] = chunk.fieldArray<double>(c.samples, [](const S& s) { return s.phase; });
  d["flags"] = chunk.fieldArray<uint32_t>(c.samples, [](const S& s) { return s.flags; });
  d["trigger"] = chunk.fieldArray<uint32_t>(c.samples, [](const S& s) { return s.trigger; });
  d["param0"] = chunk.fieldArray<double>(c.samples, [](const S& s) { return s.param0; });
  d["param1"] = chunk.fieldArray<double>(c.samples, [](const S& s) { return s.param1; });
  d["drive"] = chunk.fieldArray<double>(c.samples, [](const S& s) { return s.drive; });
  d["bias"] = chunk.fieldArray<double>(c.samples, [](const S& s) { return s.bias; });
  d["time"] = dataLossFlagsToPython(c.continuousTime);
  return d;
}

py::object chunkToPython(const qzDataChunk<CoreCounterSample>& c, bool, bool) {
  using S = CoreCounterSample;
  ChunkDict chunk(c.header, c.samples.size());
  addTimestamps(chunk, c.samples);
  chunk.dict["counter"] = chunk.fieldArray<int32_t>(c.samples, [](const S& s) { return s.counter; });
  // Delivered as signed 32-bit like the counter, although the device counts it unsigned.
  chunk.dict["trigger"] = chunk.fieldArray<int32_t>(c.samples, [](const S& s) { return s.trigger; });
  return std::move(chunk.dict);
}

py::object chunkToPython(const qzDataChunk<CoreTriggerSample>& c, bool, bool) {
  using S = CoreTriggerSample;
  ChunkDict chunk(c.header, c.samples.size());
  addTimestamps(chunk, c.samples);
  py::dict& d = chunk.dict;
  d["sampletick"] = chunk.fieldArray<uint64_t>(c.samples, [](const S& s) { return s.sampletick; });
  d["trigger"] = chunk.fieldArray<uint32_t>(c.samples, [](const S& s) { return s.trigger; });
  d["missedtriggers"] = chunk.fieldArray<uint32_t>(c.samples, [](const S& s) { return s.missedtriggers; });
  d["awgtrigger"] = chunk.fieldArray<uint32_t>(c.samples, [](const S& s) { return s.awgtrigger; });
  d["dio"] = chunk.fieldArray<uint32_t>(c.samples, [](const S& s) { return s.dio; });
  d["sequenceindex"] = chunk.fieldArray<uint32_t>(c.samples, [](const S& s) { return s.sequenceindex; });
  return d;
}

py::object chunkToPython(const qzDataChunk<CoreComplex>& c, bool, bool) {
  ChunkDict chunk(c.header, c.samples.size());
  addTimestamps(chunk, c.samples);
  chunk.dict["value"] = chunk.fieldArray<std::complex<double>>(
      c.samples, [](const CoreComplex& s) { return std::complex<double>(s.real, s.imag); });
  return std::move(chunk.dict);
}

py::object chunkToPython(const qzDataChunk<CoreDouble>& c, bool timestamped, bool) {
  return scalarValues(c, timestamped);
}

py::object chunkToPython(const qzDataChunk<CoreInteger>& c, bool timestamped, bool) {
  return scalarValues(c, timestamped);
}

py::object chunkToPython(const qzDataChunk<CoreString>& c, bool, bool) {
  ChunkDict chunk(c.header, c.samples.size());
  addTimestamps(chunk, c.samples);
  NumpyArray<PyObject*> values = chunk.array<PyObject*>();
  for (size_t i = 0; i < c.samples.size(); ++i) setObjectElement(values.data, i, stringToPython(c.samples[i].value));
  chunk.dict["value"] = std::move(values.object);
  return std::move(chunk.dict);
}

py::object chunkToPython(const qzDataChunk<uint64_t>& c, bool, bool) {
  const auto value = [](uint64_t v) { return v; };
  if (!c.header || !c.header->exportsHeader()) {
    return fieldArray<uint64_t>(chunkShape(c.header, c.samples.size()), c.samples, value);
  }
  ChunkDict chunk(c.header, c.samples.size());
  chunk.dict["value"] = chunk.fieldArray<uint64_t>(c.samples, value);
  return std::move(chunk.dict);
}

py::object chunkToPython(const qzDataChunk<std::string>& c, bool, bool) {
  py::list list;
  const bool exported = c.header && c.header->exportsHeader();
  for (const std::string& text : c.samples) {
    if (!exported) {
      list.append(stringToPython(text));
      continue;
    }
    ChunkDict entry(c.header, 1);
    entry.dict["value"] = stringToPython(text);
    list.append(std::move(entry.dict));
  }
  return list;
}

py::object chunkToPython(const qzDataChunk<CoreTreeChange>& c, bool, bool) {
  py::list list;
  for (const CoreTreeChange& change : c.samples) {
    ChunkDict entry(c.header, 1);
    entry.dict["action"] = py::int_(change.action);
    entry.dict["name"] = py::str(change.name);
    list.append(std::move(entry.dict));
  }
  return list;
}

py::object chunkToPython(const qzDataChunk<CoreAsyncReply>& c, bool, bool) {
  py::list list;
  for (const CoreAsyncReply& reply : c.samples) {
    ChunkDict entry(c.header, 1);
    py::dict& d = entry.dict;
    d["timestamp"] = py::int_(reply.timestamp);
    d["sampletimestamp"] = py::int_(reply.sampletimestamp);
    d["command"] = py::int_(reply.command);
    d["resultcode"] = py::int_(reply.resultcode);
    d["tag"] = py::int_(reply.tag);
    list.append(std::move(d));
  }
  return list;
}

py::dict sampleToPython(const CoreDemodSample& s) {
  py::dict d;
  d["timestamp"] = scalarToArrayOf<uint64_t>(s.timestamp);
  d["x"] = scalarToArray(s.x);
  d["y"] = scalarToArray(s.y);
  d["frequency"] = scalarToArray(s.frequency);
  d["phase"] = scalarToArray(s.phase);
  d["dio"] = scalarToArrayOf<uint32_t>(s.dio);
  d["trigger"] = scalarToArrayOf<uint32_t>(s.trigger);
  d["auxin0"] = scalarToArray(s.auxin0);
  d["auxin1"] = scalarToArray(s.auxin1);
  return d;
}

py::dict sampleToPython(const CoreAuxInSample& s) {
  py::dict d;
  d["timestamp"] = scalarToArrayOf<uint64_t>(s.timestamp);
  d["ch0"] = scalarToArray(s.auxin0);
  d["ch1"] = scalarToArray(s.auxin1);
  return d;
}

py::dict sampleToPython(const CoreDioSample& s) {
  py::dict d;
  d["timestamp"] = scalarToArrayOf<uint64_t>(s.timestamp);
  d["dio"] = scalarToArrayOf<uint32_t>(s.dio);
  return d;
}

}  // namespace vorlix
