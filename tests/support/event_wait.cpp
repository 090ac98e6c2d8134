/*
 * Polls pred between 10 ms event-loop waits until it holds or the deadline passes.
 */
#include "event_wait.h"

#include <chrono>

#include <FL/Fl.H>

namespace events {

bool wait_until(const std::function<bool()> &pred, double seconds) {
  const auto end = std::chrono::steady_clock::now() + std::chrono::duration<double>(seconds);
  while (!pred() && std::chrono::steady_clock::now() < end) Fl::wait(0.01);
  // Checks once more, so a change right at the deadline still counts.
  return pred();
}

}  // namespace events
