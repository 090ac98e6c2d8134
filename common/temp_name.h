// Temporary files beside their final name: one naming scheme, and one rule for when a
// leftover may go. Both programs write a file whole under a temporary name in the final
// file's folder and rename it over the final name (the viewer's saved view, its JPEG index
// cache, the data tool's maps), so a reader never meets a half-written file; a run that
// is killed leaves the temporary behind, which a later run removes.
// The name is FINAL.tmp-PID-XXXXXX (PID the writer's process id, for a person reading
// the folder; XXXXXX mkstemp's). The rule: the writer holds its lock on the file until it
// is renamed or removed (writer_lock.h), so a file of the naming without the lock goes at
// once, however young and whatever its process id says (ids are reused, and mean nothing
// for a writer on another machine sharing the folder); a file of an earlier naming, which
// had no lock, goes once ten minutes old; a link or anything but a regular file is never
// touched.
// Cost: making one is a mkstemp and an fcntl; the sweep reads the folder once, with an
// open and an fcntl per candidate.
#pragma once

#include <cstddef>

// Earlier namings that a sweep also takes for leftovers: FINAL.tmp-XXXXXX (no process
// id, no lock) always; with TEMP_EARLIER_DOT_NAMES, the viewer's earlier
// FINAL.PID.XXXXXX (locked) and FINAL.XXXXXX (no lock) too.
enum { TEMP_EARLIER_DOT_NAMES = 1 };

// Writes the mkstemp template "<final_path>.tmp-<pid>-XXXXXX" to out. 0, or 1 (out
// empty) when it does not fit.
int temp_name_template(const char *final_path, char *out, size_t size);

// Makes a new temporary file for final_path, its name in temp, and takes the writer's
// lock. Mode 0600, as mkstemp leaves it. Returns the descriptor (keep it open until the
// file is renamed or removed), or -1 with errno set and no file.
int temp_name_make(const char *final_path, char *temp, size_t size);

// What the folder entry `name` is among the temporaries of `base` (a file name): the
// writer's process id for the current naming (and FINAL.PID.XXXXXX), 0 for an earlier
// naming without one, -1 when it is not such a temporary.
long temp_name_writer(const char *name, const char *base, int earlier);

// Removes from the folder dir ("" for the working folder; a trailing slash is allowed)
// the leftover temporaries of `base` by the rule above. A missing folder is no error.
// Returns how many were removed.
int temp_name_remove_stale(const char *dir, const char *base, int earlier);
