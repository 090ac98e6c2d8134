// The entropy index stored inside the JPEG it describes, so that a prepared map needs no
// walk at all: application segments among the header segments, written by
// mundoscope-prepare and read by jpeg_index_open.
//
// One or more APP9 segments, each
//   FF E9, length (2 bytes, counting itself and what follows),
//   JPEG_INDEX_SEGMENT_ID with its terminating zero (15 bytes),
//   version (1 byte, JPEG_INDEX_SEGMENT_VERSION), state (1 byte: 0 a placeholder whose
//     entries are still to be written, 1 filled),
//   width, height, entry step in MCUs, entries per MCU row, MCU rows, restart interval
//     (4 bytes each),
//   entropy bytes (8): from the end of SOS to the end of the file,
//   check (8): a hash of the tables and of samples of the entropy data (what the index
//     would be wrong for if they changed),
//   entries in the index, first entry in this segment, entries in this segment (4 each),
//   the entries, 14 bytes each: the bit position counted from the first entropy byte
//     (8 bytes), each of three components' DC predictors (2 bytes, two's complement).
// All integers big-endian. The segments hold the entries in order, first 0, n1, n1 + n2...
// Entry positions do not depend on where the segments sit, so a copy of the file with
// other header segments keeps its index valid.
//
// A reader uses the index only when every field agrees with the file and the segments
// cover every entry; the entries are then still checked as they are used (a walk from
// one must land on the next: jpeg_index.h), so a forged index costs a walk, never pixels
// the check can see. Size: 14 bytes per entry, 0.8 MB for a 21600 x 10800 4:2:0 map.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

#include "jpeg_index.h"

#define JPEG_INDEX_SEGMENT_ID "MUNDOSCOPE-IDX"
enum {
  JPEG_INDEX_SEGMENT_MARKER = 0xE9,  // APP9
  JPEG_INDEX_SEGMENT_VERSION = 1,
  JPEG_INDEX_SEGMENT_HEADER_BYTES = 69,
  JPEG_INDEX_SEGMENT_ENTRY_BYTES = 14,
  JPEG_INDEX_SEGMENT_MAX_ENTRIES = (65535 - 2 - JPEG_INDEX_SEGMENT_HEADER_BYTES) / JPEG_INDEX_SEGMENT_ENTRY_BYTES,
};

// Entries of the index of a frame (as jpeg_index_open lays them out).
uint32_t jpeg_index_entry_count(int32_t width, int32_t height, int components, int max_h, int max_v);

// Writes one segment (marker, length, payload) for entries `first` .. `first` + `count` - 1
// of `total`: a placeholder of the final size when `ix` is null, else filled from the
// index, whose entries must all be known. Returns the bytes written, 0 when they do not
// fit `cap` or `count` exceeds JPEG_INDEX_SEGMENT_MAX_ENTRIES.
size_t jpeg_index_segment_write(uint8_t *out, size_t cap, const JpegIndex *ix, uint32_t total,
                                uint32_t first, uint32_t count);

// Every segment of the index in order (entries all known), appended to `out`; false when
// an entry is missing or the file cannot be read for the check.
bool jpeg_index_segments(const JpegIndex *ix, std::string *out);

// The hash of the tables and of the entropy data's samples; false when the file cannot be
// read.
bool jpeg_index_data_check(const JpegIndex *ix, uint64_t *out);

// For jpeg_index_open: a segment met in the header (its payload and the file offset of
// its first payload byte), noted until the frame is known. Anything but a filled index
// segment is ignored.
void jpeg_index_stored_take(JpegIndex *ix, const uint8_t *payload, size_t n, int64_t payload_at);

// For jpeg_index_open, once the entries are laid out: when the noted segments agree with
// the file and cover every entry, ix->stored_index_used is 1 and their entries are read
// row by row (jpeg_index_stored_row); else they are forgotten.
bool jpeg_index_stored_load(JpegIndex *ix);

// Reads MCU row `row`'s entries from the file's stored index, when it has one and the row
// was not read yet (jpeg_index_reach does so itself). An entry that breaks the rules every
// entry keeps (inside the data, the first at its start, one after a restart marker on a
// byte with zero predictors), that cannot be read, or that differs from one already
// walked drops the whole index (jpeg_index_drop).
void jpeg_index_stored_row(JpegIndex *ix, int32_t row);

// Forgets the file's stored index: its entries read so far stay, no more are read.
void jpeg_index_stored_forget(JpegIndex *ix);

// Makes every entry known by walking the whole file (for a writer of the segments).
// False when the data cannot be followed to its end.
bool jpeg_index_walk_all(JpegIndex *ix);
