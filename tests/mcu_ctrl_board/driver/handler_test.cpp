// The frame handler driven directly, byte by byte, as the receive thread does.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "frame_codec.h"
#include "mcu_ctrl_board/driver/frame_handler.h"
#include "mcu_ctrl_board/driver/mcu_ctrl_board.h"
#include "stubs.h"

namespace {

using mcusim::Bytes;

class FakeLine final : public mcb::Line {
 public:
  const uint8_t* Buffer() override { return buf_.data(); }
  int Bytes() override { return static_cast<int>(buf_.size()) - 1; }
  void Clear() override { buf_.assign(1, 0); }
  int Send(const uint8_t* data, int length) override {
    sent.emplace_back(data, data + length);
    return length;
  }
  const char* LogPrefix() override { return "[fake]"; }
  void Dump(int) override {}

  // Appends one byte (the buffer always ends in a zero) and runs the handler.
  void Feed(uint8_t b) {
    buf_.back() = b;
    buf_.push_back(0);
    mcb::HandleReceived(*this);
  }
  void Feed(const mcusim::Bytes& bytes) {
    for (uint8_t b : bytes) Feed(b);
  }

  std::vector<mcusim::Bytes> sent;

 private:
  mcusim::Bytes buf_ = mcusim::Bytes(1, 0);
};

class Handler : public ::testing::Test {
 protected:
  void SetUp() override {
    stubs::Get().Reset();
    stubs::Get().ntp = 1;  // the clock is never touched here
    ASSERT_EQ(mcb::OpenWithoutPort(), 0);
  }
  void TearDown() override { MCBComExit(); }
};

// Every single-bit error in a frame is caught: the station never answers it.
TEST_F(Handler, DamagedFramesAreNeverAnswered) {
  const Bytes frames[] = {
      mcusim::Encode(0x01, Bytes{0x00}),
      mcusim::Encode(0x03, Bytes{0x65, 0x7D, 0x7E, 0x00}),
      mcusim::Encode(0x04, Bytes{0, 0, 0, 0}),
      mcusim::Encode(0x06, Bytes{0x01}),
      mcusim::Encode(0x02, mcusim::Sample::Make(1).Wire()),
  };
  for (const Bytes& frame : frames) {
    FakeLine intact;
    intact.Feed(frame);
    ASSERT_EQ(intact.sent.size(), 1u) << mcusim::Hex(frame);
    for (size_t bit = 0; bit < frame.size() * 8; ++bit) {
      Bytes damaged = frame;
      damaged[bit / 8] ^= static_cast<uint8_t>(1u << (bit % 8));
      FakeLine line;
      line.Feed(damaged);
      line.Feed(Bytes(6, 0x7E));  // closes whatever is left open
      EXPECT_TRUE(line.sent.empty())
          << mcusim::Hex(damaged) << " answered with " << mcusim::Hex(line.sent.front());
      EXPECT_EQ(line.Bytes(), 0);
    }
  }
}

TEST_F(Handler, FramesBackToBackAreEachAnswered) {
  FakeLine line;
  Bytes stream;
  for (int i = 0; i < 10; ++i) {
    Bytes f = mcusim::Encode(0x01, Bytes{0x00});
    stream.insert(stream.end(), f.begin(), f.end());
  }
  line.Feed(stream);
  EXPECT_EQ(line.sent.size(), 10u);
}

}  // namespace
