// "Is this a TIFF": the one test both programs use. A file is taken for a TIFF by its
// byte-order mark alone, "II" or "MM" in its first two bytes; the viewer tries libtiff on
// such a file and libjpeg on any other, and the data tool must judge a source the same way.
// Cost: one two-byte read.
#pragma once

#include <cstddef>

// True when `bytes` (`n` of them) begin with a TIFF byte-order mark.
bool tiff_probe_bytes(const unsigned char *bytes, size_t n);

// The same for the first bytes of the file open on `fd`, read with pread at offset 0 (the
// file position does not move); false when they cannot be read.
bool tiff_probe_fd(int fd);

// The same for the file at `path`; false when it cannot be opened or read.
bool tiff_probe_path(const char *path);
