#pragma once

// Makes SIGTERM, SIGINT and SIGHUP end the program as closing its windows does: the
// handler only writes a byte to a pipe; the toolkit watches the pipe and, from its own
// event loop, hides every shown window, so Fl::run returns and the view is saved.
// A signal that was ignored when the program started (nohup) stays ignored. Returns 0,
// or 1 when the pipe could not be made (the signals keep their default action).
int catch_quit_signals();
