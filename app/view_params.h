#pragma once

#include <cstdio>

// Restores the view, main-window geometry and dialog position from viewparam.dat, where
// open_view_params_for_load() finds it, after removing the leftovers of killed saves.
// Returns 1 (nothing changed) without a view, a primary image or a readable file; else 0.
int load_view_params();

// Writes viewparam.dat through a temporary file renamed over it, in the resource folder
// or, when that takes no file, in the user's state folder. The view written is the
// primary image's, or the one keep_map_view() kept. Returns 1 without either, 1 when the
// file cannot be written, else 0.
int save_view_params();

// After a save that failed: says so on standard error with the reason, one line.
void report_view_params_save_failure();

// Keeps the world map's view (position and level) as the one the exit saves, before
// "Display file" puts another image in its place. Once kept, later calls change nothing.
void keep_map_view();

// Drops a kept view, so that the save takes the primary image's view again.
void forget_map_view();

enum { VIEW_PARAM_COUNT = 9 };

// Reads up to `max` decimal integers separated by white space from f, as "%d" would, but
// stops at an integer that does not fit an int as at any other non-integer text.
// Returns how many were stored in values; the others are left as they were.
int read_view_values(std::FILE *f, int *values, int max);

// Applies the nine values (column, row, level, main window x, y, w, h, dialog x, y) to
// the view, the zoom buttons, MainWindow and GotoDialog; each of the three groups only
// when it passes its checks, and each window kept within the work area of the screen
// its saved position lies on. Needs MapView with a primary image.
void apply_view_values(const int values[VIEW_PARAM_COUNT]);

// Moves and shrinks the rectangle x, y, w, h as little as needed to lie within the area
// ax, ay, aw, ah, but never left of or above 1, 1 (the smallest position a load accepts,
// so the geometry comes back next time). A rectangle that fits is left exactly as it is.
void fit_window_rect(int *x, int *y, int *w, int *h, int ax, int ay, int aw, int ah);
