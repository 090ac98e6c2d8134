// Where viewparam.dat lives, and the temporary files of its save.
#include "view_params_location.h"

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>

#include <sys/stat.h>
#include <unistd.h>

#include "make_folders.h"
#include "program.h"
#include "temp_name.h"
#include "user_dirs.h"

namespace {

// The one file name from which the load path, the save path and the temporary names are all built,
// so the cleanup finds exactly the save's leftovers.
const char kName[] = "viewparam.dat";

// 0 and "<dir><name>" in out, or 1 when it does not fit.
int join(char *out, size_t size, const char *dir, const char *name) {
  const int n = std::snprintf(out, size, "%s%s", dir, name);
  // snprintf returns the length it wanted, so a truncated join is caught: with size 10 and a
  // 12-character result, n is 12 and join returns 1.
  return (n < 0 || static_cast<size_t>(n) >= size) ? 1 : 0;
}

}  // namespace

int view_params_state_dir(char *out, size_t size) {
  return user_dir(USER_DIR_STATE, "mundoscope", out, size);
}

int make_view_params_temp(const char *dir, char *temp, size_t size) {
  char final_path[VIEW_PARAMS_PATH_SIZE];
  if (join(final_path, sizeof final_path, dir, kName) != 0) {
    // No system call failed here, so errno is set by hand to keep the -1 convention of the header.
    errno = ENAMETOOLONG;
    return -1;
  }
  return temp_name_make(final_path, temp, size);
}

bool folder_takes_files(const char *dir) {
  // The cheap check first: it is enough for everybody but root.
  if (access(dir, W_OK | X_OK) != 0) return false;
  char temp[VIEW_PARAMS_PATH_SIZE];
  const int fd = make_view_params_temp(dir, temp, sizeof temp);
  if (fd < 0) return false;
  // The probe file only proves that a file can be made; it is closed and removed at once.
  close(fd);
  unlink(temp);
  return true;
}

bool folder_under_usr(const char *dir) {
  char real[PATH_MAX];
  // When realpath fails, for instance on a missing folder, the name as given is tested instead.
  const char *p = realpath(dir, real) ? real : dir;
  // The character after "/usr" must end the component, so "/usr/share" counts but "/usrx" does
  // not.
  return std::strncmp(p, "/usr", 4) == 0 && (p[4] == '/' || p[4] == '\0');
}

bool resource_folder_keeps_view() {
  return !folder_under_usr(ResourceDir) && folder_takes_files(ResourceDir);
}

long view_params_temp_writer(const char *name) {
  return temp_name_writer(name, kName, TEMP_EARLIER_DOT_NAMES);
}

int remove_stale_view_params_temps(const char *dir) {
  return temp_name_remove_stale(dir, kName, TEMP_EARLIER_DOT_NAMES);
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
  // Also the fallback when the state folder has no file or no known path; null when the resource
  // path did not fit.
  return bundle_ok ? std::fopen(path, "r") : nullptr;
}

int make_view_params_temp_for_save(char *temp, char *path, size_t size) {
  // Making the temporary file is itself the writability test, so no separate folder_takes_files
  // probe is needed.
  int fd = folder_under_usr(ResourceDir) ? -1 : make_view_params_temp(ResourceDir, temp, size);
  if (fd >= 0) {
    if (join(path, size, ResourceDir, kName) == 0) return fd;
    // The temporary file already exists, so it is removed to leave no leftover behind.
    close(fd);
    unlink(temp);
    return -1;
  }
  char state[VIEW_PARAMS_PATH_SIZE];
  // The state folder is created before the temporary file, since a first save may find it missing.
  if (view_params_state_dir(state, sizeof state) != 0 || make_folders(state, 0700) != 0) return -1;
  fd = make_view_params_temp(state, temp, size);
  if (fd < 0) return -1;
  if (join(path, size, state, kName) == 0) return fd;
  close(fd);
  unlink(temp);
  return -1;
}
