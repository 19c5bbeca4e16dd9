/*
 * Replaces ${...} expressions in node property texts with their values, using one muparserx parser
 * for the whole process. When a property map holds an expression, the groups of the matched path
 * become the variables p0, p1 and so on, and results are spliced into the text until no expression
 * is left or the limit is reached. Parser and variables are shared without a lock of their own, so
 * nodePropsMutex must be held: expandProperties takes it, expandPropertiesLocked expects its
 * caller to.
 */
#include "session/parser_state_keeper.h"

#include <boost/regex.hpp>
#include <mpParser.h>

#include <cerrno>
#include <cstdlib>
#include <vector>

#include "foundation/logger.h"

namespace vorlix {

namespace {

// Stops a text whose expressions keep producing new expressions.
constexpr int kMaxExpansionsPerProperty = 1000;

// Accepts a number only if it uses up the whole text. Base 0 follows C prefixes, so "010" is 8 and
// "0x10" is 16; empty text gives 0.
std::optional<long> readWholeLong(const std::string& text) {
  const char* begin = text.c_str();
  char* end = nullptr;
  errno = 0;
  const long value = std::strtol(begin, &end, 0);
  if (errno == ERANGE || end != begin + text.size()) return std::nullopt;
  return value;
}

}  // namespace

struct ParserStateKeeper::Impl {
  mup::ParserX parser{mup::pckALL_NON_COMPLEX};
  // Owns the values that the parser's variables point to. Being held by pointer, they keep their
  // addresses when the vector grows.
  std::vector<std::shared_ptr<mup::Value>> values;

  Impl() {
    parser.EnableAutoCreateVar(true);
    values.reserve(10);
  }
};

ParserStateKeeper::ParserStateKeeper() : impl_(std::make_unique<Impl>()) {}

ParserStateKeeper::~ParserStateKeeper() = default;

ParserStateKeeper& ParserStateKeeper::instance() {
  static ParserStateKeeper keeper;
  return keeper;
}

void ParserStateKeeper::setCaptureVariables(const NodePathMatch& match) {
  auto& values = impl_->values;
  for (std::size_t d = 0; d < match.groups.size(); ++d) {
    const std::string text = match.groups[d].value_or(std::string());
    const auto number = readWholeLong(text);
    const std::string name = "p" + std::to_string(d);
    try {
      // While a group stays a number or stays a string, its value is overwritten in place and the
      // parser's variable remains valid. A change of kind needs a new value and variable.
      if (d < values.size()) {
        mup::Value& current = *values[d];
        if (!number && current.IsString()) {
          current = mup::string_type(text);
          continue;
        }
        if (number && current.IsScalar() && current.IsInteger()) {
          current = static_cast<mup::int_type>(*number);
          continue;
        }
      }
      auto value = number ? std::make_shared<mup::Value>(static_cast<mup::int_type>(*number))
                          : std::make_shared<mup::Value>(mup::string_type(text));
      if (d < values.size()) {
        // The variable goes first, because the assignment below releases the value it points to.
        impl_->parser.RemoveVar(name);
        values[d] = value;
      } else {
        values.push_back(value);
      }
      impl_->parser.DefineVar(name, mup::Variable(value.get()));
    } catch (const mup::ParserError& error) {
      VORLIX_LOG(error) << "Error creating parameter " << name << ": " << error.GetMsg();
    }
  }
}

std::string ParserStateKeeper::evaluate(const std::string& expression) {
  // Returned when evaluation fails. It holds no expression itself, so expansion moves on.
  std::string result = "[ERROR]";
  try {
    impl_->parser.SetExpr(expression);
    const mup::IValue& value = impl_->parser.Eval();
    result = value.IsString() ? value.GetString() : value.ToString();
  } catch (const mup::ParserError& error) {
    VORLIX_LOG(error) << "Error evaluating '" << expression << "': " << error.GetMsg();
  }
  return result;
}

namespace detail {

std::mutex& nodePropsMutex() {
  static std::mutex mutex;
  return mutex;
}

NodePropertyMap expandPropertiesLocked(const NodePropertyMap& properties, const NodePathMatch& match) {
  static const boost::regex kExpression(R"(\$\{([^}]+)\})");
  // The evaluator is made with the first item, whether or not it has expressions.
  auto& keeper = ParserStateKeeper::instance();
  NodePropertyMap result;
  bool variablesSet = false;
  for (const auto& [key, text] : properties) {
    std::string s = text;
    boost::smatch found;
    int expansions = 0;
    while (boost::regex_search(s, found, kExpression)) {
      if (++expansions > kMaxExpansionsPerProperty) {
        VORLIX_LOG(error) << "Too many expressions in node property '" << key << "'; expansion stopped.";
        break;
      }
      // Set at most once per map, and not at all for texts without expressions.
      if (!variablesSet) {
        keeper.setCaptureVariables(match);
        variablesSet = true;
      }
      const std::string value = keeper.evaluate(found[1].str());
      // The search restarts on the whole text, so expressions inside a result are expanded too.
      // With p1 = 3, "Demod ${p1+1}" becomes "Demod 4".
      s = found.prefix().str() + value + found.suffix().str();
    }
    result.emplace(key, std::move(s));
  }
  return result;
}

}  // namespace detail

NodePropertyMap expandProperties(const NodePropertyMap& properties, const NodePathMatch& match) {
  std::lock_guard<std::mutex> lock(detail::nodePropsMutex());
  return detail::expandPropertiesLocked(properties, match);
}

}  // namespace vorlix
