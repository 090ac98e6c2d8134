// The install target into a fresh prefix: the files a desktop looks for, the link in
// bin/ that resolves to the bundle, and the installed tools working together: the
// installed mundoscope-prepare fills the installed bundle and the viewer, started through
// the link, finds its map there.
#include <limits.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "fixtures.h"
#include "installed_files.h"
#include "program_runner.h"
#include "viewer_titles.h"
#include "x11util.h"

namespace {

using fixture::read_bytes;

using installed::is_file;

TEST(Install, PutsTheBundleToolsAndDesktopEntryWhereADesktopFindsThem) {
  const char *build = std::getenv("MUNDOSCOPE_BUILD_DIR");
  ASSERT_NE(build, nullptr);
  const std::string root = fixture::make_temp_dir("install");
  ASSERT_FALSE(root.empty());
  const std::string prefix = root + "/prefix";
  ASSERT_EQ(runner::run({CMAKE_COMMAND, "--install", build, "--prefix", prefix}, root + "/install.txt",
                     root + "/install-err.txt"),
            0)
      << read_bytes(root + "/install-err.txt");

  const std::string app = prefix + "/lib/mundoscope/Mundoscope.app";
  const std::string exe = app + "/Contents/Linux/mundoscope";
  EXPECT_TRUE(is_file(exe));
  EXPECT_TRUE(is_file(prefix + "/bin/mundoscope-prepare"));
  for (const char *f : installed::kShareFiles) EXPECT_TRUE(is_file(prefix + "/share/" + f)) << f;
  struct stat st;
  ASSERT_EQ(lstat((prefix + "/bin/mundoscope").c_str(), &st), 0);
  EXPECT_TRUE(S_ISLNK(st.st_mode));
  char resolved[PATH_MAX], exe_real[PATH_MAX];
  ASSERT_NE(realpath((prefix + "/bin/mundoscope").c_str(), resolved), nullptr);
  ASSERT_NE(realpath(exe.c_str(), exe_real), nullptr);
  EXPECT_STREQ(resolved, exe_real);

  const std::string desktop = read_bytes(prefix + "/share/applications/mundoscope.desktop");
  // The link named in full: a desktop's menu does not search ~/.local/bin.
  // %f: a file manager's "Open With" passes the one file chosen.
  EXPECT_NE(desktop.find("\nExec=" + prefix + "/bin/mundoscope %f\n"), std::string::npos) << desktop;
  EXPECT_NE(desktop.find("\nMimeType=image/jpeg;image/tiff;\n"), std::string::npos) << desktop;
  EXPECT_NE(desktop.find("\nTryExec=" + prefix + "/bin/mundoscope\n"), std::string::npos) << desktop;
  EXPECT_NE(desktop.find("\nIcon=mundoscope\n"), std::string::npos);
  // desktop-file-utils is among the test packages: a missing validator is a failure too.
  const std::string cmd = "desktop-file-validate '" + prefix + "/share/applications/mundoscope.desktop'";
  EXPECT_EQ(std::system(cmd.c_str()), 0);

  // The installed tool fills the installed bundle from a small map...
  const std::string source = root + "/world.jpg";
  ASSERT_TRUE(fixture::write_jpeg(source, 360, 180, fixture::pattern_rows(360)));
  ASSERT_EQ(runner::run({prefix + "/bin/mundoscope-prepare", "--quiet", source, app},
                     root + "/prepare.txt", root + "/prepare-err.txt"),
            0)
      << read_bytes(root + "/prepare-err.txt");

  // ...and the viewer, started through the link, finds it there.
  Display *d = x11::open_display();
  ASSERT_NE(d, nullptr) << "no X display";
  x11::ignore_errors();
  runner::Program viewer;
  ASSERT_TRUE(viewer.start({prefix + "/bin/mundoscope"}, root + "/stdout.txt", root + "/stderr.txt"));
  Window main;
  EXPECT_TRUE(runner::wait_window(d, fixture::kFirstTitle, 60, &main))
      << read_bytes(root + "/stderr.txt");
  char app_real[PATH_MAX];
  ASSERT_NE(realpath(app.c_str(), app_real), nullptr);
  EXPECT_EQ(read_bytes(root + "/stdout.txt"),
            std::string(app_real) + "/Contents/Resources/VisibleEarth.dat");
  EXPECT_TRUE(x11::request_close(d, main));
  EXPECT_EQ(viewer.wait_exit(30), 0) << read_bytes(root + "/stderr.txt");
  EXPECT_TRUE(is_file(app + "/Contents/Resources/viewparam.dat"));

  // Opened as a file manager does: the entry's Exec line with %f replaced by the file.
  const size_t exec_at = desktop.find("\nExec=");
  ASSERT_NE(exec_at, std::string::npos);
  std::vector<std::string> argv;
  std::string word;
  const std::string exec_line = desktop.substr(exec_at + 6, desktop.find('\n', exec_at + 1) - exec_at - 6);
  for (size_t i = 0; i <= exec_line.size(); ++i) {
    if (i == exec_line.size() || exec_line[i] == ' ') {
      if (!word.empty()) argv.push_back(word == "%f" ? source : word);
      word.clear();
    } else {
      word += exec_line[i];
    }
  }
  runner::Program opened;
  ASSERT_TRUE(opened.start(argv, root + "/stdout2.txt", root + "/stderr2.txt"));
  EXPECT_TRUE(runner::wait_window(d, "Mundoscope - world.jpg - 360 x 180 pixel - 0.2 MByte", 60, &main))
      << read_bytes(root + "/stderr2.txt");
  EXPECT_TRUE(x11::request_close(d, main));
  EXPECT_EQ(opened.wait_exit(30), 0) << read_bytes(root + "/stderr2.txt");
  XCloseDisplay(d);
  fixture::remove_tree(root);
}

}  // namespace
