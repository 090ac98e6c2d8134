// Scoped environment variables and dead process ids.
#include "process_env.h"

#include <cstdlib>

#include <sys/wait.h>
#include <unistd.h>

namespace fixture {

ScopedEnv::ScopedEnv(const char *name, const char *value) : name_(name) {
  // The value is copied at once, because a later setenv or unsetenv may invalidate the pointer
  // getenv returned.
  const char *old = std::getenv(name);
  had_ = old != nullptr;
  if (had_) old_ = old;
  if (value)
    setenv(name, value, 1);
  else
    unsetenv(name);
}

ScopedEnv::~ScopedEnv() {
  if (had_)
    setenv(name_, old_.c_str(), 1);
  else
    unsetenv(name_);
}

long dead_pid() {
  const pid_t child = fork();
  // _exit skips the atexit handlers and stdio buffers inherited from the test; waitpid below reaps
  // the child so its id is freed.
  if (child == 0) _exit(0);
  int status;
  waitpid(child, &status, 0);
  return child;
}

}  // namespace fixture
