// The GoogleTest fixture of the real-program suites (tests/app/program_*_test.cpp): the
// viewer started from a bundle copy with its output in files beside it, and its windows
// watched from outside on the test's display: found by name, their pixels, the keys of a
// user, the Information window of a start, the chooser of Ctrl+O. Header only, as
// display_test.h: the support libraries do not link GoogleTest. Cost: one display
// connection per test; the waits poll every 20 ms.
#pragma once

#include <gtest/gtest.h>  // before the X headers, whose macros clash with its names

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include "display_test.h"
#include "fixtures.h"
#include "program_maps.h"
#include "program_runner.h"
#include "viewer_titles.h"
#include "x11util.h"

namespace runner {

// The main window's title while no map is open (the missing-map alert is up).
inline constexpr const char *kLoadingTitle = "Mundoscope - please wait while loading the image...";
// The map view's size in the main window as built (the window is 629 x 574).
inline constexpr int kViewW = 627, kViewH = 572;

class ProgramTest : public x11::DisplayTest {
 protected:
  // Starts `argv` (the bundle's viewer, or a wrapper around it) in the folder `cwd` (the
  // bundle's root when empty) with the environment changed by `env`, its standard output
  // and error in the files "stdout" and "stderr" beside the bundle.
  static bool start(Program *run, const Bundle &b, const std::vector<std::string> &argv,
                    const std::string &cwd = std::string(),
                    const std::vector<std::string> &env = {}) {
    return run->start(argv, b.file("stdout"), b.file("stderr"), cwd.empty() ? b.root() : cwd, env);
  }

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
  // The one window beside `main` (the missing-map alert), 0 if there is not exactly one.
  Window wait_alert(Window main, double seconds = 10) {
    std::vector<Window> alert;
    return wait_for([&] { return (alert = others({main})).size() == 1; }, seconds) ? alert[0] : 0;
  }
  // The missing-map alert beside `main` answered with Escape, and the run then ends with
  // status 0.
  void dismiss_alert(Program *run, Window main) {
    const Window alert = wait_alert(main);
    ASSERT_NE(0u, alert);
    keys(alert, "key Escape");
    EXPECT_EQ(0, run->wait_exit(20)) << run->err();
  }
  // RGB of the screen pixel at x, y.
  std::vector<int> pixel(int x, int y) {
    std::vector<uint8_t> p;
    if (!x11::grab_screen(display_, x, y, 1, 1, &p)) return {};
    return {p[0], p[1], p[2]};
  }
  // The screen is 1280 x 1024; the program's windows lie in its top-left quarter.
  void screenshot(const std::string &name) {
    EXPECT_TRUE(save_shot(display_, {0, 0, 700, 620}, name));
  }
  // Gives the window the keyboard and sends it keys through xdotool.
  void keys(Window w, const std::string &xdotool_args) {
    const std::string cmd = "xdotool windowfocus --sync " + std::to_string(w) + " " + xdotool_args;
    ASSERT_EQ(0, std::system(cmd.c_str()));
  }
  // Ctrl+O in the main window, `name` typed into the chooser (which opens in the run's
  // working folder), and the main window's title then `title`.
  void display_file(Window main, const std::string &name, const std::string &title) {
    keys(main, "key ctrl+o");
    const Window chooser = wait_window("Display file");
    ASSERT_NE(0u, chooser);
    keys(chooser, "type --delay 20 " + name);
    keys(chooser, "key Return");
    EXPECT_TRUE(wait_for([&] { return x11::window_name(display_, main) == title; }, 10))
        << x11::window_name(display_, main);
  }

  // Starts the program and checks the Information window: centred on the main window
  // as start-up placed it before showing it (`expected_main`, or where the main window
  // is once shown when null), then gone by itself while the main window stays. Returns
  // the main window and its geometry on the screen.
  void start_and_check_info(Program *run, const Bundle &b, const Rect *expected_main, Window *main,
                            Rect *main_rect, const std::vector<std::string> &args = {}) {
    const auto started = Clock::now();
    std::vector<std::string> argv = {b.exe()};
    argv.insert(argv.end(), args.begin(), args.end());
    ASSERT_TRUE(start(run, b, argv));
    Window info;
    ASSERT_TRUE(runner::wait_window(display_, "Information", 60, &info)) << run->err();
    const auto seen = Clock::now();
    ASSERT_TRUE(runner::wait_window(display_, fixture::kFirstTitle, 10, main));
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
    EXPECT_TRUE(save_shot(display_, ir, "information-window"));

    // It goes by itself while the main window stays, and does not come back.
    ASSERT_TRUE(wait_gone(display_, "Information", 20));
    std::printf("Information window shown for %.2f s\n",
                std::chrono::duration<double>(Clock::now() - seen).count());
    EXPECT_EQ(x11::find_by_name(display_, fixture::kFirstTitle).size(), 1u);
    std::this_thread::sleep_for(std::chrono::milliseconds(800));
    EXPECT_TRUE(x11::find_by_name(display_, "Information").empty()) << "came back";
  }
};

}  // namespace runner
