#include "reporter/url_mask.h"

#include <curl/curl.h>

#include <algorithm>
#include <cstdint>
#include <memory>
#include <optional>
#include <vector>

#include "runtime/json.h"
#include "runtime/strings.h"

namespace reporter {

namespace {

// Longer runs are not tried as one URL: a text full of "a:" stays cheap.
constexpr size_t kMaxUrlLength = 2048;

struct Span {
  size_t begin, end;
};

bool IsAlpha(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool IsSchemeChar(char c) {
  return IsAlpha(c) || (c >= '0' && c <= '9') || c == '+' || c == '-' || c == '.';
}
bool IsBlank(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v'; }

struct UrlFree {
  void operator()(CURLU* u) const { curl_url_cleanup(u); }
};

// The user information as the parser sees it; nothing when it refuses the URL.
struct UserInfo {
  std::optional<std::string> user, password;
};

std::optional<std::string> Part(CURLU* u, CURLUPart part) {
  char* text = nullptr;
  if (curl_url_get(u, part, &text, 0) != CURLUE_OK || text == nullptr) return std::nullopt;
  std::string out = text;
  curl_free(text);
  return out;
}

// The flags of the upgrade's own parsing, so that both read a URL alike.
std::optional<UserInfo> Parse(std::string_view url) {
  std::unique_ptr<CURLU, UrlFree> u(curl_url());
  if (!u) return std::nullopt;
  std::string text(url);
  if (curl_url_set(u.get(), CURLUPART_URL, text.c_str(),
                   CURLU_NON_SUPPORT_SCHEME | CURLU_ALLOW_SPACE) != CURLUE_OK) {
    return std::nullopt;
  }
  return UserInfo{Part(u.get(), CURLUPART_USER), Part(u.get(), CURLUPART_PASSWORD)};
}

size_t SkipSlashes(std::string_view s, size_t pos) {
  while (pos < s.size() && s[pos] == '/') ++pos;
  return pos;
}

// From behind the scheme's slashes to the last '@' of s[colon, end), if any.
std::optional<Span> UpToLastAt(std::string_view s, size_t colon, size_t end) {
  size_t at = s.substr(0, end).rfind('@');
  if (at == std::string_view::npos || at <= colon) return std::nullopt;
  size_t begin = std::min(SkipSlashes(s, colon + 1), at);
  return Span{begin, at};
}

// Spans of `s` to mask: one per URL with a password.
void UrlSpans(std::string_view s, std::vector<Span>& out) {
  // Every password and every masked run ends at an '@': a candidate without
  // one ahead on its line is passed over without parsing. Found once, since
  // the candidates only move forward.
  size_t nextAt = 0, nextBreak = 0;
  auto ahead = [&s](size_t& cached, size_t from, auto pred) {
    if (cached < from || cached == 0) {
      cached = from;
      while (cached < s.size() && !pred(s[cached])) ++cached;
    }
    return cached;
  };
  size_t i = 0;
  while (i < s.size()) {
    // Not only a letter: the parser also takes a scheme such as "6tp".
    if (!IsSchemeChar(s[i]) || (i > 0 && IsSchemeChar(s[i - 1]))) {
      ++i;
      continue;
    }
    size_t colon = i;
    while (colon < s.size() && IsSchemeChar(s[colon])) ++colon;
    if (colon >= s.size() || s[colon] != ':') {
      i = colon;
      continue;
    }
    // The URL runs to the end of its line; a word of it alone is tried first,
    // for a URL followed by more text.
    const size_t limit = std::min(s.size(), i + kMaxUrlLength);
    size_t at = ahead(nextAt, colon, [](char c) { return c == '@'; });
    size_t lineBreak = ahead(nextBreak, colon, [](char c) { return c == '\n' || c == '\r'; });
    if (at >= limit || at >= lineBreak) {
      i = colon + 1;
      continue;
    }
    size_t tokenEnd = colon;
    while (tokenEnd < limit && !IsBlank(s[tokenEnd])) ++tokenEnd;
    std::optional<size_t> lineEnd;
    auto line = [&] {
      if (!lineEnd) {
        size_t e = tokenEnd;
        while (e < limit && s[e] != '\n' && s[e] != '\r') ++e;
        lineEnd = e;
      }
      return *lineEnd;
    };
    size_t end = tokenEnd;
    auto info = Parse(s.substr(i, tokenEnd - i));
    auto atFurther = [&] { return s.substr(0, line()).find('@', tokenEnd) != std::string_view::npos; };
    if ((!info || (!info->password && atFurther())) && line() > tokenEnd) {
      if (auto whole = Parse(s.substr(i, line() - i))) {
        info = whole;
        end = line();
      }
    }
    std::optional<Span> span;
    if (!info) {
      span = UpToLastAt(s, colon, line());
    } else if (info->password) {
      size_t p = SkipSlashes(s, colon + 1);
      std::string userinfo = info->user.value_or("") + ":" + *info->password + "@";
      if (s.substr(p).starts_with(userinfo)) {
        size_t b = p + info->user.value_or("").size() + 1;
        span = Span{b, b + info->password->size()};
      } else {
        span = UpToLastAt(s, colon, end);
      }
    } else if (!info->user) {
      // No user information for the parser, but "x:y/z@host" still reads like
      // one: a password holding '/', '?' or '#' the parser took for a path.
      if (auto at = UpToLastAt(s, colon, end);
          at && s.substr(at->begin, at->end - at->begin).find(':') != std::string_view::npos) {
        span = at;
      }
    }
    if (span) {
      out.push_back(*span);
      i = std::max(span->end, colon + 1);
    } else {
      i = colon + 1;
    }
  }
}

std::optional<uint32_t> Hex4(std::string_view raw, size_t at) {
  if (at + 4 > raw.size()) return std::nullopt;
  uint32_t v = 0;
  for (size_t k = at; k < at + 4; ++k) {
    char c = raw[k];
    v <<= 4;
    if (c >= '0' && c <= '9') v |= static_cast<uint32_t>(c - '0');
    else if (c >= 'a' && c <= 'f') v |= static_cast<uint32_t>(c - 'a' + 10);
    else if (c >= 'A' && c <= 'F') v |= static_cast<uint32_t>(c - 'A' + 10);
    else return std::nullopt;
  }
  return v;
}

// A JSON string's text from raw[begin] up to its closing quote, decoded, with
// the raw range every decoded byte came from. Returns the closing quote's index
// (raw.size() when there is none).
size_t DecodeString(std::string_view raw, size_t begin, std::string& text,
                    std::vector<Span>& from) {
  size_t i = begin;
  while (i < raw.size() && raw[i] != '"') {
    size_t start = i;
    size_t before = text.size();
    if (raw[i] != '\\' || i + 1 >= raw.size()) {
      text += raw[i++];
    } else {
      char e = raw[i + 1];
      i += 2;
      switch (e) {
        case 'b': text += '\b'; break;
        case 'f': text += '\f'; break;
        case 'n': text += '\n'; break;
        case 'r': text += '\r'; break;
        case 't': text += '\t'; break;
        case 'u': {
          auto cp = Hex4(raw, i);
          if (!cp) {
            text += "\\u";
            break;
          }
          i += 4;
          if (*cp >= 0xd800 && *cp < 0xdc00 && i + 1 < raw.size() && raw[i] == '\\' &&
              raw[i + 1] == 'u') {
            if (auto lo = Hex4(raw, i + 2); lo && *lo >= 0xdc00 && *lo < 0xe000) {
              *cp = 0x10000 + ((*cp - 0xd800) << 10) + (*lo - 0xdc00);
              i += 6;
            }
          }
          rt::AppendUtf8(text, *cp);
          break;
        }
        default: text += e; break;  // \" \\ \/ and anything else as itself
      }
    }
    for (size_t k = before; k < text.size(); ++k) from.push_back(Span{start, i});
  }
  return i;
}

// Spans of a plain region, in raw coordinates.
void PlainSpans(std::string_view raw, size_t begin, size_t end, std::vector<Span>& out) {
  std::vector<Span> local;
  UrlSpans(raw.substr(begin, end - begin), local);
  for (auto s : local) out.push_back(Span{begin + s.begin, begin + s.end});
}

// Reads `raw` as JSON-like text: strings decoded, the rest plain.
void TokenSpans(std::string_view raw, std::vector<Span>& out) {
  size_t plain = 0;
  size_t i = 0;
  std::string text;
  std::vector<Span> from, local;
  while (i < raw.size()) {
    if (raw[i] != '"') {
      ++i;
      continue;
    }
    PlainSpans(raw, plain, i, out);
    text.clear();
    from.clear();
    local.clear();
    size_t close = DecodeString(raw, i + 1, text, from);
    UrlSpans(text, local);
    for (auto s : local) {
      size_t b = s.begin < from.size() ? from[s.begin].begin : close;
      size_t e = s.end > s.begin ? from[s.end - 1].end : b;
      out.push_back(Span{b, e});
    }
    i = close < raw.size() ? close + 1 : close;
    plain = i;
  }
  PlainSpans(raw, plain, raw.size(), out);
}

}  // namespace

std::string MaskURLPasswords(std::string_view text) {
  std::vector<Span> spans;
  TokenSpans(text, spans);
  // Text that is not JSON is also read as plain text, so that neither reading
  // leaves a password in view.
  if (!rt::json::Parse(text)) PlainSpans(text, 0, text.size(), spans);
  if (spans.empty()) return std::string(text);
  std::sort(spans.begin(), spans.end(),
            [](const Span& a, const Span& b) { return a.begin < b.begin; });
  std::string out;
  size_t copied = 0;
  for (size_t k = 0; k < spans.size(); ++k) {
    Span s = spans[k];
    // Overlapping readings become one mask.
    while (k + 1 < spans.size() && (spans[k + 1].begin < s.end || spans[k + 1].begin == s.begin)) {
      s.end = std::max(s.end, spans[++k].end);
    }
    if (s.begin < copied) continue;
    out.append(text.substr(copied, s.begin - copied));
    out += kPasswordMask;
    copied = s.end;
  }
  out.append(text.substr(copied));
  return out;
}

}  // namespace reporter
