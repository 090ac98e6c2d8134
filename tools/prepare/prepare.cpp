#include "prepare.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include <sys/stat.h>
#include <unistd.h>

#include <vips/vips.h>

#include "bundle_lock.h"
#include "free_space.h"
#include "full_io.h"
#include "geotiff.h"
#include "graticule.h"
#include "image_source.h"
#include "index_segment.h"
#include "jpeg_index_cache.h"
#include "jpeg_layout.h"
#include "make_folders.h"
#include "pair_commit.h"
#include "source_image.h"
#include "tiff_layout.h"
#include "user_dirs.h"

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
  g_log_set_handler("VIPS", static_cast<GLogLevelFlags>(G_LOG_LEVEL_WARNING | G_LOG_FLAG_FATAL |
                                                         G_LOG_FLAG_RECURSION),
                    drop_vips_warning, nullptr);
  started = 1;
  return 0;
}

void prepare_options_init(PrepareOptions *opt) {
  std::memset(opt, 0, sizeof *opt);
  opt->format = PREPARE_FORMAT_AUTO;
  opt->quality = MAP_DEFAULT_QUALITY;
  opt->compression = MAP_TIFF_ZSTD;
  opt->full_width = PREPARE_FULL_WIDTH;
  opt->full_height = PREPARE_FULL_HEIGHT;
}

// Folders this run created, newest last, so that a failed run removes them again.
static std::vector<std::string> created_folders;

static void remove_created_folders() {
  for (auto it = created_folders.rbegin(); it != created_folders.rend(); ++it) rmdir(it->c_str());
  created_folders.clear();
}

static void note_created_folder(const char *path, void *) { created_folders.push_back(path); }

// mkdir -p for one path; every component that exists must be a folder.
static int make_dirs(const char *path, PrepareError *err) {
  char failed[PATH_MAX];
  const int e = make_folders(path, 0755, note_created_folder, nullptr, failed, sizeof failed);
  if (e == ENAMETOOLONG && std::strcmp(failed, path) == 0) return prepare_fail(err, "path too long: %s", path);
  if (e) return prepare_fail(err, "cannot create folder %s: %s", failed, std::strerror(e));
  return 0;
}

static int make_folder(const char *base, const char *tail, char *dir, size_t dir_size,
                       PrepareError *err) {
  const size_t len = std::strlen(base);
  const char *sep = len > 0 && base[len - 1] == '/' ? "" : "/";
  if (std::snprintf(dir, dir_size, "%s%s%s", base, sep, tail) >= static_cast<int>(dir_size) - 1)
    return prepare_fail(err, "path too long: %s", base);
  if (make_dirs(dir, err)) return 1;
  std::strcat(dir, "/");
  return 0;
}

int prepare_resources_dir(const char *bundle, char *dir, size_t dir_size, PrepareError *err) {
  if (!bundle || !*bundle) return prepare_fail(err, "no bundle folder given");
  return make_folder(bundle, "Contents/Resources", dir, dir_size, err);
}

int prepare_user_data_dir(char *dir, size_t dir_size, PrepareError *err) {
  // The folder the viewer searches first after its bundle, by the same rule (user_dirs.h).
  char data[PATH_MAX];
  if (user_dir(USER_DIR_DATA, "mundoscope", data, sizeof data) != 0)
    return prepare_fail(err, "no home folder is known; name a bundle with -o");
  if (std::snprintf(dir, dir_size, "%s", data) >= static_cast<int>(dir_size))
    return prepare_fail(err, "path too long: %s", data);
  return make_dirs(dir, err);
}

int prepare_copy_file(const char *source_path, TempFile *tf, Progress *progress,
                      PrepareError *err) {
  FILE *in = std::fopen(source_path, "rb");
  if (!in) return prepare_fail(err, "cannot read %s: %s", source_path, std::strerror(errno));
  enum { CHUNK = 1 << 20 };
  std::vector<char> buf(CHUNK);
  int64_t copied = 0;
  int status = 0;
  for (;;) {
    const size_t n = std::fread(buf.data(), 1, buf.size(), in);
    if (n == 0) {
      if (std::ferror(in)) status = prepare_fail(err, "cannot read %s: %s", source_path, std::strerror(errno));
      break;
    }
    if (!write_full(tf->fd, buf.data(), n)) {
      status = prepare_fail(err, "cannot write %s: %s", tf->final_path, std::strerror(errno));
      break;
    }
    copied += static_cast<int64_t>(n);
    if (progress) progress_update(progress, copied >> 20);
  }
  std::fclose(in);
  return status;
}

// Rows computed by libvips' workers reach the map writer in order, on one thread.
struct SinkTarget {
  MapWriter *out;
  int graticule;
  PrepareError *err;
  int write_failed;
  // The overview: column sums of the current band of PREPARE_OVERVIEW_FACTOR rows.
  std::vector<uint32_t> sums;
  std::vector<uint8_t> row;
  int band_rows;
};

static int write_rows(VipsRegion *region, VipsRect *area, void *a) {
  SinkTarget *t = static_cast<SinkTarget *>(a);
  for (int y = area->top; y < VIPS_RECT_BOTTOM(area); ++y) {
    uint8_t *row = reinterpret_cast<uint8_t *>(VIPS_REGION_ADDR(region, area->left, y));
    if (t->graticule) graticule_draw_row(row, t->out->width, t->out->height, y);
    if (map_writer_write_row(t->out, row, t->err)) {
      t->write_failed = 1;
      return -1;
    }
  }
  return 0;
}

// The exact block average, the sum of 4 x 4 samples shifted right by 4, as the viewer's
// own sampling averages.
static int average_rows(VipsRegion *region, VipsRect *area, void *a) {
  SinkTarget *t = static_cast<SinkTarget *>(a);
  const int f = PREPARE_OVERVIEW_FACTOR, w = t->out->width;
  for (int y = area->top; y < VIPS_RECT_BOTTOM(area); ++y) {
    const uint8_t *p = reinterpret_cast<const uint8_t *>(VIPS_REGION_ADDR(region, area->left, y));
    uint32_t *sum = t->sums.data();
    for (int x = 0; x < w; ++x, p += 3 * f, sum += 3)
      for (int k = 0; k < f; ++k) {
        sum[0] += p[3 * k];
        sum[1] += p[3 * k + 1];
        sum[2] += p[3 * k + 2];
      }
    if (++t->band_rows < f) continue;
    for (size_t i = 0; i < t->row.size(); ++i) t->row[i] = static_cast<uint8_t>(t->sums[i] >> 4);
    std::fill(t->sums.begin(), t->sums.end(), 0u);
    t->band_rows = 0;
    if (map_writer_write_row(t->out, t->row.data(), t->err)) {
      t->write_failed = 1;
      return -1;
    }
  }
  return 0;
}

static void on_eval(VipsImage *image, VipsProgress *vp, void *user) {
  Progress *p = static_cast<Progress *>(user);
  if (p && image->Xsize > 0) progress_update(p, vp->npels / image->Xsize / p->scale);
}

// Runs every row of `im` through write_fn in order. read_name names what is being read in
// a message about a decoding failure.
static int sink(VipsImage *im, VipsRegionWrite write_fn, SinkTarget *target, Progress *progress,
                const char *read_name, PrepareError *err) {
  vips_image_set_progress(im, TRUE);
  const gulong handler = g_signal_connect(im, "eval", G_CALLBACK(on_eval), progress);
  vips_error_clear();
  const int status = vips_sink_disc(im, write_fn, target);
  g_signal_handler_disconnect(im, handler);
  if (target->write_failed) return 1;
  // A decoder's complaint (truncated or corrupt data) is logged as it happens, but with two
  // workers the pass can occasionally still end as a success: the log decides.
  if (status == 0 && vips_error_buffer()[0] == '\0') return 0;
  return prepare_fail(err, "cannot read %s: %s", read_name, vips_failure());
}

int prepare_overview(const char *full_path, const char *name, MapWriter *out, Progress *progress,
                     PrepareError *err) {
  VipsImage *map = vips_image_new_from_file(full_path, "access", VIPS_ACCESS_SEQUENTIAL,
                                            "fail_on", VIPS_FAIL_ON_WARNING, NULL);
  if (!map) return prepare_fail(err, "cannot read %s: %s", name, vips_failure());
  const int f = PREPARE_OVERVIEW_FACTOR;
  int status = 0;
  if (map->Xsize != out->width * f || map->Ysize != out->height * f || map->Bands != 3 ||
      map->BandFmt != VIPS_FORMAT_UCHAR) {
    status = prepare_fail(err, "%s is %d x %d, not %d x %d RGB", name, map->Xsize, map->Ysize,
                          out->width * f, out->height * f);
  } else {
    SinkTarget target;
    target.out = out;
    target.graticule = 0;
    target.err = err;
    target.write_failed = 0;
    target.sums.assign(static_cast<size_t>(out->width) * 3, 0u);
    target.row.assign(static_cast<size_t>(out->width) * 3, 0);
    target.band_rows = 0;
    if (progress) progress->scale = f;
    status = sink(map, average_rows, &target, progress, name, err);
  }
  g_object_unref(map);
  return status;
}

static int64_t file_size_mb(const char *path) {
  struct stat st;
  if (stat(path, &st) != 0) return 1;
  return static_cast<int64_t>(st.st_size) >> 20;
}

// The map resized to exactly width x height: Lanczos 3 when enlarging, a box average by
// the whole part of the factor then Lanczos 3 for the rest when reducing (gap 1: as much
// of the reduction as possible by averaging whole blocks). libvips 8.14 places output
// pixel i of an enlargement by s at source position i / s - 1/2 (pixel centres at whole
// numbers): half an output pixel from centre alignment, far below a source pixel.
static int resize_exactly(VipsImage *in, int width, int height, VipsImage **out) {
  if (in->Xsize == width && in->Ysize == height) {
    *out = in;
    g_object_ref(in);
    return 0;
  }
  VipsImage *scope = vips_image_new();
  VipsImage **t = reinterpret_cast<VipsImage **>(vips_object_local_array(VIPS_OBJECT(scope), 3));
  int status = vips_resize(in, &t[0], static_cast<double>(width) / in->Xsize, "vscale",
                           static_cast<double>(height) / in->Ysize, "kernel",
                           VIPS_KERNEL_LANCZOS3, "gap", 1.0, NULL);
  VipsImage *x = t[0];
  // Rounding can leave a pixel more or less; the edge pixels are repeated or cut.
  if (status == 0 && (x->Xsize != width || x->Ysize != height)) {
    status = vips_embed(x, &t[1], 0, 0, width, height, "extend", VIPS_EXTEND_COPY, NULL);
    x = t[1];
  }
  if (status == 0 && x->BandFmt != VIPS_FORMAT_UCHAR) {
    status = vips_cast(x, &t[2], VIPS_FORMAT_UCHAR, NULL);
    x = t[2];
  }
  if (status == 0) {
    *out = x;
    g_object_ref(x);
  }
  g_object_unref(scope);
  return status;
}

// Refuses what is evidently not a whole world map, unless forced.
static int check_world(const char *const *sources, int count, const SourceImage *src,
                       PrepareError *err) {
  const int w = src->width, h = src->height;
  const char *what = count == 1 ? sources[0] : "the joined tiles";
  if (w - 2 * h > 2 || 2 * h - w > 2)
    return prepare_fail(err,
                        "%s is %d x %d, not a 2:1 world map (use --force to stretch it over "
                        "the world)",
                        what, w, h);
  GeoExtent first, last;
  const int geo_first = geotiff_extent(sources[0], &first);
  const int geo_last = count == 1 ? geo_first : geotiff_extent(sources[count - 1], &last);
  if (!geo_first || !geo_last) return 0;
  if (count == 1) last = first;
  // A grid spans from its first tile's top-left corner to its last tile's bottom-right.
  GeoExtent whole = {first.left, last.right, first.top, last.bottom};
  if (src->reoriented || geo_extent_is_world(&whole, w, h)) return 0;
  return prepare_fail(err,
                      "%s covers x %g to %g, y %g to %g by its GeoTIFF tags, not longitude -180 "
                      "to 180 and latitude 90 to -90 (use --force to stretch it over the world)",
                      what, whole.left, whole.right, whole.top, whole.bottom);
}

// Decides how the full map is made from a single source that already has its size.
static int choose_action(const char *source, const SourceImage *src, const PrepareOptions *opt,
                         int *action, int *format, int64_t *coefficient_bytes, PrepareError *err) {
  *action = PREPARE_RESAMPLED;
  *format = opt->format != PREPARE_FORMAT_AUTO ? opt->format
            : src->tiff                         ? MAP_FORMAT_TIFF
                                                : MAP_FORMAT_JPEG;
  const bool same_size = src->width == opt->full_width && src->height == opt->full_height;
  if (opt->reencode || opt->graticule || !same_size || src->reoriented) {
    if (opt->copy)
      return prepare_fail(err, "--copy: %s must be re-encoded (%s)", source,
                          !same_size ? "its size is not the map's" : src->reoriented
                                                                         ? "it has an EXIF orientation"
                                                                         : "a graticule is drawn");
    return 0;
  }
  JpegLayout jl;
  TiffLayout tl;
  if (jpeg_layout_read(source, &jl) == 0 && jl.components == 3 && jl.single_scan) {
    if (opt->format == MAP_FORMAT_TIFF || opt->encoding_given) return 0;
    *format = MAP_FORMAT_JPEG;
    *action = PREPARE_INDEX_ADDED;
    *coefficient_bytes = jl.coefficient_bytes;
    return 0;
  }
  if (tiff_layout_read(source, &tl) == 0 && tl.suits_viewer) {
    if (opt->format == MAP_FORMAT_JPEG || opt->encoding_given) return 0;
    *format = MAP_FORMAT_TIFF;
    *action = PREPARE_COPIED;
    return 0;
  }
  if (opt->copy)
    return prepare_fail(err,
                        "--copy: the viewer cannot read %s as it is (only a baseline JPEG or a "
                        "TIFF of 8-bit RGB in small strips or tiles can be copied)",
                        source);
  return 0;
}

// Writes the full map under a temporary name (kept open in `full` for the caller).
static int write_full_map(const char *source, const SourceImage *src, const char *path,
                          const PrepareOptions *opt, PrepareReport *report, MapWriter *full,
                          PrepareError *err) {
  Progress progress;
  if (report->action != PREPARE_RESAMPLED) {
    if (temp_file_create(&full->file, path, err)) return 1;
    progress_begin(&progress, opt->progress, opt->progress_terminal, "VisibleEarth.dat", "MB",
                   file_size_mb(source));
    const int status = report->action == PREPARE_COPIED
                           ? prepare_copy_file(source, &full->file, &progress, err)
                           : index_segment_copy(source, &full->file, &progress, err);
    progress_end(&progress, status == 0);
    return status == 0 ? temp_file_close(&full->file, err) : status;
  }
  VipsImage *resized = nullptr;
  if (resize_exactly(src->image, opt->full_width, opt->full_height, &resized))
    return prepare_fail(err, "cannot resample %s: %s", source, vips_failure());
  int status = map_writer_open(full, path, opt->full_width, opt->full_height, &report->full, err);
  if (status == 0) {
    progress_begin(&progress, opt->progress, opt->progress_terminal, "VisibleEarth.dat", "rows",
                   opt->full_height);
    SinkTarget target;
    target.out = full;
    target.graticule = opt->graticule;
    target.err = err;
    target.write_failed = 0;
    target.band_rows = 0;
    status = sink(resized, write_rows, &target, &progress, source, err);
    if (status == 0) status = map_writer_finish(full, err);
    progress_end(&progress, status == 0);
  }
  g_object_unref(resized);
  return status;
}

// Opens a written file with the viewer's own reader, which reads only its header: a map
// the viewer would refuse (a copy it cannot decode within its memory limits, say) is
// reported and not put in place. `name` is what the message names.
static int check_viewer_opens(const char *path, const char *name, int width, int height,
                              PrepareError *err) {
  char why[IMAGE_ERROR_SIZE] = "";
  ImageSource *s = image_source_open(path, why);
  if (!s) return prepare_fail(err, "the viewer would refuse %s: %s", name, why[0] ? why : "it cannot be read");
  const int w = s->width, h = s->height;
  image_source_close(s);
  if (w != width || h != height)
    return prepare_fail(err, "the viewer would refuse %s: it is %d x %d, not %d x %d", name, w, h, width,
                        height);
  return 0;
}

// The least the two files can take: what a copy or an uncompressed map takes exactly;
// compressed output may be next to nothing (a flat map), so it counts for nothing.
static uint64_t least_output_bytes(const char *source, const PrepareReport *report,
                                   const PrepareOptions *opt) {
  const uint64_t pixels = static_cast<uint64_t>(opt->full_width) * opt->full_height;
  const bool raw = report->full.format == MAP_FORMAT_TIFF && report->full.compression == MAP_TIFF_NONE;
  uint64_t need = 0;
  struct stat st;
  if (report->action != PREPARE_RESAMPLED) {
    if (stat(source, &st) == 0) need += static_cast<uint64_t>(st.st_size);
  } else if (raw) {
    need += pixels * 3;
  }
  if (raw) need += pixels / (PREPARE_OVERVIEW_FACTOR * PREPARE_OVERVIEW_FACTOR) * 3;
  return need;
}

int prepare_maps(const char *const *sources, int count, int columns, const char *bundle,
                 const PrepareOptions *opt, PrepareReport *report, PrepareError *err) {
  std::memset(report, 0, sizeof *report);
  // The viewer's reader checks what is written; what it walks on the way is no index for
  // the user's cache.
  jpeg_index_cache_enable(false);
  const int f = PREPARE_OVERVIEW_FACTOR;
  if (opt->full_width < f || opt->full_height < f || opt->full_width % f || opt->full_height % f)
    return prepare_fail(err, "the full map's size must be a multiple of %d", f);
  if (prepare_init(nullptr)) return prepare_fail(err, "cannot start libvips: %s", vips_failure());
  for (int i = 0; i < count; ++i)
    if (source_check_regular(sources[i], err)) return 1;

  SourceImage src;
  if (source_image_open(sources, count, columns, &src, err)) return 1;
  report->source_width = src.width;
  report->source_height = src.height;
  std::snprintf(report->source_kind, sizeof report->source_kind, "%s", src.kind);
  int format = MAP_FORMAT_JPEG;
  int status = opt->force ? 0 : check_world(sources, count, &src, err);
  if (status == 0 && count == 1)
    status = choose_action(sources[0], &src, opt, &report->action, &format,
                           &report->coefficient_bytes, err);
  else if (status == 0)
    format = opt->format != PREPARE_FORMAT_AUTO ? opt->format : src.tiff ? MAP_FORMAT_TIFF : MAP_FORMAT_JPEG;
  if (status) {
    source_image_close(&src);
    return 1;
  }
  report->full.format = format;
  report->full.quality = opt->quality;
  report->full.compression = opt->compression;
  report->overview = report->full;

  // The folder is made only for a source that passed every check, and removed again (if
  // this run made it) when a later step fails.
  created_folders.clear();
  char dir[PATH_MAX];
  status = bundle ? prepare_resources_dir(bundle, dir, sizeof dir - 32, err)
                  : prepare_user_data_dir(dir, sizeof dir - 32, err);
  if (status) {
    source_image_close(&src);
    remove_created_folders();
    return 1;
  }
  std::snprintf(report->dir, sizeof report->dir, "%s", dir);
  // One run at a time in the folder; then what an interrupted run left is put right.
  BundleLock lock;
  status = bundle_lock_take(dir, &lock, err);
  if (status == 0) status = pair_commit_recover(dir, &report->commit_undone, err);
  if (status == 0) {
    const uint64_t need = least_output_bytes(sources[0], report, opt);
    status = free_space_check(dir, need, err);
  }
  if (status) {
    bundle_lock_release(&lock);
    source_image_close(&src);
    remove_created_folders();
    return 1;
  }
  char full_path[PATH_MAX + 32], overview_path[PATH_MAX + 32];
  std::snprintf(full_path, sizeof full_path, "%sVisibleEarth.dat", dir);
  std::snprintf(overview_path, sizeof overview_path, "%sVisibleEarth_25.dat", dir);
  report->stale_removed = temp_files_remove_stale(full_path) + temp_files_remove_stale(overview_path);

  MapWriter full, overview;
  map_writer_clear(&full);
  map_writer_clear(&overview);
  status = write_full_map(sources[0], &src, full_path, opt, report, &full, err);
  source_image_close(&src);
  if (status == 0) {
    status = map_writer_open(&overview, overview_path, opt->full_width / f, opt->full_height / f,
                             &report->overview, err);
  }
  if (status == 0) {
    Progress progress;
    progress_begin(&progress, opt->progress, opt->progress_terminal, "VisibleEarth_25.dat", "rows",
                   opt->full_height / f);
    // A copy is the source byte for byte: its damage is reported by the source's name.
    const char *name = report->action == PREPARE_RESAMPLED ? full_path : sources[0];
    status = prepare_overview(full.file.temp_path, name, &overview, &progress, err);
    if (status == 0) status = map_writer_finish(&overview, err);
    progress_end(&progress, status == 0);
  }
  if (status == 0) {
    // A copy is named by its source: that is what the viewer cannot take.
    const char *name = report->action != PREPARE_RESAMPLED ? sources[0] : full_path;
    status = check_viewer_opens(full.file.temp_path, name, opt->full_width, opt->full_height, err);
  }
  if (status == 0)
    status = check_viewer_opens(overview.file.temp_path, overview_path, opt->full_width / f,
                                opt->full_height / f, err);
  // Both files are complete and open in the viewer before either replaces an earlier one;
  // then they replace the earlier pair as a pair.
  if (status == 0) status = pair_commit(dir, &full.file, &overview.file, err);
  map_writer_discard(&full);
  map_writer_discard(&overview);
  bundle_lock_release(&lock);
  if (status) remove_created_folders();
  created_folders.clear();
  return status;
}

int prepare_bundle(const char *source, const char *bundle, const PrepareOptions *opt,
                   PrepareReport *report, PrepareError *err) {
  if (!bundle || !*bundle) return prepare_fail(err, "no bundle folder given");
  return prepare_maps(&source, 1, 1, bundle, opt, report, err);
}
