/*
 * Drives one output stream through a numbered series of files inside a numbered folder. openFile
 * creates the folder and opens the file of the current counter; closeFile, closeStream,
 * setFileIndex and the destructor all end it through recordPositionAndClose. The byte total is
 * split between files already closed and the current one. Stream failures go through
 * throwFileError, which adds the system's reason when errno gives one.
 */
#include "save/save_file_base.h"

#include <boost/filesystem/path.hpp>

#include <cerrno>
#include <cstring>
#include <utility>

#include "foundation/qz_exception.h"
#include "foundation/qz_folder.h"
#include "save/save_naming.h"

namespace vorlix {
namespace fs = boost::filesystem;

void throwFileError(const char* verb, const std::string& path, int error) {
  std::string message = std::string("Could not ") + verb + " file '" + path + "'";
  if (error != 0) message += std::string(": ") + std::strerror(error);
  VORLIX_THROW(QZException(message + ".", 0x8011));
}

// folderName_ is built from the member baseName_, as the parameter has been moved from by then;
// this relies on baseName_ being declared before folderName_ in the class.
SaveFileBase::SaveFileBase(std::string nodePath, std::string directory, std::string baseName, std::string extension)
    : directory_(std::move(directory)),
      baseName_(std::move(baseName)),
      folderName_(fileNameWithIndex(baseName_, 0)),
      extension_(std::move(extension)),
      nodePath_(std::move(nodePath)) {}

// writePending resolves to this class's empty version here, so a derived type must write what it
// holds back before its own part is destroyed.
SaveFileBase::~SaveFileBase() { closeStreamQuietly(); }

void SaveFileBase::ensureDirectory() {
  if (directoryCreated_) return;
  makeDirectories(fs::path(directory_) / folderName_);
  directoryCreated_ = true;
}

std::string SaveFileBase::fileName(const std::string& suffix) const {
  return fileNameWithCounter(nodePathToFileName(nodePath_) + suffix, fileCounter_, extension_);
}

std::string SaveFileBase::filePath(const std::string& suffix) const {
  return (fs::path(directory_) / folderName_ / fileName(suffix)).string();
}

void SaveFileBase::openFile(bool binary) {
  ensureDirectory();
  if (stream_.is_open()) return;
  std::ios::openmode mode = std::ios::out | (overwrite_ ? std::ios::trunc : std::ios::app);
  if (binary) mode |= std::ios::binary;
  openPath_ = filePath("");
  stream_.clear();
  errno = 0;
  stream_.open(openPath_, mode);
  if (!stream_.is_open() || !stream_) {
    // Saved first, because close can change errno.
    const int reason = errno;
    stream_.close();
    stream_.clear();
    throwFileError("open", openPath_, reason);
  }
  // Appending: the write position starts at the end of what the file holds, so
  // the size limits count the existing bytes too.
  if (!overwrite_) stream_.seekp(0, std::ios::end);
}

void SaveFileBase::checkWritten(const std::ostream& stream, const std::string& path) {
  if (!stream) throwFileError("write", path, errno);
}

void SaveFileBase::recordPositionAndClose() {
  if (!stream_.is_open()) return;
  const std::string path = openPath_;
  try {
    writePending();
  } catch (...) {
    stream_.close();
    stream_.clear();
    throw;
  }
  // A stream that failed before gives no reason: errno has moved on since.
  errno = 0;
  bool good = static_cast<bool>(stream_);
  int reason = 0;
  if (good) {
    // Flushing brings out errors of buffered data before the position is recorded; tellp gives -1
    // on a failed stream.
    stream_.flush();
    const auto position = stream_.tellp();
    good = static_cast<bool>(stream_) && position >= 0;
    if (good) {
      currentBytes_ = static_cast<uint64_t>(position);
    } else {
      reason = errno;
    }
  }
  stream_.close();
  // Closing can fail even after a good flush, and that counts as a failed write too.
  if (good && !stream_) {
    good = false;
    reason = errno;
  }
  stream_.clear();
  if (!good) throwFileError("write", path, reason);
}

void SaveFileBase::closeFile() {
  // If this throws, the counter stays on the same file. Otherwise 3 bytes in file 0 leave
  // closedBytes_ 3, currentBytes_ 0 and counter 1, so totalBytes is still 3.
  recordPositionAndClose();
  closedBytes_ += currentBytes_;
  ++fileCounter_;
  currentBytes_ = 0;
  rowCount_ = 0;
  valueWritten_ = false;
}

void SaveFileBase::closeStream() { recordPositionAndClose(); }

void SaveFileBase::closeStreamQuietly() noexcept {
  try {
    recordPositionAndClose();
  } catch (...) {
  }
}

void SaveFileBase::updateBytes() {
  if (!stream_.is_open()) return;
  const auto position = stream_.tellp();
  if (!stream_ || position < 0) throwFileError("write", openPath_, errno);
  currentBytes_ = static_cast<uint64_t>(position);
}

void SaveFileBase::setFileIndex(uint64_t index) {
  if (index == fileIndex_) return;
  // Runs before the index changes: if it throws, folder name and counters keep their old values.
  recordPositionAndClose();
  fileIndex_ = index;
  closedBytes_ = 0;
  currentBytes_ = 0;
  fileCounter_ = 0;
  rowCount_ = 0;
  directoryCreated_ = false;
  valueWritten_ = false;
  folderName_ = fileNameWithIndex(baseName_, fileIndex_);
}

}  // namespace vorlix
