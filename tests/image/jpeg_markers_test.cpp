// Rows of JPEGs with restart markers, reached through the entropy index from the marker
// above them: every row against one plain full decode of the same file, reading from the
// bottom up, the marker scan going no deeper than asked, damaged markers falling back to
// what a plain decoder gives, and the plain decoder paths on such files.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "image_test_util.h"
#include "jpeg_index.h"
#include "jpeg_reader.h"
#include "jpeg_window.h"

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

const JpegIndex *index_of(const ImageSource *src) {
  return src->jpeg && src->jpeg->window ? src->jpeg->window->index : nullptr;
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
  const std::string path = dir.file("markers.jpg");
  EXPECT_TRUE(fixture::write_jpeg(path, l.width, l.height, busy_rows(l.width), o));
  return path;
}

}  // namespace

// A row anywhere, read first from the bottom so that it lies above everything read so far:
// the index starts its walk at the marker above it, never at the top, and libjpeg's own
// decoder is never needed.
TEST(JpegMarkers, RowsReachedFromTheMarkerAboveEqualAPlainDecode) {
  TempDir dir;
  for (const Layout &l : kLayouts) {
    SCOPED_TRACE(l.name);
    const std::string path = write_layout(dir, l);
    const Decoded ref = plain_decode(path);
    ASSERT_EQ(ref.height, l.height);
    const int rpi = l.rows_per_interval;
    // Rows on and next to interval boundaries, the first and the last row.
    std::vector<int> targets = {0, 1, l.height - 1, l.height - 2};
    for (int k = 1; k * rpi < l.height; ++k)
      for (int d : {-1, 0, 1})
        if (k * rpi + d < l.height) targets.push_back(k * rpi + d);
    for (int y : targets) {
      SCOPED_TRACE("row " + std::to_string(y));
      Source src = imgtest::open_source(path);
      ASSERT_NE(src, nullptr);
      const JpegIndex *ix = index_of(src.get());
      ASSERT_NE(ix, nullptr);
      EXPECT_EQ(ix->intervals, (l.height + rpi - 1) / rpi);
      std::vector<uint8_t> buf(static_cast<size_t>(src->row_bytes));
      image_source_read_row(src.get(), buf.data(), l.height - 1);
      // The bottom row's walk began in one of the last intervals, not at the top.
      EXPECT_LE(ix->walked_mcus, static_cast<uint64_t>(2 * l.restart_rows * ix->mcus_per_row));
      EXPECT_EQ(ix->known, ix->intervals);
      for (int r : {y, y + 1}) {
        if (r >= l.height) continue;
        image_source_read_row(src.get(), buf.data(), r);
        EXPECT_EQ(imgtest::first_difference(buf.data(), ref.row(r), buf.size()), -1) << r;
      }
      EXPECT_EQ(src->jpeg->restarts, 0u);
      EXPECT_EQ(src->jpeg->lines_decoded + src->jpeg->lines_skipped, 0u);
    }
    Source src = imgtest::open_source(path);
    ASSERT_NE(src, nullptr);
    expect_rows_match(src.get(), ref, 7);
    EXPECT_GT(src->jpeg->window->bands, 0u);
    EXPECT_EQ(src->jpeg->lines_decoded, 0u);
    EXPECT_EQ(src->jpeg->fatal_errors, 0u);
  }
}

// The marker scan goes only as deep as the rows asked for: a row in the upper part of a
// fresh source leaves the markers below it unread.
TEST(JpegMarkers, TheScanStopsAtTheRowsAskedFor) {
  TempDir dir;
  const Layout &l = kLayouts[4];  // 4:4:4, a marker every 8 rows, 13 intervals
  const std::string path = write_layout(dir, l);
  const Decoded ref = plain_decode(path);
  Source src = imgtest::open_source(path);
  ASSERT_NE(src, nullptr);
  const JpegIndex *ix = index_of(src.get());
  ASSERT_NE(ix, nullptr);
  std::vector<uint8_t> buf(static_cast<size_t>(src->row_bytes));
  image_source_read_row(src.get(), buf.data(), 26);
  EXPECT_EQ(imgtest::first_difference(buf.data(), ref.row(26), buf.size()), -1);
  EXPECT_GT(ix->known, 26 / l.rows_per_interval);
  EXPECT_LT(ix->known, ix->intervals);
  image_source_read_row(src.get(), buf.data(), 100);
  EXPECT_EQ(imgtest::first_difference(buf.data(), ref.row(100), buf.size()), -1);
  EXPECT_EQ(ix->known, ix->intervals);
}

// The decoder the index falls back on reads files with markers from the top like any
// other, on both of its paths.
TEST(JpegMarkers, ThePlainDecoderPathsGiveTheSameRows) {
  TempDir dir;
  for (const Layout &l : kLayouts) {
    SCOPED_TRACE(l.name);
    const std::string path = write_layout(dir, l);
    const Decoded ref = plain_decode(path);
    for (int path_kind : {JPEG_PATH_SEQUENTIAL, JPEG_PATH_DECODE_SKIPPED}) {
      SCOPED_TRACE(path_kind);
      Source seq = imgtest::open_source(path);
      ASSERT_NE(seq, nullptr);
      seq->jpeg->read_path = path_kind;
      expect_rows_match(seq.get(), ref, 9);
      EXPECT_GT(seq->jpeg->restarts, 0u);
      EXPECT_EQ(seq->jpeg->window->bands, 0u);
    }
  }
}

// Damage in the entropy data: markers out of sequence, lost or turned into data. Rows
// above the damage come through the index; rows from the damage on from libjpeg's own
// decoder, and all equal what a plain decoder makes of the damaged file.
struct MarkerDamage {
  const char *name;
  int marker;  // index of the damaged marker (it begins interval marker + 1)
  enum { RENUMBER, REMOVE, STUFF } how;
};

TEST(JpegMarkers, DamagedMarkersFallBackToAPlainDecode) {
  const MarkerDamage damages[] = {
      {"marker 9 numbered as 12", 9, MarkerDamage::RENUMBER},
      {"marker 5 removed", 5, MarkerDamage::REMOVE},
      {"marker 3 turned into data", 3, MarkerDamage::STUFF},
      {"the first marker renumbered", 0, MarkerDamage::RENUMBER},
  };
  TempDir dir;
  const Layout &l = kLayouts[0];  // 4:2:0, 16 rows an interval, 16 intervals
  const std::string good = fixture::read_bytes(write_layout(dir, l));
  const std::vector<uint64_t> offsets = fixture::rst_marker_offsets(good);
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
    Source src = imgtest::open_source(path);
    ASSERT_NE(src, nullptr);
    expect_rows_match(src.get(), ref, 20);
    testing::internal::GetCapturedStderr();
    const JpegIndex *ix = index_of(src.get());
    ASSERT_NE(ix, nullptr);
    EXPECT_EQ(ix->known, d.marker + 1);  // intervals proven before the damage
    if (d.marker > 1) {
      EXPECT_GT(src->jpeg->window->bands, 0u);
    }
    EXPECT_GT(src->jpeg->lines_decoded, 0u);  // the rows below came from libjpeg
    EXPECT_EQ(src->jpeg->fatal_errors, 0u);
  }
}

// A file rewritten in place while open: what the index found before no longer holds,
// and no row of the old file's layout is delivered as the new file's.
TEST(JpegMarkers, AFileRewrittenInPlaceGivesItsNewRows) {
  TempDir dir;
  const Layout &l = kLayouts[0];
  const std::string path = write_layout(dir, l);
  Source src = imgtest::open_source(path);
  ASSERT_NE(src, nullptr);
  std::vector<uint8_t> buf(static_cast<size_t>(src->row_bytes));
  image_source_read_row(src.get(), buf.data(), 240);
  fixture::JpegOptions o;
  o.restart_rows = 1;
  o.quality = 60;  // other data, so the markers lie elsewhere
  ASSERT_TRUE(fixture::write_jpeg(path, l.width, l.height, busy_rows(l.width), o));
  const Decoded ref = plain_decode(path);
  testing::internal::CaptureStderr();
  for (int y : {100, 20, 241}) {
    image_source_read_row(src.get(), buf.data(), y);
    EXPECT_EQ(imgtest::first_difference(buf.data(), ref.row(y), buf.size()), -1) << y;
  }
  testing::internal::GetCapturedStderr();
}
