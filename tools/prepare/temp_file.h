// Data files are written under a temporary name in their own folder and renamed over
// the final name only when complete, so a failure or an interruption never leaves a
// half-written map where the viewer looks for one.
#pragma once

#include <climits>

#include "prepare_error.h"

// Temporary names and the stale-file rule are temp_name.h's.

struct TempFile {
  char final_path[PATH_MAX];
  char temp_path[PATH_MAX];  // empty once committed or discarded
  int fd;                    // open descriptor of the temporary file, holding the writer's
                             // lock (writer_lock.h) until commit or discard; -1 after
  int slot;                  // entry in the table that an interrupt handler cleans up
};

// Creates a new empty temporary file beside final_path (same folder, so the rename
// is atomic), named with this process's id, and takes the writer's lock on it. Returns 0,
// or 1 with err set when the folder cannot be written.
int temp_file_create(TempFile *tf, const char *final_path, PrepareError *err);

// Flushes the file to disk. The descriptor stays open: it holds the writer's lock until
// the file is committed or discarded. Returns 0, or 1 with err set.
int temp_file_close(TempFile *tf, PrepareError *err);

// Renames the temporary file over final_path, then closes it. Returns 0, or 1 with err
// set (the temporary file is then removed).
int temp_file_commit(TempFile *tf, PrepareError *err);

// Closes and removes the temporary file unless it was committed. Safe to call twice.
void temp_file_discard(TempFile *tf);

// After the file was renamed into place by other means: closes the descriptor and
// forgets the name, which the interrupt handler then leaves alone.
void temp_file_forget(TempFile *tf);

// Removes the temporary files of final_path's name in its folder that a killed run left,
// by the rule of temp_name.h. Returns how many were removed.
int temp_files_remove_stale(const char *final_path);

// Removes every temporary file not yet committed; async-signal-safe, for an
// interrupt handler that then ends the process.
void temp_files_remove_all(void);

// Installs handlers for SIGINT, SIGTERM and SIGHUP that remove the temporary files and
// then end the process by the same signal; a signal ignored at start stays ignored
// (quit_signal_setup.h).
void temp_files_install_signal_cleanup(void);
