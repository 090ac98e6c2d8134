// Mundoscope: a viewer for one very large world map.
#include <cstdio>
#include <cstdlib>

#include <FL/Fl.H>
#include <FL/Fl_Double_Window.H>
#include <FL/fl_ask.H>

#include "command_line.h"
#include "goto_dialog.h"
#include "image_source.h"
#include "info_window.h"
#include "irgb_view.h"
#include "main_window.h"
#include "program.h"
#include "quit_signals.h"
#include "resource_dir.h"
#include "view_params.h"
#include "view_prefetch.h"

int main(int argc, char **argv) {
  // The toolkit's options (-display among them) must be read before anything opens the
  // display, as keeping a restored window on the screen does; show() then reads none.
  const CommandLine line = read_command_line(argc, argv);
  if (line.action == CommandLine::BAD) {
    std::fprintf(stderr, "mundoscope: %s\nTry 'mundoscope --help' for more information.\n", line.error);
    return 2;
  }
  if (line.action == CommandLine::VERSION) {
    print_version(stdout);
    return 0;
  }
  if (line.action == CommandLine::HELP) {
    locate_resources();
    print_help(stdout, "mundoscope");
    return 0;
  }
  catch_quit_signals();
  MainWindow = build_main_window();
  GotoDialog = build_goto_dialog();
  InfoWindow = build_info_window();
  locate_resources();
  if (!MainWindow) return 1;

  // An empty ResourceDir is a failed lookup: nothing is opened, least of all relative to
  // the working folder.
  if (ResourceDir[0]) {
    char path[RESOURCE_DIR_SIZE + 32];
    std::snprintf(path, sizeof path, "%sVisibleEarth.dat", ResourceDir);
    char why[IMAGE_ERROR_SIZE];
    const bool opened = MapView->load_image(path, why) != nullptr;
    std::printf("%s", path);
    std::fflush(stdout);
    if (!opened) std::fprintf(stderr, "%s: %s\n", path, why);
    std::snprintf(path, sizeof path, "%sVisibleEarth_25.dat", ResourceDir);
    MapView->load_overview(path);
  } else {
    std::fprintf(stderr, "mundoscope: the application bundle's folder could not be found\n");
  }

  if (!MapView->image()) {
    MainWindow->show(argc, argv);
    fl_alert("Unable to find map: Data file missing");
    std::exit(0);
  }

  centre_main_window_on_work_area();  // a restored geometry replaces this place
  const int no_saved_view = load_view_params();
  centre_info_window();
  if (no_saved_view) {
    MapView->set_position(10300, 1358);
    MapView->zoom(3);
    CurrentZoomLevel = 3;
  }
  if (line.file) {
    // As Ctrl+O: over the world map, whose view is the one the exit saves.
    char why[IMAGE_ERROR_SIZE];
    if (!display_file_path(line.file, why)) {
      std::fprintf(stderr, "mundoscope: cannot open %s: %s\n", line.file, why);
      return 1;
    }
  }

  if (!line.file) MainWindow->label("Mundoscope v1.0 - Use mouse 'click and drag' to pan");
  MainWindow->show(argc, argv);
  MainWindow->redraw();
  InfoWindow->show(argc, argv);
  // The rows around a full-resolution view come right after its first picture.
  if (!line.file) prefetch_view_rows_after_first_picture();
  Fl::add_timeout(3.0, info_timeout_cb);
  Fl::add_timeout(2.0, goto_watchdog_cb);
  Fl::run();

  if (save_view_params() != 0) report_view_params_save_failure();
  // Closing the view's maps keeps what was learnt of them: a JPEG's entropy index goes to
  // the cache folder, so that the next start reads deep rows at once.
  delete MainWindow;
  MainWindow = nullptr;
  MapView = nullptr;
  return 0;
}
