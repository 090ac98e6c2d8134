// How the row store reaches rows: eviction through the ordered index of cached rows
// against the plain scan it replaces, and compressed TIFF strips decoded whole against
// libtiff's own scanlines.
#include <gtest/gtest.h>

#include <cstring>
#include <random>
#include <string>
#include <vector>

#include <tiffio.h>

#include "image_test_util.h"
#include "jpeg_reader.h"
#include "tiff_strips.h"

using imgtest::Source;
using imgtest::TempDir;

namespace {

// The eviction choice computed by scanning every slot, as the store once did.
int scan_choice(const ImageSource *src, int window_top, int window_end) {
  int upper = -1, lower = -1;
  for (int y = 0; y < window_top && y < src->height; ++y) {
    if (src->rows[y].buffer) {
      upper = y;
      break;
    }
  }
  for (int y = src->height - 1; y > window_end && y >= 0; --y) {
    if (src->rows[y].buffer) {
      lower = y;
      break;
    }
  }
  if (upper < 0) return lower;
  if (lower < 0) return upper;
  const int up = window_top - upper, low = lower - window_end;
  bool take_lower = up <= low;
  if (src->kind == IMAGE_KIND_JPEG && src->jpeg->last_row >= up) take_lower = true;
  return take_lower ? lower : upper;
}

}  // namespace

// Random cached rows, windows (some reaching past the image, some empty) and fetches mixed
// with evictions, finishes past the hard limit and refills: every eviction takes the row
// the full scan takes.
TEST(RowStoreEvictIndex, ChoosesWhatAFullScanChooses) {
  TempDir dir;
  const int w = 4, h = 700;
  ASSERT_TRUE(fixture::write_tiff(dir.file("t"), w, h, fixture::pattern_rows(w)));
  ASSERT_TRUE(fixture::write_jpeg(dir.file("j"), w, h, fixture::pattern_rows(w)));
  for (const char *name : {"t", "j"}) {
    SCOPED_TRACE(name);
    std::mt19937 rng(12345);
    Source src = imgtest::open_source(dir.file(name));
    ASSERT_NE(src, nullptr);
    const uint32_t rb = static_cast<uint32_t>(src->row_bytes);
    src->soft_limit = 120 * rb;
    src->hard_limit = 200 * rb;
    int evictions = 0;
    for (int step = 0; step < 3000; ++step) {
      const int top = static_cast<int>(rng() % (h + 20)) - 10;
      const int end = top + static_cast<int>(rng() % 80);
      const int op = static_cast<int>(rng() % 4);
      if (op == 0) {
        const int y = static_cast<int>(rng() % h);
        ASSERT_NE(image_source_fetch_row(src.get(), y, top, end), nullptr);
        image_source_finish_row(src.get(), y);
      } else if (op == 1) {
        const int want = scan_choice(src.get(), top, end);
        uint8_t *before = want >= 0 ? src->rows[want].buffer : nullptr;
        uint8_t *got = image_source_evict_row(src.get(), top, end);
        if (src->allocated_bytes <= src->soft_limit) {
          EXPECT_EQ(got, nullptr);
          continue;
        }
        ASSERT_EQ(got, before) << "window " << top << ".." << end << ", scan says " << want;
        if (got) {
          ++evictions;
          // Back into the pool, so that no buffer is lost.
          for (int i = 0; i < IMAGE_SPARE_SLOTS; ++i) {
            if (!src->spare_rows[i]) {
              src->spare_rows[i] = got;
              src->spare_count++;
              break;
            }
          }
        }
      } else if (op == 2) {
        src->pos_y = top < 0 ? 0 : top;
        ASSERT_NE(image_source_sample(src.get(), w, 1 + static_cast<int>(rng() % 40), 1), nullptr);
      } else {
        image_source_refill_spares(src.get(), top, end);
      }
    }
    EXPECT_GT(evictions, 100);
    imgtest::expect_buffers_accounted(src.get());
  }
}

// ---- Compressed TIFF strips ----

TEST(TiffStrips, RowsEqualLibtiffScanlinesInAnyOrder) {
  const imgtest::StripCase cases[] = {
      {"LZW, 1 row a strip", false, COMPRESSION_LZW, 1},
      {"LZW, 7 rows a strip", false, COMPRESSION_LZW, 7},
      {"LZW, 16 rows a strip", false, COMPRESSION_LZW, 16},
      {"Deflate, 1 row a strip", false, COMPRESSION_ADOBE_DEFLATE, 1},
      {"Deflate, 7 rows a strip", false, COMPRESSION_ADOBE_DEFLATE, 7},
      {"Deflate, 16 rows a strip", false, COMPRESSION_ADOBE_DEFLATE, 16},
      {"uncompressed, 1 row a strip", false, COMPRESSION_NONE, 1},
      {"uncompressed, 7 rows a strip", false, COMPRESSION_NONE, 7},
      {"uncompressed, 16 rows a strip", false, COMPRESSION_NONE, 16},
  };
  const int w = 37, h = 53;  // the last strip is short for 7 and 16
  TempDir dir;
  for (const imgtest::StripCase &c : cases) {
    SCOPED_TRACE(c.name);
    imgtest::expect_strip_rows(dir.file("s.tif"), c, w, h,
                               {52, 0, 1, 15, 16, 17, 6, 7, 5, 48, 49, 47, 30, 31, 29, 52, 0});
  }
}

// A header whose strips would need a buffer beyond the bound is read by scanlines.
TEST(TiffStrips, AStripBeyondTheBufferBoundIsReadByScanlines) {
  TempDir dir;
  const int w = 3000, h = 2000;  // one Deflate strip of 18 MB: within the bound
  fixture::TiffOptions o;
  o.compression = COMPRESSION_ADOBE_DEFLATE;
  o.rows_per_strip = h;
  const std::string path = dir.file("big.tif");
  ASSERT_TRUE(fixture::write_tiff(path, w, h, fixture::flat_rows(w, 10, 20, 30), o));
  Source src = imgtest::open_source(path);
  ASSERT_NE(src, nullptr);
  ASSERT_NE(src->tiff_strips, nullptr);
  EXPECT_EQ(src->tiff_strips->buffer_bytes, static_cast<uint32_t>(w) * 3 * h);
  EXPECT_LE(src->tiff_strips->buffer_bytes, TIFF_STRIP_BUFFER_MAX);

  // The same strip layout for an 8000-row image is 72 MB: no strip buffer, and the
  // scanline path still delivers the rows.
  const int tall = 8000;
  o.rows_per_strip = tall;
  ASSERT_TRUE(fixture::write_tiff(path, w, tall, fixture::flat_rows(w, 10, 20, 30), o));
  Source big = imgtest::open_source(path);
  ASSERT_NE(big, nullptr);
  EXPECT_EQ(big->tiff_strips, nullptr);
  std::vector<uint8_t> buf(static_cast<size_t>(big->row_bytes));
  for (int y : {7999, 3}) {
    image_source_read_row(big.get(), buf.data(), y);
    EXPECT_EQ(buf[0], 10);
    EXPECT_EQ(buf[buf.size() - 1], 30);
  }
}
