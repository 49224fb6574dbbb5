/* A stand-in for the station's program in upgrade packages: prints a version
 * line for -v like the real one, and otherwise fails at start the way bad
 * builds do (FAKE_MODE: 0 runs until SIGTERM, 1 exits with status 1, 2 crashes). */
#include <signal.h>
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
