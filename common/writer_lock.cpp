// The writer's lock on temporary files.
#include "writer_lock.h"

#include <cerrno>
#include <cstdlib>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

static struct flock whole_file(short type) {
  struct flock fl = {};
  fl.l_type = type;
  fl.l_whence = SEEK_SET;
  fl.l_start = 0;
  fl.l_len = 0;  // to the end, however far the file grows
  fl.l_pid = 0;  // required for open file description locks
  return fl;
}

int writer_lock_hold(int fd) {
  struct flock fl = whole_file(F_WRLCK);
  return fcntl(fd, F_OFD_SETLK, &fl);
}

int writer_lock_make_temp(char *path) {
  const int fd = mkostemp(path, O_CLOEXEC);
  if (fd < 0) return -1;
  if (writer_lock_hold(fd) != 0) {
    const int e = errno;
    unlink(path);
    close(fd);
    errno = e;
    return -1;
  }
  return fd;
}

bool writer_lock_abandoned(int dir_fd, const char *name) {
  // Read-only is enough to test for a lock, so a file of another user is examined too.
  const int fd = openat(dir_fd, name, O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) return false;
  struct stat st;
  bool abandoned = false;
  if (fstat(fd, &st) == 0 && S_ISREG(st.st_mode)) {
    struct flock fl = whole_file(F_WRLCK);
    abandoned = fcntl(fd, F_OFD_GETLK, &fl) == 0 && fl.l_type == F_UNLCK;
  }
  close(fd);
  return abandoned;
}
