// The real-program suites' maps and the bundles that hold them.
#include "program_maps.h"

#include <cstdio>
#include <map>

#include <sys/stat.h>

namespace runner {

fixture::RowFn checker_rows(int w, int h) {
  return [w, h](int y, uint8_t *row) {
    for (int x = 0; x < w; ++x) {
      // The x band (x*36/w) and the y band (y*18/h) give 36 by 18 cells of 10 degrees. For w =
      // 21600, x = 600 falls in band 1, so that cell's shade is flipped from its neighbour's.
      const bool dark = ((x * 36 / w) + (y * 18 / h)) & 1;
      row[x * 3] = static_cast<uint8_t>(x * 255 / w);
      row[x * 3 + 1] = dark ? 60 : 180;
      row[x * 3 + 2] = static_cast<uint8_t>(y * 255 / h);
    }
  };
}

namespace {

// The folder of shared_map's files, removed with the binary's static objects.
struct MapFolder {
  // An empty dir, when the folder could not be made, makes every shared_map write fail and stops
  // the destructor from removing anything.
  std::string dir = fixture::make_temp_dir("run-maps");
  ~MapFolder() {
    if (!dir.empty()) fixture::remove_tree(dir);
  }
};

}  // namespace

std::string shared_map(const std::string &name,
                       const std::function<bool(const std::string &path)> &write) {
  // Function-local statics give one folder and one cache per binary; the folder is removed when
  // static objects are destroyed at exit.
  static MapFolder folder;
  static std::map<std::string, std::string> written;
  const auto found = written.find(name);
  if (found != written.end()) return found->second;
  const std::string path = folder.dir + "/" + name;
  const bool ok = !folder.dir.empty() && write(path);
  if (!ok) std::fprintf(stderr, "could not write %s\n", path.c_str());
  // A failure is cached as an empty path, so a failing name is written and reported only once.
  return written[name] = ok ? path : std::string();
}

const TestMaps &test_maps() {
  static const TestMaps m = [] {
    TestMaps t;
    t.full = shared_map("full.jpg", [](const std::string &p) {
      return fixture::write_jpeg(p, 21600, 10800, checker_rows(21600, 10800));
    });
    t.overview = shared_map("overview.jpg", [](const std::string &p) {
      return fixture::write_jpeg(p, 5400, 2700, checker_rows(5400, 2700));
    });
    // Alone in its folder: the chooser completes a typed name among the folder's files.
    t.other = shared_map("pick/other.jpg", [](const std::string &p) {
      // The pick subfolder is made first; mkdir fails if it already exists, which the cache in
      // shared_map prevents within one binary.
      return mkdir(p.substr(0, p.rfind('/')).c_str(), 0755) == 0 &&
             fixture::write_jpeg(p, 1000, 1000, fixture::flat_rows(1000, 200, 40, 40));
    });
    // If `other` is empty after a failed write, rfind gives npos and substr(0, npos) leaves pick
    // empty as well.
    t.pick = t.other.substr(0, t.other.rfind('/'));
    return t;
  }();
  return m;
}

bool make_bundle_with_maps(Bundle *b, bool with_map, bool with_overview, const std::string &base) {
  if (!b->make("run", true, base)) return false;
  const auto copy = [](const std::string &from, const std::string &to) {
    const std::string bytes = fixture::read_bytes(from);
    // An empty read counts as failure, so a map whose shared_map write failed (an empty path)
    // makes the copy fail.
    return !bytes.empty() && fixture::write_bytes(to, bytes);
  };
  bool ok = true;
  // The && short-circuits, so once one copy has failed the later copies are skipped.
  if (with_map) ok = ok && copy(test_maps().full, b->resources() + "VisibleEarth.dat");
  if (with_overview) ok = ok && copy(test_maps().overview, b->resources() + "VisibleEarth_25.dat");
  return ok;
}

}  // namespace runner
