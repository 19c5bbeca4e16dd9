/*
 * Carries one HDF5 save: it builds the file path and root attributes, owns the open h5::File and
 * turns column maps into groups and datasets. open must come before a write, because the writing
 * methods reach the file through file(). writeNodeAttributes expects a group that writeColumns has
 * made. The flag for complete root attributes belongs to the open file, so open, close, abandon
 * and a failed commit clear it.
 */
#include "save/hdf5/hdf5_file_creator.h"

#include <time.h>

#include <algorithm>
#include <boost/filesystem/path.hpp>
#include <ctime>

#include "foundation/device_type.h"
#include "foundation/version_triple.h"
#include "save/hdf5/h5_file.h"
#include "save/save_naming.h"

namespace vorlix {
namespace {

// The names and fixed values of the root attributes, built when the library is
// loaded.
const std::string kAuthorName = "author";
const std::string kCreationDateName = "file creation date";
const std::string kReleaseName = "Tellis Release";
const std::string kVersionName = "Tellis Version";
const std::string kLayoutVersionName = "Tellis HDF5 Version";
const std::string kAuthorValue = "file created by Tellis, Kestrane";
const std::string kReleaseValue = kVersionShort;
const std::string kVersionValue = kVersionFull;
const std::string kLayoutVersionValue = "1.0";

}  // namespace

std::string creationDateText(int64_t time) {
  const time_t seconds = static_cast<time_t>(time);
  struct tm local {};
  char text[64] = {};
  // A year that does not fit makes localtime_r return null, and the text is then empty.
  if (::localtime_r(&seconds, &local) == nullptr || ::asctime_r(&local, text) == nullptr) return {};
  std::string date(text);
  std::erase(date, '\n');
  return date;
}

// The node path must bring its own leading slash. 7 gives "/007", and 1234 keeps its four digits;
// the size check also keeps the unsigned 3 - size() from wrapping.
std::string chunkGroupPath(uint64_t groupNumber, const std::string& nodePath) {
  std::string number = std::to_string(groupNumber);
  if (number.size() < 3) number.insert(0, 3 - number.size(), '0');
  return "/" + number + nodePath;
}

HDF5FileCreator::HDF5FileCreator(std::string directory, std::string baseName, uint64_t fileIndex,
                                 std::string fileName, uint64_t fileCounter, const std::string& moduleTag,
                                 const DeviceType& deviceType)
    : SaveFileBase(std::string(), std::move(directory), std::move(baseName), "h5"), fileName_(std::move(fileName)) {
  setFileIndex(fileIndex);
  setFileCounter(fileCounter);
  attributes_ = {
      {"module", moduleTag},
      {"devicetype", deviceType.toString()},
      {kAuthorName, kAuthorValue},
      {kCreationDateName, creationDateText(std::time(nullptr))},
      {kReleaseName, kReleaseValue},
      {kVersionName, kVersionValue},
      {kLayoutVersionName, kLayoutVersionValue},
  };
}

// The file's own destructor closes it quietly.
HDF5FileCreator::~HDF5FileCreator() = default;

// Built anew from the base class's values at each call, so changing the counter while a file is
// open changes this path but not the open file.
std::string HDF5FileCreator::filePath() const {
  return (boost::filesystem::path(directory()) / folderName() / fileNameWithCounter(fileName_, fileCounter(), "h5"))
      .string();
}

void HDF5FileCreator::open() {
  close();
  file_ = std::make_unique<h5::File>(filePath());
}

void HDF5FileCreator::commit() {
  if (!file_) return;
  try {
    file_->commit();
  } catch (...) {
    // The file abandoned itself.
    rootAttributesComplete_ = false;
    file_.reset();
    throw;
  }
}

void HDF5FileCreator::close() {
  rootAttributesComplete_ = false;
  if (!file_) return;
  // Taken out of file_ first, so that a throwing close still leaves no open file behind.
  std::unique_ptr<h5::File> closing = std::move(file_);
  closing->close();
}

void HDF5FileCreator::abandon() noexcept {
  rootAttributesComplete_ = false;
  if (!file_) return;
  // Must come before reset(), whose destructor call would otherwise close the file and write what
  // is pending.
  file_->abandon();
  file_.reset();
}

h5::File& HDF5FileCreator::file() {
  if (!file_) throw h5::FileException("No HDF5 file is open.");
  return *file_;
}

template <class T>
void HDF5FileCreator::writeColumns(const std::string& groupPath, const ColumnMap<T>& columns, uint64_t rowCount) {
  h5::File& target = file();
  // Open for the whole write (and the chunk group's next writes): fails when
  // the path names something else.
  target.group(groupPath, true);
  for (const auto& [name, column] : columns) {
    const std::string datasetPath = groupPath + "/" + name;
    if (!appendMode_) {
      dumpColumn(datasetPath, column, rowCount);
    } else if (target.exist(datasetPath)) {
      appendColumn(datasetPath, column);
    } else {
      // Also taken by a column that first appears in a later write: it starts with that write's
      // values and is not padded to its neighbours' length.
      createExtendibleColumn(datasetPath, column);
    }
  }
}

template <class T>
void HDF5FileCreator::appendColumn(const std::string& datasetPath, const std::vector<T>& column) {
  file().append(datasetPath, column);
}

template <class T>
void HDF5FileCreator::createExtendibleColumn(const std::string& datasetPath, const std::vector<T>& column) {
  // 5 values give 100, 250 give 250 and 100001 give 100000. An empty first column also gets 100,
  // since HDF5 refuses a chunk length of 0.
  const uint64_t chunk = std::clamp<uint64_t>(column.size(), kMinChunkLength, kMaxChunkLength);
  file().createExtendible(datasetPath, column, chunk);
}

// 9 values in 3 rows become 3 × 3, while 10 values stay one-dimensional. Testing rowCount > 1
// first also keeps a row count of 0 away from the remainder.
template <class T>
void HDF5FileCreator::dumpColumn(const std::string& datasetPath, const std::vector<T>& column, uint64_t rowCount) {
  // Rows only when they take every value: a length the row count does not
  // divide keeps all values in one dimension.
  if (rowCount > 1 && column.size() % rowCount == 0) {
    file().create2D(datasetPath, column, rowCount, column.size() / rowCount);
  } else {
    file().dump(datasetPath, column);
  }
}

void HDF5FileCreator::writeNodeAttributes(const std::string& groupPath, const std::string& nodeType,
                                          double timeBase) {
  h5::File& target = file();
  // Opened before the type is looked at, so a missing group throws even when there is nothing to
  // write.
  const hid_t group = target.group(groupPath, false);
  if (nodeType.empty()) return;
  if (target.hasAttribute(group, "nodetype")) return;
  target.createAttribute(group, "nodetype", nodeType);
  target.createAttribute(group, "timebase", timeBase);
}

void HDF5FileCreator::writeFileAttributes() {
  h5::File& target = file();
  // Attributes are never removed: once the open file has them all, it keeps them.
  if (rootAttributesComplete_) return;
  const h5::Handle root = target.openGroup("/");
  for (const auto& [name, value] : attributes_) {
    // An attribute the file already has keeps its value, so a reopened file still carries the
    // module and date of its first save.
    if (!target.hasAttribute(root.id(), name)) target.createAttribute(root.id(), name, value);
  }
  // Set after the loop: if one write throws, the next call looks for the missing ones again.
  rootAttributesComplete_ = true;
}

// The templates are defined in this source file, so other files can link just the types
// instantiated here. The nine match CategoryColumns; a new category needs a line too.
#define VORLIX_HDF5_CREATOR_COLUMNS(T)                                                                      \
  template void HDF5FileCreator::writeColumns<T>(const std::string&, const ColumnMap<T>&, uint64_t);        \
  template void HDF5FileCreator::appendColumn<T>(const std::string&, const std::vector<T>&);               \
  template void HDF5FileCreator::createExtendibleColumn<T>(const std::string&, const std::vector<T>&);     \
  template void HDF5FileCreator::dumpColumn<T>(const std::string&, const std::vector<T>&, uint64_t);
VORLIX_HDF5_CREATOR_COLUMNS(float)
VORLIX_HDF5_CREATOR_COLUMNS(double)
VORLIX_HDF5_CREATOR_COLUMNS(uint8_t)
VORLIX_HDF5_CREATOR_COLUMNS(uint16_t)
VORLIX_HDF5_CREATOR_COLUMNS(uint32_t)
VORLIX_HDF5_CREATOR_COLUMNS(uint64_t)
VORLIX_HDF5_CREATOR_COLUMNS(int32_t)
VORLIX_HDF5_CREATOR_COLUMNS(int64_t)
VORLIX_HDF5_CREATOR_COLUMNS(std::string)
#undef VORLIX_HDF5_CREATOR_COLUMNS

}  // namespace vorlix
