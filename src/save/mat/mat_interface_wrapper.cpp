#include "save/mat/mat_interface_wrapper.h"

#include <algorithm>
#include <boost/filesystem/operations.hpp>
#include <boost/filesystem/path.hpp>
#include <cerrno>
#include <fcntl.h>
#include <unistd.h>

#include <cstring>
#include <ostream>
#include <utility>

#include "foundation/logger.h"
#include "foundation/qz_exception.h"
#include "save/mat/mat_element.h"
#include "save/mat/mat_file.h"
#include "save/mat/mat_visitor.h"
#include "save/save_naming.h"

namespace vorlix {
namespace fs = boost::filesystem;

namespace {

constexpr uint64_t kMaxPathUnits = 260;

// Length of a UTF-8 text in UTF-16 units, the measure of the path limit.
uint64_t utf16Length(const std::string& text) {
  uint64_t units = 0;
  for (unsigned char c : text) {
    if ((c & 0xC0) != 0x80) units += c >= 0xF0 ? 2 : 1;
  }
  return units;
}

std::string reasonText(int error) { return error != 0 ? std::string(": ") + std::strerror(error) : std::string(); }
std::string systemError() { return reasonText(errno); }

// The descriptor of the file being written: closed on the way out, and the
// file removed unless it was kept (a failed save leaves no partial file).
struct OpenFile {
  int fd;
  std::string path;
  const bool created;
  bool kept = false;

  OpenFile(int fd, std::string path) : fd(fd), path(std::move(path)), created(fd >= 0) {}
  ~OpenFile() {
    close();
    if (created && !kept) ::unlink(path.c_str());
  }
  OpenFile(const OpenFile&) = delete;
  OpenFile& operator=(const OpenFile&) = delete;
  // Closes the descriptor; false when closing reports a failure (errno set).
  bool close() {
    if (fd < 0) return true;
    const int result = ::close(fd);
    fd = -1;
    return result == 0;
  }
  void keep() { kept = true; }
};

}  // namespace

MATInterfaceWrapper::MATInterfaceWrapper(std::string directory, std::string baseName, uint64_t fileIndex,
                                         uint64_t fileCounter)
    : directory_(std::move(directory)),
      baseName_(std::move(baseName)),
      fileIndex_(fileIndex),
      fileCounter_(fileCounter) {}

void MATInterfaceWrapper::setFileIndex(uint64_t index) {
  if (index == fileIndex_) return;
  fileIndex_ = index;
  fileCounter_ = 0;
  byteCount_ = 0;
}

uint64_t MATInterfaceWrapper::save(const CoreNodeTree& tree) {
  // Everything that can fail on the data happens before the file exists. The
  // elements of sample fields refer to the tree's chunks, which are read while
  // the file is written: the tree is not copied.
  const std::shared_ptr<MATBase> root = nodeTreeToMat(tree);
  root->clearNestedNames(0);
  root->updateSize();

  const fs::path folder = fs::path(directory_) / fileNameWithIndex(baseName_, fileIndex_);
  boost::system::error_code folderError;
  fs::create_directories(folder, folderError);
  if (folderError) {
    VORLIX_THROW(QZException("Could not create directory '" + folder.string() + "': " + folderError.message() + ".",
                             0x8011));
  }
  const fs::path file = folder / fileNameWithCounter(baseName_, fileCounter_, "mat");
  const std::string name = file.string();
  if (utf16Length(name) > kMaxPathUnits) VORLIX_THROW(QZAPIException("Too long path string '" + name + "'."));

  errno = 0;
  OpenFile output(::open(name.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666), name);
  if (output.fd < 0) {
    VORLIX_THROW(QZAPIException("Cannot create MAT file '" + name + "'" + systemError() + ".", 0x8011));
  }
  MATFileBuf buffer(output.fd);
  std::ostream stream(&buffer);
  writeMATHeader(stream);
  root->serializeFields(stream);
  bool written = static_cast<bool>(stream) && buffer.finish();
  int reason = buffer.error();
  const uint64_t size = buffer.size();
  if (!output.close() && written) {
    written = false;
    reason = errno;
  }
  if (!written) {
    VORLIX_THROW(QZAPIException("Writing MAT file '" + name + "' failed" + reasonText(reason) + ".", 0x8011));
  }
  output.keep();
  byteCount_ += size;
  reportedBytes_ = byteCount_;
  ++fileCounter_;
  return 1;
}

std::shared_ptr<MATBase> nodeTreeToMat(const CoreNodeTree& tree) {
  mattree<std::shared_ptr<QzNode>> root;
  for (const auto& [path, node] : tree) {
    // A node that is no module result keeps only its last chunk: say so, so that
    // nobody loses the older ones unknowingly.
    if (node && !node->flag() && node->chunkCount() > 1) {
      const uint64_t left = node->chunkCount() - 1;
      VORLIX_LOG(warning) << "MAT file keeps only the last chunk of " << path << ": " << left << " older chunk"
                          << (left == 1 ? "" : "s") << " left out.";
    }
    root.branch(pathToBranch(path, true, true)).set_value(node);
  }
  return mattreeToMat(root);
}

std::shared_ptr<MATBase> mattreeToMat(const mattree<std::shared_ptr<QzNode>>& position) {
  const auto fields = position.children();
  if (fields.empty()) {
    const std::shared_ptr<QzNode>& node = position.value();
    if (!node || node->empty()) return makeMATPlaceholder();
    MATVisitor visitor;
    node->accept(visitor);
    return visitor.result;
  }
  uint64_t columns = 1;
  std::vector<std::string> keys;
  keys.reserve(fields.size());
  for (const auto& [key, count] : fields) {
    keys.push_back(key);
    columns = std::max(columns, count);
  }
  auto structure = std::make_shared<MATStruct>(std::string(), 1, columns, keys);
  uint64_t field = 0;
  for (const auto& [key, elements] : position.fields()) {
    for (uint64_t j = 0; j < elements.size(); ++j)
      structure->setField(0, j, field, mattreeToMat(*elements[j]));
    ++field;
  }
  return structure;
}

}  // namespace vorlix
