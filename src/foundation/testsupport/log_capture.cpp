#include "foundation/testsupport/log_capture.h"

#include <stdlib.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <memory>
#include <ostream>
#include <stdexcept>

#include "foundation/logger_detail.h"

namespace vorlix::testing {

namespace fs = std::filesystem;

TemporaryDirectory::TemporaryDirectory() {
  std::string pattern = (fs::temp_directory_path() / "vorlix-test-XXXXXX").string();
  if (!mkdtemp(pattern.data())) throw std::runtime_error("mkdtemp failed");
  path_ = pattern;
}

TemporaryDirectory::~TemporaryDirectory() {
  std::error_code ignored;
  fs::permissions(path_, fs::perms::owner_all, fs::perm_options::add, ignored);
  for (const auto& entry : fs::recursive_directory_iterator(path_, ignored)) {
    if (entry.is_directory(ignored)) fs::permissions(entry.path(), fs::perms::owner_all, fs::perm_options::add, ignored);
  }
  fs::remove_all(path_, ignored);
}

std::string LockedStringBuf::text() const {
  std::lock_guard<std::mutex> guard(mutex_);
  return text_;
}

std::streamsize LockedStringBuf::xsputn(const char* text, std::streamsize count) {
  std::lock_guard<std::mutex> guard(mutex_);
  text_.append(text, static_cast<size_t>(count));
  return count;
}

LockedStringBuf::int_type LockedStringBuf::overflow(int_type character) {
  if (traits_type::eq_int_type(character, traits_type::eof())) return traits_type::not_eof(character);
  std::lock_guard<std::mutex> guard(mutex_);
  text_.push_back(traits_type::to_char_type(character));
  return character;
}

LogCapture::LogCapture() : console_(std::make_shared<LockedStringBuf>()) {
  logging::detail::resetForTesting();
  // The stream shares the buffer: a thread that still logs while the capture ends
  // writes into it, not into a buffer that is gone.
  const std::shared_ptr<LockedStringBuf> buffer = console_;
  logging::detail::setConsoleStreamForTesting(
      std::shared_ptr<std::ostream>(new std::ostream(buffer.get()), [buffer](std::ostream* stream) { delete stream; }));
  fs::create_directories(home());
  const std::string homePath = home();
  logging::detail::setHomeDirectoryLookup([homePath] { return homePath; });
}

LogCapture::~LogCapture() {
  logging::detail::resetForTesting();
  // Passing the buffer's lock orders the writes of threads that logged until now
  // before the buffer may go with this capture (the log's own hand-over of its
  // sinks is out of the sanitizers' sight).
  (void)console_->text();
}

std::vector<std::string> LogCapture::fileNames(const std::string& directory) {
  std::vector<std::string> names;
  for (const auto& entry : fs::directory_iterator(directory)) {
    if (entry.is_regular_file()) names.push_back(entry.path().filename().string());
  }
  std::sort(names.begin(), names.end());
  return names;
}

std::vector<std::string> LogCapture::fileLines(const std::string& directory, const std::string& prefix) {
  std::vector<std::string> lines;
  for (const auto& name : fileNames(directory)) {
    if (name.rfind(prefix, 0) != 0) continue;
    std::ifstream file(fs::path(directory) / name);
    for (std::string line; std::getline(file, line);) lines.push_back(line);
  }
  return lines;
}

}  // namespace vorlix::testing
