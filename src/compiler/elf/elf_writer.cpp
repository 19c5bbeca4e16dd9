/*
 * Calls that add content append entries to two lists, sections and segments, and a section names
 * its segment by index. Nothing is placed until layout() walks both lists and computes every
 * offset, name position and segment extent. size() returns that result's total, while bytes()
 * hands the same numbers to libelf, which writes into an in-memory file that is then read back.
 * Both save functions end in bytes(). The entry has to be set before the program is added, because
 * the program's segment takes its address from it at that moment.
 */
#include "compiler/elf/elf_writer.h"

#include <gelf.h>
#include <libelf.h>
#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <fstream>
#include <limits>
#include <ostream>

#include "compiler/builtins/raw_wave.h"
#include "compiler/builtins/waveform.h"
#include "compiler/elf/elf_error.h"
#include "compiler/frame/device_constants.h"

namespace vorlix::compiler {
namespace {

// The headers an image with a program and one waveform cannot do without.
static_assert(kLeastImageOverheadBytes == sizeof(Elf32_Ehdr) + 2 * sizeof(Elf32_Phdr) + 4 * sizeof(Elf32_Shdr));

constexpr uint32_t kAlloc = SHF_ALLOC;
constexpr uint32_t kAllocExec = SHF_ALLOC | SHF_EXECINSTR;

// Rounds up to the next multiple, and an alignment of 0 counts as 1, so the division is defined.
// For offset 194 and alignment 64: (194 + 63) / 64 = 4, giving 256.
uint64_t alignUp(uint64_t offset, uint64_t alignment) {
  alignment = std::max<uint64_t>(alignment, 1);
  return (offset + alignment - 1) / alignment * alignment;
}

// A file in memory that libelf writes the image into.
class MemoryFile {
 public:
  MemoryFile() : fd_(::memfd_create("vorlix-elf", MFD_CLOEXEC)) {
    // A throw here means the destructor never runs, so close() is not called with a negative
    // descriptor.
    if (fd_ < 0) {
      throw elfError(std::string("cannot create an image buffer: ") + std::strerror(errno));
    }
  }
  ~MemoryFile() { ::close(fd_); }
  MemoryFile(const MemoryFile&) = delete;
  MemoryFile& operator=(const MemoryFile&) = delete;

  int fd() const noexcept { return fd_; }

  // Reads from explicit positions with pread, so it does not matter where libelf left the file
  // position. A short read continues at the bytes still missing, and reaching the end of the file
  // before size bytes is an error.
  std::vector<char> contents(size_t size) const {
    std::vector<char> bytes(size);
    size_t done = 0;
    while (done < size) {
      const ssize_t n = ::pread(fd_, bytes.data() + done, size - done, static_cast<off_t>(done));
      if (n < 0 && errno == EINTR) {
        continue;
      }
      if (n <= 0) {
        throw elfError("cannot read the image buffer back");
      }
      done += static_cast<size_t>(n);
    }
    return bytes;
  }

 private:
  int fd_;
};

// Lets a unique_ptr own the libelf handle, so it is ended on every way out of bytes(), exceptions
// included.
struct ElfEnd {
  void operator()(Elf* elf) const noexcept { elf_end(elf); }
};

[[noreturn]] void libelfFailed(const char* what) {
  // The argument -1 asks libelf for the message of its most recent error, so this has to run
  // before another libelf call can replace that error.
  throw elfError(std::string(what) + ": " + elf_errmsg(-1));
}

}  // namespace

// The plan of one image, computed afresh from the lists on each call of layout(). The per-section
// vectors run parallel to sections_ and extents runs parallel to segments_, so one index serves
// both.
struct ElfWriter::Layout {
  // Where a segment's sections lie in the file and in memory.
  struct Extent {
    // The largest value stands for "no section yet": the first std::min replaces it, and bytes()
    // recognises an empty segment by it.
    uint64_t offset = std::numeric_limits<uint64_t>::max();
    uint64_t fileEnd = 0;
    uint64_t memoryEnd = 0;
  };

  std::string names;                  // ".shstrtab": its own name first, then every section's
  uint32_t namesName = 0;
  std::vector<uint32_t> nameOffsets;  // per section
  uint64_t programHeaders = 0;
  uint64_t namesOffset = 0;
  std::vector<uint64_t> offsets;  // per section
  std::vector<Extent> extents;    // per segment
  uint64_t sectionHeaders = 0;
  uint64_t imageSize = 0;
};

ElfWriter::ElfWriter(uint16_t type) : type_(type) {}

ElfWriter::~ElfWriter() = default;

// Returns the index that sections store as their segment. Segments are appended and not removed or
// reordered, so the index stays valid and is also the program header's position.
int32_t ElfWriter::addSegment(uint32_t address, uint32_t flags, uint32_t alignment) {
  segments_.push_back({address, flags, alignment});
  return static_cast<int32_t>(segments_.size() - 1);
}

void ElfWriter::addProgram(const std::vector<uint32_t>& words) {
  Section text{".text", SHT_PROGBITS, kAllocExec, 64, {}, 4 * static_cast<uint64_t>(words.size())};
  text.bytes.reserve(text.size);
  for (const uint32_t word : words) {
    // Lowest byte first, whatever the host's byte order: 0x11223344 becomes 44 33 22 11.
    for (int shift = 0; shift < 32; shift += 8) {
      text.bytes.push_back(static_cast<uint8_t>(word >> shift));
    }
  }
  // The entry is copied into the segment here. A later setEntry changes the header's entry point
  // but not this address.
  text.segment = addSegment(static_cast<uint32_t>(entry_), PF_R | PF_X, 64);
  sections_.push_back(std::move(text));
}

void ElfWriter::addSection(const void* data, uint32_t size, const std::string& name) {
  const auto* begin = static_cast<const uint8_t*>(data);
  sections_.push_back({name, SHT_PROGBITS, 0, 4, std::vector<uint8_t>(begin, begin + size), size});
}

void ElfWriter::addSection(const std::string& text, const std::string& name) {
  addSection(text.data(), static_cast<uint32_t>(text.size()), name);
}

std::unique_ptr<RawWave> ElfWriter::addWaveSection(const Waveform& waveform, SampleFormat format, bool mapped,
                                                   uint32_t gap) {
  // The encoder is made even for a mapped placeholder, whose section still needs the encoded size.
  std::unique_ptr<RawWave> raw = waveform.makeRawWave(format);
  const size_t size = raw->size();
  const uint32_t alignment = waveform.alignment;
  // The segment starts gap bytes early so that the samples land on the waveform's address: 0x1000
  // with a gap of 0x40 starts at 0xFC0. This needs a gap no larger than the address and a multiple
  // of the alignment, since the sample section is aligned again after the gap.
  const int32_t segment = addSegment(waveform.address - gap, PF_R, alignment);
  const bool reserveOnly = mapped && waveform.isPlaceholder;
  if (!reserveOnly && gap != 0) {
    sections_.push_back({".dd_" + waveform.name, SHT_PROGBITS, kAlloc, alignment, std::vector<uint8_t>(gap, 0), gap,
                         segment});
  }
  Section wave{".wf_" + waveform.name, SHT_PROGBITS, kAlloc, alignment, {}, size, segment};
  if (reserveOnly) {
    // The section keeps its size but carries no bytes, so it takes memory in the segment and no
    // room in the file.
    wave.type = SHT_NOBITS;
  } else {
    const uint8_t* bytes = raw->data();
    wave.bytes.assign(bytes, bytes + size);
  }
  sections_.push_back(std::move(wave));
  return raw;
}

ElfWriter::Layout ElfWriter::layout() const {
  Layout layout;
  // Section names: ".shstrtab" first, then every section in order.
  std::string& names = layout.names;
  // A string table starts with a zero byte, so name offset 0 is the empty name. ".shstrtab" then
  // sits at 1 and the next name at 11.
  names.assign(1, '\0');
  const auto addName = [&names](const std::string& name) {
    const auto offset = static_cast<uint32_t>(names.size());
    names.append(name).push_back('\0');
    return offset;
  };
  layout.namesName = addName(".shstrtab");
  for (const Section& section : sections_) {
    layout.nameOffsets.push_back(addName(section.name));
  }

  // Header, program headers, section data in order, section headers.
  uint64_t offset = sizeof(Elf32_Ehdr);
  // ELF marks an absent program header table with offset 0.
  layout.programHeaders = segments_.empty() ? 0 : offset;
  offset += segments_.size() * sizeof(Elf32_Phdr);
  layout.namesOffset = offset;
  offset += names.size();
  layout.extents.resize(segments_.size());
  for (const Section& section : sections_) {
    offset = alignUp(offset, section.alignment);
    layout.offsets.push_back(offset);
    // A NOBITS section gets an aligned offset like the others but does not advance it, so the next
    // section may share its position.
    const uint64_t fileSize = section.type == SHT_NOBITS ? 0 : section.size;
    if (section.segment >= 0) {
      Layout::Extent& extent = layout.extents[static_cast<size_t>(section.segment)];
      // The extent grows to cover the segment's sections, padding between them included. File and
      // memory ends are kept apart because a NOBITS section extends just the latter.
      extent.offset = std::min(extent.offset, offset);
      extent.fileEnd = std::max(extent.fileEnd, offset + fileSize);
      extent.memoryEnd = std::max(extent.memoryEnd, offset + section.size);
    }
    offset += fileSize;
  }
  layout.sectionHeaders = alignUp(offset, 4);
  // The two extra headers are the null section 0 and ".shstrtab", neither of which is in
  // sections_.
  layout.imageSize = layout.sectionHeaders + (sections_.size() + 2) * sizeof(Elf32_Shdr);
  return layout;
}

uint64_t ElfWriter::size() const { return layout().imageSize; }

std::vector<char> ElfWriter::bytes() const {
  startLibelf();
  const Layout layout = this->layout();
  const std::string& names = layout.names;
  const std::vector<uint64_t>& offsets = layout.offsets;
  const std::vector<Layout::Extent>& extents = layout.extents;
  const uint64_t sectionHeaders = layout.sectionHeaders;
  // Checked before anything is built, because offsets and sizes are narrowed to 32 bits below, and
  // section counts from SHN_LORESERVE up do not fit the plain header field.
  if (layout.imageSize > std::numeric_limits<uint32_t>::max() || sections_.size() + 2 >= SHN_LORESERVE) {
    throw elfError("the image is too large for a 32-bit ELF file");
  }

  // Declared before the libelf handle so that it is destroyed after it: the descriptor must stay
  // open until elf_end has run.
  MemoryFile file;
  const std::unique_ptr<Elf, ElfEnd> elf(elf_begin(file.fd(), ELF_C_WRITE, nullptr));
  if (!elf) {
    libelfFailed("elf_begin");
  }
  // Makes libelf keep the offsets set here instead of computing its own, so the image matches what
  // size() reports.
  elf_flagelf(elf.get(), ELF_C_SET, ELF_F_LAYOUT);

  Elf32_Ehdr* header = elf32_newehdr(elf.get());
  if (!header) {
    libelfFailed("elf32_newehdr");
  }
  std::memcpy(header->e_ident, ELFMAG, SELFMAG);
  header->e_ident[EI_CLASS] = ELFCLASS32;
  header->e_ident[EI_DATA] = ELFDATA2LSB;
  header->e_ident[EI_VERSION] = EV_CURRENT;
  header->e_ident[EI_OSABI] = ELFOSABI_NONE;
  header->e_type = type_;
  header->e_machine = EM_NONE;
  header->e_version = EV_CURRENT;
  header->e_entry = static_cast<Elf32_Addr>(entry_);
  header->e_phoff = static_cast<Elf32_Off>(layout.programHeaders);
  header->e_shoff = static_cast<Elf32_Off>(sectionHeaders);
  header->e_ehsize = sizeof(Elf32_Ehdr);
  header->e_phentsize = sizeof(Elf32_Phdr);
  header->e_shentsize = sizeof(Elf32_Shdr);
  // The name table is the first section created below, and libelf puts the null section at 0 ahead
  // of it.
  header->e_shstrndx = 1;

  Elf32_Phdr* program = nullptr;
  if (!segments_.empty()) {
    program = elf32_newphdr(elf.get(), segments_.size());
    if (!program) {
      libelfFailed("elf32_newphdr");
    }
  }

  const auto addScn = [&elf](uint32_t name, uint32_t type, uint32_t flags, uint32_t address, uint64_t fileOffset,
                             uint64_t size, uint32_t alignment, const void* bytes) {
    Elf_Scn* scn = elf_newscn(elf.get());
    Elf32_Shdr* shdr = scn ? elf32_getshdr(scn) : nullptr;
    if (!shdr) {
      libelfFailed("elf_newscn");
    }
    shdr->sh_name = name;
    shdr->sh_type = type;
    shdr->sh_flags = flags;
    shdr->sh_addr = address;
    shdr->sh_offset = static_cast<Elf32_Off>(fileOffset);
    shdr->sh_size = static_cast<Elf32_Word>(size);
    shdr->sh_addralign = alignment;
    // NOBITS and empty sections get a header without a data block.
    if (type != SHT_NOBITS && size != 0) {
      Elf_Data* data = elf_newdata(scn);
      if (!data) {
        libelfFailed("elf_newdata");
      }
      // libelf keeps this pointer and does not copy the bytes, so names and sections_ must stay
      // unchanged until elf_update. The cast is needed because d_buf is not const.
      data->d_buf = const_cast<void*>(bytes);
      data->d_size = size;
      data->d_type = ELF_T_BYTE;
      data->d_align = 1;
      data->d_off = 0;
      data->d_version = EV_CURRENT;
    }
  };
  addScn(layout.namesName, SHT_STRTAB, 0, 0, layout.namesOffset, names.size(), 1, names.data());
  for (size_t i = 0; i < sections_.size(); ++i) {
    const Section& section = sections_[i];
    uint32_t address = 0;
    if (section.segment >= 0) {
      const auto s = static_cast<size_t>(section.segment);
      // Distance within the file equals distance within memory: a segment at 0xFC0 whose first
      // section lies at offset 256 gives the section at 320 the address 0x1000.
      address = static_cast<uint32_t>(segments_[s].address + (offsets[i] - extents[s].offset));
    }
    addScn(layout.nameOffsets[i], section.type, section.flags, address, offsets[i], section.size, section.alignment,
           section.bytes.data());
  }

  for (size_t s = 0; s < segments_.size(); ++s) {
    const Layout::Extent& extent = extents[s];
    const bool empty = extent.offset == std::numeric_limits<uint64_t>::max();
    Elf32_Phdr& entry = program[s];
    entry.p_type = PT_LOAD;
    // A segment without sections still needs an offset inside the file, so it points at the
    // section headers with both sizes 0.
    entry.p_offset = static_cast<Elf32_Off>(empty ? sectionHeaders : extent.offset);
    entry.p_vaddr = segments_[s].address;
    entry.p_paddr = segments_[s].address;
    entry.p_filesz = static_cast<Elf32_Word>(empty ? 0 : extent.fileEnd - extent.offset);
    entry.p_memsz = static_cast<Elf32_Word>(empty ? 0 : extent.memoryEnd - extent.offset);
    entry.p_flags = segments_[s].flags;
    entry.p_align = segments_[s].alignment;
  }

  // Returns the size of the whole file, which is how much is read back.
  const off_t written = elf_update(elf.get(), ELF_C_WRITE);
  if (written < 0) {
    libelfFailed("elf_update");
  }
  return file.contents(static_cast<size_t>(written));
}

bool ElfWriter::save(std::ostream& stream) const {
  // Tested before the image is built, so a stream already in error costs no work and returns
  // false.
  if (!stream.good()) {
    return false;
  }
  const std::vector<char> image = bytes();
  stream.write(image.data(), static_cast<std::streamsize>(image.size()));
  // Pushes buffered bytes out now, so that a failed write shows in the state returned below.
  stream.flush();
  return stream.good();
}

bool ElfWriter::save(const std::string& path) const {
  // Opening truncates the file before the image is built, so an exception from bytes() leaves an
  // empty file behind.
  std::ofstream file(path, std::ios::binary | std::ios::trunc);
  if (!file.is_open()) {
    return false;
  }
  return save(file);
}

}  // namespace vorlix::compiler
