// Test-only extension: builds node data of every sample type from Python
// descriptions and runs the node data conversions on it, so that pytest can check
// what Python receives without a data server. Built only with the tests, never
// installed.
//
// A node is described by its kind (see kBuilders), its chunks and its flags; a
// chunk by {"samples": [...], "header": {...} or None, "time": {...}}; a sample
// by a dict of the record's fields (a plain text for kind "text").
#include <pybind11/pybind11.h>
#include <pybind11/stl.h>

#include <chrono>
#include <condition_variable>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "discovery/core_discovery_property.h"
#include "foundation/logger.h"
#include "foundation/qz_exception.h"
#include "foundation/vector_element_type.h"
#include "modules/factory/module_kinds.h"
#include "nodedata/core_node_tree.h"
#include "nodedata/qz_data.h"
#include "nodedata/sweep_point.h"
#include "session/api_session.h"
#include "session/client_connection_factory.h"
#include "session/core_module_factory.h"
#include "connection/client_connection.h"
#include "python/argument_conversion.h"
#include "python/chunk_to_python.h"
#include "python/compile_ostinal_binding.h"
#include "awg/compile_ostinal.h"
#include "python/discovery_dict.h"
#include "python/interpreter_check.h"
#include "python/numpy_array.h"
#include "python/python_visitor.h"
#include "python/result_shapes.h"

namespace vorlix {
namespace {

namespace py = pybind11;

// ---- Fields

// Integers are taken modulo 2^64 and cut to the field's width, so that a test
// can hand over the bit pattern a device would send.
template <class V>
void take(const py::dict& d, const char* key, V& target) {
  // A missing key leaves target as it was, so a description names only the fields a test cares
  // about.
  if (!d.contains(key)) return;
  py::object value = d[key];
  if constexpr (std::is_integral_v<V> && !std::is_same_v<V, bool>) {
    // The mask conversion reduces a negative or oversized int instead of raising: -1 becomes
    // 0xFFFFFFFFFFFFFFFF, which the cast below cuts to 0xFFFFFFFF for a uint32_t field, and 300
    // ends as 44 in a uint8_t field.
    const unsigned long long bits = PyLong_AsUnsignedLongLongMask(value.ptr());
    // An error is reported as all ones, which is also the proper result for -1, so only the error
    // indicator tells the two apart.
    if (PyErr_Occurred()) throw py::error_already_set();
    target = static_cast<V>(bits);
  } else if constexpr (std::is_same_v<V, std::string>) {
    // bytes are copied as they are, so a test can hand over text that is not valid UTF-8; a str
    // arrives encoded as UTF-8.
    target = py::isinstance<py::bytes>(value) ? std::string(value.cast<py::bytes>()) : value.cast<std::string>();
  } else {
    // bool and the version pair of vectorFrom, among others, come this way: pybind11's cast
    // converts them and throws when the object does not fit the type.
    target = value.cast<V>();
  }
}

// Overload for fixed-size fields. The list must have exactly N values. Unlike the scalar overload,
// it casts its elements with pybind11's range check, so -1 for an unsigned element throws instead
// of wrapping.
template <class V, size_t N>
void take(const py::dict& d, const char* key, std::array<V, N>& target) {
  if (!d.contains(key)) return;
  const py::list values = d[key];
  if (values.size() != N) throw std::invalid_argument(std::string(key) + " needs " + std::to_string(N) + " values");
  for (size_t i = 0; i < N; ++i) target[i] = values[i].cast<V>();
}

// Replaces the whole vector when the key is there and leaves it alone otherwise; pybind11's
// sequence caster copies the elements and throws on one that is no V.
template <class V>
void takeList(const py::dict& d, const char* key, std::vector<V>& target) {
  if (d.contains(key)) target = d[key].cast<std::vector<V>>();
}

// Goes through the string case of take, so bytes and str are both accepted, and a missing key
// gives an empty string.
std::string bytesOf(const py::dict& d, const char* key) {
  std::string text;
  take(d, key, text);
  return text;
}

// ---- Samples

template <class T>
T sampleFrom(const py::handle& object);

// Uses one name as dictionary key and as member, so the keys of a description are the record's own
// field names. It needs locals called d and s where it is expanded; a field whose key differs from
// its member calls take directly.
#define VORLIX_TAKE(field) take(d, #field, s.field)

// The specializations for flat records follow one pattern: borrow the dict, default-construct the
// record, take each field. reinterpret_borrow adds a reference but does not check the type, so the
// caller must pass a dict.
template <>
CoreDemodSample sampleFrom(const py::handle& object) {
  const py::dict d = py::reinterpret_borrow<py::dict>(object);
  CoreDemodSample s;
  VORLIX_TAKE(timestamp);
  VORLIX_TAKE(x);
  VORLIX_TAKE(y);
  VORLIX_TAKE(frequency);
  VORLIX_TAKE(phase);
  VORLIX_TAKE(dio);
  VORLIX_TAKE(trigger);
  VORLIX_TAKE(auxin0);
  VORLIX_TAKE(auxin1);
  return s;
}

// The keys are auxin0 and auxin1 for the single-sample conversion too, although that one delivers
// them as "ch0" and "ch1".
template <>
CoreAuxInSample sampleFrom(const py::handle& object) {
  const py::dict d = py::reinterpret_borrow<py::dict>(object);
  CoreAuxInSample s;
  VORLIX_TAKE(timestamp);
  VORLIX_TAKE(auxin0);
  VORLIX_TAKE(auxin1);
  return s;
}

template <>
CoreDioSample sampleFrom(const py::handle& object) {
  const py::dict d = py::reinterpret_borrow<py::dict>(object);
  CoreDioSample s;
  VORLIX_TAKE(timestamp);
  VORLIX_TAKE(dio);
  return s;
}

template <>
CoreCounterSample sampleFrom(const py::handle& object) {
  const py::dict d = py::reinterpret_borrow<py::dict>(object);
  CoreCounterSample s;
  VORLIX_TAKE(timestamp);
  VORLIX_TAKE(counter);
  VORLIX_TAKE(trigger);
  return s;
}

template <>
CoreTriggerSample sampleFrom(const py::handle& object) {
  const py::dict d = py::reinterpret_borrow<py::dict>(object);
  CoreTriggerSample s;
  VORLIX_TAKE(timestamp);
  VORLIX_TAKE(sampletick);
  VORLIX_TAKE(trigger);
  VORLIX_TAKE(missedtriggers);
  VORLIX_TAKE(awgtrigger);
  VORLIX_TAKE(dio);
  VORLIX_TAKE(sequenceindex);
  return s;
}

// realz and imagz are described as two numbers, while the chunk conversion delivers them as the
// one complex field "z".
template <>
CoreImpedanceSample sampleFrom(const py::handle& object) {
  const py::dict d = py::reinterpret_borrow<py::dict>(object);
  CoreImpedanceSample s;
  VORLIX_TAKE(timestamp);
  VORLIX_TAKE(realz);
  VORLIX_TAKE(imagz);
  VORLIX_TAKE(frequency);
  VORLIX_TAKE(phase);
  VORLIX_TAKE(flags);
  VORLIX_TAKE(trigger);
  VORLIX_TAKE(param0);
  VORLIX_TAKE(param1);
  VORLIX_TAKE(drive);
  VORLIX_TAKE(bias);
  return s;
}

template <>
CoreDouble sampleFrom(const py::handle& object) {
  const py::dict d = py::reinterpret_borrow<py::dict>(object);
  CoreDouble s;
  VORLIX_TAKE(timestamp);
  VORLIX_TAKE(value);
  return s;
}

template <>
CoreInteger sampleFrom(const py::handle& object) {
  const py::dict d = py::reinterpret_borrow<py::dict>(object);
  CoreInteger s;
  VORLIX_TAKE(timestamp);
  VORLIX_TAKE(value);
  return s;
}

// Here too the two parts are given apart and come back joined, as the complex field "value".
template <>
CoreComplex sampleFrom(const py::handle& object) {
  const py::dict d = py::reinterpret_borrow<py::dict>(object);
  CoreComplex s;
  VORLIX_TAKE(timestamp);
  VORLIX_TAKE(real);
  VORLIX_TAKE(imag);
  return s;
}

template <>
CoreString sampleFrom(const py::handle& object) {
  const py::dict d = py::reinterpret_borrow<py::dict>(object);
  CoreString s;
  VORLIX_TAKE(timestamp);
  VORLIX_TAKE(value);
  return s;
}

// A text sample is no dict. Wrapping it under a temporary key sends it through the same
// bytes-or-str handling as the string fields; discoveryFrom uses this for its lists of texts as
// well.
template <>
std::string sampleFrom(const py::handle& object) {
  py::dict d;
  d["text"] = object;
  return bytesOf(d, "text");
}

// The timestamp can be described, but a test will not find it in the result, since the chunk
// conversion leaves it out.
template <>
CoreTreeChange sampleFrom(const py::handle& object) {
  const py::dict d = py::reinterpret_borrow<py::dict>(object);
  CoreTreeChange s;
  VORLIX_TAKE(timestamp);
  VORLIX_TAKE(action);
  VORLIX_TAKE(name);
  return s;
}

template <>
CoreAsyncReply sampleFrom(const py::handle& object) {
  const py::dict d = py::reinterpret_borrow<py::dict>(object);
  CoreAsyncReply s;
  VORLIX_TAKE(timestamp);
  VORLIX_TAKE(sampletimestamp);
  VORLIX_TAKE(command);
  VORLIX_TAKE(resultcode);
  VORLIX_TAKE(tag);
  return s;
}

template <>
CorePwaWave sampleFrom(const py::handle& object) {
  const py::dict d = py::reinterpret_borrow<py::dict>(object);
  CorePwaWave s;
  VORLIX_TAKE(timestamp);
  VORLIX_TAKE(samplecount);
  VORLIX_TAKE(frequency);
  VORLIX_TAKE(inputselect);
  VORLIX_TAKE(oscselect);
  VORLIX_TAKE(harmonic);
  VORLIX_TAKE(type);
  VORLIX_TAKE(mode);
  VORLIX_TAKE(overflow);
  VORLIX_TAKE(commensurable);
  // The bins keep the order of the description. samplecount is taken as described and not set from
  // the number of bins, so a test may let the two differ.
  if (d.contains("bins")) {
    for (const py::handle bin : py::list(d["bins"])) {
      const py::dict b = py::reinterpret_borrow<py::dict>(bin);
      CorePwaBin out;
      take(b, "binphase", out.binphase);
      take(b, "x", out.x);
      take(b, "y", out.y);
      take(b, "countbin", out.countbin);
      s.bins.push_back(out);
    }
  }
  return s;
}

template <>
CoreScopeWave sampleFrom(const py::handle& object) {
  const py::dict d = py::reinterpret_borrow<py::dict>(object);
  CoreScopeWave s;
  VORLIX_TAKE(timestamp);
  VORLIX_TAKE(triggertimestamp);
  VORLIX_TAKE(dt);
  // The key differs from the member's name here and for samplecount below, so VORLIX_TAKE cannot
  // be used.
  take(d, "channels", s.channelCount);
  VORLIX_TAKE(channelenable);
  VORLIX_TAKE(channelinput);
  VORLIX_TAKE(triggerenable);
  VORLIX_TAKE(triggerinput);
  VORLIX_TAKE(channelbwlimit);
  VORLIX_TAKE(channelmath);
  VORLIX_TAKE(channelscaling);
  VORLIX_TAKE(channeloffset);
  VORLIX_TAKE(sequencenumber);
  VORLIX_TAKE(segmentnumber);
  VORLIX_TAKE(blocknumber);
  VORLIX_TAKE(totalsamples);
  VORLIX_TAKE(datatransfermode);
  VORLIX_TAKE(blockmarker);
  VORLIX_TAKE(flags);
  VORLIX_TAKE(sampleformat);
  take(d, "samplecount", s.sampleCount);
  // Each of the three sample buffers is filled by its own key, whatever sampleformat says, so the
  // description has to keep format, counts and data in step. The values are range-checked, unlike
  // scalar fields: 40000 under "data16" throws instead of wrapping to -25536.
  if (d.contains("data16")) {
    const auto v = d["data16"].cast<std::vector<int16_t>>();
    s.dataInt16.assign(v.begin(), v.end());
  }
  if (d.contains("data32")) {
    const auto v = d["data32"].cast<std::vector<int32_t>>();
    s.dataInt32.assign(v.begin(), v.end());
  }
  if (d.contains("datafloat")) {
    const auto v = d["datafloat"].cast<std::vector<float>>();
    s.dataFloat.assign(v.begin(), v.end());
  }
  return s;
}

#undef VORLIX_TAKE

// Columns of the waves exist as their constructors make them; a test fills them.
template <class Column>
void fillColumns(const py::dict& d, const char* key, const std::function<Column&(const std::string&)>& column) {
  if (!d.contains(key)) return;
  for (const auto& [name, values] : py::dict(d[key])) {
    // column must return a reference into the wave itself, because the assignment replaces that
    // vector, its length included. The new length is not compared with the wave's samplecount.
    column(py::cast<std::string>(name)) = py::cast<Column>(values);
  }
}

template <>
CoreAdvisorWave sampleFrom(const py::handle& object) {
  const py::dict d = py::reinterpret_borrow<py::dict>(object);
  std::vector<double> grid, x, y;
  // The constructor below takes flags and the three columns, so they are collected before the wave
  // exists. Without "columns" an empty dict stands in, and the three vectors stay empty.
  const py::dict columns = d.contains("columns") ? py::dict(d["columns"]) : py::dict();
  takeList(columns, "grid", grid);
  takeList(columns, "x", x);
  takeList(columns, "y", y);
  uint8_t flags = 0;
  take(d, "flags", flags);
  CoreAdvisorWave s(0, flags, grid, x, y);
  take(d, "timestamp", s.timestamp);
  take(d, "sampleformat", s.sampleformat);
  return s;
}

template <>
CoreSpectrumWave sampleFrom(const py::handle& object) {
  const py::dict d = py::reinterpret_borrow<py::dict>(object);
  // Read ahead of the other fields because the constructor needs it.
  uint64_t samplecount = 0;
  take(d, "samplecount", samplecount);
  CoreSpectrumWave s(1, samplecount);
  take(d, "timestamp", s.timestamp);
  take(d, "flags", s.flags);
  take(d, "sampleformat", s.sampleformat);
  take(d, "spectrummode", s.spectrummode);
  take(d, "window", s.window);
  take(d, "bandwidth", s.bandwidth);
  take(d, "rate", s.rate);
  take(d, "center", s.center);
  take(d, "resolution", s.resolution);
  take(d, "aliasingreject", s.aliasingreject);
  take(d, "nenbw", s.nenbw);
  take(d, "overlap", s.overlap);
  // The return type is spelled out because a lambda would otherwise return the vector by value,
  // and the assignment in fillColumns would not reach the wave.
  fillColumns<std::vector<double>>(d, "columns", [&](const std::string& name) -> std::vector<double>& {
    return s.getSignal(name);
  });
  return s;
}

template <>
CoreSweeperWave sampleFrom(const py::handle& object) {
  const py::dict d = py::reinterpret_borrow<py::dict>(object);
  // Without "samplecount" the result is the default-constructed wave, and the other keys of the
  // description, timestamp included, are ignored.
  if (!d.contains("samplecount")) return CoreSweeperWave();
  uint64_t samplecount = 0;
  uint8_t flags = 0, sweepmode = 0, bandwidthmode = 0;
  take(d, "samplecount", samplecount);
  take(d, "flags", flags);
  take(d, "sweepmode", sweepmode);
  take(d, "bandwidthmode", bandwidthmode);
  // The constructor takes the modes and flags along with the count, so all of them are read first;
  // in_place_index<0> picks the statistics alternative at index 0.
  CoreSweeperWave s(SweepPointStatistics(std::in_place_index<0>), samplecount, flags, sweepmode, bandwidthmode);
  uint64_t timestamp = 0;
  take(d, "timestamp", timestamp);
  // Called also when the description has no timestamp, which then sets 0.
  s.setTimestamp(timestamp);
  // Double and integer columns have separate keys because the wave hands them out through separate
  // accessors with different element types.
  fillColumns<std::vector<double>>(d, "columns", [&](const std::string& name) -> std::vector<double>& {
    return s.getDoubleSignal(name);
  });
  fillColumns<std::vector<uint64_t>>(d, "integer_columns", [&](const std::string& name) -> std::vector<uint64_t>& {
    return s.getIntegerSignal(name);
  });
  return s;
}

// Vectors: built like a received transfer when the description asks for an
// extra header, a version or a failed transfer; "raw_header" then replaces the
// extra header bytes, "properties" sets fields of the decoded header.
template <class V>
V vectorFrom(const py::dict& d) {
  uint32_t elementType = 0;
  uint64_t timestamp = 0;
  take(d, "element_type", elementType);
  take(d, "timestamp", timestamp);
  const std::string payload = bytesOf(d, "payload");
  const std::string header = bytesOf(d, "header");
  V v;
  // The presence of a key decides, not its value: "failed": False or an empty "header" already
  // leads to the transfer branch. In the short branch the payload length is not checked against
  // the element type.
  if (!d.contains("header") && !d.contains("version") && !d.contains("failed")) {
    // For a type derived from CoreVectorData this assigns the base part only; what the derived
    // class adds stays as default-constructed.
    static_cast<CoreVectorData&>(v) = CoreVectorData(elementType, CoreVectorData::Bytes(payload.begin(), payload.end()));
    v.setTimestamp(timestamp);
  } else {
    const uint64_t elementSize = elementTypeSize(elementType);
    const uint64_t bytes = header.size() + payload.size();
    // The division below needs a non-zero element size, the block counts whole elements, and the
    // header length is stored in units of four bytes. Example: with 8-byte elements, a header of
    // 12 bytes and a payload of 20 make 32 bytes, thus 4 elements; a payload of 21 is refused.
    if (elementSize == 0 || bytes % elementSize != 0 || header.size() % 4 != 0) {
      throw std::invalid_argument("transfer does not fit the element type");
    }
    std::pair<uint32_t, uint32_t> version{0, 0};
    take(d, "version", version);
    bool failed = false;
    take(d, "failed", failed);
    // Value-initialized, so members not assigned below are zero.
    QZVectorData block{};
    block.timeStamp = timestamp;
    block.totalElements = bytes / elementSize;
    // The block carries the whole transfer, so the single appendBlock call below has to complete
    // it; otherwise the description is refused.
    block.blockElements = static_cast<uint32_t>(block.totalElements);
    block.elementType = static_cast<uint8_t>(elementType);
    block.flags = failed ? CoreVectorData::kFlagTransferFailed : 0;
    // The first version number starts at bit 21, the second at bit 16, and the header length in
    // 4-byte units fills the low bits. Example: version (1, 2) with a 12-byte header gives
    // 0x200000 | 0x20000 | 3 = 0x220003. Nothing is masked, so the second number must stay below
    // 32 and the header below 65536 units to keep out of the neighbouring part.
    block.extraHeaderInfo = (version.first << 21) | (version.second << 16) | static_cast<uint32_t>(header.size() / 4);
    // Header and payload lie back to back in one buffer, header first; it is a named local so that
    // the pointer given to appendBlock stays valid during the call.
    const std::string all = header + payload;
    if (!v.appendBlock(block, reinterpret_cast<const uint8_t*>(all.data()))) {
      throw std::invalid_argument("transfer did not complete");
    }
  }
  // Applied after either way of building, so it also works for a vector that was made without a
  // transfer.
  if (d.contains("raw_header")) {
    const std::string raw = bytesOf(d, "raw_header");
    *v.extraHeader() = CoreVectorData::Bytes(raw.begin(), raw.end());
  }
  // Decided at compile time: a vector type without parsedHeader() compiles without this block, and
  // "properties" has no effect on it.
  if constexpr (requires { v.parsedHeader(); }) {
    if (d.contains("properties")) {
      const py::dict p = d["properties"];
      // A reference, so that the assignments below change the header inside the vector and not a
      // copy.
      auto& h = v.parsedHeader();
      // The member names differ between the header types, so each list is compiled only for the
      // type that has them; scaling and centerfreq below are set for each type that gets here.
      if constexpr (std::is_same_v<V, DorvanDemodulatorVectorData>) {
        take(p, "timestamp", h.timestamp);
        take(p, "timestampdiff", h.timestampdiff);
        take(p, "abortconfig", h.abortconfig);
        take(p, "triggersource", h.triggersource);
        take(p, "triggerlength", h.triggerlength);
        take(p, "triggerindex", h.triggerindex);
        take(p, "triggertag", h.triggertag);
        take(p, "awgtag", h.awgtag);
        take(p, "oscillatorsource", h.oscillatorsource);
        take(p, "signalsource", h.signalsource);
      } else if constexpr (std::is_same_v<V, DorvanScopeVectorData>) {
        take(p, "sampletimestamp", h.sampletimestamp);
        take(p, "dt", h.dt);
        take(p, "triggertimestamp", h.triggertimestamp);
        take(p, "inputselect", h.inputselect);
        take(p, "averagecount", h.averagecount);
        take(p, "segments", h.segments);
        take(p, "totalsegments", h.totalsegments);
        take(p, "firstsegmentindex", h.firstsegmentindex);
        take(p, "missedtriggers", h.missedtriggers);
      }
      take(p, "scaling", h.scaling);
      take(p, "centerfreq", h.centerfreq);
    }
  }
  return v;
}

// This and the four specializations below only forward to vectorFrom. They let fillChunk treat
// vectors like any other sample type.
template <>
CoreVectorData sampleFrom(const py::handle& object) {
  return vectorFrom<CoreVectorData>(py::reinterpret_borrow<py::dict>(object));
}
template <>
DorvanWaveformVectorData sampleFrom(const py::handle& object) {
  return vectorFrom<DorvanWaveformVectorData>(py::reinterpret_borrow<py::dict>(object));
}
template <>
DorvanResultLoggerVectorData sampleFrom(const py::handle& object) {
  return vectorFrom<DorvanResultLoggerVectorData>(py::reinterpret_borrow<py::dict>(object));
}
template <>
DorvanScopeVectorData sampleFrom(const py::handle& object) {
  return vectorFrom<DorvanScopeVectorData>(py::reinterpret_borrow<py::dict>(object));
}
template <>
DorvanDemodulatorVectorData sampleFrom(const py::handle& object) {
  return vectorFrom<DorvanDemodulatorVectorData>(py::reinterpret_borrow<py::dict>(object));
}

// ---- Chunks and nodes

std::shared_ptr<ChunkHeader> headerFrom(const py::dict& chunk) {
  // Three cases: no key gives a default header, None gives no header at all, and a dict gives a
  // default header with the named fields replaced. The conversions of uint64_t and text chunks
  // return bare values when the header is null, so a test needs to be able to ask for that.
  if (!chunk.contains("header")) return std::make_shared<ChunkHeader>();
  // Tested before the conversion to a dict below, which would raise for None.
  if (chunk["header"].is_none()) return nullptr;
  const py::dict d = chunk["header"];
  auto h = std::make_shared<ChunkHeader>();
  take(d, "systemtime", h->systemtime);
  take(d, "createdtimestamp", h->createdtimestamp);
  take(d, "changedtimestamp", h->changedtimestamp);
  take(d, "flags", h->flags);
  take(d, "moduleflags", h->moduleflags);
  take(d, "chunksizebytes", h->chunksizebytes);
  take(d, "name", h->name);
  take(d, "status", h->status);
  take(d, "groupindex", h->groupindex);
  take(d, "color", h->color);
  take(d, "activerow", h->activerow);
  take(d, "triggernumber", h->triggernumber);
  take(d, "gridrows", h->gridrows);
  take(d, "gridcols", h->gridcols);
  take(d, "gridmode", h->gridmode);
  take(d, "gridoperation", h->gridoperation);
  take(d, "griddirection", h->griddirection);
  take(d, "gridrepetitions", h->gridrepetitions);
  take(d, "gridcoldelta", h->gridcoldelta);
  take(d, "gridcoloffset", h->gridcoloffset);
  take(d, "gridrowdelta", h->gridrowdelta);
  take(d, "gridrowoffset", h->gridrowoffset);
  take(d, "bandwidth", h->bandwidth);
  take(d, "center", h->center);
  take(d, "nenbw", h->nenbw);
  return h;
}

// Filled for each sample type, although among the conversions in sample_dicts.cpp only demod,
// auxin, dio and impedance chunks deliver these flags, under "time".
ContinuousTime timeFrom(const py::dict& chunk) {
  ContinuousTime t;
  if (!chunk.contains("time")) return t;
  const py::dict d = chunk["time"];
  take(d, "trigger", t.trigger);
  take(d, "dataloss", t.dataloss);
  take(d, "blockloss", t.blockloss);
  take(d, "ratechange", t.ratechange);
  take(d, "invalidtimestamp", t.invalidtimestamp);
  take(d, "mindelta", t.mindelta);
  return t;
}

template <class T>
void fillChunk(qzDataChunk<T>& chunk, const py::dict& description) {
  chunk.header = headerFrom(description);
  chunk.continuousTime = timeFrom(description);
  if (description.contains("samples")) {
    // The template argument must be given, since T occurs only in the return type of sampleFrom;
    // it selects the specialization that reads this kind of description.
    for (const py::handle sample : py::list(description["samples"])) chunk.samples.push_back(sampleFrom<T>(sample));
  }
}

// Builds a whole node of one sample type. All instances have the signature of NodeBuilder, so
// kBuilders can hold them as plain function pointers.
template <class T>
std::unique_ptr<QzNode> makeNode(const py::list& chunks, bool timestamped, bool allChunks, const std::string& path) {
  auto node = std::make_unique<qzData<T>>(timestamped);
  for (const py::handle description : chunks) {
    auto chunk = std::make_shared<qzDataChunk<T>>();
    fillChunk(*chunk, py::reinterpret_borrow<py::dict>(description));
    node->chunks().push_back(std::move(chunk));
  }
  // Chooses what the conversion returns: a list of all chunks when set, the last chunk alone when
  // not.
  node->setFlag(allChunks);
  // An empty path means that none was given; the node then keeps the path it was constructed with.
  if (!path.empty()) node->setPath(path);
  return node;
}

using NodeBuilder = std::unique_ptr<QzNode> (*)(const py::list&, bool, bool, const std::string&);

// Maps the kind names that describeNode accepts to their builders. A new kind needs an entry here
// and a sampleFrom specialization for its type. The local static is initialized once, on the first
// call.
const std::map<std::string, NodeBuilder>& builders() {
  static const std::map<std::string, NodeBuilder> kBuilders = {
      {"demod", &makeNode<CoreDemodSample>},
      {"auxin", &makeNode<CoreAuxInSample>},
      {"dio", &makeNode<CoreDioSample>},
      {"counter", &makeNode<CoreCounterSample>},
      {"trigger", &makeNode<CoreTriggerSample>},
      {"impedance", &makeNode<CoreImpedanceSample>},
      {"double", &makeNode<CoreDouble>},
      {"integer", &makeNode<CoreInteger>},
      {"complex", &makeNode<CoreComplex>},
      {"string", &makeNode<CoreString>},
      {"text", &makeNode<std::string>},
      {"treechange", &makeNode<CoreTreeChange>},
      {"asyncreply", &makeNode<CoreAsyncReply>},
      {"pwa", &makeNode<CorePwaWave>},
      {"scope", &makeNode<CoreScopeWave>},
      {"advisor", &makeNode<CoreAdvisorWave>},
      {"spectrum", &makeNode<CoreSpectrumWave>},
      {"sweeper", &makeNode<CoreSweeperWave>},
      {"vector", &makeNode<CoreVectorData>},
      {"dorvan_waveform", &makeNode<DorvanWaveformVectorData>},
      {"dorvan_resultlogger", &makeNode<DorvanResultLoggerVectorData>},
      {"dorvan_scope", &makeNode<DorvanScopeVectorData>},
      {"dorvan_demod", &makeNode<DorvanDemodulatorVectorData>},
  };
  return kBuilders;
}

// A node description; every use builds a fresh node from it.
struct TestNode {
  // Gives the caller a node of its own each time, which getResultToPython needs because it takes
  // its nodes over; one description can therefore serve several conversions.
  std::function<std::unique_ptr<QzNode>()> make;
};

TestNode describeNode(const std::string& kind, py::list chunks, bool timestamped, bool allChunks,
                      const std::string& path) {
  const auto it = builders().find(kind);
  // pybind11 turns this exception into a ValueError.
  if (it == builders().end()) throw std::invalid_argument("unknown node kind " + kind);
  NodeBuilder build = it->second;
  // Built once now so that a bad description fails here.
  build(chunks, timestamped, allChunks, path);
  // The captures are copies, but a copied py::list refers to the same Python list. The list stays
  // alive with the description, and a change a test makes to it later shows in the nodes built
  // after that.
  return TestNode{[=] { return build(chunks, timestamped, allChunks, path); }};
}

CoreDiscoveryProperty discoveryFrom(const py::dict& d) {
  CoreDiscoveryProperty p;
  take(d, "timestamp", p.timestamp);
  take(d, "deviceid", p.deviceid);
  take(d, "devicetype", p.devicetype);
  take(d, "serveraddress", p.serveraddress);
  take(d, "serverport", p.serverport);
  take(d, "apilevel", p.apilevel);
  take(d, "serverversion", p.serverversion);
  take(d, "minclientrev", p.minclientrev);
  take(d, "discoverable", p.discoverable);
  if (d.contains("interfaces")) {
    // Read as text samples, so the items may be bytes or str like the single texts of the
    // description.
    for (const py::handle item : py::list(d["interfaces"])) p.interfaces.push_back(sampleFrom<std::string>(item));
  }
  take(d, "connected", p.connected);
  take(d, "available", p.available);
  take(d, "owner", p.owner);
  take(d, "status", p.status);
  take(d, "statusflags", p.statusflags);
  if (d.contains("options")) {
    for (const py::handle item : py::list(d["options"])) p.options.push_back(sampleFrom<std::string>(item));
  }
  take(d, "firmwarerev", p.firmwarerev);
  take(d, "minserverrev", p.minserverrev);
  return p;
}

}  // namespace

// ---- Compile seam

// What the compile entry received in the last recorded compile.
struct CompileInputs {
  // Kept byte for byte as the entry received them; last_compile_inputs hands them out as bytes, so
  // no decoding comes between the entry and the test.
  std::string code, devtype, options;
  uint64_t index = 0;
  std::string keywords;
};
// Empty when no entry has run since the last reset or read. It has no mutex of its own, so a
// recorded compile and a read of it must not overlap.
std::optional<CompileInputs> lastCompileInputs;

// A compile parked in its entry (without the interpreter lock) until another
// Python thread lets it go; the wait is bounded so a held lock fails the test
// instead of hanging it.
struct ParkedCompile {
  // Guards both flags; changed is waited on and notified with it held.
  std::mutex mutex;
  std::condition_variable changed;
  // True only while an entry is waiting, which is how releaseParkedCompile knows that there is
  // something to let go.
  bool parked = false;
  bool released = false;
};
// One object for the process, so only one compile may be parked at a time.
ParkedCompile parkedCompile;

py::tuple compileRecorded(const std::string& code, const std::string& devtype, const py::object& options,
                          uint64_t index, const py::kwargs& kwargs) {
  // Cleared first, so that a call refused before it reaches the entry leaves None to read and not
  // the inputs of an earlier compile.
  lastCompileInputs.reset();
  return compileOstinalBinding(code, devtype, options, index, kwargs,
                               [](const std::string& c, const std::string& d, const std::string& o, uint64_t i,
                                  const std::string& k) {
                                 lastCompileInputs = CompileInputs{c, d, o, i, k};
                                 // The length is given because the text ends in a zero byte, at
                                 // which the constructor without a length would stop. The literal
                                 // is split because the hex escape would otherwise take the E as a
                                 // further digit.
                                 return std::pair<std::string, std::string>(std::string("\x7f" "ELF\0", 5),
                                                                            R"({"messages":"","maxelfsize":1})");
                               });
}

py::tuple compileParked(const std::string& code, const std::string& devtype) {
  return compileOstinalBinding(
      code, devtype, py::str(""), 0, py::kwargs(),
      [](const std::string& c, const std::string& d, const std::string& o, uint64_t i, const std::string& k) {
        // A unique_lock, since wait_for has to give the mutex up while it waits and the lock is
        // dropped by hand further down.
        std::unique_lock lock(parkedCompile.mutex);
        parkedCompile.parked = true;
        // Cleared for each wait, so that the release of an earlier compile cannot end this one at
        // once.
        parkedCompile.released = false;
        // The predicate guards against spurious wakeups, and its final value is what wait_for
        // returns: false means that 120 seconds passed without a release.
        const bool released = parkedCompile.changed.wait_for(lock, std::chrono::seconds(120),
                                                             [] { return parkedCompile.released; });
        // Cleared on both ways out, also before the exception, so that a late releaseParkedCompile
        // answers false.
        parkedCompile.parked = false;
        if (!released) throw std::runtime_error("no other Python thread ran while the compile waited");
        // The compile itself uses none of the shared flags; dropping the mutex first keeps it from
        // blocking releaseParkedCompile meanwhile.
        lock.unlock();
        return compileOstinal(c, d, o, i, k);
      });
}

// True when a parked compile was let go.
bool releaseParkedCompile() {
  std::lock_guard lock(parkedCompile.mutex);
  // A release that comes before the entry has parked would be lost, because parking clears
  // released. It is refused with false instead, so the calling thread can repeat the call until it
  // gets true. A second release of the same wait is refused too.
  if (!parkedCompile.parked || parkedCompile.released) return false;
  parkedCompile.released = true;
  parkedCompile.changed.notify_all();
  return true;
}

}  // namespace vorlix

PYBIND11_MODULE(conversion_hooks, m) {
  namespace py = pybind11;
  using namespace vorlix;
  // Comes before the definitions because the conversions build NumPy arrays; when it fails, the
  // import of this extension fails with the Python error.
  if (!importNumpyInterface()) throw py::error_already_set();

  // Registered without constructor or members: Python can only pass such an object on, and gets
  // one from node or node_none.
  py::class_<TestNode>(m, "Node");

  m.def("node", &describeNode, py::arg("kind"), py::arg("chunks"), py::arg("timestamped") = true,
        py::arg("all_chunks") = false, py::arg("path") = "");
  // QzNodeNone is no qzData and has no chunks to describe, so it has no entry in kBuilders and is
  // made here.
  m.def("node_none", [] { return TestNode{[] { return std::make_unique<QzNodeNone>(); }}; });
  // The node is a temporary that dies at the end of the call, so the object returned must own its
  // data.
  m.def(
      "convert", [](const TestNode& node, bool debug) { return nodeToPython(*node.make(), debug); },
      py::arg("node"), py::arg("debug") = false);
  m.def(
      "tree_to_python",
      [](const std::vector<std::pair<std::string, TestNode>>& entries, bool flat, bool debug) {
        CoreNodeTree tree;
        // The key given here decides where the node appears; the path argument of node is not
        // used. A repeated path assigns to the same slot, so the later node stays.
        for (const auto& [path, node] : entries) tree[path] = node.make();
        return nodeTreeToPython(tree, flat, debug);
      },
      py::arg("entries"), py::arg("flat"), py::arg("debug") = false);
  m.def(
      "get_result_to_python",
      [](const std::vector<TestNode>& described, bool flat, bool debug) {
        std::vector<std::unique_ptr<QzNode>> nodes;
        // Here the place of a node comes from its own path, so the descriptions need the path
        // argument of node.
        for (const TestNode& node : described) nodes.push_back(node.make());
        return getResultToPython(std::move(nodes), flat, debug);
      },
      py::arg("nodes"), py::arg("flat"), py::arg("debug") = false);
  // uint64_t has neither a sampleFrom specialization nor a kind name, so its chunk is filled and
  // converted directly. A description of {"header": None} leads to the bare array. The two flags
  // passed on are ignored by this overload.
  m.def(
      "uint64_chunk",
      [](const std::vector<uint64_t>& values, const py::dict& description) {
        qzDataChunk<uint64_t> chunk;
        chunk.header = headerFrom(description);
        chunk.samples = values;
        return chunkToPython(chunk, true, false);
      },
      py::arg("values"), py::arg("description") = py::dict());
  // This and the next two reach the single-sample dictionaries directly, with no node or chunk
  // around the sample.
  m.def("demod_sample", [](const py::dict& d) { return sampleToPython(sampleFrom<CoreDemodSample>(d)); });
  m.def("auxin_sample", [](const py::dict& d) { return sampleToPython(sampleFrom<CoreAuxInSample>(d)); });
  m.def("dio_sample", [](const py::dict& d) { return sampleToPython(sampleFrom<CoreDioSample>(d)); });
  m.def("discovery_properties", [](const py::dict& d) { return discoveryPropertiesToPython(discoveryFrom(d)); });
  // Throws an exception of the library, for the translation that vorlix.core
  // registers for every extension of the process.
  m.def("raise_library_error", [](const std::string& kind, uint32_t code, const std::string& message) {
    // A kind that matches none of the three names ends in the plain QZException below. Only that
    // case and "timeout" use code.
    if (kind == "sampleloss") throw QZAPISampleLoss(message);
    if (kind == "timeout") throw QZTimeoutException(message, code);
    if (kind == "std") throw std::runtime_error(message);
    throw QZException(message, code);
  });
  // An object that owns a session the way a module object refers to its server's:
  // another thread may drop that reference while items are written.
  struct SessionHolder {
    std::shared_ptr<ApiSession> session;
  };
  py::class_<SessionHolder>(m, "SessionHolder")
      .def(py::init([](const std::string& host, uint16_t port) {
        auto holder = std::make_unique<SessionHolder>();
        holder->session = std::make_shared<ApiSession>();
        // Opening happens in the constructor, so an exception from it reaches Python and no holder
        // object is created.
        holder->session->open(host, port, makeClientConnection(ClientWireProtocol::binmsg), QZ_API_LEVEL_6, "");
        return holder;
      }))
      .def("write_items", [](SessionHolder& holder, const py::object& items) {
        // The items are converted before writeItems is entered, so whatever convertItems throws
        // comes before anything is written.
        writeItems(holder.session, convertItems(items), false);
      })
      .def("drop", [](SessionHolder& holder) { holder.session.reset(); })
      .def_property_readonly("holds_session", [](const SessionHolder& holder) { return bool(holder.session); });
  // The library's kind table as (number, Python name) pairs, so that the tests
  // of the faces follow it instead of listing the kinds a build lacks.
  m.def("built_module_kinds", [] {
    std::vector<std::pair<int32_t, std::string>> kinds;
    for (const ModuleKind& kind : moduleKinds()) {
      // The kind goes out as a plain integer because this extension registers no enum type for it.
      kinds.emplace_back(static_cast<int32_t>(kind.type), moduleTypeToName(kind.type, 1));
    }
    return kinds;
  });
  // compile_ostinal's body over an entry that records its inputs (see
  // last_compile_inputs) and returns a five-byte image.
  m.def("compile_recorded", &compileRecorded, py::arg("code"), py::arg("devtype"), py::arg("options") = "",
        py::arg("index") = 0);
  // The inputs of the last recorded compile, forgotten once read; None when
  // the entry has not run since.
  m.def("last_compile_inputs", []() -> py::object {
    if (!lastCompileInputs) return py::none();
    // Takes the inputs out and empties the slot in one step, so a second read gives None. The
    // dereference is valid because the empty case has returned above.
    const CompileInputs in = *std::exchange(lastCompileInputs, std::nullopt);
    return py::make_tuple(py::bytes(in.code), py::bytes(in.devtype), py::bytes(in.options), in.index,
                          py::bytes(in.keywords));
  });
  // compile_ostinal's body whose entry waits for release_parked_compile from
  // another thread, then compiles for real.
  m.def("compile_parked", &compileParked, py::arg("code"), py::arg("devtype"));
  m.def("release_parked_compile", &releaseParkedCompile);
  m.def("interpreter_version_mismatch", &interpreterVersionMismatch, py::arg("built_for"), py::arg("running"));
  m.def("start_logging", [](const std::string& directory) {
    // Directory and level are set before initLogging, so that logging starts with them.
    logging::setLogPath(directory);
    logging::setLogLevel(static_cast<int>(logging::Severity::warning));
    return logging::initLogging("conversionhooks");
  });
}
