// How the HDF5 writer's files reach the disk: a file driver of the HDF5
// library and the access list the writer opens every file with.
//
// The driver does the library's file operations on one POSIX descriptor as the
// library's default driver does them (positioned reads and writes, the file cut
// or extended to the end of what the library allocated when it flushes, an
// advisory lock while the file is open) and declares the same features, so the
// library lays a file out the same way. What it adds: an open file can be
// abandoned. From then on the library's writes, cuts and extensions of that
// file succeed without reaching the disk, so closing it succeeds whatever the
// disk does (a full disk, a file-size limit) and gives the descriptor and the
// lock back at once.
//
// The access list keeps the library's metadata (groups, dataset headers, the
// superblock with the end of the allocated space) in memory until the file is
// flushed or closed: its metadata cache never writes an entry out to make room.
// So the file on disk holds what it held after its last flush plus data written
// into space allocated since, which that state does not reach; abandoning the
// file keeps exactly that state.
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
// Writes what was held back so that the structure on disk changes as late and
// as briefly as it can: first everything into space it does not reach yet
// (new groups and datasets, their data, relocated blocks), then the file is
// made as long as the allocated space the superblock will name, then the few
// writes into blocks it reaches (the superblock first). False, with the
// library's error stack holding why, when a write fails. Nothing to do for a
// file of another driver.
bool commitWrites(hid_t file) noexcept;
// Abandons the open file `file`, opened with writerAccessList: nothing more of
// it reaches the disk, held writes included. Nothing for a file of another
// driver.
void abandonFile(hid_t file) noexcept;

}  // namespace vorlix::h5
