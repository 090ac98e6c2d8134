// What a run makes, decided once before anything is written: whether the full map is the
// source copied byte for byte (a TIFF the viewer reads as it is), the source JPEG copied
// with its entropy index added (a baseline JPEG of the map's size), or decoded, resized
// and encoded anew; in which format and encoding each file is written; and what the copy
// weighs. The later stages (free space, full map, overview, check) only read the plan, so
// they cannot disagree about it. Cost: a JPEG header and a TIFF directory read for a
// plain source of the map's size, a stat for a copy.
#pragma once

#include <cstdint>

#include "map_writer.h"
#include "prepare_error.h"
#include "prepare_options.h"
#include "source_image.h"

struct PreparePlan {
  int action;                 // PrepareAction
  const char *source;         // the first source: the file copied, and what names it
  int64_t source_bytes;       // the size of the file a copy takes, -1 when unknown or none
  int64_t coefficient_bytes;  // what adding the index holds: every DCT coefficient of the source
  int width;                  // the full map's size
  int height;
  int graticule;     // lines drawn into a map encoded anew
  MapEncoding full;  // the full map's encoding (the source's own when copied)
  MapEncoding overview;
};

// Decides the plan for `count` checked sources (source_check.h) opened as `src`. A grid
// of tiles is always encoded anew. Returns 0, or 1 with err set when --copy was asked of
// a source that cannot be copied.
int prepare_plan_choose(const char *const *sources, int count, const SourceImage *src,
                        const PrepareOptions *opt, PreparePlan *plan, PrepareError *err);
