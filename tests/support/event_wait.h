// Waiting in-process for a window to change: runs the FLTK event loop until a condition
// holds or a time has passed. Tests of the real windows wait for what a user would see,
// never a fixed delay. Cost: the loop wakes at least every 10 ms.
#pragma once

#include <functional>

namespace events {

// Runs the event loop until pred() holds or `seconds` of wall time pass; returns pred().
bool wait_until(const std::function<bool()> &pred, double seconds = 20.0);

}  // namespace events
