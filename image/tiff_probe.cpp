// The TIFF byte-order mark test.
#include "tiff_probe.h"

#include <cstdio>

#include <unistd.h>

#include "full_io.h"

bool tiff_probe_bytes(const unsigned char *bytes, size_t n) {
  // Both bytes must match and be 'I' or 'M'; fewer than two bytes is never a TIFF.
  return n >= 2 && bytes[0] == bytes[1] && (bytes[0] == 'I' || bytes[0] == 'M');
}

bool tiff_probe_fd(int fd) {
  unsigned char mark[2] = {0, 0};
  return read_full_at(fd, mark, 2, 0) && tiff_probe_bytes(mark, 2);
}

bool tiff_probe_path(const char *path) {
  FILE *f = std::fopen(path, "rb");
  if (!f) return false;
  unsigned char mark[2] = {0, 0};
  // A file shorter than two bytes gives n below 2, which the byte test rejects.
  const size_t n = std::fread(mark, 1, 2, f);
  std::fclose(f);
  return tiff_probe_bytes(mark, n);
}
