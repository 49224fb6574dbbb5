#include <sys/time.h>

#include <atomic>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <ctime>

#include "swapi/swutil.h"
#include "swapi/swutil_internal.h"

namespace {

// The clock setter is process-wide and may be swapped by a test while another
// thread sets the time, hence the atomic.
std::atomic<sw_clock_setter_t> g_clockSetter{nullptr};

int SystemSetClock(const struct timeval* tv) { return settimeofday(tv, nullptr); }

enum class Form { kDateTime, kDateTimeMs, kDate, kTime, kTimeMs, kUnknown };

bool NameIs(const char* name, const char* word) {
  const size_t n = std::strlen(word);
  return std::strlen(name) == n && swutil::EqualNoCase(name, word, n);
}

Form FormOf(const char* name) {
  if (name == nullptr) return Form::kUnknown;
  if (NameIs(name, "datetime")) return Form::kDateTime;
  if (NameIs(name, "datetime(h)")) return Form::kDateTimeMs;
  if (NameIs(name, "date")) return Form::kDate;
  if (NameIs(name, "time")) return Form::kTime;
  if (NameIs(name, "time(h)")) return Form::kTimeMs;
  return Form::kUnknown;
}

bool HasDate(Form f) { return f == Form::kDateTime || f == Form::kDateTimeMs || f == Form::kDate; }
bool HasTime(Form f) { return f != Form::kDate; }
bool HasMs(Form f) { return f == Form::kDateTimeMs || f == Form::kTimeMs; }

// Reads exactly `width` decimal digits.
bool TakeNumber(const char*& p, int width, int& out) {
  int v = 0;
  for (int i = 0; i < width; ++i) {
    if (!swutil::IsDecDigit(p[i])) return false;
    v = v * 10 + (p[i] - '0');
  }
  p += width;
  out = v;
  return true;
}

bool TakeChar(const char*& p, char c) {
  if (*p != c) return false;
  ++p;
  return true;
}

// Milliseconds since the epoch of a local time in the given form. The digit
// widths are those the form writes, so a written text always parses back and a
// rewrite in place keeps its length.
bool ParseLocal(const char* text, Form form, int64_t& outMs) {
  struct tm tm = {};
  int year = 0, mon = 1, day = 1, hour = 0, min = 0, sec = 0, ms = 0;
  const char* p = text;
  if (HasDate(form)) {
    if (!TakeNumber(p, 4, year) || !TakeChar(p, '-') || !TakeNumber(p, 2, mon) ||
        !TakeChar(p, '-') || !TakeNumber(p, 2, day))
      return false;
    if (HasTime(form) && !TakeChar(p, ' ')) return false;
  } else {
    const time_t now = time(nullptr);
    struct tm today = {};
    if (localtime_r(&now, &today) == nullptr) return false;
    year = today.tm_year + 1900;
    mon = today.tm_mon + 1;
    day = today.tm_mday;
  }
  if (HasTime(form)) {
    if (!TakeNumber(p, 2, hour) || !TakeChar(p, ':') || !TakeNumber(p, 2, min) ||
        !TakeChar(p, ':') || !TakeNumber(p, 2, sec))
      return false;
  }
  if (HasMs(form) && (!TakeChar(p, '.') || !TakeNumber(p, 3, ms))) return false;
  if (*p != '\0') return false;
  if (mon < 1 || mon > 12 || day < 1 || day > 31 || hour > 23 || min > 59 || sec > 60) {
    return false;
  }
  tm.tm_year = year - 1900;
  tm.tm_mon = mon - 1;
  tm.tm_mday = day;
  tm.tm_hour = hour;
  tm.tm_min = min;
  tm.tm_sec = sec;
  tm.tm_isdst = -1;
  errno = 0;
  const time_t t = mktime(&tm);
  if (t == static_cast<time_t>(-1) && errno != 0) return false;
  outMs = static_cast<int64_t>(t) * 1000 + ms;
  return true;
}

// Writes the local time of `ms` (milliseconds since the epoch) in the form into
// out (at least 24 bytes). False when the time has no local form or its year
// does not fit in four digits.
bool FormatLocal(int64_t ms, Form form, char* out, size_t outSize) {
  int64_t sec = ms / 1000;
  int64_t rest = ms % 1000;
  if (rest < 0) {  // a negative remainder borrows one second
    rest += 1000;
    sec -= 1;
  }
  const time_t t = static_cast<time_t>(sec);
  if (static_cast<int64_t>(t) != sec) return false;
  struct tm tm = {};
  if (localtime_r(&t, &tm) == nullptr) return false;
  const int year = tm.tm_year + 1900;
  if (HasDate(form) && (year < 0 || year > 9999)) return false;
  const short msPart = static_cast<short>(rest);
  int n = -1;
  switch (form) {
    case Form::kDateTime:
      n = std::snprintf(out, outSize, "%04d-%02d-%02d %02d:%02d:%02d", year, tm.tm_mon + 1,
                        tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec);
      break;
    case Form::kDateTimeMs:
      n = std::snprintf(out, outSize, "%04d-%02d-%02d %02d:%02d:%02d.%03hd", year, tm.tm_mon + 1,
                        tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec, msPart);
      break;
    case Form::kDate:
      n = std::snprintf(out, outSize, "%04d-%02d-%02d", year, tm.tm_mon + 1, tm.tm_mday);
      break;
    case Form::kTime:
      n = std::snprintf(out, outSize, "%02d:%02d:%02d", tm.tm_hour, tm.tm_min, tm.tm_sec);
      break;
    case Form::kTimeMs:
      n = std::snprintf(out, outSize, "%02d:%02d:%02d.%03hd", tm.tm_hour, tm.tm_min, tm.tm_sec,
                        msPart);
      break;
    case Form::kUnknown:
      return false;
  }
  return n > 0 && static_cast<size_t>(n) < outSize;
}

constexpr size_t kTimeTextSize = 32;

}  // namespace

extern "C" void sw_set_clock_setter(sw_clock_setter_t setter) {
  g_clockSetter.store(setter, std::memory_order_release);
}

extern "C" int xsetlocaltime(const char* text) {
  if (text == nullptr || *text == '\0') return -1;
  // Only plain decimal digits: the caller hands over an unsigned count of
  // seconds, and anything else must never reach the clock.
  int64_t seconds = 0;
  for (const char* p = text; *p != '\0'; ++p) {
    if (!swutil::IsDecDigit(*p)) return -1;
    seconds = seconds * 10 + (*p - '0');
    if (seconds > 2147483647) return -1;
  }
  struct timeval tv = {};
  tv.tv_sec = static_cast<time_t>(seconds);
  tv.tv_usec = 0;
  sw_clock_setter_t setter = g_clockSetter.load(std::memory_order_acquire);
  const int rc = setter != nullptr ? setter(&tv) : SystemSetClock(&tv);
  return rc == 0 ? 0 : -1;
}

extern "C" int xgettickcount(uint32_t* out) {
  if (out == nullptr) return -1;
  struct timespec ts = {};
  clock_gettime(CLOCK_MONOTONIC, &ts);
  const uint64_t ms =
      static_cast<uint64_t>(ts.tv_sec) * 1000u + static_cast<uint64_t>(ts.tv_nsec) / 1000000u;
  *out = static_cast<uint32_t>(ms);  // wraps by design
  return 0;
}

extern "C" char* xstrgettime(char* buffer, const char* form) {
  const Form f = FormOf(form);
  if (buffer == nullptr || f == Form::kUnknown) return nullptr;
  struct timespec ts = {};
  clock_gettime(CLOCK_REALTIME, &ts);
  const int64_t ms = static_cast<int64_t>(ts.tv_sec) * 1000 + ts.tv_nsec / 1000000;
  char text[kTimeTextSize];
  if (!FormatLocal(ms, f, text, sizeof text)) return nullptr;
  std::memcpy(buffer, text, std::strlen(text) + 1);
  return buffer;
}

extern "C" char* xstrtimegrow(char* buffer, const char* form, int64_t deltaMs) {
  const Form f = FormOf(form);
  if (buffer == nullptr || f == Form::kUnknown) return nullptr;
  int64_t ms = 0;
  if (!ParseLocal(buffer, f, ms)) return nullptr;
  if (__builtin_add_overflow(ms, deltaMs, &ms)) return nullptr;
  char text[kTimeTextSize];
  if (!FormatLocal(ms, f, text, sizeof text)) return nullptr;
  // The buffer's size is unknown: never write more than the text it held.
  const size_t n = std::strlen(text);
  if (n > std::strlen(buffer)) return nullptr;
  std::memcpy(buffer, text, n + 1);
  return buffer;
}

extern "C" int xstrtimecmp(const char* text1, const char* text2, const char* form,
                           int64_t* outDiffMs) {
  const Form f = FormOf(form);
  if (f == Form::kUnknown || outDiffMs == nullptr) return 0;
  int64_t t1 = 0, t2 = 0;
  if (text1 != nullptr && !ParseLocal(text1, f, t1)) return 0;
  if (text2 != nullptr && !ParseLocal(text2, f, t2)) return 0;
  int64_t diff = 0;
  if (__builtin_sub_overflow(t1, t2, &diff)) return 0;
  *outDiffMs = diff;
  return 1;
}
