#include "swapi/swlog.h"

#include <cstdarg>
#include <cstdio>

extern "C" void sw_log_writeWithLevel(int level, const char* file, int line, const char* format,
                                      ...) {
  static const char* const kWords[] = {"trace", "debug", "info", "warn", "error", "fatal"};
  if (level < SW_LOG_TRACE || level > SW_LOG_FATAL || format == nullptr) return;
  // Formats on the stack so that driver threads never allocate for a log record.
  char text[8192] = {};
  va_list ap;
  va_start(ap, format);
  std::vsnprintf(text, sizeof text, format, ap);
  va_end(ap);
  LogFromApp(kWords[level], file != nullptr ? file : "", line, text);
}
