// The user's home and the XDG base folders for data, state and cache. The viewer reads
// its map from the data folder, saves its view in the state folder and keeps JPEG indexes
// in the cache folder; the data tool writes maps to the data folder. All of them must
// agree on one rule, or the tool writes where the viewer does not look.
// The rule: $XDG_<KIND>_HOME when it is absolute (a relative one is invalid and ignored,
// as the base directory rules say), else <home>/.local/share, <home>/.local/state or
// <home>/.cache, where home is $HOME when absolute, else the home folder that the
// password database gives the user (getpwuid), as for a service started without HOME.
// Cost: a getenv or two, and a password database lookup only when HOME is unusable.
#pragma once

#include <cstddef>

enum UserDirKind { USER_DIR_DATA, USER_DIR_STATE, USER_DIR_CACHE };

// The user's home folder by the rule above. 0 and the folder (no trailing slash added)
// in out, or 1 and out empty when none is known or it does not fit.
int user_home_dir(char *out, size_t size);

// "<base>/<app>/" for the kind, base by the rule above. 0, or 1 and out empty when no
// base is known or the result does not fit.
int user_dir(UserDirKind kind, const char *app, char *out, size_t size);
