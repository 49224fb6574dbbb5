// Editor for texts of records "name=value" separated by a delimiter.
//
// Characters up to 32, and 127, around names and values do not count; a record
// whose first counting character is "#" or which starts with "//" is a comment;
// a record without "=" is ignored. Names and values compare without regard to
// case and the first match counts. A record's name runs to its first "=".
#include <cstring>

#include "swapi/swutil.h"
#include "swapi/swutil_internal.h"

namespace {

struct Span {
  size_t begin = 0;
  size_t end = 0;
  size_t size() const { return end - begin; }
};

struct Record {
  Span whole;  // from the previous delimiter to the next one, exclusive
  Span used;   // `whole` without the blanks around it
  Span name;
  Span value;
  bool delimited = false;  // a delimiter follows
};

bool IsBlank(char c) {
  const unsigned char u = static_cast<unsigned char>(c);
  return u <= 32 || u == 127;
}

Span Trim(const char* text, Span s) {
  while (s.begin < s.end && IsBlank(text[s.begin])) ++s.begin;
  while (s.end > s.begin && IsBlank(text[s.end - 1])) --s.end;
  return s;
}

// The delimiter actually used, or 0 when `d` may not delimit records.
char DelimiterOf(char d) {
  if (d == 0 || d == '\n') return '\n';
  const unsigned char u = static_cast<unsigned char>(d);
  const bool punct = u > 32 && u < 127 &&
                     !((u >= '0' && u <= '9') || (u >= 'a' && u <= 'z') || (u >= 'A' && u <= 'Z'));
  return (punct && d != '=') ? d : 0;
}

// Parses the record that starts at `pos` and moves `pos` past it; false when
// the text is exhausted. `isRecord` is false for blank, comment and "="-less lines.
bool NextRecord(const char* text, size_t len, char delim, size_t& pos, Record& out,
                bool& isRecord) {
  if (pos >= len) return false;
  const void* hit = std::memchr(text + pos, delim, len - pos);
  const size_t end =
      hit != nullptr ? static_cast<size_t>(static_cast<const char*>(hit) - text) : len;
  out = Record{};
  out.whole = {pos, end};
  out.delimited = hit != nullptr;
  out.used = Trim(text, out.whole);
  pos = hit != nullptr ? end + 1 : len;
  isRecord = false;
  const Span u = out.used;
  if (u.size() == 0 || text[u.begin] == '#') return true;
  if (u.size() >= 2 && text[u.begin] == '/' && text[u.begin + 1] == '/') return true;
  const void* eq = std::memchr(text + u.begin, '=', u.size());
  if (eq == nullptr) return true;
  const size_t at = static_cast<size_t>(static_cast<const char*>(eq) - text);
  out.name = Trim(text, {u.begin, at});
  out.value = Trim(text, {at + 1, u.end});
  isRecord = true;
  return true;
}

enum class By { kName, kValue };

// Finds the first record whose name (or value) equals the key.
bool Find(const char* text, size_t len, char delim, By by, const char* key, size_t keyLen,
          Record& found) {
  size_t pos = 0;
  Record r;
  bool isRecord = false;
  while (NextRecord(text, len, delim, pos, r, isRecord)) {
    if (!isRecord) continue;
    const Span s = by == By::kName ? r.name : r.value;
    if (s.size() == keyLen && swutil::EqualNoCase(text + s.begin, key, keyLen)) {
      found = r;
      return true;
    }
  }
  return false;
}

// A name or value given by the caller, without the blanks around it.
struct Key {
  const char* text;
  size_t len;
};

Key KeyOf(const char* s) {
  const Span t = Trim(s, {0, std::strlen(s)});
  return {s + t.begin, t.size()};
}

bool Fits(Key k, char delim) {
  return std::memchr(k.text, delim, k.len) == nullptr && std::memchr(k.text, '=', k.len) == nullptr;
}

char* Get(const char* buffer, int length, char delimiter, By by, const char* key, char* out,
          int outSize) {
  const char delim = DelimiterOf(delimiter);
  if (buffer == nullptr || key == nullptr || out == nullptr || length < 0 || outSize < 1 ||
      delim == 0)
    return nullptr;
  const size_t len = strnlen(buffer, static_cast<size_t>(length));
  const Key k = KeyOf(key);
  Record r;
  if (!Find(buffer, len, delim, by, k.text, k.len, r)) return nullptr;
  const Span s = by == By::kName ? r.value : r.name;
  if (s.size() + 1 > static_cast<size_t>(outSize)) return nullptr;
  std::memcpy(out, buffer + s.begin, s.size());
  out[s.size()] = '\0';
  return out;
}

// Length of the text in a buffer of `size` bytes, or -1 without a terminator.
long TextLength(const char* buffer, int size) {
  if (buffer == nullptr || size < 1) return -1;
  const size_t len = strnlen(buffer, static_cast<size_t>(size));
  return len < static_cast<size_t>(size) ? static_cast<long>(len) : -1;
}

int Set(char* buffer, int size, char delimiter, By by, const char* name, const char* value,
        int create, int* outDelta) {
  if (outDelta != nullptr) *outDelta = 0;
  const char delim = DelimiterOf(delimiter);
  const long textLen = TextLength(buffer, size);
  if (delim == 0 || textLen < 0 || name == nullptr || value == nullptr) return 0;
  const size_t len = static_cast<size_t>(textLen);
  const Key n = KeyOf(name);
  const Key v = KeyOf(value);
  if (n.len == 0 || !Fits(n, delim) || !Fits(v, delim)) return 0;
  // A name that reads as a comment would make the record vanish.
  if (n.text[0] == '#' || (n.len >= 2 && n.text[0] == '/' && n.text[1] == '/')) return 0;
  const size_t recLen = n.len + 1 + v.len;

  Record r;
  const Key k = by == By::kName ? n : v;
  size_t at = 0;        // where the new record goes
  size_t replaced = 0;  // bytes of old text it replaces
  size_t sepLen = 0;    // delimiter written before an appended record
  if (Find(buffer, len, delim, by, k.text, k.len, r)) {
    at = r.used.begin;
    replaced = r.used.size();
  } else {
    if (create == 0) return 0;
    at = len;
    if (len > 0 && buffer[len - 1] != delim) sepLen = delim == '\n' ? 2 : 1;
  }
  const size_t newLen = len - replaced + sepLen + recLen;
  if (newLen + 1 > static_cast<size_t>(size)) return 0;

  std::memmove(buffer + at + sepLen + recLen, buffer + at + replaced, len - at - replaced);
  char* p = buffer + at;
  if (sepLen == 2) *p++ = '\r';
  if (sepLen > 0) *p++ = delim;
  std::memcpy(p, n.text, n.len);
  p[n.len] = '=';
  std::memcpy(p + n.len + 1, v.text, v.len);
  // Keeps the spare room behind the text zeroed.
  std::memset(buffer + newLen, 0, (len > newLen ? len : newLen) - newLen + 1);
  if (outDelta != nullptr) *outDelta = static_cast<int>(newLen) - static_cast<int>(len);
  return 1;
}

int Del(char* buffer, int size, char delimiter, By by, const char* key, int* outDelta) {
  if (outDelta != nullptr) *outDelta = 0;
  const char delim = DelimiterOf(delimiter);
  const long textLen = TextLength(buffer, size);
  if (delim == 0 || textLen < 0 || key == nullptr) return 0;
  const size_t len = static_cast<size_t>(textLen);
  const Key k = KeyOf(key);
  Record r;
  if (!Find(buffer, len, delim, by, k.text, k.len, r)) return 1;
  const size_t from = r.whole.begin;
  const size_t to = r.whole.end + (r.delimited ? 1 : 0);
  std::memmove(buffer + from, buffer + to, len - to);
  std::memset(buffer + len - (to - from), 0, to - from);
  if (outDelta != nullptr) *outDelta = -static_cast<int>(to - from);
  return 1;
}

}  // namespace

extern "C" char* sw_str_getFieldValue(const char* buffer, int length, char delimiter,
                                      const char* name, char* out, int outSize) {
  return Get(buffer, length, delimiter, By::kName, name, out, outSize);
}

extern "C" char* sw_str_getFieldName(const char* buffer, int length, char delimiter, char* out,
                                     int outSize, const char* value) {
  return Get(buffer, length, delimiter, By::kValue, value, out, outSize);
}

extern "C" int sw_str_setFieldValue(char* buffer, int size, char delimiter, const char* name,
                                    const char* value, int create, int* outDelta) {
  return Set(buffer, size, delimiter, By::kName, name, value, create, outDelta);
}

extern "C" int sw_str_setFieldName(char* buffer, int size, char delimiter, const char* name,
                                   const char* value, int create, int* outDelta) {
  return Set(buffer, size, delimiter, By::kValue, name, value, create, outDelta);
}

extern "C" int sw_str_delFieldByName(char* buffer, int size, char delimiter, const char* name,
                                     int* outDelta) {
  return Del(buffer, size, delimiter, By::kName, name, outDelta);
}

extern "C" int sw_str_delFieldByValue(char* buffer, int size, char delimiter, const char* value,
                                      int* outDelta) {
  return Del(buffer, size, delimiter, By::kValue, value, outDelta);
}
