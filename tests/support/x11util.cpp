/*
 * Xlib helpers for looking at the display from outside the program under test. top_levels lists
 * the root window's children, window_name and is_viewable read one window each, and find_by_name
 * combines the three. geometry gives a window's origin in root coordinates, grab_screen copies
 * root-window pixels into packed RGB bytes, and write_png stores such bytes with libpng. A failed
 * query returns false or an empty result; ignore_errors installs a handler that swallows X
 * protocol errors, such as one caused by a window that vanishes between calls.
 */
#include "x11util.h"

#include <cstdio>

#include <X11/Xatom.h>
#include <X11/Xutil.h>
#include <X11/extensions/Xfixes.h>
#include <png.h>

namespace x11 {

Display *open_display() { return XOpenDisplay(nullptr); }

void ignore_errors() {
  // A capture-free lambda converts to the handler's function pointer; returning 0 ignores the
  // error rather than letting the default handler end the process.
  XSetErrorHandler([](Display *, XErrorEvent *) { return 0; });
}

std::vector<Window> top_levels(Display *d) {
  std::vector<Window> out;
  Window root_ret, parent;
  Window *children = nullptr;
  unsigned n = 0;
  if (XQueryTree(d, DefaultRootWindow(d), &root_ret, &parent, &children, &n)) {
    // The children come in stacking order, from bottom to top.
    out.assign(children, children + n);
    if (children) XFree(children);
  }
  return out;
}

std::string window_name(Display *d, Window w) {
  char *name = nullptr;
  std::string out;
  // XFetchName returns zero, or leaves name null, when the window has no name; such a window
  // yields an empty string.
  if (XFetchName(d, w, &name) && name) {
    out = name;
    XFree(name);
  }
  return out;
}

bool is_viewable(Display *d, Window w) {
  XWindowAttributes a;
  return XGetWindowAttributes(d, w, &a) && a.map_state == IsViewable;
}

std::vector<Window> find_by_name(Display *d, const std::string &name) {
  std::vector<Window> out;
  for (Window w : top_levels(d))
    if (is_viewable(d, w) && window_name(d, w) == name) out.push_back(w);
  return out;
}

bool geometry(Display *d, Window w, int *x, int *y, int *width, int *height) {
  XWindowAttributes a;
  if (!XGetWindowAttributes(d, w, &a)) return false;
  Window child;
  // Translating 0,0 gives the origin relative to the root window, because the attributes' x and y
  // are relative to the parent.
  if (!XTranslateCoordinates(d, w, DefaultRootWindow(d), 0, 0, x, y, &child)) return false;
  *width = a.width;
  *height = a.height;
  return true;
}

bool grab_screen(Display *d, int x, int y, int width, int height, std::vector<uint8_t> *rgb) {
  const int sw = DisplayWidth(d, DefaultScreen(d));
  const int sh = DisplayHeight(d, DefaultScreen(d));
  // Only rectangles wholly on the screen are accepted; on a 1280-wide screen, x = 1200 with width
  // 100 reaches 1300 and is refused.
  if (width <= 0 || height <= 0 || x < 0 || y < 0 || x + width > sw || y + height > sh)
    return false;
  XImage *img = XGetImage(d, DefaultRootWindow(d), x, y, static_cast<unsigned>(width),
                          static_cast<unsigned>(height), AllPlanes, ZPixmap);
  if (!img) return false;
  rgb->resize(static_cast<size_t>(width) * height * 3);
  const unsigned long rm = img->red_mask, gm = img->green_mask, bm = img->blue_mask;
  auto shift_of = [](unsigned long m) {
    int s = 0;
    // The loop counts the mask's trailing zero bits; a mask of 0xff0000 gives 16, so (p & rm) >>
    // 16 yields the red byte.
    while (m && !(m & 1)) {
      m >>= 1;
      ++s;
    }
    return s;
  };
  const int rs = shift_of(rm), gs = shift_of(gm), bs = shift_of(bm);
  for (int j = 0; j < height; ++j)
    for (int i = 0; i < width; ++i) {
      // XGetPixel works on every image layout and byte order, at the cost of one call per pixel.
      const unsigned long p = XGetPixel(img, i, j);
      uint8_t *o = rgb->data() + (static_cast<size_t>(j) * width + i) * 3;
      o[0] = static_cast<uint8_t>((p & rm) >> rs);
      o[1] = static_cast<uint8_t>((p & gm) >> gs);
      o[2] = static_cast<uint8_t>((p & bm) >> bs);
    }
  XDestroyImage(img);
  return true;
}

bool write_png(const std::string &path, int width, int height, const uint8_t *rgb) {
  FILE *f = std::fopen(path.c_str(), "wb");
  if (!f) return false;
  png_structp png = png_create_write_struct(PNG_LIBPNG_VER_STRING, nullptr, nullptr, nullptr);
  png_infop info = png ? png_create_info_struct(png) : nullptr;
  // On an error libpng longjmps back to this setjmp, where both structs are freed and the file is
  // closed.
  if (!png || !info || setjmp(png_jmpbuf(png))) {
    png_destroy_write_struct(&png, &info);
    std::fclose(f);
    return false;
  }
  png_init_io(png, f);
  png_set_IHDR(png, info, static_cast<png_uint_32>(width), static_cast<png_uint_32>(height), 8,
               PNG_COLOR_TYPE_RGB, PNG_INTERLACE_NONE, PNG_COMPRESSION_TYPE_DEFAULT,
               PNG_FILTER_TYPE_DEFAULT);
  png_write_info(png, info);
  for (int j = 0; j < height; ++j)
    png_write_row(png, const_cast<png_bytep>(rgb + static_cast<size_t>(j) * width * 3));
  png_write_end(png, nullptr);
  png_destroy_write_struct(&png, &info);
  // The fclose result counts because buffered data is written out at close.
  return std::fclose(f) == 0;
}

bool request_close(Display *d, Window w) {
  XEvent e = {};
  // This is the WM_PROTOCOLS / WM_DELETE_WINDOW client message that a window manager sends when a
  // user closes a window.
  e.xclient.type = ClientMessage;
  e.xclient.window = w;
  e.xclient.message_type = XInternAtom(d, "WM_PROTOCOLS", False);
  e.xclient.format = 32;
  e.xclient.data.l[0] = static_cast<long>(XInternAtom(d, "WM_DELETE_WINDOW", False));
  e.xclient.data.l[1] = CurrentTime;
  // With an empty event mask the event goes to the client that created the window; XSync sends it
  // before returning, and a nonzero status does not mean the program acted on it.
  const Status ok = XSendEvent(d, w, False, NoEventMask, &e);
  XSync(d, False);
  return ok != 0;
}

bool cursor_image(Display *d, CursorImage *out) {
  int event_base, error_base;
  if (!XFixesQueryExtension(d, &event_base, &error_base)) return false;
  XFixesCursorImage *c = XFixesGetCursorImage(d);
  if (!c) return false;
  out->width = c->width;
  out->height = c->height;
  out->serial = c->cursor_serial;
  // XFixes gives one unsigned long per pixel, holding ARGB in its low 32 bits, for width times
  // height pixels.
  out->argb.assign(c->pixels, c->pixels + static_cast<size_t>(c->width) * c->height);
  XFree(c);
  return true;
}

}  // namespace x11
