// Expressions in node properties: "${expression}" inside a simple property is
// replaced by its value, with the capture groups of the path's rule as the
// variables p0 (the whole path), p1, p2, ...
#pragma once

#include <memory>
#include <mutex>
#include <string>

#include "session/node_props.h"

namespace vorlix {

// The one expression evaluator of the process. Its variables keep their last
// values between expansions. Not locked: callers serialise through
// expandProperties.
class ParserStateKeeper {
 public:
  static ParserStateKeeper& instance();

  // (Re)defines p0, p1, ... from the match: a group that reads completely as an
  // integer (decimal, 0x hexadecimal, leading-0 octal; empty is 0) becomes that
  // integer, any other group its text.
  void setCaptureVariables(const NodePathMatch& match);
  // The value as text; "[ERROR]" (logged) when the expression fails.
  std::string evaluate(const std::string& expression);

  ~ParserStateKeeper();

 private:
  ParserStateKeeper();
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

// The simple properties with every expression replaced by its value. Safe to
// call from any thread.
NodePropertyMap expandProperties(const NodePropertyMap& properties, const NodePathMatch& match);

namespace detail {
// The lock that serialises the node-properties caches and the expression evaluator.
std::mutex& nodePropsMutex();
// expandProperties for a caller that holds nodePropsMutex().
NodePropertyMap expandPropertiesLocked(const NodePropertyMap& properties, const NodePathMatch& match);
}  // namespace detail

}  // namespace vorlix
