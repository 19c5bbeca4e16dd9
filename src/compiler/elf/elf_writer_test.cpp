/*
 * These tests build small images and check them through readers that do not share the writer's
 * code: readelf, a Python script that prints the image as JSON, ElfReader, and the raw ELF header.
 * The fixture supplies waveforms, placeholders and a temporary folder, and saved() turns a filled
 * writer into a path the readers can open. The first test follows one image through three readers,
 * the second varies gap, mapping and placeholder over a table, and the last two cover the entry
 * point and failed saves.
 */
#include "compiler/elf/elf_writer.h"

#include <elf.h>
#include <gtest/gtest.h>

#include <boost/property_tree/json_parser.hpp>
#include <boost/property_tree/ptree.hpp>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <regex>
#include <sstream>

#include "compiler/builtins/raw_wave.h"
#include "compiler/builtins/waveform.h"
#include "compiler/elf/elf_reader.h"
#include "compiler/frame/awg_compiler_config.h"
#include "compiler/frame/device_constants.h"
#include "foundation/testsupport/command_output.h"
#include "foundation/testsupport/log_capture.h"

namespace vorlix::compiler {
namespace {

using boost::property_tree::ptree;

using vorlix::testing::commandOutput;

// gtest constructs the fixture anew for each test, so every test has its own folder and the
// default image name cannot collide between tests.
class ElfWriterTest : public ::testing::Test {
 protected:
  ElfWriterTest() : constants(getDeviceConstants(AwgDeviceType::VeskLI)) {}

  // A waveform of one channel at the address with 64-byte alignment.
  Waveform wave(const std::string& name, uint32_t address, std::vector<double> samples) {
    Waveform waveform(name, 2, constants);
    waveform.setData(std::move(samples), {}, {0});
    // One marker per sample, all 0, sized after setData because that call provides the samples.
    waveform.markers.assign(waveform.samples.size(), 0);
    waveform.address = address;
    waveform.alignment = 64;
    return waveform;
  }

  // A placeholder of `channels` by `length` samples.
  Waveform placeholder(const std::string& name, uint32_t address, uint16_t channels, uint64_t length) {
    // No setData here: the size of a placeholder comes from channels and length, with no samples
    // given.
    Waveform waveform(name, 2, constants);
    waveform.isPlaceholder = true;
    waveform.channels = channels;
    waveform.length = length;
    waveform.address = address;
    waveform.alignment = 64;
    return waveform;
  }

  std::string saved(const ElfWriter& writer, const std::string& name = "image.elf") {
    const std::string path = folder.path() + "/" + name;
    // A failed save is recorded but does not stop the test, so the path is returned either way and
    // the reader that opens it may fail as well.
    EXPECT_TRUE(writer.save(path));
    return path;
  }

  const DeviceConstants constants;
  const testing::TemporaryDirectory folder;
};

// Finds a section by name in the JSON list and returns a reference into that list, which must
// outlive it. A missing name throws, which gtest reports as a failure naming the section.
const ptree& named(const ptree& list, const std::string& name) {
  for (const auto& [key, item] : list) {
    if (item.get<std::string>("name") == name) {
      return item;
    }
  }
  throw std::runtime_error("no section " + name);
}

// The image of a program with one waveform in the absolute layout and one mapped
// placeholder, read by readelf and pyelftools.
TEST_F(ElfWriterTest, IndependentReadersSeeTheWaveAndProgramSegments) {
  ElfWriter writer(ET_EXEC);
  // Has to come before addProgram, or the ".text" segment would load at 0.
  writer.setEntry(0xD0000000);
  // 32 samples at two bytes each in this format give the 64 bytes expected below.
  const Waveform w = wave("w", 0x1000, std::vector<double>(32, 0.5));
  const std::unique_ptr<RawWave> raw = writer.addWaveSection(w, SampleFormat::fiorel, false, 0x40);
  EXPECT_EQ(raw->size(), 64U);
  // Copied from the returned encoder, so the file's contents can be compared with what was
  // encoded.
  const std::vector<uint8_t> waveBytes(raw->data(), raw->data() + raw->size());
  // Mapped, so it becomes NOBITS. Two channels of 32 samples at two bytes make 128 bytes, the 0x80
  // seen in the checks below.
  writer.addWaveSection(placeholder("p", 0x2000, 2, 32), SampleFormat::fiorel, true, 0);
  writer.addProgram({0x11111111, 0x22222222, 0x33333333});
  writer.addSection("{\"waveforms\":\"\"}\n", ".waveforms");
  const std::string path = saved(writer);

  // Standard error is merged into the output, since the search for "Warning" has to see the
  // complaints readelf prints there.
  const std::string readelf = commandOutput("readelf -W -S -l '" + path + "' 2>&1");
  EXPECT_EQ(readelf.find("Warning"), std::string::npos) << readelf;
  EXPECT_TRUE(std::regex_search(readelf, std::regex(R"(Entry point 0xd0000000)"))) << readelf;
  // The gap section starts at 0x1000 - 0x40 = 0xFC0. readelf prints sizes in hexadecimal, so
  // 000040 is 64 bytes.
  EXPECT_TRUE(std::regex_search(readelf, std::regex(R"(\.dd_w +PROGBITS +00000fc0 [0-9a-f]+ 000040 00 +A +0 +0 +64)")))
      << readelf;
  EXPECT_TRUE(std::regex_search(readelf, std::regex(R"(\.wf_p +NOBITS +00002000 [0-9a-f]+ 000080 00 +A +0 +0 +64)")))
      << readelf;
  EXPECT_TRUE(std::regex_search(readelf, std::regex(R"(\.text +PROGBITS +d0000000 [0-9a-f]+ 00000c 00 +AX +0 +0 +64)")))
      << readelf;
  // Gap and samples share one segment: 0x40 + 0x40 = 0x80 bytes, the same in file and memory.
  EXPECT_TRUE(std::regex_search(
      readelf, std::regex(R"(LOAD +0x[0-9a-f]+ 0x00000fc0 0x00000fc0 0x00080 0x00080 R +0x40\n)")))
      << readelf;
  // The mapped placeholder occupies 0x80 bytes of memory and none of the file.
  EXPECT_TRUE(std::regex_search(
      readelf, std::regex(R"(LOAD +0x[0-9a-f]+ 0x00002000 0x00002000 0x00000 0x00080 R +0x40\n)")))
      << readelf;
  EXPECT_TRUE(std::regex_search(
      readelf, std::regex(R"(LOAD +0x[0-9a-f]+ 0xd0000000 0xd0000000 0x0000c 0x0000c R E +0x40\n)")))
      << readelf;
  // The mapping of sections to segments follows the order of the add calls. ".waveforms" belongs
  // to no segment and so is absent.
  EXPECT_TRUE(std::regex_search(readelf, std::regex(R"(00 +\.dd_w \.wf_w \n +01 +\.wf_p \n +02 +\.text \n)")))
      << readelf;

  // The source directory macro is a string literal, so it joins its neighbours into one command at
  // compile time.
  std::stringstream json(commandOutput("/usr/bin/python3 '" VORLIX_SOURCE_DIR
                                       "/src/compiler/elf/testdata/elf_image.py' '" +
                                       path + "'"));
  ptree image;
  boost::property_tree::read_json(json, image);
  EXPECT_EQ(image.get<int>("class"), 32);
  EXPECT_TRUE(image.get<bool>("little"));
  EXPECT_EQ(image.get<std::string>("type"), "ET_EXEC");
  EXPECT_EQ(image.get<std::string>("machine"), "EM_NONE");
  EXPECT_EQ(image.get<uint32_t>("entry"), 0xD0000000U);
  const ptree& sections = image.get_child("sections");
  std::vector<std::string> names;
  for (const auto& [key, section] : sections) {
    names.push_back(section.get<std::string>("name"));
  }
  // The empty name is the null section 0. After ".shstrtab" at index 1 the sections stand in the
  // order they were added.
  EXPECT_EQ(names, (std::vector<std::string>{"", ".shstrtab", ".dd_w", ".wf_w", ".wf_p", ".text", ".waveforms"}));
  // The script gives data as hexadecimal text, so 128 zero digits are the 64 zero bytes of the
  // gap.
  EXPECT_EQ(named(sections, ".dd_w").get<std::string>("data"), std::string(128, '0'));
  std::string waveHex;
  for (const uint8_t byte : waveBytes) {
    // Two hexadecimal digits and the terminating zero that snprintf writes.
    char digits[3];
    std::snprintf(digits, sizeof digits, "%02x", byte);
    waveHex += digits;
  }
  EXPECT_EQ(named(sections, ".wf_w").get<std::string>("data"), waveHex);
  EXPECT_EQ(named(sections, ".wf_w").get<uint32_t>("address"), 0x1000U);
  EXPECT_EQ(named(sections, ".wf_p").get<std::string>("type"), "SHT_NOBITS");
  EXPECT_EQ(named(sections, ".wf_p").get<uint32_t>("size"), 128U);
  EXPECT_EQ(named(sections, ".text").get<std::string>("data"), "111111112222222233333333");
  EXPECT_EQ(named(sections, ".waveforms").get<uint32_t>("flags"), 0U);
  EXPECT_EQ(named(sections, ".waveforms").get<uint32_t>("alignment"), 4U);

  struct Expected {
    uint32_t address;
    uint32_t filesize;
    uint32_t memorysize;
    uint32_t flags;
    std::vector<std::string> sections;
  };
  // In the order the segments were added: the waveform, the placeholder, then the program.
  const std::vector<Expected> expected{
      {0xFC0, 128, 128, PF_R, {".dd_w", ".wf_w"}},
      {0x2000, 0, 128, PF_R, {".wf_p"}},
      {0xD0000000, 12, 12, PF_R | PF_X, {".text"}},
  };
  size_t s = 0;
  for (const auto& [key, segment] : image.get_child("segments")) {
    // Stops the test before expected is indexed past its end when the image has too many segments.
    // The count check after the loop catches too few.
    ASSERT_LT(s, expected.size());
    const Expected& want = expected[s++];
    EXPECT_EQ(segment.get<std::string>("type"), "PT_LOAD");
    EXPECT_EQ(segment.get<uint32_t>("address"), want.address);
    EXPECT_EQ(segment.get<uint32_t>("physical"), want.address);
    EXPECT_EQ(segment.get<uint32_t>("filesize"), want.filesize);
    EXPECT_EQ(segment.get<uint32_t>("memorysize"), want.memorysize);
    EXPECT_EQ(segment.get<uint32_t>("flags"), want.flags);
    EXPECT_EQ(segment.get<uint32_t>("alignment"), 64U);
    // A loader maps file offsets and addresses alike modulo the alignment.
    EXPECT_EQ(segment.get<uint32_t>("offset") % 64, want.address % 64);
    std::vector<std::string> held;
    for (const auto& [k, name] : segment.get_child("sections")) {
      held.push_back(name.get_value<std::string>());
    }
    EXPECT_EQ(held, want.sections) << "segment at " << want.address;
  }
  EXPECT_EQ(s, expected.size());

  // Read back by the system's own reader.
  const ElfReader reader(path);
  // An assertion that ends the test, because the checks after it need a readable ".text" section.
  ASSERT_NE(reader.textSection(), nullptr);
  EXPECT_EQ(reader.sectionBytes(".text"),
            (std::vector<uint8_t>{0x11, 0x11, 0x11, 0x11, 0x22, 0x22, 0x22, 0x22, 0x33, 0x33, 0x33, 0x33}));
  std::vector<std::string> waves;
  for (const ElfReader::Section* section : reader.waveSections()) {
    waves.push_back(section->name());
  }
  // The gap section ".dd_w" is not counted among the waves, while the placeholder without file
  // bytes is.
  EXPECT_EQ(waves, (std::vector<std::string>{".wf_w", ".wf_p"}));
  // A NOBITS section reports its size in memory but has no data to point to.
  EXPECT_EQ(reader.getSection(".wf_p").data(), nullptr);
  EXPECT_EQ(reader.getSection(".wf_p").size(), 128U);
  EXPECT_EQ(reader.sectionBytes(".wf_w"), waveBytes);
  EXPECT_EQ(reader.sectionText(".waveforms"), "{\"waveforms\":\"\"}\n");
}

// Runs each combination of gap, mapping and placeholder through the same checks. Every case
// encodes to 128 bytes and puts ".wf_x" at 0x1000, so the differences lie in the section list, the
// section type and the segment's start.
TEST_F(ElfWriterTest, WaveSectionsByLayoutAndGap) {
  struct Case {
    const char* what;
    bool placeholder;
    bool mapped;
    uint32_t gap;
    std::vector<std::string> sections;  // in the one segment
    uint32_t type;                      // of ".wf_x"
    uint32_t segmentAddress;
  };
  // The segment address is 0x1000 minus the gap: 0x100 gives 0xF00 and 0x40 gives 0xFC0.
  const Case cases[] = {
      {"absolute, no gap", false, false, 0, {".wf_x"}, SHT_PROGBITS, 0x1000},
      {"absolute with a gap", false, false, 0x100, {".dd_x", ".wf_x"}, SHT_PROGBITS, 0xF00},
      {"mapped", false, true, 0, {".wf_x"}, SHT_PROGBITS, 0x1000},
      {"placeholder unmapped: zero bytes in the file", true, false, 0x40, {".dd_x", ".wf_x"}, SHT_PROGBITS, 0xFC0},
      {"placeholder mapped: reserved only", true, true, 0, {".wf_x"}, SHT_NOBITS, 0x1000},
  };
  for (const Case& c : cases) {
    // Adds the case's description to any failure inside the loop body.
    SCOPED_TRACE(c.what);
    ElfWriter writer(ET_EXEC);
    // Both kinds come to the same size: 64 samples of one channel, or 32 samples of two channels,
    // at two bytes each.
    const Waveform x = c.placeholder ? placeholder("x", 0x1000, 2, 32) : wave("x", 0x1000, std::vector<double>(64, -1));
    writer.addWaveSection(x, SampleFormat::brastow16, c.mapped, c.gap);
    writer.addProgram({1, 2, 3});
    const std::string path = saved(writer);
    // The size is known before the image is built.
    EXPECT_EQ(writer.size(), std::filesystem::file_size(path));
    const ElfReader reader(path);
    std::vector<std::string> names;
    for (const ElfReader::Section& section : reader.sections()) {
      names.push_back(section.name());
    }
    std::vector<std::string> expected{"", ".shstrtab"};
    expected.insert(expected.end(), c.sections.begin(), c.sections.end());
    expected.push_back(".text");
    EXPECT_EQ(names, expected);
    const ElfReader::Section& section = reader.getSection(".wf_x");
    EXPECT_EQ(section.type(), c.type);
    EXPECT_EQ(section.size(), 128U);
    // The same address with and without a gap, because the segment starts earlier by exactly the
    // gap's length.
    EXPECT_EQ(section.address(), 0x1000U);
    EXPECT_EQ(section.flags(), static_cast<uint32_t>(SHF_ALLOC));
    // An unmapped placeholder has real bytes in the file, all zero, unlike the mapped one, which
    // is NOBITS.
    if (c.placeholder && !c.mapped) {
      EXPECT_EQ(reader.sectionBytes(".wf_x"), std::vector<uint8_t>(128, 0));
    }
    // Without a gap there is no ".dd_x", and the segment then starts at ".wf_x", whose address was
    // checked above.
    if (c.gap != 0) {
      EXPECT_EQ(reader.sectionBytes(".dd_x"), std::vector<uint8_t>(c.gap, 0));
      EXPECT_EQ(reader.getSection(".dd_x").address(), c.segmentAddress);
    }
  }
}

// The program's address is fixed when it is added, while the header's entry is read at save.
// Setting the entry in between therefore gives two different values in one image.
TEST_F(ElfWriterTest, ProgramWithoutEntryLoadsAtZero) {
  ElfWriter writer(ET_EXEC);
  writer.addProgram({1});
  writer.setEntry(0x80000000);  // too late for the program's segment
  const std::string path = saved(writer);
  const ElfReader reader(path);
  EXPECT_EQ(reader.getSection(".text").address(), 0U);
  std::ifstream file(path, std::ios::binary);
  // Reads the header directly from the start of the file, so the entry and type are checked
  // without ElfReader.
  Elf32_Ehdr header{};
  file.read(reinterpret_cast<char*>(&header), sizeof header);
  EXPECT_EQ(header.e_entry, 0x80000000U);
  EXPECT_EQ(header.e_type, ET_EXEC);

  // A second writer with another type and no entry shows that the type given reaches the header
  // and that the entry defaults to 0.
  ElfWriter fresh(ET_DYN);
  fresh.addProgram({1});
  const std::vector<char> bytes = fresh.bytes();
  // Copied into a header object rather than cast in place, since a char buffer is not an
  // Elf32_Ehdr.
  std::memcpy(&header, bytes.data(), sizeof header);
  EXPECT_EQ(header.e_entry, 0U);
  EXPECT_EQ(header.e_type, ET_DYN);
  EXPECT_EQ(header.e_shstrndx, 1U);
}

// Failures to open or write are reported as false and not thrown. The cases are a missing parent
// folder, a path that is itself a folder, and a stream already in a failed state.
TEST_F(ElfWriterTest, SaveReportsWhatCannotBeWritten) {
  ElfWriter writer(ET_EXEC);
  writer.addSection("x", ".x");
  EXPECT_FALSE(writer.save(folder.path() + "/no such folder/image.elf"));
  EXPECT_FALSE(writer.save(folder.path()));  // a folder
  std::ostringstream broken;
  broken.setstate(std::ios::failbit);
  EXPECT_FALSE(writer.save(broken));
  std::ostringstream good;
  // The same writer still saves after the failed attempts, as saving does not change it.
  EXPECT_TRUE(writer.save(good));
  // The literal is split because E is a hexadecimal digit: written in one piece, the escape would
  // swallow it and read \x7fE.
  EXPECT_EQ(good.str().substr(0, 4), "\x7f" "ELF");
}

}  // namespace
}  // namespace vorlix::compiler
