// The mundoscope-prepare program itself: on a real-size map, a flat-colour 21600 x 10800
// JPEG with a restart marker every MCU row (cheap to make and to decode), copied, and
// re-encoded with a graticule; on small maps, its command line (the bundle as argument or
// -o, the user's data folder without one, --tiles), exit statuses, one-line messages, and
// a FIFO refused at once.
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "fixtures.h"
#include "graticule.h"
#include "image_source.h"
#include "prepare_test_util.h"

namespace {

const uint8_t Flat[3] = {30, 90, 160};

struct ToolRun {
  int status = -1;  // exit status, or -1 when the program did not exit normally
  std::string out;
  std::string err;
};

// Starts the tool without waiting; its output in files named by `tag`.
pid_t start_tool(const std::string &dir, const std::string &tag, const std::vector<std::string> &args,
                 const std::vector<std::string> &env = {}) {
  std::vector<std::string> argv_s = {PREPARE_TOOL};
  argv_s.insert(argv_s.end(), args.begin(), args.end());
  std::vector<char *> argv;
  for (std::string &s : argv_s) argv.push_back(&s[0]);
  argv.push_back(nullptr);
  const std::string out = dir + "/" + tag + ".out", err = dir + "/" + tag + ".err";
  const pid_t pid = fork();
  if (pid == 0) {
    for (const std::string &e : env) putenv(const_cast<char *>(e.c_str()));
    if (!std::freopen(out.c_str(), "w", stdout) || !std::freopen(err.c_str(), "w", stderr)) _exit(127);
    execv(argv[0], argv.data());
    _exit(127);
  }
  return pid;
}

// Runs mundoscope-prepare with the arguments (and environment variables NAME=VALUE),
// standard output and error caught in files; a run past timeout_s is killed (status -1).
ToolRun run_tool(const std::string &dir, const std::vector<std::string> &args,
                 const std::vector<std::string> &env = {}, double timeout_s = 600) {
  ToolRun r;
  const pid_t pid = start_tool(dir, "run", args, env);
  int ws = 0;
  for (double waited = 0; pid > 0; waited += 0.01) {
    const pid_t done = waitpid(pid, &ws, WNOHANG);
    if (done == pid) {
      if (WIFEXITED(ws)) r.status = WEXITSTATUS(ws);
      break;
    }
    if (waited > timeout_s) {
      kill(pid, SIGKILL);
      waitpid(pid, &ws, 0);
      break;
    }
    usleep(10000);
  }
  r.out = fixture::read_bytes(dir + "/run.out");
  r.err = fixture::read_bytes(dir + "/run.err");
  return r;
}

long count_lines(const std::string &s) { return std::count(s.begin(), s.end(), '\n'); }

fixture::JpegOptions with_markers() {
  fixture::JpegOptions o;
  o.restart_rows = 1;
  return o;
}

class PrepareCli : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    dir_ = fixture::make_temp_dir("prepare-cli");
    source_ = dir_ + "/flat.jpg";
    ok_ = !dir_.empty() &&
          fixture::write_jpeg(source_, 21600, 10800, fixture::flat_rows(21600, Flat[0], Flat[1], Flat[2]),
                              with_markers());
  }
  static void TearDownTestSuite() { fixture::remove_tree(dir_); }
  void SetUp() override { ASSERT_TRUE(ok_); }
  static std::string dir_, source_;
  static bool ok_;
};
std::string PrepareCli::dir_, PrepareCli::source_;
bool PrepareCli::ok_ = false;

TEST_F(PrepareCli, CopiesAFullSizeJpegAndAveragesItsOverview) {
  const std::string bundle = dir_ + "/Copy.app";
  const ToolRun r = run_tool(dir_, {source_, bundle});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_NE(r.out.find("VisibleEarth.dat: copied from"), std::string::npos) << r.out;
  // Off a terminal, progress comes as a few lines, never as a redrawn bar.
  EXPECT_EQ(r.err.find('\r'), std::string::npos);
  EXPECT_LE(count_lines(r.err), 22) << r.err;
  EXPECT_NE(r.err.find("VisibleEarth_25.dat: done, 2700 rows"), std::string::npos) << r.err;

  const std::string res = bundle + "/Contents/Resources/";
  EXPECT_EQ(prep::list_dir(res), (std::set<std::string>{"VisibleEarth.dat", "VisibleEarth_25.dat"}));
  // The source byte for byte, its entropy index added.
  const std::string copy = fixture::read_bytes(res + "VisibleEarth.dat");
  EXPECT_GT(copy.size(), fixture::read_bytes(source_).size());
  EXPECT_TRUE(prep::without_index_segments(copy) == fixture::read_bytes(source_));
  int w = 0, h = 0;
  const std::vector<uint8_t> ov = prep::read_map(res + "VisibleEarth_25.dat", &w, &h);
  ASSERT_EQ(w, 5400);
  ASSERT_EQ(h, 2700);
  int worst = 0;
  for (size_t i = 0; i < ov.size(); ++i) worst = std::max(worst, std::abs(ov[i] - Flat[i % 3]));
  EXPECT_LE(worst, 2);
}

TEST_F(PrepareCli, ReencodesWithAGraticuleAtTheMapsPositions) {
  const std::string bundle = dir_ + "/Grid.app";
  const ToolRun r = run_tool(dir_, {"--graticule", "--compression=deflate", source_, bundle});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_NE(r.out.find("resampled to 21600 x 10800, TIFF, deflate, with graticule"), std::string::npos)
      << r.out;
  const std::string res = bundle + "/Contents/Resources/";
  ImageSource *full = image_source_open((res + "VisibleEarth.dat").c_str());
  ImageSource *ov = image_source_open((res + "VisibleEarth_25.dat").c_str());
  ASSERT_NE(full, nullptr);
  ASSERT_NE(ov, nullptr);
  EXPECT_EQ(full->kind, IMAGE_KIND_TIFF);
  EXPECT_EQ(full->width, 21600);
  EXPECT_EQ(full->height, 10800);
  EXPECT_EQ(ov->width, 5400);
  EXPECT_EQ(ov->height, 2700);

  // Lines every 600 pixels: longitude 30 E is column 30 / 180 * 10800 + 10800 = 12600,
  // latitude 30 (south, in this map's sense) row 30 / 90 * 5400 + 5400 = 7200.
  const auto pixel = [&](int y, int x) {
    const uint8_t *row = image_source_fetch_row(full, y, y, y + 1);
    std::vector<uint8_t> p(row + x * 3, row + x * 3 + 3);
    image_source_finish_row(full, y);
    return p;
  };
  const std::vector<uint8_t> flat(Flat, Flat + 3);
  const std::vector<uint8_t> line(GraticuleColour, GraticuleColour + 3);
  const std::vector<uint8_t> main(GraticuleMainColour, GraticuleMainColour + 3);
  EXPECT_EQ(pixel(300, 12598), line);
  EXPECT_EQ(pixel(300, 12601), line);
  EXPECT_EQ(pixel(300, 12602), flat);
  EXPECT_EQ(pixel(300, 12597), flat);
  EXPECT_EQ(pixel(300, 10800), main);
  EXPECT_EQ(pixel(7199, 5), line);
  EXPECT_EQ(pixel(7202, 5), flat);
  EXPECT_EQ(pixel(5400, 300), main);

  // The lossless overview is the 4 x 4 block average of the full map, band by band,
  // here across the equator's rows.
  const int y0 = 5392;
  std::vector<uint8_t> band(static_cast<size_t>(21600) * 16 * 3);
  for (int y = 0; y < 16; ++y) {
    const uint8_t *row = image_source_fetch_row(full, y0 + y, y0 + y, y0 + y + 1);
    ASSERT_NE(row, nullptr);
    std::memcpy(band.data() + static_cast<size_t>(y) * 21600 * 3, row, 21600 * 3);
    image_source_finish_row(full, y0 + y);
  }
  const std::vector<uint8_t> want = prep::block_average4(band, 21600, 16);
  std::vector<uint8_t> got;
  for (int y = y0 / 4; y < y0 / 4 + 4; ++y) {
    const uint8_t *row = image_source_fetch_row(ov, y, y, y + 1);
    ASSERT_NE(row, nullptr);
    got.insert(got.end(), row, row + 5400 * 3);
    image_source_finish_row(ov, y);
  }
  EXPECT_TRUE(got == want);
  image_source_close(full);
  image_source_close(ov);
}

TEST_F(PrepareCli, ExitStatusesAndOneLineErrors) {
  const std::string file = dir_ + "/plain-file";
  ASSERT_TRUE(fixture::write_bytes(file, "x"));
  const std::string fifo = dir_ + "/fifo";
  ASSERT_EQ(mkfifo(fifo.c_str(), 0644), 0);
  const std::string small = dir_ + "/small.jpg";
  ASSERT_TRUE(fixture::write_jpeg(small, 64, 32, fixture::pattern_rows(64)));
  struct Case {
    const char *name;
    std::vector<std::string> args;
    int status;
    const char *err_start;  // the whole of stderr begins with this and is one line
  };
  const std::string app = dir_ + "/A.app";
  const std::vector<Case> cases = {
      {"missing source", {dir_ + "/none.jpg", app}, 1, "mundoscope-prepare: cannot read "},
      {"text source", {file, app}, 1, "mundoscope-prepare: cannot read "},
      {"a FIFO, refused without waiting for a writer", {fifo, app}, 1,
       "mundoscope-prepare: cannot read "},
      {"bundle below a file", {small, file + "/A.app"}, 1, "mundoscope-prepare: cannot create folder "},
      {"no argument", {}, 2, "mundoscope-prepare: expected SOURCE and an optional BUNDLE"},
      {"three arguments", {small, small, app}, 2, "mundoscope-prepare: expected SOURCE and an optional BUNDLE"},
      {"bundle named twice", {small, app, "-o", app}, 2, "mundoscope-prepare: the bundle is named twice"},
      {"tiles without sources", {"--tiles", "2", "-o", app}, 2, "mundoscope-prepare: --tiles needs"},
      {"tiles not filling rows", {"--tiles", "2", small, small, small, "-o", app}, 2,
       "mundoscope-prepare: the tiles do not fill"},
      {"zero columns", {"--tiles", "0", small, "-o", app}, 2, "mundoscope-prepare: --tiles"},
      {"copy and reencode", {"--copy", "--reencode", small, app}, 2, "mundoscope-prepare: --copy"},
      {"copy of tiles", {"--copy", "--tiles", "1", small, "-o", app}, 2,
       "mundoscope-prepare: --copy excludes --tiles"},
      {"unknown format", {"--format=png", small, app}, 2, "mundoscope-prepare: --format"},
      {"unknown compression", {"--compression=brotli", small, app}, 2, "mundoscope-prepare: --compression"},
      {"quality out of range", {"-q", "0", small, app}, 2, "mundoscope-prepare: --quality"},
      {"quality for TIFF", {"-f", "tiff", "-q", "80", small, app}, 2, "mundoscope-prepare: --quality"},
      {"copy of a small source", {"--copy", small, app}, 1, "mundoscope-prepare: --copy: "},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    const ToolRun r = run_tool(dir_, c.args, {}, 60);
    EXPECT_EQ(r.status, c.status);
    EXPECT_EQ(r.err.rfind(c.err_start, 0), 0u) << r.err;
    EXPECT_EQ(count_lines(r.err), c.status == 2 ? 2 : 1) << r.err;  // usage errors add a hint
    EXPECT_FALSE(prep::exists(app));
  }
  const ToolRun help = run_tool(dir_, {"--help"});
  EXPECT_EQ(help.status, 0);
  EXPECT_EQ(help.out.rfind("Usage: mundoscope-prepare [options] SOURCE [BUNDLE]\n"
                           "       mundoscope-prepare [options] --tiles COLUMNS SOURCE...\n", 0), 0u);
  for (const char *option : {"--graticule", "--output", "--tiles", "--force", "--copy", "zstd"})
    EXPECT_NE(help.out.find(option), std::string::npos) << option;
}

// Both runs make full-size maps cheaply: the first copies the real-size source, the
// second joins four flat quarter tiles without resampling.
TEST_F(PrepareCli, TheUsersDataFolderWithoutABundleAndTilesIntoANamedOne) {
  std::vector<std::string> tiles;
  for (int i = 0; i < 4; ++i) {
    tiles.push_back(dir_ + "/tile" + std::to_string(i) + ".jpg");
    ASSERT_TRUE(fixture::write_jpeg(tiles.back(), 10800, 5400,
                                    fixture::flat_rows(10800, Flat[0], Flat[1], Flat[2])));
  }
  struct Case {
    const char *name;
    std::vector<std::string> args;
    std::string folder;  // where the two files land
    const char *summary;
  };
  const std::vector<Case> cases = {
      {"SOURCE alone", {source_}, dir_ + "/data/mundoscope/", "VisibleEarth.dat: copied from"},
      {"--tiles 2, four tiles, -o BUNDLE", {"--tiles", "2", tiles[0], tiles[1], tiles[2], tiles[3], "-o", dir_ + "/T.app"},
       dir_ + "/T.app/Contents/Resources/", "VisibleEarth.dat: 21600 x 10800 JPEG, 8-bit RGB resampled to"},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    const ToolRun r = run_tool(dir_, c.args, {"XDG_DATA_HOME=" + dir_ + "/data"});
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_NE(r.out.find(c.summary), std::string::npos) << r.out;
    EXPECT_NE(r.out.find("Written to " + c.folder + "\n"), std::string::npos) << r.out;
    EXPECT_EQ(prep::list_dir(c.folder), (std::set<std::string>{"VisibleEarth.dat", "VisibleEarth_25.dat"}));
    int w = 0, h = 0;
    const std::vector<uint8_t> ov = prep::read_map(c.folder + "VisibleEarth_25.dat", &w, &h);
    ASSERT_EQ(w, 5400);
    int worst = 0;
    for (size_t i = 0; i < ov.size(); ++i) worst = std::max(worst, std::abs(ov[i] - Flat[i % 3]));
    EXPECT_LE(worst, 2);
    fixture::remove_tree(c.folder);
  }
}

}  // namespace

// ---- The pair commit, one run per folder, temporaries, free space ----

namespace {

// A second full-size source of another colour, so that each file tells which run made it.
const uint8_t Other[3] = {200, 40, 60};

// The pair a viewer would find: each file as "A" (the first run's), "B" (the second's),
// "-" (none), or "?" (anything else).
std::string pair_state(const std::string &res, const std::string a[2], const std::string b[2]) {
  std::string state;
  const char *names[2] = {"VisibleEarth.dat", "VisibleEarth_25.dat"};
  for (int i = 0; i < 2; ++i) {
    const std::string path = res + names[i];
    if (!prep::exists(path)) {
      state += "-";
      continue;
    }
    const std::string bytes = fixture::read_bytes(path);
    state += bytes == a[i] ? "A" : bytes == b[i] ? "B" : "?";
  }
  return state;
}

const std::set<std::string> kJustTheMaps = {"VisibleEarth.dat", "VisibleEarth_25.dat"};

}  // namespace

class PrepareCommit : public PrepareCli {
 protected:
  static void SetUpTestSuite() {
    PrepareCli::SetUpTestSuite();
    other_ = dir_ + "/other.jpg";
    ok_ = ok_ && fixture::write_jpeg(other_, 21600, 10800,
                                     fixture::flat_rows(21600, Other[0], Other[1], Other[2]),
                                     with_markers());
  }
  // A bundle holding the first run's pair, with its bytes in a and b's in b.
  void make_pairs(const std::string &bundle, std::string a[2], std::string b[2]) {
    const std::string res = bundle + "/Contents/Resources/";
    ToolRun r = run_tool(dir_, {"--quiet", other_, bundle});
    ASSERT_EQ(r.status, 0) << r.err;
    b[0] = fixture::read_bytes(res + "VisibleEarth.dat");
    b[1] = fixture::read_bytes(res + "VisibleEarth_25.dat");
    r = run_tool(dir_, {"--quiet", source_, bundle});
    ASSERT_EQ(r.status, 0) << r.err;
    a[0] = fixture::read_bytes(res + "VisibleEarth.dat");
    a[1] = fixture::read_bytes(res + "VisibleEarth_25.dat");
    ASSERT_NE(a[0], b[0]);
    ASSERT_NE(a[1], b[1]);
  }
  static std::string other_;
};
std::string PrepareCommit::other_;

// The second run (B over A) killed, or failing, just before each step of its commit: a
// viewer started afterwards finds one map (both old, both new, or a map without its
// overview), never a new map beside an old overview; a failure puts the old pair back
// before exiting 1; and the next run undoes what a killed one left half done, as shown
// by a third run killed before it changes anything: the old pair is back.
TEST_F(PrepareCommit, KilledOrFailingAtEachStepNeverLeavesAMismatchedPair) {
  const std::string bundle = dir_ + "/Pair.app", res = bundle + "/Contents/Resources/";
  std::string a[2], b[2];
  make_pairs(bundle, a, b);
  const std::set<std::string> consistent = {"AA", "A-", "B-", "BB"};
  struct Step {
    const char *name;
    const char *after_kill;  // the pair right after a kill there
    bool fails;              // the step can fail
  } const steps[] = {
      {"backup", "AA", true},         {"record", "AA", true},
      {"overview-aside", "AA", true}, {"full-replace", "A-", true},
      {"overview-replace", "B-", true}, {"record-remove", "BB", true},
      {"backups-remove", "BB", false},
  };
  for (const Step &s : steps) {
    for (const char *mode : {"kill", "fail"}) {
      if (!s.fails && std::string(mode) == "fail") continue;
      SCOPED_TRACE(std::string(mode) + " before " + s.name);
      ASSERT_EQ(pair_state(res, a, b), "AA");
      const std::string fault = std::string("MUNDOSCOPE_PREPARE_FAULT=") + mode + ":" + s.name;
      ToolRun r = run_tool(dir_, {"--quiet", other_, bundle}, {fault});
      const std::string state = pair_state(res, a, b);
      EXPECT_EQ(consistent.count(state), 1u) << state;
      if (std::string(mode) == "fail") {
        EXPECT_EQ(r.status, 1);
        EXPECT_EQ(r.err.rfind("mundoscope-prepare: cannot put the maps in place in " + res, 0), 0u) << r.err;
        EXPECT_EQ(count_lines(r.err), 1) << r.err;
        EXPECT_EQ(state, "AA");
        EXPECT_EQ(prep::list_dir(res), kJustTheMaps);
        continue;
      }
      EXPECT_EQ(r.status, -1) << r.err;
      EXPECT_EQ(state, s.after_kill);
      // The next run, itself killed before its commit changes anything.
      r = run_tool(dir_, {"--quiet", other_, bundle}, {"MUNDOSCOPE_PREPARE_FAULT=kill:backup"});
      EXPECT_EQ(r.status, -1) << r.err;
      EXPECT_EQ(pair_state(res, a, b), std::string(s.name) == "backups-remove" ? "BB" : "AA");
      // And one that finishes (back to A for the next step): only the maps are left.
      r = run_tool(dir_, {source_, bundle});
      EXPECT_EQ(r.status, 0) << r.err;
      EXPECT_EQ(pair_state(res, a, b), "AA");
      EXPECT_EQ(prep::list_dir(res), kJustTheMaps);
    }
  }
}

// A folder where the overview goes: refused before anything is replaced, and the
// temporaries go.
TEST_F(PrepareCommit, AFolderInTheOverviewsPlaceReplacesNothing) {
  const std::string bundle = dir_ + "/Folder.app", res = bundle + "/Contents/Resources/";
  ASSERT_EQ(run_tool(dir_, {"--quiet", source_, bundle}).status, 0);
  const std::string full = fixture::read_bytes(res + "VisibleEarth.dat");
  ASSERT_EQ(unlink((res + "VisibleEarth_25.dat").c_str()), 0);
  ASSERT_EQ(mkdir((res + "VisibleEarth_25.dat").c_str(), 0755), 0);
  const ToolRun r = run_tool(dir_, {"--quiet", other_, bundle});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.err, "mundoscope-prepare: cannot write " + res + "VisibleEarth_25.dat: Is a directory\n");
  EXPECT_TRUE(fixture::read_bytes(res + "VisibleEarth.dat") == full);
  struct stat st;
  ASSERT_EQ(stat((res + "VisibleEarth_25.dat").c_str(), &st), 0);
  EXPECT_TRUE(S_ISDIR(st.st_mode));
  EXPECT_EQ(prep::list_dir(res), kJustTheMaps);
}

// Two runs into one bundle: the second, started while the first holds the folder (stopped
// just before its commit), stops at once with exit 1 and changes nothing; the first then
// finishes. Neither reports a success whose result is gone.
TEST_F(PrepareCommit, ASecondRunIntoTheSameBundleStopsAtOnce) {
  const std::string bundle = dir_ + "/Busy.app", res = bundle + "/Contents/Resources/";
  std::string a[2], b[2];
  make_pairs(bundle, a, b);
  const pid_t first = start_tool(dir_, "first", {"--quiet", other_, bundle},
                                 {"MUNDOSCOPE_PREPARE_FAULT=stop:backup"});
  ASSERT_GT(first, 0);
  int ws = 0;
  ASSERT_EQ(waitpid(first, &ws, WUNTRACED), first);  // stopped, holding the folder
  ASSERT_TRUE(WIFSTOPPED(ws));
  const ToolRun second = run_tool(dir_, {"--quiet", source_, bundle});
  EXPECT_EQ(second.status, 1);
  EXPECT_EQ(second.err, "mundoscope-prepare: another mundoscope-prepare is writing the maps in " + res +
                            "; run again when it has finished\n");
  EXPECT_EQ(pair_state(res, a, b), "AA");
  ASSERT_EQ(kill(first, SIGCONT), 0);
  ASSERT_EQ(waitpid(first, &ws, 0), first);
  ASSERT_TRUE(WIFEXITED(ws));
  EXPECT_EQ(WEXITSTATUS(ws), 0) << fixture::read_bytes(dir_ + "/first.err");
  EXPECT_EQ(pair_state(res, a, b), "BB");
  EXPECT_EQ(prep::list_dir(res), kJustTheMaps);
}

// Temporaries of a run killed in the middle of writing (a real SIGKILL, not a fault
// point) are gone after the next run, at once, however young.
TEST_F(PrepareCommit, TemporariesOfAKilledRunGoWithTheNextRun) {
  const std::string bundle = dir_ + "/Killed.app", res = bundle + "/Contents/Resources/";
  const pid_t pid = start_tool(dir_, "killed", {"--quiet", "--reencode", source_, bundle});
  ASSERT_GT(pid, 0);
  // Killed once its temporary file is there.
  bool seen = false;
  for (int i = 0; i < 6000 && !seen; ++i) {
    for (const std::string &n : prep::list_dir(res))
      seen = seen || n.find(".tmp-") != std::string::npos;
    if (!seen) usleep(10000);
  }
  ASSERT_TRUE(seen);
  ASSERT_EQ(kill(pid, SIGKILL), 0);
  ASSERT_EQ(waitpid(pid, nullptr, 0), pid);
  ASSERT_NE(prep::list_dir(res), kJustTheMaps);
  const ToolRun r = run_tool(dir_, {source_, bundle});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_NE(r.out.find("Removed 1 temporary file(s) left by an interrupted run"), std::string::npos) << r.out;
  EXPECT_EQ(prep::list_dir(res), kJustTheMaps);
}

// An output folder on a file system far too small for an uncompressed map: refused at
// once, nothing written, not even the bundle's folders. Needs a small tmpfs, which only
// a process allowed to mount one can make.
TEST_F(PrepareCommit, OutputThatClearlyCannotFitIsRefusedAtOnce) {
  const std::string mnt = dir_ + "/small-fs";
  ASSERT_EQ(mkdir(mnt.c_str(), 0755), 0);
  if (std::system(("mount -t tmpfs -o size=16m tmpfs " + mnt + " 2>/dev/null").c_str()) != 0) {
    rmdir(mnt.c_str());
    GTEST_SKIP() << "cannot mount a small tmpfs here";
  }
  const std::string bundle = mnt + "/Small.app";
  const ToolRun r = run_tool(dir_, {"--quiet", "--compression=none", source_, bundle});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.err.rfind("mundoscope-prepare: not enough free space in " + bundle +
                            "/Contents/Resources/: the maps need at least 710 MB, ", 0),
            0u)
      << r.err;
  EXPECT_FALSE(prep::exists(bundle));
  EXPECT_EQ(std::system(("umount " + mnt).c_str()), 0);
  rmdir(mnt.c_str());
}
