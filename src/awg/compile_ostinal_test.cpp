/*
 * Runs compileOstinal on small programs and inspects the result from outside the compiler. Most
 * tests write the returned image into a temporary folder, read it back with pyelftools or readelf,
 * and compare section contents as hex text. Others check the keyword rules, the exact error texts
 * and codes, and that the command line tool produces the same bytes. Most pass that folder as
 * "wavepath" so the wave search stays inside it; the rest leave the default wave folder in force.
 */
#include "awg/compile_ostinal.h"

#include <gtest/gtest.h>

#include <boost/json.hpp>

#include <algorithm>
#include <cstring>
#include <regex>

#include "awg/awg_device_props.h"
#include "awg/testsupport/elf_image.h"
#include "foundation/qz_exception.h"

namespace vorlix {
namespace {

using awg::testing::commandOutput;
using awg::testing::hexBytes;
using awg::testing::pyelftoolsImage;
using awg::testing::section;
using awg::testing::TemporaryFolder;

// Section data is compared as hex text, so expected strings go through the same hexBytes
// conversion.
std::string hexText(const std::string& text) { return hexBytes(text); }

// Copies each word in the byte order of the host, which agrees with the little endian image only
// on a little endian machine. Each word yields eight hex digits, so offsets into section data
// below count in eights.
std::string hexWords(std::initializer_list<uint32_t> words) {
  std::string bytes(words.size() * 4, '\0');
  size_t at = 0;
  for (const uint32_t word : words) {
    std::memcpy(bytes.data() + at, &word, 4);
    at += 4;
  }
  return hexBytes(bytes);
}

// One device with the values its image must carry. The entry is also the expected address of the
// only segment, tag is the four characters stored in ".version_bin", and target is the name in
// ".version_json", compared only when bitstream is not 0.
struct TargetCase {
  const char* type;
  const char* keywords;
  uint32_t entry;
  const char* tag;
  uint32_t bitstream;  // 0: not checked
  const char* target;
};

TEST(CompileOstinalTest, ImagesOfEveryTargetReadBackByReadelfAndPyelftools) {
  // The types are in upper or lower case, not in canonical spelling, so each case also passes
  // through the name lookup. DorvanQC appears once for each sequencer because it has no automatic
  // target.
  const TargetCase cases[] = {
      {"VESKLI", "{}", 0xD0000000u, "fior", 38322, "fiorel"},
      {"veskqa", "{}", 0xD0000000u, "fior", 0, "fiorel"},
      {"PRALO8", R"({"samplerate":2.4e9})", 0x80000000u, "bras", 68463, "brastow"},
      {"DORVANQA4", "{}", 0, "ondr", 0, "ondrel"},
      {"DORVANSG8", "{}", 0, "ondr", 68466, "ondrel"},
      {"DORVANQC", R"({"sequencer":"sg"})", 0, "ondr", 0, "ondrel"},
      {"DORVANQC", R"({"sequencer":"qa"})", 0, "ondr", 0, "ondrel"},
  };
  TemporaryFolder folder;
  for (const TargetCase& c : cases) {
    SCOPED_TRACE(c.type);
    const auto [image, result] = compileOstinal("wait(10);\n", c.type, "", 0, c.keywords);
    EXPECT_EQ(image.size() % 4, 0u);
    const auto path = folder.path / "image.elf";
    awg::testing::writeFile(path, image);

    // Standard error is merged into the output so that warnings printed there are seen by the next
    // check.
    const std::string readelf = commandOutput("readelf -W -h -S -l '" + path.string() + "' 2>&1");
    EXPECT_EQ(readelf.find("Warning"), std::string::npos) << readelf;
    EXPECT_TRUE(std::regex_search(readelf, std::regex(R"(Class: +ELF32)"))) << readelf;
    EXPECT_TRUE(std::regex_search(readelf, std::regex(R"(little endian)"))) << readelf;
    EXPECT_TRUE(std::regex_search(readelf, std::regex(R"(Type: +EXEC)"))) << readelf;
    // R E with alignment 0x40 is the same fact that pyelftools reports below as flags 5 (read 4
    // plus execute 1) and alignment 64.
    EXPECT_TRUE(std::regex_search(readelf, std::regex(R"(LOAD +0x[0-9a-f]+ 0x[0-9a-f]+ 0x[0-9a-f]+ 0x[0-9a-f]+ 0x[0-9a-f]+ R E +0x40)")))
        << readelf;

    const boost::json::object elf = pyelftoolsImage(path);
    EXPECT_EQ(elf.at("class").as_int64(), 32);
    EXPECT_TRUE(elf.at("little").as_bool());
    EXPECT_EQ(elf.at("type").as_string(), "ET_EXEC");
    EXPECT_EQ(elf.at("machine").as_string(), "EM_NONE");
    EXPECT_EQ(elf.at("entry").to_number<uint32_t>(), c.entry);
    std::vector<std::string> names;
    for (const auto& entry : elf.at("sections").as_array()) {
      names.emplace_back(entry.at("name").as_string());
    }
    // The comparison covers the order as well as the names. The empty first name is the null
    // section every ELF section table begins with, and no ".wf_" section appears because the
    // program plays no wave.
    EXPECT_EQ(names, (std::vector<std::string>{"", ".shstrtab", ".text", ".filename", ".c", ".asm", ".linenr",
                                               ".nodes", ".channels", ".timing", ".waveforms", ".arguments",
                                               ".version_json", ".version_bin"}));
    const auto& segments = elf.at("segments").as_array();
    ASSERT_EQ(segments.size(), 1u);
    EXPECT_EQ(segments[0].at("address").to_number<uint32_t>(), c.entry);
    EXPECT_EQ(segments[0].at("flags").as_int64(), 5);
    EXPECT_EQ(segments[0].at("alignment").as_int64(), 64);
    EXPECT_EQ(segments[0].at("sections").as_array(), boost::json::array{".text"});

    // No case gives "filename" or "output", so the fallback name is stored.
    EXPECT_EQ(section(elf, ".filename")->at("data").as_string(), hexText("output"));
    EXPECT_EQ(section(elf, ".c")->at("data").as_string(), hexText("wait(10);\n"));
    EXPECT_EQ(section(elf, ".channels")->at("size").as_int64(), 8);
    EXPECT_EQ(section(elf, ".timing")->at("size").as_int64(), 0);
    const std::string versionBin = std::string(section(elf, ".version_bin")->at("data").as_string());
    // Thirty-two hex digits are 16 bytes, that is four words: compiler number, tag, bitstream
    // number and a final 0, found at digits 0, 8, 16 and 24.
    ASSERT_EQ(versionBin.size(), 32u);
    EXPECT_EQ(versionBin.substr(0, 8), hexWords({369658088u}));
    EXPECT_EQ(versionBin.substr(8, 8), hexText(c.tag));
    EXPECT_EQ(versionBin.substr(24, 8), hexWords({0}));
    if (c.bitstream != 0) {
      EXPECT_EQ(versionBin.substr(16, 8), hexWords({c.bitstream}));
      // The JSON section repeats the compiler and bitstream numbers of the binary one, here as
      // strings, and ends with a line feed that is part of the data.
      EXPECT_EQ(section(elf, ".version_json")->at("data").as_string(),
                hexText(std::string(R"({"compiler":"369658088","target":")") + c.target + R"(","bitstream":")" +
                        std::to_string(c.bitstream) + "\"}\n"));
    }
  }
}

// Whole images are compared, so the spelling of the type must leave no trace in any section.
TEST(CompileOstinalTest, DeviceTypeTextIgnoresCase) {
  const std::string reference = compileOstinal("wait(10);", "VESKLI", "", 0, "{}").first;
  EXPECT_EQ(compileOstinal("wait(10);", "veskli", "", 0, "{}").first, reference);
  EXPECT_EQ(compileOstinal("wait(10);", "VeskLI", "", 0, "{}").first, reference);
}

// The limits are 0x10000000 and 0x80000000 in decimal. The second exceeds a signed 32-bit integer,
// so it must be written as an unsigned number and not as -2147483648. The empty "messages" member
// stays in the text.
TEST(CompileOstinalTest, ResultTextNamesMessagesAndLargestImage) {
  EXPECT_EQ(compileOstinal("wait(10);", "PRALO8", "", 0, R"({"samplerate":2.4e9})").second,
            R"({"messages":"","maxelfsize":268435456})");
  EXPECT_EQ(compileOstinal("wait(10);", "PRALO8", "ME", 0, R"({"samplerate":2.4e9})").second,
            R"({"messages":"","maxelfsize":2147483648})");
}

// One call with a fixed program, judged by the exception text alone.
struct KeywordCase {
  const char* type;
  const char* keywords;
  const char* error;  // nullptr: compiles
};

TEST(CompileOstinalTest, KeywordRules) {
  // Several cases depend on the order of the checks: DorvanQC with "{}" fails on its target, while
  // Pralo with "qa" passes that step and fails on the missing sample rate. For VeskLI a null rate
  // counts as absent, but a real number is refused.
  const KeywordCase cases[] = {
      {"VESKLI", "[1]", "Sequencer keyword arguments must be a valid JSON object."},
      {"VESKLI", "{", "Sequencer keyword arguments must be a valid JSON object."},
      {"VESKLI", R"({"sequencer":"a"})", "'sequencer' must be one of 'qa', 'sg', or 'auto'."},
      {"VESKLI", R"({"sequencer":1})", "'sequencer' must be one of 'qa', 'sg', or 'auto'."},
      {"VESKLI", R"({"sequencer":"AUTO"})", nullptr},
      {"DORVANQC", R"({"sequencer":"Qa"})", nullptr},
      {"DORVANQC", R"({"sequencer":"sg"})", nullptr},
      {"DORVANQC", "{}", "Unsupported device or sequencer type (DorvanQC, sequencer: auto)."},
      {"TAMBER", R"({"sequencer":"qa"})", "Unsupported device or sequencer type (Tamber, sequencer: QA)."},
      {"PRALO8", R"({"sequencer":"qa"})", "'samplerate' is mandatory for Pralo."},
      {"PRALO8", R"({"samplerate":2400000000})", "'samplerate' must be a floating point value."},
      {"PRALO8", R"({"samplerate":"fast"})", "'samplerate' must be a floating point value."},
      {"VESKLI", R"({"samplerate":null})", nullptr},
      {"VESKLI", R"({"samplerate":1.8e9})", "'samplerate' is relevant for Pralo only."},
      {"VESKLI", R"({"filename":3})", "'filename' must be a valid string."},
      {"VESKLI", R"({"wavepath":[]})", "'wavepath' must be a string."},
      {"VESKLI", R"({"waveforms":false})", "'waveforms' must be a string."},
      {"VESKLI", R"({"output":3})", "'output' must be a valid string."},
      {"VESKLI", R"({"output":"a.elf","filename":"b.elf"})",
       "'filename' and 'output' name the same file and must be equal when both are given."},
      {"VESKLI", R"({"output":"a.elf","filename":"a.elf"})", nullptr},
      // A keyword the compile does not read is refused, not ignored.
      {"VESKLI", R"({"unknown":false})",
       "Unknown keyword argument 'unknown'; the keywords are 'sequencer', 'samplerate', 'filename', 'output', "
       "'wavepath', 'waveforms'."},
      {"PRALO8", R"({"samplerat":2.4e9})",
       "Unknown keyword argument 'samplerat'; the keywords are 'sequencer', 'samplerate', 'filename', 'output', "
       "'wavepath', 'waveforms'."},
      {"VESKLI", R"({"filename":"a.elf","Output":"a.elf"})",
       "Unknown keyword argument 'Output'; the keywords are 'sequencer', 'samplerate', 'filename', 'output', "
       "'wavepath', 'waveforms'."},
  };
  TemporaryFolder folder;
  const std::string wavepath = R"("wavepath":")" + folder.path.string() + "\"";
  for (const KeywordCase& c : cases) {
    SCOPED_TRACE(std::string(c.type) + " " + c.keywords);
    std::string keywords = c.keywords;
    // Adds the temporary folder as first member: {"filename":3} becomes
    // {"wavepath":"...","filename":3}. The size test leaves "{}" alone, where the added comma
    // would break the JSON, and also "{"; "[1]" fails the brace test. A case with its own
    // "wavepath" keeps it, so the key is not given twice.
    if (keywords.size() > 2 && keywords.front() == '{' && keywords.find("wavepath") == std::string::npos) {
      keywords.insert(1, wavepath + ",");
    }
    if (c.error == nullptr) {
      EXPECT_NO_THROW(compileOstinal("wait(10);", c.type, "", 0, keywords));
      continue;
    }
    try {
      compileOstinal("wait(10);", c.type, "", 0, keywords);
      ADD_FAILURE() << "no error";
    } catch (const QZAWGCompilerException& e) {
      ADD_FAILURE() << "compiler error " << e.what();
    } catch (const QZException& e) {
      EXPECT_STREQ(e.what(), c.error);
      EXPECT_EQ(static_cast<uint32_t>(e.getCode()), 0x801Fu);
    }
  }
}

// "output" names the image as "filename" does: its ".filename" section and the
// destination of its ".arguments".
TEST(CompileOstinalTest, OutputNamesTheImageLikeFilename) {
  TemporaryFolder folder;
  const std::string wavepath = R"("wavepath":")" + folder.path.string() + "\"";
  // Builds the keyword object around the given members, with the wave folder always first, so that
  // the images differ only if the naming keywords make them differ.
  const auto compile = [&wavepath](const std::string& keywords) {
    return compileOstinal("wait(10);", "VESKLI", "", 0, "{" + wavepath + "," + keywords + "}").first;
  };
  const std::string byFilename = compile(R"("filename":"x.elf")");
  // Covers "output" alone and both names with equal values; each must give the image that
  // "filename" alone gives, byte for byte.
  for (const std::string keywords : {R"("output":"x.elf")", R"("output":"x.elf","filename":"x.elf")"}) {
    SCOPED_TRACE(keywords);
    const std::string image = compile(keywords);
    EXPECT_EQ(image, byFilename);
    awg::testing::writeFile(folder.path / "image.elf", image);
    const boost::json::object elf = pyelftoolsImage(folder.path / "image.elf");
    EXPECT_EQ(section(elf, ".filename")->at("data").as_string(), hexText("x.elf"));
    // Searched for rather than compared whole, because the section also lists the wave paths,
    // which change with the temporary folder.
    EXPECT_NE(section(elf, ".arguments")->at("data").as_string().find(hexText(R"("destination":"x.elf")")),
              std::string::npos);
  }
}

TEST(CompileOstinalTest, FailedCompilationCarriesTheMessages) {
  try {
    // 131072 is the smallest refused length, as the message asks for less than that.
    compileOstinal("playZero(131072);", "VESKLI", "", 0, "{}");
    FAIL() << "no error";
  } catch (const QZException& e) {
    // The text after the prefix is the driver's message list, including its line number and
    // closing line feed.
    EXPECT_STREQ(e.what(),
                 "Compilation failed: Compiler Error (line: 1): function 'playZero' expects argument 1 to be less "
                 "than 131072\n");
    // A failed compilation is thrown with a text and no explicit code, so it carries 0x8000 and
    // can be told from the 0x801F of a bad keyword.
    EXPECT_EQ(static_cast<uint32_t>(e.getCode()), 0x8000u);
  }
}

// VeskLI takes images of up to 268435456 bytes: a waveform of 134217712 samples
// (268435424 bytes) leaves no room for the image's headers and is refused while
// the program runs, before its samples (gigabytes of them) are made.
TEST(CompileOstinalTest, WaveThatLeavesNoRoomForTheImageIsRefusedBeforeItIsMade) {
  TemporaryFolder folder;
  try {
    // At two bytes a sample the wave leaves 268435456 - 268435424 = 32 bytes, fewer than the 52 of
    // an ELF32 file header alone.
    compileOstinal("wave w = zeros(134217712);\nplayWave(w);\n", "VESKLI", "", 0,
                   R"({"wavepath":")" + folder.path.string() + "\"}");
    FAIL() << "no error";
  } catch (const QZException& e) {
    const std::string refused =
        "Compilation failed: Compiler Error (line: 1): waveforms are not fitting into wave memory\n";
    // rfind with position 0 is a test for the prefix; more messages may follow the first one.
    EXPECT_EQ(std::string(e.what()).rfind(refused, 0), 0u) << e.what();
  }
}

TEST(CompileOstinalTest, WavesAreSoughtInTheWaveFolderPieceByPiece) {
  TemporaryFolder folder;
  // The explicit lengths are needed because the data contains zero bytes, at which a plain C
  // string would end. The fifth byte of b.bin makes its size odd, unlike a.bin.
  awg::testing::writeFile(folder.path / "a.bin", std::string("\xFF\x7F\x00\x80", 4));
  awg::testing::writeFile(folder.path / "b.bin", std::string("\xFF\x7F\x00\x80\x01", 5));
  awg::testing::writeFile(folder.path / "c.bin16", std::string("\x00\x00", 2));
  const std::string keywords = R"({"wavepath":")" + folder.path.string() + R"(","waveforms":"a.bin;;b.bin"})";
  const auto [image, result] = compileOstinal("playWave(\"b\");", "VESKLI", "", 0, keywords);
  awg::testing::writeFile(folder.path / "image.elf", image);
  const boost::json::object elf = pyelftoolsImage(folder.path / "image.elf");
  const std::string arguments = std::string(section(elf, ".arguments")->at("data").as_string());
  const std::string base = folder.path.string();
  // The empty piece between the two semicolons shows up as the bare folder between the two files.
  // The slashes pass through jsonEscaped so the expected text matches the form stored in the
  // section.
  EXPECT_EQ(arguments, hexText(awg::testing::jsonEscaped(R"({"destination":"output","waves":[")" + base +
                                                          "/a.bin\",\"" + base + "\",\"" + base + "/b.bin\"]}\n")));

  const boost::json::object* wave = section(elf, ".wf_b");
  ASSERT_NE(wave, nullptr);
  // One word holds the two samples, the first in the low half. With 56 zero digits, or 28 bytes,
  // the section is 32 bytes long, which is 16 samples of 16 bits and agrees with the length of
  // "16" below.
  EXPECT_EQ(wave->at("data").as_string(), hexWords({0x8004'7FFBu}) + std::string(56, '0'));
  const std::string index = std::string(section(elf, ".waveforms")->at("data").as_string());
  EXPECT_NE(index.find(hexText(R"("marker_bits":"2")")), std::string::npos);
  EXPECT_NE(index.find(hexText(R"("length":"16")")), std::string::npos);

  try {
    // The folder does hold c.bin16, so this shows that such a file is not taken for the waveform
    // c.
    compileOstinal("playWave(\"c\");", "VESKLI", "", 0, R"({"wavepath":")" + base + "\"}");
    FAIL() << "no error";
  } catch (const QZException& e) {
    EXPECT_NE(std::string(e.what()).find("waveform 'c' does not exist"), std::string::npos) << e.what();
  }
}

TEST(CompileOstinalTest, AbsoluteLayoutPlacesTheFirstWaveWithoutGap) {
  TemporaryFolder folder;
  const auto [image, result] = compileOstinal("playWave(vect(1.0, 0.5, -1.0, 2.5));", "VESKLI", "", 0,
                                              R"({"wavepath":")" + folder.path.string() + "\"}");
  awg::testing::writeFile(folder.path / "image.elf", image);
  const boost::json::object elf = pyelftoolsImage(folder.path / "image.elf");
  const auto& sections = elf.at("sections").as_array();
  // An assertion, since the entries at 2 and 3 are read next and a shorter table would make those
  // reads invalid.
  ASSERT_GT(sections.size(), 3u);
  const std::string name(sections[2].at("name").as_string());
  EXPECT_EQ(name.rfind(".wf_", 0), 0u) << name;
  EXPECT_EQ(sections[3].at("name").as_string(), ".text");
  // Low half first, the samples are 0x7FFC for 1.0, 0x4000 for 0.5, 0x8004 for -1.0 and 0x7FFC
  // again for 2.5, which is limited to full scale. The 48 zero digits fill the 8 bytes up to 32.
  EXPECT_EQ(sections[2].at("data").as_string(),
            hexWords({0x4000'7FFCu, 0x7FFC'8004u}) + std::string(48, '0'));
  const auto& segment = elf.at("segments").as_array()[0];
  // The code moves up from the load address 0xD0000000 by 0x1000 to make room for the wave, and
  // the segment alignment is that same 4096 instead of the 64 of an image without waves.
  EXPECT_EQ(segment.at("address").to_number<uint32_t>(), 0xD0001000u);
  EXPECT_EQ(segment.at("alignment").as_int64(), 4096);
  const std::string index = std::string(section(elf, ".waveforms")->at("data").as_string());
  for (const char* member : {R"("channels":"1")", R"("marker_bits":"0")", R"("timestamp":"0000000000000000")"}) {
    EXPECT_NE(index.find(hexText(member)), std::string::npos) << member;
  }
}

// The nodes the sequencer writes itself on Pralo land in ".nodes" once each, as
// pairs of node code and kind, however often the program writes them.
TEST(CompileOstinalTest, PraloNodeWritesFillTheNodeTable) {
  TemporaryFolder folder;
  const std::string source =
      "setDouble(\"oscs/1/freq\", 1e6);\nsetInt(\"sines/0/phaseshift\", 90);\n"
      "setInt(\"sines/0/phaseshift\", 45);\nsetDouble(\"oscs/1/freq\", 2e6);\n";
  const auto [image, result] = compileOstinal(
      source, "PRALO8", "", 0, R"({"samplerate":2.4e9,"wavepath":")" + folder.path.string() + "\"}");
  awg::testing::writeFile(folder.path / "image.elf", image);
  const boost::json::object elf = pyelftoolsImage(folder.path / "image.elf");
  // Four writes to two nodes leave two pairs, 5144 with kind 2 and 5396 with kind 1, so the
  // section is four words long.
  EXPECT_EQ(section(elf, ".nodes")->at("data").as_string(), hexWords({5144, 2, 5396, 1}));
}

// A device, its keywords and a program; present tells whether the section must exist.
struct SampleRateCase {
  const char* type;
  const char* keywords;
  const char* source;
  bool present;
};

// ".required_sample_rate" holds the sample rate as a float, between ".channels"
// and ".timing", only when the program reads the device's sample rate and the
// rate is known.
TEST(CompileOstinalTest, RequiredSampleRateOnlyWhenUsedAndKnown) {
  // The cases take away one condition at a time: the second program never reads the constant, and
  // the third reads it on VeskLI, where compileOstinal passes NaN as the rate. The third must
  // still compile.
  const SampleRateCase cases[] = {
      {"PRALO8", R"({"samplerate":2.4e9})", "const r = DEVICE_SAMPLE_RATE;\nwait(10);\n", true},
      {"PRALO8", R"({"samplerate":2.4e9})", "wait(10);\n", false},
      {"VESKLI", "{}", "const r = DEVICE_SAMPLE_RATE;\nwait(10);\n", false},
  };
  TemporaryFolder folder;
  for (const SampleRateCase& c : cases) {
    SCOPED_TRACE(std::string(c.type) + " " + c.source);
    const auto [image, result] = compileOstinal(c.source, c.type, "", 0, c.keywords);
    awg::testing::writeFile(folder.path / "image.elf", image);
    const boost::json::object elf = pyelftoolsImage(folder.path / "image.elf");
    std::vector<std::string> names;
    for (const auto& entry : elf.at("sections").as_array()) {
      names.emplace_back(entry.at("name").as_string());
    }
    const auto at = std::find(names.begin(), names.end(), ".required_sample_rate");
    // Stops the test on a mismatch, because the lines below dereference the iterator and its
    // neighbours.
    ASSERT_EQ(at != names.end(), c.present);
    if (c.present) {
      EXPECT_EQ(*(at - 1), ".channels");
      EXPECT_EQ(*(at + 1), ".timing");
      // The double from the keyword is stored as a 32-bit float. 2.4e9 is 9375000 times 256 and so
      // fits a float exactly, which lets the bytes be compared without tolerance.
      const float rate = 2.4e9f;
      EXPECT_EQ(section(elf, ".required_sample_rate")->at("data").as_string(),
                hexBytes(std::string(reinterpret_cast<const char*>(&rate), sizeof(rate))));
    }
  }
}

// Compares the command line tool with a direct call on the same source, options and keywords: the
// printed text must be the result JSON plus a line feed, and the file must hold the same padded
// image.
TEST(CompileOstinalTest, OstcWritesTheSameImage) {
  TemporaryFolder folder;
  const std::string source = "wait(10);\nwait(20);\n";
  const std::string keywords = R"({"samplerate":2.4e9,"wavepath":")" + folder.path.string() + "\"}";
  awg::testing::writeFile(folder.path / "p.ost", source);
  const auto out = folder.path / "p.elf";
  // The single quotes keep the shell from consuming the double quotes of the keyword JSON. The
  // type is given in lower case here and in upper case in the direct call, which must make no
  // difference.
  const std::string printed =
      commandOutput("'" VORLIX_BINARY_DIR "/tools/ostc/vorlix-ostc' --elf '" + out.string() +
                    "' --type pralo8 --options ME --keywords '" + keywords + "' '" + (folder.path / "p.ost").string() +
                    "'");
  const auto [image, result] = compileOstinal(source, "PRALO8", "ME", 0, keywords);
  EXPECT_EQ(printed, result + "\n");
  EXPECT_EQ(awg::testing::readFile(out), image);
}

}  // namespace
}  // namespace vorlix
