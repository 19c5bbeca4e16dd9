// A file of the HDF5 writer read with the HDF5 library itself, through its
// default driver, by a process that never had the file open (the test or a
// fresh child): for the tests and measurements of files whose writer was
// killed. Every answer is empty (nullopt, false) when the library fails.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "nodedata/core_node_tree.h"
#include "save/hdf5/h5_file.h"

namespace vorlix::testing {

class Hdf5LibraryReader {
 public:
  explicit Hdf5LibraryReader(const std::string& path);

  bool opened() const noexcept { return file_.valid(); }
  // The names of the members of the root, sorted.
  std::optional<std::vector<std::string>> rootMembers() const;
  // The number of elements of the dataset at `path`.
  std::optional<uint64_t> length(const std::string& path) const;
  std::optional<std::vector<double>> doubles(const std::string& path) const;
  std::optional<std::vector<uint64_t>> unsignedValues(const std::string& path) const;
  // The member "createdtimestamp" of a one-element "chunkheader" record.
  std::optional<uint64_t> createdTimestamp(const std::string& path) const;
  // Whether chunk `entry` of every node of a tree of CoreDouble nodes (such as
  // the data acquisition history trees) lies in chunk group `group`: its values,
  // timestamps and chunk header's created timestamp.
  bool holdsEntry(const CoreNodeTree& tree, uint64_t entry, uint64_t group) const;

 private:
  template <class T>
  std::optional<std::vector<T>> values(const std::string& path, hid_t memoryType) const;

  h5::Handle file_;
};

}  // namespace vorlix::testing
