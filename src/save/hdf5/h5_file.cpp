#include "save/hdf5/h5_file.h"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <filesystem>
#include <iostream>
#include <type_traits>

#include "save/hdf5/h5_calls.h"
#include "save/hdf5/h5_driver.h"

namespace vorlix::h5 {
namespace {

// The smallest size the library accepts for its metadata cache, in bytes.
constexpr size_t kSmallestCacheBytes = 1024;

// Error stack walk: the first record of an upward walk is the innermost error.
herr_t takeInnermost(unsigned n, const H5E_error2_t* error, void* data) {
  if (n != 0) return 0;
  auto* text = static_cast<std::string*>(data);
  if (error->desc != nullptr && *error->desc != '\0') {
    text->assign(error->desc);
    return 0;
  }
  char minor[256] = {};
  if (H5Eget_msg(error->min_num, nullptr, minor, sizeof minor) > 0) text->assign(minor);
  return 0;
}

// "Integer64", "Float32", "String": the class and the width of a type, for the
// warning about a conversion between classes.
std::string typeText(hid_t type) {
  std::string text;
  switch (H5Tget_class(type)) {
    case H5T_INTEGER:
      text = "Integer";
      break;
    case H5T_FLOAT:
      text = "Float";
      break;
    case H5T_STRING:
      return "String";
    case H5T_COMPOUND:
      text = "Compound";
      break;
    default:
      text = "Unknown";
      break;
  }
  return text + std::to_string(H5Tget_size(type) * 8);
}

// Writing into an existing dataset converts the values to the stored type; a
// conversion between type classes (integer into floating point) is warned about.
void warnOnClassChange(hid_t stored, hid_t memoryType) {
  if (H5Tget_class(stored) == H5Tget_class(memoryType)) return;
  std::cerr << "HighFive WARNING: data and hdf5 dataset have different types: " << typeText(memoryType) << " -> "
            << typeText(stored) << std::endl;
}

// The stored type of a dataset. DataSetException.
Handle storedType(hid_t dataset) {
  Handle stored(H5Dget_type(dataset), H5Tclose);
  if (!stored.valid()) fail<DataSetException>("Unable to get the datatype of the dataset");
  return stored;
}

// The memory buffer of a column: the values themselves, or for texts one
// pointer per text.
template <class T>
struct ColumnBuffer {
  explicit ColumnBuffer(const std::vector<T>& column) : values(column.data()) {}
  const void* at(size_t first) const { return values + first; }
  const T* values;
};

template <>
struct ColumnBuffer<std::string> {
  explicit ColumnBuffer(const std::vector<std::string>& column) {
    pointers.reserve(column.size());
    for (const std::string& text : column) pointers.push_back(text.c_str());
  }
  const void* at(size_t first) const { return pointers.data() + first; }
  std::vector<const char*> pointers;
};

template <class T>
void writeColumn(hid_t dataset, hid_t memoryType, hid_t transfer, const std::vector<T>& column) {
  if (column.empty()) return;
  ColumnBuffer<T> buffer(column);
  if (H5Dwrite(dataset, memoryType, H5S_ALL, H5S_ALL, transfer, buffer.at(0)) < 0) {
    fail<DataSetException>("Error during HDF5 Write: ");
  }
}

std::string quoted(const std::string& path) { return "\"" + path + "\":"; }

Handle copyType(hid_t native) {
  const CallScope scope;
  Handle type(H5Tcopy(native), H5Tclose);
  if (!type.valid()) fail<DataTypeException>("Unable to copy the datatype");
  return type;
}

Handle creationList(hid_t cls) {
  Handle list(H5Pcreate(cls), H5Pclose);
  if (!list.valid()) fail<PropertyException>("Unable to create property list");
  return list;
}

// Link creation with every missing parent group.
Handle parentCreatingLinks() {
  Handle links = creationList(H5P_LINK_CREATE);
  if (H5Pset_create_intermediate_group(links.id(), 1) < 0) {
    fail<PropertyException>("Unable to set property for object creation");
  }
  return links;
}

struct Extent {
  int rank = 0;
  hsize_t dims[2] = {0, 0};
};

// Rank and dimensions of a dataset of rank 2 at most.
Extent extentOf(hid_t dataset) {
  Handle space(H5Dget_space(dataset), H5Sclose);
  if (!space.valid()) fail<DataSetException>("Unable to get DataSpace out of DataSet");
  Extent extent;
  extent.rank = H5Sget_simple_extent_ndims(space.id());
  if (extent.rank < 0) fail<DataSpaceException>("Unable to get dataspace number of dimensions");
  if (extent.rank <= 2 && H5Sget_simple_extent_dims(space.id(), extent.dims, nullptr) < 0) {
    fail<DataSpaceException>("Unable to get dataspace dimensions");
  }
  return extent;
}

// Writes values [first, first + count) of the buffer to the elements from
// `start` on of a one-dimensional dataset.
template <class T>
void writeRange(hid_t dataset, hid_t memoryType, hid_t transfer, const ColumnBuffer<T>& buffer, uint64_t start,
                size_t first, size_t count) {
  Handle fileSpace(H5Dget_space(dataset), H5Sclose);
  if (!fileSpace.valid()) fail<DataSetException>("Unable to get DataSpace out of DataSet");
  const hsize_t offset[1] = {start};
  const hsize_t size[1] = {count};
  if (H5Sselect_hyperslab(fileSpace.id(), H5S_SELECT_SET, offset, nullptr, size, nullptr) < 0) {
    fail<DataSpaceException>("Unable to select hyperslap");
  }
  Handle memorySpace = simpleSpace(count);
  if (H5Dwrite(dataset, memoryType, memorySpace.id(), fileSpace.id(), transfer, buffer.at(first)) < 0) {
    fail<DataSetException>("Error during HDF5 Write: ");
  }
}

// The chunk length of a one-dimensional chunked dataset without filters whose
// stored type is the column's memory type, so whole chunks can go to the file
// as they are; 0 otherwise (and always for texts).
template <class T>
uint64_t directChunkLength(hid_t stored, hid_t memoryType, hid_t dataset) {
  if constexpr (std::is_same_v<T, std::string>) {
    return 0;
  } else {
    if (H5Tequal(stored, memoryType) <= 0) return 0;
    Handle creation(H5Dget_create_plist(dataset), H5Pclose);
    if (!creation.valid() || H5Pget_layout(creation.id()) != H5D_CHUNKED || H5Pget_nfilters(creation.id()) != 0) {
      return 0;
    }
    hsize_t chunk[1] = {0};
    if (H5Pget_chunk(creation.id(), 1, chunk) != 1) return 0;
    return chunk[0];
  }
}

// Writes the column to the elements from `start` on. With a chunk length,
// every whole chunk the column covers goes to the file directly, without a
// copy through the library's chunk cache; the parts before and after take the
// ordinary way.
template <class T>
void writeAt(hid_t dataset, hid_t memoryType, hid_t transfer, uint64_t start, const std::vector<T>& column,
             uint64_t chunk) {
  if (column.empty()) return;
  const ColumnBuffer<T> buffer(column);
  const size_t n = column.size();
  size_t done = 0;
  if (chunk > 0) {
    const size_t head = std::min<size_t>(n, (chunk - start % chunk) % chunk);
    if (head > 0) writeRange(dataset, memoryType, transfer, buffer, start, 0, head);
    done = head;
    for (; n - done >= chunk; done += chunk) {
      const hsize_t offset[1] = {start + done};
      if (H5Dwrite_chunk(dataset, H5P_DEFAULT, 0, offset, chunk * sizeof(T), buffer.at(done)) < 0) {
        fail<DataSetException>("Error during HDF5 Write: ");
      }
    }
  }
  if (done < n) writeRange(dataset, memoryType, transfer, buffer, start + done, done, n - done);
}

// The library's own conversion buffer size, the most a write's buffers take.
constexpr size_t kConversionBytes = size_t{1} << 20;

// Whether the library converts values of `memoryType` written into a dataset
// of `storedType`: texts of variable length and records always (their file form
// is not their memory form), other types when the two differ.
bool converts(hid_t memoryType, hid_t storedType) {
  if (H5Tget_class(memoryType) == H5T_COMPOUND || H5Tis_variable_str(memoryType) > 0) return true;
  return H5Tequal(memoryType, storedType) <= 0;
}

std::string dumpText(const std::string& message, const std::string& path, const std::string& file) {
  return message + "\nPath: " + path + "\nFilename: " + file;
}

}  // namespace

Handle& Handle::operator=(Handle&& other) noexcept {
  if (this != &other) {
    release();
    id_ = other.id_;
    close_ = other.close_;
    other.id_ = H5I_INVALID_HID;
  }
  return *this;
}

herr_t Handle::release() noexcept {
  if (id_ < 0) return 0;
  const CallScope scope;
  const herr_t result = close_ != nullptr ? close_(id_) : 0;
  id_ = H5I_INVALID_HID;
  return result;
}

void quietErrorsOnThisThread() noexcept {
  const CallScope scope;
  // Asked every time: the library prints again once it is closed and opened.
  H5E_auto2_t print = nullptr;
  void* data = nullptr;
  if (H5Eget_auto2(H5E_DEFAULT, &print, &data) >= 0 && print == nullptr) return;
  H5Eset_auto2(H5E_DEFAULT, nullptr, nullptr);
}

std::string errorText(const std::string& prefix) {
  const CallScope scope;
  std::string description;
  bool found = false;
  const hid_t stack = H5Eget_current_stack();
  if (stack >= 0) {
    if (H5Eget_num(stack) > 0) {
      found = H5Ewalk2(stack, H5E_WALK_UPWARD, takeInnermost, &description) >= 0;
    }
    H5Eclose_stack(stack);
  }
  if (!found) return prefix + ": Unknown HDF5 error";
  if (!prefix.empty() && prefix.back() == ' ') return prefix + description;
  return prefix + " " + description;
}

template <>
Handle columnType<float>() {
  return copyType(H5T_NATIVE_FLOAT);
}
template <>
Handle columnType<double>() {
  return copyType(H5T_NATIVE_DOUBLE);
}
template <>
Handle columnType<uint8_t>() {
  return copyType(H5T_NATIVE_UCHAR);
}
template <>
Handle columnType<uint16_t>() {
  return copyType(H5T_NATIVE_USHORT);
}
template <>
Handle columnType<uint32_t>() {
  return copyType(H5T_NATIVE_UINT);
}
template <>
Handle columnType<uint64_t>() {
  return copyType(H5T_NATIVE_ULLONG);
}
template <>
Handle columnType<int32_t>() {
  return copyType(H5T_NATIVE_INT);
}
template <>
Handle columnType<int64_t>() {
  return copyType(H5T_NATIVE_LLONG);
}
template <>
Handle columnType<std::string>() {
  return variableStringType(H5T_CSET_UTF8);
}

Handle variableStringType(H5T_cset_t characterSet) {
  const CallScope scope;
  Handle type = copyType(H5T_C_S1);
  if (H5Tset_size(type.id(), H5T_VARIABLE) < 0) fail<DataTypeException>("Unable to define datatype size to variable");
  if (H5Tset_cset(type.id(), characterSet) < 0) fail<DataTypeException>("Unable to set the character set");
  return type;
}

Handle scalarSpace() {
  const CallScope scope;
  Handle space(H5Screate(H5S_SCALAR), H5Sclose);
  if (!space.valid()) fail<DataSpaceException>("Unable to create scalar dataspace");
  return space;
}

Handle simpleSpace(uint64_t n, bool unlimited) {
  const CallScope scope;
  const hsize_t dims[1] = {n};
  const hsize_t maxDims[1] = {H5S_UNLIMITED};
  Handle space(H5Screate_simple(1, dims, unlimited ? maxDims : nullptr), H5Sclose);
  if (!space.valid()) fail<DataSpaceException>("Impossible to create dataspace");
  return space;
}

Handle simpleSpace(uint64_t rows, uint64_t columns) {
  const CallScope scope;
  const hsize_t dims[2] = {rows, columns};
  Handle space(H5Screate_simple(2, dims, nullptr), H5Sclose);
  if (!space.valid()) fail<DataSpaceException>("Impossible to create dataspace");
  return space;
}

bool removeIfSame(const std::string& path, const FileIdentity& identity) noexcept {
  struct stat status {};
  if (::lstat(path.c_str(), &status) != 0 || status.st_dev != identity.device || status.st_ino != identity.inode) {
    return false;
  }
  return ::unlink(path.c_str()) == 0;
}

File::File(const std::string& path) : name_(path) {
  const CallScope scope;
  quietErrorsOnThisThread();
  const Handle access = writerAccessList();
  std::error_code error;
  // Whether this object made the file is the exclusive create's answer, never
  // a look before it: another writer may make the file in between, which is
  // then opened.
  if (!std::filesystem::exists(path, error)) {
    file_ = Handle(H5Fcreate(path.c_str(), H5F_ACC_EXCL, H5P_DEFAULT, access.id()), closeWriterFile);
    const OpenRecord created = lastOpen();
    if (file_.valid()) {
      made_ = true;
      identity_ = created.identity;
      return;
    }
    if (created.made) {
      // Made, but the library could not go on with it: it goes again.
      const std::string text = errorText("Unable to create file " + path);
      removeIfSame(path, created.identity);
      throw FileException(text);
    }
    if (created.error != EEXIST) fail<FileException>("Unable to create file " + path);
  }
  file_ = Handle(H5Fopen(path.c_str(), H5F_ACC_RDWR, access.id()), closeWriterFile);
  if (!file_.valid()) fail<FileException>("Unable to open file " + path);
  identity_ = lastOpen().identity;
}

File::~File() {
  try {
    close();
  } catch (...) {
  }
}

void File::commit() {
  const CallScope scope;
  quietErrorsOnThisThread();
  if (!file_.valid()) return;
  // A file the library cannot write out is abandoned: closing it then succeeds
  // (the library cannot close a file whose writes fail, nor forget it).
  holdWrites(file_.id());
  if (H5Fflush(file_.id(), H5F_SCOPE_LOCAL) < 0 || !trimMetadataCache() || !commitWrites(file_.id())) {
    const std::string text = errorText("Unable to write file " + name_);
    abandon();
    throw FileException(text);
  }
}

void File::close() {
  const CallScope scope;
  quietErrorsOnThisThread();
  // The library keeps a file open while an object of it is.
  group_.release();
  groupPath_.clear();
  if (!file_.valid()) return;
  commit();
  if (file_.release() < 0) fail<FileException>("Unable to close file " + name_);
}

bool File::trimMetadataCache() {
  size_t maximum = 0;
  size_t minimumClean = 0;
  size_t bytes = 0;
  int entries = 0;
  if (H5Fget_mdc_size(file_.id(), &maximum, &minimumClean, &bytes, &entries) < 0) return false;
  if (entries <= 0 || static_cast<size_t>(entries) <= kCacheEntries) return true;
  // The library evicts entries, least recently used first, when the cache is
  // found above its size at the next access of an entry: so for one access
  // evictions are on and the size is that of the entries to keep. The flush
  // left every entry clean, so nothing is written; were anything written all
  // the same, it would be held with the commit's writes.
  H5AC_cache_config_t cache{};
  cache.version = H5AC__CURR_CACHE_CONFIG_VERSION;
  if (H5Fget_mdc_config(file_.id(), &cache) < 0) return false;
  H5AC_cache_config_t trimming = cache;
  const size_t keptBytes =
      std::max(kSmallestCacheBytes, bytes / static_cast<size_t>(entries) * kCacheEntriesKept);
  trimming.evictions_enabled = 1;
  trimming.set_initial_size = 1;
  trimming.initial_size = keptBytes;
  trimming.min_size = std::min(trimming.min_size, keptBytes);
  if (H5Fset_mdc_config(file_.id(), &trimming) < 0) return false;
  H5O_info_t root{};
  const bool accessed = H5Oget_info2(file_.id(), &root, H5O_INFO_BASIC) >= 0;
  cache.set_initial_size = 1;
  cache.initial_size = maximum;
  return H5Fset_mdc_config(file_.id(), &cache) >= 0 && accessed;
}

uint64_t File::size() const {
  const CallScope scope;
  quietErrorsOnThisThread();
  hsize_t bytes = 0;
  if (H5Fget_filesize(file_.id(), &bytes) < 0) fail<FileException>("Unable to get the size of file " + name_);
  return bytes;
}

size_t File::metadataCacheEntries() const noexcept {
  const CallScope scope;
  size_t maximum = 0;
  size_t minimumClean = 0;
  size_t bytes = 0;
  int entries = 0;
  if (!file_.valid() || H5Fget_mdc_size(file_.id(), &maximum, &minimumClean, &bytes, &entries) < 0) return 0;
  return static_cast<size_t>(std::max(entries, 0));
}

void File::abandon() noexcept {
  const CallScope scope;
  quietErrorsOnThisThread();
  group_.release();
  groupPath_.clear();
  if (!file_.valid()) return;
  abandonFile(file_.id());
  file_.release();
}

bool File::exist(const std::string& path) const {
  const CallScope scope;
  quietErrorsOnThisThread();
  // The library fails instead of answering false when an intermediate group is
  // missing, so a failure of the whole path is followed by a test of one
  // component after the other (which also tells a missing group from a failure).
  if (path.empty() || path == "/") return true;
  const Location at = locate(path);
  const htri_t whole = H5Lexists(at.id, at.name, H5P_DEFAULT);
  if (whole >= 0) return whole > 0;
  size_t end = 0;
  while (end != std::string::npos) {
    end = path.find('/', end + 1);
    const std::string prefix = path.substr(0, end);
    if (prefix.empty() || prefix == "/") continue;
    const htri_t linked = H5Lexists(file_.id(), prefix.c_str(), H5P_DEFAULT);
    if (linked < 0) fail<GroupException>("Invalid link for exist()");
    if (linked == 0) return false;
  }
  return true;
}

hid_t File::parentLinks() {
  if (!links_.valid()) links_ = parentCreatingLinks();
  return links_.id();
}

Handle File::newGroup(const std::string& path) {
  return Handle(H5Gcreate2(file_.id(), path.c_str(), parentLinks(), H5P_DEFAULT, H5P_DEFAULT), H5Gclose);
}

void File::createGroup(const std::string& path) {
  const CallScope scope;
  quietErrorsOnThisThread();
  if (!newGroup(path).valid()) fail<GroupException>("Unable to create the group " + quoted(path));
}

Handle File::openGroup(const std::string& path) const {
  const CallScope scope;
  quietErrorsOnThisThread();
  Handle group(H5Gopen2(file_.id(), path.c_str(), H5P_DEFAULT), H5Gclose);
  if (!group.valid()) fail<GroupException>("Unable to open the group " + quoted(path));
  return group;
}

File::Location File::locate(const std::string& path) const {
  const size_t length = groupPath_.size();
  if (group_.valid() && path.size() > length + 1 && path[length] == '/' && path.compare(0, length, groupPath_) == 0 &&
      path.find('/', length + 1) == std::string::npos) {
    return {group_.id(), path.c_str() + length + 1};
  }
  return {file_.id(), path.c_str()};
}

hid_t File::group(const std::string& path, bool create) {
  const CallScope scope;
  if (group_.valid() && path == groupPath_) return group_.id();
  quietErrorsOnThisThread();
  group_.release();
  groupPath_.clear();
  // A chunk group is new in nearly every write, so it is made at once; when
  // the library refuses, the existence test tells a group that is there (then
  // opened) from a failure.
  Handle found = create ? newGroup(path) : Handle();
  if (!found.valid()) {
    if (create && !exist(path)) createGroup(path);
    found = openGroup(path);
  }
  group_ = std::move(found);
  groupPath_ = path;
  return group_.id();
}

hid_t File::transferFor(hid_t memoryType, hid_t storedType, size_t count) {
  if (!converts(memoryType, storedType)) return H5P_DEFAULT;
  // Twice the larger element and some: room for one element of any of the
  // writer's types in either form (a text of variable length takes 16 bytes in
  // the file against a pointer of 8 in memory).
  const size_t element = 2 * std::max(H5Tget_size(memoryType), H5Tget_size(storedType)) + 16;
  const size_t bytes = std::max(element, std::min(kConversionBytes, element * std::max<size_t>(count, 1)));
  if (!transfer_.valid()) {
    transfer_ = Handle(H5Pcreate(H5P_DATASET_XFER), H5Pclose);
    if (!transfer_.valid()) fail<PropertyException>("Unable to create property list");
  }
  if (bytes > bufferBytes_) {
    // Zeroed, as the library's own: what a conversion leaves untouched (the
    // gaps of a record) holds no memory of the process.
    conversion_ = std::make_unique<unsigned char[]>(bytes);
    background_ = std::make_unique<unsigned char[]>(bytes);
    bufferBytes_ = bytes;
    if (H5Pset_buffer(transfer_.id(), bufferBytes_, conversion_.get(), background_.get()) < 0) {
      bufferBytes_ = 0;
      fail<PropertyException>("Unable to set the conversion buffers");
    }
  }
  return transfer_.id();
}

Handle File::openDataSet(const std::string& path) const {
  const Location at = locate(path);
  Handle dataset(H5Dopen2(at.id, at.name, H5P_DEFAULT), H5Dclose);
  if (!dataset.valid()) fail<DataSetException>("Unable to open the dataset " + quoted(path));
  return dataset;
}

template <class T>
void File::createExtendible(const std::string& path, const std::vector<T>& column, uint64_t chunk) {
  const CallScope scope;
  quietErrorsOnThisThread();
  Handle creation = creationList(H5P_DATASET_CREATE);
  const hsize_t chunkDims[1] = {chunk};
  if (H5Pset_chunk(creation.id(), 1, chunkDims) < 0) fail<PropertyException>("Error setting chunk property");
  Handle type = columnType<T>();
  Handle space = simpleSpace(column.size(), true);
  const Location at = locate(path);
  Handle dataset(H5Dcreate2(at.id, at.name, type.id(), space.id(), H5P_DEFAULT, creation.id(), H5P_DEFAULT),
                 H5Dclose);
  if (!dataset.valid()) fail<DataSetException>("Unable to create the dataset " + quoted(path));
  writeAt(dataset.id(), type.id(), transferFor(type.id(), type.id(), column.size()), 0, column,
          std::is_same_v<T, std::string> ? 0 : chunk);
}

template <class T>
void File::append(const std::string& path, const std::vector<T>& column) {
  const CallScope scope;
  quietErrorsOnThisThread();
  Handle dataset = openDataSet(path);
  const Extent extent = extentOf(dataset.id());
  if (extent.rank != 1) {
    throw DataSpaceException("Invalid dataspace dimensions, got 1 expected " + std::to_string(extent.rank));
  }
  const hsize_t start[1] = {extent.dims[0]};
  const hsize_t size[1] = {start[0] + column.size()};
  if (H5Dset_extent(dataset.id(), size) < 0) fail<DataSetException>("Could not resize dataset.");
  if (column.empty()) return;
  Handle type = columnType<T>();
  Handle stored = storedType(dataset.id());
  warnOnClassChange(stored.id(), type.id());
  writeAt(dataset.id(), type.id(), transferFor(type.id(), stored.id(), column.size()), start[0], column,
          directChunkLength<T>(stored.id(), type.id(), dataset.id()));
}

template <class T>
void File::dump(const std::string& path, const std::vector<T>& column) {
  const CallScope scope;
  quietErrorsOnThisThread();
  Handle type = columnType<T>();
  if (exist(path)) {
    const Location at = locate(path);
    Handle object(H5Oopen(at.id, at.name, H5P_DEFAULT), H5Oclose);
    if (!object.valid() || H5Iget_type(object.id()) != H5I_DATASET) {
      throw DataSetException(
          dumpText("H5Easy: path exists, but does not correspond to a Dataset. Dump not possible.", path, name_));
    }
    const Extent extent = extentOf(object.id());
    if (extent.rank != 1 || extent.dims[0] != column.size()) {
      throw DataSetException(dumpText("H5Easy::dump: Inconsistent dimensions", path, name_));
    }
    Handle stored = storedType(object.id());
    warnOnClassChange(stored.id(), type.id());
    writeColumn(object.id(), type.id(), transferFor(type.id(), stored.id(), column.size()), column);
  } else {
    Handle space = simpleSpace(column.size());
    const Location at = locate(path);
    Handle dataset(H5Dcreate2(at.id, at.name, type.id(), space.id(), parentLinks(), H5P_DEFAULT, H5P_DEFAULT),
                   H5Dclose);
    if (!dataset.valid()) fail<DataSetException>("Unable to create the dataset " + quoted(path));
    writeColumn(dataset.id(), type.id(), transferFor(type.id(), type.id(), column.size()), column);
  }
}

template <class T>
void File::create2D(const std::string& path, const std::vector<T>& column, uint64_t rows, uint64_t columns) {
  const CallScope scope;
  quietErrorsOnThisThread();
  Handle type = columnType<T>();
  Handle space = simpleSpace(rows, columns);
  const Location at = locate(path);
  Handle dataset(H5Dcreate2(at.id, at.name, type.id(), space.id(), H5P_DEFAULT, H5P_DEFAULT, H5P_DEFAULT),
                 H5Dclose);
  if (!dataset.valid()) fail<DataSetException>("Unable to create the dataset " + quoted(path));
  writeColumn(dataset.id(), type.id(), transferFor(type.id(), type.id(), column.size()), column);
}

void File::writeRecord(const std::string& path, hid_t type, const void* record) {
  const CallScope scope;
  quietErrorsOnThisThread();
  Handle space = simpleSpace(1);
  const Location at = locate(path);
  Handle dataset(H5Dcreate2(at.id, at.name, type, space.id(), H5P_DEFAULT, H5P_DEFAULT, H5P_DEFAULT), H5Dclose);
  if (!dataset.valid()) fail<DataSetException>("Unable to create the dataset " + quoted(path));
  if (H5Dwrite(dataset.id(), type, H5S_ALL, H5S_ALL, transferFor(type, type, 1), record) < 0) {
    fail<DataSetException>("Error during HDF5 Write: ");
  }
}

bool File::hasAttribute(hid_t object, const std::string& name) const {
  const CallScope scope;
  quietErrorsOnThisThread();
  const htri_t exists = H5Aexists(object, name.c_str());
  if (exists < 0) fail<AttributeException>("Unable to check for attribute in group");
  return exists > 0;
}

namespace {

void createScalarAttribute(hid_t object, const std::string& name, hid_t type, const void* value) {
  Handle space = scalarSpace();
  Handle attribute(H5Acreate2(object, name.c_str(), type, space.id(), H5P_DEFAULT, H5P_DEFAULT), H5Aclose);
  if (!attribute.valid()) fail<AttributeException>("Unable to create the attribute " + quoted(name));
  if (H5Awrite(attribute.id(), type, value) < 0) fail<AttributeException>("Error during HDF5 Write: ");
}

}  // namespace

void File::createAttribute(hid_t object, const std::string& name, const std::string& value) {
  const CallScope scope;
  quietErrorsOnThisThread();
  Handle type = columnType<std::string>();
  const char* text = value.c_str();
  createScalarAttribute(object, name, type.id(), &text);
}

void File::createAttribute(hid_t object, const std::string& name, double value) {
  const CallScope scope;
  quietErrorsOnThisThread();
  Handle type = columnType<double>();
  createScalarAttribute(object, name, type.id(), &value);
}

#define VORLIX_H5_COLUMN_OPERATIONS(T)                                                            \
  template void File::createExtendible<T>(const std::string&, const std::vector<T>&, uint64_t); \
  template void File::append<T>(const std::string&, const std::vector<T>&);                     \
  template void File::dump<T>(const std::string&, const std::vector<T>&);                       \
  template void File::create2D<T>(const std::string&, const std::vector<T>&, uint64_t, uint64_t);
VORLIX_H5_COLUMN_OPERATIONS(float)
VORLIX_H5_COLUMN_OPERATIONS(double)
VORLIX_H5_COLUMN_OPERATIONS(uint8_t)
VORLIX_H5_COLUMN_OPERATIONS(uint16_t)
VORLIX_H5_COLUMN_OPERATIONS(uint32_t)
VORLIX_H5_COLUMN_OPERATIONS(uint64_t)
VORLIX_H5_COLUMN_OPERATIONS(int32_t)
VORLIX_H5_COLUMN_OPERATIONS(int64_t)
VORLIX_H5_COLUMN_OPERATIONS(std::string)
#undef VORLIX_H5_COLUMN_OPERATIONS

}  // namespace vorlix::h5
