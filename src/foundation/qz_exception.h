// The exception family: every failure the library raises itself is a QZException
// carrying a result code and the place it was thrown from.
#pragma once

#include <boost/exception/exception.hpp>
#include <boost/current_function.hpp>

#include <cstdint>
#include <exception>
#include <string>
#include <utility>
#include <vector>

#include "foundation/result_code.h"

namespace vorlix {

class QZException : public std::exception, public boost::exception {
 public:
  QZException();
  explicit QZException(std::string message);
  QZException(std::string message, uint32_t code);
  QZException(const QZException&) = default;
  QZException& operator=(const QZException&) = default;
  ~QZException() noexcept override;

  const char* what() const noexcept override;
  virtual void appendMessage(const std::string& text);

  QZResult_enum getCode() const noexcept { return static_cast<QZResult_enum>(code_); }

 private:
  std::string message_;
  uint32_t code_;
};

class QZAPIException : public QZException {
 public:
  explicit QZAPIException(std::string message) : QZException(std::move(message)) {}
  QZAPIException(std::string message, uint32_t code) : QZException(std::move(message), code) {}
};

class QZAPISampleLoss : public QZAPIException {
 public:
  explicit QZAPISampleLoss(const std::string& path);
};

#define VORLIX_DECLARE_EXCEPTION(Name, Base)                          \
  class Name : public Base {                                          \
   public:                                                            \
    explicit Name(std::string message) : Base(std::move(message)) {} \
  }

#define VORLIX_DECLARE_EXCEPTION_WITH_DEFAULT(Name, Base)             \
  class Name : public Base {                                          \
   public:                                                            \
    Name() : Base(#Name) {}                                           \
    explicit Name(std::string message) : Base(std::move(message)) {} \
  }

VORLIX_DECLARE_EXCEPTION(QZAWGCompilerException, QZException);
VORLIX_DECLARE_EXCEPTION(QZDeviceException, QZException);
VORLIX_DECLARE_EXCEPTION(QZIOException, QZException);
VORLIX_DECLARE_EXCEPTION(QZIOConnectionResetException, QZIOException);
VORLIX_DECLARE_EXCEPTION(QZIOInternalException, QZIOException);
VORLIX_DECLARE_EXCEPTION(QZIllegalPathException, QZException);
VORLIX_DECLARE_EXCEPTION_WITH_DEFAULT(QZInterruptException, QZException);
VORLIX_DECLARE_EXCEPTION_WITH_DEFAULT(QZOutOfRangeException, QZException);
VORLIX_DECLARE_EXCEPTION_WITH_DEFAULT(QZSocketException, QZException);
VORLIX_DECLARE_EXCEPTION(QZTypeMismatchException, QZException);
VORLIX_DECLARE_EXCEPTION(QZVersionException, QZException);

#undef VORLIX_DECLARE_EXCEPTION
#undef VORLIX_DECLARE_EXCEPTION_WITH_DEFAULT

class QZInternalException : public QZException {
 public:
  explicit QZInternalException(std::string message) : QZException(std::move(message), 0x800F) {}
};

// Recognised by the Python border; nothing in the library throws it.
class QZTimeoutException : public QZException {
 public:
  using QZException::QZException;
};

namespace threading {
class JoinTimeoutException : public QZException {
 public:
  explicit JoinTimeoutException(std::string message) : QZException(std::move(message)) {}
};
}  // namespace threading

namespace detail {

// Thrown and caught by equisampled appending: the fill timestamps gathered so far
// and the index of the event sample whose spacing did not fit.
class InvalidTimeDeltaException : public QZException {
 public:
  InvalidTimeDeltaException(std::vector<uint64_t> fillTimestamps, uint64_t index)
      : QZException(std::string()), fillTimestamps_(std::move(fillTimestamps)), index_(index) {}
  uint64_t index() const noexcept { return index_; }
  const std::vector<uint64_t>& fillTimestamps() const noexcept { return fillTimestamps_; }
  std::vector<uint64_t>& fillTimestamps() noexcept { return fillTimestamps_; }

 private:
  std::vector<uint64_t> fillTimestamps_;
  uint64_t index_;
};

// Attaches the throw site (function signature, file, line) and throws the exception
// as its own type. Use through VORLIX_THROW.
template <class E>
[[noreturn]] void throwWithLocation(E&& exception, const char* function, const char* file, int line) {
  std::decay_t<E> copy(std::forward<E>(exception));
  boost::exception_detail::set_info(copy, boost::throw_function(function));
  boost::exception_detail::set_info(copy, boost::throw_file(file));
  boost::exception_detail::set_info(copy, boost::throw_line(line));
  throw copy;
}

}  // namespace detail

// Nested exception information: a captured exception attached to another one by a
// border (a loop thread turning an I/O failure into a device failure).
void attachNestedException(boost::exception& target, std::exception_ptr nested);
std::exception_ptr nestedException(const boost::exception& source);

// Throw site recorded by VORLIX_THROW; empty file and line -1 when unknown.
std::string throwFile(const boost::exception& source);
int throwLine(const boost::exception& source);
std::string throwFunction(const boost::exception& source);

// Report text used when failures of background work are logged:
// "Exception: " + innermost message (+ "\nSource: file(line)").
std::string exceptionToString(const QZException& exception);
// The same for an exception pointer of any type.
std::string exceptionToString(const std::exception_ptr& exception);

// One failure that stands for several, oldest first: the first itself (of its
// own type) when it is alone, else the first with the texts of the others
// appended to its message ("<first> Further failures: <second> <third>"); a
// first failure outside the QZException family becomes a QZException with its
// text. Empty for none.
std::exception_ptr combineFailures(const std::vector<std::exception_ptr>& failures);
// What a failure says: its what(), or "Unknown failure." for one outside
// std::exception.
std::string failureText(const std::exception_ptr& failure);

}  // namespace vorlix

// Throws a QZException (or subclass) with its throw site recorded.
#define VORLIX_THROW(...) \
  ::vorlix::detail::throwWithLocation((__VA_ARGS__), BOOST_CURRENT_FUNCTION, __FILE__, __LINE__)
