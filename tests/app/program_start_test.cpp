// The real viewer in temporary bundles under the test's own X server, driven with xdotool
// as a user would: how it starts and where its windows go. The standard output, the
// first view drawn from the overview, a pan with its marker and read-out, Ctrl+O; a
// missing overview; the first start in the middle of the work area on the display named
// by -display, with the Information window centred on the main window and then gone by
// itself; tiled TIFF maps as the map and by Ctrl+O; FILE on the command line, and the
// command lines that end the program before any window. Screenshots are saved in the
// build folder.
#include "program_test.h"  // first: GoogleTest before the X headers

#include <sys/stat.h>

#include <cstdlib>
#include <string>
#include <utility>
#include <vector>

#include <X11/Xatom.h>

#include "fixtures.h"
#include "process_env.h"
#include "program_maps.h"
#include "program_runner.h"
#include "view_file.h"
#include "viewer_titles.h"
#include "x11util.h"

namespace {

using fixture::kFirstTitle;
using fixture::params_values;
using runner::kViewH;
using runner::kViewW;
using runner::make_bundle_with_maps;
using runner::Rect;
using runner::test_maps;
using runner::wait_for;

using ProgramStart = runner::ProgramTest;

int sh(const std::string &cmd) { return std::system(cmd.c_str()); }

TEST_F(ProgramStart, ViewPanDisplayFileAndClose) {
  runner::Bundle b;
  ASSERT_TRUE(make_bundle_with_maps(&b, true, true));
  runner::Program run;
  ASSERT_TRUE(start(&run, b, {b.exe()}, test_maps().pick));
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
  const std::vector<uint8_t> ov = fixture::decode_jpeg(test_maps().overview, &ow, &oh);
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
  ASSERT_NO_FATAL_FAILURE(
      display_file(main, "other.jpg", "Mundoscope - other.jpg - 1000 x 1000 pixel - 2.9 MByte"));

  ASSERT_TRUE(x11::request_close(display_, main));
  EXPECT_EQ(0, run.wait_exit(20)) << run.err();
  // The exit saves the world map's view from before Ctrl+O, not the other image's.
  const std::vector<long> saved = params_values(fixture::read_bytes(b.resources() + "viewparam.dat"));
  ASSERT_EQ(10u, saved.size());
  EXPECT_EQ((std::vector<long>{10140, 1238, 3}), std::vector<long>(saved.begin(), saved.begin() + 3));
}

TEST_F(ProgramStart, MissingOverviewStartsWithoutAMessage) {
  runner::Bundle b;
  ASSERT_TRUE(make_bundle_with_maps(&b, true, false));
  runner::Program run;
  ASSERT_TRUE(start(&run, b, {b.exe()}));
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

// A window manager's panels leave a work area smaller than the screen; the first start
// goes to its middle. The display is named by the toolkit's -display option alone, which
// must be read before start-up asks for the work area.
TEST_F(ProgramStart, FirstStartIsInTheMiddleOfTheWorkAreaOnTheDisplayNamedOnTheCommandLine) {
  const Window root = DefaultRootWindow(display_);
  const Atom workarea = XInternAtom(display_, "_NET_WORKAREA", False);
  const long area[4] = {100, 40, 1000, 900};
  XChangeProperty(display_, root, workarea, XA_CARDINAL, 32, PropModeReplace,
                  reinterpret_cast<const unsigned char *>(area), 4);
  XSync(display_, False);
  const std::string name = DisplayString(display_);
  runner::Bundle b;
  ASSERT_TRUE(make_bundle_with_maps(&b, true, true));
  runner::Program run;
  Window main = 0;
  Rect main_rect;
  {
    const fixture::ScopedEnv no_display("DISPLAY", nullptr);
    start_and_check_info(&run, b, nullptr, &main, &main_rect, {"-display", name});
  }
  XDeleteProperty(display_, root, workarea);
  XSync(display_, False);
  EXPECT_EQ(main_rect.x, 100 + (1000 - 629) / 2);
  EXPECT_EQ(main_rect.y, 40 + (900 - 574) / 2);
  if (main) {
    ASSERT_TRUE(x11::request_close(display_, main));
    EXPECT_EQ(run.wait_exit(20), 0) << run.err();
  }
}

// Tiled TIFF maps, as GDAL's cloud-optimised GeoTIFFs are: one as VisibleEarth.dat (no
// overview, so that the first view is sampled from its tiles) and one by Ctrl+O.
TEST_F(ProgramStart, TiledTiffOpensAsTheMapAndByDisplayFile) {
  runner::Bundle b;
  ASSERT_TRUE(make_bundle_with_maps(&b, false, false));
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
  runner::Program run;
  ASSERT_TRUE(start(&run, b, {b.exe()}, pick));
  const Window main = wait_window(kFirstTitle);
  ASSERT_NE(0u, main) << run.err();
  ASSERT_TRUE(wait_for([&] { return others({main}).empty(); }, 10));
  int wx, wy, ww, wh;
  ASSERT_TRUE(x11::geometry(display_, main, &wx, &wy, &ww, &wh));
  const int vx = wx + 1, vy = wy + 1;
  EXPECT_TRUE(wait_for([&] { return pixel(vx + 400, vy + 400) == std::vector<int>{30, 150, 90}; }, 10))
      << "the tiled map is not on the screen";
  EXPECT_EQ(pixel(vx + 10, vy + 560), (std::vector<int>{30, 150, 90}));

  ASSERT_NO_FATAL_FAILURE(
      display_file(main, "tiled.tif", "Mundoscope - tiled.tif - 1000 x 1000 pixel - 2.9 MByte"));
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

// FILE on the command line opens as Ctrl+O does, beside the toolkit's own options: the
// image's title, its pixels at the restored level, and the world map's view saved at the
// exit, whether it came from viewparam.dat or was the first view.
TEST_F(ProgramStart, FileArgumentOpensAsDisplayFile) {
  const char *title = "Mundoscope - other.jpg - 1000 x 1000 pixel - 2.9 MByte";
  int ow = 0, oh = 0;
  const std::vector<uint8_t> other = fixture::decode_jpeg(test_maps().other, &ow, &oh);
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
    ASSERT_TRUE(make_bundle_with_maps(&b, true, true));
    if (c.saved) {
      ASSERT_TRUE(fixture::write_bytes(b.resources() + "viewparam.dat", c.saved));
    }
    std::vector<std::string> argv = {b.exe()};
    argv.insert(argv.end(), c.options.begin(), c.options.end());
    argv.push_back(test_maps().other);
    runner::Program run;
    ASSERT_TRUE(start(&run, b, argv));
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
TEST_F(ProgramStart, CommandLineThatEndsBeforeAnyWindow) {
  runner::Bundle b;
  ASSERT_TRUE(make_bundle_with_maps(&b, true, true));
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
      {{"-geometry", "700x600", "--help", test_maps().other}, 0, {"Usage: mundoscope"}, {}},
      {{"--version"}, 0, {"mundoscope 1.0\n"}, {}},
      {{"--bogus"}, 2, {}, {"unknown option '--bogus'", "mundoscope --help"}},
      {{test_maps().other, "-geometry"}, 2, {}, {"'-geometry'"}},
      {{test_maps().other, test_maps().full}, 2, {}, {"only one FILE"}},
  };
  for (const Case &c : cases) {
    std::string line;
    for (const std::string &a : c.args) line += a + " ";
    SCOPED_TRACE(line);
    std::vector<std::string> argv = {b.exe()};
    argv.insert(argv.end(), c.args.begin(), c.args.end());
    runner::Program run;
    ASSERT_TRUE(start(&run, b, argv));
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
