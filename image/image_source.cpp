// Opening and closing an ImageSource: format recognition by the first two bytes,
// validation of the header, and the record with its empty row store.
#include "image_source.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdarg>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include <tiffio.h>

#include "inflate_points.h"
#include "jpeg_reader.h"
#include "read_failures.h"
#include "row_arena.h"
#include "row_index.h"
#include "tiff_open.h"
#include "tiff_probe.h"
#include "tiff_strips.h"
#include "tiff_tiles.h"

static_assert(int(IMAGE_ERROR_SIZE) == int(TIFF_MESSAGE_SIZE), "libtiff's first error is kept as the reason");

// Keeps our own reason for a failure, unless an earlier one is there.
static void image_source_refuse(ImageSource *src, const char *format, ...)
    __attribute__((format(printf, 2, 3)));
static void image_source_refuse(ImageSource *src, const char *format, ...) {
  if (src->error[0]) return;
  va_list ap;
  va_start(ap, format);
  std::vsnprintf(src->error, sizeof src->error, format, ap);
  va_end(ap);
}

// Only interleaved 8-bit RGB is read row by row as the library delivers it; anything else
// would come out as the wrong colours or overrun a row buffer. Null when the file is such,
// else why not.
static const char *tiff_not_plain_rgb(TIFF *tiff, uint32_t width, char *text, size_t size) {
  uint16_t bits = 0, samples = 0, planar = 0, photometric = 0;
  if (TIFFGetField(tiff, TIFFTAG_BITSPERSAMPLE, &bits) != 1) return "no BitsPerSample tag";
  if (bits != 8) {
    std::snprintf(text, size, "%u-bit samples are not supported", bits);
    return text;
  }
  if (TIFFGetField(tiff, TIFFTAG_PHOTOMETRIC, &photometric) != 1)
    return "no PhotometricInterpretation tag";
  switch (photometric) {
    case PHOTOMETRIC_RGB: break;
    case PHOTOMETRIC_MINISBLACK:
    case PHOTOMETRIC_MINISWHITE: return "greyscale images are not supported";
    case PHOTOMETRIC_PALETTE: return "palette images are not supported";
    case PHOTOMETRIC_SEPARATED: return "CMYK images are not supported";
    case PHOTOMETRIC_YCBCR: {
      // libtiff's JPEG codec converts YCbCr to RGB itself (JPEGCOLORMODE_RGB, set at open).
      uint16_t compression = COMPRESSION_NONE;
      TIFFGetFieldDefaulted(tiff, TIFFTAG_COMPRESSION, &compression);
      if (compression == COMPRESSION_JPEG) break;
      return "YCbCr TIFF images are not supported";
    }
    default:
      std::snprintf(text, size, "photometric interpretation %u is not supported", photometric);
      return text;
  }
  if (TIFFGetField(tiff, TIFFTAG_SAMPLESPERPIXEL, &samples) != 1 || samples != 3) {
    std::snprintf(text, size, "%u samples per pixel are not supported", samples);
    return text;
  }
  TIFFGetFieldDefaulted(tiff, TIFFTAG_PLANARCONFIG, &planar);
  if (planar != PLANARCONFIG_CONTIG) return "separate colour planes are not supported";
  if (TIFFScanlineSize64(tiff) != static_cast<uint64_t>(width) * 3)
    return "scanlines are not 3 bytes per pixel";
  return nullptr;
}

// Sets up the empty row store of a record whose error is already set up; false when a
// size does not fit, passes the height limit, or memory is short (the reason kept).
static bool image_source_init(ImageSource *src, int32_t kind, uint32_t width,
                              uint32_t height) {
  if (width == 0 || height == 0) {
    image_source_refuse(src, "image size %u x %u is not supported", width, height);
    return false;
  }
  if (width > static_cast<uint32_t>(IMAGE_MAX_WIDTH)) {
    image_source_refuse(src, "image width %u exceeds the limit of %d columns", width,
                        static_cast<int>(IMAGE_MAX_WIDTH));
    return false;
  }
  // The slot array is allocated for every row before any is read.
  if (height > static_cast<uint32_t>(IMAGE_MAX_HEIGHT)) {
    image_source_refuse(src, "image height %u exceeds the limit of %d rows", height,
                        static_cast<int>(IMAGE_MAX_HEIGHT));
    return false;
  }
  src->rows = static_cast<RowSlot *>(std::calloc(height, sizeof(RowSlot)));
  src->spare_rows = static_cast<uint8_t **>(std::calloc(IMAGE_SPARE_SLOTS, sizeof(uint8_t *)));
  src->cached = row_index_new(static_cast<int32_t>(height));
  if (!src->rows || !src->spare_rows || !src->cached) {
    row_index_free(src->cached);
    std::free(src->rows);
    std::free(src->spare_rows);
    src->rows = nullptr;
    src->spare_rows = nullptr;
    image_source_refuse(src, "out of memory");
    return false;
  }
  src->kind = kind;
  src->width = static_cast<int32_t>(width);
  src->height = static_cast<int32_t>(height);
  src->row_bytes = static_cast<int32_t>(width * 3);
  src->want_begin = 0;
  src->want_end = src->width;
  return true;
}

static bool image_source_open_tiff(ImageSource *src, TIFF *tiff) {
  src->tiff = tiff;
  uint32_t width = 0, height = 0;
  TIFFGetField(tiff, TIFFTAG_IMAGEWIDTH, &width);
  TIFFGetField(tiff, TIFFTAG_IMAGELENGTH, &height);
  uint16_t compression = COMPRESSION_NONE, photometric = 0;
  TIFFGetFieldDefaulted(tiff, TIFFTAG_COMPRESSION, &compression);
  if (compression == COMPRESSION_JPEG &&
      TIFFGetField(tiff, TIFFTAG_PHOTOMETRIC, &photometric) == 1 &&
      photometric == PHOTOMETRIC_YCBCR)
    TIFFSetField(tiff, TIFFTAG_JPEGCOLORMODE, JPEGCOLORMODE_RGB);
  char text[IMAGE_ERROR_SIZE];
  if (const char *why = tiff_not_plain_rgb(tiff, width, text, sizeof text)) {
    image_source_refuse(src, "%s", why);
    return false;
  }
  if (!image_source_init(src, IMAGE_KIND_TIFF, width, height)) return false;
  src->tiff_next_row = -1;
  if (TIFFIsTiled(tiff)) {
    src->tiff_tiles = tiff_tiles_new(tiff, src->width, src->height, text, sizeof text);
    if (!src->tiff_tiles) image_source_refuse(src, "%s", text);
    return src->tiff_tiles != nullptr;
  }
  uint32_t strip_rows = 0;
  TIFFGetFieldDefaulted(tiff, TIFFTAG_ROWSPERSTRIP, &strip_rows);
  if (compression != COMPRESSION_NONE) {
    const uint32_t h = static_cast<uint32_t>(src->height);
    src->tiff_strip_rows = static_cast<int32_t>(strip_rows == 0 || strip_rows > h ? h : strip_rows);
  }
  src->tiff_strips = tiff_strips_new(tiff, src->height, src->row_bytes);
  if (!src->tiff_strips)
    src->inflate_points = inflate_points_new(tiff, src->height, src->row_bytes, src->error);
  // Access points remember a failed stream themselves; scanline reading needs the record.
  if (!src->tiff_strips && !src->inflate_points) {
    src->tiff_failures = read_failures_new(src->height, static_cast<int32_t>(
        strip_rows > static_cast<uint32_t>(src->height) ? 0 : strip_rows));
    if (!src->tiff_failures) {
      image_source_refuse(src, "out of memory");
      return false;
    }
  }
  return true;
}

static bool image_source_open_jpeg(ImageSource *src, FILE *file) {
  src->jpeg = jpeg_reader_open(file, src->error, src->hard_limit);
  if (!src->jpeg) return false;
  return image_source_init(src, IMAGE_KIND_JPEG, static_cast<uint32_t>(src->jpeg->width),
                           static_cast<uint32_t>(src->jpeg->height));
}

// Opens the file for reading only if it is a regular file. O_NONBLOCK keeps a FIFO
// without a writer (or a device) from blocking the open; it is cleared again for reading.
// The descriptor, or -1 with the reason kept.
static int image_source_open_regular(ImageSource *src, const char *path) {
  const int fd = open(path, O_RDONLY | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) {
    image_source_refuse(src, "%s", std::strerror(errno));
    return -1;
  }
  struct stat st;
  const int flags = fcntl(fd, F_GETFL);
  if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
    image_source_refuse(src, "not a regular file");
  } else if (flags < 0 || fcntl(fd, F_SETFL, flags & ~O_NONBLOCK) != 0) {
    image_source_refuse(src, "%s", std::strerror(errno));
  } else {
    return fd;
  }
  close(fd);
  return -1;
}

// Everything but the record itself is released; the record keeps its error.
static void image_source_release(ImageSource *src) {
  // Arena buffers go with their blocks; malloc'd ones one by one, wherever they are.
  const bool own_buffers = !src->arena;
  row_arena_free(src->arena);
  src->arena = nullptr;
  if (src->rows && own_buffers) {
    for (int32_t y = 0; y < src->height; ++y) std::free(src->rows[y].buffer);
  }
  std::free(src->rows);
  row_index_free(src->cached);
  std::free(src->sums);
  if (src->tiff) TIFFClose(src->tiff);
  tiff_strips_free(src->tiff_strips);
  tiff_tiles_free(src->tiff_tiles);
  inflate_points_free(src->inflate_points);
  read_failures_free(src->tiff_failures);
  jpeg_reader_close(src->jpeg);
  if (own_buffers) std::free(src->parked_row);
  if (src->spare_rows && own_buffers) {
    for (int i = 0; i < IMAGE_SPARE_SLOTS; ++i) std::free(src->spare_rows[i]);
  }
  std::free(src->spare_rows);
}

// Fills the record from the file; false with the reason kept in src->error.
static bool image_source_open_into(ImageSource *src, const char *path) {
  const int fd = image_source_open_regular(src, path);
  if (fd < 0) return false;
  if (tiff_probe_fd(fd)) {
    // "m": no memory mapping. A mapped 700 MB file would count every page it touched
    // in the process's resident memory, beside the row store's own bounded buffers.
    // On failure the descriptor stays open and ours. libtiff's first error is the
    // source's reason; its messages still reach stderr.
    TIFF *tiff = tiff_open_fd(fd, path, "rm", src->error, TIFF_ECHO_ALL);
    if (tiff) return image_source_open_tiff(src, tiff);
  }
  // Everything else, including a TIFF mark that libtiff refused, is tried as JPEG; libjpeg
  // says on stderr what is wrong with it.
  FILE *file = lseek(fd, 0, SEEK_SET) == 0 ? fdopen(fd, "rb") : nullptr;
  if (!file) {
    image_source_refuse(src, "%s", std::strerror(errno));
    close(fd);
    return false;
  }
  return image_source_open_jpeg(src, file);
}

ImageSource *image_source_open(const char *path, char *why) {
  if (why) why[0] = '\0';
  ImageSource *src = static_cast<ImageSource *>(std::calloc(1, sizeof(ImageSource)));
  if (!src) {
    if (why) std::snprintf(why, IMAGE_ERROR_SIZE, "out of memory");
    return nullptr;
  }
  src->soft_limit = IMAGE_SOFT_LIMIT;
  src->hard_limit = IMAGE_HARD_LIMIT;
  if (!path) {
    image_source_refuse(src, "no path");
  } else if (image_source_open_into(src, path)) {
    return src;
  }
  if (!src->error[0]) image_source_refuse(src, "cannot be read");
  if (why) std::snprintf(why, IMAGE_ERROR_SIZE, "%s", src->error);
  image_source_release(src);
  std::free(src);
  return nullptr;
}

void image_source_close(ImageSource *src) {
  if (!src) return;
  image_source_release(src);
  std::free(src);
}
