#include "save/mat/mat_interface_wrapper.h"

#include <algorithm>
#include <boost/filesystem/operations.hpp>
#include <boost/filesystem/path.hpp>
#include <cerrno>
#include <cstring>
#include <fstream>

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

std::string systemError() { return errno != 0 ? std::string(": ") + std::strerror(errno) : std::string(); }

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
  // Everything that can fail on the data happens before the file exists.
  const std::shared_ptr<MATBase> root = nodeTreeToMat(tree);
  root->clearNestedNames(0);
  root->updateSize();

  const fs::path folder = fs::path(directory_) / fileNameWithIndex(baseName_, fileIndex_);
  fs::create_directories(folder);
  const fs::path file = folder / fileNameWithCounter(baseName_, fileCounter_, "mat");
  const std::string name = file.string();
  if (utf16Length(name) > kMaxPathUnits) VORLIX_THROW(QZAPIException("Too long path string '" + name + "'."));

  char buffer[4096];
  std::ofstream stream;
  stream.rdbuf()->pubsetbuf(buffer, sizeof buffer);
  errno = 0;
  stream.open(name, std::ios::binary | std::ios::trunc);
  if (!stream.is_open())
    VORLIX_THROW(QZAPIException("Cannot create MAT file '" + name + "'" + systemError() + "."));

  writeMATHeader(stream);
  root->serializeFields(stream);
  stream.flush();
  const std::streamoff size = stream.good() ? static_cast<std::streamoff>(stream.tellp()) : -1;
  const std::string writeError = systemError();
  stream.close();
  if (size < 0 || stream.fail()) {
    boost::system::error_code ignored;
    fs::remove(file, ignored);
    VORLIX_THROW(QZAPIException("Writing MAT file '" + name + "' failed" + writeError + "."));
  }
  byteCount_ += static_cast<uint64_t>(size);
  reportedBytes_ = byteCount_;
  ++fileCounter_;
  return 1;
}

std::shared_ptr<MATBase> nodeTreeToMat(const CoreNodeTree& tree) {
  mattree<std::shared_ptr<QzNode>> root;
  for (const auto& [path, node] : tree) root.branch(pathToBranch(path, true, true)).set_value(node);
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
