// MathCompiler: the mathematical functions of the sequencer language, evaluated on
// constant arguments at compile time (sin(M_PI/4), max(a, b, c)). Two fixed tables
// keyed by the exact name: 23 functions of one number and 5 of a list of numbers.
// Owned by the built-in functions of one compilation; read-only after
// construction, so it may be copied and called from any thread.
#pragma once

#include <cstddef>
#include <map>
#include <string>
#include <vector>

namespace vorlix::compiler {

class MathCompiler {
 public:
  MathCompiler();

  // True for a function of one number when `anyCount` is set or `argumentCount`
  // is 1, and for a function of a list when `anyCount` is set or the list is not
  // empty. Never throws.
  bool exists(const std::string& name, size_t argumentCount, bool anyCount) const;

  // The function applied to the arguments. Throws MathCompilerException: 131 for
  // an argument outside the function's domain, 132 when a function of one number
  // gets another count, 133 when "pow" gets other than two, 208 for an unknown
  // name.
  double call(const std::string& name, const std::vector<double>& arguments) const;

 private:
  struct Scalar {
    double (*apply)(double);
    bool (*outsideDomain)(double);  // null when every argument is allowed
  };
  using Vector = double (*)(const std::vector<double>&);

  std::map<std::string, Scalar> scalar_;
  std::map<std::string, Vector> vector_;
};

}  // namespace vorlix::compiler
