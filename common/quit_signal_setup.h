// Catching the signals that ask a program to end (SIGTERM, SIGINT, SIGHUP) without undoing
// what its starter asked: a signal ignored when the program started stays ignored, since
// nohup ignores SIGHUP and a shell SIGINT in a background job on purpose. The viewer
// saves its view on these signals; the data tool removes its temporary files.
// Cost: two sigaction calls per signal, once.
#pragma once

// Installs handler for SIGTERM, SIGINT and SIGHUP with the given sa_flags (SA_RESTART, so
// that a signal during a read or write does not turn into a failed one; SA_RESETHAND for
// a handler that ends the process), except for a signal ignored at start. Returns how
// many were installed.
int install_quit_handler(void (*handler)(int), int sa_flags);
