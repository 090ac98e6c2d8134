#include "index_segment.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstring>
#include <vector>

#include "full_io.h"
#include "jpeg_header.h"
#include "jpeg_index.h"
#include "jpeg_index_store.h"

namespace {

const size_t kSegmentCap = 4 + JPEG_INDEX_SEGMENT_HEADER_BYTES +
                           size_t(JPEG_INDEX_SEGMENT_MAX_ENTRIES) * JPEG_INDEX_SEGMENT_ENTRY_BYTES;

// The restart-marker offset table that earlier versions of the tool stored in APP9 beside
// the index; nothing reads it any more, and a copy would break its offsets.
const char kOldMarkerTableId[] = "MUNDOSCOPE-RST";

// errno is cleared first: the callers tell a bad header from a failed read by it.
bool read_at(int fd, int64_t at, uint8_t *p, size_t n) {
  errno = 0;
  return read_full_at(fd, p, n, at);
}

struct Segment {
  int64_t at;       // file offset of its FF
  uint32_t length;  // as in the segment
  int code;
  bool ours;        // an index segment or a restart-marker table
};

bool collect_segment(void *ctx, const JpegHeader *, const JpegHeaderSegment *hs) {
  Segment s = {hs->at, hs->length, hs->code, false};
  const size_t n = hs->length - 2;
  if (s.code == JPEG_INDEX_SEGMENT_MARKER && n >= 16)
    s.ours = std::memcmp(hs->payload, JPEG_INDEX_SEGMENT_ID, sizeof JPEG_INDEX_SEGMENT_ID) == 0 ||
             std::memcmp(hs->payload, kOldMarkerTableId, sizeof kOldMarkerTableId) == 0;
  static_cast<std::vector<Segment> *>(ctx)->push_back(s);
  return true;
}

// The header segments from SOI to SOS (SOS last); false when they cannot be read (errno
// set) or the header is not one libjpeg reads (errno 0).
bool header_segments(int fd, std::vector<Segment> *out) {
  JpegHeader h;
  return jpeg_header_read(fd, &h, collect_segment, out);
}

// Writes placeholder segments for `total` entries through `put`.
template <typename Put>
bool placeholders(uint32_t total, Put put) {
  std::vector<uint8_t> seg(kSegmentCap);
  for (uint32_t first = 0; first < total; first += JPEG_INDEX_SEGMENT_MAX_ENTRIES) {
    const uint32_t count = total - first < uint32_t(JPEG_INDEX_SEGMENT_MAX_ENTRIES) ? total - first
                                                                                    : uint32_t(JPEG_INDEX_SEGMENT_MAX_ENTRIES);
    const size_t bytes = jpeg_index_segment_write(seg.data(), seg.size(), nullptr, total, first, count);
    if (bytes == 0 || !put(seg.data(), bytes)) return false;
  }
  return true;
}

}  // namespace

void index_segment_reserve(j_compress_ptr cinfo) {
  if (cinfo->scan_info != nullptr || cinfo->num_components > JPEG_INDEX_MAX_COMPONENTS) return;
  const uint32_t total = jpeg_index_entry_count(
      static_cast<int32_t>(cinfo->image_width), static_cast<int32_t>(cinfo->image_height),
      cinfo->num_components, cinfo->max_h_samp_factor, cinfo->max_v_samp_factor);
  // From the compressor's pool: libjpeg may jump out of jpeg_write_marker at a write error.
  uint8_t *seg = static_cast<uint8_t *>((*cinfo->mem->alloc_large)(
      reinterpret_cast<j_common_ptr>(cinfo), JPOOL_IMAGE, kSegmentCap));
  for (uint32_t first = 0; first < total; first += JPEG_INDEX_SEGMENT_MAX_ENTRIES) {
    const uint32_t count = total - first < uint32_t(JPEG_INDEX_SEGMENT_MAX_ENTRIES) ? total - first
                                                                                    : uint32_t(JPEG_INDEX_SEGMENT_MAX_ENTRIES);
    const size_t bytes = jpeg_index_segment_write(seg, kSegmentCap, nullptr, total, first, count);
    if (bytes == 0) return;
    jpeg_write_marker(cinfo, JPEG_INDEX_SEGMENT_MARKER, seg + 4, static_cast<unsigned>(bytes - 4));
  }
}

int index_segment_fill(int fd, const char *name, bool required, PrepareError *err) {
  std::vector<Segment> segs;
  if (!header_segments(fd, &segs))
    return prepare_fail(err, "cannot read %s back: %s", name, errno ? std::strerror(errno) : "bad JPEG header");
  std::vector<Segment> holders;
  for (const Segment &s : segs) {
    uint8_t id[sizeof JPEG_INDEX_SEGMENT_ID];
    if (s.code == JPEG_INDEX_SEGMENT_MARKER && s.ours && read_at(fd, s.at + 4, id, sizeof id) &&
        std::memcmp(id, JPEG_INDEX_SEGMENT_ID, sizeof id) == 0)
      holders.push_back(s);
  }
  if (holders.empty()) return 0;
  JpegIndex *ix = jpeg_index_open(fd);
  if (!ix || !jpeg_index_walk_all(ix)) {
    jpeg_index_free(ix);
    if (!required) return 0;
    return prepare_fail(err, "%s: its entropy data cannot be indexed", name);
  }
  const uint32_t total = static_cast<uint32_t>(ix->mcu_rows) * static_cast<uint32_t>(ix->per_row);
  std::vector<uint8_t> seg(kSegmentCap);
  uint32_t first = 0;
  int status = 0;
  for (const Segment &s : holders) {
    const uint32_t entries = (s.length - 2 - JPEG_INDEX_SEGMENT_HEADER_BYTES) / JPEG_INDEX_SEGMENT_ENTRY_BYTES;
    const size_t bytes = jpeg_index_segment_write(seg.data(), seg.size(), ix, total, first, entries);
    if (bytes != 2 + size_t(s.length)) {
      status = prepare_fail(err, "%s: the index segments do not fit the file", name);
      break;
    }
    if (!write_full_at(fd, seg.data(), bytes, s.at)) {
      status = prepare_fail(err, "cannot write %s: %s", name, std::strerror(errno));
      break;
    }
    first += entries;
  }
  if (status == 0 && first != total) status = prepare_fail(err, "%s: the index segments do not fit the file", name);
  jpeg_index_free(ix);
  return status;
}

int index_segment_copy(const char *source_path, TempFile *tf, Progress *progress, PrepareError *err) {
  const int in = open(source_path, O_RDONLY | O_CLOEXEC);
  if (in < 0) return prepare_fail(err, "cannot read %s: %s", source_path, std::strerror(errno));
  std::vector<Segment> segs;
  if (!header_segments(in, &segs)) {
    close(in);
    return prepare_fail(err, "cannot read %s: %s", source_path, "bad JPEG header");
  }
  // A scan the index cannot describe (arithmetic coding, say) is copied without one.
  JpegIndex *ix = jpeg_index_open(in);
  const uint32_t total = ix ? static_cast<uint32_t>(ix->mcu_rows) * static_cast<uint32_t>(ix->per_row) : 0;
  jpeg_index_free(ix);
  const char *out_name = tf->final_path;
  auto put = [&](const uint8_t *p, size_t n) { return write_full(tf->fd, p, n); };
  static const uint8_t soi[2] = {0xFF, 0xD8};
  int status = 0;
  if (!put(soi, 2) || !placeholders(total, put))
    status = prepare_fail(err, "cannot write %s: %s", out_name, std::strerror(errno));
  // The source from after SOI, in runs between left-out segments, then to its end.
  std::vector<uint8_t> buf(1 << 20);
  int64_t at = 2, copied = 0;
  auto copy_to = [&](int64_t end) {
    while (status == 0 && (end < 0 || at < end)) {
      size_t want = buf.size();
      if (end >= 0 && end - at < static_cast<int64_t>(want)) want = static_cast<size_t>(end - at);
      const int64_t n = read_up_to_at(in, buf.data(), want, at);
      if (n < 0 || (static_cast<size_t>(n) < want && end >= 0)) {
        status = prepare_fail(err, "cannot read %s: %s", source_path, n < 0 ? std::strerror(errno) : "it is shorter");
        break;
      }
      if (n == 0) break;
      if (!put(buf.data(), static_cast<size_t>(n))) {
        status = prepare_fail(err, "cannot write %s: %s", out_name, std::strerror(errno));
        break;
      }
      at += n;
      copied += n;
      if (progress) progress_update(progress, copied >> 20);
    }
  };
  for (const Segment &s : segs) {
    if (!s.ours) continue;
    copy_to(s.at);
    at = s.at + 2 + s.length;
  }
  copy_to(-1);
  close(in);
  if (status == 0) status = index_segment_fill(tf->fd, out_name, false, err);
  return status;
}
