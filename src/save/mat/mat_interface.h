// MATInterface: converts one chunk of node data into the MAT element that stands
// for it in a saved file (a structure of arrays, a structure array of waves, a
// cell of texts ...), and builds the pieces every chunk structure shares: the
// header structure, the status structure, texts and scalars.
//
// The arrays of sample fields, wave samples, columns and vector payloads are
// MATColumn elements: they hold no copy of the values but read them from the
// chunk when the element is written, so the chunk must outlive the element and
// stay unchanged until then; the small fields are copied. The chunk is not
// changed. Conversions run on the thread that saves and take no lock.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "nodedata/qz_data_chunk.h"

namespace vorlix {

class MATBase;
struct ChunkHeader;
struct ContinuousTime;
struct CoreAsyncReply;
struct CoreAuxInSample;
struct CoreComplex;
struct CoreCounterSample;
struct CoreDemodSample;
struct CoreDioSample;
struct CoreDouble;
struct CoreImpedanceSample;
struct CoreInteger;
struct CoreString;
struct CoreTreeChange;
struct CoreTriggerSample;
class CoreAdvisorWave;
class CorePwaWave;
class CoreScopeWave;
class CoreSpectrumWave;
class CoreSweeperWave;
class CoreVectorData;

class MATInterface {
 public:
  // Structures of arrays over all samples (shaped by the chunk's grid where the
  // sample type uses it), with the chunk's header structure and, for the streamed
  // sample types, its status structure under "time".
  MATInterface(const qzDataChunk<CoreAsyncReply>& chunk, bool timestamped);
  MATInterface(const qzDataChunk<CoreAuxInSample>& chunk, bool timestamped);
  MATInterface(const qzDataChunk<CoreComplex>& chunk, bool timestamped);
  MATInterface(const qzDataChunk<CoreCounterSample>& chunk, bool timestamped);
  MATInterface(const qzDataChunk<CoreDemodSample>& chunk, bool timestamped);
  MATInterface(const qzDataChunk<CoreDioSample>& chunk, bool timestamped);
  MATInterface(const qzDataChunk<CoreDouble>& chunk, bool timestamped);
  MATInterface(const qzDataChunk<CoreImpedanceSample>& chunk, bool timestamped);
  MATInterface(const qzDataChunk<CoreInteger>& chunk, bool timestamped);

  // Waves: a 1 x n structure array, element k describing wave k. A timestamped
  // scope wave whose sample format is 3 throws QZException "Not supported scope
  // sample format " + sampleformat.
  MATInterface(const qzDataChunk<CorePwaWave>& chunk, bool timestamped);
  MATInterface(const qzDataChunk<CoreScopeWave>& chunk, bool timestamped);
  MATInterface(const qzDataChunk<CoreAdvisorWave>& chunk, bool timestamped);
  MATInterface(const qzDataChunk<CoreSpectrumWave>& chunk, bool timestamped);
  MATInterface(const qzDataChunk<CoreSweeperWave>& chunk, bool timestamped);

  // Texts, tree changes, triggers, vectors and plain unsigned values.
  MATInterface(const qzDataChunk<CoreString>& chunk, bool timestamped);
  MATInterface(const qzDataChunk<std::string>& chunk, bool timestamped);
  MATInterface(const qzDataChunk<CoreTreeChange>& chunk, bool timestamped);
  MATInterface(const qzDataChunk<CoreTriggerSample>& chunk, bool timestamped);
  MATInterface(const qzDataChunk<CoreVectorData>& chunk, bool timestamped);
  MATInterface(const qzDataChunk<uint64_t>& chunk, bool timestamped);

  // The element of the chunk.
  const std::shared_ptr<MATBase>& element() const noexcept { return element_; }

  // The shared pieces; each element has an empty name.
  // 1 x 1 structure of the 25 header fields (the name with its character
  // references decoded).
  static std::shared_ptr<MATBase> headerStruct(const ChunkHeader& header);
  // 1 x 1 structure of the six status fields; logs a warning for data loss and for
  // an invalid timestamp spacing.
  static std::shared_ptr<MATBase> statusStruct(const ContinuousTime& status);
  static std::shared_ptr<MATBase> text(const std::string& text);
  static std::shared_ptr<MATBase> scalarU8(uint8_t value);
  static std::shared_ptr<MATBase> scalarU32(uint32_t value);
  static std::shared_ptr<MATBase> scalarDouble(double value);
  static std::shared_ptr<MATBase> scalarU64(uint64_t value);
  static std::shared_ptr<MATBase> scalarBool(bool value);

 private:
  std::shared_ptr<MATBase> element_;
};

}  // namespace vorlix
