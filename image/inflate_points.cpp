// Huge Deflate strips read through access points kept on the way down.
#include "inflate_points.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include <tiffio.h>
#include <zlib.h>

#include "image_source.h"
#include "read_stop.h"

enum : uint32_t { INFLATE_INPUT = 65536u };

// One zlib stream over a strip's raw bytes. Output lands in the circular window, so that
// the last 32 KiB of output are at hand whenever a block boundary offers a point.
struct InflateStream {
  z_stream strm;
  uint32_t strip;
  uint64_t raw_at;          // the strip's raw bytes in the file: offset
  uint64_t raw_bytes;       //   and length, cut at the end of the file
  uint64_t out;             // decoded strip bytes produced so far
  uint64_t fed;             // raw strip bytes handed to zlib so far
  uint64_t index_end;       // the output position of the strip's last point, 0 without one
  bool has_points;
  bool broken;              // zlib failed or the bytes ran out: not to be run again
  uint32_t win_pos;         // where the next output byte lands in window
  uint8_t window[INFLATE_WINDOW];
  uint8_t input[INFLATE_INPUT];
};

InflatePoints *inflate_points_new(TIFF *tiff, int32_t height, int32_t row_bytes,
                                  char *error) {
  uint16_t compression = 0, predictor = PREDICTOR_NONE, bits = 0, samples = 0;
  uint32_t rows_per_strip = 0;
  TIFFGetFieldDefaulted(tiff, TIFFTAG_COMPRESSION, &compression);
  // Only a codec with a predictor has the tag; asking others is an error.
  if (compression != COMPRESSION_ADOBE_DEFLATE && compression != COMPRESSION_DEFLATE)
    return nullptr;
  TIFFGetFieldDefaulted(tiff, TIFFTAG_PREDICTOR, &predictor);
  TIFFGetFieldDefaulted(tiff, TIFFTAG_BITSPERSAMPLE, &bits);
  TIFFGetFieldDefaulted(tiff, TIFFTAG_SAMPLESPERPIXEL, &samples);
  TIFFGetFieldDefaulted(tiff, TIFFTAG_ROWSPERSTRIP, &rows_per_strip);
  if (predictor != PREDICTOR_NONE && predictor != PREDICTOR_HORIZONTAL) return nullptr;
  if (bits != 8 || samples != 3 || TIFFIsTiled(tiff) || height < 1 || row_bytes < 3) return nullptr;
  uint16_t fill = FILLORDER_MSB2LSB;
  TIFFGetFieldDefaulted(tiff, TIFFTAG_FILLORDER, &fill);
  if (fill != FILLORDER_MSB2LSB) return nullptr;
  if (rows_per_strip == 0 || rows_per_strip > static_cast<uint32_t>(height))
    rows_per_strip = static_cast<uint32_t>(height);
  const uint32_t strips = (static_cast<uint32_t>(height) + rows_per_strip - 1) / rows_per_strip;
  if (TIFFNumberOfStrips(tiff) < strips) return nullptr;
  struct stat st;
  const int fd = TIFFFileno(tiff);
  if (fd < 0 || fstat(fd, &st) != 0) return nullptr;
  InflatePoints *ip = static_cast<InflatePoints *>(std::calloc(1, sizeof(InflatePoints)));
  if (!ip) return nullptr;
  ip->failed_at = static_cast<uint64_t *>(std::malloc(strips * sizeof(uint64_t)));
  if (!ip->failed_at) {
    std::free(ip);
    return nullptr;
  }
  for (uint32_t s = 0; s < strips; ++s) ip->failed_at[s] = UINT64_MAX;
  ip->fd = fd;
  ip->tiff = tiff;
  ip->height = height;
  ip->row_bytes = row_bytes;
  ip->rows_per_strip = static_cast<int32_t>(rows_per_strip);
  ip->strips = strips;
  ip->file_size = static_cast<uint64_t>(st.st_size);
  ip->predictor = predictor == PREDICTOR_HORIZONTAL;
  ip->span = INFLATE_POINT_SPAN;
  ip->error = error;
  return ip;
}

static void stream_free(InflateStream *s) {
  if (!s) return;
  inflateEnd(&s->strm);
  std::free(s);
}

void inflate_points_free(InflatePoints *ip) {
  if (!ip) return;
  for (uint32_t i = 0; i < ip->point_count; ++i) std::free(ip->points[i].window);
  std::free(ip->points);
  std::free(ip->failed_at);
  stream_free(ip->live);
  std::free(ip);
}

// The last point of `strip` at or before output position `at`, or null.
static const InflatePoint *point_before(const InflatePoints *ip, uint32_t strip, uint64_t at) {
  const InflatePoint *best = nullptr;
  for (uint32_t i = 0; i < ip->point_count; ++i) {
    const InflatePoint &p = ip->points[i];
    if (p.strip == strip && p.out <= at && (!best || p.out > best->out)) best = &p;
  }
  return best;
}

// A stream at the top of `strip` (zlib header first) or at point `p` (raw deflate, the
// point's partial byte primed and its window as the dictionary); null when the strip's
// bytes cannot be had or no memory.
static InflateStream *stream_start(InflatePoints *ip, uint32_t strip, const InflatePoint *p) {
  InflateStream *s = static_cast<InflateStream *>(std::calloc(1, sizeof(InflateStream)));
  if (!s) return nullptr;
  s->strip = strip;
  s->raw_at = TIFFGetStrileOffset(ip->tiff, strip);
  s->raw_bytes = TIFFGetStrileByteCount(ip->tiff, strip);
  // A byte count past the end of the file is read only as far as the file goes.
  if (s->raw_at >= ip->file_size) s->raw_bytes = 0;
  else if (s->raw_bytes > ip->file_size - s->raw_at) s->raw_bytes = ip->file_size - s->raw_at;
  for (uint32_t i = 0; i < ip->point_count; ++i) {
    const InflatePoint &q = ip->points[i];
    if (q.strip == strip && (!s->has_points || q.out > s->index_end)) {
      s->index_end = q.out;
      s->has_points = true;
    }
  }
  if (inflateInit2(&s->strm, p ? -MAX_WBITS : MAX_WBITS) != Z_OK) {
    std::free(s);
    return nullptr;
  }
  ip->restarts++;
  if (!p) return s;
  s->out = p->out;
  s->fed = p->in;
  std::memcpy(s->window, p->window, INFLATE_WINDOW);
  bool ok = true;
  if (p->bits) {
    uint8_t byte = 0;
    ok = p->in >= 1 && p->in <= s->raw_bytes &&
         pread(ip->fd, &byte, 1, static_cast<off_t>(s->raw_at + p->in - 1)) == 1 &&
         inflatePrime(&s->strm, p->bits, byte >> (8 - p->bits)) == Z_OK;
  }
  ok = ok && inflateSetDictionary(&s->strm, p->window, INFLATE_WINDOW) == Z_OK;
  if (!ok) {
    stream_free(s);
    return nullptr;
  }
  return s;
}

// Keeps a point where the stream stands, at a block boundary.
static void add_point(InflatePoints *ip, InflateStream *s) {
  if (ip->point_count == INFLATE_POINTS_MAX) return;
  if (ip->point_count == ip->point_cap) {
    const uint32_t cap = ip->point_cap ? ip->point_cap * 2 : 64;
    InflatePoint *grown =
        static_cast<InflatePoint *>(std::realloc(ip->points, cap * sizeof(InflatePoint)));
    if (!grown) return;
    ip->points = grown;
    ip->point_cap = cap;
  }
  uint8_t *window = static_cast<uint8_t *>(std::malloc(INFLATE_WINDOW));
  if (!window) return;
  // Oldest first: the window from the write position on, then from its start.
  std::memcpy(window, s->window + s->win_pos, INFLATE_WINDOW - s->win_pos);
  std::memcpy(window + (INFLATE_WINDOW - s->win_pos), s->window, s->win_pos);
  InflatePoint &p = ip->points[ip->point_count++];
  p.strip = s->strip;
  p.out = s->out;
  p.in = s->fed - s->strm.avail_in;
  p.bits = s->strm.data_type & 7;
  p.window = window;
  s->index_end = s->out;
  s->has_points = true;
}

// Inflates until the stream has produced output position `end`, copying the bytes from
// `begin` on into `dest`. False when the stream fails or ends first.
static bool stream_run(InflatePoints *ip, InflateStream *s, uint64_t begin, uint64_t end,
                       uint8_t *dest) {
  while (s->out < end) {
    // Reaching a row deep in the strip may take seconds of inflation: a quit goes first.
    // The stream stays whole, so the next read goes on from here.
    if (image_read_stop_requested()) return false;
    if (s->strm.avail_in == 0) {
      const uint64_t left = s->raw_bytes - s->fed;
      const size_t n = static_cast<size_t>(left < INFLATE_INPUT ? left : uint64_t{INFLATE_INPUT});
      const ssize_t got =
          n ? pread(ip->fd, s->input, n, static_cast<off_t>(s->raw_at + s->fed)) : 0;
      if (got <= 0) {
        // The strip's bytes ran out before its rows.
        s->broken = true;
        return false;
      }
      s->fed += static_cast<uint64_t>(got);
      s->strm.next_in = s->input;
      s->strm.avail_in = static_cast<uInt>(got);
    }
    // Never past `end`: the next row's bytes stay in the stream, which goes on from there.
    const uint64_t room = INFLATE_WINDOW - s->win_pos;
    s->strm.next_out = s->window + s->win_pos;
    s->strm.avail_out = static_cast<uInt>(end - s->out < room ? end - s->out : room);
    const int ret = inflate(&s->strm, Z_BLOCK);
    // What came out before an error is the data as far as it goes, as for libtiff's reader.
    const uint32_t produced = static_cast<uint32_t>(s->strm.next_out - (s->window + s->win_pos));
    // The part of the new bytes inside [begin, end).
    const uint64_t from = s->out > begin ? s->out : begin;
    const uint64_t to = s->out + produced < end ? s->out + produced : end;
    if (from < to) {
      std::memcpy(dest + (from - begin), s->window + s->win_pos + (from - s->out),
                  static_cast<size_t>(to - from));
    }
    s->out += produced;
    ip->bytes_inflated += produced;
    s->win_pos = (s->win_pos + produced) % INFLATE_WINDOW;
    if (ret != Z_OK && ret != Z_STREAM_END) {
      s->broken = true;
      return s->out >= end;
    }
    if (ret == Z_STREAM_END) {
      s->broken = s->out < end;
      return !s->broken;
    }
    const bool boundary = (s->strm.data_type & 128) && !(s->strm.data_type & 64);
    if (boundary && s->out > 0 && s->out >= s->index_end + ip->span) add_point(ip, s);
  }
  return true;
}

int inflate_points_read_row(InflatePoints *ip, uint8_t *out, int row) {
  const size_t bytes = static_cast<size_t>(ip->row_bytes);
  if (row < 0 || row >= ip->height) {
    std::memset(out, IMAGE_GREY, bytes);
    return 1;
  }
  const uint32_t strip = static_cast<uint32_t>(row / ip->rows_per_strip);
  const uint64_t begin = static_cast<uint64_t>(row % ip->rows_per_strip) * bytes;
  const uint64_t end = begin + bytes;
  if (ip->failed_at[strip] < end) {
    std::memset(out, IMAGE_GREY, bytes);
    return 1;
  }
  InflateStream *s = ip->live;
  const bool usable = s && s->strip == strip && s->out <= begin;
  const InflatePoint *p = point_before(ip, strip, begin);
  if (!usable || (p && p->out > s->out)) {
    stream_free(ip->live);
    ip->live = s = stream_start(ip, strip, p);
  }
  const bool done = s && stream_run(ip, s, begin, end, out);
  if (!s || s->broken) {
    // Rows whose bytes came out before the failure stay readable; the rest are not tried
    // again.
    const uint64_t at = s ? s->out : begin;
    if (at < ip->failed_at[strip]) ip->failed_at[strip] = at;
    if (ip->error && !ip->error[0]) {
      const uint64_t first_row = strip * static_cast<uint64_t>(ip->rows_per_strip) + at / bytes;
      std::snprintf(ip->error, IMAGE_ERROR_SIZE,
                    "Deflate strip %u cannot be decoded from row %llu: %s", strip,
                    static_cast<unsigned long long>(first_row),
                    !s             ? "its data cannot be read"
                    : s->strm.msg ? s->strm.msg
                                  : "its data ends early");
    }
    stream_free(ip->live);
    ip->live = nullptr;
  }
  if (!done) {
    std::memset(out, IMAGE_GREY, bytes);
    return 1;
  }
  if (ip->predictor) {
    for (size_t i = 3; i < bytes; ++i) out[i] = static_cast<uint8_t>(out[i] + out[i - 3]);
  }
  return 0;
}
