// INI documents: read, map onto records, change and write back.
//
// Rules: section and key names are case-sensitive; lines starting with '#' or ';'
// are comments; in an unquoted value '#' and ';' begin a comment; a value in
// double quotes (with \" and \\ escapes) or single quotes is taken literally.
// Keys before the first section belong to the unnamed section "". A repeated
// section continues the first one; a repeated key keeps its last value.
//
// Writing keeps every section, key and comment line in order and indents keys
// by one space: " key = value". Values that would not read back unchanged are
// written in double quotes.
#pragma once

#include <concepts>
#include <cstdint>
#include <limits>
#include <string>
#include <string_view>
#include <vector>

#include "runtime/error.h"

namespace rt {

/// Parses an integer with automatic base: "0x"/"0X" hexadecimal, "0b"/"0B"
/// binary, "0o"/"0O" or a leading "0" octal, otherwise decimal; an optional sign.
Result<int64_t> ParseIntAuto(std::string_view text);
/// The same for unsigned values (a '-' sign is refused).
Result<uint64_t> ParseUintAuto(std::string_view text);
/// "1 t T y true True TRUE yes Yes YES on On ON" and the matching false words.
Result<bool> ParseBoolWord(std::string_view text);

class IniSection {
 public:
  explicit IniSection(std::string name) : name_(std::move(name)) {}

  const std::string& Name() const { return name_; }
  bool Has(std::string_view key) const { return FindKey(key) != nullptr; }
  /// The value as read (quotes removed), or null when the key is missing.
  const std::string* Value(std::string_view key) const;
  /// Key names in file order.
  std::vector<std::string> Keys() const;

  // The mapping calls: a missing key leaves `field` unchanged and succeeds; a
  // value that does not parse leaves `field` unchanged and returns the error.
  Status GetString(std::string_view key, std::string& field) const;
  Status GetBool(std::string_view key, bool& field) const;
  template <std::integral T>
  requires(!std::same_as<T, bool>) Status GetInt(std::string_view key, T& field)
  const {
    const std::string* v = Value(key);
    if (v == nullptr) return Ok();
    if constexpr (std::is_signed_v<T>) {
      auto r = ParseIntAuto(*v);
      if (!r) return Fail(r.error());
      if (*r < std::numeric_limits<T>::min() || *r > std::numeric_limits<T>::max())
        return Fail(RangeError(key, *v));
      field = static_cast<T>(*r);
    } else {
      auto r = ParseUintAuto(*v);
      if (!r) return Fail(r.error());
      if (*r > std::numeric_limits<T>::max()) return Fail(RangeError(key, *v));
      field = static_cast<T>(*r);
    }
    return Ok();
  }

  /// Sets a key, adding it at the end when new. Refuses names and values that
  /// could not be written back as one key line (line breaks, '=' or brackets in
  /// a key, and the like), so a value can never inject other keys or sections.
  Status Set(std::string_view key, std::string_view value);
  /// Removes a key; false when it was not there.
  bool Remove(std::string_view key);

 private:
  friend class Ini;
  struct Line {
    bool isKey = false;
    std::string key;      // for key lines
    std::string value;    // for key lines
    std::string comment;  // a key line's inline comment, or a whole comment/blank line
  };
  const Line* FindKey(std::string_view key) const;
  Line* FindKey(std::string_view key);
  static Error RangeError(std::string_view key, std::string_view value);

  std::string name_;
  std::vector<Line> lines_;
};

class Ini {
 public:
  Ini() = default;

  /// Reads and parses a file.
  static Result<Ini> Load(const std::string& path);
  /// Parses INI text; fails on a line that is none of blank, comment, section
  /// header or key line, naming the line number.
  static Result<Ini> Parse(std::string_view text);

  bool HasSection(std::string_view name) const { return Find(name) != nullptr; }
  const IniSection* Find(std::string_view name) const;
  IniSection* Find(std::string_view name);
  /// The section, added at the end when missing.
  IniSection& GetOrAdd(std::string_view name);
  /// Section names in file order ("" for keys before the first section, if any).
  std::vector<std::string> SectionNames() const;

  std::string ToString() const;
  /// Writes ToString() to `path` (created with mode 0644 less umask, or
  /// truncated). Not atomic: callers that need that write a temporary and rename.
  Status Save(const std::string& path) const;

 private:
  std::vector<IniSection> sections_;
};

}  // namespace rt
