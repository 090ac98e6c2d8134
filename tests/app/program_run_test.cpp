// The real program in temporary bundles under the test's own X server, driven with
// xdotool as a user would: the standard output, the missing-map alert, a missing
// overview, a bundle path too long for the resource directory, closing the window,
// a pan with its marker and read-out, Ctrl+O and the view saved after it, tiled TIFF
// maps as the map and by Ctrl+O, a restored
// window too large for the screen, the signals of a logout, a read-only bundle that
// keeps the view in the user's state folder, the folders searched for the map, and
// screenshots saved in the build folder.
#include <gtest/gtest.h>  // before the X headers, whose macros clash with its names

#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "fixtures.h"
#include "display_test.h"
#include "process_env.h"
#include "program_runner.h"
#include "view_file.h"
#include "viewer_titles.h"
#include "writer_lock.h"
#include "x11util.h"

namespace {

using fixture::dead_pid;
using fixture::kFirstTitle;
using fixture::params_values;
using runner::wait_for;

const char *kLoadingTitle = "Mundoscope - please wait while loading the image...";
const int kViewW = 627, kViewH = 572;

int sh(const std::string &cmd) { return std::system(cmd.c_str()); }

// A 10-degree checker tinted by position, so that a screenshot shows where it is.
fixture::RowFn checker_rows(int w, int h) {
  return [w, h](int y, uint8_t *row) {
    for (int x = 0; x < w; ++x) {
      const bool dark = ((x * 36 / w) + (y * 18 / h)) & 1;
      row[x * 3] = static_cast<uint8_t>(x * 255 / w);
      row[x * 3 + 1] = dark ? 60 : 180;
      row[x * 3 + 2] = static_cast<uint8_t>(y * 255 / h);
    }
  };
}

// The maps every bundle of this binary uses, written once.
struct Maps {
  std::string dir, full, overview, pick, other;
  ~Maps() { fixture::remove_tree(dir); }
};
const Maps &maps() {
  static Maps m;
  if (!m.dir.empty()) return m;
  m.dir = fixture::make_temp_dir("run-maps");
  m.full = m.dir + "/full.jpg";
  m.overview = m.dir + "/overview.jpg";
  // The chooser completes a typed name among the folder's files, so the file to pick
  // lies alone in its folder.
  m.pick = m.dir + "/pick";
  m.other = m.pick + "/other.jpg";
  mkdir(m.pick.c_str(), 0755);
  if (!fixture::write_jpeg(m.full, 21600, 10800, checker_rows(21600, 10800)) ||
      !fixture::write_jpeg(m.overview, 5400, 2700, checker_rows(5400, 2700)) ||
      !fixture::write_jpeg(m.other, 1000, 1000, fixture::flat_rows(1000, 200, 40, 40)))
    std::fprintf(stderr, "could not write the maps\n");
  return m;
}

// A bundle with a copy of the viewer and, as asked, the maps. `base` is the folder to
// make Mundoscope.app in; empty for a new temporary one.
bool make_bundle(runner::Bundle *b, bool with_map, bool with_overview,
                 const std::string &base = std::string()) {
  if (!b->make("run", true, base)) return false;
  const auto copy = [](const std::string &from, const std::string &to) {
    const std::string bytes = fixture::read_bytes(from);
    return !bytes.empty() && fixture::write_bytes(to, bytes);
  };
  bool ok = true;
  if (with_map) ok = ok && copy(maps().full, b->resources() + "VisibleEarth.dat");
  if (with_overview) ok = ok && copy(maps().overview, b->resources() + "VisibleEarth_25.dat");
  return ok;
}

// One run of the program, its output in files beside the bundle. The program looks up
// nothing relative to the working folder; the file chooser starts there.
class ProgramProcess : public runner::Program {
 public:
  bool start(const runner::Bundle &b, const std::string &cwd) {
    return Program::start({b.exe()}, b.root() + "/stdout", b.root() + "/stderr", cwd);
  }
  // As an ordinary user (see runner::unprivileged), with the environment changed by env.
  bool start_unprivileged(const runner::Bundle &b, const std::vector<std::string> &env) {
    return Program::start(runner::unprivileged({b.exe()}), b.root() + "/stdout",
                          b.root() + "/stderr", b.root(), env);
  }
};

// Names in a folder that look like temporary files of viewparam.dat's save.
std::vector<std::string> temp_files(const std::string &dir) {
  std::vector<std::string> out;
  if (DIR *d = opendir(dir.c_str())) {
    while (const dirent *e = readdir(d))
      if (std::string(e->d_name).rfind("viewparam.dat.", 0) == 0) out.push_back(e->d_name);
    closedir(d);
  }
  return out;
}

class ProgramRun : public x11::DisplayTest {
 protected:
  static void SetUpTestSuite() { maps(); }

  // The one viewable window of that name, 0 until it appears.
  Window window(const std::string &name) {
    const std::vector<Window> w = x11::find_by_name(display_, name);
    return w.size() == 1 ? w[0] : 0;
  }
  Window wait_window(const std::string &name, double seconds = 20) {
    Window w = 0;
    wait_for([&] { return (w = window(name)) != 0; }, seconds);
    return w;
  }
  // Viewable top-level windows other than `known`.
  std::vector<Window> others(const std::vector<Window> &known) {
    std::vector<Window> out;
    for (Window w : x11::top_levels(display_)) {
      if (!x11::is_viewable(display_, w)) continue;
      bool k = false;
      for (Window kw : known) k = k || kw == w;
      if (!k) out.push_back(w);
    }
    return out;
  }
  // RGB of the screen pixel at x, y.
  std::vector<int> pixel(int x, int y) {
    std::vector<uint8_t> p;
    if (!x11::grab_screen(display_, x, y, 1, 1, &p)) return {};
    return {p[0], p[1], p[2]};
  }
  // The screen is 1280 x 1024; the program's windows lie in its top-left quarter.
  void screenshot(const std::string &name) {
    EXPECT_TRUE(runner::save_shot(display_, {0, 0, 700, 620}, name));
  }
  // Gives the window the keyboard and sends it keys through xdotool.
  void keys(Window w, const std::string &xdotool_args) {
    ASSERT_EQ(0, sh("xdotool windowfocus --sync " + std::to_string(w) + " " + xdotool_args));
  }

};

TEST_F(ProgramRun, ViewPanDisplayFileAndClose) {
  runner::Bundle b;
  ASSERT_TRUE(make_bundle(&b, true, true));
  ProgramProcess run;
  ASSERT_TRUE(run.start(b, maps().pick));
  const Window main = wait_window(kFirstTitle);
  ASSERT_NE(0u, main) << run.err();
  // The Information window goes by itself after three seconds; then nothing covers the map.
  ASSERT_TRUE(wait_for([&] { return others({main}).empty(); }, 10));
  EXPECT_EQ(b.resources() + "VisibleEarth.dat", run.out());  // no line end

  int wx, wy, ww, wh;
  ASSERT_TRUE(x11::geometry(display_, main, &wx, &wy, &ww, &wh));
  EXPECT_EQ(629, ww);
  EXPECT_EQ(574, wh);
  const int vx = wx + 1, vy = wy + 1;  // the view's top-left on the screen

  // The first view: level 3 at 10300, 1358, drawn from the overview at 2536, 304.
  int ow = 0, oh = 0;
  const std::vector<uint8_t> ov = fixture::decode_jpeg(maps().overview, &ow, &oh);
  ASSERT_EQ(5400, ow);
  auto overview_at = [&](int i, int j) {
    const uint8_t *p = &ov[(static_cast<size_t>(304 + j) * ow + 2536 + i) * 3];
    return std::vector<int>{p[0], p[1], p[2]};
  };
  ASSERT_TRUE(wait_for([&] { return pixel(vx + 400, vy + 400) == overview_at(400, 400); }, 10));
  for (const auto &p : {std::pair<int, int>{0, 40}, {626, 571}, {313, 286}, {100, 500}, {600, 10}})
    EXPECT_EQ(overview_at(p.first, p.second), pixel(vx + p.first, vy + p.second))
        << "view pixel " << p.first << "," << p.second;
  // The three buttons lie over the map at y 5 to 28 of the window.
  for (int bx : {5, 85, 165})
    EXPECT_NE(overview_at(bx + 37, 16), pixel(wx + bx + 37, wy + 17)) << "button at " << bx;
  screenshot("mundoscope-view");

  // Hold a press: the marker's two red circles around the view centre.
  const int cx = vx + kViewW / 2, cy = vy + kViewH / 2;
  const std::vector<int> red = {255, 0, 0};
  ASSERT_EQ(0, sh("xdotool mousemove " + std::to_string(cx - 50) + " " + std::to_string(cy + 60) +
                  " mousedown 1"));
  ASSERT_TRUE(wait_for([&] { return pixel(cx + 10, cy) == red; }, 10));
  for (int r : {10, 12}) {
    EXPECT_EQ(red, pixel(cx - r, cy));
    EXPECT_EQ(red, pixel(cx, cy + r));
    EXPECT_EQ(red, pixel(cx, cy - r));
  }
  screenshot("mundoscope-press");
  // The map does not follow the mouse while the button is held.
  ASSERT_EQ(0, sh("xdotool mousemove " + std::to_string(cx - 10) + " " + std::to_string(cy + 90)));
  ASSERT_EQ(0, sh("xdotool mouseup 1"));
  // A drag of 40, 30 at level 3 ends at 10140, 1238.
  const char *readout = "Mundoscope by Haldrick - Position 7.30 -52.68";
  EXPECT_TRUE(wait_for([&] { return x11::window_name(display_, main) == readout; }, 10))
      << x11::window_name(display_, main);
  EXPECT_TRUE(wait_for([&] { return pixel(cx + 10, cy) != red; }, 10));
  screenshot("mundoscope-after-pan");

  // Ctrl+O: the chooser opens in the working folder, where other.jpg lies.
  ASSERT_EQ(0, sh("xdotool mousemove " + std::to_string(cx) + " " + std::to_string(cy)));
  keys(main, "key ctrl+o");
  const Window chooser = wait_window("Display file");
  ASSERT_NE(0u, chooser);
  keys(chooser, "type --delay 20 other.jpg");
  keys(chooser, "key Return");
  EXPECT_TRUE(wait_for(
      [&] {
        return x11::window_name(display_, main) ==
               "Mundoscope - other.jpg - 1000 x 1000 pixel - 2.9 MByte";
      },
      10))
      << x11::window_name(display_, main);

  ASSERT_TRUE(x11::request_close(display_, main));
  EXPECT_EQ(0, run.wait_exit(20)) << run.err();
  // The exit saves the world map's view from before Ctrl+O, not the other image's.
  const std::vector<long> saved = params_values(fixture::read_bytes(b.resources() + "viewparam.dat"));
  ASSERT_EQ(10u, saved.size());
  EXPECT_EQ((std::vector<long>{10140, 1238, 3}), std::vector<long>(saved.begin(), saved.begin() + 3));
}

// Tiled TIFF maps, as GDAL's cloud-optimised GeoTIFFs are: one as VisibleEarth.dat (no
// overview, so that the first view is sampled from its tiles) and one by Ctrl+O.
TEST_F(ProgramRun, TiledTiffOpensAsTheMapAndByDisplayFile) {
  runner::Bundle b;
  ASSERT_TRUE(make_bundle(&b, false, false));
  fixture::TiffOptions tiled;
  tiled.tile = 512;
  tiled.compression = 50000;  // COMPRESSION_ZSTD
  tiled.predictor = 2;        // PREDICTOR_HORIZONTAL
  tiled.bigtiff = true;
  ASSERT_TRUE(fixture::write_tiff(b.resources() + "VisibleEarth.dat", 21600, 10800,
                                  fixture::flat_rows(21600, 30, 150, 90), tiled));
  const std::string pick = b.root() + "/pick";
  ASSERT_EQ(0, mkdir(pick.c_str(), 0755));
  tiled.tile = 64;
  tiled.bigtiff = false;
  ASSERT_TRUE(fixture::write_tiff(pick + "/tiled.tif", 1000, 1000,
                                  fixture::flat_rows(1000, 210, 180, 20), tiled));
  ProgramProcess run;
  ASSERT_TRUE(run.start(b, pick));
  const Window main = wait_window(kFirstTitle);
  ASSERT_NE(0u, main) << run.err();
  ASSERT_TRUE(wait_for([&] { return others({main}).empty(); }, 10));
  int wx, wy, ww, wh;
  ASSERT_TRUE(x11::geometry(display_, main, &wx, &wy, &ww, &wh));
  const int vx = wx + 1, vy = wy + 1;
  EXPECT_TRUE(wait_for([&] { return pixel(vx + 400, vy + 400) == std::vector<int>{30, 150, 90}; }, 10))
      << "the tiled map is not on the screen";
  EXPECT_EQ(pixel(vx + 10, vy + 560), (std::vector<int>{30, 150, 90}));

  keys(main, "key ctrl+o");
  const Window chooser = wait_window("Display file");
  ASSERT_NE(0u, chooser);
  keys(chooser, "type --delay 20 tiled.tif");
  keys(chooser, "key Return");
  EXPECT_TRUE(wait_for(
      [&] {
        return x11::window_name(display_, main) ==
               "Mundoscope - tiled.tif - 1000 x 1000 pixel - 2.9 MByte";
      },
      10))
      << x11::window_name(display_, main);
  // At level 3 the image fills the view's top-left 250 x 250 pixels; grey lies beyond.
  const int ix = vx + 120, iy = vy + 120;
  EXPECT_TRUE(wait_for([&] { return pixel(ix, iy) == std::vector<int>{210, 180, 20}; }, 10))
      << "the tiled file is not on the screen at " << ix << "," << iy << " (window at " << wx
      << "," << wy << "): " << ::testing::PrintToString(pixel(ix, iy));
  EXPECT_EQ(pixel(vx + 400, vy + 400), (std::vector<int>{127, 127, 127}));
  screenshot("mundoscope-tiled-display-file");
  ASSERT_TRUE(x11::request_close(display_, main));
  EXPECT_EQ(0, run.wait_exit(20)) << run.err();
}

TEST_F(ProgramRun, MissingMapShowsTheAlertAndExitsWithZero) {
  runner::Bundle b;
  ASSERT_TRUE(make_bundle(&b, false, true));
  ProgramProcess run;
  ASSERT_TRUE(run.start(b, b.root()));
  const Window main = wait_window(kLoadingTitle);
  ASSERT_NE(0u, main) << run.err();
  std::vector<Window> alert;
  ASSERT_TRUE(wait_for([&] { return (alert = others({main})).size() == 1; }, 10));
  EXPECT_EQ(b.resources() + "VisibleEarth.dat", run.out());
  int x, y, w, h;
  ASSERT_TRUE(x11::geometry(display_, alert[0], &x, &y, &w, &h));
  EXPECT_LT(h, 200);  // a small message window, not another main window
  screenshot("mundoscope-missing-map");
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  EXPECT_TRUE(run.running());  // the alert waits for the user
  keys(alert[0], "key Escape");
  EXPECT_EQ(0, run.wait_exit(20)) << run.err();
}

// A map that is there but refused: the missing-map alert comes promptly (a FIFO without
// a writer must not block the start), and by the time it shows, standard error holds the
// path with the reason on one line; standard output is still just the path.
TEST_F(ProgramRun, RefusedMapPrintsItsReasonBeforeTheAlert) {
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
    ASSERT_TRUE(make_bundle(&b, false, true));
    const std::string map = b.resources() + "VisibleEarth.dat";
    ASSERT_TRUE(c.make(map));
    ProgramProcess run;
    ASSERT_TRUE(run.start(b, b.root()));
    const Window main = wait_window(kLoadingTitle);
    ASSERT_NE(0u, main) << run.err();
    std::vector<Window> alert;
    ASSERT_TRUE(wait_for([&] { return (alert = others({main})).size() == 1; }, 20));
    const std::string err = run.err();
    EXPECT_NE(err.find(map + ": " + c.reason + "\n"), std::string::npos) << err;
    EXPECT_EQ(map, run.out());
    keys(alert[0], "key Escape");
    EXPECT_EQ(0, run.wait_exit(20)) << run.err();
  }
}

TEST_F(ProgramRun, MissingOverviewStartsWithoutAMessage) {
  runner::Bundle b;
  ASSERT_TRUE(make_bundle(&b, true, false));
  ProgramProcess run;
  ASSERT_TRUE(run.start(b, b.root()));
  const Window main = wait_window(kFirstTitle);
  ASSERT_NE(0u, main) << run.err();
  std::this_thread::sleep_for(std::chrono::milliseconds(500));
  // Only the Information window shows beside the main window.
  const std::vector<Window> rest = others({main});
  ASSERT_EQ(1u, rest.size());
  EXPECT_EQ("Information", x11::window_name(display_, rest[0]));
  EXPECT_EQ(b.resources() + "VisibleEarth.dat", run.out());
  ASSERT_TRUE(x11::request_close(display_, main));
  EXPECT_EQ(0, run.wait_exit(20)) << run.err();  // once the Information window has gone
}

// A bundle path that does not fit is a failed lookup: the missing-map alert, and no map
// looked for under "/Contents/Resources/" (nor in the working folder).
TEST_F(ProgramRun, BundlePathTooLongForTheResourceDirectoryIsALookupFailure) {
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
    ASSERT_TRUE(make_bundle(&b, true, true, base));
    // A map in the working folder, which a lookup relative to it would find.
    ASSERT_TRUE(fixture::write_bytes(top + "/VisibleEarth.dat", fixture::read_bytes(maps().full)));
    ProgramProcess run;
    ASSERT_TRUE(run.start(b, top));
    const Window main = wait_window(kLoadingTitle);
    ASSERT_NE(0u, main) << run.err();
    EXPECT_EQ("", run.out());
    EXPECT_NE(std::string::npos, run.err().find("bundle's folder could not be found")) << run.err();
    std::vector<Window> alert;
    ASSERT_TRUE(wait_for([&] { return (alert = others({main})).size() == 1; }, 10));
    keys(alert[0], "key Escape");
    EXPECT_EQ(0, run.wait_exit(20)) << run.err();
  }
  fixture::remove_tree(top);
}

TEST_F(ProgramRun, RestoredWindowTooLargeForTheScreenIsKeptOnIt) {
  // X sizes are 16-bit: 100000 would give a 34464-pixel window, 65537 a 1-pixel one.
  for (const char *size : {"100000 100000", "65537 65537"}) {
    SCOPED_TRACE(size);
    runner::Bundle b;
    ASSERT_TRUE(make_bundle(&b, true, true));
    ASSERT_TRUE(fixture::write_bytes(b.resources() + "viewparam.dat",
                                     std::string("5000 2500 2 100 80 ") + size + " 300 200"));
    ProgramProcess run;
    ASSERT_TRUE(run.start(b, b.root()));
    const Window main = wait_window(kFirstTitle);
    ASSERT_NE(0u, main) << run.err();
    // The screen is 1280 x 1024; the loader takes positions from 1.
    ASSERT_TRUE(runner::wait_geometry(display_, main, {1, 1, 1279, 1023}, 10))
        << runner::rect_of(display_, main).w << "x" << runner::rect_of(display_, main).h;
    // And the map is drawn in it: the view's centre is neither background grey nor black.
    const std::vector<int> grey = {127, 127, 127}, black = {0, 0, 0};
    EXPECT_TRUE(wait_for(
        [&] {
          const std::vector<int> p = pixel(1 + 1279 / 2, 1 + 1023 / 2);
          return !p.empty() && p != grey && p != black;
        },
        10));
    ASSERT_TRUE(x11::request_close(display_, main));
    EXPECT_EQ(0, run.wait_exit(20)) << run.err();
    const std::vector<long> saved = params_values(fixture::read_bytes(b.resources() + "viewparam.dat"));
    ASSERT_EQ(10u, saved.size());
    EXPECT_EQ((std::vector<long>{1, 1, 1279, 1023}), std::vector<long>(saved.begin() + 3, saved.begin() + 7));
  }
}

TEST_F(ProgramRun, DisplayOptionHoldsWithARestoredWindow) {
  // Keeping the restored window on the screen asks the display for its size before the
  // window is shown; the toolkit's -display must have been taken by then.
  runner::Bundle b;
  ASSERT_TRUE(make_bundle(&b, true, true));
  ASSERT_TRUE(fixture::write_bytes(b.resources() + "viewparam.dat", "5000 2500 2 100 80 700 600 300 200"));
  const char *display = std::getenv("DISPLAY");
  ASSERT_NE(nullptr, display);
  ProgramProcess run;
  ASSERT_TRUE(run.Program::start({b.exe(), "-display", display}, b.root() + "/stdout",
                                 b.root() + "/stderr", b.root(), {"DISPLAY=:9999"}));
  const Window main = wait_window(kFirstTitle);
  ASSERT_NE(0u, main) << run.err();
  EXPECT_TRUE(runner::wait_geometry(display_, main, {100, 80, 700, 600}, 10));
  ASSERT_TRUE(x11::request_close(display_, main));
  EXPECT_EQ(0, run.wait_exit(20)) << run.err();
}

TEST_F(ProgramRun, LogoutSignalsEndTheRunAndSaveTheView) {
  for (int sig : {SIGTERM, SIGINT, SIGHUP}) {
    SCOPED_TRACE(strsignal(sig));
    runner::Bundle b;
    ASSERT_TRUE(make_bundle(&b, true, true));
    // Leftovers of earlier saves: one whose writer has died, one whose writer still
    // holds its lock on it (as a save under way does).
    const std::string dead = "viewparam.dat." + std::to_string(dead_pid()) + ".aaaaaa";
    const std::string live = "viewparam.dat." + std::to_string(getpid()) + ".bbbbbb";
    for (const std::string &n : {dead, live}) {
      ASSERT_TRUE(fixture::write_bytes(b.resources() + n, "1 2 3"));
      const time_t t = std::time(nullptr) - 120;  // a save is long over by then
      const struct timespec times[2] = {{t, 0}, {t, 0}};
      ASSERT_EQ(0, utimensat(AT_FDCWD, (b.resources() + n).c_str(), times, 0));
    }
    const int live_fd = open((b.resources() + live).c_str(), O_RDWR | O_CLOEXEC);
    ASSERT_GE(live_fd, 0);
    ASSERT_EQ(0, writer_lock_hold(live_fd));

    ProgramProcess run;
    ASSERT_TRUE(run.start(b, b.root()));
    const Window main = wait_window(kFirstTitle);
    ASSERT_NE(0u, main) << run.err();
    EXPECT_EQ((std::vector<std::string>{live}), temp_files(b.resources()));
    // While the Information window is still up.
    ASSERT_EQ(0, kill(run.pid(), sig));
    EXPECT_EQ(0, run.wait_exit(20)) << run.err();
    EXPECT_TRUE(x11::find_by_name(display_, kFirstTitle).empty());
    const std::vector<long> saved = params_values(fixture::read_bytes(b.resources() + "viewparam.dat"));
    ASSERT_EQ(10u, saved.size());
    // The first view and the window as it was built.
    EXPECT_EQ((std::vector<long>{10300, 1358, 3}), std::vector<long>(saved.begin(), saved.begin() + 3));
    EXPECT_EQ(629, saved[5]);
    EXPECT_EQ(574, saved[6]);
    EXPECT_EQ((std::vector<std::string>{live}), temp_files(b.resources()));
    close(live_fd);
  }
}

TEST_F(ProgramRun, HangupIgnoredAtStartStaysIgnored) {
  runner::Bundle b;
  ASSERT_TRUE(make_bundle(&b, true, true));
  ProgramProcess run;
  // nohup starts the program with SIGHUP ignored, and it must keep running through one.
  ASSERT_TRUE(run.Program::start({"/usr/bin/nohup", b.exe()}, b.root() + "/stdout",
                                 b.root() + "/stderr", b.root()));
  const Window main = wait_window(kFirstTitle);
  ASSERT_NE(0u, main) << run.err();
  ASSERT_TRUE(wait_for([&] { return others({main}).empty(); }, 10));  // Information gone
  ASSERT_EQ(0, kill(run.pid(), SIGHUP));
  // A pan made after the signal still ends in its read-out: the program went on.
  int wx, wy, ww, wh;
  ASSERT_TRUE(x11::geometry(display_, main, &wx, &wy, &ww, &wh));
  const int cx = wx + 1 + kViewW / 2, cy = wy + 1 + kViewH / 2;
  ASSERT_TRUE(runner::drag(cx, cy, cx + 40, cy + 30));
  std::string name;
  EXPECT_TRUE(runner::wait_name(
      display_, main, [](const std::string &n) { return n.rfind("Mundoscope by Haldrick", 0) == 0; },
      10, &name))
      << name;
  EXPECT_TRUE(run.running());
  ASSERT_TRUE(x11::request_close(display_, main));
  EXPECT_EQ(0, run.wait_exit(20)) << run.err();
}

TEST_F(ProgramRun, ReadOnlyBundleKeepsTheViewInTheStateFolder) {
  runner::Bundle b;
  ASSERT_TRUE(make_bundle(&b, true, true));
  const std::string bundle_file = b.resources() + "viewparam.dat";
  const std::string shipped = "5000 2500 2 100 80 700 600 300 200 1100000000";
  ASSERT_TRUE(fixture::write_bytes(bundle_file, shipped));
  // The user's home, where the program may write; the bundle is the system's.
  const std::string home = b.root() + "/home";
  ASSERT_EQ(0, mkdir(home.c_str(), 0700));
  ASSERT_EQ(0, chown(home.c_str(), runner::unprivileged_uid(), runner::unprivileged_gid()));
  ASSERT_EQ(0, chmod(b.root().c_str(), 0755));
  ASSERT_EQ(0, chmod(b.resources().c_str(), 0555));
  // The program's user really cannot make a file there (root would, whatever the bits).
  EXPECT_NE(0, runner::run(runner::unprivileged({"/usr/bin/touch", b.resources() + "probe"}),
                           b.root() + "/probe.out", b.root() + "/probe.err"));
  const std::vector<std::string> env = {"HOME=" + home, "XDG_STATE_HOME=" + home + "/state"};
  const std::string state_file = home + "/state/mundoscope/viewparam.dat";

  struct Run {
    const char *name;
    runner::Rect want;  // where the main window comes back
  } const runs[] = {
      // No state file yet: the bundle's own file gives the view.
      {"first run", {100, 80, 700, 600}},
      // The state file from the first run, then moved by the test: that one counts.
      {"second run", {150, 110, 650, 550}},
  };
  for (const Run &r : runs) {
    SCOPED_TRACE(r.name);
    ProgramProcess run;
    ASSERT_TRUE(run.start_unprivileged(b, env));
    const Window main = wait_window(kFirstTitle);
    ASSERT_NE(0u, main) << run.err();
    EXPECT_TRUE(runner::wait_geometry(display_, main, r.want, 10));
    ASSERT_TRUE(x11::request_close(display_, main));
    EXPECT_EQ(0, run.wait_exit(20)) << run.err();
    EXPECT_EQ(shipped, fixture::read_bytes(bundle_file));  // untouched
    const std::vector<long> saved = params_values(fixture::read_bytes(state_file));
    ASSERT_EQ(10u, saved.size()) << fixture::read_bytes(state_file);
    EXPECT_EQ((std::vector<long>{5000, 2500, 2, r.want.x, r.want.y, r.want.w, r.want.h}),
              std::vector<long>(saved.begin(), saved.begin() + 7));
    struct stat st;
    ASSERT_EQ(0, stat((home + "/state/mundoscope").c_str(), &st));
    EXPECT_EQ(0700u, st.st_mode & 0777);
    // Where the next run will find it.
    ASSERT_TRUE(fixture::write_bytes(state_file, "5000 2500 2 150 110 650 550 300 200"));
  }
  chmod(b.resources().c_str(), 0755);  // so the bundle can be removed
}

TEST_F(ProgramRun, LooksForTheMapInTheBundleThenXdgDataHomeThenXdgDataDirs) {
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
    ASSERT_TRUE(make_bundle(&b, false, false));
    if (c.bundle_map) {
      ASSERT_TRUE(fixture::write_bytes(b.resources() + "VisibleEarth.dat", bytes));
    }
    ProgramProcess run;
    ASSERT_TRUE(run.start(b, b.root()));
    const std::string expected = (c.found ? root + c.found : b.resources()) + "VisibleEarth.dat";
    const Window main = wait_window(c.found || c.bundle_map ? kFirstTitle : kLoadingTitle);
    ASSERT_NE(0u, main) << run.err();
    EXPECT_EQ(expected, run.out());
    if (!c.found && !c.bundle_map) {
      std::vector<Window> alert;
      ASSERT_TRUE(wait_for([&] { return (alert = others({main})).size() == 1; }, 10));
      keys(alert[0], "key Escape");
      EXPECT_EQ(0, run.wait_exit(20)) << run.err();
    }
    // Otherwise the process is ended with the Program: only its output matters here.
  }
  fixture::remove_tree(root);
}

// FILE on the command line opens as Ctrl+O does, beside the toolkit's own options: the
// image's title, its pixels at the restored level, and the world map's view saved at the
// exit, whether it came from viewparam.dat or was the first view.
TEST_F(ProgramRun, FileArgumentOpensAsDisplayFile) {
  const char *title = "Mundoscope - other.jpg - 1000 x 1000 pixel - 2.9 MByte";
  int ow = 0, oh = 0;
  const std::vector<uint8_t> other = fixture::decode_jpeg(maps().other, &ow, &oh);
  ASSERT_EQ(1000, ow);
  struct Case {
    const char *what;
    const char *saved;  // viewparam.dat before the run; null: none
    std::vector<std::string> options;
    runner::Rect geometry;  // of the main window; w 0: not checked
    std::vector<long> kept;  // the first three numbers saved at the exit
  };
  const Case cases[] = {
      {"saved view, FILE after --", "5000 2500 2 100 80 700 600 300 200", {"--"}, {100, 80, 700, 600},
       {5000, 2500, 2}},
      {"first view, with -geometry", nullptr, {"-geometry", "650x550+150+110"}, {150, 110, 650, 550},
       {10300, 1358, 3}},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.what);
    runner::Bundle b;
    ASSERT_TRUE(make_bundle(&b, true, true));
    if (c.saved) {
      ASSERT_TRUE(fixture::write_bytes(b.resources() + "viewparam.dat", c.saved));
    }
    std::vector<std::string> argv = {b.exe()};
    argv.insert(argv.end(), c.options.begin(), c.options.end());
    argv.push_back(maps().other);
    ProgramProcess run;
    ASSERT_TRUE(run.Program::start(argv, b.root() + "/stdout", b.root() + "/stderr", b.root()));
    const Window main = wait_window(title);
    ASSERT_NE(0u, main) << run.err();
    EXPECT_TRUE(runner::wait_geometry(display_, main, c.geometry, 10));
    if (c.saved) {
      // Level 2 draws the new image from its top-left corner at half size.
      const std::vector<int> want = {other[0], other[1], other[2]};
      EXPECT_TRUE(wait_for([&] { return pixel(c.geometry.x + 1 + 200, c.geometry.y + 1 + 200) == want; }, 10));
      EXPECT_EQ(std::vector<int>({127, 127, 127}), pixel(c.geometry.x + 1 + 600, c.geometry.y + 1 + 300));
    }
    ASSERT_TRUE(x11::request_close(display_, main));
    EXPECT_EQ(0, run.wait_exit(20)) << run.err();
    EXPECT_EQ(std::string::npos, run.err().find("mundoscope:")) << run.err();  // no complaint
    const std::vector<long> saved = params_values(fixture::read_bytes(b.resources() + "viewparam.dat"));
    ASSERT_EQ(10u, saved.size());
    EXPECT_EQ(c.kept, std::vector<long>(saved.begin(), saved.begin() + 3));
  }
}

// What ends the program before any window: a FILE that does not open (status 1, the path
// and the reason on standard error, the saved view untouched), --help and --version
// (status 0, on standard output), and a command line it cannot read (status 2).
TEST_F(ProgramRun, CommandLineThatEndsBeforeAnyWindow) {
  runner::Bundle b;
  ASSERT_TRUE(make_bundle(&b, true, true));
  const std::string saved = "5000 2500 2 100 80 700 600 300 200";
  ASSERT_TRUE(fixture::write_bytes(b.resources() + "viewparam.dat", saved));
  const std::string text_file = b.root() + "/notes.jpg";
  ASSERT_TRUE(fixture::write_bytes(text_file, "not an image\n"));
  const std::string missing = b.root() + "/missing.tif";
  struct Case {
    std::vector<std::string> args;
    int status;
    std::vector<std::string> out, err;  // texts each stream must hold
  };
  const Case cases[] = {
      {{missing}, 1, {}, {"mundoscope: cannot open " + missing + ": "}},
      {{text_file}, 1, {}, {"mundoscope: cannot open " + text_file + ": "}},
      {{"--help"}, 0,
       {"Usage: mundoscope [OPTION]... [FILE]", "-geometry WxH+X+Y", "-display HOST:N.N",
        b.resources() + "VisibleEarth.dat", b.resources() + "viewparam.dat", "~/.local/state/mundoscope"},
       {}},
      {{"-geometry", "700x600", "--help", maps().other}, 0, {"Usage: mundoscope"}, {}},
      {{"--version"}, 0, {"mundoscope 1.0\n"}, {}},
      {{"--bogus"}, 2, {}, {"unknown option '--bogus'", "mundoscope --help"}},
      {{maps().other, "-geometry"}, 2, {}, {"'-geometry'"}},
      {{maps().other, maps().full}, 2, {}, {"only one FILE"}},
  };
  for (const Case &c : cases) {
    std::string line;
    for (const std::string &a : c.args) line += a + " ";
    SCOPED_TRACE(line);
    std::vector<std::string> argv = {b.exe()};
    argv.insert(argv.end(), c.args.begin(), c.args.end());
    ProgramProcess run;
    ASSERT_TRUE(run.Program::start(argv, b.root() + "/stdout", b.root() + "/stderr", b.root()));
    EXPECT_EQ(c.status, run.wait_exit(20));
    const std::string out = run.out(), err = run.err();
    for (const std::string &want : c.out) EXPECT_NE(std::string::npos, out.find(want)) << out;
    for (const std::string &want : c.err) EXPECT_NE(std::string::npos, err.find(want)) << err;
    if (c.status != 0) {
      EXPECT_EQ(std::string::npos, out.find("Usage")) << out;
    }
    if (c.status == 2) {
      EXPECT_EQ("", out);  // nothing opened, not even the map
    }
    EXPECT_EQ(saved, fixture::read_bytes(b.resources() + "viewparam.dat"));
  }
}

}  // namespace
