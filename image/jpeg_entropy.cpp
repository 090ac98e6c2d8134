// The entropy-coded data of a baseline JPEG: Huffman tables derived for decoding and
// re-coding, the bit reader (stuffed zeros dropped, stopping at markers), the bit writer,
// and the walk of one MCU that follows its codes (and copies them, for the transcoder)
// without decoding a coefficient. The file is read with pread in large chunks held by
// the index, which leaves the stdio stream of the plain decoder alone.
#include "jpeg_entropy.h"

#include <unistd.h>

#include <cstdlib>
#include <cstring>

#include "jpeg_index.h"

namespace {

const size_t kChunk = JPEG_INDEX_CHUNK_BYTES;

inline int byte_at(JpegIndex *ix, int64_t p) {
  const uint64_t d = static_cast<uint64_t>(p - ix->chunk_at);
  if (d < ix->chunk_bytes) return ix->chunk[d];
  ix->chunk_at = p;
  ix->chunk_bytes = 0;
  if (p < 0 || p >= ix->file_size) return -1;
  const ssize_t got = pread(ix->fd, ix->chunk, kChunk, static_cast<off_t>(p));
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
      for (int i = 0; i < k; ++i) br->ring[(br->fed + static_cast<uint32_t>(i)) & 7] = br->pos + i;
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
    br->ring[br->fed & 7] = br->pos;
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
  std::memset(t->ac_pair, 0, sizeof t->ac_pair);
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
  // Pairs of AC codes: the second only needs its code within the lookahead, since its
  // value bits are passed, not read.
  const uint32_t mask = (1u << lb) - 1;
  for (uint32_t prefix = 0; prefix <= mask; ++prefix) {
    const uint32_t e1 = t->look[prefix];
    if (!e1) continue;
    const int l1 = static_cast<int>(e1 >> 8), sym1 = static_cast<int>(e1 & 0xFF);
    const int s1 = sym1 & 15, r1 = sym1 >> 4;
    const int t1 = l1 + s1, a1 = s1 ? r1 + 1 : r1 == 15 ? 16 : 64;
    uint32_t entry = static_cast<uint32_t>(t1) | static_cast<uint32_t>(a1) << 5;
    if (t1 < lb && a1 < 64) {
      const uint32_t e2 = t->look[(prefix << t1) & mask];
      const int l2 = static_cast<int>(e2 >> 8);
      if (e2 && l2 <= lb - t1) {
        const int sym2 = static_cast<int>(e2 & 0xFF), s2 = sym2 & 15, r2 = sym2 >> 4;
        const int a2 = s2 ? r2 + 1 : r2 == 15 ? 16 : 64;
        entry |= static_cast<uint32_t>(l2 + s2) << 12 | static_cast<uint32_t>(a2) << 17;
      }
    }
    t->ac_pair[prefix] = entry;
  }
  return true;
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
  const int64_t off = br->ring[(br->fed - back) & 7];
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
    if (len + s > bits) return false;
    int32_t diff = 0;
    if (s) {
      const int32_t r = static_cast<int32_t>((acc << len) >> (64 - s));
      diff = r < (1 << (s - 1)) ? r - (1 << s) + 1 : r;
    }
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
    for (int k = 1; k < 64;) {
      JPEG_WALK_REFILL();
      const uint32_t pair = act->ac_pair[acc >> (64 - JPEG_HUFF_LOOK_BITS)];
      int total, advance;
      if (pair) {
        total = static_cast<int>(pair & 31);
        advance = static_cast<int>((pair >> 5) & 127);
        // The second code belongs to this block only while the first leaves it open.
        if ((pair >> 12) && k + advance < 64) {
          total += static_cast<int>((pair >> 12) & 31);
          advance += static_cast<int>(pair >> 17);
        }
      } else {
        const int sym = decode_long(acc, act, &len);
        if (sym < 0) return false;
        const int r = sym >> 4;
        s = sym & 15;
        total = len + s;
        advance = s ? r + 1 : r == 15 ? 16 : 64;
      }
      if (total > bits) return false;
      if (EMIT) jpeg_writer_put(out, static_cast<uint32_t>(acc >> (64 - total)), total);
      acc <<= total;
      bits -= total;
      k += advance;
    }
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
