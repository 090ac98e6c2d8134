// The header walk: segments read one by one with pread, each checked as libjpeg checks it.
#include "jpeg_header.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "full_io.h"

namespace {

// SOF payload: precision, height, width, components (id, sampling, quantisation table).
bool parse_frame(JpegHeader *h, int code, const uint8_t *p, size_t n) {
  if (n < 6 || p[0] != 8) return false;  // libjpeg here decodes 8-bit samples only
  h->sof = code;
  h->progressive = code == 0xC2 || code == 0xCA;
  h->arithmetic = code >= 0xC9;
  h->height = p[1] << 8 | p[2];
  h->width = p[3] << 8 | p[4];
  h->components = p[5];
  if (h->components < 1 || h->components > JPEG_HEADER_MAX_COMPONENTS ||
      n != 6 + 3 * static_cast<size_t>(h->components) || h->width == 0 || h->height == 0 ||
      h->width > JPEG_HEADER_MAX_DIMENSION || h->height > JPEG_HEADER_MAX_DIMENSION)
    return false;
  h->max_h = h->max_v = 1;
  for (int c = 0; c < h->components; ++c) {
    h->id[c] = p[6 + 3 * c];
    h->h[c] = p[7 + 3 * c] >> 4;
    h->v[c] = p[7 + 3 * c] & 15;
    if (h->h[c] < 1 || h->h[c] > 4 || h->v[c] < 1 || h->v[c] > 4) return false;
    if (h->h[c] > h->max_h) h->max_h = h->h[c];
    if (h->v[c] > h->max_v) h->max_v = h->v[c];
  }
  return true;
}

// DHT payload: one or more tables, each class/id, 16 counts and the symbols.
bool parse_tables(JpegHeader *h, const uint8_t *p, size_t n) {
  while (n > 0) {
    if (n < 17) return false;
    const int cls = p[0] >> 4, id = p[0] & 15;
    if (cls > 1 || id > 3) return false;
    size_t count = 0;
    for (int l = 1; l <= 16; ++l) count += p[l];
    if (count > 256 || n < 17 + count) return false;
    JpegHuffSpec *t = cls == 0 ? &h->dc[id] : &h->ac[id];
    std::memset(t, 0, sizeof *t);
    for (int l = 1; l <= 16; ++l) t->bits[l] = p[l];
    std::memcpy(t->vals, p + 17, count);
    t->defined = true;
    p += 17 + count;
    n -= 17 + count;
  }
  return true;
}

// SOS payload: components of the frame, each once, with their table numbers, spectral
// selection and successive approximation. Like libjpeg's header reading, this leaves the
// table numbers, the blocks in an MCU and the spectral values to the decoder that uses
// them (libjpeg checks them as it starts decoding).
bool parse_scan(JpegHeader *h, const uint8_t *p, size_t n) {
  const int ns = n > 0 ? p[0] : 0;
  if (ns < 1 || ns > JPEG_HEADER_MAX_SCAN_COMPONENTS || n != 4 + 2 * static_cast<size_t>(ns))
    return false;
  for (int i = 0; i < ns; ++i) {
    int c = 0;
    while (c < h->components && h->id[c] != p[1 + 2 * i]) ++c;
    if (c == h->components) return false;
    for (int j = 0; j < i; ++j)
      if (h->scan_comp[j] == c) return false;
    h->scan_comp[i] = static_cast<uint8_t>(c);
    h->scan_dc[i] = p[2 + 2 * i] >> 4;
    h->scan_ac[i] = p[2 + 2 * i] & 15;
  }
  h->scan_components = ns;
  h->ss = p[1 + 2 * ns];
  h->se = p[2 + 2 * ns];
  h->ah = p[3 + 2 * ns] >> 4;
  h->al = p[3 + 2 * ns] & 15;
  return true;
}

}  // namespace

bool jpeg_header_read(int fd, JpegHeader *h, JpegHeaderVisit visit, void *ctx) {
  std::memset(h, 0, sizeof *h);
  errno = 0;
  uint8_t seg[4];
  if (!read_full_at(fd, seg, 2, 0) || seg[0] != 0xFF || seg[1] != 0xD8) return false;
  uint8_t *payload = static_cast<uint8_t *>(std::malloc(65535));
  if (!payload) return false;
  bool ok = false;
  for (int64_t at = 2;;) {
    if (!read_full_at(fd, seg, 2, at) || seg[0] != 0xFF) break;
    const int code = seg[1];
    if (code == 0xFF) {  // fill byte
      at += 1;
      continue;
    }
    if (code == 0x01 || (code >= 0xD0 && code <= 0xD7)) {  // standalone: nothing to read
      at += 2;
      continue;
    }
    // Markers libjpeg refuses before the first scan: a second SOI, EOI (no image), the
    // frame types it cannot decode, hierarchical and reserved codes.
    const bool app = code >= 0xE0 && code <= 0xEF;
    const bool frame = code == 0xC0 || code == 0xC1 || code == 0xC2 || code == 0xC9 || code == 0xCA;
    if (!app && !frame && code != 0xC4 && code != 0xCC && code != 0xDA && code != 0xDB &&
        code != 0xDC && code != 0xDD && code != 0xFE)
      break;
    if (!read_full_at(fd, seg + 2, 2, at + 2)) break;
    const uint32_t length = static_cast<uint32_t>(seg[2] << 8 | seg[3]);
    if (length < 2 || !read_full_at(fd, payload, length - 2, at + 4)) break;
    const size_t n = length - 2;
    if (frame && (h->sof != 0 || !parse_frame(h, code, payload, n))) break;
    if (code == 0xC4 && !parse_tables(h, payload, n)) break;
    if (code == 0xDD) {
      if (n != 2) break;
      h->restart_interval = static_cast<uint32_t>(payload[0] << 8 | payload[1]);
    }
    if (code == 0xDA) {
      if (h->sof == 0 || !parse_scan(h, payload, n)) break;
      h->data_start = at + 2 + static_cast<int64_t>(length);
    }
    const JpegHeaderSegment s = {code, at, length, payload};
    if (visit && !visit(ctx, h, &s)) break;
    if (code == 0xDA) {
      ok = true;
      break;
    }
    at += 2 + static_cast<int64_t>(length);
  }
  std::free(payload);
  return ok;
}

bool jpeg_header_multiple_scans(const JpegHeader *h) {
  return h->progressive || h->scan_components < h->components;
}
