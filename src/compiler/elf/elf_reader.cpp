#include "compiler/elf/elf_reader.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <gelf.h>
#include <libelf.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "compiler/elf/elf_error.h"

namespace vorlix::compiler {
namespace {

// Reads the whole file, or nothing when it cannot be opened or read. The buffer
// starts at the file's size (one byte more, to see the end) and grows with what
// the file really holds.
bool readFile(const std::string& path, std::vector<char>& bytes) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    return false;
  }
  struct stat status {};
  const bool regular = ::fstat(fd, &status) == 0 && S_ISREG(status.st_mode);
  bool ok = true;
  size_t used = 0;
  bytes.resize(regular ? static_cast<size_t>(status.st_size) + 1 : 4096);
  for (;;) {
    if (used == bytes.size()) {
      bytes.resize(bytes.size() * 2);
    }
    const ssize_t n = ::read(fd, bytes.data() + used, bytes.size() - used);
    if (n < 0 && errno == EINTR) {
      continue;
    }
    if (n < 0) {
      ok = false;
      break;
    }
    if (n == 0) {
      break;
    }
    used += static_cast<size_t>(n);
  }
  ::close(fd);
  bytes.resize(used);
  bytes.shrink_to_fit();
  return ok;
}

// Up to `size` bytes from the start of the file; 0 when it cannot be opened.
size_t readPrefix(const std::string& path, char* bytes, size_t size) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    return 0;
  }
  size_t got = 0;
  while (got < size) {
    const ssize_t n = ::read(fd, bytes + got, size - got);
    if (n < 0 && errno == EINTR) {
      continue;
    }
    if (n <= 0) {
      break;
    }
    got += static_cast<size_t>(n);
  }
  ::close(fd);
  return got;
}

// Only 32-bit little-endian files are read.
void checkIdent(const char* ident, size_t size) {
  if (size <= EI_DATA || ident[EI_CLASS] != ELFCLASS32 || ident[EI_DATA] != ELFDATA2LSB) {
    throw elfError("Unsupported binary file format\n");
  }
}

bool hasElfMagic(const std::vector<char>& bytes) {
  return bytes.size() >= SELFMAG && std::memcmp(bytes.data(), ELFMAG, SELFMAG) == 0;
}

ElfException notValid(const std::string& name) { return elfError("'" + name + "' is not a valid ELF file"); }

}  // namespace

struct ElfReader::Image {
  std::vector<char> bytes;
  Elf* elf = nullptr;
  ~Image() {
    if (elf) {
      elf_end(elf);
    }
  }
};

bool isElfFile(const std::string& path) {
  char magic[SELFMAG];
  return readPrefix(path, magic, SELFMAG) == SELFMAG && std::memcmp(magic, ELFMAG, SELFMAG) == 0;
}

ElfReader::ElfReader(const std::string& path) : image_(std::make_unique<Image>()) {
  // The identification first, so that no other kind of file is read whole.
  char ident[EI_NIDENT];
  const size_t got = readPrefix(path, ident, EI_NIDENT);
  if (got < SELFMAG || std::memcmp(ident, ELFMAG, SELFMAG) != 0) {
    throw notValid(path);
  }
  checkIdent(ident, got);
  if (!readFile(path, image_->bytes) || !hasElfMagic(image_->bytes)) {
    throw notValid(path);
  }
  load(path);
}

ElfReader::ElfReader(std::vector<char> image, const std::string& name) : image_(std::make_unique<Image>()) {
  image_->bytes = std::move(image);
  if (!hasElfMagic(image_->bytes)) {
    throw notValid(name);
  }
  load(name);
}

ElfReader::~ElfReader() = default;

void ElfReader::load(const std::string& name) {
  startLibelf();
  std::vector<char>& bytes = image_->bytes;
  checkIdent(bytes.data(), bytes.size());
  image_->elf = elf_memory(bytes.data(), bytes.size());
  Elf* elf = image_->elf;
  const Elf32_Ehdr* header = elf && elf_kind(elf) == ELF_K_ELF ? elf32_getehdr(elf) : nullptr;
  if (!header) {
    throw elfError("Unsupported binary file format\n");
  }

  // libelf reads a section header table that does not fit in the file as none,
  // and hands out its entries where they lie in the image: they must be aligned.
  size_t count = 0;
  size_t namesIndex = 0;
  if (header->e_shoff % alignof(Elf32_Shdr) != 0 || elf_getshdrnum(elf, &count) != 0 ||
      (header->e_shnum != 0 && count != header->e_shnum) ||
      (count != 0 && elf_getshdrstrndx(elf, &namesIndex) != 0)) {
    throw notValid(name);
  }
  sections_.reserve(count);
  for (size_t index = 0; index < count; ++index) {
    Elf_Scn* scn = elf_getscn(elf, index);
    const Elf32_Shdr* shdr = scn ? elf32_getshdr(scn) : nullptr;
    if (!shdr) {
      throw notValid(name);
    }
    Section section;
    const char* text = index == 0 ? "" : elf_strptr(elf, namesIndex, shdr->sh_name);
    if (!text) {
      throw notValid(name);
    }
    section.name_ = text;
    section.type_ = shdr->sh_type;
    section.flags_ = shdr->sh_flags;
    section.address_ = shdr->sh_addr;
    section.size_ = shdr->sh_size;
    if (shdr->sh_type != SHT_NOBITS && shdr->sh_type != SHT_NULL && shdr->sh_size != 0) {
      // libelf checks that the data lies inside the image.
      const Elf_Data* data = elf_rawdata(scn, nullptr);
      if (!data || !data->d_buf || data->d_size != shdr->sh_size) {
        throw notValid(name);
      }
      section.data_ = static_cast<const char*>(data->d_buf);
    }
    sections_.push_back(std::move(section));
  }
  for (const Section& section : sections_) {
    if (section.name_ == ".text") {
      text_ = &section;
    }
    if (section.name_.rfind(".wf", 0) == 0) {
      waveSections_.push_back(&section);
    }
  }
}

const ElfReader::Section& ElfReader::getSection(const std::string& name) const {
  for (const Section& section : sections_) {
    if (section.name_ == name) {
      return section;
    }
  }
  throw elfError("section '" + name + "' not found");
}

std::vector<uint8_t> ElfReader::sectionBytes(const std::string& name) const {
  const Section& section = getSection(name);
  if (!section.data_) {
    return {};
  }
  const auto* begin = reinterpret_cast<const uint8_t*>(section.data_);
  return std::vector<uint8_t>(begin, begin + section.size_);
}

std::string ElfReader::sectionText(const std::string& name) const {
  const Section& section = getSection(name);
  return section.data_ ? std::string(section.data_, section.size_) : std::string();
}

}  // namespace vorlix::compiler
