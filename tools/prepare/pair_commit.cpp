// The pair commit: record, ordered renames, and the undo.
#include "pair_commit.h"

#include <cerrno>
#include <climits>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "fault_point.h"
#include "full_io.h"
#include "temp_name.h"

namespace {

const char kRecord[] = "mundoscope-prepare.commit";
const char kRecordHead[] = "mundoscope-prepare commit 1";
const char kNone[] = "-";

// What the record says, as names inside the folder.
struct Record {
  std::string full, overview;                // final names
  std::string full_temp, overview_temp;      // the new files until renamed
  std::string full_backup, overview_backup;  // the old files' backups, or "-" for none
};

std::string base_name(const char *path) {
  const char *slash = std::strrchr(path, '/');
  return slash ? slash + 1 : path;
}

bool exists(int dfd, const std::string &name) {
  struct stat st;
  return fstatat(dfd, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0;
}

// unlinkat that counts a missing name as done.
int remove_name(int dfd, const std::string &name) {
  return unlinkat(dfd, name.c_str(), 0) == 0 || errno == ENOENT ? 0 : -1;
}

int sync_dir(int dfd) { return fsync(dfd) == 0 || errno == EINVAL ? 0 : -1; }

// A free name of the temporaries' naming for a backup of `final_name`: made as a
// temporary (temp_name.h) and removed, so that link() can take it. The folder's lock
// keeps other runs away.
bool backup_name(const char *dir, const std::string &final_name, std::string *out) {
  char final_path[PATH_MAX], path[PATH_MAX];
  if (std::snprintf(final_path, sizeof final_path, "%s%s", dir, final_name.c_str()) >=
      static_cast<int>(sizeof final_path))
    return false;
  const int fd = temp_name_make(final_path, path, sizeof path);
  if (fd < 0) return false;
  close(fd);
  unlink(path);
  *out = base_name(path);
  return true;
}

int write_record(int dfd, const Record &r) {
  const std::string text = std::string(kRecordHead) + "\n" + r.full + "\n" + r.overview + "\n" +
                           r.full_temp + "\n" + r.overview_temp + "\n" + r.full_backup + "\n" +
                           r.overview_backup + "\n";
  const std::string fresh = std::string(kRecord) + ".new";
  const int fd = openat(dfd, fresh.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0644);
  if (fd < 0) return -1;
  bool ok = write_full(fd, text.data(), text.size());
  ok = fsync(fd) == 0 && ok;
  ok = close(fd) == 0 && ok;
  if (!ok || renameat(dfd, fresh.c_str(), dfd, kRecord) != 0) {
    remove_name(dfd, fresh);
    return -1;
  }
  return sync_dir(dfd);
}

// 1 with the record read, 0 when there is none, -1 when it cannot be read or makes no sense.
int read_record(int dfd, Record *r) {
  const int fd = openat(dfd, kRecord, O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
  if (fd < 0) return errno == ENOENT ? 0 : -1;
  char buf[4 * PATH_MAX];
  const int64_t n = read_up_to_at(fd, buf, sizeof buf - 1, 0);
  close(fd);
  if (n <= 0) return -1;
  buf[n] = '\0';
  std::string lines[7];
  int count = 0;
  for (char *p = buf; count < 7 && *p;) {
    char *end = std::strchr(p, '\n');
    if (!end) break;
    lines[count++].assign(p, static_cast<size_t>(end - p));
    p = end + 1;
  }
  if (count != 7 || lines[0] != kRecordHead) return -1;
  for (int i = 1; i < 7; ++i)
    if (lines[i].empty() || lines[i].find('/') != std::string::npos || lines[i] == "." || lines[i] == "..")
      return -1;
  r->full = lines[1];
  r->overview = lines[2];
  r->full_temp = lines[3];
  r->overview_temp = lines[4];
  r->full_backup = lines[5];
  r->overview_backup = lines[6];
  return 1;
}

// The undo, from any state the commit or an earlier undo may have been left in. Each
// step passes only through states of one map; repeated, it changes nothing more.
int undo(int dfd, const Record &r) {
  const bool old_overview = r.overview_backup != kNone;
  // 1. The overview in place is the new one, or none: it goes. (With a backup that is
  // already gone, the old overview never left or is back.)
  if (!old_overview || exists(dfd, r.overview_backup)) {
    if (remove_name(dfd, r.overview) != 0) return -1;
  }
  if (sync_dir(dfd) != 0) return -1;
  // 2. The old map back (a backup that is still the map's own link changes nothing and
  // goes), or no map when there was none.
  if (r.full_backup != kNone) {
    if (exists(dfd, r.full_backup)) {
      if (renameat(dfd, r.full_backup.c_str(), dfd, r.full.c_str()) != 0) return -1;
      if (remove_name(dfd, r.full_backup) != 0) return -1;
    }
  } else if (remove_name(dfd, r.full) != 0) {
    return -1;
  }
  if (sync_dir(dfd) != 0) return -1;
  // 3. The old overview back.
  if (old_overview && exists(dfd, r.overview_backup) &&
      renameat(dfd, r.overview_backup.c_str(), dfd, r.overview.c_str()) != 0)
    return -1;
  // 4. The new files that never came into place, then the record.
  if (remove_name(dfd, r.full_temp) != 0 || remove_name(dfd, r.overview_temp) != 0) return -1;
  if (sync_dir(dfd) != 0) return -1;
  if (remove_name(dfd, kRecord) != 0) return -1;
  return sync_dir(dfd);
}

int open_dir(const char *dir) { return open(dir, O_RDONLY | O_DIRECTORY | O_CLOEXEC); }

// Whether a final name may be replaced: missing, a file, or a link.
int check_replaceable(int dfd, const std::string &name, const char *dir, PrepareError *err) {
  struct stat st;
  if (fstatat(dfd, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
    if (errno == ENOENT) return 0;
    return prepare_fail(err, "cannot write %s%s: %s", dir, name.c_str(), std::strerror(errno));
  }
  if (S_ISREG(st.st_mode) || S_ISLNK(st.st_mode)) return 0;
  return prepare_fail(err, "cannot write %s%s: %s", dir, name.c_str(),
                      std::strerror(S_ISDIR(st.st_mode) ? EISDIR : EEXIST));
}

// Signals that end the tool wait until the commit is decided either way.
struct SignalsHeld {
  sigset_t old;
  SignalsHeld() {
    sigset_t set;
    sigemptyset(&set);
    sigaddset(&set, SIGINT);
    sigaddset(&set, SIGTERM);
    sigaddset(&set, SIGHUP);
    sigprocmask(SIG_BLOCK, &set, &old);
  }
  ~SignalsHeld() { sigprocmask(SIG_SETMASK, &old, nullptr); }
};

}  // namespace

int pair_commit(const char *dir, TempFile *full, TempFile *overview, PrepareError *err) {
  const int dfd = open_dir(dir);
  if (dfd < 0) {
    const int e = errno;
    temp_file_discard(full);
    temp_file_discard(overview);
    return prepare_fail(err, "cannot write %s: %s", dir, std::strerror(e));
  }
  Record r;
  r.full = base_name(full->final_path);
  r.overview = base_name(overview->final_path);
  r.full_temp = base_name(full->temp_path);
  r.overview_temp = base_name(overview->temp_path);
  r.full_backup = r.overview_backup = kNone;
  int status = check_replaceable(dfd, r.full, dir, err);
  if (status == 0) status = check_replaceable(dfd, r.overview, dir, err);
  if (status == 0 && (temp_file_close(full, err) || temp_file_close(overview, err))) status = 1;
  if (status) {
    temp_file_discard(full);
    temp_file_discard(overview);
    close(dfd);
    return 1;
  }

  SignalsHeld held;
  const char *failed_step = nullptr;
  int failed_errno = 0;
  auto fail = [&](const char *step) {
    failed_step = step;
    failed_errno = errno;
  };
  bool recorded = false;
  // Backups: the old map as a second link (it stays in place), the old overview's name.
  if (fault_point("backup") != 0) {
    fail("backup");
  } else {
    if (exists(dfd, r.full)) {
      std::string name;
      if (!backup_name(dir, r.full, &name) || linkat(dfd, r.full.c_str(), dfd, name.c_str(), 0) != 0)
        fail("backup");
      else
        r.full_backup = name;
    }
    if (!failed_step && exists(dfd, r.overview)) {
      std::string name;
      if (!backup_name(dir, r.overview, &name)) fail("backup");
      else r.overview_backup = name;
    }
  }
  if (!failed_step) {
    if (fault_point("record") != 0 || write_record(dfd, r) != 0) fail("record");
    else recorded = true;
  }
  if (!failed_step && r.overview_backup != kNone &&
      (fault_point("overview-aside") != 0 ||
       renameat(dfd, r.overview.c_str(), dfd, r.overview_backup.c_str()) != 0))
    fail("overview-aside");
  if (!failed_step && (fault_point("full-replace") != 0 ||
                       renameat(dfd, r.full_temp.c_str(), dfd, r.full.c_str()) != 0))
    fail("full-replace");
  if (!failed_step && (fault_point("overview-replace") != 0 ||
                       renameat(dfd, r.overview_temp.c_str(), dfd, r.overview.c_str()) != 0))
    fail("overview-replace");
  if (!failed_step && (fault_point("record-remove") != 0 || sync_dir(dfd) != 0 ||
                       remove_name(dfd, kRecord) != 0 || sync_dir(dfd) != 0))
    fail("record-remove");

  if (!failed_step) {
    // Decided: both new. The backups are the old files' last names.
    fault_point("backups-remove");
    if (r.full_backup != kNone) remove_name(dfd, r.full_backup);
    if (r.overview_backup != kNone) remove_name(dfd, r.overview_backup);
    temp_file_forget(full);
    temp_file_forget(overview);
    close(dfd);
    return 0;
  }

  prepare_fail(err, "cannot put the maps in place in %s (%s): %s", dir, failed_step,
               std::strerror(failed_errno));
  if (recorded) {
    if (undo(dfd, r) != 0)
      prepare_fail(err, "cannot put the earlier maps back in %s: %s; the next run will", dir,
                   std::strerror(errno));
  } else if (r.full_backup != kNone) {
    remove_name(dfd, r.full_backup);
  }
  temp_file_discard(full);
  temp_file_discard(overview);
  close(dfd);
  return 1;
}

int pair_commit_recover(const char *dir, int *undone, PrepareError *err) {
  *undone = 0;
  const int dfd = open_dir(dir);
  if (dfd < 0) return 0;  // nothing of ours there yet
  Record r;
  const int got = read_record(dfd, &r);
  int status = 0;
  if (got < 0) {
    status = prepare_fail(err, "cannot read %s%s, the record of an interrupted run", dir, kRecord);
  } else if (got > 0) {
    if (undo(dfd, r) != 0)
      status = prepare_fail(err, "cannot undo the interrupted run recorded in %s%s: %s", dir,
                            kRecord, std::strerror(errno));
    else
      *undone = 1;
  }
  close(dfd);
  return status;
}
