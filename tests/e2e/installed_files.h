// What an installation of Mundoscope puts where a desktop looks for it, under
// <prefix>/share: the desktop entry, the icons, the manual pages and the AppStream file.
// The install target and the Debian package must both hold them; one list keeps their
// tests to the same files. Cost: a stat per file.
#pragma once

#include <string>

#include <sys/stat.h>

namespace installed {

// Paths below <prefix>/share.
inline constexpr const char *kShareFiles[] = {
    "applications/mundoscope.desktop",
    "icons/hicolor/scalable/apps/mundoscope.svg",
    "icons/hicolor/128x128/apps/mundoscope.png",
    "man/man1/mundoscope.1.gz",
    "man/man1/mundoscope-prepare.1.gz",
    "metainfo/org.example.mundoscope.metainfo.xml",
};

// Whether `path` is a regular file (a link is followed).
inline bool is_file(const std::string &path) {
  struct stat st;
  return stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

}  // namespace installed
