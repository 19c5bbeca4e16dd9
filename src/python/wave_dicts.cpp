// Chunks of waves: pulse-width, scope, advisor, spectrum and sweeper waves.
#include <algorithm>
#include <string>

#include "foundation/logger.h"
#include "foundation/qz_exception.h"
#include "nodedata/core_advisor_wave.h"
#include "nodedata/core_pwa_wave.h"
#include "nodedata/core_scope_wave.h"
#include "nodedata/core_spectrum_wave.h"
#include "nodedata/core_sweeper_wave.h"
#include "python/chunk_dict.h"
#include "python/chunk_to_python.h"

namespace vorlix {

namespace py = pybind11;

namespace {

// Gives a list with one dict per wave, in sample order. The waveToPython overload follows from the
// wave type, and `timestamped` is passed on for scope waves alone, as the other kinds have a
// single layout.
template <class Wave>
py::object wavesToPython(const qzDataChunk<Wave>& c, bool timestamped) {
  py::list list;
  for (const Wave& wave : c.samples) {
    if constexpr (std::is_same_v<Wave, CoreScopeWave>) {
      list.append(waveToPython(wave, c.header, timestamped));
    } else {
      list.append(waveToPython(wave, c.header));
    }
  }
  return list;
}

// Copies a fixed-size setting array, casting its elements to the type T that Python is to see. The
// result has N entries however many channels the wave really carries.
template <class T, size_t N, class V>
py::object arrayOf(const std::array<V, N>& values) {
  NumpyArray<T> result = makeNumpyArray<T>(N);
  for (size_t i = 0; i < N; ++i) result.data[i] = static_cast<T>(values[i]);
  return std::move(result.object);
}

// Keeps the element type of the container, so the numpy dtype follows the wave's own field; an
// empty container gives an array of length 0.
template <class Values>
py::object vectorToArray(const Values& values) {
  using T = typename Values::value_type;
  NumpyArray<T> result = makeNumpyArray<T>(values.size());
  std::copy(values.begin(), values.end(), result.data);
  return std::move(result.object);
}

// Every column as name -> array, in the order of the map.
template <class Columns>
void addColumns(py::dict& d, const Columns& columns) {
  // Assigning to a dict replaces: a column named like an entry set earlier, such as "timestamp",
  // would take its place. The callers add their columns after the header entries.
  for (const auto& [name, values] : columns) d[py::str(name)] = vectorToArray(values);
}

// Marked noreturn because the checks in scopeChannels rely on it to stop: the code after them
// divides by the channel count and copies `needed` values.
[[noreturn]] void refuseScopeWave(const std::string& reason) {
  VORLIX_THROW(QZAPIException("Scope wave cannot be converted: " + reason + "."));
}

// The samples of a timestamped scope wave as a (channels, samples) array, or
// (samples, channels) for interleaved channels. The channel and sample counts
// come from the device and are checked against the values the wave holds.
template <class T, class Samples>
py::object scopeChannels(const CoreScopeWave& wave, const Samples& data) {
  const uint64_t channels = wave.channelCount;
  // The wave itself tells which of its two counts holds the samples per channel; the array shape
  // and the bounds check below both use the chosen one.
  const uint64_t samples = wave.usesTotalSamples() ? wave.totalsamples : wave.sampleCount;
  const bool interleaved = wave.sampleFormatBit2();
  // Must precede the size check and the division below: with 0 channels `needed` would be 0, pass
  // the check, and lead to a division by zero.
  if (channels == 0) refuseScopeWave("no channels");
  uint64_t needed = 0;
  // The overflow test matters because a wrapped product could look small: 2^63 samples of 2
  // channels would wrap to 0 and pass. In the plain case, 2 channels of 1000 samples need 2000
  // values, so a wave holding 1500 is refused.
  if (__builtin_mul_overflow(samples, channels, &needed) || needed > data.size()) {
    refuseScopeWave(std::to_string(channels) + " channels of " + std::to_string(samples) + " samples need more than " +
                    std::to_string(data.size()) + " values");
  }
  // Interleaved values already lie in the row order of a (samples, channels) matrix, so one copy
  // is enough; values beyond `needed` are left out.
  if (interleaved) {
    NumpyArray<T> result = makeNumpyArray<T>(ArrayShape::matrix(samples, channels));
    std::copy_n(data.begin(), needed, result.data);
    return std::move(result.object);
  }
  NumpyArray<T> result = makeNumpyArray<T>(ArrayShape::matrix(channels, samples));
  // The stored values are split evenly between the channels, which may leave room behind the used
  // samples. With 4096 values, 2 channels and 1000 samples, block is 2048: channel 1 is read from
  // index 2048 and written at index 1000. The check above ensures samples <= block, so no copy
  // runs into the next channel's block.
  const uint64_t block = data.size() / channels;
  for (uint64_t i = 0; i < channels; ++i) {
    std::copy_n(data.begin() + static_cast<std::ptrdiff_t>(i * block), samples, result.data + i * samples);
  }
  return std::move(result.object);
}

}  // namespace

// Turns the list of bins into four parallel arrays, so index i of "binphase", "x", "y" and
// "countbin" describes the same bin. The chunk's count is the number of bins, while "samplecount"
// is the wave's own field.
py::dict waveToPython(const CorePwaWave& wave, const std::shared_ptr<ChunkHeader>& header) {
  ChunkDict chunk(header, wave.bins.size());
  py::dict& d = chunk.dict;
  const ArrayShape bins = ArrayShape::vector(wave.bins.size());
  d["binphase"] = fieldArray<double>(bins, wave.bins, [](const CorePwaBin& b) { return b.binphase; });
  d["x"] = fieldArray<double>(bins, wave.bins, [](const CorePwaBin& b) { return b.x; });
  d["y"] = fieldArray<double>(bins, wave.bins, [](const CorePwaBin& b) { return b.y; });
  d["countbin"] = fieldArray<uint32_t>(bins, wave.bins, [](const CorePwaBin& b) { return b.countbin; });
  d["timestamp"] = py::int_(wave.timestamp);
  d["samplecount"] = py::int_(wave.samplecount);
  d["inputselect"] = py::int_(wave.inputselect);
  d["oscselect"] = py::int_(wave.oscselect);
  d["harmonic"] = py::int_(wave.harmonic);
  d["frequency"] = py::float_(wave.frequency);
  d["type"] = py::int_(wave.type);
  d["mode"] = py::int_(wave.mode);
  d["overflow"] = py::int_(wave.overflow);
  d["commensurable"] = py::int_(wave.commensurable);
  return d;
}

py::dict waveToPython(const CoreScopeWave& wave, const std::shared_ptr<ChunkHeader>& header, bool timestamped) {
  ChunkDict chunk(header, wave.sampleCount);
  py::dict& d = chunk.dict;
  // The short layout: a flat array taken from dataInt16 and the settings at index 0. It returns
  // before sampleformat or the channel count is looked at, so neither affects it.
  if (!timestamped) {
    d["wave"] = vectorToArray(wave.dataInt16);
    d["bwlimit"] = py::int_(wave.channelbwlimit[0]);
    d["dt"] = py::float_(wave.dt);
    d["scopechannel"] = py::int_(wave.channelinput[0]);
    d["triggerchannel"] = py::int_(wave.triggerinput);
    return d;
  }
  // The formats of a pair differ by 4, that is by bit 2, which leaves the element type alone;
  // scopeChannels asks sampleFormatBit2() for the layout. The case must name the container that
  // matches its type, as the size check counts the values of the one passed in.
  switch (wave.sampleformat) {
    case 0:
    case 4:
      d["wave"] = scopeChannels<int16_t>(wave, wave.dataInt16);
      break;
    case 1:
    case 5:
      d["wave"] = scopeChannels<int32_t>(wave, wave.dataInt32);
      break;
    case 2:
    case 6:
      d["wave"] = scopeChannels<float>(wave, wave.dataFloat);
      break;
    default:
      // The other entries still tell what the wave was; "wave" is left out.
      VORLIX_LOG(error) << "Unknown scope sample format in PyData.";
      break;
  }
  d["timestamp"] = py::int_(wave.timestamp);
  d["triggertimestamp"] = py::int_(wave.triggertimestamp);
  d["dt"] = py::float_(wave.dt);
  // The per-channel settings are whole arrays here, where the short layout gives single numbers
  // under other names such as "bwlimit" and "scopechannel".
  d["channelenable"] = arrayOf<int8_t>(wave.channelenable);
  d["channelinput"] = arrayOf<int8_t>(wave.channelinput);
  d["triggerenable"] = py::int_(wave.triggerenable);
  d["triggerinput"] = py::int_(wave.triggerinput);
  d["channelbwlimit"] = arrayOf<int8_t>(wave.channelbwlimit);
  d["channelmath"] = arrayOf<int8_t>(wave.channelmath);
  d["channelscaling"] = arrayOf<float>(wave.channelscaling);
  d["channeloffset"] = arrayOf<double>(wave.channeloffset);
  d["sequencenumber"] = py::int_(wave.sequencenumber);
  d["segmentnumber"] = py::int_(wave.segmentnumber);
  d["blocknumber"] = py::int_(wave.blocknumber);
  d["totalsamples"] = py::int_(wave.totalsamples);
  d["datatransfermode"] = py::int_(wave.datatransfermode);
  d["blockmarker"] = py::int_(wave.blockmarker);
  d["flags"] = py::int_(wave.flags);
  d["sampleformat"] = py::int_(wave.sampleformat);
  return d;
}

py::dict waveToPython(const CoreAdvisorWave& wave, const std::shared_ptr<ChunkHeader>& header) {
  ChunkDict chunk(header, wave.samplecount);
  py::dict& d = chunk.dict;
  d["timestamp"] = py::int_(wave.timestamp);
  d["samplecount"] = py::int_(wave.samplecount);
  d["flags"] = py::int_(wave.flags);
  d["sampleformat"] = py::int_(wave.sampleformat);
  // The columns come from the wave's own map, so the keys of the dict vary with what the wave
  // holds.
  addColumns(d, wave.signals());
  return d;
}

py::dict waveToPython(const CoreSpectrumWave& wave, const std::shared_ptr<ChunkHeader>& header) {
  ChunkDict chunk(header, wave.samplecount);
  py::dict& d = chunk.dict;
  d["timestamp"] = py::int_(wave.timestamp);
  d["samplecount"] = py::int_(wave.samplecount);
  d["flags"] = py::int_(wave.flags);
  d["sampleformat"] = py::int_(wave.sampleformat);
  d["spectrummode"] = py::int_(wave.spectrummode);
  d["window"] = py::int_(wave.window);
  d["bandwidth"] = py::float_(wave.bandwidth);
  d["rate"] = py::float_(wave.rate);
  d["center"] = py::float_(wave.center);
  d["resolution"] = py::float_(wave.resolution);
  d["aliasingreject"] = py::float_(wave.aliasingreject);
  d["nenbw"] = py::float_(wave.nenbw);
  d["overlap"] = py::float_(wave.overlap);
  addColumns(d, wave.signals());
  return d;
}

// The scalar fields are read from the wave's header, the columns from two maps, one of them for
// integer signals.
py::dict waveToPython(const CoreSweeperWave& wave, const std::shared_ptr<ChunkHeader>& header) {
  const CoreSweeperWave::Header& h = wave.header();
  ChunkDict chunk(header, h.samplecount);
  py::dict& d = chunk.dict;
  d["timestamp"] = py::int_(h.timestamp);
  d["samplecount"] = py::int_(h.samplecount);
  d["flags"] = py::int_(h.flags);
  d["sampleformat"] = py::int_(h.sampleformat);
  d["sweepmode"] = py::int_(h.sweepmode);
  d["bandwidthmode"] = py::int_(h.bandwidthmode);
  addColumns(d, wave.signals());
  // Kept apart from signals() so that these columns reach numpy with their integer element type. A
  // name found in both maps would end up with the integer column, which is added last.
  addColumns(d, wave.integerSignals());
  return d;
}

// The unnamed flag is `debug`, which adds raw headers to vector values; waves have none to add.
py::object chunkToPython(const qzDataChunk<CorePwaWave>& c, bool timestamped, bool) {
  return wavesToPython(c, timestamped);
}

// The one wave overload where `timestamped` changes the result: it selects between the short and
// the full scope layout.
py::object chunkToPython(const qzDataChunk<CoreScopeWave>& c, bool timestamped, bool) {
  return wavesToPython(c, timestamped);
}

py::object chunkToPython(const qzDataChunk<CoreAdvisorWave>& c, bool timestamped, bool) {
  return wavesToPython(c, timestamped);
}

py::object chunkToPython(const qzDataChunk<CoreSpectrumWave>& c, bool timestamped, bool) {
  return wavesToPython(c, timestamped);
}

py::object chunkToPython(const qzDataChunk<CoreSweeperWave>& c, bool timestamped, bool) {
  return wavesToPython(c, timestamped);
}

}  // namespace vorlix
