// The XDG base folders with one fallback when HOME is unusable.
#include "user_dirs.h"

#include <cstdio>
#include <cstdlib>

#include <pwd.h>
#include <unistd.h>

// A null or relative value counts as unusable, so an empty HOME falls through to the password
// database.
static bool absolute(const char *p) { return p && p[0] == '/'; }

static int put(char *out, size_t size, int n) {
  // snprintf returns the full length wanted: with size 10 and n=10 the text plus its terminator
  // needs 11 bytes, so it is cut short and refused.
  if (n < 0 || static_cast<size_t>(n) >= size) {
    if (size > 0) out[0] = '\0';
    return 1;
  }
  return 0;
}

int user_home_dir(char *out, size_t size) {
  if (size > 0) out[0] = '\0';
  const char *home = std::getenv("HOME");
  if (!absolute(home)) {
    const struct passwd *pw = getpwuid(getuid());
    // getpwuid may find no entry; home then stays null and the call returns 1.
    home = pw ? pw->pw_dir : nullptr;
  }
  if (!absolute(home)) return 1;
  return put(out, size, std::snprintf(out, size, "%s", home));
}

int user_dir(UserDirKind kind, const char *app, char *out, size_t size) {
  static const struct {
    const char *variable, *under_home;
  } kinds[] = {
      {"XDG_DATA_HOME", ".local/share"},
      {"XDG_STATE_HOME", ".local/state"},
      {"XDG_CACHE_HOME", ".cache"},
  };
  if (size > 0) out[0] = '\0';
  // kind indexes kinds directly, so it must be one of the three enum values in their declared
  // order.
  const char *base = std::getenv(kinds[kind].variable);
  if (absolute(base)) return put(out, size, std::snprintf(out, size, "%s/%s/", base, app));
  char home[4096];
  // A home longer than this buffer fails here rather than being cut short.
  if (user_home_dir(home, sizeof home) != 0) return 1;
  return put(out, size, std::snprintf(out, size, "%s/%s/%s/", home, kinds[kind].under_home, app));
}
