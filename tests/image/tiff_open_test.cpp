// Opening a TIFF with its messages kept per handle: the first error becomes the reason,
// without libtiff's module name, and each echo mode prints exactly what it says.
#include <string>

#include <fcntl.h>
#include <unistd.h>

#include <gtest/gtest.h>
#include <tiffio.h>

#include "fixtures.h"
#include "tiff_open.h"

namespace {

// A 1 x 1 grey TIFF; `extra_tag`, when not 0, adds a tag libtiff does not know (a warning
// on reading). `ifd_at` other than 8 points the directory somewhere else (an error).
std::string small_tiff(uint16_t extra_tag, uint32_t ifd_at = 8) {
  fixture::RawTiff t;
  const uint16_t n = extra_tag ? 9 : 8;
  t.u32(ifd_at);
  t.u16(n);
  const uint32_t data_at = 8 + 2 + n * 12u + 4;
  t.entry(256, 3, 1, 1);
  t.entry(257, 3, 1, 1);
  t.entry(258, 3, 1, 8);
  t.entry(259, 3, 1, 1);
  t.entry(262, 3, 1, 1);
  t.entry(273, 4, 1, data_at);
  t.entry(278, 3, 1, 1);
  t.entry(279, 4, 1, 1);
  if (extra_tag) t.entry(extra_tag, 3, 1, 7);
  t.u32(0);
  t.bytes.push_back('\x40');
  return t.bytes;
}

struct OpenCase {
  const char *name;
  std::string bytes;
  TiffEcho echo;
  bool opens;
  bool printed;  // something reaches stderr
};

class TiffOpen : public ::testing::Test {
 protected:
  void SetUp() override { dir_ = fixture::make_temp_dir("tiff_open"); }
  void TearDown() override { fixture::remove_tree(dir_); }
  std::string dir_;
};

TEST_F(TiffOpen, KeepsTheFirstErrorAndPrintsWhatItsEchoSays) {
  const std::string bad = small_tiff(0, 0x7fffff00);
  const std::string warns = small_tiff(65000);
  const OpenCase cases[] = {
      {"error, all printed", bad, TIFF_ECHO_ALL, false, true},
      {"error, kept only", bad, TIFF_ECHO_WARNINGS, false, false},
      {"error, quiet", bad, TIFF_ECHO_NONE, false, false},
      {"warning printed", warns, TIFF_ECHO_WARNINGS, true, true},
      {"warning printed with errors", warns, TIFF_ECHO_ALL, true, true},
      {"warning dropped", warns, TIFF_ECHO_NONE, true, false},
  };
  for (const OpenCase &c : cases) {
    SCOPED_TRACE(c.name);
    const std::string path = dir_ + "/case.tif";
    ASSERT_TRUE(fixture::write_bytes(path, c.bytes));
    for (bool by_fd : {false, true}) {
      SCOPED_TRACE(by_fd ? "by descriptor" : "by path");
      char error[TIFF_MESSAGE_SIZE] = "";
      int fd = by_fd ? open(path.c_str(), O_RDONLY) : -1;
      testing::internal::CaptureStderr();
      TIFF *t = by_fd ? tiff_open_fd(fd, path.c_str(), "r", error, c.echo)
                      : tiff_open_path(path.c_str(), "r", error, c.echo);
      const std::string printed = testing::internal::GetCapturedStderr();
      EXPECT_EQ(t != nullptr, c.opens);
      EXPECT_EQ(!printed.empty(), c.printed) << printed;
      if (t) {
        EXPECT_STREQ(error, "");  // a warning is no reason
        TIFFClose(t);
      } else {
        EXPECT_STRNE(error, "");
        // The module (here the file's own name) is left to the caller, who prints it.
        EXPECT_EQ(std::string(error).find("case.tif"), std::string::npos) << error;
        if (fd >= 0) close(fd);  // ours again after a failed open
      }
    }
  }
}

TEST_F(TiffOpen, AnEarlierReasonStays) {
  const std::string path = dir_ + "/bad.tif";
  ASSERT_TRUE(fixture::write_bytes(path, small_tiff(0, 0x7fffff00)));
  char error[TIFF_MESSAGE_SIZE] = "the earlier reason";
  EXPECT_EQ(tiff_open_path(path.c_str(), "r", error, TIFF_ECHO_NONE), nullptr);
  EXPECT_STREQ(error, "the earlier reason");
}

}  // namespace
