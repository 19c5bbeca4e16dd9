// Client exceptions: a fixed message and code, composed into one text with the
// code's table entry and optional extended information.
#pragma once

#include <string>

#include "foundation/qz_exception.h"

namespace vorlix {

// Common base of the exceptions below, so one handler for this type catches them all. The first
// argument becomes the start of the text, which is why the derived classes pass their public name
// there.
class ClientException : public QZAPIException {
 public:
  ClientException(const std::string& message, uint32_t code);
  // An empty info still adds the "Extended information: " label; use the other constructor when
  // there is nothing to add.
  ClientException(const std::string& message, uint32_t code, const std::string& info);
};

class ApiCommandException : public ClientException {
 public:
  ApiCommandException() : ClientException("QZAPICommandException", 0x800E) {}
  // With info "x" the text starts "QZAPICommandException with status code: 32782 - " and ends with
  // "Extended information: x".
  explicit ApiCommandException(const std::string& info) : ClientException("QZAPICommandException", 0x800E, info) {}
};

class ApiConnectionException : public ClientException {
 public:
  ApiConnectionException() : ClientException("QZAPIConnectionException", 0x800C) {}
  explicit ApiConnectionException(const std::string& info)
      : ClientException("QZAPIConnectionException", 0x800C, info) {}
};

class ApiInternalException : public ClientException {
 public:
  ApiInternalException() : ClientException("QZAPIInternalException", 0x800F) {}
  explicit ApiInternalException(const std::string& info)
      : ClientException("QZAPIInternalException", 0x800F, info) {}
};

class ApiInvalidKeywordException : public ClientException {
 public:
  // The argument is the bare keyword, not a finished sentence: the quotes and the label are added
  // here.
  explicit ApiInvalidKeywordException(const std::string& keyword)
      : ClientException("QZAPIInvalidKeywordException", 0x4005, "Keyword '" + keyword + "'.") {}
};

class ApiLengthException : public ClientException {
 public:
  ApiLengthException() : ClientException("QZAPILengthException", 0x8010) {}
  explicit ApiLengthException(const std::string& info)
      : ClientException("QZAPILengthException", 0x8010, info) {}
};

// Shares code 0x800C with ApiConnectionException, so a handler must go by the type or the name in
// the text, not by the code.
class ApiLevelException : public ClientException {
 public:
  ApiLevelException() : ClientException("QZAPILevelException", 0x800C) {}
};

class ApiNotFoundException : public ClientException {
 public:
  // Takes the bare path and wraps it as "Path '...'.", the same form that ApiTypeMismatchException
  // uses under another code.
  explicit ApiNotFoundException(const std::string& path)
      : ClientException("QZAPINotFoundException", 0x4003, "Path '" + path + "'.") {}
};

// The only class here whose code is chosen by the thrower; the others fix theirs.
class ApiServerException : public ClientException {
 public:
  explicit ApiServerException(uint32_t code) : ClientException("QZAPIServerException", code) {}
  ApiServerException(uint32_t code, const std::string& info)
      : ClientException("QZAPIServerException", code, info) {}
};

class ApiTimeoutException : public ClientException {
 public:
  ApiTimeoutException() : ClientException("QZAPITimeoutException", 0x800D) {}
};

class ApiTypeMismatchException : public ClientException {
 public:
  explicit ApiTypeMismatchException(const std::string& path)
      : ClientException("QZAPITypeMismatchException", 0x801C, "Path '" + path + "'.") {}
};

}  // namespace vorlix
