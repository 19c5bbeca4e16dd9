// HDF5FileCreator: the HDF5 file of one HDF5 save: where it lies, the open file
// through which every group, dataset and attribute operation of the save goes,
// the root attributes, and the two settings the node writers follow (append or
// fixed layout of columns, numbered or single chunk groups).
//
// Columns reach the file in one of two layouts. The append layout (polled
// nodes): a chunked one-dimensional dataset of unlimited length, created by the
// first write of its path with a chunk length of the first column's length
// clamped to 100 ... 100000, extended by every later write of that path. The
// fixed layout (module result nodes): a contiguous dataset written once, one-
// dimensional (overwriting one of the same length), or rows × n/rows when a
// row count above 1 divides the column's length; a column whose length the row
// count does not divide is stored one-dimensional, so no value is ever dropped.
// What is written reaches the file's structure when the file is committed or
// closes (h5_file.h): until then the file on disk holds what it held after the
// last commit, or when it was opened.
//
// Used by the one thread that saves; failures are h5::Exception kinds and
// std::filesystem errors, passed to the caller unchanged.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <string>

#include "save/hdf5/hdf5_columns.h"
#include "save/save_file_base.h"

namespace vorlix {

class DeviceType;

namespace h5 {
class File;
}

class HDF5FileCreator : public SaveFileBase {
 public:
  // Chunk length bounds of append-layout datasets, in elements.
  static constexpr uint64_t kMinChunkLength = 100;
  static constexpr uint64_t kMaxChunkLength = 100000;

  // The file directory/baseName_<fileIndex>/fileName_<fileCounter>.h5; the root
  // attributes are fixed now (the creation date is the local time of this call).
  // No file is opened.
  HDF5FileCreator(std::string directory, std::string baseName, uint64_t fileIndex, std::string fileName,
                  uint64_t fileCounter, const std::string& moduleTag, const DeviceType& deviceType);
  // Closes an open file as close does, without reporting a failure.
  ~HDF5FileCreator();

  // The path of the current file.
  std::string filePath() const;
  // Opens the file at filePath() for writing, creating it when missing; an open
  // file is closed first. h5::FileException.
  void open();
  // Writes what the library holds of the open file as closing it would, and
  // leaves it open (nothing when none is open). h5::FileException when that
  // fails: the file is abandoned then, closed.
  void commit();
  // Writes what the library holds of the open file and closes it (nothing when
  // none is open). h5::FileException when that fails: the file is abandoned
  // then, closed all the same.
  void close();
  // Closes the open file without writing anything more into it, so it keeps
  // what it held when it was opened; for the way out of a failed write.
  void abandon() noexcept;
  // The open file. h5::FileException when none is open.
  h5::File& file();
  bool isOpen() const noexcept { return file_ != nullptr; }

  bool appendMode() const noexcept { return appendMode_; }
  void setAppendMode(bool on) noexcept { appendMode_ = on; }
  bool numberedGroups() const noexcept { return numberedGroups_; }
  void setNumberedGroups(bool on) noexcept { numberedGroups_ = on; }
  const std::string& fileStem() const noexcept { return fileName_; }
  // Root attribute name to value.
  const std::map<std::string, std::string>& attributes() const noexcept { return attributes_; }

  // Creates the group at `groupPath` with its missing parents when it does not
  // exist, then writes every column into it, in name order, in the layout
  // appendMode selects; `rowCount` matters only for the fixed layout. An empty
  // map only creates the group. A failure stops at the failing column; what was
  // written before stays.
  template <class T>
  void writeColumns(const std::string& groupPath, const ColumnMap<T>& columns, uint64_t rowCount);
  // Append layout: extends the dataset at `datasetPath` by the column, or
  // creates it.
  template <class T>
  void appendColumn(const std::string& datasetPath, const std::vector<T>& column);
  template <class T>
  void createExtendibleColumn(const std::string& datasetPath, const std::vector<T>& column);
  // Fixed layout.
  template <class T>
  void dumpColumn(const std::string& datasetPath, const std::vector<T>& column, uint64_t rowCount);

  // Opens the group (h5::GroupException "Unable to open the group"); with a
  // non-empty node type and no attribute "nodetype" yet, writes "nodetype" and
  // "timebase".
  void writeNodeAttributes(const std::string& groupPath, const std::string& nodeType, double timeBase);
  // Writes the root attributes the root does not carry yet, in name order
  // (nothing once the open file has been given them all).
  void writeFileAttributes();

 private:
  std::string fileName_;
  std::unique_ptr<h5::File> file_;
  bool appendMode_ = false;
  std::map<std::string, std::string> attributes_;
  bool numberedGroups_ = false;
  // Whether the open file carries every root attribute.
  bool rootAttributesComplete_ = false;
};

// "Www Mmm dd hh:mm:ss yyyy" of the local time `time` (asctime without its line
// feed).
std::string creationDateText(int64_t time);

// "/" + the group number with at least three digits + the node path.
std::string chunkGroupPath(uint64_t groupNumber, const std::string& nodePath);

}  // namespace vorlix
