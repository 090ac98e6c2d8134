// What the data tool stores in the JPEGs it writes for the viewer beside the entropy
// index: the restart markers' offsets, read back through the viewer's marker path, and a
// source's stale table never carried over into a copy.
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "image_source.h"
#include "jpeg_reader.h"
#include "jpeg_restart.h"
#include "map_writer.h"
#include "prepare.h"
#include "prepare_fixture.h"

namespace {

using prep::PrepareTest;
using prep::expect_stored_index_used;
using prep::wave_rows;

// Every JPEG the tool writes carries its entropy index, which the viewer uses; one it
// encodes carries the markers' offsets too: the viewer's first read of a bottom row on the
// marker path jumps there through the stored table, scanning only the last interval (to
// see that the data ends there), and gets what a plain decoder gives.
TEST_F(PrepareTest, WrittenJpegsStoreTheirMarkerOffsetsForTheViewer) {
  const int W = 1024, H = 512;  // 32 MCU rows; the overview 8, enough for a jump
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
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    fixture::remove_tree(path("Test.app"));
    fixture::JpegOptions o;
    o.restart_rows = c.restart_rows;
    const std::string source = path("source.jpg");
    ASSERT_TRUE(fixture::write_jpeg(source, W, H, wave_rows(W, H), o));
    if (c.stale_table) {
      const uint64_t offsets[3] = {100, 200, 300};
      std::vector<uint8_t> seg(4 + JPEG_RST_TABLE_HEADER_BYTES + sizeof offsets);
      ASSERT_EQ(jpeg_restart_table_segment(seg.data(), seg.size(), 64, 3, 0, 3, offsets), seg.size());
      std::string bytes = fixture::read_bytes(source);
      bytes.insert(2, reinterpret_cast<const char *>(seg.data()), seg.size());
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
      // A copy's markers (none here) would move: a source's table is never carried over.
      if (c.action != PREPARE_RESAMPLED && std::string(name) == "VisibleEarth.dat") {
        EXPECT_EQ(fixture::read_bytes(file).find(JPEG_RST_TABLE_ID), std::string::npos);
        continue;
      }
      int dw = 0, dh = 0;
      const std::vector<uint8_t> plain = fixture::decode_jpeg(file, &dw, &dh);
      ImageSource *src = image_source_open(file.c_str());
      ASSERT_NE(src, nullptr);
      ASSERT_NE(src->jpeg, nullptr);
      ASSERT_NE(src->jpeg->restart, nullptr);
      src->jpeg->read_path = JPEG_PATH_JUMP;  // the stored table serves the marker jumps
      const JpegRestart *rs = src->jpeg->restart;
      ASSERT_EQ(src->height, dh);
      std::vector<uint8_t> row(static_cast<size_t>(src->row_bytes));
      const size_t row_bytes = row.size();
      image_source_read_row(src, row.data(), dh - 1);
      EXPECT_EQ(std::memcmp(row.data(), plain.data() + row_bytes * (dh - 1), row_bytes), 0);
      EXPECT_EQ(src->jpeg->jumps, 1u);
      EXPECT_EQ(rs->table_used, 1u);
      EXPECT_EQ(rs->table_rejected, 0u);
      ASSERT_EQ(rs->known, rs->intervals);
      EXPECT_LE(static_cast<int64_t>(rs->scanned_bytes),
                static_cast<int64_t>(fixture::read_bytes(file).size()) - rs->starts[rs->intervals - 1]);
      for (int y = 0; y < dh; ++y) {
        image_source_read_row(src, row.data(), y);
        ASSERT_EQ(std::memcmp(row.data(), plain.data() + row_bytes * y, row_bytes), 0) << "row " << y;
      }
      image_source_close(src);
    }
  }
}

}  // namespace
