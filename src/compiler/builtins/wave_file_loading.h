// Reading the samples of a file waveform (a text wave file registered with
// Wavetable::addWaveformFile): from the waveform cache when it holds a copy of
// the file's contents, else by the text wave reader (csv_wave_reader.h), whose
// result is then handed to the cache. Used by the compiling thread.
#pragma once

#include <cstdint>

namespace vorlix::compiler {

class CachedParser;
struct Waveform;
enum class AwgDeviceType : uint32_t;

// Fills the waveform's samples, markers, marker_bits, channels and length from
// its file (the waveform must have a Waveform::File); the file record keeps the
// cache key of the contents. On a cache hit the file is only read for its key; a
// cached copy of more than maxValues sample values is not taken, the file is
// read and refused. Throws CsvException when the file cannot be read or parsed
// or holds more than maxValues sample values (nothing is cached then), and
// std::filesystem::filesystem_error when an unusable cache file cannot be
// deleted.
void loadWaveformFile(CachedParser& parser, Waveform& waveform, AwgDeviceType deviceType, uint64_t maxValues);

}  // namespace vorlix::compiler
