// Rows brought into the primary image's row store ahead of the user, once the picture the
// user waits for is on the screen: at start-up the rows around a full-resolution view
// (the view parameter file restores it), after a Goto the columns beside the view. Cost:
// one load-only sampling pass each, run from a toolkit timeout.
#pragma once

// Loads the rows around a full-resolution view into the row store before the first
// picture: from 500 rows above pos_y, twice the view's height deep. Does nothing unless
// CurrentZoomLevel is 1.
void prefetch_view_rows();

// Start-up: runs prefetch_view_rows once the main window's first picture is on the screen
// (the window shown and drawn), so that the picture does not wait for the band; after two
// seconds without a drawn window it runs anyway.
void prefetch_view_rows_after_first_picture();

// Loads the columns a view's width to the left and to the right of a level-1 or level-2
// view, in its rows, into the row store, so that the first pan either way after a jump
// (a Goto) finds its rows decoded: a map read by columns (a baseline JPEG, a tiled TIFF)
// would otherwise decode them while the user waits. Does nothing at levels 3
// and 4 (the overview) or where the rows are held whole already.
void prefetch_view_sides();

// Runs prefetch_view_sides once the main window's picture is on the screen, so that the
// jump's picture does not wait for it.
void prefetch_view_sides_after_picture();
