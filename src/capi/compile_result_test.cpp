// The compile result record: its allocation and release, and how a compile's
// output or failure replaces what the record held.
#include "capi/compile_result.h"

#include <gtest/gtest.h>

#include <boost/json/parse.hpp>
#include <boost/json/value.hpp>
#include <string>
#include <vector>

namespace {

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
  storeCompileOutput(*record, {0x7F, 'E', 'L', 'F'}, R"({"messages":[],"maxelfsize":4})");
  ASSERT_EQ(record->elfSize, 4u);
  EXPECT_EQ(std::vector<uint8_t>(record->elfData, record->elfData + 4), (std::vector<uint8_t>{0x7F, 'E', 'L', 'F'}));
  EXPECT_STREQ(record->resultText, R"({"messages":[],"maxelfsize":4})");

  storeCompileOutput(*record, std::vector<uint8_t>(1000, 1), "{}");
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

}  // namespace
