// mundoscope-prepare: makes the viewer's data files from a world map image, or a grid of tiles.
#include <getopt.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "prepare.h"
#include "temp_file.h"

static const char *const Usage =
    "Usage: mundoscope-prepare [options] SOURCE [BUNDLE]\n"
    "       mundoscope-prepare [options] --tiles COLUMNS SOURCE...\n"
    "\n"
    "Makes Mundoscope's data files from SOURCE, a world map (equirectangular, 2:1,\n"
    "longitude -180 at the left edge, latitude 90 at the top) in any format libvips reads:\n"
    "JPEG, PNG, TIFF (strips or tiles, planar, BigTIFF), WebP, JPEG 2000 and more; 8 or 16\n"
    "bits, greyscale, palette or with alpha (flattened on black). With --tiles, the SOURCEs\n"
    "are a grid of tiles, COLUMNS to a row, in reading order, joined before resampling.\n"
    "  RES/VisibleEarth.dat     21600 x 10800, the full map\n"
    "  RES/VisibleEarth_25.dat   5400 x 2700, its 4 x 4 block averages\n"
    "RES is BUNDLE/Contents/Resources/ when a bundle is named (second argument, or -o),\n"
    "else $XDG_DATA_HOME/mundoscope/ (default ~/.local/share/mundoscope/), where an\n"
    "installed viewer looks. Sources of another size are resampled (Lanczos 3 when\n"
    "enlarging, averaged when reducing). JPEG maps carry an index of their coded data, with\n"
    "which the viewer decodes only the part it shows. A 21600 x 10800 baseline JPEG is\n"
    "copied byte for byte with that index added (no pixel changes, little memory); a TIFF\n"
    "the viewer reads well is copied unchanged.\n"
    "\n"
    "Options:\n"
    "  -o, --output=BUNDLE      the bundle to fill (with --tiles, the only way to name one)\n"
    "  -t, --tiles=COLUMNS      the SOURCEs are tiles of a grid COLUMNS wide\n"
    "  -f, --format=jpeg|tiff   format of both files (default: TIFF for a TIFF source,\n"
    "                           else JPEG)\n"
    "  -q, --quality=N          JPEG quality, 1 to 100 (default 90; baseline JPEG)\n"
    "  -c, --compression=none|deflate|lzw|zstd\n"
    "                           TIFF tile compression (default zstd; implies tiff)\n"
    "  -g, --graticule          draw lines every 10 degrees of latitude and longitude\n"
    "      --force              accept a source that is not 2:1, or whose GeoTIFF tags say\n"
    "                           it does not span the world, and stretch it over the world\n"
    "      --copy               fail unless the full-size source can be copied, in the\n"
    "                           --format asked for (a baseline JPEG gets its index added,\n"
    "                           nothing else); not with --tiles\n"
    "      --reencode           decode and encode the full map even when it could be\n"
    "                           copied (bounded memory)\n"
    "      --quiet              no progress and no summary\n"
    "  -h, --help               show this help\n"
    "\n"
    "A source libvips cannot read, a truncated or damaged one, one that is not a regular\n"
    "file, or one refused as above gives a one-line reason and exit status 1, and nothing\n"
    "is written.\n";

// Usage errors exit with status 2, apart from the status 1 that a failed run returns, and the
// message goes to stderr.
static void fail_usage(const char *message) {
  std::fprintf(stderr, "mundoscope-prepare: %s\nTry 'mundoscope-prepare --help'.\n", message);
  std::exit(2);
}

// Every call writes into the same static buffer, so each result must be used before the next call;
// each printf below makes only one call.
static const char *format_name(const MapEncoding &enc) {
  static char text[64];
  if (enc.format == MAP_FORMAT_JPEG)
    std::snprintf(text, sizeof text, "JPEG quality %d", enc.quality);
  else
    std::snprintf(text, sizeof text, "TIFF, %s", map_compression_name(enc.compression));
  return text;
}

// Returns 0 and stores the number, or 1 with *value untouched. Empty text, trailing characters
// ("12x" leaves end at 'x') or a value out of [low, high] are refused; an overflowing number comes
// back from strtol as LONG_MAX or LONG_MIN, which the range check refuses too.
static int parse_count(const char *text, int low, int high, int *value) {
  char *end = nullptr;
  const long v = std::strtol(text, &end, 10);
  if (!*text || *end || v < low || v > high) return 1;
  *value = static_cast<int>(v);
  return 0;
}

int main(int argc, char **argv) {
  // libvips is started before any option is read, so even --help needs it to start.
  if (prepare_init(argv[0])) {
    std::fprintf(stderr, "mundoscope-prepare: cannot start libvips\n");
    return 1;
  }
  PrepareOptions opt;
  prepare_options_init(&opt);
  int quiet = 0, columns = 0;
  const char *output = nullptr;
  // Long-only options get codes from 256 up, above every single-character code that getopt_long
  // returns for the short options.
  enum { OPT_REENCODE = 256, OPT_QUIET, OPT_FORCE, OPT_COPY };
  static const option longopts[] = {
      {"output", required_argument, nullptr, 'o'},
      {"tiles", required_argument, nullptr, 't'},
      {"format", required_argument, nullptr, 'f'},
      {"quality", required_argument, nullptr, 'q'},
      {"compression", required_argument, nullptr, 'c'},
      {"graticule", no_argument, nullptr, 'g'},
      {"force", no_argument, nullptr, OPT_FORCE},
      {"copy", no_argument, nullptr, OPT_COPY},
      {"reencode", no_argument, nullptr, OPT_REENCODE},
      {"quiet", no_argument, nullptr, OPT_QUIET},
      {"help", no_argument, nullptr, 'h'},
      {nullptr, 0, nullptr, 0},
  };
  // Kept apart from opt.quality and opt.compression, which already hold values, so the checks
  // below can tell whether the user chose an encoding.
  int quality_given = 0, compression_given = 0;
  for (int c; (c = getopt_long(argc, argv, "o:t:f:q:c:gh", longopts, nullptr)) != -1;) {
    switch (c) {
      case 'o': output = optarg; break;
      case 't':
        // columns stays 0 when -t is absent, and that 0 is what marks a run without tiles below.
        if (parse_count(optarg, 1, 1000, &columns)) fail_usage("--tiles must be 1 to 1000 columns");
        break;
      case 'f':
        if (std::strcmp(optarg, "jpeg") == 0 || std::strcmp(optarg, "jpg") == 0)
          opt.format = MAP_FORMAT_JPEG;
        else if (std::strcmp(optarg, "tiff") == 0 || std::strcmp(optarg, "tif") == 0)
          opt.format = MAP_FORMAT_TIFF;
        else
          fail_usage("--format must be jpeg or tiff");
        break;
      case 'q':
        if (parse_count(optarg, 1, 100, &opt.quality)) fail_usage("--quality must be 1 to 100");
        quality_given = 1;
        break;
      case 'c':
        // A later -c replaces an earlier one, as a later -f does.
        if (std::strcmp(optarg, "none") == 0) opt.compression = MAP_TIFF_NONE;
        else if (std::strcmp(optarg, "deflate") == 0) opt.compression = MAP_TIFF_DEFLATE;
        else if (std::strcmp(optarg, "lzw") == 0) opt.compression = MAP_TIFF_LZW;
        else if (std::strcmp(optarg, "zstd") == 0) opt.compression = MAP_TIFF_ZSTD;
        else fail_usage("--compression must be none, deflate, lzw or zstd");
        compression_given = 1;
        break;
      case 'g': opt.graticule = 1; break;
      case OPT_FORCE: opt.force = 1; break;
      case OPT_COPY: opt.copy = 1; break;
      case OPT_REENCODE: opt.reencode = 1; break;
      case OPT_QUIET: quiet = 1; break;
      // Help is printed at once and the run ends with status 0, whatever other options or
      // arguments follow.
      case 'h': std::fputs(Usage, stdout); return 0;
      // getopt_long has already printed its own message for an unknown option or a missing
      // argument (it returns '?').
      default: fail_usage("unknown option");
    }
  }
  // The arguments left after option parsing are the SOURCEs, plus the BUNDLE when tiles are not
  // used.
  std::vector<const char *> sources(argv + optind, argv + argc);
  const bool tiles = columns > 0;
  if (tiles) {
    if (sources.empty()) fail_usage("--tiles needs the tiles' SOURCE files");
    // For example, six tiles with --tiles 3 make two rows, while seven are refused.
    if (sources.size() % static_cast<size_t>(columns) != 0)
      fail_usage("the tiles do not fill whole rows of --tiles COLUMNS");
  } else {
    if (sources.empty() || sources.size() > 2) fail_usage("expected SOURCE and an optional BUNDLE");
    // A second argument is the bundle, and it is taken off the list so that only the source
    // reaches prepare_maps.
    if (sources.size() == 2) {
      if (output) fail_usage("the bundle is named twice (BUNDLE and --output)");
      output = sources[1];
      sources.pop_back();
    }
    // A single source is passed on as a grid one column wide.
    columns = 1;
  }
  if (opt.copy && (opt.reencode || opt.graticule)) fail_usage("--copy excludes --reencode and --graticule");
  // Tiles are joined into a new picture: there is no one file to copy.
  if (opt.copy && tiles) fail_usage("--copy excludes --tiles");
  // With no --format, -c implies TIFF and -q implies JPEG. Given both, -c comes first, so "-q 80
  // -c lzw" gives TIFF and then fails the --quality check.
  if (compression_given && opt.format == PREPARE_FORMAT_AUTO) opt.format = MAP_FORMAT_TIFF;
  if (quality_given && opt.format == PREPARE_FORMAT_AUTO) opt.format = MAP_FORMAT_JPEG;
  if (quality_given && opt.format != MAP_FORMAT_JPEG) fail_usage("--quality is for JPEG output");
  if (compression_given && opt.format != MAP_FORMAT_TIFF) fail_usage("--compression is for TIFF output");
  if (opt.copy && (quality_given || compression_given)) fail_usage("--copy excludes --quality and --compression");
  // Set only from the two flags, after the format has been settled.
  opt.encoding_given = quality_given || compression_given;
  // Progress goes to stderr, so stdout carries only the summary below; progress_terminal records
  // whether stderr is a terminal.
  if (!quiet) {
    opt.progress = stderr;
    opt.progress_terminal = isatty(STDERR_FILENO);
  }

  // Installed before prepare_maps, which makes the temporary files.
  temp_files_install_signal_cleanup();
  PrepareReport report;
  PrepareError err;
  // Cleared so that err.text is defined whatever prepare_maps leaves in it.
  prepare_error_clear(&err);
  // A nonzero return is a failed run: its reason is in err.text, and the exit status is 1.
  if (prepare_maps(sources.data(), static_cast<int>(sources.size()), columns, output, &opt,
                   &report, &err)) {
    std::fprintf(stderr, "mundoscope-prepare: %s\n", err.text);
    return 1;
  }
  if (!quiet) {
    const char *what = sources.size() == 1 ? sources[0] : "the tiles";
    // These lines report what output_folder_open found and set right in the folder before writing.
    if (report.commit_undone)
      std::printf("Put back the maps that an interrupted run was replacing\n");
    if (report.stale_removed)
      std::printf("Removed %d temporary file(s) left by an interrupted run\n", report.stale_removed);
    // Three outcomes: copied unchanged, copied with the index added, or decoded and resampled;
    // only the last has an encoding of its own to name.
    if (report.action == PREPARE_COPIED)
      std::printf("VisibleEarth.dat: copied from %s (%d x %d %s)\n", what, report.source_width,
                  report.source_height, report.source_kind);
    else if (report.action == PREPARE_INDEX_ADDED)
      std::printf("VisibleEarth.dat: copied from %s with its index added\n", what);
    else
      std::printf("VisibleEarth.dat: %d x %d %s resampled to %d x %d, %s%s\n", report.source_width,
                  report.source_height, report.source_kind, opt.full_width, opt.full_height,
                  format_name(report.full), opt.graticule ? ", with graticule" : "");
    // The overview's size is the full size divided by the factor, e.g. 21600 x 10800 / 4 gives
    // 5400 x 2700.
    std::printf("VisibleEarth_25.dat: %d x %d, %s\n", opt.full_width / PREPARE_OVERVIEW_FACTOR,
                opt.full_height / PREPARE_OVERVIEW_FACTOR, format_name(report.overview));
    std::printf("Written to %s\n", report.dir);
  }
  return 0;
}
