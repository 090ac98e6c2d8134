// Temporary files that tell whether their writer still lives. The writer holds a lock on
// each of its temporary files (an open file description lock: fcntl F_OFD_SETLK, write,
// whole file) from the moment the file is made until it is renamed into place or
// removed. The kernel drops the lock when the writer's last descriptor goes, however the
// writer ends, and an NFS server drops the locks of a client that is gone, so a later run
// tells an abandoned temporary from one being written at once, on this machine or on a
// shared folder, where process ids and ages tell nothing certain.
// Cost: one fcntl per temporary made; an open and an fcntl per candidate examined.
#pragma once

#include <cstddef>

// Makes a temporary file from the mkstemp template `path` (changed in place) and takes
// its writer's lock. Returns the descriptor (keep it open for as long as the file may
// still be committed; a dup of it keeps the lock too), or -1 with errno set and no file.
int writer_lock_make_temp(char *path);

// Takes the writer's lock on an open descriptor. 0, or -1 with errno set.
int writer_lock_hold(int fd);

// Whether the regular file `name` in the folder `dir_fd` (never followed if a link) has
// no writer holding its lock. False when it cannot be examined.
bool writer_lock_abandoned(int dir_fd, const char *name);
