#include "baseapp/status.h"

#include <chrono>
#include <mutex>

namespace baseapp::status {
namespace {

struct Registry {
  std::mutex mu;  // guards fields
  nlohmann::json fields = nlohmann::json::object();
};

// Never destroyed: driver threads may still publish while the process exits.
Registry& TheRegistry() {
  static Registry* r = new Registry();
  return *r;
}

nlohmann::json& FieldLocked(Registry& r, std::string_view key) {
  size_t dot = key.find('.');
  if (dot == std::string_view::npos) return r.fields[std::string(key)];
  return r.fields[std::string(key.substr(0, dot))][std::string(key.substr(dot + 1))];
}

}  // namespace

void Set(std::string_view key, nlohmann::json value) {
  Registry& r = TheRegistry();
  std::lock_guard lk(r.mu);
  FieldLocked(r, key) = std::move(value);
}

void Add(std::string_view key, int64_t delta) {
  Registry& r = TheRegistry();
  std::lock_guard lk(r.mu);
  nlohmann::json& f = FieldLocked(r, key);
  f = (f.is_number_integer() ? f.get<int64_t>() : 0) + delta;
}

void Stamp(std::string_view key) {
  auto now = std::chrono::duration_cast<std::chrono::seconds>(
                 std::chrono::system_clock::now().time_since_epoch())
                 .count();
  Set(key, static_cast<int64_t>(now));
}

nlohmann::json Snapshot() {
  Registry& r = TheRegistry();
  std::lock_guard lk(r.mu);
  return r.fields;
}

void Clear() {
  Registry& r = TheRegistry();
  std::lock_guard lk(r.mu);
  r.fields = nlohmann::json::object();
}

}  // namespace baseapp::status
