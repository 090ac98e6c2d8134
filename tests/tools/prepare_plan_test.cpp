// The choice a run makes once, before writing: copy the source, copy it with the JPEG
// index added, or encode anew, for each kind of full-size source and each option that
// bears on it; --copy fails where no copy would give what was asked.
#include <string>

#include <gtest/gtest.h>

#include "fixtures.h"
#include "prepare_plan.h"
#include "source_image.h"
#include "vips_setup.h"

namespace {

// The same 2:1 size as prepare_fixture.h, declared again because this suite does not include that
// header.
const int FW = 128, FH = 64;

// SMALL_JPEG is half the map's size in each direction, so no copy of it can serve as the full map.
enum Source { BASELINE_JPEG, PROGRESSIVE_JPEG, STRIP_TIFF, SMALL_JPEG };

// Writes the chosen kind of source at `path` with the fixtures' own pattern; false if writing
// failed.
bool make_source(Source kind, const std::string &path) {
  fixture::JpegOptions progressive;
  progressive.progressive = true;
  switch (kind) {
    case BASELINE_JPEG: return fixture::write_jpeg(path, FW, FH, fixture::pattern_rows(FW));
    case PROGRESSIVE_JPEG:
      return fixture::write_jpeg(path, FW, FH, fixture::pattern_rows(FW), progressive);
    case STRIP_TIFF: return fixture::write_tiff(path, FW, FH, fixture::pattern_rows(FW));
    // The pattern rows are built for the smaller width so each row matches the image it goes into.
    case SMALL_JPEG: return fixture::write_jpeg(path, FW / 2, FH / 2, fixture::pattern_rows(FW / 2));
  }
  return false;
}

// One row of the table: the source and the options set on it, then either the expected action and
// format or, when action is -1, the text the error must start with.
struct PlanCase {
  const char *name;
  Source source;
  int format;        // PREPARE_FORMAT_AUTO, MAP_FORMAT_JPEG or MAP_FORMAT_TIFF
  bool copy;
  bool reencode;
  bool encoding_given;
  int action;        // PrepareAction, or -1: refused
  int full_format;
  const char *refusal;
};

// Checks only the choice of plan: a source is opened and prepare_plan_choose is called, but
// nothing is written to a bundle.
TEST(PreparePlan, ChoosesOnceWhatEachSourceAndOptionGive) {
  ASSERT_EQ(prepare_init("prepare_plan_test"), 0);
  const int AUTO = PREPARE_FORMAT_AUTO, J = MAP_FORMAT_JPEG, T = MAP_FORMAT_TIFF;
  const PlanCase cases[] = {
      {"baseline JPEG", BASELINE_JPEG, AUTO, false, false, false, PREPARE_INDEX_ADDED, J, ""},
      {"baseline JPEG, --copy", BASELINE_JPEG, AUTO, true, false, false, PREPARE_INDEX_ADDED, J, ""},
      {"baseline JPEG as TIFF", BASELINE_JPEG, T, false, false, false, PREPARE_RESAMPLED, T, ""},
      {"baseline JPEG as TIFF, --copy", BASELINE_JPEG, T, true, false, false, -1, 0,
       "--copy: "},
      {"baseline JPEG, a quality named", BASELINE_JPEG, J, false, false, true, PREPARE_RESAMPLED, J, ""},
      {"baseline JPEG, --reencode", BASELINE_JPEG, AUTO, false, true, false, PREPARE_RESAMPLED, J, ""},
      {"progressive JPEG", PROGRESSIVE_JPEG, AUTO, false, false, false, PREPARE_RESAMPLED, J, ""},
      {"progressive JPEG, --copy", PROGRESSIVE_JPEG, AUTO, true, false, false, -1, 0,
       "--copy: the viewer cannot read"},
      {"strip TIFF", STRIP_TIFF, AUTO, false, false, false, PREPARE_COPIED, T, ""},
      {"strip TIFF, --copy", STRIP_TIFF, AUTO, true, false, false, PREPARE_COPIED, T, ""},
      {"strip TIFF as JPEG", STRIP_TIFF, J, false, false, false, PREPARE_RESAMPLED, J, ""},
      {"strip TIFF as JPEG, --copy", STRIP_TIFF, J, true, false, false, -1, 0, "--copy: "},
      {"small JPEG", SMALL_JPEG, AUTO, false, false, false, PREPARE_RESAMPLED, J, ""},
      {"small JPEG, --copy", SMALL_JPEG, AUTO, true, false, false, -1, 0, "--copy: "},
  };
  const std::string dir = fixture::make_temp_dir("prepare_plan");
  for (const PlanCase &c : cases) {
    SCOPED_TRACE(c.name);
    // Every case writes its source to the same path, replacing the one before.
    const std::string path = dir + "/source";
    ASSERT_TRUE(make_source(c.source, path));
    const char *paths[] = {path.c_str()};
    SourceImage src;
    PrepareError err;
    prepare_error_clear(&err);
    // The source is opened the same way a run opens it, so the plan sees the same description of
    // it.
    ASSERT_EQ(source_image_open(paths, 1, 1, &src, &err), 0) << err.text;
    PrepareOptions opt;
    prepare_options_init(&opt);
    opt.full_width = FW;
    opt.full_height = FH;
    opt.format = c.format;
    opt.copy = c.copy;
    opt.reencode = c.reencode;
    opt.encoding_given = c.encoding_given;
    PreparePlan plan;
    const int status = prepare_plan_choose(paths, 1, &src, &opt, &plan, &err);
    // The source is closed before the plan is checked, so the plan's fields must hold without the
    // source still open.
    source_image_close(&src);
    if (c.action < 0) {
      EXPECT_EQ(status, 1);
      // rfind with position 0 is a starts-with test, so the refusal text must come first in the
      // error.
      EXPECT_EQ(std::string(err.text).rfind(c.refusal, 0), 0u) << err.text;
      continue;
    }
    // Every case that is not a refusal must succeed.
    ASSERT_EQ(status, 0) << err.text;
    EXPECT_EQ(plan.action, c.action);
    EXPECT_EQ(plan.full.format, c.full_format);
    // The overview is checked against the full map's format, not against its own column.
    EXPECT_EQ(plan.overview.format, c.full_format);  // the overview follows the full map
  }
  fixture::remove_tree(dir);
}

}  // namespace
