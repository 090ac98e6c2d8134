// Writes the fuzz target's seed corpus into the folder given as the only argument.
#include <cstdio>

#include "fuzz_seeds.h"

int main(int argc, char **argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: %s FOLDER\n", argv[0]);
    return 2;
  }
  const int n = write_fuzz_seeds(argv[1]);
  if (n < 0) {
    std::fprintf(stderr, "%s: could not write the seeds\n", argv[1]);
    return 1;
  }
  std::printf("%d seeds in %s\n", n, argv[1]);
  return 0;
}
