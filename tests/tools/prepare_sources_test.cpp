// The data tool's pipeline on small generated sources of every kind a user has (PNG of 8
// and 16 bits, with alpha, grey or palette; TIFF tiled, planar or BigTIFF; progressive or
// rotated JPEG; a mosaic of tiles): the map against a slow reference resampling, the
// overview against 4 x 4 block averages, the restart markers of a JPEG map.
#include <algorithm>
#include <cmath>
#include <functional>
#include <set>
#include <string>
#include <vector>

#include <sys/stat.h>

#include <gtest/gtest.h>
#include <tiffio.h>
#include <vips/vips.h>

#include "map_writer.h"
#include "prepare.h"
#include "prepare_fixture.h"
#include "prepare_test_util.h"

namespace {

using prep::FH;
using prep::FW;
using prep::PrepareTest;
using prep::expect_marker_every_mcu_row;
using prep::is_jpeg;
using prep::jpeg_round_trip;
using prep::wave;
using prep::wave_image;
using prep::wave_rows;

// The Lanczos kernel with 3 lobes.
double lanczos3(double x) {
  x = std::fabs(x);
  if (x < 1e-9) return 1.0;
  if (x >= 3.0) return 0.0;
  const double px = M_PI * x;
  return 3.0 * std::sin(px) * std::sin(px / 3.0) / (px * px);
}

// Weights of the source pixels along one axis of s -> d pixels for output pixel i, from
// the definitions: when enlarging, the Lanczos 3 kernel around source position
// i * s / d - 1/2 (pixel centres at whole numbers; libvips 8.14 puts output pixels there,
// half an output pixel from centre alignment), edge pixels repeated; when reducing, the
// fraction of the output pixel each source pixel covers.
std::vector<double> axis_weights(int i, int s, int d) {
  std::vector<double> w(s, 0.0);
  if (s == d) {
    w[i] = 1.0;
    return w;
  }
  const double scale = static_cast<double>(s) / d;
  if (d > s) {
    const double u = i * scale - 0.5;
    double total = 0;
    for (int k = static_cast<int>(std::floor(u)) - 3; k <= static_cast<int>(std::floor(u)) + 4; ++k) {
      const double kw = lanczos3(u - k);
      w[std::clamp(k, 0, s - 1)] += kw;
      total += kw;
    }
    for (double &v : w) v /= total;
    return w;
  }
  for (int k = 0; k < s; ++k) {
    const double lo = std::max(i * scale, static_cast<double>(k));
    const double hi = std::min((i + 1) * scale, k + 1.0);
    if (hi > lo) w[k] = (hi - lo) / scale;
  }
  return w;
}

// The slow, obvious 2-D resampling: every output pixel sums every source pixel.
std::vector<uint8_t> reference_resample(const std::vector<uint8_t> &src, int sw, int sh, int dw,
                                        int dh) {
  std::vector<uint8_t> out(static_cast<size_t>(dw) * dh * 3);
  for (int i = 0; i < dh; ++i) {
    const std::vector<double> wy = axis_weights(i, sh, dh);
    for (int j = 0; j < dw; ++j) {
      const std::vector<double> wx = axis_weights(j, sw, dw);
      for (int c = 0; c < 3; ++c) {
        double v = 0;
        for (int k = 0; k < sh; ++k) {
          if (wy[k] == 0) continue;
          for (int l = 0; l < sw; ++l)
            if (wx[l] != 0) v += wy[k] * wx[l] * src[(static_cast<size_t>(k) * sw + l) * 3 + c];
        }
        out[(static_cast<size_t>(i) * dw + j) * 3 + c] =
            static_cast<uint8_t>(std::clamp(std::floor(v + 0.5), 0.0, 255.0));
      }
    }
  }
  return out;
}

// Largest difference of two images of equal size, 999 when the sizes differ.
int max_diff(const std::vector<uint8_t> &a, const std::vector<uint8_t> &b) {
  if (a.size() != b.size()) return 999;
  int m = 0;
  for (size_t i = 0; i < a.size(); ++i) m = std::max(m, std::abs(a[i] - b[i]));
  return m;
}

// Mean difference per sample, 999 when the sizes differ.
double mean_diff(const std::vector<uint8_t> &a, const std::vector<uint8_t> &b) {
  if (a.size() != b.size() || a.empty()) return 999;
  double sum = 0;
  for (size_t i = 0; i < a.size(); ++i) sum += std::abs(a[i] - b[i]);
  return sum / a.size();
}

// Part of an RGB image.
std::vector<uint8_t> crop(const std::vector<uint8_t> &img, int w, int x0, int y0, int cw, int ch) {
  std::vector<uint8_t> out;
  for (int y = y0; y < y0 + ch; ++y) {
    const auto row = img.begin() + (static_cast<long>(y) * w + x0) * 3;
    out.insert(out.end(), row, row + cw * 3);
  }
  return out;
}

// One source (or a grid of tiles) of the table below and what it shows once decoded,
// oriented and flattened: `want`, 8-bit RGB of want_w x want_h.
struct Made {
  std::vector<std::string> files;
  std::vector<uint8_t> want;
  int want_w = 0, want_h = 0;
};

using Maker = std::function<bool(const std::string &dir, Made *m)>;

Maker png8(int w, int h) {
  return [=](const std::string &dir, Made *m) {
    m->files = {dir + "/rgb8.png"};
    m->want = wave_image(w, h);
    m->want_w = w, m->want_h = h;
    return prep::vips_write(m->files[0], w, h, 3, m->want);
  };
}

Maker png16(int w, int h) {
  return [=](const std::string &dir, Made *m) {
    m->files = {dir + "/rgb16.png"};
    m->want = wave_image(w, h);
    m->want_w = w, m->want_h = h;
    // Each 8-bit value v as v * 257 plus a low byte that must not round it up.
    std::vector<uint16_t> wide(m->want.size());
    for (size_t i = 0; i < wide.size(); ++i) wide[i] = static_cast<uint16_t>(m->want[i] * 256 + 100);
    return prep::vips_write(m->files[0] + "[bitdepth=16]", w, h, 3, {}, wide);
  };
}

Maker png_rgba(int w, int h) {
  return [=](const std::string &dir, Made *m) {
    m->files = {dir + "/rgba.png"};
    const std::vector<uint8_t> rgb = wave_image(w, h);
    std::vector<uint8_t> rgba;
    m->want.clear();
    for (int y = 0; y < h; ++y)
      for (int x = 0; x < w; ++x) {
        // Opaque at the left, transparent at the right: flattened on black.
        const int alpha = 255 - x * 255 / (w - 1);
        for (int c = 0; c < 3; ++c) {
          const uint8_t v = rgb[(static_cast<size_t>(y) * w + x) * 3 + c];
          rgba.push_back(v);
          m->want.push_back(static_cast<uint8_t>((v * alpha + 127) / 255));
        }
        rgba.push_back(static_cast<uint8_t>(alpha));
      }
    m->want_w = w, m->want_h = h;
    return prep::vips_write(m->files[0], w, h, 4, rgba);
  };
}

Maker png_grey(int w, int h) {
  return [=](const std::string &dir, Made *m) {
    m->files = {dir + "/grey.png"};
    std::vector<uint8_t> grey;
    for (int y = 0; y < h; ++y)
      for (int x = 0; x < w; ++x) {
        grey.push_back(wave(x, y, 1, w, h));
        for (int c = 0; c < 3; ++c) m->want.push_back(grey.back());
      }
    m->want_w = w, m->want_h = h;
    return prep::vips_write(m->files[0], w, h, 1, grey);
  };
}

Maker png_palette(int w, int h) {
  return [=](const std::string &dir, Made *m) {
    m->files = {dir + "/palette.png"};
    // 4 levels per channel, 64 colours: the palette holds every one exactly.
    m->want = wave_image(w, h);
    for (uint8_t &v : m->want) v = static_cast<uint8_t>(v / 64 * 85);
    m->want_w = w, m->want_h = h;
    if (!prep::vips_write(m->files[0] + "[palette,dither=0,Q=100]", w, h, 3, m->want)) return false;
    const std::string b = fixture::read_bytes(m->files[0]);
    return b.size() > 25 && b[25] == 3;  // IHDR colour type 3: indexed colour
  };
}

Maker tiff_kind(const char *name, int w, int h, int tile, int planar) {
  return [=](const std::string &dir, Made *m) {
    m->files = {dir + "/" + name + ".tif"};
    m->want = wave_image(w, h);
    m->want_w = w, m->want_h = h;
    fixture::TiffOptions o;
    o.tile = tile;
    o.planar = planar;
    o.compression = COMPRESSION_ADOBE_DEFLATE;
    return fixture::write_tiff(m->files[0], w, h, wave_rows(w, h), o);
  };
}

Maker bigtiff(int w, int h) {
  return [=](const std::string &dir, Made *m) {
    m->files = {dir + "/big.tif"};
    m->want = wave_image(w, h);
    m->want_w = w, m->want_h = h;
    if (!prep::vips_write(m->files[0] + "[bigtiff]", w, h, 3, m->want)) return false;
    const std::string b = fixture::read_bytes(m->files[0]);
    return b.size() > 4 && b[2] == 43;  // version 43: BigTIFF
  };
}

Maker progressive_jpeg(int w, int h) {
  return [=](const std::string &dir, Made *m) {
    m->files = {dir + "/progressive.jpg"};
    fixture::JpegOptions o;
    o.progressive = true;
    if (!fixture::write_jpeg(m->files[0], w, h, wave_rows(w, h), o)) return false;
    m->want = fixture::decode_jpeg(m->files[0], &m->want_w, &m->want_h);
    return !m->want.empty();
  };
}

// Stored as h x w, shown (EXIF orientation 6: turned 90 degrees clockwise) as w x h.
Maker rotated_jpeg(int w, int h) {
  return [=](const std::string &dir, Made *m) {
    m->files = {dir + "/rotated.jpg"};
    const std::vector<uint8_t> shown = wave_image(w, h);
    std::vector<uint8_t> stored(shown.size());
    // Turning the stored picture (h wide, w high) clockwise shows its top row as the right
    // column: shown (X, Y) is stored (Y, w - 1 - X), and stored (x, y) is shown (w - 1 - y, x).
    for (int y = 0; y < w; ++y)
      for (int x = 0; x < h; ++x)
        for (int c = 0; c < 3; ++c)
          stored[(static_cast<size_t>(y) * h + x) * 3 + c] = shown[(static_cast<size_t>(x) * w + (w - 1 - y)) * 3 + c];
    VipsImage *im = vips_image_new_from_memory_copy(stored.data(), stored.size(), h, w, 3, VIPS_FORMAT_UCHAR);
    if (!im) return false;
    vips_image_set_int(im, VIPS_META_ORIENTATION, 6);
    const int status = vips_image_write_to_file(im, (m->files[0] + "[Q=95]").c_str(), NULL);
    g_object_unref(im);
    if (status) return false;
    int sw = 0, sh = 0;
    const std::vector<uint8_t> decoded = fixture::decode_jpeg(m->files[0], &sw, &sh);
    if (sw != h || sh != w) return false;
    m->want.assign(shown.size(), 0);
    for (int y = 0; y < h; ++y)
      for (int x = 0; x < w; ++x)
        for (int c = 0; c < 3; ++c)
          m->want[(static_cast<size_t>(y) * w + x) * 3 + c] = decoded[(static_cast<size_t>(w - 1 - x) * h + y) * 3 + c];
    m->want_w = w, m->want_h = h;
    return true;
  };
}

// Four PNG tiles of a w x h picture, in reading order.
Maker mosaic2x2(int w, int h) {
  return [=](const std::string &dir, Made *m) {
    m->want = wave_image(w, h);
    m->want_w = w, m->want_h = h;
    for (int ty = 0; ty < 2; ++ty)
      for (int tx = 0; tx < 2; ++tx) {
        const std::string f = dir + "/tile" + std::to_string(ty) + std::to_string(tx) + ".png";
        if (!prep::vips_write(f, w / 2, h / 2, 3, crop(m->want, w, tx * w / 2, ty * h / 2, w / 2, h / 2)))
          return false;
        m->files.push_back(f);
      }
    return true;
  };
}

struct SourceCase {
  const char *name;
  Maker make;
  int columns;
  int format;     // of the written files
  int max_tol;    // largest difference from the reference resampling
  double mean_tol;
};

// Tolerances: lossless output differs from the double-precision reference only by
// libvips' fixed-point kernels (enlarging) and rounding; a JPEG map adds its own loss.
TEST_F(PrepareTest, EverySourceKindBecomesTheResampledMapWithItsOverview) {
  const std::vector<SourceCase> cases = {
      {"PNG 8-bit, enlarged", png8(64, 32), 1, MAP_FORMAT_TIFF, 4, 0.8},
      {"PNG 16-bit, reduced", png16(256, 128), 1, MAP_FORMAT_TIFF, 1, 0.5},
      {"RGBA PNG on black", png_rgba(128, 64), 1, MAP_FORMAT_TIFF, 1, 0.5},
      {"greyscale PNG, to JPEG", png_grey(64, 32), 1, MAP_FORMAT_JPEG, 16, 2.0},
      {"palette PNG", png_palette(256, 128), 1, MAP_FORMAT_TIFF, 1, 0.5},
      {"tiled TIFF", tiff_kind("tiled", 256, 128, 16, PLANARCONFIG_CONTIG), 1, PREPARE_FORMAT_AUTO, 1, 0.5},
      {"planar TIFF", tiff_kind("planar", 64, 32, 0, PLANARCONFIG_SEPARATE), 1, PREPARE_FORMAT_AUTO, 4, 0.8},
      {"BigTIFF, to JPEG", bigtiff(128, 64), 1, MAP_FORMAT_JPEG, 16, 2.0},
      {"progressive JPEG", progressive_jpeg(256, 128), 1, PREPARE_FORMAT_AUTO, 16, 2.0},
      {"JPEG with EXIF orientation 6", rotated_jpeg(64, 32), 1, MAP_FORMAT_TIFF, 4, 0.8},
      {"2 x 2 mosaic of PNG tiles", mosaic2x2(64, 32), 2, MAP_FORMAT_TIFF, 4, 0.8},
  };
  for (const SourceCase &c : cases) {
    SCOPED_TRACE(c.name);
    fixture::remove_tree(path("Test.app"));
    fixture::remove_tree(path("src"));
    ASSERT_EQ(mkdir(path("src").c_str(), 0755), 0);
    Made made;
    ASSERT_TRUE(c.make(path("src"), &made));
    std::vector<const char *> files;
    for (const std::string &f : made.files) files.push_back(f.c_str());
    PrepareOptions opt = small_options();
    opt.format = c.format;
    PrepareReport report;
    PrepareError err;
    prepare_error_clear(&err);
    ASSERT_EQ(prepare_maps(files.data(), static_cast<int>(files.size()), c.columns,
                           path("Test.app").c_str(), &opt, &report, &err),
              0)
        << err.text;
    EXPECT_EQ(report.action, PREPARE_RESAMPLED);
    EXPECT_EQ(report.source_width, made.want_w);
    EXPECT_EQ(report.source_height, made.want_h);
    EXPECT_EQ(prep::list_dir(resources()),
              (std::set<std::string>{"VisibleEarth.dat", "VisibleEarth_25.dat"}));
    const std::string full_path = resources() + "VisibleEarth.dat";
    const std::string overview_path = resources() + "VisibleEarth_25.dat";
    int fw = 0, fh = 0, ow = 0, oh = 0;
    const std::vector<uint8_t> full = prep::read_map(full_path, &fw, &fh);
    const std::vector<uint8_t> overview = prep::read_map(overview_path, &ow, &oh);
    ASSERT_EQ(fw, FW);
    ASSERT_EQ(fh, FH);
    ASSERT_EQ(ow, FW / 4);
    ASSERT_EQ(oh, FH / 4);

    const std::vector<uint8_t> want = reference_resample(made.want, made.want_w, made.want_h, FW, FH);
    EXPECT_LE(max_diff(full, want), c.max_tol);
    EXPECT_LE(mean_diff(full, want), c.mean_tol);

    const std::vector<uint8_t> averages = prep::block_average4(full, fw, fh);
    if (is_jpeg(full_path)) {
      EXPECT_NE(report.full.format, MAP_FORMAT_TIFF);
      expect_marker_every_mcu_row(full_path, FW, FH);
      expect_marker_every_mcu_row(overview_path, FW / 4, FH / 4);
      EXPECT_EQ(overview, jpeg_round_trip(averages, FW / 4, FH / 4, path("round-trip.jpg")));
    } else {
      EXPECT_EQ(report.full.format, MAP_FORMAT_TIFF);
      EXPECT_EQ(overview, averages);
    }
  }
}

}  // namespace
