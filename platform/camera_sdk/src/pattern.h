// The stand-in's picture: colour bars, a grey ramp, a marker that moves with
// the frame counter, and the counter and the time drawn in, so photos differ.
#pragma once

#include <cstdint>
#include <ctime>
#include <vector>

namespace camsim {

/// An RGB8 frame (3 bytes a pixel, rows without padding) of width x height.
std::vector<unsigned char> RenderFrame(int width, int height, uint32_t counter, std::time_t when);

}  // namespace camsim
