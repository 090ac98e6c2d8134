// The maps' least size, and statvfs of the output folder.
#include "free_space.h"

#include <sys/statvfs.h>

int free_space_check(const char *dir, uint64_t least_bytes, PrepareError *err) {
  struct statvfs st;
  if (statvfs(dir, &st) != 0) return 0;  // the writes will say what is wrong
  // Blocks free to an unprivileged user, counted in units of f_frsize, so blocks kept for root do
  // not count.
  const uint64_t free_bytes = static_cast<uint64_t>(st.f_bavail) * st.f_frsize;
  if (free_bytes >= least_bytes) return 0;
  // The need is rounded up to whole MB and the free space down: a need of 1,048,577 bytes shows as
  // 2 MB.
  return prepare_fail(err, "not enough free space in %s: the maps need at least %llu MB, %llu MB are free",
                      dir, static_cast<unsigned long long>((least_bytes + (1u << 20) - 1) >> 20),
                      static_cast<unsigned long long>(free_bytes >> 20));
}

uint64_t free_space_least_bytes(const PreparePlan *plan) {
  const uint64_t pixels = static_cast<uint64_t>(plan->width) * static_cast<uint64_t>(plan->height);
  const bool raw = plan->full.format == MAP_FORMAT_TIFF && plan->full.compression == MAP_TIFF_NONE;
  uint64_t need = 0;
  // A copy takes exactly the source's size, or nothing when that size is not positive; a resampled
  // uncompressed TIFF takes 3 bytes per pixel.
  if (plan->action != PREPARE_RESAMPLED) {
    if (plan->source_bytes > 0) need += static_cast<uint64_t>(plan->source_bytes);
  } else if (raw) {
    need += pixels * 3;
  }
  // The second term counts only when the full map is raw; the division comes before the multiply.
  if (raw) need += pixels / (PREPARE_OVERVIEW_FACTOR * PREPARE_OVERVIEW_FACTOR) * 3;
  return need;
}
