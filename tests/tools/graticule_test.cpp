// The graticule drawn into a re-encoded map: its meridians and parallels, the prime
// meridian and the equator, lie at the pixels the viewer's geographic convention gives
// them, including the map's edges.
#include <algorithm>
#include <vector>

#include <gtest/gtest.h>

#include "graticule.h"
#include "prepare.h"

namespace {

// Checks the graticule one row at a time. Each row is drawn into a black buffer, and single pixels
// are compared with the plain line colour, the main colour or black. The positions come from the
// same longitude and latitude mapping the viewer uses. The cases probe both sides of each line's
// width: the prime meridian and the equator cover offsets -2 to +1, and the other lines cover 0 to
// +1. They also check the outermost columns and rows.
TEST(Graticule, LinesLieOnTheMapsGeographicConvention) {
  const int W = PREPARE_FULL_WIDTH, H = PREPARE_FULL_HEIGHT;
  // Worked example: 10 E gives 10 / 180 * 10800 + 10800 = 11400. Truncation toward zero puts 180 W
  // at column 0.
  const auto column = [&](double lon) { return static_cast<int>(lon / 180 * (W / 2) + W / 2); };
  // Positive latitude lands below the middle row. For example, 50 gives 50 / 90 * 5400 + 5400 =
  // 8400.
  const auto row_of = [&](double lat) { return static_cast<int>(lat / 90 * (H / 2) + H / 2); };
  std::vector<uint8_t> row(static_cast<size_t>(W) * 3);
  const auto colour_at = [&](int y, int x) {
    // Clearing the buffer first makes pixels the graticule leaves untouched read as black, the
    // expected "none" colour.
    std::fill(row.begin(), row.end(), 0);
    graticule_draw_row(row.data(), W, H, y);
    return std::vector<uint8_t>(row.begin() + x * 3, row.begin() + x * 3 + 3);
  };
  const std::vector<uint8_t> none = {0, 0, 0};
  const std::vector<uint8_t> line(GraticuleColour, GraticuleColour + 3);
  const std::vector<uint8_t> main(GraticuleMainColour, GraticuleMainColour + 3);
  struct Case {
    const char *name;
    int y, x;
    std::vector<uint8_t> want;
  };
  const int mid = row_of(5);  // between two parallels
  const std::vector<Case> cases = {
      {"prime meridian, west half", mid, column(0) - 2, main},
      {"prime meridian, east half", mid, column(0) + 1, main},
      {"beside the prime meridian", mid, column(0) + 2, none},
      {"beside the prime meridian, west", mid, column(0) - 3, none},
      {"10 E", mid, column(10), line},
      {"10 E, last pixel", mid, column(10) + 1, line},
      {"between meridians", mid, column(15), none},
      {"170 W", mid, column(-170) - 2, line},
      {"180 W at the left edge", mid, 0, line},
      {"180 E at the right edge", mid, W - 1, line},
      {"equator", row_of(0), column(15), main},
      {"equator, upper half", row_of(0) - 2, column(15), main},
      {"above the equator", row_of(0) - 3, column(15), none},
      {"latitude 50: below the equator", row_of(50), 7, line},
      {"latitude -50: above it", row_of(-50) + 1, 7, line},
      {"90 at the bottom edge", H - 1, 1234, line},
      {"-90 at the top edge", 0, 1234, line},
  };
  // Pins the mapping itself, so a shifted convention fails here and not only in the pixel cases.
  EXPECT_EQ(row_of(50), 8400);
  EXPECT_EQ(column(10), 11400);
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(colour_at(c.y, c.x), c.want) << "row " << c.y << " column " << c.x;
  }
}

}  // namespace
