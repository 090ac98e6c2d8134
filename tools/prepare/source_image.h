// Sources through libvips: any file it loads (JPEG, PNG, TIFF in strips or tiles, planar,
// BigTIFF, WebP, JPEG 2000...), oriented by its EXIF tag and flattened to 8-bit RGB, and
// grids of such tiles joined into one picture, resized to the map's size. Pixels are only
// computed when the picture is written, in one top-to-bottom pass, so memory stays bounded
// however large the sources are (an EXIF rotation excepted: it reads the file out of order).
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

// Opens `count` files as a grid of `columns` tiles per row in reading order (one file:
// columns 1) and joins them; every row of tiles must have one height and every column
// one width. Any warning of a decoder about a file (truncated or damaged data) fails the
// pass that meets it. Returns 0, or 1 with err set.
int source_image_open(const char *const *paths, int count, int columns, SourceImage *out,
                      PrepareError *err);

// Lets the picture go; safe on a closed or failed one.
void source_image_close(SourceImage *src);

// The source resized to exactly width x height, 8-bit RGB, as a new reference in *out
// (the source itself, referenced again, when it has that size already); nothing is
// computed until it is written. Returns 0, or non-zero with libvips' error log set.
int source_image_resize(const SourceImage *src, int width, int height, VipsImage **out);
