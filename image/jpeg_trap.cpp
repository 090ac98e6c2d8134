// libjpeg's error manager with a jump back to the caller instead of exit().
#include "jpeg_trap.h"

#include <cstdio>

static JpegTrap *trap_of(j_common_ptr cinfo) { return reinterpret_cast<JpegTrap *>(cinfo->err); }

// Keeps the first reason in the caller's record, worded as libjpeg prints it.
static void jpeg_trap_keep(JpegTrap *trap, const char *text) {
  if (!trap->why || trap->why[0]) return;
  std::snprintf(trap->why, trap->why_size, "%s", text);
}

static void jpeg_trap_error_exit(j_common_ptr cinfo) {
  JpegTrap *trap = trap_of(cinfo);
  (*cinfo->err->format_message)(cinfo, trap->message);
  jpeg_trap_keep(trap, trap->message);
  if (trap->flags & JPEG_TRAP_PRINT) (*cinfo->err->output_message)(cinfo);
  longjmp(trap->jump, 1);
}

// Level -1 is a warning (damaged data: the decoder goes on with rows that are not all the
// file's); higher levels are trace messages.
static void jpeg_trap_emit(j_common_ptr cinfo, int level) {
  JpegTrap *trap = trap_of(cinfo);
  if (level < 0) {
    trap->warned = true;
    if (trap->flags & JPEG_TRAP_WARNING_FATAL) jpeg_trap_error_exit(cinfo);
    if (trap->why && !trap->why[0]) {
      char text[JMSG_LENGTH_MAX];
      (*cinfo->err->format_message)(cinfo, text);
      jpeg_trap_keep(trap, text);
    }
  }
  if (!(trap->flags & JPEG_TRAP_QUIET)) (*trap->std_emit)(cinfo, level);
}

static void jpeg_trap_silent(j_common_ptr) {}

jpeg_error_mgr *jpeg_trap_init(JpegTrap *trap, unsigned flags, char *why, size_t why_size) {
  jpeg_error_mgr *mgr = jpeg_std_error(&trap->pub);
  trap->flags = flags;
  trap->warned = false;
  trap->message[0] = '\0';
  trap->why = why;
  trap->why_size = why_size;
  trap->std_emit = mgr->emit_message;
  mgr->error_exit = jpeg_trap_error_exit;
  mgr->emit_message = jpeg_trap_emit;
  if (flags & JPEG_TRAP_QUIET) mgr->output_message = jpeg_trap_silent;
  return mgr;
}
