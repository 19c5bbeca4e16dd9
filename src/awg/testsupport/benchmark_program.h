// The generated program of the compile benchmarks: one declaration, then
// additions with a wait every tenth line, for any device type.
#pragma once

#include <string>

namespace vorlix::awg::testing {

inline std::string benchmarkProgram(int lines) {
  std::string text = "var x = 0;\n";
  for (int i = 1; i < lines; ++i) {
    text += i % 10 == 0 ? "wait(x);\n" : "x = x + " + std::to_string(i % 7 + 1) + ";\n";
  }
  return text;
}

}  // namespace vorlix::awg::testing
