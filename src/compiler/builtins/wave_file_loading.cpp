#include "compiler/builtins/wave_file_loading.h"

#include <utility>

#include "compiler/builtins/cached_parser.h"
#include "compiler/builtins/csv_wave_reader.h"
#include "compiler/builtins/waveform.h"

namespace vorlix::compiler {

void loadWaveformFile(CachedParser& parser, Waveform& waveform, AwgDeviceType deviceType, uint64_t maxValues) {
  Waveform::File& file = *waveform.file;
  if (file.key.empty()) {
    // Empty again while the cache is off: asked anew on every load.
    file.key = parser.fileKey(file);
  }
  CachedParser::CachedWave cached = parser.load(file.key);
  // A copy beyond this target's bound (cached for a larger one) is refused by the reader.
  if (!cached.samples.empty() && cached.samples.size() <= maxValues) {
    waveform.setData(std::move(cached.samples), std::move(cached.markers), std::move(cached.markerBits));
    return;
  }
  const std::vector<std::string> lines = readCsvWaveform(waveform);
  readCsvLayout(lines, waveform, deviceType, maxValues);
  parser.store(file, file.key, waveform.channels, waveform.marker_bits, waveform.play_config, waveform.samples,
               waveform.markers);
}

}  // namespace vorlix::compiler
