// The real viewer in temporary bundles under the test's own X server, and the signals a
// session sends: SIGTERM, SIGINT and SIGHUP of a logout end the run with the view saved
// and the save's leftovers handled as a save does (a dead writer's removed, a live one's
// kept); SIGHUP ignored at start (nohup) stays ignored.
#include "program_test.h"  // first: GoogleTest before the X headers

#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstring>
#include <ctime>
#include <string>
#include <vector>

#include "fixtures.h"
#include "process_env.h"
#include "program_maps.h"
#include "program_runner.h"
#include "view_file.h"
#include "viewer_titles.h"
#include "writer_lock.h"
#include "x11util.h"

namespace {

using fixture::dead_pid;
using fixture::kFirstTitle;
using fixture::params_values;
using runner::kViewH;
using runner::kViewW;
using runner::make_bundle_with_maps;
using runner::wait_for;

using ProgramSignals = runner::ProgramTest;

// Names in a folder that look like temporary files of viewparam.dat's save.
std::vector<std::string> temp_files(const std::string &dir) {
  std::vector<std::string> out;
  if (DIR *d = opendir(dir.c_str())) {
    while (const dirent *e = readdir(d))
      if (std::string(e->d_name).rfind("viewparam.dat.", 0) == 0) out.push_back(e->d_name);
    closedir(d);
  }
  return out;
}

TEST_F(ProgramSignals, LogoutSignalsEndTheRunAndSaveTheView) {
  for (int sig : {SIGTERM, SIGINT, SIGHUP}) {
    SCOPED_TRACE(strsignal(sig));
    runner::Bundle b;
    ASSERT_TRUE(make_bundle_with_maps(&b, true, true));
    // Leftovers of earlier saves: one whose writer has died, one whose writer still
    // holds its lock on it (as a save under way does).
    const std::string dead = "viewparam.dat." + std::to_string(dead_pid()) + ".aaaaaa";
    const std::string live = "viewparam.dat." + std::to_string(getpid()) + ".bbbbbb";
    for (const std::string &n : {dead, live}) {
      ASSERT_TRUE(fixture::write_bytes(b.resources() + n, "1 2 3"));
      const time_t t = std::time(nullptr) - 120;  // a save is long over by then
      const struct timespec times[2] = {{t, 0}, {t, 0}};
      ASSERT_EQ(0, utimensat(AT_FDCWD, (b.resources() + n).c_str(), times, 0));
    }
    const int live_fd = open((b.resources() + live).c_str(), O_RDWR | O_CLOEXEC);
    ASSERT_GE(live_fd, 0);
    ASSERT_EQ(0, writer_lock_hold(live_fd));

    runner::Program run;
    ASSERT_TRUE(start(&run, b, {b.exe()}));
    const Window main = wait_window(kFirstTitle);
    ASSERT_NE(0u, main) << run.err();
    EXPECT_EQ((std::vector<std::string>{live}), temp_files(b.resources()));
    // While the Information window is still up.
    ASSERT_EQ(0, kill(run.pid(), sig));
    EXPECT_EQ(0, run.wait_exit(20)) << run.err();
    EXPECT_TRUE(x11::find_by_name(display_, kFirstTitle).empty());
    const std::vector<long> saved = params_values(fixture::read_bytes(b.resources() + "viewparam.dat"));
    ASSERT_EQ(10u, saved.size());
    // The first view and the window as it was built.
    EXPECT_EQ((std::vector<long>{10300, 1358, 3}), std::vector<long>(saved.begin(), saved.begin() + 3));
    EXPECT_EQ(629, saved[5]);
    EXPECT_EQ(574, saved[6]);
    EXPECT_EQ((std::vector<std::string>{live}), temp_files(b.resources()));
    close(live_fd);
  }
}

TEST_F(ProgramSignals, HangupIgnoredAtStartStaysIgnored) {
  runner::Bundle b;
  ASSERT_TRUE(make_bundle_with_maps(&b, true, true));
  runner::Program run;
  // nohup starts the program with SIGHUP ignored, and it must keep running through one.
  ASSERT_TRUE(start(&run, b, {"/usr/bin/nohup", b.exe()}));
  const Window main = wait_window(kFirstTitle);
  ASSERT_NE(0u, main) << run.err();
  ASSERT_TRUE(wait_for([&] { return others({main}).empty(); }, 10));  // Information gone
  ASSERT_EQ(0, kill(run.pid(), SIGHUP));
  // A pan made after the signal still ends in its read-out: the program went on.
  int wx, wy, ww, wh;
  ASSERT_TRUE(x11::geometry(display_, main, &wx, &wy, &ww, &wh));
  const int cx = wx + 1 + kViewW / 2, cy = wy + 1 + kViewH / 2;
  ASSERT_TRUE(runner::drag(cx, cy, cx + 40, cy + 30));
  std::string name;
  EXPECT_TRUE(runner::wait_name(
      display_, main, [](const std::string &n) { return n.rfind("Mundoscope by Haldrick", 0) == 0; },
      10, &name))
      << name;
  EXPECT_TRUE(run.running());
  ASSERT_TRUE(x11::request_close(display_, main));
  EXPECT_EQ(0, run.wait_exit(20)) << run.err();
}

}  // namespace
