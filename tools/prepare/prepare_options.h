// What a caller of the data tool may ask for (PrepareOptions) and its defaults, the sizes
// of the viewer's two maps, and the three ways a full map can be made (PrepareAction).
// Every stage of a run reads these; only main and the tests fill them in. Cost: none.
#pragma once

#include <cstdio>

enum {
  PREPARE_FULL_WIDTH = 21600,   // the viewer's full-resolution map
  PREPARE_FULL_HEIGHT = 10800,
  PREPARE_OVERVIEW_FACTOR = 4,  // the overview is 5400 x 2700, each pixel a 4 x 4 average
  PREPARE_FORMAT_AUTO = 0,      // TIFF for a TIFF source, JPEG for every other
};

// How the full map was made.
enum PrepareAction {
  PREPARE_RESAMPLED = 0,      // decoded, resampled if needed, and encoded anew
  PREPARE_COPIED = 1,         // the source file byte for byte
  PREPARE_INDEX_ADDED = 2,    // the source JPEG byte for byte, its entropy index added
};

struct PrepareOptions {
  int format;               // PREPARE_FORMAT_AUTO, MAP_FORMAT_JPEG or MAP_FORMAT_TIFF
  int quality;              // JPEG quality, 1 to 100
  int compression;          // TIFF tiles: MapCompression
  int encoding_given;       // quality or compression named, so a plain copy would ignore them
  int graticule;            // draw lines every 10 degrees
  int reencode;             // never copy the source or add markers to it: decode and encode
  int copy;                 // fail unless the source can be copied (a JPEG with its index
                            //   added, or a TIFF the viewer reads as it is)
  int force;                // accept a source that is not 2:1 or whose GeoTIFF tags say it
                            //   is not the whole world
  int full_width;           // 21600 x 10800 for the viewer; tests use small maps
  int full_height;          //   (both multiples of PREPARE_OVERVIEW_FACTOR)
  FILE *progress;           // where progress goes; null for none
  int progress_terminal;    // draw one line in place rather than a line per tenth
};

// Default options: automatic format, JPEG quality 90, ZSTD TIFF tiles, the viewer's
// sizes, no progress.
void prepare_options_init(PrepareOptions *opt);
