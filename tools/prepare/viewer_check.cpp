// The viewer's reader opening what was written.
#include "viewer_check.h"

#include "image_source.h"
#include "prepare_options.h"

static int check_viewer_opens(const char *path, const char *name, int width, int height,
                              PrepareError *err) {
  // Starts empty so that a refusal without a reason falls back to "it cannot be read".
  char why[IMAGE_ERROR_SIZE] = "";
  ImageSource *s = image_source_open(path, why);
  if (!s)
    return prepare_fail(err, "the viewer would refuse %s: %s", name,
                        why[0] ? why : "it cannot be read");
  // The size is copied out because the source is closed before it is compared.
  const int w = s->width, h = s->height;
  image_source_close(s);
  if (w != width || h != height)
    return prepare_fail(err, "the viewer would refuse %s: it is %d x %d, not %d x %d", name, w, h,
                        width, height);
  return 0;
}

int viewer_check_maps(const char *full_temp, const char *full_name, const char *overview_temp,
                      const char *overview_name, int width, int height, PrepareError *err) {
  // Integer division: with a factor of 4, a 10001 x 6001 map expects a 2500 x 1500 overview.
  const int f = PREPARE_OVERVIEW_FACTOR;
  // The overview is checked only after the full map passes, so err holds the first refusal.
  if (check_viewer_opens(full_temp, full_name, width, height, err)) return 1;
  return check_viewer_opens(overview_temp, overview_name, width / f, height / f, err);
}
