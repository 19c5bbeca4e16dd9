// SaveFileBase: the state of one output file set of a writer (one node path and
// save, or one HDF5 save): save folder, file counter, byte counts and the output
// stream. Used by one thread at a time, the thread of the writer that owns it.
//
// Stream failures are reported: a file that cannot be opened, written or closed
// raises QZException with code 0x8011 naming the file and the system's reason
// ("Could not write file 'a/b.csv': No space left on device."), so a save never
// reports success after losing data.
#pragma once

#include <cstdint>
#include <fstream>
#include <string>

namespace vorlix {

// Throws QZException (0x8011) "Could not <verb> file '<path>': <reason>." with
// the text of the system error `error` (without the reason when it is 0).
[[noreturn]] void throwFileError(const char* verb, const std::string& path, int error);

class SaveFileBase {
 public:
  // `nodePath` names the files (empty for the HDF5 file of a save); `directory`
  // holds the save folder; `baseName` names the folder; `extension` without dot.
  SaveFileBase(std::string nodePath, std::string directory, std::string baseName, std::string extension);
  // Records the size of an open file and closes it; never throws.
  virtual ~SaveFileBase();
  SaveFileBase(const SaveFileBase&) = delete;
  SaveFileBase& operator=(const SaveFileBase&) = delete;

  // Per-file-type hook; empty here.
  virtual void resetSession() {}

  // Creates the save folder with its missing parents, once per folder index.
  // QZException (0x8011) when it cannot be created or written to.
  void ensureDirectory();
  // nodePathToFileName(nodePath) + suffix, then fileNameWithCounter with the file
  // counter and the extension.
  std::string fileName(const std::string& suffix) const;
  // directory / folderName / fileName(suffix).
  std::string filePath(const std::string& suffix) const;
  // Creates the folder when needed and, unless the stream is open, opens the file
  // of the current counter, truncating when `overwrite` is set and appending
  // otherwise. QZException (0x8011) when the file cannot be opened.
  void openFile(bool binary);
  // Closes the current file and moves on to the next counter (byte and row counts
  // of the file reset). QZException (0x8011) when the file could not be written.
  void closeFile();
  // Closes the current file; the counters stay. QZException (0x8011) when the file
  // could not be written.
  void closeStream();
  // Closes without reporting; for clean-up on the way out of a failed write.
  void closeStreamQuietly() noexcept;
  // Records the write position as `currentBytes`. QZException (0x8011) when a
  // write to the stream has failed.
  void updateBytes();
  uint64_t totalBytes() const noexcept { return closedBytes_ + currentBytes_; }
  void resetBytes() noexcept { closedBytes_ = currentBytes_ = 0; }
  // A new folder index closes the file and restarts counters and folder; the
  // same index changes nothing.
  void setFileIndex(uint64_t index);

  // Throws QZException (0x8011) "Could not write file '<path>': <reason>." when
  // `stream` has failed; `path` names the file in the message, errno the reason.
  static void checkWritten(const std::ostream& stream, const std::string& path);

  uint64_t fileIndex() const noexcept { return fileIndex_; }
  uint64_t fileCounter() const noexcept { return fileCounter_; }
  void setFileCounter(uint64_t counter) noexcept { fileCounter_ = counter; }
  const std::string& directory() const noexcept { return directory_; }
  void setDirectory(const std::string& directory) { directory_ = directory; }
  const std::string& baseName() const noexcept { return baseName_; }
  const std::string& folderName() const noexcept { return folderName_; }
  const std::string& nodePath() const noexcept { return nodePath_; }
  const std::string& extension() const noexcept { return extension_; }
  bool overwrite() const noexcept { return overwrite_; }
  void setOverwrite(bool overwrite) noexcept { overwrite_ = overwrite; }
  bool valueWritten() const noexcept { return valueWritten_; }
  void setValueWritten(bool written) noexcept { valueWritten_ = written; }
  uint64_t rowCount() const noexcept { return rowCount_; }
  void addRows(uint64_t rows) noexcept { rowCount_ += rows; }
  uint64_t currentBytes() const noexcept { return currentBytes_; }
  std::ofstream& stream() noexcept { return stream_; }

 protected:
  // Writes what a file type holds back for the open file; called before the
  // file is closed. Empty here.
  virtual void writePending() {}
  void setCurrentBytes(uint64_t bytes) noexcept { currentBytes_ = bytes; }

 private:
  void recordPositionAndClose();

  uint64_t fileIndex_ = 0;
  uint64_t fileCounter_ = 0;
  std::string directory_;
  std::string baseName_;
  std::string folderName_;
  uint64_t closedBytes_ = 0;
  uint64_t currentBytes_ = 0;
  bool directoryCreated_ = false;
  bool valueWritten_ = false;
  std::string extension_;
  bool overwrite_ = true;
  std::string nodePath_;
  std::ofstream stream_;
  std::string openPath_;
  uint64_t rowCount_ = 0;
};

}  // namespace vorlix
