// The TIFF's first directory against what the viewer reads quickly.
#include "tiff_layout.h"

#include <cstdint>
#include <cstdio>
#include <cstring>

#include <tiffio.h>

#include "tiff_open.h"
#include "tiff_probe.h"

int tiff_layout_read(const char *path, TiffLayout *layout) {
  // Zeroing first means a return of 1 leaves width and height 0 and suits_viewer false.
  std::memset(layout, 0, sizeof *layout);
  // The viewer recognises a TIFF by the same test.
  if (!tiff_probe_path(path)) return 1;
  char ignored[TIFF_MESSAGE_SIZE] = "";  // a source libtiff cannot read is judged by vips
  TIFF *t = tiff_open_path(path, "r", ignored, TIFF_ECHO_NONE);
  if (!t) return 1;
  uint32_t w = 0, h = 0, rows_per_strip = 0;
  uint16_t bits = 0, spp = 0, photometric = 0, planar = 0, compression = 0, orientation = 0;
  TIFFGetField(t, TIFFTAG_IMAGEWIDTH, &w);
  TIFFGetField(t, TIFFTAG_IMAGELENGTH, &h);
  // TIFFGetFieldDefaulted supplies the TIFF default when a tag is absent, so a missing tag is
  // judged by that default and not by 0; photometric has no default and is read separately.
  TIFFGetFieldDefaulted(t, TIFFTAG_BITSPERSAMPLE, &bits);
  TIFFGetFieldDefaulted(t, TIFFTAG_SAMPLESPERPIXEL, &spp);
  TIFFGetFieldDefaulted(t, TIFFTAG_PLANARCONFIG, &planar);
  TIFFGetFieldDefaulted(t, TIFFTAG_COMPRESSION, &compression);
  TIFFGetFieldDefaulted(t, TIFFTAG_ORIENTATION, &orientation);
  TIFFGetFieldDefaulted(t, TIFFTAG_ROWSPERSTRIP, &rows_per_strip);
  const bool has_photometric = TIFFGetField(t, TIFFTAG_PHOTOMETRIC, &photometric) == 1;
  layout->width = static_cast<int>(w);
  layout->height = static_cast<int>(h);
  // These stay 0 in a file laid out in strips, which is why the tiled branch requires them
  // positive.
  uint32_t tile_w = 0, tile_h = 0;
  TIFFGetField(t, TIFFTAG_TILEWIDTH, &tile_w);
  TIFFGetField(t, TIFFTAG_TILELENGTH, &tile_h);
  // libtiff's JPEG codec delivers YCbCr as RGB for the viewer.
  const bool rgb = has_photometric && (photometric == PHOTOMETRIC_RGB ||
                                       (photometric == PHOTOMETRIC_YCBCR && compression == COMPRESSION_JPEG));
  // With 512 x 512 tiles this passes; compressed strips of 64 rows pass and of 65 fail;
  // uncompressed strips pass at any height.
  const bool small_pieces =
      TIFFIsTiled(t)
          ? tile_w > 0 && tile_h > 0 && tile_w <= TIFF_LAYOUT_MAX_TILE && tile_h <= TIFF_LAYOUT_MAX_TILE
          : compression == COMPRESSION_NONE || rows_per_strip <= TIFF_LAYOUT_MAX_ROWS_PER_STRIP;
  // Every test must hold; TIFFIsCODECConfigured asks whether this libtiff build can decode the
  // compression at all.
  layout->suits_viewer = bits == 8 && spp == 3 && rgb && planar == PLANARCONFIG_CONTIG &&
                         orientation == ORIENTATION_TOPLEFT && TIFFIsCODECConfigured(compression) &&
                         small_pieces;
  TIFFClose(t);
  // 0 means only that the directory was read; suits_viewer carries the verdict.
  return 0;
}
