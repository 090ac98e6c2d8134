// Telling the user that a map failed while shown (a read error, a file truncated or
// rewritten under the viewer): once per file and session, as one line on standard error
// with the reason and as a bar across the bottom of the map view, which keeps working.
// A bar rather than an alert: an alert would stop the event loop for a condition the user
// can do nothing about at that moment, and a nested loop would redraw (and fail) again
// under it. Cost: a look at the source's error text after each sampling.
#pragma once

struct ImageSource;

// Remembers that `src` was opened from `path`, for the messages; null path forgets it.
void read_notice_watch(const ImageSource *src, const char *path);

// After a sampling of `src`: when the source has met trouble and its file has not been
// reported in this session, reports it (stderr now, the bar at the next draw). Returns
// whether it did.
bool read_notice_check(const ImageSource *src);

// The text of the bar, or null while nothing has been reported.
const char *read_notice_text();

// Draws the bar across the bottom of the area x, y, w, h when there is one.
void read_notice_draw(int x, int y, int w, int h);

// Height of the bar in pixels and its colour, for tests.
enum { READ_NOTICE_HEIGHT = 22, READ_NOTICE_R = 128, READ_NOTICE_G = 0, READ_NOTICE_B = 0 };

// Forgets every report (for tests that start a new session in one process).
void read_notice_reset();
