// viewparam.dat read back by the tests: the ten numbers the viewer stores. Several
// suites compare what a run saved; one parser keeps them to one rule of what a
// well-formed file is. Cost: one pass over a short string.
#pragma once

#include <string>
#include <vector>

namespace fixture {

// The ten numbers of viewparam.dat, each an optional '-' and digits, separated by single
// blanks with nothing before, after or between; empty when the text is anything else.
std::vector<long> params_values(const std::string &text);

}  // namespace fixture
