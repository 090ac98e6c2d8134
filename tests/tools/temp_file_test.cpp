// Temporary files of the data tool: the quit-signal clean-up removes a file being
// written when the run is ended by SIGTERM, SIGINT or SIGHUP, and leaves it while a signal
// ignored at start (nohup, a background job) arrives.
#include <array>
#include <csignal>

#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "prepare_error.h"
#include "prepare_fixture.h"
#include "prepare_test_util.h"
#include "temp_file.h"

namespace {

using TempFileTest = prep::TempDirTest;

TEST_F(TempFileTest, AnInterruptRemovesTheTemporaryFile) {
  struct Case {
    const char *name;
    int sig;
    bool ignored_at_start;  // as nohup leaves SIGHUP, a shell SIGINT in a background job
    int ended_by;           // SIGTERM follows a signal that must not end the run
  };
  const std::array<Case, 5> cases = {{
      {"SIGTERM", SIGTERM, false, SIGTERM},
      {"SIGINT", SIGINT, false, SIGINT},
      {"SIGHUP", SIGHUP, false, SIGHUP},
      {"SIGINT ignored at start", SIGINT, true, SIGTERM},
      {"SIGHUP ignored at start", SIGHUP, true, SIGTERM},
  }};
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    const pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
      if (c.ignored_at_start) std::signal(c.sig, SIG_IGN);
      temp_files_install_signal_cleanup();
      TempFile tf;
      PrepareError err;
      prepare_error_clear(&err);
      if (temp_file_create(&tf, path("VisibleEarth.dat").c_str(), &err)) _exit(3);
      if (write(tf.fd, "partial", 7) != 7) _exit(4);
      if (prep::list_dir(dir_).size() != 1) _exit(5);
      raise(c.sig);
      // Still running: the signal was ignored, and the file must still be there.
      if (prep::list_dir(dir_).size() != 1) _exit(7);
      raise(SIGTERM);
      _exit(6);
    }
    int wstatus = 0;
    ASSERT_EQ(waitpid(child, &wstatus, 0), child);
    ASSERT_TRUE(WIFSIGNALED(wstatus)) << "exit status " << WEXITSTATUS(wstatus);
    EXPECT_EQ(WTERMSIG(wstatus), c.ended_by);
    EXPECT_TRUE(prep::list_dir(dir_).empty());
  }
}

}  // namespace
