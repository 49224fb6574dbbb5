#include "runtime/format.h"

#include <charconv>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <optional>

#include "runtime/strings.h"

namespace rt {
namespace {

struct Conversion {
  std::string flags;  // any of "-+ #0"
  int width = -1;
  int precision = -1;
  char verb = 0;
  bool escape = false;  // texts and errors of %s and %v with their controls escaped
};

// Widths and precisions are capped, so a stray argument cannot ask for gigabytes.
constexpr int kMaxWidth = 100000;

// A width or precision taken from the argument list, within +-kMaxWidth; none
// when the argument is not an integer.
std::optional<int64_t> StarValue(const FmtArg& a) {
  int64_t v;
  if (a.kind() == FmtArg::Kind::Int || a.kind() == FmtArg::Kind::Char) {
    v = a.i();
  } else if (a.kind() == FmtArg::Kind::Uint) {
    // Compared while still unsigned, because a value above the int64_t range would turn negative
    // in the cast and read as a left-justified width.
    v = a.u() > static_cast<uint64_t>(kMaxWidth) ? kMaxWidth : static_cast<int64_t>(a.u());
  } else {
    return std::nullopt;
  }
  // The clamp also lets callers negate the result and narrow it to int without overflow.
  return v < -kMaxWidth ? -kMaxWidth : v > kMaxWidth ? kMaxWidth : v;
}

// strchr would also match the terminating zero, so a NUL in the format would pass.
bool IsOneOf(char c, std::string_view set) { return set.find(c) != std::string_view::npos; }

bool HasFlag(const Conversion& sp, char f) { return sp.flags.find(f) != std::string::npos; }

// Number of UTF-8 code points; invalid bytes count one each.
size_t RuneCount(std::string_view s) {
  size_t n = 0;
  for (char c : s) {
    // Bytes of the form 10xxxxxx continue a code point and are not counted, so the two bytes C3 A9
    // add one.
    if ((static_cast<unsigned char>(c) & 0xC0) != 0x80) ++n;
  }
  return n;
}

// Cuts `s` to at most `runes` code points.
std::string_view CutRunes(std::string_view s, size_t runes) {
  size_t n = 0;
  for (size_t i = 0; i < s.size(); ++i) {
    if ((static_cast<unsigned char>(s[i]) & 0xC0) != 0x80) {
      // Cuts only where the next code point starts, so the continuation bytes of the last one kept
      // stay with it. Cutting "aéb" to 2 stops at offset 3, after both bytes of the é.
      if (n == runes) return s.substr(0, i);
      ++n;
    }
  }
  return s;
}

// Measures width in code points, so accented text lines up where printf would count bytes. Text
// that is already wide enough is never cut. '-' takes precedence over '0', and '0' fills text too:
// "%05s" of "ab" gives "000ab".
void Pad(std::string& out, std::string_view text, const Conversion& sp) {
  size_t len = RuneCount(text);
  size_t width = sp.width > 0 ? static_cast<size_t>(sp.width) : 0;
  if (len >= width) {
    out += text;
    return;
  }
  size_t fill = width - len;
  if (HasFlag(sp, '-')) {
    out += text;
    out.append(fill, ' ');
  } else {
    out.append(fill, HasFlag(sp, '0') ? '0' : ' ');
    out += text;
  }
}

// Applies printf itself to one numeric conversion with its flags.
template <class T>
std::string CFormat(const Conversion& sp, const char* length, char verb, T value) {
  // Flags "-", width 8, precision 2 and verb 'f' rebuild "%-8.2f". The length and verb must
  // describe exactly the type T, since snprintf reads the value through varargs.
  std::string f = "%" + sp.flags;
  if (sp.width >= 0) f += std::to_string(sp.width);
  if (sp.precision >= 0) f += "." + std::to_string(sp.precision);
  f += length;
  f += verb;
  char small[128];
  int n = std::snprintf(small, sizeof small, f.c_str(), value);
  if (n < 0) return {};
  // snprintf returns the full length without the terminator, so 127 characters still fit and 128
  // need the second pass with an exact buffer.
  if (static_cast<size_t>(n) < sizeof small) return std::string(small, static_cast<size_t>(n));
  std::string big(static_cast<size_t>(n) + 1, '\0');
  std::snprintf(big.data(), big.size(), f.c_str(), value);
  big.resize(static_cast<size_t>(n));
  return big;
}

// Shortest round-trip text of `v` in the given form.
template <class F>
std::string ShortestFloat(F v, std::chars_format form) {
  char buf[64];
  auto r = std::to_chars(buf, buf + sizeof buf, v, form);
  // to_chars writes no terminating zero, so the end must come from r.ptr.
  return std::string(buf, r.ptr);
}

// `single`: the value came from a float, whose shortest text is shorter.
std::string DefaultFloat(double v, bool single) {
  // Must come before the exponent search below, since the text of these values has no 'e'.
  if (std::isnan(v)) return "NaN";
  if (std::isinf(v)) return v > 0 ? "+Inf" : "-Inf";
  auto text = [&](std::chars_format form) {
    // Narrowing back to float matters: 0.1f held as a double would print as 0.10000000149011612
    // instead of 0.1.
    return single ? ShortestFloat(static_cast<float>(v), form) : ShortestFloat(v, form);
  };
  std::string sci = text(std::chars_format::scientific);
  size_t epos = sci.find('e');
  int exp = std::atoi(sci.c_str() + epos + 1);
  // The exponent of the shortest text decides the form: 100000 has exponent 5 and prints in full,
  // 1000000 prints as 1e+06, and 0.00001 as 1e-05.
  if (exp < -4 || exp >= 6) return sci;  // Go's %v threshold
  return text(std::chars_format::fixed);
}

// The default text form of an argument (%v).
std::string DefaultForm(const FmtArg& a) {
  switch (a.kind()) {
    case FmtArg::Kind::None: return "<nil>";
    case FmtArg::Kind::Int: return std::to_string(a.i());
    case FmtArg::Kind::Uint: return std::to_string(a.u());
    case FmtArg::Kind::Double:
      return DefaultFloat(a.d(), a.size() == sizeof(float));
    case FmtArg::Kind::Bool: return a.u() ? "true" : "false";
    // Emits the raw byte, unlike %c, which encodes values from 0x80 up as UTF-8.
    case FmtArg::Kind::Char: return std::string(1, static_cast<char>(a.i()));
    case FmtArg::Kind::Str: return std::string(a.s());
    case FmtArg::Kind::Ptr: {
      char buf[32];
      std::snprintf(buf, sizeof buf, "0x%llx",
                    static_cast<unsigned long long>(reinterpret_cast<uintptr_t>(a.p())));
      return buf;
    }
    case FmtArg::Kind::Err: return a.e()->Message();
    case FmtArg::Kind::Sig: return SignalName(static_cast<int>(a.i()));
  }
  return {};
}

// The integer value of an argument as C would pass it to %u/%x: negative values
// are taken modulo their own type's width.
uint64_t AsUnsigned(const FmtArg& a) {
  if (a.kind() == FmtArg::Kind::Uint || a.kind() == FmtArg::Kind::Bool) return a.u();
  if (a.kind() == FmtArg::Kind::Double) return static_cast<uint64_t>(a.d());
  uint64_t v = static_cast<uint64_t>(a.i());
  // Drops the sign-extended upper bits: an int8_t of -1 becomes 0xFF, so %x prints ff. Eight-byte
  // values skip this because shifting by 64 is undefined.
  if (a.size() < 8) v &= (uint64_t{1} << (a.size() * 8)) - 1;
  return v;
}

void FormatOne(std::string& out, const Conversion& sp, const FmtArg& a) {
  using K = FmtArg::Kind;
  const bool escape = sp.escape && (a.kind() == K::Str || a.kind() == K::Err);
  switch (sp.verb) {
    case 'v':
    case 'w':
      Pad(out, escape ? EscapeControls(DefaultForm(a)) : DefaultForm(a), sp);
      return;
    case 's': {
      std::string text = escape ? EscapeControls(DefaultForm(a)) : DefaultForm(a);
      std::string_view view = text;
      if (sp.precision >= 0) view = CutRunes(view, static_cast<size_t>(sp.precision));
      Pad(out, view, sp);
      return;
    }
    case 'q':
      Pad(out, Quote(DefaultForm(a)), sp);
      return;
    case 'd':
    case 'i':
      if (a.kind() == K::Uint) {
        out += CFormat(sp, "ll", 'u', static_cast<unsigned long long>(a.u()));
      } else if (a.kind() == K::Int || a.kind() == K::Char || a.kind() == K::Sig) {
        out += CFormat(sp, "ll", 'd', static_cast<long long>(a.i()));
      } else if (a.kind() == K::Double) {
        out += CFormat(sp, "ll", 'd', static_cast<long long>(a.d()));
      } else if (a.kind() == K::Bool) {
        out += CFormat(sp, "ll", 'd', static_cast<long long>(a.u()));
      } else {
        Pad(out, DefaultForm(a), sp);
      }
      return;
    case 'u':
    case 'o':
    case 'x':
    case 'X':
      if (a.kind() == K::Str && sp.verb != 'u' && sp.verb != 'o') {
        std::string hex;
        const char* digits = sp.verb == 'x' ? "0123456789abcdef" : "0123456789ABCDEF";
        for (char ch : a.s()) {
          const auto c = static_cast<unsigned char>(ch);
          hex += digits[c >> 4];
          hex += digits[c & 15];
        }
        Pad(out, hex, sp);
      } else if (a.kind() == K::Int || a.kind() == K::Uint || a.kind() == K::Char ||
                 a.kind() == K::Bool || a.kind() == K::Double || a.kind() == K::Sig) {
        out += CFormat(sp, "ll", sp.verb, static_cast<unsigned long long>(AsUnsigned(a)));
      } else {
        Pad(out, DefaultForm(a), sp);
      }
      return;
    case 'c':
      if (a.kind() == K::Int || a.kind() == K::Uint || a.kind() == K::Char) {
        std::string ch;
        uint64_t cp = a.kind() == K::Int || a.kind() == K::Char ? static_cast<uint64_t>(a.i()) : a.u();
        if (cp < 0x80) {
          ch += static_cast<char>(cp);
        } else {
          AppendUtf8(ch, static_cast<uint32_t>(cp > 0x10FFFF ? 0xFFFD : cp));
        }
        Pad(out, ch, sp);
      } else {
        Pad(out, DefaultForm(a), sp);
      }
      return;
    case 'f':
    case 'F':
    case 'e':
    case 'E':
    case 'g':
    case 'G':
    case 'a':
    case 'A': {
      double v;
      if (a.kind() == K::Double) {
        v = a.d();
      } else if (a.kind() == K::Int || a.kind() == K::Char) {
        v = static_cast<double>(a.i());
      } else if (a.kind() == K::Uint || a.kind() == K::Bool) {
        v = static_cast<double>(a.u());
      } else {
        Pad(out, DefaultForm(a), sp);
        return;
      }
      out += CFormat(sp, "", sp.verb, v);
      return;
    }
    case 'p':
      if (a.kind() == K::Ptr) {
        out += CFormat(sp, "", 'p', a.p());
      } else {
        Pad(out, DefaultForm(a), sp);
      }
      return;
    default:
      out += "%!";
      out += sp.verb;
      out += "(" + DefaultForm(a) + ")";
      return;
  }
}

std::string FormatWith(std::string_view fmt, std::span<const FmtArg> args, const Error** wrapped,
                       bool escape) {
  std::string out;
  out.reserve(fmt.size() + 16 * args.size());
  size_t next = 0;
  size_t i = 0;
  const size_t n = fmt.size();
  while (i < n) {
    char c = fmt[i];
    if (c != '%') {
      size_t j = fmt.find('%', i);
      if (j == std::string_view::npos) j = n;
      out.append(fmt.substr(i, j - i));
      i = j;
      continue;
    }
    ++i;
    if (i >= n) {
      out += "%!(NOVERB)";
      break;
    }
    if (fmt[i] == '%') {
      out += '%';
      ++i;
      continue;
    }
    Conversion sp;
    sp.escape = escape;
    while (i < n && IsOneOf(fmt[i], "-+ #0")) sp.flags += fmt[i++];
    if (i < n && fmt[i] == '*') {
      ++i;
      if (next < args.size()) {
        int64_t w = StarValue(args[next++]).value_or(0);
        if (w < 0) {
          sp.flags += '-';
          w = -w;
        }
        sp.width = static_cast<int>(w);
      }
    } else {
      while (i < n && fmt[i] >= '0' && fmt[i] <= '9') {
        sp.width = (sp.width < 0 ? 0 : sp.width) * 10 + (fmt[i++] - '0');
        if (sp.width > kMaxWidth) sp.width = kMaxWidth;
      }
    }
    if (i < n && fmt[i] == '.') {
      ++i;
      sp.precision = 0;
      if (i < n && fmt[i] == '*') {
        ++i;
        if (next < args.size())
          sp.precision = static_cast<int>(StarValue(args[next++]).value_or(-1));
        if (sp.precision < 0) sp.precision = -1;
      } else {
        while (i < n && fmt[i] >= '0' && fmt[i] <= '9') {
          sp.precision = sp.precision * 10 + (fmt[i++] - '0');
          if (sp.precision > kMaxWidth) sp.precision = kMaxWidth;
        }
      }
    }
    // C length modifiers carry no meaning here: the argument knows its type. The
    // BSD "q" is not one of them: %q is always the quoting verb.
    while (i < n && IsOneOf(fmt[i], "hlLzjt")) ++i;
    if (i >= n) {
      out += "%!(NOVERB)";
      break;
    }
    sp.verb = fmt[i++];
    if (next >= args.size()) {
      out += "%!";
      out += sp.verb;
      out += "(MISSING)";
      continue;
    }
    const FmtArg& a = args[next++];
    if (sp.verb == 'w' && wrapped != nullptr && *wrapped == nullptr &&
        a.kind() == FmtArg::Kind::Err) {
      *wrapped = a.e();
    }
    FormatOne(out, sp, a);
  }
  return out;
}

}  // namespace

std::string FormatArgs(std::string_view fmt, std::span<const FmtArg> args, const Error** wrapped) {
  return FormatWith(fmt, args, wrapped, false);
}

std::string FormatArgsForLog(std::string_view fmt, std::span<const FmtArg> args) {
  return FormatWith(fmt, args, nullptr, true);
}

std::string EscapeControls(std::string_view s) {
  static const char* hex = "0123456789abcdef";
  std::string out;
  out.reserve(s.size());
  for (size_t i = 0; i < s.size(); ++i) {
    const auto c = static_cast<unsigned char>(s[i]);
    // U+0080..U+009F: the 8-bit controls, which some terminals obey too.
    if (c == 0xC2 && i + 1 < s.size() && static_cast<unsigned char>(s[i + 1]) >= 0x80 &&
        static_cast<unsigned char>(s[i + 1]) <= 0x9F) {
      const auto low = static_cast<unsigned char>(s[++i]);
      out += "\\u00";
      out += hex[low >> 4];
      out += hex[low & 15];
      continue;
    }
    if (c >= 0x20 && c != 0x7F) {
      out += static_cast<char>(c);
      continue;
    }
    switch (c) {
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      default:
        out += "\\x";
        out += hex[c >> 4];
        out += hex[c & 15];
    }
  }
  return out;
}

std::string Quote(std::string_view s) {
  static const char* hex = "0123456789abcdef";
  std::string out = "\"";
  size_t i = 0;
  while (i < s.size()) {
    unsigned char c = static_cast<unsigned char>(s[i]);
    if (c < 0x80) {
      switch (c) {
        case '"': out += "\\\""; break;
        case '\\': out += "\\\\"; break;
        case '\a': out += "\\a"; break;
        case '\b': out += "\\b"; break;
        case '\f': out += "\\f"; break;
        case '\n': out += "\\n"; break;
        case '\r': out += "\\r"; break;
        case '\t': out += "\\t"; break;
        case '\v': out += "\\v"; break;
        default:
          if (c < 0x20 || c == 0x7F) {
            out += "\\x";
            out += hex[c >> 4];
            out += hex[c & 15];
          } else {
            out += static_cast<char>(c);
          }
      }
      ++i;
      continue;
    }
    // Decode one UTF-8 sequence; anything malformed is escaped byte by byte.
    int len = (c & 0xE0) == 0xC0 ? 2 : (c & 0xF0) == 0xE0 ? 3 : (c & 0xF8) == 0xF0 ? 4 : 0;
    uint32_t cp = len == 2 ? c & 0x1F : len == 3 ? c & 0x0F : c & 0x07;
    // Checks that the whole sequence lies inside the text before any continuation byte is read.
    bool ok = len > 0 && i + static_cast<size_t>(len) <= s.size();
    for (int k = 1; ok && k < len; ++k) {
      unsigned char cc = static_cast<unsigned char>(s[i + static_cast<size_t>(k)]);
      if ((cc & 0xC0) != 0x80) ok = false;
      cp = (cp << 6) | (cc & 0x3F);
    }
    if (ok) {
      static const uint32_t minimum[] = {0, 0, 0x80, 0x800, 0x10000};
      // Rejects overlong forms, surrogates and values past the Unicode range. C0 80, for example,
      // decodes to 0, below the two-byte minimum of 0x80.
      if (cp < minimum[len] || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) ok = false;
    }
    if (!ok) {
      out += "\\x";
      out += hex[c >> 4];
      out += hex[c & 15];
      // Steps over one byte only, so the bytes after a bad lead get their own chance: C3 28 gives
      // \xc3 followed by a plain "(".
      ++i;
      continue;
    }
    // C1 controls, the soft hyphen, the byte order mark and the line and paragraph separators are
    // invisible in output, so they are escaped. All of them fit in four hex digits.
    if (cp < 0xA0 || cp == 0xAD || cp == 0xFEFF || cp == 0x2028 || cp == 0x2029) {
      char buf[16];
      std::snprintf(buf, sizeof buf, "\\u%04x", cp);
      out += buf;
    } else {
      out.append(s.substr(i, static_cast<size_t>(len)));
    }
    i += static_cast<size_t>(len);
  }
  out += '"';
  return out;
}

std::string SignalName(int sig) {
  const char* d = strsignal(sig);
  // Copied before lower-casing, since the text strsignal returns must not be modified.
  std::string s = d ? d : "signal " + std::to_string(sig);
  for (char& ch : s) {
    if (ch >= 'A' && ch <= 'Z') ch = static_cast<char>(ch - 'A' + 'a');
  }
  return s;
}

}  // namespace rt
