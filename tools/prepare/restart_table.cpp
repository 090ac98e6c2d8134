#include "restart_table.h"

#include <cerrno>
#include <cstdint>
#include <cstring>
#include <vector>

#include <unistd.h>

#include "full_io.h"
#include "jpeg_restart.h"

namespace {

const size_t kIdBytes = sizeof(JPEG_RST_TABLE_ID);  // with its zero

uint32_t get16(const uint8_t *p) { return static_cast<uint32_t>(p[0]) << 8 | p[1]; }
uint32_t get32(const uint8_t *p) { return get16(p) << 16 | get16(p + 2); }

// Reads exactly n bytes at `at`; false at an error or the end of the file (errno 0).
// errno is cleared first: the callers tell a bad header from a failed read by it.
bool read_at(int fd, int64_t at, uint8_t *p, size_t n) {
  errno = 0;
  return read_full_at(fd, p, n, at);
}

struct Placeholder {
  int64_t at;  // file offset of the segment's FF
  uint32_t length, markers, first, count;
};

}  // namespace

void restart_table_reserve(j_compress_ptr cinfo) {
  // One scan of all components, an interval of one MCU row: a marker between MCU rows. A
  // single component's MCU is one block, so its MCU rows are its block rows.
  if (cinfo->restart_in_rows != 1 || cinfo->scan_info != nullptr ||
      cinfo->num_components > MAX_COMPS_IN_SCAN)
    return;
  const JDIMENSION mcu_rows = cinfo->num_components == 1 ? cinfo->comp_info[0].height_in_blocks
                                                         : cinfo->total_iMCU_rows;
  if (mcu_rows < 2) return;
  const uint32_t markers = static_cast<uint32_t>(mcu_rows) - 1;
  const uint32_t per_segment = JPEG_RST_TABLE_MAX_ENTRIES;
  // From the compressor's pool: libjpeg may jump out of jpeg_write_marker at a write error.
  const size_t cap = 4 + JPEG_RST_TABLE_HEADER_BYTES + static_cast<size_t>(per_segment) * 8;
  uint8_t *segment = static_cast<uint8_t *>((*cinfo->mem->alloc_large)(
      reinterpret_cast<j_common_ptr>(cinfo), JPOOL_IMAGE, cap));
  const size_t zeros_bytes = static_cast<size_t>(markers) * sizeof(uint64_t);
  uint64_t *zeros = static_cast<uint64_t *>((*cinfo->mem->alloc_large)(
      reinterpret_cast<j_common_ptr>(cinfo), JPOOL_IMAGE, zeros_bytes));
  std::memset(zeros, 0, zeros_bytes);
  for (uint32_t first = 0; first < markers; first += per_segment) {
    const uint32_t count = markers - first < per_segment ? markers - first : per_segment;
    // The interval is left 0 too: the fill takes it from the file's DRI segment.
    const size_t bytes = jpeg_restart_table_segment(segment, cap, 0, markers, first, count, zeros);
    jpeg_write_marker(cinfo, JPEG_RST_TABLE_MARKER, segment + 4, static_cast<unsigned>(bytes - 4));
  }
}

int restart_table_fill(int fd, const char *name, PrepareError *err) {
  // The header: the placeholders, the restart interval and where the entropy data starts.
  std::vector<Placeholder> holders;
  uint32_t interval = 0;
  int64_t data_start = 0;
  uint8_t h[4 + JPEG_RST_TABLE_HEADER_BYTES];
  if (!read_at(fd, 0, h, 2) || h[0] != 0xFF || h[1] != 0xD8)
    return prepare_fail(err, "cannot read %s back: %s", name, errno ? std::strerror(errno) : "not a JPEG");
  for (int64_t pos = 2; data_start == 0;) {
    if (!read_at(fd, pos, h, 4) || h[0] != 0xFF || h[1] < 0xC0 || h[1] == 0xD8 || h[1] == 0xD9 ||
        (h[1] >= JPEG_RST0 && h[1] <= JPEG_RST0 + 7) || get16(h + 2) < 2)
      return prepare_fail(err, "cannot read %s back: %s", name,
                          errno ? std::strerror(errno) : "bad JPEG header");
    const uint32_t length = get16(h + 2);
    if (h[1] == 0xDA) {
      data_start = pos + 2 + length;
    } else if (h[1] == 0xDD && length == 4) {
      if (!read_at(fd, pos + 4, h, 2)) return prepare_fail(err, "cannot read %s back", name);
      interval = get16(h);
    } else if (h[1] == JPEG_RST_TABLE_MARKER && length >= 2 + JPEG_RST_TABLE_HEADER_BYTES) {
      if (!read_at(fd, pos + 4, h, JPEG_RST_TABLE_HEADER_BYTES))
        return prepare_fail(err, "cannot read %s back", name);
      if (std::memcmp(h, JPEG_RST_TABLE_ID, kIdBytes) == 0)
        holders.push_back({pos, length, get32(h + kIdBytes + 5), get32(h + kIdBytes + 9),
                           get32(h + kIdBytes + 13)});
    }
    if (data_start == 0) pos += 2 + length;
  }
  if (holders.empty()) return 0;
  const uint32_t markers = holders[0].markers;
  uint32_t covered = 0;
  for (const Placeholder &p : holders) {
    if (p.markers != markers || p.first != covered) covered = UINT32_MAX;
    if (covered == UINT32_MAX) break;
    covered += p.count;
  }
  if (covered != markers || interval == 0)
    return prepare_fail(err, "%s: the restart marker table does not fit the file", name);

  // The entropy data, up to the first marker that is neither a restart nor a stuffed 0xFF.
  std::vector<uint64_t> offsets(markers);
  std::vector<uint8_t> buf(1 << 20);
  uint32_t found = 0;
  bool prev_ff = false, done = false, bad = false;
  for (int64_t pos = data_start; !done;) {
    errno = 0;
    ssize_t n = pread(fd, buf.data(), buf.size(), static_cast<off_t>(pos));
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      bad = true;  // the data ends before EOI
      break;
    }
    const uint8_t *p = buf.data(), *end = p + n;
    while (p < end && !done) {
      if (!prev_ff) {
        const void *ff = std::memchr(p, 0xFF, static_cast<size_t>(end - p));
        if (!ff) break;
        p = static_cast<const uint8_t *>(ff) + 1;
        prev_ff = true;
        continue;
      }
      const uint8_t m = *p++;
      if (m == 0xFF) continue;  // fill byte
      prev_ff = false;
      if (m == 0x00) continue;  // stuffed data byte
      if (m >= JPEG_RST0 && m <= JPEG_RST0 + 7) {
        if (found >= markers || m != JPEG_RST0 + (found & 7)) {
          bad = true;
          done = true;
          break;
        }
        offsets[found++] = static_cast<uint64_t>(pos + (p - buf.data()) - 2);
        continue;
      }
      done = true;
    }
    pos += n;
  }
  if (bad || found != markers) {
    if (errno) return prepare_fail(err, "cannot read %s back: %s", name, std::strerror(errno));
    return prepare_fail(err, "%s: its restart markers do not match the table written for them", name);
  }

  std::vector<uint8_t> segment(4 + JPEG_RST_TABLE_HEADER_BYTES + static_cast<size_t>(JPEG_RST_TABLE_MAX_ENTRIES) * 8);
  for (const Placeholder &p : holders) {
    const size_t bytes = jpeg_restart_table_segment(segment.data(), segment.size(), interval,
                                                    markers, p.first, p.count, offsets.data());
    if (bytes != 2 + static_cast<size_t>(p.length))
      return prepare_fail(err, "%s: the restart marker table does not fit the file", name);
    if (!write_full_at(fd, segment.data(), bytes, p.at))
      return prepare_fail(err, "cannot write %s: %s", name, std::strerror(errno));
  }
  return 0;
}
