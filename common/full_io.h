// Whole reads and writes on a descriptor. read(2), write(2) and their positioned forms may
// move fewer bytes than asked, and fail with EINTR when a signal handler ran (one
// installed without SA_RESTART, or on a slow device); every caller wants "all of it or a
// failure", so the loop lives here once. Cost: one system call per partial transfer.
#pragma once

#include <cstddef>
#include <cstdint>

// Reads exactly n bytes at offset off (pread; the file offset is left alone). False on
// an error, or when the file ends first (errno is then 0).
bool read_full_at(int fd, void *buf, size_t n, int64_t off);

// Reads up to n bytes at offset off (pread), fewer only where the file ends. Returns the
// bytes read, 0 at the end, -1 with errno set on an error.
int64_t read_up_to_at(int fd, void *buf, size_t n, int64_t off);

// Writes exactly n bytes at offset off (pwrite). False with errno set on an error.
bool write_full_at(int fd, const void *buf, size_t n, int64_t off);

// Writes exactly n bytes at the file offset (write). False with errno set on an error.
bool write_full(int fd, const void *buf, size_t n);
