// The index cache: file naming, the header that ties a cache file to one JPEG, loading
// with its checks, atomic writing, and the bound on the folder's size.
#include "jpeg_index_cache.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "full_io.h"
#include "make_folders.h"
#include "temp_name.h"
#include "user_dirs.h"

namespace {

bool g_enabled = true;

const char kMagic[16] = "MUNDOSCOPE-IDX";
const uint32_t kVersion = 1;

struct CacheHead {
  char magic[16];
  uint32_t version;
  uint32_t entry_bytes;
  uint64_t dev, ino, size;
  int64_t mtime_sec, mtime_nsec;
  uint64_t check;
  int32_t width, height, mcus_per_row, mcu_rows, step, per_row;
  uint32_t restart_interval;
  int32_t intervals, known, pad;
  int64_t prefix;
};

uint64_t fnv(uint64_t h, const uint8_t *p, size_t n) {
  for (size_t i = 0; i < n; ++i) h = (h ^ p[i]) * 1099511628211ull;
  return h;
}

// The header segments the index repeats, and 4 KiB at each end of the entropy data.
bool data_check(const JpegIndex *ix, uint64_t *out) {
  uint64_t h = fnv(1469598103934665603ull, ix->header, ix->header_bytes);
  uint8_t buf[4096];
  const int64_t data = ix->file_size - ix->data_start;
  const size_t n = static_cast<size_t>(data < 4096 ? data : 4096);
  if (!read_full_at(ix->fd, buf, n, ix->data_start)) return false;
  h = fnv(h, buf, n);
  if (!read_full_at(ix->fd, buf, n, ix->file_size - static_cast<int64_t>(n))) return false;
  *out = fnv(h, buf, n);
  return true;
}

bool make_head(const JpegIndex *ix, CacheHead *head) {
  struct stat sb;
  if (fstat(ix->fd, &sb) != 0) return false;
  std::memset(head, 0, sizeof *head);
  std::memcpy(head->magic, kMagic, sizeof kMagic);
  head->version = kVersion;
  head->entry_bytes = sizeof(JpegIndexEntry);
  head->dev = static_cast<uint64_t>(sb.st_dev);
  head->ino = static_cast<uint64_t>(sb.st_ino);
  head->size = static_cast<uint64_t>(sb.st_size);
  head->mtime_sec = static_cast<int64_t>(sb.st_mtim.tv_sec);
  head->mtime_nsec = static_cast<int64_t>(sb.st_mtim.tv_nsec);
  head->width = ix->width;
  head->height = ix->height;
  head->mcus_per_row = ix->mcus_per_row;
  head->mcu_rows = ix->mcu_rows;
  head->step = ix->step;
  head->per_row = ix->per_row;
  head->restart_interval = ix->restart_interval;
  head->intervals = ix->intervals;
  return head->size == static_cast<uint64_t>(ix->file_size) && data_check(ix, &head->check);
}

std::string cache_dir() {
  char dir[4096];
  jpeg_index_cache_dir(dir, sizeof dir);
  return dir;
}

std::string file_path(const CacheHead &head) {
  char name[64];
  std::snprintf(name, sizeof name, "/idx-%llx-%llx.bin", static_cast<unsigned long long>(head.dev),
                static_cast<unsigned long long>(head.ino));
  return cache_dir() + name;
}

// Removes the oldest cache files until the folder holds at most the bound.
void trim(const std::string &dir) {
  DIR *d = opendir(dir.c_str());
  if (!d) return;
  struct Item {
    std::string path;
    int64_t mtime;
    uint64_t bytes;
  };
  std::vector<Item> items;
  uint64_t total = 0;
  while (struct dirent *e = readdir(d)) {
    // A temporary of the current naming is another run's to commit, or the sweep's.
    if (std::strncmp(e->d_name, "idx-", 4) != 0 || std::strstr(e->d_name, ".bin.tmp-")) continue;
    const std::string path = dir + "/" + e->d_name;
    struct stat sb;
    if (stat(path.c_str(), &sb) != 0 || !S_ISREG(sb.st_mode)) continue;
    items.push_back({path, static_cast<int64_t>(sb.st_mtime), static_cast<uint64_t>(sb.st_size)});
    total += static_cast<uint64_t>(sb.st_size);
  }
  closedir(d);
  while (total > JPEG_INDEX_CACHE_MAX_BYTES && !items.empty()) {
    size_t oldest = 0;
    for (size_t i = 1; i < items.size(); ++i)
      if (items[i].mtime < items[oldest].mtime) oldest = i;
    unlink(items[oldest].path.c_str());
    total -= items[oldest].bytes;
    items.erase(items.begin() + static_cast<std::ptrdiff_t>(oldest));
  }
}

}  // namespace

void jpeg_index_cache_dir(char *out, size_t cap) {
  if (user_dir(USER_DIR_CACHE, "mundoscope", out, cap) != 0) return;
  out[std::strlen(out) - 1] = '\0';  // no trailing slash: file names begin with one
}

void jpeg_index_cache_enable(bool on) { g_enabled = on; }

bool jpeg_index_cache_load(JpegIndex *ix) {
  if (!g_enabled) return false;
  CacheHead want, got;
  if (!make_head(ix, &want)) return false;
  if (cache_dir().empty()) return false;
  const std::string path = file_path(want);
  const int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return false;
  const size_t entries = static_cast<size_t>(ix->mcu_rows) * static_cast<size_t>(ix->per_row);
  bool ok = read_full_at(fd, &got, sizeof got, 0);
  // Everything but what the index adds must be the same.
  want.known = got.known;
  want.prefix = got.prefix;
  ok = ok && std::memcmp(&want, &got, sizeof want) == 0 && got.known >= 0 &&
       got.known <= (ix->intervals > 0 ? ix->intervals : 0) && got.prefix >= 0 &&
       got.prefix <= static_cast<int64_t>(entries);
  JpegIndexEntry *loaded =
      ok ? static_cast<JpegIndexEntry *>(std::malloc(entries * sizeof(JpegIndexEntry))) : nullptr;
  ok = ok && loaded && read_full_at(fd, loaded, entries * sizeof(JpegIndexEntry), sizeof got);
  int64_t *starts = nullptr;
  if (ok && got.known > 0) {
    starts = static_cast<int64_t *>(std::malloc(static_cast<size_t>(got.known) * sizeof(int64_t)));
    ok = starts && read_full_at(fd, starts, static_cast<size_t>(got.known) * sizeof(int64_t),
                                static_cast<int64_t>(sizeof got + entries * sizeof(JpegIndexEntry)));
  }
  close(fd);
  for (size_t i = 0; ok && i < entries; ++i) {
    const JpegIndexEntry &e = loaded[i];
    ok = (e.valid == 0 || e.valid == 1) &&
         (e.valid == 0 || (e.bit >> 3) < static_cast<uint64_t>(ix->file_size));
  }
  // Each restart offset must follow a marker of its number, in rising order.
  for (int32_t k = 1; ok && k < got.known; ++k) {
    uint8_t m[2];
    ok = starts[k] > starts[k - 1] && read_full_at(ix->fd, m, 2, starts[k] - 2) && m[0] == 0xFF &&
         m[1] == 0xD0 + ((k - 1) & 7);
  }
  ok = ok && (got.known == 0 || starts[0] == ix->data_start);
  if (ok) {
    std::memcpy(ix->entries, loaded, entries * sizeof(JpegIndexEntry));
    ix->prefix = got.prefix;
    if (got.known > 0) {
      std::memcpy(ix->starts, starts, static_cast<size_t>(got.known) * sizeof(int64_t));
      ix->known = got.known;
      // The scan for further markers goes on from the last start kept: from the top it
      // would take the file's first marker for the next one whenever their numbers agree.
      ix->scan_at = starts[got.known - 1];
    }
    ix->from_cache = true;
  }
  std::free(loaded);
  std::free(starts);
  return ok;
}

bool jpeg_index_cache_store(const JpegIndex *ix, uint64_t min_mcus) {
  // A file's own stored index travels with it (and is read only row by row).
  if (!g_enabled || ix->from_cache || ix->stored_index_used || ix->walked_mcus < min_mcus) return false;
  CacheHead head;
  if (!make_head(ix, &head)) return false;
  head.known = ix->intervals > 0 ? ix->known : 0;
  head.prefix = ix->prefix;
  const std::string dir = cache_dir();
  if (dir.empty() || dir[0] != '/' || make_folders(dir.c_str(), 0700) != 0) return false;
  const std::string path = file_path(head);
  // Leftovers of runs killed while writing this file, by the one stale-file rule.
  temp_name_remove_stale(dir.c_str(), path.c_str() + dir.size() + 1, 0);
  char temp[4096 + 64];
  const int fd = temp_name_make(path.c_str(), temp, sizeof temp);
  if (fd < 0) return false;
  const size_t entries = static_cast<size_t>(ix->mcu_rows) * static_cast<size_t>(ix->per_row);
  bool ok = write_full(fd, &head, sizeof head) &&
            write_full(fd, ix->entries, entries * sizeof(JpegIndexEntry)) &&
            (head.known == 0 || write_full(fd, ix->starts, static_cast<size_t>(head.known) * sizeof(int64_t)));
  // Renamed while the descriptor still holds the writer's lock, so that no other run
  // takes the file for a leftover in between.
  ok = ok && rename(temp, path.c_str()) == 0;
  if (!ok) unlink(temp);
  close(fd);
  if (!ok) return false;
  trim(dir);
  return true;
}
