/*
 * Builds error values around a shared immutable body and follows the cause links from the
 * outermost error inwards, so the nearest driver code or the first identity match ends the walk.
 */
#include "runtime/error.h"

namespace rt {

Error::Error(std::string message, std::shared_ptr<const Error> cause)
    : impl_(std::make_shared<const Impl>(Impl{std::move(message), std::move(cause), std::nullopt})) {}

Error::Error(std::string message, int32_t code)
    : impl_(std::make_shared<const Impl>(Impl{std::move(message), nullptr, code})) {}

std::optional<int32_t> Error::Code() const {
  for (const Error* e = this; e != nullptr; e = e->Unwrap()) {
    if (e->impl_->code) return e->impl_->code;
  }
  return std::nullopt;
}

Error DriverCallError(std::string_view call, int32_t code) {
  std::string msg = "an error occurred while calling the C.";
  msg.append(call);
  msg += " function(" + std::to_string(code) + ")";
  return Error(std::move(msg), code);
}

bool Error::Is(const Error& target) const {
  for (const Error* e = this; e != nullptr; e = e->Unwrap()) {
    // Compares body pointers, not text: a copy matches, but a separately built error with an equal
    // message does not.
    if (e->impl_ == target.impl_) return true;
  }
  return false;
}

}  // namespace rt
