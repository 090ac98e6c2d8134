// view_bench: one view of a map in a process of its own, for bench/run-view-bench.
//
//   view_bench make-map OUT.jpg [plain]
//       writes a 21600 x 10800 map with realistic detail (continents from several octaves
//       of value noise, coastal texture and per-pixel grain) as a baseline 4:2:0 JPEG,
//       quality 90, with a restart marker every MCU row ("plain": without markers, as
//       world maps are published).
//   view_bench view FILE ACTION Y PATH
//       opens FILE and times one view of 627 x 572 pixels whose top image row is Y:
//         first1  the level-1 first view (factor 1) at rows Y ..
//         pan1    the level-1 view at Y, then (timed alone) the view 100 rows higher
//         first2  the level-2 first view (factor 2, as after Zoom In from level 3)
//         sweep   level-1 views from the top to the bottom and back up, far past the
//                 row store's hard limit (for peak memory)
//         goto2   a level-2 view at the top left, then (timed alone) the level-2 view at
//                 rows Y .., 10000 columns further right (a far Goto)
//         warm1, warm2  every row fetched once (which keeps a huge strip's access
//                 points), then (timed alone) the level-1 or level-2 view at Y
//         east1   the level-1 view at Y, then (timed alone) the view two window widths east
//         west2   the level-2 view at Y, then (timed alone) the view two window widths west
//       PATH is "new" (as built) or "old" (JPEG: rows reached from the top of the file and
//       skipped rows decoded; TIFF: compressed strips read by scanline).
//       Prints "step_cpu_ms <ms>": the CPU time of the timed step.
//   view_bench convert IN OUT.tif strips|tiles N deflate|zstd
//       writes IN (any map the source opens) as an 8-bit RGB TIFF with the horizontal
//       predictor, in strips of N rows or N x N tiles; Deflate at level 1 as
//       mundoscope-prepare writes it (N = the height: the whole map in one strip).
#include <time.h>

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include <jpeglib.h>
#include <tiffio.h>

#include "image_source.h"
#include "jpeg_reader.h"
#include "tiff_strips.h"
// Builds before the entropy index have no window to report on.
#if __has_include("jpeg_window.h")
#include "jpeg_window.h"
#define HAVE_JPEG_WINDOW 1
#endif

namespace {

const int kW = 21600, kH = 10800, kViewW = 627, kViewH = 572;

uint32_t hash2(int x, int y, uint32_t seed) {
  uint32_t h = static_cast<uint32_t>(x) * 374761393u + static_cast<uint32_t>(y) * 668265263u + seed;
  h = (h ^ (h >> 13)) * 1274126177u;
  return h ^ (h >> 16);
}

// Bilinear value noise of one octave, 0 .. 255 * 256, for a lattice of `cell` pixels.
int value_noise(int x, int y, int cell, uint32_t seed) {
  const int cx = x / cell, cy = y / cell, fx = (x % cell) * 256 / cell, fy = (y % cell) * 256 / cell;
  const int a = hash2(cx, cy, seed) & 255, b = hash2(cx + 1, cy, seed) & 255;
  const int c = hash2(cx, cy + 1, seed) & 255, d = hash2(cx + 1, cy + 1, seed) & 255;
  const int top = a * (256 - fx) + b * fx, bottom = c * (256 - fx) + d * fx;
  return (top * (256 - fy) + bottom * fy) >> 8;
}

void map_row(int y, uint8_t *row) {
  for (int x = 0; x < kW; ++x) {
    // Continents: octaves of 1350, 337, 84 and 21 pixels, weighted 8:4:2:1.
    const int n = (value_noise(x, y, 1350, 1) * 8 + value_noise(x, y, 337, 2) * 4 +
                   value_noise(x, y, 84, 3) * 2 + value_noise(x, y, 21, 4)) / 15;  // 0..65535
    const int height = (n >> 8) - 128;  // -128 .. 127, sea below 0
    const uint32_t h = hash2(x, y, 99);
    const int grain = static_cast<int>(h & 15) - 8, fine = static_cast<int>((h >> 8) & 7) - 4;
    const int lat = y < kH / 2 ? kH / 2 - y : y - kH / 2;  // ice towards the poles
    int r, g, b;
    if (height < 0) {
      r = 8 + fine;
      g = 30 + height / 8 + 30 + fine;
      b = 90 + height / 3 + 60 + grain;
    } else if (lat > 4600 || height > 90) {
      r = g = b = 215 + grain * 2;
    } else {
      const int dry = value_noise(x, y, 200, 5) >> 8;
      r = 70 + dry / 2 + height / 2 + grain * 2;
      g = 95 + (255 - dry) / 5 + height / 4 + grain * 2;
      b = 45 + height / 5 + grain;
    }
    uint8_t *p = row + static_cast<size_t>(x) * 3;
    p[0] = static_cast<uint8_t>(r < 0 ? 0 : r > 255 ? 255 : r);
    p[1] = static_cast<uint8_t>(g < 0 ? 0 : g > 255 ? 255 : g);
    p[2] = static_cast<uint8_t>(b < 0 ? 0 : b > 255 ? 255 : b);
  }
}

int make_map(const char *path, bool markers) {
  FILE *f = std::fopen(path, "wb");
  if (!f) return 1;
  jpeg_compress_struct cinfo;
  jpeg_error_mgr jerr;
  cinfo.err = jpeg_std_error(&jerr);
  jpeg_create_compress(&cinfo);
  jpeg_stdio_dest(&cinfo, f);
  cinfo.image_width = kW;
  cinfo.image_height = kH;
  cinfo.input_components = 3;
  cinfo.in_color_space = JCS_RGB;
  jpeg_set_defaults(&cinfo);  // 4:2:0, baseline, optimised tables off
  jpeg_set_quality(&cinfo, 90, TRUE);
  cinfo.restart_in_rows = markers ? 1 : 0;
  jpeg_start_compress(&cinfo, TRUE);
  std::vector<uint8_t> row(static_cast<size_t>(kW) * 3);
  for (int y = 0; y < kH; ++y) {
    map_row(y, row.data());
    JSAMPROW p = row.data();
    jpeg_write_scanlines(&cinfo, &p, 1);
  }
  jpeg_finish_compress(&cinfo);
  jpeg_destroy_compress(&cinfo);
  return std::fclose(f) == 0 ? 0 : 1;
}

double cpu_ms() {
  timespec ts;
  clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &ts);
  return ts.tv_sec * 1000.0 + ts.tv_nsec / 1e6;
}

int convert(const char *in, const char *out, const std::string &layout, int n,
            const std::string &codec) {
  ImageSource *src = image_source_open(in);
  TIFF *t = src ? TIFFOpen(out, "w8") : nullptr;
  if (!t || n < 1) {
    image_source_close(src);
    return 1;
  }
  const int w = src->width, h = src->height;
  const bool tiles = layout == "tiles";
  TIFFSetField(t, TIFFTAG_IMAGEWIDTH, static_cast<uint32_t>(w));
  TIFFSetField(t, TIFFTAG_IMAGELENGTH, static_cast<uint32_t>(h));
  TIFFSetField(t, TIFFTAG_BITSPERSAMPLE, 8);
  TIFFSetField(t, TIFFTAG_SAMPLESPERPIXEL, 3);
  TIFFSetField(t, TIFFTAG_PHOTOMETRIC, PHOTOMETRIC_RGB);
  TIFFSetField(t, TIFFTAG_PLANARCONFIG, PLANARCONFIG_CONTIG);
  TIFFSetField(t, TIFFTAG_COMPRESSION, codec == "zstd" ? COMPRESSION_ZSTD : COMPRESSION_ADOBE_DEFLATE);
  TIFFSetField(t, TIFFTAG_PREDICTOR, PREDICTOR_HORIZONTAL);
  if (codec == "zstd") TIFFSetField(t, TIFFTAG_ZSTD_LEVEL, 3);
  else TIFFSetField(t, TIFFTAG_ZIPQUALITY, 1);
  if (tiles) {
    TIFFSetField(t, TIFFTAG_TILEWIDTH, static_cast<uint32_t>(n));
    TIFFSetField(t, TIFFTAG_TILELENGTH, static_cast<uint32_t>(n));
  } else {
    TIFFSetField(t, TIFFTAG_ROWSPERSTRIP, static_cast<uint32_t>(n));
  }
  const size_t row_bytes = static_cast<size_t>(w) * 3;
  bool ok = true;
  if (!tiles) {
    for (int y = 0; ok && y < h; ++y) {
      uint8_t *row = image_source_fetch_row(src, y, y, y + 1);
      ok = row && TIFFWriteScanline(t, row, static_cast<uint32_t>(y), 0) == 1;
      image_source_finish_row(src, y);
    }
  } else {
    std::vector<uint8_t> band(row_bytes * n), tile(static_cast<size_t>(n) * n * 3);
    for (int y0 = 0; ok && y0 < h; y0 += n) {
      for (int r = 0; r < n; ++r) {
        const int y = y0 + r < h ? y0 + r : h - 1;
        uint8_t *row = image_source_fetch_row(src, y, y, y + 1);
        if (!row) ok = false;
        else std::memcpy(&band[row_bytes * r], row, row_bytes);
        image_source_finish_row(src, y);
      }
      for (int x0 = 0; ok && x0 < w; x0 += n) {
        for (int r = 0; r < n; ++r)
          for (int c = 0; c < n; ++c)
            std::memcpy(&tile[(static_cast<size_t>(r) * n + c) * 3],
                        &band[row_bytes * r + static_cast<size_t>(x0 + c < w ? x0 + c : w - 1) * 3], 3);
        ok = TIFFWriteTile(t, tile.data(), static_cast<uint32_t>(x0), static_cast<uint32_t>(y0), 0, 0) > 0;
      }
    }
  }
  TIFFClose(t);
  image_source_close(src);
  return ok ? 0 : 1;
}

bool sample(ImageSource *src, int y, int factor, int shift = 0) {
  src->pos_x = kW / 2 - kViewW * factor / 2 + shift;
  src->pos_y = y;
  return image_source_sample(src, kViewW, kViewH, factor) != nullptr;
}

int view(const char *file, const std::string &action, int y, const std::string &path) {
  const double t0 = cpu_ms();
  ImageSource *src = image_source_open(file);
  if (!src) {
    std::fprintf(stderr, "view_bench: cannot open %s\n", file);
    return 1;
  }
  if (path == "old") {
    if (src->jpeg) src->jpeg->read_path = JPEG_PATH_DECODE_SKIPPED;
    tiff_strips_free(src->tiff_strips);
    src->tiff_strips = nullptr;
  }
  bool ok = true;
  double step = 0;
  if (action == "first1" || action == "first2") {
    ok = sample(src, y, action == "first1" ? 1 : 2);
    step = cpu_ms() - t0;
  } else if (action == "pan1") {
    ok = sample(src, y, 1);
    const double t1 = cpu_ms();
    ok = ok && sample(src, y - 100, 1);
    step = cpu_ms() - t1;
  } else if (action == "goto2") {
    ok = sample(src, 0, 2, -8000);
    const double t1 = cpu_ms();
    ok = ok && sample(src, y, 2, 2000);
    step = cpu_ms() - t1;
  } else if (action == "warm1" || action == "warm2") {
    for (int row = 0; ok && row < src->height; ++row) {
      ok = image_source_fetch_row(src, row, row, row + 1) != nullptr;
      image_source_finish_row(src, row);
    }
    // Away from the view, so that none of its rows is still cached.
    ok = ok && sample(src, y > src->height / 2 ? 0 : src->height - kViewH * 2, 1, -9000);
    const double t1 = cpu_ms();
    ok = ok && sample(src, y, action == "warm1" ? 1 : 2);
    step = cpu_ms() - t1;
  } else if (action == "east1" || action == "west2") {
    const int factor = action == "east1" ? 1 : 2;
    ok = sample(src, y, factor);
    const double t1 = cpu_ms();
    ok = ok && sample(src, y, factor, (factor == 1 ? 2 : -2) * kViewW * factor);
    step = cpu_ms() - t1;
  } else if (action == "sweep") {
    for (int top = 0; ok && top < src->height; top += kViewH) ok = sample(src, top, 1);
    for (int top = src->height - kViewH; ok && top >= 0; top -= kViewH / 2) ok = sample(src, top, 1);
    step = cpu_ms() - t0;
  } else {
    std::fprintf(stderr, "view_bench: unknown action %s\n", action.c_str());
    return 2;
  }
  std::printf("step_cpu_ms %.3f\n", step);
  if (src->jpeg)
    std::printf("restarts %u decoded %u skipped %u reread %u\n", src->jpeg->restarts,
                src->jpeg->lines_decoded, src->jpeg->lines_skipped, src->rows_reread);
#ifdef HAVE_JPEG_WINDOW
  if (src->jpeg && src->jpeg->window) {
    const JpegWindow *w = src->jpeg->window;
    std::printf("index stored %u walked_mcus %llu dropped %u bands %u band_mcus %llu\n",
                w->index->stored_index_used, static_cast<unsigned long long>(w->index->walked_mcus),
                w->index->dropped, w->bands, static_cast<unsigned long long>(w->band_mcus));
  }
#endif
  if (src->tiff_strips) std::printf("strips %u\n", src->tiff_strips->strips_decoded);
  std::printf("row_buffer_bytes %u\n", src->allocated_bytes);
  uint8_t *out = src->out_buffer;
  image_source_close(src);
  std::free(out);
  return ok ? 0 : 1;
}

}  // namespace

int main(int argc, char **argv) {
  if ((argc == 3 || (argc == 4 && std::strcmp(argv[3], "plain") == 0)) &&
      std::strcmp(argv[1], "make-map") == 0)
    return make_map(argv[2], argc == 3);
  if (argc == 7 && std::strcmp(argv[1], "convert") == 0)
    return convert(argv[2], argv[3], argv[4], std::atoi(argv[5]), argv[6]);
  if (argc == 6 && std::strcmp(argv[1], "view") == 0)
    return view(argv[2], argv[3], std::atoi(argv[4]), argv[5]);
  std::fprintf(stderr,
               "usage: view_bench make-map OUT.jpg [plain]\n"
               "       view_bench view FILE first1|pan1|first2|goto2|warm1|warm2|east1|west2|sweep Y new|old\n"
               "       view_bench convert IN OUT.tif strips|tiles N deflate|zstd\n");
  return 2;
}
