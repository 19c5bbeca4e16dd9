// Chunks of sample streams and scalar values, and the single-sample dictionaries.
#include <complex>
#include <string>
#include <type_traits>

#include "nodedata/core_samples.h"
#include "nodedata/sample_fields.h"
#include "python/chunk_dict.h"
#include "python/chunk_to_python.h"

namespace vorlix {

namespace py = pybind11;

namespace {

// One per-sample array per field of the sample type, in the order of its field
// table: numbers as arrays of the field's own type, texts as object arrays of str.
template <class Sample>
void addFields(ChunkDict& chunk, const std::vector<Sample>& samples) {
  forEachSampleField<Sample>([&](auto field) {
    using Field = decltype(field);
    using Value = typename Field::Value;
    if constexpr (std::is_same_v<Value, std::string>) {
      NumpyArray<PyObject*> values = chunk.array<PyObject*>();
      for (size_t i = 0; i < samples.size(); ++i) {
        setObjectElement(values.data, i, stringToPython(Field::of(samples[i])));
      }
      chunk.dict[Field::kName] = std::move(values.object);
    } else {
      chunk.dict[Field::kName] = chunk.fieldArray<Value>(samples, [](const Sample& s) { return Field::of(s); });
    }
  });
}

// The chunk dictionary of a sample stream: its fields, then the loss flags
// under "time" where the type carries them.
template <class Sample>
py::object fieldsToPython(const qzDataChunk<Sample>& c, bool withTime) {
  ChunkDict chunk(c.header, c.samples.size());
  addFields(chunk, c.samples);
  if (withTime) chunk.dict["time"] = dataLossFlagsToPython(c.continuousTime);
  return std::move(chunk.dict);
}

// Timestamped scalar values: {"timestamp", "value"}; otherwise the bare array of
// the values in the chunk's shape, without header.
template <class Sample>
py::object scalarValues(const qzDataChunk<Sample>& c, bool timestamped) {
  using Value = decltype(Sample::value);
  if (!timestamped) {
    return fieldArray<Value>(chunkShape(c.header, c.samples.size()), c.samples,
                             [](const Sample& s) { return s.value; });
  }
  return fieldsToPython(c, false);
}

// The single-sample dictionary: every field a one-element array of its type.
template <class Sample>
py::dict sampleFieldsToPython(const Sample& s) {
  py::dict d;
  forEachSampleField<Sample>([&](auto field) {
    using Field = decltype(field);
    d[Field::kName] = scalarToArrayOf<typename Field::Value>(Field::of(s));
  });
  return d;
}

std::complex<double> impedanceOf(const CoreImpedanceSample& s) { return {s.realz, s.imagz}; }

template <class Sample>
void addTimestamps(ChunkDict& chunk, const std::vector<Sample>& samples) {
  chunk.dict["timestamp"] = chunk.fieldArray<uint64_t>(samples, [](const Sample& s) { return s.timestamp; });
}

}  // namespace

py::object chunkToPython(const qzDataChunk<CoreDemodSample>& c, bool, bool) { return fieldsToPython(c, true); }

py::object chunkToPython(const qzDataChunk<CoreAuxInSample>& c, bool, bool) { return fieldsToPython(c, true); }

py::object chunkToPython(const qzDataChunk<CoreDioSample>& c, bool, bool) { return fieldsToPython(c, true); }

// The impedance as one complex field "z" in place of realz and imagz.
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

// The counter's trigger is delivered as signed 32-bit like the counter, although
// the device counts it unsigned.
py::object chunkToPython(const qzDataChunk<CoreCounterSample>& c, bool, bool) { return fieldsToPython(c, false); }

py::object chunkToPython(const qzDataChunk<CoreTriggerSample>& c, bool, bool) { return fieldsToPython(c, false); }

// real and imag as one complex field "value".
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

py::object chunkToPython(const qzDataChunk<CoreString>& c, bool, bool) { return fieldsToPython(c, false); }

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

// A change's timestamp is not delivered.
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
    forEachSampleField<CoreAsyncReply>([&](auto field) {
      using Field = decltype(field);
      entry.dict[Field::kName] = py::int_(Field::of(reply));
    });
    list.append(std::move(entry.dict));
  }
  return list;
}

py::dict sampleToPython(const CoreDemodSample& s) { return sampleFieldsToPython(s); }

// The single sample names its channels "ch0" and "ch1", the chunk "auxin0" and "auxin1".
py::dict sampleToPython(const CoreAuxInSample& s) {
  py::dict d;
  d["timestamp"] = scalarToArrayOf<uint64_t>(s.timestamp);
  d["ch0"] = scalarToArray(s.auxin0);
  d["ch1"] = scalarToArray(s.auxin1);
  return d;
}

py::dict sampleToPython(const CoreDioSample& s) { return sampleFieldsToPython(s); }

}  // namespace vorlix
