// The stop request: a pointer to the program's flag.
#include "read_stop.h"

static const volatile sig_atomic_t *StopFlag = nullptr;

void image_read_stop_set_flag(const volatile sig_atomic_t *flag) { StopFlag = flag; }

bool image_read_stop_requested() { return StopFlag && *StopFlag != 0; }
