/*
 * Implements the exception family and the functions that turn captured failures into text. Throw
 * sites and nested exceptions travel as Boost error information attached to the exception object.
 * The report functions rethrow a captured pointer to learn its type, follow the nested links
 * inwards and describe the last exception reached. Several failures can also be folded into one
 * that carries all their texts.
 */
#include "foundation/qz_exception.h"

#include <boost/exception/get_error_info.hpp>
#include <boost/exception/info.hpp>
#include <boost/regex.hpp>

namespace vorlix {
namespace {

using NestedExceptionInfo = boost::error_info<struct NestedExceptionTag, std::exception_ptr>;

// Bounds the walk through nested exceptions, so a chain that leads back to itself still ends; the
// exception reached after the last step is then reported.
constexpr int kMaxNestingSteps = 512;

std::string stripUpToMain(const std::string& path) {
  // The greedy ".*" cuts up to the last "main" folder: "/home/build/main/src/a.cpp" gives
  // "src/a.cpp". A path without such a folder stays whole.
  static const boost::regex kUpToMain("^.*[\\\\/]main[\\\\/]");
  return boost::regex_replace(path, kUpToMain, "", boost::format_first_only);
}

}  // namespace

QZException::QZException() : QZException("QZException") {}

QZException::QZException(std::string message) : message_(std::move(message)), code_(0x8000) {}

QZException::QZException(std::string message, uint32_t code) : message_(std::move(message)), code_(code) {}

QZException::~QZException() noexcept = default;

const char* QZException::what() const noexcept { return message_.c_str(); }

// The text may move in memory as it grows, so a pointer taken from what() before this call must
// not be used after it.
void QZException::appendMessage(const std::string& text) { message_ += text; }

QZAPISampleLoss::QZAPISampleLoss(const std::string& path)
    : QZAPIException("Sample loss in '" + path + "' detected.") {}

void attachNestedException(boost::exception& target, std::exception_ptr nested) {
  target << NestedExceptionInfo(std::move(nested));
}

std::exception_ptr nestedException(const boost::exception& source) {
  const std::exception_ptr* nested = boost::get_error_info<NestedExceptionInfo>(source);
  return nested ? *nested : std::exception_ptr();
}

std::string throwFile(const boost::exception& source) {
  const char* const* file = boost::get_error_info<boost::throw_file>(source);
  // Two checks are needed: the information may be absent, and the stored pointer itself may be
  // null, from which no string can be built.
  return file && *file ? std::string(*file) : std::string();
}

int throwLine(const boost::exception& source) {
  const int* line = boost::get_error_info<boost::throw_line>(source);
  return line ? *line : -1;
}

std::string throwFunction(const boost::exception& source) {
  const char* const* function = boost::get_error_info<boost::throw_function>(source);
  return function && *function ? std::string(*function) : std::string();
}

std::string exceptionToString(const std::exception_ptr& exception) {
  std::string text = "Exception: ";
  std::exception_ptr current = exception;
  for (int step = 0; step < kMaxNestingSteps && current; ++step) {
    std::exception_ptr nested;
    try {
      std::rethrow_exception(current);
    } catch (const boost::exception& e) {
      nested = nestedException(e);
    } catch (...) {
    }
    // Leaving before the assignment keeps current at the innermost exception, so it is null below
    // only when the argument was null.
    if (!nested) break;
    current = nested;
  }
  if (!current) return text + "<unknown exception type>";
  try {
    std::rethrow_exception(current);
  } catch (const QZException& e) {
    text += e.what();
    const std::string file = throwFile(e);
    const int line = throwLine(e);
    if (!file.empty() && line != -1) {
      text += "\nSource: " + stripUpToMain(file) + "(" + std::to_string(line) + ")";
    }
  } catch (const std::exception& e) {
    text += e.what();
  } catch (...) {
    text += "<unknown exception type>";
  }
  return text;
}

// The pointer must not be null, as rethrowing a null one is undefined; combineFailures drops the
// null entries before it calls this.
std::string failureText(const std::exception_ptr& failure) {
  try {
    std::rethrow_exception(failure);
  } catch (const std::exception& error) {
    return error.what();
  } catch (...) {
    return "Unknown failure.";
  }
}

std::exception_ptr combineFailures(const std::vector<std::exception_ptr>& failures) {
  std::vector<std::exception_ptr> present;
  for (const std::exception_ptr& failure : failures) {
    if (failure) present.push_back(failure);
  }
  // A single failure is returned as the same pointer, with its message untouched.
  if (present.size() <= 1) return present.empty() ? std::exception_ptr() : present.front();
  std::string others = " Further failures:";
  for (size_t k = 1; k < present.size(); ++k) others += " " + failureText(present[k]);
  try {
    std::rethrow_exception(present.front());
  } catch (QZException& first) {
    // The failure keeps its type (and so its class on the faces); it is this
    // call's own from here on.
    first.appendMessage(others);
    // Inside the handler this refers to the exception just extended, with its full type. Building
    // a new pointer from first would cut it down to a QZException.
    return std::current_exception();
  } catch (...) {
    return std::make_exception_ptr(QZException(failureText(present.front()) + others));
  }
}

std::string exceptionToString(const QZException& exception) {
  // Capture a copy so the nested chain can be walked the same way for every kind.
  std::exception_ptr captured;
  try {
    // Throws a copy of the QZException part only. The message and the attached information belong
    // to that part, so the report still finds them.
    throw exception;
  } catch (...) {
    captured = std::current_exception();
  }
  return exceptionToString(captured);
}

}  // namespace vorlix
