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
//   a kill of the process one short window (commitWrites): first everything
//   written into bytes never written before, which nothing on disk reaches;
//   the changes to bytes written before, which the file's structure on disk
//   may reach (the superblock, the groups that get new members), come last,
//   as a few positioned writes of spans back to back. A kill outside those
//   writes leaves the file as the flush before left it or as this one leaves
//   it; a kill between two of them can break it, the earlier saves in it
//   included (a group's name heap and the header that points into it disagree).
//   Measured (hdf5_killed_saves_benchmark, BM_KillPoints and BM_KilledSave, on a
//   machine loaded with other builds; the files read back by a fresh process
//   through the library's default driver, the broken ones also by h5py). A commit
//   makes two to four in-place writes. A kill before each write of a save, one
//   kill point after the other: of a three-pass save into a file holding an
//   earlier save of 100 entries, 24 kill points (33 before small data writes
//   waited for the commits), 22 within a commit, 8 between two in-place
//   writes, and 3 of those broke the file (one in each pass's commit, none in
//   the close's); of a three-pass save into a new file, 16 (27), 2 in the
//   window, none broke it; of a 40-pass save into a new file, 378, 97 in the
//   window, and 61 of those broke it (41 of 96 of 501 when the save closed and
//   opened the file again on the way instead of trimming the library's cache):
//   once the group's name heap lies in bytes an earlier commit wrote, one or
//   two kill points in nearly every later pass's commit do. A broken file loses
//   everything, the earlier saves and every pass: its root no longer lists, or it
//   lists but no dataset reads ("bad heap free list", "free block size is
//   zero?"). Every other kill point kept the earlier save and every committed
//   pass. The in-place writes of a commit take 9 to 12 us (median; at most 0.1
//   ms, up to 0.45 ms when the process is preempted among them), 2 to 5 % of a
//   save's time. Of random kills of a 4000-pass save into a file holding an
//   earlier save, 98 of 100 kept everything, of a 400-pass save into a new file
//   99 of 100 (over every run, 5 of 240 and 3 of 200 broke the file): about one
//   random kill in fifty breaks it. A kill can also fall within one of these
//   write system calls, which the kernel may then leave done in part. A shared
//   mapping of the file made the in-place writes memory copies of well under a
//   microsecond, but another program cutting the file made such a copy end this
//   process (SIGBUS).
// - The library's small writes outside a flush into bytes never written before
//   (a dataset's data, up to 64 KiB in all) wait for the next commit, which
//   writes them with its other new bytes, in address order, bytes that meet
//   as one write: a pass of small datasets costs a few system calls. A write
//   that cannot wait (into bytes written before, or past that size), a cut and
//   a close first write those that wait, in their order.
// - Nothing another program does to the file ends this process: the driver
//   never maps the file. A file cut, removed or replaced while it is open
//   fails the read or the commit that finds it so, with a text that says so.
// - An open file can be abandoned: from then on the library's writes, cuts and
//   extensions of it succeed without reaching the disk, so closing it succeeds
//   whatever the disk does (a full disk, a file-size limit); its descriptor and
//   lock are given back at once, also when the library keeps the file open.
//   The file keeps what its last flush left.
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
// among them, as few writes back to back (above). Before it writes anything it
// checks that the file is still the one opened and as long as written. False,
// with the library's error stack holding why, when that check or a write
// fails (the structure on disk is then unchanged, unless one of the last
// writes failed on an I/O error). Nothing to do for a file of another driver.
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

// The steps of the driver's writes, for the measurements of what a kill at each
// leaves: a write of the library outside a commit (data, or a close's last
// writes); then, in a commit, each write into bytes never written before, the
// extension of the file, each in-place write of a span, the cut to the
// allocated end; and the commit's end, which writes nothing.
enum class WriteStep : int { kImmediate, kNewSpace, kExtension, kInPlace, kCut, kCommitted };

}  // namespace vorlix::h5

// Called before every step above when a program defines it: only test support
// does (testsupport/write_steps.h, which stops a process at a chosen step);
// the library leaves it undefined.
extern "C" void vorlix_h5_write_step(int step) __attribute__((weak));
