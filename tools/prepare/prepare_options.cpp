// The options' defaults.
#include "prepare_options.h"

#include <cstring>

#include "map_writer.h"

void prepare_options_init(PrepareOptions *opt) {
  // Zeroing first leaves every field not set below off: progress null, and copy, reencode, force
  // and graticule unset.
  std::memset(opt, 0, sizeof *opt);
  opt->format = PREPARE_FORMAT_AUTO;
  opt->quality = MAP_DEFAULT_QUALITY;
  opt->compression = MAP_TIFF_ZSTD;
  opt->full_width = PREPARE_FULL_WIDTH;
  opt->full_height = PREPARE_FULL_HEIGHT;
}
