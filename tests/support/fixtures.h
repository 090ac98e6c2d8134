// Small image files written by the tests themselves, with libtiff and libjpeg.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

namespace fixture {

// Fills one row of `width` pixels (3 bytes each for colour, 1 for grey, 4 for CMYK).
using RowFn = std::function<void(int y, uint8_t *row)>;

// A deterministic, position-dependent RGB pattern: every pixel differs from its neighbours,
// so a wrong row or column shows.
uint8_t pattern_sample(int x, int y, int channel);
RowFn pattern_rows(int width);
std::vector<uint8_t> pattern_image(int width, int height);
RowFn flat_rows(int width, uint8_t r, uint8_t g, uint8_t b);

struct JpegOptions {
  int quality = 95;
  int components = 3;        // 1 greyscale, 3 RGB, 4 CMYK
  int restart_rows = 0;      // restart marker every N MCU rows, 0 for none
  bool progressive = false;  // progressive scans instead of one baseline scan
  bool scan_per_component = false;  // sequential, but each component in a scan of its own
  bool arithmetic = false;   // arithmetic coding instead of Huffman
  int luma_h = 2, luma_v = 2;  // luma sampling factors: 2 x 2 is 4:2:0, 2 x 1 4:2:2, 1 x 1 4:4:4
  int restart_mcus = 0;      // restart marker every N MCUs (wins over restart_rows), 0 for none
  bool optimize = false;     // Huffman tables made for the image, which lack unused codes
};
// Streams the rows through libjpeg, so large images never sit in memory. Returns false on failure.
bool write_jpeg(const std::string &path, int width, int height, const RowFn &rows,
                const JpegOptions &opt = JpegOptions());

struct TiffOptions {
  int bits_per_sample = 8;
  int samples_per_pixel = 3;
  int photometric = 2;       // PHOTOMETRIC_RGB
  int planar = 1;            // PLANARCONFIG_CONTIG
  int compression = 1;       // COMPRESSION_NONE
  int rows_per_strip = 16;
  bool big_endian = false;   // "MM" instead of "II"
  bool colormap = false;     // with PHOTOMETRIC_PALETTE: write a grey-ramp ColorMap
  int tile = 0;              // tiles this many pixels wide (a multiple of 16) instead of strips
  int tile_height = 0;       // their height when not `tile` (a multiple of 16)
  bool bigtiff = false;      // BigTIFF: 64-bit offsets
  int predictor = 1;         // PREDICTOR_NONE; 2 for horizontal differencing
  // With COMPRESSION_JPEG and PHOTOMETRIC_YCBCR, libtiff converts the RGB rows to YCbCr
  // (JPEGCOLORMODE_RGB); `jpeg_quality` 1 to 100.
  int jpeg_quality = 90;
};
// Options for a strip TIFF of the given sample layout, the rest as by default.
TiffOptions tiff_layout(int bits, int samples_per_pixel, int photometric, int planar = 1);
// Writes 8-bit samples from `rows` (16-bit files get each sample scaled up).
bool write_tiff(const std::string &path, int width, int height, const RowFn &rows,
                const TiffOptions &opt = TiffOptions());

// A little-endian classic TIFF built byte by byte, for headers libtiff would not write
// (sizes, counts and offsets that lie). Starts with "II*\0"; the caller adds the rest.
struct RawTiff {
  std::string bytes = std::string("II*\0", 4);
  void u16(uint32_t v);
  void u32(uint32_t v);
  // One IFD entry; a single SHORT sits in the first half of the value field.
  void entry(uint16_t tag, uint16_t type, uint32_t count, uint32_t value);

  // Where begin_rgb puts the image data.
  static constexpr uint32_t kDataAt = 8;
  // The start of a file of one 8-bit RGB image: `data_len` bytes of data (all 0x10) at
  // kDataAt, then an IFD of `entries` entries whose first five this writes (ImageWidth,
  // ImageLength, BitsPerSample, Compression none, PhotometricInterpretation RGB). The
  // caller adds the others in tag order, then calls end_rgb. Returns the offset of the
  // first byte after the IFD and the 8, 8, 8 of BitsPerSample.
  uint32_t begin_rgb(uint32_t width, uint32_t height, uint32_t data_len, uint16_t entries);
  // Ends the IFD (no next one) and writes BitsPerSample's values.
  void end_rgb();
};

// Makes a written TIFF lie about its strips: every StripByteCounts entry becomes
// `bytes(real)` (for instance half the real count, or more than the file holds), as a
// damaged or hostile file carries it. Classic TIFF of either byte order. False on failure.
bool set_tiff_strip_byte_counts(const std::string &path,
                                const std::function<uint64_t(uint64_t real)> &bytes);

// Decodes a whole JPEG with libjpeg in one plain pass: the reference for row-store tests.
std::vector<uint8_t> decode_jpeg(const std::string &path, int *width, int *height);

// File offsets of the 0xFF bytes of the RST markers in a JPEG's entropy data, in order.
std::vector<uint64_t> rst_marker_offsets(const std::string &jpeg);

// The APP9 segment (marker and length included) of the restart-marker offset table that
// mundoscope-prepare used to store after SOI: "MUNDOSCOPE-RST" with its zero, version 1,
// the restart interval in MCUs, the markers of the scan, the first entry and the entries
// held, then each offset, all big-endian (4 bytes, offsets 8). Old bundles carry it; the
// viewer must read them as plain JPEGs.
std::string old_marker_table(uint32_t interval_mcus, uint32_t markers, const std::vector<uint64_t> &offsets);

bool write_bytes(const std::string &path, const std::string &bytes);
// The whole file; empty when it cannot be read.
std::string read_bytes(const std::string &path);

// A fresh directory under TMPDIR (or /tmp), removed by the caller if it wants.
std::string make_temp_dir(const std::string &tag);
void remove_tree(const std::string &path);

}  // namespace fixture
