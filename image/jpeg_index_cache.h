// Entropy indexes kept between runs: an index the viewer had to walk at some cost (a map
// opened with Ctrl+O, or placed in a bundle by hand) is written to
// $XDG_CACHE_HOME/mundoscope/ (default ~/.cache/mundoscope/) when its source closes, and
// read back when the same file is opened again, so that a plain JPEG pays its walk once.
//
// A cache file is named by the JPEG's device and inode and holds its size, modification
// time and a checksum of its header and of the first and last bytes of its data, all
// compared before use; a changed file never uses a stale index. Its restart offsets are
// checked against the file's markers on load, and its entries as they are used (a walk
// that reaches a known entry must land on it with the same predictors, else the index is
// dropped and built again: jpeg_index.h). Files are written to a temporary name and
// renamed; the folder is kept under JPEG_INDEX_CACHE_MAX_BYTES by removing the oldest.
// The cache is never required: a folder that cannot be made or written, or a file that
// cannot be read, only costs the walk.
#pragma once

#include <cstdint>

#include "jpeg_index.h"

enum : uint64_t {
  JPEG_INDEX_CACHE_MIN_MCUS = 50000,          // walks shorter than this are not kept
  JPEG_INDEX_CACHE_MAX_BYTES = uint64_t(64) << 20,
};

// Turns the cache off (or on again) for the whole process: a tool that reads images only
// to check them keeps nothing in the user's cache.
void jpeg_index_cache_enable(bool on);

// The cache folder, without a trailing slash, by the rule of user_dirs.h ("" when no home
// is known), into `out`.
void jpeg_index_cache_dir(char *out, size_t cap);

// Fills the index's entries and restart offsets from a cache file of this very file;
// true when it did (ix->from_cache is then set).
bool jpeg_index_cache_load(JpegIndex *ix);

// Writes the index for this file when its walk passed at least `min_mcus` MCUs and it
// was not read from the cache; true when written.
bool jpeg_index_cache_store(const JpegIndex *ix, uint64_t min_mcus);
