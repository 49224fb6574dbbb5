// What the station is doing, as the modules last published it: the answer to a
// technician's "status". Each module sets its own fields where the event
// happens; the control socket reads a copy. Held in memory only.
#pragma once

#include <chrono>
#include <cstdint>
#include <nlohmann/json.hpp>
#include <string_view>

#include "runtime/context.h"

namespace baseapp::status {

/// Sets the field `key`, written "section.field" ("modem.imei"). Any thread.
void Set(std::string_view key, nlohmann::json value);
/// Adds `delta` to a counting field (missing counts as 0).
void Add(std::string_view key, int64_t delta = 1);
/// Sets the field to the wall-clock time now, in seconds since the epoch.
void Stamp(std::string_view key);
/// Waits until the field `key` differs from `old`, at most `limit` or until `ctx`
/// is done; the field's value then (null when it never was set).
nlohmann::json WaitChange(std::string_view key, const nlohmann::json& old, const rt::Context& ctx,
                          std::chrono::milliseconds limit);
/// The field's value now (null when it was never set).
nlohmann::json Get(std::string_view key);
/// A copy of every field published so far, one object per section.
nlohmann::json Snapshot();
/// Forgets every field (tests).
void Clear();

}  // namespace baseapp::status
