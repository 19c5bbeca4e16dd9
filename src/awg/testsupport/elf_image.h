// Test helpers: an ELF image read back by pyelftools (as JSON) and by readelf.
#pragma once

#include <gtest/gtest.h>

#include <boost/json.hpp>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>

#include "foundation/testsupport/command_output.h"

namespace vorlix::awg::testing {

using vorlix::testing::commandOutput;

// A fresh folder below the system's temporary folder, removed on destruction.
struct TemporaryFolder {
  TemporaryFolder() {
    std::string pattern = (std::filesystem::temp_directory_path() / "vorlix-awg-XXXXXX").string();
    path = ::mkdtemp(pattern.data());
  }
  ~TemporaryFolder() {
    std::error_code ignored;
    std::filesystem::remove_all(path, ignored);
  }
  std::filesystem::path path;
};

inline void writeFile(const std::filesystem::path& path, const std::string& bytes) {
  std::ofstream(path, std::ios::binary) << bytes;
}

inline std::string readFile(const std::filesystem::path& path) {
  std::ifstream file(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(file), std::istreambuf_iterator<char>()};
}

// What pyelftools reads from the image file: header, sections (data in hex) and
// segments with the names of their sections.
inline boost::json::object pyelftoolsImage(const std::filesystem::path& path) {
  const std::string text = commandOutput("/usr/bin/python3 '" VORLIX_SOURCE_DIR
                                         "/src/compiler/elf/testdata/elf_image.py' '" +
                                         path.string() + "'");
  boost::system::error_code error;
  boost::json::value value = boost::json::parse(text, error);
  if (error || !value.is_object()) {
    ADD_FAILURE() << "pyelftools output: " << text;
    return {};
  }
  return value.as_object();
}

inline const boost::json::object* section(const boost::json::object& image, const std::string& name) {
  for (const boost::json::value& entry : image.at("sections").as_array()) {
    if (entry.at("name").as_string() == name) {
      return &entry.as_object();
    }
  }
  return nullptr;
}

// A text as the property-tree JSON writer stores it in a string: "/" as "\\/".
inline std::string jsonEscaped(const std::string& text) {
  std::string escaped;
  for (const char c : text) {
    if (c == '/') {
      escaped += '\\';
    }
    escaped += c;
  }
  return escaped;
}

inline std::string hexBytes(const std::string& bytes) {
  std::string hex;
  char digits[3];
  for (const char byte : bytes) {
    std::snprintf(digits, sizeof digits, "%02x", static_cast<uint8_t>(byte));
    hex += digits;
  }
  return hex;
}

}  // namespace vorlix::awg::testing
