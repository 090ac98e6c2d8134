// Whether a TIFF serves the viewer unchanged: 8-bit RGB (or JPEG-compressed YCbCr),
// interleaved, top row first, in strips that are uncompressed or small enough that
// reaching a row decodes little, or in tiles small enough that a view decodes little
// beyond what it shows.
#pragma once

enum { TIFF_LAYOUT_MAX_ROWS_PER_STRIP = 64, TIFF_LAYOUT_MAX_TILE = 1024 };

struct TiffLayout {
  int width;
  int height;
  int suits_viewer;
};

// Reads the first directory of the TIFF at path. Returns 0, or 1 when it is not a TIFF
// libtiff opens.
int tiff_layout_read(const char *path, TiffLayout *layout);
