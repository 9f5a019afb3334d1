// The directory cache and the file-system seam.
#pragma once

#include <dirent.h>
#include <sys/stat.h>
#include <sys/types.h>

struct hash_table;

void hash_init_directories(void);
// 1 when the entry exists in the cached contents of dirname.
int dir_file_exists_p(const char *dirname, const char *filename);
int file_exists_p(const char *name);
void file_impossible(const char *filename);
int file_impossible_p(const char *filename);
// The cached copy of a directory name held in its record.
const char *dir_name(const char *dir);
// Installs the cache's directory hooks into a glob control record.
// gl is a glob_t.
void dir_setup_glob(void *gl);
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
