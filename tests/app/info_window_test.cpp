// The Information window against the real toolkit: its boxes, its place over the main
// window and its timeout.
#include <gtest/gtest.h>  // before the X headers (fl_draw.H's), whose macros clash with it

#include <string>

#include <FL/Fl.H>
#include <FL/Fl_Box.H>
#include <FL/Fl_Double_Window.H>
#include <FL/fl_draw.H>
#include <FL/x.H>

#include "info_window.h"
#include "program.h"
#include "shell_windows.h"

namespace {

TEST(InfoWindowBuild, FourLabelBoxesAsLaidOut) {
  shell_test::reset();
  ASSERT_NO_FATAL_FAILURE(shell_test::expect_built_window(InfoWindow, 271, 165, "Information", 4));

  struct Expect {
    int x, y, w, h;
    Fl_Font font;
    int size;
  } const want[] = {{25, 10, 220, 55, FL_TIMES_ITALIC, 42},
                    {25, 70, 220, 20, FL_TIMES, 16},
                    {30, 90, 210, 20, FL_TIMES, 16},
                    {10, 120, 250, 20, FL_TIMES, 16}};
  for (int i = 0; i < 4; ++i) {
    SCOPED_TRACE(i);
    const Fl_Box *b = dynamic_cast<const Fl_Box *>(InfoWindow->child(i));
    ASSERT_NE(b, nullptr);
    EXPECT_EQ(b->x(), want[i].x);
    EXPECT_EQ(b->y(), want[i].y);
    EXPECT_EQ(b->w(), want[i].w);
    EXPECT_EQ(b->h(), want[i].h);
    EXPECT_EQ(b->labelfont(), want[i].font);
    EXPECT_EQ(b->labelsize(), want[i].size);
    EXPECT_EQ(b->box(), FL_NO_BOX);
    ASSERT_NE(b->label(), nullptr);
  }
  EXPECT_STREQ(InfoWindow->child(0)->label(), "Mundoscope");
  EXPECT_STREQ(InfoWindow->child(2)->label(), "Image data credit: Visible Earth, NASA");
  // The web address names a reserved example domain, no real site.
  EXPECT_NE(std::string(InfoWindow->child(3)->label()).find(".example.org"), std::string::npos);
}

// Each line whole on the window, as the toolkit measures it in the font the system gives:
// a label without a box is drawn centred on its box, unclipped, so the window's edges
// are what cut it. In a font of Times' widths all four fit (the credit line, 252 pixels,
// spills over its 210-pixel box as it always did, but not off the 271-pixel window); in
// the serif default (DejaVu Serif on Debian) the credit line and the title do not.
TEST(InfoWindowBuild, EachLineWholeInTheFontTheSystemGives) {
  shell_test::reset();
  fl_open_display();
  for (int i = 0; i < InfoWindow->children(); ++i) {
    const Fl_Widget *b = InfoWindow->child(i);
    SCOPED_TRACE(b->label());
    fl_font(b->labelfont(), b->labelsize());
    int w = 0, h = 0;
    fl_measure(b->label(), w, h, 0);
    ASSERT_GT(w, 0);
    // fl_width sums the glyphs' advances, as drawing does; fl_measure rounds it.
    EXPECT_LE(fl_width(b->label()), w + 1);
    const int left = b->x() + (b->w() - w) / 2;
    EXPECT_GE(left, 0) << w << " pixels wide";
    EXPECT_LE(left + w, InfoWindow->w()) << w << " pixels wide";
    EXPECT_LE(h, b->h());
    if (i != 2) {
      EXPECT_LE(w, b->w()) << "box " << b->w();
    }
  }
}

struct CentreCase {
  int x, y, w, h;  // main window
  int ix, iy;      // Information window afterwards
};

const CentreCase kCentreCases[] = {
    {100, 80, 629, 574, 100 + 314 - 135, 80 + 287 - 82},  // 279, 285
    {0, 0, 629, 574, 179, 205},
    {50, 40, 200, 100, 50 + 100 - 135, 40 + 50 - 82},  // narrower than the window itself
    {1, 1, 1, 1, 1 - 135, 1 - 82},
    {2000, 1500, 1001, 999, 2000 + 500 - 135, 1500 + 499 - 82},
};

TEST(InfoWindowCentre, PlacedOverTheMainWindowsCentreKeepingItsSize) {
  for (const CentreCase &c : kCentreCases) {
    SCOPED_TRACE(testing::Message() << "main " << c.x << "," << c.y << " " << c.w << "x" << c.h);
    shell_test::reset();
    MainWindow->resize(c.x, c.y, c.w, c.h);
    centre_info_window();
    EXPECT_EQ(InfoWindow->x(), c.ix);
    EXPECT_EQ(InfoWindow->y(), c.iy);
    EXPECT_EQ(InfoWindow->w(), 271);
    EXPECT_EQ(InfoWindow->h(), 165);
  }
}

bool info_shown() { return InfoWindow->shown() != 0; }

TEST(InfoWindowShow, AppearsWhereCentredOnTheScreen) {
  shell_test::reset();
  MainWindow->resize(100, 80, 629, 574);
  centre_info_window();
  MainWindow->show();
  InfoWindow->show();
  ASSERT_TRUE(shell_test::wait_until(info_shown, 10));
  Fl::wait(0.2);
  EXPECT_EQ(InfoWindow->x(), 279);
  EXPECT_EQ(InfoWindow->y(), 285);
  info_timeout_cb(nullptr);
  EXPECT_FALSE(InfoWindow->shown());
  MainWindow->hide();
}

TEST(InfoWindowShow, TimeoutAfterAnEarlyCloseIsHarmless) {
  shell_test::reset();
  InfoWindow->show();
  InfoWindow->hide();  // closed by the user before the timer fires
  info_timeout_cb(nullptr);
  EXPECT_FALSE(InfoWindow->shown());
}

}  // namespace
