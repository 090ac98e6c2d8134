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
  JPEG_AC_LOOK_BITS = 13,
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
