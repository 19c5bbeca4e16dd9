// A thin layer over the HDF5 C library with exactly what the HDF5 writer needs:
// one open file with the existence test of paths, groups created
// with their parents, one-dimensional chunked datasets of unlimited length that
// grow by hyperslab appends, contiguous datasets written whole (overwriting one
// of the same shape, or two-dimensional), one-element record datasets, scalar
// text and double attributes. No dataset gets a filter.
//
// A write whose values the library converts (texts, records, numbers into a
// dataset of another type) goes through conversion buffers sized to the write
// (at most the library's default of 1 MiB): with the default transfer
// properties the library would take and zero a fresh megabyte for every write,
// however small, which for a file of a thousand one-element records costs more
// than everything else the save does.
//
// Failures throw the h5::Exception kinds of h5_exception.h. Only the HDF5
// writer's own sources include this header (it pulls in hdf5.h).
//
// Threads: a File and its handles are used by one thread at a time. The HDF5
// library is built thread-safe; its error stack and the automatic printing of
// errors (switched off here, errors become exceptions) are per thread. Every
// function here calls the library within a CallScope (h5_calls.h), which a
// fork of the process waits for.
#pragma once

#include <hdf5.h>
#include <sys/types.h>

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "save/hdf5/h5_exception.h"

namespace vorlix::h5 {

// Owns one HDF5 identifier and closes it with the function of its kind.
class Handle {
 public:
  using Closer = herr_t (*)(hid_t);

  Handle() = default;
  Handle(hid_t id, Closer close) noexcept : id_(id), close_(close) {}
  ~Handle() { release(); }
  Handle(Handle&& other) noexcept : id_(other.id_), close_(other.close_) { other.id_ = H5I_INVALID_HID; }
  Handle& operator=(Handle&& other) noexcept;
  Handle(const Handle&) = delete;
  Handle& operator=(const Handle&) = delete;

  hid_t id() const noexcept { return id_; }
  bool valid() const noexcept { return id_ >= 0; }
  // Closes the identifier now; the library's result (negative on failure), 0
  // when nothing was held.
  herr_t release() noexcept;
  // Gives the identifier up without closing it.
  hid_t abandon() noexcept {
    const hid_t id = id_;
    id_ = H5I_INVALID_HID;
    return id;
  }

 private:
  hid_t id_ = H5I_INVALID_HID;
  Closer close_ = nullptr;
};

// Switches off the library's printing of errors for the calling thread (again
// after the library was closed and opened).
void quietErrorsOnThisThread() noexcept;

// `prefix`, a blank and the description of the innermost error of the calling
// thread's error stack, which is cleared; prefix + ": Unknown HDF5 error" when
// the stack holds no error.
std::string errorText(const std::string& prefix);

// Throws E with errorText(prefix).
template <class E>
[[noreturn]] void fail(const std::string& prefix) {
  throw E(errorText(prefix));
}

// The type of a column category, for memory and file: the native numeric type,
// or for std::string a variable-length UTF-8 string.
template <class T>
Handle columnType();
template <>
Handle columnType<float>();
template <>
Handle columnType<double>();
template <>
Handle columnType<uint8_t>();
template <>
Handle columnType<uint16_t>();
template <>
Handle columnType<uint32_t>();
template <>
Handle columnType<uint64_t>();
template <>
Handle columnType<int32_t>();
template <>
Handle columnType<int64_t>();
template <>
Handle columnType<std::string>();

// A variable-length string type (copy of H5T_C_S1) of the given character set.
Handle variableStringType(H5T_cset_t characterSet);

// A scalar dataspace, a one-dimensional dataspace of n elements (maximum n, or
// unlimited) and a two-dimensional one.
Handle scalarSpace();
Handle simpleSpace(uint64_t n, bool unlimited = false);
Handle simpleSpace(uint64_t rows, uint64_t columns);

// A file on its device, to tell it from another one at the same path later.
struct FileIdentity {
  dev_t device = 0;
  ino_t inode = 0;
};

// Removes the file at `path` when it is the file `identity` names (not one that
// took its place). False when it removed nothing.
bool removeIfSame(const std::string& path, const FileIdentity& identity) noexcept;

// An HDF5 file open for writing. The library writes the file's metadata (its
// groups, dataset headers and the end of its allocated space) only when the
// file is committed or closed (see h5_driver.h): until then the file on disk
// holds what it held after the last commit (or when it was opened), and the
// data written since lies in space that state does not reach. So a process
// killed between commits leaves the file as the last commit left it, and an
// abandoned file stays so too. A commit changes the bytes the structure on
// disk reaches last, as copies into a mapping of the file in one step: the one
// short window in which a kill can break the file (h5_driver.h).
class File {
 public:
  // Opens the HDF5 file at `path` for reading and writing, or creates it when
  // nothing exists there (never overwriting; a file another writer made in the
  // meantime is opened). FileException when neither works, also when another
  // save or program holds the file open (to write, or to read with the
  // library's lock), which its text names.
  explicit File(const std::string& path);
  // Closes the file as close does; a failure is not reported (call close first
  // to learn it).
  ~File();
  File(const File&) = delete;
  File& operator=(const File&) = delete;

  // Entries of the library's cache of a file's metadata above which a commit
  // evicts the least recently used, down to about kCacheEntriesKept. The
  // cache writes nothing out between commits, so it keeps every entry it
  // loads or makes, and each commit walks them all: a history save makes
  // some thirty entries per pass in a thousand passes. Evicting keeps the
  // commits short without closing and opening the file again, which would
  // make a new cache (a block of over half a megabyte the allocator may map
  // and zero afresh on every open). Evicted entries are clean: the library
  // reads them back from the file when it needs them.
  static constexpr size_t kCacheEntries = 128;
  static constexpr size_t kCacheEntriesKept = 64;

  // Writes what the library holds of the file, as closing it would, and
  // leaves it open with its objects and the library's cache of its metadata
  // (trimmed to kCacheEntries). FileException "Unable to write file <name>"
  // when that fails: the file is then abandoned (closed, keeping what the
  // commit before left).
  void commit();
  // Commits the file and closes it. FileException when that fails (a full
  // disk): the file is then abandoned, so it is closed all the same. Its
  // descriptor and lock are given back whatever the library's close says.
  void close();
  // Closes the file without writing anything more into it: it keeps what the
  // last commit left, or what it held when it was opened (and data written
  // since where that state does not reach it). Its descriptor and its lock are
  // given back at once, whatever the library's close says. For the way out of
  // a failed write. Nothing when the file is closed.
  void abandon() noexcept;

  hid_t id() const noexcept { return file_.id(); }
  const std::string& name() const noexcept { return name_; }
  // Whether this object made the file (its exclusive create succeeded), and
  // the file it opened.
  bool made() const noexcept { return made_; }
  const FileIdentity& identity() const noexcept { return identity_; }
  // The number of entries the library's cache of the file's metadata holds
  // (it grows while the file is open, up to kCacheEntries after a commit).
  size_t metadataCacheEntries() const noexcept;
  // The length of the file as this save wrote it (on disk once committed).
  // FileException.
  uint64_t size() const;

  // Whether an object is linked at the absolute `path`: false when any of its
  // components is missing. The whole path is asked for first; only when the
  // library cannot answer that (it fails on a missing intermediate group), one
  // component after the other. GroupException "Invalid link for exist()" when
  // a test fails.
  bool exist(const std::string& path) const;
  // Creates the group at `path` with every missing parent. GroupException.
  void createGroup(const std::string& path);
  // Opens the group at `path`. GroupException "Unable to open the group".
  Handle openGroup(const std::string& path) const;
  // The group at `path`, opened as openGroup does (with `create`, made with its
  // missing parents first when nothing is linked there) and kept open by the
  // file until another group is asked for or the file closes, so the writes of
  // one chunk group find it open. GroupException.
  hid_t group(const std::string& path, bool create);

  // A chunked one-dimensional dataset of unlimited maximum length holding
  // `column`, chunk length `chunk` elements; the parent group must exist.
  template <class T>
  void createExtendible(const std::string& path, const std::vector<T>& column, uint64_t chunk);
  // Extends the one-dimensional extendible dataset at `path` by the column.
  // Here and in createExtendible, the whole chunks a numeric column covers go
  // to the file directly when the stored type is the column's own, without a
  // copy through the library's chunk cache.
  template <class T>
  void append(const std::string& path, const std::vector<T>& column);
  // Writes the column as a contiguous one-dimensional dataset, created with its
  // missing parent groups, or overwriting one of the same length.
  template <class T>
  void dump(const std::string& path, const std::vector<T>& column);
  // A new contiguous dataset of rows × columns elements filled row by row from
  // the column, which holds exactly rows × columns values; the parent group
  // must exist.
  template <class T>
  void create2D(const std::string& path, const std::vector<T>& column, uint64_t rows, uint64_t columns);
  // A new one-element dataset of `type` (memory and file type alike) holding
  // `record`, with default property lists; the parent group must exist.
  // DataSpaceException, DataSetException.
  void writeRecord(const std::string& path, hid_t type, const void* record);

  // Whether `object` carries the attribute. AttributeException "Unable to check
  // for attribute in group".
  bool hasAttribute(hid_t object, const std::string& name) const;
  // A new scalar attribute of `object`: a variable-length UTF-8 string or a
  // double. AttributeException.
  void createAttribute(hid_t object, const std::string& name, const std::string& value);
  void createAttribute(hid_t object, const std::string& name, double value);

 private:
  // Where an operation on the absolute `path` starts: the group kept open when
  // the path names a member of it (the library then walks no path from the
  // root), else the file. `name` points into `path`.
  struct Location {
    hid_t id;
    const char* name;
  };
  Location locate(const std::string& path) const;
  Handle openDataSet(const std::string& path) const;
  // The link creation list that makes missing parent groups.
  hid_t parentLinks();
  // A new group with its missing parents; an invalid handle when the library
  // refuses (something is linked there, a parent is no group).
  Handle newGroup(const std::string& path);
  // The transfer list of a write of `count` values of `memoryType` into a
  // dataset of `storedType`: the default when the library converts nothing,
  // else the file's list with conversion and background buffers that hold the
  // write (at most 1 MiB, which the library then fills piece by piece).
  // PropertyException.
  hid_t transferFor(hid_t memoryType, hid_t storedType, size_t count);
  // After a commit's flush: when the library's cache of the file's metadata
  // holds more than kCacheEntries entries, evicts the least recently used
  // down to about kCacheEntriesKept. False, with the error on the stack, when
  // the library refuses (the cache may then write entries out any time, so
  // the file must be abandoned).
  bool trimMetadataCache();

  std::string name_;
  bool made_ = false;
  FileIdentity identity_;
  Handle file_;
  Handle links_;
  std::string groupPath_;
  Handle group_;
  Handle transfer_;
  size_t bufferBytes_ = 0;
  std::unique_ptr<unsigned char[]> conversion_;
  std::unique_ptr<unsigned char[]> background_;
};

}  // namespace vorlix::h5
