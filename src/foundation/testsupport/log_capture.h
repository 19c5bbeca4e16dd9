// Test helper: runs the diagnostic log inside a private temporary folder and
// reads back what it wrote. Restores every piece of process-wide log state when
// it ends, so tests of one program cannot disturb each other.
#pragma once

#include <memory>
#include <mutex>
#include <sstream>
#include <streambuf>
#include <string>
#include <vector>

namespace vorlix::testing {

class TemporaryDirectory {
 public:
  TemporaryDirectory();
  ~TemporaryDirectory();
  TemporaryDirectory(const TemporaryDirectory&) = delete;
  TemporaryDirectory& operator=(const TemporaryDirectory&) = delete;

  const std::string& path() const noexcept { return path_; }

 private:
  std::string path_;
};

// An output buffer that other threads may write to while a test reads it: it has
// no put area, so every character passes the lock.
class LockedStringBuf : public std::streambuf {
 public:
  std::string text() const;

 protected:
  std::streamsize xsputn(const char* text, std::streamsize count) override;
  int_type overflow(int_type character) override;

 private:
  mutable std::mutex mutex_;
  std::string text_;
};

class LogCapture {
 public:
  // The home directory the log sees is <temporary>/home (created); console lines
  // of logs started from now on go into consoleText() instead of std::clog.
  LogCapture();
  ~LogCapture();
  LogCapture(const LogCapture&) = delete;
  LogCapture& operator=(const LogCapture&) = delete;

  const std::string& root() const noexcept { return directory_.path(); }
  std::string home() const { return root() + "/home"; }

  // Console lines written so far.
  std::string consoleText() const { return console_->text(); }
  // Names of the regular files of a directory, sorted.
  static std::vector<std::string> fileNames(const std::string& directory);
  // Lines of all files of a directory whose names begin with the prefix, files in name order.
  static std::vector<std::string> fileLines(const std::string& directory, const std::string& prefix);

 private:
  TemporaryDirectory directory_;
  std::shared_ptr<LockedStringBuf> console_;
};

}  // namespace vorlix::testing
