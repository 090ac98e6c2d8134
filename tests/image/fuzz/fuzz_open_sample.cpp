// Opening and sampling arbitrary bytes: whatever the file holds, the source opens or gives
// null, samples within its buffers and closes cleanly. Built as a libFuzzer target with
// -DMUNDOSCOPE_FUZZ=ON (clang), and replayed by a CTest test in every build.
#include "fuzz_open_sample.h"

#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <string>

#include "image_source.h"
#include "jpeg_index.h"
#include "jpeg_transcode.h"

int fuzz_open_sample(const uint8_t *data, size_t size) {
  const char *base = std::getenv("TMPDIR");
  std::string path = std::string(base && *base ? base : "/tmp") + "/mundoscope-fuzz-XXXXXX";
  int fd = mkstemp(&path[0]);
  if (fd < 0) return 0;
  size_t done = 0;
  while (done < size) {
    ssize_t n = write(fd, data + done, size - done);
    if (n <= 0) break;
    done += static_cast<size_t>(n);
  }
  close(fd);
  ImageSource *src = image_source_open(path.c_str());
  if (src) {
    // Small limits, so that the row store's recycling and streaming run on small inputs
    // too. Windows lie near the top (a JPEG decodes forwards down to them, and a huge
    // header must not cost minutes) and at both sides, so that the huge-header paths run.
    src->soft_limit = static_cast<uint32_t>(src->row_bytes) * 4;
    src->hard_limit = static_cast<uint32_t>(src->row_bytes) * 8;
    const int near_rows = src->height < 64 ? src->height : 64;
    const int factors[] = {1, 2, 4, 8, 3, -2, 0};
    int k = 0;
    for (int f : factors) {
      const int from_left = (k * 7) % (src->width + 1);
      src->pos_x = k % 2 ? src->width - from_left : from_left;
      src->pos_y = (k * 5) % (near_rows + 1);
      image_source_sample(src, 13 + k, 9 + k, f);
      ++k;
    }
    src->pos_x = 0;
    src->pos_y = 0;
    image_source_sample(src, 16, 16, 1);  // back up: a JPEG restart
    uint8_t *out = src->out_buffer;
    image_source_close(src);
    std::free(out);
  }
  // The entropy index and the transcoder on their own, whatever the header claims: a
  // window at the top left, and the entry of the last MCU (a walk through all the data).
  FILE *f = std::fopen(path.c_str(), "rb");
  if (f) {
    JpegIndex *ix = jpeg_index_open(fileno(f));
    if (ix) {
      JpegBitWriter out = {};
      int32_t fw = 0, fh = 0;
      jpeg_transcode(ix, 0, ix->mcu_rows < 3 ? ix->mcu_rows : 3, 0,
                     ix->mcus_per_row < 5 ? ix->mcus_per_row : 5, &out, &fw, &fh);
      std::free(out.data);
      jpeg_index_reach(ix, ix->mcu_rows - 1, ix->mcus_per_row - 1);
      jpeg_index_free(ix);
    }
    std::fclose(f);
  }
  std::remove(path.c_str());
  return 0;
}

#ifdef MUNDOSCOPE_LIBFUZZER
extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  return fuzz_open_sample(data, size);
}
#endif
