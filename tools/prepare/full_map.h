// The full map, VisibleEarth.dat, written under a temporary name as the plan says: the
// source copied byte for byte, the source JPEG copied with its index added
// (index_segment.h), or the source resized to the map's size (source_image.h) and encoded
// row by row (map_writer.h), with the graticule drawn into the rows when asked. A copy
// holds a 1 MiB buffer; an encoding holds libvips' pipeline and the writer's band. Cost:
// one read of the source and one write of the map.
#pragma once

#include "map_writer.h"
#include "prepare_error.h"
#include "prepare_options.h"
#include "prepare_plan.h"
#include "source_image.h"

// Writes the full map of `plan` from `src` into a temporary file that will become `path`,
// left open and synced in `full` (cleared by the caller) for the overview, the check and
// the commit. Progress goes where opt says. Returns 0, or 1 with err set.
int full_map_write(const PreparePlan *plan, const SourceImage *src, const char *path,
                   const PrepareOptions *opt, MapWriter *full, PrepareError *err);
