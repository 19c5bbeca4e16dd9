/*
 * Checks the results of the copies together with the memory they must leave alone, using marker
 * characters written beforehand to reveal a stray write.
 */
#include "capi/output_copies.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>

namespace vorlix {
namespace {

TEST(OutputCopies, StringAndListRules) {
  char buffer[10];
  uint32_t length = 0;
  std::memset(buffer, 'x', sizeof buffer);
  EXPECT_EQ(copyStringResult(QZ_SUCCESS, "abc", buffer, 3, &length), QZ_ERROR_LENGTH);
  EXPECT_EQ(length, 4u);
  EXPECT_EQ(buffer[0], 'x');
  EXPECT_EQ(copyStringResult(QZ_SUCCESS, "abc", buffer, 4, &length), QZ_SUCCESS);
  // Five bytes are compared so that the 'x' behind the zero proves nothing is written past the
  // terminator.
  EXPECT_EQ(std::string(buffer, 5), std::string("abc\0x", 5));
  EXPECT_EQ(length, 4u);
  EXPECT_EQ(copyStringResult(QZ_SUCCESS, "abc", nullptr, 4, &length), QZ_ERROR_INVALID_ARGUMENT);
  // A failed call's result passes through and nothing is touched.
  length = 99;
  // The null buffer alone would give QZ_ERROR_INVALID_ARGUMENT, so the time-out shows that the
  // passed result is looked at first.
  EXPECT_EQ(copyStringResult(QZ_ERROR_TIMEOUT, "abc", nullptr, 4, &length), QZ_ERROR_TIMEOUT);
  EXPECT_EQ(length, 99u);

  wchar_t wide[5];
  wide[0] = L'x';
  // Three wide characters and the zero make 4, whatever their size in bytes.
  EXPECT_EQ(copyWideStringResult(QZ_SUCCESS, L"\u00e4bc", wide, 3, &length), QZ_ERROR_LENGTH);
  EXPECT_EQ(length, 4u);
  EXPECT_EQ(wide[0], L'x');
  EXPECT_EQ(copyWideStringResult(QZ_SUCCESS, L"\u00e4bc", wide, 4, &length), QZ_SUCCESS);
  EXPECT_EQ(std::wstring(wide), L"\u00e4bc");

  std::memset(buffer, 'x', sizeof buffer);
  EXPECT_EQ(copyListResult(QZ_SUCCESS, "abc", buffer, 3), QZ_ERROR_LENGTH);
  EXPECT_EQ(buffer[0], 'x');
  EXPECT_EQ(copyListResult(QZ_SUCCESS, "abc", buffer, 10), QZ_SUCCESS);
  EXPECT_EQ(std::string(buffer, 10), std::string("abc\0\0\0\0\0\0\0", 10));
  EXPECT_EQ(copyListResult(QZ_SUCCESS, "abc", nullptr, 10), QZ_ERROR_INVALID_ARGUMENT);
  // The buffer has room for the text, so this error can only be the one passed in.
  EXPECT_EQ(copyListResult(QZ_ERROR_LENGTH, "abc", buffer, 10), QZ_ERROR_LENGTH);
}

}  // namespace
}  // namespace vorlix
