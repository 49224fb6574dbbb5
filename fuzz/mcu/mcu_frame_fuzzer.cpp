// Feeds arbitrary byte streams through the MCU frame handler, one byte at a
// time as the receive thread does, and checks every answer it sends: a whole,
// correctly escaped frame with a valid CRC, of a type the station answers.
// The first input byte sets what the application's status callbacks report.
#include <sys/time.h>

#include <cstdint>
#include <cstdlib>
#include <vector>

#include "frame_codec.h"
#include "mcu_ctrl_board/driver/frame_handler.h"
#include "mcu_ctrl_board/driver/mcu_ctrl_board.h"
#include "swapi/swutil.h"

namespace {

uint8_t g_flags = 0;

class FuzzLine final : public mcb::Line {
 public:
  const uint8_t* Buffer() override { return buf_.data(); }
  int Bytes() override { return static_cast<int>(buf_.size()) - 1; }
  void Clear() override { buf_.assign(1, 0); }
  int Send(const uint8_t* data, int length) override {
    mcusim::Decoder decoder;
    int frames = 0;
    for (int i = 0; i < length; ++i) {
      auto item = decoder.Feed(data[i]);
      if (!item) continue;
      if (!item->frame || i != length - 1) std::abort();  // one whole valid frame per write
      uint8_t type = item->frame->type;
      if (type == 0x05 || type == 0 || type > 0x06) std::abort();
      ++frames;
    }
    if (frames != 1) std::abort();
    return length;
  }
  const char* LogPrefix() override { return "[fuzz]"; }
  void Dump(int) override {}

  void Feed(uint8_t b) {
    // The serial driver keeps at most 65535 bytes, dropping the earliest.
    if (buf_.size() > 65535) buf_.erase(buf_.begin());
    buf_.back() = b;
    buf_.push_back(0);
    mcb::HandleReceived(*this);
  }
  void Idle() { mcb::HandleReceived(*this); }

 private:
  std::vector<uint8_t> buf_ = std::vector<uint8_t>(1, 0);
};

int NoClock(const struct timeval*) { return 0; }

}  // namespace

extern "C" {
void LogFromApp(const char*, const char*, int, const char*) {}
int RTU_SendGrpEnvData(const MCBEnvSample* samples, int count) {
  if (samples == nullptr || count < 1 || count > 24) std::abort();
  volatile uint8_t sink = samples[count - 1].Voltage[1];  // the whole list must be readable
  (void)sink;
  return 0;
}
int RTU_SendOneEnvData(const MCBEnvSample* sample) { return sample == nullptr ? -1 : 0; }
int RTU_RequestTakePhoto(void) { return 0; }
int RTU_LoadMCUParamsCfg(void) { return (g_flags & 8) ? -2 : 0; }
int RTU_NotifyPwrWillOff(void) { return 0; }
int RTU_IsInetAvailable(void) { return g_flags & 1; }
int RTU_IsSyncedNtpTime(void) { return (g_flags >> 1) & 1; }
int RTU_IsLoginMqServer(void) { return (g_flags >> 2) & 1; }

int LLVMFuzzerInitialize(int*, char***) {
  sw_set_clock_setter(NoClock);  // never the machine's clock
  if (mcb::OpenWithoutPort() != 0) std::abort();
  MCBConfParameters(0x01020304, 1, 10, 0, 23, 60);
  return 0;
}

int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  g_flags = data[0];
  FuzzLine line;
  for (size_t i = 1; i < size; ++i) {
    line.Feed(data[i]);
    if ((g_flags & 0x10) && i % 7 == 0) line.Idle();
    // State changes from the application while the line is busy.
    if ((g_flags & 0x20) && i % 13 == 0) MCBSetCamStateBit(data[i] & 1 ? 1 : 0);
  }
  return 0;
}
}
