// ElfWriter: builds one 32-bit little-endian ELF image in memory and writes it to
// a stream or a file. The compile driver writes its program images with it
// (type 2), the waveform cache its cache files (type 3).
//
// Sections and segments keep the order of the calls that added them. At save the
// image is laid out explicitly: ELF header, program header table, the section
// data in section order (each at its alignment) and the section header table
// last; section 1 is ".shstrtab". A section that belongs to a segment gets its
// address from the segment. The image is written with libelf.
//
// Made, filled and saved by one caller on one thread; different writers are
// independent.
#pragma once

#include <cstdint>
#include <iosfwd>
#include <memory>
#include <string>
#include <vector>

#include "compiler/builtins/raw_wave.h"

namespace vorlix::compiler {

struct Waveform;
enum class SampleFormat : int32_t;

class ElfWriter {
 public:
  // A new image with the header's object file type, machine none, OS ABI 0 and
  // entry 0.
  explicit ElfWriter(uint16_t type);
  ~ElfWriter();
  ElfWriter(const ElfWriter&) = delete;
  ElfWriter& operator=(const ElfWriter&) = delete;

  // The entry point written at save, and the load address of a program added
  // from now on.
  void setEntry(uint32_t value) noexcept { entry_ = value; }
  uint64_t entry() const noexcept { return entry_; }

  // ".text" (PROGBITS, memory and executable, alignment 64) with the words in
  // little-endian order, in a PT_LOAD segment at the entry with flags R and X
  // and alignment 64.
  void addProgram(const std::vector<uint32_t>& words);
  // A section (PROGBITS, no flags, alignment 4, in no segment) holding a copy of
  // size bytes from data.
  void addSection(const void* data, uint32_t size, const std::string& name);
  void addSection(const std::string& text, const std::string& name);
  // One waveform in a PT_LOAD segment of its own (flags R, the waveform's
  // alignment) at its address minus gap: gap zero bytes as ".dd_<name>" (unless
  // gap is 0), then its raw samples as ".wf_<name>". A mapped placeholder gets a
  // NOBITS ".wf_<name>" instead, so the segment has no bytes in the file.
  // Returns the encoder of the samples; the image keeps its own copy of them.
  std::unique_ptr<RawWave> addWaveSection(const Waveform& waveform, SampleFormat format, bool mapped, uint32_t gap);

  // The bytes save writes for what was added so far, without building the image.
  uint64_t size() const;
  // Writes the image; false when the stream is not good before or after. Throws
  // ElfException when libelf cannot build the image.
  bool save(std::ostream& stream) const;
  // Writes the image to a new or truncated file; false when the file cannot be
  // opened or written.
  bool save(const std::string& path) const;
  // The image's bytes.
  std::vector<char> bytes() const;

 private:
  struct Section {
    std::string name;
    uint32_t type;
    uint32_t flags;
    uint32_t alignment;
    std::vector<uint8_t> bytes;  // empty for NOBITS
    uint64_t size;               // bytes in memory
    int32_t segment = -1;        // index into segments_, -1 for none
  };
  struct Segment {
    uint32_t address;
    uint32_t flags;
    uint32_t alignment;
  };

  struct Layout;
  // Where save puts the header, the program headers, every section and the
  // section headers.
  Layout layout() const;
  int32_t addSegment(uint32_t address, uint32_t flags, uint32_t alignment);

  uint16_t type_;
  uint64_t entry_ = 0;
  std::vector<Section> sections_;
  std::vector<Segment> segments_;
};

}  // namespace vorlix::compiler
