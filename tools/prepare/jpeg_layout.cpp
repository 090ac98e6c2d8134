// A JPEG's layout from its header, read by the header walk both programs share; the
// check of every scan through libjpeg.
#include "jpeg_layout.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include <fcntl.h>
#include <unistd.h>

#include <jpeglib.h>

#include "jpeg_header.h"
#include "jpeg_trap.h"

// libjpeg's fatal errors and its warnings (corrupt or truncated data) end the check: the
// message is kept in the trap and control jumps back.
static JpegTrap *trap_new() {
  // Zeroed so the message starts empty; freed with std::free by the caller.
  JpegTrap *t = static_cast<JpegTrap *>(std::calloc(1, sizeof(JpegTrap)));
  if (!t) return nullptr;
  // Warnings count as fatal, so truncated data fails the check rather than being decoded with
  // fill.
  jpeg_trap_init(t, JPEG_TRAP_WARNING_FATAL | JPEG_TRAP_QUIET, nullptr, 0);
  return t;
}

int jpeg_layout_read(const char *path, JpegLayout *layout) {
  // Zeroed first: a failing read leaves every field 0.
  std::memset(layout, 0, sizeof *layout);
  const int fd = open(path, O_RDONLY | O_CLOEXEC);
  if (fd < 0) return 1;
  JpegHeader h;
  const bool ok = jpeg_header_read(fd, &h, nullptr, nullptr);
  close(fd);
  if (!ok) return 1;
  JpegLayout *l = layout;
  l->width = h.width;
  l->height = h.height;
  l->components = h.components;
  l->multiple_scans = jpeg_header_multiple_scans(&h);
  // Arithmetic coding rules out single_scan even with one scan.
  l->single_scan = !l->multiple_scans && !h.arithmetic;
  l->restart_interval = static_cast<int>(h.restart_interval);
  const int mcu_width = 8 * h.max_h;
  const int mcu_height = 8 * h.max_v;
  // An MCU is 8 pixels times the largest sampling factor: width 1000 with max_h 2 gives 16-pixel
  // MCUs and 63 per row.
  l->mcus_per_row = (l->width + mcu_width - 1) / mcu_width;
  for (int c = 0; c < h.components; ++c) {
    // Blocks of component c, rounded up: width 1000, h[c] 1, max_h 2 gives 63 blocks across; each
    // block holds DCTSIZE2 coefficients.
    const long long blocks_x = (static_cast<long long>(h.width) * h.h[c] + mcu_width - 1) / mcu_width;
    const long long blocks_y = (static_cast<long long>(h.height) * h.v[c] + mcu_height - 1) / mcu_height;
    l->coefficient_bytes += blocks_x * blocks_y * DCTSIZE2 * static_cast<long long>(sizeof(JCOEF));
  }
  // With 63 MCUs per row, an interval of 126 makes this true and one of 100 false.
  l->restarts_per_row = l->restart_interval > 0 && l->mcus_per_row > 0 &&
                        l->restart_interval % l->mcus_per_row == 0;
  return 0;
}

static int read_all_scans(jpeg_decompress_struct *cinfo, JpegTrap *trap, FILE *f) {
  // libjpeg's errors jump back here through the trap and return 1; the caller destroys the
  // decompressor on both paths.
  if (setjmp(trap->jump)) return 1;
  jpeg_create_decompress(cinfo);
  jpeg_stdio_src(cinfo, f);
  jpeg_read_header(cinfo, TRUE);
  // Reading the coefficients walks every scan, so damage in a later progressive scan shows here.
  jpeg_read_coefficients(cinfo);
  jpeg_finish_decompress(cinfo);
  return 0;
}

int jpeg_check_all_scans(const char *path, PrepareError *err) {
  FILE *f = std::fopen(path, "rb");
  if (!f) return prepare_fail(err, "cannot read %s: %s", path, std::strerror(errno));
  JpegTrap *trap = trap_new();
  jpeg_decompress_struct cinfo;
  std::memset(&cinfo, 0, sizeof cinfo);
  int status = 1;
  if (!trap) {
    prepare_fail(err, "out of memory");
  } else {
    // The error manager is set before jpeg_create_decompress, which uses it.
    cinfo.err = &trap->pub;
    status = read_all_scans(&cinfo, trap, f);
    // The trap kept libjpeg's message for this error text.
    if (status) prepare_fail(err, "cannot read %s: %s", path, trap->message);
    jpeg_destroy_decompress(&cinfo);
  }
  std::free(trap);
  std::fclose(f);
  return status;
}
