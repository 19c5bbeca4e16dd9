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
//   a kill of the process as little as can be to break (commitWrites): first
//   everything written into bytes never written before, which nothing on disk
//   reaches; then the file is made as long as the space the superblock will
//   name; last the changes to bytes written before, which the file's
//   structure on disk may reach (the superblock, the groups that get new
//   members, datasets overwritten). Before the first of these is written, the
//   disk's room for all of them is sure (their blocks allocated, or the pages
//   of the mapping below made present): a full disk fails the commit, which
//   then writes none of them. They go in one of three ways:
//   - Where they overwrite datasets (64 KiB or more), a child process that
//     shares this one's memory writes them all (h5_child_writes.h). A kill of
//     this process does not reach the child: a kill before it starts leaves
//     the file as the flush before left it, any later one as this commit
//     leaves it. The file stays locked until the child ends.
//   - Else (or where no child can be started), as memory copies into a shared
//     mapping of the file whose pages were made present beforehand
//     (h5_file_mapping.h), one short step without a system call. A kill
//     outside those copies leaves the file as the flush before left it or as
//     this one leaves it; a kill among them can break it, the earlier saves in
//     it included (a group's name heap and the header that points into it
//     disagree: its root no longer lists, or it lists but no dataset reads; a
//     dataset holds two passes).
//   - Where the file cannot be mapped so (a file system without shared
//     mappings, pages that cannot be made present), as positioned writes one
//     by one, between any two of which a kill can break the file as above.
//   How often a kill before each step or at a random moment breaks a file, on
//   each way, and how long the copies and the writes one by one take:
//   hdf5_killed_saves_benchmark.
// - The library's writes outside a flush into bytes written before (a dataset
//   overwritten, which the structure on disk reaches) wait for the next commit
//   and go with its in-place bytes, after its new bytes: a kill leaves every
//   dataset as one commit left it (where the copies or the writes one by one
//   are not cut short), and a pass that overwrites holds those bytes in
//   memory until then. Its small writes into bytes never written before (a
//   dataset's data, up to 64 KiB in all) wait for the commit too, which
//   writes them with its other new bytes, in address order, bytes that meet
//   as one write: a pass of small datasets costs a few system calls. A larger
//   write into bytes never written before goes at once, unless it meets a
//   write that waits (then it waits too, so the later one wins); a cut and a
//   close first write those that wait, in their order.
// - Nothing another program does to the file ends this process. A file cut,
//   removed or replaced while it is open fails the read or the commit that
//   finds it so, with a text that says so. The copies into the mapping run
//   under a handler of bus errors (h5_file_mapping.h), set only while they
//   run and taken whatever the copying thread's mask, so a file cut under
//   them fails the commit instead of ending the process (SIGBUS); any other
//   bus error meets the program's own disposition, which stays as the
//   program set it.
// - An open file can be abandoned: from then on the library's writes, cuts and
//   extensions of it succeed without reaching the disk, so closing it succeeds
//   whatever the disk does (a full disk, a file-size limit); its descriptor and
//   lock are given back at once, also when the library keeps the file open.
//   The file keeps what its last flush left.
// - A file is the process's that opened it. A process made by fork while the
//   file was open (whose end closes every file the library holds, flushing
//   them) treats it as abandoned: nothing of that process reaches it, the
//   lock stays (it belongs to the open file both processes share) and only
//   that process's descriptor is closed, while the other process goes on
//   writing the file.
// Not covered: a loss of power or of the system, which can lose what the system
// had not written to the disk yet (nothing is synced).
//
// Only the HDF5 writer's own sources include this header (it pulls in hdf5.h).
// Any thread.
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
// Writes what was held back: first everything into bytes never written
// before (new groups and datasets, their data, relocated blocks), then the
// file is made as long as the allocated space the superblock will name, then
// the bytes that change where the file was written before, the superblock
// among them, by a child or as copies into a mapping of the file in one step
// (above). Before it writes anything it checks that the file is still the one
// opened and as long as written. False, with the library's error stack holding
// why, when that check or a write fails (the structure on disk is then
// unchanged, unless the file was cut during the last writes or one of them
// failed on an I/O error). Nothing to do for a file of another driver.
bool commitWrites(hid_t file) noexcept;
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
