// Temporary file naming and the stale-file rule.
#include "temp_name.h"

#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstring>
#include <ctime>

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "writer_lock.h"

namespace {

const char kInfix[] = ".tmp-";
const char kTempChars[] = "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789";
// A file of an earlier naming was written without the writer's lock, so nothing tells
// whether its writer lives; it goes once this old.
const time_t kOldTempAge = 10 * 60;

bool mkstemp_suffix(const char *p) {
  return std::strlen(p) == 6 && std::strspn(p, kTempChars) == 6;
}

// "<pid><sep>XXXXXX" at p: the pid (1 to INT_MAX), or -1.
long pid_then_suffix(const char *p, char sep) {
  long pid = 0;
  const char *digits = p;
  while (*p >= '0' && *p <= '9' && p - digits < 10) pid = pid * 10 + (*p++ - '0');
  if (p == digits || *p != sep || !mkstemp_suffix(p + 1) || pid <= 0 || pid > INT_MAX) return -1;
  return pid;
}

}  // namespace

int temp_name_template(const char *final_path, char *out, size_t size) {
  const int n =
      std::snprintf(out, size, "%s%s%ld-XXXXXX", final_path, kInfix, static_cast<long>(getpid()));
  if (n < 0 || static_cast<size_t>(n) >= size) {
    if (size > 0) out[0] = '\0';
    return 1;
  }
  return 0;
}

int temp_name_make(const char *final_path, char *temp, size_t size) {
  if (temp_name_template(final_path, temp, size) != 0) {
    errno = ENAMETOOLONG;
    return -1;
  }
  const int fd = writer_lock_make_temp(temp);
  if (fd < 0 && size > 0) {
    const int e = errno;
    temp[0] = '\0';
    errno = e;
  }
  return fd;
}

long temp_name_writer(const char *name, const char *base, int earlier) {
  const size_t base_len = std::strlen(base);
  if (std::strncmp(name, base, base_len) != 0 || name[base_len] != '.') return -1;
  const char *rest = name + base_len;  // from the dot
  if (std::strncmp(rest, kInfix, sizeof kInfix - 1) == 0) {
    const char *p = rest + sizeof kInfix - 1;
    if (mkstemp_suffix(p)) return 0;  // FINAL.tmp-XXXXXX
    return pid_then_suffix(p, '-');
  }
  if (!(earlier & TEMP_EARLIER_DOT_NAMES)) return -1;
  const char *p = rest + 1;
  if (mkstemp_suffix(p)) return 0;  // FINAL.XXXXXX; mkstemp may pick six digits
  return pid_then_suffix(p, '.');
}

int temp_name_remove_stale(const char *dir, const char *base, int earlier) {
  DIR *d = opendir(dir && dir[0] ? dir : ".");
  if (!d) return 0;
  const int dfd = dirfd(d);
  const time_t now = std::time(nullptr);
  int removed = 0;
  while (const struct dirent *e = readdir(d)) {
    const long pid = temp_name_writer(e->d_name, base, earlier);
    if (pid < 0) continue;
    // Only files a writer could have made: never a link, nor what one points to.
    struct stat st;
    if (fstatat(dfd, e->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISREG(st.st_mode)) continue;
    const bool stale =
        pid > 0 ? writer_lock_abandoned(dfd, e->d_name) : now - st.st_mtime > kOldTempAge;
    if (stale && unlinkat(dfd, e->d_name, 0) == 0) ++removed;
  }
  closedir(d);
  return removed;
}
