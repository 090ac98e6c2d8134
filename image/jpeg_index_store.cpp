// The index segments: writing them (placeholders and filled), the check that ties them to
// the file's tables and data, and reading them back into an index.
#include "jpeg_index_store.h"

#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <initializer_list>

#include "full_io.h"

namespace {

// Counts the id string's terminating zero, so in a payload the version byte sits at kIdBytes, the
// filled flag at kIdBytes + 1 and the 44 field bytes from kIdBytes + 2.
const size_t kIdBytes = sizeof(JPEG_INDEX_SEGMENT_ID);  // with its zero
// Reaching this many segments in jpeg_index_stored_take marks the stored index unusable.
const int32_t kMaxSegments = 1 << 16;  // more than any frame's entries need
// Each of the 64 pieces is 256 bytes, or the whole data when it is shorter.
const int kSamples = 64;                                   // pieces of the data hashed
const size_t kSampleBytes = 256;

// Big-endian, as JPEG segment fields are; get32 and get64 read the same order back.
void put32(uint8_t *p, uint32_t v) {
  p[0] = static_cast<uint8_t>(v >> 24);
  p[1] = static_cast<uint8_t>(v >> 16);
  p[2] = static_cast<uint8_t>(v >> 8);
  p[3] = static_cast<uint8_t>(v);
}
void put64(uint8_t *p, uint64_t v) {
  put32(p, static_cast<uint32_t>(v >> 32));
  put32(p + 4, static_cast<uint32_t>(v));
}
uint32_t get32(const uint8_t *p) {
  return uint32_t(p[0]) << 24 | uint32_t(p[1]) << 16 | uint32_t(p[2]) << 8 | p[3];
}
uint64_t get64(const uint8_t *p) { return uint64_t(get32(p)) << 32 | get32(p + 4); }

// One FNV-1a step per byte; the callers chain the hash across several buffers.
uint64_t fnv(uint64_t h, const uint8_t *p, size_t n) {
  for (size_t i = 0; i < n; ++i) h = (h ^ p[i]) * 1099511628211ull;
  return h;
}

// The fields every segment of this file's index must carry, after the id.
struct Fields {
  // Serialised by put_fields into exactly 44 bytes, the size of JpegStoredSegment::fields, so
  // stored and expected fields compare with memcmp.
  uint32_t width, height, step, per_row, mcu_rows, interval;
  uint64_t data_bytes, check;
  uint32_t total;
};

// Layout: six 32-bit values at 0 to 20, data_bytes at 24, check at 32 and total at 40. A segment's
// first and count follow at 44 and 48.
void put_fields(uint8_t *p, const Fields &f) {
  put32(p, f.width);
  put32(p + 4, f.height);
  put32(p + 8, f.step);
  put32(p + 12, f.per_row);
  put32(p + 16, f.mcu_rows);
  put32(p + 20, f.interval);
  put64(p + 24, f.data_bytes);
  put64(p + 32, f.check);
  put32(p + 40, f.total);
}

// Fails only when the data check cannot read the file. total is per_row * mcu_rows in 32 bits.
bool fields_of(const JpegIndex *ix, Fields *f) {
  f->width = static_cast<uint32_t>(ix->width);
  f->height = static_cast<uint32_t>(ix->height);
  f->step = static_cast<uint32_t>(ix->step);
  f->per_row = static_cast<uint32_t>(ix->per_row);
  f->mcu_rows = static_cast<uint32_t>(ix->mcu_rows);
  f->interval = ix->restart_interval;
  f->data_bytes = static_cast<uint64_t>(ix->file_size - ix->data_start);
  f->total = f->per_row * f->mcu_rows;
  return jpeg_index_data_check(ix, &f->check);
}

}  // namespace

// For example, 21600 x 10800 in 4:2:0 (max_h = max_v = 2) gives mcu_w 16, 1350 MCUs per row, step
// 16 and 85 entries per row. With 675 MCU rows that makes 57375 entries. A one-component scan has
// 8 x 8 MCUs whatever its sampling factors, hence the forced 1 x 1.
uint32_t jpeg_index_entry_count(int32_t width, int32_t height, int components, int max_h, int max_v) {
  if (components == 1) max_h = max_v = 1;
  const int32_t mcu_w = 8 * max_h, mcu_h = 8 * max_v;
  const int32_t per_mcu_row = (width + mcu_w - 1) / mcu_w;
  const int32_t step = JPEG_INDEX_ENTRY_SPAN / mcu_w;
  const int32_t per_row = (per_mcu_row + step - 1) / step;
  return static_cast<uint32_t>(per_row) * static_cast<uint32_t>((height + mcu_h - 1) / mcu_h);
}

// With ix null it writes a placeholder: zeroed fields except total, filled flag 0, zero entries.
// With ix it fills both. It returns 0 when the range or cap is wrong, the fields disagree with
// total, or any entry in the range is unknown.
size_t jpeg_index_segment_write(uint8_t *out, size_t cap, const JpegIndex *ix, uint32_t total,
                                uint32_t first, uint32_t count) {
  const size_t payload = JPEG_INDEX_SEGMENT_HEADER_BYTES + size_t(count) * JPEG_INDEX_SEGMENT_ENTRY_BYTES;
  // count > total - first cannot overflow, because first <= total is tested just before; first +
  // count could wrap.
  if (count > JPEG_INDEX_SEGMENT_MAX_ENTRIES || first > total || count > total - first || cap < payload + 4)
    return 0;
  std::memset(out, 0, payload + 4);
  out[0] = 0xFF;
  out[1] = JPEG_INDEX_SEGMENT_MARKER;
  // The length field counts its own two bytes but not the marker.
  out[2] = static_cast<uint8_t>((payload + 2) >> 8);
  out[3] = static_cast<uint8_t>((payload + 2) & 0xFF);
  uint8_t *p = out + 4;
  std::memcpy(p, JPEG_INDEX_SEGMENT_ID, kIdBytes);
  p[kIdBytes] = JPEG_INDEX_SEGMENT_VERSION;
  Fields f = {};
  f.total = total;
  if (ix) {
    if (!fields_of(ix, &f) || f.total != total) return 0;
    p[kIdBytes + 1] = 1;
  }
  put_fields(p + kIdBytes + 2, f);
  put32(p + kIdBytes + 2 + 44, first);
  put32(p + kIdBytes + 2 + 48, count);
  if (ix) {
    // Entries are stored as bit offsets from the first entropy byte; jpeg_index_stored_row adds
    // data_start * 8 back.
    const uint64_t base = static_cast<uint64_t>(ix->data_start) * 8;
    for (uint32_t i = 0; i < count; ++i) {
      const JpegIndexEntry &e = ix->entries[first + i];
      if (!e.valid || e.bit < base) return 0;
      uint8_t *q = p + JPEG_INDEX_SEGMENT_HEADER_BYTES + size_t(i) * JPEG_INDEX_SEGMENT_ENTRY_BYTES;
      put64(q, e.bit - base);
      for (int c = 0; c < 3; ++c) {
        // Predictors go out as 16-bit two's complement, and the reader's cast to int16_t restores
        // negatives.
        const uint16_t v = static_cast<uint16_t>(e.dc[c]);
        q[8 + 2 * c] = static_cast<uint8_t>(v >> 8);
        q[9 + 2 * c] = static_cast<uint8_t>(v & 0xFF);
      }
    }
  }
  return payload + 4;
}

// Every entry must already be known, or this fails with the segments before the failing one left
// appended to `out`. Each segment holds at most JPEG_INDEX_SEGMENT_MAX_ENTRIES entries, in order.
bool jpeg_index_segments(const JpegIndex *ix, std::string *out) {
  const uint32_t total = static_cast<uint32_t>(ix->mcu_rows) * static_cast<uint32_t>(ix->per_row);
  const size_t cap = 4 + JPEG_INDEX_SEGMENT_HEADER_BYTES + size_t(JPEG_INDEX_SEGMENT_MAX_ENTRIES) * JPEG_INDEX_SEGMENT_ENTRY_BYTES;
  std::string seg(cap, '\0');
  for (uint32_t first = 0; first < total; first += JPEG_INDEX_SEGMENT_MAX_ENTRIES) {
    const uint32_t left = total - first;
    const uint32_t count = left < uint32_t(JPEG_INDEX_SEGMENT_MAX_ENTRIES) ? left : uint32_t(JPEG_INDEX_SEGMENT_MAX_ENTRIES);
    const size_t n = jpeg_index_segment_write(reinterpret_cast<uint8_t *>(&seg[0]), cap, ix, total, first, count);
    if (n == 0) return false;
    out->append(seg, 0, n);
  }
  return true;
}

// Covers the repeated header, every defined Huffman table, the SOS segment and 64 pieces of the
// entropy data.
bool jpeg_index_data_check(const JpegIndex *ix, uint64_t *out) {
  uint64_t h = fnv(1469598103934665603ull, ix->header, ix->header_bytes);
  for (int t = 0; t < 4; ++t) {
    for (const JpegHuffTable *tab : {&ix->dc[t], &ix->ac[t]}) {
      if (!tab->defined) continue;
      h = fnv(h, tab->bits, sizeof tab->bits);
      h = fnv(h, tab->vals, sizeof tab->vals);
    }
  }
  h = fnv(h, ix->sos, ix->sos_bytes);
  // Pieces spread evenly over the data, its first and last bytes among them.
  const int64_t data = ix->file_size - ix->data_start;
  uint8_t buf[kSampleBytes];
  for (int i = 0; i < kSamples; ++i) {
    const int64_t n = data < static_cast<int64_t>(kSampleBytes) ? data : static_cast<int64_t>(kSampleBytes);
    // Piece i starts (data - n) * i / 63 bytes in: piece 0 is the first n bytes and piece 63 the
    // last n. For 1000000 data bytes, piece 1 starts at 15868. Data shorter than 256 bytes is
    // hashed 64 times whole.
    const int64_t at = ix->data_start + (data - n) * i / (kSamples - 1);
    if (!read_full_at(ix->fd, buf, static_cast<size_t>(n), at)) return false;
    h = fnv(h, buf, static_cast<size_t>(n));
  }
  *out = h;
  return true;
}

// Payloads without the id are skipped without a mark. A header shorter than the fixed part is also
// skipped, before the id is compared. Anything else that cannot be used marks the whole stored
// index bad, and later segments are then ignored.
void jpeg_index_stored_take(JpegIndex *ix, const uint8_t *payload, size_t n, int64_t payload_at) {
  if (ix->stored_bad || n < JPEG_INDEX_SEGMENT_HEADER_BYTES || std::memcmp(payload, JPEG_INDEX_SEGMENT_ID, kIdBytes) != 0)
    return;
  const uint32_t count = get32(payload + kIdBytes + 2 + 48);
  if (payload[kIdBytes] != JPEG_INDEX_SEGMENT_VERSION || payload[kIdBytes + 1] != 1 ||
      count > JPEG_INDEX_SEGMENT_MAX_ENTRIES ||
      n < JPEG_INDEX_SEGMENT_HEADER_BYTES + size_t(count) * JPEG_INDEX_SEGMENT_ENTRY_BYTES ||
      ix->stored_count >= kMaxSegments) {
    ix->stored_bad = true;  // a placeholder never filled, another version, or too many
    return;
  }
  // Room for a map's worth of segments at once, rather than a copy per segment.
  if (ix->stored_count % 64 == 0) {
    void *grown = std::realloc(ix->stored, (size_t(ix->stored_count) + 64) * sizeof(JpegStoredSegment));
    if (!grown) {
      ix->stored_bad = true;
      return;
    }
    ix->stored = static_cast<JpegStoredSegment *>(grown);
  }
  JpegStoredSegment &g = ix->stored[ix->stored_count++];
  std::memcpy(g.fields, payload + kIdBytes + 2, sizeof g.fields);
  g.first = get32(payload + kIdBytes + 2 + 44);
  g.count = count;
  // The file offset of the segment's first entry, for reading rows later.
  g.entries_at = payload_at + JPEG_INDEX_SEGMENT_HEADER_BYTES;
}

// Leaves stored_bad as it is.
void jpeg_index_stored_forget(JpegIndex *ix) {
  std::free(ix->stored);
  std::free(ix->stored_read);
  ix->stored = nullptr;
  ix->stored_read = nullptr;
  ix->stored_count = 0;
}

// Accepts the segments only when each carries the fields computed from this file now, and together
// they cover entries 0 .. total - 1 in order with no gap or overlap. On failure they are
// forgotten.
bool jpeg_index_stored_load(JpegIndex *ix) {
  bool ok = ix->stored_count > 0 && !ix->stored_bad;
  Fields want = {};
  uint8_t want_bytes[44];
  if (ok) {
    ok = fields_of(ix, &want);
    put_fields(want_bytes, want);
  }
  // The segments hold the entries in order, all of them, each segment once.
  uint32_t covered = 0;
  for (int32_t i = 0; ok && i < ix->stored_count; ++i) {
    const JpegStoredSegment &g = ix->stored[i];
    ok = std::memcmp(g.fields, want_bytes, sizeof want_bytes) == 0 && g.first == covered &&
         g.count <= want.total - covered;
    covered += g.count;
  }
  ok = ok && covered == want.total;
  if (ok) {
    ix->stored_read = static_cast<uint8_t *>(std::calloc(static_cast<size_t>(ix->mcu_rows), 1));
    ok = ix->stored_read != nullptr;
  }
  if (!ok) {
    jpeg_index_stored_forget(ix);
    return false;
  }
  // Every entry counts as known from now on, but is read only when jpeg_index_stored_row first
  // meets its row.
  ix->prefix = static_cast<int64_t>(want.total);
  ix->stored_index_used = 1;
  return true;
}

// Reads and checks one MCU row's stored entries once. Any read or check that fails drops the whole
// index through jpeg_index_drop.
void jpeg_index_stored_row(JpegIndex *ix, int32_t row) {
  if (!ix->stored_read || row < 0 || row >= ix->mcu_rows || ix->stored_read[row]) return;
  const uint32_t per_row = static_cast<uint32_t>(ix->per_row);
  const uint32_t first = static_cast<uint32_t>(row) * per_row, last = first + per_row;
  // per_row is at most 65535 / JPEG_INDEX_ENTRY_SPAN + 1 entries (frame widths are 16-bit).
  uint8_t bytes[(65535 / JPEG_INDEX_ENTRY_SPAN + 1) * JPEG_INDEX_SEGMENT_ENTRY_BYTES];
  bool ok = per_row * JPEG_INDEX_SEGMENT_ENTRY_BYTES <= sizeof bytes;
  // The row's entries, from the one or more segments that hold them.
  for (int32_t i = 0; ok && i < ix->stored_count; ++i) {
    const JpegStoredSegment &g = ix->stored[i];
    // A row may span segments. For example, with per_row 85, row 1 covers entries 85 .. 169;
    // segments [0, 100) and [100, 200) give 85 .. 99 and 100 .. 169.
    const uint32_t from = g.first > first ? g.first : first;
    const uint32_t to = g.first + g.count < last ? g.first + g.count : last;
    if (from >= to) continue;
    ok = read_full_at(ix->fd, bytes + size_t(from - first) * JPEG_INDEX_SEGMENT_ENTRY_BYTES,
                      size_t(to - from) * JPEG_INDEX_SEGMENT_ENTRY_BYTES,
                      g.entries_at + int64_t(from - g.first) * JPEG_INDEX_SEGMENT_ENTRY_BYTES);
  }
  const uint64_t base = static_cast<uint64_t>(ix->data_start) * 8;
  const uint64_t end = static_cast<uint64_t>(ix->file_size) * 8;
  const uint64_t ri = ix->restart_interval;
  JpegIndexEntry *row_entries = ix->entries + first;
  for (uint32_t j = 0; ok && j < per_row; ++j) {
    const uint8_t *q = bytes + size_t(j) * JPEG_INDEX_SEGMENT_ENTRY_BYTES;
    JpegIndexEntry e = {};
    e.bit = base + get64(q);
    for (int c = 0; c < 3; ++c) e.dc[c] = static_cast<int16_t>(uint16_t(q[8 + 2 * c]) << 8 | q[9 + 2 * c]);
    e.valid = 1;
    // An entry that begins a restart interval follows a marker: byte-aligned, predictors
    // 0; the first is where the data starts. (Others are checked as they are walked from.)
    const uint64_t m = uint64_t(row) * uint64_t(ix->mcus_per_row) + uint64_t(j) * uint64_t(ix->step);
    ok = e.bit >= base && e.bit < end && (m != 0 || e.bit == base) &&
         (!ri || m % ri != 0 || (e.bit % 8 == 0 && e.dc[0] == 0 && e.dc[1] == 0 && e.dc[2] == 0));
    // An entry walked to already is what the walk found: the stored one must agree.
    ok = ok && (!row_entries[j].valid || std::memcmp(&row_entries[j], &e, sizeof e) == 0);
    if (ok) row_entries[j] = e;
  }
  if (ok) {
    ix->stored_read[row] = 1;
    return;
  }
  jpeg_index_drop(ix);
}

// Reaches every entry row by row and stops at the first one the data cannot be followed to.
bool jpeg_index_walk_all(JpegIndex *ix) {
  for (int32_t r = 0; r < ix->mcu_rows; ++r)
    for (int32_t j = 0; j < ix->per_row; ++j)
      if (!jpeg_index_reach(ix, r, j * ix->step)) return false;
  return true;
}
