// Where viewparam.dat lives, and the temporary files of its save.
#include "view_params_location.h"

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <ctime>

#include <dirent.h>
#include <fcntl.h>
#include <pwd.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include "program.h"
#include "writer_lock.h"

namespace {

const char kName[] = "viewparam.dat";
const char kTempChars[] = "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789";
// A file of the old naming was written without the writer's lock, so nothing tells
// whether its writer lives; it goes once this old.
const time_t kOldTempAge = 10 * 60;

// 0 and "<dir><name>" in out, or 1 when it does not fit.
int join(char *out, size_t size, const char *dir, const char *name) {
  const int n = std::snprintf(out, size, "%s%s", dir, name);
  return (n < 0 || static_cast<size_t>(n) >= size) ? 1 : 0;
}

bool absolute(const char *p) { return p && p[0] == '/'; }

// Makes every missing folder of dir (ending in "/") with mode 0700. 0 when it exists.
int make_folders(const char *dir) {
  char part[VIEW_PARAMS_PATH_SIZE];
  if (join(part, sizeof part, dir, "")) return 1;
  for (char *p = part + 1; *p; ++p) {
    if (*p != '/') continue;
    *p = '\0';
    if (mkdir(part, 0700) != 0 && errno != EEXIST) return 1;
    *p = '/';
  }
  struct stat st;
  return (stat(part, &st) == 0 && S_ISDIR(st.st_mode)) ? 0 : 1;
}

}  // namespace

int view_params_state_dir(char *out, size_t size) {
  if (size > 0) out[0] = '\0';
  const char *state = std::getenv("XDG_STATE_HOME");
  int n;
  if (absolute(state)) {
    n = std::snprintf(out, size, "%s/mundoscope/", state);
  } else {
    const char *home = std::getenv("HOME");
    if (!absolute(home)) {
      const struct passwd *pw = getpwuid(getuid());
      home = pw ? pw->pw_dir : nullptr;
    }
    if (!absolute(home)) return 1;
    n = std::snprintf(out, size, "%s/.local/state/mundoscope/", home);
  }
  if (n < 0 || static_cast<size_t>(n) >= size) {
    if (size > 0) out[0] = '\0';
    return 1;
  }
  return 0;
}

int make_view_params_temp(const char *dir, char *temp, size_t size) {
  const int n = std::snprintf(temp, size, "%s%s.%ld.XXXXXX", dir, kName,
                              static_cast<long>(getpid()));
  if (n < 0 || static_cast<size_t>(n) >= size) {
    errno = ENAMETOOLONG;
    return -1;
  }
  return writer_lock_make_temp(temp);
}

bool folder_takes_files(const char *dir) {
  // The cheap check first: it is enough for everybody but root.
  if (access(dir, W_OK | X_OK) != 0) return false;
  char temp[VIEW_PARAMS_PATH_SIZE];
  const int fd = make_view_params_temp(dir, temp, sizeof temp);
  if (fd < 0) return false;
  close(fd);
  unlink(temp);
  return true;
}

bool folder_under_usr(const char *dir) {
  char real[PATH_MAX];
  const char *p = realpath(dir, real) ? real : dir;
  return std::strncmp(p, "/usr", 4) == 0 && (p[4] == '/' || p[4] == '\0');
}

bool resource_folder_keeps_view() {
  return !folder_under_usr(ResourceDir) && folder_takes_files(ResourceDir);
}

long view_params_temp_writer(const char *name) {
  const size_t prefix = sizeof kName;  // "viewparam.dat."
  if (std::strncmp(name, kName, prefix - 1) != 0 || name[prefix - 1] != '.') return -1;
  const char *p = name + prefix;
  long pid = 0;
  const char *digits = p;
  while (*p >= '0' && *p <= '9' && p - digits < 10) pid = pid * 10 + (*p++ - '0');
  const char *suffix = p;
  if (p > digits && *p == '.') {
    suffix = p + 1;
  } else {
    suffix = digits;  // no process id: the old "viewparam.dat.XXXXXX"
    pid = 0;
  }
  if (std::strlen(suffix) != 6 || std::strspn(suffix, kTempChars) != 6) return -1;
  if (suffix != digits && (pid <= 0 || pid > INT_MAX)) return -1;
  return pid;
}

int remove_stale_view_params_temps(const char *dir) {
  DIR *d = opendir(dir);
  if (!d) return 0;
  const int dfd = dirfd(d);
  const time_t now = std::time(nullptr);
  int removed = 0;
  while (const struct dirent *e = readdir(d)) {
    const long pid = view_params_temp_writer(e->d_name);
    if (pid < 0) continue;
    struct stat st;
    if (fstatat(dfd, e->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISREG(st.st_mode)) continue;
    // A writer holds its lock until the file is renamed or removed, whichever machine it
    // runs on; a file without one was left by a save that died.
    const bool stale = pid > 0 ? writer_lock_abandoned(dfd, e->d_name)
                               : now - st.st_mtime > kOldTempAge;
    if (stale && unlinkat(dfd, e->d_name, 0) == 0) ++removed;
  }
  closedir(d);
  return removed;
}

std::FILE *open_view_params_for_load() {
  char path[VIEW_PARAMS_PATH_SIZE], state[VIEW_PARAMS_PATH_SIZE];
  const bool bundle_ok = join(path, sizeof path, ResourceDir, kName) == 0;
  if (!resource_folder_keeps_view() && view_params_state_dir(state, sizeof state) == 0) {
    char state_path[VIEW_PARAMS_PATH_SIZE];
    if (join(state_path, sizeof state_path, state, kName) == 0) {
      // The bundle's own file, if any, is the view until the first save of this user.
      if (std::FILE *f = std::fopen(state_path, "r")) return f;
    }
  }
  return bundle_ok ? std::fopen(path, "r") : nullptr;
}

int make_view_params_temp_for_save(char *temp, char *path, size_t size) {
  int fd = folder_under_usr(ResourceDir) ? -1 : make_view_params_temp(ResourceDir, temp, size);
  if (fd >= 0) {
    if (join(path, size, ResourceDir, kName) == 0) return fd;
    close(fd);
    unlink(temp);
    return -1;
  }
  char state[VIEW_PARAMS_PATH_SIZE];
  if (view_params_state_dir(state, sizeof state) != 0 || make_folders(state) != 0) return -1;
  fd = make_view_params_temp(state, temp, size);
  if (fd < 0) return -1;
  if (join(path, size, state, kName) == 0) return fd;
  close(fd);
  unlink(temp);
  return -1;
}
