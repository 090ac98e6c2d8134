// A GoogleTest fixture holding a connection to the test's X display, for suites that
// watch the real program's windows from outside. Header only: the support libraries
// themselves do not link GoogleTest. Cost: one connection per test.
#pragma once

#include <gtest/gtest.h>

#include "x11util.h"

namespace x11 {

class DisplayTest : public ::testing::Test {
 protected:
  void SetUp() override {
    display_ = open_display();
    ASSERT_NE(display_, nullptr) << "no X display";
    ignore_errors();
  }
  void TearDown() override {
    if (display_) XCloseDisplay(display_);
    display_ = nullptr;
  }

  Display *display_ = nullptr;
};

}  // namespace x11
