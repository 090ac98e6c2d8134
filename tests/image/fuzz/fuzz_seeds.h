// The fuzz target's seed corpus: one small file of every kind the image source accepts or
// refuses, so that the fuzzer starts from every branch of opening and reading.
#pragma once

#include <string>

// Writes the seeds into the folder `dir` (which must exist), named "accept-..." for files
// the source must open and "refuse-..." for files it must refuse. Returns the number
// written, or -1 when one could not be written.
int write_fuzz_seeds(const std::string &dir);
