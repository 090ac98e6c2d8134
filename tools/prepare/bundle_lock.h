// One run of the data tool at a time per data folder. A second run into the same folder
// stops at once with a message and exit status 1 rather than wait: a run takes minutes,
// a wait would look like a hang, and the second run would only replace what the first
// made. The lock (an open file description lock on "mundoscope-prepare.lock" in the
// folder) dies with its holder, however it ends, and holds between machines sharing the
// folder over NFS. The holder removes the file as it lets go; one left by a killed run is
// taken over. Cost: one open, one fcntl and two stats per run.
#pragma once

#include <climits>

#include "prepare_error.h"

struct BundleLock {
  int fd;               // the lock file, held open for the run; -1 when not held
  char path[PATH_MAX];  // its name
};

// Takes the lock of the folder `dir` (ending in "/"). Returns 0, or 1 with err set when
// another run holds it or the lock file cannot be made.
int bundle_lock_take(const char *dir, BundleLock *lock, PrepareError *err);

// Lets the lock go. Safe when not held.
void bundle_lock_release(BundleLock *lock);
