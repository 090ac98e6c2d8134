/*
 * Test helpers that read a written map back as packed RGB through the image source, list a folder,
 * check that a path exists, average an image in 4 x 4 blocks, write 8- or 16-bit pixel buffers
 * through libvips, and walk a JPEG's marker segments. The two JPEG walkers share the same segment
 * loop: start after the two-byte start marker, read each 0xFF marker and its big-endian length,
 * and stop at the start of scan.
 */
#include "prepare_test_util.h"

#include "fixtures.h"

#include <cstring>
#include <fstream>
#include <sstream>

#include <dirent.h>
#include <sys/stat.h>

#include <vips/vips.h>

#include "image_source.h"
#include "jpeg_index_store.h"

namespace prep {

std::vector<uint8_t> read_map(const std::string &path, int *width, int *height) {
  std::vector<uint8_t> img;
  ImageSource *src = image_source_open(path.c_str());
  // A source that does not open returns the empty vector and leaves *width and *height untouched.
  if (!src) return img;
  *width = src->width;
  *height = src->height;
  const size_t row_bytes = static_cast<size_t>(src->width) * 3;
  img.resize(row_bytes * src->height);
  for (int y = 0; y < src->height; ++y) {
    const uint8_t *row = image_source_fetch_row(src, y, y, y + 1);
    // A row that fails to fetch clears the whole buffer, so callers see the same empty result as a
    // failed open, though width and height are already set by then.
    if (!row) {
      img.clear();
      break;
    }
    std::memcpy(img.data() + row_bytes * y, row, row_bytes);
    image_source_finish_row(src, y);
  }
  image_source_close(src);
  return img;
}

std::set<std::string> list_dir(const std::string &path) {
  std::set<std::string> names;
  DIR *d = opendir(path.c_str());
  if (!d) return names;
  while (dirent *e = readdir(d)) {
    // strcmp is nonzero on a mismatch, so only names other than both dot entries are kept; the set
    // keeps them sorted.
    if (std::strcmp(e->d_name, ".") && std::strcmp(e->d_name, "..")) names.insert(e->d_name);
  }
  closedir(d);
  return names;
}

bool exists(const std::string &path) {
  struct stat st;
  return stat(path.c_str(), &st) == 0;
}

std::vector<uint8_t> block_average4(const std::vector<uint8_t> &img, int width, int height) {
  // Trailing columns and rows that do not fill a whole block are dropped, so a 10 x 6 image gives
  // 2 x 1.
  const int ow = width / 4, oh = height / 4;
  std::vector<uint8_t> out(static_cast<size_t>(ow) * oh * 3);
  for (int y = 0; y < oh; ++y)
    for (int x = 0; x < ow; ++x)
      for (int c = 0; c < 3; ++c) {
        int sum = 0;
        for (int dy = 0; dy < 4; ++dy)
          for (int dx = 0; dx < 4; ++dx)
            sum += img[(static_cast<size_t>(y * 4 + dy) * width + x * 4 + dx) * 3 + c];
        // Sixteen samples sum to at most 4080, and the shift divides by 16 rounding down, so a sum
        // of 175 gives 10.
        out[(static_cast<size_t>(y) * ow + x) * 3 + c] = static_cast<uint8_t>(sum >> 4);
      }
  return out;
}

bool vips_write(const std::string &path_with_options, int width, int height, int bands,
                const std::vector<uint8_t> &samples8, const std::vector<uint16_t> &samples16) {
  // A non-empty samples16 chooses the 16-bit path and samples8 is then ignored; the byte count is
  // doubled for ushort samples.
  const bool wide = !samples16.empty();
  VipsImage *im =
      wide ? vips_image_new_from_memory_copy(samples16.data(), samples16.size() * 2, width, height,
                                             bands, VIPS_FORMAT_USHORT)
           : vips_image_new_from_memory_copy(samples8.data(), samples8.size(), width, height, bands,
                                             VIPS_FORMAT_UCHAR);
  if (!im) return false;
  if (wide) {
    VipsImage *labelled = nullptr;
    const VipsInterpretation type = bands >= 3 ? VIPS_INTERPRETATION_RGB16 : VIPS_INTERPRETATION_GREY16;
    // If relabelling fails, the image is written without the 16-bit interpretation.
    if (vips_copy(im, &labelled, "interpretation", type, NULL) == 0) {
      g_object_unref(im);
      im = labelled;
    }
  }
  const int status = vips_image_write_to_file(im, path_with_options.c_str(), NULL);
  g_object_unref(im);
  return status == 0;
}

RestartMarkers restart_markers(const std::string &path) {
  const std::string b = fixture::read_bytes(path);
  RestartMarkers m;
  // Segments up to the start of scan, then the entropy-coded data, where a 0xFF byte is
  // either stuffed (0xFF 0x00) or starts a marker.
  size_t i = 2;
  while (i + 4 <= b.size() && static_cast<uint8_t>(b[i]) == 0xFF) {
    const uint8_t marker = static_cast<uint8_t>(b[i + 1]);
    // The length counts its own two bytes but not the marker, hence the step of 2 + len; e.g. FF
    // DD 00 04 00 10 sets interval 16 and moves i on by 6.
    const size_t len = (static_cast<uint8_t>(b[i + 2]) << 8) | static_cast<uint8_t>(b[i + 3]);
    if (marker == 0xDD && i + 6 <= b.size())
      m.interval = (static_cast<uint8_t>(b[i + 4]) << 8) | static_cast<uint8_t>(b[i + 5]);
    i += 2 + len;
    // The start-of-scan header is skipped before breaking, so the next loop begins in the
    // entropy-coded data.
    if (marker == 0xDA) break;
  }
  for (; i + 1 < b.size(); ++i) {
    if (static_cast<uint8_t>(b[i]) != 0xFF) continue;
    const uint8_t next = static_cast<uint8_t>(b[i + 1]);
    // Stuffed FF 00 pairs and other markers fall outside this range, so only D0 to D7 are counted.
    if (next >= 0xD0 && next <= 0xD7) ++m.count;
  }
  return m;
}

std::string without_index_segments(std::string b) {
  for (size_t at = 2; at + 4 <= b.size() && static_cast<uint8_t>(b[at]) == 0xFF;) {
    const size_t length = static_cast<size_t>(static_cast<uint8_t>(b[at + 2]) << 8 | static_cast<uint8_t>(b[at + 3]));
    if (static_cast<uint8_t>(b[at + 1]) == 0xDA) break;
    if (static_cast<uint8_t>(b[at + 1]) == JPEG_INDEX_SEGMENT_MARKER &&
        b.compare(at + 4, sizeof JPEG_INDEX_SEGMENT_ID, JPEG_INDEX_SEGMENT_ID, sizeof JPEG_INDEX_SEGMENT_ID) == 0) {
      // at is not advanced after an erase, since the following segment now starts at the same
      // offset.
      b.erase(at, 2 + length);
      continue;
    }
    at += 2 + length;
  }
  return b;
}

}  // namespace prep
