// Sources the data tool refuses, each in one line naming the file and the reason, with
// nothing written (not even the folders): missing, not a file, empty, unknown, truncated
// or damaged sources, maps that are not 2:1 or not the whole world, stray bytes in a JPEG
// of several scans, tiles that do not fit their grid; and what --force lets through.
#include <array>
#include <cstdio>
#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>
#include <tiffio.h>

#include "prepare.h"
#include "prepare_fixture.h"
#include "prepare_test_util.h"

namespace {

using prep::FH;
using prep::FW;
using prep::PrepareTest;
using prep::wave_image;
using prep::wave_rows;

// Runs fn with the standard error stream caught in a file; returns what was written.
template <typename Fn>
std::string capture_stderr(const std::string &file, Fn fn) {
  // Flushes first so output buffered before the call does not end up in the file.
  std::fflush(stderr);
  // Keeps a copy of descriptor 2 so the real stderr can be put back afterwards.
  const int saved = dup(2);
  const int fd = open(file.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  // From here on, writes to descriptor 2 go to the file; the file's own descriptor is no longer
  // needed once it is duplicated.
  dup2(fd, 2);
  close(fd);
  fn();
  // Flushes again so anything fn left in stdio's buffer reaches the file before stderr is
  // restored.
  std::fflush(stderr);
  dup2(saved, 2);
  close(saved);
  return fixture::read_bytes(file);
}

// A w x h GeoTIFF (ModelPixelScale and ModelTiepoint) covering longitudes left to right
// and latitudes top to bottom.
bool write_geotiff(const std::string &p, int w, int h, double left, double right, double top,
                   double bottom) {
  // A plain TIFF is written first, then reopened for update to add the two georeferencing tags.
  if (!fixture::write_tiff(p, w, h, wave_rows(w, h))) return false;
  // Registers the GeoTIFF tags as custom double arrays of variable length, so that TIFFSetField
  // accepts their numbers on this handle.
  static const TIFFFieldInfo fields[] = {
      {33550, -1, -1, TIFF_DOUBLE, FIELD_CUSTOM, 1, 1, const_cast<char *>("ModelPixelScale")},
      {33922, -1, -1, TIFF_DOUBLE, FIELD_CUSTOM, 1, 1, const_cast<char *>("ModelTiepoint")},
  };
  TIFF *t = TIFFOpen(p.c_str(), "r+");
  if (!t) return false;
  TIFFMergeFieldInfo(t, fields, 2);
  // The pixel size in degrees: 64 x 32 over longitudes 0 to 180 and latitudes 90 to -90 gives
  // 2.8125 by 5.625.
  const double scale[3] = {(right - left) / w, (top - bottom) / h, 0};
  // Ties raster point (0, 0) to the top-left corner (left, top).
  const double tie[6] = {0, 0, 0, left, top, 0};
  // The directory is rewritten so the added tags are kept in the file when it is closed.
  const bool ok = TIFFSetField(t, 33550, 3, scale) == 1 && TIFFSetField(t, 33922, 6, tie) == 1 &&
                  TIFFRewriteDirectory(t) == 1;
  TIFFClose(t);
  return ok;
}

// A file cut to a share of its bytes.
bool truncate_to(const std::string &p, double share) {
  const std::string b = fixture::read_bytes(p);
  // Keeps the first share of the bytes, rounded down: 0.6 of 1000 bytes leaves 600. An empty file
  // is reported as a failure.
  return !b.empty() && fixture::write_bytes(p, b.substr(0, static_cast<size_t>(b.size() * share)));
}

// Each source is refused twice, first as it is and then with --force. The first refusal must name
// the reason and the source path on a single line, print nothing to stderr and create no bundle
// folder.
TEST_F(PrepareTest, RefusesInOneLineAndWritesNothing) {
  struct Case {
    const char *name;
    std::function<bool(const std::string &)> make;  // writes the source; false to leave it absent
    const char *reason;
    bool force_accepts;  // --force makes it a map
    bool copy = false;   // --copy
  };
  // Turns fixed content into a maker that writes that content to the path it is given.
  const auto bytes = [](const std::string &content) {
    return [content](const std::string &p) { return fixture::write_bytes(p, content); };
  };
  const std::vector<Case> cases = {
      {"missing", [](const std::string &) { return false; }, "No such file or directory", false},
      {"a folder", [](const std::string &p) { return mkdir(p.c_str(), 0755) == 0; }, "it is a folder", false},
      {"a FIFO", [](const std::string &p) { return mkfifo(p.c_str(), 0644) == 0; }, "not a regular file", false},
      {"empty", bytes(""), "the file is empty", false},
      {"text", bytes("hello, world\n"), "not a known file format", false},
      {"PNG mark, no PNG", bytes(std::string("\x89PNG\r\n\x1a\n\0\0\0\rIHDR", 16)), "cannot read", false},
      {"truncated PNG",
       [](const std::string &p) {
         // vips picks the PNG writer from the format option in the file name; half the bytes are
         // then cut off.
         return prep::vips_write(p + "[format=png]", 256, 128, 3, wave_image(256, 128)) && truncate_to(p, 0.5);
       },
       "cannot read", false},
      {"truncated progressive JPEG",
       [](const std::string &p) {
         fixture::JpegOptions o;
         o.progressive = true;
         return fixture::write_jpeg(p, 256, 128, wave_rows(256, 128), o) && truncate_to(p, 0.6);
       },
       "cannot read", false},
      {"truncated baseline JPEG",
       [](const std::string &p) {
         return fixture::write_jpeg(p, 256, 128, wave_rows(256, 128)) && truncate_to(p, 0.6);
       },
       "cannot read", false},
      {"truncated baseline JPEG of the full size",
       [](const std::string &p) {
         // Truncated at the map's own size as well, since a source of that size can be handled by
         // copying it or adding an index, rather than by a full decode.
         return fixture::write_jpeg(p, FW, FH, wave_rows(FW, FH)) && truncate_to(p, 0.6);
       },
       "cannot read", false},
      {"truncated JPEG of the full size with markers",
       [](const std::string &p) {
         fixture::JpegOptions o;
         o.restart_rows = 1;
         return fixture::write_jpeg(p, FW, FH, wave_rows(FW, FH), o) && truncate_to(p, 0.6);
       },
       "cannot read", false},
      {"JPEG of the full size with a scan per component, --copy",
       [](const std::string &p) {
         // Sequential with a marker on every MCU row, but --copy is refused because the viewer
         // would need every scan at once.
         fixture::JpegOptions o;
         o.restart_rows = 1;
         o.scan_per_component = true;
         return fixture::write_jpeg(p, FW, FH, wave_rows(FW, FH), o);
       },
       "--copy: the viewer cannot read", false, true},
      {"not 2:1",
       [](const std::string &p) { return fixture::write_tiff(p, 60, 40, wave_rows(60, 40)); },
       "is 60 x 40, not a 2:1 world map", true},
      {"GeoTIFF of the eastern half",
       [](const std::string &p) { return write_geotiff(p, 64, 32, 0, 180, 90, -90); },
       "covers x 0 to 180, y 90 to -90", true},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    // The case name is part of the file name, so no case finds a source left over from another.
    const std::string source = path(std::string("source-") + c.name);
    // What the maker returns is ignored, because the missing case returns false on purpose and
    // writes nothing.
    c.make(source);
    PrepareOptions opt = small_options();
    opt.copy = c.copy;
    PrepareReport report;
    PrepareError err;
    prepare_error_clear(&err);
    // Starts at -1 so that a call that never ran cannot pass as a refusal.
    int status = -1;
    const std::string printed = capture_stderr(path("stderr.txt"), [&] {
      status = prepare_bundle(source.c_str(), path("Test.app").c_str(), &opt, &report, &err);
    });
    EXPECT_EQ(status, 1);
    EXPECT_NE(std::strstr(err.text, c.reason), nullptr) << err.text;
    EXPECT_NE(std::strstr(err.text, source.c_str()), nullptr) << err.text;
    // No newline anywhere in the text, so the refusal is exactly one line.
    EXPECT_EQ(std::strchr(err.text, '\n'), nullptr) << err.text;
    // The libraries' own warnings must not reach stderr; they are expected inside the one error
    // line.
    EXPECT_EQ(printed, "") << "the libraries' own messages are folded into the one line";
    EXPECT_FALSE(prep::exists(path("Test.app"))) << "not even the folders";

    // Runs again with --force, without capturing stderr; only the cases marked force_accepts may
    // succeed now.
    opt.force = 1;
    prepare_error_clear(&err);
    EXPECT_EQ(prepare_bundle(source.c_str(), path("Test.app").c_str(), &opt, &report, &err),
              c.force_accepts ? 0 : 1)
        << err.text;
    if (c.force_accepts) {
      int w = 0, h = 0;
      // A forced map is written at the map's full size, 128 x 64 RGB.
      EXPECT_EQ(prep::read_map(resources() + "VisibleEarth.dat", &w, &h).size(), size_t(FW) * FH * 3);
    }
    // The bundle is removed so the next case's check that nothing was written starts from nothing.
    fixture::remove_tree(path("Test.app"));
  }
}

// libjpeg reads every scan of a file of several scans before libvips does, and reports
// what libvips would let pass; a file of one scan is spared that extra pass over all its
// coefficients. Stray bytes before the end marker show which reading took place: only
// libjpeg's whole pass reaches them.
TEST_F(PrepareTest, OnlyAJpegOfSeveralScansIsReadWholeFirst) {
  struct Case {
    const char *name;
    fixture::JpegOptions jpeg;
    // The expected status: 0 when the stray bytes go unnoticed, 1 when the whole-file pass reports
    // them.
    int status;
  };
  fixture::JpegOptions progressive, arithmetic, scan_per_component;
  progressive.progressive = true;
  arithmetic.arithmetic = true;
  scan_per_component.scan_per_component = true;
  const std::array<Case, 4> cases = {{
      {"baseline", fixture::JpegOptions(), 0},
      {"arithmetic-coded, one scan", arithmetic, 0},
      {"progressive", progressive, 1},
      {"a scan per component", scan_per_component, 1},
  }};
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    const std::string source = path("stray.jpg");
    ASSERT_TRUE(fixture::write_jpeg(source, 256, 128, wave_rows(256, 128), c.jpeg));
    std::string bytes = fixture::read_bytes(source);
    // The file must end with the JPEG end-of-image marker, so the bytes can be put just before it.
    ASSERT_EQ(bytes.substr(bytes.size() - 2), "\xff\xd9");
    // 100 stray bytes go between the last entropy-coded data and the end marker.
    bytes.insert(bytes.size() - 2, std::string(100, 'x'));
    ASSERT_TRUE(fixture::write_bytes(source, bytes));
    PrepareOptions opt = small_options();
    PrepareReport report;
    PrepareError err;
    prepare_error_clear(&err);
    EXPECT_EQ(prepare_bundle(source.c_str(), path("Test.app").c_str(), &opt, &report, &err), c.status)
        << err.text;
    // A refusal must come from the whole-file pass, whose message names the extraneous bytes.
    if (c.status) {
      EXPECT_NE(std::strstr(err.text, "extraneous bytes"), nullptr) << err.text;
    }
    fixture::remove_tree(path("Test.app"));
  }
}

TEST_F(PrepareTest, AGeoTiffOfTheWholeWorldAndTilesThatDoNotFit) {
  // The world in a GeoTIFF passes; tiles of a grid must share heights along a row and
  // widths down a column.
  const std::string world = path("world.tif");
  // Longitudes -180 to 180 and latitudes 90 to -90 at 64 x 32 make a whole 2:1 world.
  ASSERT_TRUE(write_geotiff(world, 64, 32, -180, 180, 90, -90));
  PrepareOptions opt = small_options();
  PrepareReport report;
  PrepareError err;
  prepare_error_clear(&err);
  const char *one = world.c_str();
  // One file in one column, written into its own bundle.
  EXPECT_EQ(prepare_maps(&one, 1, 1, path("World.app").c_str(), &opt, &report, &err), 0) << err.text;

  struct Tile {
    int w, h;
  };
  struct Case {
    const char *name;
    std::vector<Tile> tiles;  // 2 columns
    int status;
    const char *reason;
  };
  // Tiles are listed by rows of 2 columns, so tiles 0 and 1 form the first row and 2 and 3 the
  // second. In the first case each column keeps one width, 40 and then 24, which adds up to 64 x
  // 32.
  const std::vector<Case> cases = {
      {"columns of two widths", {{40, 16}, {24, 16}, {40, 16}, {24, 16}}, 0, ""},
      {"a short tile in a row", {{32, 16}, {32, 15}, {32, 16}, {32, 16}}, 1, "does not fit its place in the grid"},
      {"a narrow tile in a column", {{32, 16}, {32, 16}, {31, 16}, {33, 16}}, 1, "does not fit its place in the grid"},
      {"an incomplete row", {{32, 16}, {32, 16}, {32, 16}}, 1, "do not make whole rows of 2 tiles"},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<std::string> names;
    for (size_t i = 0; i < c.tiles.size(); ++i) {
      // Each case writes new tile files under the same names, overwriting those of the case
      // before.
      names.push_back(path("tile" + std::to_string(i) + ".png"));
      ASSERT_TRUE(prep::vips_write(names.back(), c.tiles[i].w, c.tiles[i].h, 3,
                                   wave_image(c.tiles[i].w, c.tiles[i].h)));
    }
    std::vector<const char *> files;
    for (const std::string &n : names) files.push_back(n.c_str());
    prepare_error_clear(&err);
    // The 2 is the number of columns that the list of files is read in.
    EXPECT_EQ(prepare_maps(files.data(), static_cast<int>(files.size()), 2, path("Grid.app").c_str(),
                           &opt, &report, &err),
              c.status)
        << err.text;
    EXPECT_NE(std::strstr(err.text, c.reason), nullptr) << err.text;
    // The bundle folder must exist only when the grid was accepted.
    EXPECT_EQ(prep::exists(path("Grid.app")), c.status == 0);
    if (c.status == 0) {
      // The accepted grid is reported as one source of 64 x 32.
      EXPECT_EQ(report.source_width, 64);
      EXPECT_EQ(report.source_height, 32);
    }
    fixture::remove_tree(path("Grid.app"));
  }
}

// The source with the bytes of its second TIFF strip overwritten, which no decoder accepts.
bool damage_second_strip(const std::string &p) {
  // Reads where the strips lie through libtiff before touching the raw bytes.
  TIFF *t = TIFFOpen(p.c_str(), "r");
  if (!t) return false;
  uint64_t *offsets = nullptr, *sizes = nullptr;
  // Needs more than two strips so that the second one lies between other strips.
  const bool found = TIFFGetField(t, TIFFTAG_STRIPOFFSETS, &offsets) == 1 &&
                     TIFFGetField(t, TIFFTAG_STRIPBYTECOUNTS, &sizes) == 1 && TIFFNumberOfStrips(t) > 2;
  const uint64_t offset = found ? offsets[1] : 0, size = found ? sizes[1] : 0;
  TIFFClose(t);
  std::string bytes = fixture::read_bytes(p);
  // Refuses offsets that reach past the end of the file.
  if (!found || offset + size > bytes.size()) return false;
  // Filling the strip's compressed bytes with 0xFF leaves data the Deflate decoder cannot accept.
  std::fill(bytes.begin() + static_cast<long>(offset), bytes.begin() + static_cast<long>(offset + size), '\xFF');
  return fixture::write_bytes(p, bytes);
}

// At the map's own size a strip TIFF would be copied; at 96 x 48, still 2:1, it is resampled. Both
// paths must find the broken strip and write no bundle.
TEST_F(PrepareTest, RefusesADeflateTiffWithABrokenStrip) {
  for (const bool copied : {false, true}) {
    SCOPED_TRACE(copied ? "copied" : "resampled");
    fixture::TiffOptions o;
    o.compression = COMPRESSION_ADOBE_DEFLATE;
    const int w = copied ? FW : 96, h = copied ? FH : 48;
    const std::string source = path("broken.tif");
    ASSERT_TRUE(fixture::write_tiff(source, w, h, wave_rows(w, h), o));
    ASSERT_TRUE(damage_second_strip(source));
    PrepareOptions opt = small_options();
    PrepareReport report;
    PrepareError err;
    prepare_error_clear(&err);
    EXPECT_EQ(prepare_bundle(source.c_str(), path("Test.app").c_str(), &opt, &report, &err), 1);
    EXPECT_NE(std::strstr(err.text, "cannot read"), nullptr) << err.text;
    EXPECT_FALSE(prep::exists(path("Test.app")));
  }
}

}  // namespace
