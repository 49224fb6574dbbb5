/*
 * Reads the simulator's settings from a small text file and turns them into a Scenario.
 * LoadScenario finds the file through the environment and passes its text to ParseScenario, which
 * strips comments, splits each line at the first equals sign and lets Apply change one setting.
 * Lines are applied in order, so a later one wins, and a preset line replaces what came before it.
 */
#include "scenario.h"

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <fstream>
#include <sstream>

#include "MvCameraControl.h"
#include "camera_sim.h"

namespace camsim {
namespace {

std::string Trim(const std::string& s) {
  const auto b = s.find_first_not_of(" \t\r\n");
  if (b == std::string::npos) return "";
  const auto e = s.find_last_not_of(" \t\r\n");
  return s.substr(b, e - b + 1);
}

// 64 bits whatever the width of long: the SDK's error codes (0x8000000B) do not
// fit a 32-bit long.
bool ParseLong(const std::string& text, long long& out, int base = 10) {
  if (text.empty()) return false;
  errno = 0;
  char* end = nullptr;
  const long long v = std::strtoll(text.c_str(), &end, base);
  if (errno != 0 || end == text.c_str() || *end != '\0') return false;
  out = v;
  return true;
}

// A number out of range is not an error but is pulled to the nearest limit: "cameras = 99" gives
// 16.
bool ParseInt(const std::string& text, int lo, int hi, int& out) {
  long long v = 0;
  if (!ParseLong(text, v)) return false;
  out = static_cast<int>(std::clamp<long long>(v, lo, hi));
  return true;
}

bool ParseFlag(const std::string& text, bool& out) {
  if (text == "1" || text == "yes" || text == "true") return out = true, true;
  if (text == "0" || text == "no" || text == "false") return out = false, true;
  return false;
}

// Every call of the interface, so that a misspelt failure is reported, not ignored.
constexpr const char* kCalls[] = {
    "MV_CC_Initialize",        "MV_CC_Finalize",          "MV_CC_EnumDevices",
    "MV_CC_CreateHandleWithoutLog", "MV_CC_DestroyHandle", "MV_CC_OpenDevice",
    "MV_CC_CloseDevice",       "MV_USB_SetTransferWays",  "MV_CC_SetEnumValue",
    "MV_CC_SetCommandValue",   "MV_CC_GetIntValueEx",     "MV_CC_GetFloatValue",
    "MV_CC_GetExposureAutoMode", "MV_CC_GetExposureTime", "MV_CC_StartGrabbing",
    "MV_CC_StopGrabbing",      "MV_CC_GetImageBuffer",    "MV_CC_FreeImageBuffer",
    "MV_CC_SaveImageEx3",
};

// The name must match exactly, including case. A call added to the SDK needs an entry in kCalls,
// or its "fail." lines are rejected.
bool KnownCall(const std::string& name) {
  return std::any_of(std::begin(kCalls), std::end(kCalls),
                     [&](const char* c) { return name == c; });
}

bool Apply(const std::string& key, const std::string& value, Scenario& s) {
  if (key == "preset") return ApplyPreset(value, s);
  if (key == "cameras") return ParseInt(value, 0, 16, s.cameras);
  if (key == "model") return s.model = value.substr(0, 63), true;
  // Shorter than the model limit because further cameras get a suffix from "-2" to "-16", which
  // brings the longest serial to 63 characters too.
  if (key == "serial") return s.serial = value.substr(0, 60), true;
  // Small enough that a JPEG always fits the frame's own size, and a frame's
  // payload stays far below what a 32-bit length holds.
  if (key == "width") return ParseInt(value, 32, 4096, s.width);
  if (key == "height") return ParseInt(value, 32, 4096, s.height);
  if (key == "exposure") {
    if (value == "manual") return s.exposure = Exposure::Manual, true;
    if (value == "auto") return s.exposure = Exposure::Auto, true;
    if (value == "unsettled") return s.exposure = Exposure::Unsettled, true;
    return false;
  }
  if (key == "settle_frames") return ParseInt(value, 0, 1000000, s.settleFrames);
  if (key == "exposure_us") {
    int us = 0;
    // Parsed as an integer, so a fraction is refused; a float holds every whole number up to this
    // limit exactly.
    if (!ParseInt(value, 1, 10000000, us)) return false;
    s.exposureUs = static_cast<float>(us);
    return true;
  }
  if (key == "frames") {
    if (value == "never") return s.framesNever = true, true;
    if (value == "normal") return s.framesNever = false, true;
    return false;
  }
  if (key == "frame_delay_ms") return ParseInt(value, 0, 60000, s.frameDelayMs);
  if (key == "save_delay_ms") return ParseInt(value, 0, 600000, s.saveDelayMs);
  if (key == "missing_info") return ParseFlag(value, s.missingInfo);
  if (key == "events") return s.events = value, true;
  // True only when the key starts with "fail."; the rest is the call name.
  if (key.rfind("fail.", 0) == 0) {
    const std::string call = key.substr(5);
    long long code = 0;
    if (!KnownCall(call) || !ParseLong(value, code, 0) || code < 0 || code > 0xFFFFFFFFLL)
      return false;
    // Zero cancels a failure, for example one that a preset line above has set: "preset =
    // openfail" and then "fail.MV_CC_OpenDevice = 0".
    if (code == 0)
      s.fail.erase(call);
    else
      s.fail[call] = static_cast<uint32_t>(code);
    return true;
  }
  return false;
}

}  // namespace

bool ApplyPreset(const std::string& name, Scenario& s) {
  // Built from the defaults, not from s, so settings made before the preset do not leak into it.
  // "one" and "auto" are those defaults unchanged.
  Scenario d;
  d.events = s.events;  // where the lines go is not part of the behaviour
  if (name == "one" || name == "auto") {
  } else if (name == "none") {
    d.cameras = 0;
  } else if (name == "two") {
    d.cameras = 2;
  } else if (name == "manual") {
    d.exposure = Exposure::Manual;
  } else if (name == "unsettled") {
    d.exposure = Exposure::Unsettled;
  } else if (name == "noframes") {
    d.framesNever = true;
  } else if (name == "openfail") {
    d.fail["MV_CC_OpenDevice"] = MV_E_BUSY;
  } else if (name == "slowsave") {
    d.saveDelayMs = 2000;
  } else if (name == "payloadfail") {
    d.fail["MV_CC_GetIntValueEx"] = MV_E_DEVICE_FAULT;
  } else {
    return false;
  }
  s = std::move(d);
  return true;
}

Scenario ParseScenario(const std::string& text) {
  Scenario s;
  std::istringstream in(text);
  std::string line;
  while (std::getline(in, line)) {
    const auto hash = line.find('#');
    // Without a '#', hash is npos and substr keeps the whole line. A '#' starts a comment
    // anywhere, so a value cannot contain one.
    const std::string body = Trim(line.substr(0, hash));
    if (body.empty()) continue;
    const auto eq = body.find('=');
    // Only the first '=' separates, so an events path may contain more of them.
    if (eq == std::string::npos || !Apply(Trim(body.substr(0, eq)), Trim(body.substr(eq + 1)), s))
      s.problems.push_back(body);
  }
  return s;
}

Scenario LoadScenario() {
  const char* path = std::getenv(MVCAM_SIM_SCENARIO_ENV);
  if (path == nullptr || *path == '\0') return Scenario{};
  std::ifstream f(path);
  // An unreadable file is not reported; the defaults simply apply.
  if (!f) return Scenario{};
  std::ostringstream text;
  text << f.rdbuf();
  return ParseScenario(text.str());
}

}  // namespace camsim
