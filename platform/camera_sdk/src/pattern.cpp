/*
 * Draws a synthetic RGB test picture in memory, with no graphics library. RenderFrame paints in
 * layers on a Canvas, each covering the one before: colour bars, grey ramp, moving block, then a
 * black panel with two lines of text. Text turns glyph bits into small squares through Fill, which
 * clips to the picture, so drawing past an edge is harmless. The finished pixel vector is moved
 * out at the end.
 */
#include "pattern.h"

#include <algorithm>
#include <cstdio>
#include <cstring>

namespace camsim {
namespace {

struct Rgb {
  unsigned char r, g, b;
};

// 5x7 glyphs, one row a byte, the leftmost pixel in bit 4.
struct Glyph {
  char ch;
  unsigned char rows[7];
};
constexpr Glyph kFont[] = {
    {'0', {0x0E, 0x11, 0x13, 0x15, 0x19, 0x11, 0x0E}},
    {'1', {0x04, 0x0C, 0x04, 0x04, 0x04, 0x04, 0x0E}},
    {'2', {0x0E, 0x11, 0x01, 0x02, 0x04, 0x08, 0x1F}},
    {'3', {0x1F, 0x02, 0x04, 0x02, 0x01, 0x11, 0x0E}},
    {'4', {0x02, 0x06, 0x0A, 0x12, 0x1F, 0x02, 0x02}},
    {'5', {0x1F, 0x10, 0x1E, 0x01, 0x01, 0x11, 0x0E}},
    {'6', {0x06, 0x08, 0x10, 0x1E, 0x11, 0x11, 0x0E}},
    {'7', {0x1F, 0x01, 0x02, 0x04, 0x08, 0x08, 0x08}},
    {'8', {0x0E, 0x11, 0x11, 0x0E, 0x11, 0x11, 0x0E}},
    {'9', {0x0E, 0x11, 0x11, 0x0F, 0x01, 0x02, 0x0C}},
    {':', {0x00, 0x0C, 0x0C, 0x00, 0x0C, 0x0C, 0x00}},
    {'-', {0x00, 0x00, 0x00, 0x1F, 0x00, 0x00, 0x00}},
    {'#', {0x0A, 0x0A, 0x1F, 0x0A, 0x1F, 0x0A, 0x0A}},
    {'.', {0x00, 0x00, 0x00, 0x00, 0x00, 0x0C, 0x0C}},
};

// A character without a glyph, such as the space between date and time, gives nullptr, and Text
// then just moves on one cell.
const unsigned char* GlyphRows(char ch) {
  for (const auto& g : kFont)
    if (g.ch == ch) return g.rows;
  return nullptr;  // blank
}

class Canvas {
 public:
  Canvas(int w, int h) : w_(w), h_(h), px_(static_cast<size_t>(w) * static_cast<size_t>(h) * 3) {}

  void Fill(int x0, int y0, int x1, int y1, Rgb c) {
    x0 = std::max(x0, 0);
    y0 = std::max(y0, 0);
    x1 = std::min(x1, w_);
    y1 = std::min(y1, h_);
    for (int y = y0; y < y1; ++y)
      for (int x = x0; x < x1; ++x) Set(x, y, c);
  }

  // Does no range check; callers go through Fill, which has already clipped the coordinates.
  void Set(int x, int y, Rgb c) {
    unsigned char* p = &px_[(static_cast<size_t>(y) * static_cast<size_t>(w_) + static_cast<size_t>(x)) * 3];
    p[0] = c.r;
    p[1] = c.g;
    p[2] = c.b;
  }

  // Text at (x, y) with every glyph pixel drawn as a scale x scale square.
  void Text(int x, int y, const char* text, int scale, Rgb c) {
    // A cell is 6 units wide: 5 glyph columns and one gap. The step is in the loop header so that
    // blanks advance too.
    for (const char* t = text; *t != '\0'; ++t, x += 6 * scale) {
      const unsigned char* rows = GlyphRows(*t);
      if (rows == nullptr) continue;
      for (int r = 0; r < 7; ++r)
        for (int col = 0; col < 5; ++col)
          if (rows[r] & (0x10 >> col))
            Fill(x + col * scale, y + r * scale, x + (col + 1) * scale, y + (r + 1) * scale, c);
    }
  }

  // Leaves the canvas without pixels, so it must be the last call.
  std::vector<unsigned char> Take() { return std::move(px_); }

 private:
  int w_, h_;
  std::vector<unsigned char> px_;
};

}  // namespace

std::vector<unsigned char> RenderFrame(int width, int height, uint32_t counter, std::time_t when) {
  Canvas c(width, height);
  constexpr Rgb kBars[] = {{235, 235, 235}, {235, 235, 16}, {16, 235, 235}, {16, 235, 16},
                           {235, 16, 235},  {235, 16, 16},  {16, 16, 235},  {16, 16, 16}};
  const int barsBottom = height * 2 / 3;
  // Each bar ends where the next begins, so rounding leaves no gaps: at width 100 the edges are 0,
  // 12, 25, 37 and so on up to 100.
  for (int i = 0; i < 8; ++i) c.Fill(width * i / 8, 0, width * (i + 1) / 8, barsBottom, kBars[i]);
  for (int x = 0; x < width; ++x) {
    // Runs from 0 at the left to 255 at the last column; the max avoids dividing by zero at width
    // 1.
    const auto v = static_cast<unsigned char>(x * 255 / std::max(width - 1, 1));
    c.Fill(x, barsBottom, x + 1, height, {v, v, v});
  }
  // A block that walks along the ramp, one step a frame.
  const int block = std::max(height / 12, 4);
  const int steps = std::max((width - block) / block, 1);
  // At 640x480 the block is 40 wide and steps is 15, so counter 17 gives 17 % 15 = 2 and x = 80.
  const int bx = static_cast<int>(counter % static_cast<uint32_t>(steps)) * block;
  c.Fill(bx, height - block, bx + block, height, {255, 64, 0});

  char line1[32];
  char line2[32];
  std::snprintf(line1, sizeof line1, "#%06u", counter);
  std::tm local{};
  localtime_r(&when, &local);
  std::strftime(line2, sizeof line2, "%Y-%m-%d %H:%M:%S", &local);
  // The time line is 19 characters, 114 units plus 4 of padding, so width / 130 keeps it inside.
  // 640x480 gives min(4, 12) = 4.
  const int scale = std::max(1, std::min(width / 130, height / 40));
  const int pad = 2 * scale;
  const int textW = static_cast<int>(std::strlen(line2)) * 6 * scale;
  c.Fill(0, 0, textW + 2 * pad, 2 * 9 * scale + 2 * pad, {0, 0, 0});
  c.Text(pad, pad, line1, scale, {255, 255, 255});
  c.Text(pad, pad + 9 * scale, line2, scale, {255, 255, 255});
  return c.Take();
}

}  // namespace camsim
