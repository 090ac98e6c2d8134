// The header walk against libjpeg's own reading of the same header (jpeg_read_header, its
// warnings fatal, as the data tool read headers before): files of every layout the
// writer makes, and hand-damaged headers. The walk must accept exactly what libjpeg
// accepts and read the same frame, restart interval and scan layout.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <unistd.h>

#include <csetjmp>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include <jpeglib.h>

#include "image_test_util.h"
#include "jpeg_header.h"
#include "jpeg_index.h"
#include "jpeg_trap.h"

using imgtest::TempDir;

namespace {

struct Read {
  bool ok = false;
  int width = 0, height = 0, components = 0, max_h = 0, max_v = 0;
  unsigned restart_interval = 0;
  bool progressive = false, arithmetic = false, multiple_scans = false;
};

// Kept apart so that the setjmp frame holds nothing but pointers to the heap.
bool libjpeg_read(jpeg_decompress_struct *cinfo, JpegTrap *trap, FILE *f) {
  if (setjmp(trap->jump)) return false;
  jpeg_create_decompress(cinfo);
  jpeg_stdio_src(cinfo, f);
  jpeg_read_header(cinfo, TRUE);
  return true;
}

// Opens the file itself and reports ok only when jpeg_read_header returns without the trap jumping
// out; the flags ask for warnings to count as errors, so a header libjpeg merely warns about is
// refused here. The other fields stay zero on refusal.
Read by_libjpeg(const std::string &path) {
  Read r;
  FILE *f = std::fopen(path.c_str(), "rb");
  if (!f) return r;
  // Both are zeroed heap blocks, and the teardown below runs whether libjpeg_read returned
  // normally or through the jump.
  JpegTrap *trap = static_cast<JpegTrap *>(std::calloc(1, sizeof(JpegTrap)));
  jpeg_decompress_struct *cinfo =
      static_cast<jpeg_decompress_struct *>(std::calloc(1, sizeof(jpeg_decompress_struct)));
  cinfo->err = jpeg_trap_init(trap, JPEG_TRAP_WARNING_FATAL | JPEG_TRAP_QUIET, nullptr, 0);
  if (libjpeg_read(cinfo, trap, f)) {
    r.ok = true;
    r.width = static_cast<int>(cinfo->image_width);
    r.height = static_cast<int>(cinfo->image_height);
    r.components = cinfo->num_components;
    r.max_h = cinfo->max_h_samp_factor;
    r.max_v = cinfo->max_v_samp_factor;
    r.restart_interval = cinfo->restart_interval;
    // progressive_mode and arith_code are the header's SOF kind as libjpeg read it;
    // jpeg_has_multiple_scans is libjpeg's own answer for progressive or multi-scan files.
    r.progressive = cinfo->progressive_mode;
    r.arithmetic = cinfo->arith_code;
    r.multiple_scans = jpeg_has_multiple_scans(cinfo);
  }
  jpeg_destroy_decompress(cinfo);
  std::free(cinfo);
  std::free(trap);
  std::fclose(f);
  return r;
}

// The visitor records each segment's marker code, in the order handed on, into `codes` and returns
// true every time; the header fields are copied only when the walk accepted the file.
Read by_walk(const std::string &path, std::vector<int> *codes) {
  Read r;
  const int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return r;
  JpegHeader h;
  auto visit = [](void *ctx, const JpegHeader *, const JpegHeaderSegment *s) {
    static_cast<std::vector<int> *>(ctx)->push_back(s->code);
    return true;
  };
  r.ok = jpeg_header_read(fd, &h, visit, codes);
  close(fd);
  if (!r.ok) return r;
  r.width = h.width;
  r.height = h.height;
  r.components = h.components;
  r.max_h = h.max_h;
  r.max_v = h.max_v;
  r.restart_interval = h.restart_interval;
  r.progressive = h.progressive;
  r.arithmetic = h.arithmetic;
  r.multiple_scans = jpeg_header_multiple_scans(&h);
  return r;
}

// The acceptance verdicts must agree before anything else is compared; when both refuse, there is
// nothing further to check.
void expect_same(const std::string &path) {
  const Read want = by_libjpeg(path);
  std::vector<int> codes;
  const Read got = by_walk(path, &codes);
  ASSERT_EQ(got.ok, want.ok);
  if (!want.ok) return;
  EXPECT_EQ(got.width, want.width);
  EXPECT_EQ(got.height, want.height);
  EXPECT_EQ(got.components, want.components);
  EXPECT_EQ(got.max_h, want.max_h);
  EXPECT_EQ(got.max_v, want.max_v);
  EXPECT_EQ(got.restart_interval, want.restart_interval);
  EXPECT_EQ(got.progressive, want.progressive);
  EXPECT_EQ(got.arithmetic, want.arithmetic);
  EXPECT_EQ(got.multiple_scans, want.multiple_scans);
  ASSERT_FALSE(codes.empty());
  EXPECT_EQ(codes.back(), 0xDA);  // every segment handed on, SOS last
}

// Offset of the first segment with this marker code, from SOI on; npos when none.
size_t find_segment(const std::string &b, int code) {
  size_t at = 2;
  while (at + 4 <= b.size() && static_cast<uint8_t>(b[at]) == 0xFF) {
    if (static_cast<uint8_t>(b[at + 1]) == code) return at;
    if (static_cast<uint8_t>(b[at + 1]) == 0xDA) break;
    at += 2 + (static_cast<uint8_t>(b[at + 2]) << 8 | static_cast<uint8_t>(b[at + 3]));
  }
  return std::string::npos;
}

std::string segment(const std::string &b, int code) {
  const size_t at = find_segment(b, code);
  // Marker plus length field plus payload: a three-component SOF has length 17, so 19 bytes are
  // taken.
  const size_t n = 2 + (static_cast<uint8_t>(b[at + 2]) << 8 | static_cast<uint8_t>(b[at + 3]));
  return b.substr(at, n);
}

}  // namespace

// Each case edits default writer options. Checking libjpeg's verdict first keeps a case from
// passing only because both readers refused.
TEST(JpegHeader, ReadsWhatLibjpegReadsFromEveryLayoutTheWriterMakes) {
  struct Case {
    const char *name;
    std::function<void(fixture::JpegOptions &)> set;
  };
  const Case cases[] = {
      {"4:2:0", [](fixture::JpegOptions &) {}},
      {"4:2:2 with a marker every MCU row", [](fixture::JpegOptions &o) { o.luma_v = 1; o.restart_rows = 1; }},
      {"4:4:4, optimised tables", [](fixture::JpegOptions &o) { o.luma_h = o.luma_v = 1; o.optimize = true; }},
      {"markers every 3 MCUs", [](fixture::JpegOptions &o) { o.restart_mcus = 3; }},
      {"greyscale", [](fixture::JpegOptions &o) { o.components = 1; }},
      {"CMYK", [](fixture::JpegOptions &o) { o.components = 4; }},
      {"progressive", [](fixture::JpegOptions &o) { o.progressive = true; }},
      {"a scan per component", [](fixture::JpegOptions &o) { o.scan_per_component = true; }},
      {"arithmetic", [](fixture::JpegOptions &o) { o.arithmetic = true; }},
      {"arithmetic progressive", [](fixture::JpegOptions &o) { o.arithmetic = o.progressive = true; }},
  };
  TempDir dir;
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    fixture::JpegOptions o;
    c.set(o);
    const std::string path = dir.file("layout.jpg");
    // 77 x 41 is not a multiple of any MCU size, so every layout has partial MCUs on the right and
    // bottom.
    ASSERT_TRUE(fixture::write_jpeg(path, 77, 41, fixture::pattern_rows(77), o));
    ASSERT_TRUE(by_libjpeg(path).ok);
    expect_same(path);
  }
}

// Damaged and hostile headers: refused by both, or (fill bytes, standalone markers,
// unknown APPn) read by both alike.
TEST(JpegHeader, RefusesWhatLibjpegRefuses) {
  // One row-restart base gives a DRI segment. Offsets come from the untouched base; edits at or
  // before an offset shift it only in their own copy.
  TempDir dir;
  fixture::JpegOptions o;
  o.restart_rows = 1;
  const std::string base_path = dir.file("base.jpg");
  ASSERT_TRUE(fixture::write_jpeg(base_path, 64, 48, fixture::pattern_rows(64), o));
  const std::string base = fixture::read_bytes(base_path);
  const size_t sof = find_segment(base, 0xC0), sos = find_segment(base, 0xDA), dri = find_segment(base, 0xDD);
  const size_t dht = find_segment(base, 0xC4);
  ASSERT_NE(sof, std::string::npos);
  ASSERT_NE(sos, std::string::npos);
  ASSERT_NE(dri, std::string::npos);
  ASSERT_NE(dht, std::string::npos);
  struct Case {
    const char *name;
    std::function<void(std::string &)> edit;
  };
  // Offsets follow the standard segment layout. From SOF: +4 precision, +5/+6 height, +7/+8 width,
  // +9 component count, +11 the first component's sampling byte (H in the high nibble, so 0x51 is
  // H 5, V 1). From SOS: +4 component count, +5/+6 first id and table byte, +7 the next id, +12 Se
  // for three components. DHT+4 is class and id. In DRI, length 5 plus one inserted byte makes a
  // 3-byte payload.
  const Case cases[] = {
      {"intact", [](std::string &) {}},
      {"cut inside the header", [&](std::string &b) { b.resize(sos + 3); }},
      {"cut right after SOS", [&](std::string &b) { b.resize(sos + 2 + 12); }},
      {"12-bit samples", [&](std::string &b) { b[sof + 4] = 12; }},
      {"height 0", [&](std::string &b) { b[sof + 5] = 0; b[sof + 6] = 0; }},
      {"width 65535", [&](std::string &b) { b[sof + 7] = '\xFF'; b[sof + 8] = '\xFF'; }},
      {"sampling factor 5", [&](std::string &b) { b[sof + 11] = 0x51; }},
      {"sampling factor 0", [&](std::string &b) { b[sof + 11] = 0x02; }},
      {"16 blocks of luma in an MCU", [&](std::string &b) { b[sof + 11] = 0x44; }},
      {"a component count the length denies", [&](std::string &b) { b[sof + 9] = 4; }},
      {"lossless frame", [&](std::string &b) { b[sof + 1] = '\xC3'; }},
      {"a second frame", [&](std::string &b) { b.insert(sos, segment(b, 0xC0)); }},
      {"a scan before the frame", [&](std::string &b) { b.insert(sof, segment(b, 0xDA)); }},
      {"a scan of an unknown component", [&](std::string &b) { b[sos + 5] = 9; }},
      {"a scan with one component twice", [&](std::string &b) { b[sos + 7] = b[sos + 5]; }},
      {"a scan table id 4", [&](std::string &b) { b[sos + 6] = 0x40; }},
      {"a sequential scan ending at coefficient 62", [&](std::string &b) { b[sos + 2 + 2 + 1 + 6 + 1] = 62; }},
      {"a Huffman table id 5", [&](std::string &b) { b[dht + 4] = static_cast<char>((b[dht + 4] & 0xF0) | 5); }},
      {"a restart segment of 3 bytes", [&](std::string &b) { b[dri + 3] = 5; b.insert(dri + 6, 1, '\0'); }},
      {"a stray byte before the frame", [&](std::string &b) { b.insert(sof, 1, '\0'); }},
      {"fill bytes before the frame", [&](std::string &b) { b.insert(sof, "\xFF\xFF\xFF", 3); }},
      {"a standalone marker before the frame", [&](std::string &b) { b.insert(sof, "\xFF\xD3", 2); }},
      {"EOI before the frame", [&](std::string &b) { b.insert(sof, "\xFF\xD9", 2); }},
      {"a second SOI", [&](std::string &b) { b.insert(sof, "\xFF\xD8", 2); }},
      {"a reserved marker", [&](std::string &b) { b.insert(sof, std::string("\xFF\x02\x00\x04\x00\x00", 6)); }},
      {"an unknown APP15 and a comment",
       [&](std::string &b) { b.insert(sof, std::string("\xFF\xEF\x00\x04zz\xFF\xFE\x00\x03!", 11)); }},
      {"a segment length of 1", [&](std::string &b) { b[dri + 2] = 0; b[dri + 3] = 1; }},
      {"not a JPEG", [](std::string &b) { b[1] = '\xD9'; }},
  };
  // Every case starts again from a fresh copy of the base and overwrites the same file.
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    std::string bytes = base;
    c.edit(bytes);
    const std::string path = dir.file("hostile.jpg");
    ASSERT_TRUE(fixture::write_bytes(path, bytes));
    expect_same(path);
  }
}

// What libjpeg reads but the index cannot walk gets no index (the rows then go to libjpeg):
// the checks jpeg_read_header leaves to the decoder are the index's own.
TEST(JpegHeader, TheIndexTakesOnlyHeadersItCanWalk) {
  // Default options give no restart markers. In each case the header walk must still accept the
  // file, so only the index's own checks decide whether an index is made.
  TempDir dir;
  fixture::JpegOptions o;
  const std::string base_path = dir.file("base.jpg");
  ASSERT_TRUE(fixture::write_jpeg(base_path, 64, 48, fixture::pattern_rows(64), o));
  const std::string base = fixture::read_bytes(base_path);
  const size_t sof = find_segment(base, 0xC0), sos = find_segment(base, 0xDA);
  struct Case {
    const char *name;
    std::function<void(std::string &)> edit;
    bool indexed;
  };
  // With three components, sos+12 is Se and sos+13 the Ah/Al byte, so 0x01 sets Al 1. Cutting at
  // sos+14 keeps the SOS marker and its 12-byte segment and drops every entropy byte.
  const Case cases[] = {
      {"intact", [](std::string &) {}, true},
      {"16 blocks of luma in an MCU", [&](std::string &b) { b[sof + 11] = 0x44; }, false},
      {"a scan table id 4", [&](std::string &b) { b[sos + 6] = 0x40; }, false},
      {"a sequential scan ending at coefficient 62", [&](std::string &b) { b[sos + 12] = 62; }, false},
      {"successive approximation", [&](std::string &b) { b[sos + 13] = 0x01; }, false},
      {"no entropy data", [&](std::string &b) { b.resize(sos + 14); }, false},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    std::string bytes = base;
    c.edit(bytes);
    const std::string path = dir.file("index.jpg");
    ASSERT_TRUE(fixture::write_bytes(path, bytes));
    std::vector<int> codes;
    ASSERT_TRUE(by_walk(path, &codes).ok);
    const int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
    ASSERT_GE(fd, 0);
    // A null index means the file was refused for indexing; each case expects exactly its
    // `indexed` verdict.
    JpegIndex *ix = jpeg_index_open(fd);
    EXPECT_EQ(ix != nullptr, c.indexed);
    jpeg_index_free(ix);
    close(fd);
  }
}
