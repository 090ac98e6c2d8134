// Rows and windows of baseline JPEGs read through the entropy index, against a plain full
// libjpeg decode of the same file: every chroma layout, sizes from one pixel to wide,
// restart intervals of rows and of a few MCUs, optimised Huffman tables, random windows
// and row fetches under small memory budgets, and damaged entropy data.
#include <gtest/gtest.h>

#include <dirent.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <algorithm>
#include <functional>
#include <random>
#include <string>
#include <vector>

#include "image_test_util.h"
#include "jpeg_index.h"
#include "jpeg_index_store.h"
#include "jpeg_reader.h"
#include "jpeg_transcode.h"
#include "jpeg_window.h"

namespace {

using imgtest::Source;
using imgtest::TempDir;

struct Layout {
  const char *name;
  int h, v;
};
const Layout kLayouts[] = {{"444", 1, 1}, {"422", 2, 1}, {"420", 2, 2}, {"440", 1, 2}, {"411", 4, 1}};

struct Size {
  int w, h;
};
const Size kSizes[] = {{1, 1}, {2, 7}, {7, 2}, {17, 9}, {100, 37}, {333, 65}, {1500, 40}};

struct Restart {
  const char *name;
  int rows, mcus;
};
const Restart kRestarts[] = {{"none", 0, 0}, {"row", 1, 0}, {"2rows", 2, 0}, {"3mcus", 0, 3}, {"7mcus", 0, 7}};

// Smooth content: with optimised tables the DC table then lacks the large sizes that a
// row's first value, coded against zero, needs.
fixture::RowFn smooth_rows(int width) {
  return [width](int y, uint8_t *row) {
    for (int x = 0; x < width; ++x) {
      row[x * 3] = static_cast<uint8_t>(120 + (x / 16 + y / 16) % 3);
      row[x * 3 + 1] = static_cast<uint8_t>(60 + (x / 32) % 2);
      row[x * 3 + 2] = static_cast<uint8_t>(200 - (y / 24) % 2);
    }
  };
}

struct Case {
  std::string path;
  int width = 0, height = 0;
  std::vector<uint8_t> ref;
};

Case make_case(const TempDir &dir, const std::string &name, int w, int h, const Layout &l,
               const Restart &r, bool optimize, bool smooth) {
  Case c;
  c.path = dir.file(name + ".jpg");
  fixture::JpegOptions o;
  o.luma_h = l.h;
  o.luma_v = l.v;
  o.restart_rows = r.rows;
  o.restart_mcus = r.mcus;
  o.optimize = optimize;
  o.quality = 90;
  EXPECT_TRUE(fixture::write_jpeg(c.path, w, h, smooth ? smooth_rows(w) : fixture::pattern_rows(w), o));
  c.ref = fixture::decode_jpeg(c.path, &c.width, &c.height);
  EXPECT_EQ(c.width, w);
  EXPECT_EQ(c.height, h);
  return c;
}

void expect_row(const Case &c, const uint8_t *got, int row, int begin, int end) {
  const uint8_t *want = c.ref.data() + static_cast<size_t>(row) * c.width * 3;
  for (int x = begin; x < end; ++x) {
    if (std::memcmp(got + x * 3, want + x * 3, 3) != 0) {
      ADD_FAILURE() << "row " << row << " column " << x << ": " << int(got[x * 3]) << ","
                    << int(got[x * 3 + 1]) << "," << int(got[x * 3 + 2]) << " want "
                    << int(want[x * 3]) << "," << int(want[x * 3 + 1]) << "," << int(want[x * 3 + 2]);
      return;
    }
  }
}

// Whole rows in a shuffled order, then random windows sampled at factor 1, with a budget
// of a few rows so that rows are evicted and read again for other columns.
void check_source(const Case &c, std::mt19937 *rng, int windows) {
  Source src = imgtest::open_source(c.path);
  ASSERT_TRUE(src);
  ASSERT_NE(src->jpeg->window, nullptr) << "a baseline file gets an index";
  std::vector<int> order(static_cast<size_t>(c.height));
  for (int y = 0; y < c.height; ++y) order[static_cast<size_t>(y)] = y;
  std::shuffle(order.begin(), order.end(), *rng);
  for (int y : order) {
    const uint8_t *row = image_source_fetch_row(src.get(), y, 0, 0);
    ASSERT_NE(row, nullptr);
    expect_row(c, row, y, 0, c.width);
    image_source_finish_row(src.get(), y);
  }
  src->soft_limit = static_cast<uint32_t>(src->row_bytes) * 6;
  src->hard_limit = static_cast<uint32_t>(src->row_bytes) * 12;
  for (int i = 0; i < windows; ++i) {
    std::uniform_int_distribution<int> px(0, c.width - 1), py(0, c.height - 1);
    std::uniform_int_distribution<int> pw(1, c.width < 200 ? c.width : 200),
        ph(1, c.height < 50 ? c.height : 50);
    src->pos_x = px(*rng);
    src->pos_y = py(*rng);
    const int w = pw(*rng), h = ph(*rng);
    const uint8_t *out = image_source_sample(src.get(), w, h, 1);
    ASSERT_NE(out, nullptr);
    for (int y = 0; y < h && src->pos_y + y < c.height; ++y) {
      const int avail = c.width - src->pos_x < w ? c.width - src->pos_x : w;
      const uint8_t *want = c.ref.data() + (static_cast<size_t>(src->pos_y + y) * c.width + src->pos_x) * 3;
      if (std::memcmp(out + static_cast<size_t>(y) * w * 3, want, static_cast<size_t>(avail) * 3) != 0) {
        ADD_FAILURE() << "window at " << src->pos_x << "," << src->pos_y << " size " << w << "x"
                      << h << " differs in its row " << y;
        return;
      }
    }
  }
  EXPECT_FALSE(src->jpeg->window->broken);
  EXPECT_GT(src->jpeg->window->bands, 0u);
  EXPECT_EQ(src->jpeg->restarts, 0u) << "no row was decoded from the top";
  imgtest::expect_buffers_accounted(src.get());
}

TEST(JpegIndex, EveryLayoutSizeAndRestartMatchesFullDecode) {
  TempDir dir;
  std::mt19937 rng(14);
  for (const Layout &l : kLayouts) {
    for (const Size &s : kSizes) {
      for (const Restart &r : kRestarts) {
        for (int opt = 0; opt < 2; ++opt) {
          const std::string name = std::string(l.name) + "_" + std::to_string(s.w) + "x" +
                                   std::to_string(s.h) + "_" + r.name + (opt ? "_opt" : "");
          SCOPED_TRACE(name);
          const Case c = make_case(dir, name, s.w, s.h, l, r, opt != 0, opt != 0);
          check_source(c, &rng, 6);
          std::remove(c.path.c_str());
        }
      }
    }
  }
}

// Optimised tables of a smooth picture lack the DC sizes a row's first value needs when
// coded against zero: the windows are then written with a DC table that has them.
TEST(JpegIndex, OptimisedTablesLackingDcSizesAreReplaced) {
  TempDir dir;
  const Case c = make_case(dir, "smooth", 400, 64, kLayouts[2], kRestarts[0], true, true);
  FILE *f = std::fopen(c.path.c_str(), "rb");
  ASSERT_TRUE(f);
  JpegIndex *ix = jpeg_index_open(fileno(f));
  ASSERT_NE(ix, nullptr);
  bool replaced = false;
  for (int t = 0; t < 4; ++t)
    if (ix->dc[t].defined && std::memcmp(ix->dc_out[t].bits, ix->dc[t].bits, 17) != 0) replaced = true;
  EXPECT_TRUE(replaced) << "the fixture no longer lacks DC sizes";
  jpeg_index_free(ix);
  std::fclose(f);
  std::mt19937 rng(3);
  check_source(c, &rng, 20);
}

// A short pan transcodes only the new columns of the cached rows, and they then hold the
// columns of both windows, in a file with restart markers or without.
TEST(JpegIndex, PanDecodesOnlyNewColumns) {
  TempDir dir;
  for (const Restart &r : {kRestarts[0], kRestarts[1]}) {
    SCOPED_TRACE(r.name);
    const Case c = make_case(dir, "pan", 1600, 96, kLayouts[2], r, false, false);
    Source src = imgtest::open_source(c.path);
    ASSERT_TRUE(src);
    src->pos_x = 400;
    src->pos_y = 20;
    ASSERT_NE(image_source_sample(src.get(), 200, 40, 1), nullptr);
    const uint64_t first = src->jpeg->window->band_mcus;
    src->pos_x = 450;
    const uint8_t *out = image_source_sample(src.get(), 200, 40, 1);
    ASSERT_NE(out, nullptr);
    const uint64_t second = src->jpeg->window->band_mcus - first;
    // 50 new columns are 4 MCUs wide (and one of context each side) against 13 (+ 2).
    EXPECT_LT(second * 2, first) << "first " << first << " then " << second;
    for (int y = 0; y < 40; ++y) {
      std::vector<uint8_t> row(static_cast<size_t>(c.width) * 3, 0);
      std::memcpy(row.data() + 450 * 3, out + static_cast<size_t>(y) * 200 * 3, 200 * 3);
      expect_row(c, row.data(), 20 + y, 450, 650);
    }
    const RowSlot &slot = src->rows[30];
    ASSERT_NE(slot.buffer, nullptr);
    EXPECT_LE(slot.col_begin, 400);
    EXPECT_GE(slot.col_end, 650);
    expect_row(c, slot.buffer, 30, slot.col_begin, slot.col_end);
    EXPECT_EQ(src->jpeg->restarts, 0u);
    std::remove(c.path.c_str());
  }
}

// The entropy bytes between a file's bits without the stuffed zeros after 0xFF, as a
// string of '0' and '1', from bit `from` to bit `to` (file positions as in the index).
std::string file_bits(const std::string &bytes, uint64_t from, uint64_t to) {
  std::string bits;
  for (uint64_t p = from / 8; p * 8 < to; ++p) {
    const uint8_t b = static_cast<uint8_t>(bytes[p]);
    for (int i = 0; i < 8; ++i)
      if (p * 8 + i >= from && p * 8 + i < to) bits += (b >> (7 - i) & 1) ? '1' : '0';
    if (b == 0xFF) ++p;  // its stuffed zero
  }
  return bits;
}

// A writer's bytes as bits, stuffing checked and dropped.
std::string written_bits(const JpegBitWriter &w) {
  std::string bits;
  for (size_t p = 0; p < w.bytes; ++p) {
    const uint8_t b = w.data[p];
    for (int i = 0; i < 8; ++i) bits += (b >> (7 - i) & 1) ? '1' : '0';
    if (b == 0xFF) {
      EXPECT_TRUE(p + 1 < w.bytes && w.data[p + 1] == 0) << "0xFF without its stuffed zero";
      ++p;
    }
  }
  return bits;
}

// Bits copied between any two entries, into a writer at any bit alignment and in pieces of
// any size, are the file's bits; a copy to the next marker stops at the file's EOI.
TEST(JpegIndex, CopiedBitsAreTheFilesBitsAtAnyAlignment) {
  TempDir dir;
  const Case c = make_case(dir, "copy", 1500, 96, kLayouts[2], kRestarts[0], false, false);
  const std::string bytes = fixture::read_bytes(c.path);
  FILE *f = std::fopen(c.path.c_str(), "rb");
  ASSERT_TRUE(f);
  JpegIndex *ix = jpeg_index_open(fileno(f));
  ASSERT_NE(ix, nullptr);
  ASSERT_TRUE(jpeg_index_walk_all(ix));
  const int32_t total = ix->mcu_rows * ix->per_row;
  std::mt19937 rng(5);
  int stuffed = 0;
  for (int t = 0; t < 40; ++t) {
    const int32_t a = std::uniform_int_distribution<int32_t>(0, total - 2)(rng);
    const int32_t b = std::uniform_int_distribution<int32_t>(a + 1, a + 3 < total ? a + 3 : total - 1)(rng);
    const uint64_t from = ix->entries[a].bit, to = ix->entries[b].bit;
    const std::string want = file_bits(bytes, from, to);
    for (size_t p = from / 8; p < to / 8; ++p) stuffed += static_cast<uint8_t>(bytes[p]) == 0xFF;
    for (int align = 0; align < 8; ++align) {
      for (uint64_t piece : {uint64_t(8) << 20, uint64_t(1), uint64_t(13), uint64_t(8)}) {
        SCOPED_TRACE("entries " + std::to_string(a) + ".." + std::to_string(b) + ", " +
                     std::to_string(align) + " bits before, pieces of " + std::to_string(piece) + " bits");
        JpegBitWriter out = {};
        jpeg_writer_put(&out, 0x5A, align);
        uint64_t at = from;
        int steps = 0;
        while (at < to && steps++ < 1 << 20) {
          const uint64_t end = at + piece < to ? at + piece : to;
          ASSERT_EQ(jpeg_copy_bits(ix, &at, end, &out), 0);
          ASSERT_GE(at, end);
        }
        EXPECT_EQ(at, to);
        jpeg_writer_align(&out);
        const std::string got = written_bits(out);
        std::free(out.data);
        ASSERT_GE(got.size(), align + want.size());
        EXPECT_EQ(got.substr(static_cast<size_t>(align), want.size()), want);
        EXPECT_EQ(got.substr(static_cast<size_t>(align) + want.size()),
                  std::string(got.size() - align - want.size(), '1'))
            << "padding";
      }
    }
  }
  EXPECT_GT(stuffed, 0) << "the copies met no stuffed byte";
  // To the marker: the last entry's bits up to the EOI, which the copy stops at.
  JpegBitWriter out = {};
  uint64_t at = ix->entries[total - 1].bit;
  EXPECT_EQ(jpeg_copy_bits(ix, &at, JPEG_BITS_TO_MARKER, &out), 1);
  EXPECT_EQ(at, (bytes.size() - 2) * 8);
  const std::string got = written_bits(out);
  const std::string want = file_bits(bytes, ix->entries[total - 1].bit, (bytes.size() - 2) * 8);
  EXPECT_EQ(got.size() + static_cast<size_t>(out.bits), want.size());
  EXPECT_EQ(got, want.substr(0, got.size())) << "the whole bytes of the copy";
  std::free(out.data);
  jpeg_index_free(ix);
  std::fclose(f);
}

// A row deep in a file without restart markers is reached by the index walk, not by
// decoding from the top, and the walk stops at the rows asked for.
TEST(JpegIndex, DeepRowIsReachedByTheWalkAlone) {
  TempDir dir;
  const Case c = make_case(dir, "deep", 300, 400, kLayouts[2], kRestarts[0], false, false);
  Source src = imgtest::open_source(c.path);
  ASSERT_TRUE(src);
  const uint8_t *row = image_source_fetch_row(src.get(), 200, 200, 201);
  ASSERT_NE(row, nullptr);
  expect_row(c, row, 200, 0, c.width);
  const JpegIndex *ix = src->jpeg->window->index;
  EXPECT_LT(ix->walked_mcus, static_cast<uint64_t>(ix->mcus_per_row) * ix->mcu_rows)
      << "the walk went to the bottom";
  EXPECT_FALSE(ix->entries[static_cast<size_t>(ix->mcu_rows - 1) * ix->per_row].valid);
  EXPECT_EQ(src->jpeg->lines_decoded, 0u);
  EXPECT_EQ(src->jpeg->lines_skipped, 0u);
}

// Old bundles carry, after SOI, the restart markers' offset table that mundoscope-prepare
// used to store (and no index). The viewer no longer reads it: whether it is true or
// forged in any way, the file reads as the plain JPEG it is, the markers found by a scan
// that goes from the marker above the rows asked for, never a walk from the top.
TEST(JpegIndex, AnOldMarkerTableIsIgnoredTrueOrForged) {
  using Offsets = std::vector<uint64_t>;
  struct Forge {
    const char *name;
    std::function<void(Offsets &, uint32_t &)> edit;
  };
  const Forge forges[] = {
      {"intact", [](Offsets &, uint32_t &) {}},
      {"an entry one byte off", [](Offsets &o, uint32_t &) { o[6] += 1; }},
      {"an entry at the marker 8 further on", [](Offsets &o, uint32_t &) { o[2] = o[10]; }},
      {"two entries swapped", [](Offsets &o, uint32_t &) { std::swap(o[4], o[5]); }},
      {"the last entry lost",
       [](Offsets &o, uint32_t &m) {
         o.pop_back();
         m -= 1;
       }},
      {"an entry inside the header", [](Offsets &o, uint32_t &) { o[0] = 2; }},
      {"an entry past the end", [](Offsets &o, uint32_t &) { o.back() = 1u << 30; }},
  };
  TempDir dir;
  for (const Forge &f : forges) {
    SCOPED_TRACE(f.name);
    Case c = make_case(dir, "table", 320, 200, kLayouts[2], kRestarts[1], false, false);
    std::string bytes = fixture::read_bytes(c.path);
    Offsets offsets = fixture::rst_marker_offsets(bytes);
    ASSERT_EQ(offsets.size(), 12u);  // 13 MCU rows, one interval each
    uint32_t markers = static_cast<uint32_t>(offsets.size());
    // The segment goes right after SOI: every offset moves by its size.
    const size_t seg_bytes = fixture::old_marker_table(20, markers, offsets).size();
    for (uint64_t &o : offsets) o += seg_bytes;
    f.edit(offsets, markers);
    bytes.insert(2, fixture::old_marker_table(20, markers, offsets));  // 320 px: 20 MCUs a row
    ASSERT_TRUE(fixture::write_bytes(c.path, bytes));
    c.ref = fixture::decode_jpeg(c.path, &c.width, &c.height);
    Source src = imgtest::open_source(c.path);
    ASSERT_TRUE(src);
    ASSERT_NE(src->jpeg->window, nullptr);
    const JpegIndex *ix = src->jpeg->window->index;
    for (int y : {c.height - 1, 100, 0, 150}) {
      const uint8_t *row = image_source_fetch_row(src.get(), y, 0, 0);
      ASSERT_NE(row, nullptr);
      expect_row(c, row, y, 0, c.width);
      image_source_finish_row(src.get(), y);
    }
    EXPECT_EQ(ix->stored_index_used, 0u);
    EXPECT_EQ(ix->known, ix->intervals);
    EXPECT_GT(ix->scanned_bytes, 0u);
    EXPECT_LT(ix->walked_mcus, static_cast<uint64_t>(ix->mcus_per_row) * ix->mcu_rows / 2)
        << "rows were walked from the top";
    EXPECT_EQ(src->jpeg->restarts, 0u);
    EXPECT_EQ(src->jpeg->lines_decoded, 0u);
  }
}

// Damaged entropy data: rows through the index above the damage, libjpeg's own reading
// below it; every row delivered equals the full decode of the damaged file, or is grey.
TEST(JpegIndex, DamagedDataFallsBackOrGrey) {
  TempDir dir;
  for (const Restart &r : {kRestarts[0], kRestarts[1], kRestarts[3]}) {
    for (int spot = 0; spot < 6; ++spot) {
      SCOPED_TRACE(std::string(r.name) + " spot " + std::to_string(spot));
      Case c = make_case(dir, "damaged", 240, 160, kLayouts[2], r, false, false);
      std::string bytes = fixture::read_bytes(c.path);
      ASSERT_GT(bytes.size(), 2000u);
      // Bytes well inside the entropy data, changed in ways libjpeg reads on through (a
      // made-up marker would end the reference decode).
      const size_t at = bytes.size() / 3 + static_cast<size_t>(spot) * bytes.size() / 10;
      if (spot % 3 == 0) bytes[at] = static_cast<char>(bytes[at] ^ 0x5A);
      if (spot % 3 == 1) bytes.resize(at);
      if (spot % 3 == 2) bytes.replace(at, 8, std::string(8, '\0'));
      ASSERT_TRUE(fixture::write_bytes(c.path, bytes));
      int w = 0, h = 0;
      c.ref = fixture::decode_jpeg(c.path, &w, &h);
      ASSERT_EQ(w, c.width);
      Source src = imgtest::open_source(c.path);
      ASSERT_TRUE(src);
      std::mt19937 rng(static_cast<unsigned>(spot));
      for (int pass = 0; pass < 2; ++pass) {
        for (int y = 0; y < c.height; ++y) {
          const int row = pass == 0 ? c.height - 1 - y : y;
          const uint8_t *got = image_source_fetch_row(src.get(), row, 0, 0);
          ASSERT_NE(got, nullptr);
          bool grey = true;
          for (int x = 0; x < c.width * 3; ++x) grey = grey && got[x] == IMAGE_GREY;
          if (!grey) expect_row(c, got, row, 0, c.width);
          image_source_finish_row(src.get(), row);
        }
      }
    }
  }
}

// The transcoder on its own: every window of a small file decodes, in its inner MCUs, to
// the full decode's pixels.
TEST(JpegIndex, TranscodedWindowsDecodeToTheFilesPixels) {
  TempDir dir;
  for (const Layout &l : kLayouts) {
    SCOPED_TRACE(l.name);
    const Case c = make_case(dir, "t", 90, 70, l, kRestarts[4], true, false);
    FILE *f = std::fopen(c.path.c_str(), "rb");
    ASSERT_TRUE(f);
    JpegIndex *ix = jpeg_index_open(fileno(f));
    ASSERT_NE(ix, nullptr);
    for (int r0 = 0; r0 < ix->mcu_rows; ++r0) {
      for (int r1 = r0 + 1; r1 <= ix->mcu_rows; ++r1) {
        for (int c0 = 0; c0 < ix->mcus_per_row; c0 += 2) {
          const int c1 = c0 + 3 < ix->mcus_per_row ? c0 + 3 : ix->mcus_per_row;
          JpegBitWriter out = {};
          int32_t fw = 0, fh = 0;
          ASSERT_TRUE(jpeg_transcode(ix, r0, r1, c0, c1, &out, &fw, &fh));
          const std::string p = dir.file("w.jpg");
          ASSERT_TRUE(fixture::write_bytes(p, std::string(reinterpret_cast<char *>(out.data), out.bytes)));
          std::free(out.data);
          int ww = 0, wh = 0;
          const std::vector<uint8_t> got = fixture::decode_jpeg(p, &ww, &wh);
          ASSERT_EQ(ww, fw);
          ASSERT_EQ(wh, fh);
          const int y0 = r0 > 0 ? ix->mcu_h : 0;
          const int y1 = r1 < ix->mcu_rows ? fh - ix->mcu_h : fh;
          const int x0 = c0 > 0 ? ix->mcu_w : 0;
          const int x1 = c1 < ix->mcus_per_row ? fw - ix->mcu_w : fw;
          for (int y = y0; y < y1 && x0 < x1; ++y) {
            const uint8_t *a = got.data() + (static_cast<size_t>(y) * fw + x0) * 3;
            const uint8_t *b =
                c.ref.data() + ((static_cast<size_t>(r0) * ix->mcu_h + y) * c.width + c0 * ix->mcu_w + x0) * 3;
            ASSERT_EQ(std::memcmp(a, b, static_cast<size_t>(x1 - x0) * 3), 0)
                << "rows " << r0 << ".." << r1 << " columns " << c0 << ".." << c1 << " row " << y;
          }
        }
      }
    }
    jpeg_index_free(ix);
    std::fclose(f);
  }
}

}  // namespace

namespace {

// The index cache in a folder of the test's own.
struct CacheHome {
  TempDir dir;
  std::string old;
  bool had = false;
  CacheHome() {
    const char *v = std::getenv("XDG_CACHE_HOME");
    had = v != nullptr;
    if (had) old = v;
    setenv("XDG_CACHE_HOME", dir.path.c_str(), 1);
  }
  ~CacheHome() {
    if (had) {
      setenv("XDG_CACHE_HOME", old.c_str(), 1);
    } else {
      unsetenv("XDG_CACHE_HOME");
    }
  }
  std::string only_file() const {
    std::string found;
    if (DIR *d = opendir((dir.path + "/mundoscope").c_str())) {
      while (struct dirent *e = readdir(d))
        if (std::strncmp(e->d_name, "idx-", 4) == 0) found = dir.path + "/mundoscope/" + e->d_name;
      closedir(d);
    }
    return found;
  }
};

// Reads the bottom row (and a few others) of a source and closes it, keeping its index.
void read_bottom(const Case &c, bool *from_cache, uint64_t *walked, uint32_t *dropped) {
  Source src = imgtest::open_source(c.path);
  ASSERT_TRUE(src);
  ASSERT_NE(src->jpeg->window, nullptr);
  src->jpeg->window->cache_min_mcus = 1;
  *from_cache = src->jpeg->window->index->from_cache;
  for (int y : {c.height - 1, c.height / 2, 3}) {
    const uint8_t *row = image_source_fetch_row(src.get(), y, 0, 0);
    ASSERT_NE(row, nullptr);
    expect_row(c, row, y, 0, c.width);
    image_source_finish_row(src.get(), y);
  }
  *walked = src->jpeg->window->index->walked_mcus;
  *dropped = src->jpeg->window->index->dropped;
  EXPECT_EQ(src->jpeg->restarts, 0u);
}

// A plain JPEG's walk is kept and used by the next source of the same file; a changed
// file, or forged entries, never give other pixels than the file's.
TEST(JpegIndexCache, AKeptIndexSparesTheWalkAndIsCheckedAsUsed) {
  CacheHome home;
  TempDir dir;
  for (int change = 0; change < 3; ++change) {
    SCOPED_TRACE(change == 0 ? "same file" : change == 1 ? "file rewritten" : "entries forged");
    Case c = make_case(dir, "cached", 400, 320, kLayouts[2], kRestarts[0], false, false);
    bool from_cache = true;
    uint64_t walked = 0;
    uint32_t dropped = 0;
    read_bottom(c, &from_cache, &walked, &dropped);
    EXPECT_FALSE(from_cache);
    const uint64_t first_walk = walked;
    EXPECT_GT(first_walk, 0u);
    const std::string kept = home.only_file();
    ASSERT_FALSE(kept.empty()) << "no index was kept";
    if (change == 1) {
      // Another picture under the same name: the kept index must not be used.
      fixture::JpegOptions o;
      o.quality = 80;
      ASSERT_TRUE(fixture::write_jpeg(c.path, c.width, c.height, smooth_rows(c.width), o));
      c.ref = fixture::decode_jpeg(c.path, &c.width, &c.height);
    }
    if (change == 2) {
      // Every known entry one bit further on: the first use must catch it.
      std::string bytes = fixture::read_bytes(kept);
      // No restart markers: the entries end the file.
      const size_t entries = static_cast<size_t>((320 + 15) / 16) * ((400 + 255) / 256);
      const size_t at = bytes.size() - entries * sizeof(JpegIndexEntry);
      for (size_t i = 0; i < entries; ++i) {
        JpegIndexEntry e;
        std::memcpy(&e, bytes.data() + at + i * sizeof e, sizeof e);
        if (e.valid && e.bit > 0) e.bit += 1;
        std::memcpy(&bytes[at + i * sizeof e], &e, sizeof e);
      }
      ASSERT_TRUE(fixture::write_bytes(kept, bytes));
    }
    read_bottom(c, &from_cache, &walked, &dropped);
    if (change == 0) {
      EXPECT_TRUE(from_cache);
      EXPECT_EQ(walked, 0u) << "the kept index was walked again";
    } else if (change == 1) {
      EXPECT_FALSE(from_cache);
    } else {
      EXPECT_TRUE(from_cache);
      EXPECT_GT(dropped, 0u);
    }
    std::remove(kept.c_str());
  }
}

// An index kept after reading only the upper part of a file with restart markers knows
// the markers down to there; the next source finds those below where the kept ones end,
// whatever the number of the last one kept, and every row is the file's.
TEST(JpegIndexCache, AKeptPartOfTheMarkersIsScannedOnFromItsEnd) {
  CacheHome home;
  TempDir dir;
  // 4:2:0, 400 x 480: a marker every MCU row, 30 intervals.
  // The first reads end with 9, 10 and 17 intervals known (a band reaches two MCU rows
  // below its last row).
  for (int depth : {90, 100, 215}) {
    SCOPED_TRACE("first read at row " + std::to_string(depth));
    Case c = make_case(dir, "kept-part", 400, 480, kLayouts[2], kRestarts[1], false, false);
    {
      Source src = imgtest::open_source(c.path);
      ASSERT_TRUE(src);
      ASSERT_NE(src->jpeg->window, nullptr);
      src->jpeg->window->cache_min_mcus = 0;  // whole rows from interval starts walk nothing
      const uint8_t *row = image_source_fetch_row(src.get(), depth, depth, depth + 1);
      ASSERT_NE(row, nullptr);
      expect_row(c, row, depth, 0, c.width);
      image_source_finish_row(src.get(), depth);
      ASSERT_LT(src->jpeg->window->index->known, src->jpeg->window->index->intervals);
    }
    Source src = imgtest::open_source(c.path);
    ASSERT_TRUE(src);
    ASSERT_TRUE(src->jpeg->window->index->from_cache);
    for (int y : {c.height - 1, depth + 40, 0}) {
      const uint8_t *row = image_source_fetch_row(src.get(), y, y, y + 1);
      ASSERT_NE(row, nullptr);
      expect_row(c, row, y, 0, c.width);
      image_source_finish_row(src.get(), y);
    }
    EXPECT_EQ(src->jpeg->lines_decoded, 0u);
    std::remove(home.only_file().c_str());
  }
}

// A cache folder that cannot be made costs nothing but the walk.
TEST(JpegIndexCache, AnUnwritableCacheIsNotNeeded) {
  TempDir dir;
  const std::string blocker = dir.file("not-a-folder");
  ASSERT_TRUE(fixture::write_bytes(blocker, "x"));
  setenv("XDG_CACHE_HOME", blocker.c_str(), 1);
  const Case c = make_case(dir, "nocache", 300, 200, kLayouts[0], kRestarts[0], false, false);
  for (int round = 0; round < 2; ++round) {
    bool from_cache = true;
    uint64_t walked = 0;
    uint32_t dropped = 0;
    read_bottom(c, &from_cache, &walked, &dropped);
    EXPECT_FALSE(from_cache);
    EXPECT_GT(walked, 0u);
  }
  unsetenv("XDG_CACHE_HOME");
}

}  // namespace

namespace {

// The file's index as mundoscope-prepare stores it, made from a walk of `index_of` (with
// `forge` applied to its entries) and inserted after SOI of `into`.
bool store_index(const std::string &index_of, const std::string &into,
                 const std::function<void(JpegIndex *)> &forge) {
  FILE *f = std::fopen(index_of.c_str(), "rb");
  if (!f) return false;
  JpegIndex *ix = jpeg_index_open(fileno(f));
  bool ok = ix && jpeg_index_walk_all(ix);
  std::string segments;
  if (ok && forge) forge(ix);
  ok = ok && jpeg_index_segments(ix, &segments);
  jpeg_index_free(ix);
  std::fclose(f);
  std::string bytes = fixture::read_bytes(into);
  bytes.insert(2, segments);
  return ok && fixture::write_bytes(into, bytes);
}

// An index stored in the file serves every row and window with no walk from the top; one
// that does not belong to the file (another picture's, or forged entries the checks can
// see) is refused at open or dropped at first use, and the pixels stay the file's.
TEST(JpegIndexStore, AStoredIndexIsUsedOnlyAsItChecksOut) {
  TempDir dir;
  struct Forgery {
    const char *name;
    std::function<void(JpegIndex *)> forge;
    bool other_picture;
    bool sound;  // the index belongs to the file
  };
  const Forgery forgeries[] = {
      {"the file's own", nullptr, false, true},
      {"every entry one bit on",
       [](JpegIndex *ix) {
         for (int32_t i = 1; i < ix->mcu_rows * ix->per_row; ++i) ix->entries[i].bit += 1;
       },
       false, false},
      {"a predictor changed", [](JpegIndex *ix) { ix->entries[ix->per_row * 3 + 1].dc[0] += 5; }, false, false},
      {"the last entry past the data's end",
       [](JpegIndex *ix) { ix->entries[ix->mcu_rows * ix->per_row - 1].bit = uint64_t(ix->file_size) * 8 + 8; },
       false, false},
      {"another picture's", nullptr, true, false},
  };
  for (const Restart &r : {kRestarts[0], kRestarts[1], kRestarts[3]}) {
    for (const Forgery &fg : forgeries) {
      // Predictors are reset by markers every 3 MCUs: a changed one is then beyond the check.
      if (r.mcus && fg.forge && !fg.sound && std::string(fg.name) == "a predictor changed") continue;
      SCOPED_TRACE(std::string(r.name) + ", " + fg.name);
      Case c = make_case(dir, "stored", 700, 180, kLayouts[2], r, false, false);
      const std::string donor = dir.file("donor.jpg");
      if (fg.other_picture) {
        fixture::JpegOptions o;
        o.restart_rows = r.rows;
        o.restart_mcus = r.mcus;
        ASSERT_TRUE(fixture::write_jpeg(donor, c.width, c.height, smooth_rows(c.width), o));
      }
      ASSERT_TRUE(store_index(fg.other_picture ? donor : c.path, c.path, fg.forge));
      Source src = imgtest::open_source(c.path);
      ASSERT_TRUE(src);
      ASSERT_NE(src->jpeg->window, nullptr);
      const JpegIndex *ix = src->jpeg->window->index;
      std::mt19937 rng(7);
      for (int y = c.height - 1; y >= 0; y -= 7) {
        const uint8_t *row = image_source_fetch_row(src.get(), y, 0, 0);
        ASSERT_NE(row, nullptr);
        expect_row(c, row, y, 0, c.width);
        image_source_finish_row(src.get(), y);
        if (fg.sound && y == c.height - 1) {
          EXPECT_EQ(ix->walked_mcus, 0u) << "walked from the top";
        }
      }
      src->soft_limit = static_cast<uint32_t>(src->row_bytes) * 6;
      src->hard_limit = static_cast<uint32_t>(src->row_bytes) * 12;
      for (int i = 0; i < 12; ++i) {
        src->pos_x = std::uniform_int_distribution<int>(0, c.width - 100)(rng);
        src->pos_y = std::uniform_int_distribution<int>(0, c.height - 20)(rng);
        const uint8_t *out = image_source_sample(src.get(), 100, 20, 1);
        ASSERT_NE(out, nullptr);
        for (int y = 0; y < 20; ++y) {
          std::vector<uint8_t> row(static_cast<size_t>(c.width) * 3, 0);
          std::memcpy(row.data() + src->pos_x * 3, out + static_cast<size_t>(y) * 100 * 3, 100 * 3);
          expect_row(c, row.data(), src->pos_y + y, src->pos_x, src->pos_x + 100);
        }
      }
      if (fg.sound) {
        EXPECT_EQ(ix->stored_index_used, 1u);
        EXPECT_EQ(ix->dropped, 0u);
        EXPECT_EQ(src->jpeg->restarts, 0u);
      } else {
        // Stored entries are read as their rows are first needed, and bands of whole rows
        // need none below their first: the last one is asked for here.
        jpeg_index_reach(src->jpeg->window->index, ix->mcu_rows - 1, ix->mcus_per_row - 1);
        EXPECT_TRUE(ix->stored_index_used == 0 || ix->dropped > 0) << "a wrong index was kept";
      }
    }
  }
}

// Stored entries are checked as their rows are read: a window whose walk ends on the next
// row, stored broken there, has no entry left to land on once the index is dropped for it.
// Its band, begun from an entry the walk could not check, must not be used.
TEST(JpegIndexStore, ABandWhoseLandingRowIsStoredBrokenIsNotUsed) {
  TempDir dir;
  Case c = make_case(dir, "landing", 700, 180, kLayouts[2], kRestarts[0], false, false);
  // Row 3's last entry (MCU 32, column 512) is row 2's, a sound place to walk from but the
  // wrong one; row 4's first entry lies past the data's end.
  ASSERT_TRUE(store_index(c.path, c.path, [](JpegIndex *ix) {
    ix->entries[3 * ix->per_row + ix->per_row - 1] = ix->entries[2 * ix->per_row + ix->per_row - 1];
    ix->entries[4 * ix->per_row].bit = uint64_t(ix->file_size) * 8 + 8;
  }));
  Source src = imgtest::open_source(c.path);
  ASSERT_TRUE(src);
  ASSERT_NE(src->jpeg->window, nullptr);
  EXPECT_EQ(src->jpeg->window->index->stored_index_used, 1u);
  // Columns 600-700 of rows 50-59: the band starts at row 3's last entry and runs to the
  // image's right edge, so its walk ends on row 4's first entry.
  src->pos_x = 600;
  src->pos_y = 50;
  const uint8_t *out = image_source_sample(src.get(), 100, 10, 1);
  ASSERT_NE(out, nullptr);
  for (int y = 0; y < 10; ++y) {
    std::vector<uint8_t> row(static_cast<size_t>(c.width) * 3, 0);
    std::memcpy(row.data() + 600 * 3, out + static_cast<size_t>(y) * 100 * 3, 100 * 3);
    expect_row(c, row.data(), 50 + y, 600, 700);
  }
  EXPECT_GT(src->jpeg->window->index->dropped, 0u);
}

}  // namespace

namespace {

// A walk that starts a byte or a few before the part of the file the index holds in memory
// (its chunk, placed by earlier reads) reads the file's bits, not the bytes before the
// chunk: every hop from an entry to the next gives what a walk from the top gives.
TEST(JpegIndex, AWalkStartingJustBeforeTheHeldChunkReadsTheFile) {
  TempDir dir;
  const Case c = make_case(dir, "chunk", 1500, 200, kLayouts[2], kRestarts[0], false, false);
  FILE *f = std::fopen(c.path.c_str(), "rb");
  ASSERT_TRUE(f);
  JpegIndex *ref = jpeg_index_open(fileno(f));
  ASSERT_NE(ref, nullptr);
  ASSERT_TRUE(jpeg_index_walk_all(ref));
  JpegIndex *ix = jpeg_index_open(fileno(f));
  ASSERT_NE(ix, nullptr);
  const int32_t total = ref->mcu_rows * ref->per_row;
  for (int32_t i = 0; i + 1 < total; i += 3) {
    if ((i + 1) % ref->per_row == 0) continue;  // the next entry is in the next row
    const JpegIndexEntry &e = ref->entries[i], &next = ref->entries[i + 1];
    for (int64_t before = 1; before <= 7; before += 3) {
      SCOPED_TRACE("entry " + std::to_string(i) + ", " + std::to_string(before) + " bytes before the chunk");
      // The chunk as an earlier read would leave it: from just after the entry's byte.
      const int64_t at = static_cast<int64_t>(e.bit / 8) + before;
      const ssize_t got = pread(fileno(f), ix->chunk, 4096, at);
      ASSERT_GT(got, 8);
      ix->chunk_at = at;
      ix->chunk_bytes = static_cast<size_t>(got);
      JpegBitReader br;
      jpeg_bits_start(&br, ix, e.bit);
      int32_t dc[JPEG_INDEX_MAX_COMPONENTS] = {e.dc[0], e.dc[1], e.dc[2]};
      for (int32_t k = 0; k < ref->step; ++k) ASSERT_TRUE(jpeg_walk_mcu(&br, dc, nullptr, nullptr, nullptr));
      EXPECT_EQ(jpeg_bits_position(&br), next.bit);
      for (int k = 0; k < ref->components; ++k) EXPECT_EQ(dc[k], next.dc[k]) << "component " << k;
    }
  }
  jpeg_index_free(ix);
  jpeg_index_free(ref);
  std::fclose(f);
}

}  // namespace
