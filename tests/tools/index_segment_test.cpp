// The entropy index the data tool stores in a JPEG (APP9 segments): copied into a file
// with the source's bytes unchanged, spread over several segments when one cannot hold it,
// and read back by the viewer with no walk.
#include <string>

#include <gtest/gtest.h>
#include <jpeglib.h>

#include "index_segment.h"
#include "jpeg_index_store.h"
#include "prepare_error.h"
#include "prepare_fixture.h"
#include "prepare_test_util.h"
#include "temp_file.h"

namespace {

using prep::expect_stored_index_used;
using prep::wave_rows;

using IndexSegmentTest = prep::TempDirTest;

// The tallest image libjpeg writes, in 8-row MCUs and one entry per MCU row, has its
// index spread over two segments, which the viewer takes whole.
TEST_F(IndexSegmentTest, TheTallestImagesIndexSpansTwoSegments) {
  const int W = 16, H = JPEG_MAX_DIMENSION;  // 4:4:4: 8188 entries
  fixture::JpegOptions o;
  o.luma_h = o.luma_v = 1;
  const std::string source = path("tall.jpg");
  ASSERT_TRUE(fixture::write_jpeg(source, W, H, wave_rows(W, H), o));
  TempFile tf;
  PrepareError err;
  prepare_error_clear(&err);
  ASSERT_EQ(temp_file_create(&tf, path("tall.dat").c_str(), &err), 0) << err.text;
  ASSERT_EQ(index_segment_copy(source.c_str(), &tf, nullptr, &err), 0) << err.text;
  ASSERT_EQ(temp_file_close(&tf, &err), 0) << err.text;
  const std::string bytes = fixture::read_bytes(tf.temp_path);
  int segments = 0;
  for (size_t at = bytes.find(JPEG_INDEX_SEGMENT_ID); at != std::string::npos;
       at = bytes.find(JPEG_INDEX_SEGMENT_ID, at + 1))
    ++segments;
  EXPECT_EQ(segments, 2);
  EXPECT_EQ(prep::without_index_segments(bytes), fixture::read_bytes(source));
  expect_stored_index_used(tf.temp_path);
  temp_file_discard(&tf);
}

}  // namespace
