// The fault points: one environment variable, read at each point.
#include "fault_point.h"

#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <cstring>

int fault_point(const char *step) {
  const char *fault = std::getenv("MUNDOSCOPE_PREPARE_FAULT");
  if (!fault) return 0;
  const char *colon = std::strchr(fault, ':');
  // Everything after the first colon must equal `step` exactly, so "fail:sync" fires only at the
  // step named "sync"; an unknown kind returns 0.
  if (!colon || std::strcmp(colon + 1, step) != 0) return 0;
  const size_t kind = static_cast<size_t>(colon - fault);
  if (kind == 4 && std::strncmp(fault, "kill", 4) == 0) std::raise(SIGKILL);
  // After SIGCONT the run goes on and the step is done, since only "fail" returns 1.
  if (kind == 4 && std::strncmp(fault, "stop", 4) == 0) std::raise(SIGSTOP);
  if (kind == 4 && std::strncmp(fault, "fail", 4) == 0) {
    errno = EIO;
    return 1;
  }
  return 0;
}
