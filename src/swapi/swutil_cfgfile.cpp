// Record operations applied to a whole configuration file. The search starts
// at the first case-insensitive occurrence of the section text and runs to the
// end of the file; records are delimited by line feeds.
#include <sys/stat.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

#include "swapi/swutil.h"
#include "swapi/swutil_internal.h"

namespace {

constexpr size_t kSpare = 384;       // room for an appended section and record
constexpr size_t kMaxSection = 188;  // appended section text
constexpr size_t kMaxRecord = 192;   // name and value together

// The file's text in an owned, zero-filled buffer with `spare` bytes behind it.
struct Text {
  char* data = nullptr;
  size_t len = 0;
  size_t size = 0;
  ~Text() { swutil::Free(data); }
};

enum class Load { kOk, kMissing, kFailed };

Load LoadText(const char* path, size_t spare, Text& t) {
  FILE* f = std::fopen(path, "rb");
  if (f == nullptr) return errno == ENOENT ? Load::kMissing : Load::kFailed;
  struct stat st;
  if (fstat(fileno(f), &st) != 0 || !S_ISREG(st.st_mode) || st.st_size > 0x3fffffff) {
    std::fclose(f);
    return Load::kFailed;
  }
  const size_t fileSize = static_cast<size_t>(st.st_size);
  t.size = fileSize + spare + 1;
  t.data = static_cast<char*>(swutil::Alloc(t.size));
  if (t.data == nullptr) {
    std::fclose(f);
    return Load::kFailed;
  }
  std::memset(t.data, 0, t.size);
  const size_t got = std::fread(t.data, 1, fileSize, f);
  // A file that grew since fstat is refused rather than cut.
  const bool whole = !std::ferror(f) && (got < fileSize || std::fgetc(f) == EOF) && !std::ferror(f);
  std::fclose(f);
  if (!whole) return Load::kFailed;
  // A zero byte inside the file ends its text, as for every text function.
  t.len = strnlen(t.data, got);
  return Load::kOk;
}

bool Save(const char* path, const Text& t) {
  const size_t len = strnlen(t.data, t.size);
  return sw_file_update(path, "wb", t.data, static_cast<int>(len)) == static_cast<int>(len);
}

// Offset where the search starts, or -1 when the section is absent.
long SectionStart(const Text& t, const char* section) {
  if (section == nullptr || t.data == nullptr) return 0;
  const char* hit = xstrcasestr(t.data, "left", section);
  return hit != nullptr ? static_cast<long>(hit - t.data) : -1;
}

bool OpIs(const char* op, const char* word) { return xstrcasecmp(op, word) == 0; }

}  // namespace

extern "C" char* sw_file_getCfgString(const char* path, const char* section, const char* operation,
                                      char* a, char* b, int size) {
  if (path == nullptr || operation == nullptr || a == nullptr || b == nullptr || size < 1) {
    return nullptr;
  }
  const bool byValue = OpIs(operation, "GetFieldName");
  if (!byValue && !OpIs(operation, "GetFieldValue")) return nullptr;
  Text t;
  if (LoadText(path, 0, t) != Load::kOk) return nullptr;
  const long at = SectionStart(t, section);
  if (at < 0) return nullptr;
  const char* region = t.data + at;
  const int len = static_cast<int>(t.len - static_cast<size_t>(at));
  return byValue ? sw_str_getFieldName(region, len, 0, a, size, b)
                 : sw_str_getFieldValue(region, len, 0, a, b, size);
}

extern "C" int sw_file_setCfgString(const char* path, const char* section, const char* operation,
                                    const char* name, const char* value, int create) {
  if (path == nullptr || operation == nullptr || name == nullptr || value == nullptr) return 0;
  const bool byValue = OpIs(operation, "SetFieldName");
  if (!byValue && !OpIs(operation, "SetFieldValue")) return 0;
  if (std::strlen(name) + std::strlen(value) >= kMaxRecord + 1) return 0;
  if (section != nullptr && std::strlen(section) > kMaxSection) return 0;
  Text t;
  // The bytes beyond the spare room make the largest section and record fit
  // together with their line ends.
  const Load loaded = LoadText(path, kSpare + 8, t);
  if (loaded == Load::kFailed) return 0;
  if (loaded == Load::kMissing) {
    if (create == 0) return 0;
    t.size = kSpare + 8 + 1;
    t.data = static_cast<char*>(swutil::Alloc(t.size));
    if (t.data == nullptr) return 0;
    std::memset(t.data, 0, t.size);
  }
  long at = SectionStart(t, section);
  if (at < 0) {
    if (create == 0) return 0;
    at = static_cast<long>(t.len + 2);
    std::snprintf(t.data + t.len, t.size - t.len, "\r\n%s\r\n", section);
  }
  char* region = t.data + at;
  const int room = static_cast<int>(t.size - static_cast<size_t>(at));
  int delta = 0;
  const int done = byValue ? sw_str_setFieldName(region, room, 0, name, value, create, &delta)
                           : sw_str_setFieldValue(region, room, 0, name, value, create, &delta);
  if (done != 1) return 0;
  return Save(path, t) ? 1 : 0;
}

extern "C" int sw_file_delCfgString(const char* path, const char* section, const char* operation,
                                    const char* name, const char* value) {
  if (path == nullptr || operation == nullptr) return 0;
  const bool byValue = OpIs(operation, "DelFieldByValue");
  if (!byValue && !OpIs(operation, "DelFieldByName")) return 0;
  const char* key = byValue ? value : name;
  if (key == nullptr) return 0;
  Text t;
  const Load loaded = LoadText(path, 0, t);
  if (loaded == Load::kMissing) return 1;  // nothing to delete
  if (loaded == Load::kFailed) return 0;
  if (t.len == 0) return 1;
  const long at = SectionStart(t, section);
  if (at < 0) return 1;
  char* region = t.data + at;
  const int room = static_cast<int>(t.size - static_cast<size_t>(at));
  int delta = 0;
  const int done = byValue ? sw_str_delFieldByValue(region, room, 0, key, &delta)
                           : sw_str_delFieldByName(region, room, 0, key, &delta);
  if (done != 1) return 0;
  if (delta == 0) return 1;
  return Save(path, t) ? 1 : 0;
}
