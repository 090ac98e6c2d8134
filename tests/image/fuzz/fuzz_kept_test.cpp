// The hostile inputs kept in tests/image/fuzz/crashers/, each with what it must give:
// refused with its reason, or opened and sampled within the row store's hard limit. A test
// binary of its own, so that the peak memory it checks is the inputs' and not that of
// other tests (or of the sanitizers' quarantine of their freed blocks).
#include <gtest/gtest.h>

#include <dirent.h>
#include <sys/resource.h>

#include <cstdlib>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "fixtures.h"
#include "fuzz_open_sample.h"
#include "image_source.h"

namespace {

using fixture::read_bytes;

// What each kept input must give. Every file in the folder, listed or not, is also
// replayed through the fuzz target.
struct Kept {
  const char *file;
  const char *refusal;  // part of the reason, or null when the file must open
  const char *error;    // with an opened file: part of the first reason a read failed,
                        // as kept once it has been sampled
};
const Kept kKept[] = {
    // libjpeg would allocate the frame's 667 MiB coefficient buffer before the first row.
    {"progressive-header-21600x10800.jpg",
     "progressive JPEG would need 668 MiB to decode, over the limit of 256 MiB", nullptr},
    // Its slot array alone would be 2 GiB.
    {"tiff-header-21600x268435455.tif",
     "image height 268435455 exceeds the limit of 1048576 rows", nullptr},
    // One decoded tile would be 12 GiB.
    {"tiff-tiled-65536x65536-tile.tif",
     "tiles of 65536 x 65536 pixels exceed the limit of 64 MiB", nullptr},
    // 4096 x 4096 tiles, each said to hold 4 GiB from past the end of the file: grey.
    {"tiff-tiled-lying-offsets.tif", nullptr, "got 0 bytes"},
    // A 21600 x 10800 map in one Deflate strip said to hold 4 GiB, whose stream ends after
    // a few rows: inflated from the file's bytes only, then grey without another try.
    {"tiff-one-deflate-strip-lying-count.tif", nullptr, "cannot be decoded from row"},
    // Half the scans are missing: libjpeg warns and supplies what it has.
    {"progressive-truncated.jpg", nullptr, "Premature end of JPEG file"},
    // One Deflate strip of all 1100 rows (71 MB, read from access points), whose
    // StripByteCounts says half its size, or more than the file holds: given up at the
    // first failure, not inflated again from its top for every row.
    {"tiff-one-strip-byte-count-half.tif", nullptr, "cannot be decoded"},
    // The count past the end covers data that is all there: it reads whole.
    {"tiff-one-strip-byte-count-beyond-end.tif", nullptr, ""},
};

}  // namespace

TEST(FuzzKept, EachGivesWhatItMustWithinTheHardLimit) {
  const std::string dir = MUNDOSCOPE_FUZZ_CRASHERS;
  testing::internal::CaptureStderr();
  for (const Kept &k : kKept) {
    SCOPED_TRACE(k.file);
    const std::string path = dir + "/" + k.file;
    ASSERT_FALSE(read_bytes(path).empty()) << "missing " << path;
    char why[IMAGE_ERROR_SIZE];
    ImageSource *src = image_source_open(path.c_str(), why);
    if (k.refusal) {
      EXPECT_EQ(src, nullptr);
      EXPECT_NE(std::string(why).find(k.refusal), std::string::npos) << why;
      image_source_close(src);
      continue;
    }
    ASSERT_NE(src, nullptr) << why;
    for (int factor : {1, 2, 8, -1}) {
      // From the middle of the image down, where a lying strip has run out.
      src->pos_y = src->height / 2;
      EXPECT_NE(image_source_sample(src, 40, 30, factor), nullptr) << factor;
      EXPECT_LE(src->allocated_bytes, src->hard_limit);
    }
    EXPECT_NE(std::string(src->error).find(k.error), std::string::npos) << src->error;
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
  for (const std::string &f : files) {
    const std::string bytes = read_bytes(f);
    fuzz_open_sample(reinterpret_cast<const uint8_t *>(bytes.data()), bytes.size());
  }
  testing::internal::GetCapturedStderr();

  // None of them may have cost more than the row store's hard limit and some headroom.
  rusage usage;
  ASSERT_EQ(getrusage(RUSAGE_SELF, &usage), 0);
  EXPECT_LT(static_cast<uint64_t>(usage.ru_maxrss) * 1024, uint64_t(IMAGE_HARD_LIMIT) + (64u << 20))
      << "peak resident kB " << usage.ru_maxrss;
}
