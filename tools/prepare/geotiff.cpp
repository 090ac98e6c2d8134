// GeoTIFF georeferencing read through libtiff with the three tags registered.
#include "geotiff.h"

#include <cmath>
#include <cstdint>
#include <cstdio>

#include <tiffio.h>

#include "tiff_open.h"
#include "tiff_probe.h"

enum : uint32_t {
  TAG_MODEL_PIXEL_SCALE = 33550,
  TAG_MODEL_TIEPOINT = 33922,
  TAG_MODEL_TRANSFORMATION = 34264,
};

// libtiff reads unknown tags too, but only registered ones come back with a known count
// type; the extender registers the three GeoTIFF tags for every file opened after it.
static const TIFFFieldInfo GeoFields[] = {
    {TAG_MODEL_PIXEL_SCALE, -1, -1, TIFF_DOUBLE, FIELD_CUSTOM, 1, 1, const_cast<char *>("ModelPixelScale")},
    {TAG_MODEL_TIEPOINT, -1, -1, TIFF_DOUBLE, FIELD_CUSTOM, 1, 1, const_cast<char *>("ModelTiepoint")},
    {TAG_MODEL_TRANSFORMATION, -1, -1, TIFF_DOUBLE, FIELD_CUSTOM, 1, 1, const_cast<char *>("ModelTransformation")},
};

static TIFFExtendProc previous_extender;

static void extend_with_geo_tags(TIFF *t) {
  TIFFMergeFieldInfo(t, GeoFields, sizeof GeoFields / sizeof GeoFields[0]);
  if (previous_extender) previous_extender(t);
}

static void register_geo_tags() {
  static bool done = false;
  if (done) return;
  done = true;
  previous_extender = TIFFSetTagExtender(extend_with_geo_tags);
}

static int get_doubles(TIFF *t, uint32_t tag, uint16_t *count, double **values) {
  return TIFFGetField(t, tag, count, values) == 1 && *count > 0 && *values;
}

int geotiff_extent(const char *path, GeoExtent *extent) {
  if (!tiff_probe_path(path)) return 0;
  register_geo_tags();
  char ignored[TIFF_MESSAGE_SIZE] = "";  // a source libtiff cannot read is judged by vips
  TIFF *t = tiff_open_path(path, "r", ignored, TIFF_ECHO_NONE);
  if (!t) return 0;
  uint32_t w = 0, h = 0;
  TIFFGetField(t, TIFFTAG_IMAGEWIDTH, &w);
  TIFFGetField(t, TIFFTAG_IMAGELENGTH, &h);
  uint16_t nscale = 0, ntie = 0, nmatrix = 0;
  double *scale = nullptr, *tie = nullptr, *matrix = nullptr;
  int found = 0;
  // Pixel (i, j) lies at x = a i + d, y = e j + h (no rotation or shear terms).
  double a = 0, d = 0, e = 0, hy = 0;
  if (get_doubles(t, TAG_MODEL_PIXEL_SCALE, &nscale, &scale) && nscale >= 2 &&
      get_doubles(t, TAG_MODEL_TIEPOINT, &ntie, &tie) && ntie >= 6) {
    a = scale[0];
    e = -scale[1];
    d = tie[3] - tie[0] * a;
    hy = tie[4] - tie[1] * e;
    found = 1;
  } else if (get_doubles(t, TAG_MODEL_TRANSFORMATION, &nmatrix, &matrix) && nmatrix >= 16 &&
             matrix[1] == 0 && matrix[4] == 0) {
    a = matrix[0];
    d = matrix[3];
    e = matrix[5];
    hy = matrix[7];
    found = 1;
  }
  TIFFClose(t);
  if (!found) return 0;
  extent->left = d;
  extent->right = d + a * w;
  extent->top = hy;
  extent->bottom = hy + e * h;
  return 1;
}

int geo_extent_is_world(const GeoExtent *x, int width, int height) {
  const double half_x = 180.0 / (width > 0 ? width : 1);
  const double half_y = 90.0 / (height > 0 ? height : 1);
  return std::fabs(x->left + 180) <= half_x && std::fabs(x->right - 180) <= half_x &&
         std::fabs(x->top - 90) <= half_y && std::fabs(x->bottom + 90) <= half_y;
}
