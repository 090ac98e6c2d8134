// Helpers shared by the mundoscope-prepare tests: reading a written map back, the
// files of a folder, a file's bytes, sources written through libvips, a JPEG's markers.
#pragma once

#include <cstdint>
#include <set>
#include <string>
#include <vector>

namespace prep {

// Decodes a whole (small) map through the image source, as the viewer reads it.
// Empty when it does not open.
std::vector<uint8_t> read_map(const std::string &path, int *width, int *height);

// Names of the entries of a folder (without "." and ".."); empty if it does not exist.
std::set<std::string> list_dir(const std::string &path);


// A JPEG file's bytes with every entropy index segment taken out.
std::string without_index_segments(std::string bytes);

bool exists(const std::string &path);

// 4 x 4 block averages (sum >> 4) of a width x height RGB image.
std::vector<uint8_t> block_average4(const std::vector<uint8_t> &img, int width, int height);

// Writes width x height pixels of `bands` interleaved samples (8-bit, or 16-bit when
// `samples16` is given instead) with libvips to path; the saver and its options follow
// the name as libvips takes them, e.g. "x.png[bitdepth=16]" or "x.tif[bigtiff]".
bool vips_write(const std::string &path_with_options, int width, int height, int bands,
                const std::vector<uint8_t> &samples8, const std::vector<uint16_t> &samples16 = {});

// The restart markers of a JPEG file: the interval its DRI segment gives (0 without one)
// and the number of RSTn markers in its entropy-coded data.
struct RestartMarkers {
  int interval = 0;
  int count = 0;
};
RestartMarkers restart_markers(const std::string &path);

}  // namespace prep
