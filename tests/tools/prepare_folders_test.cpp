// Where the data tool writes: without a bundle into the user's data folder (as
// XDG_DATA_HOME or HOME give it), and a bundle folder it cannot create reported with why.
#include <array>
#include <cstring>
#include <set>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "prepare.h"
#include "prepare_fixture.h"
#include "prepare_test_util.h"
#include "process_env.h"

namespace {

using prep::JPEG_MARKERS_1;
using prep::PrepareTest;
using prep::TIFF_STRIPS;
using prep::write_full_size;

// HOME points into the test's folder, so the expected data folders lie below it and the run writes
// nothing into the real home.
TEST_F(PrepareTest, WithoutABundleWritesToTheUsersDataFolder) {
  const std::string source = write_full_size(dir_, JPEG_MARKERS_1);
  fixture::ScopedEnv home("HOME", path("home").c_str());
  fixture::ScopedEnv xdg("XDG_DATA_HOME", nullptr);  // each case sets its own
  struct Case {
    const char *name;
    std::string xdg;  // empty: unset
    std::string folder;
  };
  const std::vector<Case> cases = {
      {"XDG_DATA_HOME set", path("xdg"), path("xdg/mundoscope/")},
      {"XDG_DATA_HOME unset", "", path("home/.local/share/mundoscope/")},
      {"XDG_DATA_HOME relative, so ignored", "data/home", path("home/.local/share/mundoscope/")},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    // Each case starts with no home folder, so the listing below shows only what that case wrote.
    fixture::remove_tree(path("home"));
    // An empty xdg string in a case means the variable is unset, not set to the empty string.
    if (c.xdg.empty()) unsetenv("XDG_DATA_HOME");
    else setenv("XDG_DATA_HOME", c.xdg.c_str(), 1);
    PrepareOptions opt = small_options();
    PrepareReport report;
    PrepareError err;
    prepare_error_clear(&err);
    const char *src = source.c_str();
    // No bundle path, so where the maps go depends only on XDG_DATA_HOME and HOME; the report
    // gives that folder, with a trailing slash.
    EXPECT_EQ(prepare_maps(&src, 1, 1, nullptr, &opt, &report, &err), 0) << err.text;
    EXPECT_EQ(std::string(report.dir), c.folder);
    // Exactly the full map and its overview, with nothing else in the folder.
    EXPECT_EQ(prep::list_dir(c.folder), (std::set<std::string>{"VisibleEarth.dat", "VisibleEarth_25.dat"}));
  }
}

// A regular file stands in the way in the first two cases, so creating the folder fails with the
// system's "Not a directory" text; the /proc case checks only for the tool's own wording.
TEST_F(PrepareTest, ReportsAFolderItCannotCreate) {
  const std::string source = write_full_size(dir_, TIFF_STRIPS);
  ASSERT_TRUE(fixture::write_bytes(path("plain-file"), "x"));
  struct Case {
    const char *name;
    std::string bundle;
    const char *reason;
  };
  const std::array<Case, 3> cases = {{
      {"below a file", path("plain-file/Test.app"), "Not a directory"},
      {"the bundle is a file", path("plain-file"), "Not a directory"},
      {"below /proc", "/proc/no-such/Test.app", "cannot create folder"},
  }};
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    PrepareOptions opt = small_options();
    PrepareReport report;
    PrepareError err;
    prepare_error_clear(&err);
    // A status of 1 means refused, and the reason must appear somewhere in the error text.
    EXPECT_EQ(prepare_bundle(source.c_str(), c.bundle.c_str(), &opt, &report, &err), 1);
    EXPECT_NE(std::strstr(err.text, c.reason), nullptr) << err.text;
  }
}

}  // namespace
