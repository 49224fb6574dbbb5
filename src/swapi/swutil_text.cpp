/*
 * Works on zero-terminated strings: ASCII case changes, character counts, format checks,
 * case-blind comparison and search, and the splitting of paths. Letters are folded by fixed ASCII
 * ranges, so the locale has no influence and bytes above 127 stay as they are. The searches rest
 * on one routine, xstrcasestr, which also reads the side to start from.
 */
#include <unistd.h>

#include <cstring>

#include "swapi/swutil.h"
#include "swapi/swutil_internal.h"

using swutil::LowerAscii;

extern "C" char* xstrtolower(char* text) {
  if (text == nullptr) return nullptr;
  for (char* p = text; *p != '\0'; ++p)
    *p = static_cast<char>(LowerAscii(static_cast<unsigned char>(*p)));
  return text;
}

extern "C" char* xstrtoupper(char* text) {
  if (text == nullptr) return nullptr;
  for (char* p = text; *p != '\0'; ++p) {
    if (*p >= 'a' && *p <= 'z') *p = static_cast<char>(*p - 'a' + 'A');
  }
  return text;
}

extern "C" int xstrcharcnt(const char* text, char ch) {
  if (text == nullptr) return -1;
  int n = 0;
  for (const char* p = text; *p != '\0'; ++p) n += (*p == ch);
  return n;
}

extern "C" int xstrcharreplace(char* text, char from, char to) {
  if (text == nullptr) return -1;
  // The length is taken first so that replacing with a zero byte still visits
  // the whole original text.
  const size_t len = std::strlen(text);
  int n = 0;
  for (size_t i = 0; i < len; ++i) {
    if (text[i] == from) {
      text[i] = to;
      ++n;
    }
  }
  return n;
}

// A sign or a blank fails the check, and an empty string passes because no character speaks
// against it.
extern "C" int xstrisint(const char* text) {
  if (text == nullptr) return 0;
  for (const char* p = text; *p != '\0'; ++p) {
    if (!swutil::IsDecDigit(*p)) return 0;
  }
  return 1;
}

extern "C" int xstrishex(const char* text) {
  if (text == nullptr) return 0;
  for (const char* p = text; *p != '\0'; ++p) {
    if (!swutil::IsHexDigit(*p)) return 0;
  }
  return 1;
}

extern "C" int xstrisfloat(const char* text) {
  if (text == nullptr) return 0;
  int dots = 0;
  for (const char* p = text; *p != '\0'; ++p) {
    if (*p == '.') {
      ++dots;
    } else if (!swutil::IsDecDigit(*p)) {
      return 0;
    }
  }
  // Exactly one dot is required: "1.5" passes, "15" and "1.2.3" do not.
  return dots == 1 ? 1 : 0;
}

extern "C" int xstrncasecmp(const char* a, const char* b, int n) {
  if (a == nullptr || b == nullptr) {
    // Two nulls are equal, and a null sorts before any string.
    if (a == b) return 0;
    return a == nullptr ? -1 : 1;
  }
  for (int i = 0; i < n; ++i) {
    const unsigned char ca = LowerAscii(static_cast<unsigned char>(a[i]));
    const unsigned char cb = LowerAscii(static_cast<unsigned char>(b[i]));
    if (ca != cb) return ca < cb ? -1 : 1;
    // Both strings end here, so a larger n does not read past their terminators.
    if (ca == '\0') break;
  }
  return 0;
}

extern "C" int xstrcasecmp(const char* a, const char* b) {
  // Passes on only the null cases; the count of 0 is never used there.
  if (a == nullptr || b == nullptr) return xstrncasecmp(a, b, 0);
  for (;; ++a, ++b) {
    const unsigned char ca = LowerAscii(static_cast<unsigned char>(*a));
    const unsigned char cb = LowerAscii(static_cast<unsigned char>(*b));
    if (ca != cb) return ca < cb ? -1 : 1;
    if (ca == '\0') return 0;
  }
}

extern "C" char* xstrcasestr(const char* text, const char* side, const char* needle) {
  if (text == nullptr || side == nullptr || needle == nullptr) return nullptr;
  bool fromRight = false;
  if (xstrcasecmp(side, "right") == 0) {
    fromRight = true;
  } else if (xstrcasecmp(side, "left") != 0) {
    return nullptr;
  }
  const size_t textLen = std::strlen(text);
  const size_t needleLen = std::strlen(needle);
  // Must come before the subtraction below, which would wrap around in unsigned arithmetic.
  if (needleLen > textLen) return nullptr;
  const size_t last = textLen - needleLen;
  for (size_t k = 0; k <= last; ++k) {
    // For a text of 5 and a needle of 2, last is 3: the right side tries 3, 2, 1, 0.
    const size_t i = fromRight ? last - k : k;
    if (swutil::EqualNoCase(text + i, needle, needleLen)) return const_cast<char*>(text + i);
  }
  return nullptr;
}

extern "C" char* xstrcasechr(const char* text, const char* side, char ch) {
  // A zero ch gives an empty needle, which matches at once: at the start from the left, at the
  // terminator from the right.
  const char needle[2] = {ch, '\0'};
  return xstrcasestr(text, side, needle);
}

extern "C" const char* xGetPathFileName(const char* path) {
  if (path == nullptr) return nullptr;
  const char* name = path;
  for (const char* p = path; *p != '\0'; ++p) {
    if (*p == '/' || *p == '\\') name = p + 1;
  }
  return name;
}

// Neither output has a size parameter; 260 bytes each are enough, since the accepted link has at
// most 259 characters. Either may be null.
extern "C" int xGetSelfRunningInfo(char* dirOut, char* nameOut) {
  constexpr size_t kMaxLink = 260;
  char link[kMaxLink + 1];
  const ssize_t n = readlink("/proc/self/exe", link, kMaxLink);
  // A link that fills the whole buffer may have been cut: a wrong path is worse
  // than none.
  if (n <= 0 || static_cast<size_t>(n) >= kMaxLink) return -1;
  // readlink does not terminate what it writes.
  link[n] = '\0';
  const char* name = std::strrchr(link, '/');
  name = name != nullptr ? name + 1 : link;
  // The slash stays with the directory: "/opt/app/tool" gives "/opt/app/" and "tool".
  const size_t dirLen = static_cast<size_t>(name - link);
  if (dirOut != nullptr) {
    std::memcpy(dirOut, link, dirLen);
    dirOut[dirLen] = '\0';
  }
  if (nameOut != nullptr) std::memcpy(nameOut, name, std::strlen(name) + 1);
  return 0;
}
