// Fuzzes the text wave reader: the input is a wave file, scanned and parsed for a
// device of each sample-word range (types 1 and 2). A file is read or refused
// with a CsvException; what is read must be a whole waveform of at least one
// channel, with a marker per sample and marker bits per channel. Waves are
// bounded as a target bounds them, here at a million sample values, so that a
// short file whose header asks for many channels is refused, not allocated.
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

#include "compiler/builtins/csv_wave_reader.h"
#include "compiler/builtins/waveform.h"
#include "compiler/frame/compiler_exceptions.h"
#include "compiler/frame/device_constants.h"
#include "foundation/testsupport/fuzz_files.h"

namespace {

using namespace vorlix::compiler;

constexpr uint64_t kMaxValues = uint64_t{1} << 20;

void read(const std::string& path, AwgDeviceType type) {
  static const DeviceConstants constants = getDeviceConstants(AwgDeviceType::VeskLI);
  Waveform waveform("w", 0, constants);
  waveform.file = std::make_shared<Waveform::File>();
  waveform.file->path = path;
  try {
    readCsvLayout(readCsvWaveform(waveform), waveform, type, kMaxValues);
  } catch (const CsvException&) {
    return;
  }
  const size_t channels = waveform.channels;
  if (channels == 0 || waveform.marker_bits.size() != channels || waveform.markers.size() != waveform.samples.size() ||
      waveform.samples.size() != channels * waveform.length || waveform.samples.size() > kMaxValues) {
    __builtin_trap();
  }
  for (size_t i = 0; i < waveform.markers.size(); ++i) {
    if ((waveform.markers[i] & ~waveform.marker_bits[i % channels]) != 0) __builtin_trap();
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static vorlix::testing::FuzzMemoryFile file("csv_wave_reader_fuzz");
  const std::string& path = file.write(data, size);
  read(path, AwgDeviceType::VeskLI);
  read(path, AwgDeviceType::Pralo);
  return 0;
}
