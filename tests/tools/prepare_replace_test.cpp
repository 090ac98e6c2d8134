// The data tool replacing the files of a bundle: earlier maps replaced whole and the view
// file kept, the temporary files of killed runs removed (only those no writer holds), and
// a write that fails half-way leaving the earlier pair and no temporary file.
#include <array>
#include <csignal>
#include <cstring>
#include <ctime>
#include <set>
#include <string>
#include <vector>

#include <fcntl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "map_writer.h"
#include "prepare.h"
#include "prepare_fixture.h"
#include "prepare_test_util.h"
#include "process_env.h"
#include "writer_lock.h"

namespace {

using prep::JPEG_MARKERS_1;
using prep::PrepareTest;
using prep::TIFF_STRIPS;
using prep::wave_rows;
using prep::write_full_size;

TEST_F(PrepareTest, ReplacesEarlierFilesWhole) {
  const std::string source = write_full_size(dir_, TIFF_STRIPS);
  PrepareOptions opt = small_options();
  PrepareReport report;
  PrepareError err;
  prepare_error_clear(&err);
  char dir[PATH_MAX];
  ASSERT_EQ(prepare_resources_dir(path("Test.app").c_str(), dir, sizeof dir, &err), 0);
  EXPECT_EQ(std::string(dir), resources());
  ASSERT_TRUE(fixture::write_bytes(resources() + "VisibleEarth.dat", std::string(200000, 'x')));
  ASSERT_TRUE(fixture::write_bytes(resources() + "viewparam.dat", "1 2 3 4 5 6 7 8 9 10"));
  prepare_error_clear(&err);
  ASSERT_EQ(prepare_bundle(source.c_str(), path("Test.app/").c_str(), &opt, &report, &err), 0) << err.text;
  EXPECT_TRUE(fixture::read_bytes(resources() + "VisibleEarth.dat") == fixture::read_bytes(source));
  EXPECT_EQ(fixture::read_bytes(resources() + "viewparam.dat"), "1 2 3 4 5 6 7 8 9 10");
  EXPECT_EQ(prep::list_dir(resources()).size(), 3u);
}

TEST_F(PrepareTest, RemovesTheTemporaryFilesOfKilledRunsOnly) {
  const std::string source = write_full_size(dir_, JPEG_MARKERS_1);
  PrepareError err;
  prepare_error_clear(&err);
  char dir[PATH_MAX];
  ASSERT_EQ(prepare_resources_dir(path("Test.app").c_str(), dir, sizeof dir, &err), 0);
  // A writer that has ended, and one that runs (this test's parent).
  const std::string dead = std::to_string(fixture::dead_pid()), live = std::to_string(getppid());
  enum Kind { REGULAR, SYMLINK, FOLDER, LOCKED };
  struct Case {
    std::string name;
    Kind kind;
    int age;  // seconds since the last change
    bool removed;
  };
  // A writer holds its lock on its file, whichever machine it runs on: a file without
  // one goes at once, however young, and one with it stays, whatever its name says.
  const std::vector<Case> cases = {
      {"VisibleEarth.dat.tmp-" + dead + "-a1B2c3", REGULAR, 120, true},
      {"VisibleEarth_25.dat.tmp-" + dead + "-Zz9yX8", REGULAR, 120, true},
      {"VisibleEarth.dat.tmp-" + dead + "-b1B2c3", REGULAR, 0, true},
      {"VisibleEarth.dat.tmp-" + dead + "-c1B2c3", REGULAR, 30, true},
      {"VisibleEarth.dat.tmp-" + live + "-q1w2e3", REGULAR, 3600, true},
      {"VisibleEarth.dat.tmp-" + live + "-r1w2e3", LOCKED, 3600, false},
      {"VisibleEarth_25.dat.tmp-" + dead + "-s1w2e3", LOCKED, 0, false},
      {"VisibleEarth.dat.tmp-" + dead + "-l1n2k3", SYMLINK, 3600, false},
      {"VisibleEarth.dat.tmp-" + dead + "-d1r2c3", FOLDER, 3600, false},
      // The earlier naming, without a process id.
      {"VisibleEarth.dat.tmp-Ab12Cd", REGULAR, 11 * 60, true},
      {"VisibleEarth_25.dat.tmp-123456", REGULAR, 11 * 60, true},
      {"VisibleEarth.dat.tmp-Xy34Zw", REGULAR, 5 * 60, false},
      {"VisibleEarth.dat.tmp-Ln56Ok", SYMLINK, 3600, false},
      {"VisibleEarth.dat.tmp-notapid", REGULAR, 3600, false},
      {"VisibleEarth.dat.tmp-" + dead + "-toolong1", REGULAR, 3600, false},
      {"Other.dat.tmp-" + dead + "-a1B2c3", REGULAR, 3600, false},
  };
  const std::string target = path("linked-file");
  ASSERT_TRUE(fixture::write_bytes(target, "someone else's file"));
  const time_t now = time(nullptr);
  std::vector<int> locked;  // the descriptors of the live writers
  std::set<std::string> kept = {"VisibleEarth.dat", "VisibleEarth_25.dat"};
  int expected_removed = 0;
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    const std::string file = resources() + c.name;
    if (c.kind == REGULAR || c.kind == LOCKED) {
      ASSERT_TRUE(fixture::write_bytes(file, "partial map"));
      if (c.kind == LOCKED) {
        const int fd = open(file.c_str(), O_RDWR | O_CLOEXEC);
        ASSERT_GE(fd, 0);
        ASSERT_EQ(writer_lock_hold(fd), 0);
        locked.push_back(fd);
      }
    } else if (c.kind == SYMLINK) {
      ASSERT_EQ(symlink(target.c_str(), file.c_str()), 0);
    } else {
      ASSERT_EQ(mkdir(file.c_str(), 0755), 0);
    }
    const timespec times[2] = {{now - c.age, 0}, {now - c.age, 0}};
    ASSERT_EQ(utimensat(AT_FDCWD, file.c_str(), times, AT_SYMLINK_NOFOLLOW), 0);
    if (c.removed)
      ++expected_removed;
    else
      kept.insert(c.name);
  }
  PrepareOptions opt = small_options();
  PrepareReport report;
  ASSERT_EQ(prepare_bundle(source.c_str(), path("Test.app").c_str(), &opt, &report, &err), 0) << err.text;
  EXPECT_EQ(report.stale_removed, expected_removed);
  EXPECT_EQ(prep::list_dir(resources()), kept);
  EXPECT_EQ(fixture::read_bytes(target), "someone else's file");
  for (int fd : locked) close(fd);
}

TEST_F(PrepareTest, AFailedWriteLeavesTheEarlierFilesAndNoTemporaryFile) {
  // The file size limit makes the write fail half-way, as a full disk would.
  struct Case {
    const char *name;
    int format;
    rlim_t limit;  // bytes; the full map needs far more
  };
  const std::array<Case, 2> cases = {{
      {"uncompressed TIFF", MAP_FORMAT_TIFF, 40000},  // 98 KB of rows
      {"JPEG", MAP_FORMAT_JPEG, 2000},
  }};
  const std::string source = path("small.tif");
  ASSERT_TRUE(fixture::write_tiff(source, 64, 32, wave_rows(64, 32)));
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    PrepareError err;
    prepare_error_clear(&err);
    char dir[PATH_MAX];
    ASSERT_EQ(prepare_resources_dir(path("Test.app").c_str(), dir, sizeof dir, &err), 0);
    ASSERT_TRUE(fixture::write_bytes(resources() + "VisibleEarth.dat", "old map"));
    ASSERT_TRUE(fixture::write_bytes(resources() + "VisibleEarth_25.dat", "old overview"));
    PrepareOptions opt;
    prepare_options_init(&opt);
    opt.full_width = 256;
    opt.full_height = 128;
    opt.format = c.format;
    opt.compression = MAP_TIFF_NONE;
    PrepareReport report;
    rlimit saved;
    getrlimit(RLIMIT_FSIZE, &saved);
    rlimit small = saved;
    small.rlim_cur = c.limit;
    void (*old_handler)(int) = std::signal(SIGXFSZ, SIG_IGN);
    setrlimit(RLIMIT_FSIZE, &small);
    const int status = prepare_bundle(source.c_str(), path("Test.app").c_str(), &opt, &report, &err);
    setrlimit(RLIMIT_FSIZE, &saved);
    std::signal(SIGXFSZ, old_handler);
    EXPECT_EQ(status, 1);
    EXPECT_NE(std::strstr(err.text, "cannot write"), nullptr) << err.text;
    EXPECT_NE(std::strstr(err.text, "VisibleEarth.dat"), nullptr) << err.text;
    EXPECT_EQ(prep::list_dir(resources()),
              (std::set<std::string>{"VisibleEarth.dat", "VisibleEarth_25.dat"}));
    EXPECT_EQ(fixture::read_bytes(resources() + "VisibleEarth.dat"), "old map");
    EXPECT_EQ(fixture::read_bytes(resources() + "VisibleEarth_25.dat"), "old overview");
  }
}

}  // namespace
