// The stand-in's scenario: which cameras are attached and how they behave.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <vector>

namespace camsim {

enum class Exposure { Manual, Auto, Unsettled };

struct Scenario {
  int cameras = 1;
  std::string model = "SimCam U3-500C";
  std::string serial = "SC00000001";  // of the first camera; the others count on
  int width = 640;
  int height = 480;
  Exposure exposure = Exposure::Auto;
  int settleFrames = 3;        // auto: the reading is final from this frame on
  float exposureUs = 12000.0f; // final (auto) or fixed (manual) exposure
  bool framesNever = false;    // triggers are accepted, frames never come
  int frameDelayMs = 30;       // from trigger to frame
  int saveDelayMs = 0;         // the save call takes this long
  bool missingInfo = false;    // the first device's record is missing
  std::map<std::string, uint32_t> fail;  // call name -> code it returns
  std::string events;          // file that gets one line per SDK session
  std::vector<std::string> problems;     // lines of the file that were not understood
};

/// The named scenarios: "one" (the default), "none", "two", "manual", "auto",
/// "unsettled", "noframes", "openfail", "slowsave", "payloadfail". False for
/// another name (the scenario is then unchanged).
bool ApplyPreset(const std::string& name, Scenario& s);

/// Parses the text of a scenario file: "key = value" lines, "#" comments. A
/// "preset" line starts again from that named scenario; later lines override it.
/// Values out of range are clamped; lines not understood are listed in problems.
Scenario ParseScenario(const std::string& text);

/// The scenario of the file named by MVCAM_SIM_SCENARIO; the default scenario
/// when the variable is unset or the file cannot be read.
Scenario LoadScenario();

}  // namespace camsim
