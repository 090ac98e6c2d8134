// The output folder: made, taken for the run, and the made folders removed on failure.
#include "output_folder.h"

#include <cerrno>
#include <cstdio>
#include <cstring>

#include <unistd.h>

#include "free_space.h"
#include "make_folders.h"
#include "pair_commit.h"
#include "temp_file.h"
#include "user_dirs.h"

static void note_made_folder(const char *path, void *context) {
  if (context) static_cast<MadeFolders *>(context)->paths.push_back(path);
}

// mkdir -p for one path; every component that exists must be a folder.
static int make_dirs(const char *path, MadeFolders *made, PrepareError *err) {
  char failed[PATH_MAX];
  const int e = make_folders(path, 0755, note_made_folder, made, failed, sizeof failed);
  if (e == ENAMETOOLONG && std::strcmp(failed, path) == 0)
    return prepare_fail(err, "path too long: %s", path);
  if (e) return prepare_fail(err, "cannot create folder %s: %s", failed, std::strerror(e));
  return 0;
}

int prepare_resources_dir(const char *bundle, char *dir, size_t dir_size, PrepareError *err,
                          MadeFolders *made) {
  if (!bundle || !*bundle) return prepare_fail(err, "no bundle folder given");
  const size_t len = std::strlen(bundle);
  const char *sep = len > 0 && bundle[len - 1] == '/' ? "" : "/";
  if (std::snprintf(dir, dir_size, "%s%sContents/Resources", bundle, sep) >=
      static_cast<int>(dir_size) - 1)
    return prepare_fail(err, "path too long: %s", bundle);
  if (make_dirs(dir, made, err)) return 1;
  std::strcat(dir, "/");
  return 0;
}

int prepare_user_data_dir(char *dir, size_t dir_size, PrepareError *err, MadeFolders *made) {
  // The folder the viewer searches first after its bundle, by the same rule (user_dirs.h).
  char data[PATH_MAX];
  if (user_dir(USER_DIR_DATA, "mundoscope", data, sizeof data) != 0)
    return prepare_fail(err, "no home folder is known; name a bundle with -o");
  if (std::snprintf(dir, dir_size, "%s", data) >= static_cast<int>(dir_size))
    return prepare_fail(err, "path too long: %s", data);
  return make_dirs(dir, made, err);
}

void made_folders_remove(MadeFolders *made) {
  for (auto it = made->paths.rbegin(); it != made->paths.rend(); ++it) rmdir(it->c_str());
  made->paths.clear();
}

int output_folder_open(const char *bundle, uint64_t least_bytes, OutputFolder *out,
                       PrepareError *err) {
  out->dir[0] = out->full_path[0] = out->overview_path[0] = '\0';
  out->lock.fd = -1;
  out->lock.path[0] = '\0';
  out->made.paths.clear();
  out->commit_undone = out->stale_removed = 0;
  // Room for the longest file name the run puts there.
  const size_t dir_size = sizeof out->dir - 32;
  int status = bundle ? prepare_resources_dir(bundle, out->dir, dir_size, err, &out->made)
                      : prepare_user_data_dir(out->dir, dir_size, err, &out->made);
  // One run at a time in the folder; then what an interrupted run left is put right.
  if (status == 0) status = bundle_lock_take(out->dir, &out->lock, err);
  if (status == 0) status = pair_commit_recover(out->dir, &out->commit_undone, err);
  if (status == 0) status = free_space_check(out->dir, least_bytes, err);
  if (status) {
    output_folder_close(out, false);
    return 1;
  }
  std::snprintf(out->full_path, sizeof out->full_path, "%sVisibleEarth.dat", out->dir);
  std::snprintf(out->overview_path, sizeof out->overview_path, "%sVisibleEarth_25.dat", out->dir);
  out->stale_removed =
      temp_files_remove_stale(out->full_path) + temp_files_remove_stale(out->overview_path);
  return 0;
}

void output_folder_close(OutputFolder *out, bool succeeded) {
  bundle_lock_release(&out->lock);
  if (!succeeded) made_folders_remove(&out->made);
  out->made.paths.clear();
}
