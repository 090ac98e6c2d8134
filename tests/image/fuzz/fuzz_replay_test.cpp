// Replays the fuzz target over damaged copies of small good files (every truncation
// length class and byte flips across the headers and data) and over the seed corpus.
// Under ASan and UBSan a memory fault fails the run. The kept hostile inputs have a
// test binary of their own (fuzz_kept_test.cpp), so that its peak memory is theirs.
#include <gtest/gtest.h>

#include <dirent.h>

#include <cstdlib>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include <tiffio.h>

#include "fixtures.h"
#include "fuzz_open_sample.h"
#include "fuzz_seeds.h"
#include "image_source.h"

namespace {

void run(const std::string &bytes) {
  fuzz_open_sample(reinterpret_cast<const uint8_t *>(bytes.data()), bytes.size());
}

// Truncations and single-byte flips of `good`, run quietly (libjpeg and libtiff complain).
void damage_and_run(const std::string &good) {
  testing::internal::CaptureStderr();
  for (size_t len = 0; len < good.size(); len += 1 + len / 4) run(good.substr(0, len));
  const size_t header = good.size() < 400 ? good.size() : 400;
  for (size_t i = 0; i < header; ++i) {
    std::string b = good;
    b[i] = static_cast<char>(b[i] ^ 0xFF);
    run(b);
  }
  for (size_t i = header; i < good.size(); i += 97) {
    std::string b = good;
    b[i] = static_cast<char>(b[i] ^ 0x55);
    run(b);
  }
  testing::internal::GetCapturedStderr();
}

}  // namespace

TEST(FuzzReplay, DamagedJpegs) {
  const std::string dir = fixture::make_temp_dir("fuzz");
  fixture::JpegOptions markers;
  markers.restart_rows = 2;
  ASSERT_TRUE(fixture::write_jpeg(dir + "/a.jpg", 27, 19, fixture::pattern_rows(27)));
  ASSERT_TRUE(fixture::write_jpeg(dir + "/b.jpg", 40, 33, fixture::pattern_rows(40), markers));
  damage_and_run(fixture::read_bytes(dir + "/a.jpg"));
  damage_and_run(fixture::read_bytes(dir + "/b.jpg"));
  fixture::remove_tree(dir);
}

TEST(FuzzReplay, DamagedTiffs) {
  const std::string dir = fixture::make_temp_dir("fuzz");
  fixture::TiffOptions deflate;
  deflate.compression = COMPRESSION_ADOBE_DEFLATE;
  deflate.rows_per_strip = 4;
  fixture::TiffOptions mm;
  mm.big_endian = true;
  mm.rows_per_strip = 3;
  ASSERT_TRUE(fixture::write_tiff(dir + "/a.tif", 11, 9, fixture::pattern_rows(11), mm));
  ASSERT_TRUE(fixture::write_tiff(dir + "/b.tif", 23, 17, fixture::pattern_rows(23), deflate));
  damage_and_run(fixture::read_bytes(dir + "/a.tif"));
  damage_and_run(fixture::read_bytes(dir + "/b.tif"));
  fixture::remove_tree(dir);
}

// The seed corpus covers both sides: every "accept-" seed opens, every "refuse-" seed is
// refused with a reason; then each goes through the fuzz target.
TEST(FuzzReplay, SeedsOpenOrAreRefusedAsNamed) {
  const std::string dir = fixture::make_temp_dir("seeds");
  ASSERT_GT(write_fuzz_seeds(dir), 0);
  DIR *d = opendir(dir.c_str());
  ASSERT_NE(d, nullptr);
  std::vector<std::string> names;
  while (dirent *e = readdir(d))
    if (e->d_name[0] != '.') names.push_back(e->d_name);
  closedir(d);
  int accepted = 0, refused = 0;
  testing::internal::CaptureStderr();
  for (const std::string &name : names) {
    SCOPED_TRACE(name);
    const bool accept = name.compare(0, 7, "accept-") == 0;
    EXPECT_TRUE(accept || name.compare(0, 7, "refuse-") == 0);
    const std::string path = dir + "/" + name;
    char why[IMAGE_ERROR_SIZE];
    ImageSource *src = image_source_open(path.c_str(), why);
    EXPECT_EQ(accept, src != nullptr) << why;
    if (!src) {
      EXPECT_NE(why[0], '\0');
    }
    accepted += src != nullptr;
    refused += src == nullptr;
    image_source_close(src);
    run(fixture::read_bytes(path));
  }
  testing::internal::GetCapturedStderr();
  EXPECT_GE(accepted, 5);
  EXPECT_GE(refused, 10);
  fixture::remove_tree(dir);
}
