// Fuzzes the waveform cache's files: the input is an ELF file, read by the ELF
// reader and, as the cache file of an index entry, by a cache lookup. A hit must
// give a whole waveform of 1 to 65535 channels with a marker per sample; anything
// else is a miss (or an ElfException from the reader alone).
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "compiler/builtins/cached_parser.h"
#include "compiler/elf/elf_reader.h"
#include "compiler/frame/compiler_exceptions.h"
#include "foundation/testsupport/fuzz_files.h"

namespace {

using namespace vorlix;
using namespace vorlix::compiler;
namespace fs = std::filesystem;

constexpr uint64_t kLimit = 1 << 20;
const CachedParser::Key kKey{1, 2, 3, 4, 5};

// A cache folder whose index lists kKey; its cache file is rewritten per input.
struct Folder {
  Folder() {
    cache = root.path() / "cache";
    CachedParser parser(kLimit, cache.string());
    Waveform::File file;
    file.path = "/";  // exists, and is older than any cache file
    parser.store(file, kKey, 1, {0}, 0, {0.5}, {0});
    std::ifstream in(cache / "index", std::ios::binary);
    index.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    if (index.empty()) __builtin_trap();
  }
  testing::FuzzFolder root{"cached_parser_file_fuzz"};
  fs::path cache;
  std::string index;
};

void readAll(const ElfReader& reader) {
  volatile uint8_t sink = 0;
  for (const ElfReader::Section& section : reader.sections()) {
    if (section.data()) {
      for (uint32_t i = 0; i < section.size(); i += 64) sink = sink + static_cast<uint8_t>(section.data()[i]);
      if (section.size() != 0) sink = sink + static_cast<uint8_t>(section.data()[section.size() - 1]);
    }
  }
  for (const ElfReader::Section* section : reader.waveSections()) {
    if (section->name().rfind(".wf", 0) != 0) __builtin_trap();
  }
  if (reader.textSection() && reader.textSection()->name() != ".text") __builtin_trap();
  (void)sink;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static Folder folder;
  const char* bytes = reinterpret_cast<const char*>(data);
  try {
    readAll(ElfReader(std::vector<char>(bytes, bytes + size), "input"));
  } catch (const vorlix::ElfException&) {
  }

  fs::create_directories(folder.cache);
  std::ofstream(folder.cache / "index", std::ios::binary | std::ios::trunc) << folder.index;
  const fs::path file = folder.cache / ("csv" + CachedParser::keyToString(kKey) + ".wave");
  std::ofstream(file, std::ios::binary | std::ios::trunc).write(bytes, static_cast<std::streamsize>(size));
  CachedParser parser(kLimit, folder.cache.string());
  parser.isStale(file.string());
  const CachedParser::CachedWave wave = parser.load(kKey);
  if (!wave.samples.empty()) {
    const size_t channels = wave.channels;
    if (channels == 0 || wave.markerBits.size() != channels || wave.markers.size() != wave.samples.size() ||
        wave.samples.size() % channels != 0 || parser.entries().count(kKey) == 0) {
      __builtin_trap();
    }
  } else {
    // A hit without samples keeps its entry and marker bits; a miss drops both.
    const bool kept = parser.entries().count(kKey) != 0;
    if (kept == wave.markerBits.empty() || !wave.markers.empty()) __builtin_trap();
  }
  return 0;
}
