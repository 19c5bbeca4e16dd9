/*
 * Checks text and class of selected codes in a parameterized test, then the size of the table
 * through the public lookup alone. The selected codes include both sides of the warning range's
 * upper end, 0x4005 and 0x4006, and the unlisted 0x4004 inside it.
 */
#include "foundation/result_code.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <string>

namespace vorlix {
namespace {

struct CodeCase {
  uint32_t code;
  const char* text;
  uint32_t codeClass;
};

class ResultCodeTable : public ::testing::TestWithParam<CodeCase> {};

TEST_P(ResultCodeTable, TextAndClass) {
  const CodeCase& c = GetParam();
  EXPECT_EQ(errorCodeToText(c.code), c.text);
  EXPECT_EQ(errorCodeClass(c.code), c.codeClass);
}

INSTANTIATE_TEST_SUITE_P(
    Codes, ResultCodeTable,
    ::testing::Values(CodeCase{0x0000, "Success (no error)", 0}, CodeCase{0x4003, "Value or node not found", 0x4000},
                      CodeCase{0x4004, "Unknown error code", 0x4000},
                      CodeCase{0x4005, "Keyword could not be resolved", 0x4000},
                      CodeCase{0x800C, "Connection invalid", 0x8000},
                      CodeCase{0x8010, "Provided buffer is too small", 0x8000},
                      CodeCase{0x801F, "Invalid argument received", 0x8000},
                      CodeCase{0x9101, "NACK without payload", 0x8000},
                      CodeCase{0x1, "Unknown error code", 0x8000}, CodeCase{0x3FFF, "Unknown error code", 0x8000},
                      CodeCase{0x4006, "Unknown error code", 0x8000},
                      CodeCase{0xFFFFFFFF, "Unknown error code", 0x8000}),
    [](const ::testing::TestParamInfo<CodeCase>& info) {
      // Test names must be unique and alphanumeric: 0x1 becomes x0001, and the longest, xFFFFFFFF,
      // takes 10 bytes with its terminator.
      char name[16];
      std::snprintf(name, sizeof name, "x%04X", static_cast<unsigned>(info.param.code));
      return std::string(name);
    });

TEST(ResultCode, TableHasSixtyOneEntries) {
  int listed = 0;
  // The scan runs past the last listed code, 0x9102. A new entry up to 0x9200 changes the count
  // below; one above that would go unnoticed.
  for (uint32_t code = 0; code <= 0x9200; ++code) {
    if (errorCodeToText(code) != "Unknown error code") ++listed;
  }
  EXPECT_EQ(listed, 61);
}

}  // namespace
}  // namespace vorlix
