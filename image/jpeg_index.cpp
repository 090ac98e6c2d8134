// The entropy index: set up from the file's header (jpeg_header.h), the lazy scan for
// restart markers that finds where each interval begins, and the walk from the nearest
// known entry that records entries (following the codes with jpeg_entropy.h). The file
// is read with pread in large chunks, which leaves the stdio stream of the plain decoder
// alone.
#include "jpeg_index.h"

#include "full_io.h"
#include "jpeg_header.h"
#include "jpeg_index_store.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>

namespace {

const size_t kChunk = JPEG_INDEX_CHUNK_BYTES;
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

// The header segments the index keeps (those a transcoded window repeats: APP0, APP14,
// DQT and SOF, see JpegIndex::header) or takes (its own stored segments, the SOS).
bool take_segment(void *ctx, const JpegHeader *, const JpegHeaderSegment *s) {
  JpegIndex *ix = static_cast<JpegIndex *>(ctx);
  const size_t n = s->length - 2;
  const uint8_t head[4] = {0xFF, static_cast<uint8_t>(s->code), static_cast<uint8_t>(s->length >> 8),
                           static_cast<uint8_t>(s->length & 0xFF)};
  bool keep = false;
  switch (s->code) {
    case 0xC0:
    case 0xC1:
      ix->sof_size_at = ix->header_bytes + 5;
      keep = true;
      break;
    case 0xC2:
    case 0xC9:
    case 0xCA:
    case 0xCC:
      return false;  // progressive or arithmetic-coded
    case 0xDC:
      return false;  // a height given after the scan
    case JPEG_INDEX_SEGMENT_MARKER:
      jpeg_index_stored_take(ix, s->payload, n, s->at + 4);
      break;
    case 0xDB:
    case 0xE0:
    case 0xEE:
      keep = true;  // quantisation tables, JFIF, Adobe
      break;
    case 0xDA:
      if (s->length > sizeof ix->sos - 2) return false;
      std::memcpy(ix->sos, head, 4);
      std::memcpy(ix->sos + 4, s->payload, n);
      ix->sos_bytes = s->length + 2;
      break;
    default:
      break;
  }
  return !keep || (header_append(ix, head, 4) && header_append(ix, s->payload, n));
}

// The frame, tables and scan from the header, for a sequential Huffman JPEG of 8-bit
// samples with one to three components all in its one scan.
bool parse_header(JpegIndex *ix) {
  static const uint8_t soi[2] = {0xFF, 0xD8};
  if (!header_append(ix, soi, 2)) return false;
  JpegHeader h;
  if (!jpeg_header_read(ix->fd, &h, take_segment, ix)) return false;
  if (h.progressive || h.arithmetic || h.components > JPEG_INDEX_MAX_COMPONENTS ||
      h.scan_components != h.components || h.ss != 0 || h.se != 63 || h.ah != 0 || h.al != 0 ||
      h.data_start >= ix->file_size)
    return false;
  ix->width = h.width;
  ix->height = h.height;
  ix->components = h.components;
  ix->max_h = h.max_h;
  ix->max_v = h.max_v;
  ix->blocks = 0;
  for (int i = 0; i < h.scan_components; ++i) {
    const int c = h.scan_comp[i];
    ix->h[c] = h.h[c];
    ix->v[c] = h.v[c];
    ix->dc_of[c] = h.scan_dc[i];
    ix->ac_of[c] = h.scan_ac[i];
    if (ix->dc_of[c] > 3 || ix->ac_of[c] > 3) return false;
    const int nb = h.scan_components == 1 ? 1 : h.h[c] * h.v[c];
    if (ix->blocks + nb > JPEG_INDEX_MAX_BLOCKS) return false;
    for (int b = 0; b < nb; ++b) ix->block_comp[ix->blocks++] = static_cast<uint8_t>(c);
  }
  for (int t = 0; t < 4; ++t) {
    for (JpegHuffTable *to : {&ix->dc[t], &ix->ac[t]}) {
      const JpegHuffSpec &from = to == &ix->dc[t] ? h.dc[t] : h.ac[t];
      std::memset(to, 0, sizeof *to);
      to->defined = from.defined;
      std::memcpy(to->bits, from.bits, sizeof from.bits);
      std::memcpy(to->vals, from.vals, sizeof from.vals);
    }
  }
  ix->restart_interval = h.restart_interval;
  ix->data_start = h.data_start;
  // Each table the scan uses is derived once, however many components share it.
  bool dc_done[4] = {}, ac_done[4] = {};
  for (int c = 0; c < ix->components; ++c) {
    JpegHuffTable *d = &ix->dc[ix->dc_of[c]], *a = &ix->ac[ix->ac_of[c]];
    if (!d->defined || !a->defined) return false;
    if (!dc_done[ix->dc_of[c]]) {
      if (!jpeg_huff_derive(d)) return false;
      // A DC symbol is a size of at most 15 bits, as libjpeg insists.
      size_t count = 0;
      for (int l = 1; l <= 16; ++l) count += d->bits[l];
      for (size_t i = 0; i < count; ++i)
        if (d->vals[i] > 15) return false;
      dc_done[ix->dc_of[c]] = true;
    }
    if (!ac_done[ix->ac_of[c]]) {
      if (!jpeg_huff_derive(a)) return false;
      jpeg_huff_runs(a);  // only the scan's AC tables are walked by runs
      ac_done[ix->ac_of[c]] = true;
    }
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

}  // namespace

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
  }
  jpeg_index_stored_load(ix);
  return ix;
}

void jpeg_index_free(JpegIndex *ix) {
  if (!ix) return;
  std::free(ix->entries);
  std::free(ix->starts);
  jpeg_index_stored_forget(ix);
  std::free(ix->scan);
  std::free(ix->header);
  std::free(ix->chunk);
  std::free(ix);
}

size_t jpeg_index_bytes(const JpegIndex *ix) {
  return ix->header_bytes + static_cast<size_t>(ix->mcu_rows) * ix->per_row * sizeof(JpegIndexEntry);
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
  const int64_t got = read_up_to_at(ix->fd, ix->scan, kChunk, p);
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

// Makes the start of interval `want` known, scanning on as far as needed.
bool interval_known(JpegIndex *ix, int32_t want) {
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
  jpeg_index_stored_row(ix, row);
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
  jpeg_index_stored_forget(ix);
  if (ix->intervals > 0) {
    ix->known = 1;
    ix->scan_at = ix->data_start;
    ix->scan_done = false;
  }
  ix->from_cache = false;
  ix->dropped++;
}
