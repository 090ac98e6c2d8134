// The progress output of a long write: a few plain lines when the output is a file, one
// bar redrawn in place on a terminal, with the rate and the closing line. A fake clock
// makes the run's pace exact.
#include <algorithm>
#include <cstdio>
#include <string>

#include <gtest/gtest.h>

#include "progress.h"

namespace {

TEST(Progress, SparseLinesOffATerminalAndABarOnOne) {
  for (int terminal = 0; terminal < 2; ++terminal) {
    SCOPED_TRACE(terminal ? "terminal" : "file");
    FILE *out = std::tmpfile();
    ASSERT_NE(out, nullptr);
    static double fake_now;
    fake_now = 100.0;
    Progress p;
    progress_begin(&p, out, terminal, "VisibleEarth.dat", "rows", 1000);
    p.clock = [] { return fake_now; };
    p.start = p.last_draw = fake_now;
    for (int done = 1; done <= 1000; ++done) {
      fake_now += 0.002;  // 500 rows a second
      progress_update(&p, done);
    }
    progress_end(&p, 1);
    std::rewind(out);
    std::string text;
    for (int ch; (ch = std::fgetc(out)) != EOF;) text += static_cast<char>(ch);
    std::fclose(out);
    const long lines = std::count(text.begin(), text.end(), '\n');
    if (terminal) {
      EXPECT_EQ(lines, 1) << text;
      EXPECT_GE(std::count(text.begin(), text.end(), '\r'), 15) << "redrawn about ten times a second";
      EXPECT_NE(text.find("1000/1000 rows 100% 500 rows/s"), std::string::npos) << text;
    } else {
      EXPECT_EQ(text.find('\r'), std::string::npos);
      EXPECT_EQ(lines, 10) << text;  // 10% to 90%, then the closing line
      EXPECT_NE(text.find("VisibleEarth.dat: 500/1000 rows (50%), 500 rows/s\n"), std::string::npos) << text;
      EXPECT_NE(text.find("VisibleEarth.dat: done, 1000 rows in 2.0 s\n"), std::string::npos) << text;
    }
  }
}

}  // namespace
