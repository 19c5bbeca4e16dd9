// Waveform: one waveform of a compilation, from a wave file, handed over as data
// by the compile driver, or generated while the program is evaluated. Records are
// shared (std::shared_ptr) by the Wavetable, the evaluator's values and the
// scheduling nodes, so a change through one holder is seen by all. The last six
// fields have the meaning and layout of a Signal.
//
// Who writes what: the Wavetable creates and copies records and, after
// evaluation, sets index, length, alignment, allocationSize, address and cached;
// the evaluator sets function, useCount and modified; the built-ins set used and
// play_config; the prefetch scheduler owns schedulerFlag, schedulerMark and
// fixedAllocation. Used by the compiling thread only.
#pragma once

#include <boost/property_tree/ptree_fwd.hpp>

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "compiler/frame/value.h"

namespace vorlix::compiler {

struct DeviceConstants;
class RawWave;
enum class SampleFormat : int32_t;

// The most sample values (frames times channels) one waveform may hold on any
// target: 2 GiB of 16-bit words. A target's own bound is lower
// (Wavetable::maxSampleValues).
inline constexpr uint64_t kMaxWaveformSampleValues = uint64_t{1} << 30;

struct Waveform {
  // The file a waveform comes from, shared by the waveform and its copies. The
  // fields after path are set and read by the wave file loading.
  struct File {
    std::string path;  // as the compile driver passed it, UTF-8
    int32_t layout = 0;
    int32_t byColumn = 1;
    int32_t integerValues = 1;
    std::vector<uint32_t> key;
  };

  // A record with every field at its initial value; alignment and minLength come
  // from the constants, which must outlive the record.
  Waveform(std::string name, int32_t kind, const DeviceConstants& deviceConstants);

  // Initialised: it has a file or was made by a waveform function.
  bool initialised() const noexcept { return file != nullptr || !functionName.empty(); }
  // A placeholder gets zero samples and markers up to channels × length entries
  // and stays a placeholder; any other waveform is left as it is.
  void materialize();
  // Bytes the waveform occupies in wave memory: 0 for length 0, else the low 32
  // bits of length rounded up to the granularity, at least the device's minimum
  // length, times channels times bits per sample, in whole bytes.
  uint32_t getSizeBytes() const;
  // The encoder of the samples for the device's raw format: zero bytes for a
  // placeholder, RawWaveBrastow16 for format 1, RawWaveFiorel otherwise.
  std::unique_ptr<RawWave> makeRawWave(SampleFormat format) const;
  // The waveform's entry of the waveform index: name, filename, function,
  // channels, marker_bits, length, timestamp and play_config, all as texts.
  boost::property_tree::ptree toIndexEntry() const;
  // Marker bits every channel is written with: 0, 1 or 2, from the OR of the
  // channels' marker bits.
  int32_t markerBitCount() const noexcept;
  // The channel count becomes n; marker_bits gets n bytes (new ones repeat the
  // last byte, or 0) and length is the sample count over n (0 without channels).
  void setChannels(uint16_t n);
  // Takes the sample data of a file: one channel per marker_bits byte, not a
  // placeholder, length the sample count over the channels (0 without channels).
  void setData(std::vector<double> newSamples, std::vector<uint8_t> newMarkers, std::vector<uint8_t> newMarkerBits);

  std::string name;
  int32_t kind;                  // 0 file, 1 data, 2 generated
  std::string function;          // text of the call that made it; "function" in the index
  std::shared_ptr<File> file;    // kinds 0 and 1
  bool used = false;             // marked for load
  bool schedulerFlag = false;    // the prefetch scheduler's; initialised and copied here
  uint32_t address = 0;          // wave memory address, set by the allocation
  std::string functionName;      // generated: the waveform function; "filler" for fillers
  std::vector<Value> arguments;  // generated: the function's arguments
  std::vector<uint32_t> extraValues;  // copied with the waveform, read by nothing here
  int32_t useCount = 1;          // program values referring to it
  bool modified = false;         // single samples were assigned; never reused then
  bool schedulerMark = false;    // the prefetch scheduler's; initialised and copied here
  bool notUnique = false;        // another waveform was registered under the name
  int32_t play_config = 0;       // the play configuration word
  uint32_t alignment;            // bytes; the allocation may raise it to the cache line size
  uint32_t allocationSize = 0;   // bytes, a multiple of 64
  bool fixedAllocation = false;  // must stay resident in the cache (FIFO allocation)
  bool cached = false;           // its first cache lines were free when it was placed
  int32_t line = -1;             // source line a generated waveform was made at
  int32_t index = -1;            // wave index, -1 for none
  uint32_t minLength;            // minimum length in samples
  const DeviceConstants& deviceConstants;
  std::vector<double> samples;       // channels interleaved
  std::vector<uint8_t> markers;      // one per sample, bits 0 and 1
  std::vector<uint8_t> marker_bits;  // per channel: the marker bits it uses
  uint16_t channels = 0;
  bool isPlaceholder = false;  // a length without sample data
  uint64_t length = 0;         // samples per channel
};

}  // namespace vorlix::compiler
