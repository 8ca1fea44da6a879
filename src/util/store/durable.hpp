// How a commit makes the temporary files of one file system durable before
// it renames any of them, chosen by what the file system is (fstatfs), and
// how documents and folders are opened for reading without writing access
// times back.
//
// Each step ends with every temporary file's data on storage and its write
// errors collected (sync_file_range WRITE|WAIT per file); what differs is
// what makes the data durable, not merely written, by the time a folder
// flush has made a rename durable:
//
//   check_each        ext4 with a journal, f2fs: nothing more. ext4
//                     (data=ordered): the journal commit that a folder's
//                     fsync forces flushes the device before its commit
//                     block, after the data that sync_file_range waited
//                     for, and holds the temporaries' sizes and extents.
//                     f2fs: a rename is durable only at a checkpoint,
//                     which writes the temporaries' nodes (small documents
//                     are inline in them) and flushes the device first.
//                     Proved by faults.powercut (ext4) and
//                     faults.powercut-f2fs-* (every call of the commit,
//                     every kind, after the last folder flush and after
//                     exit 0), faults.volatile (ext4 on a disk that loses
//                     what it was not told to flush).
//   sync_last         UBIFS: check_each, then one fdatasync of the
//                     temporary whose writeback started last. Data nodes
//                     go through one journal head whose write-buffer
//                     (a NAND page) stays in memory, while a folder's fsync
//                     syncs only the heads holding that folder's nodes:
//                     without it a cut after the last folder flush leaves
//                     a renamed document's tail as NUL bytes. The fdatasync
//                     syncs every head holding the last file's nodes, and
//                     a head drains in order. Proved by
//                     faults.powercut-ubifs-* (the ro_error and the
//                     write-buffer-synced cut, after the last folder flush
//                     and after exit 0), which fail without it; the kept
//                     set's record is fdatasync()ed the same way
//                     (faults.powercut-kept-ubifs).
//   sync_file_system  anything else, or what cannot be told (an overlay,
//                     ext4 without a journal): one syncfs, then each
//                     file's check, which then only collects errors.
#pragma once

#include <cerrno>

#include <fcntl.h>
#include <sys/types.h>

enum class durable_step : unsigned char {
  sync_file_system,
  check_each,
  sync_last,
};

// The step for a file system of type `magic` (statfs's f_type); `journal`
// says whether an ext4 has one (ignored for any other type).
durable_step durable_step_for(unsigned long magic, bool journal);

// The step for the file system holding the open folder `fd` (on `device`);
// sync_file_system when it cannot be told.
durable_step durable_step_of(int fd, dev_t device);

// Opens through `open(flags)` with O_NOATIME, and again without where the
// kernel refuses it (EPERM: the caller neither owns the file nor has
// CAP_FOWNER): reading then writes no access time back, which on flash is
// a node or an inode block per file read, and leaves a folder listed
// through the descriptor (or a duplicate of it) unmarked as well.
template <typename Open> int open_without_atime(Open &&open, int flags) {
  const int fd = open(flags | O_NOATIME);
  if (fd >= 0 || errno != EPERM)
    return fd;
  return open(flags);
}
