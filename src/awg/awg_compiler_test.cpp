/*
 * Runs whole compilations through AWGCompiler and compares the exception texts, messages, listings
 * and ELF images with expected ones. Most tests build a configuration for one device type, hand it
 * to a driver, compile a short sequencer program and then inspect what the driver returns or
 * writes. Images that go to disk land in a temporary folder, and their sections are read back
 * through pyelftools, independently of the writer. The driver keeps a pointer to its
 * configuration, so each configuration is a local that outlives its driver. The compile stage hook
 * is global state: the test that sets it also clears it.
 */
#include "awg/awg_compiler.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <regex>
#include <sstream>

#include "awg/awg_device_props.h"
#include "awg/testsupport/elf_image.h"
#include "compiler/frame/compile_callbacks.h"
#include "compiler/frame/compile_stage_hook.h"
#include "compiler/frame/device_constants.h"
#include "foundation/qz_exception.h"

namespace vorlix::awg {
namespace {

using testing::commandOutput;
using testing::hexBytes;
using testing::pyelftoolsImage;
using testing::section;
using testing::TemporaryFolder;

// Takes the device's own properties but not its maxElfSize, which the tests about image size set
// themselves. FIFO play is switched on for Pralo alone, because a mode that does not match the
// target is refused.
AWGCompilerConfig configFor(AwgDeviceType type) {
  const detail::AwgDeviceProps props = awgDevicePropsFor(type, {});
  AWGCompilerConfig config;
  config.deviceType = type;
  config.sampleFormat = props.sampleFormat;
  config.baseAddress = props.baseAddress;
  config.directWavePlay = props.directWavePlay;
  config.fifoPlay = type == AwgDeviceType::Pralo;
  return config;
}

// Turns the outcome of an action into a text that can be compared, with "no error" for success.
// Only QZAWGCompilerException is caught; another exception type escapes and fails the test.
template <typename Action>
std::string errorOf(Action action) {
  try {
    action();
  } catch (const QZAWGCompilerException& e) {
    return e.what();
  }
  return "no error";
}

// Each configuration is the valid one with only fifoPlay inverted, so the mode is the sole reason
// for the refusal. The driver is built inside the action, so a throw from its constructor would be
// compared as well.
TEST(AWGCompilerTest, FifoPlayModeMustMatchTheTarget) {
  AWGCompilerConfig vesk = configFor(AwgDeviceType::VeskQA);
  vesk.fifoPlay = true;
  AWGCompilerConfig pralo = configFor(AwgDeviceType::Pralo);
  pralo.fifoPlay = false;
  EXPECT_EQ(errorOf([&] { AWGCompiler(vesk).compileString("wait(1);"); }),
            "FIFO play mode is not supported on device type 'VeskQA'");
  EXPECT_EQ(errorOf([&] { AWGCompiler(pralo).compileString("wait(1);"); }),
            "FIFO play mode is required on device type 'Pralo'");
}

// An image larger than the instrument takes is the compilation's error (message
// 49), raised where its size is known: at the write, or already while the
// program runs when one waveform leaves no room for the image's headers (before
// its samples are made). Nothing is written. 64 KiB stand for the instrument's
// largest image.
TEST(AWGCompilerTest, ImagesBeyondTheLargestTheInstrumentTakesAreRefused) {
  const std::string refused = "waveforms are not fitting into wave memory";
  constexpr uint32_t kLimit = 64 * 1024;
  // The sample count fixes the size of the image's largest part, which lets the cases below aim
  // just under or just over the limit.
  const auto program = [](uint64_t samples) {
    return "wave w = zeros(" + std::to_string(samples) + ");\nplayWave(w);\n";
  };
  TemporaryFolder folder;
  const auto path = folder.path / "program.elf";
  for (const AwgDeviceType type : {AwgDeviceType::VeskLI, AwgDeviceType::Pralo}) {
    SCOPED_TRACE(static_cast<uint32_t>(type));
    AWGCompilerConfig config = configFor(type);
    config.maxElfSize = kLimit;
    // The most samples one waveform may have beside the headers of its image.
    const uint64_t room = (kLimit - compiler::kLeastImageOverheadBytes) / 2;

    AWGCompiler beyond(config);
    // One sample too many is refused during compilation. The exception carries only the general
    // text; the reason and its line are in messages().
    EXPECT_EQ(errorOf([&] { beyond.compileString(program(room + 1)); }), "Compiler error while evaluating sequence");
    // rfind with position 0 tests for a prefix, so further messages may follow this one.
    EXPECT_EQ(beyond.messages().rfind("Compiler Error (line: 1): " + refused + "\n", 0), 0u) << beyond.messages();

    // Fits one waveform (of whole granules), not the whole image.
    AWGCompiler large(config);
    // Rounds down to a multiple of 16 samples; 1000 would become 992. The wave stays at most 15
    // samples, or 30 bytes, below the room, so the remaining sections push the image over the
    // limit.
    large.compileString(program(room / 16 * 16));
    std::ostringstream stream;
    EXPECT_EQ(errorOf([&] { large.writeElf(stream, "x"); }), refused);
    EXPECT_TRUE(stream.str().empty());
    // A second refusal on the same driver: the comparison of messages() below shows that the error
    // is listed once and not once per attempt.
    EXPECT_EQ(errorOf([&] { large.writeElfFile(path.string()); }), refused);
    EXPECT_FALSE(std::filesystem::exists(path));
    EXPECT_EQ(large.messages(), "Compiler Error: " + refused + "\n");

    // An image of exactly the limit is taken, one 4 bytes larger is not.
    config.maxElfSize = 0;
    // The drivers above point to this same configuration and would see the changed limit, so from
    // here on only new drivers are used.
    AWGCompiler unbounded(config);
    unbounded.compileString(program(room / 2));
    std::ostringstream image;
    unbounded.writeElf(image, "x");
    // The size measured without a limit becomes the limit of the next two runs. This relies on the
    // same program and file name giving an image of the same size each time.
    const auto size = static_cast<uint32_t>(image.str().size());
    for (const uint32_t limit : {size, size - 4}) {
      config.maxElfSize = limit;
      AWGCompiler driver(config);
      driver.compileString(program(room / 2));
      std::ostringstream written;
      // With the limit equal to the size the write succeeds, as only a larger image is refused;
      // with size - 4 it fails and the stream stays empty.
      EXPECT_EQ(errorOf([&] { driver.writeElf(written, "x"); }), limit == size ? "no error" : refused);
      EXPECT_EQ(written.str().size(), limit == size ? size : 0u);
    }
  }
}

// Tries to write before any compilation and after a failed one. Both leave the driver without
// machine words, which is the condition writeElf refuses on.
TEST(AWGCompilerTest, FailedCompilationLeavesNoImageAndKeepsThePreviousFile) {
  const AWGCompilerConfig config = configFor(AwgDeviceType::VeskLI);
  TemporaryFolder folder;
  const auto path = folder.path / "program.elf";
  testing::writeFile(path, "previous");

  AWGCompiler driver(config);
  std::ostringstream stream;
  EXPECT_EQ(errorOf([&] { driver.writeElf(stream, "x"); }), "nothing to write, empty input");
  EXPECT_NE(errorOf([&] { driver.compileString("var a = ;"); }), "no error");
  EXPECT_NE(driver.messages(), "");
  EXPECT_EQ(errorOf([&] { driver.writeElf(stream, "x"); }), "nothing to write, empty input");
  EXPECT_TRUE(stream.str().empty());
  EXPECT_EQ(errorOf([&] { driver.writeElfFile(path.string()); }), "nothing to write, empty input");
  EXPECT_EQ(testing::readFile(path), "previous");
  // A single directory entry shows that the temporary ".part" file was removed after the refusal.
  EXPECT_EQ(std::distance(std::filesystem::directory_iterator(folder.path), {}), 1);

  AWGCompiler good(config);
  good.compileString("wait(1);");
  EXPECT_EQ(good.messages(), "");
  good.writeElfFile(path.string());
  // An ELF file starts with the byte 0x7F followed by "ELF", hence the offset of 1.
  EXPECT_EQ(testing::readFile(path).substr(1, 3), "ELF");
  // Still one entry: the finished image replaced the previous file and no temporary file remains.
  EXPECT_EQ(std::distance(std::filesystem::directory_iterator(folder.path), {}), 1);
  // The temporary file cannot be created in a folder that does not exist. The message names the
  // requested path, without the ".part" ending.
  EXPECT_EQ(errorOf([&] { good.writeElfFile((folder.path / "missing" / "p.elf").string()); }),
            "Could not write to file '" + (folder.path / "missing" / "p.elf").string() +
                "': invalid path or filename");
}

TEST(AWGCompilerTest, ArgumentsAndCompressedSectionsReadBack) {
  AWGCompilerConfig config = configFor(AwgDeviceType::DorvanSG);
  config.compressSections = true;
  TemporaryFolder folder;
  const auto source = folder.path / "program.ost";
  testing::writeFile(source, "wait(10);\nwait(20);\n");
  AWGCompiler driver(config);
  // The missing file is reported by its full path, and the same driver can still compile the
  // existing file afterwards.
  EXPECT_EQ(errorOf([&] { driver.compileFile((folder.path / "none.ost").string()); }),
            "Input file '" + (folder.path / "none.ost").string() + "' does not exist");
  driver.compileFile(source.string());
  const auto image = folder.path / "out.elf";
  driver.writeElfFile(image.string());

  const boost::json::object elf = pyelftoolsImage(image);
  EXPECT_EQ(section(elf, ".filename")->at("data").as_string(), hexBytes("out.elf"));
  // No wave files were set, so the empty tree is written as "waves":"" and not as an array. The
  // final newline comes from write_json and belongs to the section.
  EXPECT_EQ(section(elf, ".arguments")->at("data").as_string(),
            hexBytes(R"({"destination":")" + testing::jsonEscaped(image.string()) + R"(","source":")" +
                     testing::jsonEscaped(source.string()) +
                     R"(","waves":""})" + "\n"));
  // Both deflated texts inflate with an independent zlib.
  const std::string inflate = "import sys,zlib,json; e=json.load(open(sys.argv[1])); "
                              "print(zlib.decompress(bytes.fromhex(e[sys.argv[2]])).decode(), end='')";
  // The hex texts of both sections go into a small JSON file; the Python line opens it as its
  // first argument and picks the section by the key in its second. Its end='' adds no newline, so
  // the comparisons are exact.
  const auto dump = folder.path / "sections.json";
  testing::writeFile(dump, "{\"c\":" + boost::json::serialize(section(elf, ".c")->at("data")) + ",\"asm\":" +
                               boost::json::serialize(section(elf, ".asm")->at("data")) + "}");
  EXPECT_EQ(commandOutput("/usr/bin/python3 -c \"" + inflate + "\" '" + dump.string() + "' c"),
            "wait(10);\nwait(20);\n");
  EXPECT_EQ(commandOutput("/usr/bin/python3 -c \"" + inflate + "\" '" + dump.string() + "' asm"), driver.listing());
  // Without this, an empty listing would match an empty section and the check above would prove
  // nothing.
  EXPECT_NE(driver.listing(), "");
}

TEST(AWGCompilerTest, WaveFolderSkipsTheCacheFolderAndOtherFormats) {
  TemporaryFolder folder;
  std::filesystem::create_directories(folder.path / ".cache");
  std::filesystem::create_directories(folder.path / "sub");
  // Four zero bytes are two 16-bit words, so this file would load as a wave if its folder were not
  // skipped.
  testing::writeFile(folder.path / ".cache" / "cached.bin", std::string(4, '\0'));
  testing::writeFile(folder.path / "sub" / "deep.bin", std::string(4, '\0'));
  testing::writeFile(folder.path / "notes.md", "x");
  // Begins like the accepted ".wave" ending, which shows that the extension has to match as a
  // whole.
  testing::writeFile(folder.path / "p.wave16", std::string(4, '\0'));
  AWGCompilerConfig config = configFor(AwgDeviceType::VeskLI);
  // The folder is skipped because it is the configured cache directory; the wave in "sub" shows
  // that other subfolders are walked.
  config.waveCacheDirectory = (folder.path / ".cache").string();
  const struct {
    const char* program;
    bool compiles;
  } cases[] = {{"playWave(\"deep\");", true}, {"playWave(\"cached\");", false}, {"playWave(\"p\");", false},
               {"playWave(\"notes\");", false}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.program);
    AWGCompiler driver(config);
    // The absent path only causes a warning, so the outcome of each case depends on the wave it
    // plays.
    driver.setWaveforms({folder.path.string(), (folder.path / "absent").string()});
    // Compares success with the expected outcome; the driver's messages are printed if the two
    // differ.
    EXPECT_EQ(errorOf([&] { driver.compileString(c.program); }) == "no error", c.compiles) << driver.messages();
  }
}

TEST(AWGCompilerTest, ChannelGroupingNamesPraloGroupings) {
  AWGCompilerConfig config = configFor(AwgDeviceType::Pralo);
  // Three cores form no named grouping and give the empty text, as does a device other than Pralo
  // below.
  const std::pair<uint64_t, std::string> cases[] = {{1, "4x2"}, {2, "2x4"}, {4, "1x8"}, {3, ""}};
  for (const auto& [cores, name] : cases) {
    config.groupedCores = cores;
    EXPECT_EQ(channelGroupingName(config), name) << cores;
  }
  EXPECT_EQ(channelGroupingName(configFor(AwgDeviceType::DorvanSG)), "");
}

// A label is padded with spaces to 8 characters (not at all when longer) and its
// instruction follows on the same line; every other instruction is indented by 8.
TEST(AWGCompilerTest, ListingPutsLabelsBeforeTheirInstruction) {
  std::string source = "var a = getUserReg(0);\nvar b = 0;\n";
  // Forty branches give enough labels for some to reach eight characters with their colon, which
  // the longLabels check at the end requires.
  for (int k = 0; k < 40; ++k) {
    source += "if (a == " + std::to_string(k) + ") { b = " + std::to_string(k) + "; }\n";
  }
  source += "setUserReg(1, b);\n";
  const AWGCompilerConfig config = configFor(AwgDeviceType::VeskLI);  // the driver keeps a reference
  AWGCompiler driver(config);
  driver.compileString(source);
  std::istringstream lines(driver.listing());
  std::string line;
  size_t labels = 0;
  size_t longLabels = 0;
  size_t instructions = 0;
  // The groups are the label with its colon, the padding and the instruction. In "end0:   addi R3,
  // R1, -1" they take 5 and 3 characters, so the instruction starts at column 8.
  const std::regex labelled(R"(([A-Za-z_]\w*:)( *)(\S.*))");
  while (std::getline(lines, line)) {
    SCOPED_TRACE(line);
    ++instructions;
    std::smatch match;
    if (line.rfind("        ", 0) == 0) {
      // Eight spaces and no more: the ninth character must already belong to the instruction.
      EXPECT_NE(line[8], ' ');
      continue;
    }
    ASSERT_TRUE(std::regex_match(line, match, labelled));
    ++labels;
    const size_t width = match[1].length() + match[2].length();
    // A label of exactly eight characters gets no padding, so its instruction follows the colon
    // directly.
    EXPECT_EQ(width, std::max<size_t>(8, match[1].length()));
    longLabels += match[1].length() >= 8 ? 1 : 0;
  }
  // Each listing line holds one machine word; a label adds no line of its own.
  EXPECT_EQ(instructions, driver.machineCode().size());
  EXPECT_GT(labels, 0u);
  EXPECT_GT(longLabels, 0u);
  EXPECT_NE(driver.listing().find("\nend0:   addi R3, R1, -1\n"), std::string::npos) << driver.listing();
}

// With mapped waves every used waveform gets its section in wave-index order at
// its own address, without gap sections: a placeholder as NOBITS with a segment
// that loads nothing, a wave of length 0 with an empty section.
TEST(AWGCompilerTest, MappedLayoutWritesPlaceholdersAndEmptyWaves) {
  TemporaryFolder folder;
  testing::writeFile(folder.path / "empty.csv", "");
  std::string samples;
  // 32 samples of two bytes make the 64 bytes expected for this wave's section below.
  for (int i = 0; i < 32; ++i) samples += "0.5\n";
  testing::writeFile(folder.path / "one.csv", samples);
  const AWGCompilerConfig config = configFor(AwgDeviceType::DorvanSG);  // the driver keeps a reference
  AWGCompiler driver(config);
  driver.setWaveforms({folder.path.string()});
  // The placeholder is given index 3, so the two played waves come before it in index order.
  driver.compileString("assignWaveIndex(placeholder(64), 3);\nplayWave(\"one\");\nplayWave(\"empty\");\n");
  const auto path = folder.path / "image.elf";
  driver.writeElfFile(path.string());
  const boost::json::object elf = pyelftoolsImage(path);

  std::vector<std::string> waves;
  for (const auto& entry : elf.at("sections").as_array()) {
    const std::string name(entry.at("name").as_string());
    // writeElf adds the wave sections before the program, so the search can stop at .text.
    if (name == ".text") break;
    if (name.rfind(".wf_", 0) == 0 || name.rfind(".dd_", 0) == 0) waves.push_back(name);
  }
  // A fatal check, because the lines below index into the list.
  ASSERT_GE(waves.size(), 3u);
  EXPECT_EQ(waves[0], ".wf_one");
  EXPECT_EQ(waves[1], ".wf_empty");
  EXPECT_EQ(std::count_if(waves.begin(), waves.end(), [](const std::string& n) { return n.rfind(".dd_", 0) == 0; }),
            0);

  const boost::json::object* one = section(elf, ".wf_one");
  const boost::json::object* empty = section(elf, ".wf_empty");
  EXPECT_EQ(one->at("type").as_string(), "SHT_PROGBITS");
  EXPECT_EQ(one->at("size").as_int64(), 64);
  EXPECT_EQ(empty->at("type").as_string(), "SHT_PROGBITS");
  EXPECT_EQ(empty->at("size").as_int64(), 0);
  // The empty wave has an address of its own, directly behind the 64 bytes of the wave before it.
  EXPECT_EQ(empty->at("address").as_int64(), one->at("address").as_int64() + 64);

  const boost::json::object* placeholder = nullptr;
  for (const auto& entry : elf.at("sections").as_array()) {
    // Matches by prefix, so the test does not depend on the rest of the generated name.
    if (entry.at("name").as_string().starts_with(".wf___placeholder")) placeholder = &entry.as_object();
  }
  ASSERT_NE(placeholder, nullptr);
  EXPECT_EQ(placeholder->at("type").as_string(), "SHT_NOBITS");
  EXPECT_EQ(placeholder->at("size").as_int64(), 128);
  bool segmentFound = false;
  for (const auto& segment : elf.at("segments").as_array()) {
    const auto& held = segment.at("sections").as_array();
    // Looks for the segment that holds the placeholder and nothing else. Its 64 samples take 128
    // bytes in memory and none in the file.
    if (held.size() == 1 && held[0] == placeholder->at("name")) {
      segmentFound = true;
      EXPECT_EQ(segment.at("filesize").as_int64(), 0);
      EXPECT_EQ(segment.at("memorysize").as_int64(), 128);
      EXPECT_EQ(segment.at("address").as_int64(), placeholder->at("address").as_int64());
    }
  }
  // Guards against the loop finding no such segment and so checking nothing.
  EXPECT_TRUE(segmentFound);
}

// The cancel callback reaches every part of the compilation, the wavetable's
// allocation included.
TEST(AWGCompilerTest, CancelCallbackIsAskedByTheWavetable) {
  // Notes the stage that is running whenever the callback is asked, and answers false so that the
  // compilation goes on. cancel is const, so it records through pointers to the test's locals,
  // which must outlive the compilation.
  struct Recorder : compiler::CancelCallback {
    bool cancel() const override {
      stages->push_back(*current);
      return false;
    }
    std::string* current;
    std::vector<std::string>* stages;
  };
  std::string current;
  std::vector<std::string> stages;
  auto recorder = std::make_shared<Recorder>();
  recorder->current = &current;
  recorder->stages = &stages;
  const AWGCompilerConfig config = configFor(AwgDeviceType::VeskLI);  // the driver keeps a reference
  AWGCompiler driver(config);
  // The driver takes a weak pointer, so the local shared pointer has to keep the recorder alive
  // while compiling.
  driver.setCancelCallback(recorder);
  // The hook runs with each stage's name and keeps it in current, which the recorder reads.
  compiler::compileStageHook = [&](std::string_view stage) { current = stage; };
  driver.compileString("playWave(vect(1.0, 0.5, -1.0, 2.5));\n");
  // The hook is global and refers to a local, so it must be cleared before the test returns.
  compiler::compileStageHook = nullptr;
  EXPECT_NE(std::find(stages.begin(), stages.end(), "allocate"), stages.end());
}

}  // namespace
}  // namespace vorlix::awg
