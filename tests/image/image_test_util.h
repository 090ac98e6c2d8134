// Helpers shared by the image source tests: a temporary folder, an owning handle for a
// source, the row store's buffer bookkeeping, the slow reference for sampling, and strip
// TIFF rows read in any order against libtiff.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include <tiffio.h>

#include "fixtures.h"
#include "image_source.h"
#include "jpeg_reader.h"
#include "tiff_strips.h"

namespace imgtest {

// A fresh folder removed at the end of the test.
struct TempDir {
  std::string path = fixture::make_temp_dir("image");
  ~TempDir() { fixture::remove_tree(path); }
  std::string file(const std::string &name) const { return path + "/" + name; }
};

// Closes the source and frees its output buffer, which close leaves alone.
struct SourceCloser {
  void operator()(ImageSource *src) const {
    if (!src) return;
    uint8_t *out = src->out_buffer;
    image_source_close(src);
    std::free(out);
  }
};
using Source = std::unique_ptr<ImageSource, SourceCloser>;

inline Source open_source(const std::string &path) {
  return Source(image_source_open(path.c_str()));
}

// A JPEG source that reaches its rows through libjpeg's own decoder only (from the top or
// going on), never through the entropy index: for tests of how that decoder moves, which
// progressive and multi-scan files, and rows the index cannot follow, depend on.
inline Source open_source_without_index(const std::string &path) {
  Source src = open_source(path);
  if (src && src->jpeg) src->jpeg->read_path = JPEG_PATH_SEQUENTIAL;
  return src;
}

inline int cached_rows(const ImageSource *src) {
  int n = 0;
  for (int y = 0; y < src->height; ++y) n += src->rows[y].buffer != nullptr;
  return n;
}

// Every buffer the store allocated sits in exactly one place (a slot, the parked slot or
// the pool), and spare_count matches the pool.
inline void expect_buffers_accounted(const ImageSource *src) {
  std::set<const uint8_t *> seen;
  size_t places = 0;
  for (int y = 0; y < src->height; ++y) {
    if (src->rows[y].buffer) {
      seen.insert(src->rows[y].buffer);
      ++places;
    }
  }
  if (src->parked_row) {
    seen.insert(src->parked_row);
    ++places;
  }
  int spares = 0;
  for (int i = 0; i < IMAGE_SPARE_SLOTS; ++i) {
    if (src->spare_rows[i]) {
      seen.insert(src->spare_rows[i]);
      ++places;
      ++spares;
    }
  }
  EXPECT_EQ(spares, src->spare_count);
  EXPECT_EQ(seen.size(), places) << "a buffer is held in two places";
  EXPECT_EQ(static_cast<uint64_t>(places) * src->row_bytes, src->allocated_bytes)
      << "a buffer was lost or freed";
}

// The picture sampling should give, computed the slow and obvious way: each output pixel
// is the truncated mean of its factor x factor block, image samples where they exist and
// grey for the columns right of the image; a block that reaches below the image is grey.
inline std::vector<uint8_t> reference_sample(const std::vector<uint8_t> &img, int width,
                                             int height, int x0, int y0, int w, int h,
                                             int f) {
  std::vector<uint8_t> out(static_cast<size_t>(w) * h * 3);
  for (int i = 0; i < h; ++i) {
    for (int j = 0; j < w; ++j) {
      for (int c = 0; c < 3; ++c) {
        int value;
        if (y0 + i * f + f - 1 >= height) {
          value = IMAGE_GREY;
        } else {
          int sum = 0;
          for (int dy = 0; dy < f; ++dy) {
            for (int dx = 0; dx < f; ++dx) {
              int x = x0 + j * f + dx, y = y0 + i * f + dy;
              sum += x < width ? int(img[(static_cast<size_t>(y) * width + x) * 3 + c]) : int(IMAGE_GREY);
            }
          }
          value = sum / (f * f);
        }
        out[(static_cast<size_t>(i) * w + j) * 3 + c] = static_cast<uint8_t>(value);
      }
    }
  }
  return out;
}

// The layout of a strip TIFF in the tables of rows read in any order.
struct StripCase {
  const char *name;
  bool big_endian;
  int compression;
  int rows_per_strip;
};

// Writes the pattern as a width x height TIFF of the case's layout at `path` and reads its
// rows through the source in `order`: each equals the pattern and libtiff's own scanline
// (read top to bottom on a handle of its own), libtiff has nothing to say on stderr, and
// the whole-strip decoder serves the compressed files, decoding once per change of strip
// along the order (the next row of the same strip is a copy).
inline void expect_strip_rows(const std::string &path, const StripCase &c, int width, int height,
                              const std::vector<int> &order) {
  fixture::TiffOptions o;
  o.big_endian = c.big_endian;
  o.compression = c.compression;
  o.rows_per_strip = c.rows_per_strip;
  ASSERT_TRUE(fixture::write_tiff(path, width, height, fixture::pattern_rows(width), o));
  const std::vector<uint8_t> img = fixture::pattern_image(width, height);
  const size_t row_bytes = static_cast<size_t>(width) * 3;
  std::vector<uint8_t> want(row_bytes * height);
  TIFF *t = TIFFOpen(path.c_str(), "r");
  ASSERT_NE(t, nullptr);
  for (int y = 0; y < height; ++y) ASSERT_EQ(TIFFReadScanline(t, &want[row_bytes * y], y, 0), 1);
  TIFFClose(t);
  EXPECT_EQ(want, img) << "libtiff's scanlines";

  Source src = open_source(path);
  ASSERT_NE(src, nullptr);
  EXPECT_EQ(src->tiff_strips != nullptr, c.compression != COMPRESSION_NONE);
  std::vector<uint8_t> buf(static_cast<size_t>(src->row_bytes));
  uint32_t strips = 0;
  int last_strip = -1;
  testing::internal::CaptureStderr();
  for (int y : order) {
    image_source_read_row(src.get(), buf.data(), y);
    EXPECT_EQ(std::memcmp(buf.data(), &want[row_bytes * y], buf.size()), 0) << "row " << y;
    if (y / c.rows_per_strip != last_strip) ++strips;
    last_strip = y / c.rows_per_strip;
  }
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "");  // libtiff had nothing to say
  if (src->tiff_strips) {
    EXPECT_EQ(src->tiff_strips->strips_decoded, strips);
  }
}

// The two kinds of file a source reads, for suites run on both:
// INSTANTIATE_TEST_SUITE_P(BothKinds, Suite, imgtest::kBothKinds, imgtest::kind_name).
inline const auto kBothKinds = testing::Values(int(IMAGE_KIND_TIFF), int(IMAGE_KIND_JPEG));
inline std::string kind_name(const testing::TestParamInfo<int> &i) {
  return i.param == IMAGE_KIND_TIFF ? "Tiff" : "Jpeg";
}

// Index of the first differing byte, or -1.
inline long first_difference(const uint8_t *a, const uint8_t *b, size_t n) {
  for (size_t i = 0; i < n; ++i)
    if (a[i] != b[i]) return static_cast<long>(i);
  return -1;
}

}  // namespace imgtest
