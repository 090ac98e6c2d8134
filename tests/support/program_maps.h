// The maps the real-program suites put into their bundles: a full-size map and its
// overview with a 10-degree checker tinted by position (a screenshot shows where it is),
// and a small other image alone in a folder, for the file chooser and the FILE argument.
// Written once per test binary, on first use. Cost: one 21600 x 10800 JPEG encode
// (a few seconds) per binary that asks for them.
#pragma once

#include <functional>
#include <string>

#include "fixtures.h"
#include "program_runner.h"

namespace runner {

// The checker: every 10 degrees dark or light in green, red growing to the right and blue
// downwards.
fixture::RowFn checker_rows(int w, int h);

// A file of the binary's map folder (removed when the binary ends), written by `write`
// on the first call for `name`; its path, empty when the write failed.
std::string shared_map(const std::string &name,
                       const std::function<bool(const std::string &path)> &write);

struct TestMaps {
  std::string full;      // 21600 x 10800 checker JPEG
  std::string overview;  // 5400 x 2700 checker JPEG
  std::string pick;      // a folder holding only `other` (the chooser completes typed names)
  std::string other;     // 1000 x 1000 flat (200, 40, 40) JPEG
};
// The maps, written on the first call.
const TestMaps &test_maps();

// A bundle copy of the viewer (runner::Bundle::make in `base`, or a new temporary folder
// when empty) with, as asked, the full map and the overview of test_maps(). False on failure.
bool make_bundle_with_maps(Bundle *b, bool with_map, bool with_overview,
                           const std::string &base = std::string());

}  // namespace runner
