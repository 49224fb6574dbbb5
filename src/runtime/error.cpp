#include "runtime/error.h"

namespace rt {

Error::Error(std::string message, std::shared_ptr<const Error> cause)
    : impl_(std::make_shared<const Impl>(Impl{std::move(message), std::move(cause)})) {}

bool Error::Is(const Error& target) const {
  for (const Error* e = this; e != nullptr; e = e->Unwrap()) {
    if (e->impl_ == target.impl_) return true;
  }
  return false;
}

}  // namespace rt
