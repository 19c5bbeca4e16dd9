/*
 * Exercises the three states of the result type: value, captured exception, and the valueless
 * state left by a failed assignment. Each test builds a result, checks its index or flags, and
 * then uses rethrowIfException() or value() to see what reaches the caller. FragileValue exists to
 * force the valueless state.
 */
#include "foundation/exception_or.h"

#include <gtest/gtest.h>

#include <memory>
#include <stdexcept>
#include <string>

#include "foundation/qz_exception.h"

namespace vorlix::utils::ts {
namespace {

TEST(ExceptionOr, ValueAndSuccess) {
  ExceptionOr<void> success;
  EXPECT_EQ(success.index(), 0u);
  EXPECT_NO_THROW(success.rethrowIfException());

  ExceptionOr<std::string> text(std::string("value"));
  EXPECT_TRUE(text.hasValue());
  EXPECT_EQ(text.value(), "value");

  // A value that cannot be copied is moved.
  ExceptionOr<std::unique_ptr<int>> owned(std::make_unique<int>(7));
  // std::move selects the rvalue overload of value(), which moves the pointer out; the lvalue
  // overloads return a reference, from which a unique_ptr could not be copied.
  std::unique_ptr<int> taken = std::move(owned).value();
  EXPECT_EQ(*taken, 7);
}

TEST(ExceptionOr, CapturedExceptionIsRethrown) {
  ExceptionOr<int> result = [] {
    try {
      VORLIX_THROW(QZIOException("broken"));
    } catch (...) {
      // The capture has to happen inside the handler: once it is left, this exception is no longer
      // the current one.
      return ExceptionOr<int>::captureCurrentException();
    }
  }();
  EXPECT_TRUE(result.hasException());
  EXPECT_EQ(result.index(), 1u);
  EXPECT_THROW(result.rethrowIfException(), QZIOException);
  EXPECT_THROW(result.value(), QZIOException);

  ExceptionOr<void> fromPointer(std::make_exception_ptr(std::runtime_error("x")));
  EXPECT_THROW(fromPointer.rethrowIfException(), std::runtime_error);
}

TEST(ExceptionOr, CaptureWithoutActiveException) {
  ExceptionOr<void> result = ExceptionOr<void>::captureCurrentException();
  ASSERT_TRUE(result.hasException());
  try {
    result.rethrowIfException();
    ADD_FAILURE();
  } catch (const QZException& e) {
    EXPECT_STREQ(e.what(), "Attempting to capture an exception, but no exception is active.");
  }
}

// A value whose move fails once armed, to reach the valueless state.
struct FragileValue {
  FragileValue() = default;
  FragileValue(const FragileValue&) = default;
  FragileValue(FragileValue&& other) : fail(other.fail) {
    if (other.fail) throw std::runtime_error("move failed");
  }
  FragileValue& operator=(const FragileValue&) = default;
  FragileValue& operator=(FragileValue&&) = default;
  bool fail = false;
};

TEST(ExceptionOr, ValuelessStateFailsWithBadVariantAccess) {
  ExceptionOr<FragileValue> target(std::make_exception_ptr(std::runtime_error("x")));
  ExceptionOr<FragileValue> source;
  // Armed in place through the reference from value(), because constructing the source from an
  // armed temporary would already throw.
  source.value().fail = true;
  // The target holds an exception pointer, so the variant destroys that alternative before
  // move-constructing the value. The move throws, and neither alternative is left.
  EXPECT_THROW(target = std::move(source), std::runtime_error);
  EXPECT_EQ(target.index(), std::variant_npos);
  EXPECT_THROW(target.rethrowIfException(), std::bad_variant_access);
}

}  // namespace
}  // namespace vorlix::utils::ts
