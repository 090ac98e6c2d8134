// The full map: a copy, a copy with the index, or an encoding of the resized source.
#include "full_map.h"

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <vector>

#include <fcntl.h>
#include <unistd.h>

#include "full_io.h"
#include "graticule.h"
#include "index_segment.h"
#include "progress.h"
#include "row_sink.h"
#include "vips_setup.h"

// Copies the file at source_path byte for byte into the open temporary file.
static int copy_file(const char *source_path, TempFile *tf, Progress *progress, PrepareError *err) {
  // The descriptor is closed at the end on every path out of the loop.
  const int in = open(source_path, O_RDONLY | O_CLOEXEC);
  if (in < 0) return prepare_fail(err, "cannot read %s: %s", source_path, std::strerror(errno));
  enum { CHUNK = 1 << 20 };
  std::vector<char> buf(CHUNK);
  int64_t copied = 0;
  int status = 0;
  for (;;) {
    // Reads at offset `copied`: a negative n is a read error, 0 the source's end.
    const int64_t n = read_up_to_at(in, buf.data(), buf.size(), copied);
    // A failed read sets the status here and the n <= 0 test below ends the loop.
    if (n < 0) status = prepare_fail(err, "cannot read %s: %s", source_path, std::strerror(errno));
    if (n <= 0) break;
    if (!write_full(tf->fd, buf.data(), static_cast<size_t>(n))) {
      status = prepare_fail(err, "cannot write %s: %s", tf->final_path, std::strerror(errno));
      break;
    }
    copied += n;
    // Progress in whole MB: after 3,500,000 bytes it shows 3.
    if (progress) progress_update(progress, copied >> 20);
  }
  close(in);
  return status;
}

// A copy, plain or with the index added, counted in MB.
static int write_copy(const PreparePlan *plan, const char *path, const PrepareOptions *opt,
                      MapWriter *full, PrepareError *err) {
  if (temp_file_create(&full->file, path, err)) return 1;
  Progress progress;
  // The total is the source's size in MB; a negative (unknown) size counts as a total of 1.
  progress_begin(&progress, opt->progress, opt->progress_terminal, "VisibleEarth.dat", "MB",
                 plan->source_bytes >= 0 ? plan->source_bytes >> 20 : 1);
  // PREPARE_COPIED copies byte for byte; any other action that reaches here copies with the index
  // segments added.
  const int status = plan->action == PREPARE_COPIED
                         ? copy_file(plan->source, &full->file, &progress, err)
                         : index_segment_copy(plan->source, &full->file, &progress, err);
  progress_end(&progress, status == 0);
  // The temporary file is closed (and so kept) only on success; on failure it stays in `full` for
  // the caller to clear.
  return status == 0 ? temp_file_close(&full->file, err) : status;
}

// Carries the writer, the graticule flag and the error slot through row_sink_run's context pointer
// to encode_row.
struct EncodeTarget {
  MapWriter *out;
  int graticule;
  PrepareError *err;
};

static int encode_row(void *context, uint8_t *row, int y) {
  EncodeTarget *t = static_cast<EncodeTarget *>(context);
  // The graticule is painted into the row in place, at the writer's size, before the row is
  // encoded.
  if (t->graticule) graticule_draw_row(row, t->out->width, t->out->height, y);
  return map_writer_write_row(t->out, row, t->err);
}

// The source resized to the map's size and encoded, counted in rows.
static int write_encoded(const PreparePlan *plan, const SourceImage *src, const char *path,
                         const PrepareOptions *opt, MapWriter *full, PrepareError *err) {
  VipsImage *resized = nullptr;
  if (source_image_resize(src, plan->width, plan->height, &resized))
    return prepare_fail(err, "cannot resample %s: %s", plan->source, vips_failure());
  // The writer is opened only after the resize succeeded; a failed resize returns before anything
  // needs releasing.
  int status = map_writer_open(full, path, plan->width, plan->height, &plan->full, err);
  if (status == 0) {
    Progress progress;
    progress_begin(&progress, opt->progress, opt->progress_terminal, "VisibleEarth.dat", "rows",
                   plan->height);
    EncodeTarget target = {full, plan->graticule, err};
    // row_sink_run hands the rows of `resized` to encode_row with `target`; the writer is finished
    // only when every row went through.
    status = row_sink_run(resized, encode_row, &target, &progress, plan->source, err);
    if (status == 0) status = map_writer_finish(full, err);
    progress_end(&progress, status == 0);
  }
  // Released on every path once the rows have been written or the writer failed.
  g_object_unref(resized);
  return status;
}

int full_map_write(const PreparePlan *plan, const SourceImage *src, const char *path,
                   const PrepareOptions *opt, MapWriter *full, PrepareError *err) {
  // A resampled plan encodes from `src`; every other action copies the source file and leaves
  // `src` unused.
  if (plan->action == PREPARE_RESAMPLED) return write_encoded(plan, src, path, opt, full, err);
  return write_copy(plan, path, opt, full, err);
}
