#include "view_prefetch.h"

#include <cstdint>

#include <FL/Fl.H>
#include <FL/Fl_Double_Window.H>

#include "image_source.h"
#include "irgb_view.h"
#include "program.h"

void prefetch_view_rows() {
  if (!MapView || CurrentZoomLevel != 1) return;
  ImageSource *img = MapView->image();
  if (!img) return;
  int w = MapView->w(), h = MapView->h();
  if (w <= 0 || h <= 0) return;
  // Rows and columns beyond the image do not exist; capping the window at the image's
  // size loads the same rows and keeps a huge restored window out of the arithmetic.
  if (w > img->width) w = img->width;
  if (h > img->height) h = img->height;

  // Moved directly, not through set_position: no clamping and no resampling mark.
  const int kept = img->pos_y;
  img->pos_y = kept - 500 < 0 ? 0 : kept - 500;
  image_source_sample(img, w, h, -2);
  img->pos_y = kept;
}

void prefetch_view_sides() {
  if (!MapView || (CurrentZoomLevel != 1 && CurrentZoomLevel != 2)) return;
  ImageSource *img = MapView->image();
  if (!img) return;
  const int f = ZoomFactor[CurrentZoomLevel];
  int w = MapView->w(), h = MapView->h();
  if (w <= 0 || h <= 0 || img->pos_x < 0 || img->pos_y < 0) return;
  if (w > img->width) w = img->width;
  if (h > img->height) h = img->height;
  const int kept = img->pos_x;
  const int64_t span = static_cast<int64_t>(w) * f;  // image columns of the view
  const int64_t sides[2] = {int64_t(kept) - span, int64_t(kept) + span};
  for (const int64_t x : sides) {
    // Only what lies inside the image: left of column 0 there is nothing to read.
    const int64_t from = x < 0 ? 0 : x;
    const int64_t cols = (x + span - from) / f;
    if (cols <= 0 || from >= img->width) continue;
    img->pos_x = static_cast<int>(from);
    image_source_sample(img, static_cast<int>(cols), h, -f);
  }
  img->pos_x = kept;
}

namespace {

const double kDrawnPoll = 0.005;        // seconds between looks at the window
const int kDrawnPolls = 400;            // two seconds of them at most

int drawn_polls_left = 0;
void (*pending_prefetch)() = nullptr;  // what runs once the picture is on the screen

// FLTK draws a window only once it has been exposed, and clears its damage when it has
// drawn it: a shown window without damage has its picture on the screen.
void prefetch_when_drawn_cb(void *) {
  const bool drawn = MainWindow && MainWindow->shown() && !MainWindow->damage() && MapView &&
                     !MapView->damage();
  if (!drawn && --drawn_polls_left > 0) {
    Fl::repeat_timeout(kDrawnPoll, prefetch_when_drawn_cb);
    return;
  }
  pending_prefetch();
}

void prefetch_when_drawn(void (*prefetch)()) {
  drawn_polls_left = kDrawnPolls;
  pending_prefetch = prefetch;
  Fl::remove_timeout(prefetch_when_drawn_cb);
  Fl::add_timeout(kDrawnPoll, prefetch_when_drawn_cb);
}

}  // namespace

void prefetch_view_rows_after_first_picture() {
  if (CurrentZoomLevel != 1) return;
  prefetch_when_drawn(prefetch_view_rows);
}

void prefetch_view_sides_after_picture() {
  if (CurrentZoomLevel != 1 && CurrentZoomLevel != 2) return;
  prefetch_when_drawn(prefetch_view_sides);
}
