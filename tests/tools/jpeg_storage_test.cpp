// What the data tool stores in the JPEGs it writes for the viewer: the entropy index, and
// no restart-marker offset table (the older format), a source's stale one never carried
// over into a copy.
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "image_source.h"
#include "jpeg_reader.h"
#include "map_writer.h"
#include "prepare.h"
#include "prepare_fixture.h"

namespace {

using prep::PrepareTest;
using prep::expect_stored_index_used;
using prep::wave_rows;

// Every JPEG the tool writes carries its entropy index, which the viewer uses, and no
// restart-marker offset table: not one of its own, nor a source's stale one, whose offsets
// a copy would break.
TEST_F(PrepareTest, WrittenJpegsCarryTheirIndexAndNoMarkerTable) {
  const int W = 1024, H = 512;
  struct Case {
    const char *name;
    int restart_rows;  // of the source
    int encoding_given;
    int action;
    bool stale_table = false;  // the source carries a table of other offsets
  };
  const Case cases[] = {
      {"encoded anew", 1, 1, PREPARE_RESAMPLED},
      {"index added to a copy", 0, 0, PREPARE_INDEX_ADDED},
      {"index added to a source with a stale marker table", 0, 0, PREPARE_INDEX_ADDED, true},
      {"index added to a copy with markers and a stale table", 1, 0, PREPARE_INDEX_ADDED, true},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    fixture::remove_tree(path("Test.app"));
    fixture::JpegOptions o;
    o.restart_rows = c.restart_rows;
    const std::string source = path("source.jpg");
    ASSERT_TRUE(fixture::write_jpeg(source, W, H, wave_rows(W, H), o));
    if (c.stale_table) {
      std::string bytes = fixture::read_bytes(source);
      bytes.insert(2, fixture::old_marker_table(64, 3, {100, 200, 300}));
      ASSERT_TRUE(fixture::write_bytes(source, bytes));
    }
    PrepareOptions opt = small_options();
    opt.full_width = W;
    opt.full_height = H;
    opt.format = MAP_FORMAT_JPEG;
    opt.encoding_given = c.encoding_given;
    PrepareReport report;
    PrepareError err;
    prepare_error_clear(&err);
    ASSERT_EQ(prepare_bundle(source.c_str(), path("Test.app").c_str(), &opt, &report, &err), 0) << err.text;
    EXPECT_EQ(report.action, c.action);
    for (const char *name : {"VisibleEarth.dat", "VisibleEarth_25.dat"}) {
      SCOPED_TRACE(name);
      const std::string file = resources() + name;
      expect_stored_index_used(file);
      EXPECT_EQ(fixture::read_bytes(file).find("MUNDOSCOPE-RST"), std::string::npos);
    }
  }
}

}  // namespace
