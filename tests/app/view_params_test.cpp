// viewparam.dat against the real windows: what a load does to the view, the zoom
// buttons and the window geometry; the exact bytes a save writes; the round trip; and
// the rows the start-up prefetch brings into the row store.
#include <pwd.h>
#include <sys/resource.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <csignal>
#include <cstdlib>
#include <cstdio>
#include <ctime>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include <FL/Fl.H>
#include <FL/Fl_Button.H>
#include <FL/Fl_Double_Window.H>
#include <gtest/gtest.h>

#include "fixtures.h"
#include "image_source.h"
#include "process_env.h"
#include "irgb_view.h"
#include "main_window.h"
#include "program.h"
#include "shell_windows.h"
#include "view_params.h"
#include "view_prefetch.h"
#include "view_params_location.h"
#include "writer_lock.h"

namespace {

using shell_test::MAP_H;
using shell_test::MAP_W;

// The file load_view_params reads and save_view_params writes while the resource folder takes
// files; shell_test::reset() leaves it absent, as the round trip below relies on.
std::string params_path() { return shell_test::resource_dir() + "/viewparam.dat"; }

using fixture::read_bytes;

// A window rectangle, compared field by field so that gtest can print a mismatch through the
// operator<< below.
struct Geometry {
  int x, y, w, h;
};
bool operator==(const Geometry &a, const Geometry &b) {
  return a.x == b.x && a.y == b.y && a.w == b.w && a.h == b.h;
}
std::ostream &operator<<(std::ostream &os, const Geometry &g) {
  return os << g.x << "," << g.y << " " << g.w << "x" << g.h;
}
// Reads the place and size the widget holds, so the tests see what a load or resize set even while
// the window stays hidden.
Geometry geometry_of(const Fl_Widget *w) { return {w->x(), w->y(), w->w(), w->h()}; }

// The state reset() leaves, which a rejected group must not change.
constexpr Geometry kMainBuilt = {0, 0, 629, 574};
constexpr Geometry kDialogBuilt = {0, 0, 216, 75};
// View column, row and level that reset() leaves; a case expects them back when the file's view
// group is not applied.
enum { BEFORE_X = 1234, BEFORE_Y = 567, BEFORE_LEVEL = 2 };

struct LoadCase {
  const char *name;
  const char *content;  // null: no file
  bool narrow_image;    // the 150 x 100 map as primary image
  // Expected return value: in these cases 1 where no file is there, 0 for every file that was
  // read, however little of it was used.
  int result;
  int x, y, level;      // view position and level afterwards (level also CurrentZoomLevel)
  // Whether Zoom In and Zoom Out are expected active; level 1 leaves Zoom In inactive and level 4
  // leaves Zoom Out inactive, as the cases show.
  bool zoom_in_active, zoom_out_active;
  Geometry main, dialog;
};

// Where a valid window group puts the main window and the dialog; the dialog keeps its built 216 x
// 75, so only its place comes from the file.
constexpr Geometry kMain = {100, 80, 700, 600};
constexpr Geometry kDialog = {300, 200, 216, 75};
// The six window values after the view triple: main x, y, width, height, then dialog x, y. With
// the view's three that makes the nine a load reads; a save adds a tenth, its time stamp.
#define FULL_WINDOWS " 100 80 700 600 300 200"

// Each group is judged on its own: a bad main rectangle leaves kMainBuilt while the view and
// dialog still apply. A column of 21401 comes back as 21400, MAP_W - 200. x 4095 with width 700 is
// pulled to 1280 - 700 = 580; the dialog at 4095, 4095 goes to 1280 - 216 = 1064 and 1024 - 75 =
// 949. Where reading stops early the window groups are lost, and view values never read act as in
// the empty file: row 0, level 1.
const LoadCase kLoadCases[] = {
    {"no file", nullptr, false, 1, BEFORE_X, BEFORE_Y, BEFORE_LEVEL, true, true, kMainBuilt,
     kDialogBuilt},
    {"empty file", "", false, 0, 0, 0, 1, false, true, kMainBuilt, kDialogBuilt},
    {"nine values", "5000 2500 2" FULL_WINDOWS, false, 0, 5000, 2500, 2, true, true, kMain,
     kDialog},
    {"ten values as written", "5000 2500 2" FULL_WINDOWS " 1100000000", false, 0, 5000, 2500, 2,
     true, true, kMain, kDialog},
    {"extra text after the ninth", "5000 2500 2" FULL_WINDOWS "xyz 17 more", false, 0, 5000,
     2500, 2, true, true, kMain, kDialog},
    {"any white space between values", "\n 5000\t2500\r\n3 \v100\f80 700   600\n300\n200", false,
     0, 5000, 2500, 3, true, true, kMain, kDialog},
    {"explicit plus signs", "+5000 +2500 +3" FULL_WINDOWS, false, 0, 5000, 2500, 3, true, true,
     kMain, kDialog},
    {"zoom 0 keeps the view, windows applied", "5000 2500 0" FULL_WINDOWS, false, 0, BEFORE_X,
     BEFORE_Y, BEFORE_LEVEL, true, true, kMain, kDialog},
    {"zoom 5 keeps the view, windows applied", "5000 2500 5" FULL_WINDOWS, false, 0, BEFORE_X,
     BEFORE_Y, BEFORE_LEVEL, true, true, kMain, kDialog},
    {"level 1 deactivates Zoom In", "7000 3000 1" FULL_WINDOWS, false, 0, 7000, 3000, 1, false,
     true, kMain, kDialog},
    {"level 4 deactivates Zoom Out", "7000 3000 4" FULL_WINDOWS, false, 0, 7000, 3000, 4, true,
     false, kMain, kDialog},
    {"caps at W-200 and H-200", "25000 20000 3" FULL_WINDOWS, false, 0, MAP_W - 200, MAP_H - 200,
     3, true, true, kMain, kDialog},
    {"just past the caps", "21401 10601 3" FULL_WINDOWS, false, 0, 21400, 10600, 3, true, true,
     kMain, kDialog},
    {"exactly at the caps", "21400 10600 3" FULL_WINDOWS, false, 0, 21400, 10600, 3, true, true,
     kMain, kDialog},
    {"negative column and row raised to 0", "-50 -7 3" FULL_WINDOWS, false, 0, 0, 0, 3, true,
     true, kMain, kDialog},
    {"main window x 0 rejected", "5000 2500 2 0 80 700 600 300 200", false, 0, 5000, 2500, 2,
     true, true, kMainBuilt, kDialog},
    {"main window x 4096 rejected", "5000 2500 2 4096 80 700 600 300 200", false, 0, 5000, 2500,
     2, true, true, kMainBuilt, kDialog},
    {"main window y 4096 rejected", "5000 2500 2 100 4096 700 600 300 200", false, 0, 5000, 2500,
     2, true, true, kMainBuilt, kDialog},
    // The screen's work area is 1280 x 1024 at 0, 0; a window is kept within it, but
    // not left of or above 1, 1, the smallest position a load accepts.
    {"main window at 4095, 1 moved onto the screen", "5000 2500 2 4095 1 700 600 300 200", false,
     0, 5000, 2500, 2, true, true, {580, 1, 700, 600}, kDialog},
    {"main window width 5000 shrunk to the screen", "5000 2500 2 100 80 5000 600 300 200", false,
     0, 5000, 2500, 2, true, true, {1, 80, 1279, 600}, kDialog},
    {"main window 100000 x 100000", "5000 2500 2 100 80 100000 100000 300 200", false, 0, 5000,
     2500, 2, true, true, {1, 1, 1279, 1023}, kDialog},
    {"main window 65537 x 65537", "5000 2500 2 100 80 65537 65537 300 200", false, 0, 5000, 2500,
     2, true, true, {1, 1, 1279, 1023}, kDialog},
    {"main window that just fits stays as saved", "5000 2500 2 1 1 1279 1023 300 200", false, 0,
     5000, 2500, 2, true, true, {1, 1, 1279, 1023}, kDialog},
    {"main window past the right edge only moves left", "5000 2500 2 1000 80 700 600 300 200",
     false, 0, 5000, 2500, 2, true, true, {580, 80, 700, 600}, kDialog},
    {"main window width 0 rejected", "5000 2500 2 100 80 0 600 300 200", false, 0, 5000, 2500, 2,
     true, true, kMainBuilt, kDialog},
    {"main window height -1 rejected", "5000 2500 2 100 80 700 -1 300 200", false, 0, 5000, 2500,
     2, true, true, kMainBuilt, kDialog},
    {"dialog 0 0 ignored", "5000 2500 2 100 80 700 600 0 0", false, 0, 5000, 2500, 2, true, true,
     kMain, kDialogBuilt},
    {"dialog y 4096 ignored", "5000 2500 2 100 80 700 600 300 4096", false, 0, 5000, 2500, 2,
     true, true, kMain, kDialogBuilt},
    {"dialog at 4095, 4095 moved onto the screen", "5000 2500 2 100 80 700 600 4095 4095", false,
     0, 5000, 2500, 2, true, true, kMain, {1064, 949, 216, 75}},
    {"image narrower than 200 pixels skips the view", "10 10 2" FULL_WINDOWS, true, 0, BEFORE_X,
     BEFORE_Y, BEFORE_LEVEL, true, true, kMain, kDialog},
    {"value beyond int stops the reading", "5000 2500 2 100 80 2147483648 600 300 200", false, 0,
     5000, 2500, 2, true, true, kMainBuilt, kDialogBuilt},
    {"negative value beyond int stops the reading", "5000 -2147483649 3" FULL_WINDOWS, false, 0,
     5000, 0, 1, false, true, kMainBuilt, kDialogBuilt},
    {"a long run of digits stops the reading", "5000 99999999999999999999999 3" FULL_WINDOWS,
     false, 0, 5000, 0, 1, false, true, kMainBuilt, kDialogBuilt},
    {"int limits themselves are read", "2147483647 -2147483648 3" FULL_WINDOWS, false, 0,
     MAP_W - 200, 0, 3, true, true, kMain, kDialog},
    {"garbage text", "hello world 5000 2500 2", false, 0, 0, 0, 1, false, true, kMainBuilt,
     kDialogBuilt},
    {"a decimal point stops the reading after the level", "5000 2500 2.5 100 80 700 600 300 200",
     false, 0, 5000, 2500, 2, true, true, kMainBuilt, kDialogBuilt},
    {"a doubled sign stops the reading", "5000 --2500 2" FULL_WINDOWS, false, 0, 5000, 0, 1,
     false, true, kMainBuilt, kDialogBuilt},
};

// Lets gtest print a failing case by its name instead of the struct's bytes.
void PrintTo(const LoadCase &c, std::ostream *os) { *os << c.name; }

// Each row of kLoadCases runs as its own test, named from the case's text by
// shell_test::case_name.
class ViewParamsLoad : public ::testing::TestWithParam<LoadCase> {};

// Checks every visible effect of one load: view position and level, the global zoom level, both
// zoom buttons, both window rectangles, and that neither window was shown.
TEST_P(ViewParamsLoad, AppliesEachGroupOnlyWhenValid) {
  const LoadCase &c = GetParam();
  shell_test::reset();
  int ax, ay, aw, ah;
  // The work area around the saved main window's place, 100, 80; the clamped rectangles in the
  // table are worked out for a 1280 x 1024 area at the origin.
  Fl::screen_work_area(ax, ay, aw, ah, 100, 80);
  ASSERT_EQ((Geometry{ax, ay, aw, ah}), (Geometry{0, 0, 1280, 1024})) << "the cases assume it";
  // Puts the narrow map in as primary image with a view set on it, so the load's view group must
  // be skipped; the position this leaves is read back below rather than assumed.
  if (c.narrow_image) {
    ASSERT_NE(MapView->load_image(shell_test::narrow_map_path().c_str()), nullptr);
    MapView->zoom(BEFORE_LEVEL);
    MapView->set_position(BEFORE_X, BEFORE_Y);  // clamped to the small image
  }
  const int before_x = MapView->image()->pos_x, before_y = MapView->image()->pos_y;
  if (c.content) {
    ASSERT_TRUE(fixture::write_bytes(params_path(), c.content));
  }

  EXPECT_EQ(load_view_params(), c.result);

  // With the narrow image the expected position is whatever the view held before the load, not the
  // table's BEFORE_X and BEFORE_Y.
  const int want_x = c.narrow_image ? before_x : c.x, want_y = c.narrow_image ? before_y : c.y;
  EXPECT_EQ(MapView->image()->pos_x, want_x);
  EXPECT_EQ(MapView->image()->pos_y, want_y);
  EXPECT_EQ(MapView->zoom(), c.level);
  EXPECT_EQ(CurrentZoomLevel, c.level);
  EXPECT_EQ(ZoomInButton->active() != 0, c.zoom_in_active);
  EXPECT_EQ(ZoomOutButton->active() != 0, c.zoom_out_active);
  EXPECT_EQ(geometry_of(MainWindow), c.main);
  EXPECT_EQ(geometry_of(GotoDialog), c.dialog);
  // A load sets geometry only; neither window is mapped by it.
  EXPECT_FALSE(MainWindow->shown());
  EXPECT_FALSE(GotoDialog->shown());
}

INSTANTIATE_TEST_SUITE_P(Contents, ViewParamsLoad, ::testing::ValuesIn(kLoadCases),
                         [](const ::testing::TestParamInfo<LoadCase> &info) {
                           return shell_test::case_name(info.param.name);
                         });

// A directory where the file is expected is treated like a missing file: result 1, and reset()'s
// view, level and Zoom In state kept.
TEST(ViewParamsLoadFailure, FolderOfThatNameCountsAsUnreadable) {
  shell_test::reset();
  ASSERT_EQ(mkdir(params_path().c_str(), 0755), 0);
  EXPECT_EQ(load_view_params(), 1);
  EXPECT_EQ(MapView->image()->pos_x, BEFORE_X);
  EXPECT_EQ(MapView->zoom(), BEFORE_LEVEL);
  EXPECT_TRUE(ZoomInButton->active());
  rmdir(params_path().c_str());
}

// Without a primary image both directions refuse: the load applies nothing, not even the window
// group, and the save returns 1 and leaves the existing file as it was.
TEST(ViewParamsLoadFailure, NoPrimaryImageReturnsOneAndChangesNothing) {
  shell_test::reset();
  ASSERT_TRUE(fixture::write_bytes(params_path(), "5000 2500 1" FULL_WINDOWS));
  MapView->load_image((shell_test::resource_dir() + "/missing.jpg").c_str());
  ASSERT_EQ(MapView->image(), nullptr);
  EXPECT_EQ(load_view_params(), 1);
  EXPECT_EQ(CurrentZoomLevel, BEFORE_LEVEL);
  EXPECT_EQ(geometry_of(MainWindow), kMainBuilt);
  EXPECT_TRUE(ZoomInButton->active());
  EXPECT_EQ(save_view_params(), 1);
  EXPECT_EQ(read_bytes(params_path()), "5000 2500 1" FULL_WINDOWS);
}

// Splits "a b c ..." into its fields; fails the test on anything but single blanks.
std::vector<std::string> fields_of(const std::string &s) {
  // Starts with one empty field so that each blank opens the next one: "a b" gives two fields,
  // while a leading, doubled or trailing blank shows up as an empty field and changes the count.
  std::vector<std::string> out(1);
  for (char ch : s) {
    if (ch == ' ') {
      out.emplace_back();
    } else {
      // Only digits and minus signs may appear inside a field, so a line end or tab in the saved
      // bytes fails here.
      EXPECT_TRUE(ch == '-' || (ch >= '0' && ch <= '9')) << "unexpected byte " << int(ch);
      out.back() += ch;
    }
  }
  return out;
}

// A state that differs in every saved value from what reset() leaves, so stale values in a save
// would not match; the expected line is 8000 4000 3 120 90 700 620 400 300 and then the stamp.
void set_saved_state() {
  MapView->zoom(3);
  CurrentZoomLevel = 3;
  MapView->set_position(8000, 4000);
  MainWindow->resize(120, 90, 700, 620);
  GotoDialog->resize(400, 300, 216, 75);
}

// The first nine fields are fixed; the tenth is a time stamp, checked to lie between clock
// readings taken just before and just after the save.
TEST(ViewParamsSave, WritesTenValuesWithoutLineEnd) {
  shell_test::reset();
  set_saved_state();
  const long t0 = static_cast<long>(std::time(nullptr));
  EXPECT_EQ(save_view_params(), 0);
  const long t1 = static_cast<long>(std::time(nullptr));

  const std::string bytes = read_bytes(params_path());
  const std::string fixed = "8000 4000 3 120 90 700 620 400 300 ";
  ASSERT_EQ(bytes.compare(0, fixed.size(), fixed), 0) << bytes;
  const std::vector<std::string> f = fields_of(bytes);
  // Ten fields means exactly nine single blanks and none after the stamp.
  ASSERT_EQ(f.size(), 10u) << bytes;
  const long stamp = std::stol(f[9]);
  EXPECT_GE(stamp, t0);
  EXPECT_LE(stamp, t1);
  EXPECT_EQ(std::to_string(stamp), f[9]);  // nothing after the stamp, no line end

  struct stat st;
  ASSERT_EQ(stat(params_path().c_str(), &st), 0);
  // umask can only be read by setting it, so it is set to 0 and put straight back; the new file
  // must get 0666 less that mask, e.g. 0644 under a mask of 022.
  const mode_t mask = umask(0);
  umask(mask);
  EXPECT_EQ(st.st_mode & 0777, 0666u & ~mask);
}

// A save does not judge the values: the dialog's never-placed 0, 0, which a load later ignores,
// and a main window partly left of and above the screen are written as they stand.
TEST(ViewParamsSave, WritesUnplacedDialogAndNegativeWindowValuesAsTheyAre) {
  shell_test::reset();
  MapView->zoom(1);
  MapView->set_position(MAP_W, MAP_H);
  MainWindow->resize(-20, -5, 629, 574);
  EXPECT_EQ(save_view_params(), 0);
  const std::string got = read_bytes(params_path());
  const std::string fixed = "21600 10800 1 -20 -5 629 574 0 0 ";
  EXPECT_EQ(got.compare(0, fixed.size(), fixed), 0) << got;
}

// Names in the resource folder other than the two maps: a save must leave no
// temporary file behind, whether it succeeds or fails.
std::vector<std::string> stray_files() {
  std::vector<std::string> out;
  // Reading ls -A output means a missing folder or a failed popen simply gives an empty list.
  FILE *p = popen(("ls -A '" + shell_test::resource_dir() + "'").c_str(), "r");
  char line[4096];
  while (p && std::fgets(line, sizeof line, p)) {
    std::string n(line);
    if (!n.empty() && n.back() == '\n') n.pop_back();
    // The two maps, the params file itself and the entry named state are expected here; any other
    // name counts as stray.
    if (n != "map.jpg" && n != "narrow.jpg" && n != "viewparam.dat" && n != "state")
      out.push_back(n);
  }
  if (p) pclose(p);
  return out;
}

TEST(ViewParamsSave, ReplacesTheOldFileAndLeavesNoTemporaryFile) {
  shell_test::reset();
  // An old file of 500 bytes, far longer than a save writes: were it overwritten in place without
  // being cut, its tail would survive and the size check below would fail.
  ASSERT_TRUE(fixture::write_bytes(params_path(), std::string(500, '9')));
  set_saved_state();
  EXPECT_EQ(save_view_params(), 0);
  EXPECT_EQ(read_bytes(params_path()).compare(0, 11, "8000 4000 3"), 0);
  EXPECT_LT(read_bytes(params_path()).size(), 60u);
  EXPECT_TRUE(stray_files().empty());
}

// When the new content cannot be written, the old content must stay byte for byte and the
// temporary file that took the failed write must be gone.
TEST(ViewParamsSave, FailedWriteKeepsTheOldFileWhole) {
  shell_test::reset();
  const std::string old = "10300 1358 3 100 80 629 574 300 200 1100000000";
  ASSERT_TRUE(fixture::write_bytes(params_path(), old));
  set_saved_state();

  // A file-size limit smaller than the new content makes the write itself fail (EFBIG).
  struct rlimit saved;
  ASSERT_EQ(getrlimit(RLIMIT_FSIZE, &saved), 0);
  // Passing the file-size limit raises SIGXFSZ, which by default ends the process; ignoring it
  // makes write return the error instead.
  void (*old_handler)(int) = std::signal(SIGXFSZ, SIG_IGN);
  struct rlimit tiny = saved;
  // Ten bytes, while the fixed part of the new line alone is 35, so the write cannot complete.
  tiny.rlim_cur = 10;
  ASSERT_EQ(setrlimit(RLIMIT_FSIZE, &tiny), 0);
  const int result = save_view_params();
  // Limit and handler go back before any check, so a failed expectation cannot leave later tests
  // writing under the ten-byte limit.
  setrlimit(RLIMIT_FSIZE, &saved);
  std::signal(SIGXFSZ, old_handler);

  EXPECT_NE(result, 0);
  EXPECT_EQ(read_bytes(params_path()), old);
  EXPECT_TRUE(stray_files().empty());
}

// Points ResourceDir somewhere else for the life of the object.
class ResourceDirAs {
 public:
  // ResourceDir is a fixed char array: snprintf copies the new folder in, cutting a path that does
  // not fit rather than overrunning, and the old value is kept as a std::string for the
  // destructor.
  explicit ResourceDirAs(const std::string &dir) : saved_(ResourceDir) {
    std::snprintf(ResourceDir, sizeof ResourceDir, "%s", dir.c_str());
  }
  ~ResourceDirAs() { std::snprintf(ResourceDir, sizeof ResourceDir, "%s", saved_.c_str()); }

 private:
  std::string saved_;
};

// Where the save is expected to land when the resource folder takes no file: a folder of the
// program's own below the state home.
std::string state_file() { return shell_test::state_home() + "/mundoscope/viewparam.dat"; }

TEST(ViewParamsSave, ResourceFolderThatTakesNoFileSendsItToTheStateFolder) {
  shell_test::reset();
  set_saved_state();
  {
    // A folder that does not exist takes no file, for root as for anybody.
    ResourceDirAs missing(shell_test::resource_dir() + "/no-such-folder/");
    ::testing::internal::CaptureStdout();
    ::testing::internal::CaptureStderr();
    // The fallback counts as success and prints nothing on either stream.
    const int result = save_view_params();
    EXPECT_EQ(::testing::internal::GetCapturedStdout(), "");
    EXPECT_EQ(::testing::internal::GetCapturedStderr(), "");
    EXPECT_EQ(result, 0);
    EXPECT_EQ(read_bytes(state_file()).compare(0, 35, "8000 4000 3 120 90 700 620 400 300 "), 0)
        << read_bytes(state_file());
    struct stat st;
    ASSERT_EQ(stat((shell_test::state_home() + "/mundoscope").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0700u);  // made private, as the user's state should be

    // The next start there loads it back.
    MapView->set_position(1, 1);
    MapView->zoom(1);
    // ResourceDir still points at the missing folder here, so this load can only have found the
    // state folder's file.
    ASSERT_EQ(load_view_params(), 0);
    EXPECT_EQ(MapView->image()->pos_x, 8000);
    EXPECT_EQ(MapView->zoom(), 3);
  }
  // ResourceDir is back to the real folder once missing is destroyed.
  EXPECT_TRUE(read_bytes(params_path()).empty());  // nothing went to the real ResourceDir

  // With a resource folder that takes files, its own file wins over the state folder's.
  ASSERT_TRUE(fixture::write_bytes(params_path(), "5000 2500 2"));
  ASSERT_EQ(load_view_params(), 0);
  EXPECT_EQ(MapView->image()->pos_x, 5000);
  EXPECT_EQ(MapView->zoom(), 2);
}

TEST(ViewParamsSave, NeitherFolderTakesTheFileReturnsNonZeroAndPrintsNothing) {
  shell_test::reset();
  // A state folder below a plain file cannot be made.
  const std::string blocker = shell_test::resource_dir() + "/plain-file";
  ASSERT_TRUE(fixture::write_bytes(blocker, "x"));
  // mkdir below a plain file fails, so the state folder cannot be made and, with the resource
  // folder missing too, the save has nowhere to go.
  ASSERT_EQ(setenv("XDG_STATE_HOME", (blocker + "/state").c_str(), 1), 0);
  ResourceDirAs missing(shell_test::resource_dir() + "/no-such-folder/");
  ::testing::internal::CaptureStdout();
  ::testing::internal::CaptureStderr();
  const int result = save_view_params();
  const std::string out = ::testing::internal::GetCapturedStdout();
  const std::string err = ::testing::internal::GetCapturedStderr();
  // Environment and blocker are restored before the checks, so a failing expectation does not
  // carry them into later tests.
  setenv("XDG_STATE_HOME", shell_test::state_home().c_str(), 1);
  std::remove(blocker.c_str());
  EXPECT_NE(result, 0);
  EXPECT_EQ(out, "");
  EXPECT_EQ(err, "");
}

// /usr is the system's, read-only by rule: a folder there never keeps the view, even for
// root. Decided on the real path, so a link into /usr counts and "/usr/.." does not.
TEST(ViewParamsLocation, FoldersUnderUsrNeverKeepTheView) {
  const std::string dir = fixture::make_temp_dir("usr-links");
  ASSERT_FALSE(dir.empty());
  // A link inside the temporary folder that resolves into /usr, for the dir + "/share/" case
  // below.
  ASSERT_EQ(0, symlink("/usr/share", (dir + "/share").c_str()));
  struct Case {
    std::string folder;
    bool under_usr;
  } const cases[] = {
      {"/usr/share/mundoscope/", true},  // need not exist
      {"/usr/", true},
      {"/usr", true},
      {"/usr/lib/", true},
      {dir + "/share/", true},
      {"/usr/../tmp/", false},
      {"/usrlocal/", false},
      {"/tmp/", false},
      {dir + "/", false},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.folder);
    EXPECT_EQ(c.under_usr, folder_under_usr(c.folder.c_str()));
  }
  // resource_folder_keeps_view applies the same rule to ResourceDir, which is set by hand here and
  // restored from this copy afterwards.
  const std::string saved = ResourceDir;
  std::snprintf(ResourceDir, sizeof ResourceDir, "%s/share/", dir.c_str());
  // Through the link the folder lies under /usr and is refused; the temporary folder itself is
  // accepted.
  EXPECT_FALSE(resource_folder_keeps_view());
  std::snprintf(ResourceDir, sizeof ResourceDir, "%s/", dir.c_str());
  EXPECT_TRUE(resource_folder_keeps_view());
  std::snprintf(ResourceDir, sizeof ResourceDir, "%s", saved.c_str());
  unlink((dir + "/share").c_str());  // the link alone, before the folder goes
  fixture::remove_tree(dir);
}

TEST(ViewParamsStateDir, FollowsXdgStateHomeThenHome) {
  struct Case {
    const char *xdg, *home, *want;  // null: unset
  } const cases[] = {
      {"/x/state", "/home/u", "/x/state/mundoscope/"},
      {nullptr, "/home/u", "/home/u/.local/state/mundoscope/"},
      {"", "/home/u", "/home/u/.local/state/mundoscope/"},
      {"relative/state", "/home/u", "/home/u/.local/state/mundoscope/"},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(std::string("XDG_STATE_HOME=") + (c.xdg ? c.xdg : "(unset)"));
    // ScopedEnv sets a variable, or unsets it for null, for one loop pass; an empty or relative
    // XDG_STATE_HOME is passed over as the XDG base directory rules require, and HOME/.local/state
    // is used.
    fixture::ScopedEnv xdg("XDG_STATE_HOME", c.xdg);
    fixture::ScopedEnv home("HOME", c.home);
    char out[VIEW_PARAMS_PATH_SIZE];
    // Returns 0 and writes the folder with its trailing slash.
    ASSERT_EQ(view_params_state_dir(out, sizeof out), 0);
    EXPECT_STREQ(out, c.want);
  }
  // Without XDG_STATE_HOME and HOME, the password database names the home.
  fixture::ScopedEnv xdg("XDG_STATE_HOME", nullptr);
  fixture::ScopedEnv home("HOME", nullptr);
  char out[VIEW_PARAMS_PATH_SIZE];
  // The expected home comes from the password entry of the current user id.
  const struct passwd *pw = getpwuid(getuid());
  ASSERT_NE(pw, nullptr);
  ASSERT_EQ(view_params_state_dir(out, sizeof out), 0);
  EXPECT_EQ(std::string(out), std::string(pw->pw_dir) + "/.local/state/mundoscope/");
  // A path that does not fit is refused, not cut.
  char small[16];
  // Sixteen bytes cannot hold any result: the suffix /.local/state/mundoscope/ alone is 25
  // characters, whatever the home.
  EXPECT_EQ(view_params_state_dir(small, sizeof small), 1);
  EXPECT_STREQ(small, "");
}

// A directory at the target cannot be replaced by a file: the save must fail, the directory must
// stay, and no temporary file may be left.
TEST(ViewParamsSave, TargetThatCannotBeReplacedReturnsNonZero) {
  shell_test::reset();
  ASSERT_EQ(mkdir(params_path().c_str(), 0755), 0);
  EXPECT_NE(save_view_params(), 0);
  struct stat st;
  ASSERT_EQ(stat(params_path().c_str(), &st), 0);
  EXPECT_TRUE(S_ISDIR(st.st_mode));
  EXPECT_TRUE(stray_files().empty());
  rmdir(params_path().c_str());
}

// Condition for wait_until: both windows mapped.
bool all_shown() { return MainWindow->shown() && GotoDialog->shown(); }

TEST(ViewParamsRoundTrip, SavedWindowsComeBackOnLoad) {
  shell_test::reset();
  MapView->zoom(4);
  CurrentZoomLevel = 4;
  MapView->set_position(8000, 4000);
  MainWindow->resize(120, 90, 700, 620);
  GotoDialog->resize(400, 300, 216, 75);
  MainWindow->show();
  GotoDialog->show();
  ASSERT_TRUE(shell_test::wait_until(all_shown, 10));
  Fl::wait(0.2);  // let the server's placement come back through the event loop
  // These are the rectangles reported after showing, and the load below must reproduce exactly
  // these.
  const Geometry main = geometry_of(MainWindow), dialog = geometry_of(GotoDialog);
  EXPECT_EQ(main, (Geometry{120, 90, 700, 620}));
  EXPECT_EQ(dialog, (Geometry{400, 300, 216, 75}));
  // Hidden before saving, so the load starts from unmapped windows as at start-up.
  GotoDialog->hide();
  MainWindow->hide();
  ASSERT_EQ(save_view_params(), 0);

  const std::string saved = read_bytes(params_path());
  shell_test::reset();  // removes viewparam.dat: put it back
  ASSERT_TRUE(fixture::write_bytes(params_path(), saved));
  ASSERT_EQ(load_view_params(), 0);
  EXPECT_EQ(MapView->image()->pos_x, 8000);
  EXPECT_EQ(MapView->image()->pos_y, 4000);
  EXPECT_EQ(MapView->zoom(), 4);
  EXPECT_EQ(CurrentZoomLevel, 4);
  EXPECT_TRUE(ZoomInButton->active());
  // At level 4 Zoom Out is inactive and Zoom In active, as the load cases also expect.
  EXPECT_FALSE(ZoomOutButton->active());
  EXPECT_EQ(geometry_of(MainWindow), main);
  EXPECT_EQ(geometry_of(GotoDialog), dialog);
}

// The start-up prefetch: which rows are in the row store before the first draw.
struct PrefetchCase {
  const char *content;
  int first, last;  // rows expected cached, inclusive; first > last for none
  int pos_y;        // vertical position afterwards
};

// At level 1 a view 572 rows high gets a band of 1144 rows, twice that height: for row 3000 it
// runs from 2500 to 3643. Near the top the band starts at row 0 and keeps its length, 0 to 1143;
// near the bottom it starts 500 above, at 10100, and ends at the last row. At levels 2 to 4
// nothing is prefetched.
const PrefetchCase kPrefetchCases[] = {
    {"5000 3000 1", 2500, 3643, 3000},
    {"5000 300 1", 0, 1143, 300},
    {"5000 0 1", 0, 1143, 0},
    {"5000 10600 1", 10100, MAP_H - 1, 10600},
    {"5000 3000 2", 1, 0, 3000},
    {"5000 3000 3", 1, 0, 3000},
    {"5000 3000 4", 1, 0, 3000},
};

void PrintTo(const PrefetchCase &c, std::ostream *os) { *os << '"' << c.content << '"'; }

class ViewParamsPrefetch : public ::testing::TestWithParam<PrefetchCase> {};

TEST_P(ViewParamsPrefetch, LoadsTheBandAroundARestoredFullResolutionView) {
  const PrefetchCase &c = GetParam();
  shell_test::reset();
  // The band sizes in the table are worked out for this view height.
  ASSERT_EQ(MapView->h(), 572);
  ASSERT_TRUE(fixture::write_bytes(params_path(), c.content));
  ASSERT_EQ(load_view_params(), 0);
  // Counts pictures sampled so far; prefetching must fill rows without drawing.
  const unsigned samples_before = MapView->sample_count_;
  prefetch_view_rows();

  const ImageSource *img = MapView->image();
  EXPECT_EQ(img->pos_y, c.pos_y);
  EXPECT_EQ(img->pos_x, 5000);
  EXPECT_EQ(MapView->sample_count_, samples_before);  // no picture was made
  int cached = 0, wrong = 0, first_wrong = -1;
  for (int r = 0; r < img->height; ++r) {
    const bool want = r >= c.first && r <= c.last;
    const bool have = img->rows[r].buffer != nullptr;
    cached += have;
    // wrong++ == 0 holds only for the first mismatch, so first_wrong keeps the lowest mismatching
    // row.
    if (want != have && wrong++ == 0) first_wrong = r;
  }
  EXPECT_EQ(wrong, 0) << "first mismatch at row " << first_wrong << ", " << cached
                      << " rows cached";
}

INSTANTIATE_TEST_SUITE_P(Rows, ViewParamsPrefetch, ::testing::ValuesIn(kPrefetchCases));

// At start-up the first picture is drawn before the band is loaded: when the view has
// first sampled, the band's top row is not in the row store yet; it arrives right after.
unsigned g_samples_before = 0;
// Set by picture_drawn if it ever sees the band's top row cached while no new picture has been
// sampled yet.
bool g_band_before_picture = false;

// Polled by wait_until: reports whether a picture was sampled since the test began, and records
// the wrong order if the band shows up first.
bool picture_drawn() {
  const bool drawn = MapView->sample_count_ > g_samples_before;
  const bool band = MapView->image()->rows[2500].buffer != nullptr;
  if (band && !drawn) g_band_before_picture = true;
  return drawn;
}

// Rows 2500 and 3643 are the ends of the band for row 3000 at level 1, as in the prefetch table.
bool band_loaded() {
  const ImageSource *img = MapView->image();
  return img->rows[2500].buffer != nullptr && img->rows[3643].buffer != nullptr;
}

TEST(ViewParamsStartup, TheFirstPictureComesBeforeTheBand) {
  shell_test::reset();
  ASSERT_TRUE(fixture::write_bytes(params_path(), "5000 3000 1"));
  ASSERT_EQ(load_view_params(), 0);
  ASSERT_EQ(CurrentZoomLevel, 1);
  g_samples_before = MapView->sample_count_;
  g_band_before_picture = false;
  prefetch_view_rows_after_first_picture();
  MainWindow->show();
  // The call above must not load the band itself: right after showing, row 2500 is still empty.
  EXPECT_EQ(MapView->image()->rows[2500].buffer, nullptr);
  ASSERT_TRUE(shell_test::wait_until(picture_drawn, 10.0));
  EXPECT_FALSE(g_band_before_picture);
  EXPECT_EQ(MapView->image()->rows[2500].buffer, nullptr) << "the band came with the picture";
  // The band must then arrive, and the restored row must be unchanged by it.
  EXPECT_TRUE(shell_test::wait_until(band_loaded, 10.0));
  EXPECT_EQ(MapView->image()->pos_y, 3000);
  MainWindow->hide();
}

}  // namespace

namespace {

// Moving and shrinking a window into a work area, as little as needed.
TEST(ViewParamsFit, KeepsTheWindowWithinTheWorkArea) {
  // Each case moves the window only as far as needed and shrinks it only when it is larger than
  // the area; x and y are not taken below 1 unless the area starts further right or down.
  struct Case {
    const char *name;
    Geometry in, area, want;
  } const cases[] = {
      {"fits: unchanged", {100, 80, 700, 600}, {0, 0, 1280, 1024}, {100, 80, 700, 600}},
      {"fills the area from 1, 1", {1, 1, 1279, 1023}, {0, 0, 1280, 1024}, {1, 1, 1279, 1023}},
      {"past the right edge: moved left", {1000, 80, 700, 600}, {0, 0, 1280, 1024},
       {580, 80, 700, 600}},
      {"past the bottom: moved up", {100, 900, 700, 600}, {0, 0, 1280, 1024}, {100, 424, 700, 600}},
      {"too wide: shrunk and moved to the left edge", {100, 80, 5000, 600}, {0, 0, 1280, 1024},
       {1, 80, 1279, 600}},
      {"16-bit overflow size", {100, 80, 65537, 65537}, {0, 0, 1280, 1024}, {1, 1, 1279, 1023}},
      {"a panel above the work area", {100, 10, 700, 600}, {0, 30, 1280, 994}, {100, 30, 700, 600}},
      {"too tall under a panel", {100, 40, 700, 5000}, {0, 30, 1280, 994}, {100, 30, 700, 994}},
      {"second screen right of the first", {3000, 80, 700, 600}, {1280, 0, 1920, 1080},
       {2500, 80, 700, 600}},
      {"second screen: too wide", {1500, 80, 4000, 600}, {1280, 0, 1920, 1080},
       {1280, 80, 1920, 600}},
      {"area wholly left of 1: that axis untouched", {5, 80, 700, 600}, {-1920, 0, 1920, 1080},
       {5, 80, 700, 600}},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    Geometry g = c.in;
    // Examples: x 1000 with width 700 in a 1280-wide area becomes 1280 - 700 = 580; a 5000-wide
    // window becomes 1279 wide at x 1; under a 30-pixel panel a 5000-tall window becomes the
    // area's 994 at y 30; on the second screen x 3000 becomes 1280 + 1920 - 700 = 2500.
    fit_window_rect(&g.x, &g.y, &g.w, &g.h, c.area.x, c.area.y, c.area.w, c.area.h);
    EXPECT_EQ(g, c.want);
  }
}

// "Display file" then the exit: the world map's view is what is saved.
TEST(ViewParamsDisplayFile, ExitSavesTheMapsViewFromBeforeTheOtherImage) {
  // After other files have been shown and panned, a save still writes the world map's position and
  // reset()'s level 2, not the pan and zoom made in the other image; a file that fails to open
  // must not disturb that either.
  struct Case {
    const char *name;
    std::vector<std::string> files;  // opened one after the other
  } const cases[] = {
      {"another image", {shell_test::narrow_map_path()}},
      {"a file that does not open", {shell_test::resource_dir() + "/missing.jpg"}},
      {"two images in turn", {shell_test::narrow_map_path(), shell_test::map_path()}},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    shell_test::reset();
    MapView->set_position(7000, 3000);
    for (const std::string &f : c.files) {
      display_file_path(f.c_str());
      MapView->set_position(10, 20);  // a pan in the other image
      MapView->zoom(4);
    }
    ASSERT_EQ(save_view_params(), 0);
    const std::string got = read_bytes(params_path());
    EXPECT_EQ(got.compare(0, 12, "7000 3000 2 "), 0) << got;
  }
}

// Names of the save's temporary files and what they say of their writer.
TEST(ViewParamsTemp, NameTellsTheWriter) {
  // view_params_temp_writer returns the id in a name of the form viewparam.dat.<id>.<six letters
  // or digits>, 0 for the form without an id, and -1 for anything else, including an id of 0, a
  // negative or eleven-digit id, a suffix that is not six letters or digits, and another prefix.
  struct Case {
    const char *name;
    long writer;
  } const cases[] = {
      {"viewparam.dat.4242.aB3xYz", 4242},
      {"viewparam.dat.1.000000", 1},
      {"viewparam.dat.aB3xYz", 0},
      {"viewparam.dat.123456", 0},  // mkstemp may pick six digits
      {"viewparam.dat", -1},
      {"viewparam.dat.bak", -1},
      {"viewparam.dat.4242.aB3xY", -1},
      {"viewparam.dat.4242.aB3xYz.tmp", -1},
      {"viewparam.dat.0.aB3xYz", -1},
      {"viewparam.dat.99999999999.aB3xYz", -1},
      {"viewparam.dat.-5.aB3xYz", -1},
      {"viewparam.dat.42.aB-xYz", -1},
      {"VisibleEarth.dat.42.aB3xYz", -1},
      {"xviewparam.dat.42.aB3xYz", -1},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(view_params_temp_writer(c.name), c.writer);
  }
  char temp[VIEW_PARAMS_PATH_SIZE];
  const std::string dir = shell_test::resource_dir() + "/";
  // A temporary made here must carry this process's id, so the id is read back from the created
  // name.
  const int fd = make_view_params_temp(dir.c_str(), temp, sizeof temp);
  ASSERT_GE(fd, 0);
  close(fd);
  const std::string name = std::string(temp).substr(dir.size());
  std::remove(temp);
  EXPECT_EQ(view_params_temp_writer(name.c_str()), static_cast<long>(getpid())) << name;
}

using fixture::dead_pid;

// lstat, so a link counts as present even when it points nowhere.
bool exists(const std::string &path) {
  struct stat st;
  return lstat(path.c_str(), &st) == 0;
}

// Sets a file's times `seconds` into the past.
bool make_old(const std::string &path, int seconds) {
  const time_t t = std::time(nullptr) - seconds;
  const struct timespec times[2] = {{t, 0}, {t, 0}};
  // Sets access and modification time; AT_SYMLINK_NOFOLLOW dates a link itself, not the file it
  // names.
  return utimensat(AT_FDCWD, path.c_str(), times, AT_SYMLINK_NOFOLLOW) == 0;
}

TEST(ViewParamsTemp, LeftoversWithoutTheirWritersLockGoAtOnceAndOthersStay) {
  shell_test::reset();
  const std::string dir = shell_test::resource_dir() + "/temps";
  ASSERT_EQ(mkdir(dir.c_str(), 0755), 0);
  // A save under way holds the writer's lock, whatever its process id says: one made
  // here, and one named after a process that is gone (a writer on another machine).
  char made[VIEW_PARAMS_PATH_SIZE];
  // The temporary made here is expected to keep its lock while made_fd is open, since the first
  // sweep must leave it.
  const int made_fd = make_view_params_temp((dir + "/").c_str(), made, sizeof made);
  ASSERT_GE(made_fd, 0);
  const std::string live_made = std::string(made).substr(dir.size() + 1);
  const std::string live_remote = "viewparam.dat." + std::to_string(dead_pid()) + ".aaaaaa";
  const std::string dead = "viewparam.dat." + std::to_string(dead_pid()) + ".bbbbbb";
  const std::string own = "viewparam.dat." + std::to_string(getpid()) + ".cccccc";
  const std::string old_style = "viewparam.dat.dddddd", fresh_old_style = "viewparam.dat.eeeeee";
  // A writer that died a moment ago: no age has to pass.
  const std::string fresh_dead = "viewparam.dat." + std::to_string(dead_pid()) + ".hhhhhh";
  const std::string dead_folder = "viewparam.dat." + std::to_string(dead_pid()) + ".ffffff";
  const std::string dead_link = "viewparam.dat." + std::to_string(dead_pid()) + ".gggggg";
  // viewparam.dat and viewparam.dat.bak are not temporary names and must survive every sweep.
  for (const std::string &n : {live_remote, dead, own, old_style, fresh_old_style, fresh_dead,
                               std::string("viewparam.dat"), std::string("viewparam.dat.bak")})
    ASSERT_TRUE(fixture::write_bytes(dir + "/" + n, "1 2 3"));
  const int remote_fd = open((dir + "/" + live_remote).c_str(), O_RDWR);
  ASSERT_GE(remote_fd, 0);
  // Takes the writer's lock on a file named after a gone process, the way another machine's save
  // would hold it.
  ASSERT_EQ(writer_lock_hold(remote_fd), 0);
  ASSERT_EQ(mkdir((dir + "/" + dead_folder).c_str(), 0755), 0);
  ASSERT_EQ(symlink("viewparam.dat", (dir + "/" + dead_link).c_str()), 0);
  for (const std::string &n : {live_remote, live_made, dead, own, dead_folder, dead_link})
    ASSERT_TRUE(make_old(dir + "/" + n, 2 * 60)) << n;
  // An old-style name was written without the lock; only its age says the save died.
  ASSERT_TRUE(make_old(dir + "/" + old_style, 11 * 60));
  ASSERT_TRUE(make_old(dir + "/" + fresh_old_style, 2 * 60));

  // Four go: dead and fresh_dead, which no writer locks; own, which names this process but is not
  // locked either; and old_style, eleven minutes old. The two locked files stay, fresh_old_style
  // is only two minutes old, and the folder and the link are left alone.
  EXPECT_EQ(remove_stale_view_params_temps((dir + "/").c_str()), 4);
  struct Want {
    const std::string &name;
    bool stays;
  } const want[] = {{live_made, true},   {live_remote, true},     {dead, false},
                    {own, false},        {old_style, false},      {fresh_old_style, true},
                    {fresh_dead, false}, {dead_folder, true},     {dead_link, true}};
  for (const Want &w : want) EXPECT_EQ(exists(dir + "/" + w.name), w.stays) << w.name;
  EXPECT_TRUE(exists(dir + "/viewparam.dat"));
  EXPECT_TRUE(exists(dir + "/viewparam.dat.bak"));
  // Once the writers let go, their files count as left over too.
  close(made_fd);
  close(remote_fd);
  // With both descriptors closed the locks are released, so the two remaining temporaries go as
  // well.
  EXPECT_EQ(remove_stale_view_params_temps((dir + "/").c_str()), 2);
  EXPECT_FALSE(exists(dir + "/" + live_made));
  EXPECT_FALSE(exists(dir + "/" + live_remote));
  // A folder that does not exist removes nothing and returns 0.
  EXPECT_EQ(remove_stale_view_params_temps((shell_test::resource_dir() + "/none/").c_str()), 0);
  fixture::remove_tree(dir);
}

TEST(ViewParamsTemp, LoadRemovesLeftoversInBothPlaces) {
  shell_test::reset();
  const std::string state = shell_test::state_home() + "/mundoscope/";
  ASSERT_EQ(mkdir(shell_test::state_home().c_str(), 0700), 0);
  ASSERT_EQ(mkdir(state.c_str(), 0700), 0);
  const std::string name = "viewparam.dat." + std::to_string(dead_pid()) + ".xxxxxx";
  const std::string in_bundle = shell_test::resource_dir() + "/" + name, in_state = state + name;
  ASSERT_TRUE(fixture::write_bytes(in_bundle, "1"));
  ASSERT_TRUE(fixture::write_bytes(in_state, "1"));
  ASSERT_TRUE(make_old(in_bundle, 2 * 60));
  ASSERT_TRUE(make_old(in_state, 2 * 60));
  // There is no viewparam.dat to read, but the leftovers in both the resource folder and the state
  // folder must be gone anyway.
  EXPECT_EQ(load_view_params(), 1);  // no viewparam.dat, but the leftovers go
  EXPECT_FALSE(exists(in_bundle));
  EXPECT_FALSE(exists(in_state));
  EXPECT_TRUE(stray_files().empty());
}

}  // namespace
