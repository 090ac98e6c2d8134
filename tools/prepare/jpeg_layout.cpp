#include "jpeg_layout.h"

#include <cerrno>
#include <csetjmp>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include <unistd.h>

#include <jpeglib.h>

#include "jpeg_restart.h"
#include "restart_table.h"

// libjpeg's fatal errors and, for a source, its warnings (corrupt or truncated data) end
// the step: the message is kept and control jumps back.
struct JpegTrap {
  jpeg_error_mgr mgr;
  jmp_buf jump;
  char message[JMSG_LENGTH_MAX];
};

static void trap_error_exit(j_common_ptr cinfo) {
  JpegTrap *trap = reinterpret_cast<JpegTrap *>(cinfo->err);
  (*cinfo->err->format_message)(cinfo, trap->message);
  longjmp(trap->jump, 1);
}

static void trap_warning(j_common_ptr cinfo, int level) {
  if (level < 0) trap_error_exit(cinfo);  // level -1 is a warning; others are trace messages
}

static JpegTrap *trap_new() {
  JpegTrap *t = static_cast<JpegTrap *>(std::calloc(1, sizeof(JpegTrap)));
  if (!t) return nullptr;
  jpeg_std_error(&t->mgr);
  t->mgr.error_exit = trap_error_exit;
  t->mgr.emit_message = trap_warning;
  return t;
}

static int read_layout(jpeg_decompress_struct *cinfo, JpegTrap *trap, FILE *f, JpegLayout *l) {
  if (setjmp(trap->jump)) return 1;
  jpeg_create_decompress(cinfo);
  jpeg_stdio_src(cinfo, f);
  jpeg_read_header(cinfo, TRUE);
  l->width = static_cast<int>(cinfo->image_width);
  l->height = static_cast<int>(cinfo->image_height);
  l->components = cinfo->num_components;
  l->multiple_scans = jpeg_has_multiple_scans(cinfo);
  l->single_scan = !l->multiple_scans && !cinfo->arith_code;
  l->restart_interval = static_cast<int>(cinfo->restart_interval);
  const int mcu_width = 8 * (cinfo->max_h_samp_factor > 0 ? cinfo->max_h_samp_factor : 1);
  l->mcus_per_row = (l->width + mcu_width - 1) / mcu_width;
  for (int c = 0; c < cinfo->num_components; ++c) {
    const jpeg_component_info &comp = cinfo->comp_info[c];
    const long long blocks_x = (static_cast<long long>(cinfo->image_width) * comp.h_samp_factor + mcu_width - 1) / mcu_width;
    const int mcu_height = 8 * (cinfo->max_v_samp_factor > 0 ? cinfo->max_v_samp_factor : 1);
    const long long blocks_y = (static_cast<long long>(cinfo->image_height) * comp.v_samp_factor + mcu_height - 1) / mcu_height;
    l->coefficient_bytes += blocks_x * blocks_y * DCTSIZE2 * static_cast<long long>(sizeof(JCOEF));
  }
  l->restarts_per_row = l->restart_interval > 0 && l->mcus_per_row > 0 &&
                        l->restart_interval % l->mcus_per_row == 0;
  return 0;
}

int jpeg_layout_read(const char *path, JpegLayout *layout) {
  std::memset(layout, 0, sizeof *layout);
  FILE *f = std::fopen(path, "rb");
  if (!f) return 1;
  JpegTrap *trap = trap_new();
  jpeg_decompress_struct cinfo;
  std::memset(&cinfo, 0, sizeof cinfo);
  int status = 1;
  if (trap) {
    cinfo.err = &trap->mgr;
    status = read_layout(&cinfo, trap, f, layout);
    jpeg_destroy_decompress(&cinfo);
  }
  std::free(trap);
  std::fclose(f);
  return status;
}

static int read_all_scans(jpeg_decompress_struct *cinfo, JpegTrap *trap, FILE *f) {
  if (setjmp(trap->jump)) return 1;
  jpeg_create_decompress(cinfo);
  jpeg_stdio_src(cinfo, f);
  jpeg_read_header(cinfo, TRUE);
  jpeg_read_coefficients(cinfo);
  jpeg_finish_decompress(cinfo);
  return 0;
}

int jpeg_check_all_scans(const char *path, PrepareError *err) {
  FILE *f = std::fopen(path, "rb");
  if (!f) return prepare_fail(err, "cannot read %s: %s", path, std::strerror(errno));
  JpegTrap *trap = trap_new();
  jpeg_decompress_struct cinfo;
  std::memset(&cinfo, 0, sizeof cinfo);
  int status = 1;
  if (!trap) {
    prepare_fail(err, "out of memory");
  } else {
    cinfo.err = &trap->mgr;
    status = read_all_scans(&cinfo, trap, f);
    if (status) prepare_fail(err, "cannot read %s: %s", path, trap->message);
    jpeg_destroy_decompress(&cinfo);
  }
  std::free(trap);
  std::fclose(f);
  return status;
}

// Progress over the read of the coefficients and the write of the new file.
struct ProgressLink {
  jpeg_progress_mgr pub;
  Progress *progress;
  int phase;  // 0 reading, 1 writing
};

static void report_progress(j_common_ptr cinfo) {
  ProgressLink *p = reinterpret_cast<ProgressLink *>(cinfo->progress);
  if (!p->progress || p->pub.pass_limit <= 0) return;
  const long done = p->pub.pass_counter * 50 / p->pub.pass_limit;
  progress_update(p->progress, p->phase * 50 + done);
}

struct Transcode {
  jpeg_decompress_struct in;
  jpeg_compress_struct out;
  JpegTrap *in_trap;
  JpegTrap *out_trap;
  ProgressLink in_progress, out_progress;
};

static int read_coefficients(Transcode *t, FILE *f, jvirt_barray_ptr **coefs) {
  if (setjmp(t->in_trap->jump)) return 1;
  jpeg_create_decompress(&t->in);
  jpeg_stdio_src(&t->in, f);
  // The file's own segments (EXIF, ICC profile, comments) go into the new file unchanged.
  jpeg_save_markers(&t->in, JPEG_COM, 0xFFFF);
  for (int m = 0; m < 16; ++m) jpeg_save_markers(&t->in, JPEG_APP0 + m, 0xFFFF);
  jpeg_read_header(&t->in, TRUE);
  *coefs = jpeg_read_coefficients(&t->in);
  return 0;
}

static int write_coefficients(Transcode *t, FILE *out, jvirt_barray_ptr *coefs) {
  if (setjmp(t->out_trap->jump)) return 1;
  jpeg_create_compress(&t->out);
  jpeg_stdio_dest(&t->out, out);
  jpeg_copy_critical_parameters(&t->in, &t->out);
  t->out.restart_in_rows = 1;
  t->out.optimize_coding = FALSE;
  t->out.progress = &t->out_progress.pub;
  jpeg_write_coefficients(&t->out, coefs);
  restart_table_reserve(&t->out);
  for (jpeg_saved_marker_ptr m = t->in.marker_list; m; m = m->next) {
    // A marker table from an earlier run would give the old markers' offsets.
    if (m->marker == JPEG_RST_TABLE_MARKER && m->data_length >= sizeof(JPEG_RST_TABLE_ID) &&
        std::memcmp(m->data, JPEG_RST_TABLE_ID, sizeof(JPEG_RST_TABLE_ID)) == 0)
      continue;
    // JFIF and Adobe segments are written by libjpeg itself from the copied parameters.
    if (t->out.write_JFIF_header && m->marker == JPEG_APP0 && m->data_length >= 5 &&
        std::memcmp(m->data, "JFIF", 5) == 0)
      continue;
    if (t->out.write_Adobe_marker && m->marker == JPEG_APP0 + 14 && m->data_length >= 5 &&
        std::memcmp(m->data, "Adobe", 5) == 0)
      continue;
    jpeg_write_marker(&t->out, m->marker, m->data, m->data_length);
  }
  jpeg_finish_compress(&t->out);
  return 0;
}

static int finish_reading(Transcode *t) {
  if (setjmp(t->in_trap->jump)) return 1;
  jpeg_finish_decompress(&t->in);
  return 0;
}

int jpeg_add_restart_markers(const char *source_path, TempFile *tf, Progress *progress,
                             PrepareError *err) {
  FILE *in = std::fopen(source_path, "rb");
  if (!in) return prepare_fail(err, "cannot read %s: %s", source_path, std::strerror(errno));
  const int fd = dup(tf->fd);
  FILE *out = fd >= 0 ? fdopen(fd, "wb") : nullptr;
  if (!out) {
    if (fd >= 0) close(fd);
    std::fclose(in);
    return prepare_fail(err, "cannot write %s: %s", tf->final_path, std::strerror(errno));
  }
  Transcode *t = static_cast<Transcode *>(std::calloc(1, sizeof(Transcode)));
  int status = 1;
  if (!t || !(t->in_trap = trap_new()) || !(t->out_trap = trap_new())) {
    prepare_fail(err, "out of memory");
  } else {
    t->in.err = &t->in_trap->mgr;
    t->out.err = &t->out_trap->mgr;
    // The encoder's warnings concern no sample of the source: libjpeg prints them.
    t->out_trap->mgr.emit_message = jpeg_std_error(&t->out_trap->mgr)->emit_message;
    t->out_trap->mgr.error_exit = trap_error_exit;
    t->in_progress.pub.progress_monitor = report_progress;
    t->in_progress.progress = progress;
    t->out_progress.pub.progress_monitor = report_progress;
    t->out_progress.progress = progress;
    t->out_progress.phase = 1;
    t->in.progress = &t->in_progress.pub;
    jvirt_barray_ptr *coefs = nullptr;
    if (read_coefficients(t, in, &coefs)) {
      prepare_fail(err, "cannot read %s: %s", source_path, t->in_trap->message);
    } else if (write_coefficients(t, out, coefs)) {
      prepare_fail(err, "cannot write %s: %s", tf->final_path, t->out_trap->message);
    } else if (finish_reading(t)) {
      prepare_fail(err, "cannot read %s: %s", source_path, t->in_trap->message);
    } else if (std::fflush(out) != 0 || std::ferror(out)) {
      prepare_fail(err, "cannot write %s: %s", tf->final_path, std::strerror(errno));
    } else if (restart_table_fill(tf->fd, tf->final_path, err) == 0) {
      status = 0;
    }
    jpeg_destroy_compress(&t->out);
    jpeg_destroy_decompress(&t->in);
  }
  if (t) {
    std::free(t->in_trap);
    std::free(t->out_trap);
  }
  std::free(t);
  std::fclose(out);
  std::fclose(in);
  return status;
}
