// The choice between copying, adding the index and encoding anew.
#include "prepare_plan.h"

#include <cstring>

#include <sys/stat.h>

#include "jpeg_layout.h"
#include "tiff_layout.h"

// How a single source that already has the map's size can serve as it is. Leaves the
// plan encoding anew when it cannot, or when the options ask for another encoding.
static int choose_copy(const char *source, const SourceImage *src, const PrepareOptions *opt,
                       PreparePlan *plan, PrepareError *err) {
  const bool same_size = src->width == opt->full_width && src->height == opt->full_height;
  if (opt->reencode || opt->graticule || !same_size || src->reoriented) {
    if (opt->copy)
      return prepare_fail(err, "--copy: %s must be re-encoded (%s)", source,
                          !same_size        ? "its size is not the map's"
                          : src->reoriented ? "it has an EXIF orientation"
                                            : "a graticule is drawn");
    return 0;
  }
  JpegLayout jl;
  TiffLayout tl;
  // --copy names no encoding (main refuses it with one), so only the format can stand in
  // the way of a copy the source itself allows.
  if (jpeg_layout_read(source, &jl) == 0 && jl.components == 3 && jl.single_scan) {
    if (opt->copy && opt->format == MAP_FORMAT_TIFF)
      return prepare_fail(err, "--copy: %s is a JPEG and --format asks for TIFF", source);
    if (opt->format == MAP_FORMAT_TIFF || opt->encoding_given) return 0;
    plan->full.format = MAP_FORMAT_JPEG;
    plan->action = PREPARE_INDEX_ADDED;
    plan->coefficient_bytes = jl.coefficient_bytes;
    return 0;
  }
  if (tiff_layout_read(source, &tl) == 0 && tl.suits_viewer) {
    if (opt->copy && opt->format == MAP_FORMAT_JPEG)
      return prepare_fail(err, "--copy: %s is a TIFF and --format asks for JPEG", source);
    if (opt->format == MAP_FORMAT_JPEG || opt->encoding_given) return 0;
    plan->full.format = MAP_FORMAT_TIFF;
    plan->action = PREPARE_COPIED;
    return 0;
  }
  if (opt->copy)
    return prepare_fail(err,
                        "--copy: the viewer cannot read %s as it is (only a baseline JPEG or a "
                        "TIFF of 8-bit RGB in small strips or tiles can be copied)",
                        source);
  return 0;
}

int prepare_plan_choose(const char *const *sources, int count, const SourceImage *src,
                        const PrepareOptions *opt, PreparePlan *plan, PrepareError *err) {
  std::memset(plan, 0, sizeof *plan);
  plan->action = PREPARE_RESAMPLED;
  plan->source = sources[0];
  plan->source_bytes = -1;
  plan->width = opt->full_width;
  plan->height = opt->full_height;
  plan->graticule = opt->graticule;
  plan->full.format = opt->format != PREPARE_FORMAT_AUTO ? opt->format
                      : src->tiff                        ? MAP_FORMAT_TIFF
                                                         : MAP_FORMAT_JPEG;
  plan->full.quality = opt->quality;
  plan->full.compression = opt->compression;
  if (count == 1 && choose_copy(sources[0], src, opt, plan, err)) return 1;
  // The overview is always encoded anew, in the full map's format.
  plan->overview = plan->full;
  struct stat st;
  if (plan->action != PREPARE_RESAMPLED && stat(plan->source, &st) == 0)
    plan->source_bytes = static_cast<int64_t>(st.st_size);
  return 0;
}
