// The folder the two maps go to, BUNDLE/Contents/Resources/ or the user's data folder
// ($XDG_DATA_HOME/mundoscope/, where an installed viewer looks: user_dirs.h), made with
// its missing parents only once the sources passed their checks, and taken for one run:
// its lock (bundle_lock.h), then an interrupted commit of a killed run undone
// (pair_commit.h), a map that clearly cannot fit refused (free_space.h) and temporaries
// that killed runs left removed (temp_file.h). A run that fails removes again the folders
// it made, newest first, so that a refused run leaves no trace. Cost: a mkdir per missing
// folder, then the lock's, the record's and the sweep's few system calls.
#pragma once

#include <climits>
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "bundle_lock.h"
#include "prepare_error.h"

// Folders a run made, parents first, to be removed again if it fails.
struct MadeFolders {
  std::vector<std::string> paths;
};

struct OutputFolder {
  char dir[PATH_MAX];                 // ends in "/"
  char full_path[PATH_MAX + 32];      // dir + "VisibleEarth.dat"
  char overview_path[PATH_MAX + 32];  // dir + "VisibleEarth_25.dat"
  BundleLock lock;
  MadeFolders made;
  int commit_undone;  // an interrupted commit of a killed run was undone
  int stale_removed;  // temporary files of killed earlier runs removed
};

// Makes BUNDLE/Contents/Resources/ (and its parents) and writes its path, ending in "/",
// into dir; the folders it made are added to `made` when given. Returns 0, or 1 with err
// set.
int prepare_resources_dir(const char *bundle, char *dir, size_t dir_size, PrepareError *err,
                          MadeFolders *made = nullptr);

// Makes the data folder an installed viewer looks in, $XDG_DATA_HOME/mundoscope/ (by
// default ~/.local/share/mundoscope/), and writes its path, ending in "/", into dir; the
// folders it made are added to `made` when given. Returns 0, or 1 with err set.
int prepare_user_data_dir(char *dir, size_t dir_size, PrepareError *err,
                          MadeFolders *made = nullptr);

// Removes the folders in `made`, newest first (only those still empty go), and forgets them.
void made_folders_remove(MadeFolders *made);

// Makes the folder of `bundle` (the user's data folder when null) and takes it for this
// run, refusing it when fewer than `least_bytes` are free there. Returns 0, or 1 with err
// set and everything it did undone.
int output_folder_open(const char *bundle, uint64_t least_bytes, OutputFolder *out,
                       PrepareError *err);

// Lets the folder go after the run: its lock released, and the folders the run made
// removed unless it `succeeded`.
void output_folder_close(OutputFolder *out, bool succeeded);
