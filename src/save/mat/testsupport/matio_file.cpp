/*
 * Opens a MAT file with libmatio and turns its variables into plain C++ values that tests can
 * compare. MatioFile owns the file handle, and read hands out variables that free themselves. From
 * such a root, matioAt walks down to a nested variable, which the other functions convert to
 * numbers, text, dimensions or field names. Those nested pointers are borrowed, so the root must
 * outlive them.
 */
#include "save/mat/testsupport/matio_file.h"

#include <cstdint>
#include <cstring>
#include <stdexcept>

namespace vorlix::testing {

MatioFile::MatioFile(const std::string& path) : mat_(Mat_Open(path.c_str(), MAT_ACC_RDONLY)) {}

MatioFile::~MatioFile() {
  if (mat_ != nullptr) Mat_Close(mat_);
}

MatVar MatioFile::read(const std::string& name) {
  // A null variable needs no special care: unique_ptr does not call its deleter on null.
  return MatVar(mat_ == nullptr ? nullptr : Mat_VarRead(mat_, name.c_str()));
}

std::vector<std::string> MatioFile::variableNames() {
  std::vector<std::string> names;
  if (mat_ == nullptr) return names;
  // Mat_VarReadNextInfo goes on from the current file position, so without the rewind an earlier
  // listing would leave nothing to find.
  Mat_Rewind(mat_);
  while (matvar_t* info = Mat_VarReadNextInfo(mat_)) {
    names.emplace_back(info->name != nullptr ? info->name : "");
    // Each info is allocated for the caller; the name was copied above, so it can go now.
    Mat_VarFree(info);
  }
  return names;
}

// The path must start with '.', '(' or '{'. For ".demods(2).sample{1}" the steps are: field demods
// of element 0, element set to 1, field sample of element 1, then cell 0. An empty path gives the
// root itself.
matvar_t* matioAt(matvar_t* root, const std::string& path) {
  matvar_t* current = root;
  size_t element = 0;
  size_t at = 0;
  while (current != nullptr && at < path.size()) {
    const char c = path[at];
    if (c == '.') {
      size_t end = path.find_first_of(".({", at + 1);
      if (end == std::string::npos) end = path.size();
      const std::string field = path.substr(at + 1, end - at - 1);
      current = Mat_VarGetStructFieldByName(current, field.c_str(), element);
      // The element chosen by "(k)" counts for one field step; the field found starts again at its
      // first element.
      element = 0;
      at = end;
    } else if (c == '(' || c == '{') {
      const size_t end = path.find(c == '(' ? ')' : '}', at);
      if (end == std::string::npos) return nullptr;
      // Paths count from 1, libmatio from 0: "(2)" becomes index 1. Text that is not a number
      // makes stoul throw.
      const size_t index = std::stoul(path.substr(at + 1, end - at - 1)) - 1;
      if (c == '(') {
        element = index;
      } else {
        current = Mat_VarGetCell(current, static_cast<int>(index));
      }
      at = end + 1;
    } else {
      return nullptr;
    }
  }
  return current;
}

std::vector<size_t> matioDims(const matvar_t* variable) {
  return std::vector<size_t>(variable->dims, variable->dims + variable->rank);
}

namespace {

// The product of all dimensions: 2 x 3 gives 6, and one zero dimension gives 0.
size_t elementCount(const matvar_t* variable) {
  size_t count = 1;
  for (int k = 0; k < variable->rank; ++k) count *= variable->dims[k];
  return count;
}

std::vector<double> convert(const void* data, const matvar_t* variable) {
  const size_t n = elementCount(variable);
  std::vector<double> values(n);
  // The data pointer has no type of its own, so class_type decides how each element is read.
  // 64-bit integers beyond 2^53 may be rounded here; matioUint64 keeps them exact.
  for (size_t k = 0; k < n; ++k) {
    switch (variable->class_type) {
      case MAT_C_DOUBLE: values[k] = static_cast<const double*>(data)[k]; break;
      case MAT_C_SINGLE: values[k] = static_cast<const float*>(data)[k]; break;
      case MAT_C_INT8: values[k] = static_cast<const int8_t*>(data)[k]; break;
      case MAT_C_UINT8: values[k] = static_cast<const uint8_t*>(data)[k]; break;
      case MAT_C_INT16: values[k] = static_cast<const int16_t*>(data)[k]; break;
      case MAT_C_UINT16: values[k] = static_cast<const uint16_t*>(data)[k]; break;
      case MAT_C_INT32: values[k] = static_cast<const int32_t*>(data)[k]; break;
      case MAT_C_UINT32: values[k] = static_cast<const uint32_t*>(data)[k]; break;
      case MAT_C_INT64: values[k] = static_cast<double>(static_cast<const int64_t*>(data)[k]); break;
      case MAT_C_UINT64: values[k] = static_cast<double>(static_cast<const uint64_t*>(data)[k]); break;
      default: throw std::runtime_error("not a numeric variable");
    }
  }
  return values;
}

}  // namespace

std::vector<double> matioReal(const matvar_t* variable) {
  if (variable->data == nullptr) return {};
  // Complex data is a pair of separate arrays, not an array of numbers, so the real part must be
  // picked out before converting.
  if (variable->isComplex) {
    return convert(static_cast<const mat_complex_split_t*>(variable->data)->Re, variable);
  }
  return convert(variable->data, variable);
}

std::vector<double> matioImag(const matvar_t* variable) {
  if (variable->data == nullptr || !variable->isComplex) return {};
  return convert(static_cast<const mat_complex_split_t*>(variable->data)->Im, variable);
}

std::vector<uint64_t> matioUint64(const matvar_t* variable) {
  if (variable->class_type != MAT_C_UINT64) throw std::runtime_error("not a uint64 variable");
  const auto* data = static_cast<const uint64_t*>(variable->data);
  return data == nullptr ? std::vector<uint64_t>{}
                         : std::vector<uint64_t>(data, data + elementCount(variable));
}

std::string matioText(const matvar_t* variable) {
  std::string text;
  const size_t n = elementCount(variable);
  for (size_t k = 0; k < n; ++k) {
    // Text is stored with one or two bytes per character. For two-byte units only the low byte is
    // kept, so characters above 0xFF do not survive.
    if (variable->data_size == 1)
      text += static_cast<const char*>(variable->data)[k];
    else
      text += static_cast<char>(static_cast<const uint16_t*>(variable->data)[k] & 0xFF);
  }
  return text;
}

bool matioIsPlaceholder(const matvar_t* variable) {
  return variable != nullptr && variable->class_type == MAT_C_UINT8 &&
         matioDims(variable) == std::vector<size_t>{0, 0};
}

std::vector<std::string> matioFieldNames(matvar_t* variable) {
  std::vector<std::string> names;
  const unsigned count = Mat_VarGetNumberOfFields(variable);
  char* const* fields = Mat_VarGetStructFieldnames(variable);
  for (unsigned k = 0; k < count; ++k) names.emplace_back(fields[k]);
  return names;
}

}  // namespace vorlix::testing
