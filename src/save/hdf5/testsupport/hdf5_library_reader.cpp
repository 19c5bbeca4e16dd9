/*
 * Opens a file read-only with the HDF5 library and reads whole datasets from it, turning a failed
 * library call into an empty answer. Each query checks that the file is open, directly or through
 * length(), before it uses the file's id. holdsEntry combines the queries: for every node of a
 * tree it collects the samples of one chunk and compares them, and the chunk's created timestamp,
 * with the datasets below the chunk group's path.
 */
#include "save/hdf5/testsupport/hdf5_library_reader.h"

#include <algorithm>

#include "nodedata/qz_data.h"
#include "save/hdf5/hdf5_file_creator.h"

namespace vorlix::testing {
namespace {

// Callback of H5Literate: `names` is the vector passed as its opaque argument, and returning 0
// lets the iteration go on.
herr_t addName(hid_t, const char* name, const H5L_info_t*, void* names) {
  static_cast<std::vector<std::string>*>(names)->push_back(name);
  return 0;
}

}  // namespace

Hdf5LibraryReader::Hdf5LibraryReader(const std::string& path) {
  h5::quietErrorsOnThisThread();
  file_ = h5::Handle(H5Fopen(path.c_str(), H5F_ACC_RDONLY, H5P_DEFAULT), H5Fclose);
}

std::optional<std::vector<std::string>> Hdf5LibraryReader::rootMembers() const {
  std::vector<std::string> names;
  if (!opened() || H5Literate(file_.id(), H5_INDEX_NAME, H5_ITER_NATIVE, nullptr, addName, &names) < 0) {
    return std::nullopt;
  }
  // H5_ITER_NATIVE promises no particular order, so sorting is what makes the result comparable.
  std::sort(names.begin(), names.end());
  return names;
}

std::optional<uint64_t> Hdf5LibraryReader::length(const std::string& path) const {
  if (!opened()) return std::nullopt;
  const h5::Handle dataset(H5Dopen2(file_.id(), path.c_str(), H5P_DEFAULT), H5Dclose);
  if (!dataset.valid()) return std::nullopt;
  const h5::Handle space(H5Dget_space(dataset.id()), H5Sclose);
  // An empty dataset gives 0 points and is a valid answer; only a negative count means failure.
  const hssize_t n = space.valid() ? H5Sget_simple_extent_npoints(space.id()) : -1;
  if (n < 0) return std::nullopt;
  return static_cast<uint64_t>(n);
}

// Reads every element whatever the shape, so a 16 × 10 dataset comes back as 160 values, row after
// row. T must be the C++ type of `memoryType`, since the library writes elements of that type into
// the vector.
template <class T>
std::optional<std::vector<T>> Hdf5LibraryReader::values(const std::string& path, hid_t memoryType) const {
  const std::optional<uint64_t> n = length(path);
  if (!n) return std::nullopt;
  const h5::Handle dataset(H5Dopen2(file_.id(), path.c_str(), H5P_DEFAULT), H5Dclose);
  std::vector<T> values(static_cast<size_t>(*n));
  if (H5Dread(dataset.id(), memoryType, H5S_ALL, H5S_ALL, H5P_DEFAULT, values.data()) < 0) return std::nullopt;
  return values;
}

std::optional<std::vector<double>> Hdf5LibraryReader::doubles(const std::string& path) const {
  return values<double>(path, H5T_NATIVE_DOUBLE);
}

std::optional<std::vector<uint64_t>> Hdf5LibraryReader::unsignedValues(const std::string& path) const {
  return values<uint64_t>(path, H5T_NATIVE_UINT64);
}

std::optional<uint64_t> Hdf5LibraryReader::createdTimestamp(const std::string& path) const {
  if (!opened()) return std::nullopt;
  const h5::Handle dataset(H5Dopen2(file_.id(), path.c_str(), H5P_DEFAULT), H5Dclose);
  if (!dataset.valid()) return std::nullopt;
  // HDF5 matches compound members by name, so a memory type with this one member picks it out of
  // the larger record, and eight bytes are enough to receive it.
  const h5::Handle type(H5Tcreate(H5T_COMPOUND, sizeof(uint64_t)), H5Tclose);
  if (H5Tinsert(type.id(), "createdtimestamp", 0, H5T_NATIVE_UINT64) < 0) return std::nullopt;
  // Conversion buffers of the record's size: with the default transfer list
  // the library takes a zeroed megabyte for every read.
  const h5::Handle transfer(H5Pcreate(H5P_DATASET_XFER), H5Pclose);
  // The transfer list keeps pointers to these buffers, so they must stay alive until the read is
  // done.
  alignas(16) unsigned char conversion[1024];
  alignas(16) unsigned char background[1024];
  if (H5Pset_buffer(transfer.id(), sizeof conversion, conversion, background) < 0) return std::nullopt;
  uint64_t created = 0;
  if (H5Dread(dataset.id(), type.id(), H5S_ALL, H5S_ALL, transfer.id(), &created) < 0) return std::nullopt;
  return created;
}

bool Hdf5LibraryReader::holdsEntry(const CoreNodeTree& tree, uint64_t entry, uint64_t group) const {
  for (const auto& [path, node] : tree) {
    const auto* data = dynamic_cast<const qzData<CoreDouble>*>(node.get());
    // A node of another value type, or one with too few chunks, makes the whole answer false.
    if (data == nullptr || entry >= data->chunks().size()) return false;
    const qzDataChunk<CoreDouble>& chunk = *data->chunks()[entry];
    std::vector<double> values;
    std::vector<uint64_t> stamps;
    for (const CoreDouble& sample : chunk.samples) {
      values.push_back(sample.value);
      stamps.push_back(sample.timestamp);
    }
    const std::string at = chunkGroupPath(group, path);
    // An optional without a value never equals a vector, so a failed read counts as a difference
    // even when the chunk has no samples.
    if (doubles(at + "/value") != values || unsignedValues(at + "/timestamp") != stamps) return false;
    if (!chunk.header || createdTimestamp(at + "/chunkheader") != chunk.header->createdtimestamp) return false;
  }
  return true;
}

}  // namespace vorlix::testing
