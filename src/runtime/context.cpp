#include "runtime/context.h"

namespace rt {

namespace detail {
std::mutex& SyncMutex() {
  static std::mutex m;
  return m;
}
std::condition_variable& SyncCv() {
  static std::condition_variable cv;
  return cv;
}
}  // namespace detail

const Error& Canceled() {
  static const Error e("context canceled");
  return e;
}

const Error& DeadlineExceeded() {
  static const Error e("context deadline exceeded");
  return e;
}

Context Context::WithCancel(const Context& parent) {
  Context c;
  c.s_ = std::make_shared<State>();
  std::lock_guard lk(detail::SyncMutex());
  if (parent.s_) {
    c.s_->deadline = parent.s_->deadline;
    if (parent.s_->cancelled) {
      c.s_->cancelled = true;
      c.s_->expiredFirst = parent.s_->expiredFirst;
    } else {
      auto& kids = parent.s_->children;
      // Drop children that no longer exist so long-lived parents do not grow.
      std::erase_if(kids, [](const std::weak_ptr<State>& w) { return w.expired(); });
      kids.push_back(c.s_);
    }
  }
  return c;
}

Context Context::WithTimeout(const Context& parent, Clock::duration timeout) {
  Context c = WithCancel(parent);
  std::lock_guard lk(detail::SyncMutex());
  c.s_->deadline = detail::Earlier(c.s_->deadline, Clock::now() + timeout);
  return c;
}

void Context::CancelLocked(State& s, Clock::time_point now) {
  if (s.cancelled) return;
  s.cancelled = true;
  s.expiredFirst = s.deadline && now >= *s.deadline;
  for (auto& w : s.children) {
    if (auto child = w.lock()) CancelLocked(*child, now);
  }
  s.children.clear();
}

void Context::Cancel() const {
  if (!s_) return;
  {
    std::lock_guard lk(detail::SyncMutex());
    CancelLocked(*s_, Clock::now());
  }
  detail::NotifyAll();
}

bool Context::ReadyLocked() const {
  if (!s_) return false;
  return s_->cancelled || (s_->deadline && Clock::now() >= *s_->deadline);
}

bool Context::Done() const {
  std::lock_guard lk(detail::SyncMutex());
  return ReadyLocked();
}

std::optional<Error> Context::Err() const {
  if (!s_) return std::nullopt;
  std::lock_guard lk(detail::SyncMutex());
  if (s_->cancelled) return s_->expiredFirst ? DeadlineExceeded() : Canceled();
  if (s_->deadline && Clock::now() >= *s_->deadline) return DeadlineExceeded();
  return std::nullopt;
}

std::optional<Clock::time_point> Context::Deadline() const {
  if (!s_) return std::nullopt;
  std::lock_guard lk(detail::SyncMutex());
  return s_->deadline;
}

bool Context::SleepFor(Clock::duration d) const {
  const auto until = Clock::now() + d;
  std::unique_lock lk(detail::SyncMutex());
  while (true) {
    if (ReadyLocked()) return false;
    auto wake = detail::Earlier(until, s_ ? s_->deadline : std::nullopt);
    if (Clock::now() >= until) return true;
    detail::SyncCv().wait_until(lk, *wake);
  }
}

void Context::Wait() const {
  std::unique_lock lk(detail::SyncMutex());
  while (!ReadyLocked()) {
    if (s_ && s_->deadline) {
      detail::SyncCv().wait_until(lk, *s_->deadline);
    } else {
      detail::SyncCv().wait(lk);
    }
  }
}

}  // namespace rt
