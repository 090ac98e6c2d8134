// The resource directory. Linux has no bundle service, so the bundle is found from the
// executable's own path: Mundoscope.app/Contents/Linux/mundoscope, data in
// Mundoscope.app/Contents/Resources/. An installed viewer's bundle is read-only and holds
// no map, so the XDG data folders are searched after it, as a desktop program's data is.
#include "resource_dir.h"

#include <cstdlib>
#include <cstring>

#include <sys/stat.h>
#include <unistd.h>

#include "program.h"
#include "user_dirs.h"

namespace {

const char kSuffix[] = "/Contents/Resources/";
const char kMapName[] = "VisibleEarth.dat";
const char kDefaultDataDirs[] = "/usr/local/share:/usr/share";

// Length of the folder part of path[0, len): up to, not including, the last '/'.
size_t parent_length(const char *path, size_t len) {
  while (len > 0 && path[len - 1] != '/') --len;
  return len > 0 ? len - 1 : 0;
}

// Whether `dir` (ending in '/') holds the map. A folder of the map's name does not count.
bool holds_map(const char *dir) {
  // No folder at all (the bundle could not be found): never the working folder.
  if (!dir[0]) return false;
  char path[RESOURCE_DIR_SIZE + sizeof kMapName];
  if (std::strlen(dir) + sizeof kMapName > sizeof path) return false;
  std::strcpy(path, dir);
  std::strcat(path, kMapName);
  struct stat st;
  return stat(path, &st) == 0 && !S_ISDIR(st.st_mode);
}

// Forms base[0, len) + tail + "mundoscope/" in out and returns whether that folder holds
// the map. Relative bases are ignored, as the XDG rules ask; so are those that do not fit.
bool try_data_dir(const char *base, size_t len, const char *tail, char *out, size_t out_size) {
  if (len == 0 || base[0] != '/') return false;
  const char name[] = "mundoscope/";
  const bool slash = base[len - 1] == '/';
  const size_t need = len + (slash ? 0 : 1) + std::strlen(tail) + sizeof name;
  if (need > out_size) return false;
  std::memcpy(out, base, len);
  out[len] = '\0';
  if (!slash) std::strcat(out, "/");
  std::strcat(out, tail);
  std::strcat(out, name);
  return holds_map(out);
}

}  // namespace

int bundle_path_for_executable(const char *exe_path, char *out, size_t out_size) {
  if (out_size > 0) out[0] = '\0';
  if (!exe_path || exe_path[0] != '/' || out_size == 0) return 1;
  const size_t exe_dir = parent_length(exe_path, std::strlen(exe_path));
  size_t bundle = exe_dir;
  if (exe_dir > 0) {
    // exe_path[name_at, above) is the last component of the folder above exe_dir.
    const size_t above = parent_length(exe_path, exe_dir);
    const size_t name_at = above > 0 ? parent_length(exe_path, above) + 1 : 0;
    const char name[] = "Contents";
    if (above > name_at && above - name_at == sizeof name - 1 &&
        std::memcmp(exe_path + name_at, name, sizeof name - 1) == 0)
      bundle = name_at - 1;
  }
  if (bundle >= out_size) return 1;
  std::memcpy(out, exe_path, bundle);
  out[bundle] = '\0';
  return 0;
}

int choose_resource_dir(const char *bundle_resources, const char *data_home, const char *home,
                        const char *data_dirs, char *out, size_t out_size) {
  if (out_size == 0) return 3;
  char found[RESOURCE_DIR_SIZE];
  const size_t room = out_size < sizeof found ? out_size : sizeof found;
  int where = 3;
  if (holds_map(bundle_resources)) {
    where = 0;
  } else if (data_home && data_home[0] == '/') {
    if (try_data_dir(data_home, std::strlen(data_home), "", found, room)) where = 1;
  } else if (home && home[0] == '/') {  // unset, empty or relative: the XDG default
    if (try_data_dir(home, std::strlen(home), ".local/share/", found, room)) where = 1;
  }
  if (where == 3) {
    if (!data_dirs || !data_dirs[0]) data_dirs = kDefaultDataDirs;
    for (const char *p = data_dirs; where == 3;) {
      const char *end = std::strchr(p, ':');
      const size_t len = end ? static_cast<size_t>(end - p) : std::strlen(p);
      if (try_data_dir(p, len, "", found, room)) where = 2;
      if (!end) break;
      p = end + 1;
    }
  }
  const char *chosen = (where == 1 || where == 2) ? found : bundle_resources;
  if (std::strlen(chosen) >= out_size) {
    out[0] = '\0';
    return 3;
  }
  std::strcpy(out, chosen);
  return where;
}

void locate_resources() {
  char bundle_resources[RESOURCE_DIR_SIZE] = "";
  char exe[RESOURCE_DIR_SIZE * 2];
  const ssize_t n = readlink("/proc/self/exe", exe, sizeof exe);
  if (n > 0 && static_cast<size_t>(n) < sizeof exe) {
    exe[n] = '\0';
    char bundle[RESOURCE_DIR_SIZE];
    // A bundle path that does not fit leaves no bundle folder at all, rather than a
    // lookup under "/Contents/Resources/".
    if (bundle_path_for_executable(exe, bundle, sizeof bundle) == 0 &&
        std::strlen(bundle) + sizeof kSuffix <= sizeof bundle_resources) {
      std::strcpy(bundle_resources, bundle);
      std::strcat(bundle_resources, kSuffix);
    }
  }
  // The home by the rule every folder of the user follows (user_dirs.h), so that a map
  // the data tool wrote is found even when HOME is unusable.
  char home[RESOURCE_DIR_SIZE];
  const bool home_known = user_home_dir(home, sizeof home) == 0;
  choose_resource_dir(bundle_resources, std::getenv("XDG_DATA_HOME"), home_known ? home : nullptr,
                      std::getenv("XDG_DATA_DIRS"), ResourceDir, sizeof ResourceDir);
}
