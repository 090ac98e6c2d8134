// The 4 x 4 block averages of the written full map.
#include "overview.h"

#include <algorithm>
#include <cstdint>
#include <vector>

#include <vips/vips.h>

#include "progress.h"
#include "row_sink.h"
#include "vips_setup.h"

// The column sums of the current band of PREPARE_OVERVIEW_FACTOR rows.
struct Averages {
  // The writer of the overview, which receives one averaged row per band.
  MapWriter *out;
  PrepareError *err;
  // Three running sums (R, G, B) for each output column, reset after each band.
  std::vector<uint32_t> sums;
  std::vector<uint8_t> row;
  // The number of input rows summed so far in the current band, 0 to f - 1.
  int band_rows;
};

// Called for each input row of out->width * f pixels. Each group of f adjacent pixels adds into
// its column's three sums, and after f rows one averaged row is written. The row length in the
// third parameter is not used.
static int add_row(void *context, uint8_t *p, int) {
  Averages *a = static_cast<Averages *>(context);
  const int f = PREPARE_OVERVIEW_FACTOR, w = a->out->width;
  uint32_t *sum = a->sums.data();
  for (int x = 0; x < w; ++x, p += 3 * f, sum += 3)
    for (int k = 0; k < f; ++k) {
      sum[0] += p[3 * k];
      sum[1] += p[3 * k + 1];
      sum[2] += p[3 * k + 2];
    }
  if (++a->band_rows < f) return 0;
  // The shift by 4 divides by 16, the f x f pixels of a block when f is 4, and it truncates: a sum
  // of 4079 gives 254, while sixteen 255s give 4080 and then 255. Sixteen 8-bit values fit easily
  // in uint32_t.
  for (size_t i = 0; i < a->row.size(); ++i) a->row[i] = static_cast<uint8_t>(a->sums[i] >> 4);
  std::fill(a->sums.begin(), a->sums.end(), 0u);
  a->band_rows = 0;
  // The writer's status is passed back to row_sink_run.
  return map_writer_write_row(a->out, a->row.data(), a->err);
}

// Runs the averages of the map file at full_path into `out`.
static int average(const char *full_path, const char *name, MapWriter *out, Progress *progress,
                   PrepareError *err) {
  // Sequential access reads the map in one pass from the top, the order add_row needs. Failing on
  // warnings makes a damaged file an error rather than a partial average.
  VipsImage *map = vips_image_new_from_file(full_path, "access", VIPS_ACCESS_SEQUENTIAL, "fail_on",
                                            VIPS_FAIL_ON_WARNING, NULL);
  if (!map) return prepare_fail(err, "cannot read %s: %s", name, vips_failure());
  const int f = PREPARE_OVERVIEW_FACTOR;
  int status = 0;
  // The input must be exactly f times the output in each dimension, 8-bit RGB. A plan width of
  // 21601 gives an overview width of 5400, which needs 21600, so that input is refused.
  if (map->Xsize != out->width * f || map->Ysize != out->height * f || map->Bands != 3 ||
      map->BandFmt != VIPS_FORMAT_UCHAR) {
    status = prepare_fail(err, "%s is %d x %d, not %d x %d RGB", name, map->Xsize, map->Ysize,
                          out->width * f, out->height * f);
  } else {
    Averages a;
    a.out = out;
    a.err = err;
    a.sums.assign(static_cast<size_t>(out->width) * 3, 0u);
    a.row.assign(static_cast<size_t>(out->width) * 3, 0);
    a.band_rows = 0;
    // Progress counts overview rows: f rows read make one.
    progress->scale = f;
    status = row_sink_run(map, add_row, &a, progress, name, err);
  }
  // The image is released whether the check or the run failed or succeeded.
  g_object_unref(map);
  return status;
}

// Reads the full map back from full_temp, its temporary name, which is still readable after
// map_writer_finish; full_name is used only in messages. On a failure after the open, out is left
// for the caller to discard.
int overview_write(const PreparePlan *plan, const char *full_temp, const char *full_name,
                   const char *path, const PrepareOptions *opt, MapWriter *out, PrepareError *err) {
  const int f = PREPARE_OVERVIEW_FACTOR;
  if (map_writer_open(out, path, plan->width / f, plan->height / f, &plan->overview, err)) return 1;
  Progress progress;
  progress_begin(&progress, opt->progress, opt->progress_terminal, "VisibleEarth_25.dat", "rows",
                 plan->height / f);
  int status = average(full_temp, full_name, out, &progress, err);
  if (status == 0) status = map_writer_finish(out, err);
  // The progress display is closed with whether the overview was written and finished.
  progress_end(&progress, status == 0);
  return status;
}
