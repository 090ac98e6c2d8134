// A window of an indexed JPEG as a small baseline JPEG of its own: only the MCUs of some
// rows and columns, with the file's quantisation and AC Huffman tables, its DC values
// re-coded so that each row starts from a zero predictor behind a restart marker, and its
// AC codes copied bit for bit. libjpeg decodes it to exactly the pixels a full decode of
// the file gives in those MCUs, except next to the window's own edges where they are not
// the image's: there fancy upsampling of subsampled chroma sees the edge, so a caller
// takes one MCU of context on each side (jpeg_window.h).
//
// Cost: the Huffman codes of the window's rows from the index entry left of the window to
// the entry after its right edge are followed once (no transform), to find where its MCUs
// end and to check the entries on the way; the bits after each row's first MCU are then
// copied in bulk (jpeg_copy_bits), as the window's predictors run as the file's from there
// on. The output is about as large as the window's share of the file.
#pragma once

#include <cstdint>

#include "jpeg_index.h"

// Writes the window of MCU rows [r0, r1) and MCU columns [c0, c1) into `out` (appended to
// what it holds) and its frame size into *frame_w, *frame_h: the window ends where the
// image does when c1 or r1 is the last, so that the edge is replicated as in the file.
// Each row's entry left of c0 is reached through the index first. False when the data
// cannot be followed, or does not follow as the index says (where a walk reaches a known
// entry it must land on it with the same predictors), or no memory.
bool jpeg_transcode(JpegIndex *ix, int32_t r0, int32_t r1, int32_t c0, int32_t c1,
                    JpegBitWriter *out, int32_t *frame_w, int32_t *frame_h);
