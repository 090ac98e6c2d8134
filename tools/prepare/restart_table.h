// The restart markers' offset table that the viewer reads instead of scanning the whole
// entropy data for markers (image/jpeg_restart.h describes the segments). Its size is
// known before the scan is written, its content only after: the encoder writes
// placeholders of the final size among the header segments, and once the file is
// complete the true offsets are found in it and written over them.
#pragma once

#include <cstddef>
#include <cstdio>

#include <jpeglib.h>

#include "prepare_error.h"

// Writes the placeholder segments through jpeg_write_marker, for a compressor between
// jpeg_start_compress (or jpeg_write_coefficients) and the first scan, whose restart
// interval is one MCU row in a single interleaved scan. Nothing is written when the scan
// has a single interval. libjpeg's own errors go to the compressor's error handler.
void restart_table_reserve(j_compress_ptr cinfo);

// Finds the restart markers of the complete JPEG file behind `fd` (flushed) and writes
// their offsets into the placeholder segments. A file without placeholders is left as it
// is. Returns 0, or 1 with err set (`name` for messages) when the file cannot be read or
// written, or its markers do not match the placeholders.
int restart_table_fill(int fd, const char *name, PrepareError *err);
