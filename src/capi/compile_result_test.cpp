// The compile result record: its allocation and release, and how a compile's
// output or failure replaces what the record held.
#include "capi/compile_result.h"

#include <gtest/gtest.h>

#include <boost/json/parse.hpp>
#include <boost/json/value.hpp>
#include <string>
#include <utility>
#include <vector>

namespace {

using vorlix::capi::compileIntoRecord;
using vorlix::capi::storeCompileFailure;
using vorlix::capi::storeCompileOutput;

TEST(CompileResult, FreshRecordHoldsNothing) {
  QZCompileResult* record = qzAPIAllocateCompileResult();
  ASSERT_NE(record, nullptr);
  EXPECT_EQ(record->elfData, nullptr);
  EXPECT_EQ(record->elfSize, 0u);
  EXPECT_EQ(record->resultText, nullptr);
  qzAPIDeallocateCompileResult(record);
  qzAPIDeallocateCompileResult(nullptr);
}

// Each compile replaces image and text; a failure leaves no image and the error
// as the one message. The sanitizer builds check that nothing leaks on the way.
TEST(CompileResult, OutputsReplaceEachOther) {
  QZCompileResult* record = qzAPIAllocateCompileResult();
  ASSERT_NE(record, nullptr);
  storeCompileOutput(*record, "\x7F" "ELF", R"({"messages":[],"maxelfsize":4})");
  ASSERT_EQ(record->elfSize, 4u);
  EXPECT_EQ(std::vector<uint8_t>(record->elfData, record->elfData + 4), (std::vector<uint8_t>{0x7F, 'E', 'L', 'F'}));
  EXPECT_STREQ(record->resultText, R"({"messages":[],"maxelfsize":4})");

  storeCompileOutput(*record, std::string(1000, '\1'), "{}");
  EXPECT_EQ(record->elfSize, 1000u);
  EXPECT_EQ(record->elfData[999], 1);
  EXPECT_STREQ(record->resultText, "{}");

  const std::string error = "Syntax error \"here\"\nline 3";
  storeCompileFailure(*record, error);
  EXPECT_EQ(record->elfData, nullptr);
  EXPECT_EQ(record->elfSize, 0u);
  const boost::json::value json = boost::json::parse(record->resultText);
  ASSERT_TRUE(json.is_object());
  EXPECT_EQ(json.as_object().size(), 1u);
  EXPECT_EQ(json.at("messages").as_string(), "Error: " + error);
  qzAPIDeallocateCompileResult(record);
}

// elfSize has 32 bits: a larger image fails instead of being reported cut. The
// limit is lowered to show it on a small image.
TEST(CompileResult, ImageAboveTheSizeLimitFails) {
  QZCompileResult* record = qzAPIAllocateCompileResult();
  ASSERT_NE(record, nullptr);
  const auto compile = [] { return std::pair<std::string, std::string>("12345678", R"({"messages":""})"); };
  EXPECT_EQ(compileIntoRecord(*record, compile, 8), QZ_SUCCESS);
  EXPECT_EQ(record->elfSize, 8u);

  EXPECT_NE(compileIntoRecord(*record, compile, 7), QZ_SUCCESS);
  EXPECT_EQ(record->elfData, nullptr);
  EXPECT_EQ(record->elfSize, 0u);
  EXPECT_STREQ(record->resultText, R"({"messages":"Error: ELF file too big for device memory."})");
  EXPECT_EQ(vorlix::capi::kMaxCompileImageSize, 0xFFFFFFFFu);
  qzAPIDeallocateCompileResult(record);
}

// What the compile export leaves in the record: the image and result of the
// compile, or the failure JSON with the barrier's code; NULL pointers are
// refused before the record is touched.
TEST(CompileResult, CompileExportFillsTheRecord) {
  QZCompileResult* record = qzAPIAllocateCompileResult();
  ASSERT_NE(record, nullptr);
  EXPECT_EQ(qzAPICompileOstinal("wait(10);", "VESKLI", nullptr, 0, nullptr, record), QZ_SUCCESS);
  ASSERT_GT(record->elfSize, 0u);
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(record->elfData), 4), "\x7F" "ELF");
  EXPECT_STREQ(record->resultText, R"({"messages":"","maxelfsize":268435456})");

  EXPECT_EQ(qzAPICompileOstinal("playZero(131072);", "VESKLI", "", 0, "{}", record), QZ_ERROR_GENERAL);
  EXPECT_EQ(record->elfData, nullptr);
  const boost::json::value json = boost::json::parse(record->resultText);
  EXPECT_EQ(json.at("messages").as_string(),
            "Error: Compilation failed: Compiler Error (line: 1): function 'playZero' expects argument 1 to be less "
            "than 131072\n");

  EXPECT_EQ(qzAPICompileOstinal("wait(10);", "PRALO8", nullptr, 0, nullptr, record), QZ_ERROR_INVALID_ARGUMENT);
  EXPECT_EQ(boost::json::parse(record->resultText).at("messages").as_string(),
            "Error: 'samplerate' is mandatory for Pralo.");

  char* const text = record->resultText;
  EXPECT_EQ(qzAPICompileOstinal(nullptr, "VESKLI", nullptr, 0, nullptr, record), QZ_ERROR_INVALID_ARGUMENT);
  EXPECT_EQ(record->resultText, text);
  qzAPIDeallocateCompileResult(record);
}

}  // namespace
