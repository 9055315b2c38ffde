// A library the hostile-agent tests preload into the program: its
// initializer sends SIGTERM to the process after the program's first code
// (.preinit_array) and before the program's own initializers and main.
#include <signal.h>
#include <unistd.h>

__attribute__((constructor)) static void terminateEarly(void) { kill(getpid(), SIGTERM); }
