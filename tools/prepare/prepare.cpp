// The run, top to bottom: check the sources, choose what to make of them, make the output
// folder ready, write the full map, write its overview, check both with the viewer's
// reader, and commit them as a pair. Each step is a stage with a file of its own; this
// one only sequences them and lets go of what they hold when one fails.
#include "prepare.h"

#include <cstdio>
#include <cstring>

#include "free_space.h"
#include "full_map.h"
#include "jpeg_index_cache.h"
#include "overview.h"
#include "pair_commit.h"
#include "prepare_plan.h"
#include "source_check.h"
#include "source_image.h"
#include "viewer_check.h"

static void report_plan(const SourceImage *src, const PreparePlan *plan, PrepareReport *report) {
  report->source_width = src->width;
  report->source_height = src->height;
  std::snprintf(report->source_kind, sizeof report->source_kind, "%s", src->kind);
  report->action = plan->action;
  report->coefficient_bytes = plan->coefficient_bytes;
  report->full = plan->full;
  report->overview = plan->overview;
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

  // 1. The sources, and what to make of them: nothing is made or written before both.
  SourceImage src;
  if (source_check_open(sources, count, columns, opt->force, &src, err)) return 1;
  PreparePlan plan;
  if (prepare_plan_choose(sources, count, &src, opt, &plan, err)) {
    source_image_close(&src);
    return 1;
  }
  report_plan(&src, &plan, report);

  // 2. The folder, taken for this run.
  OutputFolder out;
  if (output_folder_open(bundle, free_space_least_bytes(&plan), &out, err)) {
    source_image_close(&src);
    return 1;
  }
  std::snprintf(report->dir, sizeof report->dir, "%s", out.dir);
  report->commit_undone = out.commit_undone;
  report->stale_removed = out.stale_removed;

  // 3. Both files under temporary names. A copy is the source byte for byte: what is
  // wrong with it is reported by the source's name.
  const char *full_name = plan.action == PREPARE_RESAMPLED ? out.full_path : plan.source;
  MapWriter full, overview;
  map_writer_clear(&full);
  map_writer_clear(&overview);
  int status = full_map_write(&plan, &src, out.full_path, opt, &full, err);
  source_image_close(&src);
  if (status == 0)
    status = overview_write(&plan, full.file.temp_path, full_name, out.overview_path, opt,
                            &overview, err);

  // 4. Both complete and open in the viewer before either replaces an earlier one; then
  // they replace the earlier pair as a pair.
  if (status == 0)
    status = viewer_check_maps(full.file.temp_path, full_name, overview.file.temp_path,
                               out.overview_path, plan.width, plan.height, err);
  if (status == 0) status = pair_commit(out.dir, &full.file, &overview.file, err);
  map_writer_discard(&full);
  map_writer_discard(&overview);
  output_folder_close(&out, status == 0);
  return status;
}

int prepare_bundle(const char *source, const char *bundle, const PrepareOptions *opt,
                   PrepareReport *report, PrepareError *err) {
  if (!bundle || !*bundle) return prepare_fail(err, "no bundle folder given");
  return prepare_maps(&source, 1, 1, bundle, opt, report, err);
}
