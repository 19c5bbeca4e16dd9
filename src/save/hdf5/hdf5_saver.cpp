#include "save/hdf5/hdf5_saver.h"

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

// Abandons the file a pass leaves open on its way out, which only a failure
// does: what the failed pass wrote never reaches the file's structure, and the
// file is closed at once.
class AbandonOnExit {
 public:
  explicit AbandonOnExit(HDF5FileCreator& creator) : creator_(creator) {}
  ~AbandonOnExit() { creator_.abandon(); }
  AbandonOnExit(const AbandonOnExit&) = delete;
  AbandonOnExit& operator=(const AbandonOnExit&) = delete;

 private:
  HDF5FileCreator& creator_;
};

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
  VORLIX_THROW(QZException("Could not write file '" + path + "': " + reason + ".", 0x8011));
}

}  // namespace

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
  // Between saves nothing of the file stays mapped or open.
  struct ReleaseMapping {
    ~ReleaseMapping() { h5::releaseCommitMapping(); }
  } releaseMapping;
  creator_->setDirectory(directory_);
  creator_->setFileIndex(fileIndex_);
  const fs::path folderPath = folder();
  bool madeFolder = false;
  std::vector<std::string> created;
  // A failed save leaves nothing half written behind and removes only what it
  // made: the failed pass never reaches its file (abandoned), the files the
  // save made go, and its folder when it made it and it is empty then; files
  // it appended to (earlier saves of a series) keep the passes closed before.
  const auto cleanUp = [&] {
    creator_->abandon();
    std::error_code ignored;
    for (const std::string& path : created) fs::remove(path, ignored);
    if (madeFolder) fs::remove(folderPath, ignored);
  };
  try {
    madeFolder = fs::create_directories(folderPath);
    return writePasses(tree, created);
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

uint64_t HDF5Saver::writePasses(const CoreNodeTree& tree, std::vector<std::string>& created) {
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

  // Every pass opens the current file and closes it at its end, so a save cut
  // short (a failure, or the process killed) keeps the passes closed before.
  for (uint64_t pass = 0; pass <= last; ++pass) {
    creator_->setFileIndex(fileIndex_);
    const std::string path = creator_->filePath();
    std::error_code error;
    const bool existed = fs::exists(path, error);
    if (existed && filePerChunkMode_ == 1) creator_->setFileCounter(creator_->fileCounter() + 1);
    creator_->setNumberedGroups(filePerChunkMode_ == 0);
    if (existed && fs::file_size(path) > kSizeLimit) creator_->setFileCounter(creator_->fileCounter() + 1);

    const std::string current = creator_->filePath();
    if (!fs::exists(current, error)) created.push_back(current);
    AbandonOnExit abandoner(*creator_);
    creator_->open();
    for (const auto& [nodePath, node] : tree) {
      if (!node) continue;
      HDF5CoreNodeVisitor writer(nodePath, creator_);
      writer.setPass(positions, pass, pass + firstChunkNumber_);
      node->accept(writer);
    }
    creator_->close();
    if (autosave_ && filePerChunkMode_ == 1) creator_->setFileCounter(creator_->fileCounter() + 1);
  }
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
