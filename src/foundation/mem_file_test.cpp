/*
 * Checks the MEM-file reader through real files in a temporary folder. Most checks run from tables
 * that pair a file's content with the expected code, the whole buffer and the reported end, so a
 * stray write shows up as well as a wrong result. The remaining tests cover piece boundaries,
 * unreadable paths and refused arguments, where it matters which outputs have already been set.
 */
#include "foundation/mem_file.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

namespace vorlix {
namespace {

class MemFileTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp replaces the X characters in place, so the pattern has to be a writable array.
    char pattern[] = "/tmp/vorlix_mem_XXXXXX";
    ASSERT_NE(mkdtemp(pattern), nullptr);
    folder_ = pattern;
  }
  void TearDown() override { std::filesystem::remove_all(folder_); }

  std::string file(const std::string& content) {
    const std::string path = folder_ + "/f" + std::to_string(files_++) + ".mem";
    // The temporary stream is closed at the end of the statement, so the file is complete before
    // its path is returned. Binary mode keeps "\r\n" as written.
    std::ofstream(path, std::ios::binary) << content;
    return path;
  }

  // Reads the content into a buffer of the size, first filled with 0xEE bytes.
  struct Result {
    QZResult_enum code;
    std::vector<uint8_t> bytes;
    int32_t used;
  };
  Result read(const std::string& content, size_t size) {
    // The fill bytes and the -1 are values the reader must replace; a zero in the result therefore
    // proves that the buffer was cleared.
    Result result{QZ_SUCCESS, std::vector<uint8_t>(size, 0xEE), -1};
    result.code = readMemFile(file(content), reinterpret_cast<char*>(result.bytes.data()),
                              static_cast<int64_t>(size), &result.used);
    return result;
  }

  std::string folder_;
  int files_ = 0;
};

using Bytes = std::vector<uint8_t>;

TEST_F(MemFileTest, TokensOffsetsAndComments) {
  struct Case {
    const char* name;
    std::string content;
    size_t size;
    Bytes bytes;
    int32_t used;
  };
  // The reported end follows the highest byte written, not the last one: in "address moves back"
  // the byte at offset 4 gives 5 although offset 0 is written afterwards. An address with no byte
  // after it, as in "01 @1", does not count.
  const std::vector<Case> cases = {
      {"odd token: first digit alone", "0A 0b1\n", 4, {0x0A, 0x00, 0xB1, 0x00}, 3},
      {"address", "@10 FF\n", 32, [] { Bytes b(32, 0); b[16] = 0xFF; return b; }(), 17},
      {"tokens then address", "01 02 @10 FF\n", 32, [] { Bytes b(32, 0); b[0] = 1; b[1] = 2; b[16] = 0xFF; return b; }(), 17},
      {"address moves back", "@4 11 @0 22\n", 6, {0x22, 0, 0, 0, 0x11, 0}, 5},
      {"empty address is 0", "11 @ 22\n", 2, {0x22, 0}, 1},
      {"block comment closed by its own star", "12/*/34\n", 3, {0x12, 0x34, 0}, 2},
      {"block comment", "12 /* 99\n 88 */ 34\n", 2, {0x12, 0x34}, 2},
      {"line comment", "12//x\n34\n", 2, {0x12, 0x34}, 2},
      {"token ended by comment", "@1/**/AB\r\n", 3, {0, 0xAB, 0}, 2},
      {"tabs and CR", "\t01\r\n02\t", 2, {1, 2}, 2},
      {"last token without line end", "01 02", 2, {1, 2}, 2},
      {"last address without line end", "01 @1", 2, {1, 0}, 1},
      {"long token", "0102030405", 5, {1, 2, 3, 4, 5}, 5},
      {"empty file", "", 2, {0, 0}, 0},
      {"comment at end", "01 // end", 1, {1}, 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const Result r = read(c.content, c.size);
    EXPECT_EQ(r.code, QZ_SUCCESS);
    EXPECT_EQ(r.bytes, c.bytes);
    EXPECT_EQ(r.used, c.used);
  }
}

TEST_F(MemFileTest, Failures) {
  struct Case {
    const char* name;
    std::string content;
    size_t size;
    QZResult_enum code;
    Bytes bytes;
    int32_t used;
  };
  // Bytes written before the failure are expected to remain. In "010203" two bytes fit before the
  // third is refused, whereas a token of 4096 digits is rejected while still being collected, so
  // none of it is written.
  const std::vector<Case> cases = {
      {"byte after the buffer", "01 02 03\n", 2, QZ_ERROR_LENGTH, {1, 2}, 2},
      {"byte after the buffer within a token", "010203\n", 2, QZ_ERROR_LENGTH, {1, 2}, 2},
      {"offset beyond the buffer", "@FFFFFFFFFF 01\n", 2, QZ_ERROR_LENGTH, {0, 0}, 0},
      {"letter G", "01 G\n", 2, QZ_ERROR_COMMAND, {1, 0}, 1},
      {"letter G in a token", "01 0G\n", 2, QZ_ERROR_COMMAND, {1, 0}, 1},
      {"letter G in an address", "@1G\n", 2, QZ_ERROR_COMMAND, {0, 0}, 0},
      {"slash and letter", "01 /x\n", 2, QZ_ERROR_COMMAND, {1, 0}, 1},
      {"G in a comment is fine", "01 // G\n/* G */ 02", 2, QZ_SUCCESS, {1, 2}, 2},
      {"token of 4096 digits", std::string(4096, '0'), 4096, QZ_ERROR_LENGTH, Bytes(4096, 0), 0},
      {"address of 4096 digits", "@" + std::string(4096, '0'), 4, QZ_ERROR_LENGTH, Bytes(4, 0), 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const Result r = read(c.content, c.size);
    EXPECT_EQ(r.code, c.code);
    EXPECT_EQ(r.bytes, c.bytes);
    EXPECT_EQ(r.used, c.used);
  }
  // 4095 digits is the longest token.
  const Result longest = read("@" + std::string(4095, '0') + " " + std::string(4095, '1'), 2048);
  EXPECT_EQ(longest.code, QZ_SUCCESS);
  // The second token has an odd 4095 digits: the first becomes the byte 1 and the other 4094 form
  // 2047 bytes of 0x11, 2048 in total.
  EXPECT_EQ(longest.bytes[0], 1);
  EXPECT_EQ(longest.bytes[2047], 0x11);
  EXPECT_EQ(longest.used, 2048);
}

TEST_F(MemFileTest, TokensAcrossReadPieces) {
  // A token that straddles the 4096-byte pieces the file is read in.
  std::string content(4094, ' ');
  // After 4094 spaces, "AB" fills the first piece and "CD" opens the second, so the token is cut
  // in the middle.
  content += "ABCD 12";
  const Result r = read(content, 3);
  EXPECT_EQ(r.code, QZ_SUCCESS);
  EXPECT_EQ(r.bytes, (Bytes{0xAB, 0xCD, 0x12}));
}

TEST_F(MemFileTest, MissingFileLeavesTheBufferZeroed) {
  std::vector<char> buffer(8, 'x');
  int32_t used = 99;
  // The buffer is cleared before the file is opened, so the caller finds zeros and a count of 0
  // instead of old contents.
  EXPECT_EQ(readMemFile(folder_ + "/missing.mem", buffer.data(), 8, &used), QZ_ERROR_FILE);
  EXPECT_EQ(buffer, std::vector<char>(8, 0));
  EXPECT_EQ(used, 0);
  // A folder opens but cannot be read.
  EXPECT_EQ(readMemFile(folder_, buffer.data(), 8, nullptr), QZ_ERROR_FILE);
}

TEST_F(MemFileTest, NegativeSizeIsRefusedBeforeTheBufferIsTouched) {
  std::vector<char> buffer(8, 'x');
  int32_t used = 99;
  EXPECT_EQ(readMemFile(file("01\n"), buffer.data(), -1, &used), QZ_ERROR_INVALID_ARGUMENT);
  EXPECT_EQ(buffer, std::vector<char>(8, 'x'));
  // The count is reset even for refused arguments, while the buffer keeps its contents.
  EXPECT_EQ(used, 0);
  EXPECT_EQ(readMemFile(file("01\n"), nullptr, 4, nullptr), QZ_ERROR_INVALID_ARGUMENT);
  // No buffer with size 0 is a valid request, but the first byte finds no room. A file that holds
  // only a comment writes nothing and succeeds.
  EXPECT_EQ(readMemFile(file("01\n"), nullptr, 0, nullptr), QZ_ERROR_LENGTH);
  EXPECT_EQ(readMemFile(file("// only a comment\n"), nullptr, 0, nullptr), QZ_SUCCESS);
}

}  // namespace
}  // namespace vorlix
