// The Debian packages, made by CPack from this build: mundoscope (the programs) and
// mundoscope-data (the demo map, for all architectures). lintian --pedantic's verdict, the
// fields and owners dpkg sees, the installed desktop entry, AppStream file and manual
// pages checked by their own tools, and the viewer unpacked from them into a temporary
// root with `dpkg-deb -x`, run there as an ordinary user would run the installed one: it
// finds the demo map through XDG_DATA_DIRS, shows it, and keeps the view out of the
// read-only tree. Run as root, the same tree is laid over /usr in a mount namespace of
// its own, so the viewer runs as really installed; whatever it wrote under /usr would
// land in the overlay's upper folder, which must stay empty.
#include <gtest/gtest.h>  // before the X headers, whose macros clash with its names

#include <dirent.h>
#include <limits.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <sstream>
#include <string>
#include <vector>

#include "fixtures.h"
#include "image_source.h"
#include "installed_files.h"
#include "program_runner.h"
#include "viewer_titles.h"
#include "x11util.h"

namespace {

using fixture::read_bytes;
using runner::wait_for;

using fixture::kFirstTitle;
const int kViewW = 627, kViewH = 572;
// An ordinary user's ids (nobody, nogroup) for running the unpacked viewer when the test
// runs as root, whom no file mode stops from writing.
const char *kUserId = "65534";

using installed::is_file;

// The one file in `dir` whose name starts with `prefix` and ends with `suffix`; empty
// when there is not exactly one.
std::string only_file(const std::string &dir, const std::string &prefix, const std::string &suffix) {
  std::vector<std::string> found;
  if (DIR *d = opendir(dir.c_str())) {
    while (dirent *e = readdir(d)) {
      const std::string name = e->d_name;
      if (name.size() > prefix.size() + suffix.size() && name.compare(0, prefix.size(), prefix) == 0 &&
          name.compare(name.size() - suffix.size(), suffix.size(), suffix) == 0)
        found.push_back(dir + "/" + name);
    }
    closedir(d);
  }
  return found.size() == 1 ? found[0] : std::string();
}

// RGB of a map file's pixel, read through the image source as the viewer reads it.
std::vector<int> map_pixel(const std::string &path, int x, int y) {
  ImageSource *src = image_source_open(path.c_str());
  if (!src) return {};
  std::vector<int> px;
  const uint8_t *row = image_source_fetch_row(src, y, y, y + 1);
  if (row) px = {row[x * 3], row[x * 3 + 1], row[x * 3 + 2]};
  image_source_close(src);
  return px;
}

class Package : public ::testing::Test {
 protected:
  // One package for all tests of this binary: made once, unpacked once.
  static void SetUpTestSuite() {
    const char *build = std::getenv("MUNDOSCOPE_BUILD_DIR");
    if (!build) return;
    dir_ = fixture::make_temp_dir("package");
    if (dir_.empty()) return;
    chmod(dir_.c_str(), 0755);  // the unpacked viewer runs as another user
    cpack_status_ = runner::run({CPACK_COMMAND, "-G", "DEB", "-B", dir_ + "/out", "--config",
                                 std::string(build) + "/CPackConfig.cmake"},
                                dir_ + "/cpack.txt", dir_ + "/cpack-err.txt");
    deb_ = only_file(dir_ + "/out", "mundoscope_", ".deb");
    data_deb_ = only_file(dir_ + "/out", "mundoscope-data_", "_all.deb");
    root_ = dir_ + "/root";
    unpack_status_ = 0;
    for (const std::string &deb : {deb_, data_deb_})
      if (!deb.empty() && unpack_status_ == 0)
        unpack_status_ = runner::run({"/usr/bin/dpkg-deb", "-x", deb, root_}, dir_ + "/x.txt",
                                     dir_ + "/x-err.txt");
  }
  static void TearDownTestSuite() {
    // Writable again, so that a run not as root can remove what it unpacked.
    if (!root_.empty() && std::system(("chmod -R u+w '" + root_ + "'").c_str()) != 0)
      std::fprintf(stderr, "could not make %s writable again\n", root_.c_str());
    fixture::remove_tree(dir_);
  }
  void SetUp() override {
    ASSERT_FALSE(dir_.empty()) << "MUNDOSCOPE_BUILD_DIR unset or no temporary folder";
    ASSERT_EQ(0, cpack_status_) << read_bytes(dir_ + "/cpack.txt") << read_bytes(dir_ + "/cpack-err.txt");
    ASSERT_FALSE(deb_.empty()) << "no single mundoscope_*.deb in " << dir_ << "/out";
    ASSERT_FALSE(data_deb_.empty()) << "no single mundoscope-data_*_all.deb in " << dir_ << "/out";
    ASSERT_EQ(0, unpack_status_) << read_bytes(dir_ + "/x-err.txt");
  }

  // Runs a command to its end; its exit status, with standard output in *out and
  // standard error in *err.
  int run(const std::vector<std::string> &argv, std::string *out, std::string *err = nullptr) {
    const int status = runner::run(argv, dir_ + "/cmd-out.txt", dir_ + "/cmd-err.txt");
    *out = read_bytes(dir_ + "/cmd-out.txt");
    if (err) *err = read_bytes(dir_ + "/cmd-err.txt");
    return status;
  }

  static std::string dir_, deb_, data_deb_, root_;
  static int cpack_status_, unpack_status_;
};

std::string Package::dir_, Package::deb_, Package::data_deb_, Package::root_;
int Package::cpack_status_ = -1, Package::unpack_status_ = -1;

// Every tag, down to the pedantic ones, counts; the overrides shipped say why a tag is
// wrong for these packages.
TEST_F(Package, LintianPedanticFindsNothing) {
  std::string out, err;
  EXPECT_EQ(0, run({"/usr/bin/lintian", "--pedantic", "--display-info", "--fail-on", "error,warning,info,pedantic", deb_,
                    data_deb_},
                   &out, &err))
      << out << err;
  EXPECT_EQ("", out);
}

TEST_F(Package, ControlFieldsAndRootOwnedFiles) {
  std::string info, contents;
  ASSERT_EQ(0, run({"/usr/bin/dpkg-deb", "--info", deb_}, &info));
  EXPECT_NE(std::string::npos, info.find("\n Package: mundoscope\n")) << info;
  EXPECT_NE(std::string::npos, info.find("\n Version: 1.0-1\n")) << info;
  // Read from the binaries by dpkg-shlibdeps, not written by hand.
  const size_t depends = info.find("\n Depends: ");
  ASSERT_NE(std::string::npos, depends) << info;
  const std::string line = info.substr(depends, info.find('\n', depends + 1) - depends);
  for (const char *lib : {"libfltk1.3", "libtiff", "libjpeg62-turbo", "libc6"})
    EXPECT_NE(std::string::npos, line.find(lib)) << lib << " in" << line;
  // The demo map of this very version, and a font of Times' widths for the Information window.
  EXPECT_NE(std::string::npos, line.find("mundoscope-data (= 1.0-1)")) << line;
  EXPECT_NE(std::string::npos, line.find("fonts-liberation | fonts-texgyre | fonts-urw-base35")) << line;
  EXPECT_NE(std::string::npos, info.find("\n Recommends: hicolor-icon-theme\n")) << info;
  std::string arch;
  ASSERT_EQ(0, run({"/usr/bin/dpkg", "--print-architecture"}, &arch));
  EXPECT_NE(std::string::npos, info.find("\n Architecture: " + arch)) << info;

  std::string data_info;
  ASSERT_EQ(0, run({"/usr/bin/dpkg-deb", "--info", data_deb_}, &data_info));
  EXPECT_NE(std::string::npos, data_info.find("\n Package: mundoscope-data\n")) << data_info;
  EXPECT_NE(std::string::npos, data_info.find("\n Architecture: all\n")) << data_info;
  EXPECT_NE(std::string::npos, data_info.find("\n Version: 1.0-1\n")) << data_info;
  EXPECT_EQ(std::string::npos, data_info.find("\n Depends:")) << data_info;

  // Each file in one package: the map and its documents in the data package alone.
  for (const std::string &deb : {deb_, data_deb_}) {
    SCOPED_TRACE(deb);
    const bool data = deb == data_deb_;
    ASSERT_EQ(0, run({"/usr/bin/dpkg-deb", "--contents", deb}, &contents));
    std::istringstream lines(contents);
    int entries = 0;
    for (std::string l; std::getline(lines, l); ++entries) {
      std::istringstream fields(l);
      std::string mode, owner, size, date, time, path;
      fields >> mode >> owner >> size >> date >> time >> path;
      EXPECT_EQ("root/root", owner) << l;
      EXPECT_TRUE(mode[0] == 'l' || (mode.compare(5, 1, "w") != 0 && mode.compare(8, 1, "w") != 0))
          << "writable by others: " << l;
      const bool map_file = path.rfind("./usr/share/mundoscope/", 0) == 0 && mode[0] != 'd';
      const bool data_doc = (path.rfind("./usr/share/doc/mundoscope-data/", 0) == 0 ||
                             path == "./usr/share/lintian/overrides/mundoscope-data") &&
                            mode[0] != 'd';
      if (data) {
        EXPECT_TRUE(mode[0] == 'd' || map_file || data_doc) << l;
      } else {
        EXPECT_FALSE(map_file || data_doc) << l;
      }
    }
    EXPECT_GT(entries, data ? 8 : 20);
  }
}

TEST_F(Package, DesktopEntryAppStreamAndManualPagesPassTheirTools) {
  const std::string share = root_ + "/usr/share";
  const std::string desktop = share + "/applications/mundoscope.desktop";
  const std::string text = read_bytes(desktop);
  // Absolute: a desktop's menu does not search the user's PATH.
  EXPECT_NE(std::string::npos, text.find("\nExec=/usr/bin/mundoscope %f\n")) << text;
  EXPECT_NE(std::string::npos, text.find("\nMimeType=image/jpeg;image/tiff;\n")) << text;
  EXPECT_NE(std::string::npos, text.find("\nTryExec=/usr/bin/mundoscope\n")) << text;
  EXPECT_NE(std::string::npos, text.find("\nIcon=mundoscope\n")) << text;
  std::string out, err;
  EXPECT_EQ(0, run({"/usr/bin/desktop-file-validate", desktop}, &out, &err)) << out << err;
  EXPECT_EQ("", out + err);

  const std::string metainfo = share + "/metainfo/org.example.mundoscope.metainfo.xml";
  EXPECT_EQ(0, run({"/usr/bin/appstreamcli", "validate", "--no-net", "--pedantic", metainfo}, &out, &err))
      << out << err;
  EXPECT_NE(std::string::npos, read_bytes(metainfo).find(">mundoscope.desktop</launchable>"));

  for (const char *page : {"mundoscope", "mundoscope-prepare"}) {
    SCOPED_TRACE(page);
    const std::string file = share + "/man/man1/" + page + ".1.gz";
    ASSERT_TRUE(is_file(file));
    EXPECT_EQ(0, run({"/usr/bin/env", "MANWIDTH=80", "/usr/bin/man", "--warnings", "-l", file}, &out, &err))
        << err;
    EXPECT_EQ("", err);  // groff's warnings
    EXPECT_NE(std::string::npos, out.find("NAME")) << out;
    EXPECT_NE(std::string::npos, out.find("SYNOPSIS")) << out;
    EXPECT_NE(std::string::npos, out.find(std::string(page) + " ")) << out;
  }
  EXPECT_TRUE(is_file(share + "/doc/mundoscope/copyright"));
  EXPECT_TRUE(is_file(share + "/doc/mundoscope/changelog.Debian.gz"));
  EXPECT_TRUE(is_file(share + "/doc/mundoscope-data/copyright"));
  EXPECT_TRUE(is_file(share + "/doc/mundoscope-data/changelog.Debian.gz"));
  for (const char *f : installed::kShareFiles) EXPECT_TRUE(is_file(share + "/" + f)) << f;
}

TEST_F(Package, UnpackedViewerShowsTheDemoMapAndKeepsTheViewOutOfTheReadOnlyTree) {
  char real[PATH_MAX];
  ASSERT_NE(nullptr, realpath(root_.c_str(), real));
  const std::string root = real;
  const std::string maps = root + "/usr/share/mundoscope/";
  ASSERT_TRUE(is_file(maps + "VisibleEarth.dat"));
  ASSERT_TRUE(is_file(maps + "VisibleEarth_25.dat"));
  // The bundle is installed without maps of its own.
  EXPECT_FALSE(is_file(root + "/usr/lib/mundoscope/Mundoscope.app/Contents/Resources/VisibleEarth.dat"));

  // Read-only for the user running the viewer: no write bits for a user's own run, and
  // another user than root (whom modes do not stop) when the test runs as root.
  ASSERT_EQ(0, std::system(("chmod -R a-w '" + root + "/usr'").c_str()));
  const std::string state = dir_ + "/state", data_home = dir_ + "/data-home", home = dir_ + "/home";
  for (const std::string &d : {state, home}) {
    ASSERT_EQ(0, mkdir(d.c_str(), 0755));
    if (geteuid() == 0) {
      ASSERT_EQ(0, chown(d.c_str(), 65534, 65534));
    }
  }
  std::vector<std::string> argv = {"/usr/bin/env", "XDG_DATA_DIRS=" + root + "/usr/share",
                                   "XDG_DATA_HOME=" + data_home, "XDG_STATE_HOME=" + state,
                                   "HOME=" + home};
  if (geteuid() == 0)
    argv.insert(argv.end(), {"/usr/bin/setpriv", std::string("--reuid=") + kUserId,
                             std::string("--regid=") + kUserId, "--clear-groups"});
  argv.push_back(root + "/usr/bin/mundoscope");

  Display *d = x11::open_display();
  ASSERT_NE(nullptr, d) << "no X display";
  x11::ignore_errors();
  runner::Program viewer;
  ASSERT_TRUE(viewer.start(argv, dir_ + "/stdout.txt", dir_ + "/stderr.txt"));
  Window main = 0;
  ASSERT_TRUE(runner::wait_window(d, kFirstTitle, 60, &main)) << viewer.err();
  EXPECT_EQ(maps + "VisibleEarth.dat", viewer.out());
  // The Information window covers the middle of the map for its three seconds.
  ASSERT_TRUE(runner::wait_gone(d, "Information", 20));

  // The first view, level 3 at 10300, 1358, is drawn from the overview at 2536, 304.
  int wx, wy, ww, wh;
  ASSERT_TRUE(x11::geometry(d, main, &wx, &wy, &ww, &wh));
  const int cx = kViewW / 2, cy = kViewH / 2;
  const std::vector<int> want = map_pixel(maps + "VisibleEarth_25.dat", 2536 + cx, 304 + cy);
  ASSERT_EQ(3u, want.size());
  std::vector<int> shown = {-1, -1, -1};
  EXPECT_TRUE(wait_for(
      [&] {
        std::vector<uint8_t> p;
        if (!x11::grab_screen(d, wx + 1 + cx, wy + 1 + cy, 1, 1, &p)) return false;
        shown = {p[0], p[1], p[2]};
        return shown == want;
      },
      20))
      << "centre pixel " << shown[0] << "," << shown[1] << "," << shown[2] << " instead of "
      << want[0] << "," << want[1] << "," << want[2];
  EXPECT_TRUE(runner::save_shot(d, {wx, wy, ww, wh}, "mundoscope-package"));

  ASSERT_TRUE(x11::request_close(d, main));
  EXPECT_EQ(0, viewer.wait_exit(30)) << viewer.err();
  XCloseDisplay(d);
  EXPECT_FALSE(is_file(maps + "viewparam.dat"));
  // The view goes to the user's state folder when the map's folder is read-only.
  EXPECT_TRUE(is_file(state + "/mundoscope/viewparam.dat")) << viewer.err();
}

// The installed programs as Debian builds them: stripped of the compiler's comments and
// notes, linked to bind every symbol at start behind read-only relocations.
TEST_F(Package, ProgramsCarryNoCommentsAndBindAtStart) {
  for (const char *exe : {"/usr/lib/mundoscope/Mundoscope.app/Contents/Linux/mundoscope",
                          "/usr/bin/mundoscope-prepare"}) {
    SCOPED_TRACE(exe);
    std::string sections, dynamic, headers;
    ASSERT_EQ(0, run({"/usr/bin/readelf", "--wide", "--section-headers", root_ + exe}, &sections));
    EXPECT_EQ(std::string::npos, sections.find(" .comment ")) << sections;
    EXPECT_EQ(std::string::npos, sections.find(" .note ")) << sections;
    EXPECT_EQ(std::string::npos, sections.find(" .symtab ")) << sections;
    ASSERT_EQ(0, run({"/usr/bin/readelf", "--wide", "--dynamic", root_ + exe}, &dynamic));
    EXPECT_NE(std::string::npos, dynamic.find("BIND_NOW")) << dynamic;
    ASSERT_EQ(0, run({"/usr/bin/readelf", "--wide", "--program-headers", root_ + exe}, &headers));
    EXPECT_NE(std::string::npos, headers.find("GNU_RELRO")) << headers;
  }
}

// Files and folders under `dir`, recursively (not `dir` itself).
std::vector<std::string> tree_entries(const std::string &dir) {
  std::vector<std::string> out;
  if (DIR *d = opendir(dir.c_str())) {
    while (dirent *e = readdir(d)) {
      const std::string name = e->d_name;
      if (name == "." || name == "..") continue;
      out.push_back(dir + "/" + name);
      if (e->d_type == DT_DIR)
        for (const std::string &sub : tree_entries(dir + "/" + name)) out.push_back(sub);
    }
    closedir(d);
  }
  return out;
}

// Root runs the viewer installed at /usr on a map-sized JPEG given as FILE: it opens it,
// and neither its view nor anything else goes under /usr, however writable /usr is for
// root; the view goes to root's state folder. The packages' tree lies over the system's
// /usr in a private mount namespace, so the system itself is never touched.
TEST_F(Package, RootRunsTheInstalledViewerWithoutWritingUnderUsr) {
  if (geteuid() != 0) GTEST_SKIP() << "only root can lay the package over /usr";
  const std::string upper = dir_ + "/usr-writes", work = dir_ + "/usr-work", home = dir_ + "/root-home";
  for (const std::string &d : {upper, work, home}) ASSERT_EQ(0, mkdir(d.c_str(), 0700)) << d;
  const std::string image = dir_ + "/world-21600.jpg";
  ASSERT_TRUE(fixture::write_jpeg(image, 21600, 10800, fixture::flat_rows(21600, 20, 90, 160)));
  char real[PATH_MAX];
  ASSERT_NE(nullptr, realpath(root_.c_str(), real));
  const std::string mount = "mount -t overlay overlay -o lowerdir=" + std::string(real) +
                            "/usr:/usr,upperdir=" + upper + ",workdir=" + work + " /usr && exec \"$@\"";
  std::vector<std::string> argv = {"/usr/bin/unshare", "--mount", "--propagation", "private", "/bin/sh",
                                   "-c", mount, "sh", "/usr/bin/env", "-u", "XDG_STATE_HOME",
                                   "-u", "XDG_DATA_HOME", "HOME=" + home, "XDG_DATA_DIRS=/usr/share",
                                   "/usr/bin/mundoscope", image};
  Display *d = x11::open_display();
  ASSERT_NE(nullptr, d) << "no X display";
  x11::ignore_errors();
  runner::Program viewer;
  ASSERT_TRUE(viewer.start(argv, dir_ + "/root-stdout.txt", dir_ + "/root-stderr.txt"));
  Window main = 0;
  ASSERT_TRUE(runner::wait_window(d, "Mundoscope - world-21600.jpg - 21600 x 10800 pixel - 667.4 MByte",
                                  60, &main))
      << viewer.err();
  EXPECT_EQ("/usr/share/mundoscope/VisibleEarth.dat", viewer.out());
  ASSERT_TRUE(x11::request_close(d, main));
  EXPECT_EQ(0, viewer.wait_exit(30)) << viewer.err();
  XCloseDisplay(d);
  EXPECT_EQ(std::vector<std::string>(), tree_entries(upper));
  // The demo map's first view, kept while the image was shown.
  EXPECT_EQ(0u, fixture::read_bytes(home + "/.local/state/mundoscope/viewparam.dat").find("10300 1358 3 "))
      << fixture::read_bytes(home + "/.local/state/mundoscope/viewparam.dat");
}

}  // namespace
