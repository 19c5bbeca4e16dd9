/*
 * Splits node paths into the steps of a MAT tree branch, orders the tree's field names, and holds
 * its error and warning messages. pathToBranch turns numeric path pieces into indices by way of
 * isDigits and parseIndex. The functions in detail only throw or log, and leave the tree itself
 * alone.
 */
#include "nodedata/mat_tree.h"

#include <limits>
#include <stdexcept>

#include "foundation/logger.h"
#include "foundation/qz_exception.h"
#include "nodedata/natural_compare.h"

namespace vorlix {
namespace {

bool isDigits(const std::string& piece) {
  if (piece.empty()) return false;
  for (char c : piece) {
    if (c < '0' || c > '9') return false;
  }
  return true;
}

uint64_t parseIndex(const std::string& digits) {
  uint64_t value = 0;
  for (char c : digits) {
    value = value * 10 + static_cast<uint64_t>(c - '0');
    // Checked after each digit, so value stays below 2^32 before the next multiplication and
    // cannot overflow 64 bits. 4294967295 passes, 4294967296 throws.
    if (value > std::numeric_limits<uint32_t>::max()) throw std::out_of_range("stoul argument out of range");
  }
  return value;
}

}  // namespace

// A number becomes the index of the name after it: with numericIndices, "/dev1/demods/3/sample"
// gives dev1 with 0, demods with 0 and sample with 3. Empty pieces from leading or doubled slashes
// are skipped, so an empty path gives an empty branch.
MatTreeBranch pathToBranch(const std::string& path, bool numericIndices, bool dotsToUnderscores) {
  MatTreeBranch branch;
  bool pending = false;
  uint64_t pendingIndex = 0;
  size_t begin = 0;
  while (begin <= path.size()) {
    size_t end = path.find('/', begin);
    if (end == std::string::npos) end = path.size();
    std::string piece = path.substr(begin, end - begin);
    begin = end + 1;
    if (piece.empty()) continue;
    if (numericIndices && isDigits(piece)) {
      pendingIndex = parseIndex(piece);
      pending = true;
      continue;
    }
    if (dotsToUnderscores) {
      for (char& c : piece) {
        if (c == '.') c = '_';
      }
    }
    branch.push_back(MatTreeStep{std::move(piece), pending ? pendingIndex : 0});
    pending = false;
  }
  // A trailing number has no name to attach to, so "/a/2" ends in a step "value" with index 2.
  if (pending) branch.push_back(MatTreeStep{"value", pendingIndex});
  return branch;
}

bool MatTreeFieldOrder::operator()(const std::string& a, const std::string& b) const {
  const int order = naturalCompare(a, b);
  if (order != 0) return order < 0;
  // Breaks ties of the natural order, so that only identical names count as the same key.
  return a < b;
}

namespace detail {

void throwMatTreeCellFieldAccess() {
  VORLIX_THROW(QZException("Field access to a cell field. Field access is not allowed for cell fields."));
}

void throwMatTreeMissingBranch() {
  VORLIX_THROW(QZException("Field does not exist. Access to a non-existent branch of the tree."));
}

void throwMatTreeEmptyField() { VORLIX_THROW(QZException("Empty field. Tried to read from an empty field.")); }

void logMatTreeFieldReplaced(const std::string& key) {
  VORLIX_LOG(warning) << "MATTree: Field " << key << " did already exist and was replaced by the new structure.";
}

}  // namespace detail
}  // namespace vorlix
