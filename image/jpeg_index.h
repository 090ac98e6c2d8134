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

enum {
  JPEG_INDEX_MAX_COMPONENTS = 3,
  JPEG_INDEX_MAX_BLOCKS = 10,
  JPEG_HUFF_LOOK_BITS = 11,
  JPEG_AC_LOOK_BITS = 13,
  JPEG_INDEX_ENTRY_SPAN = 256,  // image columns between entries
};

// Decoding tables of one Huffman table, as libjpeg derives them.
struct JpegHuffTable {
  bool defined;
  uint8_t bits[17];     // codes of each length 1..16
  uint8_t vals[256];    // symbols in code order
  int32_t maxcode[18];  // largest code of each length, -1 if none; [17] sentinel
  int32_t valoffset[18];
  uint16_t look[1 << JPEG_HUFF_LOOK_BITS];  // by the next bits: length << 8 | symbol, 0
                                            // when the code is longer
  // As an AC table, by the next JPEG_AC_LOOK_BITS bits: every code with its value bits
  // that lies wholly inside them (the first one's value bits may reach beyond), up to an
  // end of block. Bits 0-4: the bits they take; bit 5: they end with an end of block; 6-12:
  // how far the others move in the block. They apply while k + move + (end of block) <= 64
  // (an end of block needs a coefficient left). 0 when the first code is longer than the
  // lookahead. Passing several codes per look-up is what makes the walk faster than a
  // decoder; 16-bit entries keep the tables of a scan inside the L1 cache.
  uint16_t ac_multi[1 << JPEG_AC_LOOK_BITS];
  // Encoding of each symbol: code and length (0: no code), for re-coding DC values.
  uint16_t ehufco[256];
  uint8_t ehufsi[256];
};

// Where one MCU's bits begin: the file offset of the byte holding its first bit times 8
// plus the bit (0 = most significant), and each component's DC predictor before it.
struct JpegIndexEntry {
  uint64_t bit;
  int16_t dc[JPEG_INDEX_MAX_COMPONENTS];
  int16_t valid;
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
  // (after its marker), known for i < known. They come from a marker table stored in the
  // file (checked whole before use) or from a scan of the data that goes only as far as
  // asked; a marker out of sequence ends the scan, and the intervals below stay unknown.
  int32_t intervals;            // 0 without restart markers (or too many to keep)
  int64_t *starts;
  int32_t known;
  int64_t scan_at;              // where the scan for further markers goes on
  bool scan_done;
  uint8_t *scan;                // the scan's chunk of the file
  int64_t scan_buf_at;
  size_t scan_bytes;
  int64_t prefix;               // without markers: entries 0 .. prefix - 1 are all known
  int64_t *stored;              // the stored table's marker offsets, until it is checked
  uint32_t stored_count;
  uint32_t stored_interval;
  bool stored_bad;
  uint8_t *kept;                // index segments stored in the file, until they are checked
  size_t kept_bytes;
  bool kept_bad;
  // Reading: a chunk of the file kept between reads.
  uint8_t *chunk;
  int64_t chunk_at;
  size_t chunk_bytes;
  // Counters, for tests and benchmarks.
  uint64_t walked_mcus;         // MCUs passed by the index walk
  uint64_t scanned_bytes;       // entropy bytes scanned for restart markers
  uint32_t table_used;          // 1 when a stored marker table passed its check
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

// Forgets every entry and restart offset found so far (they proved wrong): the index is
// built again from the file as it is read.
void jpeg_index_drop(JpegIndex *ix);

// Bytes the index holds (header and entries).
size_t jpeg_index_bytes(const JpegIndex *ix);

// ---- Walking and copying the entropy data, for the index and the transcoder ----

// Bits of the entropy data read MSB first, with stuffed zeros dropped; stops at a marker.
struct JpegBitReader {
  JpegIndex *ix;
  int64_t pos;        // file offset of the next byte to take into `acc`
  uint64_t acc;       // `bits` valid bits at the top, zeros below
  int32_t bits;
  uint32_t fed;       // bytes taken in so far
  int64_t ring[16];   // file offsets of the last 8 bytes taken in (slots ahead are scratch)
  bool at_marker;     // `pos` holds a marker (or the end of the file)
  int32_t marker;     // its code, 0 at the end of the file
  int64_t marker_end; // the offset after it
  bool bad;           // bits were wanted past a marker, or a code was invalid
};

// Starts reading at an entry's bit position.
void jpeg_bits_start(JpegBitReader *br, JpegIndex *ix, uint64_t bit);

// The bit position of the next bit to be read (as in JpegIndexEntry).
uint64_t jpeg_bits_position(const JpegBitReader *br);

// Ends a restart interval: drops the padding bits and takes marker RST0 + (n & 7). False
// when anything else is there.
bool jpeg_bits_restart(JpegBitReader *br, uint32_t n);

// Writes bits MSB first into a growing buffer, stuffing a zero after every 0xFF.
struct JpegBitWriter {
  uint8_t *data;
  size_t bytes, cap;
  uint64_t acc;
  int32_t bits;
  bool failed;        // out of memory
};

void jpeg_writer_bytes(JpegBitWriter *bw, const uint8_t *p, size_t n);
void jpeg_writer_put(JpegBitWriter *bw, uint32_t value, int n);
// Pads the last byte with ones, as an encoder does before a marker.
void jpeg_writer_align(JpegBitWriter *bw);

// Passes one MCU: its blocks' codes are followed and the DC predictors `dc` updated.
// With `out`, the MCU is also written there: each DC value re-coded against `out_dc` with
// `out_dc_tables` (by frame component), the AC codes copied bit for bit. False when the
// data cannot be followed (or a DC difference has no code in the output table).
bool jpeg_walk_mcu(JpegBitReader *br, int32_t *dc, JpegBitWriter *out, int32_t *out_dc,
                   const JpegHuffTable *const *out_dc_tables);

// Copies the entropy bits from bit position *at (as in JpegIndexEntry) up to `to`, or
// with `to` = JPEG_BITS_TO_MARKER up to the next marker, into `out` as they are: stuffed
// zeros dropped on the way in and put back on the way out, whatever the writer's bit
// alignment. Costs about a memcpy of the bytes, no Huffman decoding. *at is left where the
// copy stopped, so that a copy can go on in pieces: at `to` (or just past it, when `to`
// falls between a stuffed 0xFF and its zero), or at the marker. Returns 0 when `to` was
// reached, 1 at a marker or the end of the file, -1 when the file cannot be read or no
// memory.
enum : uint64_t { JPEG_BITS_TO_MARKER = ~uint64_t(0) };
int jpeg_copy_bits(JpegIndex *ix, uint64_t *at, uint64_t to, JpegBitWriter *out);

// Builds a table's decoding and encoding arrays from bits and vals; false when invalid.
// The AC runs (ac_multi) are left to jpeg_huff_runs, for the tables a scan walks.
bool jpeg_huff_derive(JpegHuffTable *t);

// Builds ac_multi from a derived table's look-ups.
void jpeg_huff_runs(JpegHuffTable *t);
