// Column lookups shared by the sweeper, spectrum and advisor waves. Included by
// their .cpp files only.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "foundation/logger.h"

namespace vorlix::detail {

inline void logSignalNotFound(const std::string& name) {
  VORLIX_LOG(error) << "Signal '" << name << "' not found.";
}

// The column of that name, or the dummy column resized to `rows` (new entries
// `fill`) after logging the unknown name.
template <class V>
std::vector<V>& findColumn(std::map<std::string, std::vector<V>>& columns, const std::string& name,
                           std::vector<V>& dummy, uint64_t rows, V fill) {
  auto it = columns.find(name);
  if (it != columns.end()) return it->second;
  logSignalNotFound(name);
  dummy.resize(rows, fill);
  return dummy;
}

template <class V>
const std::vector<V>& findColumn(const std::map<std::string, std::vector<V>>& columns, const std::string& name,
                                 std::vector<V>& dummy, uint64_t rows, V fill) {
  auto it = columns.find(name);
  if (it != columns.end()) return it->second;
  logSignalNotFound(name);
  dummy.resize(rows, fill);
  return dummy;
}

}  // namespace vorlix::detail
