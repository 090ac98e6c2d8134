// Tiled TIFF maps: rows and sampled windows against a plain libtiff read of every tile,
// for tile sizes that do and do not divide the image, every codec, BigTIFF and JPEG with
// YCbCr; only a window's own tiles decoded; damaged and lying tiles grey or refused.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>

#include <algorithm>
#include <cctype>
#include <cstdint>
#include <cstring>
#include <functional>
#include <random>
#include <string>
#include <vector>

#include <tiffio.h>

#include "image_test_util.h"
#include "tiff_tiles.h"

using imgtest::Source;
using imgtest::TempDir;

namespace {

// The whole image as libtiff decodes it tile by tile, JPEG's YCbCr converted by libtiff as
// the source asks it to. Empty when the file cannot be read that way.
std::vector<uint8_t> read_tiles_whole(const std::string &path, int *width, int *height) {
  std::vector<uint8_t> img;
  TIFF *t = TIFFOpen(path.c_str(), "r");
  if (!t) return img;
  uint32_t w = 0, h = 0, tw = 0, th = 0;
  uint16_t compression = 0, photometric = 0;
  TIFFGetField(t, TIFFTAG_IMAGEWIDTH, &w);
  TIFFGetField(t, TIFFTAG_IMAGELENGTH, &h);
  TIFFGetField(t, TIFFTAG_TILEWIDTH, &tw);
  TIFFGetField(t, TIFFTAG_TILELENGTH, &th);
  TIFFGetField(t, TIFFTAG_COMPRESSION, &compression);
  TIFFGetField(t, TIFFTAG_PHOTOMETRIC, &photometric);
  if (compression == COMPRESSION_JPEG && photometric == PHOTOMETRIC_YCBCR)
    TIFFSetField(t, TIFFTAG_JPEGCOLORMODE, JPEGCOLORMODE_RGB);
  std::vector<uint8_t> tile(static_cast<size_t>(TIFFTileSize(t)));
  img.assign(static_cast<size_t>(w) * h * 3, 0);
  for (uint32_t y0 = 0; y0 < h; y0 += th) {
    for (uint32_t x0 = 0; x0 < w; x0 += tw) {
      if (TIFFReadTile(t, tile.data(), x0, y0, 0, 0) < 0) {
        TIFFClose(t);
        return {};
      }
      for (uint32_t r = 0; r < th && y0 + r < h; ++r) {
        const uint32_t n = std::min(tw, w - x0);
        std::memcpy(&img[(static_cast<size_t>(y0 + r) * w + x0) * 3],
                    &tile[static_cast<size_t>(r) * tw * 3], static_cast<size_t>(n) * 3);
      }
    }
  }
  TIFFClose(t);
  *width = static_cast<int>(w);
  *height = static_cast<int>(h);
  return img;
}

struct TiledCase {
  const char *name;
  int width;
  int height;
  int tile_w;
  int tile_h;
  int compression;
  int predictor;
  bool bigtiff;
  bool big_endian;
  int photometric;
};

void PrintTo(const TiledCase &c, std::ostream *os) { *os << c.name; }

fixture::TiffOptions tiled_options(const TiledCase &c) {
  fixture::TiffOptions o;
  o.tile = c.tile_w;
  o.tile_height = c.tile_h;
  o.compression = c.compression;
  o.predictor = c.predictor;
  o.bigtiff = c.bigtiff;
  o.big_endian = c.big_endian;
  o.photometric = c.photometric;
  return o;
}

class TiledRead : public testing::TestWithParam<TiledCase> {
 protected:
  void SetUp() override {
    const TiledCase &c = GetParam();
    if (!TIFFIsCODECConfigured(static_cast<uint16_t>(c.compression)))
      GTEST_SKIP() << "this libtiff has no codec " << c.compression;
    path_ = dir_.file("map.tif");
    ASSERT_TRUE(fixture::write_tiff(path_, c.width, c.height, fixture::pattern_rows(c.width),
                                    tiled_options(c)));
    int w = 0, h = 0;
    ref_ = read_tiles_whole(path_, &w, &h);
    ASSERT_FALSE(ref_.empty());
    ASSERT_EQ(w, c.width);
    ASSERT_EQ(h, c.height);
  }

  // Samples the window and compares with the reference; false on the first difference.
  void expect_window(ImageSource *src, int x, int y, int w, int h, int f) {
    SCOPED_TRACE(testing::Message() << "window " << x << "," << y << " " << w << "x" << h
                                    << " factor " << f);
    src->pos_x = x;
    src->pos_y = y;
    const uint8_t *out = image_source_sample(src, w, h, f);
    ASSERT_NE(out, nullptr);
    const std::vector<uint8_t> want = imgtest::reference_sample(
        ref_, GetParam().width, GetParam().height, x, y, w, h, f);
    EXPECT_EQ(imgtest::first_difference(out, want.data(), want.size()), -1);
  }

  TempDir dir_;
  std::string path_;
  std::vector<uint8_t> ref_;
};

TEST_P(TiledRead, WholeRowsEqualThePlainRead) {
  const TiledCase &c = GetParam();
  Source src = imgtest::open_source(path_);
  ASSERT_NE(src, nullptr);
  ASSERT_NE(src->tiff_tiles, nullptr);
  // Bottom to top, so that each row's tile row is met again after others.
  for (int y = c.height - 1; y >= 0; --y) {
    const uint8_t *row = image_source_fetch_row(src.get(), y, 0, 0);
    ASSERT_NE(row, nullptr);
    EXPECT_EQ(src->rows[y].col_begin, 0);
    EXPECT_EQ(src->rows[y].col_end, c.width);
    const size_t bytes = static_cast<size_t>(c.width) * 3;
    ASSERT_EQ(imgtest::first_difference(row, &ref_[static_cast<size_t>(y) * bytes], bytes), -1)
        << "row " << y;
    image_source_finish_row(src.get(), y);
  }
}

TEST_P(TiledRead, WindowsAtEdgesAndAcrossTilesEqualThePlainRead) {
  const TiledCase &c = GetParam();
  Source src = imgtest::open_source(path_);
  ASSERT_NE(src, nullptr);
  const int tw = c.tile_w, th = c.tile_h;
  struct Win { int x, y, w, h, f; };
  const Win wins[] = {
      {0, 0, 20, 12, 1},                                   // top left corner
      {tw - 3, th - 2, 9, 7, 1},                           // across four tiles
      {c.width - 7, c.height - 5, 12, 9, 1},               // past the right and bottom edges
      {c.width - 1, 0, 5, 5, 2},                           // the last column only
      {tw > 5 ? tw - 5 : 0, 3, 30, 20, 2},
      {1, th > 9 ? th - 9 : 0, 40, 11, 4},
      {0, 0, (c.width + 7) / 8, (c.height + 7) / 8, 8},    // the whole image
      {5, 3, 17, 13, 1},                                   // inside what an earlier call read
      {c.width / 2, c.height / 2, c.width, c.height, 1},   // the lower right quarter and beyond
  };
  for (const Win &w : wins) expect_window(src.get(), w.x, w.y, w.w, w.h, w.f);
}

TEST_P(TiledRead, RandomWindowsUnderSmallBudgetsEqualThePlainRead) {
  const TiledCase &c = GetParam();
  std::mt19937 rng(static_cast<unsigned>(c.width * 31 + c.tile_w));
  for (int budget_rows : {2, 9, 64}) {
    SCOPED_TRACE(testing::Message() << "budget " << budget_rows << " rows");
    Source src = imgtest::open_source(path_);
    ASSERT_NE(src, nullptr);
    src->soft_limit = static_cast<uint32_t>(src->row_bytes) * budget_rows;
    src->hard_limit = static_cast<uint32_t>(src->row_bytes) * budget_rows * 2;
    for (int i = 0; i < 12; ++i) {
      const int f = 1 << (rng() % 4);
      const int x = static_cast<int>(rng() % c.width), y = static_cast<int>(rng() % c.height);
      const int w = 1 + static_cast<int>(rng() % 40), h = 1 + static_cast<int>(rng() % 30);
      expect_window(src.get(), x, y, w, h, f);
      if (HasFailure()) return;
    }
    imgtest::expect_buffers_accounted(src.get());
  }
}

const TiledCase kTiledCases[] = {
    // Tile sizes, square and not, dividing the image or not, larger than it.
    {"16 x 16 Deflate", 200, 120, 16, 16, COMPRESSION_ADOBE_DEFLATE, PREDICTOR_HORIZONTAL, false, false, PHOTOMETRIC_RGB},
    {"48 x 32 Deflate, not dividing", 203, 117, 48, 32, COMPRESSION_ADOBE_DEFLATE, PREDICTOR_HORIZONTAL, false, false, PHOTOMETRIC_RGB},
    {"64 x 16 none, dividing", 256, 128, 64, 16, COMPRESSION_NONE, PREDICTOR_NONE, false, false, PHOTOMETRIC_RGB},
    {"256 x 256 ZSTD, not dividing", 600, 300, 256, 256, COMPRESSION_ZSTD, PREDICTOR_HORIZONTAL, false, false, PHOTOMETRIC_RGB},
    {"512 x 512 ZSTD, larger than the image", 300, 200, 512, 512, COMPRESSION_ZSTD, PREDICTOR_HORIZONTAL, false, false, PHOTOMETRIC_RGB},
    {"16 x 512 LZW, tall and narrow", 150, 600, 16, 512, COMPRESSION_LZW, PREDICTOR_NONE, false, false, PHOTOMETRIC_RGB},
    // Every codec on tiles that do not divide the image.
    {"none", 130, 90, 32, 48, COMPRESSION_NONE, PREDICTOR_NONE, false, false, PHOTOMETRIC_RGB},
    {"LZW with predictor", 130, 90, 32, 48, COMPRESSION_LZW, PREDICTOR_HORIZONTAL, false, false, PHOTOMETRIC_RGB},
    {"Deflate", 130, 90, 32, 48, COMPRESSION_ADOBE_DEFLATE, PREDICTOR_NONE, false, false, PHOTOMETRIC_RGB},
    {"ZSTD", 130, 90, 32, 48, COMPRESSION_ZSTD, PREDICTOR_NONE, false, false, PHOTOMETRIC_RGB},
    {"PackBits", 130, 90, 32, 48, COMPRESSION_PACKBITS, PREDICTOR_NONE, false, false, PHOTOMETRIC_RGB},
    {"JPEG YCbCr", 130, 90, 32, 48, COMPRESSION_JPEG, PREDICTOR_NONE, false, false, PHOTOMETRIC_YCBCR},
    {"JPEG RGB", 130, 90, 32, 48, COMPRESSION_JPEG, PREDICTOR_NONE, false, false, PHOTOMETRIC_RGB},
    // Other containers.
    {"BigTIFF ZSTD", 130, 90, 32, 48, COMPRESSION_ZSTD, PREDICTOR_HORIZONTAL, true, false, PHOTOMETRIC_RGB},
    {"BigTIFF big-endian Deflate", 130, 90, 32, 48, COMPRESSION_ADOBE_DEFLATE, PREDICTOR_HORIZONTAL, true, true, PHOTOMETRIC_RGB},
    {"big-endian JPEG YCbCr", 130, 90, 64, 64, COMPRESSION_JPEG, PREDICTOR_NONE, false, true, PHOTOMETRIC_YCBCR},
};

INSTANTIATE_TEST_SUITE_P(Layouts, TiledRead, testing::ValuesIn(kTiledCases),
                         [](const testing::TestParamInfo<TiledCase> &info) {
                           std::string n;
                           for (const char *p = info.param.name; *p; ++p)
                             n += std::isalnum(static_cast<unsigned char>(*p)) ? *p : '_';
                           return n;
                         });

// 640 x 320 in 64 x 64 tiles: 10 across, 5 down.
const int kMapW = 640, kMapH = 320, kTile = 64;

std::string write_map(const TempDir &dir, int compression = COMPRESSION_ADOBE_DEFLATE) {
  fixture::TiffOptions o;
  o.tile = kTile;
  o.compression = compression;
  const std::string path = dir.file("tiled.tif");
  if (!fixture::write_tiff(path, kMapW, kMapH, fixture::pattern_rows(kMapW), o)) return "";
  return path;
}

TEST(TiledSample, DecodesOnlyTheTilesOfItsWindowOnce) {
  TempDir dir;
  const std::string path = write_map(dir);
  ASSERT_FALSE(path.empty());
  Source src = imgtest::open_source(path);
  ASSERT_NE(src, nullptr);
  const TiffTiles *tt = src->tiff_tiles;
  ASSERT_NE(tt, nullptr);
  // Columns 100 .. 229 and rows 50 .. 149: tile columns 1 to 3, tile rows 0 to 2.
  src->pos_x = 100;
  src->pos_y = 50;
  ASSERT_NE(image_source_sample(src.get(), 65, 50, 2), nullptr);
  EXPECT_EQ(tt->tiles_decoded, 9u);
  for (int y = 50; y < 150; ++y) {
    EXPECT_EQ(src->rows[y].col_begin, 64) << y;
    EXPECT_EQ(src->rows[y].col_end, 256) << y;
  }
  // The same window again: every row is cached.
  ASSERT_NE(image_source_sample(src.get(), 65, 50, 2), nullptr);
  EXPECT_EQ(tt->tiles_decoded, 9u);
  // A direct fetch still gets the whole row: the other 7 tiles of its tile row.
  const uint8_t *row = image_source_fetch_row(src.get(), 140, 0, 0);
  ASSERT_NE(row, nullptr);
  EXPECT_EQ(src->rows[140].col_begin, 0);
  EXPECT_EQ(src->rows[140].col_end, kMapW);
  EXPECT_EQ(tt->tiles_decoded, 16u);
  int w = 0, h = 0;
  const std::vector<uint8_t> ref = read_tiles_whole(path, &w, &h);
  EXPECT_EQ(imgtest::first_difference(row, &ref[140u * kMapW * 3], kMapW * 3u), -1);
}

// The file offsets and byte counts of every tile.
bool tile_places(const std::string &path, std::vector<uint64_t> *offsets,
                 std::vector<uint64_t> *counts) {
  TIFF *t = TIFFOpen(path.c_str(), "r");
  if (!t) return false;
  const uint32_t n = TIFFNumberOfTiles(t);
  for (uint32_t i = 0; i < n; ++i) {
    offsets->push_back(TIFFGetStrileOffset(t, i));
    counts->push_back(TIFFGetStrileByteCount(t, i));
  }
  TIFFClose(t);
  return true;
}

// Overwrites the 32-bit little-endian values of a classic TIFF's TileOffsets (324) or
// TileByteCounts (325) entry at index `tile` with `value`.
bool patch_tile_array(const std::string &path, uint16_t tag, uint32_t tile, uint32_t value) {
  std::string b = fixture::read_bytes(path);
  auto u16 = [&](size_t at) { return uint32_t(uint8_t(b[at]) | uint8_t(b[at + 1]) << 8); };
  auto u32 = [&](size_t at) { return u16(at) | u16(at + 2) << 16; };
  const size_t ifd = u32(4);
  const uint32_t n = u16(ifd);
  for (uint32_t i = 0; i < n; ++i) {
    const size_t e = ifd + 2 + size_t(i) * 12;
    if (u16(e) != tag || u16(e + 2) != 4) continue;
    const size_t at = u32(e + 4) == 1 ? e + 8 : u32(e + 8) + size_t(tile) * 4;
    for (int k = 0; k < 4; ++k) b[at + k] = char(value >> (8 * k) & 0xFF);
    return fixture::write_bytes(path, b);
  }
  return false;
}

// A tile that cannot be decoded reads grey, its neighbours as they are; it is tried once,
// not again on each redraw. A byte count past the end of the file is read only as far as
// the file goes, which still holds the whole tile.
TEST(TiledSample, DamagedOrLyingTilesReadGreyOnce) {
  struct Damage {
    const char *name;
    std::function<bool(const std::string &, uint64_t offset, uint64_t count)> apply;
    bool grey;
  };
  const uint32_t kBad = 12;  // tile column 2 of tile row 1: columns 128 .. 191, rows 64 .. 127
  const Damage damages[] = {
      {"garbage in the Deflate stream",
       [](const std::string &p, uint64_t off, uint64_t count) {
         std::string b = fixture::read_bytes(p);
         for (uint64_t i = 0; i < count; ++i) b[off + i] = char(0xA5 ^ (i * 37));
         return fixture::write_bytes(p, b);
       }, true},
      {"offset past the end of the file",
       [=](const std::string &p, uint64_t, uint64_t) {
         return patch_tile_array(p, TIFFTAG_TILEOFFSETS, kBad, 0x7FFFFFF0u);
       }, true},
      {"byte count of 4 GiB",
       [=](const std::string &p, uint64_t, uint64_t) {
         return patch_tile_array(p, TIFFTAG_TILEBYTECOUNTS, kBad, 0xFFFFFFF0u);
       }, false},
      {"byte count of 0",
       [=](const std::string &p, uint64_t, uint64_t) {
         return patch_tile_array(p, TIFFTAG_TILEBYTECOUNTS, kBad, 0);
       }, true},
      {"truncated stream",
       [=](const std::string &p, uint64_t, uint64_t count) {
         return patch_tile_array(p, TIFFTAG_TILEBYTECOUNTS, kBad, static_cast<uint32_t>(count / 3));
       }, true},
  };
  for (const Damage &d : damages) {
    SCOPED_TRACE(d.name);
    TempDir dir;
    const std::string path = write_map(dir);
    ASSERT_FALSE(path.empty());
    int w = 0, h = 0;
    const std::vector<uint8_t> ref = read_tiles_whole(path, &w, &h);
    std::vector<uint64_t> offsets, counts;
    ASSERT_TRUE(tile_places(path, &offsets, &counts));
    ASSERT_TRUE(d.apply(path, offsets[kBad], counts[kBad]));
    testing::internal::CaptureStderr();
    Source src = imgtest::open_source(path);
    ASSERT_NE(src, nullptr);
    // Rows are evicted between the calls, so that the second reads them again.
    src->soft_limit = static_cast<uint32_t>(src->row_bytes) * 4;
    src->hard_limit = static_cast<uint32_t>(src->row_bytes) * 8;
    std::vector<uint8_t> want = ref;
    for (int y = 64; y < 128 && d.grey; ++y)
      std::memset(&want[(static_cast<size_t>(y) * kMapW + 128) * 3], IMAGE_GREY, 64 * 3);
    for (int pass = 0; pass < 2; ++pass) {
      src->pos_x = 0;
      src->pos_y = 0;
      const uint8_t *out = image_source_sample(src.get(), kMapW, kMapH, 1);
      ASSERT_NE(out, nullptr);
      EXPECT_EQ(imgtest::first_difference(out, want.data(), want.size()), -1) << "pass " << pass;
      // Away and back, so that no row of the window stays cached.
      src->pos_y = 200;
      ASSERT_NE(image_source_sample(src.get(), kMapW, 100, 1), nullptr);
    }
    EXPECT_EQ(src->tiff_tiles->tiles_failed, d.grey ? 1u : 0u);
    if (d.grey) {
      EXPECT_NE(src->error[0], '\0');
    }
    testing::internal::GetCapturedStderr();
  }
}

// A hand-made little-endian tiled RGB header with one tile entry per tile, all pointing at
// the same 64 bytes, that claims any image and tile size.
bool write_claimed_tiled(const std::string &path, uint32_t width, uint32_t height,
                         uint32_t tile_w, uint32_t tile_h, uint32_t tiles) {
  fixture::RawTiff t;
  const uint32_t data_at = fixture::RawTiff::kDataAt, data_len = 64;
  const uint32_t offsets_at = t.begin_rgb(width, height, data_len, 11);
  const uint32_t counts_at = offsets_at + 4 * tiles;
  t.entry(277, 3, 1, 3);
  t.entry(284, 3, 1, 1);
  t.entry(322, 4, 1, tile_w);
  t.entry(323, 4, 1, tile_h);
  t.entry(324, 4, tiles, tiles == 1 ? data_at : offsets_at);
  t.entry(325, 4, tiles, tiles == 1 ? data_len : counts_at);
  t.end_rgb();
  if (tiles > 1) {
    for (uint32_t i = 0; i < tiles; ++i) t.u32(data_at);
    for (uint32_t i = 0; i < tiles; ++i) t.u32(data_len);
  }
  return fixture::write_bytes(path, t.bytes);
}

// Headers whose tiles would make the source allocate more than it may are refused before
// any tile is read; ones that merely lie about their data open and read grey.
TEST(TiledOpen, HostileTileHeadersAreRefusedOrBounded) {
  struct Hostile {
    const char *name;
    uint32_t width, height, tile_w, tile_h, tiles;
    const char *refusal;  // null: opens
    uint32_t decodes;     // opened: tiles the 40 x 20 window at the top right needs
  };
  const Hostile cases[] = {
      {"one tile of 65536 x 65536", 21600, 10800, 65536, 65536, 1,
       "tiles of 65536 x 65536 pixels exceed the limit of 64 MiB", 0},
      {"tiles one row past 64 MiB", 4096, 4096, 4096, 5462, 1,
       "tiles of 4096 x 5462 pixels exceed the limit of 64 MiB", 0},
      {"a 16 x 16 image in one 4096 x 4096 tile", 16, 16, 4096, 4096, 1, nullptr, 1},
      // libtiff reads the missing entries as empty tiles.
      {"fewer tiles than the image needs", 64, 64, 16, 16, 3, nullptr, 6},
      {"a 21600 x 10800 map of 6 x 3 tiles sharing 64 bytes", 21600, 10800, 4096, 4096, 18,
       nullptr, 1},
  };
  for (const Hostile &c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    const std::string path = dir.file("hostile.tif");
    ASSERT_TRUE(write_claimed_tiled(path, c.width, c.height, c.tile_w, c.tile_h, c.tiles));
    testing::internal::CaptureStderr();
    char why[IMAGE_ERROR_SIZE];
    Source src(image_source_open(path.c_str(), why));
    if (c.refusal) {
      EXPECT_EQ(src, nullptr);
      EXPECT_NE(std::string(why).find(c.refusal), std::string::npos) << why;
    } else {
      ASSERT_NE(src, nullptr) << why;
      src->soft_limit = static_cast<uint32_t>(src->row_bytes) * 4;
      src->hard_limit = static_cast<uint32_t>(src->row_bytes) * 8;
      src->pos_x = c.width > 40 ? c.width - 40 : 0;
      src->pos_y = 0;
      const uint8_t *out = image_source_sample(src.get(), 40, 20, 1);
      ASSERT_NE(out, nullptr);
      // Short tiles cannot be decoded: grey right of the image and in the tiles alike.
      for (size_t i = 0; i < 40u * 20 * 3; ++i) ASSERT_EQ(out[i], IMAGE_GREY) << i;
      EXPECT_EQ(src->tiff_tiles->tiles_decoded, c.decodes);
    }
    testing::internal::GetCapturedStderr();
  }
}

// Samples a few windows of the whole image, and reads a few whole rows, against what
// libtiff reads whole from the file's first directory, which must be width x height.
void expect_matches_libtiff(const std::string &path, int width, int height) {
  int rw = 0, rh = 0;
  const std::vector<uint8_t> ref = read_tiles_whole(path, &rw, &rh);
  ASSERT_EQ(rw, width);
  ASSERT_EQ(rh, height);
  Source src = imgtest::open_source(path);
  ASSERT_NE(src, nullptr);
  ASSERT_EQ(src->width, width);
  ASSERT_EQ(src->height, height);
  const int wins[][5] = {{0, 0, 300, 200, 1}, {width - 150, height - 90, 200, 100, 1},
                         {250, 240, 200, 100, 2}, {0, 0, (width + 7) / 8, (height + 7) / 8, 8}};
  for (const auto &w : wins) {
    SCOPED_TRACE(testing::Message() << "window " << w[0] << "," << w[1] << " factor " << w[4]);
    src->pos_x = w[0];
    src->pos_y = w[1];
    const uint8_t *out = image_source_sample(src.get(), w[2], w[3], w[4]);
    ASSERT_NE(out, nullptr);
    const std::vector<uint8_t> want =
        imgtest::reference_sample(ref, width, height, w[0], w[1], w[2], w[3], w[4]);
    EXPECT_EQ(imgtest::first_difference(out, want.data(), want.size()), -1);
  }
  for (int y : {0, height / 2, height - 1}) {
    const uint8_t *row = image_source_fetch_row(src.get(), y, 0, 0);
    ASSERT_NE(row, nullptr);
    const size_t bytes = static_cast<size_t>(width) * 3;
    EXPECT_EQ(imgtest::first_difference(row, &ref[bytes * y], bytes), -1) << "row " << y;
    image_source_finish_row(src.get(), y);
  }
}

// The layout of a cloud-optimised GeoTIFF, written with libtiff: the full image in tiles,
// then reduced-resolution images, each tiled, in further directories. The source reads
// the first.
TEST(TiledCog, ReducedResolutionDirectoriesAfterTheImageAreLeftAlone) {
  TempDir dir;
  const std::string path = dir.file("cog.tif");
  const int w = 1000, h = 500;
  {
    TIFF *t = TIFFOpen(path.c_str(), "w8");
    ASSERT_NE(t, nullptr);
    const fixture::RowFn rows = fixture::pattern_rows(w);
    for (int level = 0; level < 3; ++level) {
      const int lw = w >> level, lh = h >> level;
      TIFFSetField(t, TIFFTAG_SUBFILETYPE, level ? FILETYPE_REDUCEDIMAGE : 0);
      TIFFSetField(t, TIFFTAG_IMAGEWIDTH, static_cast<uint32_t>(lw));
      TIFFSetField(t, TIFFTAG_IMAGELENGTH, static_cast<uint32_t>(lh));
      TIFFSetField(t, TIFFTAG_BITSPERSAMPLE, 8);
      TIFFSetField(t, TIFFTAG_SAMPLESPERPIXEL, 3);
      TIFFSetField(t, TIFFTAG_PHOTOMETRIC, PHOTOMETRIC_RGB);
      TIFFSetField(t, TIFFTAG_PLANARCONFIG, PLANARCONFIG_CONTIG);
      TIFFSetField(t, TIFFTAG_COMPRESSION, COMPRESSION_ADOBE_DEFLATE);
      TIFFSetField(t, TIFFTAG_PREDICTOR, PREDICTOR_HORIZONTAL);
      TIFFSetField(t, TIFFTAG_TILEWIDTH, 256);
      TIFFSetField(t, TIFFTAG_TILELENGTH, 256);
      std::vector<uint8_t> tile(256 * 256 * 3), line(static_cast<size_t>(w) * 3);
      for (int y0 = 0; y0 < lh; y0 += 256) {
        for (int x0 = 0; x0 < lw; x0 += 256) {
          std::fill(tile.begin(), tile.end(), 0);
          for (int r = 0; r < 256 && y0 + r < lh; ++r) {
            rows((y0 + r) << level, line.data());  // every 2^level-th pixel of the image
            for (int c = 0; c < 256 && x0 + c < lw; ++c)
              std::memcpy(&tile[(r * 256 + c) * 3], &line[static_cast<size_t>((x0 + c) << level) * 3], 3);
          }
          ASSERT_GT(TIFFWriteTile(t, tile.data(), static_cast<uint32_t>(x0), static_cast<uint32_t>(y0), 0, 0), 0);
        }
      }
      ASSERT_EQ(TIFFWriteDirectory(t), 1);
    }
    TIFFClose(t);
  }
  expect_matches_libtiff(path, w, h);
}

// Runs a program found on PATH to its end, its output discarded; its exit status, or -1
// when it did not run.
int run_program(const std::vector<std::string> &args) {
  std::vector<char *> argv;
  for (const std::string &a : args) argv.push_back(const_cast<char *>(a.c_str()));
  argv.push_back(nullptr);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
  pid_t pid;
  const int spawned = posix_spawnp(&pid, argv[0], &actions, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  if (spawned != 0) return -1;
  int status = 0;
  if (waitpid(pid, &status, 0) != pid || !WIFEXITED(status)) return -1;
  return WEXITSTATUS(status);
}

// What GDAL writes as a cloud-optimised GeoTIFF, with each codec it offers, opens as the
// map and reads as libtiff reads its first directory.
TEST(TiledCog, GdalCloudOptimisedGeoTiffsOpenAsTheMap) {
  TempDir dir;
  const std::string plain = dir.file("plain.tif");
  const int w = 1100, h = 550;
  ASSERT_TRUE(fixture::write_tiff(plain, w, h, fixture::pattern_rows(w)));
  if (run_program({"gdal_translate", "--version"}) != 0)
    GTEST_SKIP() << "gdal_translate is not installed";
  for (const char *codec : {"LZW", "DEFLATE", "ZSTD", "JPEG"}) {
    SCOPED_TRACE(codec);
    const std::string cog = dir.file(std::string("cog-") + codec + ".tif");
    ASSERT_EQ(run_program({"gdal_translate", "-q", "-of", "COG", "-co", std::string("COMPRESS=") + codec,
                           "-co", "BLOCKSIZE=256", "-co", "OVERVIEWS=AUTO", plain, cog}),
              0);
    TIFF *t = TIFFOpen(cog.c_str(), "r");
    ASSERT_NE(t, nullptr);
    EXPECT_TRUE(TIFFIsTiled(t));
    EXPECT_GT(TIFFNumberOfDirectories(t), 1) << "no reduced-resolution images";
    TIFFClose(t);
    expect_matches_libtiff(cog, w, h);
  }
}

}  // namespace
