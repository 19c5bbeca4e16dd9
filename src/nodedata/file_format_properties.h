// The file properties of one save request: format code, CSV separator and
// locale, directory, save mode and the option handed to the HDF5 writer. A plain
// value, copied freely.
#pragma once

#include <cstdint>
#include <string>
#include <utility>

namespace vorlix {

struct FileFormatProperties {
  int32_t format = 0;
  std::string separator;
  std::string locale;
  std::string directory;
  int32_t mode = 0;
  int32_t option = 0;

  FileFormatProperties() = default;
  FileFormatProperties(int32_t formatCode, std::string csvSeparator, std::string csvLocale, std::string saveDirectory)
      : format(formatCode),
        separator(std::move(csvSeparator)),
        locale(std::move(csvLocale)),
        directory(std::move(saveDirectory)) {}
};

}  // namespace vorlix
