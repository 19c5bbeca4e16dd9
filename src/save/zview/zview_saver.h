// ZViewSaver: writes the impedance samples and sweeper waves of node trees as
// ZView text files, one file set per node path, each file made from the user's
// editable template "savefile_template.txt" (created with the built-in "ZPLOT2
// ASCII" text when missing). Used by one thread at a time (a module's save
// thread, or the save engine's thread).
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <type_traits>

#include "nodedata/core_node_tree.h"

namespace vorlix {

class ZViewFile;
struct CoreImpedanceSample;
class CoreSweeperWave;

// The node data types a ZView file holds (their chunks with samples).
template <class T>
inline constexpr bool kZViewStores = std::is_same_v<T, CoreImpedanceSample> || std::is_same_v<T, CoreSweeperWave>;

class ZViewSaver {
 public:
  // Lines and bytes of one impedance file before it continues in the next one.
  static constexpr uint64_t kMaxLines = UINT64_MAX;
  static constexpr uint64_t kMaxBytes = 209715200;

  // The files go into fileNameWithIndex(name, fileIndex) inside `directory`;
  // `overwrite` truncates every file when it is opened, else rows are appended.
  ZViewSaver(std::string directory, std::string name, uint64_t fileIndex, bool overwrite);
  ~ZViewSaver();
  ZViewSaver(const ZViewSaver&) = delete;
  ZViewSaver& operator=(const ZViewSaver&) = delete;

  // Writes every impedance and sweeper node; returns the largest chunk count of
  // the tree's nodes. QZException when the template cannot be created or a file
  // cannot be written; std::runtime_error when a chunk's date has no local time.
  uint64_t write(const CoreNodeTree& tree);
  // The sizes of all files of the saver.
  uint64_t bytesWritten() const;
  // Limits of files made from now on; for tests of the rotation.
  void setFileLimits(uint64_t lines, uint64_t bytes) noexcept {
    maxLines_ = lines;
    maxBytes_ = bytes;
  }

 private:
  std::string directory_;
  std::string name_;
  uint64_t fileIndex_;
  bool overwrite_;
  std::map<std::string, std::shared_ptr<ZViewFile>> files_;
  uint64_t maxLines_ = kMaxLines;
  uint64_t maxBytes_ = kMaxBytes;
};

// The built-in template text (CR LF line ends).
const std::string& defaultZViewTemplate();

}  // namespace vorlix
