// vips_sink_disc with a row writer, the progress signal and the decoders' log.
#include "row_sink.h"

#include "vips_setup.h"

struct RowSink {
  RowSinkFn write_row;
  void *context;
  int write_failed;
};

// libvips hands over areas of whole rows, in order, one at a time.
static int write_area(VipsRegion *region, VipsRect *area, void *a) {
  RowSink *s = static_cast<RowSink *>(a);
  for (int y = area->top; y < VIPS_RECT_BOTTOM(area); ++y) {
    uint8_t *row = reinterpret_cast<uint8_t *>(VIPS_REGION_ADDR(region, area->left, y));
    if (s->write_row(s->context, row, y)) {
      s->write_failed = 1;
      return -1;
    }
  }
  return 0;
}

static void on_eval(VipsImage *image, VipsProgress *vp, void *user) {
  Progress *p = static_cast<Progress *>(user);
  if (p && image->Xsize > 0) progress_update(p, vp->npels / image->Xsize / p->scale);
}

int row_sink_run(VipsImage *image, RowSinkFn write_row, void *context, Progress *progress,
                 const char *read_name, PrepareError *err) {
  RowSink sink = {write_row, context, 0};
  vips_image_set_progress(image, TRUE);
  const gulong handler = g_signal_connect(image, "eval", G_CALLBACK(on_eval), progress);
  vips_error_clear();
  const int status = vips_sink_disc(image, write_area, &sink);
  g_signal_handler_disconnect(image, handler);
  if (sink.write_failed) return 1;
  // A decoder's complaint (truncated or corrupt data) is logged as it happens, but with two
  // workers the pass can occasionally still end as a success: the log decides.
  if (status == 0 && vips_error_buffer()[0] == '\0') return 0;
  return prepare_fail(err, "cannot read %s: %s", read_name, vips_failure());
}
