// The real program in a temporary bundle under the test's own X server: the first start
// in the middle of the work area with the Information window over the main window and
// then gone by itself, the main window closed while the Goto Position dialog is open,
// and a second start coming back at the view and window geometry the first one was
// closed at.
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "fixtures.h"
#include "display_test.h"
#include "program_runner.h"
#include "view_file.h"
#include "viewer_titles.h"
#include "x11util.h"

#include <X11/Xatom.h>

namespace {

using runner::Clock;
using runner::click;
using fixture::read_bytes;
using runner::rect_of;
using runner::Rect;
using runner::wait_geometry;
using runner::wait_gone;
using runner::wait_window;

using fixture::kFirstTitle;
using fixture::params_values;

// A bundle with a copy of the viewer and generated maps of the real sizes.
bool make_bundle(runner::Bundle *b) {
  return b->make("bundle", true) &&
         fixture::write_jpeg(b->resources() + "VisibleEarth.dat", 21600, 10800,
                             fixture::flat_rows(21600, 30, 80, 150)) &&
         fixture::write_jpeg(b->resources() + "VisibleEarth_25.dat", 5400, 2700,
                             fixture::flat_rows(5400, 30, 80, 150));
}

// One run of the program; killed (only this process) if the test leaves it running.
class ProgramRun : public runner::Program {
 public:
  bool start(const runner::Bundle &b, const std::vector<std::string> &args = {}) {
    std::vector<std::string> argv = {b.exe()};
    argv.insert(argv.end(), args.begin(), args.end());
    return Program::start(argv, b.file("stdout"), b.file("stderr"));
  }
};

// The program's own buttons, relative to the main window.
void click_zoom_in(const Rect &main) { ASSERT_TRUE(click(main.x + 5 + 37, main.y + 5 + 12)); }
void click_goto_pos(const Rect &main) { ASSERT_TRUE(click(main.x + 165 + 37, main.y + 5 + 12)); }

class ShellProgram : public x11::DisplayTest {
 protected:
  void SetUp() override {
    x11::DisplayTest::SetUp();
    if (HasFatalFailure()) return;
    ASSERT_TRUE(make_bundle(&bundle_));
  }

  // Starts the program and checks the Information window: centred on the main window
  // as start-up placed it before showing it (`expected_main`, or where the main window
  // is once shown when null), then gone by itself while the main window stays. Returns
  // the main window and its geometry on the screen.
  void start_and_check_info(ProgramRun *run, const Rect *expected_main, Window *main,
                            Rect *main_rect, const std::vector<std::string> &args = {}) {
    const auto started = Clock::now();
    ASSERT_TRUE(run->start(bundle_, args));
    Window info;
    ASSERT_TRUE(wait_window(display_, "Information", 60, &info)) << read_bytes(bundle_.file("stderr"));
    const auto seen = Clock::now();
    ASSERT_TRUE(wait_window(display_, kFirstTitle, 10, main));
    *main_rect = rect_of(display_, *main);
    const Rect centred_on = expected_main ? *expected_main : *main_rect;
    const Rect ir = rect_of(display_, info);
    SCOPED_TRACE(testing::Message() << "main window at " << main_rect->x << "," << main_rect->y
                                    << " " << main_rect->w << "x" << main_rect->h);
    EXPECT_EQ(ir.w, 271);
    EXPECT_EQ(ir.h, 165);
    EXPECT_EQ(ir.x, centred_on.x + centred_on.w / 2 - 135);
    EXPECT_EQ(ir.y, centred_on.y + centred_on.h / 2 - 82);
    std::printf("windows up %.2f s after the start\n",
                std::chrono::duration<double>(seen - started).count());
    // The window as a user sees it, for a look at its lines (build/screenshots/).
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    EXPECT_TRUE(runner::save_shot(display_, ir, "information-window"));

    // It goes by itself while the main window stays, and does not come back.
    ASSERT_TRUE(wait_gone(display_, "Information", 20));
    std::printf("Information window shown for %.2f s\n",
                std::chrono::duration<double>(Clock::now() - seen).count());
    EXPECT_EQ(x11::find_by_name(display_, kFirstTitle).size(), 1u);
    std::this_thread::sleep_for(std::chrono::milliseconds(800));
    EXPECT_TRUE(x11::find_by_name(display_, "Information").empty()) << "came back";
  }

  // Opens the dialog with the Goto Pos button and closes the main window while it is
  // open; the watchdog must still let the program end, and it must save.
  void close_with_dialog_open(ProgramRun *run, Window main, const Rect &main_rect, Rect *dialog_rect,
                              const Rect *move_dialog_to) {
    click_goto_pos(main_rect);
    Window dialog;
    ASSERT_TRUE(wait_window(display_, "Goto Position", 10, &dialog));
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
    EXPECT_EQ(run->wait_exit(20), 0) << read_bytes(bundle_.file("stderr"));
    std::printf("ended %.2f s after the main window was closed\n",
                std::chrono::duration<double>(Clock::now() - closed).count());
    EXPECT_TRUE(x11::find_by_name(display_, "Goto Position").empty());
  }

  runner::Bundle bundle_;
};

TEST_F(ShellProgram, SecondStartComesBackWhereTheFirstWasClosed) {
  const Rect main_place = {100, 80, 700, 620};
  const Rect dialog_place = {300, 200, 216, 75};

  // First run: no viewparam.dat yet.
  std::vector<long> first;
  {
    ProgramRun run;
    Window main;
    Rect main_rect, dialog_rect;
    // No window manager sets a work area: the whole 1280 x 1024 screen is one.
    ASSERT_NO_FATAL_FAILURE(start_and_check_info(&run, nullptr, &main, &main_rect));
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

    const std::string text = read_bytes(bundle_.params());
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
    ProgramRun run;
    Window main;
    Rect main_rect, dialog_rect;
    ASSERT_NO_FATAL_FAILURE(start_and_check_info(&run, nullptr, &main, &main_rect));
    EXPECT_EQ(main_rect.x, main_place.x);
    EXPECT_EQ(main_rect.y, main_place.y);
    EXPECT_EQ(main_rect.w, main_place.w);
    EXPECT_EQ(main_rect.h, main_place.h);
    ASSERT_NO_FATAL_FAILURE(close_with_dialog_open(&run, main, main_rect, &dialog_rect, nullptr));
    EXPECT_EQ(dialog_rect.x, dialog_place.x);
    EXPECT_EQ(dialog_rect.y, dialog_place.y);

    const std::string text = read_bytes(bundle_.params());
    const std::vector<long> second = params_values(text);
    ASSERT_EQ(second.size(), 10u) << text;
    for (int i = 0; i < 9; ++i) EXPECT_EQ(second[i], first[i]) << "value " << i + 1 << ": " << text;
  }
}

// A window manager's panels leave a work area smaller than the screen; the first start
// goes to its middle. The display is named by the toolkit's -display option alone, which
// must be read before start-up asks for the work area.
TEST_F(ShellProgram, FirstStartIsInTheMiddleOfTheWorkAreaOnTheDisplayNamedOnTheCommandLine) {
  const Window root = DefaultRootWindow(display_);
  const Atom workarea = XInternAtom(display_, "_NET_WORKAREA", False);
  const long area[4] = {100, 40, 1000, 900};
  XChangeProperty(display_, root, workarea, XA_CARDINAL, 32, PropModeReplace,
                  reinterpret_cast<const unsigned char *>(area), 4);
  XSync(display_, False);
  const std::string name = DisplayString(display_);
  const char *had = std::getenv("DISPLAY");
  const std::string old = had ? had : "";
  unsetenv("DISPLAY");
  ProgramRun run;
  Window main;
  Rect main_rect;
  start_and_check_info(&run, nullptr, &main, &main_rect, {"-display", name});
  setenv("DISPLAY", old.c_str(), 1);
  XDeleteProperty(display_, root, workarea);
  XSync(display_, False);
  EXPECT_EQ(main_rect.x, 100 + (1000 - 629) / 2);
  EXPECT_EQ(main_rect.y, 40 + (900 - 574) / 2);
  if (main) {
    ASSERT_TRUE(x11::request_close(display_, main));
    EXPECT_EQ(run.wait_exit(20), 0) << read_bytes(bundle_.file("stderr"));
  }
}

}  // namespace
