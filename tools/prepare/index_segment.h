// The entropy index every JPEG the tool writes carries for the viewer
// (image/jpeg_index_store.h describes the segments). Its size is known from the frame
// before the data is written, its content only after: placeholders of the final size go
// among the header segments, and once the file is complete its index is walked and
// written over them. A full-size baseline source is copied byte for byte with the
// placeholders inserted, streaming, so that giving it its index holds only the index.
#pragma once

#include <cstddef>
#include <cstdio>

#include <jpeglib.h>

#include "prepare_error.h"
#include "progress.h"
#include "temp_file.h"

// Writes the placeholders through jpeg_write_marker, for a compressor between
// jpeg_start_compress and the first scan (single scan, baseline). libjpeg's own errors go
// to the compressor's error handler.
void index_segment_reserve(j_compress_ptr cinfo);

// Walks the complete JPEG behind `fd` (flushed) and writes its index over the
// placeholders. A file without placeholders is left as it is. When the data cannot be
// walked to its end, fails if `required`, else leaves the placeholders (which a reader
// ignores). Returns 0, or 1 with err set (`name` for messages).
int index_segment_fill(int fd, const char *name, bool required, PrepareError *err);

// Copies the baseline JPEG at source_path into the open temporary file with index
// segments after SOI (any index segments or restart-marker tables of the source, whose
// offsets the copy would break, left out), then fills them. Every other byte is the
// source's. A scan the index cannot describe gets none. Returns 0, or 1 with err set.
int index_segment_copy(const char *source_path, TempFile *tf, Progress *progress, PrepareError *err);
