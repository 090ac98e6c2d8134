// A request from outside the image source to stop reading: the program's quit signal.
// The source knows nothing of the toolkit; the program hands it the flag its signal
// handler sets. While the flag is set, sampling reads the rest of its call grey and the
// scanline reader stops between rows, so a drawing ends within about a row's time and the
// program can quit (and save its view) even on a file that is slow or hostile to read.
// Cost: one load of the flag per row.
#pragma once

#include <csignal>

// Makes `flag` (non-zero: stop) the source's stop request; null for none.
void image_read_stop_set_flag(const volatile sig_atomic_t *flag);

// Whether a stop has been asked for.
bool image_read_stop_requested();
