// Whole compressed strips: one decode per strip, then a copy per row.
#include "tiff_strips.h"

#include <cstdlib>
#include <cstring>

#include <tiffio.h>

#include "image_source.h"
#include "read_failures.h"

TiffStrips *tiff_strips_new(TIFF *tiff, int32_t height, int32_t row_bytes) {
  uint16_t compression = COMPRESSION_NONE;
  uint32_t rows_per_strip = 0;
  TIFFGetFieldDefaulted(tiff, TIFFTAG_COMPRESSION, &compression);
  TIFFGetFieldDefaulted(tiff, TIFFTAG_ROWSPERSTRIP, &rows_per_strip);
  if (compression == COMPRESSION_NONE || height < 1 || row_bytes < 1) return nullptr;
  // A missing or zero rows-per-strip, or one taller than the image, is taken as a single strip
  // holding every row.
  if (rows_per_strip == 0 || rows_per_strip > static_cast<uint32_t>(height))
    rows_per_strip = static_cast<uint32_t>(height);
  // Checked by division: a header may claim strips of any height.
  if (rows_per_strip > TIFF_STRIP_BUFFER_MAX / static_cast<uint32_t>(row_bytes)) return nullptr;
  // The strips must be what the row arithmetic below assumes.
  if (TIFFStripSize64(tiff) != static_cast<uint64_t>(rows_per_strip) * row_bytes) return nullptr;
  // Strips by ceiling division: 1000 rows at 64 per strip give 16 strips, the last holding 40
  // rows.
  const uint64_t strips = (static_cast<uint64_t>(height) + rows_per_strip - 1) / rows_per_strip;
  // A directory with fewer strip entries than the rows need is refused.
  if (TIFFNumberOfStrips(tiff) < strips) return nullptr;
  TiffStrips *ts = static_cast<TiffStrips *>(std::calloc(1, sizeof(TiffStrips)));
  if (!ts) return nullptr;
  ts->buffer_bytes = rows_per_strip * static_cast<uint32_t>(row_bytes);
  ts->buffer = static_cast<uint8_t *>(std::malloc(ts->buffer_bytes));
  ts->failed = read_failures_new(height, static_cast<int32_t>(rows_per_strip));
  if (!ts->buffer || !ts->failed) {
    std::free(ts->buffer);
    read_failures_free(ts->failed);
    std::free(ts);
    return nullptr;
  }
  ts->rows_per_strip = static_cast<int32_t>(rows_per_strip);
  ts->row_bytes = row_bytes;
  ts->height = height;
  // -1 means no strip is buffered, so the first read always decodes.
  ts->strip = -1;
  return ts;
}

void tiff_strips_free(TiffStrips *ts) {
  if (!ts) return;
  std::free(ts->buffer);
  read_failures_free(ts->failed);
  std::free(ts);
}

int tiff_strips_read_row(TiffStrips *ts, TIFF *tiff, uint8_t *out, int row) {
  if (row < 0 || row >= ts->height) return TIFF_ROW_FAILED;
  const int strip = row / ts->rows_per_strip;
  if (strip != ts->strip) {
    // Failure records are consulted only when the strip must be decoded; a buffered strip is one
    // that decoded.
    if (read_failures_row_bad(ts->failed, row)) {
      std::memset(out, IMAGE_GREY, static_cast<size_t>(ts->row_bytes));
      return TIFF_ROW_KNOWN_BAD;
    }
    // The last strip may hold fewer rows; ask for exactly the rows it has.
    const int first = strip * ts->rows_per_strip;
    // With 1000 rows at 64 per strip, strip 15 starts at row 960 and is asked for 40 rows.
    const int rows = ts->height - first < ts->rows_per_strip ? ts->height - first
                                                             : ts->rows_per_strip;
    const tmsize_t want = static_cast<tmsize_t>(rows) * ts->row_bytes;
    ts->strips_decoded++;
    // The buffer stops counting as any strip before the decode, so a failed decode that overwrote
    // part of it is never served as cached rows later.
    ts->strip = -1;
    if (TIFFReadEncodedStrip(tiff, static_cast<uint32_t>(strip), ts->buffer, want) != want) {
      // The failure is recorded by the strip's first row, and later reads of this strip check
      // read_failures_row_bad before decoding.
      read_failures_mark(ts->failed, first);
      std::memset(out, IMAGE_GREY, static_cast<size_t>(ts->row_bytes));
      return TIFF_ROW_FAILED;
    }
    ts->strip = strip;
  }
  // Offset of the row within its strip: row 970 in strip 15 of 64 rows lies (970 - 960) *
  // row_bytes in.
  const size_t at = static_cast<size_t>(row - strip * ts->rows_per_strip) * ts->row_bytes;
  std::memcpy(out, ts->buffer + at, static_cast<size_t>(ts->row_bytes));
  return TIFF_ROW_OK;
}
