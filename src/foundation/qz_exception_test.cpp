/*
 * Checks the exception family from construction to report text: default messages and codes, catch
 * order, composed client texts, recorded throw sites, nested reports and combined failures.
 * Expected texts are compared in full, so a change of wording or punctuation in an exception has
 * to be made here as well. Some tests attach file and line by hand to get fixed values, while one
 * goes through VORLIX_THROW to see what is really recorded.
 */
#include "foundation/qz_exception.h"

#include <boost/exception/info.hpp>
#include <gtest/gtest.h>

#include <functional>
#include <stdexcept>
#include <string>

#include "foundation/client_exception.h"

namespace vorlix {
namespace {

TEST(QZException, DefaultsAndCodes) {
  QZException plain;
  EXPECT_STREQ(plain.what(), "QZException");
  EXPECT_EQ(plain.getCode(), 0x8000u);
  EXPECT_EQ(QZInternalException("x").getCode(), 0x800Fu);
  // The macro-made default constructors use the class name as the message, in place of the
  // "QZException" of the base.
  EXPECT_STREQ(QZInterruptException().what(), "QZInterruptException");
  EXPECT_STREQ(QZOutOfRangeException().what(), "QZOutOfRangeException");
  EXPECT_STREQ(QZSocketException().what(), "QZSocketException");
  EXPECT_STREQ(QZAPISampleLoss("/dev1/demods/0/sample").what(), "Sample loss in '/dev1/demods/0/sample' detected.");
  // Appending must change the text and leave the code given at construction alone.
  QZException appended("a", 0x800D);
  appended.appendMessage("b");
  EXPECT_STREQ(appended.what(), "ab");
  EXPECT_EQ(appended.getCode(), 0x800Du);
}

// The two I/O failures differ from their base and from each other in type only.
TEST(QZException, IoFailuresKeepTheirMessageAndTellResetFromInternal) {
  const QZIOInternalException internal("Illegal state of RD engine.");
  EXPECT_STREQ(internal.what(), "Illegal state of RD engine.");
  EXPECT_EQ(internal.getCode(), 0x8000u);
  const QZIOConnectionResetException reset("Connection reset by peer. Error x");
  EXPECT_STREQ(reset.what(), "Connection reset by peer. Error x");
  EXPECT_EQ(reset.getCode(), 0x8000u);

  // Names the handler that catches what the thrower throws. The reset type is tried in an inner
  // block, so the other kinds must pass through it to the outer handlers. There the base
  // QZIOException stands last, since ahead of the internal type it would take that one too. A
  // thrower that returns normally gives "nothing".
  const auto caughtAs = [](const std::function<void()>& thrower) {
    try {
      try {
        thrower();
      } catch (const QZIOConnectionResetException&) {
        return std::string("reset");
      }
    } catch (const QZIOInternalException&) {
      return std::string("internal");
    } catch (const QZIOException&) {
      return std::string("io");
    }
    return std::string("nothing");
  };
  EXPECT_EQ(caughtAs([] { VORLIX_THROW(QZIOConnectionResetException("r")); }), "reset");
  EXPECT_EQ(caughtAs([] { VORLIX_THROW(QZIOInternalException("i")); }), "internal");
  EXPECT_EQ(caughtAs([] { VORLIX_THROW(QZIOException("plain")); }), "io");
}

// The maker returns each exception by value as a ClientException, so text and code must survive
// the conversion to that type.
struct TextCase {
  std::function<ClientException()> make;
  const char* text;
  uint32_t code;
};

// The status code is written in decimal, so 0x800D reads 32781. Without a detail the description
// follows a full stop; with one it follows a dash and "Extended information:" comes after it. The
// connection case shows that an empty detail still selects the longer form. The last case shows
// the number printed as signed, 0xFFFFFFFF as -1, while getCode() still equals the unsigned value.
TEST(ClientException, ComposedTexts) {
  const std::vector<TextCase> cases = {
      {[] { return ApiTimeoutException(); }, "QZAPITimeoutException with status code: 32781. Command timed out.",
       0x800D},
      {[] { return ApiNotFoundException("/dev1/x"); },
       "QZAPINotFoundException with status code: 16387 - Value or node not found. Extended information: Path "
       "'/dev1/x'.",
       0x4003},
      {[] { return ApiServerException(0x9101); }, "QZAPIServerException with status code: 37121. NACK without payload.",
       0x9101},
      {[] { return ApiServerException(0x9999); }, "QZAPIServerException with status code: 39321. Unknown error code.",
       0x9999},
      {[] { return ApiConnectionException(""); },
       "QZAPIConnectionException with status code: 32780 - Connection invalid. Extended information: ", 0x800C},
      {[] { return ApiInvalidKeywordException("flat"); },
       "QZAPIInvalidKeywordException with status code: 16389 - Keyword could not be resolved. Extended "
       "information: Keyword 'flat'.",
       0x4005},
      {[] { return ApiTypeMismatchException("/a"); },
       "QZAPITypeMismatchException with status code: 32796 - Command or provided arguments combination is not "
       "supported within this context. Extended information: Path '/a'.",
       0x801C},
      {[] { return ApiCommandException(); },
       "QZAPICommandException with status code: 32782. Command failed internally.", 0x800E},
      {[] { return ApiLevelException(); }, "QZAPILevelException with status code: 32780. Connection invalid.",
       0x800C},
      {[] { return ApiLengthException(); },
       "QZAPILengthException with status code: 32784. Provided buffer is too small.", 0x8010},
      {[] { return ApiInternalException(); },
       "QZAPIInternalException with status code: 32783. Command failed on the server.", 0x800F},
      {[] { return ClientException("M", 0xFFFFFFFF); }, "M with status code: -1. Unknown error code.", 0xFFFFFFFF},
  };
  for (const auto& c : cases) {
    ClientException e = c.make();
    EXPECT_STREQ(e.what(), c.text);
    EXPECT_EQ(e.getCode(), c.code) << c.text;
  }
}

TEST(QZException, ThrowRecordsLocation) {
  try {
    VORLIX_THROW(QZAPIException("boom"));
  } catch (const QZAPIException& e) {
    EXPECT_STREQ(e.what(), "boom");
    // Relative to the source tree, whichever folder the library was built in.
    EXPECT_EQ(throwFile(e), "src/foundation/qz_exception_test.cpp");
    // Only the sign is checked, so edits that move the throw to another line do not break the
    // test.
    EXPECT_GT(throwLine(e), 0);
    // GoogleTest compiles the body of a test into a member function named TestBody, which
    // therefore appears in the recorded signature.
    EXPECT_NE(throwFunction(e).find("TestBody"), std::string::npos);
    // Keeps the success path away from FAIL() below, which is reached only when nothing was
    // thrown.
    return;
  }
  FAIL() << "not thrown";
}

TEST(ExceptionToString, ReportsInnermostWithSource) {
  // Both exceptions carry the same message, so the source line alone tells which was reported:
  // io.cpp(42) for the inner one, outer.cpp(7) for the outer. The path also holds a "main" folder,
  // which must be cut from the report.
  QZIOException io("socket closed");
  io << boost::throw_file("/home/build/main/src/connection/io.cpp") << boost::throw_line(42);
  std::exception_ptr inner = std::make_exception_ptr(io);
  QZDeviceException device("socket closed");
  device << boost::throw_file("/x/outer.cpp") << boost::throw_line(7);
  attachNestedException(device, inner);
  EXPECT_EQ(exceptionToString(device), "Exception: socket closed\nSource: src/connection/io.cpp(42)");
}

TEST(ExceptionToString, OtherKinds) {
  // Without a recorded file and line the report ends after the message.
  QZException noLocation("plain");
  EXPECT_EQ(exceptionToString(noLocation), "Exception: plain");
  // No "main" folder occurs in this path, so it is printed whole.
  QZException noMain("x");
  noMain << boost::throw_file("/opt/src/file.cpp") << boost::throw_line(3);
  EXPECT_EQ(exceptionToString(noMain), "Exception: x\nSource: /opt/src/file.cpp(3)");
  // A standard exception without Boost information has no nested link and no source, which leaves
  // its what() text.
  EXPECT_EQ(exceptionToString(std::make_exception_ptr(std::runtime_error("std"))), "Exception: std");
  // An int has no message at all and falls through to the fixed text.
  EXPECT_EQ(exceptionToString(std::make_exception_ptr(42)), "Exception: <unknown exception type>");
}

// One failure for several, oldest first: alone it is itself; with others it
// keeps its type and code and carries their texts; a first one outside the
// family becomes a QZException with its text.
TEST(CombineFailures, TheFirstStandsForAllWithTheirTexts) {
  EXPECT_EQ(combineFailures({}), nullptr);
  EXPECT_EQ(combineFailures({nullptr}), nullptr);
  const std::exception_ptr alone = std::make_exception_ptr(ApiTimeoutException());
  // Comparing pointers demands the very same exception object; a copy with an equal text would
  // fail.
  EXPECT_EQ(combineFailures({nullptr, alone}), alone);

  // Handles failures derived from std::exception only; anything else would escape the lambda.
  const auto textOf = [](const std::exception_ptr& failure) {
    try {
      std::rethrow_exception(failure);
    } catch (const std::exception& error) {
      return std::string(error.what());
    }
  };
  // The null entry leaves no trace in the text, and the int contributes "Unknown failure.".
  const std::exception_ptr several = combineFailures({std::make_exception_ptr(QZIOException("Disk full.")), nullptr,
                                                      std::make_exception_ptr(std::runtime_error("Bad name.")),
                                                      std::make_exception_ptr(42)});
  // Catching it as QZIOException shows that the first failure was extended in its own type and not
  // rebuilt as the base.
  EXPECT_THROW(std::rethrow_exception(several), QZIOException);
  EXPECT_EQ(textOf(several), "Disk full. Further failures: Bad name. Unknown failure.");

  // The order decides which failure leads: the runtime_error comes first, so its text opens the
  // message although a QZException follows it.
  const std::exception_ptr outside = combineFailures(
      {std::make_exception_ptr(std::runtime_error("Bad name.")), std::make_exception_ptr(QZException("Disk full."))});
  EXPECT_THROW(std::rethrow_exception(outside), QZException);
  EXPECT_EQ(textOf(outside), "Bad name. Further failures: Disk full.");
}

}  // namespace
}  // namespace vorlix
