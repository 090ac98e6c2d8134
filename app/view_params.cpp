// viewparam.dat: the view, the main window's geometry and the Goto dialog's position,
// remembered from one run to the next as one line of ten integers.
#include "view_params.h"

#include <cctype>
#include <cerrno>
#include <cstring>
#include <climits>
#include <ctime>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <FL/Fl.H>
#include <FL/Fl_Button.H>
#include <FL/Fl_Double_Window.H>

#include "image_source.h"
#include "irgb_view.h"
#include "program.h"
#include "view_params_location.h"

int read_view_values(std::FILE *f, int *values, int max) {
  int count = 0;
  while (count < max) {
    int c;
    do c = std::getc(f); while (c != EOF && std::isspace(c));
    const bool negative = (c == '-');
    if (c == '-' || c == '+') c = std::getc(f);
    if (c == EOF || !std::isdigit(c)) break;
    // Accumulate with a bound, so that a long run of digits can neither overflow here
    // nor be taken modulo 2^32 as an undefined "%d" conversion might.
    long long v = 0;
    bool too_big = false;
    for (; c != EOF && std::isdigit(c); c = std::getc(f)) {
      if (!too_big) {
        v = v * 10 + (c - '0');
        if (v > static_cast<long long>(INT_MAX) + 1) too_big = true;
      }
    }
    if (c != EOF) std::ungetc(c, f);
    if (negative) v = -v;
    if (too_big || v > INT_MAX || v < INT_MIN) break;
    values[count++] = static_cast<int>(v);
  }
  return count;
}

// Axis by axis: shrink to the span, then move back inside it. An empty span (an area
// wholly left of or above 1) leaves the axis as it is.
static void fit_span(int *pos, int *size, int lo, long long span) {
  if (span < 1) return;
  if (*size > span) *size = static_cast<int>(span);
  const long long last = lo + span - *size;  // the farthest position that still fits
  if (*pos > last) *pos = static_cast<int>(last);
  if (*pos < lo) *pos = lo;
}

void fit_window_rect(int *x, int *y, int *w, int *h, int ax, int ay, int aw, int ah) {
  // The area's far edge in 64 bits, then the near edge raised to 1 with the span cut
  // to match, so the far edge stays where it was.
  const long long ax_end = static_cast<long long>(ax) + aw, ay_end = static_cast<long long>(ay) + ah;
  const int lo_x = ax < 1 ? 1 : ax, lo_y = ay < 1 ? 1 : ay;
  fit_span(x, w, lo_x, ax_end - lo_x);
  fit_span(y, h, lo_y, ay_end - lo_y);
}

// A size beyond what X can show (its sizes are 16-bit) gives a window in which nothing
// is drawn, and would be saved back at every exit; so the restored window is kept within
// the work area of the screen that holds its saved position.
static void fit_to_screen(int *x, int *y, int *w, int *h) {
  int ax, ay, aw, ah;
  Fl::screen_work_area(ax, ay, aw, ah, *x, *y);
  fit_window_rect(x, y, w, h, ax, ay, aw, ah);
}

void apply_view_values(const int values[VIEW_PARAM_COUNT]) {
  const ImageSource *img = MapView ? MapView->image() : nullptr;
  if (!img) return;

  int col = values[0], row = values[1];
  const int level = values[2];
  if (level >= 1 && level <= 4) {
    if (col < 0) col = 0;
    if (row < 0) row = 0;
    // Keeps at least 200 pixels of map right of and below the view's corner.
    if (col > img->width - 200) col = img->width - 200;
    if (row > img->height - 200) row = img->height - 200;
    if (col >= 0 && col < img->width && row >= 0 && row < img->height) {
      MapView->set_position(col, row);
      MapView->zoom(level);
      CurrentZoomLevel = level;
      if (level == 4 && ZoomOutButton) ZoomOutButton->deactivate();
      if (level == 1 && ZoomInButton) ZoomInButton->deactivate();
    }
  }

  int mx = values[3], my = values[4], mw = values[5], mh = values[6];
  if (MainWindow && mx >= 1 && mx <= 4095 && my >= 1 && my <= 4095 && mw >= 1 && mh >= 1) {
    fit_to_screen(&mx, &my, &mw, &mh);
    MainWindow->resize(mx, my, mw, mh);
  }

  int dx = values[7], dy = values[8];
  if (GotoDialog && dx >= 1 && dx <= 4095 && dy >= 1 && dy <= 4095) {
    int dw = GotoDialog->w(), dh = GotoDialog->h();
    fit_to_screen(&dx, &dy, &dw, &dh);
    GotoDialog->resize(dx, dy, dw, dh);
  }
}

// The world map's view kept when "Display file" put another image in its place.
static struct {
  bool kept;
  int x, y, level;
} MapViewKept;

void keep_map_view() {
  if (MapViewKept.kept || !MapView || !MapView->image()) return;
  MapViewKept = {true, MapView->image()->pos_x, MapView->image()->pos_y, MapView->zoom()};
}

void forget_map_view() { MapViewKept.kept = false; }

int load_view_params() {
  // Leftovers of saves killed midway, in both places the file can live.
  char state[VIEW_PARAMS_PATH_SIZE];
  if (!folder_under_usr(ResourceDir)) remove_stale_view_params_temps(ResourceDir);
  if (view_params_state_dir(state, sizeof state) == 0) remove_stale_view_params_temps(state);

  if (!MapView || !MapView->image()) return 1;
  std::FILE *f = open_view_params_for_load();
  if (!f) return 1;

  int values[VIEW_PARAM_COUNT] = {0, 0, 1, 0, 0, 0, 0, 0, 0};
  read_view_values(f, values, VIEW_PARAM_COUNT);
  // A file that opens but cannot be read (a folder of that name, an I/O error) counts
  // as unreadable, like one that does not open.
  const bool unreadable = std::ferror(f) != 0;
  std::fclose(f);
  if (unreadable) return 1;

  apply_view_values(values);
  return 0;
}

// Why the last save failed, for the message at exit; "" after a save that worked.
static char SaveFailure[VIEW_PARAMS_PATH_SIZE + 128] = "";

// Keeps "<what>: <reason>" as the save's failure and returns 1.
static int save_failed(const char *what, int error) {
  std::snprintf(SaveFailure, sizeof SaveFailure, "%s: %s", what, std::strerror(error));
  return 1;
}

int save_view_params() {
  SaveFailure[0] = '\0';
  int col, row, level;
  if (MapViewKept.kept) {
    col = MapViewKept.x;
    row = MapViewKept.y;
    level = MapViewKept.level;
  } else {
    const ImageSource *img = MapView ? MapView->image() : nullptr;
    if (!img) {
      std::snprintf(SaveFailure, sizeof SaveFailure, "no map is shown");
      return 1;
    }
    col = img->pos_x;
    row = img->pos_y;
    level = MapView->zoom();
  }

  // The new content goes to a temporary file beside the old one and is renamed over
  // it, so a failed or interrupted write never leaves a torn or empty file behind.
  char path[VIEW_PARAMS_PATH_SIZE], temp[VIEW_PARAMS_PATH_SIZE];
  const int fd = make_view_params_temp_for_save(temp, path, sizeof path);
  if (fd < 0) {
    const int e = errno;
    char where[VIEW_PARAMS_PATH_SIZE];
    std::snprintf(where, sizeof where, "neither %s nor the state folder takes a file",
                  ResourceDir);
    return save_failed(where, e);
  }
  const mode_t mask = umask(0);
  umask(mask);
  fchmod(fd, 0666 & ~mask);  // as a file made by fopen "w" would be
  std::FILE *f = fdopen(fd, "w");
  if (!f) {
    const int e = errno;
    unlink(temp);
    close(fd);
    return save_failed(temp, e);
  }

  const int mx = MainWindow ? MainWindow->x() : 0, my = MainWindow ? MainWindow->y() : 0;
  const int mw = MainWindow ? MainWindow->w() : 0, mh = MainWindow ? MainWindow->h() : 0;
  const int dx = GotoDialog ? GotoDialog->x() : 0, dy = GotoDialog ? GotoDialog->y() : 0;
  const long stamp = static_cast<long>(std::time(nullptr));
  int error = 0;
  errno = 0;
  if (std::fprintf(f, "%d %d %d %d %d %d %d %d %d %ld", col, row, level, mx, my, mw, mh, dx, dy,
                   stamp) <= 0)
    error = errno ? errno : EIO;
  if (std::fflush(f) != 0 && !error) error = errno;
  if (fsync(fileno(f)) != 0 && !error) error = errno;
  // Renamed or removed while the descriptor still holds the writer's lock, so that no
  // other run takes the file for a leftover in between.
  if (!error && std::rename(temp, path) != 0) error = errno;
  if (error) unlink(temp);
  if (std::fclose(f) != 0 && !error) error = errno;
  if (error) return save_failed(path, error);
  return 0;
}

void report_view_params_save_failure() {
  if (SaveFailure[0])
    std::fprintf(stderr, "mundoscope: the view could not be saved: %s\n", SaveFailure);
}
