// The real viewer in temporary bundles under the test's own X server, and where its map
// comes from: the bundle, then XDG_DATA_HOME (or ~/.local/share), then XDG_DATA_DIRS; a
// missing map (the alert, exit status 0), a refused one (its reason on stderr before the
// alert), a bundle path too long for the resource directory; and maps that fail while
// shown: a TIFF whose one Deflate strip lies about its size is drawn grey with the notice
// bar and stderr line instead of being inflated again for every row, and the quit signal
// ends such a run at once with the view saved; a map truncated under the viewer gives
// the notice once; the entropy index of a plain JPEG kept in the cache folder at exit.
#include "program_test.h"  // first: GoogleTest before the X headers

#include <dirent.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstring>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include <tiffio.h>

#include "fixtures.h"
#include "process_env.h"
#include "program_maps.h"
#include "program_runner.h"
#include "read_notice.h"
#include "view_file.h"
#include "viewer_titles.h"
#include "x11util.h"

namespace {

using fixture::kFirstTitle;
using fixture::params_values;
using runner::kLoadingTitle;
using runner::kViewH;
using runner::make_bundle_with_maps;
using runner::test_maps;
using runner::wait_for;

const char *kNoticeEnd = "what cannot be read is shown grey";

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

// A full-size TIFF of these rows in Deflate strips of `rows_per_strip` rows, written once
// per binary: one strip of all 10800 rows, or 16-row strips.
std::string banded_tiff(int rows_per_strip) {
  return runner::shared_map("strips-" + std::to_string(rows_per_strip) + ".tif", [=](const std::string &p) {
    fixture::TiffOptions o;
    o.compression = COMPRESSION_ADOBE_DEFLATE;
    o.rows_per_strip = rows_per_strip;
    return fixture::write_tiff(p, 21600, 10800, banded_rows(21600), o);
  });
}

size_t count_of(const std::string &text, const std::string &part) {
  size_t n = 0;
  for (size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) ++n;
  return n;
}

class ProgramData : public runner::ProgramTest {
 protected:
  // Whether the notice bar shows at the bottom left of the main window's map view.
  bool notice_shown(Window main) {
    int x, y, w, h;
    if (!x11::geometry(display_, main, &x, &y, &w, &h)) return false;
    std::vector<uint8_t> p;
    if (!x11::grab_screen(display_, x + 1 + 3, y + 1 + kViewH - 3, 1, 1, &p)) return false;
    return p[0] == READ_NOTICE_R && p[1] == READ_NOTICE_G && p[2] == READ_NOTICE_B;
  }
};

TEST_F(ProgramData, MissingMapShowsTheAlertAndExitsWithZero) {
  runner::Bundle b;
  ASSERT_TRUE(make_bundle_with_maps(&b, false, true));
  runner::Program run;
  ASSERT_TRUE(start(&run, b, {b.exe()}));
  const Window main = wait_window(kLoadingTitle);
  ASSERT_NE(0u, main) << run.err();
  const Window alert = wait_alert(main);
  ASSERT_NE(0u, alert);
  EXPECT_EQ(b.resources() + "VisibleEarth.dat", run.out());
  int x, y, w, h;
  ASSERT_TRUE(x11::geometry(display_, alert, &x, &y, &w, &h));
  EXPECT_LT(h, 200);  // a small message window, not another main window
  screenshot("mundoscope-missing-map");
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  EXPECT_TRUE(run.running());  // the alert waits for the user
  keys(alert, "key Escape");
  EXPECT_EQ(0, run.wait_exit(20)) << run.err();
}

// A map that is there but refused: the missing-map alert comes promptly (a FIFO without
// a writer must not block the start), and by the time it shows, standard error holds the
// path with the reason on one line; standard output is still just the path.
TEST_F(ProgramData, RefusedMapPrintsItsReasonBeforeTheAlert) {
  struct Case {
    const char *name;
    std::function<bool(const std::string &)> make;
    const char *reason;
  };
  fixture::TiffOptions sixteen;
  sixteen.bits_per_sample = 16;
  const Case cases[] = {
      {"FIFO", [](const std::string &p) { return mkfifo(p.c_str(), 0600) == 0; },
       "not a regular file"},
      {"16-bit TIFF",
       [&](const std::string &p) {
         return fixture::write_tiff(p, 40, 20, fixture::pattern_rows(40), sixteen);
       },
       "16-bit samples are not supported"},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    runner::Bundle b;
    ASSERT_TRUE(make_bundle_with_maps(&b, false, true));
    const std::string map = b.resources() + "VisibleEarth.dat";
    ASSERT_TRUE(c.make(map));
    runner::Program run;
    ASSERT_TRUE(start(&run, b, {b.exe()}));
    const Window main = wait_window(kLoadingTitle);
    ASSERT_NE(0u, main) << run.err();
    const Window alert = wait_alert(main, 20);
    ASSERT_NE(0u, alert);
    const std::string err = run.err();
    EXPECT_NE(err.find(map + ": " + c.reason + "\n"), std::string::npos) << err;
    EXPECT_EQ(map, run.out());
    keys(alert, "key Escape");
    EXPECT_EQ(0, run.wait_exit(20)) << run.err();
  }
}

// A bundle path that does not fit is a failed lookup: the missing-map alert, and no map
// looked for under "/Contents/Resources/" (nor in the working folder).
TEST_F(ProgramData, BundlePathTooLongForTheResourceDirectoryIsALookupFailure) {
  // Folders deep enough that the bundle path and "/Contents/Resources/" pass 2048 bytes.
  std::string base = fixture::make_temp_dir("run-long");
  ASSERT_FALSE(base.empty());
  const std::string top = base;
  for (int i = 0; base.size() < 2100; ++i) {
    base += "/" + std::string(200, static_cast<char>('a' + i));
    ASSERT_EQ(0, mkdir(base.c_str(), 0755));
  }
  {
    runner::Bundle b;
    ASSERT_TRUE(make_bundle_with_maps(&b, true, true, base));
    // A map in the working folder, which a lookup relative to it would find.
    ASSERT_TRUE(fixture::write_bytes(top + "/VisibleEarth.dat", fixture::read_bytes(test_maps().full)));
    runner::Program run;
    ASSERT_TRUE(start(&run, b, {b.exe()}, top));
    const Window main = wait_window(kLoadingTitle);
    ASSERT_NE(0u, main) << run.err();
    EXPECT_EQ("", run.out());
    EXPECT_NE(std::string::npos, run.err().find("bundle's folder could not be found")) << run.err();
    ASSERT_NO_FATAL_FAILURE(dismiss_alert(&run, main));
  }
  fixture::remove_tree(top);
}

TEST_F(ProgramData, LooksForTheMapInTheBundleThenXdgDataHomeThenXdgDataDirs) {
  const std::string root = fixture::make_temp_dir("run-xdg");
  ASSERT_FALSE(root.empty());
  // A small map in each folder that should hold one; "d1" has a mundoscope folder without.
  for (const char *d : {"/home", "/home/.local", "/home/.local/share", "/home/.local/share/mundoscope",
                        "/data-home", "/data-home/mundoscope", "/d1", "/d1/mundoscope", "/d2",
                        "/d2/mundoscope", "/empty"})
    ASSERT_EQ(0, mkdir((root + d).c_str(), 0755)) << d;
  const std::string map = root + "/map.jpg";
  ASSERT_TRUE(fixture::write_jpeg(map, 360, 180, fixture::pattern_rows(360)));
  const std::string bytes = fixture::read_bytes(map);
  for (const char *d : {"/home/.local/share/mundoscope", "/data-home/mundoscope", "/d2/mundoscope"})
    ASSERT_TRUE(fixture::write_bytes(root + d + "/VisibleEarth.dat", bytes)) << d;

  struct Case {
    const char *what;
    bool bundle_map;
    const char *data_home;  // under root; null: unset
    const char *data_dirs;  // folders under root, ':'-separated
    const char *found;      // under root; null: the bundle's own folder
  };
  const Case cases[] = {
      {"bundle first", true, "/data-home", "/d2", nullptr},
      {"XDG_DATA_HOME next", false, "/data-home", "/d2", "/data-home/mundoscope/"},
      {"~/.local/share without XDG_DATA_HOME", false, nullptr, "/d2", "/home/.local/share/mundoscope/"},
      {"then XDG_DATA_DIRS in order", false, "/empty", "/d1:/d2", "/d2/mundoscope/"},
      {"none: the bundle, with the alert", false, "/empty", "/d1:/empty", nullptr},
  };
  const fixture::ScopedEnv home("HOME", (root + "/home").c_str());
  for (const Case &c : cases) {
    SCOPED_TRACE(c.what);
    std::string dirs;
    for (const char *p = c.data_dirs; *p;) {
      const char *end = std::strchr(p, ':');
      dirs += root + std::string(p, end ? end - p : std::strlen(p));
      if (!end) break;
      dirs += ':';
      p = end + 1;
    }
    const fixture::ScopedEnv data_home("XDG_DATA_HOME", c.data_home ? (root + c.data_home).c_str() : nullptr);
    const fixture::ScopedEnv data_dirs("XDG_DATA_DIRS", dirs.c_str());
    runner::Bundle b;
    ASSERT_TRUE(make_bundle_with_maps(&b, false, false));
    if (c.bundle_map) {
      ASSERT_TRUE(fixture::write_bytes(b.resources() + "VisibleEarth.dat", bytes));
    }
    runner::Program run;
    ASSERT_TRUE(start(&run, b, {b.exe()}));
    const std::string expected = (c.found ? root + c.found : b.resources()) + "VisibleEarth.dat";
    const Window main = wait_window(c.found || c.bundle_map ? kFirstTitle : kLoadingTitle);
    ASSERT_NE(0u, main) << run.err();
    EXPECT_EQ(expected, run.out());
    if (!c.found && !c.bundle_map) {
      ASSERT_NO_FATAL_FAILURE(dismiss_alert(&run, main));
    }
    // Otherwise the process is ended with the Program: only its output matters here.
  }
  fixture::remove_tree(root);
}

// Before, the viewer inflated the lying strip from its top for every failed row and at
// every redraw, for minutes, and SIGTERM went unanswered. Now the view is grey with the
// notice within seconds, and a quit signal (at once, or once the notice shows) ends the
// run with the view saved. A count past the end over data that is all there reads whole
// from the strip's access points: drawn, no notice.
TEST_F(ProgramData, ALyingOneStripTiffIsGreyWithTheNoticeAndQuitsOnSigterm) {
  runner::Bundle b;
  ASSERT_TRUE(make_bundle_with_maps(&b, false, false));
  struct Lie {
    const char *name;
    std::function<uint64_t(uint64_t)> bytes;
    bool fails;
  } const lies[] = {
      {"half the real size", [](uint64_t real) { return real / 2; }, true},
      {"beyond the end of the file", [](uint64_t real) { return real + (1u << 30); }, false},
  };
  const std::string map = b.resources() + "VisibleEarth.dat";
  const std::string params = b.resources() + "viewparam.dat";
  // At the bottom of the map, level 2.
  const std::string view = "9000 9800 2 100 80 629 574 300 200";
  for (const Lie &lie : lies) {
    for (bool wait_for_notice : {true, false}) {
      SCOPED_TRACE(std::string(lie.name) + (wait_for_notice ? ", after the notice" : ", at once"));
      ASSERT_TRUE(fixture::write_bytes(map, fixture::read_bytes(banded_tiff(10800))));
      ASSERT_TRUE(fixture::set_tiff_strip_byte_counts(map, lie.bytes));
      ASSERT_TRUE(fixture::write_bytes(params, view));
      runner::Program run;
      ASSERT_TRUE(start(&run, b, {b.exe()}));
      const Window main = wait_window(kFirstTitle, 30);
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
TEST_F(ProgramData, AMapTruncatedWhileShownGivesTheNoticeOnce) {
  runner::Bundle b;
  ASSERT_TRUE(make_bundle_with_maps(&b, false, false));
  const std::string map = b.resources() + "VisibleEarth.dat";
  ASSERT_TRUE(fixture::write_bytes(map, fixture::read_bytes(banded_tiff(16))));
  // Level 1 at the top left: rows 0 to about 1150 are read at the start.
  ASSERT_TRUE(fixture::write_bytes(b.resources() + "viewparam.dat", "0 0 1 100 80 629 574 300 200"));
  runner::Program run;
  ASSERT_TRUE(start(&run, b, {b.exe()}));
  const Window main = wait_window(kFirstTitle, 30);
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

}  // namespace

// A map without a stored index (a plain baseline JPEG, as published) is walked once; the
// index learnt goes to the cache folder when the viewer ends, by a quit signal here as at
// a desktop logout, so that the next start reads its deep rows at once.
TEST_F(ProgramData, APlainJpegsIndexReachesTheCacheFolderAtExit) {
  runner::Bundle b;
  ASSERT_TRUE(make_bundle_with_maps(&b, false, false));
  const std::string plain = runner::shared_map("plain.jpg", [](const std::string &p) {
    return fixture::write_jpeg(p, 21600, 10800, banded_rows(21600));
  });
  ASSERT_TRUE(fixture::write_bytes(b.resources() + "VisibleEarth.dat", fixture::read_bytes(plain)));
  // At the bottom of the map, level 2: the walk passes every row above.
  ASSERT_TRUE(fixture::write_bytes(b.resources() + "viewparam.dat", "9000 9800 2 100 80 629 574 300 200"));
  const std::string cache = b.file("cache");
  runner::Program run;
  ASSERT_TRUE(start(&run, b, {b.exe()}, std::string(), {"XDG_CACHE_HOME=" + cache}));
  ASSERT_NE(0u, wait_window(kFirstTitle, 30)) << run.err();
  // The Information window goes once the first picture is drawn.
  ASSERT_TRUE(wait_for([&] { return x11::find_by_name(display_, "Information").empty(); }, 30));
  ASSERT_EQ(0, kill(run.pid(), SIGTERM));
  EXPECT_EQ(0, run.wait_exit(20)) << run.err();
  size_t kept = 0;
  if (DIR *d = opendir((cache + "/mundoscope").c_str())) {
    while (const dirent *e = readdir(d)) kept += e->d_name[0] != '.';
    closedir(d);
  }
  EXPECT_EQ(1u, kept);
}
