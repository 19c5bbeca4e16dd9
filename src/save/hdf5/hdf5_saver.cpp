#include "save/hdf5/hdf5_saver.h"

#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <utility>
#include <vector>

#include "foundation/qz_exception.h"
#include "save/hdf5/h5_driver.h"
#include "save/hdf5/h5_exception.h"
#include "save/hdf5/hdf5_file_creator.h"
#include "save/hdf5/hdf5_node_visitor.h"
#include "save/save_naming.h"

namespace vorlix {
namespace fs = std::filesystem;

namespace {

// The folders of `folder` that do not exist, outermost first.
std::vector<fs::path> missingFolders(const fs::path& folder) {
  std::vector<fs::path> missing;
  for (fs::path at = folder; !at.empty(); at = at.parent_path()) {
    std::error_code error;
    if (fs::exists(at, error) || error) break;
    missing.push_back(at);
    if (at == at.parent_path()) break;
  }
  std::reverse(missing.begin(), missing.end());
  return missing;
}

// "Could not write file '<path>': <reason>." (0x8011) for a failure of the HDF5
// library: the system's text when the library's message holds one (a full
// disk, a name too long), else the library's message.
[[noreturn]] void throwHdf5Failure(const std::string& path, const std::string& message) {
  static const std::string kMarker = "error message = '";
  std::string reason = message;
  const size_t begin = message.find(kMarker);
  if (begin != std::string::npos) {
    const size_t end = message.find('\'', begin + kMarker.size());
    if (end != std::string::npos) reason = message.substr(begin + kMarker.size(), end - begin - kMarker.size());
  }
  // The lock of a file another save or program holds open (to read or to
  // write), as the file driver found it.
  for (const char* holder : {"it is open in another save", "it is open in another program"}) {
    if (message.find(std::string("unable to lock file: ") + holder) != std::string::npos) {
      reason = holder + (" (" + reason + ")");
    }
  }
  VORLIX_THROW(QZException("Could not write file '" + path + "': " + reason + ".", 0x8011));
}

}  // namespace

// What a save made, so that a failed save removes only that: the folders it
// created (outermost first) and the files its exclusive creates made, with
// whether a pass was committed into each.
struct HDF5Saver::Made {
  struct File {
    std::string path;
    h5::FileIdentity identity;
    bool holdsPasses = false;
  };
  std::vector<fs::path> folders;
  std::vector<File> files;
};

HDF5Saver::HDF5Saver(std::string directory, std::string baseName, uint64_t fileIndex, std::string moduleTag,
                     DeviceType deviceType, uint64_t firstChunkNumber, bool autosave, int32_t filePerChunkMode)
    : directory_(std::move(directory)),
      baseName_(std::move(baseName)),
      fileIndex_(fileIndex),
      creator_(std::make_shared<HDF5FileCreator>(directory_, baseName_, fileIndex_, baseName_,
                                                 filePerChunkMode != 0 ? firstChunkNumber : 0, moduleTag,
                                                 deviceType)),
      autosave_(autosave),
      filePerChunkMode_(filePerChunkMode),
      firstChunkNumber_(firstChunkNumber) {}

HDF5Saver::~HDF5Saver() = default;

uint64_t HDF5Saver::fileCounter() const { return creator_->fileCounter(); }

std::string HDF5Saver::folder() const { return (fs::path(directory_) / fileNameWithIndex(baseName_, fileIndex_)).string(); }

uint64_t HDF5Saver::save(const CoreNodeTree& tree) {
  creator_->setDirectory(directory_);
  creator_->setFileIndex(fileIndex_);
  Made made;
  // A failed save keeps what it committed, as a process killed at that moment
  // does, and removes only what it made that holds nothing of it: the failed
  // pass never reaches its file (abandoned); a file the save made goes while
  // no pass of it was committed (before the save lets go of it, so no other
  // writer has begun in it), else it stays with the passes committed before;
  // the folders it made go when they are empty.
  const auto cleanUp = [&] {
    for (const Made::File& file : made.files) {
      if (!file.holdsPasses) h5::removeIfSame(file.path, file.identity);
    }
    creator_->abandon();
    for (auto folder = made.folders.rbegin(); folder != made.folders.rend(); ++folder) ::rmdir(folder->c_str());
  };
  try {
    for (const fs::path& folder : missingFolders(folder())) {
      if (fs::create_directory(folder)) made.folders.push_back(folder);
    }
    return writePasses(tree, made);
  } catch (const h5::Exception& failure) {
    const std::string path = creator_->filePath();
    cleanUp();
    throwHdf5Failure(path, failure.what());
  } catch (const fs::filesystem_error& failure) {
    cleanUp();
    VORLIX_THROW(QZException("Could not save to '" + failure.path1().string() + "': " + failure.code().message() + ".",
                             0x8011));
  } catch (...) {
    cleanUp();
    throw;
  }
}

uint64_t HDF5Saver::writePasses(const CoreNodeTree& tree, Made& made) {
  // Collecting pass: the chunk identifiers of every saved node.
  HDF5CoreNodeVisitor::ChunkLists identifiers;
  for (const auto& [path, node] : tree) {
    if (!node) continue;
    HDF5CoreNodeVisitor collector(path, nullptr);
    collector.setCollect(true);
    node->accept(collector);
    for (auto& entry : collector.chunkIdentifiers()) identifiers[entry.first] = entry.second;
  }

  // The distinct non-zero identifiers in ascending order; each identifier of a
  // node becomes its position there, 0 (a node without the flag) the length.
  std::vector<uint64_t> sorted;
  for (const auto& [path, list] : identifiers) {
    for (const uint64_t id : list) {
      if (id != 0) sorted.push_back(id);
    }
  }
  std::sort(sorted.begin(), sorted.end());
  sorted.erase(std::unique(sorted.begin(), sorted.end()), sorted.end());
  HDF5CoreNodeVisitor::ChunkLists positions;
  for (const auto& [path, list] : identifiers) {
    std::vector<uint64_t>& target = positions[path];
    target.reserve(list.size());
    for (const uint64_t id : list) {
      const auto found = std::lower_bound(sorted.begin(), sorted.end(), id);
      target.push_back(found != sorted.end() && *found == id ? static_cast<uint64_t>(found - sorted.begin())
                                                             : sorted.size());
    }
  }

  // Nodes without chunks are skipped; the others decide the number of passes.
  // A node without the flag writes its chunk k in pass k, so the passes cover
  // every chunk of such nodes.
  bool anything = false;
  uint64_t last = 0;
  for (const auto& [path, list] : positions) {
    const QzNode& node = *tree.at(path);
    if (list.empty() || node.chunkCount() == 0) continue;
    anything = true;
    last = std::max(last, list.back());
    if (!node.flag()) last = std::max(last, node.chunkCount() - 1);
  }
  if (!anything) return 0;

  // The file stays open from pass to pass, so the library keeps its objects
  // and its cache of the file's metadata; every pass ends with a commit, which
  // leaves on disk what closing the file would. So a save cut short (a
  // failure, or the process killed) keeps the passes committed before, and no
  // other writer gets into the file while the save has it open.
  for (uint64_t pass = 0; pass <= last; ++pass) {
    creator_->setFileIndex(fileIndex_);
    const std::string path = creator_->filePath();
    // The file the save holds open is asked nothing of the disk.
    const bool open = creator_->isOpen() && creator_->file().name() == path;
    std::error_code error;
    const bool existed = open || fs::exists(path, error);
    if (existed && filePerChunkMode_ == 1) creator_->setFileCounter(creator_->fileCounter() + 1);
    creator_->setNumberedGroups(filePerChunkMode_ == 0);
    if (existed && (open ? creator_->file().size() : fs::file_size(path)) > kSizeLimit) {
      creator_->setFileCounter(creator_->fileCounter() + 1);
    }

    if (creator_->isOpen() && creator_->file().name() != creator_->filePath()) creator_->close();
    if (!creator_->isOpen()) {
      creator_->open();
      if (creator_->file().made()) made.files.push_back({creator_->file().name(), creator_->file().identity()});
    }
    const h5::FileIdentity identity = creator_->file().identity();
    for (const auto& [nodePath, node] : tree) {
      if (!node) continue;
      HDF5CoreNodeVisitor writer(nodePath, creator_);
      writer.setPass(positions, pass, pass + firstChunkNumber_);
      node->accept(writer);
    }
    creator_->commit();
    for (Made::File& entry : made.files) {
      if (entry.identity.device == identity.device && entry.identity.inode == identity.inode) entry.holdsPasses = true;
    }
    if (autosave_ && filePerChunkMode_ == 1) creator_->setFileCounter(creator_->fileCounter() + 1);
  }
  creator_->close();
  return last + 1;
}

uint64_t HDF5Saver::bytesOnDisk() const {
  uint64_t bytes = 0;
  for (const auto& entry : fs::recursive_directory_iterator(folder())) {
    if (!entry.is_directory()) bytes += entry.file_size();
  }
  return bytes;
}

}  // namespace vorlix
