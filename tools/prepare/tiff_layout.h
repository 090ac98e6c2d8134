// Whether a TIFF serves the viewer unchanged: 8-bit RGB, interleaved, top row first, in
// strips that are uncompressed or small enough that reaching a row decodes little.
#pragma once

enum { TIFF_LAYOUT_MAX_ROWS_PER_STRIP = 64 };

struct TiffLayout {
  int width;
  int height;
  int suits_viewer;
};

// Reads the first directory of the TIFF at path. Returns 0, or 1 when it is not a TIFF
// libtiff opens.
int tiff_layout_read(const char *path, TiffLayout *layout);
