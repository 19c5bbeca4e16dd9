// Test helpers for exception texts.
#pragma once

#include <gtest/gtest.h>

#include <exception>
#include <string>

// Expects `statement` to throw `Type` whose what() is exactly `text`.
#define VORLIX_EXPECT_THROW_TEXT(statement, Type, text)                \
  do {                                                                 \
    try {                                                              \
      statement;                                                       \
      ADD_FAILURE() << "Expected " #Type " from: " #statement;         \
    } catch (const Type& vorlixCaught_) {                              \
      EXPECT_EQ(std::string(text), std::string(vorlixCaught_.what())); \
    }                                                                  \
  } while (false)

namespace vorlix::testing {

// Runs the callable and returns what() of the exception of type E it throws, or
// "<no exception>" when it returns normally.
template <class E = std::exception, class Call>
std::string thrownText(Call&& call) {
  try {
    call();
  } catch (const E& error) {
    return error.what();
  }
  return "<no exception>";
}

}  // namespace vorlix::testing
