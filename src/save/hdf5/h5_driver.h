// How the HDF5 writer's files reach the disk: a file driver of the HDF5
// library and the access list the writer opens every file with.
//
// The driver does the library's file operations on one POSIX descriptor as the
// library's default driver does them (positioned reads and writes, the file cut
// or extended to the end of what the library allocated when it flushes, an
// advisory lock while the file is open) and declares the same features, so the
// library lays a file out the same way. What it adds:
// - The access list keeps the library's metadata (groups, dataset headers, the
//   superblock with the end of the allocated space) in memory until the file
//   is flushed or closed: its metadata cache never writes an entry out to make
//   room. Until then the file on disk holds what it held after its last flush
//   (or when it was opened) plus data written into space that state does not
//   reach.
// - The writes of a flush are held back and then made in an order that leaves
//   a kill of the process one short window (commitWrites): the changes to
//   blocks the file's structure on disk reaches come last, as memory copies
//   through a shared mapping of the file with no system call between them; a
//   kill outside those copies leaves the file as the flush before left it or as
//   this one leaves it.
// - An open file can be abandoned: from then on the library's writes, cuts and
//   extensions of it succeed without reaching the disk, so closing it succeeds
//   whatever the disk does (a full disk, a file-size limit) and gives the
//   descriptor and the lock back at once; the file keeps what its last flush
//   left.
// Not covered: a loss of power or of the system, which can lose what the system
// had not written to the disk yet (nothing is synced).
//
// Only the HDF5 writer's own sources include this header (it pulls in hdf5.h).
// Any thread; the mapping commitWrites keeps belongs to the calling thread.
#pragma once

#include <hdf5.h>

#include "save/hdf5/h5_file.h"

namespace vorlix::h5 {

// A new file access list: the driver above and a metadata cache that writes
// only when the file is flushed or closed. PropertyException.
Handle writerAccessList();

// Holds back every write into the open file `file`, opened with
// writerAccessList, until commitWrites: for the span of one flush.
void holdWrites(hid_t file) noexcept;
// Writes what was held back: first everything into space the structure on
// disk does not reach yet (new groups and datasets, their data, relocated
// blocks), then the file is made as long as the allocated space the superblock
// will name, then the bytes that change in blocks the structure reaches, the
// superblock among them, as memory copies with no system call between them.
// False, with the library's error stack holding why, when a write fails (the
// structure on disk is then unchanged unless the failure came among the last
// writes of a file system that refuses a mapping). Nothing to do for a file of
// another driver.
bool commitWrites(hid_t file) noexcept;
// Gives up the mapping commitWrites keeps of the file it wrote last on the
// calling thread (so that the writes of the next pass into the same file need
// no new one): for the end of a save. The mapping holds the file's space on
// disk, also once the file is removed.
void releaseCommitMapping() noexcept;
// Abandons the open file `file`, opened with writerAccessList: nothing more of
// it reaches the disk, held writes included, and its descriptor and lock are
// given back at once, whether or not the library closes it later. Nothing for
// a file of another driver.
void abandonFile(hid_t file) noexcept;
// Closes `file` (H5Fclose, whose result it returns); a file of this driver that
// the library keeps open all the same (its close failed, or an object of it is
// still open) is abandoned, so its descriptor and lock are given back anyway.
herr_t closeWriterFile(hid_t file) noexcept;

// What the last open of this driver on the calling thread did: the system's
// error when it failed; whether it made the file (an exclusive create that
// succeeded) and the file it opened.
struct OpenRecord {
  int error = 0;
  bool made = false;
  FileIdentity identity;
};
OpenRecord lastOpen() noexcept;

}  // namespace vorlix::h5
