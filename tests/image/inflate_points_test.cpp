// Huge Deflate strips: rows inflated from access points against libtiff's decode of the
// whole strip, in any order, with and without the predictor; a damaged or truncated strip
// reads grey from the damage down, without another try; a map in one strip too big for
// the strip buffer reads through the image source.
#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include <tiffio.h>

#include "image_test_util.h"
#include "inflate_points.h"
#include "tiff_strips.h"

using imgtest::Source;
using imgtest::TempDir;

namespace {

// Rows that compress to many deflate blocks: a pattern with some noise in it.
fixture::RowFn noisy_rows(int width) {
  return [width](int y, uint8_t *row) {
    uint32_t h = static_cast<uint32_t>(y) * 2654435761u;
    for (int x = 0; x < width; ++x) {
      h = h * 1103515245u + 12345u;
      row[3 * x] = static_cast<uint8_t>(x + y);
      row[3 * x + 1] = static_cast<uint8_t>((h >> 24) & 0x3F);
      row[3 * x + 2] = static_cast<uint8_t>(x * 3 ^ y);
    }
  };
}

// Every strip decoded whole by libtiff, rows in order.
std::vector<uint8_t> read_strips_whole(const std::string &path) {
  std::vector<uint8_t> img;
  TIFF *t = TIFFOpen(path.c_str(), "r");
  if (!t) return img;
  const tmsize_t strip = TIFFStripSize(t);
  for (uint32_t s = 0; s < TIFFNumberOfStrips(t); ++s) {
    const size_t at = img.size();
    img.resize(at + static_cast<size_t>(strip));
    const tmsize_t got = TIFFReadEncodedStrip(t, s, &img[at], strip);
    if (got < 0) {
      TIFFClose(t);
      return {};
    }
    img.resize(at + static_cast<size_t>(got));
  }
  TIFFClose(t);
  return img;
}

struct Reader {
  TIFF *tiff = nullptr;
  InflatePoints *ip = nullptr;
  explicit Reader(const std::string &path, int height, int row_bytes, uint64_t span) {
    tiff = TIFFOpen(path.c_str(), "rm");
    if (tiff) ip = inflate_points_new(tiff, height, row_bytes);
    if (ip) ip->span = span;
  }
  ~Reader() {
    inflate_points_free(ip);
    if (tiff) TIFFClose(tiff);
  }
};

const int kW = 300, kH = 400;

std::string write_strip_tiff(const TempDir &dir, int rows_per_strip, int predictor) {
  fixture::TiffOptions o;
  o.compression = COMPRESSION_ADOBE_DEFLATE;
  o.rows_per_strip = rows_per_strip;
  o.predictor = predictor;
  const std::string path = dir.file("strip.tif");
  return fixture::write_tiff(path, kW, kH, noisy_rows(kW), o) ? path : "";
}

TEST(InflatePoints, RowsInAnyOrderEqualTheWholeStrip) {
  struct Case {
    const char *name;
    int rows_per_strip;
    int predictor;
    uint64_t span;
  };
  const Case cases[] = {
      {"one strip, predictor, a point every 2 rows", kH, PREDICTOR_HORIZONTAL, 2 * kW * 3},
      {"one strip, no predictor, a point every 30 rows", kH, PREDICTOR_NONE, 30 * kW * 3},
      {"strips of 150 rows, points every 7 rows", 150, PREDICTOR_HORIZONTAL, 7 * kW * 3},
      {"one strip, no points", kH, PREDICTOR_HORIZONTAL, UINT64_MAX / 2},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    const std::string path = write_strip_tiff(dir, c.rows_per_strip, c.predictor);
    ASSERT_FALSE(path.empty());
    const std::vector<uint8_t> ref = read_strips_whole(path);
    ASSERT_EQ(ref.size(), size_t(kW) * kH * 3);
    Reader r(path, kH, kW * 3, c.span);
    ASSERT_NE(r.ip, nullptr);
    std::vector<int> order;
    for (int y = 0; y < kH; ++y) order.push_back(y);        // down once: points on the way
    for (int y = kH - 1; y >= 0; y -= 3) order.push_back(y);  // then up
    std::mt19937 rng(7);
    for (int i = 0; i < 200; ++i) order.push_back(static_cast<int>(rng() % kH));
    std::vector<uint8_t> row(kW * 3);
    for (size_t i = 0; i < order.size(); ++i) {
      const int y = order[i];
      ASSERT_EQ(inflate_points_read_row(r.ip, row.data(), y), 0) << y;
      // Going down, each strip is inflated by one stream from its top, each byte once.
      if (i + 1 == static_cast<size_t>(kH)) {
        EXPECT_EQ(r.ip->restarts, static_cast<uint32_t>((kH + c.rows_per_strip - 1) / c.rows_per_strip));
        EXPECT_EQ(r.ip->bytes_inflated, uint64_t(kW) * kH * 3);
      }
      ASSERT_EQ(imgtest::first_difference(row.data(), &ref[size_t(y) * kW * 3], kW * 3u), -1)
          << "row " << y;
    }
    if (c.span < 1000000) {
      EXPECT_GT(r.ip->point_count, 5u);
      // Once indexed, any row costs at most a span and a row of inflation.
      for (int y : {kH - 1, 3, kH / 2, 1}) {
        const uint64_t before = r.ip->bytes_inflated;
        ASSERT_EQ(inflate_points_read_row(r.ip, row.data(), y), 0);
        // A point lies at a block boundary at least a span after the one before it, so
        // the one before a row may lie a span and a block above it.
        EXPECT_LE(r.ip->bytes_inflated - before, 2 * c.span + kW * 3 + 65536) << "row " << y;
      }
    } else {
      EXPECT_EQ(r.ip->point_count, 0u);
    }
  }
}

// The offset and byte count of strip 0.
bool strip_place(const std::string &path, uint64_t *offset, uint64_t *count) {
  TIFF *t = TIFFOpen(path.c_str(), "r");
  if (!t) return false;
  *offset = TIFFGetStrileOffset(t, 0);
  *count = TIFFGetStrileByteCount(t, 0);
  TIFFClose(t);
  return true;
}

TEST(InflatePoints, DamageReadsGreyFromThereDownWithoutRetrying) {
  struct Case {
    const char *name;
    bool truncate;    // else garbage in the middle
  };
  for (const Case &c : {Case{"byte count of half the strip", true},
                        Case{"garbage in the middle of the strip", false}}) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    const std::string path = write_strip_tiff(dir, kH, PREDICTOR_HORIZONTAL);
    ASSERT_FALSE(path.empty());
    uint64_t offset = 0, count = 0;
    ASSERT_TRUE(strip_place(path, &offset, &count));
    std::string bytes = fixture::read_bytes(path);
    const size_t middle = static_cast<size_t>(offset + count / 2);
    if (c.truncate) {
      // The one strip's byte count, a LONG held in its directory entry, says half.
      auto u16 = [&](size_t at) { return uint32_t(uint8_t(bytes[at]) | uint8_t(bytes[at + 1]) << 8); };
      const size_t ifd = u16(4) | u16(6) << 16;
      bool patched = false;
      for (uint32_t i = 0; i < u16(ifd); ++i) {
        const size_t e = ifd + 2 + size_t(i) * 12;
        if (u16(e) != TIFFTAG_STRIPBYTECOUNTS || u16(e + 2) != TIFF_LONG) continue;
        for (int k = 0; k < 4; ++k) bytes[e + 8 + k] = char(uint32_t(count / 2) >> (8 * k) & 0xFF);
        patched = true;
      }
      ASSERT_TRUE(patched);
    } else {
      for (size_t i = middle; i < middle + 2000; ++i) bytes[i] = char(0xFF);
    }
    ASSERT_TRUE(fixture::write_bytes(path, bytes));
    testing::internal::CaptureStderr();
    // libtiff's scanlines of the damaged file: the rows zlib delivers before it fails, and
    // the first that fails.
    std::vector<uint8_t> lib;
    int lib_bad = kH;
    {
      TIFF *t = TIFFOpen(path.c_str(), "r");
      ASSERT_NE(t, nullptr);
      lib.resize(size_t(kW) * kH * 3);
      for (int y = 0; y < kH; ++y) {
        if (TIFFReadScanline(t, &lib[size_t(y) * kW * 3], static_cast<uint32_t>(y), 0) < 0) {
          lib_bad = y;
          break;
        }
      }
      TIFFClose(t);
    }
    Reader r(path, kH, kW * 3, 5 * kW * 3);
    ASSERT_NE(r.ip, nullptr);
    std::vector<uint8_t> row(kW * 3);
    // Top to bottom: the first rows read, then grey from some row on.
    int first_bad = -1;
    for (int y = 0; y < kH; ++y) {
      const int status = inflate_points_read_row(r.ip, row.data(), y);
      if (status == 0) {
        ASSERT_EQ(first_bad, -1) << "row " << y << " read after a failure above it";
        ASSERT_EQ(imgtest::first_difference(row.data(), &lib[size_t(y) * kW * 3], kW * 3u), -1)
            << "row " << y;
      } else {
        if (first_bad < 0) first_bad = y;
        for (uint8_t v : row) ASSERT_EQ(v, IMAGE_GREY);
      }
    }
    ASSERT_GT(first_bad, 0);
    EXPECT_EQ(first_bad, lib_bad);
    EXPECT_LT(first_bad, kH * 3 / 4);
    // Again, in any order: rows above read from their points, those below stay grey and
    // start no stream.
    const uint32_t restarts = r.ip->restarts;
    for (int y = kH - 1; y >= first_bad; --y) EXPECT_EQ(inflate_points_read_row(r.ip, row.data(), y), 1);
    EXPECT_EQ(r.ip->restarts, restarts);
    EXPECT_EQ(inflate_points_read_row(r.ip, row.data(), first_bad - 1), 0);
    EXPECT_EQ(imgtest::first_difference(row.data(), &lib[size_t(first_bad - 1) * kW * 3], kW * 3u), -1);
    testing::internal::GetCapturedStderr();
  }
}

// A map in one strip too big to decode whole: the source reads it through access points,
// bottom row first, then windows anywhere.
TEST(InflatePoints, TheSourceReadsAHugeStripThroughPoints) {
  const int w = 8000, h = 2800;  // 67.2 MB in one strip, over the strip buffer's limit
  static_assert(static_cast<uint64_t>(w) * h * 3 > TIFF_STRIP_BUFFER_MAX, "must not fit");
  TempDir dir;
  fixture::TiffOptions o;
  o.compression = COMPRESSION_ADOBE_DEFLATE;
  o.rows_per_strip = h;
  o.predictor = PREDICTOR_HORIZONTAL;
  const std::string path = dir.file("one-strip.tif");
  ASSERT_TRUE(fixture::write_tiff(path, w, h, fixture::pattern_rows(w), o));
  Source src = imgtest::open_source(path);
  ASSERT_NE(src, nullptr);
  ASSERT_EQ(src->tiff_strips, nullptr);
  ASSERT_NE(src->inflate_points, nullptr);
  std::vector<uint8_t> want(static_cast<size_t>(w) * 3);
  const fixture::RowFn rows = fixture::pattern_rows(w);
  for (int y : {h - 1, 0, h / 2, h - 2, 17, h / 2 - 1}) {
    const uint8_t *row = image_source_fetch_row(src.get(), y, 0, 0);
    ASSERT_NE(row, nullptr);
    rows(y, want.data());
    EXPECT_EQ(imgtest::first_difference(row, want.data(), want.size()), -1) << "row " << y;
    image_source_finish_row(src.get(), y);
  }
  EXPECT_GT(src->inflate_points->point_count, 0u);
}

}  // namespace
