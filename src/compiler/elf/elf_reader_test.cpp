/*
 * Builds images with ElfWriter, stores them in a temporary folder and reads them back with
 * ElfReader. One test offers spoiled images and files of other kinds, and compares both the quick
 * answer of isElfFile and the exact exception text. The other checks which section is found when
 * names repeat or only resemble each other.
 */
#include "compiler/elf/elf_reader.h"

#include <elf.h>
#include <gtest/gtest.h>

#include <cstring>
#include <filesystem>
#include <fstream>

#include "compiler/elf/elf_writer.h"
#include "compiler/frame/compiler_exceptions.h"
#include "foundation/testsupport/expect_throw.h"
#include "foundation/testsupport/log_capture.h"

namespace vorlix::compiler {
namespace {

class ElfReaderTest : public ::testing::Test {
 protected:
  std::string write(const std::string& name, const std::vector<char>& bytes) {
    const std::string path = folder.path() + "/" + name;
    std::ofstream(path, std::ios::binary).write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
    return path;
  }
  std::string write(const std::string& name, const std::string& text) {
    return write(name, std::vector<char>(text.begin(), text.end()));
  }

  // Sections named in order, each holding its own name.
  static std::vector<char> image(const std::vector<std::string>& names) {
    ElfWriter writer(ET_EXEC);
    for (const std::string& name : names) {
      writer.addSection(name, name);
    }
    return writer.bytes();
  }

  const testing::TemporaryDirectory folder;
};

TEST_F(ElfReaderTest, FilesThatAreNoUsableElfImage) {
  std::vector<char> bigEndian = image({".text"});
  // One identification byte is enough: the reader refuses the byte order before it reads the rest
  // of the file.
  bigEndian[EI_DATA] = ELFDATA2MSB;
  std::vector<char> damaged = image({".text"});
  damaged.resize(damaged.size() - 8);  // the section header table runs past the end
  // The section header table one byte further on, where libelf would hand out
  // misaligned entries.
  std::vector<char> misaligned = image({".text"});
  Elf32_Ehdr header{};
  // Copied out and back, because the bytes of a char vector must not be accessed as if they were
  // an Elf32_Ehdr object.
  std::memcpy(&header, misaligned.data(), sizeof header);
  // The table itself stays whole and e_shoff follows it, but the offset is no longer a multiple of
  // the entry's alignment.
  misaligned.insert(misaligned.begin() + header.e_shoff, '\0');
  ++header.e_shoff;
  std::memcpy(misaligned.data(), &header, sizeof header);
  std::filesystem::create_directory(folder.path() + "/folder");

  const std::string notValid = "' is not a valid ELF file";
  const std::string unsupported = "ELF Exception: Unsupported binary file format\n";
  struct Case {
    std::string path;
    // The expected answer of isElfFile, which looks at the first four bytes only, so damaged and
    // unsupported images still give true.
    bool elfMagic;
    std::string text;
  };
  const std::string missing = folder.path() + "/missing";
  const std::string textFile = write("text", "% Time (s), 1\n0, 0.5\n");
  // The literal is split because E is a hex digit and would otherwise be read as part of the
  // escape. The three bytes are one short of the magic.
  const std::string shortFile = write("short", "\x7f" "EL");
  // A folder can be opened for reading but not read, so the reader gets no bytes and reports it as
  // not valid.
  const std::string folderPath = folder.path() + "/folder";
  const std::string damagedFile = write("damaged", damaged);
  const std::string misalignedFile = write("misaligned", misaligned);
  const Case cases[] = {
      {missing, false, "ELF Exception: '" + missing + notValid},
      {textFile, false, "ELF Exception: '" + textFile + notValid},
      {shortFile, false, "ELF Exception: '" + shortFile + notValid},
      {folderPath, false, "ELF Exception: '" + folderPath + notValid},
      {damagedFile, true, "ELF Exception: '" + damagedFile + notValid},
      {misalignedFile, true, "ELF Exception: '" + misalignedFile + notValid},
      {"/proc/self/exe", true, unsupported},  // this 64-bit test program
      {write("big", bigEndian), true, unsupported},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path);
    EXPECT_EQ(isElfFile(c.path), c.elfMagic) << c.path;
    VORLIX_EXPECT_THROW_TEXT(ElfReader{c.path}, ElfException, c.text);
  }
}

TEST_F(ElfReaderTest, SectionsByExactName) {
  // The null section and one more come before the named ones, so the first name is at index 2; the
  // second .text, sixth in this list, is at 7.
  const ElfReader reader(write("image", image({".text", ".wf", ".wf_a", ".dd_a", ".w", ".text", ".wfb", ".wf_a"})));
  // The last ".text" is the program.
  EXPECT_EQ(reader.textSection(), &reader.sections()[7]);
  std::vector<std::string> waves;
  for (const ElfReader::Section* section : reader.waveSections()) {
    waves.push_back(section->name());
  }
  // The prefix alone decides: .wf itself and .wfb belong, .w does not, and a repeated name is
  // kept.
  EXPECT_EQ(waves, (std::vector<std::string>{".wf", ".wf_a", ".wfb", ".wf_a"}));
  // The first section of a name.
  EXPECT_EQ(&reader.getSection(".wf_a"), &reader.sections()[4]);
  EXPECT_EQ(reader.sectionText(".dd_a"), ".dd_a");
  EXPECT_EQ(reader.sectionBytes(".w"), (std::vector<uint8_t>{'.', 'w'}));
  // Near misses: a mere prefix, an unknown name, a missing dot and a trailing blank.
  for (const std::string name : {".wf_", ".x", "wf_a", ".text "}) {
    VORLIX_EXPECT_THROW_TEXT(reader.getSection(name), ElfException, "ELF Exception: section '" + name + "' not found");
    VORLIX_EXPECT_THROW_TEXT(reader.sectionText(name), ElfException, "ELF Exception: section '" + name + "' not found");
  }

  const ElfReader empty(write("empty", image({})));
  EXPECT_EQ(empty.textSection(), nullptr);
  EXPECT_TRUE(empty.waveSections().empty());
}

}  // namespace
}  // namespace vorlix::compiler
