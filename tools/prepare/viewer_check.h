// The last look at the two written files before they replace anything: each is opened
// with the viewer's own reader (image_source.h), which reads only its header and says
// whether the viewer would take it, at the size it must have. A map the viewer would
// refuse (a copy it cannot decode within its memory limits, say) is reported and not put
// in place. Cost: two header reads.
#pragma once

#include "prepare_error.h"

// Checks the full map at full_temp (width x height, named full_name in messages) and the
// overview at overview_temp (a quarter of that each way, named overview_name). Returns 0,
// or 1 with err set for the first one the viewer would refuse.
int viewer_check_maps(const char *full_temp, const char *full_name, const char *overview_temp,
                      const char *overview_name, int width, int height, PrepareError *err);
