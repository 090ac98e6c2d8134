// Setting up libjpeg's decoder on the map file for the JPEG reader (jpeg_reader.h):
// creating and starting the decompression object with the error trap, the checks that
// refuse a file before any row is decoded (colour space, a whole-image coefficient buffer
// beyond the limit), and destroying it. Kept apart from reading rows, which only moves a
// started decoder on. Cost: libjpeg's header reading; nothing per row.
#pragma once

#include "jpeg_reader.h"

// Our own reason for refusing the file, kept unless an earlier one is there.
void jpeg_reader_refuse(JpegState *st, const char *format, ...) __attribute__((format(printf, 2, 3)));

// Creates and starts a decompression object on the stream at its current position;
// 0 done, 1 refused (the object destroyed, the reason kept). Must be called with
// st->err.jump set.
int jpeg_reader_start(JpegState *st);

// Destroys the decompression object, if there is one.
void jpeg_reader_destroy(JpegState *st);

// Starts a decoder with the jump target set; 0 done, 1 when libjpeg failed or the file
// was refused (the object is then destroyed). Kept apart so that the setjmp frame holds
// nothing but `st`.
int jpeg_reader_start_guarded(JpegState *st);
