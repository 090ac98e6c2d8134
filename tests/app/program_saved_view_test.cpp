// The real viewer in temporary bundles under the test's own X server: the view it saves
// and the windows it brings back. A second start comes back at the view, window and
// dialog geometry the first was closed at (closed while the Goto Position dialog was
// open); a restored window too large for the screen is kept on it; -display holds with a
// restored window; a read-only bundle keeps the view in the user's state folder; and a
// view that cannot be saved anywhere is reported on stderr at exit.
#include "program_test.h"  // first: GoogleTest before the X headers

#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <string>
#include <vector>

#include "fixtures.h"
#include "program_maps.h"
#include "program_runner.h"
#include "view_file.h"
#include "viewer_titles.h"
#include "x11util.h"

namespace {

using fixture::kFirstTitle;
using fixture::params_values;
using fixture::read_bytes;
using runner::Clock;
using runner::click;
using runner::make_bundle_with_maps;
using runner::Rect;
using runner::rect_of;
using runner::wait_for;
using runner::wait_geometry;
using runner::wait_gone;

// The program's own buttons, relative to the main window.
void click_zoom_in(const Rect &main) { ASSERT_TRUE(click(main.x + 5 + 37, main.y + 5 + 12)); }
void click_goto_pos(const Rect &main) { ASSERT_TRUE(click(main.x + 165 + 37, main.y + 5 + 12)); }

class ProgramSavedView : public runner::ProgramTest {
 protected:
  // Opens the dialog with the Goto Pos button and closes the main window while it is
  // open; the watchdog must still let the program end, and it must save.
  void close_with_dialog_open(runner::Program *run, Window main, const Rect &main_rect,
                              Rect *dialog_rect, const Rect *move_dialog_to) {
    click_goto_pos(main_rect);
    Window dialog;
    ASSERT_TRUE(runner::wait_window(display_, "Goto Position", 10, &dialog));
    if (move_dialog_to) {
      XMoveWindow(display_, dialog, move_dialog_to->x, move_dialog_to->y);
      XSync(display_, False);
      ASSERT_TRUE(wait_geometry(display_, dialog, *move_dialog_to, 5));
    }
    *dialog_rect = rect_of(display_, dialog);
    ASSERT_TRUE(x11::request_close(display_, main));
    ASSERT_TRUE(wait_gone(display_, kFirstTitle, 10));
    // Whether the dialog is still up at this moment is a race with the watchdog, which may
    // run at any time within 0.7 s; what counts is that the program ends and saves.
    const auto closed = Clock::now();
    EXPECT_EQ(run->wait_exit(20), 0) << run->err();
    std::printf("ended %.2f s after the main window was closed\n",
                std::chrono::duration<double>(Clock::now() - closed).count());
    EXPECT_TRUE(x11::find_by_name(display_, "Goto Position").empty());
  }
};

TEST_F(ProgramSavedView, SecondStartComesBackWhereTheFirstWasClosed) {
  const Rect main_place = {100, 80, 700, 620};
  const Rect dialog_place = {300, 200, 216, 75};
  runner::Bundle b;
  ASSERT_TRUE(make_bundle_with_maps(&b, true, true));

  // First run: no viewparam.dat yet.
  std::vector<long> first;
  {
    runner::Program run;
    Window main;
    Rect main_rect, dialog_rect;
    // No window manager sets a work area: the whole 1280 x 1024 screen is one.
    ASSERT_NO_FATAL_FAILURE(start_and_check_info(&run, b, nullptr, &main, &main_rect));
    EXPECT_EQ(main_rect.x, (1280 - 629) / 2);
    EXPECT_EQ(main_rect.y, (1024 - 574) / 2);
    EXPECT_EQ(main_rect.w, 629);
    EXPECT_EQ(main_rect.h, 574);
    XMoveResizeWindow(display_, main, main_place.x, main_place.y, main_place.w, main_place.h);
    XSync(display_, False);
    ASSERT_TRUE(wait_geometry(display_, main, main_place, 5));
    click_zoom_in(main_place);  // level 3, the first view, to level 2
    const long t0 = static_cast<long>(std::time(nullptr));
    ASSERT_NO_FATAL_FAILURE(
        close_with_dialog_open(&run, main, main_place, &dialog_rect, &dialog_place));
    const long t1 = static_cast<long>(std::time(nullptr));

    const std::string text = read_bytes(b.params());
    first = params_values(text);
    ASSERT_EQ(first.size(), 10u) << text;
    EXPECT_EQ(first[2], 2) << text;  // one Zoom In from the first view's level 3
    EXPECT_EQ(first[3], main_place.x) << text;
    EXPECT_EQ(first[4], main_place.y) << text;
    EXPECT_EQ(first[5], main_place.w) << text;
    EXPECT_EQ(first[6], main_place.h) << text;
    EXPECT_EQ(first[7], dialog_place.x) << text;
    EXPECT_EQ(first[8], dialog_place.y) << text;
    EXPECT_GE(first[9], t0);
    EXPECT_LE(first[9], t1 + 1);
  }

  // Second run: the window, the dialog and the view come back; closing at once saves
  // the same view again.
  {
    runner::Program run;
    Window main;
    Rect main_rect, dialog_rect;
    ASSERT_NO_FATAL_FAILURE(start_and_check_info(&run, b, nullptr, &main, &main_rect));
    EXPECT_EQ(main_rect.x, main_place.x);
    EXPECT_EQ(main_rect.y, main_place.y);
    EXPECT_EQ(main_rect.w, main_place.w);
    EXPECT_EQ(main_rect.h, main_place.h);
    ASSERT_NO_FATAL_FAILURE(close_with_dialog_open(&run, main, main_rect, &dialog_rect, nullptr));
    EXPECT_EQ(dialog_rect.x, dialog_place.x);
    EXPECT_EQ(dialog_rect.y, dialog_place.y);

    const std::string text = read_bytes(b.params());
    const std::vector<long> second = params_values(text);
    ASSERT_EQ(second.size(), 10u) << text;
    for (int i = 0; i < 9; ++i) EXPECT_EQ(second[i], first[i]) << "value " << i + 1 << ": " << text;
  }
}

TEST_F(ProgramSavedView, RestoredWindowTooLargeForTheScreenIsKeptOnIt) {
  // X sizes are 16-bit: 100000 would give a 34464-pixel window, 65537 a 1-pixel one.
  for (const char *size : {"100000 100000", "65537 65537"}) {
    SCOPED_TRACE(size);
    runner::Bundle b;
    ASSERT_TRUE(make_bundle_with_maps(&b, true, true));
    ASSERT_TRUE(fixture::write_bytes(b.resources() + "viewparam.dat",
                                     std::string("5000 2500 2 100 80 ") + size + " 300 200"));
    runner::Program run;
    ASSERT_TRUE(start(&run, b, {b.exe()}));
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

TEST_F(ProgramSavedView, DisplayOptionHoldsWithARestoredWindow) {
  // Keeping the restored window on the screen asks the display for its size before the
  // window is shown; the toolkit's -display must have been taken by then.
  runner::Bundle b;
  ASSERT_TRUE(make_bundle_with_maps(&b, true, true));
  ASSERT_TRUE(fixture::write_bytes(b.resources() + "viewparam.dat", "5000 2500 2 100 80 700 600 300 200"));
  const char *display = std::getenv("DISPLAY");
  ASSERT_NE(nullptr, display);
  runner::Program run;
  ASSERT_TRUE(start(&run, b, {b.exe(), "-display", display}, b.root(), {"DISPLAY=:9999"}));
  const Window main = wait_window(kFirstTitle);
  ASSERT_NE(0u, main) << run.err();
  EXPECT_TRUE(runner::wait_geometry(display_, main, {100, 80, 700, 600}, 10));
  ASSERT_TRUE(x11::request_close(display_, main));
  EXPECT_EQ(0, run.wait_exit(20)) << run.err();
}

TEST_F(ProgramSavedView, ReadOnlyBundleKeepsTheViewInTheStateFolder) {
  runner::Bundle b;
  ASSERT_TRUE(make_bundle_with_maps(&b, true, true));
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
    runner::Program run;
    ASSERT_TRUE(start(&run, b, runner::unprivileged({b.exe()}), b.root(), env));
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

// A bundle the user cannot write and a state folder that cannot be made: the view is
// lost, and the exit says so with the reason.
TEST_F(ProgramSavedView, AViewThatCannotBeSavedIsReportedAtExit) {
  runner::Bundle b;
  ASSERT_TRUE(make_bundle_with_maps(&b, true, false));
  ASSERT_EQ(0, chmod(b.root().c_str(), 0755));
  ASSERT_EQ(0, chmod(b.resources().c_str(), 0555));
  // The state home exists but belongs to somebody else.
  const std::string state = b.root() + "/state";
  ASSERT_EQ(0, mkdir(state.c_str(), 0755));
  runner::Program run;
  ASSERT_TRUE(start(&run, b, runner::unprivileged({b.exe()}), b.root(),
                    {"HOME=" + b.root() + "/nohome", "XDG_STATE_HOME=" + state}));
  const Window main = wait_window(kFirstTitle, 30);
  ASSERT_NE(0u, main) << run.err();
  ASSERT_TRUE(x11::request_close(display_, main));
  EXPECT_EQ(0, run.wait_exit(20)) << run.err();
  const std::string err = run.err();
  EXPECT_NE(std::string::npos, err.find("mundoscope: the view could not be saved: ")) << err;
  EXPECT_NE(std::string::npos, err.find("Permission denied")) << err;
  chmod(b.resources().c_str(), 0755);  // so the bundle can be removed
}

}  // namespace
