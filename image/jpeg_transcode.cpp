// The window transcoder: header, tables, and each row's MCUs walked from the index entry
// at or left of the window's first column.
#include "jpeg_transcode.h"

#include <cstring>

#include "jpeg_index_store.h"

namespace {

void put_segment(JpegBitWriter *out, int marker, const uint8_t *payload, size_t n) {
  const uint8_t head[4] = {0xFF, static_cast<uint8_t>(marker), static_cast<uint8_t>((n + 2) >> 8),
                           static_cast<uint8_t>((n + 2) & 0xFF)};
  jpeg_writer_bytes(out, head, 4);
  jpeg_writer_bytes(out, payload, n);
}

void put_table(JpegBitWriter *out, int cls, int id, const JpegHuffTable *t) {
  uint8_t payload[17 + 256];
  payload[0] = static_cast<uint8_t>(cls << 4 | id);
  size_t count = 0;
  for (int l = 1; l <= 16; ++l) {
    payload[l] = t->bits[l];
    count += t->bits[l];
  }
  std::memcpy(payload + 17, t->vals, count);
  put_segment(out, 0xC4, payload, 17 + count);
}

// Where an entry is recorded at MCU `col` (a multiple of the step) of row `r`, the reader
// stands on it with the same predictors.
bool on_entry(const JpegIndex *ix, const JpegBitReader *br, const int32_t *dc, int32_t r, int32_t col) {
  const JpegIndexEntry &e = ix->entries[static_cast<size_t>(r) * ix->per_row + col / ix->step];
  if (!e.valid) return true;
  if (jpeg_bits_position(br) != e.bit) return false;
  for (int c = 0; c < ix->components; ++c)
    if (dc[c] != e.dc[c]) return false;
  return true;
}

// The walk has just passed the MCU before `col` of MCU row `r` (col may be the row's
// width in MCUs: the next row's first): where an entry is recorded there, the reader must
// stand on it with the same predictors.
bool lands_on_entry(JpegIndex *ix, JpegBitReader *br, const int32_t *dc, int32_t r, int32_t col) {
  if (col == ix->mcus_per_row) {
    ++r;
    col = 0;
  }
  if (col % ix->step != 0 || r >= ix->mcu_rows) return true;
  // The row's stored entries, read now, may prove broken and drop the index: the walk then
  // has nothing to land on and cannot be trusted.
  const uint32_t dropped = ix->dropped;
  jpeg_index_stored_row(ix, r);
  if (ix->dropped != dropped) return false;
  const uint64_t m = static_cast<uint64_t>(r) * static_cast<uint64_t>(ix->mcus_per_row) +
                     static_cast<uint64_t>(col);
  const uint64_t ri = ix->restart_interval;
  int32_t zero[JPEG_INDEX_MAX_COMPONENTS] = {};
  if (ri && m % ri == 0) {
    if (!jpeg_bits_restart(br, static_cast<uint32_t>(m / ri - 1))) return false;
    dc = zero;
  }
  return on_entry(ix, br, dc, r, col);
}

// The index's entries were all found by this process's own walk, not read from the cache
// or the file's segments: a bulk copy checks no entry on its way.
bool own_entries(const JpegIndex *ix) {
  return !ix->from_cache && (!ix->stored_index_used || ix->dropped > 0);
}

// The window is written with the file's own DC tables: the DC codes of MCUs whose
// predictors run as the file's can be copied as they are.
bool same_dc_tables(const JpegIndex *ix) {
  for (int c = 0; c < ix->components; ++c) {
    const JpegHuffTable &a = ix->dc[ix->dc_of[c]], &b = ix->dc_out[ix->dc_of[c]];
    if (std::memcmp(a.bits, b.bits, sizeof a.bits) != 0 || std::memcmp(a.vals, b.vals, sizeof a.vals) != 0)
      return false;
  }
  return true;
}

// Whole rows of a file without restart markers can be copied in bulk from entries at both
// ends that need no check (a cached or stored index is walked): the rows run on in the file
// with no restart between them, so only the first MCU's DC values need re-coding (against
// a zero predictor), with the file's own DC tables.
bool bulk_copyable(const JpegIndex *ix, int32_t c0, int32_t c1) {
  return c0 == 0 && c1 == ix->mcus_per_row && own_entries(ix) && ix->restart_interval == 0 &&
         same_dc_tables(ix);
}

void put_header(JpegIndex *ix, JpegBitWriter *out, int32_t fw, int32_t fh,
                const JpegHuffTable **out_dc) {
  const size_t header_at = out->bytes;
  jpeg_writer_bytes(out, ix->header, ix->header_bytes);
  if (out->failed) return;
  uint8_t *size = out->data + header_at + ix->sof_size_at;
  size[0] = static_cast<uint8_t>(fh >> 8);
  size[1] = static_cast<uint8_t>(fh & 0xFF);
  size[2] = static_cast<uint8_t>(fw >> 8);
  size[3] = static_cast<uint8_t>(fw & 0xFF);
  bool dc_put[4] = {}, ac_put[4] = {};
  for (int c = 0; c < ix->components; ++c) {
    const int d = ix->dc_of[c], a = ix->ac_of[c];
    out_dc[c] = &ix->dc_out[d];
    if (!dc_put[d]) put_table(out, 0, d, &ix->dc_out[d]);
    if (!ac_put[a]) put_table(out, 1, a, &ix->ac[a]);
    dc_put[d] = ac_put[a] = true;
  }
}

bool bulk_rows(JpegIndex *ix, int32_t r0, int32_t r1, JpegBitWriter *out,
               const JpegHuffTable *const *out_dc) {
  const JpegIndexEntry *found = jpeg_index_reach(ix, r0, 0);
  if (!found) return false;
  const JpegIndexEntry start = *found;
  // The entries down to the band's end are made known as a walking transcoder would make
  // them, so that an index kept from this process checks later walks as densely.
  const JpegIndexEntry *after = r1 < ix->mcu_rows ? jpeg_index_reach(ix, r1, 0)
                                                  : jpeg_index_reach(ix, r1 - 1, ix->mcus_per_row - 1);
  if (!after) return false;
  const uint64_t end = r1 < ix->mcu_rows ? after->bit : JPEG_BITS_TO_MARKER;
  JpegBitReader br;
  jpeg_bits_start(&br, ix, start.bit);
  int32_t dc[JPEG_INDEX_MAX_COMPONENTS], out_pred[JPEG_INDEX_MAX_COMPONENTS] = {};
  for (int c = 0; c < JPEG_INDEX_MAX_COMPONENTS; ++c) dc[c] = start.dc[c];
  if (!jpeg_walk_mcu(&br, dc, out, out_pred, out_dc)) return false;
  uint64_t at = jpeg_bits_position(&br);
  return jpeg_copy_bits(ix, &at, end, out) == (r1 < ix->mcu_rows ? 0 : 1);
}

}  // namespace

bool jpeg_transcode(JpegIndex *ix, int32_t r0, int32_t r1, int32_t c0, int32_t c1,
                    JpegBitWriter *out, int32_t *frame_w, int32_t *frame_h) {
  if (r0 < 0 || r0 >= r1 || r1 > ix->mcu_rows || c0 < 0 || c0 >= c1 || c1 > ix->mcus_per_row)
    return false;
  const int32_t fw = c1 == ix->mcus_per_row ? ix->width - c0 * ix->mcu_w : (c1 - c0) * ix->mcu_w;
  const int32_t fh = r1 == ix->mcu_rows ? ix->height - r0 * ix->mcu_h : (r1 - r0) * ix->mcu_h;
  if (fw > 65535 || fh > 65535 || c1 - c0 > 65535) return false;
  *frame_w = fw;
  *frame_h = fh;
  // Header: the file's own segments with the frame size patched, then the tables, one
  // restart interval per row, and the file's SOS.
  const JpegHuffTable *out_dc[JPEG_INDEX_MAX_COMPONENTS] = {};
  put_header(ix, out, fw, fh, out_dc);
  if (out->failed) return false;
  if (bulk_copyable(ix, c0, c1)) {
    jpeg_writer_bytes(out, ix->sos, ix->sos_bytes);
    if (!bulk_rows(ix, r0, r1, out, out_dc)) return false;
    jpeg_writer_align(out);
    const uint8_t eoi[2] = {0xFF, 0xD9};
    jpeg_writer_bytes(out, eoi, 2);
    return !out->failed;
  }
  const uint8_t dri[2] = {static_cast<uint8_t>((c1 - c0) >> 8), static_cast<uint8_t>((c1 - c0) & 0xFF)};
  put_segment(out, 0xDD, dri, 2);
  jpeg_writer_bytes(out, ix->sos, ix->sos_bytes);
  const uint64_t mpr = static_cast<uint64_t>(ix->mcus_per_row);
  const uint64_t ri = ix->restart_interval;
  const bool copy_ac = same_dc_tables(ix);
  for (int32_t r = r0; r < r1; ++r) {
    if (r > r0) {
      jpeg_writer_align(out);
      const uint8_t rst[2] = {0xFF, static_cast<uint8_t>(0xD0 + ((r - r0 - 1) & 7))};
      jpeg_writer_bytes(out, rst, 2);
    }
    int32_t out_pred[JPEG_INDEX_MAX_COMPONENTS] = {};
    const int32_t j = c0 / ix->step;
    const JpegIndexEntry *found = jpeg_index_reach(ix, r, c0);
    if (!found) return false;
    const JpegIndexEntry &e = *found;
    JpegBitReader br;
    jpeg_bits_start(&br, ix, e.bit);
    int32_t dc[JPEG_INDEX_MAX_COMPONENTS];
    for (int c = 0; c < JPEG_INDEX_MAX_COMPONENTS; ++c) dc[c] = e.dc[c];
    // After the first MCU written (and after each restart of the file's), the window's
    // predictors run as the file's: the MCUs that follow are walked only to find where
    // they end, and their bits copied in bulk from `seg` on.
    bool in_seg = false;
    uint64_t seg = 0;
    auto flush = [&]() {
      if (!in_seg) return true;
      in_seg = false;
      for (int c = 0; c < JPEG_INDEX_MAX_COMPONENTS; ++c) out_pred[c] = dc[c];
      return jpeg_copy_bits(ix, &seg, jpeg_bits_position(&br), out) == 0;
    };
    for (int32_t col = j * ix->step; col < c1; ++col) {
      const uint64_t m = static_cast<uint64_t>(r) * mpr + static_cast<uint64_t>(col);
      if (col > j * ix->step && ri && m % ri == 0) {
        if (!flush()) return false;
        if (!jpeg_bits_restart(&br, static_cast<uint32_t>(m / ri - 1))) return false;
        for (int c = 0; c < JPEG_INDEX_MAX_COMPONENTS; ++c) dc[c] = 0;
      }
      // Every entry on the way is checked, not only the one at the end: a band of whole
      // rows may pass all of a row's entries.
      if (col > j * ix->step && col % ix->step == 0 && !on_entry(ix, &br, dc, r, col)) {
        jpeg_index_drop(ix);
        return false;
      }
      const bool emit = col >= c0 && !in_seg;
      if (!jpeg_walk_mcu(&br, dc, emit ? out : nullptr, out_pred, out_dc)) return false;
      if (emit && copy_ac) {
        in_seg = true;
        seg = jpeg_bits_position(&br);
      }
    }
    if (!flush()) return false;
    // On to the next entry (or the next row's first), which the walk must land on.
    int32_t end = c1;
    while (end % ix->step != 0 && end < ix->mcus_per_row) {
      const uint64_t m = static_cast<uint64_t>(r) * mpr + static_cast<uint64_t>(end);
      if (ri && m % ri == 0) {
        if (!jpeg_bits_restart(&br, static_cast<uint32_t>(m / ri - 1))) return false;
        for (int c = 0; c < JPEG_INDEX_MAX_COMPONENTS; ++c) dc[c] = 0;
      }
      if (!jpeg_walk_mcu(&br, dc, nullptr, nullptr, nullptr)) return false;
      ++end;
    }
    if (!lands_on_entry(ix, &br, dc, r, end)) {
      jpeg_index_drop(ix);
      return false;
    }
  }
  jpeg_writer_align(out);
  const uint8_t eoi[2] = {0xFF, 0xD9};
  jpeg_writer_bytes(out, eoi, 2);
  return !out->failed;
}
