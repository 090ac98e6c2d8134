// Replays the fuzz target over damaged copies of small good files (every truncation
// length class and byte flips across the headers and data) and over the hostile inputs
// kept in tests/image/fuzz/crashers/, each with what it must give. Under ASan and UBSan a
// memory fault fails the run.
#include <gtest/gtest.h>

#include <dirent.h>
#include <sys/resource.h>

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

std::string read_all(const std::string &path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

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
  damage_and_run(read_all(dir + "/a.jpg"));
  damage_and_run(read_all(dir + "/b.jpg"));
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
  damage_and_run(read_all(dir + "/a.tif"));
  damage_and_run(read_all(dir + "/b.tif"));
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
    run(read_all(path));
  }
  testing::internal::GetCapturedStderr();
  EXPECT_GE(accepted, 5);
  EXPECT_GE(refused, 10);
  fixture::remove_tree(dir);
}

// What each input kept in the folder must give: refused with its reason, or opened and
// sampled within the row store's hard limit. Every file there, listed or not, is also
// replayed through the fuzz target.
struct Kept {
  const char *file;
  const char *refusal;  // part of the reason, or null when the file must open
  const char *error;    // with an opened file: part of the first reason a read failed
};
const Kept kKept[] = {
    // libjpeg would allocate the frame's 667 MiB coefficient buffer before the first row.
    {"progressive-header-21600x10800.jpg",
     "progressive JPEG would need 668 MiB to decode, over the limit of 256 MiB", nullptr},
    // Its slot array alone would be 2 GiB.
    {"tiff-header-21600x268435455.tif",
     "image height 268435455 exceeds the limit of 1048576 rows", nullptr},
    // Half the scans are missing: libjpeg warns and supplies what it has.
    {"progressive-truncated.jpg", nullptr, "Premature end of JPEG file"},
};

TEST(FuzzReplay, KeptInputsGiveWhatTheyMust) {
  const std::string dir = MUNDOSCOPE_FUZZ_CRASHERS;
  testing::internal::CaptureStderr();
  for (const Kept &k : kKept) {
    SCOPED_TRACE(k.file);
    const std::string path = dir + "/" + k.file;
    ASSERT_FALSE(read_all(path).empty()) << "missing " << path;
    char why[IMAGE_ERROR_SIZE];
    ImageSource *src = image_source_open(path.c_str(), why);
    if (k.refusal) {
      EXPECT_EQ(src, nullptr);
      EXPECT_NE(std::string(why).find(k.refusal), std::string::npos) << why;
      image_source_close(src);
      continue;
    }
    ASSERT_NE(src, nullptr) << why;
    EXPECT_NE(std::string(src->error).find(k.error), std::string::npos) << src->error;
    for (int factor : {1, 2, 8, -1}) {
      EXPECT_NE(image_source_sample(src, 40, 30, factor), nullptr) << factor;
      EXPECT_LE(src->allocated_bytes, src->hard_limit);
    }
    uint8_t *out = src->out_buffer;
    image_source_close(src);
    std::free(out);
  }

  DIR *d = opendir(dir.c_str());
  ASSERT_NE(d, nullptr) << dir;
  std::vector<std::string> files;
  while (dirent *e = readdir(d))
    if (e->d_name[0] != '.') files.push_back(dir + "/" + e->d_name);
  closedir(d);
  for (const std::string &f : files) run(read_all(f));
  testing::internal::GetCapturedStderr();

  // None of them may have cost more than the row store's hard limit and some headroom.
  rusage usage;
  ASSERT_EQ(getrusage(RUSAGE_SELF, &usage), 0);
  EXPECT_LT(static_cast<uint64_t>(usage.ru_maxrss) * 1024, uint64_t(IMAGE_HARD_LIMIT) + (64u << 20))
      << "peak resident kB " << usage.ru_maxrss;
}
