// Test helper: reads MAT files with libmatio, an independent reader, and walks
// its variables by MATLAB-style paths ("dev1.demods(2).sample{1}.x").
#pragma once

#include <matio.h>

#include <cstddef>
#include <memory>
#include <string>
#include <vector>

namespace vorlix::testing {

struct MatVarFree {
  void operator()(matvar_t* variable) const { Mat_VarFree(variable); }
};
using MatVar = std::unique_ptr<matvar_t, MatVarFree>;

class MatioFile {
 public:
  // Opens the file for reading; opened() tells whether libmatio accepted it.
  explicit MatioFile(const std::string& path);
  ~MatioFile();
  MatioFile(const MatioFile&) = delete;
  MatioFile& operator=(const MatioFile&) = delete;

  bool opened() const noexcept { return mat_ != nullptr; }
  // The whole variable, or null when the file has none of that name.
  MatVar read(const std::string& name);
  // Names of the top-level variables in file order.
  std::vector<std::string> variableNames();

 private:
  mat_t* mat_;
};

// Follows a path below a variable: ".name" takes a structure field of the current
// element, "(k)" selects element k (1-based) of a structure array for the next
// field, "{k}" takes cell k (1-based). Null when a step does not exist. The result
// is owned by `root`.
matvar_t* matioAt(matvar_t* root, const std::string& path);

std::vector<size_t> matioDims(const matvar_t* variable);
// Real parts of a numeric or logical variable, converted to double.
std::vector<double> matioReal(const matvar_t* variable);
// Imaginary parts of a complex numeric variable.
std::vector<double> matioImag(const matvar_t* variable);
// Unsigned 64-bit values of an mxUINT64 variable, exactly.
std::vector<uint64_t> matioUint64(const matvar_t* variable);
// Characters of a character array, each unit's low byte.
std::string matioText(const matvar_t* variable);
// True for the empty placeholder: a 0 x 0 uint8 array.
bool matioIsPlaceholder(const matvar_t* variable);
// Field names of a structure in their order.
std::vector<std::string> matioFieldNames(matvar_t* variable);

}  // namespace vorlix::testing
