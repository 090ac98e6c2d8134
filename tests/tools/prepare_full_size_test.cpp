// The data tool on a source of the full map's own size: copied as it is, given the entropy
// index without a changed sample, or encoded anew as the options ask; the layout of a
// written TIFF, the stored index the viewer reads, the overview; and the tool's own reads,
// which leave nothing in the user's index cache.
#include <set>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <tiffio.h>

#include "image_source.h"
#include "jpeg_index.h"
#include "jpeg_reader.h"
#include "jpeg_window.h"
#include "map_writer.h"
#include "prepare.h"
#include "prepare_fixture.h"
#include "prepare_test_util.h"
#include "process_env.h"

namespace {

using prep::FH;
using prep::FW;
using prep::JPEG_MARKERS_1;
using prep::JPEG_MARKERS_2;
using prep::JPEG_PLAIN;
using prep::JPEG_PROGRESSIVE;
using prep::JPEG_SCAN_PER_COMPONENT;
using prep::FullKind;
using prep::PrepareTest;
using prep::TIFF_STRIPS;
using prep::TIFF_TILED;
using prep::expect_marker_every_mcu_row;
using prep::expect_stored_index_used;
using prep::is_jpeg;
using prep::jpeg_round_trip;
using prep::write_full_size;

TEST_F(PrepareTest, AFullSizeSourceIsCopiedOrGivenMarkersOrEncodedAnew) {
  struct Case {
    const char *name;
    FullKind kind;
    int format, encoding_given, graticule, reencode, copy;
    int action;
    int written_format;
    int compression = MAP_TIFF_DEFLATE;  // of a written TIFF
  };
  const std::vector<Case> cases = {
      {"JPEG, a marker every MCU row", JPEG_MARKERS_1, 0, 0, 0, 0, 0, PREPARE_INDEX_ADDED, MAP_FORMAT_JPEG},
      {"JPEG, a marker every 2 MCU rows", JPEG_MARKERS_2, 0, 0, 0, 0, 0, PREPARE_INDEX_ADDED, MAP_FORMAT_JPEG},
      {"JPEG without markers", JPEG_PLAIN, 0, 0, 0, 0, 0, PREPARE_INDEX_ADDED, MAP_FORMAT_JPEG},
      {"JPEG without markers, --copy", JPEG_PLAIN, 0, 0, 0, 0, 1, PREPARE_INDEX_ADDED, MAP_FORMAT_JPEG},
      {"JPEG without markers, --reencode", JPEG_PLAIN, 0, 0, 0, 1, 0, PREPARE_RESAMPLED, MAP_FORMAT_JPEG},
      {"JPEG with markers and a quality", JPEG_MARKERS_1, MAP_FORMAT_JPEG, 1, 0, 0, 0, PREPARE_RESAMPLED, MAP_FORMAT_JPEG},
      {"JPEG with markers and a graticule", JPEG_MARKERS_1, 0, 0, 1, 0, 0, PREPARE_RESAMPLED, MAP_FORMAT_JPEG},
      {"JPEG asked as TIFF", JPEG_MARKERS_1, MAP_FORMAT_TIFF, 0, 0, 0, 0, PREPARE_RESAMPLED, MAP_FORMAT_TIFF},
      {"progressive JPEG", JPEG_PROGRESSIVE, 0, 0, 0, 0, 0, PREPARE_RESAMPLED, MAP_FORMAT_JPEG},
      // The viewer would need every coefficient at once: over its limit at the real size.
      {"JPEG with a scan per component", JPEG_SCAN_PER_COMPONENT, 0, 0, 0, 0, 0, PREPARE_RESAMPLED,
       MAP_FORMAT_JPEG},
      {"Deflate TIFF, 16-row strips", TIFF_STRIPS, 0, 0, 0, 0, 0, PREPARE_COPIED, MAP_FORMAT_TIFF},
      {"Deflate TIFF, 16 x 16 tiles", TIFF_TILED, 0, 0, 0, 0, 0, PREPARE_COPIED, MAP_FORMAT_TIFF},
      {"tiled TIFF with a graticule", TIFF_TILED, 0, 0, 1, 0, 0, PREPARE_RESAMPLED, MAP_FORMAT_TIFF},
      {"TIFF asked as JPEG", TIFF_STRIPS, MAP_FORMAT_JPEG, 0, 0, 0, 0, PREPARE_RESAMPLED, MAP_FORMAT_JPEG},
      {"JPEG asked as ZSTD TIFF", JPEG_MARKERS_1, MAP_FORMAT_TIFF, 1, 0, 0, 0, PREPARE_RESAMPLED, MAP_FORMAT_TIFF,
       MAP_TIFF_ZSTD},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    fixture::remove_tree(path("Test.app"));
    const std::string source = write_full_size(dir_, c.kind);
    ASSERT_FALSE(source.empty());
    PrepareOptions opt = small_options();
    opt.format = c.format;
    opt.encoding_given = c.encoding_given;
    opt.graticule = c.graticule;
    opt.reencode = c.reencode;
    opt.copy = c.copy;
    opt.compression = c.compression;
    PrepareReport report;
    PrepareError err;
    prepare_error_clear(&err);
    ASSERT_EQ(prepare_bundle(source.c_str(), path("Test.app").c_str(), &opt, &report, &err), 0) << err.text;
    EXPECT_EQ(report.action, c.action);
    if (c.written_format == MAP_FORMAT_TIFF && c.action != PREPARE_COPIED) {
      // 256 x 256 tiles with the asked compression and the horizontal predictor, the
      // overview as well.
      for (const char *name : {"VisibleEarth.dat", "VisibleEarth_25.dat"}) {
        SCOPED_TRACE(name);
        TIFF *t = TIFFOpen((resources() + name).c_str(), "r");
        ASSERT_NE(t, nullptr);
        uint16_t compression = 0, predictor = 0;
        uint32_t tile_w = 0, tile_h = 0;
        TIFFGetField(t, TIFFTAG_COMPRESSION, &compression);
        TIFFGetField(t, TIFFTAG_PREDICTOR, &predictor);
        TIFFGetField(t, TIFFTAG_TILEWIDTH, &tile_w);
        TIFFGetField(t, TIFFTAG_TILELENGTH, &tile_h);
        EXPECT_TRUE(TIFFIsTiled(t));
        TIFFClose(t);
        EXPECT_EQ(compression, c.compression == MAP_TIFF_ZSTD ? COMPRESSION_ZSTD : COMPRESSION_ADOBE_DEFLATE);
        EXPECT_EQ(predictor, PREDICTOR_HORIZONTAL);
        EXPECT_EQ(tile_w, 256u);
        EXPECT_EQ(tile_h, 256u);
      }
    }
    EXPECT_EQ(prep::list_dir(resources()),
              (std::set<std::string>{"VisibleEarth.dat", "VisibleEarth_25.dat"}));
    const std::string full_path = resources() + "VisibleEarth.dat";
    const std::string overview_path = resources() + "VisibleEarth_25.dat";
    EXPECT_EQ(fixture::read_bytes(full_path) == fixture::read_bytes(source), c.action == PREPARE_COPIED);
    // An index added: the source byte for byte once the index segments are taken out.
    EXPECT_EQ(prep::without_index_segments(fixture::read_bytes(full_path)) == fixture::read_bytes(source),
              c.action != PREPARE_RESAMPLED);
    EXPECT_EQ(is_jpeg(full_path), c.written_format == MAP_FORMAT_JPEG);
    EXPECT_EQ(is_jpeg(overview_path), c.written_format == MAP_FORMAT_JPEG);
    if (c.written_format == MAP_FORMAT_JPEG) {
      expect_marker_every_mcu_row(overview_path, FW / 4, FH / 4);
      if (c.action == PREPARE_RESAMPLED) expect_marker_every_mcu_row(full_path, FW, FH);
      expect_stored_index_used(full_path);
      expect_stored_index_used(overview_path);
    }
    int fw = 0, fh = 0, sw = 0, sh = 0;
    const std::vector<uint8_t> full = prep::read_map(full_path, &fw, &fh);
    ASSERT_EQ(fw, FW);
    ASSERT_EQ(fh, FH);
    if (c.action == PREPARE_INDEX_ADDED) {
      // Adding the index changes no sample.
      EXPECT_EQ(full, fixture::decode_jpeg(source, &sw, &sh));
    }
    int ow = 0, oh = 0;
    const std::vector<uint8_t> overview = prep::read_map(overview_path, &ow, &oh);
    ASSERT_EQ(ow, FW / 4);
    const std::vector<uint8_t> averages = prep::block_average4(full, FW, FH);
    if (c.written_format == MAP_FORMAT_TIFF) EXPECT_EQ(overview, averages);
    else EXPECT_EQ(overview, jpeg_round_trip(averages, FW / 4, FH / 4, path("round-trip.jpg")));
  }
}

// The tool's reads of JPEGs (its check that the viewer opens what it wrote) keep no index
// in the user's cache folder, however long the walk they made.
TEST_F(PrepareTest, ItsReadsKeepNothingInTheIndexCache) {
  const std::string cache = path("cache");
  fixture::ScopedEnv cache_home("XDG_CACHE_HOME", cache.c_str());
  const std::string source = write_full_size(dir_, JPEG_PLAIN);
  PrepareOptions opt = small_options();
  PrepareReport report;
  PrepareError err;
  prepare_error_clear(&err);
  ASSERT_EQ(prepare_bundle(source.c_str(), path("Test.app").c_str(), &opt, &report, &err), 0) << err.text;
  // A walk through the whole of a plain JPEG, as a read in the tool would make it.
  ImageSource *src = image_source_open(source.c_str());
  ASSERT_NE(src, nullptr);
  ASSERT_NE(src->jpeg->window, nullptr);
  src->jpeg->window->cache_min_mcus = 1;
  std::vector<uint8_t> row(static_cast<size_t>(src->row_bytes));
  image_source_read_row(src, row.data(), src->height - 1);
  EXPECT_GT(src->jpeg->window->index->walked_mcus, 0u);
  image_source_close(src);
  EXPECT_TRUE(prep::list_dir(cache + "/mundoscope").empty());
}

}  // namespace
