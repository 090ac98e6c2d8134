// Sources through libvips: any file it loads (JPEG, PNG, TIFF in strips or tiles, planar,
// BigTIFF, WebP, JPEG 2000...), oriented by its EXIF tag and flattened to 8-bit RGB, and
// grids of such tiles joined into one picture. Pixels are only computed when the picture
// is written, in one top-to-bottom pass.
#pragma once

#include <vips/vips.h>

#include "prepare_error.h"

struct SourceImage {
  VipsImage *image;   // 8-bit RGB, 3 bands, width x height; owned
  int width;
  int height;
  int reoriented;     // an EXIF orientation was applied: the file's own rows are not the map's
  int tiff;           // the (first) file is a TIFF
  char kind[64];      // what the (first) file holds, e.g. "PNG, 16-bit RGBA"
};

// Refuses at once, without blocking, a path that is not a regular, non-empty file (a FIFO,
// a device, a folder). Returns 0, or 1 with err set.
int source_check_regular(const char *path, PrepareError *err);

// Opens `count` files as a grid of `columns` tiles per row in reading order (one file:
// columns 1) and joins them; every row of tiles must have one height and every column
// one width. Any warning of a decoder about a file (truncated or damaged data) fails the
// pass that meets it. Returns 0, or 1 with err set.
int source_image_open(const char *const *paths, int count, int columns, SourceImage *out,
                      PrepareError *err);

void source_image_close(SourceImage *src);

// libvips' pending error messages as one line (cleared after); "unknown error" when none.
const char *vips_failure(void);
