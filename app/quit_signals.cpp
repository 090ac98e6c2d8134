// Orderly exit on SIGTERM (a desktop logout), SIGINT and SIGHUP.
#include "quit_signals.h"

#include <cerrno>
#include <csignal>

#include <fcntl.h>
#include <unistd.h>

#include <FL/Fl.H>
#include <FL/Fl_Window.H>

#include "quit_signal_setup.h"
#include "read_stop.h"

static int QuitPipe[2] = {-1, -1};
// Set by the handler as well: a drawing busy in a slow or hostile map file checks it
// between rows and hands control back to the event loop, which then sees the pipe.
static volatile sig_atomic_t QuitAsked = 0;

// Only async-signal-safe work here: one write, errno kept for the code it interrupted.
static void quit_signal_handler(int) {
  const int saved = errno;
  QuitAsked = 1;
  const char byte = 'q';
  // A full pipe already holds a request; nothing is lost by dropping this one.
  [[maybe_unused]] const ssize_t n = write(QuitPipe[1], &byte, 1);
  errno = saved;
}

// Runs inside the event loop (also a nested one, such as the file chooser's or an
// alert's) and closes every window as the window manager's close button would: through
// the window's own callback, so that the file chooser cancels rather than taking the
// name typed so far; then hidden, should a callback have kept its window up.
static void close_all_windows(void * = nullptr) {
  // Bounded, in case a window keeps coming back: the loop must end either way.
  for (int i = 0; i < 64; ++i) {
    Fl_Window *w = Fl::first_window();
    if (!w) break;
    w->do_callback();
    if (w->shown()) w->hide();
  }
}

static void quit_requested_cb(int fd, void *) {
  char buf[64];
  while (read(fd, buf, sizeof buf) > 0) {
  }
  close_all_windows();
  // A window shown after the request (the file chooser sets itself up inside the event
  // loop) is closed too, before the loop next waits.
  if (!Fl::has_check(close_all_windows)) Fl::add_check(close_all_windows);
}

void forget_quit_request() {
  Fl::remove_check(close_all_windows);
  QuitAsked = 0;
}

int catch_quit_signals() {
  if (QuitPipe[0] >= 0) return 0;
  if (pipe(QuitPipe) != 0) return 1;
  for (int fd : QuitPipe) {
    fcntl(fd, F_SETFD, FD_CLOEXEC);
    fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) | O_NONBLOCK);
  }
  Fl::add_fd(QuitPipe[0], FL_READ, quit_requested_cb);
  image_read_stop_set_flag(&QuitAsked);

  // Restarted system calls, so that a signal during a file read or the exit save does
  // not turn into a failed read or write.
  install_quit_handler(quit_signal_handler, SA_RESTART);
  return 0;
}
