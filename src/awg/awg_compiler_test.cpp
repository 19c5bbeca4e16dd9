#include "awg/awg_compiler.h"

#include <gtest/gtest.h>

#include <sstream>

#include "awg/awg_device_props.h"
#include "awg/testsupport/elf_image.h"
#include "foundation/qz_exception.h"

namespace vorlix::awg {
namespace {

using testing::commandOutput;
using testing::hexBytes;
using testing::pyelftoolsImage;
using testing::section;
using testing::TemporaryFolder;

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

template <typename Action>
std::string errorOf(Action action) {
  try {
    action();
  } catch (const QZAWGCompilerException& e) {
    return e.what();
  }
  return "no error";
}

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
  EXPECT_EQ(std::distance(std::filesystem::directory_iterator(folder.path), {}), 1);

  AWGCompiler good(config);
  good.compileString("wait(1);");
  EXPECT_EQ(good.messages(), "");
  good.writeElfFile(path.string());
  EXPECT_EQ(testing::readFile(path).substr(1, 3), "ELF");
  EXPECT_EQ(std::distance(std::filesystem::directory_iterator(folder.path), {}), 1);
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
  EXPECT_EQ(errorOf([&] { driver.compileFile((folder.path / "none.ost").string()); }),
            "Input file '" + (folder.path / "none.ost").string() + "' does not exist");
  driver.compileFile(source.string());
  const auto image = folder.path / "out.elf";
  driver.writeElfFile(image.string());

  const boost::json::object elf = pyelftoolsImage(image);
  EXPECT_EQ(section(elf, ".filename")->at("data").as_string(), hexBytes("out.elf"));
  EXPECT_EQ(section(elf, ".arguments")->at("data").as_string(),
            hexBytes(R"({"destination":")" + testing::jsonEscaped(image.string()) + R"(","source":")" +
                     testing::jsonEscaped(source.string()) +
                     R"(","waves":""})" + "\n"));
  // Both deflated texts inflate with an independent zlib.
  const std::string inflate = "import sys,zlib,json; e=json.load(open(sys.argv[1])); "
                              "print(zlib.decompress(bytes.fromhex(e[sys.argv[2]])).decode(), end='')";
  const auto dump = folder.path / "sections.json";
  testing::writeFile(dump, "{\"c\":" + boost::json::serialize(section(elf, ".c")->at("data")) + ",\"asm\":" +
                               boost::json::serialize(section(elf, ".asm")->at("data")) + "}");
  EXPECT_EQ(commandOutput("/usr/bin/python3 -c \"" + inflate + "\" '" + dump.string() + "' c"),
            "wait(10);\nwait(20);\n");
  EXPECT_EQ(commandOutput("/usr/bin/python3 -c \"" + inflate + "\" '" + dump.string() + "' asm"), driver.listing());
  EXPECT_NE(driver.listing(), "");
}

TEST(AWGCompilerTest, WaveFolderSkipsTheCacheFolderAndOtherFormats) {
  TemporaryFolder folder;
  std::filesystem::create_directories(folder.path / ".cache");
  std::filesystem::create_directories(folder.path / "sub");
  testing::writeFile(folder.path / ".cache" / "cached.bin", std::string(4, '\0'));
  testing::writeFile(folder.path / "sub" / "deep.bin", std::string(4, '\0'));
  testing::writeFile(folder.path / "notes.md", "x");
  testing::writeFile(folder.path / "p.wave16", std::string(4, '\0'));
  AWGCompilerConfig config = configFor(AwgDeviceType::VeskLI);
  config.waveCacheDirectory = (folder.path / ".cache").string();
  const struct {
    const char* program;
    bool compiles;
  } cases[] = {{"playWave(\"deep\");", true}, {"playWave(\"cached\");", false}, {"playWave(\"p\");", false},
               {"playWave(\"notes\");", false}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.program);
    AWGCompiler driver(config);
    driver.setWaveforms({folder.path.string(), (folder.path / "absent").string()});
    EXPECT_EQ(errorOf([&] { driver.compileString(c.program); }) == "no error", c.compiles) << driver.messages();
  }
}

TEST(AWGCompilerTest, ChannelGroupingNamesPraloGroupings) {
  AWGCompilerConfig config = configFor(AwgDeviceType::Pralo);
  const std::pair<uint64_t, std::string> cases[] = {{1, "4x2"}, {2, "2x4"}, {4, "1x8"}, {3, ""}};
  for (const auto& [cores, name] : cases) {
    config.groupedCores = cores;
    EXPECT_EQ(channelGroupingName(config), name) << cores;
  }
  EXPECT_EQ(channelGroupingName(configFor(AwgDeviceType::DorvanSG)), "");
}

}  // namespace
}  // namespace vorlix::awg
