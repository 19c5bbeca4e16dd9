// SxmSaver: writes gridded results (demodulator and impedance samples, double
// values, scope waves) as SXM scan files: a keyed text header, the bytes 0x1A
// 0x04, then per channel a forward and a backward block of big-endian float32
// values. One file per grid chunk. Used by one thread at a time, the module's
// save thread.
#pragma once

#include <cstdint>
#include <ctime>
#include <map>
#include <memory>
#include <string>
#include <type_traits>

#include "nodedata/core_node_tree.h"

namespace vorlix {

struct ChunkHeader;
struct CoreDemodSample;
struct CoreDouble;
struct CoreImpedanceSample;
class CoreScopeWave;

namespace detail {
class SxmFile;
}

// The node data types an SXM file holds; of them it holds the chunks with
// samples whose header is a grid (isSxmGrid).
template <class T>
inline constexpr bool kSxmStores = std::is_same_v<T, CoreImpedanceSample> || std::is_same_v<T, CoreDouble> ||
                                   std::is_same_v<T, CoreDemodSample> || std::is_same_v<T, CoreScopeWave>;
// Whether the header describes a grid of at least one row and one column.
bool isSxmGrid(const ChunkHeader& header) noexcept;

class SxmSaver {
 public:
  // The files go into fileNameWithIndex(name, fileIndex) inside `directory`; the
  // first file of every node path gets the counter `firstCounter`.
  SxmSaver(std::string directory, std::string name, uint64_t fileIndex, uint64_t firstCounter);
  ~SxmSaver();
  SxmSaver(const SxmSaver&) = delete;
  SxmSaver& operator=(const SxmSaver&) = delete;

  // Writes every grid chunk of the four node types; returns the largest chunk
  // count of the tree's nodes. QZException (0x8011) when a file cannot be
  // written; std::runtime_error when the time of writing has no local time.
  uint64_t write(const CoreNodeTree& tree);

  // The clock whose time the headers show; std::time unless set (for tests).
  void setClock(std::time_t (*clock)(std::time_t*)) noexcept { clock_ = clock; }

 private:
  std::string directory_;
  std::string name_;
  uint64_t fileIndex_;
  uint64_t firstCounter_;
  std::map<std::string, std::shared_ptr<detail::SxmFile>> files_;
  std::time_t (*clock_)(std::time_t*) = &std::time;
};

}  // namespace vorlix
