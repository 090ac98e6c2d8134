// The entropy-coded data of a baseline JPEG, for the index's walk and the transcoder:
// Huffman tables derived as libjpeg derives them (with lookahead tables for the walk and
// the codes for re-coding DC values), a bit reader over the file that drops stuffed zeros
// and stops at markers, a bit writer that stuffs them, and the walk of one MCU that
// follows its codes without decoding a coefficient. Cost: a table is about 14 KB; the
// walk reads each bit once through a 64-bit accumulator.
#pragma once

#include <cstddef>
#include <cstdint>

struct JpegIndex;

enum {
  JPEG_HUFF_LOOK_BITS = 11,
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
  // As an AC table, by the next bits: up to two codes with their values at once. Bits
  // 0-4: the bits of the first code and its value, 5-11: how far it moves in the block (64:
  // to its end); bits 12-16 and 17-23 the same for a second code that follows within the
  // lookahead (0: none). 0 when the first code is longer than the lookahead.
  uint32_t ac_pair[1 << JPEG_HUFF_LOOK_BITS];
  // Encoding of each symbol: code and length (0: no code), for re-coding DC values.
  uint16_t ehufco[256];
  uint8_t ehufsi[256];
};

// Bits of the entropy data read MSB first, with stuffed zeros dropped; stops at a marker.
struct JpegBitReader {
  JpegIndex *ix;
  int64_t pos;        // file offset of the next byte to take into `acc`
  uint64_t acc;       // `bits` valid bits at the top, zeros below
  int32_t bits;
  uint32_t fed;       // bytes taken in so far
  int64_t ring[8];    // file offsets of the last 8 bytes taken in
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

// Builds a table's decoding and encoding arrays from bits and vals; false when invalid.
bool jpeg_huff_derive(JpegHuffTable *t);
