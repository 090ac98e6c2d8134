// The GoogleTest side shared by the mundoscope-prepare library's suites: a temporary
// folder per test, the small bundle they write into, a smooth test picture, the sources
// of the full map's own size, and the checks every written JPEG must pass (restart
// markers, the overview's encoding, the stored index the viewer reads). Each suite file
// tests one module or one behaviour of the pipeline; what they check alike lives here
// once. Cost: one temporary folder per test; vips is started once per binary.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "fixtures.h"
#include "prepare.h"

namespace prep {

// The bundles' full map in these tests: 2:1 like the real one, and small.
const int FW = 128, FH = 64;

// A fresh temporary folder for each test, removed after it.
class TempDirTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = fixture::make_temp_dir("prepare");
    ASSERT_FALSE(dir_.empty());
  }
  void TearDown() override { fixture::remove_tree(dir_); }
  std::string path(const std::string &name) const { return dir_ + "/" + name; }
  std::string dir_;
};

// The tool's library started, and a bundle Test.app in the test's folder.
class PrepareTest : public TempDirTest {
 protected:
  static void SetUpTestSuite() { ASSERT_EQ(prepare_init("prepare_test"), 0); }
  std::string resources() const { return path("Test.app/Contents/Resources/"); }
  static PrepareOptions small_options() {
    PrepareOptions opt;
    prepare_options_init(&opt);
    opt.full_width = FW;
    opt.full_height = FH;
    return opt;
  }
};

// A smooth picture with detail on the scale of a few pixels in both directions, so that a
// shifted, flipped or mis-scaled result shows, while JPEG round trips stay close to it.
uint8_t wave(int x, int y, int c, int w, int h);
std::vector<uint8_t> wave_image(int w, int h);
fixture::RowFn wave_rows(int w, int h);

// Whether the file starts with a JPEG's SOI marker.
bool is_jpeg(const std::string &path);

// What a JPEG overview must hold: `img` through the same baseline encoding (the map's
// quality, libjpeg's defaults) and decoding; `scratch` is a file it may write.
std::vector<uint8_t> jpeg_round_trip(const std::vector<uint8_t> &img, int w, int h,
                                     const std::string &scratch);

// Restart markers where the viewer can start decoding: one interval per MCU row of a
// 4:2:0 JPEG (16 x 16 MCUs), a marker between every two MCU rows.
void expect_marker_every_mcu_row(const std::string &path, int width, int height);

// The viewer reads a JPEG the tool wrote through the index stored in it: every row as a
// plain decoder gives it, bottom row first, with no walk from the top (a few MCUs of walk
// at most, to the right edge of a band).
void expect_stored_index_used(const std::string &file);

// Sources of the full map's own size.
enum FullKind {
  JPEG_MARKERS_1,
  JPEG_MARKERS_2,
  JPEG_PLAIN,
  JPEG_PROGRESSIVE,
  JPEG_SCAN_PER_COMPONENT,  // sequential, with markers, but not decodable in one pass
  TIFF_STRIPS,
  TIFF_TILED
};
// Writes one in `dir` (full.tif or full.jpg); its path, empty on failure.
std::string write_full_size(const std::string &dir, FullKind kind);

}  // namespace prep
