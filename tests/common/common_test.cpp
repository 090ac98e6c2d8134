// The platform layer: mkdir -p, the user's folders, quit-signal set-up, whole reads and
// writes under signals, and the temporary files' naming and stale rule.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <string>
#include <thread>
#include <vector>

#include <fcntl.h>
#include <pthread.h>
#include <pwd.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include "fixtures.h"
#include "process_env.h"
#include "full_io.h"
#include "make_folders.h"
#include "quit_signal_setup.h"
#include "temp_name.h"
#include "user_dirs.h"
#include "writer_lock.h"

namespace {

// stat follows symbolic links, so after the "link/sub" case, a path that reaches a folder through
// a link still counts as a folder.
bool is_dir(const std::string &p) {
  struct stat st;
  return stat(p.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

// lstat does not follow links, so a symbolic link counts as present even when its target is gone,
// and the sweep test sees the link itself rather than "target".
bool exists(const std::string &p) {
  struct stat st;
  return lstat(p.c_str(), &st) == 0;
}

// Callback for make_folders: context is the caller's std::vector<std::string>, and each reported
// folder is appended in report order, so the test can check that parents come first.
void collect(const char *path, void *context) {
  static_cast<std::vector<std::string> *>(context)->push_back(path);
}

// Each test gets a fresh temporary folder, and its whole tree is removed afterwards. path() joins
// a relative name under it, so "a/b" becomes dir_ + "/a/b".
class CommonTest : public ::testing::Test {
 protected:
  void SetUp() override { dir_ = fixture::make_temp_dir("common"); }
  void TearDown() override { fixture::remove_tree(dir_); }
  std::string path(const std::string &rel) const { return dir_ + "/" + rel; }
  std::string dir_;
};

TEST_F(CommonTest, MakeFoldersMakesEachMissingParentAndNamesTheOneThatFails) {
  // Starting layout: a regular file, a folder, a relative link "link" to that folder, and an
  // already existing folder "have".
  ASSERT_TRUE(fixture::write_bytes(path("file"), "x"));
  ASSERT_EQ(mkdir(path("real").c_str(), 0755), 0);
  ASSERT_EQ(symlink("real", path("link").c_str()), 0);
  ASSERT_EQ(mkdir(path("have").c_str(), 0755), 0);
  struct Case {
    std::string arg;
    int result;
    std::vector<std::string> made;  // in order, parents first
    std::string failed;
  } const cases[] = {
      {"a/b/c", 0, {"a", "a/b", "a/b/c"}, ""},
      {"have", 0, {}, ""},
      {"have/", 0, {}, ""},
      {"d//e///", 0, {"d", "d//e"}, ""},  // repeated and trailing slashes
      {"link/sub", 0, {"link/sub"}, ""},  // a link to a folder counts as one
      {"file", ENOTDIR, {}, "file"},
      {"file/sub", ENOTDIR, {}, "file/sub"},  // mkdir itself refuses under a file
      {"g/file2/h", 0, {"g", "g/file2", "g/file2/h"}, ""},
      {std::string(5000, 'n'), ENAMETOOLONG, {}, "*"},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.arg.substr(0, 40));
    std::vector<std::string> made;
    // "unset" marks a buffer that make_folders never wrote to. 8192 bytes leave room for the
    // 5000-byte name plus its terminator.
    char failed[8192] = "unset";
    // The 5000-byte name is passed on its own, not under dir_. It fails on length alone, and the
    // "*" branch expects exactly this string back.
    const std::string arg = c.arg.size() > 4096 ? c.arg : path(c.arg);
    EXPECT_EQ(make_folders(arg.c_str(), 0750, collect, &made, failed, sizeof failed), c.result);
    std::vector<std::string> want;
    // Expected folders are joined the same way, so "d//e" keeps its doubled slash: reports must
    // use the spelling given, not a cleaned-up path.
    for (const std::string &m : c.made) want.push_back(path(m));
    EXPECT_EQ(made, want);
    // Success must empty failed. "*" expects the whole argument. The bare "file" case expects that
    // file's path. The remaining case only checks that failed begins with path("file"): rfind(...,
    // 0) == 0 is a prefix test.
    if (c.result == 0) {
      EXPECT_TRUE(is_dir(arg));
      EXPECT_STREQ(failed, "");
    } else if (c.failed == "*") {
      EXPECT_EQ(std::string(failed), arg);
    } else if (c.result == ENOTDIR && c.failed == "file") {
      EXPECT_EQ(std::string(failed), path(c.failed));
    } else {
      EXPECT_NE(std::string(failed), "unset");
      EXPECT_EQ(std::string(failed).rfind(path("file"), 0), 0u) << failed;
    }
  }
  // The mode asked for, less the umask, on every folder made.
  const mode_t mask = umask(0022);
  // With the umask of 0022 set just above, 0777 & ~0022 = 0755. This two-argument form passes no
  // callback.
  ASSERT_EQ(make_folders(path("m1/m2").c_str(), 0777), 0);
  // The old umask is restored at once, so later steps and tests do not run under 0022.
  umask(mask);
  for (const char *m : {"m1", "m1/m2"}) {
    struct stat st;
    ASSERT_EQ(stat(path(m).c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0755u) << m;
  }
  // An empty path is refused with ENOENT. "/" already exists, so it succeeds with nothing made.
  EXPECT_EQ(make_folders("", 0700), ENOENT);
  EXPECT_EQ(make_folders("/", 0700), 0);
  // A folder that cannot take a new one (root may write anywhere: only for others).
  if (geteuid() != 0) {
    ASSERT_EQ(mkdir(path("shut").c_str(), 0555), 0);
    EXPECT_EQ(make_folders(path("shut/in/deep").c_str(), 0700), EACCES);
  }
}

TEST(UserDirs, XdgVariableWhenAbsoluteElseHomeElseThePasswordDatabase) {
  // The password database's home is the expected fallback whenever HOME is unset, empty or
  // relative.
  const struct passwd *pw = getpwuid(getuid());
  ASSERT_NE(pw, nullptr);
  const std::string db_home = pw->pw_dir;
  struct Kind {
    UserDirKind kind;
    const char *variable, *under_home;
  } const kinds[] = {{USER_DIR_DATA, "XDG_DATA_HOME", ".local/share"},
                     {USER_DIR_STATE, "XDG_STATE_HOME", ".local/state"},
                     {USER_DIR_CACHE, "XDG_CACHE_HOME", ".cache"}};
  struct Case {
    const char *xdg, *home;  // null: unset
    const char *base;        // null: <home>/<under_home>, "" with the database's home
  } const cases[] = {
      {"/x/base", "/home/u", "/x/base"},
      {"/x/base", nullptr, "/x/base"},
      {nullptr, "/home/u", nullptr},
      {"", "/home/u", nullptr},
      {"rel/base", "/home/u", nullptr},
      {nullptr, nullptr, ""},
      {nullptr, "", ""},
      {"rel", "relative/home", ""},
  };
  // Every case runs under each of the three kinds: 8 × 3 = 24 runs.
  for (const Kind &k : kinds) {
    for (const Case &c : cases) {
      SCOPED_TRACE(std::string(k.variable) + "=" + (c.xdg ? c.xdg : "(unset)") +
                   " HOME=" + (c.home ? c.home : "(unset)"));
      fixture::ScopedEnv xdg(k.variable, c.xdg);
      fixture::ScopedEnv home("HOME", c.home);
      std::string want;
      // Worked example: {"rel/base", "/home/u", nullptr} under the data kind wants
      // "/home/u/.local/share/app/", since a relative XDG value is ignored. {"rel",
      // "relative/home", ""} under the cache kind wants db_home + "/.cache/app/". Every result
      // ends in a slash.
      if (c.base && c.base[0])
        want = std::string(c.base) + "/app/";
      else
        want = (c.base ? db_home : std::string(c.home)) + "/" + k.under_home + "/app/";
      char out[4096];
      ASSERT_EQ(user_dir(k.kind, "app", out, sizeof out), 0);
      EXPECT_EQ(std::string(out), want);
      char home_out[4096];
      ASSERT_EQ(user_home_dir(home_out, sizeof home_out), 0);
      // user_home_dir takes HOME only when it starts with '/'. Otherwise it gives the database's
      // home, as for "" and "relative/home".
      EXPECT_EQ(std::string(home_out), c.home && c.home[0] == '/' ? std::string(c.home) : db_home);
      // Too long for the room given: refused, not cut.
      char small[8];
      // None of the expected paths fits in 8 bytes. The call must return 1 and leave an empty
      // string, not a cut-off prefix.
      EXPECT_EQ(user_dir(k.kind, "app", small, sizeof small), 1);
      EXPECT_STREQ(small, "");
    }
  }
}

// Signal handlers installed without SA_RESTART, so that a blocked call returns early.
std::atomic<int> Interrupts{0};
// Only counts deliveries, so the test can require that at least one signal actually reached the
// writer.
void count_interrupt(int) { ++Interrupts; }

// A write into a full pipe is interrupted, by a signal, again and again, at no byte or
// midway; the whole buffer must still arrive, in order.
TEST(FullIo, WriteToAPipeSurvivesSignals) {
  // The previous SIGUSR1 action is kept in old and restored at the end of the test.
  struct sigaction sa = {}, old = {};
  sa.sa_handler = count_interrupt;
  sigemptyset(&sa.sa_mask);
  sa.sa_flags = 0;  // no SA_RESTART: EINTR and partial writes reach the loop
  ASSERT_EQ(sigaction(SIGUSR1, &sa, &old), 0);
  int fds[2];
  ASSERT_EQ(pipe(fds), 0);
  // F_GETPIPE_SZ is Linux-specific. Four times the capacity means the writer must fill the pipe
  // and block several times.
  const int capacity = fcntl(fds[1], F_GETPIPE_SZ);
  ASSERT_GT(capacity, 0);
  std::string data(static_cast<size_t>(capacity) * 4, '\0');
  // Each byte depends on its position, so a lost, repeated or reordered chunk changes the
  // comparison at the end.
  for (size_t i = 0; i < data.size(); ++i) data[i] = static_cast<char>(i * 7 + i / 251);
  {
    Interrupts = 0;
    std::atomic<bool> ok{false}, done{false};
    pthread_t writer_thread;
    std::thread writer([&] {
      // ok and done are atomics because the main thread polls them while this thread writes.
      ok = write_full(fds[1], data.data(), data.size());
      done = true;
    });
    // pthread_kill needs the writer's own handle, so the signal interrupts the blocked write and
    // not the main thread.
    writer_thread = writer.native_handle();
    std::string got;
    char buf[4096];
    // Each round: wait until the pipe is full (the writer blocked), interrupt it, then
    // take what is there. A writer that gave up ends the rounds (the read end never
    // blocks).
    ASSERT_EQ(fcntl(fds[0], F_SETFL, O_NONBLOCK), 0);
    while (got.size() < data.size()) {
      int queued = 0;
      while (!done && ioctl(fds[0], FIONREAD, &queued) == 0 && queued < capacity) usleep(1000);
      // Three signals, 2 ms apart, in each round.
      for (int i = 0; i < 3 && !done; ++i) {
        pthread_kill(writer_thread, SIGUSR1);
        usleep(2000);
      }
      // done is sampled before draining. If the writer had already returned, everything it wrote
      // is in the pipe, so this drain collects the rest and the rounds can stop.
      const bool finished = done;
      for (;;) {
        const ssize_t n = read(fds[0], buf, sizeof buf);
        // With O_NONBLOCK, an empty pipe gives -1 (EAGAIN). The drain stops instead of blocking.
        if (n <= 0) break;
        got.append(buf, static_cast<size_t>(n));
      }
      if (finished) break;
    }
    writer.join();
    EXPECT_TRUE(ok);
    EXPECT_GT(Interrupts.load(), 0);
    // EXPECT_TRUE on == reports only the outcome, not both buffers, which are several pipe
    // capacities long.
    EXPECT_TRUE(got == data);
  }
  close(fds[0]);
  close(fds[1]);
  // Restores the SIGUSR1 action saved before the test.
  sigaction(SIGUSR1, &old, nullptr);
}

TEST_F(CommonTest, PositionedReadsAndWritesMoveAllOrFailAndLeaveTheOffset) {
  const std::string file = path("f");
  const int fd = open(file.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
  ASSERT_GE(fd, 0);
  const std::string text = "0123456789abcdef";
  // 16 bytes at offset 100 make a 116-byte file whose first 100 bytes read back as zeros. The
  // lseek check shows the positioned write left the file offset at 0.
  ASSERT_TRUE(write_full_at(fd, text.data(), text.size(), 100));
  EXPECT_EQ(lseek(fd, 0, SEEK_CUR), 0);
  struct Case {
    int64_t off;
    size_t n;
    bool ok;
  } const cases[] = {{100, 16, true}, {104, 4, true},  {0, 116, true},
                     {110, 6, true},  {110, 7, false}, {200, 1, false}};
  for (const Case &c : cases) {
    SCOPED_TRACE(std::to_string(c.off) + "+" + std::to_string(c.n));
    std::string buf(c.n, '?');
    // errno is preset to EBADF, so a failing case shows that read_full_at cleared it to 0 at end
    // of file instead of leaving a stale value.
    errno = EBADF;
    EXPECT_EQ(read_full_at(fd, &buf[0], c.n, c.off), c.ok);
    const std::string all = std::string(100, '\0') + text;
    if (c.ok) {
      EXPECT_EQ(buf, all.substr(static_cast<size_t>(c.off), c.n));
    } else {
      EXPECT_EQ(errno, 0);  // the file ended: no error to report
    }
    // Up to n: what is there, all of it, short only at the end of the file.
    const int64_t want = c.off >= 116 ? 0 : std::min<int64_t>(int64_t(c.n), 116 - c.off);
    std::string some(c.n, '?');
    EXPECT_EQ(read_up_to_at(fd, &some[0], c.n, c.off), want);
    EXPECT_EQ(some.substr(0, static_cast<size_t>(want)),
              want ? all.substr(static_cast<size_t>(c.off), static_cast<size_t>(want)) : "");
    EXPECT_EQ(lseek(fd, 0, SEEK_CUR), 0);
  }
  close(fd);
  char byte;
  // The descriptor is closed, so both reads fail with EBADF, and read_up_to_at returns -1.
  EXPECT_FALSE(read_full_at(fd, &byte, 1, 0));
  EXPECT_EQ(errno, EBADF);
  EXPECT_EQ(read_up_to_at(fd, &byte, 1, 0), -1);
  EXPECT_EQ(errno, EBADF);
  int fds[2];
  ASSERT_EQ(pipe(fds), 0);
  // A pipe cannot be positioned, so the write fails with ESPIPE.
  EXPECT_FALSE(write_full_at(fds[1], "x", 1, 0));
  EXPECT_EQ(errno, ESPIPE);
  close(fds[0]);
  close(fds[1]);
}

// Never runs. Only its address is compared with the installed handler.
void quit_handler(int) {}

TEST(QuitSignalSetup, ASignalIgnoredAtStartStaysIgnored) {
  const int signals[] = {SIGTERM, SIGINT, SIGHUP};
  struct sigaction saved[3];
  // Saves the three original actions, which are put back after all rounds.
  for (int i = 0; i < 3; ++i) ASSERT_EQ(sigaction(signals[i], nullptr, &saved[i]), 0);
  // ignored = -1 is the round with nothing ignored. Rounds 0 to 2 ignore each signal in turn.
  for (int ignored = -1; ignored < 3; ++ignored) {
    SCOPED_TRACE(ignored < 0 ? "none ignored" : strsignal(signals[ignored]));
    for (int i = 0; i < 3; ++i) std::signal(signals[i], i == ignored ? SIG_IGN : SIG_DFL);
    // The return value counts the handlers installed: 3 when none was ignored, 2 when one was left
    // ignored.
    EXPECT_EQ(install_quit_handler(quit_handler, SA_RESTART), ignored < 0 ? 3 : 2);
    for (int i = 0; i < 3; ++i) {
      struct sigaction now = {};
      ASSERT_EQ(sigaction(signals[i], nullptr, &now), 0);
      if (i == ignored) {
        EXPECT_EQ(now.sa_handler, SIG_IGN) << strsignal(signals[i]);
      } else {
        EXPECT_EQ(now.sa_handler, quit_handler) << strsignal(signals[i]);
        // The flags passed in reach every installed handler.
        EXPECT_TRUE(now.sa_flags & SA_RESTART);
      }
    }
  }
  for (int i = 0; i < 3; ++i) sigaction(signals[i], &saved[i], nullptr);
}

TEST(TempName, NameTellsTheWriter) {
  struct Case {
    const char *name;
    int earlier;
    long writer;
  } const cases[] = {
      {"map.dat.tmp-4242-aB3xYz", 0, 4242},
      {"map.dat.tmp-4242-aB3xYz", TEMP_EARLIER_DOT_NAMES, 4242},
      {"map.dat.tmp-aB3xYz", 0, 0},
      {"map.dat.tmp-123456", 0, 0},
      {"map.dat.4242.aB3xYz", 0, -1},
      {"map.dat.4242.aB3xYz", TEMP_EARLIER_DOT_NAMES, 4242},
      {"map.dat.aB3xYz", 0, -1},
      {"map.dat.aB3xYz", TEMP_EARLIER_DOT_NAMES, 0},
      {"map.dat", TEMP_EARLIER_DOT_NAMES, -1},
      {"map.dat.bak", TEMP_EARLIER_DOT_NAMES, -1},
      {"map.dat.backup", 0, -1},
      {"map.dat.tmp-0-aB3xYz", 0, -1},
      {"map.dat.tmp-99999999999-aB3xYz", 0, -1},
      {"map.dat.tmp-42-aB3xY", 0, -1},
      {"map.dat.tmp-42-aB-xYz", 0, -1},
      {"map.dat.tmp-42-aB3xYz.x", 0, -1},
      {"map.dat.tmp--5-aB3xYz", 0, -1},
      {"map.datx.tmp-42-aB3xYz", 0, -1},
      {"xmap.dat.tmp-42-aB3xYz", 0, -1},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(std::string(c.name) + (c.earlier ? " with the dot names" : ""));
    // Per the cases: "tmp-<pid>-<six>" yields the pid. "tmp-<six>" has no pid and yields 0, even
    // when the six characters are digits. The dot forms count only with TEMP_EARLIER_DOT_NAMES.
    // Anything else yields -1, including pid 0, an overlong or negative pid, a five-character or
    // dashed suffix, trailing text and another base name.
    EXPECT_EQ(temp_name_writer(c.name, "map.dat", c.earlier), c.writer);
  }
}

TEST_F(CommonTest, MadeTemporaryIsLockedAndNamedAfterItsWriter) {
  char temp[4096];
  const int fd = temp_name_make(path("map.dat").c_str(), temp, sizeof temp);
  ASSERT_GE(fd, 0);
  // Strips dir_ and its slash, because temp_name_writer and writer_lock_abandoned take a bare
  // name.
  const std::string name = std::string(temp).substr(dir_.size() + 1);
  EXPECT_EQ(temp_name_writer(name.c_str(), "map.dat", 0), static_cast<long>(getpid())) << name;
  const int dfd = open(dir_.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  ASSERT_GE(dfd, 0);
  // The lock lasts while the descriptor from temp_name_make is open. After close(fd), the file
  // counts as abandoned.
  EXPECT_FALSE(writer_lock_abandoned(dfd, name.c_str()));
  close(fd);
  EXPECT_TRUE(writer_lock_abandoned(dfd, name.c_str()));
  close(dfd);
  // Too long: nothing made.
  const std::string long_path = path(std::string(4090, 'l'));
  char small[4096];
  EXPECT_EQ(temp_name_make(long_path.c_str(), small, sizeof small), -1);
  EXPECT_EQ(errno, ENAMETOOLONG);
}

TEST_F(CommonTest, StaleSweepTakesUnlockedTemporariesAtOnceAndEarlierOnesByAge) {
  enum Kind { REGULAR, LOCKED, SYMLINK, FOLDER };
  const std::string dead = std::to_string(fixture::dead_pid()), own = std::to_string(getpid());
  struct Case {
    std::string name;
    Kind kind;
    int age;
    int earlier;  // the sweep's flag this case is run under
    bool removed;
  } const cases[] = {
      {"m.dat.tmp-" + dead + "-aaaaaa", REGULAR, 0, 0, true},
      {"m.dat.tmp-" + own + "-bbbbbb", REGULAR, 0, 0, true},  // own id, yet no lock
      {"m.dat.tmp-" + own + "-cccccc", LOCKED, 3600, 0, false},
      {"m.dat.tmp-" + dead + "-dddddd", LOCKED, 3600, 0, false},  // a writer elsewhere
      {"m.dat.tmp-" + dead + "-eeeeee", SYMLINK, 3600, 0, false},
      {"m.dat.tmp-" + dead + "-ffffff", FOLDER, 3600, 0, false},
      {"m.dat.tmp-gggggg", REGULAR, 11 * 60, 0, true},
      {"m.dat.tmp-hhhhhh", REGULAR, 5 * 60, 0, false},
      {"m.dat." + dead + ".iiiiii", REGULAR, 0, TEMP_EARLIER_DOT_NAMES, true},
      {"m.dat." + dead + ".jjjjjj", REGULAR, 0, 0, false},
      {"m.dat." + dead + ".kkkkkk", LOCKED, 0, TEMP_EARLIER_DOT_NAMES, false},
      {"m.dat.llllll", REGULAR, 11 * 60, TEMP_EARLIER_DOT_NAMES, true},
      {"m.dat.mmmmmm", REGULAR, 11 * 60, 0, false},
      {"m.dat.nnnnnn", REGULAR, 5 * 60, TEMP_EARLIER_DOT_NAMES, false},
      {"m.dat", REGULAR, 3600, TEMP_EARLIER_DOT_NAMES, false},
      {"other.dat.tmp-" + dead + "-oooooo", REGULAR, 3600, 0, false},
  };
  ASSERT_TRUE(fixture::write_bytes(path("target"), "someone else's"));
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    // Each case gets its own numbered subfolder, so a sweep sees only that case's file.
    const std::string sub = path(std::to_string(&c - cases));
    ASSERT_EQ(mkdir(sub.c_str(), 0755), 0);
    const std::string file = sub + "/" + c.name;
    int fd = -1;
    if (c.kind == REGULAR || c.kind == LOCKED) {
      ASSERT_TRUE(fixture::write_bytes(file, "partial"));
      if (c.kind == LOCKED) {
        fd = open(file.c_str(), O_RDWR | O_CLOEXEC);
        ASSERT_GE(fd, 0);
        // This process holds the writer lock on its own descriptor, which is the "LOCKED" state
        // the sweep must leave alone.
        ASSERT_EQ(writer_lock_hold(fd), 0);
      }
    } else if (c.kind == SYMLINK) {
      ASSERT_EQ(symlink(path("target").c_str(), file.c_str()), 0);
    } else {
      ASSERT_EQ(mkdir(file.c_str(), 0755), 0);
    }
    const time_t t = std::time(nullptr) - c.age;
    const struct timespec times[2] = {{t, 0}, {t, 0}};
    // Ages the entry's times by c.age seconds. AT_SYMLINK_NOFOLLOW ages the link itself, not
    // "target".
    ASSERT_EQ(utimensat(AT_FDCWD, file.c_str(), times, AT_SYMLINK_NOFOLLOW), 0);
    // With and without the trailing slash.
    const std::string swept = (&c - cases) % 2 ? sub + "/" : sub;
    // The return value is the number of entries removed: 1 or 0 here.
    EXPECT_EQ(temp_name_remove_stale(swept.c_str(), "m.dat", c.earlier), c.removed ? 1 : 0);
    EXPECT_EQ(exists(file), !c.removed);
    if (fd >= 0) {
      // Once the writer lets go, its file is a leftover too.
      close(fd);
      // After the lock is released, even the age-0 dot-name case is removed, like the unlocked
      // ones above.
      EXPECT_EQ(temp_name_remove_stale(sub.c_str(), "m.dat", c.earlier), 1);
      EXPECT_FALSE(exists(file));
    }
  }
  // The swept link's target survives, so the sweep removed links without following them.
  EXPECT_TRUE(exists(path("target")));
  // A folder that does not exist gives 0 removed, not an error.
  EXPECT_EQ(temp_name_remove_stale(path("none").c_str(), "m.dat", 0), 0);
}

}  // namespace
