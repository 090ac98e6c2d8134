// statvfs of the output folder.
#include "free_space.h"

#include <sys/statvfs.h>

int free_space_check(const char *dir, uint64_t least_bytes, PrepareError *err) {
  struct statvfs st;
  if (statvfs(dir, &st) != 0) return 0;  // the writes will say what is wrong
  const uint64_t free_bytes = static_cast<uint64_t>(st.f_bavail) * st.f_frsize;
  if (free_bytes >= least_bytes) return 0;
  return prepare_fail(err, "not enough free space in %s: the maps need at least %llu MB, %llu MB are free",
                      dir, static_cast<unsigned long long>((least_bytes + (1u << 20) - 1) >> 20),
                      static_cast<unsigned long long>(free_bytes >> 20));
}
