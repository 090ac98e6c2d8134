// Rows reached by starting a decoder at a restart marker: every row against one plain
// full decode of the same file, the jumps counted, damaged markers and damaged stored
// offset tables falling back to what a plain decoder gives.
#include <gtest/gtest.h>

#include <cstring>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "image_test_util.h"
#include "jpeg_reader.h"
#include "jpeg_restart.h"

using imgtest::Source;
using imgtest::TempDir;

namespace {

// Textured enough that every 8 x 8 block has detail and chroma varies row to row, so a
// wrong interval or a missing upsampling context shows.
fixture::RowFn busy_rows(int width) {
  return [width](int y, uint8_t *row) {
    for (int x = 0; x < width; ++x) {
      const uint32_t h = (static_cast<uint32_t>(x) * 2654435761u) ^ (static_cast<uint32_t>(y) * 40503u);
      row[x * 3] = static_cast<uint8_t>((x * 5 + y * 9) ^ (h >> 27));
      row[x * 3 + 1] = static_cast<uint8_t>(y * 13 + (h >> 28) * 7);
      row[x * 3 + 2] = static_cast<uint8_t>(x * 11 - y * 3);
    }
  };
}

struct Decoded {
  int width = 0, height = 0;
  std::vector<uint8_t> pixels;
  const uint8_t *row(int y) const { return &pixels[static_cast<size_t>(y) * width * 3]; }
};

Decoded plain_decode(const std::string &path) {
  Decoded d;
  d.pixels = fixture::decode_jpeg(path, &d.width, &d.height);
  return d;
}

// Offsets of the RST markers' 0xFF bytes, found from the end of SOS on.
std::vector<uint64_t> marker_offsets(const std::string &bytes) {
  size_t at = 2;
  while (at + 4 <= bytes.size()) {
    const uint8_t code = static_cast<uint8_t>(bytes[at + 1]);
    const size_t length = static_cast<uint8_t>(bytes[at + 2]) << 8 | static_cast<uint8_t>(bytes[at + 3]);
    at += 2 + length;
    if (code == 0xDA) break;
  }
  std::vector<uint64_t> out;
  for (size_t i = at; i + 1 < bytes.size(); ++i) {
    const uint8_t b = static_cast<uint8_t>(bytes[i + 1]);
    if (static_cast<uint8_t>(bytes[i]) == 0xFF && b >= 0xD0 && b <= 0xD7) out.push_back(i);
  }
  return out;
}

// The file with a stored offset table (as computed by `edit` from the true offsets)
// inserted right after SOI.
std::string with_table(const std::string &bytes, uint32_t interval_mcus,
                       void (*edit)(std::vector<uint64_t> &, uint32_t &)) {
  std::vector<uint64_t> offsets = marker_offsets(bytes);
  uint32_t markers = static_cast<uint32_t>(offsets.size());
  if (edit) edit(offsets, markers);
  const size_t segment = 4 + JPEG_RST_TABLE_HEADER_BYTES + offsets.size() * 8;
  for (uint64_t &o : offsets) o += segment;
  std::vector<uint8_t> seg(segment);
  EXPECT_EQ(jpeg_restart_table_segment(seg.data(), seg.size(), interval_mcus, markers, 0,
                                       static_cast<uint32_t>(offsets.size()), offsets.data()),
            segment);
  return bytes.substr(0, 2) + std::string(seg.begin(), seg.end()) + bytes.substr(2);
}

// Every row, read in bands from the bottom up (as panning north does), then the first and
// last rows again, against the plain decode.
void expect_rows_match(ImageSource *src, const Decoded &ref, int band) {
  std::vector<uint8_t> buf(static_cast<size_t>(src->row_bytes));
  for (int top = ref.height - band; top > -band; top -= band) {
    for (int y = top < 0 ? 0 : top; y < top + band; ++y) {
      image_source_read_row(src, buf.data(), y);
      ASSERT_EQ(imgtest::first_difference(buf.data(), ref.row(y), buf.size()), -1) << "row " << y;
    }
  }
  for (int y : {ref.height - 1, 0}) {
    image_source_read_row(src, buf.data(), y);
    ASSERT_EQ(imgtest::first_difference(buf.data(), ref.row(y), buf.size()), -1) << "row " << y;
  }
}

struct Layout {
  const char *name;
  int luma_h, luma_v;  // chroma subsampling
  int restart_rows;    // MCU rows per restart interval
  int width, height;   // neither a multiple of the MCU
  int rows_per_interval;
};

const Layout kLayouts[] = {
    {"4:2:0, 1 MCU row", 2, 2, 1, 61, 250, 16},
    {"4:2:0, 2 MCU rows", 2, 2, 2, 61, 250, 32},
    {"4:2:2, 1 MCU row", 2, 1, 1, 45, 133, 8},
    {"4:2:2, 2 MCU rows", 2, 1, 2, 45, 133, 16},
    {"4:4:4, 1 MCU row", 1, 1, 1, 37, 101, 8},
    {"4:4:4, 2 MCU rows", 1, 1, 2, 37, 101, 16},
};

std::string write_layout(const TempDir &dir, const Layout &l) {
  fixture::JpegOptions o;
  o.luma_h = l.luma_h;
  o.luma_v = l.luma_v;
  o.restart_rows = l.restart_rows;
  o.quality = 90;
  const std::string path = dir.file("jump.jpg");
  EXPECT_TRUE(fixture::write_jpeg(path, l.width, l.height, busy_rows(l.width), o));
  return path;
}

}  // namespace

TEST(JpegJump, RowsReachedFromAMarkerEqualAPlainDecode) {
  TempDir dir;
  for (const Layout &l : kLayouts) {
    SCOPED_TRACE(l.name);
    const std::string path = write_layout(dir, l);
    const Decoded ref = plain_decode(path);
    ASSERT_EQ(ref.height, l.height);
    const int rpi = l.rows_per_interval;
    const bool context = l.luma_h == 2;  // subsampled chroma: one interval higher
    // Rows on and next to interval boundaries, the first and the last row.
    std::vector<int> targets = {0, 1, l.height - 1, l.height - 2};
    for (int k = 1; k * rpi < l.height; ++k)
      for (int d : {-1, 0, 1})
        if (k * rpi + d < l.height) targets.push_back(k * rpi + d);
    for (int y : targets) {
      SCOPED_TRACE("row " + std::to_string(y));
      Source src = imgtest::open_source_without_index(path);
      ASSERT_NE(src, nullptr);
      ASSERT_NE(src->jpeg->restart, nullptr);
      EXPECT_EQ(src->jpeg->restart->rows_per_interval, rpi);
      EXPECT_EQ(src->jpeg->restart->context, context ? 1 : 0);
      std::vector<uint8_t> buf(static_cast<size_t>(src->row_bytes));
      // From the bottom row, so that y lies above the decoder, then the row after y.
      image_source_read_row(src.get(), buf.data(), l.height - 1);
      const uint32_t jumps_before = src->jpeg->jumps;
      for (int r : {y, y + 1}) {
        if (r >= l.height) continue;
        image_source_read_row(src.get(), buf.data(), r);
        EXPECT_EQ(imgtest::first_difference(buf.data(), ref.row(r), buf.size()), -1) << r;
      }
      const int start = y / rpi - (context && y >= rpi ? 1 : 0);
      EXPECT_EQ(src->jpeg->jumps - jumps_before, start > 0 ? 1u : 0u);
      EXPECT_EQ(src->jpeg->restarts, start > 0 ? 0u : 1u);
      EXPECT_EQ(src->jpeg->first_row, start > 0 ? start * rpi : 0);
    }
    Source src = imgtest::open_source_without_index(path);
    ASSERT_NE(src, nullptr);
    expect_rows_match(src.get(), ref, 7);
    EXPECT_GT(src->jpeg->jumps, 0u);
    EXPECT_EQ(src->jpeg->fatal_errors, 0u);
  }
}

TEST(JpegJump, AShortForwardSkipGoesOnAndALongOneJumps) {
  TempDir dir;
  const Layout &l = kLayouts[4];  // 4:4:4, a marker every 8 rows, no context interval
  const std::string path = write_layout(dir, l);
  const Decoded ref = plain_decode(path);
  Source src = imgtest::open_source_without_index(path);
  ASSERT_NE(src, nullptr);
  std::vector<uint8_t> buf(static_cast<size_t>(src->row_bytes));
  image_source_read_row(src.get(), buf.data(), 2);
  // Row 26's interval starts 21 rows past the decoder, no more than 3 intervals of 8
  // rows: it goes on, and so for row 50 (interval at 48, decoder at 27).
  image_source_read_row(src.get(), buf.data(), 26);
  image_source_read_row(src.get(), buf.data(), 50);
  EXPECT_EQ(src->jpeg->jumps, 0u);
  // Row 100's interval starts 45 rows ahead: a jump.
  image_source_read_row(src.get(), buf.data(), 100);
  EXPECT_EQ(src->jpeg->jumps, 1u);
  EXPECT_EQ(src->jpeg->first_row, 96);
  EXPECT_EQ(imgtest::first_difference(buf.data(), ref.row(100), buf.size()), -1);
  // The plain paths never jump.
  for (int path_kind : {JPEG_PATH_SEQUENTIAL, JPEG_PATH_DECODE_SKIPPED}) {
    Source seq = imgtest::open_source_without_index(path);
    ASSERT_NE(seq, nullptr);
    seq->jpeg->read_path = path_kind;
    expect_rows_match(seq.get(), ref, 9);
    EXPECT_EQ(seq->jpeg->jumps, 0u);
    EXPECT_GT(seq->jpeg->restarts, 0u);
  }
}

// Damage in the entropy data: markers out of sequence, lost or turned into data. Rows
// above the damage may still be jumped to; rows from the damage on come from the top, and
// all equal what a plain decoder makes of the damaged file.
struct MarkerDamage {
  const char *name;
  int marker;  // index of the damaged marker (it begins interval marker + 1)
  enum { RENUMBER, REMOVE, STUFF } how;
};

TEST(JpegJump, DamagedMarkersFallBackToAPlainDecode) {
  const MarkerDamage damages[] = {
      {"marker 9 numbered as 12", 9, MarkerDamage::RENUMBER},
      {"marker 5 removed", 5, MarkerDamage::REMOVE},
      {"marker 3 turned into data", 3, MarkerDamage::STUFF},
      {"the first marker renumbered", 0, MarkerDamage::RENUMBER},
  };
  TempDir dir;
  const Layout &l = kLayouts[0];  // 4:2:0, 16 rows an interval, 16 markers
  const std::string good = fixture::read_bytes(write_layout(dir, l));
  const std::vector<uint64_t> offsets = marker_offsets(good);
  ASSERT_EQ(offsets.size(), 15u);
  for (const MarkerDamage &d : damages) {
    SCOPED_TRACE(d.name);
    std::string bytes = good;
    const size_t at = offsets[static_cast<size_t>(d.marker)];
    if (d.how == MarkerDamage::RENUMBER) bytes[at + 1] = static_cast<char>(0xD0 + (d.marker + 3) % 8);
    if (d.how == MarkerDamage::REMOVE) bytes.erase(at, 2);
    if (d.how == MarkerDamage::STUFF) bytes[at + 1] = 0;
    const std::string path = dir.file("damaged.jpg");
    ASSERT_TRUE(fixture::write_bytes(path, bytes));
    testing::internal::CaptureStderr();
    const Decoded ref = plain_decode(path);
    Source src = imgtest::open_source_without_index(path);
    ASSERT_NE(src, nullptr);
    expect_rows_match(src.get(), ref, 20);
    std::vector<uint8_t> buf(static_cast<size_t>(src->row_bytes));
    // The last row, far below the damage, comes from the top: never from a marker.
    image_source_read_row(src.get(), buf.data(), 0);
    const uint32_t jumps = src->jpeg->jumps, restarts = src->jpeg->restarts;
    image_source_read_row(src.get(), buf.data(), l.height - 1);
    testing::internal::GetCapturedStderr();
    EXPECT_EQ(imgtest::first_difference(buf.data(), ref.row(l.height - 1), buf.size()), -1);
    EXPECT_EQ(src->jpeg->jumps, jumps);
    EXPECT_EQ(src->jpeg->restarts, restarts);  // it went on from row 1
    EXPECT_EQ(src->jpeg->restart->known, d.marker + 1);  // intervals proven before the damage
    EXPECT_EQ(src->jpeg->fatal_errors, 0u);
  }
}

// A stored table that checks out spares the scan; one that does not is ignored as a
// whole, and the scan finds the markers instead.
struct TableCase {
  const char *name;
  void (*edit)(std::vector<uint64_t> &offsets, uint32_t &markers);
  bool used;
};

TEST(JpegJump, AStoredOffsetTableIsUsedOnlyWhenEveryEntryChecksOut) {
  const TableCase cases[] = {
      {"intact", nullptr, true},
      {"an entry one byte off", [](std::vector<uint64_t> &o, uint32_t &) { o[6] += 1; }, false},
      {"an entry at the marker 8 further on",
       [](std::vector<uint64_t> &o, uint32_t &) { o[2] = o[10]; }, false},
      {"two entries swapped", [](std::vector<uint64_t> &o, uint32_t &) { std::swap(o[3], o[11]); },
       false},
      {"the last entry lost",
       [](std::vector<uint64_t> &o, uint32_t &m) {
         o.pop_back();
         m -= 1;
       },
       false},
      {"an entry inside the header", [](std::vector<uint64_t> &o, uint32_t &) { o[0] = 2; }, false},
      {"an entry past the end", [](std::vector<uint64_t> &o, uint32_t &) { o[14] = 1u << 30; },
       false},
  };
  TempDir dir;
  const Layout &l = kLayouts[0];
  const std::string good = fixture::read_bytes(write_layout(dir, l));
  for (const TableCase &c : cases) {
    SCOPED_TRACE(c.name);
    const std::string path = dir.file("table.jpg");
    ASSERT_TRUE(fixture::write_bytes(path, with_table(good, 4, c.edit)));  // 61 px: 4 MCUs a row
    const Decoded ref = plain_decode(path);
    Source src = imgtest::open_source_without_index(path);
    ASSERT_NE(src, nullptr);
    std::vector<uint8_t> buf(static_cast<size_t>(src->row_bytes));
    image_source_read_row(src.get(), buf.data(), 200);
    EXPECT_EQ(imgtest::first_difference(buf.data(), ref.row(200), buf.size()), -1);
    EXPECT_EQ(src->jpeg->jumps, 1u);
    EXPECT_EQ(src->jpeg->restart->table_used, c.used ? 1u : 0u);
    EXPECT_EQ(src->jpeg->restart->table_rejected, c.used ? 0u : 1u);
    if (c.used) {
      // Only the last interval was scanned, to see that EOI follows the last entry.
      EXPECT_LT(src->jpeg->restart->scanned_bytes, good.size() / 4);
    }
    expect_rows_match(src.get(), ref, 13);
  }
}

// Offsets found before the file was rewritten in place are checked again before a jump:
// the rows then come from the top of the new file.
TEST(JpegJump, OffsetsAreCheckedAgainBeforeEachJump) {
  TempDir dir;
  const Layout &l = kLayouts[0];
  const std::string path = write_layout(dir, l);
  Source src = imgtest::open_source_without_index(path);
  ASSERT_NE(src, nullptr);
  std::vector<uint8_t> buf(static_cast<size_t>(src->row_bytes));
  image_source_read_row(src.get(), buf.data(), 240);
  EXPECT_EQ(src->jpeg->jumps, 1u);
  fixture::JpegOptions o;
  o.restart_rows = 1;
  o.quality = 60;  // other data, so the markers lie elsewhere
  ASSERT_TRUE(fixture::write_jpeg(path, l.width, l.height, busy_rows(l.width), o));
  const Decoded ref = plain_decode(path);
  image_source_read_row(src.get(), buf.data(), 100);
  EXPECT_EQ(imgtest::first_difference(buf.data(), ref.row(100), buf.size()), -1);
  EXPECT_EQ(src->jpeg->jumps, 1u);
  EXPECT_EQ(src->jpeg->restarts, 1u);
}
