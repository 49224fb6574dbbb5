// What the station is doing, as the modules last published it: the answer to a
// technician's "status". Each module sets its own fields where the event
// happens; the control socket reads a copy. Held in memory only.
#pragma once

#include <cstdint>
#include <nlohmann/json.hpp>
#include <string_view>

namespace baseapp::status {

/// Sets the field `key`, written "section.field" ("modem.imei"). Any thread.
void Set(std::string_view key, nlohmann::json value);
/// Adds `delta` to a counting field (missing counts as 0).
void Add(std::string_view key, int64_t delta = 1);
/// Sets the field to the wall-clock time now, in seconds since the epoch.
void Stamp(std::string_view key);
/// A copy of every field published so far, one object per section.
nlohmann::json Snapshot();
/// Forgets every field (tests).
void Clear();

}  // namespace baseapp::status
