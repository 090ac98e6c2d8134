// The viewer's command line. Fl::args gives each argument to our handler first and takes
// the toolkit's options itself, so -display and -geometry keep working beside FILE.
#include "command_line.h"

#include <cstring>

#include <FL/Fl.H>

#include "program.h"
#include "view_params_location.h"

#ifndef MUNDOSCOPE_VERSION
#error "MUNDOSCOPE_VERSION must be defined by the build"
#endif

namespace {

// Fl::args' handler has no user data: the run's result lives here while it reads.
CommandLine *g_line = nullptr;
bool g_only_files = false;
int g_last_offered = 0;  // the argument the handler saw last: the one the toolkit refused

// A lone "-" is not an option, so it is taken as a FILE name; after "--" nothing is an option.
bool is_option(const char *s) { return !g_only_files && s[0] == '-' && s[1] != '\0'; }

// Fl::args handler: returning 1 after advancing i consumes one argument, while returning 0 with i
// unchanged hands it to the toolkit, which may take it and its value.
int take_argument(int, char **argv, int &i) {
  g_last_offered = i;
  const char *s = argv[i];
  if (!s) return 0;
  if (is_option(s)) {
    if (std::strcmp(s, "--") == 0) {
      g_only_files = true;
    } else if (std::strcmp(s, "--help") == 0) {
      // Only RUN is replaced, so the first of --help and --version wins and neither hides a BAD:
      // "--version --help" prints the version.
      if (g_line->action == CommandLine::RUN) g_line->action = CommandLine::HELP;
    } else if (std::strcmp(s, "--version") == 0) {
      if (g_line->action == CommandLine::RUN) g_line->action = CommandLine::VERSION;
    } else {
      return 0;  // the toolkit's, or nobody's
    }
    ++i;
    return 1;
  }
  // A second FILE marks the line BAD but is still consumed, so reading goes on and the first file
  // name stays in place.
  if (g_line->file) {
    std::snprintf(g_line->error, sizeof g_line->error, "only one FILE can be opened, not also '%s'", s);
    g_line->action = CommandLine::BAD;
  } else {
    g_line->file = s;
  }
  ++i;
  return 1;
}

}  // namespace

// Resets the shared handler state first, so each call starts from RUN with no file and options
// allowed.
CommandLine read_command_line(int argc, char **argv) {
  CommandLine line;
  g_line = &line;
  g_only_files = false;
  g_last_offered = 0;
  int i = 0;
  // Fl::args returns the index where it stopped; below argc, an argument was refused by both our
  // handler and the toolkit, and g_last_offered names it.
  const int stopped = Fl::args(argc, argv, i, take_argument);
  // A BAD already set keeps its own message about the second FILE.
  if (stopped < argc && line.action != CommandLine::BAD) {
    const char *s = argv[g_last_offered] ? argv[g_last_offered] : "";
    // Only a refused last argument can be a toolkit option missing its value, and "--" excludes
    // long options: for "mundoscope -geometry", g_last_offered is 1 and argc is 2, giving "unknown
    // option, or one without its value: '-geometry'".
    const bool last = g_last_offered + 1 >= argc;
    std::snprintf(line.error, sizeof line.error, "%s '%s'",
                  last && s[1] != '-' ? "unknown option, or one without its value:"
                                      : "unknown option", s);
    line.action = CommandLine::BAD;
  }
  // Cleared so the handler never writes through a pointer to this returned local.
  g_line = nullptr;
  return line;
}

void print_help(std::FILE *out, const char *program) {
  char view[VIEW_PARAMS_PATH_SIZE] = "";
  // The view file's folder is ResourceDir when it keeps the view; otherwise it is the state
  // folder, or the literal default when that cannot be formed.
  if (resource_folder_keeps_view())
    std::snprintf(view, sizeof view, "%s", ResourceDir);
  else if (view_params_state_dir(view, sizeof view) != 0)
    std::snprintf(view, sizeof view, "~/.local/state/mundoscope/");
  std::fprintf(out,
               "Usage: %s [OPTION]... [FILE]\n"
               "View a world map of 21600 x 10800 pixels, or FILE (a TIFF or JPEG image of any\n"
               "size), without decoding it whole: drag to pan, Zoom In and Zoom Out, Goto Pos.\n"
               "FILE opens as Ctrl+O does, over the world map, whose view is the one kept.\n"
               "\n"
               "  --help     show this help and exit\n"
               "  --version  show the version and exit\n"
               "\n"
               "Toolkit (FLTK) options, passed on to the windows:\n"
               "  -bg COLOR, -bg2 COLOR, -fg COLOR   colours of the windows\n"
               "  -display HOST:N.N                  the X display to use\n"
               "  -dnd, -nodnd                       drag and drop of text\n"
               "  -geometry WxH+X+Y                  the main window's size and place\n"
               "  -iconic                            start iconified\n"
               "  -kbd, -nokbd                       keyboard focus on buttons\n"
               "  -name CLASSNAME, -title TITLE      window class and title\n"
               "  -scheme none|plastic|gtk+|gleam    the widgets' look\n"
               "  -tooltips, -notooltips             tooltips\n"
               "\n"
               "Files of this run:\n"
               "  %sVisibleEarth.dat\n"
               "      the world map (VisibleEarth_25.dat beside it: its overview)\n"
               "  %sviewparam.dat\n"
               "      the last view\n"
               "The map is looked for in the bundle (Mundoscope.app/Contents/Resources/), then\n"
               "in ~/.local/share/mundoscope/, then in mundoscope/ of each $XDG_DATA_DIRS folder\n"
               "(/usr/local/share, /usr/share). The view is kept beside the map when that\n"
               "folder is writable and not under /usr, else in ~/.local/state/mundoscope/.\n"
               "Remove the user's data with\n"
               "  rm -r ~/.local/share/mundoscope ~/.local/state/mundoscope ~/.cache/mundoscope\n"
               "\n"
               "Exit status: 0 after a run, 1 when FILE cannot be opened, 2 for a wrong\n"
               "command line. See mundoscope(1).\n",
               program, ResourceDir, view);
}

// The build must define MUNDOSCOPE_VERSION, or the #error above stops compilation.
void print_version(std::FILE *out) { std::fprintf(out, "mundoscope %s\n", MUNDOSCOPE_VERSION); }
