// Error values with optional wrapped causes, and the result types built on them.
#pragma once

#include <expected>
#include <memory>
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

  const std::string& Message() const { return impl_->message; }
  /// The wrapped cause, or null.
  const Error* Unwrap() const { return impl_->cause.get(); }
  /// True when this error or any error it wraps is `target` (same identity).
  bool Is(const Error& target) const;

 private:
  struct Impl {
    std::string message;
    std::shared_ptr<const Error> cause;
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

}  // namespace rt
