// TEMPORARY: stand-ins for foundation pieces that have not landed yet.
// Removed once the foundation branches are merged.
#pragma once

#include <cstdint>
#include <ctime>
#include <string>

namespace vorlix {

inline std::string timeToString(const std::tm& t, bool fileNameForm) {
  char buffer[32];
  std::strftime(buffer, sizeof buffer, fileNameForm ? "%Y%m%d_%H%M%S" : "%Y/%m/%d %H:%M:%S", &t);
  return buffer;
}

}  // namespace vorlix
