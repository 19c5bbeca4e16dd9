/*
 * Backs the save tests with two kinds of helpers. The scoped objects change state of the whole
 * process (home folder, file size limit, time zone) in the constructor and undo it in the
 * destructor, so they belong to one test at a time. The functions read written files back, either
 * directly or through outside programs started by a shell, and expectSameAsGolden compares a
 * folder with the stored one that writeGolden produces.
 */
#include "save/testsupport/save_test_util.h"

#include <gtest/gtest.h>

#include <boost/json/parse.hpp>

#include <signal.h>
#include <stdio.h>
#include <sys/resource.h>
#include <stdlib.h>
#include <time.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <sstream>

#include "foundation/qz_folder.h"

namespace vorlix::testing {
namespace fs = std::filesystem;

SaveFolder::SaveFolder() {
  fs::create_directories(home());
  QzFolder::setHomeFolderForTesting(home());
}

// Passes an empty path, not an earlier override, so SaveFolder objects must not overlap.
SaveFolder::~SaveFolder() { QzFolder::setHomeFolderForTesting({}); }

std::string readFile(const std::string& path) {
  std::ifstream file(path, std::ios::binary);
  return std::string((std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>());
}

std::vector<std::string> readLines(const std::string& path) {
  std::vector<std::string> lines;
  std::ifstream file(path);
  for (std::string line; std::getline(file, line);) lines.push_back(line);
  return lines;
}

std::vector<std::string> entriesOf(const std::string& directory) {
  std::vector<std::string> names;
  std::error_code error;
  for (const auto& entry : fs::directory_iterator(directory, error)) names.push_back(entry.path().filename().string());
  // Directory iteration has no defined order, and expectSameAsGolden compares two such lists
  // element by element.
  std::sort(names.begin(), names.end());
  return names;
}

namespace {

std::string shellQuoted(const std::string& text) {
  std::string quoted = "'";
  for (const char c : text) {
    if (c == '\'') {
      // A quote cannot stand inside single quotes, so it closes them, adds an escaped quote and
      // opens them again: it's becomes 'it'\''s'.
      quoted += "'\\''";
    } else {
      quoted += c;
    }
  }
  return quoted + "'";
}

}  // namespace

boost::json::value runPythonReader(const std::string& script, const std::vector<std::string>& arguments) {
  std::string command = "/usr/bin/python3 " + shellQuoted(std::string(VORLIX_SAVE_TESTDATA_DIR) + "/" + script);
  for (const auto& argument : arguments) command += " " + shellQuoted(argument);
  const std::string output = commandOutput(command);
  if (output.empty()) return nullptr;
  return boost::json::parse(output);
}

std::string h5dump(const std::string& options, const std::string& path) {
  // The options stay unquoted so that the shell splits them into words; 2>&1 puts error messages
  // into the returned text too.
  return commandOutput("/usr/bin/h5dump " + options + " " + shellQuoted(path) + " 2>&1");
}

std::vector<std::vector<std::string>> pythonCsvRows(const std::string& path, char separator) {
  std::vector<std::vector<std::string>> rows;
  const boost::json::value result = runPythonReader("read_csv.py", {std::string(1, separator), path});
  if (!result.is_array()) return rows;
  for (const auto& row : result.as_array()) {
    std::vector<std::string> fields;
    for (const auto& field : row.as_array()) fields.emplace_back(field.as_string().c_str());
    rows.push_back(std::move(fields));
  }
  return rows;
}

std::string goldenPath(const std::string& name) { return std::string(VORLIX_SAVE_TESTDATA_DIR) + "/golden/" + name; }

void expectSameAsGolden(const std::string& folder, const std::string& name, const GoldenMask& mask) {
  const std::string golden = goldenPath(name);
  const std::vector<std::string> files = entriesOf(folder);
  ASSERT_EQ(files, entriesOf(golden)) << folder << " against " << golden;
  for (const std::string& file : files) {
    std::string written = readFile(folder + "/" + file);
    std::string expected = readFile(golden + "/" + file);
    if (mask) {
      written = mask(file, std::move(written));
      expected = mask(file, std::move(expected));
    }
    // Compares to a bool so that a failure names the file without printing both contents.
    EXPECT_TRUE(written == expected) << file << " differs from " << golden << "/" << file;
  }
}

void writeGolden(const std::string& folder, const std::string& name) {
  const fs::path golden = goldenPath(name);
  // Files of an earlier run would otherwise stay and break the file set comparison.
  fs::remove_all(golden);
  fs::create_directories(golden);
  for (const std::string& file : entriesOf(folder)) fs::copy_file(fs::path(folder) / file, golden / file);
}

bool waitFor(const std::function<bool()>& done) { return waitFor(done, std::chrono::seconds(10)); }

ScopedFileSizeLimit::ScopedFileSizeLimit(uint64_t bytes) {
  struct rlimit limit {};
  ::getrlimit(RLIMIT_FSIZE, &limit);
  saved_ = limit.rlim_cur;
  // Must come before the lower limit: by default SIGXFSZ ends the process at the first write past
  // it.
  savedHandler_ = ::signal(SIGXFSZ, SIG_IGN);
  // The hard limit stays as it is, so the destructor may raise the soft one again without
  // privileges.
  limit.rlim_cur = bytes;
  EXPECT_EQ(::setrlimit(RLIMIT_FSIZE, &limit), 0);
}

ScopedFileSizeLimit::~ScopedFileSizeLimit() {
  struct rlimit limit {};
  ::getrlimit(RLIMIT_FSIZE, &limit);
  limit.rlim_cur = saved_;
  ::setrlimit(RLIMIT_FSIZE, &limit);
  ::signal(SIGXFSZ, savedHandler_);
}

ScopedTimeZone::ScopedTimeZone(const char* zone) {
  const char* current = ::getenv("TZ");
  had_ = current != nullptr;
  // Copied because setenv may invalidate the pointer; had_ tells an unset TZ from an empty one.
  if (had_) saved_ = current;
  ::setenv("TZ", zone, 1);
  ::tzset();
}

ScopedTimeZone::~ScopedTimeZone() {
  if (had_) {
    ::setenv("TZ", saved_.c_str(), 1);
  } else {
    ::unsetenv("TZ");
  }
  ::tzset();
}

}  // namespace vorlix::testing
