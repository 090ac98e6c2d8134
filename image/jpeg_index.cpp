// The entropy index: header parsing, Huffman tables, the bit reader and writer, and the
// walk that records entries. The file is read with pread in large chunks, which leaves
// the stdio stream of the plain decoder alone.
#include "jpeg_index.h"

#include "full_io.h"
#include "jpeg_index_store.h"
#include "jpeg_restart.h"  // the stored marker table

#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>

namespace {

const size_t kChunk = 1 << 18;
const size_t kMaxHeader = 1 << 20;  // header bytes a window repeats, at most

bool header_append(JpegIndex *ix, const uint8_t *p, size_t n) {
  if (ix->header_bytes + n > kMaxHeader) return false;
  uint8_t *grown = static_cast<uint8_t *>(std::realloc(ix->header, ix->header_bytes + n));
  if (!grown) return false;
  ix->header = grown;
  std::memcpy(ix->header + ix->header_bytes, p, n);
  ix->header_bytes += n;
  return true;
}

// DHT payload: one or more tables, each class/id, 16 counts and the symbols.
bool parse_dht(JpegIndex *ix, const uint8_t *p, size_t n) {
  while (n > 0) {
    if (n < 17) return false;
    const int cls = p[0] >> 4, id = p[0] & 15;
    if (cls > 1 || id > 3) return false;
    size_t count = 0;
    for (int l = 1; l <= 16; ++l) count += p[l];
    if (count > 256 || n < 17 + count) return false;
    JpegHuffTable *t = cls == 0 ? &ix->dc[id] : &ix->ac[id];
    std::memset(t, 0, sizeof *t);
    t->bits[0] = 0;
    for (int l = 1; l <= 16; ++l) t->bits[l] = p[l];
    std::memcpy(t->vals, p + 17, count);
    t->defined = true;
    p += 17 + count;
    n -= 17 + count;
  }
  return true;
}

// SOF payload: precision, height, width, components (id, sampling, quantisation table).
bool parse_sof(JpegIndex *ix, const uint8_t *p, size_t n) {
  if (n < 6 || p[0] != 8) return false;
  ix->height = p[1] << 8 | p[2];
  ix->width = p[3] << 8 | p[4];
  ix->components = p[5];
  if (ix->components < 1 || ix->components > JPEG_INDEX_MAX_COMPONENTS ||
      n != 6 + 3 * static_cast<size_t>(ix->components) || ix->width == 0 || ix->height == 0)
    return false;
  ix->max_h = ix->max_v = 1;
  for (int c = 0; c < ix->components; ++c) {
    ix->h[c] = p[7 + 3 * c] >> 4;
    ix->v[c] = p[7 + 3 * c] & 15;
    if (ix->h[c] < 1 || ix->h[c] > 4 || ix->v[c] < 1 || ix->v[c] > 4) return false;
    if (ix->h[c] > ix->max_h) ix->max_h = ix->h[c];
    if (ix->v[c] > ix->max_v) ix->max_v = ix->v[c];
  }
  return true;
}

// SOS payload: every frame component once, full spectrum, no successive approximation.
bool parse_sos(JpegIndex *ix, const uint8_t *p, size_t n, const uint8_t *ids) {
  const int ns = n > 0 ? p[0] : 0;
  if (ns != ix->components || n != 4 + 2 * static_cast<size_t>(ns)) return false;
  if (p[1 + 2 * ns] != 0 || p[2 + 2 * ns] != 63 || p[3 + 2 * ns] != 0) return false;
  bool seen[JPEG_INDEX_MAX_COMPONENTS] = {};
  ix->blocks = 0;
  for (int i = 0; i < ns; ++i) {
    int c = 0;
    while (c < ix->components && ids[c] != p[1 + 2 * i]) ++c;
    if (c == ix->components || seen[c]) return false;
    seen[c] = true;
    ix->dc_of[c] = p[2 + 2 * i] >> 4;
    ix->ac_of[c] = p[2 + 2 * i] & 15;
    if (ix->dc_of[c] > 3 || ix->ac_of[c] > 3) return false;
    const int nb = ns == 1 ? 1 : ix->h[c] * ix->v[c];
    if (ix->blocks + nb > JPEG_INDEX_MAX_BLOCKS) return false;
    for (int b = 0; b < nb; ++b) ix->block_comp[ix->blocks++] = static_cast<uint8_t>(c);
  }
  return true;
}

uint32_t get32(const uint8_t *p) {
  return uint32_t(p[0]) << 24 | uint32_t(p[1]) << 16 | uint32_t(p[2]) << 8 | p[3];
}

// One segment of a stored marker table (format in jpeg_restart.h): its entries are kept,
// in order, for the check at first use; anything out of order spoils the whole table.
void take_stored_table(JpegIndex *ix, const uint8_t *p, size_t n) {
  const size_t id = sizeof(JPEG_RST_TABLE_ID);
  if (n < JPEG_RST_TABLE_HEADER_BYTES || std::memcmp(p, JPEG_RST_TABLE_ID, id) != 0) return;
  if (ix->stored_bad) return;
  const uint32_t interval = get32(p + id + 1), markers = get32(p + id + 5);
  const uint32_t first = get32(p + id + 9), count = get32(p + id + 13);
  if (p[id] != JPEG_RST_TABLE_VERSION || first != ix->stored_count || count > markers - first ||
      n != JPEG_RST_TABLE_HEADER_BYTES + static_cast<size_t>(count) * 8 ||
      (ix->stored && interval != ix->stored_interval)) {
    ix->stored_bad = true;
    return;
  }
  if (!ix->stored) {
    ix->stored = static_cast<int64_t *>(std::calloc(markers ? markers : 1, sizeof(int64_t)));
    if (!ix->stored) {
      ix->stored_bad = true;
      return;
    }
    ix->stored_interval = interval;  // compared with the DRI segment once all is read
  }
  for (uint32_t i = 0; i < count; ++i) {
    const uint8_t *e = p + JPEG_RST_TABLE_HEADER_BYTES + 8 * static_cast<size_t>(i);
    ix->stored[first + i] = static_cast<int64_t>(uint64_t(get32(e)) << 32 | get32(e + 4));
  }
  ix->stored_count += count;
}

bool parse_header(JpegIndex *ix) {
  uint8_t seg[4];
  if (!read_full_at(ix->fd, seg, 2, 0) || seg[0] != 0xFF || seg[1] != 0xD8) return false;
  if (!header_append(ix, seg, 2)) return false;
  int64_t at = 2;
  bool have_sof = false;
  uint8_t ids[JPEG_INDEX_MAX_COMPONENTS] = {};
  uint8_t *payload = static_cast<uint8_t *>(std::malloc(65536));
  if (!payload) return false;
  bool ok = false;
  for (;;) {
    if (!read_full_at(ix->fd, seg, 2, at) || seg[0] != 0xFF) break;
    if (seg[1] == 0xFF) {
      at += 1;
      continue;
    }
    const int code = seg[1];
    if (code == 0x01 || (code >= 0xD0 && code <= 0xD7)) {
      at += 2;
      continue;
    }
    if (!read_full_at(ix->fd, seg + 2, 2, at + 2)) break;
    const size_t length = static_cast<size_t>(seg[2] << 8 | seg[3]);
    if (length < 2 || !read_full_at(ix->fd, payload, length - 2, at + 4)) break;
    const size_t n = length - 2;
    bool keep = false;
    if (code == 0xC0 || code == 0xC1) {
      if (have_sof || !parse_sof(ix, payload, n)) break;
      for (int c = 0; c < ix->components; ++c) ids[c] = payload[6 + 3 * c];
      ix->sof_size_at = ix->header_bytes + 5;
      have_sof = keep = true;
    } else if (code >= 0xC2 && code <= 0xCF && code != 0xC4) {
      break;  // progressive, lossless, hierarchical or arithmetic-coded
    } else if (code == 0xC4) {
      if (!parse_dht(ix, payload, n)) break;
    } else if (code == 0xDD) {
      if (n != 2) break;
      ix->restart_interval = static_cast<uint32_t>(payload[0] << 8 | payload[1]);
    } else if (code == JPEG_RST_TABLE_MARKER) {
      take_stored_table(ix, payload, n);
      jpeg_index_stored_take(ix, payload, n);
    } else if (code == 0xDB || code == 0xE0 || code == 0xEE) {
      keep = true;  // quantisation tables, JFIF, Adobe
    } else if (code == 0xDA) {
      if (!have_sof || !parse_sos(ix, payload, n, ids) || length > sizeof ix->sos - 2) break;
      std::memcpy(ix->sos, seg, 4);
      std::memcpy(ix->sos + 4, payload, n);
      ix->sos_bytes = length + 2;
      ix->data_start = at + 2 + static_cast<int64_t>(length);
      ok = ix->data_start < ix->file_size;
      break;
    } else if (code == 0xD9 || code == 0xDC) {
      break;  // no image, or a height given after the scan
    }
    if (keep && (!header_append(ix, seg, 4) || !header_append(ix, payload, n))) break;
    at += 2 + static_cast<int64_t>(length);
  }
  std::free(payload);
  if (!ok) return false;
  for (int c = 0; c < ix->components; ++c) {
    JpegHuffTable *d = &ix->dc[ix->dc_of[c]], *a = &ix->ac[ix->ac_of[c]];
    if (!d->defined || !a->defined) return false;
    if (!jpeg_huff_derive(d) || !jpeg_huff_derive(a)) return false;
    // A DC symbol is a size of at most 15 bits, as libjpeg insists.
    size_t count = 0;
    for (int l = 1; l <= 16; ++l) count += d->bits[l];
    for (size_t i = 0; i < count; ++i)
      if (d->vals[i] > 15) return false;
  }
  if (ix->components == 1) {
    ix->max_h = ix->max_v = 1;  // one component: blocks of 8 x 8 pixels, not interleaved
  }
  // The DC tables a window is written with: the file's own where it codes every size a
  // difference of 8-bit samples can have (0 to 11), else one that codes every size up to 15,
  // since a row's first difference is taken against zero and may need a size the file's
  // optimised table lacks.
  for (int t = 0; t < 4; ++t) {
    if (!ix->dc[t].defined) continue;
    bool full = true;
    for (int s = 0; s <= 11; ++s) full = full && ix->dc[t].ehufsi[s] != 0;
    if (full) {
      ix->dc_out[t] = ix->dc[t];
      continue;
    }
    JpegHuffTable *o = &ix->dc_out[t];
    std::memset(o, 0, sizeof *o);
    // The usual luminance DC table, lengthened by one code per further size.
    static const uint8_t kBits[17] = {0, 0, 1, 5, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 0, 0, 0};
    std::memcpy(o->bits, kBits, sizeof kBits);
    for (int s = 0; s < 16; ++s) o->vals[s] = static_cast<uint8_t>(s);
    o->defined = true;
    if (!jpeg_huff_derive(o)) return false;
  }
  ix->mcu_w = 8 * ix->max_h;
  ix->mcu_h = 8 * ix->max_v;
  ix->mcus_per_row = (ix->width + ix->mcu_w - 1) / ix->mcu_w;
  ix->mcu_rows = (ix->height + ix->mcu_h - 1) / ix->mcu_h;
  return true;
}

inline int byte_at(JpegIndex *ix, int64_t p) {
  const uint64_t d = static_cast<uint64_t>(p - ix->chunk_at);
  if (d < ix->chunk_bytes) return ix->chunk[d];
  // Reading on from the chunk's end is a long walk or copy: a large read. Elsewhere a
  // window's row needs a few KiB where it starts, so a small read (16 KiB) spares copying
  // bytes that the next row, far further on, never uses.
  const size_t want = d == ix->chunk_bytes && ix->chunk_bytes > 0 ? kChunk : size_t(1) << 14;
  ix->chunk_at = p;
  ix->chunk_bytes = 0;
  if (p < 0 || p >= ix->file_size) return -1;
  const ssize_t got = pread(ix->fd, ix->chunk, want, static_cast<off_t>(p));
  if (got <= 0) return -1;
  ix->chunk_bytes = static_cast<size_t>(got);
  return ix->chunk[0];
}

// Takes bytes into the accumulator until it holds more than 56 bits or a marker stops it.
inline void fill(JpegBitReader *br) {
  JpegIndex *ix = br->ix;
  // Unsigned: a position before the chunk is far beyond its end (not 8 bytes short of 0).
  const uint64_t d = static_cast<uint64_t>(br->pos - ix->chunk_at);
  if (!br->at_marker && br->bits <= 56 && ix->chunk_bytes >= 8 && d <= ix->chunk_bytes - 8) {
    // Most of the time none of the next 8 bytes is 0xFF: they go in whole.
    uint64_t v;
    std::memcpy(&v, ix->chunk + d, 8);
    v = __builtin_bswap64(v);
    const uint64_t x = ~v;
    if (((x - 0x0101010101010101ull) & ~x & 0x8080808080808080ull) == 0) {
      const int k = (64 - br->bits) >> 3;
      br->acc |= (v >> (64 - 8 * k)) << (64 - 8 * k - br->bits);
      // All 8 slots ahead, without a branch: those past the k bytes taken are written
      // again before any position is read from them.
      for (int i = 0; i < 8; ++i) br->ring[(br->fed + static_cast<uint32_t>(i)) & 15] = br->pos + i;
      br->fed += static_cast<uint32_t>(k);
      br->pos += k;
      br->bits += 8 * k;
      return;
    }
  }
  while (br->bits <= 56 && !br->at_marker) {
    int b = byte_at(ix, br->pos);
    int64_t next = br->pos + 1;
    if (b == 0xFF) {
      // As libjpeg reads: FF, any fill FFs, then 00 for a stuffed FF, else a marker.
      int c;
      while ((c = byte_at(ix, next)) == 0xFF) ++next;
      if (c != 0) {
        br->at_marker = true;
        br->marker = c < 0 ? 0 : c;
        br->marker_end = next + 1;
        break;
      }
      ++next;
    } else if (b < 0) {
      br->at_marker = true;
      br->marker = 0;
      br->marker_end = br->pos;
      break;
    }
    br->ring[br->fed & 15] = br->pos;
    br->fed++;
    br->acc |= static_cast<uint64_t>(b) << (56 - br->bits);
    br->bits += 8;
    br->pos = next;
  }
}

inline void drop(JpegBitReader *br, int n) {
  if (n > br->bits) {
    br->bad = true;
    br->acc = 0;
    br->bits = 0;
    return;
  }
  br->acc <<= n;
  br->bits -= n;
}

// A code longer than the lookahead: found by its length, as libjpeg does. -1: no such code.
inline int decode_long(uint64_t acc, const JpegHuffTable *t, int *len) {
  int l = JPEG_HUFF_LOOK_BITS + 1;
  int32_t code = static_cast<int32_t>(acc >> (64 - l));
  while (l <= 16 && code > t->maxcode[l]) {
    ++l;
    code = static_cast<int32_t>(acc >> (64 - l));
  }
  if (l > 16) return -1;
  *len = l;
  return t->vals[(t->valoffset[l] + code) & 0xFF];
}

inline int nbits(uint32_t v) {
  int n = 0;
  while (v) {
    ++n;
    v >>= 1;
  }
  return n;
}

bool grow(JpegBitWriter *bw, size_t more) {
  if (bw->bytes + more <= bw->cap) return true;
  size_t cap = bw->cap ? bw->cap : 4096;
  while (cap < bw->bytes + more) cap *= 2;
  uint8_t *p = static_cast<uint8_t *>(std::realloc(bw->data, cap));
  if (!p) {
    bw->failed = true;
    return false;
  }
  bw->data = p;
  bw->cap = cap;
  return true;
}

}  // namespace

bool jpeg_huff_derive(JpegHuffTable *t) {
  uint8_t size[257];
  uint16_t code_of[257];
  int p = 0;
  for (int l = 1; l <= 16; ++l) {
    for (int i = 0; i < t->bits[l]; ++i) {
      if (p >= 256) return false;
      size[p++] = static_cast<uint8_t>(l);
    }
  }
  size[p] = 0;
  const int count = p;
  uint32_t code = 0;
  int si = count > 0 ? size[0] : 0;
  p = 0;
  while (size[p]) {
    while (size[p] == si) {
      code_of[p++] = static_cast<uint16_t>(code);
      code++;
    }
    if (code >= (1u << si)) return false;
    code <<= 1;
    si++;
  }
  p = 0;
  for (int l = 1; l <= 16; ++l) {
    if (t->bits[l]) {
      t->valoffset[l] = p - static_cast<int32_t>(code_of[p]);
      p += t->bits[l];
      t->maxcode[l] = code_of[p - 1];
    } else {
      t->maxcode[l] = -1;
    }
  }
  t->valoffset[17] = 0;
  t->maxcode[17] = 0xFFFFF;
  std::memset(t->look, 0, sizeof t->look);
  std::memset(t->ehufsi, 0, sizeof t->ehufsi);
  const int lb = JPEG_HUFF_LOOK_BITS;
  for (p = count - 1; p >= 0; --p) {
    const int l = size[p];
    if (l <= lb) {
      const int first = code_of[p] << (lb - l);
      for (int i = 0; i < (1 << (lb - l)); ++i)
        t->look[first + i] = static_cast<uint16_t>(l << 8 | t->vals[p]);
    }
    t->ehufco[t->vals[p]] = code_of[p];
    t->ehufsi[t->vals[p]] = static_cast<uint8_t>(l);
  }
  return true;
}

void jpeg_huff_runs(JpegHuffTable *t) {
  // Runs of AC codes: after the first, a code counts only with its value bits inside the
  // lookahead, since value bits are passed, not read.
  const int lb = JPEG_HUFF_LOOK_BITS, la = JPEG_AC_LOOK_BITS;
  static_assert(JPEG_AC_LOOK_BITS >= JPEG_HUFF_LOOK_BITS, "runs look codes up by their first bits");
  const uint32_t mask = (1u << la) - 1;
  for (uint32_t prefix = 0; prefix <= mask; ++prefix) {
    int pos = 0, move = 0;
    uint32_t entry = 0;
    while (pos < la) {
      const uint32_t next = (prefix << pos) & mask;
      const uint32_t e = t->look[next >> (la - lb)];
      if (!e) break;
      const int l = static_cast<int>(e >> 8), sym = static_cast<int>(e & 0xFF);
      const int s = sym & 15, r = sym >> 4;
      if (l > la - pos || (pos > 0 && l + s > la - pos)) break;
      const bool eob = s == 0 && r != 15;
      const int advance = s ? r + 1 : r == 15 ? 16 : 0;
      pos += l + s;
      move += advance;
      entry = static_cast<uint32_t>(pos) | static_cast<uint32_t>(eob) << 5 | static_cast<uint32_t>(move) << 6;
      if (eob || move >= 64) break;
    }
    t->ac_multi[prefix] = static_cast<uint16_t>(entry);
  }
}

JpegIndex *jpeg_index_open(int fd) {
  JpegIndex *ix = static_cast<JpegIndex *>(std::calloc(1, sizeof(JpegIndex)));
  if (!ix) return nullptr;
  ix->fd = fd;
  struct stat sb;
  ix->chunk = static_cast<uint8_t *>(std::malloc(kChunk));
  if (!ix->chunk || fstat(fd, &sb) != 0 || !S_ISREG(sb.st_mode)) {
    jpeg_index_free(ix);
    return nullptr;
  }
  ix->file_size = sb.st_size;
  if (!parse_header(ix)) {
    jpeg_index_free(ix);
    return nullptr;
  }
  // Only the scan's AC tables are walked by runs.
  for (int c = 0; c < ix->components; ++c) jpeg_huff_runs(&ix->ac[ix->ac_of[c]]);
  ix->step = JPEG_INDEX_ENTRY_SPAN / ix->mcu_w;
  ix->per_row = (ix->mcus_per_row + ix->step - 1) / ix->step;
  ix->entries = static_cast<JpegIndexEntry *>(std::calloc(
      static_cast<size_t>(ix->mcu_rows) * static_cast<size_t>(ix->per_row), sizeof(JpegIndexEntry)));
  if (!ix->entries) {
    jpeg_index_free(ix);
    return nullptr;
  }
  const uint64_t total = static_cast<uint64_t>(ix->mcus_per_row) * static_cast<uint64_t>(ix->mcu_rows);
  // Interval starts are kept for up to 2^20 intervals (8 MiB); a header asking for more
  // (restarts every few MCUs of a huge frame) is walked from the top like a file without
  // markers, the restarts followed on the way.
  if (ix->restart_interval > 0 && (total + ix->restart_interval - 1) / ix->restart_interval <= (1u << 20)) {
    ix->intervals = static_cast<int32_t>((total + ix->restart_interval - 1) / ix->restart_interval);
    ix->starts = static_cast<int64_t *>(std::calloc(static_cast<size_t>(ix->intervals), sizeof(int64_t)));
    if (!ix->starts) {
      jpeg_index_free(ix);
      return nullptr;
    }
    ix->starts[0] = ix->data_start;
    ix->known = 1;
    ix->scan_at = ix->data_start;
    if (ix->stored_interval != ix->restart_interval) ix->stored_bad = true;
  }
  jpeg_index_stored_load(ix);
  return ix;
}

void jpeg_index_free(JpegIndex *ix) {
  if (!ix) return;
  std::free(ix->entries);
  std::free(ix->starts);
  std::free(ix->stored);
  std::free(ix->kept);
  std::free(ix->scan);
  std::free(ix->header);
  std::free(ix->chunk);
  std::free(ix);
}

size_t jpeg_index_bytes(const JpegIndex *ix) {
  return ix->header_bytes + static_cast<size_t>(ix->mcu_rows) * ix->per_row * sizeof(JpegIndexEntry);
}

void jpeg_bits_start(JpegBitReader *br, JpegIndex *ix, uint64_t bit) {
  br->ix = ix;
  br->pos = static_cast<int64_t>(bit >> 3);
  br->acc = 0;
  br->bits = 0;
  br->fed = 0;
  br->at_marker = false;
  br->marker = 0;
  br->marker_end = 0;
  br->bad = false;
  fill(br);
  drop(br, static_cast<int>(bit & 7));
}

uint64_t jpeg_bits_position(const JpegBitReader *br) {
  if (br->bits == 0) return static_cast<uint64_t>(br->pos) * 8;
  const uint32_t back = static_cast<uint32_t>(br->bits + 7) / 8;
  const int64_t off = br->ring[(br->fed - back) & 15];
  return static_cast<uint64_t>(off) * 8 + static_cast<uint64_t>((8 - br->bits % 8) % 8);
}

bool jpeg_bits_restart(JpegBitReader *br, uint32_t n) {
  drop(br, br->bits & 7);
  if (br->bits == 0 && !br->at_marker) fill(br);
  // Whole bytes before the marker are data libjpeg would skip with a warning.
  if (br->bits != 0 || !br->at_marker || br->marker != static_cast<int>(0xD0 + (n & 7)))
    return false;
  br->pos = br->marker_end;
  br->at_marker = false;
  br->acc = 0;
  br->bits = 0;
  br->fed = 0;
  return true;
}

void jpeg_writer_bytes(JpegBitWriter *bw, const uint8_t *p, size_t n) {
  if (!grow(bw, n)) return;
  std::memcpy(bw->data + bw->bytes, p, n);
  bw->bytes += n;
}

void jpeg_writer_put(JpegBitWriter *bw, uint32_t value, int n) {
  if (n <= 0) return;
  bw->acc = bw->acc << n | (value & ((1u << n) - 1));
  bw->bits += n;
  if (bw->bits < 8) return;
  if (!grow(bw, 8)) return;
  while (bw->bits >= 8) {
    const uint8_t b = static_cast<uint8_t>(bw->acc >> (bw->bits - 8));
    bw->data[bw->bytes++] = b;
    if (b == 0xFF) bw->data[bw->bytes++] = 0;
    bw->bits -= 8;
  }
}

void jpeg_writer_align(JpegBitWriter *bw) {
  const int pad = (8 - bw->bits % 8) % 8;
  jpeg_writer_put(bw, (1u << pad) - 1, pad);
}

int jpeg_copy_bits(JpegIndex *ix, uint64_t *at, uint64_t to, JpegBitWriter *out) {
  const bool to_marker = to == JPEG_BITS_TO_MARKER;
  if (to < *at) return -1;
  int64_t p = static_cast<int64_t>(*at >> 3);
  int hi = static_cast<int>(*at & 7);  // bits of byte p already copied
  const int64_t last = to_marker ? INT64_MAX : static_cast<int64_t>(to >> 3);  // holds the end
  const int last_bits = to_marker ? 0 : static_cast<int>(to & 7);
  int status = 0;
  while (p < last || (p == last && last_bits > hi)) {
    const int b = byte_at(ix, p);
    if (b < 0) {
      status = p >= ix->file_size ? 1 : -1;
      break;
    }
    if (b != 0xFF && hi == 0 && p < last) {
      // A run of whole bytes without 0xFF, within the chunk: shifted into place at once.
      const size_t d = static_cast<size_t>(p - ix->chunk_at);
      size_t n = ix->chunk_bytes - d;
      if (!to_marker && static_cast<uint64_t>(last - p) < n) n = static_cast<size_t>(last - p);
      const void *ff = std::memchr(ix->chunk + d, 0xFF, n);
      if (ff) n = static_cast<size_t>(static_cast<const uint8_t *>(ff) - (ix->chunk + d));
      if (!grow(out, 2 * n)) return -1;
      const uint8_t *src = ix->chunk + d;
      uint8_t *dst = out->data + out->bytes;
      const int pb = out->bits;  // below 8 between puts
      if (pb == 0) {
        std::memcpy(dst, src, n);
        dst += n;
      } else {
        const uint32_t mask = (1u << pb) - 1;
        uint32_t pv = static_cast<uint32_t>(out->acc) & mask;
        for (size_t i = 0; i < n; ++i) {
          const uint32_t x = src[i];
          const uint8_t e = static_cast<uint8_t>(pv << (8 - pb) | x >> pb);
          *dst++ = e;
          if (e == 0xFF) *dst++ = 0;
          pv = x & mask;
        }
        out->acc = pv;
      }
      out->bytes = static_cast<size_t>(dst - out->data);
      p += static_cast<int64_t>(n);
      continue;
    }
    int64_t next = p + 1;
    if (b == 0xFF) {
      // As the reader takes it: fill bytes, then 00 for a stuffed FF, else a marker.
      int c;
      while ((c = byte_at(ix, next)) == 0xFF) ++next;
      if (c != 0) {
        status = c < 0 && next < ix->file_size ? -1 : 1;
        break;
      }
      ++next;
    }
    const int lo = p == last ? last_bits : 8;
    jpeg_writer_put(out, static_cast<uint32_t>(b) >> (8 - lo), lo - hi);
    if (lo < 8) {
      hi = lo;
      break;
    }
    hi = 0;
    p = next;
  }
  *at = static_cast<uint64_t>(p) * 8 + static_cast<uint64_t>(hi);
  if (out->failed) return -1;
  return status != 0 ? status : to_marker ? 1 : 0;
}

namespace {

// One MCU, with the accumulator in locals; EMIT also writes it (see jpeg_walk_mcu).
template <bool EMIT>
inline bool walk_mcu(JpegBitReader *br, int32_t *dc, JpegBitWriter *out, int32_t *out_dc,
                     const JpegHuffTable *const *out_dc_tables) {
  const JpegIndex *ix = br->ix;
  uint64_t acc = br->acc;
  int bits = br->bits;
#define JPEG_WALK_REFILL()  \
  if (bits < 32) {          \
    br->acc = acc;          \
    br->bits = bits;        \
    fill(br);               \
    acc = br->acc;          \
    bits = br->bits;        \
  }
  for (int b = 0; b < ix->blocks; ++b) {
    const int c = ix->block_comp[b];
    const JpegHuffTable *dct = &ix->dc[ix->dc_of[c]];
    const JpegHuffTable *act = &ix->ac[ix->ac_of[c]];
    JPEG_WALK_REFILL();
    int len = 0, s = 0;
    const uint32_t look = dct->look[acc >> (64 - JPEG_HUFF_LOOK_BITS)];
    if (look) {
      len = static_cast<int>(look >> 8);
      s = static_cast<int>(look & 0xFF);
    } else {
      s = decode_long(acc, dct, &len);
      if (s < 0) return false;
    }
    // libjpeg refuses DC tables with larger sizes.
    if (s > 15 || len + s > bits) return false;
    // The value bits and their sign, without branches (s = 0 gives 0).
    const int32_t r = static_cast<int32_t>(((acc << len) >> 1) >> (63 - s));
    const int32_t negative = r < ((1 << s) >> 1);
    const int32_t diff = r - (((1 << s) - 1) & -negative);
    acc <<= len + s;
    bits -= len + s;
    // As libjpeg adds: in int, wrapping rather than overflowing.
    dc[c] = static_cast<int32_t>(static_cast<uint32_t>(dc[c]) + static_cast<uint32_t>(diff));
    if (EMIT) {
      const int64_t d = static_cast<int64_t>(dc[c]) - out_dc[c];
      const uint32_t mag = static_cast<uint32_t>(d < 0 ? -d : d);
      const int cat = mag > 0x7FFF ? 16 : nbits(mag);
      const JpegHuffTable *ot = out_dc_tables[c];
      if (cat > 15 || ot->ehufsi[cat] == 0) return false;
      jpeg_writer_put(out, ot->ehufco[cat], ot->ehufsi[cat]);
      if (cat) jpeg_writer_put(out, static_cast<uint32_t>(d < 0 ? d - 1 : d), cat);
      out_dc[c] = dc[c];
    }
    // The AC codes: only how many bits each takes with its value, and how far it moves.
    // Two steps per refill: a run takes at most 26 bits (an 11-bit code and 15 value
    // bits) and a refill leaves more than 56 unless a marker stops it, while a single code,
    // up to 31 bits, refills for itself. Refilling before every other step is a branch
    // taken nearly always, which the processor predicts; testing before each step was
    // the walk's costliest misprediction.
#define JPEG_WALK_STEP()                                                                 \
  {                                                                                      \
    const uint32_t run = act->ac_multi[acc >> (64 - JPEG_AC_LOOK_BITS)];                 \
    int total;                                                                           \
    const int move = static_cast<int>(run >> 6), eob = static_cast<int>((run >> 5) & 1); \
    if (run && k + move + eob <= 64) {                                                   \
      total = static_cast<int>(run & 31);                                                \
      k = (k + move) | eob << 6; /* an end of block takes k past 63 */                   \
    } else {                                                                             \
      /* One code, as libjpeg takes it (a run that would pass the block's end, or a      \
         code longer than the lookahead). */                                             \
      JPEG_WALK_REFILL();                                                                \
      const uint32_t one = act->look[acc >> (64 - JPEG_HUFF_LOOK_BITS)];                 \
      int sym;                                                                           \
      if (one) {                                                                         \
        len = static_cast<int>(one >> 8);                                                \
        sym = static_cast<int>(one & 0xFF);                                              \
      } else {                                                                           \
        sym = decode_long(acc, act, &len);                                               \
        if (sym < 0) return false;                                                       \
      }                                                                                  \
      const int r = sym >> 4;                                                            \
      s = sym & 15;                                                                      \
      total = len + s;                                                                   \
      k += s ? r + 1 : r == 15 ? 16 : 64;                                                \
    }                                                                                    \
    if (total > bits) return false;                                                      \
    if (EMIT) jpeg_writer_put(out, static_cast<uint32_t>(acc >> (64 - total)), total);   \
    acc <<= total;                                                                       \
    bits -= total;                                                                       \
  }
    for (int k = 1; k < 64;) {
      if (bits < 52) {
        br->acc = acc;
        br->bits = bits;
        fill(br);
        acc = br->acc;
        bits = br->bits;
      }
      JPEG_WALK_STEP();
      if (k >= 64) break;
      JPEG_WALK_STEP();
    }
#undef JPEG_WALK_STEP
  }
#undef JPEG_WALK_REFILL
  br->acc = acc;
  br->bits = bits;
  return true;
}

}  // namespace

bool jpeg_walk_mcu(JpegBitReader *br, int32_t *dc, JpegBitWriter *out, int32_t *out_dc,
                   const JpegHuffTable *const *out_dc_tables) {
  if (out) return walk_mcu<true>(br, dc, out, out_dc, out_dc_tables);
  return walk_mcu<false>(br, dc, nullptr, nullptr, nullptr);
}

namespace {

// Bytes for the marker scan, kept apart from the walker's chunk.
int scan_byte(JpegIndex *ix, int64_t p) {
  const uint64_t d = static_cast<uint64_t>(p - ix->scan_buf_at);
  if (d < ix->scan_bytes) return ix->scan[d];
  if (!ix->scan) ix->scan = static_cast<uint8_t *>(std::malloc(kChunk));
  ix->scan_buf_at = p;
  ix->scan_bytes = 0;
  if (!ix->scan || p < 0 || p >= ix->file_size) return -1;
  const ssize_t got = pread(ix->fd, ix->scan, kChunk, static_cast<off_t>(p));
  if (got <= 0) return -1;
  ix->scan_bytes = static_cast<size_t>(got);
  ix->scanned_bytes += ix->scan_bytes;
  return ix->scan[0];
}

// The next marker from *at on: its code (0 at the end of the file) and where the code
// byte is; fill bytes and stuffed zeros are passed over.
int next_marker(JpegIndex *ix, int64_t *at, int64_t *code_at) {
  int64_t p = *at;
  for (;;) {
    if (scan_byte(ix, p) < 0) return 0;
    const uint8_t *b = ix->scan + (p - ix->scan_buf_at);
    const size_t n = ix->scan_bytes - static_cast<size_t>(p - ix->scan_buf_at);
    const void *ff = std::memchr(b, 0xFF, n);
    if (!ff) {
      p += static_cast<int64_t>(n);
      continue;
    }
    int64_t q = p + (static_cast<const uint8_t *>(ff) - b) + 1;
    int c;
    while ((c = scan_byte(ix, q)) == 0xFF) ++q;
    if (c < 0) return 0;
    if (c == 0) {
      p = q + 1;
      continue;
    }
    *code_at = q;
    *at = q + 1;
    return c;
  }
}

// A stored table is used once every entry holds RST0 + k mod 8, in rising order inside
// the entropy data, one for each interval after the first: in-data FF Dx pairs are always
// markers, so these are the file's markers in order.
void check_stored(JpegIndex *ix) {
  const uint32_t markers = static_cast<uint32_t>(ix->intervals - 1);
  bool ok = ix->stored && !ix->stored_bad && ix->stored_count == markers && markers > 0;
  int64_t prev = ix->data_start - 1;
  for (uint32_t k = 0; ok && k < markers; ++k) {
    const int64_t off = ix->stored[k];
    uint8_t m[2];
    ok = off > prev && off + 2 <= ix->file_size && read_full_at(ix->fd, m, 2, off) && m[0] == 0xFF &&
         m[1] == 0xD0 + (k & 7);
    prev = off + 1;
  }
  if (ok) {
    for (uint32_t k = 0; k < markers; ++k) ix->starts[k + 1] = ix->stored[k] + 2;
    ix->known = ix->intervals;
    ix->scan_done = true;
    ix->table_used = 1;
  }
  std::free(ix->stored);
  ix->stored = nullptr;
}

// Makes the start of interval `want` known, scanning on as far as needed.
bool interval_known(JpegIndex *ix, int32_t want) {
  if (ix->stored) check_stored(ix);
  while (!ix->scan_done && ix->known <= want) {
    int64_t code_at = 0;
    const int code = next_marker(ix, &ix->scan_at, &code_at);
    const int32_t k = ix->known;  // marker k - 1 begins interval k
    if (code != 0xD0 + ((k - 1) & 7) || k >= ix->intervals) {
      ix->scan_done = true;
      break;
    }
    ix->starts[k] = code_at + 1;
    ix->known = k + 1;
  }
  return want < ix->known;
}

}  // namespace

const JpegIndexEntry *jpeg_index_reach(JpegIndex *ix, int32_t row, int32_t col) {
  if (row < 0 || row >= ix->mcu_rows || col < 0 || col >= ix->mcus_per_row) return nullptr;
  const int64_t per_row = ix->per_row, step = ix->step, mpr = ix->mcus_per_row;
  const int64_t target = row * per_row + col / step;
  if (ix->entries[target].valid) return &ix->entries[target];
  auto mcu_of = [&](int64_t e) { return e / per_row * mpr + e % per_row * step; };
  const int64_t m_target = mcu_of(target);
  const int64_t ri = ix->restart_interval;
  // From the nearest known entry before the target, inside its restart interval; else
  // from the interval's start (or, without interval starts, from the top).
  int64_t from = -1;
  if (ix->intervals == 0) {
    if (ix->prefix > 0) from = ix->prefix - 1 < target ? ix->prefix - 1 : target - 1;
  } else {
    const int64_t lowest = m_target / ri * ri;
    for (int64_t e = target - 1; e >= 0 && mcu_of(e) >= lowest; --e) {
      if (ix->entries[e].valid) {
        from = e;
        break;
      }
    }
  }
  int64_t m;
  uint64_t bit;
  int32_t dc[JPEG_INDEX_MAX_COMPONENTS] = {};
  if (from >= 0) {
    const JpegIndexEntry &e = ix->entries[from];
    m = mcu_of(from);
    bit = e.bit;
    for (int c = 0; c < JPEG_INDEX_MAX_COMPONENTS; ++c) dc[c] = e.dc[c];
  } else if (ix->intervals == 0) {
    m = 0;
    bit = static_cast<uint64_t>(ix->data_start) * 8;
  } else {
    const int32_t i = static_cast<int32_t>(m_target / ri);
    if (!interval_known(ix, i)) return nullptr;
    m = static_cast<int64_t>(i) * ri;
    bit = static_cast<uint64_t>(ix->starts[i]) * 8;
  }
  JpegBitReader br;
  jpeg_bits_start(&br, ix, bit);
  const int64_t first = m;
  for (;; ++m) {
    if (ri && m > first && m % ri == 0) {
      if (!jpeg_bits_restart(&br, static_cast<uint32_t>(m / ri - 1))) return nullptr;
      for (int c = 0; c < JPEG_INDEX_MAX_COMPONENTS; ++c) dc[c] = 0;
    }
    const int64_t c = m % mpr;
    if (c % step == 0) {
      JpegIndexEntry *e = &ix->entries[m / mpr * per_row + c / step];
      JpegIndexEntry now = {jpeg_bits_position(&br), {}, 1};
      for (int k = 0; k < JPEG_INDEX_MAX_COMPONENTS; ++k) {
        // Predictors beyond 16 bits come only from forged data: left to libjpeg.
        if (dc[k] < INT16_MIN || dc[k] > INT16_MAX) return nullptr;
        now.dc[k] = static_cast<int16_t>(dc[k]);
      }
      // A known entry on the way must be where the walk lands.
      if (e->valid && std::memcmp(e, &now, sizeof now) != 0) {
        jpeg_index_drop(ix);
        return nullptr;
      }
      *e = now;
    }
    if (m == m_target) break;
    if (!jpeg_walk_mcu(&br, dc, nullptr, nullptr, nullptr)) return nullptr;
  }
  ix->walked_mcus += static_cast<uint64_t>(m_target - first);
  if (ix->intervals == 0) {
    const int64_t total = static_cast<int64_t>(ix->mcu_rows) * per_row;
    while (ix->prefix < total && ix->entries[ix->prefix].valid) ++ix->prefix;
  }
  return &ix->entries[target];
}

void jpeg_index_drop(JpegIndex *ix) {
  std::memset(ix->entries, 0,
              static_cast<size_t>(ix->mcu_rows) * static_cast<size_t>(ix->per_row) * sizeof(JpegIndexEntry));
  ix->prefix = 0;
  if (ix->intervals > 0) {
    ix->known = 1;
    ix->scan_at = ix->data_start;
    ix->scan_done = false;
    std::free(ix->stored);  // a stored table that led here is not trusted either
    ix->stored = nullptr;
  }
  ix->from_cache = false;
  ix->dropped++;
}
