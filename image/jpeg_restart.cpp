// Restart-marker jumps: the geometry test, the stored table, the lazy marker scan, and the
// source manager that lets a decoder begin at a marker. The file is read with pread, which
// leaves the stdio stream of the sequential decoder alone.
#include "jpeg_restart.h"

#include "full_io.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include <jerror.h>


namespace {

const size_t kIdBytes = sizeof(JPEG_RST_TABLE_ID);  // with its zero
const size_t kChunk = 65536;

uint32_t get32(const uint8_t *p) {
  return uint32_t(p[0]) << 24 | uint32_t(p[1]) << 16 | uint32_t(p[2]) << 8 | p[3];
}

uint64_t get64(const uint8_t *p) { return uint64_t(get32(p)) << 32 | get32(p + 4); }

void put32(uint8_t *p, uint32_t v) {
  for (int i = 0; i < 4; ++i) p[i] = static_cast<uint8_t>(v >> (24 - 8 * i));
}

bool is_rst(int code) { return code >= JPEG_RST0 && code <= JPEG_RST0 + 7; }

// The stored table as found in the header, before its check.
struct StoredTable {
  uint64_t *offsets;
  uint32_t markers;
  uint32_t filled;  // entries covered so far, in order
  bool bad;
};

// Takes one APP9 payload (after the length field) into the table.
void stored_table_add(StoredTable *t, const uint8_t *p, size_t n, uint32_t interval_mcus,
                      uint32_t markers) {
  if (n < JPEG_RST_TABLE_HEADER_BYTES || std::memcmp(p, JPEG_RST_TABLE_ID, kIdBytes) != 0)
    return;  // another application's APP9
  const uint32_t version = p[kIdBytes];
  const uint32_t interval = get32(p + kIdBytes + 1), count_all = get32(p + kIdBytes + 5);
  const uint32_t first = get32(p + kIdBytes + 9), count = get32(p + kIdBytes + 13);
  if (t->bad) return;
  if (version != JPEG_RST_TABLE_VERSION || interval != interval_mcus || count_all != markers ||
      first != t->filled || count > markers - first ||
      n != JPEG_RST_TABLE_HEADER_BYTES + static_cast<size_t>(count) * 8) {
    t->bad = true;
    return;
  }
  if (!t->offsets) {
    t->offsets = static_cast<uint64_t *>(std::calloc(markers ? markers : 1, sizeof(uint64_t)));
    if (!t->offsets) {
      t->bad = true;
      return;
    }
  }
  for (uint32_t i = 0; i < count; ++i)
    t->offsets[first + i] = get64(p + JPEG_RST_TABLE_HEADER_BYTES + 8 * static_cast<size_t>(i));
  t->filled += count;
}

// Scans entropy data from `at` up to `end` for the next marker. Returns its code (0 at the
// end or on a read error) with *code_at the offset of the code byte; fill bytes and stuffed
// zeros are passed over. `prev_ff`: the byte before `at` was 0xFF.
int next_marker(int fd, int64_t at, int64_t end, bool prev_ff, int64_t *code_at,
                uint64_t *scanned, uint8_t *chunk) {
  bool carry = prev_ff;
  while (at < end) {
    const size_t n =
        static_cast<size_t>(end - at < static_cast<int64_t>(kChunk) ? end - at : kChunk);
    if (!read_full_at(fd, chunk, n, at)) return 0;
    *scanned += n;
    size_t i = 0;
    if (carry) {
      size_t j = 0;
      while (j < n && chunk[j] == 0xFF) ++j;
      if (j < n) {
        if (chunk[j] != 0x00) {
          *code_at = at + static_cast<int64_t>(j);
          return chunk[j];
        }
        carry = false;
      }
      i = j + 1;
    }
    while (i < n) {
      const void *ff = std::memchr(chunk + i, 0xFF, n - i);
      if (!ff) break;
      size_t j = static_cast<size_t>(static_cast<const uint8_t *>(ff) - chunk) + 1;
      while (j < n && chunk[j] == 0xFF) ++j;  // fill bytes before a marker
      if (j == n) {
        carry = true;
        break;
      }
      if (chunk[j] != 0x00) {
        *code_at = at + static_cast<int64_t>(j);
        return chunk[j];
      }
      i = j + 1;
    }
    at += static_cast<int64_t>(n);
  }
  return 0;
}

// Reads the header segments up to SOS: the frame height's offset, the start of the
// entropy data, and a stored table if there is one. False when the header is not what
// the decoder at open saw.
bool read_header(JpegRestart *rs, int fd, StoredTable *table) {
  uint8_t seg[4];
  if (!read_full_at(fd, seg, 2, 0) || seg[0] != 0xFF || seg[1] != 0xD8) return false;  // SOI
  int64_t at = 2;
  bool have_sof = false;
  uint8_t *payload = nullptr;
  bool ok = false;
  for (;;) {
    if (!read_full_at(fd, seg, 2, at) || seg[0] != 0xFF) break;
    if (seg[1] == 0xFF) {  // fill byte
      at += 1;
      continue;
    }
    const int code = seg[1];
    if (code == 0x01 || is_rst(code)) {  // no length
      at += 2;
      continue;
    }
    if (!read_full_at(fd, seg + 2, 2, at + 2)) break;
    const int64_t length = seg[2] << 8 | seg[3];
    if (length < 2) break;
    if (code == 0xC0 || code == 0xC1) {  // baseline or extended sequential, Huffman
      uint8_t sof[5];
      if (!read_full_at(fd, sof, 5, at + 4)) break;
      const int h = sof[1] << 8 | sof[2], w = sof[3] << 8 | sof[4];
      if (have_sof || h != rs->height || w != rs->width) break;
      rs->height_at = at + 5;
      have_sof = true;
    } else if (code >= 0xC2 && code <= 0xCF && code != 0xC4 && code != 0xC8 && code != 0xCC) {
      break;  // a frame the geometry test would have refused
    } else if (code == JPEG_RST_TABLE_MARKER && length - 2 > 0) {
      uint8_t *grown =
          static_cast<uint8_t *>(std::realloc(payload, static_cast<size_t>(length - 2)));
      if (!grown) break;  // out of memory: this file is read without jumps
      payload = grown;
      if (read_full_at(fd, payload, static_cast<size_t>(length - 2), at + 4))
        stored_table_add(table, payload, static_cast<size_t>(length - 2), rs->interval_mcus,
                         static_cast<uint32_t>(rs->intervals - 1));
    } else if (code == 0xDA) {  // SOS: the entropy data follows
      rs->data_start = at + 2 + length;
      ok = have_sof && rs->data_start < rs->file_size;
      break;
    } else if (code == 0xD9) {
      break;
    }
    at += 2 + length;
  }
  std::free(payload);
  return ok;
}

// Every entry must hold FF D0 + k mod 8, the entries must rise, and after the last one
// only the last interval's data and EOI may follow: together that pins entry k to marker k.
bool stored_table_check(JpegRestart *rs, int fd, const StoredTable *t) {
  const uint32_t markers = static_cast<uint32_t>(rs->intervals - 1);
  if (t->bad || !t->offsets || t->filled != markers || markers == 0) return false;
  int64_t prev = rs->data_start - 1;
  for (uint32_t k = 0; k < markers; ++k) {
    const int64_t off = static_cast<int64_t>(t->offsets[k]);
    uint8_t m[2];
    if (off <= prev || off < rs->data_start || off + 2 > rs->file_size ||
        !read_full_at(fd, m, 2, off) || m[0] != 0xFF || m[1] != JPEG_RST0 + (k & 7))
      return false;
    prev = off + 1;
  }
  uint8_t *chunk = static_cast<uint8_t *>(std::malloc(kChunk));
  if (!chunk) return false;
  int64_t code_at = 0;
  uint64_t scanned = 0;
  const int code = next_marker(fd, prev + 1, rs->file_size, false, &code_at, &scanned, chunk);
  std::free(chunk);
  if (code != JPEG_EOI) return false;
  for (uint32_t k = 0; k < markers; ++k) rs->starts[k + 1] = static_cast<int64_t>(t->offsets[k]) + 2;
  rs->known = rs->intervals;
  rs->scan_done = true;
  return true;
}

void prepare(JpegRestart *rs, int fd) {
  rs->prepared = true;
  rs->usable = false;
  struct stat sb;
  if (fstat(fd, &sb) != 0) return;
  rs->file_size = sb.st_size;
  StoredTable table = {nullptr, 0, 0, false};
  if (read_header(rs, fd, &table)) {
    rs->starts[0] = rs->data_start;
    rs->known = 1;
    rs->scan_at = rs->data_start;
    rs->usable = true;
    if (table.offsets || table.bad) {
      if (stored_table_check(rs, fd, &table)) {
        rs->table_used = 1;
      } else {
        rs->table_rejected = 1;
      }
    }
  }
  std::free(table.offsets);
}

// Scans on until interval `want`'s start is known or the scan ends.
void scan_to(JpegRestart *rs, int fd, int32_t want) {
  if (rs->scan_done || want < rs->known) return;
  uint8_t *chunk = static_cast<uint8_t *>(std::malloc(kChunk));
  if (!chunk) return;
  while (!rs->scan_done && rs->known <= want) {
    int64_t code_at = 0;
    const int code = next_marker(fd, rs->scan_at, rs->file_size, rs->scan_prev_ff, &code_at,
                                 &rs->scanned_bytes, chunk);
    // The next marker must be the next restart in sequence; anything else ends the jumps
    // here: the end of the data, a marker out of sequence (damage, or a lost marker), or
    // more markers than intervals.
    const int32_t k = rs->known;  // marker k - 1 begins interval k
    if (code == 0 || !is_rst(code) || code != JPEG_RST0 + ((k - 1) & 7) || k >= rs->intervals) {
      rs->scan_done = true;
      break;
    }
    rs->starts[k] = code_at + 1;
    rs->known = k + 1;
    rs->scan_at = code_at + 1;
    rs->scan_prev_ff = false;
  }
  std::free(chunk);
}

// ---- The source manager ----

void src_init(j_decompress_ptr) {}
void src_term(j_decompress_ptr) {}

boolean src_fill(j_decompress_ptr cinfo) {
  JpegRestartSource *s = reinterpret_cast<JpegRestartSource *>(cinfo->src);
  if (s->in_header && s->pos >= s->header_end) {
    s->in_header = false;
    s->pos = s->data_start;
    s->prev_ff = false;
  }
  size_t want = sizeof s->buffer;
  if (s->in_header && s->header_end - s->pos < static_cast<int64_t>(want))
    want = static_cast<size_t>(s->header_end - s->pos);
  const ssize_t got = pread(s->fd, s->buffer, want, static_cast<off_t>(s->pos));
  if (got <= 0) {
    // As libjpeg's stdio source does: a warning and a fake EOI, so that a truncated file
    // decodes as far as it goes.
    if (!s->fed_any) ERREXIT(cinfo, JERR_INPUT_EMPTY);
    WARNMS(cinfo, JWRN_JPEG_EOF);
    s->buffer[0] = 0xFF;
    s->buffer[1] = JPEG_EOI;
    s->pub.next_input_byte = s->buffer;
    s->pub.bytes_in_buffer = 2;
    return TRUE;
  }
  const size_t n = static_cast<size_t>(got);
  if (s->in_header) {
    for (int i = 0; i < 2; ++i) {
      const int64_t at = s->height_at + i - s->pos;
      if (at >= 0 && at < got)
        s->buffer[at] = static_cast<JOCTET>(i == 0 ? s->height >> 8 : s->height & 0xFF);
    }
  } else if (s->shift != 0) {
    // Renumber RST markers: the decoder counts them from RST0 at its first interval.
    size_t i = 0;
    if (s->prev_ff && is_rst(s->buffer[0]))
      s->buffer[0] = static_cast<JOCTET>(JPEG_RST0 + ((s->buffer[0] - JPEG_RST0 - s->shift) & 7));
    while (i < n) {
      const void *ff = std::memchr(s->buffer + i, 0xFF, n - i);
      if (!ff) break;
      size_t j = static_cast<size_t>(static_cast<const JOCTET *>(ff) - s->buffer) + 1;
      while (j < n && s->buffer[j] == 0xFF) ++j;
      if (j < n && is_rst(s->buffer[j]))
        s->buffer[j] = static_cast<JOCTET>(JPEG_RST0 + ((s->buffer[j] - JPEG_RST0 - s->shift) & 7));
      i = j;
    }
    s->prev_ff = s->buffer[n - 1] == 0xFF;
  }
  s->pos += got;
  s->fed_any = true;
  s->pub.next_input_byte = s->buffer;
  s->pub.bytes_in_buffer = n;
  return TRUE;
}

void src_skip(j_decompress_ptr cinfo, long num_bytes) {
  if (num_bytes <= 0) return;
  jpeg_source_mgr *src = cinfo->src;
  while (num_bytes > static_cast<long>(src->bytes_in_buffer)) {
    num_bytes -= static_cast<long>(src->bytes_in_buffer);
    src_fill(cinfo);
  }
  src->next_input_byte += num_bytes;
  src->bytes_in_buffer -= static_cast<size_t>(num_bytes);
}

}  // namespace

size_t jpeg_restart_table_segment(uint8_t *out, size_t cap, uint32_t interval_mcus,
                                  uint32_t markers, uint32_t first, uint32_t count,
                                  const uint64_t *offsets) {
  const size_t bytes = 4 + JPEG_RST_TABLE_HEADER_BYTES + static_cast<size_t>(count) * 8;
  if (count > JPEG_RST_TABLE_MAX_ENTRIES || cap < bytes) return 0;
  out[0] = 0xFF;
  out[1] = JPEG_RST_TABLE_MARKER;
  out[2] = static_cast<uint8_t>((bytes - 2) >> 8);
  out[3] = static_cast<uint8_t>((bytes - 2) & 0xFF);
  uint8_t *p = out + 4;
  std::memcpy(p, JPEG_RST_TABLE_ID, kIdBytes);
  p[kIdBytes] = JPEG_RST_TABLE_VERSION;
  put32(p + kIdBytes + 1, interval_mcus);
  put32(p + kIdBytes + 5, markers);
  put32(p + kIdBytes + 9, first);
  put32(p + kIdBytes + 13, count);
  for (uint32_t i = 0; i < count; ++i) {
    uint8_t *e = p + JPEG_RST_TABLE_HEADER_BYTES + 8 * static_cast<size_t>(i);
    put32(e, static_cast<uint32_t>(offsets[first + i] >> 32));
    put32(e + 4, static_cast<uint32_t>(offsets[first + i]));
  }
  return bytes;
}

JpegRestart *jpeg_restart_new(const jpeg_decompress_struct *ci) {
  if (ci->progressive_mode || ci->arith_code || ci->restart_interval == 0 ||
      ci->comps_in_scan != ci->num_components || ci->MCUs_per_row == 0 ||
      ci->image_height > 65535 || ci->image_width > 65535)
    return nullptr;
  if (ci->restart_interval % ci->MCUs_per_row != 0) return nullptr;
  const int32_t mcu_rows_per_interval = static_cast<int32_t>(ci->restart_interval / ci->MCUs_per_row);
  const int32_t mcu_height = ci->max_v_samp_factor * DCTSIZE;
  const int32_t rows = mcu_rows_per_interval * mcu_height;
  const int32_t height = static_cast<int32_t>(ci->image_height);
  const int32_t intervals = (height + rows - 1) / rows;
  if (intervals < 2) return nullptr;  // nothing to jump to
  JpegRestart *rs = static_cast<JpegRestart *>(std::calloc(1, sizeof(JpegRestart)));
  if (!rs) return nullptr;
  rs->starts = static_cast<int64_t *>(std::calloc(static_cast<size_t>(intervals), sizeof(int64_t)));
  if (!rs->starts) {
    std::free(rs);
    return nullptr;
  }
  rs->rows_per_interval = rows;
  rs->mcu_rows = mcu_rows_per_interval;
  rs->mcu_width = ci->max_h_samp_factor * ci->min_DCT_scaled_size;
  rs->intervals = intervals;
  rs->interval_mcus = ci->restart_interval;
  rs->width = static_cast<int32_t>(ci->image_width);
  rs->height = height;
  for (int c = 0; c < ci->num_components; ++c) {
    if (ci->comp_info[c].h_samp_factor != ci->max_h_samp_factor ||
        ci->comp_info[c].v_samp_factor != ci->max_v_samp_factor)
      rs->context = 1;
  }
  rs->usable = true;
  return rs;
}

void jpeg_restart_free(JpegRestart *rs) {
  if (!rs) return;
  std::free(rs->starts);
  std::free(rs);
}

int32_t jpeg_restart_choose(JpegRestart *rs, int fd, int row, int64_t position) {
  if (!rs || !rs->usable || row < 0 || row >= rs->height) return -1;
  const int32_t in = row / rs->rows_per_interval;
  const int32_t start = in - (in > 0 ? rs->context : 0);
  if (start <= 0) return -1;  // that is the top of the file
  const int64_t start_row = static_cast<int64_t>(start) * rs->rows_per_interval;
  if (position >= 0 && position <= row &&
      start_row - position <= static_cast<int64_t>(JPEG_JUMP_MIN_INTERVALS) * rs->rows_per_interval)
    return -1;  // going on from here costs no more than a jump
  if (!rs->prepared) prepare(rs, fd);
  if (!rs->usable) return -1;
  scan_to(rs, fd, start);
  if (start >= rs->known) return -1;
  // The offsets were found once; a file rewritten since then must not be trusted.
  uint8_t m[2];
  if (!read_full_at(fd, m, 2, rs->starts[start] - 2) || m[0] != 0xFF ||
      m[1] != JPEG_RST0 + ((start - 1) & 7)) {
    rs->usable = false;
    return -1;
  }
  return start;
}


void jpeg_restart_attach(JpegRestart *rs, j_decompress_ptr cinfo, int fd, int32_t interval) {
  JpegRestartSource *s = &rs->src;
  s->pub.init_source = src_init;
  s->pub.fill_input_buffer = src_fill;
  s->pub.skip_input_data = src_skip;
  s->pub.resync_to_restart = jpeg_resync_to_restart;
  s->pub.term_source = src_term;
  s->pub.next_input_byte = nullptr;
  s->pub.bytes_in_buffer = 0;
  s->fd = fd;
  s->pos = 0;
  s->header_end = rs->data_start;
  s->data_start = rs->starts[interval];
  s->height_at = rs->height_at;
  s->height = static_cast<uint16_t>(rs->height - interval * rs->rows_per_interval);
  s->shift = interval & 7;
  s->in_header = true;
  s->prev_ff = false;
  s->fed_any = false;
  cinfo->src = &s->pub;
}
