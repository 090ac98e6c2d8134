// Putting the full map and its overview in place as a pair. Two renames cannot be made
// one, so the commit is ordered such that every state a viewer can find between them is
// one map: the old overview first moves aside (old map, no overview: the viewer draws
// every level from the map), then the new map replaces the old (new map, no overview),
// then the new overview comes (both new). Never a new map beside an old overview.
//
// A commit record, "mundoscope-prepare.commit" in the folder, written (and synced) before
// the first change and removed after the last, names the temporaries and the old files'
// backups (hard links of the old files under temporary names). While it exists the
// commit is undecided: a failure in the middle, or the next run after a kill, undoes it
// from the record: new overview gone, old map back, old overview back, in an order that
// again passes only through states of one map. The next run also finds the backups of a
// finished commit that was killed before removing them: left temporaries, removed then.
//
// Chosen over an exchange of files (renameat2 RENAME_EXCHANGE swaps one name at a time,
// so the pair still needs a record) and over a check in the viewer (the overview would
// have to carry the map's identity in a format that a byte-for-byte copy of a source
// map cannot). Cost: a link, a small record, three renames and two directory syncs.
#pragma once

#include "prepare_error.h"
#include "temp_file.h"

// Commits the two complete temporary files (synced, still open with the writer's lock)
// over their final names in the folder `dir` (ending in "/", the folder of both).
// Refuses, before any change, a final name that is a folder or anything but a file or a
// link. Returns 0; or 1 with err set, the earlier files then back as they were and the
// temporaries removed.
int pair_commit(const char *dir, TempFile *full, TempFile *overview, PrepareError *err);

// Undoes a commit that a killed run left in `dir`, if its record is there. Returns 0
// (*undone 1 when there was one to undo), or 1 with err set.
int pair_commit_recover(const char *dir, int *undone, PrepareError *err);
