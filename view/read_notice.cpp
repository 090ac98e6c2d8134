// The read-failure notice: which files were reported, and the bar.
#include "read_notice.h"

#include <cstdio>
#include <map>
#include <set>
#include <string>

#include <FL/fl_draw.H>

#include "image_source.h"

namespace {

// Keyed by source address, so a source must be forgotten before it is closed, or a later one at
// the same address would take its path.
std::map<const ImageSource *, std::string> &watched() {
  static std::map<const ImageSource *, std::string> m;
  return m;
}
// Keyed by path, so reopening a file already reported stays silent.
std::set<std::string> &reported() {
  static std::set<std::string> s;
  return s;
}
std::string &current() {
  static std::string text;
  return text;
}

// "/maps/a.tif" gives "a.tif", a name without a slash is returned whole; the pointer is into
// path's own text.
const char *base_name(const std::string &path) {
  const size_t slash = path.rfind('/');
  return path.c_str() + (slash == std::string::npos ? 0 : slash + 1);
}

}  // namespace

void read_notice_watch(const ImageSource *src, const char *path) {
  if (!src) return;
  if (path) watched()[src] = path;
  else watched().erase(src);
}

bool read_notice_check(const ImageSource *src) {
  if (!src || !src->error[0]) return false;
  const auto it = watched().find(src);
  // insert reports false for a path already present, which makes a second failure of the same file
  // print nothing.
  if (it == watched().end() || !reported().insert(it->second).second) return false;
  std::fprintf(stderr, "%s: %s; what cannot be read is shown grey\n", it->second.c_str(),
               src->error);
  // Only the latest report is kept, so the bar names one file.
  current() = std::string(base_name(it->second)) + " cannot be read: " + src->error;
  return true;
}

const char *read_notice_text() { return current().empty() ? nullptr : current().c_str(); }

void read_notice_draw(int x, int y, int w, int h) {
  const char *text = read_notice_text();
  if (!text || w <= 0 || h <= 0) return;
  // A 15-pixel area gets a 15-pixel bar instead of one overflowing its top.
  const int bar = h < READ_NOTICE_HEIGHT ? h : READ_NOTICE_HEIGHT;
  const int top = y + h - bar;
  fl_rectf(x, top, w, bar, READ_NOTICE_R, READ_NOTICE_G, READ_NOTICE_B);
  fl_color(255, 255, 255);
  fl_font(FL_HELVETICA, 12);
  fl_push_clip(x, top, w, bar);
  fl_draw(text, x + 8, top + bar - 7);
  fl_pop_clip();
}

void read_notice_reset() {
  // Watched names stay, so sources still open keep reporting under their paths.
  reported().clear();
  current().clear();
}
