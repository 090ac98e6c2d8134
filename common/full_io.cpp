// Whole reads and writes, retried on EINTR and partial transfers.
#include "full_io.h"

#include <cerrno>

#include <unistd.h>

// Each pread starts at off plus the bytes already read, so with n=100 and a first call returning
// 60, the second asks for 40 bytes at off+60.
int64_t read_up_to_at(int fd, void *buf, size_t n, int64_t off) {
  auto *p = static_cast<unsigned char *>(buf);
  size_t done = 0;
  while (done < n) {
    const ssize_t got = pread(fd, p + done, n - done, static_cast<off_t>(off + done));
    // A signal interrupted the call before any byte moved, so it is simply asked again.
    if (got < 0 && errno == EINTR) continue;
    if (got < 0) return -1;
    // Zero means the file ended: the shorter count is returned as success, not as an error.
    if (got == 0) break;
    done += static_cast<size_t>(got);
  }
  return static_cast<int64_t>(done);
}

bool read_full_at(int fd, void *buf, size_t n, int64_t off) {
  const int64_t got = read_up_to_at(fd, buf, n, off);
  if (got < 0) return false;
  // A -1 above keeps pread's errno, so callers tell an I/O error from a short file by errno being
  // 0.
  if (static_cast<size_t>(got) < n) {
    errno = 0;  // the file ended first
    return false;
  }
  return true;
}

bool write_full_at(int fd, const void *buf, size_t n, int64_t off) {
  const auto *p = static_cast<const unsigned char *>(buf);
  while (n > 0) {
    const ssize_t put = pwrite(fd, p, n, static_cast<off_t>(off));
    if (put < 0 && errno == EINTR) continue;
    // A write that takes zero bytes would loop forever, so it counts as a failure.
    if (put <= 0) {
      if (put == 0) errno = EIO;  // no progress: a device that takes nothing
      return false;
    }
    p += put;
    off += put;
    n -= static_cast<size_t>(put);
  }
  return true;
}

bool write_full(int fd, const void *buf, size_t n) {
  const auto *p = static_cast<const unsigned char *>(buf);
  while (n > 0) {
    // Unlike write_full_at, this uses and advances the descriptor's own file offset.
    const ssize_t put = write(fd, p, n);
    if (put < 0 && errno == EINTR) continue;
    if (put <= 0) {
      if (put == 0) errno = EIO;
      return false;
    }
    p += put;
    n -= static_cast<size_t>(put);
  }
  return true;
}
