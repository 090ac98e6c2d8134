// libjpeg's error manager with a way back out: libjpeg reports a fatal error through
// error_exit, which by default ends the process; this one formats the library's message
// into the trap and jumps back to the caller's setjmp instead. Every libjpeg user in both
// programs (the viewer's decoders, the data tool's layout check and writer) goes through it.
// Cost: one jmp_buf and one message buffer per libjpeg object; nothing per call.
//
// The setjmp rule, for every function that calls setjmp(trap->jump): no C++ object with a
// destructor may be alive across the setjmp frame (longjmp would skip its destructor), and
// every value read after the jump must live in memory the frame does not own (the heap, or
// a struct reached through a pointer), since locals changed after setjmp are indeterminate
// after it. Keep such frames small: one libjpeg step each, returning 0, or 1 after a jump.
#pragma once

#include <csetjmp>
#include <cstddef>

#include <cstdio>

#include <jpeglib.h>

// What the trap does besides keeping the message and jumping on a fatal error.
enum {
  JPEG_TRAP_PRINT = 1,          // fatal messages also printed on stderr, as libjpeg would
  JPEG_TRAP_WARNING_FATAL = 2,  // a warning (damaged or truncated data) ends the step as
                                // a fatal error does
  JPEG_TRAP_QUIET = 4           // warnings and trace messages neither printed nor fatal,
                                // only noted in `warned`
};
// With none of these, warnings are printed as libjpeg's standard manager prints them.

struct JpegTrap {
  jpeg_error_mgr pub;             // first, so that cinfo.err points at the whole trap
  jmp_buf jump;                   // where a fatal error returns to
  unsigned flags;                 // JPEG_TRAP_* bits
  bool warned;                    // libjpeg met something it had to make up
  char message[JMSG_LENGTH_MAX];  // the message that ended the step, "" until then
  char *why;                      // when not null, the first error or warning is kept in
  size_t why_size;                //   these bytes, unless they already hold a reason
  void (*std_emit)(j_common_ptr, int);  // the standard manager's emit_message
};

// Sets up `trap` as a standard error manager with the trap's hooks and returns the pointer
// for cinfo.err. `why` (null for none, else `why_size` bytes) is the caller's record of
// the first reason; it is not cleared here, so a trap set up again for a new object keeps
// an earlier reason. Call before jpeg_create_*; the message is cleared.
jpeg_error_mgr *jpeg_trap_init(JpegTrap *trap, unsigned flags, char *why, size_t why_size);
