// The JPEG reader: rows through the entropy index where the file has one, else libjpeg's
// forward decoder, restarted from the top for a row it has passed. The function that
// calls setjmp keeps the rule in jpeg_trap.h: every value it reads after a longjmp lives
// in the heap state.
#include "jpeg_reader.h"

#include <sys/stat.h>

#include <climits>
#include <cstdlib>
#include <cstring>

#include "image_source.h"
#include "jpeg_reader_setup.h"
#include "jpeg_window.h"
#include "row_arena.h"

// True when the file's size or modification time differ from those last seen (which are
// then kept). A file rewritten in place while open holds other data where the index
// points, and the decoder's read-ahead is of the old bytes.
static bool jpeg_reader_file_changed(JpegState *st) {
  struct stat sb;
  if (fstat(fileno(st->file), &sb) != 0) return false;
  const int64_t size = static_cast<int64_t>(sb.st_size);
  const int64_t mtime = static_cast<int64_t>(sb.st_mtim.tv_sec) * 1000000000 + sb.st_mtim.tv_nsec;
  if (size == st->file_size && mtime == st->file_mtime_ns) return false;
  st->file_size = size;
  st->file_mtime_ns = mtime;
  return true;
}

// After a file change nothing found in the old file holds: the index is no longer used,
// nor kept for the new file, and libjpeg's decoder starts again from the top.
static void jpeg_reader_put_index_aside(JpegState *st) {
  if (st->window) {
    st->window->broken = true;
    st->window->cache_min_mcus = UINT64_MAX;
  }
  st->broken = true;
}

// The index reads the file only to make a new band, a few per view: then, and not at
// every row, the file is checked. A band made from a changed file is not used.
static bool jpeg_reader_new_band_changed(JpegState *st) {
  if (st->window->bands == st->bands_checked) return false;
  st->bands_checked = st->window->bands;
  if (!jpeg_reader_file_changed(st)) return false;
  jpeg_reader_put_index_aside(st);
  return true;
}

JpegState *jpeg_reader_open(FILE *file, char *why, uint32_t buffer_limit) {
  JpegState *st = static_cast<JpegState *>(std::calloc(1, sizeof(JpegState)));
  if (!st) {
    std::fclose(file);
    return nullptr;
  }
  st->file = file;
  st->err.why = why;
  st->buffer_limit = buffer_limit;
  if (jpeg_reader_start_guarded(st) != 0) {
    jpeg_reader_close(st);
    return nullptr;
  }
  const jpeg_decompress_struct &ci = st->cinfo;
  if (ci.output_width == 0 || ci.output_height == 0 || ci.out_color_components != 3 ||
      ci.output_width > static_cast<JDIMENSION>(INT32_MAX / 3) ||
      ci.output_height > static_cast<JDIMENSION>(INT32_MAX)) {
    jpeg_reader_refuse(st, "%d components of %u x %u pixels are not supported",
                       ci.out_color_components, ci.output_width, ci.output_height);
    jpeg_reader_close(st);
    return nullptr;
  }
  st->width = static_cast<int32_t>(ci.output_width);
  st->height = static_cast<int32_t>(ci.output_height);
  st->read_path = JPEG_PATH_INDEX;
  if (!jpeg_has_multiple_scans(&st->cinfo) && !st->cinfo.progressive_mode && !st->cinfo.arith_code)
    st->window = jpeg_window_new(fileno(file));
  jpeg_reader_file_changed(st);
  return st;
}

void jpeg_reader_close(JpegState *st) {
  if (!st) return;
  jpeg_reader_destroy(st);
  jpeg_window_free(st->window);
  if (st->file) std::fclose(st->file);
  std::free(st);
}

// Brings a decoder to `row` (by a restart from the top, or going on) and decodes it; 0
// done, 1 failed. A fatal libjpeg error lands here with the object destroyed.
static int jpeg_reader_decode_guarded(JpegState *st, uint8_t *buffer, int row) {
  if (setjmp(st->err.jump)) {
    jpeg_reader_destroy(st);
    st->fatal_errors++;
    return 1;
  }
  const bool running = !st->broken && st->live;
  if (!running || static_cast<int64_t>(st->cinfo.output_scanline) > row) {
    // The decoder only moves forwards: a row it has passed needs a fresh start.
    jpeg_reader_destroy(st);
    std::clearerr(st->file);
    std::rewind(st->file);
    st->restarts++;
    if (jpeg_reader_start(st) != 0) return 1;
    // The file may have changed under us; rows of another size would overrun the buffers.
    if (st->cinfo.output_width != static_cast<JDIMENSION>(st->width) ||
        st->cinfo.output_height != static_cast<JDIMENSION>(st->height) ||
        st->cinfo.out_color_components != 3) {
      jpeg_reader_refuse(st, "image changed to %u x %u pixels while open",
                         st->cinfo.output_width, st->cinfo.output_height);
      jpeg_reader_destroy(st);
      return 1;
    }
  }
  uint8_t *const out = buffer;
  const JDIMENSION y = static_cast<JDIMENSION>(row);
  if (st->read_path == JPEG_PATH_DECODE_SKIPPED) {
    JSAMPROW skip[16];
    for (int i = 0; i < 16; ++i) skip[i] = out;
    // Rows on the way are decoded over each other into the caller's buffer, 16 per call.
    while (st->cinfo.output_scanline + 16 < y) {
      JDIMENSION got = jpeg_read_scanlines(&st->cinfo, skip, 16);
      st->skip_calls++;
      st->lines_decoded += got;
      if (got == 0) break;
    }
  } else if (st->cinfo.output_scanline < y) {
    // libjpeg-turbo 2.1 skips wrongly when a skip does not begin on a row group (of
    // max_v_samp_factor rows): the rows up to the next group are decoded instead.
    const JDIMENSION group = static_cast<JDIMENSION>(st->cinfo.max_v_samp_factor);
    while (group > 1 && st->cinfo.output_scanline % group != 0 && st->cinfo.output_scanline < y) {
      JSAMPROW one = out;
      const JDIMENSION got = jpeg_read_scanlines(&st->cinfo, &one, 1);
      st->single_calls++;
      st->lines_decoded += got;
      if (got == 0) {
        jpeg_reader_destroy(st);
        return 1;
      }
    }
  }
  if (st->read_path != JPEG_PATH_DECODE_SKIPPED && st->cinfo.output_scanline < y) {
    // The library passes the rows on the way with the least work it can (entropy decoding
    // only, where the upsampling needs no context from them).
    const JDIMENSION want = y - st->cinfo.output_scanline;
    const JDIMENSION got = jpeg_skip_scanlines(&st->cinfo, want);
    st->skip_calls++;
    st->lines_skipped += got;
  }
  while (st->cinfo.output_scanline <= y) {
    JSAMPROW one = out;
    JDIMENSION got = jpeg_read_scanlines(&st->cinfo, &one, 1);
    st->single_calls++;
    st->lines_decoded += got;
    if (got == 0) {
      // Neither source ever suspends, so the decoder is stuck.
      jpeg_reader_destroy(st);
      return 1;
    }
  }
  return 0;
}

// Decodes the whole of `row` with libjpeg's decoder; 1 on failure, the row grey.
static int jpeg_reader_read_whole(JpegState *st, uint8_t *buffer, int row, int32_t *begin,
                                  int32_t *end) {
  *begin = 0;
  *end = st->width;
  row_arena_populate(buffer, static_cast<size_t>(st->width) * 3);
  if (row < 0 || row >= st->height || jpeg_reader_decode_guarded(st, buffer, row) != 0) {
    st->broken = true;
    std::memset(buffer, IMAGE_GREY, static_cast<size_t>(st->width) * 3);
    return 1;
  }
  st->broken = false;
  st->last_row = row;
  return 0;
}

int jpeg_reader_read_more(JpegState *st, uint8_t *buffer, int row, int32_t need_begin,
                          int32_t need_end, int32_t held_begin, int32_t held_end,
                          int32_t *begin, int32_t *end) {
  if (st->window && st->read_path == JPEG_PATH_INDEX && row >= 0 && row < st->height) {
    if (need_begin < 0) need_begin = 0;
    if (need_end > st->width) need_end = st->width;
    if (need_begin >= need_end) {
      need_begin = 0;
      need_end = st->width;
    }
    // Only the part next to the held columns, when the held ones meet the needed ones.
    int32_t miss_begin = need_begin, miss_end = need_end;
    const bool meets = held_begin < held_end && held_begin <= need_end && held_end >= need_begin;
    if (meets && need_begin >= held_begin) miss_begin = held_end;
    if (meets && need_end <= held_end) miss_end = held_begin;
    if (miss_begin >= miss_end) {  // wanted on both sides: all of it
      miss_begin = need_begin;
      miss_end = need_end;
    }
    int32_t b = 0, e = 0;
    if (jpeg_window_read(st->window, buffer, row, miss_begin, miss_end, st->rows_hint, &b, &e) == 0 &&
        !jpeg_reader_new_band_changed(st)) {
      if (meets && b <= held_end && e >= held_begin) {
        if (held_begin < b) b = held_begin;
        if (held_end > e) e = held_end;
      }
      st->last_row = row;
      *begin = b;
      *end = e;
      return 0;
    }
  }
  // libjpeg's decoder reads the file at every row: a slow path, where one fstat is cheap.
  if (jpeg_reader_file_changed(st)) jpeg_reader_put_index_aside(st);
  return jpeg_reader_read_whole(st, buffer, row, begin, end);
}
