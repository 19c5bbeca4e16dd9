// A shared mapping of a file open for writing, into which the HDF5 writer's
// file driver (h5_driver.h) copies the bytes of a commit that change where the
// file was written before: one step without a system call, the shortest a kill
// of the process can fall into. The copies run under a guard of bus errors, so
// a file cut by another program under the mapping fails them instead of ending
// the process (SIGBUS).
//
// A FileMapping is used by one thread at a time (the driver's file's); any
// thread. Nothing throws.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

namespace vorlix::h5 {

// Bytes to write at an address of a file.
struct FileBytes {
  uint64_t address;
  std::vector<unsigned char> bytes;
};

class FileMapping {
 public:
  // What copy did.
  enum class Copied {
    kWritten,
    // Nothing written: the system does not offer a shared mapping of the file,
    // or the pages could not be made present (the disk is full where a page
    // holds a hole).
    kNotHere,
    // Nothing written: a page lies beyond the end of the file (it may have been
    // cut, or the disk is full where a page holds a hole).
    kBeyondTheEnd,
    // A bus error cut the copies short: the file was cut under the mapping;
    // some spans may be written.
    kCut,
  };

  FileMapping() = default;
  ~FileMapping() { unmap(); }
  FileMapping(const FileMapping&) = delete;
  FileMapping& operator=(const FileMapping&) = delete;

  // Copies `spans` (address order, within the file) into the file open at
  // `descriptor`, mapping it first where it is not mapped that far, and making
  // every page they reach present and writable before the first copy: the
  // copies of a commit then take neither a system call nor a page fault,
  // where writes one by one leave a kill of the process the time of whole
  // system calls between them (hdf5_killed_saves_benchmark times both).
  Copied copy(int descriptor, const std::vector<FileBytes>& spans) noexcept;
  // Gives the mapping back; the next copy maps the file again.
  void unmap() noexcept;

 private:
  unsigned char* mapped_ = nullptr;
  uint64_t size_ = 0;
  // The system refuses to map the file: every copy is kNotHere.
  bool refused_ = false;
};

}  // namespace vorlix::h5
