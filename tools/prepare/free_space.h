// The data tool's look at the free space of its output folder before it starts: a run
// whose files clearly cannot fit stops at once instead of after minutes of work, when the
// disk is actually full. "Clearly": the files' least possible size (what a copy or an
// uncompressed map takes exactly, next to nothing for compressed output) against the
// space free for this user. Cost: one statvfs.
#pragma once

#include <cstdint>

#include "prepare_error.h"
#include "prepare_plan.h"

// The least the two files of `plan` can take: what a copy or an uncompressed TIFF takes
// exactly; compressed output may be next to nothing (a flat map), so it counts for nothing.
uint64_t free_space_least_bytes(const PreparePlan *plan);

// Returns 0 when `least_bytes` may fit in the folder `dir` (or its free space cannot be
// read), else 1 with err set.
int free_space_check(const char *dir, uint64_t least_bytes, PrepareError *err);
