// The sources' checks: regular files, one picture, a whole world.
#include "source_check.h"

#include <cerrno>
#include <cstring>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "geotiff.h"

int source_check_regular(const char *path, PrepareError *err) {
  // O_NONBLOCK: opening a FIFO for reading would otherwise wait for a writer.
  const int fd = open(path, O_RDONLY | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) return prepare_fail(err, "cannot read %s: %s", path, std::strerror(errno));
  struct stat st;
  const int stat_status = fstat(fd, &st);
  // errno is saved before close, which may overwrite it, so the message reports the fstat failure.
  const int e = errno;
  close(fd);
  if (stat_status != 0) return prepare_fail(err, "cannot read %s: %s", path, std::strerror(e));
  if (S_ISDIR(st.st_mode)) return prepare_fail(err, "cannot read %s: it is a folder", path);
  if (!S_ISREG(st.st_mode))
    return prepare_fail(err, "cannot read %s: not a regular file (a FIFO, device or socket)", path);
  // A regular file of zero bytes is refused as well.
  if (st.st_size == 0) return prepare_fail(err, "cannot read %s: the file is empty", path);
  return 0;
}

// Refuses what is evidently not a whole world map.
static int check_world(const char *const *sources, int count, const SourceImage *src,
                       PrepareError *err) {
  const int w = src->width, h = src->height;
  const char *what = count == 1 ? sources[0] : "the joined tiles";
  // The ratio allows two pixels either way: 4002 x 2000 gives w - 2h = 2 and passes, while 4003 x
  // 2000 gives 3 and is refused.
  if (w - 2 * h > 2 || 2 * h - w > 2)
    return prepare_fail(err,
                        "%s is %d x %d, not a 2:1 world map (use --force to stretch it over "
                        "the world)",
                        what, w, h);
  GeoExtent first, last;
  const int geo_first = geotiff_extent(sources[0], &first);
  // With one source, its extent is read once and copied into last below.
  const int geo_last = count == 1 ? geo_first : geotiff_extent(sources[count - 1], &last);
  // When either end of the grid has no GeoTIFF extent, only the ratio above is checked.
  if (!geo_first || !geo_last) return 0;
  if (count == 1) last = first;
  // A grid spans from its first tile's top-left corner to its last tile's bottom-right.
  GeoExtent whole = {first.left, last.right, first.top, last.bottom};
  // A reoriented picture skips the extent test.
  if (src->reoriented || geo_extent_is_world(&whole, w, h)) return 0;
  return prepare_fail(err,
                      "%s covers x %g to %g, y %g to %g by its GeoTIFF tags, not longitude -180 "
                      "to 180 and latitude 90 to -90 (use --force to stretch it over the world)",
                      what, whole.left, whole.right, whole.top, whole.bottom);
}

int source_check_open(const char *const *sources, int count, int columns, int force,
                      SourceImage *src, PrepareError *err) {
  // Zeroed first, so *src holds no picture when a regular-file check fails before the open.
  std::memset(src, 0, sizeof *src);
  for (int i = 0; i < count; ++i)
    if (source_check_regular(sources[i], err)) return 1;
  if (source_image_open(sources, count, columns, src, err)) return 1;
  // The world check runs only on an opened picture; on refusal it is closed here, so the caller
  // never has to close it after a failure.
  if (!force && check_world(sources, count, src, err)) {
    source_image_close(src);
    return 1;
  }
  return 0;
}
