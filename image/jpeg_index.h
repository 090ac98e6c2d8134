// An entropy index of a baseline (sequential, Huffman, one interleaved scan) JPEG: for each
// MCU row, and every `step` MCUs inside it, where the entropy-coded bits of that MCU begin
// and each component's DC predictor there. With it, the MCUs of any part of the image can
// be read without decoding what lies before them (jpeg_transcode.h).
//
// The index is built by walking the Huffman codes only (no dequantising, no transform), and
// only down to the deepest MCU row a caller has asked for. It follows restart markers
// (predictors reset, byte alignment) and byte stuffing. Data it cannot follow (a bad code,
// a marker out of place, extra bytes before a restart marker, the end of the file) ends the
// index there: rows below are left to a plain decoder, which reads damage as libjpeg does.
//
// Memory: one 16-byte entry per `step` MCUs, `step` chosen so that an entry spans 256
// image columns (32 MCUs of 8 columns, 16 of 16, 8 of 32). A 21600 x 10800 map takes
// about 0.9 MB in 4:2:0 and 4:4:0 and 1.8 MB in 4:4:4, 4:2:2 and 4:1:1, plus its header.
#pragma once

#include <cstddef>
#include <cstdint>

#include "jpeg_entropy.h"

enum {
  JPEG_INDEX_MAX_COMPONENTS = 3,
  JPEG_INDEX_MAX_BLOCKS = 10,
  JPEG_INDEX_ENTRY_SPAN = 256,  // image columns between entries
  JPEG_INDEX_CHUNK_BYTES = 1 << 18,  // read at once by the walk and by the marker scan
};

// Where one MCU's bits begin: the file offset of the byte holding its first bit times 8
// plus the bit (0 = most significant), and each component's DC predictor before it.
struct JpegIndexEntry {
  uint64_t bit;
  int16_t dc[JPEG_INDEX_MAX_COMPONENTS];
  int16_t valid;
};

// One stored index segment as met in the header: its fields, to be checked against the
// frame, and the file offset of its first entry.
struct JpegStoredSegment {
  uint8_t fields[44];
  uint32_t first, count;
  int64_t entries_at;
};

struct JpegIndex {
  int fd;                       // not owned
  int64_t file_size;
  // Frame and scan.
  int32_t width, height;
  int32_t components;
  int32_t h[JPEG_INDEX_MAX_COMPONENTS], v[JPEG_INDEX_MAX_COMPONENTS];
  int32_t max_h, max_v;
  int32_t mcu_w, mcu_h;         // image pixels of one MCU
  int32_t mcus_per_row, mcu_rows;
  uint32_t restart_interval;    // MCUs, 0 for none
  int32_t blocks;               // blocks per MCU
  uint8_t block_comp[JPEG_INDEX_MAX_BLOCKS];  // frame component of each block, scan order
  JpegHuffTable dc[4], ac[4];   // the tables in force at the scan
  JpegHuffTable dc_out[4];      // the DC tables a window is written with (see open)
  uint8_t dc_of[JPEG_INDEX_MAX_COMPONENTS], ac_of[JPEG_INDEX_MAX_COMPONENTS];  // by frame component
  // The header as a transcoded window repeats it: SOI, APP0 and APP14 (which steer
  // libjpeg's colour space), DQT and SOF segments as in the file; DHT, DRI and SOS are
  // written by the transcoder.
  uint8_t *header;
  size_t header_bytes;
  size_t sof_size_at;           // offset in `header` of SOF's height (the width follows)
  uint8_t sos[4 + 2 * JPEG_INDEX_MAX_COMPONENTS + 6];  // the file's SOS segment
  size_t sos_bytes;
  int64_t data_start;           // file offset of the first entropy-coded byte
  // The entries, row by row: entries[r * per_row + j] is MCU j * step of MCU row r, known
  // where its `valid` is 1. Without restart markers they are found from the top down;
  // with them, from the start of the restart interval that holds the MCU.
  int32_t step, per_row;
  JpegIndexEntry *entries;      // mcu_rows * per_row
  // Restart intervals: starts[i] is the file offset of interval i's first entropy byte
  // (after its marker), known for i < known. They come from a scan of the data that goes
  // only as far as asked; a marker out of sequence ends the scan, and the intervals below
  // stay unknown.
  int32_t intervals;            // 0 without restart markers (or too many to keep)
  int64_t *starts;
  int32_t known;
  int64_t scan_at;              // where the scan for further markers goes on
  bool scan_done;
  uint8_t *scan;                // the scan's chunk of the file
  int64_t scan_buf_at;
  size_t scan_bytes;
  int64_t prefix;               // without markers: entries 0 .. prefix - 1 are all known
  // The index segments stored in the file (jpeg_index_store.h): where each one's entries
  // lie, their entries read a row at a time as rows are first reached, so that opening a
  // prepared map reads and touches only the rows it shows. Gone when the entries are dropped.
  JpegStoredSegment *stored;
  int32_t stored_count;
  bool stored_bad;              // a segment that cannot be used: the file's index is not
  uint8_t *stored_read;         // per MCU row: 1 once its stored entries are in `entries`
  // Reading: a chunk of the file kept between reads.
  uint8_t *chunk;
  int64_t chunk_at;
  size_t chunk_bytes;
  // Counters, for tests and benchmarks.
  uint64_t walked_mcus;         // MCUs passed by the index walk
  uint64_t scanned_bytes;       // entropy bytes scanned for restart markers
  uint32_t dropped;             // times the entries were found wrong and dropped
  bool from_cache;              // the entries came from the index cache (jpeg_index_cache.h)
  uint32_t stored_index_used;   // 1 when the entries came from the file's own index
                                // segments (jpeg_index_store.h)
};

// Reads the header of the JPEG on `fd` (pread only, the file offset is left alone).
// Returns the index, with no row walked yet, for a sequential Huffman JPEG of 8-bit
// samples with one to three components all in one scan; null for any other file (or no
// memory).
JpegIndex *jpeg_index_open(int fd);

// Releases the index. Null is ignored.
void jpeg_index_free(JpegIndex *ix);

// Makes the entry at or left of MCU column `col` of MCU row `row` known, walking from the
// nearest known entry or interval start before it. Returns it, or null when the data
// cannot be followed there (damage, a lost marker, the end of the file).
const JpegIndexEntry *jpeg_index_reach(JpegIndex *ix, int32_t row, int32_t col);

// Forgets every entry and restart offset found so far (they proved wrong), and the file's
// stored index: the index is built again from the file as it is read.
void jpeg_index_drop(JpegIndex *ix);

// Bytes the index holds (header and entries).
size_t jpeg_index_bytes(const JpegIndex *ix);
