// JSON as the station exchanges it with its server: decoding matches member names
// case-insensitively, ignores unknown members and fails on a member of the wrong
// JSON type; encoding is compact with '<', '>', '&' escaped as \u003c, \u003e, \u0026.
#pragma once

#include <cstdint>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>

#include "runtime/error.h"

namespace rt::json {

/// For building messages: members stay in the order they were added.
using Json = nlohmann::ordered_json;

/// Compact text with '<', '>', '&' escaped. Invalid UTF-8 in strings becomes U+FFFD.
std::string Encode(const Json& j);
std::string Encode(const nlohmann::json& j);

/// Parses one JSON text; trailing non-space text is an error, and so is nesting
/// deeper than 1000 arrays or objects ("json: exceeded max depth").
Result<nlohmann::json> Parse(std::string_view text);

/// The member of `obj` named `name` ignoring ASCII case (an exact match first),
/// or null when there is none or `obj` is not an object.
const nlohmann::json* Member(const nlohmann::json& obj, std::string_view name);

/// Field readers for decoding a record from `obj`. A missing or null member leaves
/// `out` unchanged and succeeds; a member of another JSON type fails with
/// "json: cannot unmarshal number into field startHour of type string".
/// `obj` itself must be an object (or null, which decodes nothing).
Status Get(const nlohmann::json& obj, std::string_view name, std::string& out);
/// Only an integral JSON number within the type's range.
Status Get(const nlohmann::json& obj, std::string_view name, int64_t& out);
Status Get(const nlohmann::json& obj, std::string_view name, int& out);
Status Get(const nlohmann::json& obj, std::string_view name, double& out);
Status Get(const nlohmann::json& obj, std::string_view name, bool& out);
/// Any value except null, kept as it is for decoding later.
Status GetRaw(const nlohmann::json& obj, std::string_view name, std::optional<nlohmann::json>& out);

}  // namespace rt::json
