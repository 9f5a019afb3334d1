// The directory cache and the file-system seam.
#pragma once

#include <dirent.h>
#include <sys/stat.h>
#include <sys/types.h>

#include <cstdint>

#include "hash.h"

// One directory on disk, shared by every name that reaches it (keyed by
// device and inode).
struct directory_contents {
  dev_t dev;            // device number from stat
  uint64_t ino;         // inode number
  hash_table dirfiles;  // dirfile entries; slots null when it failed to open
  DIR *dirstream;       // open while not yet read to the end, else null
};

// One directory name that has been asked about.
struct directory {
  const char *name;               // cached
  directory_contents *contents;   // null when stat failed on the name
};

// One entry name of a directory.
struct dirfile {
  const char *name;        // cached
  size_t length : 63;      // strlen(name)
  size_t impossible : 1;   // 1: recorded impossible, not read from disk
};

// Streams left open for lazy reading never exceed this minus one.
#define DIR_MAX_OPEN_STREAMS 10
// Directory streams currently open.
extern int open_directories;

// Creates the directory tables (at start-up); called again, starts the cache
// over, closing the streams it kept open.
void hash_init_directories(void);
// Forgets every directory read and every name recorded impossible, closing
// the streams still open: the cache is empty as after hash_init_directories
// (for a driver that starts over). Names cached before stay valid.
void dir_clear_cache(void);
// The record for a directory name, created (stat'ed and opened) on first use.
directory *find_directory(const char *name);
// 1 when filename is an entry of dc, reading the stream only as far as the
// name; filename null reads everything and gives 0. Fatal on a read error.
int dir_contents_file_exists_p(directory_contents *dc, const char *filename);
// 1 when the entry exists in the cached contents of dirname.
int dir_file_exists_p(const char *dirname, const char *filename);
// Whether the file exists according to the cache (archive members are
// looked up in their archive).
int file_exists_p(const char *name);
// Records that the file cannot exist.
void file_impossible(const char *filename);
// 1 when the file was recorded impossible; never reads a directory.
int file_impossible_p(const char *filename);
// The cached copy of a directory name held in its record.
const char *dir_name(const char *dir);
// Installs the cache's directory hooks into a glob control record.
// gl is a glob_t.
void dir_setup_glob(void *gl);
// The glob hooks: a stream over a fully read directory's entries.
void *open_dirstream(const char *directory);
struct dirent *read_dirstream(void *stream);
void ansi_free(void *stream);
void print_dir_data_base(void);

// The file-system seam: the decision logic reaches the disk only through
// these; tests may replace them.
struct dir_ops {
  int (*stat)(const char *path, struct stat *st);
  int (*lstat)(const char *path, struct stat *st);
  ssize_t (*readlink)(const char *path, char *buf, size_t len);
  DIR *(*opendir)(const char *name);
  struct dirent *(*readdir)(DIR *d);
  int (*closedir)(DIR *d);
};
extern dir_ops dir_os;
// stat through the seam, retried on EINTR.
int tund_stat(const char *name, struct stat *st);
int tund_lstat(const char *name, struct stat *st);

// The time prefetch. Before the goal walk the update engine hands over the
// names whose times the walk will ask first; worker threads (misc.h) stat
// them in parallel through the real stat, and the walk takes each answer
// once instead of asking the system. Dropped, with every answer not taken,
// before any recipe or $(shell) starts or a file is touched, so a time is
// never taken from before a change the run made. Off while the seam is
// not the real one (tests' fake disks see every call).
// names: cached, stated in this order; the call returns when all are done.
void dir_prefetch_times(const char *const *names, size_t count);
// The prefetched status of name (compared by address): 1 with its
// modification time in *mtime, -1 with errno set when stat failed, 0 when
// it was not prefetched, was taken already or the prefetch is dropped.
int dir_prefetched_time(const char *name, struct timespec *mtime);
// Drops the answers not taken.
void dir_prefetch_drop(void);
// Fewer names than this are never prefetched (unless TUND_PREFETCH=on).
size_t dir_prefetch_threshold(void);
