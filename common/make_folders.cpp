// mkdir -p with modes.
#include "make_folders.h"

#include <cerrno>
#include <climits>
#include <cstdio>

#include <sys/stat.h>

static int fail(int e, const char *part, char *failed, size_t failed_size) {
  if (failed && failed_size > 0) std::snprintf(failed, failed_size, "%s", part);
  return e;
}

int make_folders(const char *path, mode_t mode, MadeFolderFn made, void *context, char *failed,
                 size_t failed_size) {
  if (failed && failed_size > 0) failed[0] = '\0';
  char buf[PATH_MAX];
  const int n = std::snprintf(buf, sizeof buf, "%s", path ? path : "");
  if (n <= 0) return fail(ENOENT, "", failed, failed_size);
  if (n >= static_cast<int>(sizeof buf)) return fail(ENAMETOOLONG, path, failed, failed_size);
  // Each component ends at a slash or at the end; the root itself is never made.
  for (char *p = buf + 1;; ++p) {
    const bool end = *p == '\0';
    if (*p != '/' && !end) continue;
    if (p[-1] != '/') {
      *p = '\0';
      if (mkdir(buf, mode) == 0) {
        if (made) made(buf, context);
      } else if (errno != EEXIST) {
        return fail(errno, buf, failed, failed_size);
      }
      // What exists must be a folder (a link to one counts, as a user may keep data
      // elsewhere).
      struct stat st;
      if (stat(buf, &st) != 0) return fail(errno, buf, failed, failed_size);
      if (!S_ISDIR(st.st_mode)) return fail(ENOTDIR, buf, failed, failed_size);
      if (!end) *p = '/';
    }
    if (end) break;
  }
  return 0;
}
