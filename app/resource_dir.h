#pragma once

#include <cstddef>

// Fills ResourceDir with the folder that holds the map (choose_resource_dir), searching
// first the bundle's "/Contents/Resources/", the bundle found from the running executable
// (/proc/self/exe), then the XDG data folders named by the environment. When the bundle
// cannot be found, or its path would not fit ResourceDir with the suffix, there is no
// bundle folder: only the XDG folders are searched, and ResourceDir stays empty when none
// holds the map (a lookup failure, which the caller reports as a missing map).
void locate_resources();

// The bundle folder for an executable at exe_path (absolute, links already resolved): the
// folder holding the Contents folder in which the executable's folder lies, or else the
// executable's own folder. The root folder is the empty string. Returns 0 and writes it
// to out, or 1 (out empty) if exe_path is not absolute or the result does not fit.
int bundle_path_for_executable(const char *exe_path, char *out, size_t out_size);

// Writes to out (ending in "/") the first of these folders that holds VisibleEarth.dat:
// bundle_resources; data_home + "/mundoscope/" (when data_home is unset, empty or relative,
// home + "/.local/share/mundoscope/"); "mundoscope/" under each absolute folder of the
// colon-separated data_dirs (when unset or empty, /usr/local/share:/usr/share). Candidates
// too long for out are passed over; an empty bundle_resources is no folder. Returns 0, 1
// or 2 for the one taken; 3 when none holds the map and out is bundle_resources itself
// (empty if even that does not fit).
int choose_resource_dir(const char *bundle_resources, const char *data_home, const char *home,
                        const char *data_dirs, char *out, size_t out_size);
