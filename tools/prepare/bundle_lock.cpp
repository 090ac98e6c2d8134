// The data folder's lock.
#include "bundle_lock.h"

#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstring>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "writer_lock.h"

int bundle_lock_take(const char *dir, BundleLock *lock, PrepareError *err) {
  lock->fd = -1;
  lock->path[0] = '\0';
  char path[PATH_MAX];
  if (std::snprintf(path, sizeof path, "%smundoscope-prepare.lock", dir) >= static_cast<int>(sizeof path))
    return prepare_fail(err, "path too long: %s", dir);
  // A holder removes the file as it lets go; a lock taken on a file that was removed (or
  // replaced) in the meantime is no lock, so the name is opened again.
  for (int attempt = 0; attempt < 100; ++attempt) {
    const int fd = open(path, O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0644);
    if (fd < 0) return prepare_fail(err, "cannot lock %s: %s", path, std::strerror(errno));
    if (writer_lock_hold(fd) != 0) {
      const int e = errno;
      close(fd);
      if (e == EAGAIN || e == EACCES)
        return prepare_fail(err,
                            "another mundoscope-prepare is writing the maps in %s; run again "
                            "when it has finished",
                            dir);
      return prepare_fail(err, "cannot lock %s: %s", path, std::strerror(e));
    }
    struct stat held, named;
    if (fstat(fd, &held) == 0 && stat(path, &named) == 0 && held.st_dev == named.st_dev &&
        held.st_ino == named.st_ino) {
      lock->fd = fd;
      std::snprintf(lock->path, sizeof lock->path, "%s", path);
      return 0;
    }
    close(fd);
  }
  return prepare_fail(err, "cannot lock %s: it keeps changing", path);
}

void bundle_lock_release(BundleLock *lock) {
  // Removed while still held, so that the folder is left as it was found.
  if (lock->fd >= 0) {
    unlink(lock->path);
    close(lock->fd);
  }
  lock->fd = -1;
  lock->path[0] = '\0';
}
