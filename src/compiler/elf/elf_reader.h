// ElfReader: reads an ELF file written by this system (a program image or a
// waveform cache file) and gives its sections by name. The whole file is read
// into memory when the reader is made; sections point into that copy and stay
// valid while the reader lives.
//
// Every failure is an ElfException ("ELF Exception: " and a detail); no partial
// reader is made. Section types, segments and contents are the callers' to
// check. A reader is used by one thread; readers are independent.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

namespace vorlix::compiler {

// True when the file can be opened and begins with 0x7F "ELF".
bool isElfFile(const std::string& path);

class ElfReader {
 public:
  class Section {
   public:
    const std::string& name() const noexcept { return name_; }
    uint32_t type() const noexcept { return type_; }
    uint32_t flags() const noexcept { return flags_; }
    uint32_t address() const noexcept { return address_; }
    // Bytes the section occupies in memory (a NOBITS section has no data).
    uint32_t size() const noexcept { return size_; }
    // The section's bytes in the file, size() of them; null for NOBITS.
    const char* data() const noexcept { return data_; }

   private:
    friend class ElfReader;
    std::string name_;
    uint32_t type_ = 0;
    uint32_t flags_ = 0;
    uint32_t address_ = 0;
    uint32_t size_ = 0;
    const char* data_ = nullptr;
  };

  // Reads the file (a UTF-8 path). Throws ElfException with "'<path>' is not a
  // valid ELF file" when isElfFile is false or the file's tables are damaged,
  // and "Unsupported binary file format\n" for anything but a 32-bit
  // little-endian file.
  explicit ElfReader(const std::string& path);
  // The same from an image already in memory; `name` stands in for the path.
  ElfReader(std::vector<char> image, const std::string& name);
  ~ElfReader();
  ElfReader(const ElfReader&) = delete;
  ElfReader& operator=(const ElfReader&) = delete;

  // The first section whose name is exactly `name`. Throws ElfException
  // "section '<name>' not found".
  const Section& getSection(const std::string& name) const;
  // The last section named ".text", or null.
  const Section* textSection() const noexcept { return text_; }
  // Sections whose names begin with ".wf", in section order.
  const std::vector<const Section*>& waveSections() const noexcept { return waveSections_; }
  // Every section in order, the null section first.
  const std::vector<Section>& sections() const noexcept { return sections_; }

  // A section's data as bytes or as text. Throw as getSection.
  std::vector<uint8_t> sectionBytes(const std::string& name) const;
  std::string sectionText(const std::string& name) const;

 private:
  struct Image;
  void load(const std::string& name);

  std::unique_ptr<Image> image_;
  std::vector<Section> sections_;
  const Section* text_ = nullptr;
  std::vector<const Section*> waveSections_;
};

}  // namespace vorlix::compiler
