// The overview, VisibleEarth_25.dat: the full map just written, read back through libvips
// and reduced to the exact 4 x 4 block averages (the sum of 16 samples shifted right by 4,
// truncated), as the viewer's own sampling averages, then encoded as the plan says.
// Reading the written map rather than the source makes the overview agree with the map a
// viewer shows, copy or not. Holds one row of column sums; costs a decode of the full map.
#pragma once

#include "map_writer.h"
#include "prepare_error.h"
#include "prepare_options.h"
#include "prepare_plan.h"

// Writes the overview of the complete full map at full_temp (named full_name in messages)
// into a temporary file that will become `path`, left open and synced in `out` (cleared by
// the caller). Progress goes where opt says. Returns 0, or 1 with err set.
int overview_write(const PreparePlan *plan, const char *full_temp, const char *full_name,
                   const char *path, const PrepareOptions *opt, MapWriter *out, PrepareError *err);
