#include "runtime/context.h"

namespace rt {

namespace detail {
Mutex& SyncMutex() {
  static Mutex m;
  return m;
}

namespace {
Waiter* g_waiters GUARDED_BY(SyncMutex()) = nullptr;  // every wait in progress
}  // namespace

// The caller holds SyncMutex() here and in the destructor. Null keys are skipped, so a wait with
// no keys ends only by its time limit.
Waiter::Waiter(const void* const* keys, size_t n) {
  for (size_t i = 0; i < n && n_ < kMaxKeys; ++i) {
    if (keys[i] != nullptr) keys_[n_++] = keys[i];
  }
  next_ = g_waiters;
  if (next_ != nullptr) next_->prev_ = this;
  g_waiters = this;
}

Waiter::~Waiter() {
  if (prev_ != nullptr) {
    prev_->next_ = next_;
  } else {
    g_waiters = next_;
  }
  if (next_ != nullptr) next_->prev_ = prev_;
}

void Waiter::Sleep(MutexLock& lk, std::optional<Clock::time_point> until) {
  if (until) {
    cv_.wait_until(lk.native(), *until);
  } else {
    cv_.wait(lk.native());
  }
}

void WakeLocked(const void* key) {
  for (Waiter* w = g_waiters; w != nullptr; w = w->next_) {
    for (size_t i = 0; i < w->n_; ++i) {
      if (w->keys_[i] == key) {
        w->cv_.notify_one();
        break;
      }
    }
  }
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
  MutexLock lk(detail::SyncMutex());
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
      c.s_->parent = parent.s_;
    }
  }
  return c;
}

Context Context::WithTimeout(const Context& parent, Clock::duration timeout) {
  Context c = WithCancel(parent);
  MutexLock lk(detail::SyncMutex());
  c.s_->deadline = detail::Earlier(c.s_->deadline, Clock::now() + timeout);
  return c;
}

void Context::CancelLocked(State& s, Clock::time_point now) {
  if (s.cancelled) return;
  s.cancelled = true;
  // Records which came first: with a deadline at 10 s, a cancel at 12 s still makes Err() report
  // DeadlineExceeded.
  s.expiredFirst = s.deadline && now >= *s.deadline;
  detail::WakeLocked(&s);
  for (auto& w : s.children) {
    if (auto child = w.lock()) CancelLocked(*child, now);
  }
  s.children.clear();
}

void Context::Cancel() const {
  if (!s_) return;
  MutexLock lk(detail::SyncMutex());
  CancelLocked(*s_, Clock::now());
}

bool Context::ReadyLocked() const {
  if (!s_) return false;
  // No timer marks a state as expired; the deadline is compared with the clock on each call.
  return s_->cancelled || (s_->deadline && Clock::now() >= *s_->deadline);
}

bool Context::Done() const {
  MutexLock lk(detail::SyncMutex());
  return ReadyLocked();
}

std::optional<Error> Context::Err() const {
  if (!s_) return std::nullopt;
  MutexLock lk(detail::SyncMutex());
  if (s_->cancelled) return s_->expiredFirst ? DeadlineExceeded() : Canceled();
  if (s_->deadline && Clock::now() >= *s_->deadline) return DeadlineExceeded();
  return std::nullopt;
}

std::optional<Clock::time_point> Context::Deadline() const {
  if (!s_) return std::nullopt;
  MutexLock lk(detail::SyncMutex());
  return s_->deadline;
}

bool Context::SleepFor(Clock::duration d) const {
  const auto until = Clock::now() + d;
  MutexLock lk(detail::SyncMutex());
  const void* key = KeyLocked();
  detail::Waiter waiter(&key, 1);
  while (true) {
    if (ReadyLocked()) return false;
    auto wake = detail::Earlier(until, s_ ? s_->deadline : std::nullopt);
    if (Clock::now() >= until) return true;
    waiter.Sleep(lk, wake);
  }
}

void Context::Wait() const {
  MutexLock lk(detail::SyncMutex());
  const void* key = KeyLocked();
  detail::Waiter waiter(&key, 1);
  while (!ReadyLocked()) waiter.Sleep(lk, WakeAtLocked());
}

Context StopSlot::Derive(const Context& parent) {
  Context child = Context::WithCancel(parent);
  MutexLock lk(mu_);
  ctx_ = child;
  return child;
}

void StopSlot::Cancel() {
  MutexLock lk(mu_);
  ctx_.Cancel();
}

}  // namespace rt
