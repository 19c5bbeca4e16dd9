#include "save/hdf5/h5_driver.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <limits>
#include <map>
#include <mutex>
#include <string>
#include <vector>

namespace vorlix::h5 {
namespace {

// Marks a driver file of this driver, so abandonFile never writes into another
// driver's data.
constexpr uint64_t kMagic = 0x766f726c69786835;  // "vorlixh5"

// A write held back until the flush that made it ends.
struct HeldWrite {
  haddr_t address;
  std::vector<unsigned char> bytes;
};

struct DriverFile {
  H5FD_t library;  // the library's part of every driver file; first
  int descriptor = -1;  // -1 once released
  uint64_t magic = kMagic;
  uint64_t serial = 0;  // tells the files of this driver apart, one per open
  haddr_t allocated = 0;  // the end of the space the library allocated
  haddr_t end = 0;        // the end of the file as written
  // The end of what the file's structure on disk may reach: the file's length
  // when opened, then the allocated end after each flush. Below it a write
  // changes what readers see; above it nothing reaches the written bytes yet.
  haddr_t committed = 0;
  dev_t device = 0;
  ino_t inode = 0;
  bool ignoreDisabledLocks = false;
  // Nothing more reaches the disk: writes, cuts and extensions succeed at once.
  bool abandoned = false;
  bool holding = false;
  bool truncateHeld = false;
  std::vector<HeldWrite> held;
};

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

// Gives the descriptor and its lock back and abandons the file: for a file the
// library may keep open though it is done with it.
void release(DriverFile* file) noexcept {
  file->abandoned = true;
  file->holding = false;
  file->truncateHeld = false;
  file->held.clear();
  if (file->descriptor < 0) return;
  ::flock(file->descriptor, LOCK_UN);
  ::close(file->descriptor);
  file->descriptor = -1;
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
  file->descriptor = descriptor;
  file->end = static_cast<haddr_t>(status.st_size);
  file->committed = file->end;
  file->device = status.st_dev;
  file->inode = status.st_ino;
  hbool_t useLocks = 1;
  hbool_t ignoreDisabled = 0;
  if (H5Pget_file_locking(access, &useLocks, &ignoreDisabled) >= 0) file->ignoreDisabledLocks = ignoreDisabled != 0;
  const std::lock_guard lock(liveMutex);
  file->serial = ++lastSerial;
  liveFiles.emplace(file->serial, file);
  return &file->library;
}

herr_t closeFile(H5FD_t* library) {
  DriverFile* file = of(library);
  {
    const std::lock_guard lock(liveMutex);
    liveFiles.erase(file->serial);
  }
  const int descriptor = file->descriptor;
  const bool abandoned = file->abandoned;
  delete file;
  if (descriptor < 0) return 0;
  // The lock belongs to the open file, which a mapping of it keeps alive.
  ::flock(descriptor, LOCK_UN);
  if (::close(descriptor) < 0 && !abandoned) {
    return failure(__func__, H5E_IO, H5E_CANTCLOSEFILE, "unable to close file", errno);
  }
  return 0;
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
  *handle = &of(file)->descriptor;
  return 0;
}

herr_t readFile(H5FD_t* library, H5FD_mem_t, hid_t, haddr_t address, size_t size, void* buffer) {
  const DriverFile* file = of(library);
  if (outOfRange(address, size)) return failure(__func__, H5E_ARGS, H5E_OVERFLOW, "addr overflow");
  const haddr_t first = address;
  const size_t length = size;
  auto* out = static_cast<unsigned char*>(buffer);
  while (size > 0) {
    const ssize_t n = ::pread(file->descriptor, out, std::min(size, kMaxTransfer), static_cast<off_t>(address));
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return failure(__func__, H5E_IO, H5E_READERROR, "file read failed", errno);
    if (n == 0) {
      // Beyond the end of the file the library reads zeros.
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
  while (size > 0) {
    const ssize_t n = ::pwrite(file->descriptor, in, std::min(size, kMaxTransfer), static_cast<off_t>(address));
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return failure(__func__, H5E_IO, H5E_WRITEERROR, "file write failed", errno);
    in += n;
    address += static_cast<haddr_t>(n);
    size -= static_cast<size_t>(n);
  }
  file->end = std::max(file->end, address);
  return 0;
}

herr_t writeFile(H5FD_t* library, H5FD_mem_t, hid_t, haddr_t address, size_t size, const void* buffer) {
  DriverFile* file = of(library);
  if (outOfRange(address, size)) return failure(__func__, H5E_ARGS, H5E_OVERFLOW, "addr overflow");
  const auto* in = static_cast<const unsigned char*>(buffer);
  if (file->abandoned) {
    file->end = std::max(file->end, address + size);
    return 0;
  }
  if (file->holding) {
    file->held.push_back({address, std::vector<unsigned char>(in, in + size)});
    return 0;
  }
  return writeNow(file, address, in, size);
}

// Makes the file end where the allocated space does, as the library asks when
// it flushes or closes a file.
herr_t truncateNow(DriverFile* file) {
  if (file->allocated == file->end) return 0;
  if (::ftruncate(file->descriptor, static_cast<off_t>(file->allocated)) < 0) {
    return failure(__func__, H5E_IO, H5E_SEEKERROR, "unable to extend file properly", errno);
  }
  file->end = file->allocated;
  return 0;
}

herr_t truncateFile(H5FD_t* library, hid_t, hbool_t) {
  DriverFile* file = of(library);
  if (file->abandoned) {
    file->end = file->allocated;
    return 0;
  }
  if (file->holding) {
    file->truncateHeld = true;
    return 0;
  }
  return truncateNow(file);
}

herr_t lockFile(H5FD_t* library, hbool_t readWrite) {
  DriverFile* file = of(library);
  if (::flock(file->descriptor, (readWrite != 0 ? LOCK_EX : LOCK_SH) | LOCK_NB) < 0) {
    if (errno == ENOSYS && file->ignoreDisabledLocks) return 0;
    return failure(__func__, H5E_VFL, H5E_CANTLOCKFILE, "unable to lock file", errno);
  }
  return 0;
}

herr_t unlockFile(H5FD_t* library) {
  DriverFile* file = of(library);
  if (::flock(file->descriptor, LOCK_UN) < 0) {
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

// A shared mapping of the file last committed on this thread, kept from pass
// to pass: mapping and unmapping pages at every commit costs more than the
// pass (each unmapping flushes the processor's address translations). It
// holds the file's inode, so no other file takes its number while it exists.
class CommitMapping {
 public:
  ~CommitMapping() { release(); }

  // The first `length` bytes of the file, mapped; null when the file system
  // refuses a mapping.
  unsigned char* map(const DriverFile& file, size_t length) {
    if (image_ != nullptr && (device_ != file.device || inode_ != file.inode)) release();
    if (image_ != nullptr && length <= length_) return image_;
    // Room to grow: a mapping may reach beyond the end of the file, where
    // nothing is ever touched.
    const size_t wanted = std::max<size_t>(2 * length, size_t{64} << 20);
    void* image = image_ == nullptr
                      ? ::mmap(nullptr, wanted, PROT_READ | PROT_WRITE, MAP_SHARED, file.descriptor, 0)
                      : ::mremap(image_, length_, wanted, MREMAP_MAYMOVE);
    if (image == MAP_FAILED) {
      release();
      return nullptr;
    }
    image_ = static_cast<unsigned char*>(image);
    length_ = wanted;
    device_ = file.device;
    inode_ = file.inode;
    return image_;
  }

  void release() noexcept {
    if (image_ != nullptr) ::munmap(image_, length_);
    image_ = nullptr;
    length_ = 0;
  }

 private:
  unsigned char* image_ = nullptr;
  size_t length_ = 0;
  dev_t device_ = 0;
  ino_t inode_ = 0;
};

CommitMapping& commitMapping() {
  thread_local CommitMapping mapping;
  return mapping;
}

// Makes the writes one after the other.
bool writeInTurn(DriverFile* file, const std::vector<HeldWrite*>& writes) {
  for (const HeldWrite* write : writes) {
    if (writeNow(file, write->address, write->bytes.data(), write->bytes.size()) < 0) return false;
  }
  return true;
}

// Writes into blocks the structure on disk reaches, leaving a kill the
// shortest window in which some of them are done and others not: through a
// shared mapping of the file, whose stores the file's readers see at once. Everything that can fail
// or enter the kernel comes first (finding the bytes that change, giving each
// page they lie in its disk space by writing a byte of what it holds, taking
// the page faults); then the changed bytes are copied with nothing between the
// copies. False (the file unchanged) when that fails before the copies; a
// file system that refuses a mapping gets the writes one after the other.
bool writeInPlace(DriverFile* file, const std::vector<HeldWrite*>& writes) {
  if (writes.empty()) return true;
  haddr_t length = 0;
  for (const HeldWrite* write : writes) length = std::max(length, write->address + write->bytes.size());
  unsigned char* image = commitMapping().map(*file, static_cast<size_t>(length));
  if (image == nullptr) return writeInTurn(file, writes);
  struct Copy {
    unsigned char* to;
    const unsigned char* from;
    size_t size;
  };
  std::vector<Copy> copies;
  // Runs of changed bytes, joined across short unchanged gaps.
  constexpr size_t kBlock = 64;
  for (const HeldWrite* write : writes) {
    const unsigned char* wanted = write->bytes.data();
    const unsigned char* now = image + write->address;
    const size_t size = write->bytes.size();
    size_t i = 0;
    while (i < size) {
      while (i + kBlock <= size && std::memcmp(wanted + i, now + i, kBlock) == 0) i += kBlock;
      while (i < size && wanted[i] == now[i]) ++i;
      if (i == size) break;
      size_t last = i;
      for (size_t j = i + 1; j < size && j <= last + kBlock; ++j) {
        if (wanted[j] != now[j]) last = j;
      }
      copies.push_back({image + write->address + i, wanted + i, last + 1 - i});
      i = last + 1;
    }
  }
  const auto page = static_cast<uintptr_t>(::sysconf(_SC_PAGESIZE));
  for (const Copy& copy : copies) {
    for (unsigned char* at = copy.to; at < copy.to + copy.size;
         at = reinterpret_cast<unsigned char*>((reinterpret_cast<uintptr_t>(at) / page + 1) * page)) {
      const unsigned char current = *at;
      if (writeNow(file, static_cast<haddr_t>(at - image), &current, 1) < 0) return false;
      *static_cast<volatile unsigned char*>(at) = current;
    }
  }
  for (const Copy& copy : copies) std::memcpy(copy.to, copy.from, copy.size);
  return true;
}

// The driver file of an open file of this driver; null for another driver.
DriverFile* driverFileOf(hid_t file) {
  void* handle = nullptr;
  if (H5Fget_vfd_handle(file, H5P_DEFAULT, &handle) < 0 || handle == nullptr) return nullptr;
  auto* driverFile =
      reinterpret_cast<DriverFile*>(static_cast<unsigned char*>(handle) - offsetof(DriverFile, descriptor));
  // The default driver's handle is a descriptor too: the mark tells ours.
  return driverFile->magic == kMagic ? driverFile : nullptr;
}

}  // namespace

void holdWrites(hid_t file) noexcept {
  DriverFile* driverFile = driverFileOf(file);
  if (driverFile != nullptr) driverFile->holding = true;
}

bool commitWrites(hid_t file) noexcept {
  DriverFile* driverFile = driverFileOf(file);
  if (driverFile == nullptr) return true;
  driverFile->holding = false;
  std::vector<HeldWrite> held = std::move(driverFile->held);
  driverFile->held.clear();
  const bool truncate = driverFile->truncateHeld;
  driverFile->truncateHeld = false;
  if (driverFile->abandoned) return true;
  try {
    // New space first, where nothing on disk points yet: new groups and
    // datasets, their data, relocated blocks. Then the file is made as long as
    // the allocated space the superblock will name. Then the writes into
    // blocks the structure on disk reaches (a group's name heap and its header
    // change together, for one), as memory copies with no system call between
    // them.
    const haddr_t committed = driverFile->committed;
    std::vector<HeldWrite*> inPlace;
    for (HeldWrite& write : held) {
      const haddr_t end = write.address + write.bytes.size();
      if (end <= committed) {
        inPlace.push_back(&write);
        continue;
      }
      const size_t below = write.address < committed ? static_cast<size_t>(committed - write.address) : 0;
      if (writeNow(driverFile, write.address + below, write.bytes.data() + below, write.bytes.size() - below) < 0) {
        return false;
      }
      if (below > 0) {
        write.bytes.resize(below);
        inPlace.push_back(&write);
      }
    }
    if (driverFile->end < driverFile->allocated && truncateNow(driverFile) < 0) return false;
    std::vector<HeldWrite*> sorted = inPlace;
    std::sort(sorted.begin(), sorted.end(),
              [](const HeldWrite* a, const HeldWrite* b) { return a->address < b->address; });
    const bool overlap = std::adjacent_find(sorted.begin(), sorted.end(), [](const HeldWrite* a, const HeldWrite* b) {
                           return a->address + a->bytes.size() > b->address;
                         }) != sorted.end();
    // Overlapping writes (never seen) go one after the other, the later one
    // winning.
    if (!(overlap ? writeInTurn(driverFile, inPlace) : writeInPlace(driverFile, inPlace))) return false;
    if (truncate && truncateNow(driverFile) < 0) return false;
    driverFile->committed = driverFile->allocated;
    return true;
  } catch (const std::bad_alloc&) {
    failure(__func__, H5E_RESOURCE, H5E_NOSPACE, "out of memory");
    return false;
  }
}

void releaseCommitMapping() noexcept { commitMapping().release(); }

void abandonFile(hid_t file) noexcept {
  DriverFile* driverFile = driverFileOf(file);
  if (driverFile != nullptr) release(driverFile);
}

herr_t closeWriterFile(hid_t file) noexcept {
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
