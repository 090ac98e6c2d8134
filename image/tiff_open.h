// Opening a TIFF with libtiff's messages for that handle, the one way both programs catch
// them. libtiff reports through handlers; global ones would catch every handle of the
// process (libvips' too) and need saving and restoring around each call, so the handlers
// here belong to the handle: the first error goes into the caller's buffer, for the
// one-line reason, and `echo` says what is still printed by libtiff's global handlers.
#pragma once

#include <cstddef>

typedef struct tiff TIFF;  // libtiff's handle

enum {
  TIFF_MESSAGE_SIZE = 256,  // bytes of a kept message, its NUL included
};

enum TiffEcho {
  TIFF_ECHO_ALL,       // errors and warnings printed too (the viewer: stderr is its log)
  TIFF_ECHO_WARNINGS,  // errors kept only, warnings printed (writing)
  TIFF_ECHO_NONE,      // errors kept only, warnings dropped (a quick look at a source)
};

// Opens `fd` ("r"/"w" modes as TIFFFdOpen; libtiff owns `fd` once the handle exists, not
// on failure) or `path`. `first_error` (TIFF_MESSAGE_SIZE bytes, may already hold a reason,
// which is then kept) receives the first error of the open and of every later call on the
// handle, without libtiff's module name; it must live as long as the handle. Null on
// failure, with the reason there.
TIFF *tiff_open_fd(int fd, const char *name, const char *mode, char *first_error, TiffEcho echo);
TIFF *tiff_open_path(const char *path, const char *mode, char *first_error, TiffEcho echo);
