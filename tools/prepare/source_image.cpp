// Loading, orienting, flattening, joining and resizing sources with libvips.
#include "source_image.h"

#include <cctype>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "jpeg_layout.h"
#include "vips_setup.h"

static void describe(VipsImage *im, char *kind, size_t size) {
  const char *loader = nullptr;
  std::string name = "image";
  if (vips_image_get_typeof(im, VIPS_META_LOADER) &&
      vips_image_get_string(im, VIPS_META_LOADER, &loader) == 0 && loader) {
    name = loader;
    const size_t at = name.find("load");
    if (at != std::string::npos) name.erase(at);
    for (char &c : name) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  }
  const int bits = static_cast<int>(vips_format_sizeof(im->BandFmt)) * 8;
  const char *bands = im->Bands == 1 ? "grey" : im->Bands == 2 ? "grey with alpha"
                      : im->Bands == 3 ? "RGB" : im->Bands == 4 ? "RGBA" : "multi-band";
  std::snprintf(kind, size, "%s, %d-bit %s", name.c_str(), bits, bands);
}

// Loads one file for a single top-to-bottom pass. A file with an EXIF orientation other
// than "top-left" must be rotated, which reads it out of order: it is opened for random
// access, where libvips decodes it once into memory, or into a temporary file when large.
static VipsImage *load_oriented(const char *path, int *reoriented, PrepareError *err) {
  // libvips does not always report damage in a file of several scans (progressive, say):
  // libjpeg meets it while gathering the scans, before any row is delivered, and libvips
  // does not reliably turn that warning into a failure. libjpeg itself reads all the scans
  // first. A file of one scan (arithmetic-coded too) is decoded as it streams, where
  // libvips fails on the first damaged row, so it is spared this extra full pass.
  JpegLayout jl;
  if (jpeg_layout_read(path, &jl) == 0 && jl.multiple_scans && jpeg_check_all_scans(path, err))
    return nullptr;
  VipsImage *im = vips_image_new_from_file(path, "access", VIPS_ACCESS_SEQUENTIAL, "fail_on",
                                           VIPS_FAIL_ON_WARNING, NULL);
  if (!im) {
    prepare_fail(err, "cannot read %s: %s", path, vips_failure());
    return nullptr;
  }
  *reoriented = vips_image_get_orientation(im) != 1;
  if (!*reoriented) return im;
  g_object_unref(im);
  im = vips_image_new_from_file(path, "access", VIPS_ACCESS_RANDOM, "fail_on",
                                VIPS_FAIL_ON_WARNING, NULL);
  VipsImage *rotated = nullptr;
  if (!im || vips_autorot(im, &rotated, NULL)) {
    if (im) g_object_unref(im);
    prepare_fail(err, "cannot read %s: %s", path, vips_failure());
    return nullptr;
  }
  g_object_unref(im);
  return rotated;
}

// 8-bit RGB from whatever the loader gives: alpha flattened on black, greyscale expanded,
// 16-bit and other colour spaces converted to sRGB.
static int to_rgb8(VipsImage *in, VipsImage **out) {
  VipsImage *scope = vips_image_new();
  VipsImage **t = reinterpret_cast<VipsImage **>(vips_object_local_array(VIPS_OBJECT(scope), 8));
  VipsImage *x = in;
  int status = 0;
  if (vips_image_hasalpha(x)) {
    status = vips_flatten(x, &t[0], NULL);
    x = t[0];
  }
  if (status == 0) {
    // The loader's label can be vague (multiband); the guess looks at bands and format.
    status = vips_copy(x, &t[1], "interpretation", vips_image_guess_interpretation(x), NULL);
    x = t[1];
  }
  if (status == 0 && x->Type != VIPS_INTERPRETATION_sRGB && vips_colourspace_issupported(x)) {
    status = vips_colourspace(x, &t[2], VIPS_INTERPRETATION_sRGB, NULL);
    x = t[2];
  }
  if (status == 0 && x->BandFmt != VIPS_FORMAT_UCHAR) {
    status = vips_cast(x, &t[3], VIPS_FORMAT_UCHAR, NULL);
    x = t[3];
  }
  if (status == 0 && x->Bands < 3) {
    status = vips_extract_band(x, &t[4], 0, NULL);
    VipsImage *grey[3] = {t[4], t[4], t[4]};
    if (status == 0) status = vips_bandjoin(grey, &t[5], 3, NULL);
    x = t[5];
  } else if (status == 0 && x->Bands > 3) {
    status = vips_extract_band(x, &t[6], 0, "n", 3, NULL);
    x = t[6];
  }
  if (status == 0) {
    *out = x;
    g_object_ref(x);
  }
  g_object_unref(scope);
  return status;
}

// Joins a row (or column) of images in order; takes the references it is given.
static VipsImage *join_all(std::vector<VipsImage *> parts, VipsDirection direction) {
  VipsImage *joined = parts[0];
  for (size_t i = 1; i < parts.size() && joined; ++i) {
    VipsImage *next = nullptr;
    if (vips_join(joined, parts[i], &next, direction, NULL)) next = nullptr;
    g_object_unref(joined);
    g_object_unref(parts[i]);
    parts[i] = nullptr;
    joined = next;
  }
  for (VipsImage *p : parts)
    if (p && p != parts[0]) g_object_unref(p);
  return joined;
}

int source_image_open(const char *const *paths, int count, int columns, SourceImage *out,
                      PrepareError *err) {
  std::memset(out, 0, sizeof *out);
  if (count < 1 || columns < 1 || count % columns != 0)
    return prepare_fail(err, "%d sources do not make whole rows of %d tiles", count, columns);
  std::vector<VipsImage *> tiles;
  int status = 0;
  for (int i = 0; i < count && status == 0; ++i) {
    int reoriented = 0;
    VipsImage *loaded = load_oriented(paths[i], &reoriented, err);
    if (!loaded) {
      status = 1;
      break;
    }
    if (i == 0) {
      describe(loaded, out->kind, sizeof out->kind);
      const char *loader = nullptr;
      out->tiff = vips_image_get_typeof(loaded, VIPS_META_LOADER) &&
                  vips_image_get_string(loaded, VIPS_META_LOADER, &loader) == 0 && loader &&
                  std::strncmp(loader, "tiffload", 8) == 0;
    }
    out->reoriented |= reoriented;
    VipsImage *rgb = nullptr;
    if (to_rgb8(loaded, &rgb)) status = prepare_fail(err, "cannot read %s: %s", paths[i], vips_failure());
    g_object_unref(loaded);
    if (rgb) tiles.push_back(rgb);
  }
  const int rows = count / columns;
  for (int r = 0; r < rows && status == 0; ++r)
    for (int c = 0; c < columns && status == 0; ++c) {
      const int i = r * columns + c;
      const VipsImage *row_first = tiles[r * columns], *column_first = tiles[c];
      if (tiles[i]->Ysize != row_first->Ysize || tiles[i]->Xsize != column_first->Xsize)
        status = prepare_fail(err,
                              "%s is %d x %d, which does not fit its place in the grid "
                              "(row %d of tiles is %d high, column %d is %d wide)",
                              paths[i], tiles[i]->Xsize, tiles[i]->Ysize, r + 1,
                              row_first->Ysize, c + 1, column_first->Xsize);
    }
  if (status) {
    for (VipsImage *t : tiles) g_object_unref(t);
    return 1;
  }
  std::vector<VipsImage *> row_images;
  for (int r = 0; r < rows; ++r) {
    std::vector<VipsImage *> row(tiles.begin() + r * columns, tiles.begin() + (r + 1) * columns);
    row_images.push_back(join_all(row, VIPS_DIRECTION_HORIZONTAL));
  }
  bool joined_rows = true;
  for (VipsImage *r : row_images) joined_rows = joined_rows && r;
  if (!joined_rows) {
    for (VipsImage *r : row_images)
      if (r) g_object_unref(r);
    return prepare_fail(err, "cannot join the tiles: %s", vips_failure());
  }
  out->image = join_all(row_images, VIPS_DIRECTION_VERTICAL);
  if (!out->image) return prepare_fail(err, "cannot join the tiles: %s", vips_failure());
  out->width = out->image->Xsize;
  out->height = out->image->Ysize;
  return 0;
}

void source_image_close(SourceImage *src) {
  if (src->image) g_object_unref(src->image);
  src->image = nullptr;
}

// Lanczos 3 when enlarging; when reducing, a box average by the whole part of the factor
// then Lanczos 3 for the rest (gap 1: as much of the reduction as possible by averaging
// whole blocks). libvips 8.14 places output pixel i of an enlargement by s at source
// position i / s - 1/2 (pixel centres at whole numbers): half an output pixel from centre
// alignment, far below a source pixel.
int source_image_resize(const SourceImage *src, int width, int height, VipsImage **out) {
  VipsImage *in = src->image;
  if (in->Xsize == width && in->Ysize == height) {
    *out = in;
    g_object_ref(in);
    return 0;
  }
  VipsImage *scope = vips_image_new();
  VipsImage **t = reinterpret_cast<VipsImage **>(vips_object_local_array(VIPS_OBJECT(scope), 3));
  int status = vips_resize(in, &t[0], static_cast<double>(width) / in->Xsize, "vscale",
                           static_cast<double>(height) / in->Ysize, "kernel",
                           VIPS_KERNEL_LANCZOS3, "gap", 1.0, NULL);
  VipsImage *x = t[0];
  // Rounding can leave a pixel more or less; the edge pixels are repeated or cut.
  if (status == 0 && (x->Xsize != width || x->Ysize != height)) {
    status = vips_embed(x, &t[1], 0, 0, width, height, "extend", VIPS_EXTEND_COPY, NULL);
    x = t[1];
  }
  if (status == 0 && x->BandFmt != VIPS_FORMAT_UCHAR) {
    status = vips_cast(x, &t[2], VIPS_FORMAT_UCHAR, NULL);
    x = t[2];
  }
  if (status == 0) {
    *out = x;
    g_object_ref(x);
  }
  g_object_unref(scope);
  return status;
}
