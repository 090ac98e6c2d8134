/*
 * Runs the real viewer from tests and watches it from outside. copy_bundle lays out a bundle
 * folder around a copied executable, Bundle owns that folder, and Program spawns a child with its
 * standard output and error sent to files. Every wait, whether for an exit, a window, a name or a
 * geometry, goes through wait_for, which polls a predicate until a deadline on the steady clock.
 * Pointer and keys reach the X server through xdotool commands run by std::system, and pixels come
 * back through the x11 helpers. Program::pid_ stays nonzero while a child is held; running() reaps
 * it and records status_, and the destructor kills and reaps one still held.
 */
#include "program_runner.h"

#include <fcntl.h>
#include <limits.h>
#include <signal.h>
#include <spawn.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <sstream>
#include <thread>

#include "x11util.h"

extern char **environ;

namespace runner {

static void pause_ms(int ms) { std::this_thread::sleep_for(std::chrono::milliseconds(ms)); }

// Fractional seconds become the clock's own duration, so a timeout such as 0.5 gives a deadline
// 500 ms ahead.
static Clock::time_point after(double seconds) {
  return Clock::now() + std::chrono::duration_cast<Clock::duration>(
                            std::chrono::duration<double>(seconds));
}

bool wait_for(const std::function<bool()> &pred, double seconds) {
  const auto end = after(seconds);
  // The predicate is tested before the deadline, so it runs at least once even when seconds is
  // zero or negative.
  while (!pred()) {
    if (Clock::now() >= end) return false;
    pause_ms(20);
  }
  return true;
}

bool copy_executable(const std::string &from, const std::string &to) {
  const std::string bytes = fixture::read_bytes(from);
  // An empty read is refused, so a missing build output is never copied as an empty executable.
  if (bytes.empty()) return false;
  std::ofstream out(to, std::ios::binary | std::ios::trunc);
  out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
  out.close();
  // The stream is checked after close() so that a failed write or flush is caught; chmod 0755 then
  // makes the copy runnable.
  return static_cast<bool>(out) && chmod(to.c_str(), 0755) == 0;
}

bool copy_bundle(const std::string &root, bool with_resources, BundleCopy *out) {
  const char *built = std::getenv("MUNDOSCOPE_BUNDLE_DIR");
  char real[PATH_MAX];
  // realpath needs the root to exist already; it also resolves links, so the stored paths match
  // what the program reports.
  if (!built || root.empty() || !realpath(root.c_str(), real)) return false;
  out->app = std::string(real) + "/Mundoscope.app";
  out->exe = out->app + "/Contents/Linux/mundoscope";
  out->resources = out->app + "/Contents/Resources/";
  std::vector<std::string> dirs = {out->app, out->app + "/Contents", out->app + "/Contents/Linux"};
  if (with_resources) dirs.push_back(out->app + "/Contents/Resources");
  // mkdir fails on an existing folder, so the root must not already hold a Mundoscope.app; the
  // list runs parent first, so each folder's parent exists before it.
  for (const std::string &d : dirs)
    if (mkdir(d.c_str(), 0755) != 0) return false;
  return copy_executable(std::string(built) + "/Contents/Linux/mundoscope", out->exe);
}

Bundle::~Bundle() {
  if (!keep_ && !root_.empty()) fixture::remove_tree(root_);
}

bool Bundle::make(const std::string &tag, bool with_resources, const std::string &base) {
  // A given base is removed by the destructor just as a temporary folder is, unless keep() was
  // called.
  root_ = base.empty() ? fixture::make_temp_dir(tag) : base;
  return !root_.empty() && copy_bundle(root_, with_resources, &copy_);
}

Program::~Program() {
  if (pid_ > 0) {
    // SIGKILL and then a blocking waitpid, so no zombie is left behind.
    kill(pid_, SIGKILL);
    waitpid(pid_, nullptr, 0);
  }
}

bool Program::start(const std::vector<std::string> &argv, const std::string &out_file,
                    const std::string &err_file, const std::string &cwd,
                    const std::vector<std::string> &env) {
  // A second start is refused while a child is held; pid_ returns to 0 only when running() reaps
  // it or a spawn fails.
  if (argv.empty() || pid_ > 0) return false;
  out_file_ = out_file;
  err_file_ = err_file;
  status_ = -1;
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  // The open happens in the child, so each start creates or truncates both files afresh.
  posix_spawn_file_actions_addopen(&fa, 1, out_file.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  posix_spawn_file_actions_addopen(&fa, 2, err_file.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  // In the child only: the test's own working folder stays.
  if (!cwd.empty()) posix_spawn_file_actions_addchdir_np(&fa, cwd.c_str());
  std::vector<char *> args;
  // The pointers refer to argv's strings, which outlive the posix_spawn call below; posix_spawn
  // does not write through them.
  for (const std::string &a : argv) args.push_back(const_cast<char *>(a.c_str()));
  args.push_back(nullptr);
  // This process's environment with the changes: a variable named in env is dropped and
  // set again when env gives it a value.
  auto name_of = [](const std::string &e) { return e.substr(0, e.find('=')); };
  std::vector<std::string> vars;
  for (char **e = environ; *e; ++e) {
    bool changed = false;
    for (const std::string &c : env) changed = changed || name_of(c) == name_of(*e);
    if (!changed) vars.push_back(*e);
  }
  for (const std::string &c : env)
    if (c.find('=') != std::string::npos) vars.push_back(c);
  std::vector<char *> envp;
  // envp points into vars, which must not change size before posix_spawn has returned.
  for (std::string &v : vars) envp.push_back(&v[0]);
  envp.push_back(nullptr);
  // posix_spawn does not search PATH, so argv[0] must be a path to the executable.
  const int rc = posix_spawn(&pid_, args[0], &fa, nullptr, args.data(), envp.data());
  posix_spawn_file_actions_destroy(&fa);
  // Clearing pid_ after a failure means the object holds no child, so the destructor kills
  // nothing.
  if (rc != 0) pid_ = 0;
  return rc == 0;
}

bool Program::running() {
  if (pid_ <= 0) return false;
  int status = 0;
  // Only a return equal to pid_ means the child ended and was reaped; with WNOHANG, 0 means it
  // still runs.
  if (waitpid(pid_, &status, WNOHANG) != pid_) return true;
  pid_ = 0;
  // An end by a signal gives -1, the same value as a timeout in wait_exit.
  status_ = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  return false;
}

int Program::wait_exit(double seconds) {
  wait_for([this] { return !running(); }, seconds);
  // A pid_ still set means the deadline passed; the child keeps running until running() reaps it
  // or the destructor kills it.
  return pid_ > 0 ? -1 : status_;
}

std::vector<std::string> unprivileged(const std::vector<std::string> &argv) {
  if (geteuid() != 0) return argv;
  std::vector<std::string> out = {"/usr/bin/setpriv", "--reuid=65534", "--regid=65534",
                                  "--clear-groups", "--"};
  out.insert(out.end(), argv.begin(), argv.end());
  return out;
}

uid_t unprivileged_uid() { return geteuid() == 0 ? 65534 : geteuid(); }
gid_t unprivileged_gid() { return geteuid() == 0 ? 65534 : getegid(); }

int run(const std::vector<std::string> &argv, const std::string &out_file,
        const std::string &err_file) {
  Program p;
  if (!p.start(argv, out_file, err_file)) return -1;
  // After 600 s this returns -1, and p's destructor then kills the program.
  return p.wait_exit(600);
}

bool wait_window(Display *d, const std::string &name, double seconds, Window *out) {
  return wait_for(
      [&] {
        const std::vector<Window> found = x11::find_by_name(d, name);
        if (found.empty()) return false;
        *out = found.back();
        return true;
      },
      seconds);
}

bool wait_gone(Display *d, const std::string &name, double seconds) {
  return wait_for([&] { return x11::find_by_name(d, name).empty(); }, seconds);
}

bool wait_name(Display *d, Window w, const std::function<bool(const std::string &)> &pred,
               double seconds, std::string *name) {
  return wait_for(
      [&] {
        *name = x11::window_name(d, w);
        return pred(*name);
      },
      seconds);
}

Rect rect_of(Display *d, Window w) {
  Rect r;
  // Any values written before a failure are discarded, so a window that is gone reads as all zero.
  if (!x11::geometry(d, w, &r.x, &r.y, &r.w, &r.h)) r = Rect();
  return r;
}

bool wait_geometry(Display *d, Window w, const Rect &want, double seconds) {
  return wait_for(
      [&] {
        const Rect r = rect_of(d, w);
        // A window that is gone reads as all zero, so a `want` of all zero also matches a window
        // that has disappeared.
        return r.x == want.x && r.y == want.y && r.w == want.w && r.h == want.h;
      },
      seconds);
}

static bool xdotool(const std::string &args) {
  // std::system returns 0 only when the shell ran xdotool and xdotool exited with 0.
  return std::system(("xdotool " + args).c_str()) == 0;
}

static std::string at(int x, int y) { return std::to_string(x) + " " + std::to_string(y); }

bool move_to(int x, int y) { return xdotool("mousemove " + at(x, y)); }

// No --sync on moves: it waits for the pointer to move, which it never does when it
// already stands there.
bool click(int x, int y) { return xdotool("mousemove " + at(x, y) + " click 1"); }

bool drag(int x1, int y1, int x2, int y2) {
  // Steps in between, so the toolkit sees the drag as a user makes it.
  std::string cmd = "mousemove " + at(x1, y1) + " mousedown 1";
  for (int i = 1; i <= 4; ++i)
    cmd += " sleep 0.05 mousemove " + at(x1 + (x2 - x1) * i / 4, y1 + (y2 - y1) * i / 4);
  cmd += " sleep 0.05 mouseup 1";
  return xdotool(cmd);
}

bool retype_field(int x, int y, const std::string &text) {
  // End, then enough BackSpaces for any earlier text; then the new text.
  return click(x, y) && xdotool("key End") && xdotool("key --repeat 24 --delay 5 BackSpace") &&
         xdotool("type --delay 20 -- '" + text + "'");
}

std::vector<uint8_t> grab(Display *d, const Rect &r) {
  std::vector<uint8_t> rgb;
  if (!x11::grab_screen(d, r.x, r.y, r.w, r.h, &rgb)) rgb.clear();
  return rgb;
}

bool save_shot(Display *d, const Rect &r, const std::string &name) {
  const char *build = std::getenv("MUNDOSCOPE_BUILD_DIR");
  // With no build folder set, nothing is saved and the call counts as a success.
  if (!build) return true;
  const std::string dir = std::string(build) + "/screenshots";
  // The result of mkdir is ignored because an existing folder is fine; any other failure shows up
  // when write_png cannot open the file.
  mkdir(dir.c_str(), 0755);
  const std::vector<uint8_t> px = grab(d, r);
  return !px.empty() && x11::write_png(dir + "/" + name + ".png", r.w, r.h, px.data());
}

}  // namespace runner
