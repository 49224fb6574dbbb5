// A type-safe printf: the printf conversions, plus %v (default form), %q (Go-style
// quoted text) and %w (an error's message; Errorf keeps the error as the cause).
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>

#include "runtime/error.h"

namespace rt {

/// A signal number that %v prints as its lower-case description ("terminated").
struct Signal {
  int number;
};

/// One formatter argument. Holds references only: it lives for one call.
class FmtArg {
 public:
  enum class Kind { None, Int, Uint, Double, Bool, Char, Str, Ptr, Err, Sig };

  FmtArg() = default;
  FmtArg(bool v) : kind_(Kind::Bool), u_(v ? 1 : 0) {}
  FmtArg(char v) : kind_(Kind::Char), i_(static_cast<unsigned char>(v)), size_(1) {}
  template <class T>
    requires(std::is_integral_v<T> && std::is_signed_v<T> && !std::is_same_v<T, char> &&
             !std::is_same_v<T, bool>)
  FmtArg(T v) : kind_(Kind::Int), i_(v), size_(sizeof(T)) {}
  template <class T>
    requires(std::is_integral_v<T> && std::is_unsigned_v<T> && !std::is_same_v<T, bool> &&
             !std::is_same_v<T, char>)
  FmtArg(T v) : kind_(Kind::Uint), u_(v), size_(sizeof(T)) {}
  template <class T>
    requires std::is_enum_v<T>
  FmtArg(T v) : FmtArg(static_cast<std::underlying_type_t<T>>(v)) {}
  FmtArg(double v) : kind_(Kind::Double), d_(v) {}
  FmtArg(float v) : kind_(Kind::Double), d_(v), size_(sizeof(float)) {}
  FmtArg(const char* s) : kind_(Kind::Str), s_(s ? std::string_view(s) : std::string_view("(null)")) {}
  FmtArg(char* s) : FmtArg(static_cast<const char*>(s)) {}
  FmtArg(std::string_view s) : kind_(Kind::Str), s_(s) {}
  FmtArg(const std::string& s) : kind_(Kind::Str), s_(s) {}
  FmtArg(const void* p) : kind_(Kind::Ptr), p_(p) {}
  FmtArg(std::nullptr_t) : kind_(Kind::Ptr), p_(nullptr) {}
  FmtArg(const Error& e) : kind_(Kind::Err), e_(&e) {}
  FmtArg(Signal s) : kind_(Kind::Sig), i_(s.number) {}

  Kind kind() const { return kind_; }
  int64_t i() const { return i_; }
  uint64_t u() const { return u_; }
  double d() const { return d_; }
  std::string_view s() const { return s_; }
  const void* p() const { return p_; }
  const Error* e() const { return e_; }
  /// Size in bytes of the original type (%u and %x of negative integers; %v of a
  /// float prints the shortest text that reads back as that float).
  int size() const { return size_; }

 private:
  Kind kind_ = Kind::None;
  union {
    int64_t i_;
    uint64_t u_ = 0;
    double d_;
  };
  std::string_view s_;
  const void* p_ = nullptr;
  const Error* e_ = nullptr;
  int size_ = 8;
};

/// Formats `args` by `fmt`. When `wrapped` is given, it receives the first error
/// argument consumed by a %w conversion (or stays untouched).
std::string FormatArgs(std::string_view fmt, std::span<const FmtArg> args,
                       const Error** wrapped = nullptr);

template <class... A>
std::string Format(std::string_view fmt, const A&... args) {
  const FmtArg list[] = {FmtArg(args)..., FmtArg()};
  return FormatArgs(fmt, std::span<const FmtArg>(list, sizeof...(A)));
}

/// The same for a log line: the control characters that the texts and errors of
/// %s and %v bring in are escaped (EscapeControls), so that no argument, such as
/// a request or a server's reply, can end the line, forge another or reach a
/// terminal raw. The format's own text, line ends included, is kept.
std::string FormatArgsForLog(std::string_view fmt, std::span<const FmtArg> args);

template <class... A>
std::string FormatForLog(std::string_view fmt, const A&... args) {
  const FmtArg list[] = {FmtArg(args)..., FmtArg()};
  return FormatArgsForLog(fmt, std::span<const FmtArg>(list, sizeof...(A)));
}

/// The text with its control characters (C0, DEL and U+0080..U+009F) written as
/// \n, \r, \t, \xNN or \u00NN; everything else, backslashes too, unchanged.
std::string EscapeControls(std::string_view s);

/// A new error with the formatted message; a %w argument becomes its cause.
template <class... A>
Error Errorf(std::string_view fmt, const A&... args) {
  const FmtArg list[] = {FmtArg(args)..., FmtArg()};
  const Error* cause = nullptr;
  std::string msg = FormatArgs(fmt, std::span<const FmtArg>(list, sizeof...(A)), &cause);
  return Error(std::move(msg), cause ? std::make_shared<const Error>(*cause) : nullptr);
}

/// Go's strconv.Quote: double quotes, escapes for control characters, quotes and
/// backslashes, and for bytes that are not valid UTF-8; other UTF-8 text kept.
std::string Quote(std::string_view s);

/// The lower-case description of a signal ("interrupt", "terminated").
std::string SignalName(int sig);

}  // namespace rt
