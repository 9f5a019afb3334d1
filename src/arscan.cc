// Reading ar archives member by member with plain reads, and rewriting one
// member's date field.
#include "arscan.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "misc.h"

#define ARMAG "!<arch>\n"
#define SARMAG 8
#define ARFMAG "`\n"

// The fixed 60-byte member header; every field is ASCII padded with spaces.
#define AR_HDR_SIZE 60
#define AR_NAME_OFF 0
#define AR_NAME_LEN 16
#define AR_DATE_OFF 16
#define AR_DATE_LEN 12
#define AR_UID_OFF 28
#define AR_UID_LEN 6
#define AR_GID_OFF 34
#define AR_GID_LEN 6
#define AR_MODE_OFF 40
#define AR_MODE_LEN 8
#define AR_SIZE_OFF 48
#define AR_SIZE_LEN 10
#define AR_FMAG_OFF 58

// Names in the 16-byte field may have been cut to this many characters.
#define AR_TRUNCATED_NAME_LEN 15

// Reads until len bytes arrived, end of file or an error; retries EINTR.
static long ar_read_full(int fd, char *buf, size_t len) {
  size_t got = 0;
  while (got < len) {
    ssize_t n = read(fd, buf + got, len - got);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return -1;
    if (n == 0) break;
    got += (size_t)n;
  }
  return (long)got;
}

static int ar_write_full(int fd, const char *buf, size_t len) {
  size_t done = 0;
  while (done < len) {
    ssize_t n = write(fd, buf + done, len - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return -1;
    done += (size_t)n;
  }
  return 0;
}

// Copies a header field into buf as a NUL-terminated string.
static void ar_field(char *buf, const char *hdr, int off, int len) {
  memcpy(buf, hdr + off, (size_t)len);
  buf[len] = '\0';
}

// Parses a decimal field made of optional blanks, digits and trailing
// blanks; -1 when it holds anything else or no digits at all.
static long ar_decimal(const char *s) {
  while (*s == ' ') ++s;
  if (!ISDIGIT(*s)) return -1;
  long v = 0;
  while (ISDIGIT(*s)) {
    if (v > (__LONG_MAX__ - 9) / 10) return -1;
    v = v * 10 + (*s++ - '0');
  }
  while (*s == ' ') ++s;
  return *s == '\0' ? v : -1;
}

// Digits only (after the first character of a stored name).
static int ar_all_digits(const char *s) {
  if (*s == '\0') return 0;
  for (; *s; ++s)
    if (!ISDIGIT(*s)) return 0;
  return 1;
}

long ar_scan(const char *archive, ar_member_func_t function, const void *arg) {
  // Opened without blocking: a name that turns out to be a FIFO or a
  // terminal (a member pattern such as /*/*(x.o) globs device files too)
  // would otherwise wait for a writer or for input forever. Only a regular
  // file can be an archive.
  int desc;
  do desc = open(archive, O_RDONLY | O_CLOEXEC | O_NONBLOCK);
  while (desc < 0 && errno == EINTR);
  if (desc < 0) return -1;

  char *namemap = nullptr;
  long namemap_size = 0;
  char *longname = nullptr;
  long result = -2;

  char magic[SARMAG];
  struct stat st;
  if (fstat(desc, &st) != 0 || !S_ISREG(st.st_mode) || ar_read_full(desc, magic, SARMAG) != SARMAG ||
      memcmp(magic, ARMAG, SARMAG) != 0)
    goto out;

  for (long hdrpos = SARMAG;;) {
    char hdr[AR_HDR_SIZE];
    if (lseek(desc, hdrpos, SEEK_SET) < 0) goto out;
    long n = ar_read_full(desc, hdr, AR_HDR_SIZE);
    if (n == 0) {
      result = 0;
      goto out;
    }
    if (n != AR_HDR_SIZE || memcmp(hdr + AR_FMAG_OFF, ARFMAG, 2) != 0) goto out;

    char field[AR_NAME_LEN + 1];
    ar_field(field, hdr, AR_SIZE_OFF, AR_SIZE_LEN);
    long size = ar_decimal(field);
    // A size that is no number, or data running past the end of the file,
    // means a damaged or truncated archive: stop here rather than report
    // members or positions that do not exist.
    if (size < 0 || size > (long)st.st_size - hdrpos - AR_HDR_SIZE) goto out;

    ar_field(field, hdr, AR_DATE_OFF, AR_DATE_LEN);
    long date = atol(field);
    ar_field(field, hdr, AR_UID_OFF, AR_UID_LEN);
    int uid = atoi(field);
    ar_field(field, hdr, AR_GID_OFF, AR_GID_LEN);
    int gid = atoi(field);
    ar_field(field, hdr, AR_MODE_OFF, AR_MODE_LEN);
    unsigned int mode = 0;
    if (sscanf(field, "%o", &mode) != 1) mode = 0;

    char name[AR_NAME_LEN + 1];
    ar_field(name, hdr, AR_NAME_OFF, AR_NAME_LEN);
    int i = AR_NAME_LEN;
    while (i > 0 && name[i - 1] == ' ') --i;
    name[i] = '\0';

    const char *mem = name;
    int truncated = 1;
    int is_namemap = streq(name, "//") || streq(name, "ARFILENAMES/");
    if (!is_namemap && name[0] == '#' && name[1] == '1' && name[2] == '/' &&
        ar_all_digits(name + 3)) {
      // The real name follows the header and counts as member data.
      long namelen = ar_decimal(name + 3);
      if (namelen < 0 || namelen > size) goto out;
      free(longname);
      longname = static_cast<char *>(xmalloc((size_t)namelen + 1));
      if (ar_read_full(desc, longname, (size_t)namelen) != namelen) goto out;
      longname[namelen] = '\0';
      mem = longname;
      truncated = 0;
    } else if (!is_namemap && streq(name, "/")) {
      // The symbol table.
      mem = "";
    } else if (!is_namemap && namemap != nullptr && (name[0] == '/' || name[0] == ' ') &&
               ar_all_digits(name + 1)) {
      long off = ar_decimal(name + 1);
      // An offset outside the table is damage, not a name.
      if (off < 0 || off >= namemap_size) goto out;
      mem = namemap + off;
      truncated = 0;
    } else if (i > 0 && name[i - 1] == '/') {
      name[i - 1] = '\0';
    }

    long fnval = (*function)(desc, mem, truncated, hdrpos, hdrpos + AR_HDR_SIZE, size, date,
                             uid, gid, (int)mode, arg);
    if (fnval != 0) {
      result = fnval;
      goto out;
    }

    if (is_namemap) {
      // One extra NUL keeps every name in the table terminated.
      free(namemap);
      namemap = static_cast<char *>(xmalloc((size_t)size + 1));
      if (lseek(desc, hdrpos + AR_HDR_SIZE, SEEK_SET) < 0 ||
          ar_read_full(desc, namemap, (size_t)size) != size)
        goto out;
      namemap[size] = '\0';
      for (long j = 0; j < size; ++j)
        if (namemap[j] == '\n') {
          namemap[j] = '\0';
          if (j > 0 && namemap[j - 1] == '/') namemap[j - 1] = '\0';
        }
      namemap_size = size;
    }

    hdrpos += AR_HDR_SIZE + size;
    if (hdrpos % 2 != 0) ++hdrpos;
  }

out:
  free(namemap);
  free(longname);
  close(desc);
  return result;
}

// Reads len bytes at pos; retries EINTR. Async-signal-safe.
static long ar_pread_full(int fd, char *buf, size_t len, long pos) {
  size_t got = 0;
  while (got < len) {
    ssize_t n = pread(fd, buf + got, len - got, pos + (long)got);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return -1;
    if (n == 0) break;
    got += (size_t)n;
  }
  return (long)got;
}

// atol of a header field, without the library.
static long ar_date_value(const char *s) {
  while (*s == ' ' || (*s >= '\t' && *s <= '\r')) ++s;
  int negative = *s == '-';
  if (*s == '-' || *s == '+') ++s;
  long v = 0;
  while (ISDIGIT(*s)) v = v * 10 + (*s++ - '0');
  return negative ? -v : v;
}

// Whether the name stored at pos, in at most avail bytes, is want (wlen
// bytes). in_table: an entry of the long-name table, which ends at a
// newline (with a slash before it dropped); else the name ends at a NUL or
// after avail bytes.
static int ar_stored_name_is(int desc, long pos, long avail, const char *want, size_t wlen,
                             int in_table) {
  char buf[4096 + 2];
  if (wlen + 2 > sizeof buf || (long)wlen > avail) return 0;
  size_t n = (size_t)avail < wlen + 2 ? (size_t)avail : wlen + 2;
  if (ar_pread_full(desc, buf, n, pos) != (long)n || memcmp(buf, want, wlen) != 0) return 0;
  if (n == wlen) return 1;
  char next = buf[wlen];
  if (next == '\0') return 1;
  if (!in_table) return 0;
  return next == '\n' || (next == '/' && n > wlen + 1 && buf[wlen + 1] == '\n');
}

long ar_scan_member_date(const char *archive, const char *member) {
  const char *want = strrchr(member, '/');
  want = want != nullptr ? want + 1 : member;
  size_t wlen = strlen(want);
  // A table entry ends at a newline: a name holding one is never there.
  int table_names = memchr(want, '\n', wlen) == nullptr;

  int desc;
  do desc = open(archive, O_RDONLY | O_CLOEXEC | O_NONBLOCK);
  while (desc < 0 && errno == EINTR);
  if (desc < 0) return -1;

  long result = -2;
  long namemap_pos = -1, namemap_size = 0;
  char magic[SARMAG];
  struct stat st;
  if (fstat(desc, &st) != 0 || !S_ISREG(st.st_mode) ||
      ar_pread_full(desc, magic, SARMAG, 0) != SARMAG || memcmp(magic, ARMAG, SARMAG) != 0)
    goto out;

  for (long hdrpos = SARMAG;;) {
    char hdr[AR_HDR_SIZE];
    long n = ar_pread_full(desc, hdr, AR_HDR_SIZE, hdrpos);
    if (n == 0) {
      result = 0;
      goto out;
    }
    if (n != AR_HDR_SIZE || memcmp(hdr + AR_FMAG_OFF, ARFMAG, 2) != 0) goto out;

    char field[AR_NAME_LEN + 1];
    ar_field(field, hdr, AR_SIZE_OFF, AR_SIZE_LEN);
    long size = ar_decimal(field);
    if (size < 0 || size > (long)st.st_size - hdrpos - AR_HDR_SIZE) goto out;
    ar_field(field, hdr, AR_DATE_OFF, AR_DATE_LEN);
    long date = ar_date_value(field);

    char name[AR_NAME_LEN + 1];
    ar_field(name, hdr, AR_NAME_OFF, AR_NAME_LEN);
    int i = AR_NAME_LEN;
    while (i > 0 && name[i - 1] == ' ') --i;
    name[i] = '\0';

    // The same reading of the name as ar_scan's.
    int match;
    int is_namemap = streq(name, "//") || streq(name, "ARFILENAMES/");
    if (!is_namemap && name[0] == '#' && name[1] == '1' && name[2] == '/' &&
        ar_all_digits(name + 3)) {
      long namelen = ar_decimal(name + 3);
      if (namelen < 0 || namelen > size) goto out;
      match = ar_stored_name_is(desc, hdrpos + AR_HDR_SIZE, namelen, want, wlen, 0);
    } else if (!is_namemap && streq(name, "/")) {
      match = ar_name_equal(member, "", 1);
    } else if (!is_namemap && namemap_pos >= 0 && (name[0] == '/' || name[0] == ' ') &&
               ar_all_digits(name + 1)) {
      long off = ar_decimal(name + 1);
      if (off < 0 || off >= namemap_size) goto out;
      match = table_names && ar_stored_name_is(desc, namemap_pos + off, namemap_size - off, want,
                                               wlen, 1);
    } else {
      if (!is_namemap && i > 0 && name[i - 1] == '/') name[i - 1] = '\0';
      match = ar_name_equal(member, name, 1);
    }
    if (match && date != 0) {
      result = date;
      goto out;
    }

    if (is_namemap) {
      namemap_pos = hdrpos + AR_HDR_SIZE;
      namemap_size = size;
    }
    hdrpos += AR_HDR_SIZE + size;
    if (hdrpos % 2 != 0) ++hdrpos;
  }

out:
  close(desc);
  return result;
}

int ar_name_equal(const char *name, const char *mem, int truncated) {
  const char *p = strrchr(name, '/');
  if (p != nullptr) name = p + 1;
  if (truncated) return strncmp(name, mem, AR_TRUNCATED_NAME_LEN) == 0;
  return streq(name, mem);
}

static long ar_member_pos(int desc, const char *mem, int truncated, long int hdrpos,
                          long int datapos, long int size, long int date, int uid, int gid,
                          int mode, const void *name) {
  return ar_name_equal(static_cast<const char *>(name), mem, truncated) ? hdrpos : 0;
}

int ar_member_touch(const char *arname, const char *memname) {
  long pos = ar_scan(arname, ar_member_pos, memname);
  if (pos < 0) return (int)pos;
  if (pos == 0) return 1;

  int fd;
  do fd = open(arname, O_RDWR | O_CLOEXEC);
  while (fd < 0 && errno == EINTR);
  if (fd < 0) return -3;

  char hdr[AR_HDR_SIZE];
  struct stat st;
  int r;
  char digits[32];
  int ndigits;
  // Read the header and write it back unchanged: that sets the archive's
  // modification time to now, which becomes the member's date.
  if (lseek(fd, pos, SEEK_SET) < 0 || ar_read_full(fd, hdr, AR_HDR_SIZE) != AR_HDR_SIZE)
    goto fail;
  if (memcmp(hdr + AR_FMAG_OFF, ARFMAG, 2) != 0) {
    // The archive changed under us; write nothing.
    close(fd);
    return -2;
  }
  if (lseek(fd, pos, SEEK_SET) < 0 || ar_write_full(fd, hdr, AR_HDR_SIZE) != 0) goto fail;
  do r = fstat(fd, &st);
  while (r != 0 && errno == EINTR);
  if (r != 0) goto fail;

  // The date is decimal digits padded with spaces; no NUL may land in the
  // field, or other archive readers reject the header.
  ndigits = snprintf(digits, sizeof digits, "%ld", (long)st.st_mtime);
  if (ndigits <= 0 || ndigits > AR_DATE_LEN || st.st_mtime < 0) {
    errno = EOVERFLOW;
    goto fail;
  }
  memset(hdr + AR_DATE_OFF, ' ', AR_DATE_LEN);
  memcpy(hdr + AR_DATE_OFF, digits, (size_t)ndigits);
  if (lseek(fd, pos, SEEK_SET) < 0 || ar_write_full(fd, hdr, AR_HDR_SIZE) != 0) goto fail;
  if (close(fd) != 0) return -3;
  return 0;

fail : {
  int e = errno;
  close(fd);
  errno = e;
  return -3;
}
}
