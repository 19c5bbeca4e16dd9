#include "save/save_interface.h"

#include <boost/filesystem/operations.hpp>
#include <boost/filesystem/path.hpp>

#include <memory>

#include "foundation/device_type.h"
#include "foundation/qz_exception.h"
#include "foundation/qz_folder.h"
#include "save/csv/csv_saver.h"
#include "save/hdf5/hdf5_saver.h"
#include "save/mat/mat_interface_wrapper.h"
#include "save/save_naming.h"
#include "save/sxm/sxm_saver.h"
#include "save/zview/zview_saver.h"

namespace vorlix {
namespace fs = boost::filesystem;

std::vector<CoreNodeTree> splitTreeForMat(CoreNodeTree& tree) {
  std::vector<CoreNodeTree> trees;
  for (auto& [path, node] : tree) {
    for (size_t k = 0; node && !node->empty(); ++k) {
      if (k == trees.size()) trees.emplace_back();
      std::shared_ptr<QzNode> piece = node->cloneEmpty();
      piece->growBy(1);
      piece->setLastChunkHeader(node->getLastChunkHeader());
      node->moveFirstChunkData(piece);
      trees[k][path] = std::move(piece);
    }
  }
  return trees;
}

namespace detail {
namespace {

// Everything a writer gets of one save request.
struct WriteRequest {
  CoreNodeTree& tree;
  const std::string& directory;
  const std::string& name;  // the cleaned base name
  uint64_t index;           // the folder index
  uint64_t chunkCounter;    // the running counter, so file numbers can continue
  const FileFormatProperties& properties;
  const std::string& moduleTag;
  const DeviceType& deviceType;
};

// A writer returns what it adds to the running chunk counter.
using Writer = uint64_t (*)(const WriteRequest&);

uint64_t writeCsv(const WriteRequest& request) {
  CSVSaver saver(request.directory, request.name, request.index, request.chunkCounter,
                 request.properties.separator, false);
  const uint64_t chunks = saver.write(request.tree, request.properties.locale);
  saver.finish();
  return chunks;
}

uint64_t writeZView(const WriteRequest& request) {
  return ZViewSaver(request.directory, request.name, request.index, !isAutosaveMode(request.properties.mode))
      .write(request.tree);
}

// One MAT file for the whole tree; in the autosave modes one file per chunk
// position, numbered on from the running counter.
uint64_t writeMat(const WriteRequest& request) {
  if (!isAutosaveMode(request.properties.mode)) {
    return MATInterfaceWrapper(request.directory, request.name, request.index, request.chunkCounter)
        .save(request.tree);
  }
  uint64_t files = 0;
  for (const CoreNodeTree& chunks : splitTreeForMat(request.tree)) {
    files += MATInterfaceWrapper(request.directory, request.name, request.index, request.chunkCounter + files)
                 .save(chunks);
  }
  return files;
}

uint64_t writeSxm(const WriteRequest& request) {
  return SxmSaver(request.directory, request.name, request.index, request.chunkCounter).write(request.tree);
}

// One HDF5 saver per request; an autosave series continues the chunk group
// numbers of the saves before it.
uint64_t writeHdf5(const WriteRequest& request) {
  HDF5Saver saver(request.directory, request.name, request.index, request.moduleTag, request.deviceType,
                  request.chunkCounter, isAutosaveMode(request.properties.mode), request.properties.option);
  return saver.save(request.tree);
}

// Removes the folder on the way out when it is empty.
struct ReleaseIfEmpty {
  fs::path folder;
  ~ReleaseIfEmpty() {
    if (folder.empty()) return;
    boost::system::error_code ignored;
    fs::remove(folder, ignored);
  }
};

// The writer of a format code; null for a code without writer.
Writer writerFor(int32_t format) {
  switch (format) {
    case kSaveFormatMat:
      return writeMat;
    case kSaveFormatCsv:
      return writeCsv;
    case kSaveFormatZView:
      return writeZView;
    case kSaveFormatSxm:
      return writeSxm;
    case kSaveFormatHdf5:
      return writeHdf5;
    default:
      return nullptr;
  }
}

}  // namespace

uint64_t SaveInterface::nextFileIndex(const std::string& baseName) const {
  return nextFolderIndex(fs::path(directory_), baseName);
}

bool SaveInterface::save(CoreNodeTree& tree, const std::string& directory, const std::string& fileName,
                         const FileFormatProperties& properties, const std::string& moduleTag,
                         const DeviceType& deviceType) {
  if (directory != directory_) {
    makeDirectories(fs::path(directory));
    directory_ = directory;
  }
  if (tree.empty()) return false;
  const Writer writer = writerFor(properties.format);
  if (writer == nullptr) {
    VORLIX_THROW(QZAPIException("Invalid file format: " + std::to_string(properties.format) + "."));
  }
  std::string name = cleanSaveName(fileName);
  if (isAutosaveMode(properties.mode)) name += "_autosave";
  const uint64_t index = chooseFolder(name, properties.mode);
  // A folder claimed for a save that wrote nothing (it failed, or the tree held
  // no node of a type the format stores) goes again, as if it had never been
  // taken; a folder with files stays.
  ReleaseIfEmpty claimed;
  if (!isAutosaveMode(properties.mode)) claimed.folder = fs::path(directory_) / fileNameWithIndex(name, index);
  if (properties.mode != kSaveModeAutosave) chunkCounter_ = 0;
  chunkCounter_ += writer({tree, directory_, name, index, chunkCounter_, properties, moduleTag, deviceType});
  if (claimed.folder.empty()) return true;
  boost::system::error_code error;
  return !fs::is_empty(claimed.folder, error) && !error;
}

uint64_t SaveInterface::chooseFolder(const std::string& name, int32_t mode) {
  // The autosave folder of mode 2 is the one a mode-3 save opened; every other
  // save claims a new folder, so two savers never mix their files in one.
  if (mode == kSaveModeAutosave) return autosaveIndex_;
  const uint64_t index = claimSaveFolder(fs::path(directory_), name, nextFileIndex(name));
  if (mode == kSaveModeNewAutosave) {
    autosaveIndex_ = index;
  } else {
    fileIndex_ = index;
  }
  return index;
}

}  // namespace detail
}  // namespace vorlix
