// The viewer's command line: an image FILE to open as "Display file" does, --help and
// --version, and the toolkit's own options (-display, -geometry, ...), which go to FLTK.
#pragma once

#include <cstdio>

struct CommandLine {
  enum Action { RUN, HELP, VERSION, BAD } action = RUN;
  const char *file = nullptr;  // argv's own string; null when none was given
  char error[256] = "";        // with BAD: what was wrong, one line without its end
};

// Reads argv through Fl::args, which takes the toolkit's options and keeps them for the
// windows' show(argc, argv). Our own: --help, --version, "--" (the rest are file names)
// and one non-option FILE. Anything else, a second FILE or a toolkit option without its
// value gives BAD. Opens no display.
CommandLine read_command_line(int argc, char **argv);

// The --help text: usage, the toolkit options passed on, and where the files are. The
// map and view folders named are those this run uses (ResourceDir must be located).
void print_help(std::FILE *out, const char *program);

// "mundoscope <version>" and a line end.
void print_version(std::FILE *out);
