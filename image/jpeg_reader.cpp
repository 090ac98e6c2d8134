// Forward JPEG decoding with restarts. The functions that call setjmp hold no C++ object
// with a destructor, and every value they read after a longjmp lives in the heap state.
#include "jpeg_reader.h"

#include <climits>
#include <cstdlib>
#include <cstring>

#include "image_source.h"
#include "jpeg_restart.h"

// Prints the message as the standard manager would, then returns to the setjmp point.
static void jpeg_reader_error_exit(j_common_ptr cinfo) {
  (*cinfo->err->output_message)(cinfo);
  JpegErrorManager *err = reinterpret_cast<JpegErrorManager *>(cinfo->err);
  longjmp(err->jump, 1);
}

// Creates a decompression object with the error manager, not yet given a source.
static void jpeg_reader_create(JpegState *st) {
  std::memset(&st->cinfo, 0, sizeof st->cinfo);
  st->cinfo.err = jpeg_std_error(&st->err.pub);
  st->err.pub.error_exit = jpeg_reader_error_exit;
  jpeg_create_decompress(&st->cinfo);
  st->live = true;
}

// Creates and starts a decompression object on the stream at its current position.
// Must be called with st->err.jump set.
static void jpeg_reader_start(JpegState *st) {
  jpeg_reader_create(st);
  jpeg_stdio_src(&st->cinfo, st->file);
  jpeg_read_header(&st->cinfo, TRUE);
  jpeg_start_decompress(&st->cinfo);
}

static void jpeg_reader_destroy(JpegState *st) {
  if (st->live) jpeg_destroy_decompress(&st->cinfo);
  st->live = false;
}

// Starts a decoder with the jump target set; 0 done, 1 when libjpeg failed (the object
// is then destroyed). Kept apart so that the setjmp frame holds nothing but `st`.
static int jpeg_reader_start_guarded(JpegState *st) {
  if (setjmp(st->err.jump)) {
    jpeg_reader_destroy(st);
    return 1;
  }
  jpeg_reader_start(st);
  return 0;
}

JpegState *jpeg_reader_open(const char *path) {
  JpegState *st = static_cast<JpegState *>(std::calloc(1, sizeof(JpegState)));
  if (!st) return nullptr;
  st->file = std::fopen(path, "rb");
  if (!st->file || jpeg_reader_start_guarded(st) != 0) {
    jpeg_reader_close(st);
    return nullptr;
  }
  const jpeg_decompress_struct &ci = st->cinfo;
  if (ci.output_width == 0 || ci.output_height == 0 || ci.out_color_components != 3 ||
      ci.output_width > static_cast<JDIMENSION>(INT32_MAX / 3) ||
      ci.output_height > static_cast<JDIMENSION>(INT32_MAX)) {
    jpeg_reader_close(st);
    return nullptr;
  }
  st->width = static_cast<int32_t>(ci.output_width);
  st->height = static_cast<int32_t>(ci.output_height);
  st->restart = jpeg_restart_new(&st->cinfo);
  return st;
}

void jpeg_reader_close(JpegState *st) {
  if (!st) return;
  jpeg_reader_destroy(st);
  jpeg_restart_free(st->restart);
  if (st->file) std::fclose(st->file);
  std::free(st);
}

// Starts a decoder at restart interval `interval`; false when it does not give the rows
// expected (the file changed, or the markers lied), and the object is destroyed.
static bool jpeg_reader_jump(JpegState *st, int32_t interval) {
  jpeg_reader_destroy(st);
  jpeg_reader_create(st);
  jpeg_restart_attach(st->restart, &st->cinfo, fileno(st->file), interval);
  st->jumps++;
  st->first_row = interval * st->restart->rows_per_interval;
  jpeg_read_header(&st->cinfo, TRUE);
  jpeg_start_decompress(&st->cinfo);
  if (st->cinfo.output_width == static_cast<JDIMENSION>(st->width) &&
      st->cinfo.output_height == static_cast<JDIMENSION>(st->height - st->first_row) &&
      st->cinfo.out_color_components == 3)
    return true;
  jpeg_reader_destroy(st);
  return false;
}

// Brings a decoder to `row` (by a jump, a restart from the top, or going on) and decodes
// it; 0 done, 1 failed. A fatal libjpeg error lands here with the object destroyed.
static int jpeg_reader_decode_guarded(JpegState *st, uint8_t *buffer, int row) {
  if (setjmp(st->err.jump)) {
    // A decoder started at a marker is not trusted again after a fatal error: the rows
    // come from the top from now on, as a plain decoder would give them.
    if (st->first_row > 0 && st->restart) st->restart->usable = false;
    jpeg_reader_destroy(st);
    st->fatal_errors++;
    return 1;
  }
  const bool running = !st->broken && st->live;
  const int64_t position =
      running ? st->first_row + static_cast<int64_t>(st->cinfo.output_scanline) : -1;
  const int32_t interval = st->read_path == JPEG_PATH_JUMP
                               ? jpeg_restart_choose(st->restart, fileno(st->file), row, position)
                               : -1;
  bool started = interval > 0 && jpeg_reader_jump(st, interval);
  if (interval > 0 && !started) st->restart->usable = false;
  if (!started && (!running || position > row || interval > 0)) {
    // The decoder only moves forwards: a row it has passed needs a fresh start.
    jpeg_reader_destroy(st);
    std::clearerr(st->file);
    std::rewind(st->file);
    st->restarts++;
    st->first_row = 0;
    jpeg_reader_start(st);
    // The file may have changed under us; rows of another size would overrun the buffers.
    if (st->cinfo.output_width != static_cast<JDIMENSION>(st->width) ||
        st->cinfo.output_height != static_cast<JDIMENSION>(st->height) ||
        st->cinfo.out_color_components != 3) {
      jpeg_reader_destroy(st);
      return 1;
    }
  }
  const JDIMENSION y = static_cast<JDIMENSION>(row - st->first_row);
  if (st->read_path == JPEG_PATH_DECODE_SKIPPED) {
    JSAMPROW skip[16];
    for (int i = 0; i < 16; ++i) skip[i] = buffer;
    // Rows on the way are decoded over each other into the caller's buffer, 16 per call.
    while (st->cinfo.output_scanline + 16 < y) {
      JDIMENSION got = jpeg_read_scanlines(&st->cinfo, skip, 16);
      st->skip_calls++;
      st->lines_decoded += got;
      if (got == 0) break;
    }
  } else if (st->cinfo.output_scanline < y) {
    // The library passes the rows on the way with the least work it can (entropy decoding
    // only, where the upsampling needs no context from them).
    const JDIMENSION want = y - st->cinfo.output_scanline;
    const JDIMENSION got = jpeg_skip_scanlines(&st->cinfo, want);
    st->skip_calls++;
    st->lines_skipped += got;
  }
  while (st->cinfo.output_scanline <= y) {
    JSAMPROW one = buffer;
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

int jpeg_reader_read_row(JpegState *st, uint8_t *buffer, int row) {
  if (row < 0 || row >= st->height || jpeg_reader_decode_guarded(st, buffer, row) != 0) {
    st->broken = true;
    std::memset(buffer, IMAGE_GREY, static_cast<size_t>(st->width) * 3);
    return 1;
  }
  st->broken = false;
  st->last_row = row;
  return 0;
}
