// One chunk of node data as one Python object, per sample type: a dictionary of
// per-sample arrays, a bare array, or a list with one entry per wave, vector,
// reply, tree change or text.
//
// `timestamped` is the node's timestamped flag; `debug` adds the raw extra
// header to vector dictionaries. Called on a Python thread holding the
// interpreter lock; the chunk is only read. Failures: see chunk_dict.h; a scope
// wave whose channel count or sample count does not match its data and an
// unknown vector element type raise QZException.
#pragma once

#include <pybind11/pybind11.h>

#include <cstdint>
#include <memory>
#include <string>

#include "nodedata/qz_data_chunk.h"

namespace vorlix {

struct ChunkHeader;
struct CoreDouble;
struct CoreInteger;
struct CoreComplex;
struct CoreDemodSample;
struct CoreAuxInSample;
struct CoreDioSample;
struct CoreCounterSample;
struct CoreTriggerSample;
struct CoreImpedanceSample;
struct CoreAsyncReply;
struct CoreTreeChange;
struct CoreString;
class CoreScopeWave;
class CorePwaWave;
class CoreSweeperWave;
class CoreSpectrumWave;
class CoreAdvisorWave;
class CoreVectorData;
class DorvanWaveformVectorData;
class DorvanResultLoggerVectorData;
class DorvanScopeVectorData;
class DorvanDemodulatorVectorData;

// Sample streams and scalar values (dictionaries, arrays and lists).
pybind11::object chunkToPython(const qzDataChunk<CoreDemodSample>& chunk, bool timestamped, bool debug);
pybind11::object chunkToPython(const qzDataChunk<CoreAuxInSample>& chunk, bool timestamped, bool debug);
pybind11::object chunkToPython(const qzDataChunk<CoreDioSample>& chunk, bool timestamped, bool debug);
pybind11::object chunkToPython(const qzDataChunk<CoreImpedanceSample>& chunk, bool timestamped, bool debug);
pybind11::object chunkToPython(const qzDataChunk<CoreCounterSample>& chunk, bool timestamped, bool debug);
pybind11::object chunkToPython(const qzDataChunk<CoreTriggerSample>& chunk, bool timestamped, bool debug);
pybind11::object chunkToPython(const qzDataChunk<CoreComplex>& chunk, bool timestamped, bool debug);
pybind11::object chunkToPython(const qzDataChunk<CoreDouble>& chunk, bool timestamped, bool debug);
pybind11::object chunkToPython(const qzDataChunk<CoreInteger>& chunk, bool timestamped, bool debug);
pybind11::object chunkToPython(const qzDataChunk<CoreString>& chunk, bool timestamped, bool debug);
pybind11::object chunkToPython(const qzDataChunk<uint64_t>& chunk, bool timestamped, bool debug);
pybind11::object chunkToPython(const qzDataChunk<std::string>& chunk, bool timestamped, bool debug);
pybind11::object chunkToPython(const qzDataChunk<CoreTreeChange>& chunk, bool timestamped, bool debug);
pybind11::object chunkToPython(const qzDataChunk<CoreAsyncReply>& chunk, bool timestamped, bool debug);

// Waves (a list with one dictionary per wave).
pybind11::object chunkToPython(const qzDataChunk<CorePwaWave>& chunk, bool timestamped, bool debug);
pybind11::object chunkToPython(const qzDataChunk<CoreScopeWave>& chunk, bool timestamped, bool debug);
pybind11::object chunkToPython(const qzDataChunk<CoreAdvisorWave>& chunk, bool timestamped, bool debug);
pybind11::object chunkToPython(const qzDataChunk<CoreSpectrumWave>& chunk, bool timestamped, bool debug);
pybind11::object chunkToPython(const qzDataChunk<CoreSweeperWave>& chunk, bool timestamped, bool debug);

// Vectors (a list with one dictionary per vector value).
pybind11::object chunkToPython(const qzDataChunk<CoreVectorData>& chunk, bool timestamped, bool debug);
pybind11::object chunkToPython(const qzDataChunk<DorvanWaveformVectorData>& chunk, bool timestamped, bool debug);
pybind11::object chunkToPython(const qzDataChunk<DorvanResultLoggerVectorData>& chunk, bool timestamped, bool debug);
pybind11::object chunkToPython(const qzDataChunk<DorvanScopeVectorData>& chunk, bool timestamped, bool debug);
pybind11::object chunkToPython(const qzDataChunk<DorvanDemodulatorVectorData>& chunk, bool timestamped, bool debug);

// One wave as its dictionary ("header" first when the chunk header asks for it).
pybind11::dict waveToPython(const CorePwaWave& wave, const std::shared_ptr<ChunkHeader>& header);
pybind11::dict waveToPython(const CoreScopeWave& wave, const std::shared_ptr<ChunkHeader>& header, bool timestamped);
pybind11::dict waveToPython(const CoreAdvisorWave& wave, const std::shared_ptr<ChunkHeader>& header);
pybind11::dict waveToPython(const CoreSpectrumWave& wave, const std::shared_ptr<ChunkHeader>& header);
pybind11::dict waveToPython(const CoreSweeperWave& wave, const std::shared_ptr<ChunkHeader>& header);

// One vector value as its dictionary: "timestamp", "flags", "vector" and, with
// `debug`, "rawheader" and "rawheaderversion".
pybind11::dict vectorDataToPython(const CoreVectorData& value, const std::shared_ptr<ChunkHeader>& header,
                                  bool debug);
// The same with "vector" holding the scaled "x" and "y" arrays of the records.
pybind11::dict demodulatorVectorDataToPython(const DorvanDemodulatorVectorData& value,
                                             const std::shared_ptr<ChunkHeader>& header, bool debug);

// The single samples of getSample, getAuxInSample and getDIO (numbers as
// one-element arrays, no header, no loss flags).
pybind11::dict sampleToPython(const CoreDemodSample& sample);
pybind11::dict sampleToPython(const CoreAuxInSample& sample);
pybind11::dict sampleToPython(const CoreDioSample& sample);

}  // namespace vorlix
