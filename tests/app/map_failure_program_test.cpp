// The real viewer on maps that fail while shown, under the test's own X server: a TIFF
// whose one Deflate strip lies about its size is drawn grey with the notice bar and
// stderr line instead of being inflated again for every row; the quit signal ends such
// a run at once with the view saved; a map truncated under the viewer gives the notice
// once; and a view that cannot be saved anywhere is reported on stderr at exit.
#include <gtest/gtest.h>  // before the X headers, whose macros clash with its names

#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <string>
#include <vector>

#include <tiffio.h>

#include "fixtures.h"
#include "display_test.h"
#include "program_runner.h"
#include "view_file.h"
#include "viewer_titles.h"
#include "read_notice.h"
#include "x11util.h"

namespace {

using runner::wait_for;

using fixture::kFirstTitle;
using fixture::params_values;
const char *kNoticeEnd = "what cannot be read is shown grey";
const int kViewH = 572;

// Rows whose colour depends on the row alone: a full-size map deflates to little.
fixture::RowFn banded_rows(int w) {
  return [w](int y, uint8_t *row) {
    for (int x = 0; x < w; ++x) {
      row[x * 3] = static_cast<uint8_t>(40 + y % 150);
      row[x * 3 + 1] = static_cast<uint8_t>(200 - y % 100);
      row[x * 3 + 2] = static_cast<uint8_t>(30 + (y >> 6) % 150);
    }
  };
}

// The maps of this binary, written once: one strip of all 10800 rows, and 16-row strips.
struct Maps {
  std::string dir, one_strip, strips;
  ~Maps() { fixture::remove_tree(dir); }
};
const Maps &maps() {
  static Maps m;
  if (!m.dir.empty()) return m;
  m.dir = fixture::make_temp_dir("fail-maps");
  m.one_strip = m.dir + "/one-strip.tif";
  m.strips = m.dir + "/strips.tif";
  fixture::TiffOptions o;
  o.compression = COMPRESSION_ADOBE_DEFLATE;
  o.rows_per_strip = 10800;
  if (!fixture::write_tiff(m.one_strip, 21600, 10800, banded_rows(21600), o))
    std::fprintf(stderr, "could not write %s\n", m.one_strip.c_str());
  o.rows_per_strip = 16;
  if (!fixture::write_tiff(m.strips, 21600, 10800, banded_rows(21600), o))
    std::fprintf(stderr, "could not write %s\n", m.strips.c_str());
  return m;
}

size_t count_of(const std::string &text, const std::string &part) {
  size_t n = 0;
  for (size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) ++n;
  return n;
}

class MapFailure : public x11::DisplayTest {
 protected:
  static void SetUpTestSuite() { maps(); }
  void SetUp() override {
    x11::DisplayTest::SetUp();
    if (HasFatalFailure()) return;
    root_ = fixture::make_temp_dir("fail-run");
    ASSERT_TRUE(runner::copy_bundle(root_, true, &bundle_));
  }
  void TearDown() override {
    x11::DisplayTest::TearDown();
    chmod(bundle_.resources.c_str(), 0755);
    fixture::remove_tree(root_);
  }
  bool start(runner::Program *run, const std::vector<std::string> &argv,
             const std::vector<std::string> &env = {}) {
    return run->start(argv, root_ + "/stdout", root_ + "/stderr", root_, env);
  }
  Window wait_window(const std::string &name, double seconds = 30) {
    Window w = 0;
    wait_for(
        [&] {
          const std::vector<Window> found = x11::find_by_name(display_, name);
          w = found.size() == 1 ? found[0] : 0;
          return w != 0;
        },
        seconds);
    return w;
  }
  // Whether the notice bar shows at the bottom left of the main window's map view.
  bool notice_shown(Window main) {
    int x, y, w, h;
    if (!x11::geometry(display_, main, &x, &y, &w, &h)) return false;
    std::vector<uint8_t> p;
    if (!x11::grab_screen(display_, x + 1 + 3, y + 1 + kViewH - 3, 1, 1, &p)) return false;
    return p[0] == READ_NOTICE_R && p[1] == READ_NOTICE_G && p[2] == READ_NOTICE_B;
  }

  std::string root_;
  runner::BundleCopy bundle_;
};

// Before, the viewer inflated the lying strip from its top for every failed row and at
// every redraw, for minutes, and SIGTERM went unanswered. Now the view is grey with the
// notice within seconds, and a quit signal (at once, or once the notice shows) ends the
// run with the view saved. A count past the end over data that is all there reads whole
// from the strip's access points: drawn, no notice.
TEST_F(MapFailure, ALyingOneStripTiffIsGreyWithTheNoticeAndQuitsOnSigterm) {
  struct Lie {
    const char *name;
    std::function<uint64_t(uint64_t)> bytes;
    bool fails;
  } const lies[] = {
      {"half the real size", [](uint64_t real) { return real / 2; }, true},
      {"beyond the end of the file", [](uint64_t real) { return real + (1u << 30); }, false},
  };
  const std::string map = bundle_.resources + "VisibleEarth.dat";
  const std::string params = bundle_.resources + "viewparam.dat";
  // At the bottom of the map, level 2.
  const std::string view = "9000 9800 2 100 80 629 574 300 200";
  for (const Lie &lie : lies) {
    for (bool wait_for_notice : {true, false}) {
      SCOPED_TRACE(std::string(lie.name) + (wait_for_notice ? ", after the notice" : ", at once"));
      ASSERT_TRUE(fixture::write_bytes(map, fixture::read_bytes(maps().one_strip)));
      ASSERT_TRUE(fixture::set_tiff_strip_byte_counts(map, lie.bytes));
      ASSERT_TRUE(fixture::write_bytes(params, view));
      runner::Program run;
      ASSERT_TRUE(start(&run, {bundle_.exe}));
      const Window main = wait_window(kFirstTitle);
      ASSERT_NE(0u, main) << run.err();
      if (wait_for_notice && !lie.fails) {
        // The Information window goes once the first picture is drawn.
        EXPECT_TRUE(wait_for([&] { return x11::find_by_name(display_, "Information").empty(); }, 30));
        EXPECT_FALSE(notice_shown(main));
        EXPECT_EQ(0u, count_of(run.err(), kNoticeEnd)) << run.err();
      } else if (wait_for_notice) {
        EXPECT_TRUE(wait_for([&] { return notice_shown(main); }, 30)) << run.err();
        EXPECT_EQ(1u, count_of(run.err(), kNoticeEnd)) << run.err();
        EXPECT_NE(std::string::npos, run.err().find(map + ": ")) << run.err();
      }
      ASSERT_EQ(0, kill(run.pid(), SIGTERM));
      EXPECT_EQ(0, run.wait_exit(20)) << run.err();
      const std::vector<long> saved = params_values(fixture::read_bytes(params));
      ASSERT_GE(saved.size(), 3u) << fixture::read_bytes(params);
      EXPECT_EQ((std::vector<long>{9000, 9800, 2}), std::vector<long>(saved.begin(), saved.begin() + 3));
      // libtiff's complaints: one failure's worth, not one per row.
      EXPECT_LE(count_of(run.err(), "\n"), 6u) << run.err();
    }
  }
}

// Truncated under the viewer: the rows it has not read yet fail when a zoom needs them,
// which is reported once however often the view is drawn again.
TEST_F(MapFailure, AMapTruncatedWhileShownGivesTheNoticeOnce) {
  const std::string map = bundle_.resources + "VisibleEarth.dat";
  ASSERT_TRUE(fixture::write_bytes(map, fixture::read_bytes(maps().strips)));
  // Level 1 at the top left: rows 0 to about 1150 are read at the start.
  ASSERT_TRUE(fixture::write_bytes(bundle_.resources + "viewparam.dat", "0 0 1 100 80 629 574 300 200"));
  runner::Program run;
  ASSERT_TRUE(start(&run, {bundle_.exe}));
  const Window main = wait_window(kFirstTitle);
  ASSERT_NE(0u, main) << run.err();
  // The Information window goes after three seconds; then the map is fully drawn.
  ASSERT_TRUE(wait_for([&] { return x11::find_by_name(display_, "Information").empty(); }, 20));
  EXPECT_FALSE(notice_shown(main));
  struct stat st;
  ASSERT_EQ(0, stat(map.c_str(), &st));
  ASSERT_EQ(0, truncate(map.c_str(), st.st_size / 20));
  int x, y, w, h;
  ASSERT_TRUE(x11::geometry(display_, main, &x, &y, &w, &h));
  // Zoom Out twice (level 3, factor 4, no overview): the view then reaches row 1400.
  for (int i = 0; i < 2; ++i) ASSERT_TRUE(runner::click(x + 120, y + 17));
  EXPECT_TRUE(wait_for([&] { return notice_shown(main); }, 20)) << run.err();
  // Once more out and back in: drawn again, not reported again.
  ASSERT_TRUE(runner::click(x + 120, y + 17));
  ASSERT_TRUE(runner::click(x + 40, y + 17));
  EXPECT_TRUE(wait_for([&] { return notice_shown(main); }, 20));
  ASSERT_TRUE(x11::request_close(display_, main));
  EXPECT_EQ(0, run.wait_exit(20)) << run.err();
  EXPECT_EQ(1u, count_of(run.err(), kNoticeEnd)) << run.err();
  EXPECT_NE(std::string::npos, run.err().find(map + ": ")) << run.err();
}

// A bundle the user cannot write and a state folder that cannot be made: the view is
// lost, and the exit says so with the reason.
TEST_F(MapFailure, AViewThatCannotBeSavedIsReportedAtExit) {
  ASSERT_TRUE(fixture::write_bytes(bundle_.resources + "VisibleEarth.dat",
                                   fixture::read_bytes(maps().strips)));
  ASSERT_EQ(0, chmod(root_.c_str(), 0755));
  ASSERT_EQ(0, chmod(bundle_.resources.c_str(), 0555));
  // The state home exists but belongs to somebody else.
  const std::string state = root_ + "/state";
  ASSERT_EQ(0, mkdir(state.c_str(), 0755));
  runner::Program run;
  ASSERT_TRUE(start(&run, runner::unprivileged({bundle_.exe}),
                    {"HOME=" + root_ + "/nohome", "XDG_STATE_HOME=" + state}));
  const Window main = wait_window(kFirstTitle);
  ASSERT_NE(0u, main) << run.err();
  ASSERT_TRUE(x11::request_close(display_, main));
  EXPECT_EQ(0, run.wait_exit(20)) << run.err();
  const std::string err = run.err();
  EXPECT_NE(std::string::npos, err.find("mundoscope: the view could not be saved: ")) << err;
  EXPECT_NE(std::string::npos, err.find("Permission denied")) << err;
}

}  // namespace
