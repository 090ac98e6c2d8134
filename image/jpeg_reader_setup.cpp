// Setting up libjpeg's decoder for JpegState. The function that calls setjmp keeps the
// rule in jpeg_trap.h: every value it reads after a longjmp lives in the heap state.
#include "jpeg_reader_setup.h"

#include <cstdarg>
#include <cstdio>
#include <cstring>

#include "image_source.h"

void jpeg_reader_refuse(JpegState *st, const char *format, ...) {
  if (!st->err.why || st->err.why[0]) return;
  va_list ap;
  va_start(ap, format);
  std::vsnprintf(st->err.why, IMAGE_ERROR_SIZE, format, ap);
  va_end(ap);
}

// Bytes of the coefficient buffer that libjpeg allocates for the whole image in
// jpeg_start_decompress when it cannot decode in one pass (progressive or multi-scan
// files), sized as its coefficient controller sizes it; 0 for a one-pass file.
static uint64_t jpeg_whole_image_bytes(j_decompress_ptr cinfo) {
  if (!jpeg_has_multiple_scans(cinfo) && !cinfo->buffered_image) return 0;
  uint64_t total = 0;
  for (int i = 0; i < cinfo->num_components; ++i) {
    const jpeg_component_info &c = cinfo->comp_info[i];
    const uint64_t h_samp = static_cast<uint64_t>(c.h_samp_factor);
    const uint64_t v_samp = static_cast<uint64_t>(c.v_samp_factor);
    const uint64_t w = (c.width_in_blocks + h_samp - 1) / h_samp * h_samp;
    const uint64_t h = (c.height_in_blocks + v_samp - 1) / v_samp * v_samp;
    total += w * h * sizeof(JBLOCK);
  }
  return total;
}

// Creates a decompression object with the error manager, not yet given a source.
static void jpeg_reader_create(JpegState *st) {
  std::memset(&st->cinfo, 0, sizeof st->cinfo);
  // Fatal messages are printed as libjpeg prints them; a warning means damaged data (the
  // decoder goes on with rows that are not all the file's), so the first error or warning
  // is kept as the source's reason, though the row is delivered.
  st->cinfo.err = jpeg_trap_init(&st->err, JPEG_TRAP_PRINT, st->err.why, IMAGE_ERROR_SIZE);
  jpeg_create_decompress(&st->cinfo);
  st->live = true;
}

int jpeg_reader_start(JpegState *st) {
  jpeg_reader_create(st);
  jpeg_stdio_src(&st->cinfo, st->file);
  jpeg_read_header(&st->cinfo, TRUE);
  // Refused before jpeg_start_decompress, which would decode a progressive file whole.
  if (st->cinfo.out_color_space != JCS_RGB) {
    const J_COLOR_SPACE cs = st->cinfo.jpeg_color_space;
    if (cs == JCS_GRAYSCALE) {
      jpeg_reader_refuse(st, "greyscale images are not supported");
    } else if (cs == JCS_CMYK || cs == JCS_YCCK) {
      jpeg_reader_refuse(st, "CMYK images are not supported");
    } else {
      jpeg_reader_refuse(st, "JPEG colour space %d is not supported", static_cast<int>(cs));
    }
    jpeg_reader_destroy(st);
    return 1;
  }
  const uint64_t need = jpeg_whole_image_bytes(&st->cinfo);
  if (need > st->buffer_limit) {
    const uint64_t mib = 1u << 20;
    jpeg_reader_refuse(st, "%s JPEG would need %llu MiB to decode, over the limit of %llu MiB",
                       st->cinfo.progressive_mode ? "progressive" : "multi-scan",
                       static_cast<unsigned long long>((need + mib - 1) / mib),
                       static_cast<unsigned long long>(st->buffer_limit / mib));
    jpeg_reader_destroy(st);
    return 1;
  }
  jpeg_start_decompress(&st->cinfo);
  return 0;
}

void jpeg_reader_destroy(JpegState *st) {
  if (st->live) jpeg_destroy_decompress(&st->cinfo);
  st->live = false;
}

int jpeg_reader_start_guarded(JpegState *st) {
  if (setjmp(st->err.jump)) {
    jpeg_reader_destroy(st);
    return 1;
  }
  return jpeg_reader_start(st);
}
