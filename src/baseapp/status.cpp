/*
 * Holds the published fields in one JSON object behind a mutex: writers store a value and wake the
 * waiters, readers get copies. Lookups by key go through FieldLocked, whose reference points into
 * the shared object and is good only while the lock is held.
 */
#include "baseapp/status.h"

#include <chrono>
#include <condition_variable>

#include "runtime/thread_annotations.h"

namespace baseapp::status {
namespace {

struct Registry {
  rt::Mutex mu;
  std::condition_variable changed;
  nlohmann::json fields GUARDED_BY(mu) = nlohmann::json::object();
};

// Never destroyed: driver threads may still publish while the process exits.
Registry& TheRegistry() {
  static Registry* r = new Registry();
  return *r;
}

// Splits at the first dot: "modem.imei" is "imei" in the object "modem", and "a.b.c" is "b.c" in
// "a". A missing entry is created as null, which is why even a read needs a non-const registry.
nlohmann::json& FieldLocked(Registry& r, std::string_view key) REQUIRES(r.mu) {
  size_t dot = key.find('.');
  if (dot == std::string_view::npos) return r.fields[std::string(key)];
  return r.fields[std::string(key.substr(0, dot))][std::string(key.substr(dot + 1))];
}

}  // namespace

void Set(std::string_view key, nlohmann::json value) {
  Registry& r = TheRegistry();
  rt::MutexLock lk(r.mu);
  FieldLocked(r, key) = std::move(value);
  r.changed.notify_all();
}

void Add(std::string_view key, int64_t delta) {
  Registry& r = TheRegistry();
  rt::MutexLock lk(r.mu);
  nlohmann::json& f = FieldLocked(r, key);
  // A field that holds anything but an integer counts as 0, so its old value is replaced by
  // `delta`.
  f = (f.is_number_integer() ? f.get<int64_t>() : 0) + delta;
  r.changed.notify_all();
}

void Stamp(std::string_view key) {
  auto now = std::chrono::duration_cast<std::chrono::seconds>(
                 std::chrono::system_clock::now().time_since_epoch())
                 .count();
  Set(key, static_cast<int64_t>(now));
}

nlohmann::json Get(std::string_view key) {
  Registry& r = TheRegistry();
  rt::MutexLock lk(r.mu);
  return FieldLocked(r, key);
}

nlohmann::json WaitChange(std::string_view key, const nlohmann::json& old, const rt::Context& ctx,
                          std::chrono::milliseconds limit) {
  Registry& r = TheRegistry();
  // Steady time, so setting the wall clock neither stretches nor cuts the wait.
  const auto deadline = std::chrono::steady_clock::now() + limit;
  rt::MutexLock lk(r.mu);
  while (true) {
    nlohmann::json now = FieldLocked(r, key);
    if (now != old || ctx.Done() || std::chrono::steady_clock::now() >= deadline) return now;
    // Short slices: a stopping station ends the wait through ctx, which this
    // condition variable does not see.
    r.changed.wait_for(lk.native(), std::chrono::milliseconds(100));
  }
}

nlohmann::json Snapshot() {
  Registry& r = TheRegistry();
  rt::MutexLock lk(r.mu);
  return r.fields;
}

void Clear() {
  Registry& r = TheRegistry();
  rt::MutexLock lk(r.mu);
  // Waiters are not woken here; they see the change when their 100 ms slice ends.
  r.fields = nlohmann::json::object();
}

}  // namespace baseapp::status
