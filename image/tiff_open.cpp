/*
 * Opens a TIFF by descriptor or path with open options that send this handle's errors, and with
 * TIFF_ECHO_NONE its warnings, to handlers of its own. The error handlers copy the first message
 * into the caller's buffer, passed to them as user data, and their return value decides whether
 * libtiff's global handler still prints it. The options object is freed as soon as the open call
 * returns.
 */
#include "tiff_open.h"

#include <cstdarg>
#include <cstdio>

#include <tiffio.h>

namespace {

void keep(void *user_data, const char *format, va_list ap) {
  char *first = static_cast<char *>(user_data);
  // Only the first error is kept: once the buffer holds a message, later ones leave it untouched,
  // and vsnprintf truncates at TIFF_MESSAGE_SIZE with a NUL.
  if (!first[0]) std::vsnprintf(first, TIFF_MESSAGE_SIZE, format, ap);
}

// Returning 0 passes the message on to libtiff's global handler (printed), 1 stops it.
int keep_and_print(TIFF *, void *user_data, const char *, const char *format, va_list ap) {
  keep(user_data, format, ap);
  return 0;
}

int keep_only(TIFF *, void *user_data, const char *, const char *format, va_list ap) {
  keep(user_data, format, ap);
  return 1;
}

int drop(TIFF *, void *, const char *, const char *, va_list) { return 1; }

TIFFOpenOptions *options(char *first_error, TiffEcho echo) {
  TIFFOpenOptions *opts = TIFFOpenOptionsAlloc();
  if (!opts) return nullptr;
  TIFFOpenOptionsSetErrorHandlerExtR(opts, echo == TIFF_ECHO_ALL ? keep_and_print : keep_only,
                                     first_error);
  // For the other echo modes no warning handler is set, so warnings reach libtiff's global
  // handler.
  if (echo == TIFF_ECHO_NONE) TIFFOpenOptionsSetWarningHandlerExtR(opts, drop, nullptr);
  return opts;
}

}  // namespace

TIFF *tiff_open_fd(int fd, const char *name, const char *mode, char *first_error, TiffEcho echo) {
  TIFFOpenOptions *opts = options(first_error, echo);
  if (!opts) {
    if (!first_error[0]) std::snprintf(first_error, TIFF_MESSAGE_SIZE, "out of memory");
    return nullptr;
  }
  TIFF *t = TIFFFdOpenExt(fd, name, mode, opts);
  TIFFOpenOptionsFree(opts);
  return t;
}

TIFF *tiff_open_path(const char *path, const char *mode, char *first_error, TiffEcho echo) {
  TIFFOpenOptions *opts = options(first_error, echo);
  if (!opts) {
    if (!first_error[0]) std::snprintf(first_error, TIFF_MESSAGE_SIZE, "out of memory");
    return nullptr;
  }
  TIFF *t = TIFFOpenExt(path, mode, opts);
  TIFFOpenOptionsFree(opts);
  return t;
}
