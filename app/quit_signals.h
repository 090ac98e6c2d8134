#pragma once

// Makes SIGTERM, SIGINT and SIGHUP end the program as closing its windows does: the
// handler only writes a byte to a pipe; the toolkit watches the pipe and, from its own
// event loop, closes every shown window, so Fl::run returns and the view is saved.
// A signal that was ignored when the program started (nohup) stays ignored. Returns 0,
// or 1 when the pipe could not be made (the signals keep their default action).
int catch_quit_signals();

// After a quit signal, every window shown later is closed as well, until this is called
// (for a process that goes on to show windows after its event loop ended).
void forget_quit_request();
