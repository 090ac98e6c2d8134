// The JPEG and TIFF encoders behind MapWriter, with libjpeg's and libtiff's errors trapped.
#include "map_writer.h"

#include <cerrno>
#include <cstdarg>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include <unistd.h>

#include <jpeglib.h>
#include <tiffio.h>

#include "index_segment.h"
#include "jpeg_trap.h"

// libjpeg reports a fatal error (a failed write among them) through error_exit, which
// by default ends the process; the trap keeps the message and jumps back instead.
// Warnings are printed as libjpeg prints them.
struct JpegSink {
  jpeg_compress_struct cinfo;
  JpegTrap trap;
  FILE *out;
};

// The reason of a failed libtiff call: the system's, else libtiff's own message.
static const char *tiff_failure(const MapWriter *mw, int saved_errno) {
  if (saved_errno) return std::strerror(saved_errno);
  return mw->tiff_error[0] ? mw->tiff_error : "libtiff write failed";
}

const char *map_compression_name(int compression) {
  switch (compression) {
    case MAP_TIFF_NONE: return "none";
    case MAP_TIFF_DEFLATE: return "deflate";
    case MAP_TIFF_LZW: return "lzw";
    case MAP_TIFF_ZSTD: return "zstd";
    default: return "unknown";
  }
}

// Each libjpeg call sits in its own small function with its own setjmp (the rule is in
// jpeg_trap.h).
static int jpeg_sink_start(JpegSink *s, int width, int height, int quality) {
  s->cinfo.err = jpeg_trap_init(&s->trap, 0, nullptr, 0);
  if (setjmp(s->trap.jump)) return 1;
  jpeg_create_compress(&s->cinfo);
  jpeg_stdio_dest(&s->cinfo, s->out);
  s->cinfo.image_width = static_cast<JDIMENSION>(width);
  s->cinfo.image_height = static_cast<JDIMENSION>(height);
  s->cinfo.input_components = 3;
  s->cinfo.in_color_space = JCS_RGB;
  // Defaults give a baseline, single-scan file with standard Huffman tables: optimised
  // tables or progressive scans would make libjpeg hold the whole image.
  jpeg_set_defaults(&s->cinfo);
  s->cinfo.optimize_coding = FALSE;
  // A marker at the start of every MCU row, for a few bytes per row: should the stored
  // index not fit the file (it was edited), the viewer's own index finds any row by a
  // byte scan for markers instead of walking the codes from the top, and damage in the
  // data stays within its row for libjpeg too.
  s->cinfo.restart_in_rows = 1;
  jpeg_set_quality(&s->cinfo, quality, TRUE);
  jpeg_start_compress(&s->cinfo, TRUE);
  // Room for the entropy index, filled in likewise.
  index_segment_reserve(&s->cinfo);
  return 0;
}

static int jpeg_sink_row(JpegSink *s, const uint8_t *row) {
  if (setjmp(s->trap.jump)) return 1;
  JSAMPROW p = const_cast<JSAMPROW>(row);
  jpeg_write_scanlines(&s->cinfo, &p, 1);
  return 0;
}

static int jpeg_sink_finish(JpegSink *s) {
  if (setjmp(s->trap.jump)) return 1;
  jpeg_finish_compress(&s->cinfo);
  return 0;
}

static void jpeg_sink_free(JpegSink *s) {
  if (!s) return;
  jpeg_destroy_compress(&s->cinfo);
  if (s->out) std::fclose(s->out);
  std::free(s);
}

static int open_jpeg(MapWriter *mw, PrepareError *err) {
  JpegSink *s = static_cast<JpegSink *>(std::calloc(1, sizeof(JpegSink)));
  if (!s) return prepare_fail(err, "out of memory");
  const int fd = dup(mw->file.fd);
  s->out = fd >= 0 ? fdopen(fd, "wb") : nullptr;
  if (!s->out) {
    if (fd >= 0) close(fd);
    std::free(s);
    return prepare_fail(err, "cannot write %s: %s", mw->file.final_path, std::strerror(errno));
  }
  mw->jpeg = s;
  if (jpeg_sink_start(s, mw->width, mw->height, mw->enc.quality))
    return prepare_fail(err, "cannot write %s: %s", mw->file.final_path, s->trap.message);
  return 0;
}

static int open_tiff(MapWriter *mw, PrepareError *err) {
  uint16_t scheme = COMPRESSION_NONE;
  if (mw->enc.compression == MAP_TIFF_DEFLATE) scheme = COMPRESSION_ADOBE_DEFLATE;
  if (mw->enc.compression == MAP_TIFF_LZW) scheme = COMPRESSION_LZW;
  if (mw->enc.compression == MAP_TIFF_ZSTD) scheme = COMPRESSION_ZSTD;
  if (!TIFFIsCODECConfigured(scheme))
    return prepare_fail(err, "this libtiff cannot write %s compression",
                        map_compression_name(mw->enc.compression));
  // libtiff closes the descriptor it is given, so it gets a copy of its own.
  const int fd = dup(mw->file.fd);
  if (fd < 0) return prepare_fail(err, "cannot write %s: %s", mw->file.final_path, std::strerror(errno));
  // A classic TIFF addresses at most 4 GiB; an uncompressed 21600 x 10800 map is 700 MB.
  TIFF *t = tiff_open_fd(fd, mw->file.temp_path, "w", mw->tiff_error, TIFF_ECHO_WARNINGS);
  if (!t) {
    close(fd);
    return prepare_fail(err, "cannot write %s: %s", mw->file.final_path, tiff_failure(mw, 0));
  }
  mw->tiff = t;
  TIFFSetField(t, TIFFTAG_IMAGEWIDTH, static_cast<uint32_t>(mw->width));
  TIFFSetField(t, TIFFTAG_IMAGELENGTH, static_cast<uint32_t>(mw->height));
  TIFFSetField(t, TIFFTAG_BITSPERSAMPLE, static_cast<uint16_t>(8));
  TIFFSetField(t, TIFFTAG_SAMPLESPERPIXEL, static_cast<uint16_t>(3));
  TIFFSetField(t, TIFFTAG_PHOTOMETRIC, static_cast<uint16_t>(PHOTOMETRIC_RGB));
  TIFFSetField(t, TIFFTAG_PLANARCONFIG, static_cast<uint16_t>(PLANARCONFIG_CONTIG));
  TIFFSetField(t, TIFFTAG_ORIENTATION, static_cast<uint16_t>(ORIENTATION_TOPLEFT));
  TIFFSetField(t, TIFFTAG_COMPRESSION, scheme);
  // Tiles: a view decodes the tiles it shows and no other column of its rows.
  TIFFSetField(t, TIFFTAG_TILEWIDTH, static_cast<uint32_t>(MAP_TIFF_TILE));
  TIFFSetField(t, TIFFTAG_TILELENGTH, static_cast<uint32_t>(MAP_TIFF_TILE));
  const size_t row_bytes = static_cast<size_t>(mw->width) * 3;
  mw->band = static_cast<uint8_t *>(std::calloc(MAP_TIFF_TILE, row_bytes));
  mw->tile = static_cast<uint8_t *>(std::malloc(static_cast<size_t>(MAP_TIFF_TILE) * MAP_TIFF_TILE * 3));
  if (!mw->band || !mw->tile) return prepare_fail(err, "out of memory");
  if (scheme != COMPRESSION_NONE)
    TIFFSetField(t, TIFFTAG_PREDICTOR, static_cast<uint16_t>(PREDICTOR_HORIZONTAL));
  // Deflate at its fastest level: 4 times quicker than the default on a 700 MB map, for
  // files about a tenth larger.
  if (scheme == COMPRESSION_ADOBE_DEFLATE) TIFFSetField(t, TIFFTAG_ZIPQUALITY, 1);
  // ZSTD's own fast level: smaller than Deflate's and quicker to decode.
  if (scheme == COMPRESSION_ZSTD) TIFFSetField(t, TIFFTAG_ZSTD_LEVEL, 3);
  TIFFSetField(t, TIFFTAG_SOFTWARE, "mundoscope-prepare");
  return 0;
}

// Writes the tiles of the band whose last row, row `done` - 1, was just added. The parts of the edge tiles
// outside the image repeat its last column and row, which compresses to almost nothing.
static int write_band(MapWriter *mw, int done, PrepareError *err) {
  const int top = (done - 1) / MAP_TIFF_TILE * MAP_TIFF_TILE;
  const int rows = done - top;
  const size_t row_bytes = static_cast<size_t>(mw->width) * 3;
  const size_t tile_row = static_cast<size_t>(MAP_TIFF_TILE) * 3;
  for (int x0 = 0; x0 < mw->width; x0 += MAP_TIFF_TILE) {
    const int cols = mw->width - x0 < MAP_TIFF_TILE ? mw->width - x0 : MAP_TIFF_TILE;
    for (int r = 0; r < MAP_TIFF_TILE; ++r) {
      const uint8_t *from = mw->band + row_bytes * static_cast<size_t>(r < rows ? r : rows - 1) +
                            static_cast<size_t>(x0) * 3;
      uint8_t *to = mw->tile + tile_row * static_cast<size_t>(r);
      std::memcpy(to, from, static_cast<size_t>(cols) * 3);
      for (int c = cols; c < MAP_TIFF_TILE; ++c) std::memcpy(to + c * 3, from + (cols - 1) * 3, 3);
    }
    const uint32_t tile = TIFFComputeTile(mw->tiff, static_cast<uint32_t>(x0),
                                          static_cast<uint32_t>(top), 0, 0);
    errno = 0;
    if (TIFFWriteEncodedTile(mw->tiff, tile, mw->tile,
                             static_cast<tmsize_t>(tile_row) * MAP_TIFF_TILE) < 0)
      return prepare_fail(err, "cannot write %s: %s", mw->file.final_path, tiff_failure(mw, errno));
  }
  return 0;
}

static void free_tiff_buffers(MapWriter *mw) {
  std::free(mw->band);
  std::free(mw->tile);
  mw->band = nullptr;
  mw->tile = nullptr;
}

void map_writer_clear(MapWriter *mw) {
  std::memset(mw, 0, sizeof *mw);
  mw->file.fd = -1;
  mw->file.slot = -1;
}

int map_writer_open(MapWriter *mw, const char *final_path, int width, int height,
                    const MapEncoding *enc, PrepareError *err) {
  map_writer_clear(mw);
  mw->width = width;
  mw->height = height;
  mw->enc = *enc;
  if (width < 1 || height < 1 || width > INT32_MAX / 3)
    return prepare_fail(err, "bad output size %d x %d", width, height);
  if (enc->format == MAP_FORMAT_JPEG && (width > JPEG_MAX_DIMENSION || height > JPEG_MAX_DIMENSION))
    return prepare_fail(err, "a JPEG cannot be %d x %d pixels", width, height);
  if (enc->format == MAP_FORMAT_JPEG && (enc->quality < 1 || enc->quality > 100))
    return prepare_fail(err, "JPEG quality must be 1 to 100, not %d", enc->quality);
  if (enc->format != MAP_FORMAT_JPEG && enc->format != MAP_FORMAT_TIFF)
    return prepare_fail(err, "unknown output format");
  if (temp_file_create(&mw->file, final_path, err)) return 1;
  const int status = enc->format == MAP_FORMAT_JPEG ? open_jpeg(mw, err) : open_tiff(mw, err);
  if (status) map_writer_discard(mw);
  return status;
}

int map_writer_write_row(MapWriter *mw, const uint8_t *row, PrepareError *err) {
  if (mw->rows_written >= mw->height) return prepare_fail(err, "too many rows for %s", mw->file.final_path);
  if (mw->jpeg) {
    if (jpeg_sink_row(mw->jpeg, row))
      return prepare_fail(err, "cannot write %s: %s", mw->file.final_path, mw->jpeg->trap.message);
  } else if (mw->tiff) {
    const size_t row_bytes = static_cast<size_t>(mw->width) * 3;
    std::memcpy(mw->band + row_bytes * static_cast<size_t>(mw->rows_written % MAP_TIFF_TILE), row,
                row_bytes);
    const int done = mw->rows_written + 1;
    if ((done % MAP_TIFF_TILE == 0 || done == mw->height) && write_band(mw, done, err)) return 1;
  } else {
    return prepare_fail(err, "%s is not open", mw->file.final_path);
  }
  ++mw->rows_written;
  return 0;
}

int map_writer_finish(MapWriter *mw, PrepareError *err) {
  if (mw->rows_written != mw->height)
    return prepare_fail(err, "%s: only %d of %d rows written", mw->file.final_path,
                        mw->rows_written, mw->height);
  int status = 0;
  if (mw->jpeg) {
    JpegSink *s = mw->jpeg;
    if (jpeg_sink_finish(s))
      status = prepare_fail(err, "cannot write %s: %s", mw->file.final_path, s->trap.message);
    if (std::fflush(s->out) != 0 || std::ferror(s->out))
      status = prepare_fail(err, "cannot write %s: %s", mw->file.final_path, std::strerror(errno));
    jpeg_sink_free(s);
    mw->jpeg = nullptr;
    if (status == 0 && index_segment_fill(mw->file.fd, mw->file.final_path, true, err)) status = 1;
  } else if (mw->tiff) {
    errno = 0;
    if (TIFFFlush(mw->tiff) != 1)
      status = prepare_fail(err, "cannot write %s: %s", mw->file.final_path, tiff_failure(mw, errno));
    TIFFClose(mw->tiff);
    mw->tiff = nullptr;
  }
  free_tiff_buffers(mw);
  if (temp_file_close(&mw->file, err)) status = 1;
  return status;
}

void map_writer_discard(MapWriter *mw) {
  if (mw->jpeg) {
    // Abandon the compressor without finishing: nothing more reaches the file.
    jpeg_sink_free(mw->jpeg);
    mw->jpeg = nullptr;
  }
  if (mw->tiff) {
    // Closing flushes what is buffered; after a failed write that fails again, quietly
    // (the handle's errors are kept, not printed).
    TIFFClose(mw->tiff);
    mw->tiff = nullptr;
  }
  free_tiff_buffers(mw);
  temp_file_discard(&mw->file);
}
