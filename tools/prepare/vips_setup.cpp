// libvips' start-up and its error log.
#include "vips_setup.h"

#include <string>

#include <vips/vips.h>

// The sources' decoders report problems as libvips warnings; with fail_on they already
// fail the pass, so printing them as well would break the one-line error.
static void drop_vips_warning(const gchar *, GLogLevelFlags, const gchar *, gpointer) {}

int prepare_init(const char *argv0) {
  static int started = 0;
  if (started) return 0;
  if (VIPS_INIT(argv0 ? argv0 : "mundoscope-prepare")) return 1;
  // Two workers: the machines this runs on have few cores, and each worker holds its own
  // buffers. No cache: every image is read once, top to bottom.
  vips_concurrency_set(2);
  vips_cache_set_max(0);
  vips_cache_set_max_mem(0);
  g_log_set_handler(
      "VIPS",
      static_cast<GLogLevelFlags>(G_LOG_LEVEL_WARNING | G_LOG_FLAG_FATAL | G_LOG_FLAG_RECURSION),
      drop_vips_warning, nullptr);
  started = 1;
  return 0;
}

const char *vips_failure(void) {
  static std::string line;
  line.clear();
  for (const char *p = vips_error_buffer(); *p; ++p) {
    if (*p == '\n') {
      if (p[1]) line += "; ";
    } else {
      line += *p;
    }
  }
  vips_error_clear();
  if (line.empty()) line = "unknown error";
  return line.c_str();
}
