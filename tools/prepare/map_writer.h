// Writes a map file row by row, as baseline JPEG with a restart marker at every MCU row
// (where the viewer can start decoding) or as TIFF in 256 x 256 tiles (a view decodes only
// its own tiles), the layouts the viewer's row store reads without holding the image whole.
// A TIFF writer holds one band of 256 rows until its tiles are written.
#pragma once

#include <cstdint>

#include "prepare_error.h"
#include "tiff_open.h"
#include "temp_file.h"

// The same numbers as the image source's kinds (IMAGE_KIND_TIFF, IMAGE_KIND_JPEG).
enum MapFormat { MAP_FORMAT_TIFF = 1, MAP_FORMAT_JPEG = 2 };
enum MapCompression { MAP_TIFF_NONE = 0, MAP_TIFF_DEFLATE = 1, MAP_TIFF_LZW = 2, MAP_TIFF_ZSTD = 3 };
enum { MAP_TIFF_TILE = 256, MAP_DEFAULT_QUALITY = 90 };

struct MapEncoding {
  int format;       // MapFormat
  int quality;      // JPEG: 1 to 100
  int compression;  // TIFF: MapCompression
};

struct JpegSink;              // libjpeg compressor with its error trap

struct MapWriter {
  TempFile file;      // the file is written under a temporary name until committed
  MapEncoding enc;
  int width;
  int height;
  int rows_written;
  JpegSink *jpeg;     // MAP_FORMAT_JPEG
  TIFF *tiff;         // MAP_FORMAT_TIFF
  uint8_t *band;      // TIFF: the rows of the current tile row, MAP_TIFF_TILE at most
  uint8_t *tile;      // TIFF: one tile being cut from the band
  char tiff_error[TIFF_MESSAGE_SIZE];  // TIFF: libtiff's first error on the handle
};

// Sets a writer that was never opened to the state map_writer_discard accepts.
void map_writer_clear(MapWriter *mw);

// Starts a width x height RGB file that will become final_path. Returns 0, or 1 with
// err set (nothing is left on disk then).
int map_writer_open(MapWriter *mw, const char *final_path, int width, int height,
                    const MapEncoding *enc, PrepareError *err);

// Appends the next row (width * 3 bytes). Returns 0, or 1 with err set.
int map_writer_write_row(MapWriter *mw, const uint8_t *row, PrepareError *err);

// Completes the file after the last row and flushes it to disk; it keeps its temporary
// name (mw->file.temp_path), so it can still be read back or discarded. Returns 0, or 1
// with err set.
int map_writer_finish(MapWriter *mw, PrepareError *err);

// Releases the encoder and removes the temporary file unless it was committed.
void map_writer_discard(MapWriter *mw);

// The name of a compression for messages: "none", "deflate", "lzw" or "zstd".
const char *map_compression_name(int compression);
