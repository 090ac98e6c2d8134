// SIGTERM, SIGINT and SIGHUP against the real windows: each ends the event loop by
// closing every window, also from inside a nested loop such as a modal alert's or the
// file chooser's, which it cancels.
#include <csignal>
#include <cstring>

#include <FL/Fl.H>
#include <FL/Fl_Double_Window.H>
#include <FL/Fl_File_Chooser.H>
#include <FL/fl_ask.H>
#include <gtest/gtest.h>

#include "program.h"
#include "quit_signals.h"
#include "shell_windows.h"

namespace {

bool nothing_shown() { return Fl::first_window() == nullptr; }
bool all_shown() { return MainWindow->shown() && GotoDialog->shown() && InfoWindow->shown(); }

TEST(QuitSignals, EachEndsTheEventLoop) {
  ASSERT_EQ(catch_quit_signals(), 0);
  for (int sig : {SIGTERM, SIGINT, SIGHUP}) {
    SCOPED_TRACE(sig);
    shell_test::reset();
    MainWindow->show();
    GotoDialog->show();
    InfoWindow->show();
    ASSERT_TRUE(shell_test::wait_until(all_shown, 10));
    ASSERT_EQ(raise(sig), 0);  // the default action would end this test binary
    EXPECT_TRUE(shell_test::wait_until(nothing_shown, 20));
    forget_quit_request();
  }
}

TEST(QuitSignals, WindowShownAfterTheRequestIsClosedToo) {
  ASSERT_EQ(catch_quit_signals(), 0);
  shell_test::reset();
  ASSERT_EQ(raise(SIGTERM), 0);
  Fl::wait(0.1);  // the request is taken while nothing is shown
  MainWindow->show();
  EXPECT_TRUE(shell_test::wait_until(nothing_shown, 20));
  forget_quit_request();
  // Forgotten: a window stays up again.
  MainWindow->show();
  Fl::wait(0.1);
  EXPECT_TRUE(MainWindow->shown());
  MainWindow->hide();
}

void raise_term_cb(void *) { raise(SIGTERM); }

// Ends a hung alert so that a failure does not hang the test binary.
bool guard_fired = false;
void guard_cb(void *) {
  guard_fired = true;
  while (Fl_Window *w = Fl::first_window()) w->hide();
}

TEST(QuitSignals, EndsAModalAlertToo) {
  ASSERT_EQ(catch_quit_signals(), 0);
  shell_test::reset();
  MainWindow->show();
  Fl::add_timeout(0.2, raise_term_cb);
  Fl::add_timeout(60, guard_cb);
  fl_alert("Unable to find map: Data file missing");  // returns once its window is hidden
  Fl::remove_timeout(guard_cb);
  forget_quit_request();
  EXPECT_FALSE(guard_fired);
  EXPECT_TRUE(shell_test::wait_until(nothing_shown, 20));
}

// Raises SIGTERM once the file chooser's window is up, polling until then.
void raise_term_when_chooser_shown_cb(void *) {
  for (Fl_Window *w = Fl::first_window(); w; w = Fl::next_window(w)) {
    if (w->label() && std::strcmp(w->label(), "Display file") == 0) {
      raise(SIGTERM);
      return;
    }
  }
  Fl::repeat_timeout(0.05, raise_term_when_chooser_shown_cb);
}

TEST(QuitSignals, CancelsAnOpenFileChooser) {
  ASSERT_EQ(catch_quit_signals(), 0);
  shell_test::reset();
  MainWindow->show();
  Fl::add_timeout(0.05, raise_term_when_chooser_shown_cb);
  Fl::add_timeout(60, guard_cb);
  // Opened with a file's name already filled in, as if the user had typed it.
  const char *picked =
      fl_file_chooser("Display file", "*", shell_test::narrow_map_path().c_str(), 0);
  Fl::remove_timeout(guard_cb);
  Fl::remove_timeout(raise_term_when_chooser_shown_cb);
  forget_quit_request();
  EXPECT_FALSE(guard_fired);
  EXPECT_EQ(picked, nullptr) << picked;
  EXPECT_TRUE(shell_test::wait_until(nothing_shown, 20));
}

}  // namespace
