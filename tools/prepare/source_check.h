// The checks a run makes on its sources before it makes a folder or writes a byte: each
// source a regular, non-empty file (a FIFO would block the run, a folder or a device is no
// map); the whole readable by libvips as one picture (source_image.h); and, unless forced,
// a whole world map: 2:1, and covering longitude -180 to 180 and latitude 90 to -90 when
// its GeoTIFF tags say what it covers. Cost: an open and a stat per source, libvips'
// header reads, and a TIFF directory read for the GeoTIFF tags.
#pragma once

#include "prepare_error.h"
#include "source_image.h"

// Refuses at once, without blocking, a path that is not a regular, non-empty file (a FIFO,
// a device, a folder). Returns 0, or 1 with err set.
int source_check_regular(const char *path, PrepareError *err);

// Checks the `count` sources (a grid `columns` tiles wide, 1 for a plain map) and opens
// them as one picture in *src; `force` accepts a picture that is not a whole world map, to
// be stretched over it. Returns 0 with *src open, or 1 with err set and *src closed.
int source_check_open(const char *const *sources, int count, int columns, int force,
                      SourceImage *src, PrepareError *err);
