// Error values with optional wrapped causes, and the result types built on them.
#pragma once

#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

namespace rt {

/// An error value: a message and, when made with %w, the error it wraps.
/// Copies share identity, so Is() can recognise a sentinel error after copying.
class Error {
 public:
  Error() = delete;
  explicit Error(std::string message) : Error(std::move(message), nullptr) {}
  Error(std::string message, std::shared_ptr<const Error> cause);
  /// An error that carries a driver's result code beside its message.
  Error(std::string message, int32_t code);

  const std::string& Message() const { return impl_->message; }
  /// The driver result code of this error or of the nearest error it wraps that
  /// has one; nothing when none does.
  std::optional<int32_t> Code() const;
  /// The wrapped cause, or null.
  const Error* Unwrap() const { return impl_->cause.get(); }
  /// True when this error or any error it wraps is `target` (same identity).
  bool Is(const Error& target) const;

 private:
  struct Impl {
    std::string message;
    std::shared_ptr<const Error> cause;
    std::optional<int32_t> code;
  };
  std::shared_ptr<const Impl> impl_;
};

template <class T>
using Result = std::expected<T, Error>;
/// "Error or none".
using Status = std::expected<void, Error>;

inline std::unexpected<Error> Fail(Error e) { return std::unexpected<Error>(std::move(e)); }
inline std::unexpected<Error> Fail(std::string msg) {
  return std::unexpected<Error>(Error(std::move(msg)));
}
inline Status Ok() { return {}; }

/// The driver result code carried by a failed status: 0 on success, and also
/// for an error that carries none.
inline int32_t CodeOf(const Status& st) { return st ? 0 : st.error().Code().value_or(0); }

/// The error of a failed driver call, carrying its code: "an error occurred while
/// calling the C.<call> function(<code>)", where `call` is written as the wrapper
/// names it ("MCBComInit", "Air720U_GetIMEI()").
Error DriverCallError(std::string_view call, int32_t code);

}  // namespace rt
