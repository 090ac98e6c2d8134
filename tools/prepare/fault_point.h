// Fault injection for the tests of the data tool's commit: the environment variable
// MUNDOSCOPE_PREPARE_FAULT, "kill:STEP", "stop:STEP" or "fail:STEP", makes the tool kill
// itself with SIGKILL or stop with SIGSTOP (until SIGCONT) just before the named step, or
// the step fail (EIO) without being done. Nothing else reads it, and without it each
// point costs one getenv.
#pragma once

// Before the step named `step`: dies or stops there when asked to, returns 1 (errno EIO)
// when the step is to fail, else 0.
int fault_point(const char *step);
