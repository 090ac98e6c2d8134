#pragma once

// Makes SIGTERM, SIGINT and SIGHUP end the program as closing its windows does: the
// handler only writes a byte to a pipe; the toolkit watches the pipe and, from its own
// event loop, closes every shown window, so Fl::run returns and the view is saved.
// The handler also sets the image source's stop request (read_stop.h), so that a drawing
// busy reading a map ends within about a row's time and the loop sees the request.
// A signal that was ignored when the program started (nohup) stays ignored. Returns 0,
// or 1 when the pipe could not be made (the signals keep their default action).
int catch_quit_signals();

// After a quit signal, every window shown later is closed as well, until this is called
// (for a process that goes on to show windows after its event loop ended); the image
// source reads again.
void forget_quit_request();
