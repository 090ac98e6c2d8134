// The bundle folder found from the executable's path, the search of the XDG data folders
// after it, and ResourceDir formed from them.
#include <climits>
#include <cstdlib>
#include <cstring>
#include <string>

#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "fixtures.h"
#include "program.h"
#include "resource_dir.h"

namespace {

struct BundleCase {
  const char *exe;
  int status;
  const char *bundle;
};

TEST(BundlePath, FolderAboveContentsOrTheExecutablesOwnFolder) {
  const BundleCase cases[] = {
      {"/opt/Mundoscope.app/Contents/Linux/mundoscope", 0, "/opt/Mundoscope.app"},
      {"/home/u/a b/M.app/Contents/MacOS/mundoscope", 0, "/home/u/a b/M.app"},
      {"/Contents/Linux/mundoscope", 0, ""},           // the bundle is the root folder
      {"/usr/bin/mundoscope", 0, "/usr/bin"},          // no bundle: own folder
      {"/mundoscope", 0, ""},
      {"/Linux/mundoscope", 0, "/Linux"},
      {"/x/Contents/mundoscope", 0, "/x/Contents"},    // executable's folder is Contents itself
      {"/x/MyContents/Linux/m", 0, "/x/MyContents/Linux"},
      {"/x/contents/Linux/m", 0, "/x/contents/Linux"},
      {"/x/Contents2/Linux/m", 0, "/x/Contents2/Linux"},
      {"/a/Contents/b/Contents/Linux/m", 0, "/a/Contents/b"},
      {"relative/Contents/Linux/m", 1, ""},
      {"", 1, ""},
  };
  for (const BundleCase &c : cases) {
    SCOPED_TRACE(c.exe);
    char out[64] = "garbage";
    EXPECT_EQ(c.status, bundle_path_for_executable(c.exe, out, sizeof out));
    EXPECT_STREQ(c.bundle, out);
  }
}

TEST(BundlePath, ResultThatDoesNotFitIsRefusedWithoutOverflow) {
  const char *exe = "/abcdefgh/Contents/Linux/m";  // bundle "/abcdefgh": 9 characters
  char out[16];
  std::memset(out, 'z', sizeof out);
  EXPECT_EQ(0, bundle_path_for_executable(exe, out, 10));  // 9 + NUL fits exactly
  EXPECT_STREQ("/abcdefgh", out);
  std::memset(out, 'z', sizeof out);
  EXPECT_EQ(1, bundle_path_for_executable(exe, out, 9));
  EXPECT_EQ('\0', out[0]);
  EXPECT_EQ('z', out[9]);  // nothing written past the given size
  EXPECT_EQ(1, bundle_path_for_executable(exe, out, 0));
  EXPECT_EQ('z', out[1]);
}

TEST(LocateResources, NamesContentsResourcesBesideThisExecutable) {
  // This test binary does not lie in a bundle, so its own folder is taken as the bundle.
  char exe[PATH_MAX];
  const ssize_t n = readlink("/proc/self/exe", exe, sizeof exe - 1);
  ASSERT_GT(n, 0);
  exe[n] = '\0';
  const std::string path(exe);
  const std::string expected = path.substr(0, path.rfind('/')) + "/Contents/Resources/";
  // No XDG data folder holds a map, whatever this machine has installed.
  const std::string empty = fixture::make_temp_dir("xdg-empty");
  ASSERT_FALSE(empty.empty());
  setenv("XDG_DATA_HOME", empty.c_str(), 1);
  setenv("XDG_DATA_DIRS", empty.c_str(), 1);
  std::strcpy(ResourceDir, "stale");
  locate_resources();
  EXPECT_EQ(expected, std::string(ResourceDir));
  fixture::remove_tree(empty);
}

// Folders under a temporary root, some holding a map; paths end in "/".
class DataFolders : public ::testing::Test {
 protected:
  void SetUp() override {
    root_ = fixture::make_temp_dir("xdg");
    ASSERT_FALSE(root_.empty());
    for (const char *d : {"/bundle", "/bundle-empty", "/home", "/home/.local", "/home/.local/share",
                          "/home/.local/share/mundoscope", "/dh", "/dh/mundoscope", "/d1", "/d2",
                          "/d2/mundoscope", "/d3", "/d3/mundoscope", "/dirmap", "/dirmap/mundoscope",
                          "/dirmap/mundoscope/VisibleEarth.dat", "/d1/mundoscope"})
      ASSERT_EQ(0, mkdir((root_ + d).c_str(), 0755)) << d;
    // d1/mundoscope holds only the overview: not enough.
    for (const char *f : {"/bundle/VisibleEarth.dat", "/home/.local/share/mundoscope/VisibleEarth.dat",
                          "/dh/mundoscope/VisibleEarth.dat", "/d2/mundoscope/VisibleEarth.dat",
                          "/d3/mundoscope/VisibleEarth.dat", "/d1/mundoscope/VisibleEarth_25.dat"})
      ASSERT_TRUE(fixture::write_bytes(root_ + f, "map")) << f;
  }
  void TearDown() override { fixture::remove_tree(root_); }
  std::string root_;
};

const char *const kUnset = "<unset>";

TEST_F(DataFolders, FirstFolderHoldingTheMapBundleThenDataHomeThenDataDirs) {
  struct Case {
    const char *bundle, *data_home, *home, *data_dirs;  // relative to the root, except
                                                        // kUnset and values not starting "/"
    int where;
    const char *expected;
  };
  const Case cases[] = {
      {"/bundle/", "/dh", "/home", "/d2", 0, "/bundle/"},
      {"/bundle-empty/", "/dh", "/home", "/d2", 1, "/dh/mundoscope/"},
      {"/bundle-empty/", "/dh/", "/home", "/d2", 1, "/dh/mundoscope/"},
      // Without XDG_DATA_HOME (unset, empty or relative): ~/.local/share.
      {"/bundle-empty/", kUnset, "/home", "/d2", 1, "/home/.local/share/mundoscope/"},
      {"/bundle-empty/", "", "/home", "/d2", 1, "/home/.local/share/mundoscope/"},
      {"/bundle-empty/", "dh", "/home", "/d2", 1, "/home/.local/share/mundoscope/"},
      // XDG_DATA_HOME set without a map: HOME is not searched.
      {"/bundle-empty/", "/d1", "/home", "/d1:/d2:/d3", 2, "/d2/mundoscope/"},
      {"/bundle-empty/", "/d1", kUnset, "/d3/:/d2", 2, "/d3/mundoscope/"},
      // Empty and relative entries are passed over, so is a folder of the map's name.
      {"/bundle-empty/", "/d1", "/d1", "::d2:/dirmap:/d3", 2, "/d3/mundoscope/"},
      // None has it: the bundle's own folder, for the missing-map alert.
      {"/bundle-empty/", "/d1", "/d1", "/d1:/dirmap", 3, "/bundle-empty/"},
      {"/bundle-empty/", kUnset, kUnset, "/nowhere", 3, "/bundle-empty/"},
  };
  auto abs = [&](const char *v) {
    return v == kUnset ? std::string() : (v[0] == '/' ? root_ : std::string()) + v;
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(std::string(c.data_home) + " | " + c.home + " | " + c.data_dirs);
    std::string dirs;  // each absolute entry under the root
    for (const char *p = c.data_dirs; *p;) {
      const char *end = std::strchr(p, ':');
      const std::string entry(p, end ? end - p : std::strlen(p));
      dirs += (entry.size() && entry[0] == '/' ? root_ : std::string()) + entry;
      if (!end) break;
      dirs += ':';
      p = end + 1;
    }
    const std::string bundle = abs(c.bundle), data_home = abs(c.data_home), home = abs(c.home);
    char out[RESOURCE_DIR_SIZE] = "garbage";
    EXPECT_EQ(c.where, choose_resource_dir(bundle.c_str(), c.data_home == kUnset ? nullptr : data_home.c_str(),
                                           c.home == kUnset ? nullptr : home.c_str(), dirs.c_str(),
                                           out, sizeof out));
    EXPECT_EQ(root_ + c.expected, std::string(out));
  }
}

TEST_F(DataFolders, CandidateTooLongForTheResultIsPassedOver) {
  const std::string bundle = root_ + "/bundle-empty/";
  const std::string data_home = root_ + "/dh";
  // Room for the bundle's folder but not for ".../dh/mundoscope/".
  std::string out(bundle.size() + 2, 'z');
  EXPECT_EQ(3, choose_resource_dir(bundle.c_str(), data_home.c_str(), nullptr,
                                   "/nowhere", &out[0], bundle.size() + 1));
  EXPECT_EQ(bundle, std::string(out.c_str()));
  EXPECT_EQ('z', out[bundle.size() + 1]);
  char big[RESOURCE_DIR_SIZE];
  EXPECT_EQ(1, choose_resource_dir(bundle.c_str(), data_home.c_str(), nullptr, "/nowhere", big,
                                   sizeof big));
  EXPECT_EQ(data_home + "/mundoscope/", std::string(big));
}

}  // namespace
