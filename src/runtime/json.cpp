/*
 * Decodes records member by member and encodes messages as compact JSON text. Parse checks nesting
 * with a cheap scan before the library builds a value, and turns library exceptions into error
 * results. The typed readers share one path: Field finds the member through Member and separates
 * an error from nothing to decode, then the reader checks the JSON type before touching its
 * output. A failed read therefore leaves the caller's default in place.
 */
#include "runtime/json.h"

#include <limits>

#include "runtime/format.h"

namespace rt::json {

namespace {

using nlohmann::json;

// Folds only A to Z; other bytes, including those of non-ASCII UTF-8 characters, must match
// exactly.
bool EqualFold(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    char x = a[i], y = b[i];
    if (x >= 'A' && x <= 'Z') x = static_cast<char>(x - 'A' + 'a');
    if (y >= 'A' && y <= 'Z') y = static_cast<char>(y - 'A' + 'a');
    if (x != y) return false;
  }
  return true;
}

// Outside strings the compact form holds only punctuation, numbers and the
// literals, so every '<', '>', '&' in it belongs to a string.
std::string EscapeHtml(std::string s) {
  size_t extra = 0;
  // Each escape turns one byte into six, hence 5 extra; the sum sizes the buffer exactly, and zero
  // lets the text through without a copy loop.
  for (char c : s) extra += (c == '<' || c == '>' || c == '&') ? 5 : 0;
  if (extra == 0) return s;
  std::string out;
  out.reserve(s.size() + extra);
  for (char c : s) {
    switch (c) {
      case '<':
        out += "\\u003c";
        break;
      case '>':
        out += "\\u003e";
        break;
      case '&':
        out += "\\u0026";
        break;
      default:
        out += c;
    }
  }
  return out;
}

// The JSON kind as decoding errors name it.
std::string KindName(const json& v) {
  switch (v.type()) {
    case json::value_t::string:
      return "string";
    case json::value_t::boolean:
      return "bool";
    case json::value_t::array:
      return "array";
    case json::value_t::object:
      return "object";
    case json::value_t::null:
      return "null";
    // Signed, unsigned and floating-point numbers are separate library types but share one name in
    // errors.
    default:
      return "number";
  }
}

Error TypeError(std::string_view value, std::string_view name, std::string_view type) {
  return Error(Format("json: cannot unmarshal %s into field %s of type %s", value, name, type));
}

// The member to decode, or null when there is nothing to decode.
Result<const json*> Field(const json& obj, std::string_view name) {
  if (obj.is_null()) return nullptr;
  if (!obj.is_object()) {
    return Fail(Format("json: cannot unmarshal %s into value of type struct", KindName(obj)));
  }
  const json* m = Member(obj, name);
  if (m == nullptr || m->is_null()) return nullptr;
  return m;
}

// Nesting deeper than this is refused before parsing: copying, comparing and
// encoding a value recurse once per level, so a deep enough text from outside
// would overflow a thread's stack.
constexpr int kMaxDepth = 1000;

// Tracks only depth and strings, leaving bracket matching to the parser. A depth of 1000 passes
// and the 1001st open bracket is refused.
bool TooDeep(std::string_view text) {
  int depth = 0;
  bool inString = false;
  for (size_t i = 0; i < text.size(); ++i) {
    char c = text[i];
    if (inString) {
      if (c == '\\') {
        // Skips the escaped character, so \" does not end the string and brackets after it are
        // still ignored.
        ++i;
      } else if (c == '"') {
        inString = false;
      }
    } else if (c == '"') {
      inString = true;
    } else if (c == '[' || c == '{') {
      if (++depth > kMaxDepth) return true;
    } else if ((c == ']' || c == '}') && depth > 0) {
      --depth;
    }
  }
  return false;
}

}  // namespace

std::string Encode(const Json& j) {
  // Indent -1 selects the compact form, and false leaves non-ASCII characters as UTF-8. The
  // replace handler matters because the default one throws on invalid UTF-8.
  return EscapeHtml(j.dump(-1, ' ', false, nlohmann::detail::error_handler_t::replace));
}

std::string Encode(const nlohmann::json& j) {
  return EscapeHtml(j.dump(-1, ' ', false, nlohmann::detail::error_handler_t::replace));
}

Result<json> Parse(std::string_view text) {
  // Must run before json::parse, so that a value nested too deeply is never built.
  if (TooDeep(text)) return Fail("json: exceeded max depth");
  try {
    return json::parse(text);
  } catch (const json::exception& e) {
    // Drop the library's "[json.exception.parse_error.101] " tag.
    std::string_view what = e.what();
    if (auto close = what.find("] "); !what.empty() && what[0] == '[' && close != what.npos) {
      what.remove_prefix(close + 2);
    }
    // `what` views text owned by the exception, so it is copied into the message before the
    // handler ends.
    return Fail("json: " + std::string(what));
  }
}

const json* Member(const json& obj, std::string_view name) {
  if (!obj.is_object()) return nullptr;
  if (auto it = obj.find(name); it != obj.end()) return &*it;
  // Reached only without an exact match. Members are visited in sorted key order, so a lookup of
  // "name" finds "NAME" before "Name".
  for (auto it = obj.begin(); it != obj.end(); ++it) {
    if (EqualFold(it.key(), name)) return &*it;
  }
  return nullptr;
}

Status Get(const json& obj, std::string_view name, std::string& out) {
  auto f = Field(obj, name);
  if (!f) return Fail(f.error());
  if (*f == nullptr) return Ok();
  if (!(*f)->is_string()) return Fail(TypeError(KindName(**f), name, "string"));
  out = (*f)->get<std::string>();
  return Ok();
}

namespace {

// An integral JSON number within [lo, hi] into `out`; `type` names it in errors.
Status GetInteger(const json& obj, std::string_view name, int64_t lo, int64_t hi,
                  std::string_view type, int64_t& out) {
  auto f = Field(obj, name);
  if (!f) return Fail(f.error());
  if (*f == nullptr) return Ok();
  const json& v = **f;
  if (!v.is_number()) return Fail(TypeError(KindName(v), name, type));
  // Stays false for floating-point values, so 5.0 is refused even though it is whole.
  bool fits = false;
  // Comes first because is_number_integer is also true for unsigned values. `lo` is not compared
  // here, which relies on callers passing lo <= 0 <= hi. For int64, 9223372036854775808 exceeds
  // `hi` and fails.
  if (v.is_number_unsigned()) {
    fits = v.get<uint64_t>() <= static_cast<uint64_t>(hi);
  } else if (v.is_number_integer()) {
    fits = v.get<int64_t>() >= lo && v.get<int64_t>() <= hi;
  }
  if (!fits) return Fail(TypeError("number " + v.dump(), name, type));
  out = v.is_number_unsigned() ? static_cast<int64_t>(v.get<uint64_t>()) : v.get<int64_t>();
  return Ok();
}

}  // namespace

Status Get(const json& obj, std::string_view name, int64_t& out) {
  return GetInteger(obj, name, std::numeric_limits<int64_t>::min(),
                    std::numeric_limits<int64_t>::max(), "int64", out);
}

Status Get(const json& obj, std::string_view name, int& out) {
  // Starts from the current value, so a missing or null member, which also succeeds, writes the
  // same number back.
  int64_t v = out;
  auto st = GetInteger(obj, name, std::numeric_limits<int>::min(), std::numeric_limits<int>::max(),
                       "int", v);
  if (st) out = static_cast<int>(v);
  return st;
}

Status Get(const json& obj, std::string_view name, double& out) {
  auto f = Field(obj, name);
  if (!f) return Fail(f.error());
  if (*f == nullptr) return Ok();
  // Integers are accepted too, so 3 reads as 3.0; beyond 2^53 they may be rounded.
  if (!(*f)->is_number()) return Fail(TypeError(KindName(**f), name, "float64"));
  out = (*f)->get<double>();
  return Ok();
}

Status Get(const json& obj, std::string_view name, bool& out) {
  auto f = Field(obj, name);
  if (!f) return Fail(f.error());
  if (*f == nullptr) return Ok();
  if (!(*f)->is_boolean()) return Fail(TypeError(KindName(**f), name, "bool"));
  out = (*f)->get<bool>();
  return Ok();
}

Status GetRaw(const json& obj, std::string_view name, std::optional<json>& out) {
  auto f = Field(obj, name);
  if (!f) return Fail(f.error());
  // Stores a copy that does not depend on `obj`. A missing or null member does not reset `out`; it
  // keeps what it held.
  if (*f != nullptr) out = **f;
  return Ok();
}

}  // namespace rt::json
