// Quit-signal handlers that leave ignored signals ignored.
#include "quit_signal_setup.h"

#include <csignal>

int install_quit_handler(void (*handler)(int), int sa_flags) {
  struct sigaction sa = {};
  sa.sa_handler = handler;
  sigemptyset(&sa.sa_mask);
  sa.sa_flags = sa_flags;
  int installed = 0;
  const int signals[] = {SIGTERM, SIGINT, SIGHUP};
  for (int sig : signals) {
    struct sigaction old = {};
    // Only a signal confirmed as ignored is skipped; one whose old action cannot be read is still
    // given the handler.
    if (sigaction(sig, nullptr, &old) == 0 && old.sa_handler == SIG_IGN) continue;
    // A failed sigaction is left uncounted, so the result can be below three.
    if (sigaction(sig, &sa, nullptr) == 0) ++installed;
  }
  return installed;
}
