// mkdir -p: a folder and each missing parent. The viewer's state and cache folders and the
// data tool's output folders are all made this way; one loop decides what an existing
// component must be (a folder, or a link to one) and which component a failure names.
// Cost: one mkdir and one stat per component.
#pragma once

#include <cstddef>

#include <sys/types.h>

// Called with each folder this call made, parents first (for a caller that removes them
// again when its run fails).
typedef void (*MadeFolderFn)(const char *path, void *context);

// Makes `path` (absolute or relative; repeated and trailing slashes allowed) and every
// missing parent with `mode` (less the umask). Returns 0 when it is a folder at the end,
// else an errno value (ENOTDIR when a component is something else, ENAMETOOLONG, EACCES,
// ...) with the component that failed in `failed` when given. Folders made before a
// failure stay (see `made`).
int make_folders(const char *path, mode_t mode, MadeFolderFn made = nullptr,
                 void *context = nullptr, char *failed = nullptr, size_t failed_size = 0);
