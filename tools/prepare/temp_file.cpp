#include "temp_file.h"

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "writer_lock.h"

// Paths of temporary files not yet committed, read by the signal handler: fixed
// storage and a flag per entry, no allocation.
enum { TEMP_SLOTS = 8 };
static char slot_path[TEMP_SLOTS][PATH_MAX];
static volatile sig_atomic_t slot_used[TEMP_SLOTS];

static int claim_slot(const char *path) {
  for (int i = 0; i < TEMP_SLOTS; ++i) {
    if (!slot_used[i]) {
      std::snprintf(slot_path[i], sizeof slot_path[i], "%s", path);
      slot_used[i] = 1;
      return i;
    }
  }
  return -1;
}

static void release_slot(int slot) {
  if (slot >= 0 && slot < TEMP_SLOTS) slot_used[slot] = 0;
}

int temp_file_create(TempFile *tf, const char *final_path, PrepareError *err) {
  tf->fd = -1;
  tf->slot = -1;
  tf->temp_path[0] = '\0';
  if (std::snprintf(tf->final_path, sizeof tf->final_path, "%s", final_path) >=
          static_cast<int>(sizeof tf->final_path) ||
      std::snprintf(tf->temp_path, sizeof tf->temp_path, "%s" TEMP_INFIX "%ld-XXXXXX", final_path,
                    static_cast<long>(getpid())) >=
          static_cast<int>(sizeof tf->temp_path)) {
    tf->temp_path[0] = '\0';
    return prepare_fail(err, "path too long: %s", final_path);
  }
  // Locked from the start: the lock tells a later run that this file's writer lives.
  tf->fd = writer_lock_make_temp(tf->temp_path);
  if (tf->fd < 0) {
    const int e = errno;
    tf->temp_path[0] = '\0';
    return prepare_fail(err, "cannot write %s: %s", final_path, std::strerror(e));
  }
  tf->slot = claim_slot(tf->temp_path);
  // mkstemp makes the file private; a data file is as readable as any other.
  const mode_t mask = umask(0);
  umask(mask);
  fchmod(tf->fd, 0644 & ~mask);
  return 0;
}

int temp_file_close(TempFile *tf, PrepareError *err) {
  if (tf->fd < 0) return 0;
  if (fsync(tf->fd) != 0 && errno != EINVAL)
    return prepare_fail(err, "cannot write %s: %s", tf->final_path, std::strerror(errno));
  return 0;
}

void temp_file_forget(TempFile *tf) {
  if (tf->fd >= 0) close(tf->fd);
  tf->fd = -1;
  release_slot(tf->slot);
  tf->slot = -1;
  tf->temp_path[0] = '\0';
}

int temp_file_commit(TempFile *tf, PrepareError *err) {
  if (tf->temp_path[0] == '\0') return prepare_fail(err, "nothing to rename to %s", tf->final_path);
  if (temp_file_close(tf, err)) {
    temp_file_discard(tf);
    return 1;
  }
  // Renamed while the descriptor still holds the writer's lock.
  if (std::rename(tf->temp_path, tf->final_path) != 0) {
    const int e = errno;
    temp_file_discard(tf);
    return prepare_fail(err, "cannot write %s: %s", tf->final_path, std::strerror(e));
  }
  temp_file_forget(tf);
  return 0;
}

void temp_file_discard(TempFile *tf) {
  // Removed before the descriptor goes, so that no other run finds it unlocked.
  if (tf->temp_path[0] != '\0') unlink(tf->temp_path);
  temp_file_forget(tf);
}

// Leftovers of the earlier naming, which had no process id and no writer's lock, are
// removed only when clearly abandoned.
static const time_t kOldTempAge = 10 * 60;

// The writer's pid of a temporary file of base: NAME.tmp-PID-XXXXXX (the pid, a dash and
// mkstemp's six characters); 0 for the earlier NAME.tmp-XXXXXX; -1 for any other name.
static long writer_pid(const char *entry, const char *base) {
  const size_t base_len = std::strlen(base), infix_len = std::strlen(TEMP_INFIX);
  if (std::strncmp(entry, base, base_len) != 0 || std::strncmp(entry + base_len, TEMP_INFIX, infix_len) != 0)
    return -1;
  static const char kTempChars[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789";
  const char *p = entry + base_len + infix_len;
  if (std::strlen(p) == 6 && std::strspn(p, kTempChars) == 6) return 0;
  long pid = 0;
  const char *digits = p;
  while (*p >= '0' && *p <= '9' && p - digits < 10) pid = pid * 10 + (*p++ - '0');
  if (p == digits || *p != '-' || std::strlen(p + 1) != 6 || std::strspn(p + 1, kTempChars) != 6 ||
      pid <= 0 || pid > INT_MAX)
    return -1;
  return pid;
}

int temp_files_remove_stale(const char *final_path) {
  char dir[PATH_MAX];
  if (std::snprintf(dir, sizeof dir, "%s", final_path) >= static_cast<int>(sizeof dir)) return 0;
  char *slash = std::strrchr(dir, '/');
  const char *base = final_path;
  if (slash) {
    base = final_path + (slash - dir) + 1;
    slash[1] = '\0';
  } else {
    std::strcpy(dir, ".");
  }
  DIR *d = opendir(dir);
  if (!d) return 0;
  const int dfd = dirfd(d);
  const time_t now = std::time(nullptr);
  int removed = 0;
  while (dirent *e = readdir(d)) {
    const long pid = writer_pid(e->d_name, base);
    if (pid < 0) continue;
    // Only files this tool could have made: never a link, nor what one points to.
    struct stat st;
    if (fstatat(dfd, e->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISREG(st.st_mode)) continue;
    // A writer holds its lock until it renames or removes the file, on whichever
    // machine it runs: a file without one was left by a run that died.
    const bool stale = pid > 0 ? writer_lock_abandoned(dfd, e->d_name) : now - st.st_mtime > kOldTempAge;
    if (stale && unlinkat(dfd, e->d_name, 0) == 0) ++removed;
  }
  closedir(d);
  return removed;
}

void temp_files_remove_all(void) {
  for (int i = 0; i < TEMP_SLOTS; ++i)
    if (slot_used[i]) unlink(slot_path[i]);
}

static void cleanup_and_die(int sig) {
  temp_files_remove_all();
  std::signal(sig, SIG_DFL);
  std::raise(sig);
}

void temp_files_install_signal_cleanup(void) {
  const int signals[] = {SIGINT, SIGTERM, SIGHUP};
  for (int sig : signals) {
    // A signal ignored at start stays ignored: nohup asks for exactly that with SIGHUP,
    // and a shell for SIGINT in a background job.
    struct sigaction old = {};
    if (sig != SIGTERM && sigaction(sig, nullptr, &old) == 0 && old.sa_handler == SIG_IGN) continue;
    std::signal(sig, cleanup_and_die);
  }
}
