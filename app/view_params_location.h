// Where viewparam.dat lives, and the temporary files its save writes. A resource folder
// that takes files keeps it, as always; an installed bundle that cannot be written, or
// any folder under /usr, sends it to the user's state folder instead, in the same format.
#pragma once

#include <cstddef>
#include <cstdio>

enum { VIEW_PARAMS_PATH_SIZE = 4096 + 64 };

// The viewer's state folder, "<state>/mundoscope/" with the state folder by the rule of
// user_dirs.h. Returns 0 and the folder (ending in "/") in out, or 1 when no home is
// known or it does not fit.
int view_params_state_dir(char *out, size_t size);

// Whether a file can really be made in the folder dir (ending in "/"): tried with a
// temporary file of the save's naming, removed at once. Permission bits alone do not
// tell, as they do not stop root; a read-only file system does.
bool folder_takes_files(const char *dir);

// Whether dir lies under /usr once links are resolved. /usr holds the system's
// read-only, shareable files: an installed viewer writes nothing there at run time, even
// when it could (run as root). A folder that does not exist counts by its name.
bool folder_under_usr(const char *dir);

// Whether the resource folder keeps viewparam.dat: not under /usr, and it takes files.
bool resource_folder_keeps_view();

// Creates a temporary file for "<dir>viewparam.dat" by the naming of temp_name.h, its
// name in temp, with the writer's lock on it, by which a later run tells a leftover from
// a save under way, here or on another machine sharing the folder. Keep the descriptor
// open until the file is renamed or removed. Returns the descriptor, or -1 (errno set)
// when it cannot be made.
int make_view_params_temp(const char *dir, char *temp, size_t size);

// The writer's process id named by a file name of the save's temporary files
// (temp_name_writer): "viewparam.dat.tmp-<pid>-XXXXXX" and the earlier
// "viewparam.dat.<pid>.XXXXXX" give pid, the earlier "viewparam.dat.XXXXXX" 0, any other
// name -1.
long view_params_temp_writer(const char *name);

// Removes, in the folder dir (ending in "/"), the save's leftover temporary files by the
// rule of temp_name.h. A missing folder is no error. Returns how many were removed.
int remove_stale_view_params_temps(const char *dir);

// Opens viewparam.dat for reading from where it lives: the resource folder when that
// keeps it (resource_folder_keeps_view); otherwise the state folder's file, or the resource folder's when the
// state folder has none. Null when neither opens.
std::FILE *open_view_params_for_load();

// Makes a temporary file for a new viewparam.dat: in the resource folder when that keeps
// it, else in the state folder (made when missing, mode 0700).
// Writes the temporary name to temp and the final path to path. Returns the descriptor,
// or -1 when neither folder takes the file.
int make_view_params_temp_for_save(char *temp, char *path, size_t size);
