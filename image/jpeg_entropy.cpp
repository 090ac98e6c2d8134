// The entropy-coded data of a baseline JPEG: Huffman tables derived for decoding and
// re-coding, the bit reader (stuffed zeros dropped, stopping at markers), the bit writer,
// and the walk of one MCU that follows its codes (and copies them, for the transcoder)
// without decoding a coefficient. The file is read with pread in large chunks held by
// the index, which leaves the stdio stream of the plain decoder alone.
#include "jpeg_entropy.h"


#include <cstdlib>
#include <cstring>

#include "full_io.h"
#include "jpeg_index.h"

namespace {

const size_t kChunk = JPEG_INDEX_CHUNK_BYTES;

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
  const int64_t got = read_up_to_at(ix->fd, ix->chunk, want, p);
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
