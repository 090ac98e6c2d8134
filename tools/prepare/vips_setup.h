// libvips as the data tool uses it: started once with two worker threads and no operation
// cache, so that memory stays bounded by the streaming pipeline, its decoders' warnings
// kept out of the one-line error, and its error log read back as that line. Cost: libvips'
// own start-up, once per process.
#pragma once

// Starts libvips for the tool; later calls do nothing. Returns 0, or 1 when libvips
// cannot start.
int prepare_init(const char *argv0);

// libvips' pending error messages as one line (cleared after); "unknown error" when none.
const char *vips_failure(void);
