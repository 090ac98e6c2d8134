// The ground a GeoTIFF says it covers, from its ModelPixelScale and ModelTiepoint tags (or
// a ModelTransformation without rotation), so that a map of part of the world is not
// stretched over the whole of it.
#pragma once

struct GeoExtent {
  double left, right;   // x of the left edge of column 0 and of the right edge of the last column
  double top, bottom;   // y of the top edge of row 0 and of the bottom edge of the last row
};

// Reads the extent of the TIFF at path. Returns 1 with `extent` filled when the file is a
// TIFF with those tags, 0 when it is not a TIFF or has no georeferencing.
int geotiff_extent(const char *path, GeoExtent *extent);

// Whether the extent is longitude -180 to 180 and latitude 90 to -90, within half a
// pixel of a width x height image.
int geo_extent_is_world(const GeoExtent *extent, int width, int height);
