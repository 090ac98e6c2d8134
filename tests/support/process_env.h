// Process helpers for tests: an environment variable set for a scope, and a process id
// that no process has. Tests of folder lookup change HOME and XDG_*; tests of leftover
// files need a writer's id that is surely gone. Cost: a fork and a wait per dead id.
#pragma once

#include <string>

namespace fixture {

// Sets an environment variable (null: unsets it) until the scope ends.
class ScopedEnv {
 public:
  ScopedEnv(const char *name, const char *value);
  ~ScopedEnv();
  ScopedEnv(const ScopedEnv &) = delete;
  ScopedEnv &operator=(const ScopedEnv &) = delete;

 private:
  const char *name_;
  bool had_;
  std::string old_;
};

// The id of a child that has ended and been reaped.
long dead_pid();

}  // namespace fixture
