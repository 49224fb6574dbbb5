/* A stand-in for the station's program in upgrade packages: prints a version
 * line for -v like the real one, and otherwise fails at start the way bad
 * builds do (FAKE_MODE: 0 runs until SIGTERM, 1 exits with status 1, 2 crashes;
 * 3 leaves a child behind at -v). */
#include <signal.h>
#include <stdlib.h>
#include <stdio.h>
#include <string.h>
#include <unistd.h>

#ifdef FAKE_NEEDS_LIB
void fake_missing_lib_symbol(void);
#endif

int main(int argc, char** argv) {
#ifdef FAKE_NEEDS_LIB
  fake_missing_lib_symbol();
#endif
  if (argc > 1 && strcmp(argv[1], "-v") == 0) {
#if FAKE_MODE == 3
    /* Leaves a child behind, names it in $FAKE_CHILD_PID_FILE, and shows the
     * user it ran as in its version: <uid>.9.9.3. */
    pid_t child = fork();
    if (child == 0) {
      sleep(60);
      _exit(0);
    }
    const char* pidFile = getenv("FAKE_CHILD_PID_FILE");
    FILE* f = pidFile ? fopen(pidFile, "w") : NULL;
    if (f) {
      fprintf(f, "%d\n", (int)child);
      fclose(f);
    }
    printf("程序版本: %u.9.9.3 \n构建时间: 2024-01-01 00:00:00\n", (unsigned)getuid());
    fflush(stdout);
    return 0;
#endif
    printf("程序版本: %s \n构建时间: 2024-01-01 00:00:00\n", FAKE_VERSION);
    return 0;
  }
#if FAKE_MODE == 1
  return 1;
#elif FAKE_MODE == 2
  raise(SIGSEGV);
  return 0;
#else
  pause();
  return 0;
#endif
}
