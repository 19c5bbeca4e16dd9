// Helpers of the save tests: a private save folder with its own home folder,
// nodes built from sample lists, file reading, and the independent Python
// readers under testdata/ that read the written files back.
#pragma once

#include <boost/json/value.hpp>

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "foundation/testsupport/command_output.h"
#include "foundation/testsupport/log_capture.h"
#include "foundation/testsupport/wait_for.h"
#include "nodedata/qz_data.h"

namespace vorlix::testing {

// A temporary folder that also stands in for the user's home folder (where the
// save templates live) while the object exists.
class SaveFolder {
 public:
  SaveFolder();
  ~SaveFolder();
  SaveFolder(const SaveFolder&) = delete;
  SaveFolder& operator=(const SaveFolder&) = delete;

  // <temporary>/save: the directory saves go into (not created).
  std::string directory() const { return root_.path() + "/save"; }
  const std::string& root() const { return root_.path(); }
  std::string home() const { return root_.path() + "/home"; }

 private:
  TemporaryDirectory root_;
};

// A node of T with one chunk per entry, each with the given samples and a
// default header.
template <class T>
std::shared_ptr<qzData<T>> nodeOf(const std::vector<std::vector<T>>& chunks, bool timestamped = true) {
  auto node = std::make_shared<qzData<T>>(timestamped);
  for (const auto& samples : chunks) {
    node->growBy(1);
    node->lastDataChunk().samples = samples;
  }
  return node;
}

std::string readFile(const std::string& path);
std::vector<std::string> readLines(const std::string& path);
// Names of the entries of a directory (files and folders), sorted; empty when
// the directory does not exist.
std::vector<std::string> entriesOf(const std::string& directory);

// h5dump with the options (such as "-p -H") on a file, its output.
std::string h5dump(const std::string& options, const std::string& path);
// Runs /usr/bin/python3 on testdata/<script> with the arguments and parses what
// it prints as JSON. Fails the test (and returns null) when the script fails.
boost::json::value runPythonReader(const std::string& script, const std::vector<std::string>& arguments);
// The rows of a CSV file as Python's csv module reads them (one-character
// separator).
std::vector<std::vector<std::string>> pythonCsvRows(const std::string& path, char separator = ';');

// Golden files: testdata/golden/<name>, a folder of files as a writer wrote
// them. expectSameAsGolden compares a written folder with it, file set and
// bytes; `mask` may edit a file's text first (to blank out a date). The
// DISABLED_ golden writers of the tests refresh a golden folder on purpose:
// run them with --gtest_also_run_disabled_tests and review the diff.
std::string goldenPath(const std::string& name);
using GoldenMask = std::function<std::string(const std::string& fileName, std::string text)>;
void expectSameAsGolden(const std::string& folder, const std::string& name, const GoldenMask& mask = {});
void writeGolden(const std::string& folder, const std::string& name);

// Polls `done` every millisecond until it holds (true) or 10 s have passed
// (false).
bool waitFor(const std::function<bool()>& done);

// Lowers the process's file size limit (RLIMIT_FSIZE) while the object exists,
// so writes beyond it fail with EFBIG as on a full disk (SIGXFSZ ignored).
class ScopedFileSizeLimit {
 public:
  explicit ScopedFileSizeLimit(uint64_t bytes);
  ~ScopedFileSizeLimit();

 private:
  uint64_t saved_ = 0;
  void (*savedHandler_)(int) = nullptr;
};

// Sets TZ for the process while the object exists (restores it afterwards).
class ScopedTimeZone {
 public:
  explicit ScopedTimeZone(const char* zone);
  ~ScopedTimeZone();

 private:
  std::string saved_;
  bool had_;
};

}  // namespace vorlix::testing
