/*
 * Builds the image files and byte-level fixtures the tests read. Row callbacks such as
 * pattern_rows and flat_rows produce RGB rows on demand. write_jpeg and write_tiff pull those rows
 * one at a time and repack them into each file's sample layout. decode_jpeg gives a plain libjpeg
 * decode to compare against. RawTiff, set_tiff_strip_byte_counts, rst_marker_offsets and
 * old_marker_table work on raw bytes to build headers the libraries would not write, and the
 * remaining helpers handle whole files and temporary directories.
 */
#include "fixtures.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>

#include <jpeglib.h>
#include <tiffio.h>

namespace fixture {

// Each channel weights x and y differently, and & 0xFF wraps large coordinates into a byte; for x
// 2, y 1 the three samples are 17, 57 and 7.
uint8_t pattern_sample(int x, int y, int channel) {
  switch (channel) {
    case 0: return static_cast<uint8_t>((x * 7 + y * 3) & 0xFF);
    case 1: return static_cast<uint8_t>((x * 3 + y * 11 + 40) & 0xFF);
    default: return static_cast<uint8_t>((x ^ (y * 5)) & 0xFF);
  }
}

// The lambda captures width by value, so it outlives this call; the caller's row must hold width *
// 3 bytes.
RowFn pattern_rows(int width) {
  return [width](int y, uint8_t *row) {
    for (int x = 0; x < width; ++x)
      for (int c = 0; c < 3; ++c) row[x * 3 + c] = pattern_sample(x, y, c);
  };
}

// Filled through pattern_rows, so it matches byte for byte any file written from those rows.
std::vector<uint8_t> pattern_image(int width, int height) {
  std::vector<uint8_t> img(static_cast<size_t>(width) * height * 3);
  RowFn fn = pattern_rows(width);
  for (int y = 0; y < height; ++y) fn(y, img.data() + static_cast<size_t>(y) * width * 3);
  return img;
}

RowFn flat_rows(int width, uint8_t r, uint8_t g, uint8_t b) {
  return [=](int, uint8_t *row) {
    for (int x = 0; x < width; ++x) {
      row[x * 3] = r;
      row[x * 3 + 1] = g;
      row[x * 3 + 2] = b;
    }
  };
}

bool write_jpeg(const std::string &path, int width, int height, const RowFn &rows,
                const JpegOptions &opt) {
  // Only a failed fopen or fclose returns false; a fatal libjpeg error goes to the standard
  // handler from jpeg_std_error, which ends the process.
  FILE *f = std::fopen(path.c_str(), "wb");
  if (!f) return false;
  jpeg_compress_struct cinfo;
  jpeg_error_mgr jerr;
  cinfo.err = jpeg_std_error(&jerr);
  jpeg_create_compress(&cinfo);
  jpeg_stdio_dest(&cinfo, f);
  cinfo.image_width = static_cast<JDIMENSION>(width);
  cinfo.image_height = static_cast<JDIMENSION>(height);
  cinfo.input_components = opt.components;
  cinfo.in_color_space = opt.components == 1 ? JCS_GRAYSCALE
                         : opt.components == 4 ? JCS_CMYK
                                               : JCS_RGB;
  // jpeg_set_defaults resets quality, sampling and coding choices, so every setting below must
  // come after it.
  jpeg_set_defaults(&cinfo);
  jpeg_set_quality(&cinfo, opt.quality, TRUE);
  cinfo.restart_in_rows = opt.restart_rows;
  if (opt.restart_mcus > 0) cinfo.restart_interval = static_cast<unsigned>(opt.restart_mcus);
  cinfo.optimize_coding = opt.optimize;
  // Only 3-component images get these luma factors; chroma keeps the default 1 x 1, so 2 x 2 gives
  // 4:2:0.
  if (opt.components == 3) {
    cinfo.comp_info[0].h_samp_factor = opt.luma_h;
    cinfo.comp_info[0].v_samp_factor = opt.luma_v;
  }
  if (opt.progressive) jpeg_simple_progression(&cinfo);
  cinfo.arith_code = opt.arithmetic;
  // Zeroed entries leave Ss, Ah and Al at 0, so each entry with Se 63 is a full sequential scan of
  // one component; four slots cover CMYK. When progressive is also set, this replaces the script
  // jpeg_simple_progression installed.
  jpeg_scan_info scans[4] = {};
  if (opt.scan_per_component) {
    for (int c = 0; c < cinfo.num_components; ++c) {
      scans[c].comps_in_scan = 1;
      scans[c].component_index[0] = c;
      scans[c].Se = 63;
    }
    cinfo.scan_info = scans;
    cinfo.num_scans = cinfo.num_components;
  }
  jpeg_start_compress(&cinfo, TRUE);
  // For 1 and 4 components the RGB row lands in rgb and is repacked by channel c % 3, so grey
  // takes red and CMYK's fourth channel repeats red.
  std::vector<uint8_t> row(static_cast<size_t>(width) * opt.components);
  std::vector<uint8_t> rgb(static_cast<size_t>(width) * 3);
  for (int y = 0; y < height; ++y) {
    if (opt.components == 3) {
      rows(y, row.data());
    } else {
      rows(y, rgb.data());
      for (int x = 0; x < width; ++x)
        for (int c = 0; c < opt.components; ++c)
          row[static_cast<size_t>(x) * opt.components + c] = rgb[x * 3 + (c % 3)];
    }
    JSAMPROW p = row.data();
    jpeg_write_scanlines(&cinfo, &p, 1);
  }
  jpeg_finish_compress(&cinfo);
  jpeg_destroy_compress(&cinfo);
  return std::fclose(f) == 0;
}

bool write_tiff(const std::string &path, int width, int height, const RowFn &rows,
                const TiffOptions &opt) {
  // libtiff mode letters: w creates, b or l picks big- or little-endian, 8 selects BigTIFF;
  // big_endian with bigtiff gives "wb8".
  std::string mode = opt.big_endian ? "wb" : "wl";
  if (opt.bigtiff) mode += "8";
  TIFF *t = TIFFOpen(path.c_str(), mode.c_str());
  if (!t) return false;
  TIFFSetField(t, TIFFTAG_IMAGEWIDTH, static_cast<uint32_t>(width));
  TIFFSetField(t, TIFFTAG_IMAGELENGTH, static_cast<uint32_t>(height));
  TIFFSetField(t, TIFFTAG_BITSPERSAMPLE, static_cast<uint16_t>(opt.bits_per_sample));
  TIFFSetField(t, TIFFTAG_SAMPLESPERPIXEL, static_cast<uint16_t>(opt.samples_per_pixel));
  TIFFSetField(t, TIFFTAG_PHOTOMETRIC, static_cast<uint16_t>(opt.photometric));
  TIFFSetField(t, TIFFTAG_PLANARCONFIG, static_cast<uint16_t>(opt.planar));
  TIFFSetField(t, TIFFTAG_COMPRESSION, static_cast<uint16_t>(opt.compression));
  if (opt.predictor != PREDICTOR_NONE)
    TIFFSetField(t, TIFFTAG_PREDICTOR, static_cast<uint16_t>(opt.predictor));
  // Compression is set first because the JPEG quality and colour-mode pseudo-tags exist only once
  // libtiff's JPEG codec is selected.
  if (opt.compression == COMPRESSION_JPEG) {
    TIFFSetField(t, TIFFTAG_JPEGQUALITY, opt.jpeg_quality);
    if (opt.photometric == PHOTOMETRIC_YCBCR) TIFFSetField(t, TIFFTAG_JPEGCOLORMODE, JPEGCOLORMODE_RGB);
  }
  const int tile_w = opt.tile;
  const int tile_h = opt.tile_height > 0 ? opt.tile_height : opt.tile;
  if (opt.tile > 0) {
    TIFFSetField(t, TIFFTAG_TILEWIDTH, static_cast<uint32_t>(tile_w));
    TIFFSetField(t, TIFFTAG_TILELENGTH, static_cast<uint32_t>(tile_h));
  } else {
    TIFFSetField(t, TIFFTAG_ROWSPERSTRIP, static_cast<uint32_t>(opt.rows_per_strip));
  }
  // A fourth sample in RGB is declared unassociated alpha, since RGB accounts for only three.
  if (opt.samples_per_pixel == 4 && opt.photometric == PHOTOMETRIC_RGB) {
    uint16_t extra = EXTRASAMPLE_UNASSALPHA;
    TIFFSetField(t, TIFFTAG_EXTRASAMPLES, 1, &extra);
  }
  std::vector<uint16_t> ramp;
  // One ramp in all three channels gives a grey palette: 8 bits yields 256 entries of i * 257, 1
  // bit yields 0 and 65535.
  if (opt.colormap && opt.photometric == PHOTOMETRIC_PALETTE) {
    ramp.resize(size_t(1) << opt.bits_per_sample);
    for (size_t i = 0; i < ramp.size(); ++i)
      ramp[i] = static_cast<uint16_t>(i * 65535 / (ramp.size() - 1));
    TIFFSetField(t, TIFFTAG_COLORMAP, ramp.data(), ramp.data(), ramp.data());
  }
  const int spp = opt.samples_per_pixel;
  const int bytes = opt.bits_per_sample / 8 > 0 ? opt.bits_per_sample / 8 : 1;
  // Contiguous data is one plane of spp samples per pixel; separate data is spp planes of one
  // sample each, hence per_pixel 1.
  const int planes = opt.planar == PLANARCONFIG_SEPARATE ? spp : 1;
  const int per_pixel = planes == 1 ? spp : 1;
  const size_t line_bytes = static_cast<size_t>(width) * per_pixel * bytes;
  std::vector<uint8_t> rgb(static_cast<size_t>(width) * 3);
  // Row y of `plane` in the file's sample layout.
  auto make_line = [&](int plane, int y, uint8_t *line) {
    rows(y, rgb.data());
    std::memset(line, 0, line_bytes);
    for (int x = 0; x < width; ++x) {
      for (int c = 0; c < per_pixel; ++c) {
        int ch = planes == 1 ? c : plane;
        // Channels wrap by 3, so a fourth sample, contiguous or separate plane 3, repeats red.
        uint8_t v = rgb[x * 3 + (ch % 3)];
        size_t at = (static_cast<size_t>(x) * per_pixel + c) * bytes;
        if (bytes == 2) {
          // Multiplying by 257 maps 255 to 65535; memcpy stores the value in host byte order.
          uint16_t w16 = static_cast<uint16_t>(v * 257);
          std::memcpy(&line[at], &w16, 2);
        } else {
          line[at] = v;
        }
      }
    }
  };
  bool ok = true;
  if (opt.tile > 0) {
    // One band of whole rows at a time, cut into tiles; the parts past the image stay zero.
    const size_t tile_line = static_cast<size_t>(tile_w) * per_pixel * bytes;
    // Zeroed for each band, so in the last band the rows past the image height stay zero.
    std::vector<uint8_t> band(line_bytes * tile_h);
    std::vector<uint8_t> tile(tile_line * tile_h);
    for (int plane = 0; plane < planes && ok; ++plane) {
      for (int y0 = 0; y0 < height && ok; y0 += tile_h) {
        std::fill(band.begin(), band.end(), 0);
        for (int y = y0; y < height && y < y0 + tile_h; ++y)
          make_line(plane, y, &band[line_bytes * (y - y0)]);
        for (int x0 = 0; x0 < width && ok; x0 += tile_w) {
          std::fill(tile.begin(), tile.end(), 0);
          const size_t from = static_cast<size_t>(x0) * per_pixel * bytes;
          // Clips the last tile column: width 40, tile 16 and 3 bytes per pixel give line_bytes
          // 120, and at x0 32 from is 96, so n is 24 of the 48-byte tile line and the rest stays
          // zero.
          const size_t n = std::min(tile_line, line_bytes - from);
          for (int r = 0; r < tile_h; ++r)
            std::memcpy(&tile[tile_line * r], &band[line_bytes * r + from], n);
          ok = TIFFWriteTile(t, tile.data(), static_cast<uint32_t>(x0), static_cast<uint32_t>(y0),
                             0, static_cast<uint16_t>(plane)) > 0;
        }
      }
    }
  } else {
    std::vector<uint8_t> line(line_bytes + 16);
    // Separate planes are written one whole plane after another, each row by row.
    for (int plane = 0; plane < planes && ok; ++plane) {
      for (int y = 0; y < height && ok; ++y) {
        make_line(plane, y, line.data());
        ok = TIFFWriteScanline(t, line.data(), static_cast<uint32_t>(y),
                               static_cast<uint16_t>(plane)) == 1;
      }
    }
  }
  // ok reflects only the tile and scanline writes.
  TIFFClose(t);
  return ok;
}

// An unopenable file returns an empty vector and leaves width and height untouched; otherwise rows
// are interleaved at output_components bytes per pixel.
std::vector<uint8_t> decode_jpeg(const std::string &path, int *width, int *height) {
  std::vector<uint8_t> out;
  FILE *f = std::fopen(path.c_str(), "rb");
  if (!f) return out;
  jpeg_decompress_struct cinfo;
  jpeg_error_mgr jerr;
  cinfo.err = jpeg_std_error(&jerr);
  jpeg_create_decompress(&cinfo);
  jpeg_stdio_src(&cinfo, f);
  jpeg_read_header(&cinfo, TRUE);
  jpeg_start_decompress(&cinfo);
  const size_t stride = static_cast<size_t>(cinfo.output_width) * cinfo.output_components;
  out.resize(stride * cinfo.output_height);
  while (cinfo.output_scanline < cinfo.output_height) {
    JSAMPROW p = out.data() + stride * cinfo.output_scanline;
    jpeg_read_scanlines(&cinfo, &p, 1);
  }
  *width = static_cast<int>(cinfo.output_width);
  *height = static_cast<int>(cinfo.output_height);
  jpeg_finish_decompress(&cinfo);
  jpeg_destroy_decompress(&cinfo);
  std::fclose(f);
  return out;
}

TiffOptions tiff_layout(int bits, int samples_per_pixel, int photometric, int planar) {
  TiffOptions o;
  o.bits_per_sample = bits;
  o.samples_per_pixel = samples_per_pixel;
  o.photometric = photometric;
  o.planar = planar;
  return o;
}

bool write_bytes(const std::string &path, const std::string &bytes) {
  // trunc replaces an earlier file; a failed open or write leaves the stream false.
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
  return static_cast<bool>(out);
}

// Starts after SOI at offset 2 and skips each segment by its two marker bytes plus its length,
// which counts the length field itself; an APP0 of length 16 at 2 leads to 20.
std::vector<uint64_t> rst_marker_offsets(const std::string &jpeg) {
  size_t at = 2;
  while (at + 4 <= jpeg.size()) {  // header segments up to SOS
    const int code = static_cast<uint8_t>(jpeg[at + 1]);
    const size_t len = static_cast<size_t>(static_cast<uint8_t>(jpeg[at + 2])) << 8 |
                       static_cast<uint8_t>(jpeg[at + 3]);
    at += 2 + len;
    if (code == 0xDA) break;
  }
  std::vector<uint64_t> out;
  // Only FF followed by D0 to D7 counts, so stuffed FF 00 bytes never match.
  for (size_t i = at; i + 1 < jpeg.size(); ++i) {
    const int next = static_cast<uint8_t>(jpeg[i + 1]);
    if (static_cast<uint8_t>(jpeg[i]) == 0xFF && next >= 0xD0 && next <= 0xD7) out.push_back(i);
  }
  return out;
}

std::string old_marker_table(uint32_t interval_mcus, uint32_t markers, const std::vector<uint64_t> &offsets) {
  std::string seg;
  // Writes the low `bytes` bytes of v, most significant first.
  auto put = [&seg](uint64_t v, int bytes) {
    for (int i = bytes - 1; i >= 0; --i) seg.push_back(static_cast<char>(v >> (8 * i) & 0xFF));
  };
  // Counts the length field, 15-byte tag, version byte, four 4-byte fields and 8 bytes per offset;
  // 3 offsets give 58, so with the marker the segment is 60 bytes.
  const size_t length = 2 + 15 + 1 + 16 + 8 * offsets.size();
  seg += "\xFF\xE9";
  put(length, 2);
  seg.append("MUNDOSCOPE-RST", 15);  // with its zero
  put(1, 1);
  put(interval_mcus, 4);
  put(markers, 4);
  put(0, 4);
  put(offsets.size(), 4);
  for (uint64_t o : offsets) put(o, 8);
  return seg;
}

std::string read_bytes(const std::string &path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

std::string make_temp_dir(const std::string &tag) {
  const char *base = std::getenv("TMPDIR");
  // An unset or empty TMPDIR falls back to /tmp; mkdtemp rewrites XXXXXX in place and needs the
  // writable copy in buf.
  std::string tmpl = std::string(base && *base ? base : "/tmp") + "/mundoscope-" + tag + "-XXXXXX";
  std::vector<char> buf(tmpl.begin(), tmpl.end());
  buf.push_back('\0');
  if (!mkdtemp(buf.data())) return std::string();
  return std::string(buf.data());
}

void remove_tree(const std::string &path) {
  // Refuses an empty path and the root; a failing rm is only reported on stderr.
  if (path.empty() || path == "/") return;
  std::string cmd = "rm -rf '" + path + "'";
  if (std::system(cmd.c_str()) != 0) std::fprintf(stderr, "could not remove %s\n", path.c_str());
}

bool set_tiff_strip_byte_counts(const std::string &path,
                                const std::function<uint64_t(uint64_t real)> &bytes) {
  std::string file = read_bytes(path);
  // Needs II or MM, then version 42 below, so BigTIFF's 43 is rejected.
  if (file.size() < 8 || (file[0] != 'I' && file[0] != 'M') || file[0] != file[1]) return false;
  const bool big = file[0] == 'M';
  auto get = [&](size_t at, int n) -> uint64_t {
    uint64_t v = 0;
    for (int i = 0; i < n; ++i) {
      const uint64_t b = static_cast<uint8_t>(file[at + static_cast<size_t>(i)]);
      v |= big ? b << (8 * (n - 1 - i)) : b << (8 * i);
    }
    return v;
  };
  auto put = [&](size_t at, int n, uint64_t v) {
    for (int i = 0; i < n; ++i)
      file[at + static_cast<size_t>(i)] =
          static_cast<char>(big ? v >> (8 * (n - 1 - i)) : v >> (8 * i));
  };
  if (get(2, 2) != 42) return false;
  // Only the first IFD is searched.
  const size_t ifd = static_cast<size_t>(get(4, 4));
  if (ifd + 2 > file.size()) return false;
  const size_t entries = static_cast<size_t>(get(ifd, 2));
  for (size_t e = 0; e < entries; ++e) {
    const size_t at = ifd + 2 + e * 12;
    if (at + 12 > file.size()) return false;
    if (get(at, 2) != 279) continue;  // StripByteCounts
    const uint64_t type = get(at + 2, 2), count = get(at + 4, 4);
    const int size = type == 3 ? 2 : type == 4 ? 4 : 0;  // SHORT or LONG
    if (size == 0) return false;
    // Values of at most 4 bytes sit inside the entry; one LONG is inline, three LONGs (12 bytes)
    // lie at the offset the entry holds.
    const size_t values = count * size <= 4 ? at + 8 : static_cast<size_t>(get(at + 8, 4));
    if (values + count * size > file.size()) return false;
    for (uint64_t i = 0; i < count; ++i) {
      const size_t p = values + static_cast<size_t>(i) * size;
      // The callback's result is cut to the field's 2 or 4 bytes.
      put(p, size, bytes(get(p, size)));
    }
    // The first StripByteCounts entry found is rewritten and the whole file saved; with none,
    // false.
    return write_bytes(path, file);
  }
  return false;
}

void RawTiff::u16(uint32_t v) {
  bytes += static_cast<char>(v & 0xFF);
  bytes += static_cast<char>(v >> 8 & 0xFF);
}

// Low half first, so 0x12345678 becomes bytes 78 56 34 12.
void RawTiff::u32(uint32_t v) {
  u16(v & 0xFFFF);
  u16(v >> 16);
}

void RawTiff::entry(uint16_t tag, uint16_t type, uint32_t count, uint32_t value) {
  u16(tag);
  u16(type);
  u32(count);
  // A single SHORT fills the first two bytes of the value field and zeros the rest; anything else
  // writes value as 32 bits.
  if (type == 3 && count == 1) {
    u16(value);
    u16(0);
  } else {
    u32(value);
  }
}

uint32_t RawTiff::begin_rgb(uint32_t width, uint32_t height, uint32_t data_len, uint16_t entries) {
  // Data starts at kDataAt with the IFD after it; data_len 12 and 8 entries put the IFD at 20,
  // bits_at at 20 + 2 + 96 + 4 = 122, and the return at 128.
  const uint32_t ifd_at = kDataAt + data_len;
  const uint32_t bits_at = ifd_at + 2 + entries * 12 + 4;
  u32(ifd_at);
  bytes.append(data_len, '\x10');
  u16(entries);
  entry(256, 4, 1, width);
  entry(257, 4, 1, height);
  // Three SHORTs take 6 bytes, more than the field holds, so they are stored at bits_at and
  // written by end_rgb.
  entry(258, 3, 3, bits_at);
  entry(259, 3, 1, 1);
  entry(262, 3, 1, 2);
  return bits_at + 6;
}

// The three 8s land at bits_at only if exactly `entries` entries came before.
void RawTiff::end_rgb() {
  u32(0);
  u16(8);
  u16(8);
  u16(8);
}

}  // namespace fixture
