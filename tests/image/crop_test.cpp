// JPEG rows decoded for the sampled columns only, through the entropy index: pictures
// against the same windows of one plain full decode, cached rows decoded for other columns
// read again, whole rows for direct callers and from libjpeg's own decoder, and the row
// store's bookkeeping the same as with whole rows.
#include <gtest/gtest.h>

#include <cstring>
#include <fstream>
#include <iterator>
#include <random>
#include <set>
#include <string>
#include <vector>

#include "image_test_util.h"
#include "jpeg_reader.h"
#include "jpeg_window.h"

using imgtest::Source;
using imgtest::TempDir;

namespace {

// Chroma that changes from column to column, so that the edges of a crop, where the fancy
// upsampling of subsampled chroma sees no neighbours, differ from a full decode.
fixture::RowFn striped_rows(int width) {
  return [width](int y, uint8_t *row) {
    for (int x = 0; x < width; ++x) {
      const uint32_t h = (static_cast<uint32_t>(x) * 2246822519u) ^ (static_cast<uint32_t>(y) * 3266489917u);
      row[x * 3] = static_cast<uint8_t>((x & 1) ? 230 - y : 20 + (h >> 28) * 5);
      row[x * 3 + 1] = static_cast<uint8_t>(x * 7 + y * 3);
      row[x * 3 + 2] = static_cast<uint8_t>((x % 3 == 0) ? 240 : (h >> 24));
    }
  };
}

struct Layout {
  const char *name;
  int luma_h, luma_v;  // chroma subsampling
  int restart_rows;    // MCU rows per restart interval, 0: no markers
};

const Layout kLayouts[] = {
    {"4:2:0 with markers", 2, 2, 1},
    {"4:2:2 with markers", 2, 1, 1},
    {"4:4:4 with markers", 1, 1, 1},
    {"4:4:4 with markers every 2 MCU rows", 1, 1, 2},
    {"4:2:0 without markers", 2, 2, 0},
    {"4:2:2 without markers", 2, 1, 0},
    {"4:4:4 without markers", 1, 1, 0},
};

// Neither a multiple of any MCU.
const int kWidth = 1213, kHeight = 83;

struct Map {
  std::string path;
  int width = 0, height = 0;
  std::vector<uint8_t> pixels;  // one plain full decode
};

Map write_map(const TempDir &dir, const Layout &l) {
  fixture::JpegOptions o;
  o.luma_h = l.luma_h;
  o.luma_v = l.luma_v;
  o.restart_rows = l.restart_rows;
  o.quality = 90;
  Map m;
  m.path = dir.file("crop.jpg");
  EXPECT_TRUE(fixture::write_jpeg(m.path, kWidth, kHeight, striped_rows(kWidth), o));
  m.pixels = fixture::decode_jpeg(m.path, &m.width, &m.height);
  EXPECT_EQ(m.width, kWidth);
  EXPECT_EQ(m.height, kHeight);
  return m;
}

struct Window {
  int x, y, w, h, factor;
};

// Samples the window and compares it with the same window of the full decode.
void expect_window(ImageSource *src, const Map &m, const Window &v) {
  SCOPED_TRACE("window x " + std::to_string(v.x) + " y " + std::to_string(v.y) + " w " +
               std::to_string(v.w) + " h " + std::to_string(v.h) + " f " + std::to_string(v.factor));
  src->pos_x = v.x;
  src->pos_y = v.y;
  const uint8_t *out = image_source_sample(src, v.w, v.h, v.factor);
  ASSERT_NE(out, nullptr);
  EXPECT_EQ(src->want_begin, 0);  // whole rows again for everyone else
  EXPECT_EQ(src->want_end, src->width);
  const std::vector<uint8_t> want =
      imgtest::reference_sample(m.pixels, m.width, m.height, v.x, v.y, v.w, v.h, v.factor);
  const long at = imgtest::first_difference(out, want.data(), want.size());
  EXPECT_EQ(at, -1) << "output row " << (at < 0 ? 0 : at / (v.w * 3)) << ", column "
                    << (at < 0 ? 0 : at % (v.w * 3) / 3);
}

// Every row fetched directly is the whole row of the full decode.
void expect_whole_rows(ImageSource *src, const Map &m) {
  const size_t row_bytes = static_cast<size_t>(src->row_bytes);
  for (int y = 0; y < src->height; ++y) {
    const uint8_t *row = image_source_fetch_row(src, y, y, y + 1);
    ASSERT_NE(row, nullptr);
    ASSERT_EQ(imgtest::first_difference(row, &m.pixels[y * row_bytes], row_bytes), -1) << "row " << y;
    image_source_finish_row(src, y);
  }
}

}  // namespace

// Windows at the left edge, the right edge (ending on it and reaching past it), in the
// middle, of widths that are no multiple of the MCU, at factors 1 and 2, one after another
// on one source, so that rows cached for one window's columns are wanted for the next's.
TEST(JpegCrop, WindowsEqualTheSameWindowsOfAFullDecode) {
  const Window windows[] = {
      {0, 0, 23, 12, 1},       // left edge, top
      {1190, 5, 23, 12, 1},    // ends on the right edge: rows 5 .. 11 cached for the left
      {1200, 30, 23, 9, 1},    // reaches past the right edge
      {601, 20, 37, 10, 1},    // middle, rows partly cached
      {640, 22, 37, 10, 1},    // a short pan: within the decoded margin
      {256, 50, 32, 10, 1},    // both edges on iMCU boundaries, where a crop would begin
      {800, 30, 16, 10, 2},    //   and end without margins
      {3, 40, 31, 11, 2},      // factor 2 at the left edge
      {1151, 41, 31, 11, 2},   // factor 2, the last block straddling the right edge
      {517, 60, 29, 12, 2},    // factor 2, reaching below the image
      {0, 0, kWidth, 20, 1},   // the whole width
      {333, 2, 17, 30, 1},     // narrow again over rows cached whole
  };
  TempDir dir;
  for (const Layout &l : kLayouts) {
    SCOPED_TRACE(l.name);
    const Map m = write_map(dir, l);
    // libjpeg's own decoder, which the index falls back on, delivers whole rows.
    Source src = imgtest::open_source_without_index(m.path);
    ASSERT_NE(src, nullptr);
    for (const Window &v : windows) expect_window(src.get(), m, v);
    EXPECT_EQ(src->rows_reread, 0u);
    EXPECT_EQ(src->jpeg->fatal_errors, 0u);
    EXPECT_STREQ(src->error, "");
    expect_whole_rows(src.get(), m);
    imgtest::expect_buffers_accounted(src.get());
    // The same windows through the entropy index, on one source as well.
    Source indexed = imgtest::open_source(m.path);
    ASSERT_NE(indexed, nullptr);
    for (const Window &v : windows) expect_window(indexed.get(), m, v);
    expect_whole_rows(indexed.get(), m);
    ASSERT_NE(indexed->jpeg->window, nullptr);
    EXPECT_GT(indexed->jpeg->window->bands, 0u);
    // A band holds the window's columns, and rows are read again for others.
    EXPECT_GT(indexed->rows_reread, 0u);
    EXPECT_EQ(indexed->jpeg->restarts, 0u);
    EXPECT_EQ(indexed->jpeg->lines_decoded, 0u);
    imgtest::expect_buffers_accounted(indexed.get());
  }
}

// A marker lost in the middle of the file: the rows above it come through the index, the
// rows from it on from libjpeg's decoder, and every window equals that of a plain decode of
// the damaged file.
TEST(JpegCrop, ALostMarkerGivesWhatAPlainDecoderMakesOfTheFile) {
  TempDir dir;
  const Map good = write_map(dir, kLayouts[0]);
  std::string bytes = fixture::read_bytes(good.path);
  ASSERT_FALSE(bytes.empty());
  // The fourth RST marker in the entropy data (it begins the rows from 64 on) goes.
  size_t at = bytes.find("\xFF\xDA");
  ASSERT_NE(at, std::string::npos);
  int seen = 0;
  for (at += 2; at + 1 < bytes.size(); ++at) {
    const uint8_t b = static_cast<uint8_t>(bytes[at + 1]);
    if (static_cast<uint8_t>(bytes[at]) == 0xFF && b >= 0xD0 && b <= 0xD7 && ++seen == 4) break;
  }
  ASSERT_EQ(seen, 4);
  bytes.erase(at, 2);
  Map m;
  m.path = dir.file("lost.jpg");
  ASSERT_TRUE(fixture::write_bytes(m.path, bytes));
  testing::internal::CaptureStderr();
  m.pixels = fixture::decode_jpeg(m.path, &m.width, &m.height);
  Source src = imgtest::open_source(m.path);
  ASSERT_NE(src, nullptr);
  const Window windows[] = {
      {900, 70, 30, 13, 1}, {40, 20, 30, 10, 1}, {1000, 50, 20, 30, 1}, {300, 10, 25, 30, 2},
      {900, 60, 30, 20, 1}, {40, 0, 30, 30, 1},
  };
  for (const Window &v : windows) expect_window(src.get(), m, v);
  testing::internal::GetCapturedStderr();
  ASSERT_NE(src->jpeg->window, nullptr);
  EXPECT_GT(src->jpeg->window->bands, 0u);
  EXPECT_GT(src->jpeg->lines_decoded, 0u);
  expect_whole_rows(src.get(), m);
}

// Rows cached for the left edge and then wanted at the right edge are read again into
// their own buffers: nothing allocated, nothing evicted; a short pan afterwards decodes
// only the columns next to those held, and the rows then hold both.
TEST(JpegCrop, ACachedRowWantedForOtherColumnsIsReadAgainInPlace) {
  TempDir dir;
  for (const Layout &l : {kLayouts[0], kLayouts[3], kLayouts[4]}) {
    SCOPED_TRACE(l.name);
    const Map m = write_map(dir, l);
    Source src = imgtest::open_source(m.path);
    ASSERT_NE(src, nullptr);
    ASSERT_NE(src->jpeg->window, nullptr);
    expect_window(src.get(), m, {10, 40, 40, 30, 1});
    for (int y = 40; y < 70; ++y) EXPECT_LT(src->rows[y].col_end, kWidth / 2) << y;
    const uint32_t allocated = src->allocated_bytes;
    std::vector<uint8_t *> buffers;
    for (int y = 40; y < 70; ++y) buffers.push_back(src->rows[y].buffer);
    const int32_t last_row = src->jpeg->last_row;

    expect_window(src.get(), m, {1100, 40, 40, 30, 1});
    EXPECT_EQ(src->rows_reread, 30u);
    EXPECT_EQ(src->allocated_bytes, allocated);
    for (int y = 40; y < 70; ++y) EXPECT_EQ(src->rows[y].buffer, buffers[y - 40]) << y;
    EXPECT_EQ(imgtest::cached_rows(src.get()), 30);
    // Eviction's view of the decoder is that of the last row read into an empty slot.
    EXPECT_EQ(src->jpeg->last_row, last_row);

    expect_window(src.get(), m, {1070, 43, 40, 25, 1});
    EXPECT_EQ(src->rows_reread, 30u + 25u);
    EXPECT_EQ(src->allocated_bytes, allocated);
    for (int y = 43; y < 68; ++y) {
      EXPECT_LE(src->rows[y].col_begin, 1070) << y;
      EXPECT_GE(src->rows[y].col_end, 1140) << y;
    }
    EXPECT_EQ(src->jpeg->restarts, 0u);
    EXPECT_EQ(src->jpeg->lines_decoded, 0u);
  }
}

// Which rows are decoded in part: those of a sampled window narrower than the image in a
// file with restart markers; a file without them, a window of the whole width, a direct
// fetch and a file without an index (progressive) give whole rows. The read-only pass decodes its window's
// columns, and the picture inside it then needs no decoding.
TEST(JpegCrop, OnlySampledWindowsOfIndexedFilesAreDecodedInPart) {
  struct Case {
    const char *name;
    int layout;  // index into kLayouts, -1: progressive 4:2:0
    Window v;
    bool part;
  };
  const Case cases[] = {
      {"narrow, markers", 0, {500, 10, 50, 20, 1}, true},
      {"narrow factor 2, markers", 1, {500, 10, 40, 10, 2}, true},
      {"read-only pass, markers", 2, {500, 10, 25, 10, -2}, true},
      {"narrow, markers every 2 MCU rows", 3, {500, 10, 50, 20, 1}, true},
      {"narrow, no markers", 4, {500, 10, 50, 20, 1}, true},
      {"read-only pass, no markers", 6, {500, 10, 25, 10, -2}, true},
      {"the whole width", 0, {0, 10, kWidth, 20, 1}, false},
      {"narrow, progressive", -1, {500, 10, 50, 20, 1}, false},
  };
  TempDir dir;
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    Map m;
    if (c.layout >= 0) {
      m = write_map(dir, kLayouts[c.layout]);
    } else {
      fixture::JpegOptions o;
      o.progressive = true;
      m.path = dir.file("progressive.jpg");
      ASSERT_TRUE(fixture::write_jpeg(m.path, kWidth, kHeight, striped_rows(kWidth), o));
      m.pixels = fixture::decode_jpeg(m.path, &m.width, &m.height);
    }
    Source src = imgtest::open_source(m.path);
    ASSERT_NE(src, nullptr);
    EXPECT_EQ(src->jpeg->window != nullptr, c.layout >= 0);
    src->pos_x = c.v.x;
    src->pos_y = c.v.y;
    ASSERT_NE(image_source_sample(src.get(), c.v.w, c.v.h, c.v.factor), nullptr);
    const int rows = c.v.h * (c.v.factor < 0 ? -c.v.factor : c.v.factor);
    for (int y = c.v.y; y < c.v.y + rows; ++y) {
      const RowSlot &slot = src->rows[y];
      ASSERT_NE(slot.buffer, nullptr) << y;
      EXPECT_EQ(slot.col_begin > 0 || slot.col_end < kWidth, c.part) << y;
      const size_t from = static_cast<size_t>(slot.col_begin) * 3;
      EXPECT_EQ(imgtest::first_difference(slot.buffer + from, &m.pixels[(static_cast<size_t>(y) * kWidth) * 3] + from,
                                          static_cast<size_t>(slot.col_end - slot.col_begin) * 3),
                -1)
          << y;
    }
    if (c.v.factor < 0) {
      const uint32_t bands = src->jpeg->window->bands, reread = src->rows_reread;
      expect_window(src.get(), m, {c.v.x, c.v.y, c.v.w, c.v.h * 2, 1});
      EXPECT_EQ(src->jpeg->window->bands, bands);
      EXPECT_EQ(src->rows_reread, reread);
    }
    const uint8_t *row = image_source_fetch_row(src.get(), 5, 5, 6);
    ASSERT_NE(row, nullptr);
    EXPECT_EQ(imgtest::first_difference(row, &m.pixels[5u * kWidth * 3], kWidth * 3u), -1);
    EXPECT_EQ(src->rows[5].col_begin, 0);
    EXPECT_EQ(src->rows[5].col_end, kWidth);
  }
}

// The same random views on two sources of one file, small limits so that all three regimes
// are passed: one decodes the sampled columns through the index, the other whole rows with
// libjpeg's decoder. After every call both hold the same rows, have allocated the same
// bytes, and have the same pool and parked buffer; every picture equals the full decode's.
TEST(JpegCrop, TheStoreKeepsEvictsAndAllocatesAsWithWholeRows) {
  TempDir dir;
  const Map m = write_map(dir, kLayouts[0]);
  Source cropped = imgtest::open_source(m.path);
  Source whole = imgtest::open_source_without_index(m.path);
  ASSERT_NE(cropped, nullptr);
  ASSERT_NE(whole, nullptr);
  ASSERT_NE(cropped->jpeg->window, nullptr);
  for (ImageSource *s : {cropped.get(), whole.get()}) {
    s->soft_limit = 20u * static_cast<uint32_t>(s->row_bytes);
    s->hard_limit = 35u * static_cast<uint32_t>(s->row_bytes);
  }
  std::mt19937 rng(2024);
  const int factors[] = {1, 2, -2, 1, 2, 4};
  for (int step = 0; step < 120; ++step) {
    const int f = factors[rng() % 6];
    const int g = f < 0 ? -f : f;
    const int w = 8 + static_cast<int>(rng() % 40);
    const int h = 1 + static_cast<int>(rng() % (48 / g));
    const int x = static_cast<int>(rng() % (kWidth + 20));
    const int y = static_cast<int>(rng() % kHeight);
    SCOPED_TRACE("step " + std::to_string(step));
    for (ImageSource *s : {cropped.get(), whole.get()}) {
      s->pos_x = x;
      s->pos_y = y;
      ASSERT_NE(image_source_sample(s, w, h, f), nullptr);
    }
    if (f > 0) {
      const std::vector<uint8_t> want = imgtest::reference_sample(m.pixels, kWidth, kHeight, x, y, w, h, f);
      ASSERT_EQ(imgtest::first_difference(cropped->out_buffer, want.data(), want.size()), -1);
    }
    for (int r = 0; r < kHeight; ++r)
      ASSERT_EQ(cropped->rows[r].buffer != nullptr, whole->rows[r].buffer != nullptr) << "row " << r;
    ASSERT_EQ(cropped->allocated_bytes, whole->allocated_bytes);
    ASSERT_EQ(cropped->spare_count, whole->spare_count);
    ASSERT_EQ(cropped->parked_row != nullptr, whole->parked_row != nullptr);
    ASSERT_EQ(cropped->jpeg->last_row, whole->jpeg->last_row);
  }
  EXPECT_GT(cropped->allocated_bytes, cropped->hard_limit);  // streaming was reached
  EXPECT_GT(cropped->jpeg->window->bands, 5u);
  EXPECT_GT(cropped->rows_reread, 0u);
  EXPECT_EQ(whole->rows_reread, 0u);
  imgtest::expect_buffers_accounted(cropped.get());
  expect_whole_rows(cropped.get(), m);
}
