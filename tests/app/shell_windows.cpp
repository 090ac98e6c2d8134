/*
 * Builds the shell's real windows once per test binary through a googletest global environment,
 * after writing the generated maps into a temporary folder and pointing ResourceDir and
 * XDG_STATE_HOME there. The environment's SetUp runs before any test, so the path accessors and
 * reset() depend on it having run. reset() returns the windows, the view and the saved-state files
 * to a fixed starting point between tests.
 */
#include "shell_windows.h"

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cctype>
#include <cstring>

#include <FL/Fl.H>
#include <FL/Fl_Button.H>
#include <FL/Fl_Double_Window.H>
#include <FL/Fl_Input.H>
#include <gtest/gtest.h>

#include "fixtures.h"
#include "goto_dialog.h"
#include "image_source.h"
#include "info_window.h"
#include "irgb_view.h"
#include "main_window.h"
#include "program.h"
#include "view_params.h"

namespace shell_test {

// Filled in by ShellEnvironment::SetUp and read through the accessors below.
static std::string g_dir, g_map, g_narrow;

const std::string &map_path() { return g_map; }
const std::string &narrow_map_path() { return g_narrow; }
const std::string &resource_dir() { return g_dir; }
std::string state_home() { return g_dir + "/state"; }

void expect_built_window(Fl_Window *w, int width, int height, const char *label, int children) {
  ASSERT_NE(w, nullptr);
  EXPECT_FALSE(w->shown());
  EXPECT_EQ(w->w(), width);
  EXPECT_EQ(w->h(), height);
  EXPECT_STREQ(w->label(), label);
  EXPECT_EQ(w->resizable(), nullptr);
  ASSERT_EQ(w->children(), children);
}

std::string case_name(const char *description) {
  std::string n;
  // Casting to unsigned char keeps isalnum defined for bytes above 127; for example, "a b-1"
  // becomes "a_b_1".
  for (const char *p = description; *p; ++p) n += std::isalnum(static_cast<unsigned char>(*p)) ? *p : '_';
  return n;
}

class ShellEnvironment : public ::testing::Environment {
 public:
  void SetUp() override {
    g_dir = fixture::make_temp_dir("shell");
    ASSERT_FALSE(g_dir.empty());
    g_map = g_dir + "/map.jpg";
    g_narrow = g_dir + "/narrow.jpg";
    ASSERT_TRUE(fixture::write_jpeg(g_map, MAP_W, MAP_H, fixture::flat_rows(MAP_W, 20, 90, 160)));
    ASSERT_TRUE(fixture::write_jpeg(g_narrow, 150, 100, fixture::flat_rows(150, 200, 10, 10)));
    const std::string res = g_dir + "/";
    // Strictly less than the buffer size leaves room for the NUL, so the snprintf below never
    // truncates the path.
    ASSERT_LT(res.size(), sizeof ResourceDir);
    std::snprintf(ResourceDir, sizeof ResourceDir, "%s", res.c_str());
    // The user's state folder, where viewparam.dat goes when ResourceDir takes no file,
    // lies in the temporary folder too (made by the first save that needs it).
    ASSERT_EQ(setenv("XDG_STATE_HOME", state_home().c_str(), 1), 0);

    MainWindow = build_main_window();
    GotoDialog = build_goto_dialog();
    InfoWindow = build_info_window();
    ASSERT_NE(MainWindow, nullptr);
    ASSERT_NE(MapView, nullptr);
    ASSERT_NE(GotoDialog, nullptr);
    ASSERT_NE(InfoWindow, nullptr);
  }
  void TearDown() override { fixture::remove_tree(g_dir); }
};

// Registered during static initialisation; googletest takes ownership of the environment and calls
// its SetUp before the first test.
[[maybe_unused]] static ::testing::Environment *const g_env =
    ::testing::AddGlobalTestEnvironment(new ShellEnvironment);

void reset() {
  for (Fl_Window *w : {static_cast<Fl_Window *>(GotoDialog), static_cast<Fl_Window *>(InfoWindow),
                       static_cast<Fl_Window *>(MainWindow)})
    if (w->shown()) w->hide();
  // Drops timeouts still pending from an earlier test so they cannot fire during the next one.
  Fl::remove_timeout(goto_watchdog_cb);
  Fl::remove_timeout(info_timeout_cb);
  // viewparam.dat can be in either ResourceDir or the state folder, so both are cleared.
  std::remove((g_dir + "/viewparam.dat").c_str());
  fixture::remove_tree(state_home());
  forget_map_view();
  ASSERT_NE(MapView->load_image(g_map.c_str()), nullptr);
  MainWindow->resize(0, 0, 629, 574);
  GotoDialog->resize(0, 0, 216, 75);
  MapView->zoom(2);
  MapView->set_position(1234, 567);
  CurrentZoomLevel = 2;
  ZoomInButton->activate();
  ZoomOutButton->activate();
  LatitudeField->value("");
  LongitudeField->value("");
}

}  // namespace shell_test
