/*
 * Turns INI text into an ordered list of sections and lines, lets callers read and change values,
 * and writes the result back. Parse cuts the text into lines and passes what follows '=' to
 * ReadValue; ToString does the reverse, quoting a value only where ReadValue would otherwise alter
 * it. Typed getters fetch the stored string and convert it on each call, so a bad number or
 * boolean surfaces when it is read, not when the file is loaded. Parse and Set both look a key up
 * before adding it, so a section holds one line per key.
 */
#include "runtime/ini.h"

#include "runtime/file.h"
#include "runtime/format.h"
#include "runtime/strings.h"

namespace rt {
namespace {

// Tests the first byte only, so callers pass text whose leading white space is already trimmed.
bool IsComment(std::string_view s) { return !s.empty() && (s[0] == '#' || s[0] == ';'); }

// A quoted value: the text up to the matching quote. Inside double quotes a
// backslash escapes a quote or a backslash;
// any other backslash is literal. `rest` gets what follows the quote.
bool ReadQuoted(std::string_view s, std::string& value, std::string_view& rest) {
  // The caller guarantees that `s` is not empty and starts with a quote. False means no closing
  // quote was found, and `value` then holds partial text that ReadValue overwrites.
  const char q = s[0];
  value.clear();
  for (size_t i = 1; i < s.size(); ++i) {
    char c = s[i];
    // "a\"b" yields a"b, while in "C:\dir" the backslash stays because 'd' needs no escape.
    // Single-quoted text has no escapes at all.
    if (q == '"' && c == '\\' && i + 1 < s.size() && (s[i + 1] == '"' || s[i + 1] == '\\')) {
      value += s[++i];
    } else if (c == q) {
      rest = TrimSpace(s.substr(i + 1));
      return true;
    } else {
      value += c;
    }
  }
  return false;
}

// Splits a raw value into the value and its inline comment.
void ReadValue(std::string_view raw, std::string& value, std::string& comment) {
  raw = TrimSpace(raw);
  comment.clear();
  if (!raw.empty() && (raw[0] == '"' || raw[0] == '\'')) {
    std::string_view rest;
    // Quotes count only when nothing but a comment follows them: "a;b" ; note gives the value a;b
    // and the comment "; note". For "a" b the whole text, quotes included, is handled as an
    // unquoted value below.
    if (ReadQuoted(raw, value, rest) && (rest.empty() || IsComment(rest))) {
      comment = rest;
      return;
    }
  }
  size_t c = raw.find_first_of("#;");
  if (c != std::string_view::npos) {
    comment = raw.substr(c);
    raw = TrimRightSpace(raw.substr(0, c));
  }
  value = raw;
}

// True when ReadValue would change the bare text: it would cut at '#' or ';', trim outer blanks or
// strip quotes. An empty value reads back as empty from "key =", and returning early for it also
// keeps v[0] valid.
bool NeedsQuotes(std::string_view v) {
  if (v.empty()) return false;
  return v.find_first_of("#;") != std::string_view::npos || TrimSpace(v).size() != v.size() ||
         v[0] == '"' || v[0] == '\'';
}

// Escapes exactly the two characters that ReadQuoted unescapes inside double quotes, so the pair
// round-trips.
std::string QuoteValue(std::string_view v) {
  std::string out = "\"";
  for (char c : v) {
    if (c == '"' || c == '\\') out += '\\';
    out += c;
  }
  out += '"';
  return out;
}

bool HasLineBreakOrNul(std::string_view s) {
  // The explicit length 3 keeps the NUL in the set; built from the bare literal, the view would
  // end before it.
  return s.find_first_of(std::string_view("\r\n\0", 3)) != std::string_view::npos;
}

// The digits of an unsigned magnitude in automatic base.
Result<uint64_t> ParseMagnitude(std::string_view s, std::string_view whole) {
  // `whole` is the caller's original text, used only in error messages. A lone "0" stays decimal,
  // "010" is 8, "08" fails because 8 is no octal digit, and "0x" fails because nothing is left
  // after the prefix.
  int base = 10;
  if (s.size() > 1 && s[0] == '0') {
    char p = s[1];
    if (p == 'x' || p == 'X') {
      base = 16;
      s.remove_prefix(2);
    } else if (p == 'b' || p == 'B') {
      base = 2;
      s.remove_prefix(2);
    } else if (p == 'o' || p == 'O') {
      base = 8;
      s.remove_prefix(2);
    } else {
      base = 8;
      s.remove_prefix(1);
    }
  }
  if (s.empty()) return Fail(Errorf("invalid integer %q", whole));
  uint64_t v = 0;
  for (char c : s) {
    int d;
    if (c >= '0' && c <= '9') {
      d = c - '0';
    } else if (c >= 'a' && c <= 'f') {
      d = c - 'a' + 10;
    } else if (c >= 'A' && c <= 'F') {
      d = c - 'A' + 10;
    } else {
      // Larger than any base, so signs, blanks and other characters fail the digit check below.
      d = 99;
    }
    if (d >= base) return Fail(Errorf("invalid integer %q", whole));
    // Tests before multiplying, since unsigned overflow would wrap silently. In base 10 with v =
    // 1844674407370955161, the digit 5 gives exactly UINT64_MAX and passes; for 6 the quotient
    // drops to 1844674407370955160 and the number is refused.
    if (v > (UINT64_MAX - static_cast<uint64_t>(d)) / static_cast<uint64_t>(base))
      return Fail(Errorf("integer %q out of range", whole));
    v = v * static_cast<uint64_t>(base) + static_cast<uint64_t>(d);
  }
  return v;
}

}  // namespace

Result<int64_t> ParseIntAuto(std::string_view text) {
  std::string_view s = TrimSpace(text);
  bool neg = false;
  if (!s.empty() && (s[0] == '+' || s[0] == '-')) {
    neg = s[0] == '-';
    s.remove_prefix(1);
  }
  auto m = ParseMagnitude(s, text);
  if (!m) return Fail(m.error());
  // The negative side reaches one further: 2^63 is accepted with '-' and refused without it.
  const uint64_t limit = neg ? uint64_t{1} << 63 : (uint64_t{1} << 63) - 1;
  if (*m > limit) return Fail(Errorf("integer %q out of range", text));
  // INT64_MIN is returned directly because its magnitude does not fit in int64_t and so cannot be
  // cast and then negated.
  if (neg) return *m == limit ? INT64_MIN : -static_cast<int64_t>(*m);
  return static_cast<int64_t>(*m);
}

Result<uint64_t> ParseUintAuto(std::string_view text) {
  std::string_view s = TrimSpace(text);
  // A '-' is left in place and fails as an invalid digit in ParseMagnitude.
  if (!s.empty() && s[0] == '+') s.remove_prefix(1);
  return ParseMagnitude(s, text);
}

// Matches the listed spellings exactly, without trimming or case folding, so "tRUE" and an empty
// text are errors.
Result<bool> ParseBoolWord(std::string_view text) {
  static constexpr std::string_view kTrue[] = {"1",   "t",   "T",   "y",  "true", "True", "TRUE",
                                               "yes", "Yes", "YES", "on", "On",   "ON"};
  static constexpr std::string_view kFalse[] = {"0",  "f",  "F",  "n",   "false", "False", "FALSE",
                                                "no", "No", "NO", "off", "Off",   "OFF"};
  for (auto w : kTrue)
    if (text == w) return true;
  for (auto w : kFalse)
    if (text == w) return false;
  return Fail(Errorf("invalid boolean %q", text));
}

// ---- IniSection ----

const IniSection::Line* IniSection::FindKey(std::string_view key) const {
  for (const Line& l : lines_)
    if (l.isKey && l.key == key) return &l;
  return nullptr;
}

IniSection::Line* IniSection::FindKey(std::string_view key) {
  for (Line& l : lines_)
    if (l.isKey && l.key == key) return &l;
  return nullptr;
}

// The pointer refers into the stored line; adding or removing keys in this section can invalidate
// it.
const std::string* IniSection::Value(std::string_view key) const {
  const Line* l = FindKey(key);
  return l ? &l->value : nullptr;
}

std::vector<std::string> IniSection::Keys() const {
  std::vector<std::string> keys;
  for (const Line& l : lines_)
    if (l.isKey) keys.push_back(l.key);
  return keys;
}

Error IniSection::RangeError(std::string_view key, std::string_view value) {
  return Errorf("value %q of key %q out of range", value, key);
}

Status IniSection::GetString(std::string_view key, std::string& field) const {
  if (const std::string* v = Value(key)) field = *v;
  return Ok();
}

// A key that is present but empty is an error here, unlike a missing key, because "" is no boolean
// word.
Status IniSection::GetBool(std::string_view key, bool& field) const {
  const std::string* v = Value(key);
  if (v == nullptr) return Ok();
  auto b = ParseBoolWord(*v);
  if (!b) return Fail(b.error());
  field = *b;
  return Ok();
}

Status IniSection::Set(std::string_view key, std::string_view value) {
  // Each test rules out a name that Parse would read differently: outer blanks are trimmed, the
  // first '=' ends the key, a leading '[' opens a section, and '#' or ';' starts a comment. The
  // empty test comes first because key[0] needs a character.
  if (key.empty() || TrimSpace(key).size() != key.size() || HasLineBreakOrNul(key) ||
      key.find('=') != std::string_view::npos || key[0] == '[' || IsComment(key)) {
    return Fail(Errorf("invalid key name %q", key));
  }
  if (HasLineBreakOrNul(value)) return Fail(Errorf("invalid value %q of key %q", value, key));
  // An existing key keeps its position and its inline comment; only the value changes.
  if (Line* l = FindKey(key)) {
    l->value = value;
  } else {
    // New keys go after the last non-blank line, so a blank line that separates
    // this section from the next one stays at the end.
    auto at = lines_.end();
    while (at != lines_.begin() && !std::prev(at)->isKey && std::prev(at)->comment.empty()) --at;
    // With the lines "a = 1" and a blank, the new key lands between them. If all lines are blank,
    // it goes to the front.
    lines_.insert(at, Line{true, std::string(key), std::string(value), {}});
  }
  return Ok();
}

bool IniSection::Remove(std::string_view key) {
  for (auto it = lines_.begin(); it != lines_.end(); ++it) {
    if (it->isKey && it->key == key) {
      // Takes the line's inline comment along. The loop must stop here, as erase invalidates `it`.
      lines_.erase(it);
      return true;
    }
  }
  return false;
}

// ---- Ini ----

Result<Ini> Ini::Parse(std::string_view text) {
  Ini ini;
  // A UTF-8 byte order mark would otherwise stick to the first line, so that "[s]" would no longer
  // start with '['.
  if (text.starts_with("\xEF\xBB\xBF")) text.remove_prefix(3);
  IniSection* cur = nullptr;
  int lineNo = 0;
  size_t pos = 0;
  while (pos < text.size()) {
    size_t nl = text.find('\n', pos);
    size_t end = nl == std::string_view::npos ? text.size() : nl;
    std::string_view line = text.substr(pos, end - pos);
    // For a last line without a line feed this moves past the end of the text, which ends the
    // loop.
    pos = end + 1;
    ++lineNo;
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    line = TrimSpace(line);
    if (line.empty() || IsComment(line)) {
      // The unnamed section is created only when something precedes the first header, be it just a
      // comment or a blank line; SectionNames then lists "".
      if (cur == nullptr) cur = &ini.GetOrAdd("");
      cur->lines_.push_back(IniSection::Line{false, {}, {}, std::string(line)});
      continue;
    }
    if (line[0] == '[') {
      size_t close = line.find(']');
      if (close == std::string_view::npos)
        return Fail(Errorf("line %d: unclosed section", lineNo));
      std::string_view name = TrimSpace(line.substr(1, close - 1));
      std::string_view rest = TrimSpace(line.substr(close + 1));
      // The empty name is reserved for the lines before the first header.
      if (name.empty()) return Fail(Errorf("line %d: empty section name", lineNo));
      if (!rest.empty() && !IsComment(rest))
        return Fail(Errorf("line %d: unexpected text after section", lineNo));
      // GetOrAdd may move the sections in memory, so `cur` is replaced on each call and no older
      // pointer is used afterwards.
      cur = &ini.GetOrAdd(name);
      continue;
    }
    // Splits at the first '=', so "a=b=c" gives the key "a" and the value "b=c".
    size_t eq = line.find('=');
    // Errors name the line but never show it: it may hold a password.
    if (eq == std::string_view::npos)
      return Fail(Errorf("line %d: key-value delimiter not found", lineNo));
    std::string_view key = TrimSpace(line.substr(0, eq));
    if (key.empty()) return Fail(Errorf("line %d: empty key name", lineNo));
    if (cur == nullptr) cur = &ini.GetOrAdd("");
    IniSection::Line kv{true, std::string(key), {}, {}};
    ReadValue(line.substr(eq + 1), kv.value, kv.comment);
    // A repeated key takes over the earlier line's place, with the new value and the new comment,
    // even if that comment is empty.
    if (IniSection::Line* old = cur->FindKey(key)) {
      *old = std::move(kv);
    } else {
      cur->lines_.push_back(std::move(kv));
    }
  }
  return ini;
}

Result<Ini> Ini::Load(const std::string& path) {
  auto text = ReadFile(path);
  if (!text) return Fail(text.error());
  auto ini = Parse(*text);
  // Puts the path before the parser's line message and keeps the parse error as the cause; a read
  // error is passed on unchanged.
  if (!ini) return Fail(Errorf("%s: %w", path, ini.error()));
  return ini;
}

const IniSection* Ini::Find(std::string_view name) const {
  for (const IniSection& s : sections_)
    if (s.name_ == name) return &s;
  return nullptr;
}

IniSection* Ini::Find(std::string_view name) {
  for (IniSection& s : sections_)
    if (s.name_ == name) return &s;
  return nullptr;
}

// The reference, like pointers from Find, is good only until another section is added, since the
// vector may reallocate.
IniSection& Ini::GetOrAdd(std::string_view name) {
  if (IniSection* s = Find(name)) return *s;
  sections_.emplace_back(std::string(name));
  return sections_.back();
}

std::vector<std::string> Ini::SectionNames() const {
  std::vector<std::string> names;
  for (const IniSection& s : sections_) names.push_back(s.name_);
  return names;
}

std::string Ini::ToString() const {
  std::string out;
  bool afterKey = false;
  for (const IniSection& s : sections_) {
    // The unnamed section gets no header, so its lines read back as text before the first one.
    if (!s.name_.empty()) {
      // Keeps sections apart where the text itself does not.
      if (afterKey) out += '\n';
      out += '[';
      out += s.name_;
      out += "]\n";
    }
    for (const IniSection::Line& l : s.lines_) {
      afterKey = l.isKey;
      if (!l.isKey) {
        out += l.comment;
        out += '\n';
        continue;
      }
      out += ' ';
      out += l.key;
      out += " =";
      if (!l.value.empty()) {
        out += ' ';
        out += NeedsQuotes(l.value) ? QuoteValue(l.value) : l.value;
      }
      if (!l.comment.empty()) {
        out += ' ';
        out += l.comment;
      }
      out += '\n';
    }
  }
  return out;
}

Status Ini::Save(const std::string& path) const { return WriteFile(path, ToString()); }

}  // namespace rt
