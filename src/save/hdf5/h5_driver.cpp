#include "save/hdf5/h5_driver.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <iterator>
#include <map>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "foundation/maker_process.h"
#include "save/hdf5/h5_calls.h"
#include "save/hdf5/h5_child_writes.h"
#include "save/hdf5/h5_file_mapping.h"
#include "save/hdf5/h5_write_steps.h"

namespace vorlix::h5 {
namespace {

// Marks a driver file of this driver, so abandonFile never writes into another
// driver's data.
constexpr uint64_t kMagic = 0x766f726c69786835;  // "vorlixh5"

// A write held back until the flush that made it ends.
using HeldWrite = FileBytes;

// The ranges of a file that hold bytes written to it: all of it as it was when
// opened, and every write since. What the file's structure on disk reaches
// lies within them; a range outside them was never written and nothing points
// into it (the library writes every block of metadata whole before anything
// points to it).
class Extents {
 public:
  void add(haddr_t from, haddr_t to) {
    if (from >= to) return;
    auto next = ranges_.upper_bound(from);
    if (next != ranges_.begin()) {
      auto before = std::prev(next);
      if (before->second >= from) {
        from = before->first;
        to = std::max(to, before->second);
        next = ranges_.erase(before);
      }
    }
    while (next != ranges_.end() && next->first <= to) {
      to = std::max(to, next->second);
      next = ranges_.erase(next);
    }
    ranges_.emplace(from, to);
  }
  // Whether any byte of [from, to) was written.
  bool touches(haddr_t from, haddr_t to) const {
    const auto next = ranges_.upper_bound(from);
    if (next != ranges_.end() && next->first < to) return true;
    return next != ranges_.begin() && std::prev(next)->second > from;
  }
  // Forgets everything from `end` on (the file was cut there).
  void cutAt(haddr_t end) {
    auto at = ranges_.lower_bound(end);
    ranges_.erase(at, ranges_.end());
    if (!ranges_.empty() && std::prev(ranges_.end())->second > end) std::prev(ranges_.end())->second = end;
  }
  // Calls `part` (from, to, written) for the pieces of [from, to) in order.
  template <class Part>
  void split(haddr_t from, haddr_t to, Part&& part) const {
    auto at = ranges_.upper_bound(from);
    if (at != ranges_.begin() && std::prev(at)->second > from) --at;
    while (from < to) {
      if (at == ranges_.end() || at->first >= to) {
        part(from, to, false);
        return;
      }
      if (at->first > from) {
        part(from, at->first, false);
        from = at->first;
      }
      const haddr_t end = std::min(to, at->second);
      part(from, end, true);
      from = end;
      ++at;
    }
  }

 private:
  std::map<haddr_t, haddr_t> ranges_;  // from -> to, disjoint, not touching
};

struct DriverFile;

// What the library hands out as a file's handle: its descriptor first, as the
// default driver's handle is, then the mark that tells a file of this driver.
struct VfdHandle {
  int descriptor = -1;  // -1 once released
  uint64_t magic = kMagic;
  DriverFile* file = nullptr;
};

struct DriverFile {
  H5FD_t library;  // the library's part of every driver file; first
  VfdHandle handle;
  uint64_t serial = 0;  // tells the files of this driver apart, one per open
  std::string name;     // the path it was opened at
  FileIdentity identity;
  haddr_t allocated = 0;  // the end of the space the library allocated
  haddr_t end = 0;        // the end of the file as written
  Extents written;
  bool ignoreDisabledLocks = false;
  // Nothing more reaches the disk: writes, cuts and extensions succeed at once.
  bool abandoned = false;
  bool holding = false;
  bool truncateHeld = false;
  // The writes of the flush under way (holding), or outside a flush the
  // library's writes that wait for the next commit (writeFile): into bytes
  // written before, and small ones into bytes never written before
  // (deferredBytes of these), in the library's order.
  std::vector<HeldWrite> held;
  size_t deferredBytes = 0;
  // During a flush, how many of the held writes came before it (they waited
  // for this commit).
  size_t waited = 0;
  // The shared mapping of the file the in-place writes of a commit are copied
  // into (writeInPlaceAtOnce). Nothing else reads or writes it.
  FileMapping mapping;
  // The process that opened the file. A process forked from it while the file
  // was open (whose end closes every file the library holds) writes, cuts and
  // unlocks nothing of it: the file is the other process's, which goes on
  // writing it, and its lock belongs to the open file both processes share.
  MakerProcess opener;
};

// Whether nothing of this process may reach the file any more: abandoned, or
// opened by the process this one was forked from.
bool leftAlone(const DriverFile& file) { return file.abandoned || !file.opener.isThisProcess(); }

// The most bytes of writes outside a flush that wait for the next commit.
constexpr size_t kDeferredBytes = size_t{64} << 10;

// What a save that finds its file shorter than it wrote it says.
constexpr const char* kCutText = "the file was cut by another program during the save";

// Offsets a file of the library's default driver can address.
constexpr haddr_t kMaxAddress = (haddr_t{1} << (8 * sizeof(off_t) - 1)) - 1;
// The most one read or write system call is asked for.
constexpr size_t kMaxTransfer = size_t{1} << 30;

DriverFile* of(H5FD_t* file) { return reinterpret_cast<DriverFile*>(file); }
const DriverFile* of(const H5FD_t* file) { return reinterpret_cast<const DriverFile*>(file); }

// Puts a failure onto the calling thread's error stack; a system failure gives
// errno and its text in the form the writer's messages quote.
herr_t failure(const char* function, hid_t major, hid_t minor, const std::string& text, int error = 0) {
  std::string description = text;
  if (error != 0) {
    description += ", errno = " + std::to_string(error) + ", error message = '" + std::strerror(error) + "'";
  }
  H5Epush2(H5E_DEFAULT, __FILE__, function, __LINE__, H5E_ERR_CLS, major, minor, "%s", description.c_str());
  return -1;
}

bool outOfRange(haddr_t address, size_t size) {
  return address == HADDR_UNDEF || address > kMaxAddress || size > kMaxAddress - address;
}

// The files of this driver the library holds, by serial: closeWriterFile
// learns from it whether the library closed a file.
std::mutex liveMutex;
std::map<uint64_t, DriverFile*> liveFiles;
uint64_t lastSerial = 0;

// What the last open of the calling thread did.
thread_local OpenRecord lastOpenRecord;

// Fails a lock of the file open at `descriptor` (by the driver file `self`,
// 0 for none yet) that the system refused with `error`. Where another open of
// the file holds a lock, the text says whose it is: a save of this process (a
// file of this driver the library holds open) or another program.
herr_t lockFailure(const char* function, int descriptor, uint64_t self, int error) {
  std::string text = "unable to lock file";
  if (error == EWOULDBLOCK) {
    struct stat status {};
    bool save = false;
    if (::fstat(descriptor, &status) == 0) {
      const std::lock_guard lock(liveMutex);
      for (const auto& [serial, other] : liveFiles) {
        const int held = std::atomic_ref(other->handle.descriptor).load(std::memory_order_relaxed);
        save = save || (serial != self && held >= 0 && other->identity.device == status.st_dev &&
                        other->identity.inode == status.st_ino);
      }
    }
    text += save ? ": it is open in another save" : ": it is open in another program";
  }
  return failure(function, H5E_VFL, H5E_CANTLOCKFILE, text, error);
}

// Gives the descriptor and its lock back and abandons the file: for a file the
// library may keep open though it is done with it.
void release(DriverFile* file) noexcept {
  file->abandoned = true;
  file->holding = false;
  file->truncateHeld = false;
  file->held.clear();
  file->deferredBytes = 0;
  file->waited = 0;
  file->mapping.unmap();
  if (file->handle.descriptor < 0) return;
  if (file->opener.isThisProcess()) ::flock(file->handle.descriptor, LOCK_UN);
  ::close(file->handle.descriptor);
  // Read by the lock failures of other threads' opens (lockFailure).
  std::atomic_ref(file->handle.descriptor).store(-1, std::memory_order_relaxed);
}

H5FD_t* openFile(const char* name, unsigned flags, hid_t access, haddr_t maxAddress) {
  lastOpenRecord = OpenRecord();
  if (name == nullptr || *name == '\0') {
    failure(__func__, H5E_ARGS, H5E_BADVALUE, "invalid file name");
    return nullptr;
  }
  if (maxAddress == 0 || maxAddress == HADDR_UNDEF || maxAddress > kMaxAddress) {
    failure(__func__, H5E_ARGS, H5E_BADRANGE, "bogus maxaddr");
    return nullptr;
  }
  int mode = (flags & H5F_ACC_RDWR) != 0 ? O_RDWR : O_RDONLY;
  if ((flags & H5F_ACC_TRUNC) != 0) mode |= O_TRUNC;
  if ((flags & H5F_ACC_CREAT) != 0) mode |= O_CREAT;
  if ((flags & H5F_ACC_EXCL) != 0) mode |= O_EXCL;
  // Not handed to programs this process starts.
  mode |= O_CLOEXEC;
  const int descriptor = ::open(name, mode, 0666);
  if (descriptor < 0) {
    lastOpenRecord.error = errno;
    failure(__func__, H5E_FILE, H5E_CANTOPENFILE, std::string("unable to open file: name = '") + name + "'", errno);
    return nullptr;
  }
  const bool made = (mode & O_CREAT) != 0 && (mode & O_EXCL) != 0;
  hbool_t useLocks = 1;
  hbool_t ignoreDisabled = 0;
  if (H5Pget_file_locking(access, &useLocks, &ignoreDisabled) < 0) useLocks = 1;
  // A file this open made is locked at once, before the library locks it: a
  // second save that opened it meanwhile holds the lock and writes it, and this
  // open fails as on any file another writer holds, leaving the file to it.
  if (made && useLocks != 0 && (mode & O_RDWR) != 0 && ::flock(descriptor, LOCK_EX | LOCK_NB) < 0 &&
      errno == EWOULDBLOCK) {
    const int error = errno;
    lockFailure(__func__, descriptor, 0, error);
    ::close(descriptor);
    lastOpenRecord.error = error;
    return nullptr;
  }
  struct stat status {};
  if (::fstat(descriptor, &status) < 0) {
    const int error = errno;
    ::close(descriptor);
    // A file this open made goes again.
    if (made) ::unlink(name);
    lastOpenRecord.error = error;
    failure(__func__, H5E_FILE, H5E_BADFILE, "unable to fstat file", error);
    return nullptr;
  }
  lastOpenRecord.made = made;
  lastOpenRecord.identity = {status.st_dev, status.st_ino};
  auto* file = new DriverFile;
  std::memset(static_cast<void*>(&file->library), 0, sizeof file->library);
  file->handle.descriptor = descriptor;
  file->handle.file = file;
  file->end = static_cast<haddr_t>(status.st_size);
  file->written.add(0, file->end);
  file->name = name;
  file->identity = lastOpenRecord.identity;
  file->ignoreDisabledLocks = ignoreDisabled != 0;
  const std::lock_guard lock(liveMutex);
  file->serial = ++lastSerial;
  liveFiles.emplace(file->serial, file);
  return &file->library;
}

herr_t writeDeferred(DriverFile* file);

herr_t closeFile(H5FD_t* library) {
  DriverFile* file = of(library);
  if (!file->opener.isThisProcess()) {
    // Only this process's descriptor goes. The record stays: a thread of the
    // other process may have held the lock of the list of files at the fork.
    if (file->handle.descriptor >= 0) ::close(file->handle.descriptor);
    file->handle.descriptor = -1;
    return 0;
  }
  const herr_t written = file->abandoned ? 0 : writeDeferred(file);
  {
    const std::lock_guard lock(liveMutex);
    liveFiles.erase(file->serial);
  }
  const int descriptor = file->handle.descriptor;
  const bool abandoned = file->abandoned;
  file->mapping.unmap();
  delete file;
  if (descriptor < 0) return written;
  ::flock(descriptor, LOCK_UN);
  if (::close(descriptor) < 0 && !abandoned) {
    return failure(__func__, H5E_IO, H5E_CANTCLOSEFILE, "unable to close file", errno);
  }
  return written;
}

// Every open of this driver is a file of its own to the library, even of a
// path it holds open already: the library would otherwise hand a second open
// the first one's file, past the lock that keeps two writers of one file
// apart (the second open fails on the lock instead). An abandoned file the
// library keeps is never taken for a new one either.
int compareFiles(const H5FD_t* a, const H5FD_t* b) {
  const uint64_t first = of(a)->serial;
  const uint64_t second = of(b)->serial;
  return first < second ? -1 : first > second ? 1 : 0;
}

// Set when the features are asked for without a file, which the library does
// only for H5FDdriver_query: how driverIdentifier tells this driver's class.
thread_local bool queriedWithoutFile = false;

// The features of the library's default driver: they decide how the library
// places metadata and small data, and so the layout of the file.
herr_t queryFeatures(const H5FD_t* file, unsigned long* flags) {
  if (file == nullptr) queriedWithoutFile = true;
  if (flags != nullptr) {
    *flags = H5FD_FEAT_AGGREGATE_METADATA | H5FD_FEAT_ACCUMULATE_METADATA | H5FD_FEAT_DATA_SIEVE |
             H5FD_FEAT_AGGREGATE_SMALLDATA | H5FD_FEAT_POSIX_COMPAT_HANDLE | H5FD_FEAT_SUPPORTS_SWMR_IO |
             H5FD_FEAT_DEFAULT_VFD_COMPATIBLE;
  }
  return 0;
}

haddr_t allocatedEnd(const H5FD_t* file, H5FD_mem_t) { return of(file)->allocated; }

herr_t setAllocatedEnd(H5FD_t* file, H5FD_mem_t, haddr_t address) {
  if (address > kMaxAddress) return failure(__func__, H5E_ARGS, H5E_OVERFLOW, "address overflow");
  of(file)->allocated = address;
  return 0;
}

haddr_t fileEnd(const H5FD_t* file, H5FD_mem_t) { return of(file)->end; }

herr_t handleOf(H5FD_t* file, hid_t, void** handle) {
  if (handle == nullptr) return failure(__func__, H5E_ARGS, H5E_BADVALUE, "file handle not valid");
  *handle = &of(file)->handle.descriptor;
  return 0;
}

herr_t readFile(H5FD_t* library, H5FD_mem_t, hid_t, haddr_t address, size_t size, void* buffer) {
  const DriverFile* file = of(library);
  if (outOfRange(address, size)) return failure(__func__, H5E_ARGS, H5E_OVERFLOW, "addr overflow");
  const haddr_t first = address;
  const size_t length = size;
  auto* out = static_cast<unsigned char*>(buffer);
  while (size > 0) {
    const ssize_t n = ::pread(file->handle.descriptor, out, std::min(size, kMaxTransfer), static_cast<off_t>(address));
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return failure(__func__, H5E_IO, H5E_READERROR, "file read failed", errno);
    if (n == 0) {
      // Beyond what was written the library reads zeros; a file that ends
      // before it was cut by another program.
      if (address < file->end) {
        return failure(__func__, H5E_IO, H5E_READERROR, std::string("file read failed, error message = '") + kCutText + "'");
      }
      std::memset(out, 0, size);
      break;
    }
    out += n;
    address += static_cast<haddr_t>(n);
    size -= static_cast<size_t>(n);
  }
  // What the flush under way wrote, in its order.
  auto* bytes = static_cast<unsigned char*>(buffer);
  for (const HeldWrite& write : file->held) {
    const haddr_t from = std::max(first, write.address);
    const haddr_t to = std::min(first + length, write.address + write.bytes.size());
    if (from < to) std::memcpy(bytes + (from - first), write.bytes.data() + (from - write.address), to - from);
  }
  return 0;
}

// Writes the bytes at `address`, also when the file was abandoned (for the
// commit of held writes).
herr_t writeNow(DriverFile* file, haddr_t address, const unsigned char* in, size_t size) {
  file->written.add(address, address + size);
  while (size > 0) {
    const ssize_t n = ::pwrite(file->handle.descriptor, in, std::min(size, kMaxTransfer), static_cast<off_t>(address));
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return failure(__func__, H5E_IO, H5E_WRITEERROR, "file write failed", errno);
    in += n;
    address += static_cast<haddr_t>(n);
    size -= static_cast<size_t>(n);
  }
  file->end = std::max(file->end, address);
  return 0;
}

// Whether a write waiting for the next commit meets [from, to).
bool meetsHeld(const DriverFile& file, haddr_t from, haddr_t to) {
  return std::any_of(file.held.begin(), file.held.end(), [&](const HeldWrite& write) {
    return write.address < to && from < write.address + write.bytes.size();
  });
}

// Writes the writes that wait for the next commit, in their order (each a
// step of its own, as any write outside a commit), for a cut or close that
// must follow them.
herr_t writeDeferred(DriverFile* file) {
  if (file->holding || file->held.empty()) return 0;
  std::vector<HeldWrite> deferred = std::move(file->held);
  file->held.clear();
  file->deferredBytes = 0;
  for (const HeldWrite& write : deferred) {
    reach(WriteStep::kImmediate);
    if (writeNow(file, write.address, write.bytes.data(), write.bytes.size()) < 0) return -1;
  }
  return 0;
}

herr_t writeFile(H5FD_t* library, H5FD_mem_t, hid_t, haddr_t address, size_t size, const void* buffer) {
  DriverFile* file = of(library);
  if (outOfRange(address, size)) return failure(__func__, H5E_ARGS, H5E_OVERFLOW, "addr overflow");
  const auto* in = static_cast<const unsigned char*>(buffer);
  if (leftAlone(*file)) {
    file->end = std::max(file->end, address + size);
    return 0;
  }
  if (file->holding) {
    file->held.push_back({address, std::vector<unsigned char>(in, in + size)});
    return 0;
  }
  // Bytes written before (a dataset overwritten, which the file on disk
  // reaches) wait for the commit and go with its in-place bytes, so that a
  // kill leaves every dataset as one commit left it; a write that meets a
  // write waiting waits too, so that the later one wins. Small writes into
  // bytes never written before (a dataset's data, which nothing on disk
  // reaches until a commit names it) wait for the commit as well, which
  // writes them with its own new bytes, in few system calls.
  const bool before = file->written.touches(address, address + size);
  const bool small = !before && size <= kDeferredBytes - file->deferredBytes;
  if (before || small || meetsHeld(*file, address, address + size)) {
    file->held.push_back({address, std::vector<unsigned char>(in, in + size)});
    if (small) file->deferredBytes += size;
    return 0;
  }
  reach(WriteStep::kImmediate);
  return writeNow(file, address, in, size);
}

// Makes the file end where the allocated space does, as the library asks when
// it flushes or closes a file.
herr_t truncateNow(DriverFile* file) {
  if (file->allocated == file->end) return 0;
  if (::ftruncate(file->handle.descriptor, static_cast<off_t>(file->allocated)) < 0) {
    return failure(__func__, H5E_IO, H5E_SEEKERROR, "unable to extend file properly", errno);
  }
  file->end = file->allocated;
  file->written.cutAt(file->allocated);
  return 0;
}

herr_t truncateFile(H5FD_t* library, hid_t, hbool_t) {
  DriverFile* file = of(library);
  if (leftAlone(*file)) {
    file->end = file->allocated;
    return 0;
  }
  if (file->holding) {
    file->truncateHeld = true;
    return 0;
  }
  if (writeDeferred(file) < 0) return -1;
  if (file->allocated == file->end) return 0;
  reach(WriteStep::kImmediate);
  return truncateNow(file);
}

herr_t lockFile(H5FD_t* library, hbool_t readWrite) {
  DriverFile* file = of(library);
  if (!file->opener.isThisProcess()) return 0;
  if (::flock(file->handle.descriptor, (readWrite != 0 ? LOCK_EX : LOCK_SH) | LOCK_NB) < 0) {
    if (errno == ENOSYS && file->ignoreDisabledLocks) return 0;
    return lockFailure(__func__, file->handle.descriptor, file->serial, errno);
  }
  return 0;
}

herr_t unlockFile(H5FD_t* library) {
  DriverFile* file = of(library);
  if (!file->opener.isThisProcess()) return 0;
  if (::flock(file->handle.descriptor, LOCK_UN) < 0) {
    if (errno == ENOSYS && file->ignoreDisabledLocks) return 0;
    if (file->abandoned) return 0;
    return failure(__func__, H5E_VFL, H5E_CANTUNLOCKFILE, "unable to unlock file", errno);
  }
  return 0;
}

const H5FD_class_t kDriver = {
    "vorlix_writer",      // name
    kMaxAddress,          // maxaddr
    H5F_CLOSE_WEAK,       // fc_degree
    nullptr,              // terminate
    nullptr,              // sb_size
    nullptr,              // sb_encode
    nullptr,              // sb_decode
    0,                    // fapl_size
    nullptr,              // fapl_get
    nullptr,              // fapl_copy
    nullptr,              // fapl_free
    0,                    // dxpl_size
    nullptr,              // dxpl_copy
    nullptr,              // dxpl_free
    openFile,             // open
    closeFile,            // close
    compareFiles,         // cmp
    queryFeatures,        // query
    nullptr,              // get_type_map
    nullptr,              // alloc
    nullptr,              // free
    allocatedEnd,         // get_eoa
    setAllocatedEnd,      // set_eoa
    fileEnd,              // get_eof
    handleOf,             // get_handle
    readFile,             // read
    writeFile,            // write
    nullptr,              // flush
    truncateFile,         // truncate
    lockFile,             // lock
    unlockFile,           // unlock
    H5FD_FLMAP_DICHOTOMY  // fl_map
};

std::mutex registrationMutex;
hid_t registration = H5I_INVALID_HID;

// The identifier of this driver's class, registered once for the library's
// life and never given up within it: the library reads a file's class while
// it closes the file, after dropping the file's hold on the identifier, so a
// registration may end only once no file of it is open. Closing the library
// ends every identifier (a later one may take the old number); the class is
// registered again in its next life. Negative when registering fails.
hid_t driverIdentifier() {
  const std::lock_guard lock(registrationMutex);
  if (registration >= 0 && H5Iget_type(registration) == H5I_VFL) {
    unsigned long flags = 0;
    queriedWithoutFile = false;
    if (H5FDdriver_query(registration, &flags) >= 0 && queriedWithoutFile) return registration;
  }
  registration = H5FDregister(&kDriver);
  return registration;
}

}  // namespace

Handle writerAccessList() {
  const CallScope scope;
  Handle access(H5Pcreate(H5P_FILE_ACCESS), H5Pclose);
  if (!access.valid()) fail<PropertyException>("Unable to create property list");
  const hid_t driver = driverIdentifier();
  if (driver < 0) fail<PropertyException>("Unable to register the file driver");
  if (H5Pset_driver(access.id(), driver, nullptr) < 0) fail<PropertyException>("Unable to set the file driver");

  H5AC_cache_config_t cache{};
  cache.version = H5AC__CURR_CACHE_CONFIG_VERSION;
  if (H5Pget_mdc_config(access.id(), &cache) < 0) fail<PropertyException>("Unable to get the metadata cache setup");
  // No entry is written to make room: the cache grows until the file is
  // flushed or closed, which write it out; resizing must be off for that.
  cache.evictions_enabled = 0;
  cache.incr_mode = H5C_incr__off;
  cache.flash_incr_mode = H5C_flash_incr__off;
  cache.decr_mode = H5C_decr__off;
  if (H5Pset_mdc_config(access.id(), &cache) < 0) fail<PropertyException>("Unable to set the metadata cache setup");
  return access;
}

namespace {

// Fails with the explanation in the form the writer's messages quote (as a
// system failure's text).
herr_t refusal(const char* function, const std::string& what, const std::string& explanation) {
  return failure(function, H5E_FILE, H5E_BADFILE, what + ", error message = '" + explanation + "'");
}

// Whether the file open is still the file at its path, at least as long as
// written: another program may have removed, replaced or cut it while it was
// open. False, with the reason on the error stack, when not.
bool stillTheFile(const DriverFile& file) {
  struct stat opened {};
  if (::fstat(file.handle.descriptor, &opened) < 0) {
    failure(__func__, H5E_IO, H5E_BADFILE, "unable to fstat file", errno);
    return false;
  }
  struct stat named {};
  if (::stat(file.name.c_str(), &named) < 0 || named.st_dev != opened.st_dev || named.st_ino != opened.st_ino) {
    refusal(__func__, "file gone", "the file was removed or replaced by another program during the save");
    return false;
  }
  if (static_cast<haddr_t>(opened.st_size) < file.end) {
    refusal(__func__, "file cut", kCutText);
    return false;
  }
  return true;
}

// A write into bytes written before, which the file's structure on disk may
// reach: one of the in-place writes of a commit. `whole` is the held write it
// is all of, if it is.
struct Piece {
  haddr_t address;
  const unsigned char* bytes;
  size_t size;
  HeldWrite* whole = nullptr;
};

// Pieces closer than this are written as one span, with the bytes between
// them as the file holds them: one read back and one copy for pieces on one
// page, and fewer writes where the spans go one by one.
constexpr haddr_t kSpanGap = 4096;
// A piece of at least this size (a dataset overwritten) is a span of its own,
// taken over as the library wrote it: neither read back nor compared.
constexpr size_t kLargePiece = size_t{64} << 10;

// The spans of the in-place writes, each as the file will hold it, in address
// order: the bytes the file holds there now (read back), the pieces laid over
// them in the order the library wrote them; a large piece alone is a span as
// it is (its held write taken over when it is all of one). Spans that change
// nothing are left out. False when the file cannot be read there (then it was
// cut).
bool spansOf(const DriverFile& file, std::vector<Piece> pieces, std::vector<HeldWrite>& spans) {
  std::vector<size_t> ordered(pieces.size());
  for (size_t i = 0; i < ordered.size(); ++i) ordered[i] = i;
  std::stable_sort(ordered.begin(), ordered.end(),
                   [&](size_t a, size_t b) { return pieces[a].address < pieces[b].address; });
  for (size_t first = 0; first < ordered.size();) {
    const Piece& head = pieces[ordered[first]];
    const haddr_t from = head.address;
    haddr_t to = from + head.size;
    bool large = head.size >= kLargePiece;
    size_t last = first + 1;
    while (last < ordered.size()) {
      const Piece& next = pieces[ordered[last]];
      const bool nextLarge = next.size >= kLargePiece;
      if (next.address >= to && (large || nextLarge || next.address > to + kSpanGap)) break;
      to = std::max(to, next.address + next.size);
      large = large || nextLarge;
      ++last;
    }
    if (last == first + 1 && large) {
      if (head.whole != nullptr) {
        spans.push_back(std::move(*head.whole));
      } else {
        spans.push_back({from, std::vector<unsigned char>(head.bytes, head.bytes + head.size)});
      }
      first = last;
      continue;
    }
    HeldWrite span{from, std::vector<unsigned char>(static_cast<size_t>(to - from))};
    size_t read = 0;
    while (read < span.bytes.size()) {
      const ssize_t n = ::pread(file.handle.descriptor, span.bytes.data() + read, span.bytes.size() - read,
                                static_cast<off_t>(from + read));
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) {
        if (n < 0) failure(__func__, H5E_IO, H5E_READERROR, "file read failed", errno);
        if (n == 0) refusal(__func__, "file read failed", kCutText);
        return false;
      }
      read += static_cast<size_t>(n);
    }
    // In the library's order, so that a later write of the same bytes wins.
    bool changes = false;
    for (const Piece& piece : pieces) {
      if (piece.address >= from && piece.address + piece.size <= to) {
        unsigned char* at = span.bytes.data() + (piece.address - from);
        changes = changes || std::memcmp(at, piece.bytes, piece.size) != 0;
        std::memcpy(at, piece.bytes, piece.size);
      }
    }
    if (changes) spans.push_back(std::move(span));
    first = last;
  }
  return true;
}

// What writeInPlaceAtOnce did.
enum class InPlace { kWritten, kFailed, kNotHere };

// Writes the in-place spans (address order, within the file) as memory
// copies into a shared mapping of the file (FileMapping). A bus error in a copy
// (another program cut the file under the mapping) fails the commit instead of
// ending the process. kNotHere, having written nothing, where the system does
// not offer this (no shared mapping of the file) or the pages could not be
// made present while the file is still whole (the disk is full where a page
// holds a hole): the caller then makes room for the spans and writes them one
// by one, whose failure says why.
InPlace writeInPlaceAtOnce(DriverFile& file, const std::vector<HeldWrite>& spans) {
  switch (file.mapping.copy(file.handle.descriptor, spans)) {
    case FileMapping::Copied::kWritten:
      return InPlace::kWritten;
    case FileMapping::Copied::kNotHere:
      return InPlace::kNotHere;
    case FileMapping::Copied::kBeyondTheEnd:
      return stillTheFile(file) ? InPlace::kNotHere : InPlace::kFailed;
    case FileMapping::Copied::kCut:
      break;
  }
  if (stillTheFile(file)) refusal(__func__, "file write failed", kCutText);
  return InPlace::kFailed;
}

// Makes sure the disk has room for every byte of the spans before the first
// of them is written one by one (or by a child): a span over a hole of the
// file (space the library allocated and never wrote, or a file made longer
// than the library's end by another program or by a kill after a commit's
// extension) needs blocks of the disk, and on a full disk its write would fail
// after the spans before it (the superblock first) went, naming structures
// never written.
// Allocates them (the system's emulation writes a zero where a hole reads
// zero); false, with the system's error on the stack and nothing written, when
// that fails.
bool makeRoom(const DriverFile& file, const std::vector<HeldWrite>& spans) {
  for (const HeldWrite& span : spans) {
    int error = 0;
    do {
      error = ::posix_fallocate(file.handle.descriptor, static_cast<off_t>(span.address),
                                static_cast<off_t>(span.bytes.size()));
    } while (error == EINTR);
    if (error != 0) {
      failure(__func__, H5E_IO, H5E_WRITEERROR, "file write failed", error);
      return false;
    }
  }
  return true;
}

// A commit whose in-place bytes hold at least this many bytes of datasets
// overwritten (the library's writes outside the flush into bytes written
// before, which waited for it) has them written by a child
// (writeInPlaceByChild). Fewer are copied into the mapping in a few
// microseconds, as a commit's own in-place bytes are; more take the copies
// long enough for a kill to meet them, and beside their writes the child's
// start (tens of microseconds) costs little.
constexpr size_t kOverwrittenByChild = size_t{64} << 10;

// Writes the in-place spans by a child process that a kill of this process
// does not reach (h5_child_writes.h), once the disk has room for all of them
// (makeRoom): killed or not, the process leaves the file as the commit does.
// kNotHere, having written nothing, where no child can be started: the caller
// then writes them itself.
InPlace writeInPlaceByChild(DriverFile& file, const std::vector<HeldWrite>& spans) {
  if (!makeRoom(file, spans)) return InPlace::kFailed;
  reach(WriteStep::kInPlaceByChild);
  int error = 0;
  const ChildWrote wrote = writeInChild(file.handle.descriptor, spans, error);
  if (wrote == ChildWrote::kNoChild) return InPlace::kNotHere;
  // A file cut or replaced by another program meanwhile fails the commit
  // saying so, also where every write went (a write beyond the end of a cut
  // file extends it again).
  if (!stillTheFile(file)) return InPlace::kFailed;
  if (wrote == ChildWrote::kFailed) {
    failure(__func__, H5E_IO, H5E_WRITEERROR, "file write failed", error);
    return InPlace::kFailed;
  }
  return InPlace::kWritten;
}

// Writes the pieces of a commit into bytes never written before, given in the
// library's order: in address order, pieces that meet or overlap as one write
// (where they overlap, the library's later write wins), so that a pass's new
// blocks and data take few system calls. False when a write fails.
bool writeFresh(DriverFile* file, const std::vector<Piece>& fresh) {
  std::vector<size_t> order(fresh.size());
  for (size_t i = 0; i < order.size(); ++i) order[i] = i;
  std::stable_sort(order.begin(), order.end(),
                   [&](size_t a, size_t b) { return fresh[a].address < fresh[b].address; });
  std::vector<unsigned char> run;
  for (size_t first = 0; first < order.size();) {
    const haddr_t from = fresh[order[first]].address;
    haddr_t to = from + fresh[order[first]].size;
    size_t last = first + 1;
    while (last < order.size() && fresh[order[last]].address <= to) {
      to = std::max(to, fresh[order[last]].address + fresh[order[last]].size);
      ++last;
    }
    const unsigned char* bytes = fresh[order[first]].bytes;
    if (last > first + 1) {
      run.resize(static_cast<size_t>(to - from));
      std::sort(order.begin() + static_cast<std::ptrdiff_t>(first), order.begin() + static_cast<std::ptrdiff_t>(last));
      for (size_t i = first; i < last; ++i) {
        const Piece& piece = fresh[order[i]];
        std::memcpy(run.data() + (piece.address - from), piece.bytes, piece.size);
      }
      bytes = run.data();
    }
    reach(WriteStep::kNewSpace);
    if (writeNow(file, from, bytes, static_cast<size_t>(to - from)) < 0) return false;
    first = last;
  }
  return true;
}

// The driver file of an open file of this driver; null for another driver.
DriverFile* driverFileOf(hid_t file) {
  void* handle = nullptr;
  if (H5Fget_vfd_handle(file, H5P_DEFAULT, &handle) < 0 || handle == nullptr) return nullptr;
  const auto* vfdHandle = static_cast<const VfdHandle*>(handle);
  // The default driver's handle is a descriptor too: the mark tells ours.
  return vfdHandle->magic == kMagic ? vfdHandle->file : nullptr;
}

}  // namespace

void holdWrites(hid_t file) noexcept {
  const CallScope scope;
  DriverFile* driverFile = driverFileOf(file);
  if (driverFile == nullptr) return;
  // The writes waiting for this commit become its first.
  driverFile->holding = true;
  driverFile->deferredBytes = 0;
  driverFile->waited = driverFile->held.size();
}

bool commitWrites(hid_t file) noexcept {
  const CallScope scope;
  DriverFile* driverFile = driverFileOf(file);
  if (driverFile == nullptr) return true;
  driverFile->holding = false;
  std::vector<HeldWrite> held = std::move(driverFile->held);
  driverFile->held.clear();
  const size_t waited = std::exchange(driverFile->waited, 0);
  const bool truncate = driverFile->truncateHeld;
  driverFile->truncateHeld = false;
  if (leftAlone(*driverFile)) return true;
  try {
    if (!stillTheFile(*driverFile)) return false;
    // First everything written into bytes never written before, where
    // nothing on disk points yet: new groups and datasets, their data,
    // relocated blocks (writeFresh). Then the file is made as long
    // as the allocated space the superblock will name. Then the writes into
    // bytes written before, which the structure on disk may reach (a group's
    // name heap and its header change together, for one): where datasets are
    // overwritten among them, by a child that a kill does not reach
    // (writeInPlaceByChild); else as copies into a mapping of the file
    // (writeInPlaceAtOnce), the shortest step a kill can fall into.
    std::vector<Piece> pieces;
    std::vector<Piece> fresh;
    size_t overwritten = 0;
    for (size_t i = 0; i < held.size(); ++i) {
      HeldWrite& write = held[i];
      driverFile->written.split(write.address, write.address + write.bytes.size(),
                                [&](haddr_t from, haddr_t to, bool before) {
                                  const unsigned char* bytes = write.bytes.data() + (from - write.address);
                                  const auto size = static_cast<size_t>(to - from);
                                  HeldWrite* whole = size == write.bytes.size() ? &write : nullptr;
                                  (before ? pieces : fresh).push_back({from, bytes, size, whole});
                                  if (before && i < waited) overwritten += size;
                                });
    }
    if (!writeFresh(driverFile, fresh)) return false;
    if (driverFile->end < driverFile->allocated) {
      reach(WriteStep::kExtension);
      if (truncateNow(driverFile) < 0) return false;
    }
    std::vector<HeldWrite> spans;
    if (!spansOf(*driverFile, std::move(pieces), spans)) return false;
    if (!spans.empty()) {
      InPlace done = overwritten >= kOverwrittenByChild ? writeInPlaceByChild(*driverFile, spans) : InPlace::kNotHere;
      if (done == InPlace::kNotHere) done = writeInPlaceAtOnce(*driverFile, spans);
      if (done == InPlace::kFailed) return false;
      if (done == InPlace::kNotHere) {
        if (!makeRoom(*driverFile, spans)) return false;
        for (const HeldWrite& span : spans) {
          reach(WriteStep::kInPlace);
          if (writeNow(driverFile, span.address, span.bytes.data(), span.bytes.size()) < 0) return false;
        }
      }
    }
    if (truncate) {
      reach(WriteStep::kCut);
      if (truncateNow(driverFile) < 0) return false;
    }
    reach(WriteStep::kCommitted);
    return true;
  } catch (const std::bad_alloc&) {
    failure(__func__, H5E_RESOURCE, H5E_NOSPACE, "out of memory");
    return false;
  }
}

void abandonFile(hid_t file) noexcept {
  const CallScope scope;
  DriverFile* driverFile = driverFileOf(file);
  if (driverFile != nullptr) release(driverFile);
}

herr_t closeWriterFile(hid_t file) noexcept {
  const CallScope scope;
  const DriverFile* driverFile = driverFileOf(file);
  const uint64_t serial = driverFile != nullptr ? driverFile->serial : 0;
  const herr_t closed = H5Fclose(file);
  if (serial != 0) {
    const std::lock_guard lock(liveMutex);
    const auto kept = liveFiles.find(serial);
    if (kept != liveFiles.end()) release(kept->second);
  }
  return closed;
}

OpenRecord lastOpen() noexcept { return lastOpenRecord; }

}  // namespace vorlix::h5
