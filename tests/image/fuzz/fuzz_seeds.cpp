// Seed files for the fuzz target, written with libtiff and libjpeg through the test
// fixtures: small, so that the fuzzer's mutations stay fast.
#include "fuzz_seeds.h"

#include <tiffio.h>

#include <cstdio>
#include <functional>
#include <string>

#include "fixtures.h"
#include "jpeg_index.h"
#include "jpeg_index_store.h"

namespace {

const int kW = 24, kH = 17;  // odd sizes: partial blocks, strips and MCUs

// Strips of 4 rows, so that the small seeds still have several.
fixture::TiffOptions tiff_opts(int bits, int spp, int photometric, int planar = 1) {
  fixture::TiffOptions o = fixture::tiff_layout(bits, spp, photometric, planar);
  o.rows_per_strip = 4;
  return o;
}

fixture::TiffOptions with_compression(int compression, bool big_endian = false) {
  fixture::TiffOptions o = tiff_opts(8, 3, PHOTOMETRIC_RGB);
  o.compression = compression;
  o.big_endian = big_endian;
  return o;
}

fixture::JpegOptions jpeg_opts(int components, bool progressive = false, int restart_rows = 0) {
  fixture::JpegOptions o;
  o.quality = 60;
  o.components = components;
  o.progressive = progressive;
  o.restart_rows = restart_rows;
  return o;
}

}  // namespace

int write_fuzz_seeds(const std::string &dir) {
  using Writer = std::function<bool(const std::string &)>;
  auto tif = [](fixture::TiffOptions o) -> Writer {
    return [o](const std::string &p) {
      return fixture::write_tiff(p, kW, kH, fixture::pattern_rows(kW), o);
    };
  };
  auto jpg = [](fixture::JpegOptions o) -> Writer {
    return [o](const std::string &p) {
      return fixture::write_jpeg(p, kW, kH, fixture::pattern_rows(kW), o);
    };
  };
  auto bytes = [](std::string b) -> Writer {
    return [b](const std::string &p) { return fixture::write_bytes(p, b); };
  };
  // One Deflate strip of every row whose StripByteCounts lies (the reader must give its
  // rows up once, not inflate the strip again for each).
  auto lying = [](std::function<uint64_t(uint64_t)> count) -> Writer {
    return [count](const std::string &p) {
      fixture::TiffOptions o = with_compression(COMPRESSION_ADOBE_DEFLATE);
      o.rows_per_strip = kH;
      return fixture::write_tiff(p, kW, kH, fixture::pattern_rows(kW), o) &&
             fixture::set_tiff_strip_byte_counts(p, count);
    };
  };
  fixture::TiffOptions palette = tiff_opts(8, 1, PHOTOMETRIC_PALETTE);
  palette.colormap = true;
  fixture::TiffOptions tiled = tiff_opts(8, 3, PHOTOMETRIC_RGB);
  tiled.tile = 16;
  fixture::TiffOptions tiled_zstd = tiled;
  tiled_zstd.compression = COMPRESSION_ZSTD;
  tiled_zstd.predictor = PREDICTOR_HORIZONTAL;
  tiled_zstd.bigtiff = true;
  fixture::TiffOptions tiled_jpeg = tiled;
  tiled_jpeg.compression = COMPRESSION_JPEG;
  tiled_jpeg.photometric = PHOTOMETRIC_YCBCR;
  fixture::TiffOptions tiled_deflate = tiled;
  tiled_deflate.compression = COMPRESSION_ADOBE_DEFLATE;
  tiled_deflate.tile_height = 32;
  const struct {
    const char *name;
    Writer write;
  } files[] = {
      {"accept-rgb.tif", tif(tiff_opts(8, 3, PHOTOMETRIC_RGB))},
      {"accept-rgb-mm.tif", tif(with_compression(COMPRESSION_NONE, true))},
      {"accept-rgb-lzw.tif", tif(with_compression(COMPRESSION_LZW))},
      {"accept-rgb-deflate.tif", tif(with_compression(COMPRESSION_ADOBE_DEFLATE))},
      {"accept-lying-strip-half.tif", lying([](uint64_t real) { return real / 2; })},
      {"accept-lying-strip-beyond-end.tif", lying([](uint64_t real) { return real + (1u << 30); })},
      // Tiles that do not divide the image, so that edge tiles carry padding.
      {"accept-tiled.tif", tif(tiled)},
      {"accept-tiled-deflate.tif", tif(tiled_deflate)},
      {"accept-tiled-zstd-bigtiff.tif", tif(tiled_zstd)},
      {"accept-tiled-jpeg-ycbcr.tif", tif(tiled_jpeg)},
      {"accept-baseline.jpg", jpg(jpeg_opts(3))},
      {"accept-restarts.jpg", jpg(jpeg_opts(3, false, 1))},
      // Wide enough that the target's narrow windows are decoded for their columns only.
      {"accept-wide-restarts.jpg",
       [](const std::string &p) {
         return fixture::write_jpeg(p, 25 * kW + 3, 3 * kH, fixture::pattern_rows(25 * kW + 3),
                                    jpeg_opts(3, false, 1));
       }},
      {"accept-progressive.jpg", jpg(jpeg_opts(3, true))},
      {"accept-optimised-restart-mcus.jpg",
       [](const std::string &p) {
         fixture::JpegOptions o = jpeg_opts(3);
         o.optimize = true;
         o.restart_mcus = 3;
         o.luma_h = 2;
         o.luma_v = 1;
         return fixture::write_jpeg(p, kW, kH, fixture::pattern_rows(kW), o);
       }},
      // With the entropy index mundoscope-prepare stores, for the index reader.
      {"accept-stored-index.jpg",
       [](const std::string &p) {
         if (!fixture::write_jpeg(p, kW, kH, fixture::pattern_rows(kW), jpeg_opts(3, false, 1))) return false;
         FILE *f = std::fopen(p.c_str(), "rb");
         if (!f) return false;
         JpegIndex *ix = jpeg_index_open(fileno(f));
         std::string segments;
         const bool ok = ix && jpeg_index_walk_all(ix) && jpeg_index_segments(ix, &segments);
         jpeg_index_free(ix);
         std::fclose(f);
         std::string bytes = fixture::read_bytes(p);
         return ok && fixture::write_bytes(p, bytes.insert(2, segments));
       }},
      {"refuse-grey.jpg", jpg(jpeg_opts(1))},
      {"refuse-cmyk.jpg", jpg(jpeg_opts(4))},
      {"refuse-16-bit.tif", tif(tiff_opts(16, 3, PHOTOMETRIC_RGB))},
      {"refuse-grey.tif", tif(tiff_opts(8, 1, PHOTOMETRIC_MINISBLACK))},
      {"refuse-palette.tif", tif(palette)},
      {"refuse-rgba.tif", tif(tiff_opts(8, 4, PHOTOMETRIC_RGB))},
      {"refuse-cmyk.tif", tif(tiff_opts(8, 4, PHOTOMETRIC_SEPARATED))},
      {"refuse-ycbcr.tif", tif(tiff_opts(8, 3, PHOTOMETRIC_YCBCR))},
      {"refuse-planes.tif", tif(tiff_opts(8, 3, PHOTOMETRIC_RGB, PLANARCONFIG_SEPARATE))},
      // Not an image at all, and the shortest files of each mark.
      {"refuse-text", bytes("latitude,longitude\n10,20\n")},
      {"refuse-empty", bytes("")},
      {"refuse-mark-ii", bytes(std::string("II*\0\0\0\0\0", 8))},
      {"refuse-mark-mm", bytes(std::string("MM\0*\0\0\0\0", 8))},
      {"refuse-soi", bytes("\xFF\xD8")},
  };
  int written = 0;
  for (const auto &f : files) {
    if (!f.write(dir + "/" + f.name)) return -1;
    ++written;
  }
  return written;
}
