// The prepare suites' shared picture, full-size sources and JPEG checks.
#include "prepare_fixture.h"

#include <algorithm>
#include <cmath>
#include <cstring>

#include <tiffio.h>

#include "image_source.h"
#include "jpeg_index.h"
#include "jpeg_reader.h"
#include "jpeg_window.h"
#include "map_writer.h"
#include "prepare_test_util.h"

namespace prep {

// Each channel is a sine with four periods across the width, shifted by c, plus a cosine with
// three periods down the height, shifted by 0.7 c, so the three channels differ. The sum stays
// within 128 ± 115, about 13 to 243, so the clamp only guards the cast. At x = 0, y = 0, c = 0 it
// gives 128 + 0 + 45 = 173.
uint8_t wave(int x, int y, int c, int w, int h) {
  const double v = 128 + 70 * std::sin(2 * M_PI * x * 4.0 / w + c) +
                   45 * std::cos(2 * M_PI * y * 3.0 / h + 0.7 * c);
  // Rounds in long and clamps with long bounds, because std::clamp needs all three arguments of
  // one type.
  return static_cast<uint8_t>(std::clamp(std::lround(v), 0L, 255L));
}

std::vector<uint8_t> wave_image(int w, int h) {
  // Interleaved RGB, row after row; the size_t cast comes before the multiplications so that w * h
  // * 3 is not computed in int.
  std::vector<uint8_t> img(static_cast<size_t>(w) * h * 3);
  for (int y = 0; y < h; ++y)
    for (int x = 0; x < w; ++x)
      for (int c = 0; c < 3; ++c) img[(static_cast<size_t>(y) * w + x) * 3 + c] = wave(x, y, c, w, h);
  return img;
}

fixture::RowFn wave_rows(int w, int h) {
  // Captures w and h by value so the returned function stays valid after this call returns. Row y
  // comes out byte for byte as row y of wave_image(w, h), and `row` must hold w * 3 bytes.
  return [=](int y, uint8_t *row) {
    for (int x = 0; x < w; ++x)
      for (int c = 0; c < 3; ++c) row[x * 3 + c] = wave(x, y, c, w, h);
  };
}

bool is_jpeg(const std::string &path) {
  const std::string b = fixture::read_bytes(path);
  // Needs more than two bytes, so a file holding only the SOI marker does not count as a JPEG.
  return b.size() > 2 && static_cast<uint8_t>(b[0]) == 0xFF && static_cast<uint8_t>(b[1]) == 0xD8;
}

std::vector<uint8_t> jpeg_round_trip(const std::vector<uint8_t> &img, int w, int h, const std::string &scratch) {
  fixture::JpegOptions o;
  o.quality = MAP_DEFAULT_QUALITY;
  // The writer asks for rows by index, and each one is copied out of `img` at a stride of w * 3
  // bytes.
  const bool ok = fixture::write_jpeg(scratch, w, h, [&](int y, uint8_t *row) {
    std::memcpy(row, img.data() + static_cast<size_t>(y) * w * 3, static_cast<size_t>(w) * 3);
  }, o);
  int dw = 0, dh = 0;
  // An empty result when writing fails makes the caller's comparison fail instead of reading a
  // missing file; the decoded size is not checked here.
  return ok ? fixture::decode_jpeg(scratch, &dw, &dh) : std::vector<uint8_t>();
}

void expect_marker_every_mcu_row(const std::string &path, int width, int height) {
  const RestartMarkers m = restart_markers(path);
  // The interval is counted in MCUs, one MCU row being ceil(width / 16) of them: 128 wide gives 8,
  // 32 wide gives 2. The marker count is MCU rows minus one, so a height of 64 gives 3 markers and
  // a height of 16 gives none.
  EXPECT_EQ(m.interval, (width + 15) / 16) << path;
  EXPECT_EQ(m.count, (height + 15) / 16 - 1) << path;
}

void expect_stored_index_used(const std::string &file) {
  SCOPED_TRACE(file);
  int dw = 0, dh = 0;
  // A plain decode gives the reference rows that the indexed reads must match exactly.
  const std::vector<uint8_t> plain = fixture::decode_jpeg(file, &dw, &dh);
  ImageSource *src = image_source_open(file.c_str());
  ASSERT_NE(src, nullptr);
  ASSERT_NE(src->jpeg, nullptr);
  ASSERT_NE(src->jpeg->window, nullptr);
  // Forces the index read path, so the rows below come from the stored index and not from some
  // other path.
  src->jpeg->read_path = JPEG_PATH_INDEX;
  const JpegIndex *ix = src->jpeg->window->index;
  EXPECT_EQ(ix->stored_index_used, 1u);
  std::vector<uint8_t> row(static_cast<size_t>(src->row_bytes));
  const size_t row_bytes = row.size();
  // Reads the bottom row before any other: if that needs less than one MCU row of walk, decoding
  // started from the index and not from the top.
  image_source_read_row(src, row.data(), dh - 1);
  EXPECT_EQ(std::memcmp(row.data(), plain.data() + row_bytes * (dh - 1), row_bytes), 0);
  EXPECT_LT(ix->walked_mcus, static_cast<uint64_t>(ix->mcus_per_row)) << "walked from the top";
  // Then reads every row from the top down, and each one must match the plain decode.
  for (int y = 0; y < dh; ++y) {
    image_source_read_row(src, row.data(), y);
    ASSERT_EQ(std::memcmp(row.data(), plain.data() + row_bytes * y, row_bytes), 0) << "row " << y;
  }
  EXPECT_EQ(ix->dropped, 0u);
  image_source_close(src);
}

std::string write_full_size(const std::string &dir, FullKind kind) {
  // Both TIFF kinds use Deflate; 16 x 16 tiles for TIFF_TILED, strips when tile is 0.
  if (kind == TIFF_STRIPS || kind == TIFF_TILED) {
    fixture::TiffOptions o;
    o.compression = COMPRESSION_ADOBE_DEFLATE;
    o.tile = kind == TIFF_TILED ? 16 : 0;
    const std::string p = dir + "/full.tif";
    return fixture::write_tiff(p, FW, FH, wave_rows(FW, FH), o) ? p : "";
  }
  fixture::JpegOptions o;
  // One MCU row per restart interval for JPEG_MARKERS_1 and JPEG_SCAN_PER_COMPONENT, two for
  // JPEG_MARKERS_2, and no markers for the plain and progressive kinds.
  o.restart_rows = kind == JPEG_MARKERS_1 || kind == JPEG_SCAN_PER_COMPONENT ? 1 : kind == JPEG_MARKERS_2 ? 2 : 0;
  o.progressive = kind == JPEG_PROGRESSIVE;
  o.scan_per_component = kind == JPEG_SCAN_PER_COMPONENT;
  const std::string p = dir + "/full.jpg";
  return fixture::write_jpeg(p, FW, FH, wave_rows(FW, FH), o) ? p : "";
}

}  // namespace prep
