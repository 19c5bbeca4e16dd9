/*
 * Evaluates the mathematical functions of the language by name on doubles. The constructor fills
 * two tables: scalar_ holds functions of one argument with an optional domain check, vector_ those
 * that take the whole argument list. exists() answers whether a name and count fit, and call()
 * looks the name up in the same order, scalar first, and computes. Bad counts, arguments outside a
 * checked domain and unknown names end in a MathCompilerException.
 */
#include "compiler/math/math_compiler.h"

#include <cmath>
#include <limits>

#include "compiler/frame/compiler_exceptions.h"
#include "compiler/frame/error_messages.h"

namespace vorlix::compiler {
namespace {

// The domain checks compare ordered, so a NaN argument passes every one of them.
bool outsideUnitInterval(double x) { return x > 1 || x < -1; }
// For acosh, which starts at 1; 1 itself passes and gives 0.
bool belowOne(double x) { return x < 1; }
// For atanh, which is infinite at 1 and -1, so both ends are refused too.
bool outsideOpenUnitInterval(double x) { return x >= 1 || x <= -1; }
// Zero passes, so ln(0) gives minus infinity and not an exception.
bool negative(double x) { return x < 0; }

double sum(const std::vector<double>& values) {
  double total = 0.0;
  for (double value : values) {
    total += value;
  }
  return total;
}

// The first element that no later one beats; NaN for an empty list.
template <class Beats>
double best(const std::vector<double>& values, Beats beats) {
  if (values.empty()) {
    return std::numeric_limits<double>::quiet_NaN();
  }
  double result = values.front();
  for (double value : values) {
    // The comparison is strict, so the first of equal values stays. It is also false for NaN:
    // max(1, NaN) is 1, but max(NaN, 1) stays NaN because the first element is the starting value.
    if (beats(value, result)) {
      result = value;
    }
  }
  return result;
}

double power(const std::vector<double>& values) {
  // Checked here because call() hands over lists of any length and exists() accepts every count
  // but 0 for this table.
  if (values.size() != 2) {
    throw MathCompilerException(ErrorMessages::format(133, "pow"));
  }
  return std::pow(values[0], values[1]);
}

}  // namespace

// A null second entry means the function takes any argument. ln is the natural logarithm, while
// log and log10 both use base 10. sign copies the sign bit and so never gives 0: sign(0) is 1. avg
// divides by the count, which makes an empty list 0/0, a NaN.
MathCompiler::MathCompiler()
    : scalar_{
          {"abs", {[](double x) { return std::fabs(x); }, nullptr}},
          {"acos", {[](double x) { return std::acos(x); }, outsideUnitInterval}},
          {"acosh", {[](double x) { return std::acosh(x); }, belowOne}},
          {"asin", {[](double x) { return std::asin(x); }, outsideUnitInterval}},
          {"asinh", {[](double x) { return std::asinh(x); }, nullptr}},
          {"atan", {[](double x) { return std::atan(x); }, nullptr}},
          {"atanh", {[](double x) { return std::atanh(x); }, outsideOpenUnitInterval}},
          {"cos", {[](double x) { return std::cos(x); }, nullptr}},
          {"cosh", {[](double x) { return std::cosh(x); }, nullptr}},
          {"exp", {[](double x) { return std::exp(x); }, nullptr}},
          {"ln", {[](double x) { return std::log(x); }, negative}},
          {"log", {[](double x) { return std::log10(x); }, negative}},
          {"log2", {[](double x) { return std::log(x) / std::log(2.0); }, negative}},
          {"log10", {[](double x) { return std::log10(x); }, negative}},
          {"sign", {[](double x) { return std::copysign(1.0, x); }, nullptr}},
          {"sin", {[](double x) { return std::sin(x); }, nullptr}},
          {"sinh", {[](double x) { return std::sinh(x); }, nullptr}},
          {"sqrt", {[](double x) { return std::sqrt(x); }, nullptr}},
          {"tan", {[](double x) { return std::tan(x); }, nullptr}},
          {"tanh", {[](double x) { return std::tanh(x); }, nullptr}},
          {"ceil", {[](double x) { return std::ceil(x); }, nullptr}},
          {"round", {[](double x) { return std::round(x); }, nullptr}},
          {"floor", {[](double x) { return std::floor(x); }, nullptr}},
      },
      vector_{
          {"avg", [](const std::vector<double>& v) { return sum(v) / static_cast<double>(v.size()); }},
          {"max", [](const std::vector<double>& v) { return best(v, [](double a, double b) { return a > b; }); }},
          {"min", [](const std::vector<double>& v) { return best(v, [](double a, double b) { return a < b; }); }},
          {"pow", power},
          {"sum", sum},
      } {}

// With anyCount set, only the name matters and argumentCount is ignored.
bool MathCompiler::exists(const std::string& name, size_t argumentCount, bool anyCount) const {
  if (scalar_.count(name)) {
    return anyCount || argumentCount == 1;
  }
  return vector_.count(name) && (anyCount || argumentCount != 0);
}

// For a scalar function the count is checked before the argument is read, and the domain before
// the function is applied. Vector functions get the list unchecked and deal with its length
// themselves: an empty one gives 0 for sum and NaN for max, while pow throws.
double MathCompiler::call(const std::string& name, const std::vector<double>& arguments) const {
  if (const auto scalar = scalar_.find(name); scalar != scalar_.end()) {
    if (arguments.size() != 1) {
      throw MathCompilerException(ErrorMessages::format(132, name));
    }
    const double x = arguments.front();
    if (scalar->second.outsideDomain && scalar->second.outsideDomain(x)) {
      throw MathCompilerException(ErrorMessages::format(131, name));
    }
    return scalar->second.apply(x);
  }
  if (const auto vector = vector_.find(name); vector != vector_.end()) {
    return vector->second(arguments);
  }
  throw MathCompilerException(ErrorMessages::format(208, name));
}

}  // namespace vorlix::compiler
