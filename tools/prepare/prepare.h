// mundoscope-prepare's work: turn world map images of any size and kind (one file, or a
// grid of tiles) into the viewer's two data files, VisibleEarth.dat (the full map,
// 21600 x 10800) and VisibleEarth_25.dat (its 4 x 4 block averages), in a resources
// folder. Sources are read and resampled by libvips in one streaming pass, so memory
// stays bounded however large they are. This header is the tool's entry: the run and
// what it reports; each stage of the run has a header of its own (prepare.cpp lists them
// in their order).
#pragma once

#include <cstdint>
#include <cstdio>

#include "map_writer.h"
#include "output_folder.h"
#include "prepare_error.h"
#include "prepare_options.h"
#include "progress.h"
#include "temp_file.h"
#include "vips_setup.h"

// What a run did, for its summary.
struct PrepareReport {
  int source_width;         // as oriented, and joined for a grid of tiles
  int source_height;
  char source_kind[64];     // e.g. "PNG, 16-bit RGBA"
  int action;               // PrepareAction
  int stale_removed;        // temporary files of killed earlier runs removed
  int commit_undone;        // an interrupted commit of a killed run was undone
  int64_t coefficient_bytes;// what adding the index holds: every DCT coefficient of the source
  char dir[4096];           // the folder written, ending in "/"
  MapEncoding full;         // encoding of the full map (the source's own when copied)
  MapEncoding overview;
};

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
