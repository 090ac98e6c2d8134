// mundoscope-prepare's work: turn world map images of any size and kind (one file, or a
// grid of tiles) into the viewer's two data files, VisibleEarth.dat (the full map,
// 21600 x 10800) and VisibleEarth_25.dat (its 4 x 4 block averages), in a resources
// folder. Sources are read and resampled by libvips in one streaming pass, so memory
// stays bounded however large they are.
#pragma once

#include <cstdint>
#include <cstdio>

#include "map_writer.h"
#include "prepare_error.h"
#include "progress.h"
#include "temp_file.h"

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
  int compression;          // TIFF strips: MapCompression
  int encoding_given;       // quality or compression named, so a plain copy would ignore them
  int graticule;            // draw lines every 10 degrees
  int reencode;             // never copy the source or add markers to it: decode and encode
  int copy;                 // copy a full-size JPEG as it is, even without restart markers
  int force;                // accept a source that is not 2:1 or whose GeoTIFF tags say it
                            //   is not the whole world
  int full_width;           // 21600 x 10800 for the viewer; tests use small maps
  int full_height;          //   (both multiples of PREPARE_OVERVIEW_FACTOR)
  FILE *progress;           // where progress goes; null for none
  int progress_terminal;    // draw one line in place rather than a line per tenth
};

// What a run did, for its summary.
struct PrepareReport {
  int source_width;         // as oriented, and joined for a grid of tiles
  int source_height;
  char source_kind[64];     // e.g. "PNG, 16-bit RGBA"
  int action;               // PrepareAction
  int stale_removed;        // temporary files of killed earlier runs removed
  int commit_undone;        // an interrupted commit of a killed run was undone
  int64_t coefficient_bytes;// what adding markers holds: every DCT coefficient of the source
  char dir[4096];           // the folder written, ending in "/"
  MapEncoding full;         // encoding of the full map (the source's own when copied)
  MapEncoding overview;
};

// Starts libvips for the tool: two worker threads and no operation cache, so that memory
// stays bounded by the streaming pipeline. Returns 0, or 1 when libvips cannot start.
int prepare_init(const char *argv0);

// Default options: automatic format, JPEG quality 90, Deflate TIFF strips, the viewer's
// sizes, no progress.
void prepare_options_init(PrepareOptions *opt);

// Makes BUNDLE/Contents/Resources/ (and its parents) and writes its path, ending in "/",
// into dir. Returns 0, or 1 with err set.
int prepare_resources_dir(const char *bundle, char *dir, size_t dir_size, PrepareError *err);

// Makes the data folder an installed viewer looks in, $XDG_DATA_HOME/mundoscope/ (by
// default ~/.local/share/mundoscope/), and writes its path, ending in "/", into dir.
// Returns 0, or 1 with err set.
int prepare_user_data_dir(char *dir, size_t dir_size, PrepareError *err);

// The whole run on `count` sources forming rows of `columns` tiles (1 and 1 for a plain
// map), writing into BUNDLE/Contents/Resources/, or into the user's data folder when
// bundle is null (both made only once the sources passed their checks): takes the
// folder's lock (bundle_lock.h; a second run stops), undoes a commit a killed run left
// (pair_commit.h), removes temporary files that killed runs left there, refuses output
// that clearly cannot fit (free_space.h), checks the sources, writes both files under
// temporary names and commits them as a pair only when both are complete, so a failure
// leaves any earlier files as they were and no partial file behind. Returns 0, or 1
// with err set.
int prepare_maps(const char *const *sources, int count, int columns, const char *bundle,
                 const PrepareOptions *opt, PrepareReport *report, PrepareError *err);

// prepare_maps for one source into BUNDLE/Contents/Resources/.
int prepare_bundle(const char *source, const char *bundle, const PrepareOptions *opt,
                   PrepareReport *report, PrepareError *err);

// Writes the overview into `out` (a quarter of the full map's size each way): the exact
// 4 x 4 block averages (sum / 16, truncated) of the map file at full_path, decoded by
// libvips. name is the file's name in messages. Returns 0, or 1 with err set.
int prepare_overview(const char *full_path, const char *name, MapWriter *out, Progress *progress,
                     PrepareError *err);

// Copies the file at source_path byte for byte into the open temporary file. Returns
// 0, or 1 with err set.
int prepare_copy_file(const char *source_path, TempFile *tf, Progress *progress,
                      PrepareError *err);
