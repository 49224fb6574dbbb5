/*
 * Holds the one settings record and carries the library's messages out of it. The two printf-style
 * functions return before touching their arguments when their hook is null; otherwise they share
 * one formatter with a fixed stack buffer. Raw bytes reach the trace hook unformatted, and a
 * failed precondition bypasses the hooks and ends the process.
 */
#include "nmea/src/context.h"

#include <cstdarg>
#include <cstdio>
#include <cstdlib>

#include "nmea/src/config.h"

namespace {

nmea_property g_property = {nullptr, nullptr, NMEA_PARSE_BUFFER_SIZE};

void callHook(nmea_hook_func hook, const char* format, va_list ap) {
  char text[NMEA_MESSAGE_MAX];
  int n = std::vsnprintf(text, sizeof text, format, ap);
  if (n < 0) return;
  // vsnprintf returns the length the full text would have had, so a 2000-character message is
  // reported as the 1023 characters the buffer holds.
  if (n >= static_cast<int>(sizeof text)) n = static_cast<int>(sizeof text) - 1;
  hook(text, n);
}

}  // namespace

extern "C" {

nmea_property* nmea_get_property(void) { return &g_property; }

void nmea_trace(const char* format, ...) {
  nmea_hook_func hook = g_property.trace_func;
  if (hook == nullptr || format == nullptr) return;
  va_list ap;
  va_start(ap, format);
  callHook(hook, format, ap);
  va_end(ap);
}

void nmea_error(const char* format, ...) {
  nmea_hook_func hook = g_property.error_func;
  if (hook == nullptr || format == nullptr) return;
  va_list ap;
  va_start(ap, format);
  callHook(hook, format, ap);
  va_end(ap);
}

void nmea_trace_buff(const char* bytes, int length) {
  nmea_hook_func hook = g_property.trace_func;
  if (hook != nullptr && bytes != nullptr && length > 0) hook(bytes, length);
}

void nmea_assert_fail(const char* condition, const char* function, const char* file, int line) {
  std::fprintf(stderr, "%s:%d: %s: Assertion `%s' failed.\n", file, line, function, condition);
  // abort need not flush streams, so the message is pushed out first.
  std::fflush(stderr);
  std::abort();
}

}  // extern "C"
