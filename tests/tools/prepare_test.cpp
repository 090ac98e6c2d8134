// mundoscope-prepare's library on small generated sources of every kind a user has
// (PNG of 8 and 16 bits, with alpha, grey or palette; TIFF tiled, planar or BigTIFF;
// progressive or rotated JPEG; a mosaic of tiles): the map against a slow reference
// resampling, the overview against 4 x 4 block averages, restart markers, copying and the
// lossless adding of markers, refused sources, unwritable folders, failed writes,
// interrupts and the temporary files of killed runs.
#include <algorithm>
#include <array>
#include <cmath>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <functional>
#include <string>
#include <vector>

#include <fcntl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>
#include <tiffio.h>
#include <vips/vips.h>

#include "fixtures.h"
#include "graticule.h"
#include "image_source.h"
#include "jpeg_layout.h"
#include "jpeg_reader.h"
#include "jpeg_index.h"
#include "index_segment.h"
#include "jpeg_index_store.h"
#include "jpeg_window.h"
#include "map_writer.h"
#include "prepare.h"
#include "prepare_test_util.h"
#include "writer_lock.h"
#include "progress.h"
#include "temp_file.h"

namespace {

// The bundles' full map in these tests: 2:1 like the real one, and small.
const int FW = 128, FH = 64;

// Fixture for the prepare tests. SetUpTestSuite runs prepare_init once for the whole suite. Each
// test then gets its own fresh temporary folder, which TearDown deletes with everything in it.
// Because of that, a test only has to clean up between its own table cases. path() joins a name
// onto that folder. resources() is the bundle's Contents/Resources folder and ends in a slash, so
// file names can be appended to it directly.
class PrepareTest : public ::testing::Test {
 protected:
  // prepare_init is called once per suite, not once per test; any non-zero result is reported as a
  // failure of the suite's setup.
  static void SetUpTestSuite() { ASSERT_EQ(prepare_init("prepare_test"), 0); }
  void SetUp() override {
    // An empty name means the folder could not be made. The ASSERT then stops the test before
    // path() can build names such as "/Test.app" at the root.
    dir_ = fixture::make_temp_dir("prepare");
    ASSERT_FALSE(dir_.empty());
  }
  // The whole tree goes, bundles and sources alike, so files a test leaves behind never reach the
  // next test.
  void TearDown() override { fixture::remove_tree(dir_); }
  std::string path(const std::string &name) const { return dir_ + "/" + name; }
  // The trailing slash matters: ReplacesEarlierFilesWhole compares this string with the folder
  // that prepare_resources_dir reports.
  std::string resources() const { return path("Test.app/Contents/Resources/"); }
  // Starts from the library's defaults and changes only the map size to the small 128 x 64. Each
  // test then overrides format, encoding or flags on the copy it gets back.
  static PrepareOptions small_options() {
    PrepareOptions opt;
    prepare_options_init(&opt);
    opt.full_width = FW;
    opt.full_height = FH;
    return opt;
  }
  // The per-test folder; every path the tests build lies beneath it.
  std::string dir_;
};

// The Lanczos kernel with 3 lobes.
double lanczos3(double x) {
  // The kernel is symmetric, so only the distance from the centre matters.
  x = std::fabs(x);
  // At x = 0 the formula is 0/0. Its limit is 1, so that value is returned directly.
  if (x < 1e-9) return 1.0;
  // Support is limited to three lobes: beyond a distance of 3 the weight is zero.
  if (x >= 3.0) return 0.0;
  const double px = M_PI * x;
  // This is sinc(x) * sinc(x / 3) written out. At x = 1 the sin(px) factor vanishes, giving zero
  // at every whole distance except 0.
  return 3.0 * std::sin(px) * std::sin(px / 3.0) / (px * px);
}

// Weights of the source pixels along one axis of s -> d pixels for output pixel i, from
// the definitions: when enlarging, the Lanczos 3 kernel around source position
// i * s / d - 1/2 (pixel centres at whole numbers; libvips 8.14 puts output pixels there,
// half an output pixel from centre alignment), edge pixels repeated; when reducing, the
// fraction of the output pixel each source pixel covers.
std::vector<double> axis_weights(int i, int s, int d) {
  // One weight per source pixel. Most stay zero, and the caller skips those.
  std::vector<double> w(s, 0.0);
  // At equal sizes output pixel i is source pixel i alone, so the weight is exactly 1.
  if (s == d) {
    w[i] = 1.0;
    return w;
  }
  // Source pixels per output pixel. Enlarging 64 to 128 gives 0.5; reducing 256 to 128 gives 2.
  const double scale = static_cast<double>(s) / d;
  if (d > s) {
    // The output centre in source coordinates. With scale 0.5, i = 0 gives u = -0.5 and i = 3
    // gives u = 1.0.
    const double u = i * scale - 0.5;
    double total = 0;
    // Every k with |u - k| < 3 lies between floor(u) - 2 and floor(u) + 3. The outer ends of this
    // range, floor(u) - 3 and floor(u) + 4, always get weight 0, so the loop misses no tap.
    for (int k = static_cast<int>(std::floor(u)) - 3; k <= static_cast<int>(std::floor(u)) + 4; ++k) {
      const double kw = lanczos3(u - k);
      // Taps past either edge fall on the edge pixel. For u = -0.5 the taps k = -3, -2 and -1 all
      // add to pixel 0, which repeats the edge.
      w[std::clamp(k, 0, s - 1)] += kw;
      // The total covers every tap, including those folded onto the edge.
      total += kw;
    }
    // Lanczos weights at a fractional offset do not sum exactly to 1. Dividing by the total keeps
    // a flat image flat and the edges unbiased.
    for (double &v : w) v /= total;
    return w;
  }
  // When reducing, this is a box filter: output i spans [i * scale, (i + 1) * scale) in source
  // coordinates. For 3 -> 2 (scale 1.5), output 0 spans [0, 1.5): pixel 0 gets 1 / 1.5 = 0.667 and
  // pixel 1 gets 0.5 / 1.5 = 0.333.
  for (int k = 0; k < s; ++k) {
    const double lo = std::max(i * scale, static_cast<double>(k));
    const double hi = std::min((i + 1) * scale, k + 1.0);
    // Only source pixels that overlap the span get a weight, and the weights sum to 1.
    if (hi > lo) w[k] = (hi - lo) / scale;
  }
  return w;
}

// The slow, obvious 2-D resampling: every output pixel sums every source pixel.
std::vector<uint8_t> reference_resample(const std::vector<uint8_t> &src, int sw, int sh, int dw,
                                        int dh) {
  // Interleaved RGB output, three bytes per pixel, with the same layout as the source.
  std::vector<uint8_t> out(static_cast<size_t>(dw) * dh * 3);
  for (int i = 0; i < dh; ++i) {
    // The vertical weights depend only on the row, so they are computed once per output row.
    const std::vector<double> wy = axis_weights(i, sh, dh);
    for (int j = 0; j < dw; ++j) {
      // The horizontal weights are recomputed for every pixel. The cost grows with dw * dh * (sw +
      // sh) before the sums even start.
      const std::vector<double> wx = axis_weights(j, sw, dw);
      for (int c = 0; c < 3; ++c) {
        double v = 0;
        // The 2-D weight is the product wy[k] * wx[l]. Skipping zero weights leaves the sum
        // unchanged.
        for (int k = 0; k < sh; ++k) {
          if (wy[k] == 0) continue;
          for (int l = 0; l < sw; ++l)
            if (wx[l] != 0) v += wy[k] * wx[l] * src[(static_cast<size_t>(k) * sw + l) * 3 + c];
        }
        // Rounds half up with floor(v + 0.5). The clamp is needed because Lanczos has negative
        // lobes, and sharp steps can overshoot below 0 or above 255.
        out[(static_cast<size_t>(i) * dw + j) * 3 + c] =
            static_cast<uint8_t>(std::clamp(std::floor(v + 0.5), 0.0, 255.0));
      }
    }
  }
  return out;
}

// Largest difference of two images of equal size, 999 when the sizes differ.
int max_diff(const std::vector<uint8_t> &a, const std::vector<uint8_t> &b) {
  // 999 is above any real per-sample difference (at most 255), so a size mismatch fails every
  // tolerance used here.
  if (a.size() != b.size()) return 999;
  int m = 0;
  // The uint8_t operands are promoted to int before the subtraction, so 3 - 10 gives -7 rather
  // than wrapping around.
  for (size_t i = 0; i < a.size(); ++i) m = std::max(m, std::abs(a[i] - b[i]));
  return m;
}

// Mean difference per sample, 999 when the sizes differ.
double mean_diff(const std::vector<uint8_t> &a, const std::vector<uint8_t> &b) {
  // An empty pair also returns 999, which avoids dividing by zero.
  if (a.size() != b.size() || a.empty()) return 999;
  double sum = 0;
  for (size_t i = 0; i < a.size(); ++i) sum += std::abs(a[i] - b[i]);
  return sum / a.size();
}

// A smooth picture with detail on the scale of a few pixels in both directions, so that a
// shifted, flipped or mis-scaled result shows, while JPEG round trips stay close to it.
uint8_t wave(int x, int y, int c, int w, int h) {
  // Three terms make up the value: a base of 128, a horizontal sine of amplitude 70 with four
  // periods across the width, and a vertical cosine of amplitude 45 with three periods down the
  // height. Channel c shifts both phases, so the three channels differ. The extremes are 128 ±
  // 115, that is 13 to 243. Because the periods are tied to w and h, the same picture can be
  // generated at any size.
  const double v = 128 + 70 * std::sin(2 * M_PI * x * 4.0 / w + c) +
                   45 * std::cos(2 * M_PI * y * 3.0 / h + 0.7 * c);
  // Rounds to the nearest integer, then clamps to the byte range before narrowing.
  return static_cast<uint8_t>(std::clamp(std::lround(v), 0L, 255L));
}

// The whole picture as interleaved RGB, row-major, with sample (x, y, c) at index (y * w + x) * 3
// + c.
std::vector<uint8_t> wave_image(int w, int h) {
  std::vector<uint8_t> img(static_cast<size_t>(w) * h * 3);
  for (int y = 0; y < h; ++y)
    for (int x = 0; x < w; ++x)
      for (int c = 0; c < 3; ++c) img[(static_cast<size_t>(y) * w + x) * 3 + c] = wave(x, y, c, w, h);
  return img;
}

// Returns the same samples one row at a time, for writers that take a RowFn. The size is captured
// by value, so the callable outlives this call.
fixture::RowFn wave_rows(int w, int h) {
  return [=](int y, uint8_t *row) {
    for (int x = 0; x < w; ++x)
      for (int c = 0; c < 3; ++c) row[x * 3 + c] = wave(x, y, c, w, h);
  };
}

// Part of an RGB image.
std::vector<uint8_t> crop(const std::vector<uint8_t> &img, int w, int x0, int y0, int cw, int ch) {
  // Copies ch rows of cw pixels, starting at (x0, y0) of an image w pixels wide.
  std::vector<uint8_t> out;
  for (int y = y0; y < y0 + ch; ++y) {
    // The offset is computed in long, so large images do not overflow int before the iterator
    // arithmetic.
    const auto row = img.begin() + (static_cast<long>(y) * w + x0) * 3;
    out.insert(out.end(), row, row + cw * 3);
  }
  return out;
}

// Restart markers where the viewer can start decoding: one interval per MCU row of a
// 4:2:0 JPEG (16 x 16 MCUs), a marker between every two MCU rows.
void expect_marker_every_mcu_row(const std::string &path, int width, int height) {
  // The interval is the number of MCUs in a row: a 128-wide map gives (128 + 15) / 16 = 8, and its
  // 32-wide overview gives 2. The marker count is the number of MCU rows minus one: 64 rows make 4
  // MCU rows and 3 markers, and 16 rows make 1 MCU row and no marker.
  const prep::RestartMarkers m = prep::restart_markers(path);
  EXPECT_EQ(m.interval, (width + 15) / 16) << path;
  EXPECT_EQ(m.count, (height + 15) / 16 - 1) << path;
}

// What a JPEG overview must hold: the exact 4 x 4 averages of the full map, through the
// same baseline encoding (quality 90, libjpeg's defaults) and decoding.
std::vector<uint8_t> jpeg_round_trip(const std::vector<uint8_t> &img, int w, int h, const std::string &scratch) {
  // The overview must match this encode, so it uses the same quality constant as the map writer.
  fixture::JpegOptions o;
  o.quality = MAP_DEFAULT_QUALITY;
  // The lambda hands the encoder row y of img. img must therefore hold at least w * h * 3 bytes.
  const bool ok = fixture::write_jpeg(scratch, w, h, [&](int y, uint8_t *row) {
    std::memcpy(row, img.data() + static_cast<size_t>(y) * w * 3, static_cast<size_t>(w) * 3);
  }, o);
  int dw = 0, dh = 0;
  // An empty result on a failed write can never equal a real overview, so the comparison fails.
  return ok ? fixture::decode_jpeg(scratch, &dw, &dh) : std::vector<uint8_t>();
}

bool is_jpeg(const std::string &path) {
  const std::string b = fixture::read_bytes(path);
  // Checks for the JPEG start-of-image marker FF D8 in the first two bytes.
  return b.size() > 2 && static_cast<uint8_t>(b[0]) == 0xFF && static_cast<uint8_t>(b[1]) == 0xD8;
}

// The viewer reads a JPEG the tool wrote through the index stored in it: every row as a
// plain decoder gives it, bottom row first, with no walk from the top (a few MCUs of walk
// at most, to the right edge of a band).
void expect_stored_index_used(const std::string &file) {
  // The trace names the file, because each caller checks both the map and the overview.
  SCOPED_TRACE(file);
  int dw = 0, dh = 0;
  // The plain decoder's full image is the reference every row is compared with.
  const std::vector<uint8_t> plain = fixture::decode_jpeg(file, &dw, &dh);
  ImageSource *src = image_source_open(file.c_str());
  ASSERT_NE(src, nullptr);
  ASSERT_NE(src->jpeg, nullptr);
  ASSERT_NE(src->jpeg->window, nullptr);
  // Forcing the index path makes sure the rows really come through the stored index, whatever path
  // the reader would choose by itself.
  src->jpeg->read_path = JPEG_PATH_INDEX;
  const JpegIndex *ix = src->jpeg->window->index;
  // A value of 1 means the index was taken from the file, not built by scanning it.
  EXPECT_EQ(ix->stored_index_used, 1u);
  // The offsets into plain below use row_bytes, so they assume the source's rows have the plain
  // decoder's three-byte RGB layout.
  std::vector<uint8_t> row(static_cast<size_t>(src->row_bytes));
  const size_t row_bytes = row.size();
  // The last row is read first. Without a usable stored index, reaching it would mean walking
  // every MCU from the top.
  image_source_read_row(src, row.data(), dh - 1);
  EXPECT_EQ(std::memcmp(row.data(), plain.data() + row_bytes * (dh - 1), row_bytes), 0);
  // Less than one MCU row of walking shows that the read started from an index entry near the
  // band, not from the top.
  EXPECT_LT(ix->walked_mcus, static_cast<uint64_t>(ix->mcus_per_row)) << "walked from the top";
  // Every row is then read in order and compared byte for byte with the plain decode.
  for (int y = 0; y < dh; ++y) {
    image_source_read_row(src, row.data(), y);
    ASSERT_EQ(std::memcmp(row.data(), plain.data() + row_bytes * y, row_bytes), 0) << "row " << y;
  }
  // No index entry may be thrown away while the rows are read.
  EXPECT_EQ(ix->dropped, 0u);
  image_source_close(src);
}

// One source (or a grid of tiles) of the table below and what it shows once decoded,
// oriented and flattened: `want`, 8-bit RGB of want_w x want_h.
struct Made {
  // The source files handed to the tool. There is one, or four tiles in reading order for the
  // mosaic.
  std::vector<std::string> files;
  // The expected picture as the tool should see it once decoded. The reference resampling starts
  // from this.
  std::vector<uint8_t> want;
  int want_w = 0, want_h = 0;
};

using Maker = std::function<bool(const std::string &dir, Made *m)>;

// At 64 x 32, half the 128 x 64 map, this case exercises the Lanczos enlarging branch.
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
    // The high byte is v and the low byte is 100. A conversion that takes the high byte gives back
    // exactly v; one that rounds by the low byte must not push it to v + 1.
    for (size_t i = 0; i < wide.size(); ++i) wide[i] = static_cast<uint16_t>(m->want[i] * 256 + 100);
    // Sixteen-bit samples go through the wide argument; the empty braces stand for the unused
    // 8-bit buffer.
    return prep::vips_write(m->files[0] + "[bitdepth=16]", w, h, 3, {}, wide);
  };
}

Maker png_rgba(int w, int h) {
  return [=](const std::string &dir, Made *m) {
    m->files = {dir + "/rgba.png"};
    const std::vector<uint8_t> rgb = wave_image(w, h);
    std::vector<uint8_t> rgba;
    // The lambda appends to want, so it clears it first.
    m->want.clear();
    for (int y = 0; y < h; ++y)
      for (int x = 0; x < w; ++x) {
        // Opaque at the left, transparent at the right: flattened on black.
        const int alpha = 255 - x * 255 / (w - 1);
        for (int c = 0; c < 3; ++c) {
          const uint8_t v = rgb[(static_cast<size_t>(y) * w + x) * 3 + c];
          rgba.push_back(v);
          // Premultiplies onto black, rounding to nearest. For v = 200 and alpha = 128: (25600 +
          // 127) / 255 = 100.
          m->want.push_back(static_cast<uint8_t>((v * alpha + 127) / 255));
        }
        // The alpha sample follows the three colour samples, making four bands per pixel, as
        // passed to vips_write.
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
        // The grey value is channel 1 of the wave. want repeats it in R, G and B so it can be
        // compared with the RGB map.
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
    // Quantises each sample to 0, 85, 170 or 255: 200 / 64 = 3 gives 255, and 100 / 64 = 1 gives
    // 85.
    for (uint8_t &v : m->want) v = static_cast<uint8_t>(v / 64 * 85);
    m->want_w = w, m->want_h = h;
    // The options ask libvips for an indexed PNG without dithering, so every pixel keeps its exact
    // colour.
    if (!prep::vips_write(m->files[0] + "[palette,dither=0,Q=100]", w, h, 3, m->want)) return false;
    const std::string b = fixture::read_bytes(m->files[0]);
    // If libvips fell back to true colour, the case would not test a palette, so the maker reports
    // failure instead.
    return b.size() > 25 && b[25] == 3;  // IHDR colour type 3: indexed colour
  };
}

// A tile of 0 means strips, as write_full_size uses for TIFF_STRIPS. planar picks contiguous or
// separate planes. Both layouts are Deflate-compressed.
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
    // vips_write is asked for the BigTIFF variant; the byte check that follows confirms it was
    // honoured.
    if (!prep::vips_write(m->files[0] + "[bigtiff]", w, h, 3, m->want)) return false;
    const std::string b = fixture::read_bytes(m->files[0]);
    return b.size() > 4 && b[2] == 43;  // version 43: BigTIFF
  };
}

// The expected picture comes from decoding the file just written. JPEG loss is therefore already
// in the reference, and the size comes from the decoder.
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
  // For w = 64 and h = 32, the stored picture is 32 wide and 64 high. Stored (5, 10) takes shown
  // (64 - 1 - 10, 5) = (53, 5).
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
    // The width is h and the height is w: these are the stored dimensions.
    VipsImage *im = vips_image_new_from_memory_copy(stored.data(), stored.size(), h, w, 3, VIPS_FORMAT_UCHAR);
    if (!im) return false;
    // Orientation 6 is written into the file. The tool must apply it, or the map comes out turned.
    vips_image_set_int(im, VIPS_META_ORIENTATION, 6);
    const int status = vips_image_write_to_file(im, (m->files[0] + "[Q=95]").c_str(), NULL);
    g_object_unref(im);
    // A non-zero status from libvips means the write failed.
    if (status) return false;
    int sw = 0, sh = 0;
    const std::vector<uint8_t> decoded = fixture::decode_jpeg(m->files[0], &sw, &sh);
    // The decoder must report the stored size (h wide, w high); otherwise the indexing below would
    // be wrong.
    if (sw != h || sh != w) return false;
    // want is rebuilt from the decoded, lossy stored pixels, not from shown, so JPEG loss does not
    // count against the tool.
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
  // Each tile is w / 2 x h / 2 (32 x 16 for a 64 x 32 mosaic). The tiles are named
  // tile<row><column> and listed 00, 01, 10, 11, which matches the columns value of 2 in the
  // table.
  return [=](const std::string &dir, Made *m) {
    m->want = wave_image(w, h);
    m->want_w = w, m->want_h = h;
    for (int ty = 0; ty < 2; ++ty)
      for (int tx = 0; tx < 2; ++tx) {
        const std::string f = dir + "/tile" + std::to_string(ty) + std::to_string(tx) + ".png";
        // The crop of tile (tx, ty) starts at (tx * w / 2, ty * h / 2) of the whole picture.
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
  // The number of tiles per grid row, passed to prepare_maps. It is 1 for a single file.
  int columns;
  int format;     // of the written files
  int max_tol;    // largest difference from the reference resampling
  // The largest allowed mean absolute difference per sample from the reference.
  double mean_tol;
};

// Tolerances: lossless output differs from the double-precision reference only by
// libvips' fixed-point kernels (enlarging) and rounding; a JPEG map adds its own loss.
TEST_F(PrepareTest, EverySourceKindBecomesTheResampledMapWithItsOverview) {
  // The sizes choose the resampling branch. 64 x 32 sources are enlarged to 128 x 64 through
  // Lanczos, 256 x 128 ones are reduced by box averaging, and 128 x 64 ones need no scaling.
  // PREPARE_FORMAT_AUTO leaves the choice of output format to the tool.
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
  // Each case removes the bundle and the source folder, so the maker writes into an empty folder
  // and the listing shows only this run's files.
  for (const SourceCase &c : cases) {
    SCOPED_TRACE(c.name);
    fixture::remove_tree(path("Test.app"));
    fixture::remove_tree(path("src"));
    ASSERT_EQ(mkdir(path("src").c_str(), 0755), 0);
    Made made;
    ASSERT_TRUE(c.make(path("src"), &made));
    // The c_str pointers stay valid while made lives, which covers the call below.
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
    // Every source in this table is expected to be resampled, whatever its size.
    EXPECT_EQ(report.action, PREPARE_RESAMPLED);
    // The reported size is the oriented one: 64 x 32 for the rotated JPEG, even though it is
    // stored as 32 x 64.
    EXPECT_EQ(report.source_width, made.want_w);
    EXPECT_EQ(report.source_height, made.want_h);
    EXPECT_EQ(prep::list_dir(resources()),
              (std::set<std::string>{"VisibleEarth.dat", "VisibleEarth_25.dat"}));
    const std::string full_path = resources() + "VisibleEarth.dat";
    const std::string overview_path = resources() + "VisibleEarth_25.dat";
    int fw = 0, fh = 0, ow = 0, oh = 0;
    const std::vector<uint8_t> full = prep::read_map(full_path, &fw, &fh);
    const std::vector<uint8_t> overview = prep::read_map(overview_path, &ow, &oh);
    // The map must be 128 x 64 and the overview a quarter of that on each side, 32 x 16.
    ASSERT_EQ(fw, FW);
    ASSERT_EQ(fh, FH);
    ASSERT_EQ(ow, FW / 4);
    ASSERT_EQ(oh, FH / 4);

    // The reference is computed from the expected picture, not from the file the tool read.
    const std::vector<uint8_t> want = reference_resample(made.want, made.want_w, made.want_h, FW, FH);
    EXPECT_LE(max_diff(full, want), c.max_tol);
    EXPECT_LE(mean_diff(full, want), c.mean_tol);

    // The averages are taken from the map as written. The overview is therefore checked against
    // the tool's own map, independent of the resampling tolerances.
    const std::vector<uint8_t> averages = prep::block_average4(full, fw, fh);
    // The branch follows the file's bytes, not c.format, because with PREPARE_FORMAT_AUTO the tool
    // picks the format.
    if (is_jpeg(full_path)) {
      EXPECT_NE(report.full.format, MAP_FORMAT_TIFF);
      expect_marker_every_mcu_row(full_path, FW, FH);
      expect_marker_every_mcu_row(overview_path, FW / 4, FH / 4);
      EXPECT_EQ(overview, jpeg_round_trip(averages, FW / 4, FH / 4, path("round-trip.jpg")));
    } else {
      EXPECT_EQ(report.full.format, MAP_FORMAT_TIFF);
      // A TIFF overview is lossless, so it must equal the averages exactly.
      EXPECT_EQ(overview, averages);
    }
  }
}

// The layouts a full-size source may have. They steer whether the tool copies the file, adds an
// index, or encodes it anew.
enum FullKind {
  JPEG_MARKERS_1,
  JPEG_MARKERS_2,
  JPEG_PLAIN,
  JPEG_PROGRESSIVE,
  JPEG_SCAN_PER_COMPONENT,  // sequential, with markers, but not decodable in one pass
  TIFF_STRIPS,
  TIFF_TILED
};

// A source of the full map's own size.
std::string write_full_size(const std::string &dir, FullKind kind) {
  // Both TIFF kinds are Deflate-compressed. TIFF_TILED uses 16 x 16 tiles and TIFF_STRIPS uses
  // tile 0, that is strips.
  if (kind == TIFF_STRIPS || kind == TIFF_TILED) {
    fixture::TiffOptions o;
    o.compression = COMPRESSION_ADOBE_DEFLATE;
    o.tile = kind == TIFF_TILED ? 16 : 0;
    const std::string p = dir + "/full.tif";
    // Returns the path, or an empty string if writing failed. The fixed name means repeated calls
    // overwrite the same file.
    return fixture::write_tiff(p, FW, FH, wave_rows(FW, FH), o) ? p : "";
  }
  fixture::JpegOptions o;
  // A restart marker every MCU row for JPEG_MARKERS_1 and JPEG_SCAN_PER_COMPONENT, every two rows
  // for JPEG_MARKERS_2, and none for the other kinds.
  o.restart_rows = kind == JPEG_MARKERS_1 || kind == JPEG_SCAN_PER_COMPONENT ? 1 : kind == JPEG_MARKERS_2 ? 2 : 0;
  o.progressive = kind == JPEG_PROGRESSIVE;
  o.scan_per_component = kind == JPEG_SCAN_PER_COMPONENT;
  const std::string p = dir + "/full.jpg";
  return fixture::write_jpeg(p, FW, FH, wave_rows(FW, FH), o) ? p : "";
}

TEST_F(PrepareTest, AFullSizeSourceIsCopiedOrGivenMarkersOrEncodedAnew) {
  struct Case {
    const char *name;
    FullKind kind;
    // Zero leaves an option at its default. format 0 asks for no particular format, and the other
    // flags are off.
    int format, encoding_given, graticule, reencode, copy;
    int action;
    int written_format;
    // The default initialiser lets every row but the last omit it.
    int compression = MAP_TIFF_DEFLATE;  // of a written TIFF
  };
  // The expectations in the table: a sequential JPEG gets an index added whether it has markers or
  // not, even under --copy, and a Deflate TIFF is copied. Anything that changes samples or the
  // format, such as --reencode, a given quality, a graticule or the other format, leads to
  // resampling. A progressive JPEG or one with a scan per component is always resampled.
  const std::vector<Case> cases = {
      {"JPEG, a marker every MCU row", JPEG_MARKERS_1, 0, 0, 0, 0, 0, PREPARE_INDEX_ADDED, MAP_FORMAT_JPEG},
      {"JPEG, a marker every 2 MCU rows", JPEG_MARKERS_2, 0, 0, 0, 0, 0, PREPARE_INDEX_ADDED, MAP_FORMAT_JPEG},
      {"JPEG without markers", JPEG_PLAIN, 0, 0, 0, 0, 0, PREPARE_INDEX_ADDED, MAP_FORMAT_JPEG},
      {"JPEG without markers, --copy", JPEG_PLAIN, 0, 0, 0, 0, 1, PREPARE_INDEX_ADDED, MAP_FORMAT_JPEG},
      {"JPEG without markers, --reencode", JPEG_PLAIN, 0, 0, 0, 1, 0, PREPARE_RESAMPLED, MAP_FORMAT_JPEG},
      {"JPEG with markers and a quality", JPEG_MARKERS_1, MAP_FORMAT_JPEG, 1, 0, 0, 0, PREPARE_RESAMPLED, MAP_FORMAT_JPEG},
      {"JPEG with markers and a graticule", JPEG_MARKERS_1, 0, 0, 1, 0, 0, PREPARE_RESAMPLED, MAP_FORMAT_JPEG},
      {"JPEG asked as TIFF", JPEG_MARKERS_1, MAP_FORMAT_TIFF, 0, 0, 0, 0, PREPARE_RESAMPLED, MAP_FORMAT_TIFF},
      {"progressive JPEG", JPEG_PROGRESSIVE, 0, 0, 0, 0, 0, PREPARE_RESAMPLED, MAP_FORMAT_JPEG},
      // The viewer would need every coefficient at once: over its limit at the real size.
      {"JPEG with a scan per component", JPEG_SCAN_PER_COMPONENT, 0, 0, 0, 0, 0, PREPARE_RESAMPLED,
       MAP_FORMAT_JPEG},
      {"Deflate TIFF, 16-row strips", TIFF_STRIPS, 0, 0, 0, 0, 0, PREPARE_COPIED, MAP_FORMAT_TIFF},
      {"Deflate TIFF, 16 x 16 tiles", TIFF_TILED, 0, 0, 0, 0, 0, PREPARE_COPIED, MAP_FORMAT_TIFF},
      {"tiled TIFF with a graticule", TIFF_TILED, 0, 0, 1, 0, 0, PREPARE_RESAMPLED, MAP_FORMAT_TIFF},
      {"TIFF asked as JPEG", TIFF_STRIPS, MAP_FORMAT_JPEG, 0, 0, 0, 0, PREPARE_RESAMPLED, MAP_FORMAT_JPEG},
      {"JPEG asked as ZSTD TIFF", JPEG_MARKERS_1, MAP_FORMAT_TIFF, 1, 0, 0, 0, PREPARE_RESAMPLED, MAP_FORMAT_TIFF,
       MAP_TIFF_ZSTD},
  };
  // The bundle is removed each time, so the listing and the byte comparisons see only this case's
  // output.
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    fixture::remove_tree(path("Test.app"));
    const std::string source = write_full_size(dir_, c.kind);
    ASSERT_FALSE(source.empty());
    PrepareOptions opt = small_options();
    opt.format = c.format;
    opt.encoding_given = c.encoding_given;
    opt.graticule = c.graticule;
    opt.reencode = c.reencode;
    opt.copy = c.copy;
    // compression is set for every case; it only affects TIFFs the tool writes itself.
    opt.compression = c.compression;
    PrepareReport report;
    PrepareError err;
    prepare_error_clear(&err);
    ASSERT_EQ(prepare_bundle(source.c_str(), path("Test.app").c_str(), &opt, &report, &err), 0) << err.text;
    EXPECT_EQ(report.action, c.action);
    // A copied TIFF keeps the source's strips or 16 x 16 tiles, so only TIFFs the tool wrote are
    // held to its own layout.
    if (c.written_format == MAP_FORMAT_TIFF && c.action != PREPARE_COPIED) {
      // 256 x 256 tiles with the asked compression and the horizontal predictor, the
      // overview as well.
      for (const char *name : {"VisibleEarth.dat", "VisibleEarth_25.dat"}) {
        SCOPED_TRACE(name);
        TIFF *t = TIFFOpen((resources() + name).c_str(), "r");
        ASSERT_NE(t, nullptr);
        uint16_t compression = 0, predictor = 0;
        uint32_t tile_w = 0, tile_h = 0;
        // A missing tag leaves its variable at 0, which fails the expectations below.
        TIFFGetField(t, TIFFTAG_COMPRESSION, &compression);
        TIFFGetField(t, TIFFTAG_PREDICTOR, &predictor);
        TIFFGetField(t, TIFFTAG_TILEWIDTH, &tile_w);
        TIFFGetField(t, TIFFTAG_TILELENGTH, &tile_h);
        EXPECT_TRUE(TIFFIsTiled(t));
        TIFFClose(t);
        EXPECT_EQ(compression, c.compression == MAP_TIFF_ZSTD ? COMPRESSION_ZSTD : COMPRESSION_ADOBE_DEFLATE);
        EXPECT_EQ(predictor, PREDICTOR_HORIZONTAL);
        EXPECT_EQ(tile_w, 256u);
        EXPECT_EQ(tile_h, 256u);
      }
    }
    EXPECT_EQ(prep::list_dir(resources()),
              (std::set<std::string>{"VisibleEarth.dat", "VisibleEarth_25.dat"}));
    const std::string full_path = resources() + "VisibleEarth.dat";
    const std::string overview_path = resources() + "VisibleEarth_25.dat";
    // Byte-for-byte equality holds only for copies. An added index or a new encode changes the
    // bytes.
    EXPECT_EQ(fixture::read_bytes(full_path) == fixture::read_bytes(source), c.action == PREPARE_COPIED);
    // An index added: the source byte for byte once the index segments are taken out.
    EXPECT_EQ(prep::without_index_segments(fixture::read_bytes(full_path)) == fixture::read_bytes(source),
              c.action != PREPARE_RESAMPLED);
    EXPECT_EQ(is_jpeg(full_path), c.written_format == MAP_FORMAT_JPEG);
    EXPECT_EQ(is_jpeg(overview_path), c.written_format == MAP_FORMAT_JPEG);
    if (c.written_format == MAP_FORMAT_JPEG) {
      // The overview always gets a marker per MCU row. The full map gets them only when it is
      // encoded anew; with an added index it keeps the source's markers, every one or two rows or
      // none.
      expect_marker_every_mcu_row(overview_path, FW / 4, FH / 4);
      if (c.action == PREPARE_RESAMPLED) expect_marker_every_mcu_row(full_path, FW, FH);
      // Both files must be readable through their stored index, whichever way they were made.
      expect_stored_index_used(full_path);
      expect_stored_index_used(overview_path);
    }
    int fw = 0, fh = 0, sw = 0, sh = 0;
    const std::vector<uint8_t> full = prep::read_map(full_path, &fw, &fh);
    ASSERT_EQ(fw, FW);
    ASSERT_EQ(fh, FH);
    if (c.action == PREPARE_INDEX_ADDED) {
      // Adding the index changes no sample.
      EXPECT_EQ(full, fixture::decode_jpeg(source, &sw, &sh));
    }
    int ow = 0, oh = 0;
    const std::vector<uint8_t> overview = prep::read_map(overview_path, &ow, &oh);
    ASSERT_EQ(ow, FW / 4);
    // The averages come from the map as read back, as in the source-kind test.
    const std::vector<uint8_t> averages = prep::block_average4(full, FW, FH);
    // A TIFF overview must match exactly; a JPEG one must match the same averages after a JPEG
    // encode and decode.
    if (c.written_format == MAP_FORMAT_TIFF) EXPECT_EQ(overview, averages);
    else EXPECT_EQ(overview, jpeg_round_trip(averages, FW / 4, FH / 4, path("round-trip.jpg")));
  }
}

// Every JPEG the tool writes carries its entropy index, which the viewer uses, and no
// restart-marker offset table: not one of its own, nor a source's stale one, whose offsets
// a copy would break.
TEST_F(PrepareTest, WrittenJpegsCarryTheirIndexAndNoMarkerTable) {
  // 1024 x 512 is larger than the fixture's map; both dimensions are set in the options below.
  const int W = 1024, H = 512;
  struct Case {
    const char *name;
    int restart_rows;  // of the source
    int encoding_given;
    int action;
    bool stale_table = false;  // the source carries a table of other offsets
  };
  // Every case expects the stored index and no table, whether the JPEG is made anew or the index
  // is added to a copy, with or without the source's markers and a stale table.
  const Case cases[] = {
      {"encoded anew", 1, 1, PREPARE_RESAMPLED},
      {"index added to a copy", 0, 0, PREPARE_INDEX_ADDED},
      {"index added to a source with a stale marker table", 0, 0, PREPARE_INDEX_ADDED, true},
      {"index added to a copy with markers and a stale table", 1, 0, PREPARE_INDEX_ADDED, true},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    fixture::remove_tree(path("Test.app"));
    fixture::JpegOptions o;
    o.restart_rows = c.restart_rows;
    const std::string source = path("source.jpg");
    ASSERT_TRUE(fixture::write_jpeg(source, W, H, wave_rows(W, H), o));
    // The stale table is inserted right after the two-byte start-of-image marker, so it becomes
    // the first segment. Its offsets do not belong to this file.
    if (c.stale_table) {
      std::string bytes = fixture::read_bytes(source);
      bytes.insert(2, fixture::old_marker_table(64, 3, {100, 200, 300}));
      ASSERT_TRUE(fixture::write_bytes(source, bytes));
    }
    PrepareOptions opt = small_options();
    opt.full_width = W;
    opt.full_height = H;
    opt.format = MAP_FORMAT_JPEG;
    opt.encoding_given = c.encoding_given;
    PrepareReport report;
    PrepareError err;
    prepare_error_clear(&err);
    ASSERT_EQ(prepare_bundle(source.c_str(), path("Test.app").c_str(), &opt, &report, &err), 0) << err.text;
    EXPECT_EQ(report.action, c.action);
    for (const char *name : {"VisibleEarth.dat", "VisibleEarth_25.dat"}) {
      SCOPED_TRACE(name);
      const std::string file = resources() + name;
      expect_stored_index_used(file);
      // The tag is searched in the raw bytes, so a table copied from the source would be found
      // just as a newly written one would.
      EXPECT_EQ(fixture::read_bytes(file).find("MUNDOSCOPE-RST"), std::string::npos);
    }
  }
}

// The tallest image libjpeg writes, in 8-row MCUs and one entry per MCU row, has its
// index spread over two segments, which the viewer takes whole.
TEST_F(PrepareTest, TheTallestImagesIndexSpansTwoSegments) {
  // JPEG_MAX_DIMENSION is the tallest height libjpeg allows.
  const int W = 16, H = JPEG_MAX_DIMENSION;  // 4:4:4: 8188 entries
  fixture::JpegOptions o;
  // One-by-one luma sampling gives 8 x 8 MCUs, twice as many MCU rows as 4:2:0 at the same height,
  // and so twice the index entries.
  o.luma_h = o.luma_v = 1;
  const std::string source = path("tall.jpg");
  ASSERT_TRUE(fixture::write_jpeg(source, W, H, wave_rows(W, H), o));
  TempFile tf;
  PrepareError err;
  prepare_error_clear(&err);
  // The index is written into a temporary file next to tall.dat. The test reads it at temp_path
  // and finally removes it with temp_file_discard.
  ASSERT_EQ(temp_file_create(&tf, path("tall.dat").c_str(), &err), 0) << err.text;
  ASSERT_EQ(index_segment_copy(source.c_str(), &tf, nullptr, &err), 0) << err.text;
  ASSERT_EQ(temp_file_close(&tf, &err), 0) << err.text;
  const std::string bytes = fixture::read_bytes(tf.temp_path);
  int segments = 0;
  // Each occurrence of the segment id counts once; the next search starts one byte after the last
  // match.
  for (size_t at = bytes.find(JPEG_INDEX_SEGMENT_ID); at != std::string::npos;
       at = bytes.find(JPEG_INDEX_SEGMENT_ID, at + 1))
    ++segments;
  EXPECT_EQ(segments, 2);
  // Taking both segments out must leave the source unchanged, showing the index was only added.
  EXPECT_EQ(prep::without_index_segments(bytes), fixture::read_bytes(source));
  // The viewer must take the index whole from both segments.
  expect_stored_index_used(tf.temp_path);
  temp_file_discard(&tf);
}

// The tool's reads of JPEGs (its check that the viewer opens what it wrote) keep no index
// in the user's cache folder, however long the walk they made.
TEST_F(PrepareTest, ItsReadsKeepNothingInTheIndexCache) {
  const std::string cache = path("cache");
  // The cache is pointed into the test folder, so any index the tool's reads store there can be
  // seen, and the user's own cache is not touched.
  setenv("XDG_CACHE_HOME", cache.c_str(), 1);
  const std::string source = write_full_size(dir_, JPEG_PLAIN);
  PrepareOptions opt = small_options();
  PrepareReport report;
  PrepareError err;
  prepare_error_clear(&err);
  ASSERT_EQ(prepare_bundle(source.c_str(), path("Test.app").c_str(), &opt, &report, &err), 0) << err.text;
  // A walk through the whole of a plain JPEG, as a read in the tool would make it.
  ImageSource *src = image_source_open(source.c_str());
  ASSERT_NE(src, nullptr);
  ASSERT_NE(src->jpeg->window, nullptr);
  // Lowering the minimum to one MCU means even a short walk would be worth caching if caching were
  // on for this read.
  src->jpeg->window->cache_min_mcus = 1;
  std::vector<uint8_t> row(static_cast<size_t>(src->row_bytes));
  // The source has no markers and no index, so reading its last row forces a walk, which the next
  // check confirms.
  image_source_read_row(src, row.data(), src->height - 1);
  EXPECT_GT(src->jpeg->window->index->walked_mcus, 0u);
  image_source_close(src);
  unsetenv("XDG_CACHE_HOME");
  // The mundoscope folder under the cache must stay empty, or not exist at all.
  EXPECT_TRUE(prep::list_dir(cache + "/mundoscope").empty());
}

// The stale map written here is far larger than the new one. If the file were overwritten in place
// rather than replaced whole, its tail would remain and the byte comparison would fail.
TEST_F(PrepareTest, ReplacesEarlierFilesWhole) {
  const std::string source = write_full_size(dir_, TIFF_STRIPS);
  PrepareOptions opt = small_options();
  PrepareReport report;
  PrepareError err;
  prepare_error_clear(&err);
  char dir[PATH_MAX];
  ASSERT_EQ(prepare_resources_dir(path("Test.app").c_str(), dir, sizeof dir, &err), 0);
  // The folder the tool reports must be the one resources() names, trailing slash included.
  EXPECT_EQ(std::string(dir), resources());
  ASSERT_TRUE(fixture::write_bytes(resources() + "VisibleEarth.dat", std::string(200000, 'x')));
  ASSERT_TRUE(fixture::write_bytes(resources() + "viewparam.dat", "1 2 3 4 5 6 7 8 9 10"));
  prepare_error_clear(&err);
  // The bundle path is given with a trailing slash; the result must still land in the same
  // Resources folder.
  ASSERT_EQ(prepare_bundle(source.c_str(), path("Test.app/").c_str(), &opt, &report, &err), 0) << err.text;
  // TIFF_STRIPS at full size is copied, so the new map equals the source byte for byte.
  EXPECT_TRUE(fixture::read_bytes(resources() + "VisibleEarth.dat") == fixture::read_bytes(source));
  EXPECT_EQ(fixture::read_bytes(resources() + "viewparam.dat"), "1 2 3 4 5 6 7 8 9 10");
  // Three files remain: the map, its overview, and viewparam.dat, which the tool leaves alone.
  EXPECT_EQ(prep::list_dir(resources()).size(), 3u);
}

// Without a bundle the maps go to a data folder. It is $XDG_DATA_HOME/mundoscope/ when that
// variable holds an absolute path, and $HOME/.local/share/mundoscope/ otherwise.
TEST_F(PrepareTest, WithoutABundleWritesToTheUsersDataFolder) {
  const std::string source = write_full_size(dir_, JPEG_MARKERS_1);
  const char *xdg = std::getenv("XDG_DATA_HOME"), *home = std::getenv("HOME");
  // The values are copied because getenv's pointers may not survive the setenv calls below.
  const std::string saved_xdg = xdg ? xdg : "", saved_home = home ? home : "";
  // HOME points into the test folder, so the fallback folder is created there.
  setenv("HOME", path("home").c_str(), 1);
  struct Case {
    const char *name;
    std::string xdg;  // empty: unset
    std::string folder;
  };
  const std::vector<Case> cases = {
      {"XDG_DATA_HOME set", path("xdg"), path("xdg/mundoscope/")},
      {"XDG_DATA_HOME unset", "", path("home/.local/share/mundoscope/")},
      {"XDG_DATA_HOME relative, so ignored", "data/home", path("home/.local/share/mundoscope/")},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    // Removing home between cases makes each listing show only that case's files.
    fixture::remove_tree(path("home"));
    if (c.xdg.empty()) unsetenv("XDG_DATA_HOME");
    else setenv("XDG_DATA_HOME", c.xdg.c_str(), 1);
    PrepareOptions opt = small_options();
    PrepareReport report;
    PrepareError err;
    prepare_error_clear(&err);
    const char *src = source.c_str();
    // A null bundle asks for the data folder; report.dir says which folder was chosen.
    EXPECT_EQ(prepare_maps(&src, 1, 1, nullptr, &opt, &report, &err), 0) << err.text;
    EXPECT_EQ(std::string(report.dir), c.folder);
    EXPECT_EQ(prep::list_dir(c.folder), (std::set<std::string>{"VisibleEarth.dat", "VisibleEarth_25.dat"}));
  }
  // The saved variables are restored, or unset again if they were unset at the start.
  if (xdg) setenv("XDG_DATA_HOME", saved_xdg.c_str(), 1);
  else unsetenv("XDG_DATA_HOME");
  if (home) setenv("HOME", saved_home.c_str(), 1);
  else unsetenv("HOME");
}

// Runs fn with the standard error stream caught in a file; returns what was written.
template <typename Fn>
std::string capture_stderr(const std::string &file, Fn fn) {
  // Flushing first sends anything already buffered to the real stderr, not to the capture file.
  std::fflush(stderr);
  // A duplicate of descriptor 2 keeps the original stream so it can be put back.
  const int saved = dup(2);
  const int fd = open(file.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  dup2(fd, 2);
  // Descriptor 2 now refers to the file, so the separate descriptor can be closed.
  close(fd);
  fn();
  // Anything fn left in stdio's buffer is flushed into the file before descriptor 2 is restored.
  std::fflush(stderr);
  dup2(saved, 2);
  close(saved);
  return fixture::read_bytes(file);
}

// A w x h GeoTIFF (ModelPixelScale and ModelTiepoint) covering longitudes left to right
// and latitudes top to bottom.
bool write_geotiff(const std::string &p, int w, int h, double left, double right, double top,
                   double bottom) {
  // A plain TIFF is written first, then reopened for update to add the two geo tags.
  if (!fixture::write_tiff(p, w, h, wave_rows(w, h))) return false;
  // These field definitions name the tag numbers, so they can be registered with
  // TIFFMergeFieldInfo and TIFFSetField accepts them.
  static const TIFFFieldInfo fields[] = {
      {33550, -1, -1, TIFF_DOUBLE, FIELD_CUSTOM, 1, 1, const_cast<char *>("ModelPixelScale")},
      {33922, -1, -1, TIFF_DOUBLE, FIELD_CUSTOM, 1, 1, const_cast<char *>("ModelTiepoint")},
  };
  TIFF *t = TIFFOpen(p.c_str(), "r+");
  if (!t) return false;
  TIFFMergeFieldInfo(t, fields, 2);
  // The pixel size in degrees, with 0 for the third axis. The whole world at 64 x 32 gives 360 /
  // 64 = 5.625 by 180 / 32 = 5.625. The eastern half at 64 wide gives 180 / 64 = 2.8125.
  const double scale[3] = {(right - left) / w, (top - bottom) / h, 0};
  // The tie point maps raster (0, 0, 0) to model (left, top, 0): the top-left corner is at
  // longitude left, latitude top.
  const double tie[6] = {0, 0, 0, left, top, 0};
  // TIFFRewriteDirectory writes the changed directory back, so the tags reach the file before
  // TIFFClose.
  const bool ok = TIFFSetField(t, 33550, 3, scale) == 1 && TIFFSetField(t, 33922, 6, tie) == 1 &&
                  TIFFRewriteDirectory(t) == 1;
  TIFFClose(t);
  return ok;
}

// A file cut to a share of its bytes.
bool truncate_to(const std::string &p, double share) {
  const std::string b = fixture::read_bytes(p);
  // Keeps the first size * share bytes, rounded down: 1000 bytes at 0.6 keeps 600. An empty file
  // returns false.
  return !b.empty() && fixture::write_bytes(p, b.substr(0, static_cast<size_t>(b.size() * share)));
}

// Every source here must be refused: status 1, a single-line message naming the reason and the
// path, nothing printed, and no bundle folders. A second run with --force turns only the two shape
// cases into maps.
TEST_F(PrepareTest, RefusesInOneLineAndWritesNothing) {
  struct Case {
    const char *name;
    std::function<bool(const std::string &)> make;  // writes the source; false to leave it absent
    const char *reason;
    bool force_accepts;  // --force makes it a map
    bool copy = false;   // --copy
  };
  // Builds a maker that writes fixed content at the given path.
  const auto bytes = [](const std::string &content) {
    return [content](const std::string &p) { return fixture::write_bytes(p, content); };
  };
  // The "missing" maker writes nothing and returns false. The test ignores the result, so the path
  // simply does not exist.
  const std::vector<Case> cases = {
      {"missing", [](const std::string &) { return false; }, "No such file or directory", false},
      {"a folder", [](const std::string &p) { return mkdir(p.c_str(), 0755) == 0; }, "it is a folder", false},
      {"a FIFO", [](const std::string &p) { return mkfifo(p.c_str(), 0644) == 0; }, "not a regular file", false},
      {"empty", bytes(""), "the file is empty", false},
      {"text", bytes("hello, world\n"), "not a known file format", false},
      {"PNG mark, no PNG", bytes(std::string("\x89PNG\r\n\x1a\n\0\0\0\rIHDR", 16)), "cannot read", false},
      {"truncated PNG",
       [](const std::string &p) {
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
    const std::string source = path(std::string("source-") + c.name);
    // The result is not checked, so a maker that creates nothing sets up the missing-file case.
    c.make(source);
    PrepareOptions opt = small_options();
    opt.copy = c.copy;
    PrepareReport report;
    PrepareError err;
    prepare_error_clear(&err);
    int status = -1;
    // stderr is redirected while the tool runs, so anything a library prints on its own would show
    // up in printed.
    const std::string printed = capture_stderr(path("stderr.txt"), [&] {
      status = prepare_bundle(source.c_str(), path("Test.app").c_str(), &opt, &report, &err);
    });
    EXPECT_EQ(status, 1);
    EXPECT_NE(std::strstr(err.text, c.reason), nullptr) << err.text;
    EXPECT_NE(std::strstr(err.text, source.c_str()), nullptr) << err.text;
    // The message must be a single line: no newline anywhere in it.
    EXPECT_EQ(std::strchr(err.text, '\n'), nullptr) << err.text;
    EXPECT_EQ(printed, "") << "the libraries' own messages are folded into the one line";
    EXPECT_FALSE(prep::exists(path("Test.app"))) << "not even the folders";

    // The same options are reused with force set, so copy keeps its per-case value.
    opt.force = 1;
    prepare_error_clear(&err);
    EXPECT_EQ(prepare_bundle(source.c_str(), path("Test.app").c_str(), &opt, &report, &err),
              c.force_accepts ? 0 : 1)
        << err.text;
    if (c.force_accepts) {
      int w = 0, h = 0;
      // The map is read back at full size, FW * FH * 3 = 128 * 64 * 3 = 24576 bytes, showing the
      // forced source was resampled to the map's shape.
      EXPECT_EQ(prep::read_map(resources() + "VisibleEarth.dat", &w, &h).size(), size_t(FW) * FH * 3);
    }
    // Each case removes the bundle, so the next case's "nothing written" check starts clean.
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
    int status;
  };
  // Each options object turns on one feature. baseline uses the defaults.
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
    // The file must end with the end-of-image marker, so the stray bytes go just before it.
    ASSERT_EQ(bytes.substr(bytes.size() - 2), "\xff\xd9");
    // Adds 100 stray bytes between the last scan and the end marker.
    bytes.insert(bytes.size() - 2, std::string(100, 'x'));
    ASSERT_TRUE(fixture::write_bytes(source, bytes));
    PrepareOptions opt = small_options();
    PrepareReport report;
    PrepareError err;
    prepare_error_clear(&err);
    EXPECT_EQ(prepare_bundle(source.c_str(), path("Test.app").c_str(), &opt, &report, &err), c.status)
        << err.text;
    // Only multi-scan files are read whole first. That full pass reaches the stray bytes and
    // reports them.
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
  // The tags say -180 to 180 and 90 to -90, the whole world, which must pass without --force.
  ASSERT_TRUE(write_geotiff(world, 64, 32, -180, 180, 90, -90));
  PrepareOptions opt = small_options();
  PrepareReport report;
  PrepareError err;
  prepare_error_clear(&err);
  const char *one = world.c_str();
  // A single file with one column goes through the same grid path as the tiles below.
  EXPECT_EQ(prepare_maps(&one, 1, 1, path("World.app").c_str(), &opt, &report, &err), 0) << err.text;

  struct Tile {
    int w, h;
  };
  struct Case {
    const char *name;
    // The tiles are listed in reading order and laid out 2 per row.
    std::vector<Tile> tiles;  // 2 columns
    int status;
    const char *reason;
  };
  // In the first case the widths are 40 + 24 = 64 and the heights 16 + 16 = 32, giving a 64 x 32
  // source. The second case has 16 and 15 in the first row, the third has 32 and 31 in the first
  // column, and the fourth has three tiles, which do not fill rows of 2.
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
      names.push_back(path("tile" + std::to_string(i) + ".png"));
      ASSERT_TRUE(prep::vips_write(names.back(), c.tiles[i].w, c.tiles[i].h, 3,
                                   wave_image(c.tiles[i].w, c.tiles[i].h)));
    }
    std::vector<const char *> files;
    for (const std::string &n : names) files.push_back(n.c_str());
    prepare_error_clear(&err);
    EXPECT_EQ(prepare_maps(files.data(), static_cast<int>(files.size()), 2, path("Grid.app").c_str(),
                           &opt, &report, &err),
              c.status)
        << err.text;
    // The success case's empty reason is found in any text, so the check passes there.
    EXPECT_NE(std::strstr(err.text, c.reason), nullptr) << err.text;
    // The bundle may exist only when the grid was accepted.
    EXPECT_EQ(prep::exists(path("Grid.app")), c.status == 0);
    if (c.status == 0) {
      // Checked only on success: the assembled size is 64 x 32.
      EXPECT_EQ(report.source_width, 64);
      EXPECT_EQ(report.source_height, 32);
    }
    fixture::remove_tree(path("Grid.app"));
  }
}

// The source with the bytes of its second TIFF strip overwritten, which no decoder accepts.
bool damage_second_strip(const std::string &p) {
  // The file is opened only to find strip 1's offset and byte count.
  TIFF *t = TIFFOpen(p.c_str(), "r");
  if (!t) return false;
  uint64_t *offsets = nullptr, *sizes = nullptr;
  // At least three strips are required, so strip 1 is neither the first nor the last.
  const bool found = TIFFGetField(t, TIFFTAG_STRIPOFFSETS, &offsets) == 1 &&
                     TIFFGetField(t, TIFFTAG_STRIPBYTECOUNTS, &sizes) == 1 && TIFFNumberOfStrips(t) > 2;
  // The values are copied before TIFFClose, since the arrays belong to the TIFF handle.
  const uint64_t offset = found ? offsets[1] : 0, size = found ? sizes[1] : 0;
  TIFFClose(t);
  std::string bytes = fixture::read_bytes(p);
  // Fails if the strip was not found or would reach past the end of the file.
  if (!found || offset + size > bytes.size()) return false;
  // Strip 1's compressed bytes are overwritten with 0xFF.
  std::fill(bytes.begin() + static_cast<long>(offset), bytes.begin() + static_cast<long>(offset + size), '\xFF');
  return fixture::write_bytes(p, bytes);
}

TEST_F(PrepareTest, RefusesADeflateTiffWithABrokenStrip) {
  // At the full 128 x 64 a clean Deflate TIFF would be copied, and at 96 x 48 it would be
  // resampled. Both paths must notice the broken strip.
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
    // No folder may be left behind on either path.
    EXPECT_FALSE(prep::exists(path("Test.app")));
  }
}

TEST_F(PrepareTest, RemovesTheTemporaryFilesOfKilledRunsOnly) {
  const std::string source = write_full_size(dir_, JPEG_MARKERS_1);
  PrepareError err;
  prepare_error_clear(&err);
  char dir[PATH_MAX];
  ASSERT_EQ(prepare_resources_dir(path("Test.app").c_str(), dir, sizeof dir, &err), 0);
  // A writer that has ended: a child, waited for.
  const pid_t dead_child = fork();
  ASSERT_GE(dead_child, 0);
  if (dead_child == 0) _exit(0);
  ASSERT_EQ(waitpid(dead_child, nullptr, 0), dead_child);
  // The parent of the test process is still running, so its pid stands for a live writer.
  const std::string dead = std::to_string(dead_child), live = std::to_string(getppid());
  enum Kind { REGULAR, SYMLINK, FOLDER, LOCKED };
  struct Case {
    std::string name;
    Kind kind;
    int age;  // seconds since the last change
    bool removed;
  };
  // A writer holds its lock on its file, whichever machine it runs on: a file without
  // one goes at once, however young, and one with it stays, whatever its name says.
  const std::vector<Case> cases = {
      {"VisibleEarth.dat.tmp-" + dead + "-a1B2c3", REGULAR, 120, true},
      {"VisibleEarth_25.dat.tmp-" + dead + "-Zz9yX8", REGULAR, 120, true},
      {"VisibleEarth.dat.tmp-" + dead + "-b1B2c3", REGULAR, 0, true},
      {"VisibleEarth.dat.tmp-" + dead + "-c1B2c3", REGULAR, 30, true},
      {"VisibleEarth.dat.tmp-" + live + "-q1w2e3", REGULAR, 3600, true},
      {"VisibleEarth.dat.tmp-" + live + "-r1w2e3", LOCKED, 3600, false},
      {"VisibleEarth_25.dat.tmp-" + dead + "-s1w2e3", LOCKED, 0, false},
      {"VisibleEarth.dat.tmp-" + dead + "-l1n2k3", SYMLINK, 3600, false},
      {"VisibleEarth.dat.tmp-" + dead + "-d1r2c3", FOLDER, 3600, false},
      // The earlier naming, without a process id.
      {"VisibleEarth.dat.tmp-Ab12Cd", REGULAR, 11 * 60, true},
      {"VisibleEarth_25.dat.tmp-123456", REGULAR, 11 * 60, true},
      {"VisibleEarth.dat.tmp-Xy34Zw", REGULAR, 5 * 60, false},
      {"VisibleEarth.dat.tmp-Ln56Ok", SYMLINK, 3600, false},
      {"VisibleEarth.dat.tmp-notapid", REGULAR, 3600, false},
      {"VisibleEarth.dat.tmp-" + dead + "-toolong1", REGULAR, 3600, false},
      {"Other.dat.tmp-" + dead + "-a1B2c3", REGULAR, 3600, false},
  };
  // The symlinks point at this file outside Resources. Its unchanged content at the end shows that
  // removal never follows a link.
  const std::string target = path("linked-file");
  ASSERT_TRUE(fixture::write_bytes(target, "someone else's file"));
  const time_t now = time(nullptr);
  // The descriptors stay open until after prepare_bundle, so the locks are held while it cleans
  // up. O_CLOEXEC keeps them out of any child processes.
  std::vector<int> locked;  // the descriptors of the live writers
  // The set starts with the two maps the run writes; every case marked kept is added to it.
  std::set<std::string> kept = {"VisibleEarth.dat", "VisibleEarth_25.dat"};
  int expected_removed = 0;
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    const std::string file = resources() + c.name;
    if (c.kind == REGULAR || c.kind == LOCKED) {
      ASSERT_TRUE(fixture::write_bytes(file, "partial map"));
      if (c.kind == LOCKED) {
        const int fd = open(file.c_str(), O_RDWR | O_CLOEXEC);
        ASSERT_GE(fd, 0);
        // writer_lock_hold takes the lock on this open file, as a running writer would.
        ASSERT_EQ(writer_lock_hold(fd), 0);
        locked.push_back(fd);
      }
    } else if (c.kind == SYMLINK) {
      ASSERT_EQ(symlink(target.c_str(), file.c_str()), 0);
    } else {
      ASSERT_EQ(mkdir(file.c_str(), 0755), 0);
    }
    // The access and modification times are both set age seconds in the past.
    const timespec times[2] = {{now - c.age, 0}, {now - c.age, 0}};
    // AT_SYMLINK_NOFOLLOW dates the link itself, not the target it points at.
    ASSERT_EQ(utimensat(AT_FDCWD, file.c_str(), times, AT_SYMLINK_NOFOLLOW), 0);
    if (c.removed)
      ++expected_removed;
    else
      kept.insert(c.name);
  }
  PrepareOptions opt = small_options();
  PrepareReport report;
  ASSERT_EQ(prepare_bundle(source.c_str(), path("Test.app").c_str(), &opt, &report, &err), 0) << err.text;
  // The report must count exactly the files the table marks for removal.
  EXPECT_EQ(report.stale_removed, expected_removed);
  EXPECT_EQ(prep::list_dir(resources()), kept);
  EXPECT_EQ(fixture::read_bytes(target), "someone else's file");
  // The locks are released only after every check.
  for (int fd : locked) close(fd);
}

TEST_F(PrepareTest, ReportsAFolderItCannotCreate) {
  const std::string source = write_full_size(dir_, TIFF_STRIPS);
  ASSERT_TRUE(fixture::write_bytes(path("plain-file"), "x"));
  struct Case {
    const char *name;
    std::string bundle;
    const char *reason;
  };
  // A component of the path is a file, or the bundle path itself is a file: both are expected to
  // report "Not a directory". Below /proc, folders cannot be created at all.
  const std::array<Case, 3> cases = {{
      {"below a file", path("plain-file/Test.app"), "Not a directory"},
      {"the bundle is a file", path("plain-file"), "Not a directory"},
      {"below /proc", "/proc/no-such/Test.app", "cannot create folder"},
  }};
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    PrepareOptions opt = small_options();
    PrepareReport report;
    PrepareError err;
    prepare_error_clear(&err);
    EXPECT_EQ(prepare_bundle(source.c_str(), c.bundle.c_str(), &opt, &report, &err), 1);
    EXPECT_NE(std::strstr(err.text, c.reason), nullptr) << err.text;
  }
}

TEST_F(PrepareTest, AFailedWriteLeavesTheEarlierFilesAndNoTemporaryFile) {
  // The file size limit makes the write fail half-way, as a full disk would.
  struct Case {
    const char *name;
    int format;
    rlim_t limit;  // bytes; the full map needs far more
  };
  const std::array<Case, 2> cases = {{
      {"uncompressed TIFF", MAP_FORMAT_TIFF, 40000},  // 98 KB of rows
      {"JPEG", MAP_FORMAT_JPEG, 2000},
  }};
  const std::string source = path("small.tif");
  ASSERT_TRUE(fixture::write_tiff(source, 64, 32, wave_rows(64, 32)));
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    PrepareError err;
    prepare_error_clear(&err);
    char dir[PATH_MAX];
    ASSERT_EQ(prepare_resources_dir(path("Test.app").c_str(), dir, sizeof dir, &err), 0);
    ASSERT_TRUE(fixture::write_bytes(resources() + "VisibleEarth.dat", "old map"));
    ASSERT_TRUE(fixture::write_bytes(resources() + "VisibleEarth_25.dat", "old overview"));
    PrepareOptions opt;
    // Fresh defaults rather than small_options: the map is 256 x 128, large enough to exceed the
    // limits.
    prepare_options_init(&opt);
    opt.full_width = 256;
    opt.full_height = 128;
    opt.format = c.format;
    // No TIFF compression makes the size predictable: 256 * 128 * 3 = 98304 bytes, well past
    // 40000.
    opt.compression = MAP_TIFF_NONE;
    PrepareReport report;
    rlimit saved;
    // The current limits are saved so the soft limit can be put back right after the call.
    getrlimit(RLIMIT_FSIZE, &saved);
    rlimit small = saved;
    small.rlim_cur = c.limit;
    // With SIGXFSZ ignored, a write past the limit fails with an error the tool can report, rather
    // than killing the test process.
    void (*old_handler)(int) = std::signal(SIGXFSZ, SIG_IGN);
    setrlimit(RLIMIT_FSIZE, &small);
    // Only this call runs under the small limit. It is lifted before any expectation, so the test
    // framework's own writes are not affected.
    const int status = prepare_bundle(source.c_str(), path("Test.app").c_str(), &opt, &report, &err);
    setrlimit(RLIMIT_FSIZE, &saved);
    // The earlier handler is restored after the limit, in reverse order of setting.
    std::signal(SIGXFSZ, old_handler);
    EXPECT_EQ(status, 1);
    EXPECT_NE(std::strstr(err.text, "cannot write"), nullptr) << err.text;
    EXPECT_NE(std::strstr(err.text, "VisibleEarth.dat"), nullptr) << err.text;
    // Only the two earlier files may remain: no temporary file is left behind.
    EXPECT_EQ(prep::list_dir(resources()),
              (std::set<std::string>{"VisibleEarth.dat", "VisibleEarth_25.dat"}));
    // The earlier contents are intact, so the failed write replaced nothing.
    EXPECT_EQ(fixture::read_bytes(resources() + "VisibleEarth.dat"), "old map");
    EXPECT_EQ(fixture::read_bytes(resources() + "VisibleEarth_25.dat"), "old overview");
  }
}

TEST_F(PrepareTest, AnInterruptRemovesTheTemporaryFile) {
  struct Case {
    const char *name;
    int sig;
    bool ignored_at_start;  // as nohup leaves SIGHUP, a shell SIGINT in a background job
    int ended_by;           // SIGTERM follows a signal that must not end the run
  };
  // When a signal was already ignored at start, the cleanup must keep ignoring it: the run goes
  // on, and SIGTERM ends it later.
  const std::array<Case, 5> cases = {{
      {"SIGTERM", SIGTERM, false, SIGTERM},
      {"SIGINT", SIGINT, false, SIGINT},
      {"SIGHUP", SIGHUP, false, SIGHUP},
      {"SIGINT ignored at start", SIGINT, true, SIGTERM},
      {"SIGHUP ignored at start", SIGHUP, true, SIGTERM},
  }};
  // The parent checks that dir_ is empty after each case, so every child starts with an empty
  // folder.
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    const pid_t child = fork();
    ASSERT_GE(child, 0);
    // Everything that could fail in the child ends in _exit with its own code (3, 4, 5, 7 or 6),
    // so the parent's message tells where it stopped.
    if (child == 0) {
      // The ignore is set before the cleanup is installed, so the installer finds the signal
      // already ignored, as under nohup.
      if (c.ignored_at_start) std::signal(c.sig, SIG_IGN);
      temp_files_install_signal_cleanup();
      TempFile tf;
      PrepareError err;
      prepare_error_clear(&err);
      // A non-zero return means the temporary file could not be created.
      if (temp_file_create(&tf, path("VisibleEarth.dat").c_str(), &err)) _exit(3);
      if (write(tf.fd, "partial", 7) != 7) _exit(4);
      // The only entry in dir_ must be the temporary file for VisibleEarth.dat.
      if (prep::list_dir(dir_).size() != 1) _exit(5);
      // For a handled signal the cleanup removes the file and the child dies of that signal; raise
      // does not return.
      raise(c.sig);
      // Still running: the signal was ignored, and the file must still be there.
      if (prep::list_dir(dir_).size() != 1) _exit(7);
      // This is reached only when the signal was ignored. SIGTERM must then clean up and end the
      // child.
      raise(SIGTERM);
      // Exit code 6 means even SIGTERM did not end the child.
      _exit(6);
    }
    int wstatus = 0;
    ASSERT_EQ(waitpid(child, &wstatus, 0), child);
    // A normal exit means the child's code ran to an _exit; its status names the step.
    ASSERT_TRUE(WIFSIGNALED(wstatus)) << "exit status " << WEXITSTATUS(wstatus);
    EXPECT_EQ(WTERMSIG(wstatus), c.ended_by);
    // The folder is empty only if the handler removed the temporary file before the process died.
    EXPECT_TRUE(prep::list_dir(dir_).empty());
  }
}

TEST(Graticule, LinesLieOnTheMapsGeographicConvention) {
  // These are the real map dimensions, not the test's small ones.
  const int W = PREPARE_FULL_WIDTH, H = PREPARE_FULL_HEIGHT;
  // Longitude 0 maps to the middle column, and each degree to (W / 2) / 180 columns. The cast
  // truncates toward zero.
  const auto column = [&](double lon) { return static_cast<int>(lon / 180 * (W / 2) + W / 2); };
  // Positive latitudes map below the middle, so latitude 90 is the bottom row and -90 the top.
  const auto row_of = [&](double lat) { return static_cast<int>(lat / 90 * (H / 2) + H / 2); };
  std::vector<uint8_t> row(static_cast<size_t>(W) * 3);
  // The row is cleared to black before each draw, so a pixel still at {0, 0, 0} is one the
  // graticule left untouched.
  const auto colour_at = [&](int y, int x) {
    std::fill(row.begin(), row.end(), 0);
    graticule_draw_row(row.data(), W, H, y);
    return std::vector<uint8_t>(row.begin() + x * 3, row.begin() + x * 3 + 3);
  };
  // Black stands for no line, since the row starts black.
  const std::vector<uint8_t> none = {0, 0, 0};
  const std::vector<uint8_t> line(GraticuleColour, GraticuleColour + 3);
  const std::vector<uint8_t> main(GraticuleMainColour, GraticuleMainColour + 3);
  struct Case {
    const char *name;
    int y, x;
    std::vector<uint8_t> want;
  };
  const int mid = row_of(5);  // between two parallels
  // The cases probe the edges of each line. The prime meridian covers column(0) - 2 to column(0) +
  // 1 in the main colour, and the pixels one past either end are untouched. Ordinary meridians
  // cover column(lon) and the pixel after it. The equator covers rows down to row_of(0) - 2 in the
  // main colour.
  const std::vector<Case> cases = {
      {"prime meridian, west half", mid, column(0) - 2, main},
      {"prime meridian, east half", mid, column(0) + 1, main},
      {"beside the prime meridian", mid, column(0) + 2, none},
      {"beside the prime meridian, west", mid, column(0) - 3, none},
      {"10 E", mid, column(10), line},
      {"10 E, last pixel", mid, column(10) + 1, line},
      {"between meridians", mid, column(15), none},
      {"170 W", mid, column(-170) - 2, line},
      {"180 W at the left edge", mid, 0, line},
      {"180 E at the right edge", mid, W - 1, line},
      {"equator", row_of(0), column(15), main},
      {"equator, upper half", row_of(0) - 2, column(15), main},
      {"above the equator", row_of(0) - 3, column(15), none},
      {"latitude 50: below the equator", row_of(50), 7, line},
      {"latitude -50: above it", row_of(-50) + 1, 7, line},
      {"90 at the bottom edge", H - 1, 1234, line},
      {"-90 at the top edge", 0, 1234, line},
  };
  // Both checks hold when W / 2 is 10800 and H / 2 is 5400. Then column(10) = 10 / 180 * 10800 +
  // 10800 = 11400, and row_of(50) = 50 / 90 * 5400 + 5400 = 8400.
  EXPECT_EQ(row_of(50), 8400);
  EXPECT_EQ(column(10), 11400);
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(colour_at(c.y, c.x), c.want) << "row " << c.y << " column " << c.x;
  }
}

TEST(Progress, SparseLinesOffATerminalAndABarOnOne) {
  // The same run is made once as a plain file and once as a terminal, with the same fake clock.
  for (int terminal = 0; terminal < 2; ++terminal) {
    SCOPED_TRACE(terminal ? "terminal" : "file");
    FILE *out = std::tmpfile();
    ASSERT_NE(out, nullptr);
    // The clock must be a captureless lambda, which converts to a plain function pointer, so it
    // reads a static rather than a captured local.
    static double fake_now;
    fake_now = 100.0;
    Progress p;
    // The total is 1000 rows, so each update's count is out of 1000.
    progress_begin(&p, out, terminal, "VisibleEarth.dat", "rows", 1000);
    p.clock = [] { return fake_now; };
    // The clock is replaced after progress_begin, so the start and last-draw times are reset to
    // the fake time. Otherwise the rate would be measured from real time.
    p.start = p.last_draw = fake_now;
    for (int done = 1; done <= 1000; ++done) {
      // 1000 updates at 0.002 s each make 2.0 s in total, that is 500 rows a second.
      fake_now += 0.002;  // 500 rows a second
      progress_update(&p, done);
    }
    progress_end(&p, 1);
    // The temporary file is read back from the start to get everything progress wrote.
    std::rewind(out);
    std::string text;
    for (int ch; (ch = std::fgetc(out)) != EOF;) text += static_cast<char>(ch);
    std::fclose(out);
    const long lines = std::count(text.begin(), text.end(), '\n');
    if (terminal) {
      EXPECT_EQ(lines, 1) << text;
      // 2.0 s at about ten redraws a second gives some twenty carriage returns; at least 15 are
      // required.
      EXPECT_GE(std::count(text.begin(), text.end(), '\r'), 15) << "redrawn about ten times a second";
      EXPECT_NE(text.find("1000/1000 rows 100% 500 rows/s"), std::string::npos) << text;
    } else {
      EXPECT_EQ(text.find('\r'), std::string::npos);
      // In a file, one line is written at each tenth from 10% to 90%, nine in all, plus the
      // closing line: 10 newlines.
      EXPECT_EQ(lines, 10) << text;  // 10% to 90%, then the closing line
      EXPECT_NE(text.find("VisibleEarth.dat: 500/1000 rows (50%), 500 rows/s\n"), std::string::npos) << text;
      EXPECT_NE(text.find("VisibleEarth.dat: done, 1000 rows in 2.0 s\n"), std::string::npos) << text;
    }
  }
}

}  // namespace
