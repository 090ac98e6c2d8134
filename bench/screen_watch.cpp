// screen_watch: when the picture in rectangles of the X screen changes, for
// bench/run-user-bench, which times a user's action up to the picture it brings.
//
//   screen_watch INTERVAL_MS X Y W H [X Y W H ...]
//
// Looks at the rectangles every INTERVAL_MS milliseconds and prints one line
// "<CLOCK_MONOTONIC ns> <hash>" (flushed) for the first look and each look whose pixels
// differ from the one before; runs until its standard output closes or it is killed.
// The pixels are read through MIT-SHM when the server offers it (no copy over the
// socket), else with XGetImage, and hashed as they lie in memory: the cost of a look is
// one copy and one pass over the rectangles, about 1 ms for a view-sized area.
// (tests/support/x11util.h grab_screen converts every pixel to RGB for PNG files and
// comparisons; far too slow to run every few milliseconds.)
#include <sys/ipc.h>
#include <sys/shm.h>
#include <time.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <vector>

#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <X11/extensions/XShm.h>

namespace {

struct Rect {
  int x, y, w, h;
  XImage *image = nullptr;
  XShmSegmentInfo shm{};
};

uint64_t now_ns() {
  timespec ts;
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return static_cast<uint64_t>(ts.tv_sec) * 1000000000u + static_cast<uint64_t>(ts.tv_nsec);
}

// FNV-1a over 64-bit words of the rows' pixels (the padding at a row's end is skipped).
uint64_t hash_image(const XImage *img, int w, int h, uint64_t hash) {
  const size_t row_bytes = static_cast<size_t>(w) * static_cast<size_t>(img->bits_per_pixel / 8);
  for (int y = 0; y < h; ++y) {
    const unsigned char *row = reinterpret_cast<const unsigned char *>(img->data) +
                               static_cast<size_t>(y) * static_cast<size_t>(img->bytes_per_line);
    size_t i = 0;
    for (; i + 8 <= row_bytes; i += 8) {
      uint64_t v;
      __builtin_memcpy(&v, row + i, 8);
      hash = (hash ^ v) * 0x100000001b3ull;
    }
    for (; i < row_bytes; ++i) hash = (hash ^ row[i]) * 0x100000001b3ull;
  }
  return hash;
}

bool attach_shm(Display *d, Rect *r) {
  const int screen = DefaultScreen(d);
  r->image = XShmCreateImage(d, DefaultVisual(d, screen), static_cast<unsigned>(DefaultDepth(d, screen)),
                             ZPixmap, nullptr, &r->shm, static_cast<unsigned>(r->w),
                             static_cast<unsigned>(r->h));
  if (!r->image) return false;
  r->shm.shmid = shmget(IPC_PRIVATE, static_cast<size_t>(r->image->bytes_per_line) * r->h,
                        IPC_CREAT | 0600);
  if (r->shm.shmid < 0) return false;
  r->shm.shmaddr = r->image->data = static_cast<char *>(shmat(r->shm.shmid, nullptr, 0));
  // Marked for removal at once: the segment goes when both sides have detached, even
  // if this process is killed.
  shmctl(r->shm.shmid, IPC_RMID, nullptr);
  if (r->shm.shmaddr == reinterpret_cast<char *>(-1)) return false;
  r->shm.readOnly = False;
  if (!XShmAttach(d, &r->shm)) return false;
  XSync(d, False);
  return true;
}

}  // namespace

int main(int argc, char **argv) {
  if (argc < 6 || (argc - 2) % 4 != 0) {
    std::fprintf(stderr, "usage: screen_watch INTERVAL_MS X Y W H [X Y W H ...]\n");
    return 2;
  }
  const long interval_ms = std::strtol(argv[1], nullptr, 10);
  Display *d = XOpenDisplay(nullptr);
  if (!d) {
    std::fprintf(stderr, "screen_watch: cannot open the display\n");
    return 1;
  }
  std::vector<Rect> rects;
  for (int i = 2; i + 3 < argc; i += 4) {
    Rect r;
    r.x = std::atoi(argv[i]);
    r.y = std::atoi(argv[i + 1]);
    r.w = std::atoi(argv[i + 2]);
    r.h = std::atoi(argv[i + 3]);
    if (r.w <= 0 || r.h <= 0) {
      std::fprintf(stderr, "screen_watch: empty rectangle\n");
      return 2;
    }
    rects.push_back(r);
  }
  const bool shm = XShmQueryExtension(d);
  for (Rect &r : rects)
    if (shm && !attach_shm(d, &r)) {
      std::fprintf(stderr, "screen_watch: MIT-SHM failed\n");
      return 1;
    }
  const Window root = DefaultRootWindow(d);
  const timespec pause{interval_ms / 1000, (interval_ms % 1000) * 1000000};
  uint64_t last = 0;
  bool first = true;
  for (;;) {
    uint64_t hash = 0xcbf29ce484222325ull;
    const uint64_t t = now_ns();
    for (Rect &r : rects) {
      if (shm) {
        if (!XShmGetImage(d, root, r.image, r.x, r.y, AllPlanes)) return 1;
        hash = hash_image(r.image, r.w, r.h, hash);
      } else {
        XImage *img = XGetImage(d, root, r.x, r.y, static_cast<unsigned>(r.w),
                                static_cast<unsigned>(r.h), AllPlanes, ZPixmap);
        if (!img) return 1;
        hash = hash_image(img, r.w, r.h, hash);
        XDestroyImage(img);
      }
    }
    if (first || hash != last) {
      // The time of the look that saw the picture first; a write to a closed pipe ends us.
      if (std::printf("%llu %016llx\n", static_cast<unsigned long long>(t),
                      static_cast<unsigned long long>(hash)) < 0 ||
          std::fflush(stdout) != 0)
        return 0;
      last = hash;
      first = false;
    }
    nanosleep(&pause, nullptr);
  }
}
