#pragma once

class Fl_Double_Window;

// Names FL_TIMES and FL_TIMES_ITALIC "Times" for fontconfig, whose metric aliases give a
// font with Times' widths when one is installed.
void use_times_metric_fonts();

// Builds the Information window, hidden, after use_times_metric_fonts().
Fl_Double_Window *build_info_window();

// Moves InfoWindow over the centre of MainWindow, keeping its size.
void centre_info_window();

// Timer: hides InfoWindow.
void info_timeout_cb(void *);
